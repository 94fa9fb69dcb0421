#include "cap/packet_decoder.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstddef>

namespace vandril::cap {
namespace {

// LINKTYPE_RAW, the value capture files carry for raw IP; libpcap hands it back
// as DLT_RAW for live handles but as it stands for some files.
constexpr int kLinktypeRaw = 101;

constexpr uint16_t kEthertypeIpv4 = 0x0800;
constexpr uint16_t kEthertypeVlan = 0x8100;    // IEEE 802.1Q
constexpr uint16_t kEthertypeQinQ = 0x88a8;    // IEEE 802.1ad service tag
constexpr uint16_t kEthertypeQinQOld = 0x9100;  // pre-standard stacked tag

constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
constexpr size_t kSllHeader = 16;   // protocol at offset 14
constexpr size_t kSll2Header = 20;  // protocol at offset 0
constexpr size_t kNullHeader = 4;   // address family, in the capturing host's order
constexpr size_t kIpv4MinHeader = 20;

// Frames have no room for more tags than this; the bound only guards the loop.
constexpr int kMaxTags = 8;

uint16_t Be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// A header counts only when all of it was captured and its total length (RFC 791)
// covers at least the header itself; the total length may exceed what was
// captured, as it does for every frame cut by the snap length.
std::optional<Ipv4Layer> Ipv4At(std::span<const uint8_t> frame, size_t offset) {
  if (offset > frame.size() || frame.size() - offset < kIpv4MinHeader) {
    return std::nullopt;
  }
  const uint8_t first = frame[offset];
  const size_t header_length = size_t{4} * (first & 0x0f);
  if ((first >> 4) != 4 || header_length < kIpv4MinHeader ||
      frame.size() - offset < header_length || Be16(frame, offset + 2) < header_length) {
    return std::nullopt;
  }
  Ipv4Layer layer;
  layer.offset = offset;
  std::copy_n(frame.begin() + static_cast<ptrdiff_t>(offset + 12), 4, layer.source.begin());
  std::copy_n(frame.begin() + static_cast<ptrdiff_t>(offset + 16), 4, layer.destination.begin());
  return layer;
}

// `type_at` is where an EtherType stands; tags after it are skipped.
std::optional<Ipv4Layer> AfterEthertype(std::span<const uint8_t> frame, size_t type_at) {
  for (int tags = 0; tags <= kMaxTags; ++tags) {
    if (frame.size() < type_at + 2) {
      return std::nullopt;
    }
    const uint16_t type = Be16(frame, type_at);
    if (type == kEthertypeIpv4) {
      return Ipv4At(frame, type_at + 2);
    }
    if (type != kEthertypeVlan && type != kEthertypeQinQ && type != kEthertypeQinQOld) {
      return std::nullopt;
    }
    type_at += kVlanTag;  // TCI, then the inner EtherType
  }
  return std::nullopt;
}

std::optional<Ipv4Layer> NullLoopback(std::span<const uint8_t> frame) {
  if (frame.size() < kNullHeader) {
    return std::nullopt;
  }
  // AF_INET is 2 on every system that writes these headers; the word is in the
  // capturing host's order for DLT_NULL and in network order for DLT_LOOP, and
  // files travel, so both orders are accepted for both.
  const uint32_t le = frame[0] | (frame[1] << 8) | (frame[2] << 16) | (uint32_t{frame[3]} << 24);
  const uint32_t be = (uint32_t{frame[0]} << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
  if (le != 2 && be != 2) {
    return std::nullopt;
  }
  return Ipv4At(frame, kNullHeader);
}

}  // namespace

std::optional<Ipv4Layer> FindIpv4Layer(int link_type, std::span<const uint8_t> frame) {
  switch (link_type) {
    case DLT_EN10MB:
      return AfterEthertype(frame, kEthernetHeader - 2);
    case DLT_LINUX_SLL:
      return AfterEthertype(frame, kSllHeader - 2);
    case DLT_LINUX_SLL2:
      if (frame.size() < kSll2Header) {
        return std::nullopt;
      }
      if (Be16(frame, 0) != kEthertypeIpv4) {
        return std::nullopt;
      }
      return Ipv4At(frame, kSll2Header);
    case DLT_RAW:
    case kLinktypeRaw:
    case DLT_IPV4:
      return Ipv4At(frame, 0);
    case DLT_NULL:
    case DLT_LOOP:
      return NullLoopback(frame);
    default:
      return std::nullopt;
  }
}

Packet DecodePacket(int link_type, const pcap_pkthdr& header, const uint8_t* bytes) {
  Packet packet;
  packet.info.seconds = header.ts.tv_sec;
  packet.info.microseconds = static_cast<uint32_t>(header.ts.tv_usec);
  packet.info.captured_length = header.caplen;
  packet.info.wire_length = header.len;
  packet.data.assign(bytes, bytes + header.caplen);
  packet.ipv4 = FindIpv4Layer(link_type, packet.data);
  return packet;
}

}  // namespace vandril::cap
