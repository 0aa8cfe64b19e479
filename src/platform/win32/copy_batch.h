// The copies of one run, as a batch: the copies that wait for their names,
// the files put in place, the folders a folder was made in, the outcomes,
// and whether a copy lacked room; made durable a batch at a time where the
// system can write a file out without flushing the device's cache, else
// each copy on its own.

#ifndef KORVANE_PLATFORM_WIN32_COPY_BATCH_H_
#define KORVANE_PLATFORM_WIN32_COPY_BATCH_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "win32/copies.h"
#include "win32/handles.h"

namespace korvane::internal {

class Asides;

// The key of the volume of what |handle| has open, by which copies are
// flushed and renames known per volume.
std::wstring VolumeKeyOf(HANDLE handle);

// A copy of a batch: complete and written out, waiting for its name.
struct PendingCopy {
  std::unique_ptr<TempFile> temp;
  std::shared_ptr<UniqueHandle> folder;  ///< where it takes its name
  std::wstring name;
  DWORD clear = 0;                         ///< attributes the namesake may lose
  BY_HANDLE_FILE_INFORMATION source = {};  ///< for a write in place
  std::wstring volume;                     ///< VolumeKeyOf
  size_t outcome = 0;                      ///< its place among the outcomes
};

class CopyBatch {
 public:
  /// Lines for korvane.log go to |lines|; a held old file of a running
  /// program is set aside by |asides|.
  CopyBatch(std::vector<std::string>* lines, Asides* asides)
      : lines_(lines), asides_(asides) {}
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  /// Writes out and puts in place the copies that wait, and gives the
  /// outcomes of the copies since the last call, in order.
  void FlushCopies(std::vector<CopyOutcome>* outcomes);
  /// Whether the last copy lacked room.
  bool lacked_room() const { return lacked_room_; }
  void set_lacked_room(bool lacked) { lacked_room_ = lacked; }
  /// The outcome of a copy made on its own.
  void AddCopy(CopyOutcome outcome) { outcomes_.push_back(outcome); }
  /// A folder was made in |folder|: it is written out at the flush.
  void FolderCreatedIn(HANDLE folder);
  /// Writes out the complete copy |temp| without a device flush and keeps
  /// it for the batch, where the system allows that on its volume; false
  /// where the copy must be made durable on its own, as before.
  bool Add(std::unique_ptr<TempFile>* temp,
           std::shared_ptr<UniqueHandle> folder, const std::wstring& name,
           DWORD clear, const BY_HANDLE_FILE_INFORMATION& source);
  /// The waits of the whole run for held files.
  ULONGLONG* held_spent() { return &held_spent_; }
  /// The files this run put in place or wrote over, by id: another copy of
  /// the run never replaces one of them.
  std::set<FileId>* placed() { return &placed_; }
  std::vector<char>* copy_buffer() { return &copy_buffer_; }
  /// Whether a rename may replace read-only and held files on |volume|
  /// (VolumeKeyOf).
  bool* posix_rename(const std::wstring& volume) {
    return &posix_rename_.emplace(volume, true).first->second;
  }
  /// A line for korvane.log, spelled as TextOf spells.
  void AddLogLine(const std::wstring& line);

 private:
  // Writes the copies of the batch out and puts them in place.
  void FlushBatch();

  std::vector<std::string>* lines_;
  Asides* asides_;
  std::vector<CopyOutcome> outcomes_;
  // Folders in which a folder was made since the last flush.
  std::map<FileId, UniqueHandle> created_in_;
  // The copies of the batch that wait for their names, in order.
  std::vector<PendingCopy> pending_;
  // Volumes on which a copy is made durable on its own: the system has no
  // NtFlushBuffersFileEx or refused it there.
  std::map<std::wstring, bool> batch_refused_;
  std::map<std::wstring, bool> posix_rename_;
  ULONGLONG held_spent_ = 0;
  std::vector<char> copy_buffer_;
  std::set<FileId> placed_;
  bool lacked_room_ = false;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_COPY_BATCH_H_
