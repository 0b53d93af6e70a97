/*
 * Converts between bytes and base-58 text by long multiplication on limbs. The encoder multiplies
 * by 256 and adds a byte, in base 58^5; the decoder multiplies by 58 and adds a digit, in base
 * 2^32. Leading zeros are counted apart, since they add nothing to the number and would be lost.
 */
#include "keystore/adapter/base58/base58.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace keystore::adapter::base58 {

namespace {

// Five base-58 digits per limb of the encoder, four bytes per limb of the
// decoder: a fifth and a quarter of the digit-at-a-time work.
constexpr uint32_t kLimb58 = 58u * 58u * 58u * 58u * 58u;  // 656,356,768
constexpr int kDigitsPerLimb = 5;

}  // namespace

std::string EncodeAlphabet(std::string_view bytes, std::string_view alphabet) {
  if (alphabet.size() != 58) return {};
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The value in base 58^5, least significant limb first; log(256)/log(58)
  // < 1.37 digits per byte.
  std::vector<uint32_t> limbs;
  limbs.reserve((bytes.size() - zeros) * 138 / 100 / kDigitsPerLimb + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint64_t carry = static_cast<uint8_t>(bytes[i]);
    for (uint32_t& l : limbs) {
      // For the bytes 01 00 the limb 1 becomes 256 = 4 * 58 + 24, so the digits are 4 and 24, "5R"
      // in the Bitcoin alphabet.
      carry += static_cast<uint64_t>(l) << 8;
      l = static_cast<uint32_t>(carry % kLimb58);
      carry /= kLimb58;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kLimb58));
      carry /= kLimb58;
    }
  }
  // Digits, least significant first, without the top limb's leading zeros.
  std::vector<uint8_t> digits;
  digits.reserve(limbs.size() * kDigitsPerLimb);
  for (size_t k = 0; k < limbs.size(); ++k) {
    uint32_t l = limbs[k];
    const bool top = k + 1 == limbs.size();
    // A lower limb must give all five digits, zeros included, or the digits above it would shift;
    // only the top limb stops early.
    for (int d = 0; d < kDigitsPerLimb && (!top || l > 0); ++d) {
      digits.push_back(static_cast<uint8_t>(l % 58));
      l /= 58;
    }
  }
  std::string out(zeros, alphabet[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

std::string DecodeAlphabet(std::string_view text, std::string_view alphabet) {
  if (alphabet.size() != 58) return {};
  std::array<uint8_t, 256> index;
  // 255 marks a byte outside the alphabet; real digits end at 57.
  index.fill(255);
  for (size_t i = 0; i < alphabet.size(); ++i) index[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);

  size_t ones = 0;
  while (ones < text.size() && text[ones] == alphabet[0]) ++ones;
  // The value in base 2^32, least significant limb first.
  std::vector<uint32_t> limbs;
  limbs.reserve((text.size() - ones) * 733 / 1000 / 4 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    uint8_t v = index[static_cast<uint8_t>(text[i])];
    if (v == 255) return {};
    uint64_t carry = v;
    for (uint32_t& l : limbs) {
      // The carry stays at most 57, as (2^32 - 1) * 58 + 57 shifted right by 32 is 57, so one push
      // after the loop is enough.
      carry += static_cast<uint64_t>(l) * 58;
      l = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    if (carry > 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out(ones, '\0');
  // No digits after the leading zeros: the code below needs a top limb.
  if (limbs.empty()) return out;
  uint32_t top = limbs.back();
  int topBytes = 0;
  while (top > 0) {
    ++topBytes;
    top >>= 8;
  }
  out.reserve(ones + (limbs.size() - 1) * 4 + static_cast<size_t>(topBytes));
  for (int b = topBytes - 1; b >= 0; --b) out.push_back(static_cast<char>(limbs.back() >> (8 * b)));
  // Starts just below the top limb and does nothing when there is only one. These limbs keep their
  // zero bytes.
  for (size_t k = limbs.size() - 1; k-- > 0;) {
    for (int b = 3; b >= 0; --b) out.push_back(static_cast<char>(limbs[k] >> (8 * b)));
  }
  return out;
}

std::string Encode(std::string_view bytes) { return EncodeAlphabet(bytes, kBitcoinAlphabet); }
std::string Decode(std::string_view text) { return DecodeAlphabet(text, kBitcoinAlphabet); }

}  // namespace keystore::adapter::base58
