// Checks the image of the built korvane.exe (and of korvane-selftest.exe,
// which ships beside it and is built the same way): a console program for the
// expected machine that imports only the system's own DLLs, carries its
// application manifest and a version resource with the project's version,
// holds no date of its build, and is signed when it should be; and that it
// is hardened: relocatable (ASLR, high-entropy on x86_64), no executable
// data (DEP), terminal-server aware, on i686 without SEH handlers, and its
// functions check stack canaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint16_t kMachineI386 = 0x14c;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint16_t kSubsystemConsole = 3;
constexpr uint32_t kResourceManifest = 24;
constexpr uint32_t kResourceVersion = 16;
constexpr uint32_t kProcessManifestId = 1;
constexpr uint16_t kCertificateRevision2 = 0x0200;
constexpr uint16_t kCertificatePkcsSignedData = 0x0002;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint32_t kSectionExecute = 0x20000000;

// DllCharacteristics flags the image must carry, with the machines that
// need them.
struct DllFlag {
  uint16_t bit;
  const char* name;
  bool i386;
  bool amd64;
};
constexpr DllFlag kDllFlags[] = {
    {0x0020, "HIGH_ENTROPY_VA", false, true},
    {0x0040, "DYNAMIC_BASE", true, true},
    {0x0100, "NX_COMPAT", true, true},
    {0x0400, "NO_SEH", true, false},
    {0x8000, "TERMINAL_SERVER_AWARE", true, true},
};

// libssp's __stack_chk_fail hands this text to its reporting function.
const char kStackSmashingMessage[] = "*** stack smashing detected ***: ";
// Calls of __stack_chk_fail below this many mean that the program's own
// code was built without canaries (the release has about 75).
constexpr size_t kMinStackChecks = 20;

#ifndef KORVANE_SIGNED
#define KORVANE_SIGNED 0
#endif
constexpr bool kSigned = KORVANE_SIGNED != 0;

const std::set<std::string> kSystemDlls = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll"};

