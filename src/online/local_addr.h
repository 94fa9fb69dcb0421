#pragma once
// The public-address probe: the address under which the host is seen from
// outside, as a plain-text echo endpoint over HTTPS answers it.

#include <string>

namespace vandril::online {

/// The host's public address from the echo endpoint (PUBLIC_ADDR_URL), less trailing
/// line feeds, or "NULL" when the request or the read failed; prints its line on
/// standard output ("%s %d\n", or the failure). Never logs; keeps no state.
std::string GetLocalIpv4Addr();

}  // namespace vandril::online
