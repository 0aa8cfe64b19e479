// Old files of running programs, renamed aside so that their copies take
// their names, and what a later run does with them.
//
// The note .korvane-asides of a folder holds a line for each step, in UTF-8
// (a slash is in no entry's name):
//   <aside>/<name>/<id>          written and flushed before the old file
//                                <name> is renamed to <aside>
//   <aside>/<name>/<id>/placed   once the copy took <name>
// <id> is the old file's id: the volume's serial number and the file's id,
// in hexadecimal. Whatever point a run is cut short at, the next run that
// comes into the folder knows the name each aside had, and whether its copy
// ever took that name: only an aside with the first line alone, whose name
// has no file, is put back.
//
// A line is acted on only where the entry it names is the folder's own
// file itself (no link followed, no reparse point, one name) and has the id
// the line gives; the note is read and written only as such a file too.
// Lines of any other form, a note of an earlier version's included, are
// never acted on. The note is never shared for writing while it is read or
// written, so that two runs into one folder take turns.

#include "win32/asides.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "win32/copies.h"
#include "win32/entries.h"
#include "win32/own_files.h"
#include "win32/spelling.h"
#include "win32/system_calls.h"

namespace korvane::internal {
namespace {

constexpr ULONG kFileOptions =
    kSynchronous | kNoFollow | FILE_NON_DIRECTORY_FILE;
constexpr DWORD kNoteBytes = 1 << 20;
constexpr char kPlacedMark[] = "placed";
// How long a run waits for the note while another run reads or writes it.
constexpr ULONGLONG kNoteWaitMs = 3000;
constexpr DWORD kNotePauseMs = 20;

struct Noted {
  std::wstring aside;
  std::wstring name;
  std::optional<FileId> id;  ///< none: a line of an earlier version
  bool placed = false;
};

void Step(AsideStep step) {
  if (Calls().aside_step != nullptr) Calls().aside_step(step);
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

std::string IdText(const FileId& id) {
  char text[48];
  snprintf(text, sizeof text, "%08x-%016llx-%016llx",
           static_cast<unsigned>(static_cast<uint32_t>(id.volume)),
           static_cast<unsigned long long>(id.high),
           static_cast<unsigned long long>(id.low));
  return text;
}

bool ParseHex(const std::string& text, size_t from, size_t count,
              uint64_t* value) {
  *value = 0;
  for (size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<uint64_t>(digit);
  }
  return true;
}

bool ParseId(const std::string& text, FileId* id) {
  return text.size() == 42 && text[8] == '-' && text[25] == '-' &&
         ParseHex(text, 0, 8, &id->volume) &&
         ParseHex(text, 9, 16, &id->high) && ParseHex(text, 26, 16, &id->low);
}

// One line of a note, without its end; false for a line of no known form.
bool ParseLine(const std::string& line, Noted* entry) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t slash = line.find('/', start);
    fields.push_back(line.substr(start, slash - start));
    if (slash == line.npos) break;
    start = slash + 1;
  }
  if (fields.size() < 2 || fields.size() > 4 ||
      !Wide(fields[0], &entry->aside) || !Wide(fields[1], &entry->name) ||
      !IsAsideName(entry->aside) || !IsEntryName(entry->name)) {
    return false;
  }
  entry->id.reset();
  entry->placed = false;
  if (fields.size() == 2) return true;
  FileId id;
  if (!ParseId(fields[2], &id)) return false;
  entry->id = id;
  if (fields.size() == 4) {
    if (fields[3] != kPlacedMark) return false;
    entry->placed = true;
  }
  return true;
}

// The complete lines of |text|: a line cut short by a power cut or a kill
// has no line end, and is never read.
std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != text.npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// What a note tells: one entry for each aside, its two lines taken
// together; lines of an earlier version as they stand.
std::vector<Noted> ParseNote(const std::string& text) {
  std::vector<Noted> noted;
  for (const std::string& line : CompleteLines(text)) {
    Noted entry;
    if (!ParseLine(line, &entry)) continue;
    bool merged = false;
    for (Noted& known : noted) {
      if (entry.id && known.id == entry.id && known.aside == entry.aside &&
          known.name == entry.name) {
        known.placed = known.placed || entry.placed;
        merged = true;
      }
    }
    if (!merged) noted.push_back(std::move(entry));
  }
  return noted;
}

std::string NoteLine(const std::wstring& aside, const std::wstring& name,
                     const FileId& id, bool placed) {
  return Narrow(aside) + "/" + Narrow(name) + "/" + IdText(id) +
         (placed ? std::string("/") + kPlacedMark : std::string()) + "\n";
}

bool WriteAll(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()),
                     &written, nullptr) &&
         written == text.size() && Calls().flush_buffers(file);
}

bool ReadText(HANDLE file, std::string* text) {
  text->clear();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                    &got, nullptr)) {
      return false;
    }
    if (got == 0) return true;
    text->append(buffer.data(), got);
    if (text->size() > kNoteBytes) return false;
  }
}

