#include "cap/address_queue.h"

#include <cstdio>
#include <cstring>

#include "cap/messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/term.h"

namespace vandril::cap {
namespace {

// The index key of an address: its four bytes as one word, in memory order.
uint32_t Key(const Ipv4& ip) {
  uint32_t v = 0;
  std::memcpy(&v, ip.data(), sizeof v);
  return v;
}

}  // namespace

size_t AddressQueue::Len() const { return list_.size(); }

std::optional<Ipv4> AddressQueue::Front() const {
  if (list_.empty()) {
    return std::nullopt;
  }
  return list_.front();
}

void AddressQueue::RemoveFront() {
  if (list_.empty()) {
    return;
  }
  index_.Erase(Key(list_.front()));
  list_.pop_front();
}

bool AddressQueue::isIPInList(const Ipv4& ip) const { return index_.Contains(Key(ip)); }

bool AddressQueue::PushBack(const Ipv4& ip) {
  // Full: a new source is dropped, and one that waits already adds nothing anyway.
  if (list_.size() >= capacity_ || !index_.Insert(Key(ip))) {
    return false;
  }
  list_.push_back(ip);
  return true;
}

AddressQueue& IpList() {
  // Leaked on purpose: the process ends with _Exit while the packet loop may still
  // hold the lock, so the queue must never be destroyed.
  static AddressQueue* const queue = new AddressQueue();
  return *queue;
}

std::string IpText(const Ipv4& ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

void printPacketInfo(const Packet& packet) { printPacketInfo(IpList(), packet); }

void printPacketInfo(AddressQueue& queue, const Packet& packet) {
  const Ipv4Layer* layer = packet.IPv4();
  if (layer == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> hold(queue.IpMutex());
  // The duplicate test and the append in one probe of the index.
  if (!queue.PushBack(layer->source)) {
    return;
  }
  log::Print(Sprintf(msg::kAddedSourceIp, term::kRed, IpText(layer->source), term::kReset));
}

}  // namespace vandril::cap
