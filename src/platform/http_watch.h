#pragma once
// The hard end of an exchange. libcurl checks its time-out only between its own
// steps, and OpenSSL may read for as long as the peer keeps sending records
// that it skips (in the handshake, say), so neither bounds an exchange against
// a hostile peer. Here the sockets of each transfer are learnt through
// libcurl's socket callbacks, and one thread for the whole process shuts them
// down (read and write) once the exchange's deadline has passed: every read
// loop on them then ends at once.

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace vandril::http {

/// The open sockets of one easy handle: those of the transfer under way and
/// of the connections it keeps for the next one. Must outlive the handle.
class SocketSet {
 public:
  /// Sets the handle's socket callbacks to this set (again after every reset).
  void Attach(CURL* handle);
  /// Makes the set usable again for a new exchange.
  void Reopen();
  /// Shuts every socket down and refuses new ones until Reopen.
  void Expire();

 private:
  static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int Close(void* self, curl_socket_t fd);

  std::mutex mu_;
  std::vector<curl_socket_t> fds_;  // Guarded by mu_.
  bool expired_ = false;            // Guarded by mu_.
};

/// How long after the deadline the sockets are shut down: libcurl's own
/// time-out ends an exchange that is not stuck inside a read, and leaves the
/// connections it keeps usable.
inline constexpr std::chrono::milliseconds kWatchGrace{250};

/// Watches one exchange for its lifetime: kWatchGrace after `deadline` the set
/// is expired.
class DeadlineWatch {
 public:
  DeadlineWatch(SocketSet* sockets, std::chrono::steady_clock::time_point deadline);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  struct Entry {
    SocketSet* sockets;
    std::chrono::steady_clock::time_point expiry;
    bool fired = false;  // Guarded by the watcher's lock.
  };

 private:
  Entry entry_;
};

}  // namespace vandril::http
