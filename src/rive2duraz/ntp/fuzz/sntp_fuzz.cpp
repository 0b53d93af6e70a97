// Fuzz target: a time server's datagram through the SNTP response reader.
// The first 16 bytes choose the request's send and receive times.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rive2duraz/ntp/ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t t1 = 0, t4 = 0;
  size_t i = 0;
  for (; i < 8 && i < size; ++i) t1 = (t1 << 8) | data[i];
  for (; i < 16 && i < size; ++i) t4 = (t4 << 8) | data[i];
  std::string_view datagram(reinterpret_cast<const char*>(data) + i, size - i);
  (void)rive2duraz::ntp::ReadSntpResponse(datagram, t1, t4);
  // The same datagram as an answer to its own origin time, so the checks
  // past the origin test are reached too.
  if (datagram.size() >= 32) {
    uint64_t origin = 0;
    for (size_t k = 24; k < 32; ++k) origin = (origin << 8) | static_cast<uint8_t>(datagram[k]);
    (void)rive2duraz::ntp::ReadSntpResponse(datagram, origin, t4);
  }
  return 0;
}
