// Striped per-key locks of the L2 chain: the shared ones of utils (FNV-1a
// of the key bytes modulo the stripe count, stripe mutexes made on first
// use). Safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/key_locker.h"

namespace zelb_l2::util::containers {

using KeyLocker = ::utils::KeyLocker;

inline KeyLocker NewKeyLocker(std::size_t n) { return KeyLocker(n); }
inline uint32_t indexOf(const KeyLocker& l, std::string_view key) { return static_cast<uint32_t>(l.StripeOf(key)); }

}  // namespace zelb_l2::util::containers
