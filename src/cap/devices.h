#pragma once
// The capture device listing of -l: the devices libpcap can open, each with its
// IPv4 and IPv6 addresses, printed on standard output.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

struct sockaddr;

namespace vandril::cap {

/// An IPv4 (4 bytes) or IPv6 (16 bytes) value of an address record.
using AddrBytes = std::vector<uint8_t>;

struct AddressRecord {
  AddrBytes ip;                        // never empty
  std::optional<AddrBytes> netmask;    // none: neither IPv4 nor IPv6
  std::optional<AddrBytes> broadaddr;  // none: libpcap gave none
  std::optional<AddrBytes> p2p;
};

struct Device {
  std::string name;
  std::string description;  // empty when libpcap gives none
  std::vector<AddressRecord> addresses;
};

/// The devices libpcap lists, in its order; the error is libpcap's text alone.
Result<std::vector<Device>> ListDevices();

/// The bytes of an IPv4 or IPv6 socket address, none for any other family or nullptr.
std::optional<AddrBytes> SockaddrBytes(const sockaddr* sa);

/// An address in dotted decimal (IPv4, IPv4-mapped IPv6) or RFC 5952 form; "<nil>" for none.
std::string AddressText(const std::optional<AddrBytes>& addr);

/// The records in "%+v" form: "[{IP:... Netmask:... Broadaddr:... P2P:...} ...]".
std::string AddressRecordsText(const std::vector<AddressRecord>& records);

/// The whole listing: the heading line, then one block per device.
std::string DeviceListing(const std::vector<Device>& devices);

/// Prints the listing on standard output; a failure to list is a fatal log line.
void printAvailableInterfaces();

}  // namespace vandril::cap
