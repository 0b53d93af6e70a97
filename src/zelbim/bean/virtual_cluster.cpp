/*
 * Maps an address text to a cluster id: the text is decoded into code points, these are hashed
 * with wrap-around, and the absolute value is reduced to an id. The token variant builds a longer
 * text and feeds it into the same chain. No state is kept, but changing any step would move
 * addresses to other clusters.
 */
#include "zelbim/bean/virtual_cluster.h"

#include <string>

#include "keystore/adapter/base58/base58.h"

namespace zelbim::bean {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool Continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// Decodes one character at text[i]; sets width to the bytes consumed. The
// accepted second-byte ranges exclude overlong forms, surrogates and code
// points above U+10FFFF.
uint32_t DecodeAt(std::string_view text, std::size_t i, std::size_t& width) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char b0 = at(0);
  // One byte is the width for a failed sequence too, so e2 82 61 yields U+FFFD twice and then the
  // letter a.
  width = 1;
  if (b0 < 0x80) return b0;
  // C0 and C1 are left out because they could only encode values below 0x80. The length test comes
  // first so that at(1) stays inside the text.
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && Continuation(at(1))) {
    width = 2;
    return (uint32_t{b0} & 0x1F) << 6 | (at(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (Continuation(at(1), lo, hi) && Continuation(at(2))) {
      width = 3;
      return (uint32_t{b0} & 0x0F) << 12 | (uint32_t{at(1)} & 0x3F) << 6 | (at(2) & 0x3F);
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (Continuation(at(1), lo, hi) && Continuation(at(2)) && Continuation(at(3))) {
      width = 4;
      return (uint32_t{b0} & 0x07) << 18 | (uint32_t{at(1)} & 0x3F) << 12 | (uint32_t{at(2)} & 0x3F) << 6 |
             (at(3) & 0x3F);
    }
  }
  return kReplacement;
}

}  // namespace

int64_t AddressTextHash(std::string_view text) {
  uint64_t h = 0;  // unsigned, so the wrap is defined
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    const uint32_t c = DecodeAt(text, i, width);
    h = h * 65599u + c;
    i += width;
  }
  return static_cast<int64_t>(h);
}

// Negating in unsigned arithmetic avoids the signed overflow that -2^63 would cause.
int64_t WrappingAbs(int64_t h) { return h < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(h)) : h; }

int64_t GetVirtualClusterIdByAddr(std::string_view text) {
  if (text.empty()) return 0;
  // The text "a" hashes to 97 and gives 98; for -2^63 the remainder is -808, hence -807.
  return WrappingAbs(AddressTextHash(text)) % VIRTUAL_CLUSTER_CNT + 1;
}

int64_t GetVirtualClusterIdByAddrAndToken(std::optional<std::string_view> addr, std::string_view token) {
  if (!addr || addr->empty()) return -1;
  std::string text(token);
  text += keystore::adapter::base58::Encode(*addr);
  return GetVirtualClusterIdByAddr(text);
}

}  // namespace zelbim::bean
