// What the Linux platform's tests share: a test folder with the platform
// opened on it, children run as another user; the file helpers are
// test_files.h's.
#ifndef KORVANE_PLATFORM_LINUX_TEST_SUPPORT_H_
#define KORVANE_PLATFORM_LINUX_TEST_SUPPORT_H_

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "link_cases.h"
#include "platform.h"
#include "posix_openat2.h"
#include "test_files.h"
#include "texts.h"

namespace korvane {

using test::Contents;
using test::Exists;
using test::IsFolder;
using test::Mode;
using test::Mtime;
using test::Pattern;
using test::TempFilesBelow;

// Exit code of a child that was to run as nobody and could not.
constexpr int kCannotDrop = 125;

inline std::unique_ptr<Platform> MakePlatform(
    const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return CreateSystemPlatform(static_cast<int>(copies.size()), argv.data());
}

// Sets or (for nullptr) removes an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  ~ScopedEnv() {
    if (had_old_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    tzset();
  }

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// Runs |body| in a forked child, as user and group 65534 when |as_nobody|,
// and returns its exit code: -1 when it was killed, also by the alarm that
// stops a call that hangs; kCannotDrop when privileges could not be dropped.
inline int RunInChild(const std::function<int()>& body,
                      bool as_nobody = false) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    alarm(10);
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                      setuid(65534) != 0)) {
      _exit(kCannotDrop);
    }
    int code = body();
    fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Limits the size of files the calling process may write, so that the next
// write past |bytes| fails with EFBIG instead of killing the process.
inline void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

inline DateTime Dt(int year, int month, int day, int hour, int minute,
                   int second, int millisecond) {
  DateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = millisecond;
  return t;
}

inline std::string Show(const DateTime& t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year,
           t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
  return text;
}

class PosixPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-posix-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
    root_ = pattern;
    platform_ = MakePlatform({"korvane"});
  }

  void TearDown() override {
    if (root_.empty()) return;
    if (HasFailure()) {
      std::cerr << "Test files left in " << root_ << "\n";
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  /// The folder |relative| below the test folder, held open.
  std::unique_ptr<korvane::Folder> Open(const std::string& relative,
                                        bool update) {
    std::unique_ptr<korvane::Folder> folder = platform_->OpenFolder(
        relative.empty() ? root_ : P(relative), update, nullptr);
    EXPECT_NE(folder, nullptr) << relative;
    return folder;
  }
  std::string P(const std::string& relative) const {
    return root_ + "/" + relative;
  }

  bool Write(const std::string& relative, const std::string& contents,
             mode_t mode = 0644) {
    std::string path = P(relative);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << contents;
      if (!out) return false;
    }
    return chmod(path.c_str(), mode) == 0;
  }

  bool Folder(const std::string& relative, mode_t mode = 0755) {
    return mkdir(P(relative).c_str(), mode) == 0;
  }

  bool Link(const std::string& target, const std::string& relative) {
    return symlink(target.c_str(), P(relative).c_str()) == 0;
  }

  // Sets the last-write time of |relative| (of a link itself when
  // |of_link|).
  bool SetMtime(const std::string& relative, time_t seconds, long nanoseconds,
                bool of_link = false) {
    struct timespec times[2] = {{seconds, 0}, {seconds, nanoseconds}};
    return utimensat(AT_FDCWD, P(relative).c_str(), times,
                     of_link ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  }

  std::string root_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_TEST_SUPPORT_H_