// What the manifest must say: run as the invoking user, and every Windows
// from Vista to 10/11 as a supported system.
const char* const kManifestNeedles[] = {
    "level=\"asInvoker\"",
    "uiAccess=\"false\"",
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The little-endian 32-bit value at |at| of |bytes|; false past their end.
bool ReadU32(const std::string& bytes, size_t at, uint32_t* value) {
  if (at + 4 > bytes.size()) return false;
  *value = 0;
  for (int i = 3; i >= 0; --i) {
    *value = *value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return true;
}

// A span of the file that the image maps at |rva|.
struct FileSpan {
  size_t offset;
  size_t size;
  uint32_t rva;
};

// A read-only view of a PE image with bounds-checked access.
class PeImage {
 public:
  explicit PeImage(std::string bytes) : bytes_(std::move(bytes)) {}

  /// Parses the headers; false with |error| set when they are malformed.
  bool Parse(std::string* error) {
    uint32_t pe = 0;
    if (bytes_.compare(0, 2, "MZ") != 0 || !U32(0x3c, &pe) ||
        size_t{pe} + 4 > bytes_.size() ||
        bytes_.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
      *error = "no PE signature";
      return false;
    }
    const size_t coff = pe + 4;
    uint16_t sections = 0;
    uint16_t optional_size = 0;
    if (!U16(coff, &machine_) || !U16(coff + 2, &sections) ||
        !U32(coff + 4, &link_time_) || !U16(coff + 16, &optional_size)) {
      *error = "truncated file header";
      return false;
    }
    const size_t optional = coff + 20;
    uint32_t base_low = 0;
    uint32_t base_high = 0;
    if (!U16(coff + 18, &file_characteristics_) || !U16(optional, &magic_) ||
        !U16(optional + 68, &subsystem_) ||
        !U16(optional + 70, &dll_characteristics_) ||
        !U32(optional + (magic_ == kMagicPe32Plus ? 24 : 28), &base_low) ||
        (magic_ == kMagicPe32Plus && !U32(optional + 28, &base_high))) {
      *error = "truncated optional header";
      return false;
    }
    image_base_ = uint64_t{base_high} << 32 | base_low;
    const size_t directories = optional + (magic_ == kMagicPe32Plus ? 112 : 96);
    uint32_t directory_count = 0;
    if (!U32(directories - 4, &directory_count) || directory_count < 7 ||
        !U32(directories + 8, &import_rva_) ||
        !U32(directories + 16, &resource_rva_) ||
        !U32(directories + 32, &certificates_offset_) ||
        !U32(directories + 36, &certificates_size_) ||
        !U32(directories + 44, &relocations_size_) ||
        !U32(directories + 48, &debug_rva_)) {
      *error = "no import, resource, certificate or debug directory";
      return false;
    }
    if (directory_count > 10 && !U32(directories + 80, &load_config_rva_)) {
      *error = "truncated load configuration directory entry";
      return false;
    }
    const size_t table = optional + optional_size;
    for (uint16_t i = 0; i < sections; ++i) {
      Section s;
      const size_t at = table + 40u * i;
      if (!U32(at + 8, &s.virtual_size) || !U32(at + 12, &s.address) ||
          !U32(at + 16, &s.raw_size) || !U32(at + 20, &s.raw_offset) ||
          !U32(at + 36, &s.characteristics)) {
        *error = "truncated section table";
        return false;
      }
      sections_.push_back(s);
    }
    return true;
  }

  uint16_t machine() const { return machine_; }
  uint16_t magic() const { return magic_; }
  uint16_t subsystem() const { return subsystem_; }
  /// The link time of the file header (seconds since 1970).
  uint32_t link_time() const { return link_time_; }
  bool has_debug_directory() const { return debug_rva_ != 0; }
  uint16_t dll_characteristics() const { return dll_characteristics_; }
  uint64_t image_base() const { return image_base_; }
  /// Whether the loader can move the image: base relocations are there and
  /// the file header does not say that they were stripped.
  bool relocatable() const {
    return relocations_size_ != 0 &&
           (file_characteristics_ & kFileRelocsStripped) == 0;
  }

  /// The executable sections' bytes in the file.
  std::vector<FileSpan> Code() const {
    std::vector<FileSpan> code;
    for (const Section& s : sections_) {
      if ((s.characteristics & kSectionExecute) == 0) continue;
      const size_t size = std::min<size_t>(
          {s.virtual_size, s.raw_size,
           bytes_.size() - std::min<size_t>(s.raw_offset, bytes_.size())});
      code.push_back({s.raw_offset, size, s.address});
    }
    return code;
  }

  /// The RVA at which the image maps file offset |at|.
  std::optional<uint32_t> Rva(size_t at) const {
    for (const Section& s : sections_) {
      if (at >= s.raw_offset && at - s.raw_offset < s.raw_size &&
          at - s.raw_offset < s.virtual_size) {
        return static_cast<uint32_t>(s.address + (at - s.raw_offset));
      }
    }
    return std::nullopt;
  }

  /// The SafeSEH table of a PE32 load configuration: its address and its
  /// number of handlers, 0 and 0 when there is none.
  bool SafeSehTable(uint32_t* table, uint32_t* count,
                    std::string* error) const {
    *table = 0;
    *count = 0;
    if (load_config_rva_ == 0) return true;
    std::optional<size_t> at = Offset(load_config_rva_);
    uint32_t size = 0;
    if (!at || !U32(*at, &size)) {
      *error = "load configuration outside the image";
      return false;
    }
    // SEHandlerTable and SEHandlerCount, at 64 and 68 of the structure.
    if (size >= 72 && (!U32(*at + 64, table) || !U32(*at + 68, count))) {
      *error = "truncated load configuration";
      return false;
    }
    return true;
  }

  /// The time stamp of the root resource directory.
  bool ResourceTime(uint32_t* time) const {
    std::optional<size_t> root = Offset(resource_rva_);
    return resource_rva_ != 0 && root && U32(*root + 4, time);
  }

  /// Problems of the Authenticode certificate table: it must be one PKCS#7
  /// signed-data entry that ends the file.
  std::vector<std::string> CertificateProblems() const {
    if (certificates_offset_ == 0 && certificates_size_ == 0) {
      return {"no certificate table"};
    }
    uint32_t length = 0;
    uint16_t revision = 0;
    uint16_t type = 0;
    const size_t at = certificates_offset_;
    if (at % 8 != 0 || at + certificates_size_ != bytes_.size() ||
        !U32(at, &length) || !U16(at + 4, &revision) || !U16(at + 6, &type)) {
      return {"certificate table out of place"};
    }
    std::vector<std::string> problems;
    if (length < 8 || length > certificates_size_) {
      problems.push_back("certificate length " + std::to_string(length));
    }
    if (revision != kCertificateRevision2 ||
        type != kCertificatePkcsSignedData) {
      problems.push_back("certificate revision " + std::to_string(revision) +
                         " type " + std::to_string(type));
    }
    return problems;
  }

  /// Names of the imported DLLs, as the image spells them.
  bool ImportedDlls(std::vector<std::string>* dlls, std::string* error) const {
    std::optional<size_t> at = Offset(import_rva_);
    if (import_rva_ == 0 || !at) {
      *error = "no import table";
      return false;
    }
    for (size_t entry = *at;; entry += 20) {
      uint32_t lookup = 0;
      uint32_t name_rva = 0;
      uint32_t thunks = 0;
      if (!U32(entry, &lookup) || !U32(entry + 12, &name_rva) ||
          !U32(entry + 16, &thunks)) {
        *error = "truncated import table";
        return false;
      }
      if (lookup == 0 && name_rva == 0 && thunks == 0) return true;
      std::optional<size_t> name = Offset(name_rva);
      if (!name) {
        *error = "import name outside the image";
        return false;
      }
      size_t end = bytes_.find('\0', *name);
      if (end == std::string::npos) {
        *error = "unterminated import name";
        return false;
      }
      dlls->push_back(bytes_.substr(*name, end - *name));
    }
  }

  /// The data of the first resource of |type|; |id| receives its name id.
  bool Resource(uint32_t type, std::string* data, uint32_t* id,
                std::string* error) const {
    std::optional<size_t> root = Offset(resource_rva_);
    if (resource_rva_ == 0 || !root) {
      *error = "no resource section";
      return false;
    }
    // Three levels: type, name, language.
    size_t directory = *root;
    uint32_t wanted = type;
    for (int level = 0; level < 3; ++level) {
      uint16_t named = 0;
      uint16_t ids = 0;
      if (!U16(directory + 12, &named) || !U16(directory + 14, &ids)) {
        *error = "truncated resource directory";
        return false;
      }
      bool found = false;
      for (uint32_t i = 0; i < uint32_t{named} + ids; ++i) {
        uint32_t name = 0;
        uint32_t target = 0;
        if (!U32(directory + 16 + 8 * i, &name) ||
            !U32(directory + 20 + 8 * i, &target)) {
          *error = "truncated resource entry";
          return false;
        }
        if (level == 0 && name != wanted) continue;
        if (level == 1) *id = name;
        const bool subdirectory = (target & 0x80000000u) != 0;
        if (subdirectory != (level < 2)) {
          *error = "resource tree of unexpected shape";
          return false;
        }
        directory = *root + (target & 0x7fffffffu);
        found = true;
        break;
      }
      if (!found) {
        *error = "resource type " + std::to_string(type) + " missing";
        return false;
      }
    }
    uint32_t data_rva = 0;
    uint32_t size = 0;
    std::optional<size_t> at;
    if (!U32(directory, &data_rva) || !U32(directory + 4, &size) ||
        !(at = Offset(data_rva)) || *at + size > bytes_.size()) {
      *error = "resource data outside the image";
      return false;
    }
    *data = bytes_.substr(*at, size);
    return true;
  }

 private:
  struct Section {
    uint32_t virtual_size = 0;
    uint32_t address = 0;
    uint32_t raw_size = 0;
    uint32_t raw_offset = 0;
    uint32_t characteristics = 0;
  };

  bool U16(size_t at, uint16_t* value) const {
    if (at + 2 > bytes_.size()) return false;
    *value =
        static_cast<uint16_t>(static_cast<unsigned char>(bytes_[at]) |
                              static_cast<unsigned char>(bytes_[at + 1]) << 8);
    return true;
  }

  bool U32(size_t at, uint32_t* value) const {
    return ReadU32(bytes_, at, value);
  }

  std::optional<size_t> Offset(uint32_t rva) const {
    for (const Section& s : sections_) {
      const uint32_t span = std::max(s.virtual_size, s.raw_size);
      if (rva >= s.address && rva - s.address < span &&
          rva - s.address < s.raw_size) {
        size_t at = size_t{s.raw_offset} + (rva - s.address);
        if (at < bytes_.size()) return at;
      }
    }
    return std::nullopt;
  }

  std::string bytes_;
  uint16_t machine_ = 0;
  uint16_t magic_ = 0;
  uint16_t subsystem_ = 0;
  uint16_t file_characteristics_ = 0;
  uint16_t dll_characteristics_ = 0;
  uint64_t image_base_ = 0;
  uint32_t link_time_ = 0;
  uint32_t relocations_size_ = 0;
  uint32_t load_config_rva_ = 0;
  uint32_t import_rva_ = 0;
  uint32_t resource_rva_ = 0;
  uint32_t certificates_offset_ = 0;
  uint32_t certificates_size_ = 0;
  uint32_t debug_rva_ = 0;
  std::vector<Section> sections_;
};

// ASCII text as UTF-16LE.
std::string Utf16(const std::string& ascii) {
  std::string wide;
  for (char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// Offset of the value of |key| in the string table of a version resource;
// npos when there is none. Values start on a 32-bit boundary.
size_t VersionTextAt(const std::string& resource, const std::string& key) {
  const std::string needle = Utf16(key) + std::string(2, '\0');
  size_t at = resource.find(needle);
  if (at == std::string::npos) return at;
  return (at + needle.size() + 3) & ~size_t{3};
}

// The value of |key| in the string table of a version resource (ASCII).
std::string VersionText(const std::string& resource, const std::string& key) {
  std::string value;
  for (size_t at = VersionTextAt(resource, key);
       at != std::string::npos && at + 1 < resource.size(); at += 2) {
    if (resource[at] == '\0' && resource[at + 1] == '\0') break;
    value += resource[at + 1] == '\0' ? resource[at] : '?';
  }
  return value;
}

// "a.b.c.d" of a version resource's number pair.
std::string VersionOf(uint32_t ms, uint32_t ls) {
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xffff) + "." +
         std::to_string(ls >> 16) + "." + std::to_string(ls & 0xffff);
}

// File offsets of the i386 instructions in the code that write the
// thread's SEH chain head, fs:[0]: mov fs:[0],r32 (64 89 05/0d/.../3d and
// 64 a3), mov dword fs:[0],imm32 (64 c7 05), pop dword fs:[0] (64 8f 05)
// and xchg fs:[0],r32 (64 87), each with a 32-bit displacement of 0. A
// scan of the bytes, not a disassembly: it misses writes through a TEB
// pointer or a register and may count bytes inside another instruction.
std::vector<size_t> FsZeroWrites(const std::string& bytes,
                                 const PeImage& image) {
  std::vector<size_t> writes;
  const std::string zero(4, '\0');
  for (const FileSpan& code : image.Code()) {
    for (size_t at = code.offset; at + 6 <= code.offset + code.size; ++at) {
      if (bytes[at] != '\x64') continue;
      const unsigned char op = static_cast<unsigned char>(bytes[at + 1]);
      if (op == 0xa3) {
        if (bytes.compare(at + 2, 4, zero) == 0) writes.push_back(at);
        continue;
      }
      if (at + 7 > code.offset + code.size) continue;
      const unsigned char modrm = static_cast<unsigned char>(bytes[at + 2]);
      const bool disp32_only = (modrm & 0xc7) == 0x05;
      const bool writes_memory =
          op == 0x89 || op == 0x87 ||
          ((op == 0xc7 || op == 0x8f) && (modrm & 0x38) == 0);
      if (disp32_only && writes_memory && bytes.compare(at + 3, 4, zero) == 0) {
        writes.push_back(at);
      }
    }
  }
  return writes;
}

// File offsets of the calls of libssp's __stack_chk_fail, which a function
// built with canaries makes when its canary was overwritten. The function
// is found by the text it reports: the operand that names the text (an
// absolute address on i386, RIP-relative on x86_64) lies in its first 16
// bytes, so every direct call (e8 rel32) to a point up to 16 bytes before
// that operand is one of its calls. Sets |error| when the text or its use
// is missing.
std::vector<size_t> StackCheckCalls(const std::string& bytes,
                                    const PeImage& image, std::string* error) {
  const size_t text = bytes.find(kStackSmashingMessage);
  std::optional<uint32_t> text_rva;
  if (text == std::string::npos || !(text_rva = image.Rva(text))) {
    *error = "no stack-smashing report";
    return {};
  }
  const bool absolute = image.magic() == kMagicPe32;
  const uint32_t text_va =
      static_cast<uint32_t>(image.image_base() + *text_rva);
  // Every four bytes of code that would name the text are a candidate: the
  // bytes of other instructions may do so by chance, so the candidate that
  // most calls lead to is the function's.
  std::vector<uint32_t> uses;  // the RVAs of operands naming the text
  const std::vector<FileSpan> code = image.Code();
  for (const FileSpan& span : code) {
    for (size_t i = 0; i + 4 <= span.size; ++i) {
      uint32_t operand = 0;
      ReadU32(bytes, span.offset + i, &operand);
      const uint32_t rva = span.rva + static_cast<uint32_t>(i);
      if (absolute ? operand == text_va : rva + 4 + operand == *text_rva) {
        uses.push_back(rva);
      }
    }
  }
  if (uses.empty()) {
    *error = "stack-smashing report unused";
    return {};
  }
  std::vector<size_t> best;
  for (const uint32_t use : uses) {
    std::vector<size_t> calls;
    for (const FileSpan& span : code) {
      for (size_t i = 0; i + 5 <= span.size; ++i) {
        if (bytes[span.offset + i] != '\xe8') continue;
        uint32_t displacement = 0;
        ReadU32(bytes, span.offset + i + 1, &displacement);
        const uint32_t target =
            span.rva + static_cast<uint32_t>(i) + 5 + displacement;
        if (target <= use && use - target <= 16) {
          calls.push_back(span.offset + i);
        }
      }
    }
    if (calls.size() > best.size()) best = std::move(calls);
  }
  return best;
}

// Everything wrong with |bytes| as a korvane.exe for |machine| of
// |version| ("1.2.3"), signed or not; empty when nothing is.
std::vector<std::string> ImageProblems(const std::string& bytes,
                                       uint16_t machine,
                                       const std::string& version,
                                       bool is_signed) {
  std::vector<std::string> problems;
  PeImage image(bytes);
  std::string error;
  if (!image.Parse(&error)) return {error};
  if (image.machine() != machine) {
    problems.push_back("machine " + std::to_string(image.machine()));
  }
  const uint16_t magic = machine == kMachineI386 ? kMagicPe32 : kMagicPe32Plus;
  if (image.magic() != magic) {
    problems.push_back("optional header magic " +
                       std::to_string(image.magic()));
  }
  if (image.subsystem() != kSubsystemConsole) {
    problems.push_back("subsystem " + std::to_string(image.subsystem()));
  }
  // Nothing that differs from build to build: no link time, a resource
  // time of 0, no debug data.
  if (image.link_time() != 0) {
    problems.push_back("link time " + std::to_string(image.link_time()));
  }
  uint32_t resource_time = 0;
  if (!image.ResourceTime(&resource_time)) {
    problems.push_back("no resource directory");
  } else if (resource_time != 0) {
    problems.push_back("resource time " + std::to_string(resource_time));
  }
  if (image.has_debug_directory()) problems.push_back("debug directory");
  for (const DllFlag& flag : kDllFlags) {
    const bool wanted = machine == kMachineI386 ? flag.i386 : flag.amd64;
    if (wanted && (image.dll_characteristics() & flag.bit) == 0) {
      problems.push_back(std::string("no ") + flag.name);
    }
  }
  // ASLR moves only an image with base relocations.
  if (!image.relocatable()) problems.push_back("no base relocations");
  if (machine == kMachineI386) {
    // NO_SEH promises the system that no handler lies in the image: none
    // may be listed for SafeSEH, and none may be put on the chain at fs:[0].
    uint32_t table = 0;
    uint32_t count = 0;
    if (!image.SafeSehTable(&table, &count, &error)) {
      problems.push_back(error);
    } else if (table != 0 || count != 0) {
      problems.push_back("SafeSEH handlers " + std::to_string(count));
    }
    const size_t writes = FsZeroWrites(bytes, image).size();
    if (writes != 0) {
      problems.push_back("writes to fs:[0] " + std::to_string(writes));
    }
  }
  std::string check_error;
  const std::vector<size_t> checks =
      StackCheckCalls(bytes, image, &check_error);
  if (!check_error.empty()) {
    problems.push_back(check_error);
  } else if (checks.size() < kMinStackChecks) {
    problems.push_back("stack canary checks " + std::to_string(checks.size()));
  }
  std::vector<std::string> certificate_problems = image.CertificateProblems();
  if (!is_signed && certificate_problems.empty()) {
    problems.push_back("signed");
  } else if (is_signed) {
    problems.insert(problems.end(), certificate_problems.begin(),
                    certificate_problems.end());
  }
  std::vector<std::string> dlls;
  if (!image.ImportedDlls(&dlls, &error)) {
    problems.push_back(error);
  } else if (dlls.empty()) {
    problems.push_back("no imported DLL");
  }
  for (const std::string& dll : dlls) {
    if (kSystemDlls.count(Lower(dll)) == 0) {
      problems.push_back("imports " + dll);
    }
  }
  std::string manifest;
  uint32_t id = 0;
  if (!image.Resource(kResourceManifest, &manifest, &id, &error)) {
    problems.push_back(error);
  } else {
    if (id != kProcessManifestId) {
      problems.push_back("manifest id " + std::to_string(id));
    }
    for (const char* needle : kManifestNeedles) {
      if (manifest.find(needle) == std::string::npos) {
        problems.push_back(std::string("manifest lacks ") + needle);
      }
    }
  }
  std::string resource;
  if (!image.Resource(kResourceVersion, &resource, &id, &error)) {
    problems.push_back(error);
  } else {
    // VS_FIXEDFILEINFO: its signature, 0xFEEF04BD, then the structure's
    // version, the file version and the product version.
    const size_t fixed = resource.find("\xbd\x04\xef\xfe");
    const std::string numbers = version + ".0";
    uint32_t v[4];  // the file version's two halves, then the product's
    bool read = fixed != std::string::npos;
    for (size_t i = 0; read && i < 4; ++i) {
      read = ReadU32(resource, fixed + 8 + 4 * i, &v[i]);
    }
    if (!read) {
      problems.push_back("version resource without fixed file info");
    } else {
      const std::string file = VersionOf(v[0], v[1]);
      const std::string product = VersionOf(v[2], v[3]);
      if (file != numbers) problems.push_back("file version " + file);
      if (product != numbers) problems.push_back("product version " + product);
    }
    for (const char* key : {"FileVersion", "ProductVersion"}) {
      const std::string text = VersionText(resource, key);
      if (text != version) problems.push_back(key + (" " + text));
    }
  }
  return problems;
}

std::string Joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& p : problems) text += p + "\n";
  return text;
}

// Offset of |needle| in |bytes|; fails the test when it is not there.
size_t Find(const std::string& bytes, const std::string& needle) {
  size_t at = bytes.find(needle);
  EXPECT_NE(std::string::npos, at) << needle;
  return at;
}

// A fault planted in a copy of an image, and the problem it must give.
struct PlantedFault {
  const char* name;
  std::string bytes;
  std::string problem;
};

// Offset of the PE signature in |bytes|.
size_t PeOffset(const std::string& bytes) {
  return static_cast<unsigned char>(bytes[0x3c]) |
         static_cast<unsigned char>(bytes[0x3d]) << 8;
}

void PutU32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    (*bytes)[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
  }
}

