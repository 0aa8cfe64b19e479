// The Linux platform's user interface: the echo, errors, notices and the
// log viewer.

#include "test_support.h"

namespace korvane {
namespace {

// Runs |body| in a child whose standard output and error both go to |path|.
int RunWithOutputTo(const std::string& path, const std::function<void()>& body,
                    bool without_terminal = false) {
  return RunInChild([&] {
    // A new session has no controlling terminal, so opening /dev/tty fails in the child even when
    // the tests are run from one.
    if (without_terminal && setsid() < 0) return 3;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams share one open file and its offset, so the file shows the order in which writes
    // left the process.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
      return 4;
    }
    close(fd);
    // Full buffering holds echoed lines back until something flushes them, so an error or notice
    // that did not flush standard output first would land ahead of them.
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    body();
    return 0;
  });
}

TEST_F(PosixPlatformTest, ErrorsAppearAfterTheOutputBeforeThem) {
  Platform* platform = platform_.get();
  const std::string out = P("out");
  ASSERT_EQ(RunWithOutputTo(out,
                            [&] {
                              platform->Echo("one");
                              platform->Echo("");
                              platform->WriteError("trouble\n");
                              platform->Echo("two");
                            }),
            0);
  // WriteError flushes "one\n\n" before it writes "trouble\n"; without that flush the file would
  // begin with "trouble".
  EXPECT_EQ(Contents(out), "one\n\ntrouble\ntwo\n");
}

TEST_F(PosixPlatformTest, NoticeWithoutTerminalPrintsAndGoesOn) {
  Platform* platform = platform_.get();
  const std::string out = P("out");
  ASSERT_EQ(RunWithOutputTo(
                out,
                [&] {
                  // Nobody could answer: the run would not even ask.
                  if (platform->CanAnswerNotice()) _exit(5);
                  platform->Echo("before");
                  platform->Notice("Caption", "First.\nSecond.");
                  platform->Echo("after");
                },
                /*without_terminal=*/true),
            0)
      << "-1: waited for an answer; 5: took it for answerable";
  EXPECT_EQ(Contents(out), "before\nCaption\nFirst.\nSecond.\nafter\n");
}

TEST_F(PosixPlatformTest, NoticeOnATerminalWaitsForEnter) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's own controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string out = P("out");
  Platform* platform = platform_.get();
  // Output still buffered here would be copied into the child, and the flush in Notice would then
  // write it to |out|.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If Notice goes on waiting, SIGALRM ends the child after ten seconds, so the blocking waitpid
    // below returns.
    alarm(10);
    close(master);
    // A session of its own with the pseudo-terminal as its terminal.
    if (setsid() < 0) _exit(3);
    int tty = open(terminal.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(4);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With both streams in the file, only what is written to /dev/tty reaches the master.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
      _exit(5);
    }
    if (!platform->CanAnswerNotice()) _exit(6);
    platform->Notice("Caption", "Text.");
    _exit(0);
  }
  const std::string prompt = "Press Enter to continue...";
  std::string shown;
  // The prompt may arrive in pieces, so the reads are gathered until it is whole.
  while (shown.find(prompt) == std::string::npos) {
    struct pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    char buffer[256];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(shown.find(prompt), std::string::npos) << shown;
  // The pause gives a Notice that does not wait time to exit; without it such a child could still
  // be running at the WNOHANG check and pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "did not wait for Enter";
  // Notice reads byte by byte: "o" and "k" are passed over and the newline ends the wait.
  EXPECT_EQ(write(master, "ok\n", 3), 3);
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // Closed only once the child is reaped, since closing the master hangs up the child's terminal.
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (SIGALRM: still waiting after Enter)";
  // The prompt is missing here because it goes to the terminal, not to standard error.
  EXPECT_EQ(Contents(out), "Caption\nText.\n");
}

class LogViewerTest : public PosixPlatformTest {
 protected:
  // Puts a stand-in xdg-open into bin/ that writes its arguments to |seen|,
  // behind folders of PATH where xdg-open is missing, not executable or a
  // folder.
  bool MakeViewer(mode_t mode = 0755) {
    // The folder named xdg-open passes an execute check, so only the test for a regular file rules
    // it out.
    if (!Folder("empty") || !Folder("noexec") || !Folder("folder") ||
        !Folder("folder/xdg-open") || !Folder("bin") ||
        !Write("noexec/xdg-open", "#!/bin/sh\n", 0644)) {
      return false;
    }
    // The report is moved into place whole, so Seen cannot read half of it. PATH holds only the
    // test's folders, hence the full path of mv.
    return Write("bin/xdg-open",
                 "#!/bin/sh\n"
                 "printf '%s|%s' \"$#\" \"$1\" > '" +
                     P("seen.tmp") + "'\n/bin/mv '" + P("seen.tmp") + "' '" +
                     P("seen") + "'\n",
                 mode);
  }

  // Opens the log as a run does, in a child with the given display
  // variables: only where a viewer would be seen.
  int Open(const char* display, const char* wayland,
           const std::string& log_path) {
    Platform* platform = platform_.get();
    const std::string path =
        P("empty") + ":" + P("noexec") + ":" + P("folder") + ":" + P("bin");
    return RunInChild([&] {
      ScopedEnv path_env("PATH", path.c_str());
      ScopedEnv display_env("DISPLAY", display);
      ScopedEnv wayland_env("WAYLAND_DISPLAY", wayland);
      if (platform->CanSeeLogViewer()) platform->OpenLogViewer(log_path);
      return 0;
    });
  }

  // Waits up to |seconds| for the stand-in to report.
  std::string Seen(double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    // OpenLogViewer does not wait for the viewer it starts, so its report can come after the child
    // has ended.
    while (!Exists(P("seen")) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Exists(P("seen")) ? Contents(P("seen")) : "";
  }
};

TEST_F(LogViewerTest, OpensTheLogWithADisplay) {
  ASSERT_TRUE(MakeViewer());
  const std::string log = P("my logs/korvane.log");
  ASSERT_EQ(Open(":0", nullptr, log), 0);
  // The count of 1 shows that the path, space included, arrived as a single argument.
  EXPECT_EQ(Seen(10), "1|" + log);
}

TEST_F(LogViewerTest, OpensTheLogWithWayland) {
  ASSERT_TRUE(MakeViewer());
  // An empty DISPLAY counts as unset, so WAYLAND_DISPLAY alone decides here.
  ASSERT_EQ(Open("", "wayland-0", "/x/korvane.log"), 0);
  EXPECT_EQ(Seen(10), "1|/x/korvane.log");
}

TEST_F(LogViewerTest, DoesNothingWithoutADisplayOrAViewer) {
  ASSERT_TRUE(MakeViewer(0644));
  ASSERT_EQ(Open(":0", nullptr, "/x/korvane.log"), 0);  // not executable
  // With the viewer now executable, only the missing display can stop the next two runs.
  ASSERT_EQ(chmod(P("bin/xdg-open").c_str(), 0755), 0);
  ASSERT_EQ(Open("", "", "/x/korvane.log"), 0);
  ASSERT_EQ(Open(nullptr, nullptr, "/x/korvane.log"), 0);
  // One wait covers all three runs, as any viewer started by them would have left the same file.
  EXPECT_EQ(Seen(0.5), "");
}

}  // namespace
}  // namespace korvane
