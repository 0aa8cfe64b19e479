#ifndef KORVANE_TESTING_TEST_FILES_H_
#define KORVANE_TESTING_TEST_FILES_H_

// Small file helpers for the tests that run on real folders: the one place
// for them, shared by the platform tests, the end-to-end runs on Linux and
// the Wine suite.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

/// The whole file, or "<unreadable>" when it cannot be opened, so that a
/// missing file never reads as an empty one.
inline std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<unreadable>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// The permission bits of what |path| names (a link followed), or 0.
inline mode_t Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// The last-write time of what |path| names (a link followed); zero when
/// there is nothing.
inline struct timespec Mtime(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

/// The same in whole seconds.
inline time_t ModTime(const std::string& path) { return Mtime(path).tv_sec; }

/// Sets both times of the entry |path| itself (a link is not followed).
inline void SetTime(const std::string& path, time_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

/// The inode of the entry |path| itself, or 0.
inline ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// |size| bytes that take every value 0..255, from a fixed seed.
inline std::string Pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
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

/// Whether |path| is a folder itself (not a link to one).
inline bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

/// The same, sorted.
inline std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names = ListingOrder(folder);
  std::sort(names.begin(), names.end());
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
    const std::string& folder,
    const EntryShown& shown =
        static_cast<std::string (*)(const std::string&, const struct stat&)>(
            Contents),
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

/// Every entry below |folder| (links not followed) whose name begins with
/// ".korvane-", the prefix of korvane's temporary files and of its other
/// files of its own, by its path relative to |folder|; a folder's ends in
/// '/'. Empty where a run left nothing of its own behind.
inline std::vector<std::string> TempFilesBelow(const std::string& folder) {
  std::vector<std::string> found;
  const auto nothing = [](const std::string&, const struct stat&) {
    return std::string();
  };
  for (const auto& [path, shown] : Tree(folder, nothing)) {
    const size_t end = path.back() == '/' ? path.size() - 1 : path.size();
    const size_t slash = path.find_last_of('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (path.compare(start, 9, ".korvane-") == 0) found.push_back(path);
  }
  return found;
}

}  // namespace test
}  // namespace korvane

#endif  // KORVANE_TESTING_TEST_FILES_H_
