#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/https/https_server.h"

namespace vandril::proc {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A private directory with a few files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vdl-proc-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& body, mode_t mode) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << body;
    chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

constexpr char kScript[] = "#!/bin/sh\nexit 0\n";

TEST(LookPathTest, ResolvesAndRefuses) {
  TempDir bin;
  bin.Write("vdl-tool", kScript, 0755);
  bin.Write("vdl-plain", kScript, 0644);
  const std::string cwd = fs::current_path().string();
  // A relative entry that resolves to `bin`, from wherever the test runs.
  const std::string rel = fs::relative(bin.path(), cwd).string();

  struct Case {
    const char* name;
    std::string path_env;
    std::string program;
    std::string want;  // the resolved path, or the whole error text
    bool ok;
  };
  const Case cases[] = {
      {"found in an absolute entry", "/nonexistent:" + bin.path(), "vdl-tool",
       bin.path() + "/vdl-tool", true},
      {"a name with a slash stands", "", "./x/y", "./x/y", true},
      {"missing", bin.path(), "vdl-none", "exec: \"vdl-none\": executable file not found in $PATH",
       false},
      {"not executable is not a hit", bin.path(), "vdl-plain",
       "exec: \"vdl-plain\": executable file not found in $PATH", false},
      {"relative entry", "/nonexistent:" + rel, "vdl-tool",
       "exec: \"vdl-tool\": cannot run executable found relative to current directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path_env);
    Result<std::string> got = LookPath(c.program);
    ASSERT_EQ(got.ok(), c.ok) << got.error().text();
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
}

TEST(LookPathTest, EmptyEntryIsTheCurrentDirectory) {
  TempDir bin;
  bin.Write("vdl-tool", kScript, 0755);
  const fs::path old = fs::current_path();
  fs::current_path(bin.path());
  Result<std::string> got = [&] {
    ScopedEnv path("PATH", "/nonexistent::/bin");
    return LookPath("vdl-tool");
  }();
  fs::current_path(old);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "exec: \"vdl-tool\": cannot run executable found relative to current directory");
}

TEST(WaitStatusErrorTest, Texts) {
  struct Case {
    const char* name;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"success", W_EXITCODE(0, 0), ""},
      {"exit 3", W_EXITCODE(3, 0), "exit status 3"},
      {"exit 255", W_EXITCODE(255, 0), "exit status 255"},
      {"killed", SIGKILL, "signal: killed"},
      {"interrupt", SIGINT, "signal: interrupt"},
      {"core dumped", SIGSEGV | WCOREFLAG, "signal: segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitStatusError(c.status).text(), c.want);
  }
}

RunResult Sh(const std::string& text, Stream out = Stream::kCapture,
             Stream err = Stream::kCapture) {
  return proc::Run({"sh", "-c", text}, out, err);
}

TEST(RunTest, CapturesBothStreamsWhole) {
  RunResult r = Sh("printf 'out\\nline'; printf 'err\\n' >&2");
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.wait_status, 0);
  EXPECT_EQ(r.out, "out\nline");
  EXPECT_EQ(r.err_text, "err\n");
}

// Far more than a pipe holds, written to standard error first: a reader that
// drains standard output to its end before touching standard error would
// never see the child finish.
TEST(RunTest, LargeOutputOnBothStreamsDoesNotStall) {
  constexpr size_t kBytes = 4 << 20;
  const std::string n = std::to_string(kBytes);
  RunResult r = Sh("head -c " + n + " /dev/zero >&2; head -c " + n + " /dev/zero");
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.out.size(), kBytes);
  EXPECT_EQ(r.err_text.size(), kBytes);
}

TEST(RunTest, DiscardedStreamsAndStandardInputGoToTheNullDevice) {
  // Read in a subshell, so that $$ is the shell holding the run's descriptors
  // as they were handed over.
  RunResult r = Sh("echo lost; o=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$o\" >&2",
                   Stream::kDiscard, Stream::kCapture);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_text, "/dev/null\n/dev/null\n");

  r = Sh("echo kept; echo lost >&2; readlink /proc/$$/fd/2", Stream::kCapture, Stream::kDiscard);
  EXPECT_EQ(r.out, "kept\n/dev/null\n");
  EXPECT_EQ(r.err_text, "");
}

std::set<int> ParseFdList(const std::string& listing) {
  std::set<int> fds;
  std::istringstream in(listing);
  for (int fd; in >> fd;) {
    fds.insert(fd);
  }
  return fds;
}

// A socket and a file open without close-on-exec, as a library may leave them
// (libpcap's packet socket, a pooled HTTPS connection): the tool must see
// neither, only the three standard descriptors of the run.
TEST(RunTest, ToolGetsOnlyTheStandardDescriptors) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(sock, 0);
  ASSERT_GE(file, 0);
  for (int fd : {sock, file}) {
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // The tool lists its own descriptors, less the one its listing reads.
  RunResult r = proc::Run({VANDRIL_LIST_FDS}, Stream::kCapture, Stream::kCapture);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(ParseFdList(r.out), (std::set<int>{0, 1, 2})) << r.out;
  ::close(sock);
  ::close(file);
}

// A subscribed or blocked signal in this process must not stay blocked or
// ignored in the tool, or a terminal's interrupt would not end it.
TEST(RunTest, SignalMaskAndDispositionsAreReset) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);

  RunResult r = proc::Run({"sed", "-n", "s/^Sig\\(Blk\\|Ign\\):\t//p", "/proc/self/status"},
                          Stream::kCapture, Stream::kCapture);

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  std::istringstream in(r.out);
  uint64_t blocked = 1, ignored = 1;
  in >> std::hex >> blocked >> ignored;
  EXPECT_EQ(blocked, 0u) << r.out;
  // The C library keeps its two internal thread signals (32 and 33) out of
  // reach of every signal set and marks them ignored in a spawned child;
  // no program uses them through the library.
  constexpr uint64_t kLibcInternal = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  EXPECT_EQ(ignored & ~kLibcInternal, 0u) << r.out;
}

TEST(RunTest, RunErrors) {
  TempDir dir;
  const std::string plain = dir.Write("not-executable", kScript, 0644);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
    bool started;
  };
  const Case cases[] = {
      {"exit status", {"sh", "-c", "exit 3"}, "exit status 3", true},
      {"killed", {"sh", "-c", "kill -KILL $$"}, "signal: killed", true},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, "signal: terminated", true},
      {"not on the search path",
       {"vdl-no-such-tool"},
       "exec: \"vdl-no-such-tool\": executable file not found in $PATH",
       false},
      {"not executable", {plain}, "fork/exec " + plain + ": permission denied", false},
      {"no such file",
       {dir.path() + "/absent"},
       "fork/exec " + dir.path() + "/absent: no such file or directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = proc::Run(c.argv, Stream::kCapture, Stream::kCapture);
    EXPECT_EQ(r.err.text(), c.want);
    EXPECT_EQ(r.started, c.started);
  }
}

TEST(RunTest, WaitStatusIsKept) {
  RunResult r = Sh("exit 7");
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(WIFEXITED(r.wait_status));
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 7);

  r = Sh("kill -KILL $$");
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(WIFSIGNALED(r.wait_status));
  EXPECT_EQ(WTERMSIG(r.wait_status), SIGKILL);
}

}  // namespace
}  // namespace vandril::proc
