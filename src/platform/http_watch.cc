/*
 * Bounds an exchange in time by shutting its sockets down from a separate thread. Attach routes
 * libcurl's opening and closing of sockets through a set, so the set knows which descriptors are
 * live. A DeadlineWatch registers that set with the process-wide watcher on construction and
 * withdraws it on destruction; in between, the watcher sleeps until the earliest expiry and then
 * expires the set.
 */
#include "platform/http_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace vandril::http {
namespace {

using Clock = std::chrono::steady_clock;

// The process's one watcher thread and the exchanges it watches. Lock order:
// the watcher's lock, then a socket set's.
class Watcher {
 public:
  void Add(DeadlineWatch::Entry* e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      // The new thread blocks on mu_ until Add returns, so its first scan already sees this entry.
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    entries_.push_back(e);
    // The watcher may be sleeping towards a later expiry, or none; waking it makes it recompute.
    cv_.notify_one();
  }
  void Remove(DeadlineWatch::Entry* e) {
    // Run holds this lock while it uses entries, so once Remove returns the entry may be
    // destroyed.
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(std::find(entries_.begin(), entries_.end(), e));
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (DeadlineWatch::Entry* e : entries_) {
        // A fired entry stays listed until removed; counting its past expiry would make the loop
        // spin.
        if (e->fired) {
          continue;
        }
        if (e->expiry <= now) {
          e->fired = true;
          e->sockets->Expire();
        } else {
          next = std::min(next, e->expiry);
        }
      }
      if (next == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DeadlineWatch::Entry*> entries_;  // Guarded by mu_.
  bool started_ = false;                        // Guarded by mu_.
};

Watcher& TheWatcher() {
  static auto* watcher = new Watcher();  // never destroyed: its thread runs to the end
  return *watcher;
}

}  // namespace

void SocketSet::Attach(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &SocketSet::Open);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &SocketSet::Close);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

void SocketSet::Reopen() {
  std::lock_guard<std::mutex> lock(mu_);
  expired_ = false;
}

void SocketSet::Expire() {
  std::lock_guard<std::mutex> lock(mu_);
  expired_ = true;
  for (curl_socket_t fd : fds_) {
    // Only shut down, not closed: the descriptor stays reserved until libcurl closes it through
    // Close.
    shutdown(fd, SHUT_RDWR);
  }
}

curl_socket_t SocketSet::Open(void* self, curlsocktype, curl_sockaddr* address) {
  auto* set = static_cast<SocketSet*>(self);
  std::lock_guard<std::mutex> lock(set->mu_);
  if (set->expired_) {
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd =
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    set->fds_.push_back(fd);
  }
  return fd;
}

// Under the set's lock, so that Expire never meets a number that was closed and
// given to another file meanwhile.
int SocketSet::Close(void* self, curl_socket_t fd) {
  auto* set = static_cast<SocketSet*>(self);
  std::lock_guard<std::mutex> lock(set->mu_);
  auto it = std::find(set->fds_.begin(), set->fds_.end(), fd);
  if (it != set->fds_.end()) {
    set->fds_.erase(it);
  }
  return close(fd);
}

DeadlineWatch::DeadlineWatch(SocketSet* sockets, Clock::time_point deadline)
    : entry_{sockets, deadline + kWatchGrace} {
  // Must precede Add: with a deadline long past, the watcher could expire the set at once, and a
  // later Reopen would undo that.
  sockets->Reopen();
  TheWatcher().Add(&entry_);
}

DeadlineWatch::~DeadlineWatch() { TheWatcher().Remove(&entry_); }

}  // namespace vandril::http
