#ifndef KORVANE_MOVE_TREE_H_
#define KORVANE_MOVE_TREE_H_

#include <string>

#include "date_time.h"

namespace korvane {

class Platform;
class RunLog;

/// Moves everything in |source| into |target|, depth first: each file is
/// copied over its namesake and deleted once the copy succeeded, each
/// sub-folder is created in the target, moved and removed when emptied.
/// Files named on the skip list stay; folder links stay and are not entered;
/// nothing in |target| is ever deleted. On the working folder's side, a link
/// the platform does not follow and a folder that lies in the update folder
/// are not entered (unless |target| itself lies in the update). Every step
/// goes to |log|, and a failed copy to a notice.
void MoveTree(Platform* platform, RunLog* log, const RegionalSettings& regional,
              const std::string& source, const std::string& target);

}  // namespace korvane

#endif  // KORVANE_MOVE_TREE_H_
