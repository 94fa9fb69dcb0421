#pragma once
// Signal subscription. A task subscribes a channel of its own, holding at most
// one signal, to a set of signals. Every subscriber receives its own copy of
// each signal; delivery never waits, so a signal that finds a channel full is
// dropped. A subscribed signal loses its default effect for the rest of the
// process; a signal that nobody subscribed to keeps it.
//
// The handler only writes the signal number to a pipe; a dispatcher thread
// reads the pipe and fans the signal out to the channels.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>

namespace vandril::sig {

class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Blocks until a signal is pending, takes and returns it.
  int Wait();
  /// Waits at most `timeout`; the signal, or nullopt when none came.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  /// Takes a pending signal without waiting.
  std::optional<int> TryTake();

  /// Offers a signal; returns false (and drops it) when one is already pending.
  bool Offer(int sig);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = MakeImpl();
  static std::shared_ptr<Impl> MakeImpl();
};

/// Subscribes a new channel to `signals`; the subscription lasts until the process ends.
std::shared_ptr<Channel> Subscribe(std::initializer_list<int> signals);

}  // namespace vandril::sig
