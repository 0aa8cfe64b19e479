#include "working_folder.h"

#include "move_tree.h"
#include "paths.h"
#include "platform.h"
#include "run_log.h"
#include "text_lines.h"
#include "texts.h"

namespace korvane {

namespace {

// The package key: the first line of softname.ini that is not blank.
bool ReadPackageKey(Platform* platform, const std::string& ini_path,
                    std::string* key, std::string* err) {
  std::string text;
  if (!platform->ReadFile(ini_path, &text, err)) return false;
  key->clear();
  // The lines are read in place: a file of many blank lines costs no more
  // memory than its text.
  ForEachLine(text, [key](const char* data, size_t size) {
    if (key->empty()) *key = Trim(std::string_view(data, size));
  });
  return true;
}

// The trimmed text of "Path" under |key|; empty when the key does not open or
// the value is missing or empty.
bool ReadWorkingFolder(Platform* platform, std::string key, std::string* folder,
                       std::string* err) {
  folder->clear();
  if (!key.empty() && key[0] == '\\') key.erase(0, 1);
  std::unique_ptr<RegistryKey> reg = platform->OpenMachineKey(key, err);
  if (!reg) return err->empty();
  uint32_t type = 0;
  uint32_t size = 0;
  if (!reg->QueryValueInfo(kPathValueName, &type, &size) || size == 0)
    return true;
  std::string data;
  if (!reg->QueryValueData(kPathValueName, &type, &data)) {
    *err = std::string(kFailedToGetData) + kPathValueName + "'";
    return false;
  }
  if (type != kRegSz && type != kRegExpandSz) {
    *err = std::string(kInvalidDataType) + kPathValueName + "'";
    return false;
  }
  *folder = Trim(std::string_view(data).substr(0, data.find('\0')));
  return true;
}

bool IsFolder(Platform* platform, const std::string& path) {
  uint32_t attributes = platform->GetAttributes(path);
  return attributes != kInvalidAttributes && (attributes & kAttrDirectory);
}

}  // namespace

bool FindWorkingFolder(Platform* platform, RunLog* log,
                       const RegionalSettings& regional,
                       const std::string& program_folder, std::string* err) {
  const Conventions& conventions = platform->conventions();
  const Texts& texts = *conventions.texts;
  std::string key;
  if (!ReadPackageKey(platform,
                      JoinPath(program_folder, kIniFileName, conventions), &key,
                      err))
    return false;
  if (key.empty()) {
    log->AddAndNotify(texts.no_package_key);
    return true;
  }
  std::string working_folder;
  if (!ReadWorkingFolder(platform, key, &working_folder, err)) return false;
  if (working_folder.empty()) {
    log->AddAndNotify(texts.no_working_path);
    return true;
  }
  if (!IsFolder(platform, working_folder)) {
    log->AddAndNotify(texts.no_working_folder);
    return true;
  }
  // One folder may be written in more than one way; compare what is on disk.
  if (working_folder == program_folder ||
      platform->SameFolder(working_folder, program_folder)) {
    log->AddAndNotify(std::string(texts.already_unpacked) +
                      conventions.line_end + texts.mover_ends);
    return true;
  }
  log->Add(kSourcePathLine + platform->TextOf(program_folder));
  log->Add(kWorkingDirectoryLine + platform->TextOf(working_folder));
  MoveTree(platform, log, regional, program_folder, working_folder);
  return true;
}

}  // namespace korvane
