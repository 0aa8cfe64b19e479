// A folder held by its handle, its listing, and the top folders opened by
// path. A folder of the update knows the update folder's final path and its
// own, so that every file read in it can be checked to lie inside the
// update, and every entry removed to be the entry itself.

#ifndef KORVANE_PLATFORM_WIN32_FOLDER_H_
#define KORVANE_PLATFORM_WIN32_FOLDER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform.h"
#include "win32/handles.h"
#include "win32/working_links.h"

namespace korvane::internal {

class Asides;
class CopyBatch;
class Hold;
struct SourceFile;

// The units of one run that its folders work with.
struct FolderUnits {
  CopyBatch* batch;
  WorkingLinks* working_links;
  Asides* asides;
  const Hold* hold;
};

// A folder's answer to LiesIn, kept for the folders opened from it.
struct Placement {
  bool known = false;
  FileId top;         ///< the folder it was asked about
  std::wstring path;  ///< the folder's final path then
  bool lies_in = false;
};

// One entry of a listing, as the folder's handle gives it.
struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

class Win32Folder : public Folder {
 public:
  Win32Folder(const FolderUnits& units, UniqueHandle handle, bool update,
              std::shared_ptr<const std::wstring> update_final,
              std::wstring final_path)
      : units_(units),
        handle_(std::move(handle)),
        update_(update),
        update_final_(std::move(update_final)),
        final_(std::move(final_path)) {}

  /// Read through the folder's handle in batches, with the richest class of
  /// information that the file system gives: with file ids and reparse
  /// tags, else with reparse tags, else the plain one, where a reparse
  /// point's tag is unknown and it counts as a link.
  std::unique_ptr<Listing> List() override;
  /// Follows a link that the working folder's rule trusts: the target of a
  /// copy is reached as a plain copy reaches it.
  bool Find(const std::string& name, FindData* data) override;
  std::unique_ptr<Folder> Enter(const std::string& name,
                                std::string* reason) override;
  /// A link to a folder that the working folder already holds is followed,
  /// from the handle of the link itself, where the working folder's rule
  /// trusts it. The walk asks LiesIn before it enters the update folder.
  std::unique_ptr<Folder> CreateFolder(const std::string& name) override;
  /// Why the last CreateFolder gave no folder.
  FolderRefusal refusal() const { return refusal_; }
  bool SameAs(Folder* other) override;
  /// By file ids. A folder whose final path is that of the folder it was
  /// opened from and one more name takes the answer that folder gave (both
  /// are held: neither can be moved meanwhile); any other (a top folder, or
  /// one a link led elsewhere) opens each folder on its final path above
  /// it, by that path and without following a link, and compares its id
  /// with |top|'s.
  bool LiesIn(Folder* top) override;
  bool SetAttributes(const std::string& name, uint32_t attributes) override;
  /// Readies the entry |name| itself for the next CopyFileFrom over it: the
  /// read-only, hidden and system attributes that |attributes| clears go
  /// only where the replace needs that.
  bool ReadyForReplace(const std::string& name, uint32_t attributes) override;
  /// Through copies.h's CopyOver, from a source opened as OpenSource
  /// allows; who holds a file waited for in vain goes to korvane.log.
  bool CopyFileFrom(Folder* source, const std::string& name) override;
  bool DeleteFile(const std::string& name) override;
  bool RemoveFolder(const std::string& name) override;
  /// The hold, in the folder it was made in.
  bool MadeByThisRun(const std::string& name) override;

  HANDLE handle() const { return handle_.get(); }

  /// Fills in what a listed file of the update stands for: a link to a file
  /// inside the update is that file, any other link stays one.
  void Classify(const ListedEntry& listed, FindData* entry);

 private:
  // Whether the final paths are known, so that entries can be checked
  // against them.
  bool Checked() const { return update_ && update_final_ && !final_.empty(); }
  // The update folder's final path where entries are checked against it.
  const std::wstring* CheckedUpdate() const {
    return Checked() ? update_final_.get() : nullptr;
  }
  // Whether |handle| has the entry |name| of this folder itself open, not
  // something that a link there leads to; |final_path|, where given,
  // receives the handle's final path.
  bool IsOwnEntry(HANDLE handle, const std::wstring& name,
                  std::wstring* final_path = nullptr) const;
  // Opens the entry |name| itself and looks at it through its handle. A
  // link is read through only in the update where update_links.h allows
  // it, and only where what it opens lies inside the update; another
  // reparse point is read through, as a plain copy would. GetLastError
  // tells why it failed.
  bool OpenSource(const std::wstring& name, SourceFile* source);
  // CopyFileFrom, without naming who holds a file it waited for in vain;
  // |*source_held| tells where that was the source.
  bool CopyInto(Folder* source, const std::string& name, bool* source_held);
  // The handle of this folder, shared with the copies that wait in their
  // batch for a name here.
  std::shared_ptr<UniqueHandle> SharedHandle();
  // Visits the asides of a folder of the working folder on the first call
  // that does something in it.
  void Entered();
  // The sub-folder open as |handle|, which may take this folder's LiesIn
  // answer.
  std::unique_ptr<Folder> Child(UniqueHandle handle, std::wstring final_path);

  // The attributes that a namesake may lose for its replace, by name: asked
  // for before the copy and used only where the replace needs it.
  std::map<std::string, DWORD> clear_on_replace_;
  std::shared_ptr<UniqueHandle> shared_handle_;

  FolderUnits units_;
  UniqueHandle handle_;
  bool update_;
  std::shared_ptr<const std::wstring> update_final_;
  std::wstring final_;
  // Entries copied from this folder and not yet deleted: only the file that
  // was copied may go.
  std::map<std::string, FileId> copied_;
  FolderRefusal refusal_ = FolderRefusal::kNone;
  bool visit_pending_ = false;
  std::shared_ptr<Placement> placement_ = std::make_shared<Placement>();
  // The answer of the folder this one was opened from.
  std::shared_ptr<const Placement> parent_placement_;
};

// Platform::OpenFolder: the folder is opened as named, a link on the way
// followed; what lies below it is reached only through held folders. A
// folder of the working folder is opened for writing in too, where that is
// allowed.
std::unique_ptr<Win32Folder> OpenTopFolder(const FolderUnits& units,
                                           const std::string& path, bool update,
                                           std::string* reason);
// Platform's calls of the same names, by path.
bool FindExact(const std::string& path, FindData* data);
uint32_t AttributesOf(const std::string& path);
bool SameFolder(const std::string& a, const std::string& b);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_FOLDER_H_
