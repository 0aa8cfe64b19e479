#ifndef KORVANE_TEST_FILES_H_
#define KORVANE_TEST_FILES_H_

// Small file helpers for the tests that run on real folders.

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvane {
namespace test {

/// The whole file, or "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Whether anything (a link too) is at |path|.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

/// Entry names of |folder| in the order the file system lists them, without
/// "." and "..".
inline std::vector<std::string> ListingOrder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

}  // namespace test
}  // namespace korvane

#endif  // KORVANE_TEST_FILES_H_
