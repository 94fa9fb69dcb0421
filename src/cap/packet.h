#pragma once
// A decoded packet: a private copy of the captured bytes, the capture information
// libpcap gave for it, and where its outermost IPv4 header stands, if it has one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vandril::cap {

/// An IPv4 address as its four bytes in network order, as in the header.
using Ipv4 = std::array<uint8_t, 4>;

/// The capture information of one frame (struct pcap_pkthdr, widened).
struct CaptureInfo {
  int64_t seconds = 0;        // since 1970-01-01 UTC
  uint32_t microseconds = 0;  // within that second
  uint32_t captured_length = 0;
  uint32_t wire_length = 0;
};

/// The outermost IPv4 header of a frame.
struct Ipv4Layer {
  size_t offset = 0;  // of the header's first byte within the frame
  Ipv4 source{};
  Ipv4 destination{};
};

struct Packet {
  CaptureInfo info;
  std::vector<uint8_t> data;        // the captured bytes
  std::optional<Ipv4Layer> ipv4;    // none: no (well-formed) IPv4 header found

  /// The outermost IPv4 layer, or nullptr when the frame carries none.
  const Ipv4Layer* IPv4() const { return ipv4 ? &*ipv4 : nullptr; }
};

}  // namespace vandril::cap
