// fuzz-deps: vandril_cap
// The packet decoder on arbitrary frames: the first two bytes pick the link type
// (big-endian), the rest is the captured frame.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cap/packet_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const int link_type = (data[0] << 8) | data[1];
  std::span<const uint8_t> frame(data + 2, size - 2);
  if (auto layer = vandril::cap::FindIpv4Layer(link_type, frame)) {
    // The header the decoder reports lies within the frame and is well-formed.
    if (layer->offset + 20 > frame.size() || (frame[layer->offset] >> 4) != 4 ||
        (frame[layer->offset] & 0x0f) < 5) {
      __builtin_trap();
    }
  }
  return 0;
}
