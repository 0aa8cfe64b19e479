// Old files of running programs, renamed aside so that their copies take
// their names, and what a later run does with them.
//
// The note .korvane-asides of a folder holds one line for each aside,
// "<aside>/<name>" in UTF-8 (a slash is in no entry's name). A line is
// written and flushed before its file is renamed aside, so that whatever
// point a run is cut short at, the next run that comes into the folder
// knows the name each aside had.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "win32/internal.h"

namespace korvane::internal {

void (*aside_step_hook)(AsideStep step) = nullptr;

namespace {

constexpr ULONG kFileOptions =
    kSynchronous | kNoFollow | FILE_NON_DIRECTORY_FILE;
constexpr DWORD kNoteBytes = 1 << 16;

struct Noted {
  std::wstring aside;
  std::wstring name;
};

void Step(AsideStep step) {
  if (aside_step_hook != nullptr) aside_step_hook(step);
}

std::wstring NoteName() { return FromAnsi(kAsideNoteName); }

bool IsAsideName(const std::wstring& name) {
  const std::wstring prefix = FromAnsi(kAsidePrefix);
  if (name.size() != prefix.size() + 6 ||
      name.compare(0, prefix.size(), prefix))
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') ||
          (c >= L'a' && c <= L'z'))) {
      return false;
    }
  }
  return true;
}

// A plain file of one name, no link: the note is neither read nor written
// through another name.
bool IsOwnFile(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  BY_HANDLE_FILE_INFORMATION info;
  return TagInfoOf(file, &tag) &&
         !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1;
}

// The lines of |folder|'s note that name an aside and an entry; |*found|,
// where given, tells whether the folder has a note.
std::vector<Noted> ReadNote(HANDLE folder, bool* found = nullptr) {
  std::vector<Noted> noted;
  UniqueHandle note;
  if (!OpenEntry(folder, NoteName(), GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                 kFileOptions, &note) ||
      !IsOwnFile(note.get())) {
    return noted;
  }
  if (found != nullptr) *found = true;
  std::string text(kNoteBytes, '\0');
  DWORD got = 0;
  if (!::ReadFile(note.get(), text.data(), kNoteBytes, &got, nullptr)) {
    return noted;
  }
  text.resize(got);
  // A line cut short by a power cut has no line end, and its file was not
  // set aside.
  for (size_t start = 0, end; (end = text.find('\n', start)) != text.npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t slash = line.find('/');
    Noted entry;
    if (slash == line.npos || !Wide(line.substr(0, slash), &entry.aside) ||
        !Wide(line.substr(slash + 1), &entry.name) ||
        !IsAsideName(entry.aside) || !IsEntryName(entry.name)) {
      continue;
    }
    noted.push_back(std::move(entry));
  }
  return noted;
}

std::string NoteLine(const std::wstring& aside, const std::wstring& name) {
  return Narrow(aside) + "/" + Narrow(name) + "\n";
}

bool WriteAll(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()),
                     &written, nullptr) &&
         written == text.size() && Calls().flush_buffers(file);
}

// Adds a line to |folder|'s note and makes it durable.
bool AddToNote(HANDLE folder, const std::wstring& aside,
               const std::wstring& name) {
  UniqueHandle note;
  return OpenEntry(folder, NoteName(),
                   FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                   FILE_SHARE_READ, FILE_OPEN_IF, kFileOptions, &note) &&
         IsOwnFile(note.get()) && WriteAll(note.get(), NoteLine(aside, name));
}

// Puts |noted| in place of |folder|'s note in one step, or removes the note
// where nothing is left in it.
void RewriteNote(HANDLE folder, const std::vector<Noted>& noted) {
  if (noted.empty()) {
    UniqueHandle note;
    if (OpenEntry(folder, NoteName(), DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                  FILE_OPEN, kFileOptions, &note)) {
      MarkForDeletion(note.get());
    }
    return;
  }
  std::string text;
  for (const Noted& entry : noted) text += NoteLine(entry.aside, entry.name);
  TempFile temp;
  bool posix = false;
  if (temp.Create(folder, false) && WriteAll(temp.handle(), text)) {
    temp.TakeName(folder, NoteName(), 0, &posix);
  }
}

bool IsMissing(HANDLE folder, const std::wstring& name) {
  UniqueHandle entry;
  if (OpenEntry(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                kAnyKind | kNoFollow, &entry)) {
    return false;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool OpenAside(HANDLE folder, const std::wstring& name, UniqueHandle* file) {
  return OpenEntry(folder, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                   kShareAll, FILE_OPEN, kFileOptions, file);
}

std::wstring PathOf(HANDLE handle) {
  std::wstring path;
  return FinalPathOf(handle, &path) ? ShownPath(path) : std::wstring();
}

}  // namespace

std::wstring ShownPath(const std::wstring& final_path) {
  if (final_path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    return L"\\\\" + final_path.substr(8);
  }
  if (final_path.compare(0, 4, L"\\\\?\\") == 0) return final_path.substr(4);
  return final_path;
}

size_t Asides::Keep(HANDLE folder) {
  const std::optional<FileId> id = IdOf(folder);
  for (size_t i = 0; i < folders_.size(); ++i) {
    if (id && folders_[i].first == *id) return i;
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), folder, GetCurrentProcess(), &copy,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    copy = INVALID_HANDLE_VALUE;
  }
  folders_.emplace_back(id.value_or(FileId()), UniqueHandle(copy));
  return folders_.size() - 1;
}

void Asides::Line(const std::wstring& text) { lines_->push_back(Ansi(text)); }

