#ifndef KORVANE_WORKING_FOLDER_H_
#define KORVANE_WORKING_FOLDER_H_

#include <string>

#include "date_time.h"

namespace korvane {

class Platform;
class RunLog;

/// Reads the package key from softname.ini in |program_folder|, the working
/// folder from the key's value "Path", and moves the update there. Each way
/// of not finding the folder is reported in |log| and a notice. False, with
/// nothing moved, when the platform failed with |err|.
bool FindWorkingFolder(Platform* platform, RunLog* log,
                       const RegionalSettings& regional,
                       const std::string& program_folder, std::string* err);

}  // namespace korvane

#endif  // KORVANE_WORKING_FOLDER_H_
