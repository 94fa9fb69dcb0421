#pragma once
// The address queue's index: a set of IPv4 addresses (as 32-bit keys) in one flat
// open-addressing table, so that a lookup is one probe into a small array
// whatever the number of waiting addresses.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vandril::cap {

class AddressIndex {
 public:
  /// True when `key` is in the set.
  bool Contains(uint32_t key) const;
  /// Adds `key`; true when it was absent, false (and no change) when present.
  bool Insert(uint32_t key);
  /// Removes `key`; no-op when absent.
  void Erase(uint32_t key);
  /// The number of keys in the set.
  size_t size() const { return size_; }
  /// The table's slot count (for tests of growth and shrinking).
  size_t CapacityForTest() const { return slots_.size(); }

 private:
  size_t Home(uint32_t key) const;
  size_t Find(uint32_t key) const;  // the key's slot or the empty one that ends its run
  void Resize(size_t capacity);

  // Linear probing; slot value 0 marks an empty slot, so key 0 (0.0.0.0, a
  // source seen in DHCP) is kept beside the table.
  std::vector<uint32_t> slots_;
  int shift_ = 64;
  size_t size_ = 0;
  bool has_zero_ = false;
};

}  // namespace vandril::cap
