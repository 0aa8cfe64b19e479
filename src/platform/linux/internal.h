// Shared by the Linux platform's files: UniqueFd, helpers, its two classes.
#ifndef KORVANE_PLATFORM_LINUX_INTERNAL_H_
#define KORVANE_PLATFORM_LINUX_INTERNAL_H_

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform.h"

namespace korvane {
namespace internal {

/// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  /// Closes the descriptor; false when close reports an error, which may be
  /// the first sign of a write that did not reach the disk.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

/// Whether |name| names one entry of a folder: not empty, no '/', neither
/// "." nor "..".
inline bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

/// Whether |error|, from setting a mode, owner, ACL or extended attribute,
/// says that the file system cannot keep it: no such call there (fusefat),
/// none for that file system (EOPNOTSUPP, which is ENOTSUP), or a mode it
/// cannot hold (vfat).
inline bool CannotKeep(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

/// A folder's descriptor, held while a folder, a copy or the flush needs it.
using SharedFd = std::shared_ptr<const UniqueFd>;

/// The folder descriptors kept open while nothing uses them: the most
/// recently used, up to a number, so that a deep walk holds a bounded number
/// of descriptors.
class DescriptorCache {
 public:
  explicit DescriptorCache(size_t capacity) : capacity_(capacity) {}
  /// Keeps |fd| open as the most recently used; the least recently used
  /// beyond the capacity is let go, and closes once nothing else holds it.
  void Use(const SharedFd& fd);
  size_t size() const { return kept_.size(); }

 private:
  size_t capacity_;
  std::list<SharedFd> kept_;  // the most recent first
  std::unordered_map<const UniqueFd*, std::list<SharedFd>::iterator> where_;
};

/// How many folder descriptors a DescriptorCache keeps, by the process's
/// limit on open files.
size_t FolderCacheCapacity();

/// A folder whose descriptor may be closed while the walk is elsewhere and
/// opened again when it is used: by its name in its parent, opened the way
/// it first was, and only where it is still the same folder (device and
/// inode). A folder renamed or replaced meanwhile is not opened again. A top
/// folder, opened by path, stays open.
class FolderHandle {
 public:
  /// A top folder.
  FolderHandle(DescriptorCache* cache, SharedFd fd);
  /// The entry |name| of |parent|, just opened as |fd|; |follow| where a link
  /// there was followed to it.
  FolderHandle(DescriptorCache* cache, std::shared_ptr<FolderHandle> parent,
               std::string name, bool follow, SharedFd fd);
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  /// The open descriptor; null, with errno set, where it cannot be opened
  /// again (ESTALE where another folder now has the name).
  SharedFd Open();
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  /// The folder it was opened in; null for a top folder.
  const FolderHandle* parent() const { return parent_.get(); }
  /// Whether a link was followed to it.
  bool followed() const { return follow_; }

 private:
  DescriptorCache* cache_;
  std::shared_ptr<FolderHandle> parent_;  // null for a top folder
  std::string name_;
  bool follow_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  SharedFd top_;  // a top folder's descriptor
  std::weak_ptr<const UniqueFd> open_;
};

/// Whether |a| and |b| describe one file on disk.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether |st| is a regular file without its owner's write bit.
inline bool IsReadOnly(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

/// The folder part of |path|: "." where it has none, "/" for the root.
std::string FolderOf(const std::string& path);  // copies.cc

/// Opens |path| beneath the folder |root|: no part of the way, links
/// included, may lead out of it, and an absolute link counts as leading out.
int OpenBeneath(int root, const std::string& path, int flags);  // folder.cc

/// Pushes the parts of the way |text| onto |parts| so that the first part
/// comes last, as a walk pops them; empty parts are left out.
void PushPathParts(const std::string& text,
                   std::vector<std::string>* parts);  // folder.cc

/// Whether korvane follows a link of the working folder that |link| (its
/// own lstat) describes wherever it leads: one made by root or by korvane's
/// effective user. Defined in trusted_links.cc.
bool MadeByTrustedUser(const struct stat& link);

/// Opens |path| from the folder |folder| as the kernel would, except that
/// every link on the way, the first included, must be MadeByTrustedUser;
/// -1 with EACCES where one is not, and then |*refused_at|, where given, is
/// how many parts of |path| were walked, the one whose way met that link
/// included. Defined in trusted_links.cc.
int OpenThroughTrustedLinks(int folder, const std::string& path, int flags,
                            size_t* refused_at = nullptr);

/// Gives |out|, the copy that replaces |old| (the lstat of the entry |name|
/// of |folder|), the old file's owner and group where korvane may, its POSIX
/// ACL and its extended attributes. Defined in kept_attributes.cc.
void KeepOwnerAndAttributes(int folder, const std::string& name,
                            const struct stat& old, int out);

/// |ts| in local time, by the time-zone rules of that date.
DateTime ToLocalTime(const struct timespec& ts);  // process.cc

/// Writes the |size| bytes at |data| to |fd|; false on an error.
bool WriteAll(int fd, const char* data, size_t size);  // copies.cc

/// Opens |path| for reading and reads it whole; 0 or the errno of the
/// failure. Anything but a regular file fails (EISDIR for a folder).
/// |own|, where given, is set to whether |path| is a plain file with one
/// name; a link is then not followed, and a file that is not its own is
/// left unread.
int ReadWholeFile(const std::string& path, std::string* contents,
                  bool* own = nullptr);  // text_files.cc

/// A file made beside a target and renamed over it once it is complete;
/// removed when it was not. Defined in copies.cc.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// Creates an empty file, mode 0600, in the folder |folder|.
  bool Create(const std::string& folder);
  int fd() const { return fd_.get(); }
  bool Close() { return fd_.Close(); }
  /// Puts the file in place of |target| in one step.
  bool RenameOver(const std::string& target);

 private:
  std::string name_;
  UniqueFd fd_;
};

/// A copy written and not yet in place: an unnamed file (or, where the
/// system has none, a temporary name) in the target folder.
struct PendingCopy {
  std::shared_ptr<FolderHandle> folder;
  std::string name;
  UniqueFd file;             // the unnamed file, or -1
  std::string temp_name;     // the named temporary file, or empty
  bool replaces = false;     // a file of that name was there
  bool in_place = false;     // written over the target itself
  struct stat written = {};  // the file written
};

class PosixPlatform;

/// A folder held by its descriptor. Every folder knows the folder its links
/// are resolved beneath and its way down from it: in the update, the update
/// folder, so that a link to a file counts only inside the update; in the
/// working folder, the working folder or the folder a trusted link led to,
/// so that a link that stays beneath it is followed whoever made it.
/// Defined in folder.cc, its copies in copies.cc.
class PosixFolder : public Folder {
 public:
  PosixFolder(PosixPlatform* platform, std::shared_ptr<FolderHandle> handle,
              SharedFd root, std::string beneath, bool update);

  /// The folder's descriptor, to be held while it is used; null, with errno
  /// set, where the folder cannot be opened again.
  SharedFd Open() { return handle_->Open(); }

  std::unique_ptr<Listing> List() override;
  bool Find(const std::string& name, FindData* data) override;
  std::unique_ptr<Folder> Enter(const std::string& name,
                                std::string* reason) override;
  std::unique_ptr<Folder> CreateFolder(const std::string& name) override;
  bool SameAs(Folder* other) override;
  bool LiesIn(Folder* top) override;
  bool SetAttributes(const std::string& name, uint32_t attributes) override;
  bool ReadyForReplace(const std::string& name, uint32_t attributes) override;
  bool CopyFileFrom(Folder* source, const std::string& name) override;
  bool DeleteFile(const std::string& name) override;
  bool RemoveFolder(const std::string& name) override;

  /// Writes |in| over the existing entry |name| of the folder held as |dir|,
  /// which |target| (its lstat) describes: a file itself, or the file a link
  /// that is followed names; only a file of one name, and only once the
  /// whole file is locked for writing (another process's lock refuses) and
  /// the room is reserved. |readied|: a read-only file that ReadyForReplace
  /// readied, whose write bit is set only once the entry is checked, on its
  /// descriptor, and taken away again where the write fails or is refused.
  /// CopyFileFrom, errno set where it fails.
  bool MakeCopy(Folder* source, const std::string& name);
  bool CopyInPlace(int dir, int in, const struct stat& source,
                   const std::string& name, const struct stat& target,
                   bool readied);
  /// Opens the file |name| for reading: the entry itself, or, for a link in
  /// the update, the file it leads to inside the update. The descriptor is
  /// checked to be a regular file; -1 otherwise.
  int OpenSource(const std::string& name, struct stat* st);
  void Changed() { found_valid_ = false; }

 private:
  std::string Beneath(const std::string& name) const {
    return beneath_.empty() ? name : beneath_ + "/" + name;
  }
  /// Opens what the link |name| leads to, where the folder follows it: a
  /// way beneath |root_| (in the update, only that), or in the working
  /// folder a way whose every link a trusted user made. |*beneath| says
  /// which. -1 where the link is not followed.
  int OpenThroughLink(int dir, const std::string& name, int flags,
                      bool* beneath);

  // The sub-folder |name| of this one, just opened as |fd| (|follow|: through
  // a link), its links resolved beneath |root| by the way |beneath|.
  std::unique_ptr<Folder> Child(const std::string& name, bool follow,
                                SharedFd fd, SharedFd root,
                                std::string beneath);

  PosixPlatform* platform_;
  std::shared_ptr<FolderHandle> handle_;
  SharedFd root_;        // the folder links are resolved beneath
  std::string beneath_;  // the way from |root_| down to this folder
  bool update_;          // a folder of the update
  dev_t dev_;            // the file system it lies on
  // The last entry found, itself (a link is not followed): a found target
  // is copied over next.
  bool found_valid_ = false;
  std::string found_name_;
  struct stat found_;
  // A read-only file readied to be replaced by the next copy.
  bool readied_ = false;
  std::string readied_name_;
};

/// Linux as the program sees it. The program keeps Windows conventions
/// (attributes, a registry, read-only files that cannot be deleted or
/// overwritten); the methods, defined by job in the files of this folder,
/// map them onto Linux (openat2, syncfs, O_TMPFILE).
class PosixPlatform : public Platform {
 public:
  PosixPlatform(int argc, char** argv);

  const Conventions& conventions() const override { return conventions_; }

  // Process and locale.
  std::string CommandLine() override;
  std::string ModuleFileName() override;
  RegionalSettings ReadRegionalSettings() override;
  DateTime LocalTime() override;
  std::string LowerCaseAfterFirst(const std::string& name) override;
  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override;

  // File system.
  bool FindExact(const std::string& path, FindData* data) override;
  uint32_t GetAttributes(const std::string& path) override;
  std::unique_ptr<Folder> OpenFolder(const std::string& path, bool update,
                                     std::string* reason) override;
  std::unique_ptr<Folder> OpenWorkingFolder(
      const std::string& path, std::string* untrusted_link) override;
  bool SameFolder(const std::string& a, const std::string& b) override;
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override;
  bool CopyLackedRoom() override { return lacked_room_; }
  std::unique_ptr<UpdateHold> HoldUpdate(const std::string& path,
                                         int64_t wait_ms, bool* held_elsewhere,
                                         std::string* reason) override;

  // Whole text files.
  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override;
  bool ReadOwnFile(const std::string& path, std::string* contents, bool* own,
                   std::string* err) override;
  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override;
  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override;

  // Registry.
  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override;

  // User interface.
  void Echo(const std::string& line) override;
  bool CanAnswerNotice() override;
  void Notice(const std::string& caption, const std::string& text) override;
  void WriteError(const std::string& text) override;
  bool CanSeeLogViewer() override;
  void OpenLogViewer(const std::string& log_path) override;

  // What the open folders ask of the platform.
  /// Keeps a copy until FlushCopies puts it in place.
  void AddPendingCopy(PendingCopy copy, dev_t dev);
  /// Notes that the file system |dev| of |folder| has changes to make
  /// durable.
  void Touched(const SharedFd& folder, dev_t dev) {
    touched_.emplace(dev, folder);
  }
  /// Notes that this run put in place the file |st| describes.
  void Placed(const struct stat& st) { placed_.emplace(st.st_dev, st.st_ino); }
  /// Whether this run put in place the file |st| describes. A file system
  /// that folds case may take two names of one update folder for one: the
  /// second copy must not replace the first.
  bool PlacedByThisRun(const struct stat& st) const {
    return placed_.count({st.st_dev, st.st_ino}) > 0;
  }
  /// Notes that this run put a file in place as |name| in |folder|.
  void PlacedName(const FolderHandle& folder, const std::string& name);
  /// Whether |name|, which leads to an entry of |folder| (open as |fd|),
  /// is another spelling of a name this run placed there. exfat-fuse gives
  /// each spelling of one entry its own inode number, so identity cannot
  /// tell; the folder's listing can: where it folds case it holds at most
  /// one of the two spellings.
  bool AnotherSpellingPlaced(const FolderHandle& folder, int fd,
                             const std::string& name) const;
  /// Whether one more copy may wait open, unnamed: /proc must be there to
  /// link it in, and descriptors must be left for the walk.
  bool MayHoldAnotherFile();
  bool* clone_refused() { return &clone_refused_; }
  /// Notes whether the copy that just failed was refused for room, by the
  /// error it failed with.
  void CopyFailed(int error) {
    lacked_room_ = error == ENOSPC || error == EDQUOT;
  }
  DescriptorCache* folders() { return &folders_; }
  std::mt19937* random() { return &random_; }

 private:
  // Puts one copy in place under its name, unless that name now leads to a
  // file this run placed, or to anything where the copy was to replace
  // nothing.
  bool PlaceCopy(PendingCopy* copy);
  // The top folder held as |fd|, which it takes.
  std::unique_ptr<Folder> TopFolder(int fd, bool update);
  // Empties the existing file |path| and writes |text| into it. A link is
  // not followed: the program folder is no place to trust one.
  bool OverwriteInPlace(const std::string& path,
                        const std::vector<std::string>& text, std::string* err);

  std::vector<std::string> arguments_;
  Conventions conventions_;
  std::vector<PendingCopy> pending_;
  // Device and inode of every file this run put in place.
  std::set<std::pair<dev_t, ino_t>> placed_;
  // The names this run put in place, by folder (device and inode) and by
  // the name with ASCII letters in lower case.
  std::map<std::pair<dev_t, ino_t>, std::multimap<std::string, std::string>>
      placed_names_;
  // One open folder on each file system changed since the last flush.
  std::map<dev_t, SharedFd> touched_;
  std::mt19937 random_{std::random_device{}()};
  bool clone_refused_ = false;
  bool lacked_room_ = false;
  long file_budget_ = -1;  // -1: not yet known
  DescriptorCache folders_;
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_INTERNAL_H_
