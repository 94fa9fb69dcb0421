#pragma once
// The roll-over task: every 7 seconds it counts the current set and, once the
// set holds 65534 members or more, moves the run on to the next set, creating it
// when it is missing. It never leaves the sets that the drop rules cover.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "engine/current_set.h"
#include "ipset/ipset.h"
#include "platform/error.h"

namespace vandril::engine {

/// The member count at which a set counts as full (a hash:ip set made with the
/// tool's defaults takes at most 65536).
inline constexpr int64_t kSetFullCount = 65534;
/// The time between two checks.
inline constexpr std::chrono::milliseconds kRolloverPeriod{7000};

/// What the roll-over calls; production binds the ipset operations.
struct RolloverOps {
  std::function<ipset::Count(const std::string& set_name)> NumIPSet;
  std::function<int(const std::string& set_name)> Is_Name_Ipset;
  std::function<Error(const std::string& set_name)> createIPSet;
  /// Sleeps `period`; false when `stop` was requested first.
  std::function<bool(std::stop_token stop, std::chrono::milliseconds period)> Sleep;
};

/// The roll-over over one current set. Used by one task only.
class SetRollover {
 public:
  SetRollover(CurrentSet& set, RolloverOps ops) : set_(set), ops_(std::move(ops)) {}

  /// One check. A full set below root11 logs the full line and moves the current
  /// set on by one, creating the new set when its existence test gives 1. A full
  /// root11 stays current: the full line and the limit line are logged once each
  /// time it is found full after it was not, and further adds fail in AddIPSet.
  void Check();
  /// A check at once, then one after every period, until `stop` is requested.
  void Run(std::stop_token stop);

 private:
  CurrentSet& set_;
  RolloverOps ops_;
  bool limit_reported_ = false;
};

/// The production roll-over task on Current() with the real ipset operations.
void RunSetRollover(std::stop_token stop);

}  // namespace vandril::engine
