/*
 * Probes ports upward in a loop, keeping only the latest error.
 */
#include "rive2duraz/engine/listen_ports.h"

#include <optional>

namespace rive2duraz::engine {

utils::Result<uint16_t> ListenFromPort(uint16_t port, const ListenOnPort& listen) {
  const uint32_t tries = port == 0 ? 1 : kListenPortTries;
  std::optional<utils::Error> last;
  // The sum is 32 bits wide, so 65535 + 1 ends the loop instead of wrapping to 0.
  for (uint32_t i = 0; i < tries && port + i <= 0xffff; ++i) {
    const auto p = static_cast<uint16_t>(port + i);
    auto st = listen(p);
    if (st) return p;
    last = st.error();
  }
  // The first pass always runs, so last is set.
  return std::unexpected(*last);
}

}  // namespace rive2duraz::engine
