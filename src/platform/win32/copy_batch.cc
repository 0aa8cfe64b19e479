// Making copies durable: a batch at a time where the system can write a
// file out without flushing the device's cache, else each copy on its own.
//
// The batch: every copy is written out with NtFlushBuffersFileEx and
// FLUSH_FLAGS_NO_SYNC (its data and metadata reach the device, whose cache
// is not flushed); one full flush per volume then makes the batch's data
// durable; every copy takes its name; the folders that got names or new
// folders are written out; a second full flush per volume makes the names
// durable. Only then are the outcomes given, and with them the sources
// deleted. Where NtFlushBuffersFileEx is missing (Wine), the system is
// older than Windows 10, or the call is refused on a volume, each copy there is
// flushed before and after it takes its name, and each folder a folder was made
// in at the flush.

#include "win32/copy_batch.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "win32/entries.h"
#include "win32/holders.h"
#include "win32/spelling.h"
#include "win32/system_calls.h"

namespace korvane::internal {
namespace {

constexpr ULONG kFlushNoSync = 0x2;  // FLUSH_FLAGS_NO_SYNC
constexpr ULONG kFlushFull = 0;

bool FlushEx(HANDLE handle, ULONG flags) {
  IO_STATUS_BLOCK status_block = {};
  return NT_SUCCESS(
      Calls().flush_buffers_ex(handle, flags, nullptr, 0, &status_block));
}

// Windows 10 and later: the NtFlushBuffersFileEx of Windows 8 takes other
// parameters, and a 32-bit call with the wrong ones would corrupt the
// stack.
bool HasBatchFlush() {
  RTL_OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  return Calls().flush_buffers_ex != nullptr &&
         Calls().get_version != nullptr &&
         NT_SUCCESS(Calls().get_version(&version)) &&
         version.dwMajorVersion >= 10;
}

}  // namespace

// The volume's GUID name, \\?\Volume{...}, which the mount manager gives
// each volume of the machine; where the system shows none, its 64-bit
// serial number. Not the 32-bit serial: cloned disks share it.
std::wstring VolumeKeyOf(HANDLE handle) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_OPENED | VOLUME_NAME_GUID);
    if (length == 0) break;
    if (length < buffer.size()) {
      const std::wstring path(buffer.data(), length);
      const size_t end = path.find(L'}');
      if (path.compare(0, 11, L"\\\\?\\Volume{") == 0 &&
          end != std::wstring::npos) {
        return path.substr(0, end + 1);
      }
      break;
    }
    buffer.resize(static_cast<size_t>(length) + 1);
  }
  std::optional<FileId> id = IdOf(handle);
  return id ? L"#" + std::to_wstring(id->volume) : std::wstring();
}

void CopyBatch::FolderCreatedIn(HANDLE folder) {
  std::optional<FileId> id = IdOf(folder);
  if (!id || created_in_.count(*id)) return;
  HANDLE copy = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), folder, GetCurrentProcess(), &copy,
                      0, FALSE, DUPLICATE_SAME_ACCESS)) {
    created_in_.emplace(*id, UniqueHandle(copy));
  }
}

bool CopyBatch::Add(std::unique_ptr<TempFile>* temp,
                    std::shared_ptr<UniqueHandle> folder,
                    const std::wstring& name, DWORD clear,
                    const BY_HANDLE_FILE_INFORMATION& source) {
  if (!folder || !HasBatchFlush()) return false;
  const std::wstring volume = VolumeKeyOf((*temp)->handle());
  bool& refused = batch_refused_[volume];
  if (refused) return false;
  if (!FlushEx((*temp)->handle(), kFlushNoSync)) {
    refused = true;
    return false;
  }
  PendingCopy copy;
  copy.temp = std::move(*temp);
  copy.folder = std::move(folder);
  copy.name = name;
  copy.clear = clear;
  copy.source = source;
  copy.volume = volume;
  copy.outcome = outcomes_.size();
  outcomes_.push_back(CopyOutcome::kFailed);
  pending_.push_back(std::move(copy));
  return true;
}

void CopyBatch::FlushBatch() {
  // The data: one full flush per volume, through the last copy made there.
  std::map<std::wstring, HANDLE> last_of;
  for (PendingCopy& copy : pending_) last_of[copy.volume] = copy.temp->handle();
  std::set<std::wstring> data_flushed;
  for (auto& [volume, handle] : last_of) {
    if (FlushEx(handle, kFlushFull)) data_flushed.insert(volume);
  }
  // The names. A copy of a volume whose full flush failed is flushed on its
  // own first, as without a batch.
  std::map<std::wstring, HANDLE> named_on;
  std::set<HANDLE> named_in;
  std::vector<PendingCopy*> named;
  for (PendingCopy& copy : pending_) {
    if (!data_flushed.count(copy.volume) &&
        !Calls().flush_buffers(copy.temp->handle())) {
      continue;
    }
    HeldFileWait wait(&held_spent_);
    UniqueHandle opened;
    const HANDLE folder = copy.folder->get();
    switch (PlaceCopy(folder, copy.name, copy.temp.get(), copy.clear,
                      posix_rename(copy.volume), &wait, &opened, &placed_,
                      asides_)) {
      case Placing::kPlaced:
        named.push_back(&copy);
        named_on[copy.volume] = copy.temp->handle();
        named_in.insert(folder);
        break;
      case Placing::kWriteOver: {
        // The copy itself holds what the target gets.
        bool durable = false;
        if (WriteInPlace(folder, copy.name, copy.temp->handle(), copy.source,
                         copy.clear, std::move(opened), &wait, &copy_buffer_,
                         &durable, &placed_)) {
          outcomes_[copy.outcome] =
              durable ? CopyOutcome::kDurable : CopyOutcome::kInPlace;
        }
        copy.temp->Remove();
        break;
      }
      case Placing::kFailed: {
        // Who holds the target, once the wait for it is spent.
        const std::wstring line = HeldLine(GetLastError(), folder, copy.name);
        if (!line.empty()) AddLogLine(line);
        break;
      }
    }
  }
  // The folders that got names or new folders are written out, and one
  // full flush per volume makes them durable.
  for (HANDLE folder : named_in) FlushEx(folder, kFlushNoSync);
  for (auto& [id, folder] : created_in_) {
    FlushEx(folder.get(), kFlushNoSync);
    named_on.emplace(VolumeKeyOf(folder.get()), folder.get());
  }
  std::set<std::wstring> names_flushed;
  for (auto& [volume, handle] : named_on) {
    if (FlushEx(handle, kFlushFull) || Calls().flush_buffers(handle)) {
      names_flushed.insert(volume);
    }
  }
  for (PendingCopy* copy : named) {
    const bool durable = names_flushed.count(copy->volume) ||
                         Calls().flush_buffers(copy->temp->handle());
    outcomes_[copy->outcome] = copy->temp->Close() && durable
                                   ? CopyOutcome::kDurable
                                   : CopyOutcome::kInPlace;
  }
  pending_.clear();
  created_in_.clear();
}

// The copies made on their own were put in place and on disk when they
// were made; a folder made since the last call reaches the disk with a
// flush of the folder that holds it, where the system allows that.
void CopyBatch::FlushCopies(std::vector<CopyOutcome>* outcomes) {
  if (!pending_.empty()) FlushBatch();
  for (auto& [id, folder] : created_in_) Calls().flush_buffers(folder.get());
  created_in_.clear();
  *outcomes = std::move(outcomes_);
  outcomes_.clear();
}

void CopyBatch::AddLogLine(const std::wstring& line) {
  lines_->push_back(Ansi(line));
}

}  // namespace korvane::internal
