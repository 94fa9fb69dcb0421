#pragma once
// The geolocation client: asks the online service where one address lies and
// appends every status-200 answer's body to the answer log "response.json".

#include <chrono>
#include <string>
#include <string_view>

#include "online/answer.h"
#include "platform/error.h"

namespace vandril::online {

struct Answer {
  std::string position;  // continent followed directly by country
  Error err;
};

/// True for an IPv4 address in dotted-decimal form (no leading zeros) or an IPv6
/// address in text form (RFC 4291 section 2.2), without brackets or zone.
bool isValidIP(std::string_view ip);

/// Appends `data` to `filename` with one write (creating it 0600), then fsyncs when
/// `syncToDisk`. Errors: "filename cannot be empty", "failed to open file %q: %w",
/// "failed to write to file %q: %w", "failed to sync data to disk for file %q: %w".
Error SaveBytesToFile(std::string_view data, const std::string& filename, bool syncToDisk);

/// The time-out of every exchange of this unit and of GetLocalIpv4Addr.
inline constexpr std::chrono::milliseconds kExchangeTimeout{10000};

/// The geolocation lookup of one address (one exchange of `timeout`), answers
/// appended to "response.json". Logs each failure on the logger (an answer that does
/// not decode prints its line on standard output instead) and returns an error of the
/// same text, with no cause reachable. Never logs or prints the Cookie.
Answer curl_(const std::string& IP_ADDR, std::chrono::milliseconds timeout = kExchangeTimeout);

}  // namespace vandril::online
