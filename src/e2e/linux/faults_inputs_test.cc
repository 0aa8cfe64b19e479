// Runs of the built program on hostile inputs of its own: a korvane.log
// that cannot be read or written, or is a pipe, huge earlier logs, huge and
// binary softname.ini files, and broken registry files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fault_fixture.h"

namespace korvane::fault_test {
namespace {

using korvane::run_cases::kNoFolder;
using korvane::run_cases::kNoKey;
using korvane::run_cases::kNoPath;
#ifdef __SANITIZE_ADDRESS__
// A sanitized program's memory says little about the program's own needs.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Writes |unit| again and again until the file holds |size| bytes.
bool WriteRepeated(const std::string& path, const std::string& unit,
                   size_t size) {
  std::string chunk;
  while (chunk.size() < 4 * kMiB) chunk += unit;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  bool ok = true;
  while (ok && written < size) {
    size_t n = std::min(chunk.size(), size - written);
    ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    written += n;
  }
  return close(fd) == 0 && ok;
}

// Whether the file at |path| begins with |size| bytes of |unit| repeated;
// what follows them goes to |rest|. Read in pieces, never whole.
bool StartsWithRepeated(const std::string& path, const std::string& unit,
                        size_t size, std::string* rest) {
  std::ifstream in(path, std::ios::binary);
  std::string buffer(unit.size() * (kMiB / unit.size() + 1), '\0');
  size_t done = 0;
  while (done < size) {
    size_t n = std::min(buffer.size(), size - done);
    if (!in.read(buffer.data(), static_cast<std::streamsize>(n))) return false;
    for (size_t i = 0; i < n; ++i)
      if (buffer[i] != unit[(done + i) % unit.size()]) return false;
    done += n;
  }
  std::stringstream tail;
  tail << in.rdbuf();
  *rest = tail.str();
  return true;
}

TEST_F(FaultTest, LogThatCannotBeRead) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string log_path = upd_ + "/korvane.log";
  const std::string message = "Cannot open file " + log_path;
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool appended;
  } kCases[] = {
      // The run's block goes after the earlier log.
      {"write-only log of the user", kNobody, 0200, true},
      // Neither read nor written: the block goes to standard error.
      {"log of another user", 0, 0600, false},
  };
  WriteFile(upd_ + "/a.txt", "new a");
  ChownTree(upd_, kNobody);
  lchown(pkg_.c_str(), kNobody, kNobody);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(log_path, "earlier\r\n");
    lchown(log_path.c_str(), c.owner, c.owner);
    chmod(log_path.c_str(), c.mode);

    RunOptions options;
    options.unprivileged = true;
    Result r = Run(options);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
    std::string block = r.err.substr(Notice(message).size());
    if (c.appended) {
      EXPECT_EQ("", block);
      std::string log = Log();
      ASSERT_EQ(0u, log.find("earlier\r\n\n\n")) << log;
      EXPECT_EQ(message + "\n", AfterStartLine(log.substr(11)));
    } else {
      EXPECT_EQ(message + "\n", AfterStartLine(block));
      EXPECT_EQ("earlier\r\n", Log());
    }
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    EXPECT_EQ(Tree(), TreeOf(pkg_));
  }
}

TEST_F(FaultTest, LogThatCannotBeWritten) {
  // The update folder and the log are root's: the user may read the log but
  // neither replace it nor delete the update's files.
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string log_path = upd_ + "/korvane.log";
  const std::string message = "Cannot create file " + log_path;
  WriteFile(upd_ + "/a.txt", "new a");
  WriteFile(log_path, "earlier\n");
  lchown(pkg_.c_str(), kNobody, kNobody);
  const Tree update = TreeOf(upd_, true);

  RunOptions options;
  options.unprivileged = true;
  Result r = Run(options);

  EXPECT_EQ(1, r.status);
  ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
  EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1) + " -> " + pkg_ +
                "/a.txt\n" + message + "\n",
            AfterStartLine(r.err.substr(Notice(message).size())));
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ(update, TreeOf(upd_, true));
}

