#ifndef KORVANE_TEST_FILES_H_
#define KORVANE_TEST_FILES_H_

// Small file helpers for the tests that run on real folders.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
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

/// Makes each folder of |folders| (paths below |root|, parents first); the
/// one named |moved_as| is the folder |moved| renamed there. False where
/// one cannot be made.
inline bool MakeFolders(const std::string& root,
                        const std::vector<const char*>& folders,
                        const std::string& moved, const std::string& moved_as) {
  for (const char* folder : folders) {
    const std::string path = root + "/" + folder;
    const bool made = moved_as == folder
                          ? rename(moved.c_str(), path.c_str()) == 0
                          : mkdir(path.c_str(), 0755) == 0;
    if (!made) return false;
  }
  return true;
}

/// Whether anything (a link too) is at |path|.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

/// Writes |contents| to |path|, with |mtime| as its last-write time where
/// it is not 0.
inline void WriteFile(const std::string& path, const std::string& contents,
                      time_t mtime = 0) {
  std::ofstream(path, std::ios::binary) << contents;
  if (mtime != 0) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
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

/// What a tree shows of one entry by default: a file's contents, a link's
/// target after "-> ", nothing for a folder.
inline std::string Contents(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "-> " + std::string(target, n > 0 ? n : 0);
  }
  return S_ISDIR(st.st_mode) ? std::string() : ReadAll(path);
}

using EntryShown =
    std::function<std::string(const std::string& path, const struct stat&)>;

/// The entry's mode in octal, a blank, and what Contents shows of it.
inline std::string ModeAndContents(const std::string& path,
                                   const struct stat& st) {
  char mode[16];
  snprintf(mode, sizeof mode, "%o ", static_cast<unsigned>(st.st_mode));
  return mode + Contents(path, st);
}

/// Every path below |folder|, relative to it, with what |shown| makes of
/// it; a folder's name ends in '/', and a link is not followed.
inline std::map<std::string, std::string> Tree(
    const std::string& folder, const EntryShown& shown = Contents,
    const std::string& prefix = "") {
  std::map<std::string, std::string> tree;
  for (const std::string& name : ListingOrder(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      tree[prefix + name + "/"] = shown(path, st);
      for (auto& [k, v] : Tree(path, shown, prefix + name + "/")) tree[k] = v;
    } else {
      tree[prefix + name] = shown(path, st);
    }
  }
  return tree;
}

}  // namespace test
}  // namespace korvane

#endif  // KORVANE_TEST_FILES_H_
