#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace vandril::sig {

struct Channel::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> pending;  // Guarded by mu.
};

std::shared_ptr<Channel::Impl> Channel::MakeImpl() { return std::make_shared<Impl>(); }

int Channel::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->pending.has_value(); });
  const int s = *impl_->pending;
  impl_->pending.reset();
  return s;
}

std::optional<int> Channel::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->pending.has_value(); })) {
    return std::nullopt;
  }
  const int s = *impl_->pending;
  impl_->pending.reset();
  return s;
}

std::optional<int> Channel::TryTake() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::optional<int> s = impl_->pending;
  impl_->pending.reset();
  return s;
}

bool Channel::Offer(int s) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->pending.has_value()) return false;
    impl_->pending = s;
  }
  impl_->cv.notify_all();
  return true;
}

namespace {

struct Subscription {
  std::shared_ptr<Channel> channel;
  sigset_t set;
};

struct Registry {
  std::mutex mu;
  std::vector<Subscription> subs;  // Guarded by mu.
  bool handled[NSIG] = {};         // Guarded by mu.
  int pipe_rd = -1;
  bool started = false;  // Guarded by mu.
};

// Never destroyed: the dispatcher runs until the process ends.
Registry& GetRegistry() {
  static Registry* r = new Registry;
  return *r;
}

int g_pipe_wr = -1;  // Written once before any handler is installed.

void Handler(int s) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(s);
  // A full pipe drops the signal, as a full channel would.
  [[maybe_unused]] ssize_t n = ::write(g_pipe_wr, &b, 1);
  errno = saved;
}

void Dispatch() {
  Registry& r = GetRegistry();
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(r.pipe_rd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    std::vector<std::shared_ptr<Channel>> targets;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      for (const Subscription& s : r.subs) {
        if (sigismember(&s.set, b) == 1) targets.push_back(s.channel);
      }
    }
    for (const auto& c : targets) c->Offer(b);
  }
}

}  // namespace

std::shared_ptr<Channel> Subscribe(std::initializer_list<int> signals) {
  Registry& r = GetRegistry();
  auto channel = std::make_shared<Channel>();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.started) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::Fatal("signal pipe: cannot create");
    }
    // Only the writing end is non-blocking; the dispatcher blocks on reads.
    ::fcntl(fds[0], F_SETFL, 0);
    r.pipe_rd = fds[0];
    g_pipe_wr = fds[1];
    // The dispatcher never takes a signal itself: with it masked there, a
    // process whose other threads are few (the idle child has one) handles
    // its signals on one thread, lowest number first, so two signals sent in
    // quick succession reach the channels in the order they were sent.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(Dispatch).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    r.started = true;
  }
  Subscription sub{channel, {}};
  sigemptyset(&sub.set);
  for (int s : signals) {
    sigaddset(&sub.set, s);
    if (s > 0 && s < NSIG && !r.handled[s]) {
      struct sigaction sa {};
      sa.sa_handler = Handler;
      sigfillset(&sa.sa_mask);  // no handler nests inside another
      sa.sa_flags = SA_RESTART;
      ::sigaction(s, &sa, nullptr);
      r.handled[s] = true;
    }
  }
  r.subs.push_back(std::move(sub));
  return channel;
}

}  // namespace vandril::sig
