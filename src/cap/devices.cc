/*
 * Copies libpcap's linked list of devices into plain structs and turns these into the text of the
 * listing. ListDevices collects the raw bytes through SockaddrBytes, and DeviceListing formats
 * them device by device. The address family is not kept: from then on the length alone, 4 or 16
 * bytes, tells AddressText which form to write.
 */
#include "cap/devices.h"

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include "cap/messages.h"
#include "platform/format.h"
#include "platform/log.h"

namespace vandril::cap {
namespace {

constexpr size_t kIpv6Groups = 8;

// Reads twelve bytes without a size check, so the caller must have made sure that `a` is an IPv6
// value.
bool IsIpv4Mapped(const AddrBytes& a) {
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) {
      return false;
    }
  }
  return a[10] == 0xff && a[11] == 0xff;
}

std::string Dotted(const uint8_t* b) { return Sprintf("%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

// RFC 5952 section 4: lower-case groups without leading zeros, the first longest
// run of two or more zero groups as "::".
std::string Ipv6Text(const AddrBytes& a) {
  uint16_t g[kIpv6Groups];
  for (size_t i = 0; i < kIpv6Groups; ++i) {
    // The high byte comes first, as on the wire: 0x20, 0x01 gives 0x2001.
    g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  }
  // kIpv6Groups stands for "no run". Starting the length at 1 means a single zero group is not
  // shortened.
  size_t best = kIpv6Groups;
  size_t best_len = 1;
  for (size_t i = 0; i < kIpv6Groups;) {
    size_t j = i;
    while (j < kIpv6Groups && g[j] == 0) {
      ++j;
    }
    // Strictly greater, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 has runs of two
    // at groups 2 and 5 and becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    // Steps over a non-zero group, or jumps to the end of the run just measured.
    i = (j == i) ? i + 1 : j;
  }
  std::string out;
  for (size_t i = 0; i < kIpv6Groups; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i skips the last group of the run.
      i += best_len - 1;
      continue;
    }
    // "::" already separates, so no colon follows it: for ::1 the run covers groups 0 to 6 and
    // only "1" is added.
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    out += Sprintf("%x", g[i]);
  }
  return out;
}

std::string NetmaskText(const std::optional<AddrBytes>& mask) {
  if (!mask) {
    return msg::kNil;
  }
  std::string out;
  for (uint8_t b : *mask) {
    out += Sprintf("%02x", b);
  }
  return out;
}

}  // namespace

std::optional<AddrBytes> SockaddrBytes(const sockaddr* sa) {
  if (sa == nullptr) {
    return std::nullopt;
  }
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    // A copy, so the result stays valid after libpcap's list is freed. The address is in network
    // order, which puts the first octet first.
    return AddrBytes(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return AddrBytes(b, b + 16);
  }
  return std::nullopt;
}

std::string AddressText(const std::optional<AddrBytes>& addr) {
  if (!addr) {
    return msg::kNil;
  }
  if (addr->size() == 4) {
    return Dotted(addr->data());
  }
  if (addr->size() == 16) {
    return IsIpv4Mapped(*addr) ? Dotted(addr->data() + 12) : Ipv6Text(*addr);
  }
  return msg::kNil;
}

std::string AddressRecordsText(const std::vector<AddressRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    const AddressRecord& r = records[i];
    if (i > 0) {
      out += ' ';
    }
    out += Sprintf("{IP:%s Netmask:%s Broadaddr:%s P2P:%s}", AddressText(r.ip),
                   NetmaskText(r.netmask), AddressText(r.broadaddr), AddressText(r.p2p));
  }
  out += ']';
  return out;
}

std::string DeviceListing(const std::vector<Device>& devices) {
  std::string out = msg::kInterfacesHeading;
  for (const Device& d : devices) {
    out += Sprintf(msg::kDeviceBlock, d.name, d.description, AddressRecordsText(d.addresses));
  }
  return out;
}

Result<std::vector<Device>> ListDevices() {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf) != 0) {
    return Error::New(errbuf);
  }
  std::vector<Device> devices;
  for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
    Device dev;
    // libpcap may leave these pointers null, and a std::string must not be built from a null
    // pointer.
    dev.name = d->name != nullptr ? d->name : "";
    dev.description = d->description != nullptr ? d->description : "";
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      std::optional<AddrBytes> ip = SockaddrBytes(a->addr);
      // Skips addresses of other families, such as link-layer ones, which keeps AddressRecord::ip
      // non-empty, and also records without a netmask. The device itself is listed even if no
      // address remains.
      if (!ip || a->netmask == nullptr) {
        continue;
      }
      // SockaddrBytes maps a null pointer to none, so a missing broadcast or peer address needs no
      // test here and prints as "<nil>".
      dev.addresses.push_back(AddressRecord{std::move(*ip), SockaddrBytes(a->netmask),
                                            SockaddrBytes(a->broadaddr),
                                            SockaddrBytes(a->dstaddr)});
    }
    devices.push_back(std::move(dev));
  }
  // Names, descriptions and addresses have all been copied by now, so nothing in `devices` points
  // into the freed list.
  pcap_freealldevs(all);
  return devices;
}

void printAvailableInterfaces() {
  Result<std::vector<Device>> devices = ListDevices();
  if (!devices.ok()) {
    log::Fatal(devices.error().text());
  }
  log::Out(DeviceListing(*devices));
}

}  // namespace vandril::cap
