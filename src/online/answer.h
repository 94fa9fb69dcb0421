#pragma once
// The geolocation service's reply record and its decoding from the answer's
// body: one JSON value, keys matched exactly or else without regard to letter
// case, later duplicates decoded over earlier ones, invalid UTF-8 made U+FFFD.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vandril::online {

struct Data {
  std::string Continent, Country, Zipcode, Owner, Isp, Adcode, Prov, City, District;
};

struct JSON {
  std::string Code;  // "code"
  Data Data_;        // "data"
  std::string IP;    // "ip"
};

/// Decodes `body` into `out` (which the caller makes empty). The error's text is the
/// description of the first fault: a syntax error anywhere wins over a value of the
/// wrong kind, which names its field ("code", "data.country", ...). Fields decoded
/// before a wrong kind was met stay set. Never throws.
Error DecodeAnswer(std::string_view body, JSON* out);

}  // namespace vandril::online
