#pragma once
// The packet decoder: finds the outermost IPv4 header of a captured frame from
// the capture handle's link type, and makes the decoded packet the packet loop
// works on (a private copy of the bytes with their capture information).

#include <cstdint>
#include <optional>
#include <span>

#include "cap/packet.h"

struct pcap_pkthdr;

namespace vandril::cap {

/// The outermost IPv4 header of `frame` read by `link_type` (a DLT_ value), or none
/// when the frame carries no IPv4, its link type is unknown, or the header is cut
/// (fewer than IHL*4 bytes captured) or malformed (version not 4, IHL below 5,
/// total length below IHL*4).
/// Understands Ethernet with any stack of 802.1Q/802.1ad tags, Linux cooked
/// capture v1 and v2, raw IP and BSD null/loopback in both byte orders.
std::optional<Ipv4Layer> FindIpv4Layer(int link_type, std::span<const uint8_t> frame);

/// Copies a frame out of libpcap's buffer and decodes it by `link_type`.
Packet DecodePacket(int link_type, const pcap_pkthdr& header, const uint8_t* bytes);

}  // namespace vandril::cap
