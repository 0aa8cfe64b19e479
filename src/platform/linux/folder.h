// The open folder and its listing. Every folder knows the folder its links
// are resolved beneath and its way down from it: in the update, the update
// folder, so that a link to a file counts only inside the update; in the
// working folder, the working folder or the folder a trusted link led to,
// so that a link that stays beneath it is followed whoever made it. Also the
// entries the program names by path.
#ifndef KORVANE_PLATFORM_LINUX_FOLDER_H_
#define KORVANE_PLATFORM_LINUX_FOLDER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "copy_batch.h"
#include "descriptors.h"
#include "platform.h"

namespace korvane {
namespace internal {

/// A folder held by its descriptor, its copies kept in |batch| until the
/// flush.
class PosixFolder : public Folder {
 public:
  PosixFolder(DescriptorCache* folders, CopyBatch* batch,
              std::shared_ptr<FolderHandle> handle, SharedFd root,
              std::string beneath, bool update);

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

  /// Opens the file |name| for reading: the entry itself, or, for a link in
  /// the update, the file it leads to inside the update. The descriptor is
  /// checked to be a regular file; -1 otherwise. |*entry_itself| (where
  /// given) tells whether it is the entry itself, not a file a link leads to.
  int OpenSource(const std::string& name, struct stat* st,
                 bool* entry_itself = nullptr);
  void Changed() { found_valid_ = false; }

 private:
  std::string Beneath(const std::string& name) const {
    return beneath_.empty() ? name : beneath_ + "/" + name;
  }
  /// Opens what the link |name| leads to, where the folder follows it: a
  /// way beneath |root_| (in the update, only that), or in the working
  /// folder a way by the rule of working_links.h. |*beneath| says which. -1
  /// where the link is not followed.
  int OpenThroughLink(int dir, const std::string& name, int flags,
                      bool* beneath);
  // CopyFileFrom, errno set where it fails.
  bool MakeCopy(Folder* source, const std::string& name);

  // The sub-folder |name| of this one, just opened as |fd| (|follow|: through
  // a link), its links resolved beneath |root| by the way |beneath|.
  std::unique_ptr<Folder> Child(const std::string& name, bool follow,
                                SharedFd fd, SharedFd root,
                                std::string beneath);

  DescriptorCache* folders_;
  CopyBatch* batch_;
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

/// The top folder held as |fd|, which it takes.
std::unique_ptr<Folder> TopFolder(int fd, bool update, DescriptorCache* folders,
                                  CopyBatch* batch);

/// The folder |path|, opened as a top folder; null, with the reason where
/// |reason| is given, where it cannot be.
std::unique_ptr<Folder> OpenTopFolder(const std::string& path, bool update,
                                      DescriptorCache* folders,
                                      CopyBatch* batch, std::string* reason);

/// What |path| names, links followed; false where nothing.
bool FindPath(const std::string& path, FindData* data);

/// The attribute bits of what |path| names, links followed;
/// kInvalidAttributes where nothing.
uint32_t PathAttributes(const std::string& path);

/// Whether |a| and |b| name one folder.
bool SameFolderPaths(const std::string& a, const std::string& b);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_FOLDER_H_
