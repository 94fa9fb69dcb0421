#pragma once
// The three settings of the online services, read from the environment:
// GEO_API_URL, GEO_API_COOKIE (a secret: it only ever goes into the Cookie
// field) and PUBLIC_ADDR_URL.

#include <string>

namespace vandril::online {

struct Settings {
  std::string GeoApiUrl;      // empty when GEO_API_URL is not set
  std::string GeoApiCookie;   // empty when GEO_API_COOKIE is not set: no Cookie is sent
  std::string PublicAddrUrl;  // empty when PUBLIC_ADDR_URL is not set
};

/// The settings as the environment holds them now; unset and empty read alike.
Settings LoadSettings();

}  // namespace vandril::online