// Copies of |good|, the image of |machine|, each with one of its
// hardenings undone.
std::vector<PlantedFault> HardeningFaults(const std::string& good,
                                          const PeImage& image,
                                          uint16_t machine) {
  const size_t pe = PeOffset(good);
  const size_t optional = pe + 24;
  const size_t directories = optional + (machine == kMachineI386 ? 96 : 112);
  std::vector<PlantedFault> faults;
  for (const DllFlag& flag : kDllFlags) {
    if (!(machine == kMachineI386 ? flag.i386 : flag.amd64)) continue;
    std::string cleared = good;
    const size_t at = optional + 70;
    cleared[at] = static_cast<char>(cleared[at] & ~(flag.bit & 0xff));
    cleared[at + 1] = static_cast<char>(cleared[at + 1] & ~(flag.bit >> 8));
    faults.push_back({flag.name, cleared, std::string("no ") + flag.name});
  }
  {
    std::string stripped = good;
    stripped[pe + 22] =
        static_cast<char>(stripped[pe + 22] | kFileRelocsStripped);
    faults.push_back(
        {"relocations marked stripped", stripped, "no base relocations"});
  }
  {
    std::string no_relocations = good;
    PutU32(&no_relocations, directories + 44, 0);
    faults.push_back(
        {"no relocation directory", no_relocations, "no base relocations"});
  }
  {
    std::string unsigned_text = good;
    size_t at = Find(unsigned_text, kStackSmashingMessage);
    if (at != std::string::npos) unsigned_text[at + 10] = 'A';  // smAshing
    faults.push_back({"no libssp", unsigned_text, "no stack-smashing report"});
  }
  {
    // Three calls of __stack_chk_fail left, the others overwritten by NOPs.
    std::string few = good;
    std::string error;
    const std::vector<size_t> calls = StackCheckCalls(good, image, &error);
    EXPECT_EQ("", error);
    for (size_t i = 3; i < calls.size(); ++i) {
      few.replace(calls[i], 5, 5, '\x90');
    }
    faults.push_back({"few canary checks", few, "stack canary checks 3"});
  }
  if (machine == kMachineI386) {
    // A load configuration with a SafeSEH table of one handler, written
    // over the manifest.
    std::string safe_seh = good;
    const size_t at = Find(safe_seh, "level=\"asInvoker\"");
    const std::optional<uint32_t> rva = image.Rva(at);
    EXPECT_TRUE(rva.has_value());
    if (at != std::string::npos && rva) {
      safe_seh.replace(at, 72, 72, '\0');
      PutU32(&safe_seh, at, 72);
      PutU32(&safe_seh, at + 64,
             static_cast<uint32_t>(image.image_base() + *rva));
      PutU32(&safe_seh, at + 68, 1);
      PutU32(&safe_seh, directories + 80, *rva);
      PutU32(&safe_seh, directories + 84, 72);
    }
    faults.push_back({"SafeSEH table", safe_seh, "SafeSEH handlers 1"});
  }
  if (machine == kMachineI386) {
    // mov fs:[0],esp: a handler put on the thread's chain.
    std::string handler = good;
    const std::vector<FileSpan> code = image.Code();
    EXPECT_FALSE(code.empty());
    if (!code.empty()) {
      handler.replace(code[0].offset + 16, 7,
                      std::string("\x64\x89\x25\0\0\0\0", 7));
    }
    faults.push_back({"handler put on fs:[0]", handler, "writes to fs:[0] 1"});
  }
  return faults;
}

