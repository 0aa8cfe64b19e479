// Links of the update, judged by their ways before anything is opened
// through them.

#include "win32/update_links.h"

#include <cstddef>
#include <string>

#include "win32/entries.h"
#include "win32/link_rules.h"
#include "win32/link_targets.h"

namespace korvane::internal {
namespace {

// How many folders the folder |folder_final| lies below the update folder.
size_t DepthInUpdate(const std::wstring& folder_final,
                     const std::wstring& update_final) {
  // The made-up entry "x" lets the update folder itself pass the test, with depth 0.
  if (!LiesBelow(JoinFinal(folder_final, L"x"), update_final)) return 0;
  const std::wstring below = folder_final.substr(update_final.size());
  size_t depth = 0;
  for (wchar_t c : below) depth += c == L'\\';
  return depth;
}

}  // namespace

bool MayOpenThrough(HANDLE link, const FILE_ATTRIBUTE_TAG_INFO& tag,
                    const std::wstring* update_final,
                    const std::wstring& folder_final) {
  if (update_final == nullptr) return false;
  if (IsHostLink(tag)) return true;
  std::u16string target;
  // The depth is how far the way may climb: from depth 2, ..\..\x still stays inside, while
  // ..\..\..\x does not.
  return TargetOf(link, &target) == LinkTarget::kRelative &&
         StaysBeneath(target, DepthInUpdate(folder_final, *update_final));
}

bool OpenListedFile(HANDLE folder, const std::wstring& name,
                    const std::wstring* update_final,
                    const std::wstring& folder_final, UniqueHandle* file) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  // Opened as the entry itself first, so that a link is judged before anything follows it.
  if (!OpenEntry(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                 kAnyKind | kNoFollow, file) ||
      !TagInfoOf(file->get(), &tag)) {
    return false;
  }
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A reparse point that is not a link needs no leave and goes straight to the second open.
  if (IsLink(tag) &&
      !MayOpenThrough(file->get(), tag, update_final, folder_final)) {
    file->Close();
    return false;
  }
  return OpenEntry(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                   kAnyKind, file);
}

bool LiesInUpdate(HANDLE handle, const std::wstring* update_final) {
  if (update_final == nullptr) return true;
  std::wstring path;
  // A handle whose final path cannot be had counts as outside.
  return FinalPathOf(handle, &path) && LiesBelow(path, *update_final);
}

}  // namespace korvane::internal
