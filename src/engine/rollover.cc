#include "engine/rollover.h"

#include "engine/engine_messages.h"
#include "platform/log.h"

namespace vandril::engine {

void SetRollover::Check() {
  const int64_t number = set_.IPSET_NUMBER();
  const std::string name = set_.IPSET_NAME();
  // A failed count is 0 (NumIPSet has logged it): nothing rolls over.
  const ipset::Count count = ops_.NumIPSet(name);
  const int64_t ipset_len = count.err ? 0 : count.numEntries;
  if (ipset_len < kSetFullCount) {
    if (!count.err) {
      limit_reported_ = false;
    }
    return;
  }
  if (number + 1 >= MAX_IPSET_NAME) {
    // Moving past root11 would put addresses into sets that no drop rule
    // matches: the status line would name a set while nothing is blocked.
    // The last covered set stays current and its adds fail visibly.
    if (!limit_reported_) {
      log::Printf(msg::kSetFull, name, ipset_len);
      log::Printf(msg::kSetLimit, MAX_IPSET_NAME);
      limit_reported_ = true;
    }
    return;
  }
  log::Printf(msg::kSetFull, name, ipset_len);
  set_.MoveTo(number + 1);
  const std::string next = set_.IPSET_NAME();
  if (ops_.Is_Name_Ipset(next) == 1) {
    // createIPSet logs its own failure; the name stays current either way.
    static_cast<void>(ops_.createIPSet(next));
  }
}

void SetRollover::Run(std::stop_token stop) {
  do {
    Check();
  } while (ops_.Sleep(stop, kRolloverPeriod));
}

}  // namespace vandril::engine
