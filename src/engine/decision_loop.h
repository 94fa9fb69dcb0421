#pragma once
// The decision loop: once a second it takes the oldest waiting address, places it
// (region database first, the online service only for what the database puts
// abroad), blocks it, records it or leaves it, and logs a status line.
//
// Lock order: the queue lock (IpMutex) first, the store lock (ProcessedMutex)
// second; nothing takes the queue lock while it holds the store lock.
// A pass holds the queue lock over the whole handling of the front address, its
// lookups, requests and ipset commands included. That is deliberate: the address
// stays in the queue, and so counts as waiting for the packet loop's duplicate
// test, until its outcome (a set member, a store entry) is in place, and the
// entry removed at the end is the very one taken from the front. Taking it off
// first and deciding without the lock would let the packets that arrive meanwhile
// queue it again and have it decided, and asked of the online service, twice.
// Captured packets wait meanwhile in the capture's own buffer. The store calls
// take the store lock themselves; the loop never holds it across a call.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/current_set.h"
#include "engine/store.h"
#include "ipset/ipset.h"
#include "platform/error.h"

namespace vandril::engine {

/// The time between the end of one pass and the start of the next.
inline constexpr std::chrono::milliseconds kPassPeriod{1000};

/// Everything a pass calls. Production binds the real units; tests bind fakes.
struct DecisionOps {
  /// The queue lock. The three queue calls are made only while it is held.
  std::mutex* queue_mutex = nullptr;
  std::function<size_t()> QueueLen;
  /// The front address in dotted text, or none when the queue is empty.
  std::function<std::optional<std::string>()> QueueFront;
  /// Removes the entry QueueFront gave during this hold of the lock.
  std::function<void()> QueueRemoveFront;

  /// The region text of an address; "" when not found or the lookup failed.
  std::function<std::string(const std::string& ip)> lokaset;
  /// Records the host's public address and saves the store; logs its own failures.
  std::function<void()> WriteLocalAddr;
  /// Takes the store lock: whether the store holds the key.
  std::function<bool(const std::string& key)> IsProcessed;
  /// The membership test over every set: 0 when a set lists the address.
  std::function<int(const std::string& ip)> Is_Ip_Ipset;
  /// The online service's answer (continent and country), or its error.
  std::function<Result<std::string>(const std::string& ip)> curl_;
  /// Adds to a set; logs its own failure.
  std::function<Error(const std::string& set_name, const std::string& ip)> AddIPSet;
  /// Takes the store lock: sets the key's entry to the current time.
  std::function<void(const std::string& key)> MarkProcessed;
  /// Takes the store lock: writes the whole store to the file.
  std::function<Error(const std::string& path)> saveMapToFile;
  /// The member count of a set; logs its own failure.
  std::function<ipset::Count(const std::string& set_name)> NumIPSet;
  /// Takes the store lock: the listing for the status line.
  std::function<StoreListing()> ListForStatus;
  /// Sleeps `period`; false when `stop` was requested first.
  std::function<bool(std::stop_token stop, std::chrono::milliseconds period)> Sleep;

  /// The set that addresses go into and the status line names.
  CurrentSet* current_set = nullptr;
};

/// True when `text` contains "中国" or "内网"; "" counts as abroad.
bool IsDomestic(const std::string& text);

/// One pass: handles the front address if there is one, under the queue lock,
/// then logs the status line (after releasing it; the store lock only inside
/// ListForStatus). Logs every line of the decision through the logger.
void DecisionPass(const DecisionOps& ops);

/// Passes, the first at once, each followed by the pass period, until `stop`.
void RunDecisionLoop(std::stop_token stop, const DecisionOps& ops);

/// The production task over the real queue, store, lookups and sets.
void RunDecisionLoop(std::stop_token stop);

}  // namespace vandril::engine