// Checks that each of |faults| in an image of |machine| gives its problem.
void ExpectEachReported(const std::vector<PlantedFault>& faults,
                        uint16_t machine) {
  for (const PlantedFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::vector<std::string> problems =
        ImageProblems(fault.bytes, machine, KORVANE_VERSION, kSigned);
    EXPECT_NE(problems.end(),
              std::find(problems.begin(), problems.end(), fault.problem))
        << Joined(problems);
  }
}

TEST(KorvaneExeTest, ReleaseIsA32BitConsoleProgramWithManifest) {
  const std::string bytes = ReadAll(KORVANE_RELEASE_EXE);
  ASSERT_FALSE(bytes.empty()) << KORVANE_RELEASE_EXE;
  EXPECT_EQ(
      "", Joined(ImageProblems(bytes, kMachineI386, KORVANE_VERSION, kSigned)));
}

#ifdef KORVANE_WINE_EXE
TEST(KorvaneExeTest, TestedBuildIsA64BitConsoleProgramWithManifest) {
  const std::string bytes = ReadAll(KORVANE_WINE_EXE);
  ASSERT_FALSE(bytes.empty()) << KORVANE_WINE_EXE;
  EXPECT_EQ("", Joined(ImageProblems(bytes, kMachineAmd64, KORVANE_VERSION,
                                     kSigned)));
}
#endif

