#ifndef KORVANE_TEST_FILES_H_
#define KORVANE_TEST_FILES_H_

// Small file helpers for the tests that run on real folders.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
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

/// Writes |contents| to |path| with |mtime| as its last-write time.
inline void WriteFile(const std::string& path, const std::string& contents,
                      time_t mtime) {
  std::ofstream(path, std::ios::binary) << contents;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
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

/// Every path below |folder|, relative to it: a file with its contents, a
/// folder as "name/" with nothing, a link with "-> " and its target.
inline std::map<std::string, std::string> Tree(const std::string& folder,
                                               const std::string& prefix = "") {
  std::map<std::string, std::string> tree;
  for (const std::string& name : ListingOrder(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      tree[prefix + name] = "-> " + std::string(target, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      tree[prefix + name + "/"] = "";
      for (auto& [k, v] : Tree(path, prefix + name + "/")) tree[k] = v;
    } else {
      tree[prefix + name] = ReadAll(path);
    }
  }
  return tree;
}

}  // namespace test
}  // namespace korvane

#endif  // KORVANE_TEST_FILES_H_
