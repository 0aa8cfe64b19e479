// A held folder's entries, read through its handle.

#include <memory>
#include <string>
#include <vector>

#include "win32/internal.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(
    HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
    PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
    FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
    PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace korvane::internal {
namespace {

constexpr ULONG kListingBuffer = 64 * 1024;
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);

// What every directory information class begins with.
struct DirectoryEntry {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
};
static_assert(sizeof(DirectoryEntry) == 64, "the layout of the NT headers");

QueryDirectoryCall query_replacement = nullptr;

NTSTATUS QueryDirectory(HANDLE folder, void* buffer, ULONG length,
                        DirectoryClass kind, bool restart) {
  if (query_replacement != nullptr) {
    return query_replacement(folder, buffer, length, kind, restart);
  }
  IO_STATUS_BLOCK status_block = {};
  return NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status_block,
                              buffer, length,
                              static_cast<FILE_INFORMATION_CLASS>(kind), FALSE,
                              nullptr, restart ? TRUE : FALSE);
}

// Whether a file system refuses a class of directory information, as some
// redirectors and file systems of other makers refuse the richer ones.
bool ClassRefused(NTSTATUS status) {
  switch (static_cast<ULONG>(status)) {
    case 0xC0000002:  // STATUS_NOT_IMPLEMENTED
    case 0xC0000003:  // STATUS_INVALID_INFO_CLASS
    case 0xC000000D:  // STATUS_INVALID_PARAMETER
    case 0xC0000010:  // STATUS_INVALID_DEVICE_REQUEST
    case 0xC00000BB:  // STATUS_NOT_SUPPORTED
      return true;
    default:
      return false;
  }
}

// The entries of a held folder, read through its handle in batches. The
// richest class of information that the file system gives is used: with
// file ids and reparse tags, else with reparse tags, else the plain one,
// where a reparse point's tag is unknown and it counts as a link.
class Win32Listing : public Listing {
 public:
  Win32Listing(HANDLE folder, Win32Folder* owner)
      : folder_(folder), owner_(owner), buffer_(kListingBuffer) {}

  bool Next(FindData* entry) override {
    if (!Fill()) return false;
    const auto* info =
        reinterpret_cast<const DirectoryEntry*>(buffer_.data() + offset_);
    offset_ = info->NextEntryOffset == 0 ? buffer_.size()
                                         : offset_ + info->NextEntryOffset;
    const unsigned char* after =
        reinterpret_cast<const unsigned char*>(info) + sizeof *info;
    ULONG ea_size = 0;
    const wchar_t* name = nullptr;
    switch (kind_) {
      case DirectoryClass::kIdBoth:
        ea_size = *reinterpret_cast<const ULONG*>(after);
        name = reinterpret_cast<const wchar_t*>(after + kIdBothNameOffset);
        break;
      case DirectoryClass::kFull:
        ea_size = *reinterpret_cast<const ULONG*>(after);
        name = reinterpret_cast<const wchar_t*>(after + sizeof(ULONG));
        break;
      case DirectoryClass::kPlain:
        name = reinterpret_cast<const wchar_t*>(after);
        break;
    }
    ListedEntry listed;
    listed.name.assign(name, info->FileNameLength / sizeof(wchar_t));
    listed.attributes = info->FileAttributes;
    // For a reparse point, the listing gives its tag in place of the size
    // of its extended attributes.
    listed.reparse_tag =
        (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ea_size : 0;
    entry->name = Narrow(listed.name);
    entry->attributes = info->FileAttributes;
    entry->last_write = LocalFileTime(info->LastWriteTime);
    entry->size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
    owner_->Classify(listed, entry);
    return true;
  }

  std::string Failure() const override { return failure_; }

 private:
  // From the end of the common part to the name, in FILE_ID_BOTH_DIR_INFO:
  // EaSize, ShortNameLength and its padding, ShortName, padding, FileId.
  static constexpr size_t kIdBothNameOffset = 40;

  // Whether an entry is ready at |offset_|, reading the next batch when the
  // last one is used up.
  bool Fill() {
    if (ended_) return false;
    if (read_ && offset_ < buffer_.size()) return true;
    for (;;) {
      NTSTATUS status =
          QueryDirectory(folder_, buffer_.data(),
                         static_cast<ULONG>(buffer_.size()), kind_, !read_);
      if (NT_SUCCESS(status)) break;
      if (!read_ && ClassRefused(status) && kind_ != DirectoryClass::kPlain) {
        kind_ = kind_ == DirectoryClass::kIdBoth ? DirectoryClass::kFull
                                                 : DirectoryClass::kPlain;
        continue;
      }
      ended_ = true;
      if (status != kNoMoreFiles && status != kNoSuchFile) {
        failure_ = ErrorText(RtlNtStatusToDosError(status));
      }
      return false;
    }
    read_ = true;
    offset_ = 0;
    return true;
  }

  HANDLE folder_;
  Win32Folder* owner_;
  // Aligned as the entries need.
  std::vector<unsigned char> buffer_;
  DirectoryClass kind_ = DirectoryClass::kIdBoth;
  size_t offset_ = 0;
  bool read_ = false;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace

std::unique_ptr<Listing> Win32Folder::List() {
  return std::make_unique<Win32Listing>(handle_.get(), this);
}

ScopedQueryDirectoryReplacement::ScopedQueryDirectoryReplacement(
    QueryDirectoryCall call)
    : previous_(query_replacement) {
  query_replacement = call;
}

ScopedQueryDirectoryReplacement::~ScopedQueryDirectoryReplacement() {
  query_replacement = previous_;
}

}  // namespace korvane::internal