void Asides::Visit(HANDLE folder) {
  const std::optional<FileId> id = IdOf(folder);
  if (!id || !visited_.insert(*id).second) return;
  bool found = false;
  const std::vector<Noted> noted = ReadNote(folder, &found);
  if (!found) return;
  const size_t kept = Keep(folder);
  for (const Noted& entry : noted) {
    UniqueHandle file;
    if (!OpenAside(folder, entry.aside, &file)) continue;
    if (IsMissing(folder, entry.name)) {
      // Cut short between the two renames: the old file goes back, and the
      // update's file, still in the update, is copied again. One that
      // cannot go back stays noted.
      const std::wstring path = PathOf(file.get());
      if (RenameInto(file.get(), folder, entry.name, 0, nullptr, false)) {
        Calls().flush_buffers(file.get());
        Line(FromAnsi(kOldFileLine) + path + FromAnsi(kOldFilePutBackLine) +
             entry.name + FromAnsi(kRunCutShortLine));
      }
      continue;
    }
    asides_.push_back({kept, entry.aside, entry.name, IdOf(file.get())});
  }
}

Asides::Outcome Asides::Replace(HANDLE folder, const std::wstring& target,
                                TempFile* temp, DWORD clear, bool* posix) {
  // Every holder shares it for deletion, so it can be renamed, and none
  // writes it, as none writes a program's image or a loaded DLL; one that
  // holds it against deletion or writes it is waited for as before.
  UniqueHandle old;
  UniqueHandle reader;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!OpenAside(folder, target, &old) || !TagInfoOf(old.get(), &tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !OpenEntry(folder, target, FILE_READ_DATA | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, kFileOptions,
                 &reader)) {
    return Outcome::kNotMapped;
  }
  reader.Close();
  Visit(folder);
  const std::vector<Noted> noted = ReadNote(folder);
  std::wstring aside;
  const std::wstring prefix = FromAnsi(kAsidePrefix);
  const DWORD start =
      (GetCurrentProcessId() * 7919u + GetTickCount()) & 0xFFFFFF;
  for (DWORD i = 0; i <= 0xFFFF && aside.empty(); ++i) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    DWORD value = (start + next_++) & 0xFFFFFF;
    std::wstring name = prefix + L"000000";
    for (size_t digit = name.size(); digit-- > prefix.size(); value >>= 4) {
      name[digit] = kDigits[value & 0xF];
    }
    bool taken = !IsMissing(folder, name);
    for (const Noted& entry : noted) taken = taken || entry.aside == name;
    if (!taken) aside = name;
  }
  if (aside.empty() || !AddToNote(folder, aside, target)) {
    return Outcome::kNotMapped;
  }
  const size_t kept = Keep(folder);
  Step(AsideStep::kNoted);
  if (!RenameInto(old.get(), folder, aside, 0, nullptr, false)) {
    return Outcome::kNotMapped;
  }
  Step(AsideStep::kSetAside);
  if (!temp->TakeName(folder, target, clear, posix)) {
    const DWORD error = GetLastError();
    RenameInto(old.get(), folder, target, 0, nullptr, false);
    SetLastError(error);
    return Outcome::kFailed;
  }
  std::wstring folder_path;
  FinalPathOf(folder, &folder_path);
  Line(ShownPath(JoinFinal(folder_path, target)) + FromAnsi(kSetAsideLine) +
       aside);
  asides_.push_back({kept, aside, target, IdOf(old.get())});
  return Outcome::kPlaced;
}

void Asides::EndMove() {
  for (const Aside& aside : asides_) {
    const HANDLE folder = folders_[aside.folder].second.get();
    UniqueHandle file;
    // Only an old file whose name has a file again goes.
    if (!OpenAside(folder, aside.name, &file) || IdOf(file.get()) != aside.id ||
        IsMissing(folder, aside.of)) {
      continue;
    }
    std::wstring final_path;
    FinalPathOf(file.get(), &final_path);
    const std::wstring path = ShownPath(final_path);
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
      UniqueHandle attributes;
      if (OpenEntry(folder, aside.name, FILE_WRITE_ATTRIBUTES, kShareAll,
                    FILE_OPEN, kFileOptions, &attributes)) {
        SetAttributesOf(attributes.get(),
                        info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      }
    }
    if (MarkForDeletion(file.get())) {
      file.Close();
      Line(FromAnsi(kOldFileLine) + path + FromAnsi(kOldFileRemovedLine));
      continue;
    }
    // Refused where korvane is no administrator.
    const bool at_start =
        !final_path.empty() && MoveFileExW(final_path.c_str(), nullptr,
                                           MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
    Line(FromAnsi(kOldFileLine) + path +
         FromAnsi(at_start ? kOldFileNextStartLine : kOldFileNextRunLine));
  }
  // Each note keeps the asides that are still there.
  for (auto& [id, folder] : folders_) {
    if (!folder.valid()) continue;
    std::vector<Noted> noted = ReadNote(folder.get());
    std::vector<Noted> left;
    for (Noted& entry : noted) {
      UniqueHandle file;
      if (OpenAside(folder.get(), entry.aside, &file)) {
        left.push_back(std::move(entry));
      }
    }
    RewriteNote(folder.get(), left);
  }
  asides_.clear();
  folders_.clear();
}

void Win32Platform::EndMove() { asides_.EndMove(); }

std::vector<std::string> Win32Platform::TakeLogLines() {
  std::vector<std::string> lines = std::move(log_lines_);
  log_lines_.clear();
  return lines;
}

}  // namespace korvane::internal