// korvane-selftest.exe, shipped beside the release, is built and hardened
// as korvane.exe is, with a manifest and version of its own.
#ifdef KORVANE_RELEASE_SELFTEST_EXE
TEST(KorvaneExeTest, ReleaseSelfTestIsA32BitConsoleProgramWithManifest) {
  const std::string bytes = ReadAll(KORVANE_RELEASE_SELFTEST_EXE);
  ASSERT_FALSE(bytes.empty()) << KORVANE_RELEASE_SELFTEST_EXE;
  EXPECT_EQ(
      "", Joined(ImageProblems(bytes, kMachineI386, KORVANE_VERSION, kSigned)));
  EXPECT_NE(std::string::npos, bytes.find("name=\"korvane-selftest\""));
}
#endif

#ifdef KORVANE_WINE_SELFTEST_EXE
TEST(KorvaneExeTest, TestedSelfTestIsA64BitConsoleProgramWithManifest) {
  const std::string bytes = ReadAll(KORVANE_WINE_SELFTEST_EXE);
  ASSERT_FALSE(bytes.empty()) << KORVANE_WINE_SELFTEST_EXE;
  EXPECT_EQ("", Joined(ImageProblems(bytes, kMachineAmd64, KORVANE_VERSION,
                                     kSigned)));
}
#endif

