/*
 * Checks where the decoder finds the outermost IPv4 header in a frame, and that a decoded packet
 * stands apart from the buffer it came from. A table pairs link types and frames, built by shared
 * helpers around one common header, with the expected header offset or none. Two further tests
 * cover a nested IPv4 header and the copying of bytes and capture information, which runs the same
 * header search on the copy.
 */
#include "cap/packet_decoder.h"

#include <pcap/pcap.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cap/frames.h"

namespace vandril::cap {
namespace {

using testing::ArpBody;
using testing::Bytes;
using testing::Cat;
using testing::Ethernet;
using testing::Ipv4Header;
using testing::Ipv6Header;
using testing::NullHeader;
using testing::Sll;
using testing::Sll2;
using testing::Tag;

// The three addresses differ from one another, so swapping source and destination, or reading the
// inner header instead of the outer one, shows up as a mismatch.
constexpr Ipv4 kSrc = {192, 0, 2, 7};
constexpr Ipv4 kDst = {198, 51, 100, 9};
constexpr Ipv4 kInnerSrc = {203, 0, 113, 5};

// Exactly 20 bytes, the smallest valid header, so dropping a single byte is enough to make it too
// short.
const Bytes kIp = Ipv4Header(kSrc, kDst);

TEST(FindIpv4Layer, FramesOfEachLinkType) {
  struct Case {
    std::string name;
    int link_type;
    Bytes frame;
    std::optional<size_t> want_offset;  // none: no IPv4 layer
  };
  // Offsets follow from the link header plus four bytes for each tag: 14 for plain Ethernet, 18
  // and 22 with one and two tags, and 16 + 4 = 20 for tagged SLL. The length cases separate two
  // limits. IHL 15 means 60 header bytes, so 40 captured bytes are refused; IHL 6 means 24, so a
  // total length of 23 is refused although all 24 were captured. A total length of 1500 over 20
  // captured bytes still passes, because it is never compared with the capture.
  const Case cases[] = {
      {"ethernet", DLT_EN10MB, Ethernet(0x0800, kIp), 14},
      {"802.1Q", DLT_EN10MB, Cat({testing::EthernetMacs(), Tag(0x8100, 5), testing::Be16(0x0800), kIp}), 18},
      {"802.1ad over 802.1Q",
       DLT_EN10MB,
       Cat({testing::EthernetMacs(), Tag(0x88a8, 100), Tag(0x8100, 5), testing::Be16(0x0800), kIp}),
       22},
      {"tag without a payload", DLT_EN10MB, Cat({testing::EthernetMacs(), Tag(0x8100, 5)}), std::nullopt},
      {"ethernet IPv6", DLT_EN10MB, Ethernet(0x86dd, Ipv6Header()), std::nullopt},
      {"ethernet ARP", DLT_EN10MB, Ethernet(0x0806, ArpBody()), std::nullopt},
      {"ethernet header cut", DLT_EN10MB, Bytes(13, 0), std::nullopt},
      {"IPv4 cut at 19 bytes", DLT_EN10MB, Ethernet(0x0800, Bytes(kIp.begin(), kIp.end() - 1)),
       std::nullopt},
      {"IPv4 version 6 nibble", DLT_EN10MB, Ethernet(0x0800, Ipv4Header(kSrc, kDst, 0x65)),
       std::nullopt},
      {"IPv4 IHL 4", DLT_EN10MB, Ethernet(0x0800, Ipv4Header(kSrc, kDst, 0x44)), std::nullopt},
      // The header length (IHL*4) against the captured bytes and the total length.
      {"IPv4 IHL 15, 40 bytes captured", DLT_EN10MB,
       Ethernet(0x0800, Cat({Ipv4Header(kSrc, kDst, 0x4f), Bytes(20, 0)})), std::nullopt},
      {"IPv4 IHL 15, all 60 captured", DLT_EN10MB,
       Ethernet(0x0800, Cat({Ipv4Header(kSrc, kDst, 0x4f, 60), Bytes(40, 0)})), 14},
      {"IPv4 IHL 6, 23 bytes captured", DLT_EN10MB,
       Ethernet(0x0800, Cat({Ipv4Header(kSrc, kDst, 0x46, 24), Bytes(3, 0)})), std::nullopt},
      {"IPv4 total length 4", DLT_EN10MB, Ethernet(0x0800, Ipv4Header(kSrc, kDst, 0x45, 4)),
       std::nullopt},
      {"IPv4 total length 19", DLT_EN10MB, Ethernet(0x0800, Ipv4Header(kSrc, kDst, 0x45, 19)),
       std::nullopt},
      {"IPv4 total length 20, no payload", DLT_EN10MB,
       Ethernet(0x0800, Ipv4Header(kSrc, kDst, 0x45, 20)), 14},
      {"IPv4 IHL 6, total length 23", DLT_EN10MB,
       Ethernet(0x0800, Cat({Ipv4Header(kSrc, kDst, 0x46, 23), Bytes(4, 0)})), std::nullopt},
      {"IPv4 cut by the snap length", DLT_EN10MB,
       Ethernet(0x0800, Ipv4Header(kSrc, kDst, 0x45, 1500)), 14},
      {"raw IPv4 total length 0", DLT_RAW, Ipv4Header(kSrc, kDst, 0x45, 0), std::nullopt},
      {"SLL", DLT_LINUX_SLL, Sll(0x0800, kIp), 16},
      {"SLL IPv6", DLT_LINUX_SLL, Sll(0x86dd, Ipv6Header()), std::nullopt},
      {"SLL tagged", DLT_LINUX_SLL, Cat({Sll(0x8100, {}), testing::Be16(5), testing::Be16(0x0800), kIp}), 20},
      {"SLL2", DLT_LINUX_SLL2, Sll2(0x0800, kIp), 20},
      {"SLL2 ARP", DLT_LINUX_SLL2, Sll2(0x0806, ArpBody()), std::nullopt},
      {"SLL2 header cut", DLT_LINUX_SLL2, Bytes(19, 0), std::nullopt},
      {"raw", DLT_RAW, kIp, 0},
      {"raw IPv6", DLT_RAW, Ipv6Header(), std::nullopt},
      {"LINKTYPE_RAW", 101, kIp, 0},
      {"DLT_IPV4", DLT_IPV4, kIp, 0},
      {"null little-endian", DLT_NULL, Cat({NullHeader(2, true), kIp}), 4},
      {"null big-endian", DLT_NULL, Cat({NullHeader(2, false), kIp}), 4},
      {"loop big-endian", DLT_LOOP, Cat({NullHeader(2, false), kIp}), 4},
      {"loop little-endian", DLT_LOOP, Cat({NullHeader(2, true), kIp}), 4},
      {"null IPv6 (BSD AF_INET6 30)", DLT_NULL, Cat({NullHeader(30, true), Ipv6Header()}),
       std::nullopt},
      {"null header cut", DLT_NULL, Bytes(3, 2), std::nullopt},
      {"unknown link type", DLT_IEEE802_11, Ethernet(0x0800, kIp), std::nullopt},
      {"empty frame", DLT_EN10MB, Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Ipv4Layer> got = FindIpv4Layer(c.link_type, c.frame);
    // This must be an ASSERT: it returns before an empty want_offset could be dereferenced below.
    // A mismatch therefore also ends the run for the remaining cases, and the trace names the one
    // that failed.
    ASSERT_EQ(got.has_value(), c.want_offset.has_value());
    if (got) {
      EXPECT_EQ(got->offset, *c.want_offset);
      EXPECT_EQ(got->source, kSrc);
      EXPECT_EQ(got->destination, kDst);
    }
  }
}

TEST(FindIpv4Layer, OutermostHeaderOfIpInIp) {
  // IPv4 carrying IPv4 (protocol 4): the source is that of the outer header.
  Bytes frame = Ethernet(0x0800, Cat({kIp, Ipv4Header(kInnerSrc, kDst)}));
  // The outer header is at offset 14 and the inner one at 34; the search returns at the first and
  // does not look into its payload.
  std::optional<Ipv4Layer> got = FindIpv4Layer(DLT_EN10MB, frame);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->source, kSrc);
}

TEST(DecodePacket, CopiesBytesAndCaptureInfo) {
  Bytes frame = Ethernet(0x0800, kIp);
  pcap_pkthdr header{};
  header.ts.tv_sec = 1700000000;
  header.ts.tv_usec = 123456;
  // caplen sets how many bytes are copied: 14 of Ethernet plus 20 of IPv4 make 34. The wire length
  // of 1500 is only recorded; copying by it would read far past the end of the frame.
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = 1500;
  Packet p = DecodePacket(DLT_EN10MB, header, frame.data());
  // Zeroing the source after decoding makes the checks below prove a copy: byte 12, the high byte
  // of the EtherType, would read 0 instead of 0x08 if the packet still pointed into the frame.
  frame.assign(frame.size(), 0);  // libpcap reuses its buffer
  EXPECT_EQ(p.info.seconds, 1700000000);
  EXPECT_EQ(p.info.microseconds, 123456u);
  EXPECT_EQ(p.info.captured_length, 34u);
  EXPECT_EQ(p.info.wire_length, 1500u);
  ASSERT_EQ(p.data.size(), 34u);
  EXPECT_EQ(p.data[12], 0x08);
  ASSERT_NE(p.IPv4(), nullptr);
  EXPECT_EQ(p.IPv4()->source, kSrc);
}

}  // namespace
}  // namespace vandril::cap
