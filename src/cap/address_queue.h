#pragma once
// The address queue (IpList): source addresses of captured packets waiting, in
// arrival order and each at most once, for the decision loop to handle them.
// The packet loop is its only producer; the decision loop its only consumer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "cap/address_index.h"
#include "cap/packet.h"

namespace vandril::cap {

/// The most addresses that wait at once. At one decision a second the last of
/// them waits more than eleven days, so a source past the bound could never be
/// decided in time anyway; the bound keeps a flood of spoofed sources from
/// growing the process without end.
inline constexpr size_t kMaxWaiting = 1'000'000;

/// The first-in, first-out queue of waiting addresses with its lock IpMutex.
/// Beside the list it keeps an index of the waiting addresses, so the duplicate
/// test costs the same however many addresses wait.
class AddressQueue {
 public:
  /// An empty queue that holds at most `capacity` addresses.
  explicit AddressQueue(size_t capacity = kMaxWaiting) : capacity_(capacity) {}

  /// The queue lock (not re-entrant). Every member below requires it held.
  std::mutex& IpMutex() { return mu_; }

  /// The number of waiting addresses.
  size_t Len() const;
  /// The oldest waiting address, or none when the queue is empty.
  std::optional<Ipv4> Front() const;
  /// Removes the entry that Front() gave during this hold of the lock; no-op when empty.
  void RemoveFront();
  /// True when an address equal to `ip` (the same four bytes) is waiting.
  bool isIPInList(const Ipv4& ip) const;
  /// Appends `ip` at the back and returns true; returns false without a change
  /// when it already waits, so no address waits twice, or when the queue is full.
  bool PushBack(const Ipv4& ip);

  /// The bound given at construction; for tests only.
  size_t CapacityForTest() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::deque<Ipv4> list_;  // Guarded by mu_. Oldest first.
  AddressIndex index_;     // Guarded by mu_. Exactly the members of list_, as keys.
};

/// The process-wide queue: created empty on first use, never destroyed.
AddressQueue& IpList();

/// `ip` in dotted decimal ("192.0.2.1").
std::string IpText(const Ipv4& ip);

/// The producer: queues the packet's IPv4 source unless it is waiting already or
/// the queue is full, and then logs the red "added" line; takes IpMutex itself
/// (held across test, append and line). A packet without an IPv4 layer returns at
/// once, without the lock.
void printPacketInfo(const Packet& packet);
/// The same on `queue` in place of IpList().
void printPacketInfo(AddressQueue& queue, const Packet& packet);

}  // namespace vandril::cap
