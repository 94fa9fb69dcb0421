#pragma once
// The system's one way into the region database: the region text of an address,
// from the database file read afresh on every call, so a replaced file counts at once.

#include <string>

#include "platform/error.h"

namespace vandril::lokaset {

struct Answer {
  std::string region;  // empty when not found or on error
  Error err;
};

/// The region text of a dotted IPv4 address from "lokaset/lokaset.qzv" (relative to the working
/// directory), read afresh each call; prints its failures on standard output.
Answer lokaset(const std::string& ip);

}  // namespace vandril::lokaset
