#pragma once
// The public-address probe the store records by default, bound in one small file so
// that the store's tests run without the online services.

#include <string>

namespace vandril::engine {

/// The host's public address from the echo service, or "NULL" when the request failed.
std::string ProbePublicAddr();

}  // namespace vandril::engine
