/*
 * Reads the settings from the environment afresh on each call, so later changes are seen.
 */
#include "online/settings.h"

#include <cstdlib>

#include "online/messages.h"

namespace vandril::online {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer.
  return v != nullptr ? v : "";
}

}  // namespace

Settings LoadSettings() {
  return Settings{Env(msg::kGeoApiUrlVar), Env(msg::kGeoApiCookieVar), Env(msg::kPublicAddrUrlVar)};
}

}  // namespace vandril::online
