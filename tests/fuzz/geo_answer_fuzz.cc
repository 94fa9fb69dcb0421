// fuzz-deps: vandril_online
// Arbitrary bodies into the geolocation answer's decoder: it must never crash,
// hang or leak, and it either decodes or describes a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "online/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vandril::online::JSON reply;
  vandril::Error err = vandril::online::DecodeAnswer(
      std::string_view(reinterpret_cast<const char*>(data), size), &reply);
  if (err && err.text().empty()) {
    std::abort();  // every failure carries a description
  }
  return 0;
}
