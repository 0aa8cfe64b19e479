#ifndef KORVANE_TESTING_PROGRAM_RUN_H_
#define KORVANE_TESTING_PROGRAM_RUN_H_

// Starts a program as a test's run of it: the built program on Linux, or
// Wine and its programs for the Wine suite. By default in a session of its
// own, standard input from /dev/null, its output into two files, with the
// environment and limits the test gives. The one launcher of the tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace korvane {
namespace test {

/// A test's own folder in /tmp: the update folder with the program copied
/// into it, the working folder, and the registry file's path.
struct RunFolders {
  std::string root, upd, pkg, reg, exe;
};

/// Makes them in a new folder named from |prefix|, the program copied from
/// |program| with |mtime| (0: now); false where the folder could not be
/// made.
inline bool MakeRunFolders(const std::string& prefix,
                           const std::string& program, time_t mtime,
                           RunFolders* folders) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(&name[0]) == nullptr) return false;
  folders->root = name;
  chmod(folders->root.c_str(), 0755);
  folders->upd = folders->root + "/upd";
  folders->pkg = folders->root + "/pkg";
  folders->reg = folders->root + "/registry.reg";
  mkdir(folders->upd.c_str(), 0755);
  mkdir(folders->pkg.c_str(), 0755);
  folders->exe = folders->upd + "/korvane";
  WriteFile(folders->exe, ReadAll(program), mtime);
  chmod(folders->exe.c_str(), 0755);
  return true;
}

/// Removes |root| after a test that passed; names it after one that failed.
inline void RemoveRunFolders(const std::string& root, bool failed) {
  if (failed) {
    fprintf(stderr, "test folders left in %s\n", root.c_str());
    return;
  }
  const std::string command = "rm -rf '" + root + "'";
  if (system(command.c_str()) != 0) {
    fprintf(stderr, "cannot remove %s\n", root.c_str());
  }
}

/// One start of a program.
struct ProgramStart {
  /// The command: argv[0] is a full path.
  std::vector<std::string> argv;
  /// Its whole environment.
  std::vector<std::string> env;
  /// Its working directory; empty: the test's own.
  std::string folder;
  /// Standard output and error; one file where the two paths are the same.
  std::string out_path, err_path;
  /// Standard input where not -1; /dev/null otherwise.
  int in_fd = -1;
  /// In a session of its own (false: in the test's, as Wine's programs
  /// run).
  bool own_session = true;
  /// Where set, the program gets no other descriptor of the test.
  bool close_other_descriptors = false;
  rlim_t file_size_limit = RLIM_INFINITY;  // SIGXFSZ ignored where set
  rlim_t address_space = RLIM_INFINITY;
  /// Where set, the program runs on a pseudo-terminal, and each time it
  /// writes |prompt| there this is called with the prompt's number (from
  /// 0) before Enter is pressed.
  std::string prompt;
  std::function<void(int)> on_prompt;
};

/// How a run ended.
struct ProgramEnd {
  int status = -1;  // the exit status, or 1000 + the wait status
  std::string out, err;
  long max_rss_kib = 0;
  int prompts = 0;
};

/// Forks and runs |start| in the child; the child's id, or -1. |tty_name|
/// (empty: none) becomes the session's terminal.
inline pid_t StartProgram(const ProgramStart& start,
                          const std::string& tty_name = "") {
  // What the child needs is made before the fork.
  std::vector<std::string> argv = start.argv;
  std::vector<std::string> env = start.env;
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (start.own_session) setsid();
  if (!tty_name.empty()) {
    // The first terminal a session leader opens becomes its own.
    int tty = open(tty_name.c_str(), O_RDWR);
    if (tty < 0) _exit(125);
    close(tty);
  }
  int in = start.in_fd >= 0 ? start.in_fd : open("/dev/null", O_RDONLY);
  int out = open(start.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err =
      start.err_path == start.out_path
          ? out
          : open(start.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (start.close_other_descriptors) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  if (!start.folder.empty() && chdir(start.folder.c_str()) != 0) _exit(126);
  if (start.file_size_limit != RLIM_INFINITY) {
    struct rlimit limit = {start.file_size_limit, start.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
  }
  if (start.address_space != RLIM_INFINITY) {
    struct rlimit memory = {start.address_space, start.address_space};
    setrlimit(RLIMIT_AS, &memory);
  }
  execve(cargv[0], cargv.data(), cenv.data());
  _exit(127);
}

/// The wait status of |pid| as ProgramEnd gives it, once it ends within
/// |seconds| (killed after, and a failure added); its usage in |usage|.
inline int WaitForProgram(pid_t pid, int seconds, struct rusage* usage,
                          const std::function<void()>& meanwhile = nullptr) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    if (wait4(pid, &status, WNOHANG, usage) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, usage);
      ADD_FAILURE() << "the run did not end within " << seconds << " s";
      break;
    }
    if (meanwhile) {
      meanwhile();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

/// Runs |start| to its end, within |seconds|; |started| (where set) gets
/// the run's id once it is started.
inline ProgramEnd RunProgram(const ProgramStart& start, int seconds,
                             pid_t* started = nullptr) {
  ProgramEnd end;
  int master = -1;
  std::string tty_name;
  if (start.on_prompt) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return end;
    }
    tty_name = ptsname(master);
  }
  const pid_t pid = StartProgram(start, tty_name);
  if (started) *started = pid;
  std::string screen;
  // Reads the terminal and presses Enter at each prompt.
  auto answer = [&] {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) return;
    if (!(p.revents & POLLIN)) {
      // Nobody holds the terminal open between two notices.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) return;
    screen.append(buffer, static_cast<size_t>(n));
    size_t at;
    while ((at = screen.find(start.prompt)) != std::string::npos) {
      screen.erase(0, at + start.prompt.size());
      start.on_prompt(end.prompts++);
      if (write(master, "\n", 1) != 1) ADD_FAILURE() << "no Enter";
    }
  };
  struct rusage usage = {};
  end.status = WaitForProgram(
      pid, seconds, &usage,
      master >= 0 ? std::function<void()>(answer) : std::function<void()>());
  if (master >= 0) close(master);
  end.max_rss_kib = usage.ru_maxrss;
  end.out = ReadAll(start.out_path);
  end.err = ReadAll(start.err_path);
  unlink(start.out_path.c_str());
  unlink(start.err_path.c_str());
  return end;
}

}  // namespace test
}  // namespace korvane

#endif  // KORVANE_TESTING_PROGRAM_RUN_H_
