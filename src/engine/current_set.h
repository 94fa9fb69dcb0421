#pragma once
// The current set: the ipset set into which the engine adds the addresses it
// blocks (IPSET_NAME, "root<IPSET_NUMBER>"), shared by the start of the run, the
// roll-over task (its only writer once the tasks run) and the decision loop.

#include <cstdint>
#include <mutex>
#include <string>

namespace vandril::engine {

/// The number of sets that the drop rules of `-s start` cover: root0 to root11.
inline constexpr int64_t MAX_IPSET_NAME = 12;

/// The name of the set with `number`: "root<number>".
std::string SetName(int64_t number);

/// IPSET_NUMBER and IPSET_NAME behind one lock, so that a reader always gets a
/// whole name and the number that belongs to it.
class CurrentSet {
 public:
  /// Makes the set of `number` current (number and name together).
  void MoveTo(int64_t number);
  /// IPSET_NAME: the current set's name; "" until the run names a set.
  std::string IPSET_NAME() const;
  /// IPSET_NUMBER: the current set's number (0 until the run names a set).
  int64_t IPSET_NUMBER() const;

 private:
  mutable std::mutex mu_;
  int64_t number_ = 0;  // Guarded by mu_.
  std::string name_;    // Guarded by mu_.
};

/// The process-wide current set: created on first use, never destroyed.
CurrentSet& Current();

}  // namespace vandril::engine