// Each fault planted in a copy of the release is reported.
TEST(KorvaneExeTest, PlantedFaultsAreReported) {
  const std::string good = ReadAll(KORVANE_RELEASE_EXE);
  ASSERT_FALSE(good.empty());
  PeImage image(good);
  std::string error;
  ASSERT_TRUE(image.Parse(&error)) << error;
  const size_t pe = PeOffset(good);
  const size_t subsystem = pe + 4 + 20 + 68;

  std::vector<PlantedFault> cases;
  {
    std::string gui = good;
    gui[subsystem] = 2;
    cases.push_back({"GUI subsystem", gui, "subsystem 2"});
  }
  {
    std::string foreign = good;
    size_t at = Lower(foreign).find("user32.dll");
    if (at != std::string::npos) foreign.replace(at, 10, "WS2_32.dll");
    cases.push_back({"foreign DLL", foreign, "imports WS2_32.dll"});
  }
  {
    std::string elevated = good;
    size_t at = Find(elevated, "level=\"asInvoker\"");
    if (at != std::string::npos) elevated.replace(at + 7, 9, "highestAv");
    cases.push_back({"other execution level", elevated,
                     "manifest lacks level=\"asInvoker\""});
  }
  {
    std::string no_win10 = good;
    size_t at = Find(no_win10, "{8e0f7a12");
    if (at != std::string::npos) no_win10[at + 1] = '0';
    cases.push_back({"no Windows 10", no_win10,
                     "manifest lacks {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"});
  }
  {
    std::string x64 = good;
    x64[pe + 4] = static_cast<char>(0x64);
    x64[pe + 5] = static_cast<char>(0x86);
    cases.push_back({"other machine", x64, "machine 34404"});
  }
  {
    std::string linked = good;
    linked[pe + 8] = 1;  // the link time's lowest byte
    cases.push_back({"link time", linked, "link time 1"});
  }
  // The version resource, where it lies in the file.
  std::string resource;
  uint32_t id = 0;
  ASSERT_TRUE(image.Resource(kResourceVersion, &resource, &id, &error));
  const size_t resource_at = good.find(resource);
  {
    std::string other = good;
    other[resource_at + VersionTextAt(resource, "ProductVersion")] = '9';
    cases.push_back(
        {"other product version", other,
         "ProductVersion 9" + std::string(KORVANE_VERSION).substr(1)});
  }
  {
    // The last part of the fixed file version: 1.0.0.0 becomes 1.0.0.7.
    std::string other = good;
    other[resource_at + resource.find("\xbd\x04\xef\xfe") + 12] = 7;
    cases.push_back({"other file version", other,
                     "file version " + std::string(KORVANE_VERSION) + ".7"});
  }
  if (kSigned) {
    cases.push_back({"signature cut short", good.substr(0, good.size() - 8),
                     "certificate table out of place"});
  }
  cases.push_back({"truncated", good.substr(0, 0x40), "no PE signature"});
  for (PlantedFault& fault : HardeningFaults(good, image, kMachineI386)) {
    cases.push_back(std::move(fault));
  }
  ExpectEachReported(cases, kMachineI386);
}

#ifdef KORVANE_WINE_EXE
// The hardenings of the 64-bit image, each undone in a copy, are reported:
// its flags differ from the release's, and its code names the canary
// report RIP-relative.
TEST(KorvaneExeTest, PlantedFaultsOfTheTestedBuildAreReported) {
  const std::string good = ReadAll(KORVANE_WINE_EXE);
  ASSERT_FALSE(good.empty());
  PeImage image(good);
  std::string error;
  ASSERT_TRUE(image.Parse(&error)) << error;
  ExpectEachReported(HardeningFaults(good, image, kMachineAmd64),
                     kMachineAmd64);
}
#endif

}  // namespace
