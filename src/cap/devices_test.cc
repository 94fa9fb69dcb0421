/*
 * Checks the text forms of network addresses and of the device list against exact strings. Address
 * bytes are first rendered on their own, then read out of socket address structures, and at last
 * printed inside whole device blocks. The later tests therefore lean on the rendering that the
 * first one pins down.
 */
#include "cap/devices.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/if_packet.h>

#include <string>

#include <gtest/gtest.h>

#include "cap/messages.h"
#include "platform/format.h"

namespace vandril::cap {
namespace {

// Splits each group high byte first, so 0xdb8 becomes 0x0d, 0xb8. The number of groups is not
// checked; a full address needs eight.
AddrBytes V6(std::initializer_list<uint16_t> groups) {
  AddrBytes b;
  for (uint16_t g : groups) {
    b.push_back(static_cast<uint8_t>(g >> 8));
    b.push_back(static_cast<uint8_t>(g));
  }
  return b;
}

TEST(AddressText, DottedOrRfc5952) {
  struct Case {
    std::string name;
    std::optional<AddrBytes> addr;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4", AddrBytes{192, 0, 2, 10}, "192.0.2.10"},
      {"absent", std::nullopt, "<nil>"},
      {"documentation", V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10}), "2001:db8::10"},
      {"single zero group stays", V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {"longest run wins", V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {"first of equal runs", V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {"trailing run", V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
      {"unspecified", V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {"loopback", V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {"lower-case, no leading zeros", V6({0xfe80, 0, 0, 0, 0x00ab, 0xCDEF, 0x0001, 0x0a0b}),
       "fe80::ab:cdef:1:a0b"},
      {"IPv4-mapped", V6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "192.0.2.1"},
      {"IPv4-compatible is not mixed", V6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "::c000:201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddressText(c.addr), c.want);
  }
}

TEST(SockaddrBytes, OnlyIpv4AndIpv6) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // htonl lays the bytes out in memory as 192, 0, 2, 1 whatever the host's byte order.
  in.sin_addr.s_addr = htonl(0xc0000201);
  EXPECT_EQ(SockaddrBytes(reinterpret_cast<sockaddr*>(&in)), (AddrBytes{192, 0, 2, 1}));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr.s6_addr[15] = 1;
  EXPECT_EQ(AddressText(SockaddrBytes(reinterpret_cast<sockaddr*>(&in6))), "::1");
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  EXPECT_EQ(SockaddrBytes(reinterpret_cast<sockaddr*>(&ll)), std::nullopt);
  EXPECT_EQ(SockaddrBytes(nullptr), std::nullopt);
}

TEST(DeviceListing, BlocksInLibpcapOrder) {
  const AddressRecord v4{{192, 0, 2, 10}, AddrBytes{255, 255, 255, 0}, AddrBytes{192, 0, 2, 255},
                         std::nullopt};
  // This mask is eight bytes of 0xff and eight of zero, printed as 32 hexadecimal digits without
  // the colons an address gets.
  const AddressRecord v6{V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10}),
                         V6({0xffff, 0xffff, 0xffff, 0xffff, 0, 0, 0, 0}), std::nullopt, std::nullopt};
  const AddressRecord p2p{{198, 51, 100, 1}, std::nullopt, std::nullopt, AddrBytes{198, 51, 100, 2}};
  struct Case {
    std::string name;
    std::vector<Device> devices;
    std::string want;
  };
  const std::string heading = msg::kInterfacesHeading;
  // The first case spells the heading out instead of using the constant, so a change to the
  // message text fails here.
  const Case cases[] = {
      {"no devices", {}, "可用的网络接口:\n"},
      {"IPv4 and IPv6",
       {{"veth0", "", {v4, v6}}},
       heading + "名称: veth0\n描述: \n地址: [{IP:192.0.2.10 Netmask:ffffff00 Broadaddr:192.0.2.255 "
                 "P2P:<nil>} {IP:2001:db8::10 Netmask:ffffffffffffffff0000000000000000 "
                 "Broadaddr:<nil> P2P:<nil>}]\n\n"},
      {"no addresses, two devices",
       {{"any", "Pseudo-device", {}}, {"tun0", "", {p2p}}},
       heading + "名称: any\n描述: Pseudo-device\n地址: []\n\n" +
           "名称: tun0\n描述: \n地址: [{IP:198.51.100.1 Netmask:<nil> Broadaddr:<nil> "
           "P2P:198.51.100.2}]\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceListing(c.devices), c.want);
  }
}

}  // namespace
}  // namespace vandril::cap