// OpenOwn for the note, waiting a little while another run has it.
Opened OpenNote(HANDLE folder, const std::wstring& folder_final,
                ACCESS_MASK access, ULONG share, ULONG disposition,
                UniqueHandle* note) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const Opened opened = OpenOwn(folder, folder_final, NoteName(), access,
                                  share, disposition, note);
    if (opened != Opened::kRefused ||
        GetLastError() != ERROR_SHARING_VIOLATION ||
        GetTickCount64() - start >= kNoteWaitMs) {
      return opened;
    }
    Sleep(kNotePauseMs);
  }
}

// Opens the aside |entry| names where it is the file set aside.
Opened OpenNoted(HANDLE folder, const std::wstring& folder_final,
                 const std::wstring& aside, const FileId& id,
                 ACCESS_MASK access, UniqueHandle* file) {
  Opened opened =
      OpenOwn(folder, folder_final, aside, access, kShareAll, FILE_OPEN, file);
  if (opened == Opened::kOpened && IdOf(file->get()) != id) {
    file->Close();
    opened = Opened::kNotOwn;
  }
  return opened;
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

// Puts the complete text |text| in place of |folder|'s note, open as
// |note|, in one step, or removes the note where |text| is empty.
void RewriteNote(HANDLE folder, UniqueHandle* note, const std::string& text) {
  if (text.empty()) {
    MarkForDeletion(note->get());
    return;
  }
  TempFile temp;
  if (!temp.Create(folder, false) || !WriteAll(temp.handle(), text)) return;
  // The rename with POSIX semantics replaces the note while it is held
  // (sharing it for deletion); the plain one only once it is let go.
  bool posix = true;
  if (temp.TakeName(folder, NoteName(), 0, &posix)) return;
  note->Close();
  posix = false;
  temp.TakeName(folder, NoteName(), 0, &posix);
}

}  // namespace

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

// Only a folder of the working folder: never one that a link led elsewhere
// to, which no later run would come to.
bool Asides::InWorkingFolder(HANDLE folder, std::wstring* folder_final) const {
  return !working_final_.empty() && FinalPathOf(folder, folder_final) &&
         (*folder_final == working_final_ ||
          LiesBelow(*folder_final, working_final_));
}

void Asides::Visit(HANDLE folder) {
  const std::optional<FileId> id = IdOf(folder);
  if (!id || !visited_.insert(*id).second) return;
  std::wstring folder_final;
  if (!InWorkingFolder(folder, &folder_final)) return;
  // Read without sharing it for writing: a run that sets a file aside here
  // holds the note from its line to its mark, and is waited for.
  UniqueHandle note;
  std::string text;
  if (OpenNote(folder, folder_final, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
               &note) != Opened::kOpened ||
      !ReadText(note.get(), &text)) {
    return;
  }
  const std::vector<Noted> noted = ParseNote(text);
  std::optional<size_t> kept;
  for (const Noted& entry : noted) {
    const std::wstring path = ShownPath(JoinFinal(folder_final, entry.aside));
    if (!entry.id) {
      // A user's word is not enough to remove or rename a file.
      Line(FromAnsi(kOldFileLine) + path + FromAnsi(kNotedWithoutIdLine));
      continue;
    }
    if (!kept) kept = Keep(folder);
    UniqueHandle file;
    const Opened opened =
        OpenNoted(folder, folder_final, entry.aside, *entry.id, DELETE, &file);
    if (opened == Opened::kMissing) continue;
    if (opened == Opened::kNotOwn) {
      Line(FromAnsi(kOldFileLine) + path + FromAnsi(kNotSetAsideLine));
      continue;
    }
    if (opened == Opened::kOpened && !entry.placed &&
        IsMissing(folder, entry.name)) {
      // Cut short between the two renames: the old file goes back, and the
      // update's file, still in the update, is copied again. One that
      // cannot go back stays noted.
      if (RenameInto(file.get(), folder, entry.name, 0, nullptr, false)) {
        Calls().flush_buffers(file.get());
        Line(FromAnsi(kOldFileLine) + path + FromAnsi(kOldFilePutBackLine) +
             entry.name + FromAnsi(kRunCutShortLine));
      }
      continue;
    }
    // Held or refused now: EndMove tries again.
    asides_.push_back(
        {*kept, entry.aside, entry.name, *entry.id, entry.placed});
  }
}

