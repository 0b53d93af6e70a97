// 32-byte word helpers of the codec: offsets and lengths are carried in 128
// bits so that no sum of a word's value and a position can wrap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelb_chain::evm::abi::internal {

using u128 = unsigned __int128;

inline void PutU64(std::string& w, size_t at, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    w[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// A big-endian word of v (v below 2^128).
inline std::string Word(u128 v) {
  std::string w(32, '\0');
  PutU64(w, 24, static_cast<uint64_t>(v));
  PutU64(w, 16, static_cast<uint64_t>(v >> 64));
  return w;
}

inline uint64_t ReadU64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// True when bytes [0, n) of the word are zero.
inline bool ZeroPrefix(std::string_view w, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (w[i] != '\0') return false;
  }
  return true;
}

inline std::string Dec(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace zelb_chain::evm::abi::internal
