#include "engine/decision_loop.h"

#include "engine/engine_messages.h"
#include "engine/store_messages.h"
#include "platform/log.h"

namespace vandril::engine {
namespace {

// Step 5 of a pass: exactly one outcome for an address that is not yet known.
void Decide(const DecisionOps& ops, const std::string& ip, const std::string& region) {
  if (ops.Is_Ip_Ipset(ip) == 0) {
    log::Printf(msg::kInIpset, ip);
    return;
  }
  if (IsDomestic(region)) {
    return;
  }
  log::Printf(msg::kOfflineAbroad, ip, region);
  Result<std::string> position = ops.curl_(ip);
  if (!position.ok()) {
    log::Printf(msg::kGeoLookupFailed, position.error().text());
    return;
  }
  log::Printf(msg::kOnlineAnswer, ip, *position);
  if (!IsDomestic(*position)) {
    // AddIPSet logs its own failure; the pass goes on as after an add.
    static_cast<void>(ops.AddIPSet(ops.current_set->IPSET_NAME(), ip));
    return;
  }
  log::Printf(msg::kOnlineDomestic, ip);
  ops.MarkProcessed(ip);
  if (Error err = ops.saveMapToFile(store_msg::kCnFile)) {
    log::Printf(store_msg::kLiveSaveFailed, err.text());
  }
}

// Called with the queue lock held.
void HandleAddress(const DecisionOps& ops, const std::string& ip) {
  const std::string region = ops.lokaset(ip);
  // Before the processed test, so that the host's own public address is in the
  // store by the time it is looked for.
  ops.WriteLocalAddr();
  if (ops.IsProcessed(ip)) {
    log::Printf(msg::kProcessedSkip, ip);
    return;
  }
  Decide(ops, ip, region);
}

void LogStatus(const DecisionOps& ops, size_t queue_len) {
  const std::string name = ops.current_set->IPSET_NAME();
  const ipset::Count count = ops.NumIPSet(name);
  const int64_t members = count.err ? 0 : count.numEntries;
  const StoreListing store = ops.ListForStatus();
  log::Printf(msg::kStatusLine, queue_len, name, members, store.text, store.size);
}

}  // namespace

bool IsDomestic(const std::string& text) {
  return text.find(msg::kChina) != std::string::npos ||
         text.find(msg::kPrivateNetwork) != std::string::npos;
}

void DecisionPass(const DecisionOps& ops) {
  size_t queue_len = 0;
  {
    std::lock_guard<std::mutex> queue_lock(*ops.queue_mutex);
    if (std::optional<std::string> ip = ops.QueueFront()) {
      HandleAddress(ops, *ip);
      ops.QueueRemoveFront();
    }
    queue_len = ops.QueueLen();
  }
  // The member count runs with neither lock held; the store lock is taken
  // inside ListForStatus alone.
  LogStatus(ops, queue_len);
}

void RunDecisionLoop(std::stop_token stop, const DecisionOps& ops) {
  do {
    DecisionPass(ops);
  } while (ops.Sleep(stop, kPassPeriod));
}

}  // namespace vandril::engine
