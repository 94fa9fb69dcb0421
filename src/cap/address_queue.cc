#include "cap/address_queue.h"

#include <cstdio>
#include <cstring>

#include "cap/messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/term.h"

namespace vandril::cap {

uint32_t AddressQueue::Key(const Ipv4& ip) {
  uint32_t v = 0;
  std::memcpy(&v, ip.data(), sizeof v);
  return v;
}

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

void AddressQueue::PushBack(const Ipv4& ip) {
  if (isIPInList(ip)) {
    return;
  }
  list_.push_back(ip);
  index_.Insert(Key(ip));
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

void printPacketInfo(const Packet& packet) {
  const Ipv4Layer* layer = packet.IPv4();
  if (layer == nullptr) {
    return;
  }
  AddressQueue& queue = IpList();
  std::lock_guard<std::mutex> hold(queue.IpMutex());
  if (queue.isIPInList(layer->source)) {
    return;
  }
  queue.PushBack(layer->source);
  log::Print(Sprintf(msg::kAddedSourceIp, term::kRed, IpText(layer->source).c_str(), term::kReset));
}

}  // namespace vandril::cap
