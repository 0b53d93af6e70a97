// The per-subject state of one block of the log store, which the store's
// interface reports and its blocks keep. A plain value.
#pragma once

#include <cstdint>
#include <ostream>

namespace zelbim::filestore {

// Per-subject state of one block. A removal that takes the message at
// `First` or `Last` only sets the flag; the next reader recomputes it.
struct SimpleState {
  std::uint64_t Msgs = 0;
  std::uint64_t First = 0;
  std::uint64_t Last = 0;
  bool firstNeedsUpdate = false;
  bool lastNeedsUpdate = false;
  bool operator==(const SimpleState&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SimpleState& ss);

}  // namespace zelbim::filestore
