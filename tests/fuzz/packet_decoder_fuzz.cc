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
    // The header the decoder reports lies within the frame and is well-formed:
    // version 4, IHL 5 or more, all IHL*4 bytes captured, a total length that
    // covers them.
    const size_t at = layer->offset;
    if (at + 20 > frame.size() || (frame[at] >> 4) != 4 || (frame[at] & 0x0f) < 5) {
      __builtin_trap();
    }
    const size_t header_length = size_t{4} * (frame[at] & 0x0f);
    const size_t total_length = size_t{frame[at + 2]} << 8 | frame[at + 3];
    if (at + header_length > frame.size() || total_length < header_length) {
      __builtin_trap();
    }
  }
  return 0;
}
