#include "cap/address_index.h"

namespace vandril::cap {
namespace {

constexpr size_t kMinCapacity = 64;

}  // namespace

// Fibonacci hashing: the top bits of key * 2^64/phi spread neighbouring
// addresses (one subnet's hosts) over the whole table.
size_t AddressIndex::Home(uint32_t key) const {
  return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ULL) >> shift_);
}

size_t AddressIndex::Find(uint32_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  while (slots_[i] != 0 && slots_[i] != key) {
    i = (i + 1) & mask;
  }
  return i;
}

bool AddressIndex::Contains(uint32_t key) const {
  if (key == 0) {
    return has_zero_;
  }
  return !slots_.empty() && slots_[Find(key)] == key;
}

bool AddressIndex::Insert(uint32_t key) {
  if (key == 0) {
    if (has_zero_) {
      return false;
    }
    has_zero_ = true;
    ++size_;
    return true;
  }
  // At most half full, so runs stay short.
  if (slots_.empty() || 2 * (size_ + 1) > slots_.size()) {
    Resize(slots_.empty() ? kMinCapacity : 2 * slots_.size());
  }
  const size_t i = Find(key);
  if (slots_[i] != 0) {
    return false;
  }
  slots_[i] = key;
  ++size_;
  return true;
}

void AddressIndex::Erase(uint32_t key) {
  if (key == 0) {
    size_ -= has_zero_ ? 1 : 0;
    has_zero_ = false;
    return;
  }
  if (slots_.empty()) {
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t hole = Find(key);
  if (slots_[hole] == 0) {
    return;
  }
  // Backward-shift deletion: move later members of the run into the hole
  // unless that would put them before their home slot.
  for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j]);
    const bool home_in_gap = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!home_in_gap) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
  --size_;
  // Give memory back after a burst has drained; the gap to the growth point
  // keeps a queue that hovers at one size from resizing back and forth.
  if (slots_.size() > kMinCapacity && 8 * size_ < slots_.size()) {
    Resize(slots_.size() / 2);
  }
}

void AddressIndex::Resize(size_t capacity) {
  std::vector<uint32_t> old;
  old.swap(slots_);
  slots_.assign(capacity, 0);
  shift_ = 64 - __builtin_ctzll(capacity);
  for (uint32_t key : old) {
    if (key != 0) {
      slots_[Find(key)] = key;
    }
  }
}

}  // namespace vandril::cap
