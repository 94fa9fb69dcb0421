#pragma once
// Builders for the captured frames the capture tests feed the decoder: link-layer
// headers of each kind the decoder knows, around a minimal IPv4 or IPv6 header.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cap/packet.h"

namespace vandril::cap::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

/// A 20-byte IPv4 header (TCP, no options) from `src` to `dst`; `first` is the
/// version/IHL byte, 0x45 for a well-formed one, and `total` the total length.
inline Bytes Ipv4Header(Ipv4 src, Ipv4 dst, uint8_t first = 0x45, uint16_t total = 40) {
  Bytes h = {first, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0x40, 0, 64, 6, 0, 0};
  h.insert(h.end(), src.begin(), src.end());
  h.insert(h.end(), dst.begin(), dst.end());
  return h;
}

/// A 40-byte IPv6 header from 2001:db8::1 to 2001:db8::2.
inline Bytes Ipv6Header() {
  Bytes h = {0x60, 0, 0, 0, 0, 0, 6, 64};
  for (int end : {1, 2}) {
    Bytes a = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(end)};
    h.insert(h.end(), a.begin(), a.end());
  }
  return h;
}

/// A 28-byte ARP request body.
inline Bytes ArpBody() { return Bytes(28, 0x01); }

inline Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

/// Destination and source MACs, no EtherType (tags or the type follow).
inline Bytes EthernetMacs() {
  return {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
}

/// An Ethernet frame with `ethertype` and `payload`.
inline Bytes Ethernet(uint16_t ethertype, const Bytes& payload) {
  return Cat({EthernetMacs(), Be16(ethertype), payload});
}

/// A VLAN tag: its TPID and a TCI of VLAN `vid`.
inline Bytes Tag(uint16_t tpid, uint16_t vid) { return Cat({Be16(tpid), Be16(vid)}); }

/// Linux cooked capture v1: packet type, ARPHRD_ETHER, address length 6, address, protocol.
inline Bytes Sll(uint16_t protocol, const Bytes& payload) {
  return Cat({Bytes{0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0}, Be16(protocol), payload});
}

/// Linux cooked capture v2: protocol, reserved, interface index, ARPHRD_ETHER,
/// packet type, address length, address.
inline Bytes Sll2(uint16_t protocol, const Bytes& payload) {
  return Cat({Be16(protocol), Bytes{0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0},
              payload});
}

/// A BSD null/loopback header holding `family` little-endian (`little`) or big-endian.
inline Bytes NullHeader(uint32_t family, bool little) {
  Bytes h(4);
  for (int i = 0; i < 4; ++i) {
    h[little ? i : 3 - i] = static_cast<uint8_t>(family >> (8 * i));
  }
  return h;
}

}  // namespace vandril::cap::testing
