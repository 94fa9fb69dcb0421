/*
 * Sends console text through one function, Emit, which writes to the test sink or the descriptor
 * under a mutex. Print stamps its text first, and Fatal prints before it exits, so its line is out
 * by then.
 */
#include "platform/log.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/fs.h"

namespace vandril::log {
namespace {

struct State {
  std::mutex mu;
  Sink* sink = nullptr;  // Guarded by mu.
  std::atomic<ExitHook> exit_hook{nullptr};
};

// Never destroyed: tasks may still log while the process ends.
State& GetState() {
  static State* state = new State;
  return *state;
}

void Emit(int fd, std::string_view bytes) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.sink != nullptr) {
    // Runs with mu held, so a sink that logs would deadlock.
    st.sink->Write(fd, bytes);
  } else {
    // A console that cannot be written to has nowhere to report it.
    static_cast<void>(fs::WriteAll(fd, bytes));
  }
}

std::string Prefixed(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line.append(text);
  // Empty text still gives a line: the prefix and a line feed.
  if (text.empty() || text.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void Print(std::string_view text) { Emit(2, Prefixed(text)); }

void Fatal(std::string_view text) {
  Print(text);
  Exit(1);
}

void Out(std::string_view text) { Emit(1, text); }

void Err(std::string_view text) { Emit(2, text); }

void Exit(int status) {
  ExitHook hook = GetState().exit_hook.load();
  // A hook that returns falls through to _Exit, so Exit still never returns.
  if (hook != nullptr) hook(status);
  std::_Exit(status);
}

void SetSinkForTest(Sink* sink) {
  State& st = GetState();
  // Waits for a running Write, so the old sink may be destroyed afterwards.
  std::lock_guard<std::mutex> lock(st.mu);
  st.sink = sink;
}

void SetExitHookForTest(ExitHook hook) { GetState().exit_hook.store(hook); }

}  // namespace vandril::log
