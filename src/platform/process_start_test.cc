#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/format.h"
#include "platform/process.h"
#include "tests/support/https/https_server.h"

namespace vandril::proc {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileForTest;
using testing::ScopedEnv;

// A private directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the X characters in place, so it needs a buffer of its own that it may
    // change.
    std::string tmpl = (fs::temp_directory_path() / "vdl-start-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // The error_code overload does not throw on a failed removal, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points this process's standard output at `path` while it lives, so that what
// a started copy writes to the inherited descriptor can be read back.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    // Text still buffered belongs to the old output; without the flush it would land in the file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // Copies started one after another share this open file and its offset, so the second one's
    // output follows the first's instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Returns the value of one "Field:<tab>value" line, or "" when there is none. The leading line
// feed ties the match to the start of a line, so a field on the very first line is not found.
std::string StatusField(const std::string& status, const std::string& field) {
  const size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) {
    return "";
  }
  // The 3 covers the line feed, the colon and the tab: for "SigBlk" the value begins 9 characters
  // after the match.
  const size_t begin = at + field.size() + 3;
  return status.substr(begin, status.find('\n', begin) - begin);
}

TEST(StartTest, CopyGetsNullInputOwnOutputOnlyAndCleanSignals) {
  ScratchDir dir;
  const std::string out = dir.path() + "/out";
  ScopedEnv env("VDL_START_PROBE", "inherited");
  // Open here without close-on-exec; the copy must get neither.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(sock, 0);
  ASSERT_GE(file, 0);
  // Blocked and ignored here; the copy must get neither.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);

  Error shell_err;
  Error cat_err;
  {
    StdoutToFile redirect(out);
    // A bare name goes through the search path. The last command lists the
    // descriptors it got from the shell, less the one its listing reads.
    Result<Child> shell = Start("sh", {"sh", "-c",
                                       "readlink /proc/self/fd/0; echo \"$VDL_START_PROBE\"; pwd; "
                                       "\"$0\"",
                                       VANDRIL_LIST_FDS});
    shell_err = shell.ok() ? shell->Wait() : shell.error();
    Result<Child> cat = Start("/bin/cat", {"cat", "/proc/self/status"});
    cat_err = cat.ok() ? cat->Wait() : cat.error();
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &old_action, nullptr);
  ::close(sock);
  ::close(file);

  EXPECT_EQ(shell_err.text(), "");
  EXPECT_EQ(cat_err.text(), "");
  const std::string text = ReadFileForTest(out);
  const std::string head =
      "/dev/null\ninherited\n" + fs::current_path().string() + "\n0\n1\n2\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Signals 32 and up are the C library's own; only 1 to 31 matter here.
  const auto classic = [](const std::string& hex) {
    return hex.empty() ? ~0ULL : std::stoull(hex, nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(classic(StatusField(text, "SigBlk")), 0u);
  EXPECT_EQ(classic(StatusField(text, "SigIgn")), 0u);
}

TEST(StartTest, StartFailuresNameProgramAndCause) {
  ScratchDir dir;
  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  chmod(plain.c_str(), 0644);
  const std::string tool = dir.path() + "/vdl-start-tool";
  std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
  chmod(tool.c_str(), 0755);
  // Leads to the scratch directory without a leading "/", so the tool is found there but refused.
  const std::string rel_dir = fs::relative(dir.path(), fs::current_path()).string();
  const std::string missing = dir.path() + "/missing";

  struct Case {
    const char* name;
    std::string path_env;
    std::string program;
    std::string want;
  };
  // The first two cases fail in LookPath. The last two hold a slash, so LookPath lets them through
  // and the error comes from the spawn.
  const Case cases[] = {
      {"bare name not on the search path", "/nonexistent-vdl", "vdl-start-tool",
       "exec: \"vdl-start-tool\": executable file not found in $PATH"},
      {"bare name only in a relative directory", rel_dir, "vdl-start-tool",
       "exec: \"vdl-start-tool\": cannot run executable found relative to current directory"},
      {"path without execute permission", "/usr/bin:/bin", plain,
       "fork/exec " + plain + ": " + ErrnoText(EACCES)},
      {"path that does not exist", "/usr/bin:/bin", missing,
       "fork/exec " + missing + ": " + ErrnoText(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path_env);
    Result<Child> child = Start(c.program, {c.program});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().text(), c.want);
  }
}

TEST(ChildTest, WaitReportsEndOnceAndSignalStopsAfterIt) {
  struct Case {
    const char* name;
    std::string script;
    int signal;  // sent after the start; 0 for none
    std::string want;
  };
  // With exec, sleep takes over the shell's pid, so the signal ends the very process that Wait
  // collects and no sleep is left behind.
  const Case cases[] = {
      {"exit status 0", "exit 0", 0, ""},
      {"exit status 3", "exit 3", 0, "exit status 3"},
      {"ended by SIGTERM", "exec sleep 30", SIGTERM, "signal: terminated"},
      {"ended by SIGKILL", "exec sleep 30", SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Child> child = Start("/bin/sh", {"sh", "-c", c.script});
    ASSERT_TRUE(child.ok()) << child.error().text();
    if (c.signal != 0) {
      EXPECT_EQ(child->Signal(c.signal).text(), "");
    }
    EXPECT_EQ(child->Wait().text(), c.want);
    // Once collected, the pid is no longer the child's.
    EXPECT_EQ(child->Wait().text(), "process already finished");
    EXPECT_EQ(child->Signal(SIGTERM).text(), "process already finished");
  }
  // A default Child holds pid -1, which kill would take as every process the caller may signal;
  // the validity check must come first.
  Child none;
  EXPECT_EQ(none.Signal(SIGTERM).text(), "process not started");
  EXPECT_EQ(none.Wait().text(), "process not started");
}

}  // namespace
}  // namespace vandril::proc
