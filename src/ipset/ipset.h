#pragma once
// Set and rule operations: the system's only way into the kernel's packet
// filter, through the `ipset` and `iptables` tools. No state, no lock; every
// call starts its program(s), waits for them and turns the end into a result.
// Set names and addresses that would go into a shell text are checked first; a
// refused one starts nothing (an error in place of the run error, or -1).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vandril::ipset {

/// ipset create SET hash:ip. Logs and returns the bare run error on failure.
Error createIPSet(const std::string& setName);
/// ipset add SET IP. Logs and returns the bare run error on failure.
Error AddIPSet(const std::string& setName, const std::string& ip);

struct Count {
  int64_t numEntries = 0;  // 0 whenever err is set
  Error err;
};
/// The member count of a set through the counting pipeline; logs its failures.
Count NumIPSet(const std::string& setName);

/// The existence test: 0 exists, 1 missing, another exit status, or -1.
int Is_Name_Ipset(const std::string& setName);
/// The membership test over every set, address found as a whole: 0 listed,
/// otherwise grep's status, or -1 (also for an address that is not dotted decimal).
int Is_Ip_Ipset(const std::string& ip);

/// Appends / deletes the TCP DROP rule of a set in INPUT; bare run error.
Error iptables_add(const std::string& setName);
Error iptables_del(const std::string& setName);
/// Prints every chain of the filter table on standard output; logs failures.
Error iptables_list();

/// Parses an optional sign and decimal digits, nothing else, within int64.
/// Errors quote the text: "parsing \"x\": invalid syntax" or "...: value out of range".
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace vandril::ipset
