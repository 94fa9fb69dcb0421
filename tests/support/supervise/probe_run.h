#pragma once
// Test support for the supervision tests: starting supervise_probe with its
// output in files, and reading what /proc says about the processes it leads
// to (arguments, state, caught signals). Waits poll with a deadline.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/supervise_messages.h"

extern char** environ;

namespace vandril::probe {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const std::string kProbe = VANDRIL_BINARY_DIR "/tests/support/supervise/supervise_probe";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t nl = text.find('\n', begin);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// Polls `ready` every 10 ms until it holds or `limit` has passed.
inline bool Eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::vector<std::string> Cmdline(pid_t pid) {
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  size_t begin = 0;
  while (begin < raw.size()) {
    const size_t end = raw.find('\0', begin);
    words.push_back(raw.substr(begin, end - begin));
    begin = end + 1;
  }
  return words;
}

inline std::string StatusField(pid_t pid, const std::string& field) {
  const std::string status = "\n" + ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) {
    return "";
  }
  const size_t begin = at + field.size() + 3;
  return status.substr(begin, status.find('\n', begin) - begin);
}

// True once `pid` catches SIGHUP, SIGINT, SIGQUIT and SIGTERM, that is once its
// subscription is in force and a signal can no longer end it by default.
inline bool Subscribed(pid_t pid) {
  const std::string caught = StatusField(pid, "SigCgt");
  if (caught.empty()) {
    return false;
  }
  const unsigned long long mask = std::stoull(caught, nullptr, 16);
  const unsigned long long want = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) |
                                  (1ULL << (SIGQUIT - 1)) | (1ULL << (SIGTERM - 1));
  return (mask & want) == want;
}

// The state letter of /proc/PID/stat: 'S', 'T' (stopped), 'Z' (ended,
// not yet collected), or 0 when the process is gone.
inline char State(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

inline pid_t ParentOf(pid_t pid) {
  const std::string ppid = StatusField(pid, "PPid");
  return ppid.empty() ? -1 : std::stoi(ppid);
}

// One probe started by a test, its standard output and error in files of its
// own. Every process it leads to (the probe, its child, a relaunched copy) is
// killed by pid and collected when the test ends.
class ProbeRun {
 public:
  ProbeRun(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::string tmpl = (fs::temp_directory_path() / "vdl-supervise-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e != nullptr; ++e) {
      envs.emplace_back(*e);
    }
    std::vector<char*> cenv;
    for (std::string& e : envs) {
      cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, kProbe.c_str(), &fa, &attr, cargv.data(), cenv.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }

  ~ProbeRun() {
    // Parents first, so that a child left behind comes to this process.
    for (pid_t pid : {pid_, other_, child_}) {
      if (pid > 0 && collected_.count(pid) == 0) {
        KillOwn(pid);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(dir_ + "/out"); }
  std::string Err() const { return ReadFile(dir_ + "/err"); }

  // Waits for the child's start line and returns its pid (-1 on time-out).
  pid_t AwaitChild() {
    const std::string fmt = cli::supervise_msg::kChildStarted;
    const std::string head = fmt.substr(0, fmt.find("%d"));
    Eventually([&] {
      const std::string out = Out();
      const size_t at = out.find(head);
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
        return false;
      }
      const char* digits = out.data() + at + head.size();
      std::from_chars(digits, out.data() + out.size(), child_);
      return true;
    });
    return child_;
  }

  // Waits for `pid` (this test's child, directly or through the subreaper)
  // to end; its wait status, or nullopt on time-out.
  std::optional<int> AwaitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      return std::nullopt;
    }
    collected_.insert(pid);
    return status;
  }
  std::optional<int> AwaitExit() { return AwaitExit(pid_); }

  // A relaunched copy is no child of the probe; it is killed like the others.
  void Adopt(pid_t pid) { other_ = pid; }

 private:
  // Kills `pid` only while it still runs the probe, then collects it when it
  // has become this process's (the subreaper's) child.
  void KillOwn(pid_t pid) {
    const std::vector<std::string> words = Cmdline(pid);
    if (!words.empty() && words[0] == kProbe) {
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    Eventually(
        [&] {
          const pid_t got = ::waitpid(pid, &status, WNOHANG);
          return got == pid || (got < 0 && State(pid) == 0);
        },
        std::chrono::seconds(5));
  }

  std::string dir_;
  pid_t pid_ = -1;
  pid_t child_ = -1;
  pid_t other_ = -1;
  std::set<pid_t> collected_;
};

}  // namespace vandril::probe