// A korvane.log that is a pipe cannot be read as the earlier log; the run
// stops, and its lines go nowhere that makes it wait for a reader.
TEST_F(FaultTest, ALogThatIsAPipeMakesNoRunWait) {
  WriteFile(upd_ + "/a.txt", "new a");
  ASSERT_EQ(0, mkfifo((upd_ + "/korvane.log").c_str(), 0644));
  RunOptions bounded;
  bounded.timeout_seconds = 20;

  Result r = Run(bounded);

  EXPECT_EQ(1, r.status) << "the run waited for a reader of the pipe";
  struct stat st;
  ASSERT_EQ(0, lstat((upd_ + "/korvane.log").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
}

TEST_F(FaultTest, HugeSoftnameIni) {
  const size_t kSize = 100 * kMiB;
  const struct {
    const char* name;
    std::string unit;     // repeated to kSize bytes
    std::string after;    // then this
    std::string message;  // "" when the move goes ahead
  } kCases[] = {
      {"blank lines before the key", "\r\n", "Software\\Pkg\r\n", ""},
      {"one line of blanks", " \t", "", kNoKey},
      {"one long line", "Software\\Pkg", "", kNoPath},
      {"the key, then zero bytes", "", "", ""},
  };
  const std::string ini = upd_ + "/softname.ini";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    unlink((pkg_ + "/a.txt").c_str());
    WriteFile(upd_ + "/a.txt", "new a");
    if (c.unit.empty()) {
      WriteFile(ini, "Software\\Pkg\r\n");
      ASSERT_EQ(0, truncate(ini.c_str(), kSize));  // sparse
    } else {
      ASSERT_TRUE(WriteRepeated(ini, c.unit, kSize));
      std::ofstream(ini, std::ios::binary | std::ios::app) << c.after;
    }

    Result r = Run();

    EXPECT_EQ(0, r.status);
    if (c.message.empty()) {
      EXPECT_EQ("", r.err);
      EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
    } else {
      EXPECT_EQ(Notice(c.message), r.err);
      EXPECT_EQ(kCopying + "\n" + c.message + "\n", AfterStartLine(Log()));
      EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    }
    // The file's text and a few copies of one line at most.
    if (kMeasuresMemory) {
      EXPECT_GT(4.5 * kSize / 1024 + 64 * 1024, r.max_rss_kib);
    }
    RecordProperty(std::string("peak_kib_") + c.name, r.max_rss_kib);
  }
}

TEST_F(FaultTest, HugeLog) {
  const std::string kLine =
      "12/15/26 06:36:54  /opt/update/some/folder/name/file-000123.dat\n"
      " -> /opt/package/some/folder/name/file-000123.dat\n";
  const struct {
    const char* name;
    size_t mib;        // the earlier log's size
    std::string unit;  // repeated to that size; "" for a sparse file
    std::string kept;  // what follows the earlier bytes before the new block
  } kCases[] = {
      {"earlier runs", 500, kLine, "\n\n"},
      // A hundred million lines.
      {"blank lines", 100, "\n", "\n\n"},
      // Zero bytes end the text; they are kept as they are, as one line.
      {"zero bytes", 500, "", "\n\n\n"},
  };
  const std::string log_path = upd_ + "/korvane.log";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string unit = c.unit.empty() ? std::string(1, '\0') : c.unit;
    // Whole lines only.
    const size_t size = c.mib * kMiB / unit.size() * unit.size();
    unlink((pkg_ + "/a.txt").c_str());
    WriteFile(upd_ + "/a.txt", "new a");
    if (c.unit.empty()) {
      WriteFile(log_path, "");
      ASSERT_EQ(0, truncate(log_path.c_str(), size));
    } else {
      ASSERT_TRUE(WriteRepeated(log_path, unit, size));
    }

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
    std::string rest;
    ASSERT_TRUE(StartsWithRepeated(log_path, unit, size, &rest))
        << "the earlier log is not whole";
    ASSERT_EQ(0u, rest.find(c.kept)) << rest;
    EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1) + " -> " + pkg_ +
                  "/a.txt\n",
              AfterStartLine(rest.substr(c.kept.size())));
    // The earlier log, its copy while it grows, and little else.
    if (kMeasuresMemory) {
      EXPECT_GT(3.5 * size / 1024 + 64 * 1024, r.max_rss_kib);
    }
    RecordProperty(std::string("peak_kib_") + c.name, r.max_rss_kib);
  }
}

