#pragma once
// The public-address probe: the address under which the host is seen from
// outside, as a plain-text echo endpoint over HTTPS answers it.

#include <chrono>
#include <cstddef>
#include <string>

#include "online/curl.h"

namespace vandril::online {

/// The most an echo answer may hold, as sent and once decoded: a public address in
/// text is at most 15 bytes, and every answer becomes a store key that each status
/// line and each save repeats.
inline constexpr size_t kMaxEchoBytes = 1024;

/// The host's public address from the echo endpoint (PUBLIC_ADDR_URL), less trailing
/// line feeds, or "NULL" when the request or the read failed (a longer answer than
/// kMaxEchoBytes included); prints its line on standard output ("%s %d\n", or the
/// failure). Never logs; keeps no state.
std::string GetLocalIpv4Addr(std::chrono::milliseconds timeout = kExchangeTimeout);

}  // namespace vandril::online