Asides::Outcome Asides::Replace(HANDLE folder, const std::wstring& target,
                                TempFile* temp, DWORD clear, bool* posix) {
  // Every holder shares it for deletion, so it can be renamed, and none
  // writes it, as none writes a program's image or a loaded DLL; one that
  // holds it against deletion or writes it is waited for as before. Only
  // the folder's own file of one name is set aside.
  std::wstring folder_final;
  UniqueHandle old;
  UniqueHandle reader;
  std::optional<FileId> id;
  if (!InWorkingFolder(folder, &folder_final) ||
      OpenOwn(folder, folder_final, target, DELETE, kShareAll, FILE_OPEN,
              &old) != Opened::kOpened ||
      !(id = IdOf(old.get())) ||
      !OpenEntry(folder, target, FILE_READ_DATA | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, kFileOptions,
                 &reader)) {
    return Outcome::kNotMapped;
  }
  reader.Close();
  Visit(folder);
  // Held from the line to the mark, so that another run never finds the
  // line without the mark while this one is between its renames.
  UniqueHandle note;
  std::string text;
  if (OpenNote(folder, folder_final, GENERIC_READ | FILE_APPEND_DATA,
               FILE_SHARE_READ, FILE_OPEN_IF, &note) != Opened::kOpened ||
      !ReadText(note.get(), &text)) {
    return Outcome::kNotMapped;
  }
  const std::vector<Noted> noted = ParseNote(text);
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
  // A line cut off by a power cut stays apart: the new line starts on a
  // line of its own.
  const std::string line = (text.empty() || text.back() == '\n' ? "" : "\n") +
                           NoteLine(aside, target, *id, false);
  if (aside.empty() || !WriteAll(note.get(), line)) {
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
  Step(AsideStep::kPlaced);
  WriteAll(note.get(), NoteLine(aside, target, *id, true));
  note.Close();
  Line(ShownPath(JoinFinal(folder_final, target)) + FromAnsi(kSetAsideLine) +
       aside);
  asides_.push_back({kept, aside, target, *id, true});
  return Outcome::kPlaced;
}

void Asides::EndMove() {
  for (const Aside& aside : asides_) {
    const HANDLE folder = folders_[aside.folder].second.get();
    std::wstring folder_final;
    if (!FinalPathOf(folder, &folder_final)) continue;
    const std::wstring path = ShownPath(JoinFinal(folder_final, aside.name));
    // One handle, judged, clears the attribute and deletes.
    UniqueHandle file;
    Opened opened = OpenNoted(folder, folder_final, aside.name, aside.id,
                              DELETE | FILE_WRITE_ATTRIBUTES, &file);
    if (opened == Opened::kRefused && GetLastError() == ERROR_ACCESS_DENIED) {
      opened =
          OpenNoted(folder, folder_final, aside.name, aside.id, DELETE, &file);
    }
    if (opened == Opened::kMissing || opened == Opened::kNotOwn) continue;
    // An old file goes once its copy took the name, or where its name has
    // a file again.
    if (opened == Opened::kOpened && !aside.placed &&
        IsMissing(folder, aside.of)) {
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool read_only = opened == Opened::kOpened &&
                           GetFileInformationByHandle(file.get(), &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    if (read_only) {
      SetAttributesOf(file.get(),
                      info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (opened == Opened::kOpened && MarkForDeletion(file.get())) {
      file.Close();
      Line(FromAnsi(kOldFileLine) + path + FromAnsi(kOldFileRemovedLine));
      continue;
    }
    if (read_only) SetAttributesOf(file.get(), info.dwFileAttributes);
    // No deletion at the next start of the system: it would go by a path
    // that another account might lead elsewhere by then.
    Line(FromAnsi(kOldFileLine) + path + FromAnsi(kOldFileNextRunLine));
  }
  // Each note keeps every line but those of asides that are gone; a note
  // whose lines are all kept stays as it is.
  for (auto& [id, folder] : folders_) {
    std::wstring folder_final;
    UniqueHandle note;
    std::string text;
    if (!folder.valid() || !FinalPathOf(folder.get(), &folder_final) ||
        OpenNote(folder.get(), folder_final,
                 GENERIC_READ | FILE_APPEND_DATA | DELETE,
                 FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                 &note) != Opened::kOpened ||
        !ReadText(note.get(), &text)) {
      continue;
    }
    const std::vector<Noted> noted = ParseNote(text);
    std::string left;
    bool dropped = false;
    for (const std::string& line : CompleteLines(text)) {
      Noted entry;
      // A line of no known form goes only with a rewrite.
      if (!ParseLine(line, &entry)) continue;
      if (!entry.id) {
        left += line + "\n";
        continue;
      }
      // The two lines of an aside become the one of where it ended.
      bool placed = false;
      for (const Noted& known : noted) {
        placed = placed || (known.id == entry.id &&
                            known.aside == entry.aside && known.placed);
      }
      UniqueHandle file;
      const Opened opened = OpenNoted(folder.get(), folder_final, entry.aside,
                                      *entry.id, 0, &file);
      // An open that fails for another reason is no sign it is gone.
      if (opened == Opened::kMissing || opened == Opened::kNotOwn ||
          (placed && !entry.placed)) {
        dropped = true;
        continue;
      }
      left += line + "\n";
    }
    if (dropped) RewriteNote(folder.get(), &note, left);
  }
  asides_.clear();
  folders_.clear();
}

}  // namespace korvane::internal