TEST_F(FaultTest, BinarySoftnameIni) {
  const struct {
    const char* name;
    std::string contents;
    std::string message;
  } kCases[] = {
      {"zero byte first", std::string("\0Software\\Pkg\r\n", 15), kNoKey},
      {"UTF-16 text", std::string("\xff\xfeS\0o\0f\0t\0", 10), kNoPath},
      {"the program itself", ReadAll(KORVANE_BINARY), kNoPath},
      {"terminal escapes", "\x1b[2J\x1b]0;title\x07\r\n", kNoPath},
      {"random bytes",
       [] {
         std::string bytes;
         unsigned x = 12345;
         for (int i = 0; i < 4096; ++i) {
           x = x * 1103515245 + 12345;
           bytes += static_cast<char>(x >> 16 | 1);
         }
         return bytes;
       }(),
       kNoPath},
  };
  WriteFile(upd_ + "/a.txt", "new a");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    WriteFile(upd_ + "/softname.ini", c.contents);

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kCopying + "\n", r.out);
    EXPECT_EQ(Notice(c.message), r.err);
    EXPECT_EQ(kCopying + "\n" + c.message + "\n", AfterStartLine(Log()));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    EXPECT_EQ(Tree(), TreeOf(pkg_));
  }
}

TEST_F(FaultTest, MalformedRegistryFiles) {
  const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n";
  const struct {
    const char* name;
    std::string contents;
    int status;
    std::string message;  // "@" stands for the registry file's path
  } kCases[] = {
      {"empty", "", 1, "@, line 1: empty file"},
      {"random bytes", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 1,
       "@, line 1: not a registry export file"},
      {"header only", "REGEDIT4\n", 0, kNoPath},
      {"key without ']'", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg\n", 1,
       "@, line 2: missing ']' after the key"},
      {"Path without its closing quote", head + "\"Path\"=\"/opt\n", 1,
       "@, line 3: missing closing quote"},
      {"Path of bad hex bytes", head + "\"Path\"=hex(2):zz\n", 1,
       "@, line 3: bad hex data"},
      {"continuation at the end", head + "\"Path\"=hex(2):41,00,\\\n", 1,
       "@, line 3: missing continued line at the end of the file"},
      {"odd UTF-16 file", std::string("\xff\xfeR\0E\0G", 7), 1,
       "@, line 1: not a registry export file"},
      {"zero bytes in the Path",
       head + std::string("\"Path\"=\"\0\0/x\"\n", 13), 0, kNoPath},
      {"a Path of a megabyte",
       head + "\"Path\"=\"" + std::string(kMiB, 'p') + "\"\n", 0, kNoFolder},
      {"a key name of a megabyte",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(kMiB, 'k') + "]\n", 0,
       kNoPath},
      {"Path as multi-string", head + "\"Path\"=hex(7):41,00,00,00,00,00\n", 1,
       "Invalid data type for 'Path'"},
      {"the registry file is a folder", "@folder", 1, "Cannot open file @"},
  };
  WriteFile(upd_ + "/a.txt", "new a");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    ASSERT_EQ(0, system(("rm -rf '" + reg_ + "'").c_str()));
    if (c.contents == "@folder") {
      mkdir(reg_.c_str(), 0755);
    } else {
      WriteFile(reg_, c.contents);
    }
    std::string message = c.message;
    if (message[0] == '@') message.replace(0, 1, reg_);
    size_t at = message.find(" @");
    if (at != std::string::npos) message.replace(at + 1, 1, reg_);

    Result r = Run();

    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(Notice(message), r.err);
    EXPECT_EQ(kCopying + "\n" + message + "\n", AfterStartLine(Log()));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    EXPECT_EQ(Tree(), TreeOf(pkg_));
  }
}

}  // namespace
}  // namespace korvane::fault_test
