/*
 * Forwards the store's default probe to the online address lookup.
 */
#include "engine/store_probe.h"

#include "online/local_addr.h"

namespace vandril::engine {

std::string ProbePublicAddr() { return online::GetLocalIpv4Addr(); }

}  // namespace vandril::engine
