#include "keystore/adapter/base58/base58.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace keystore::adapter::base58 {

std::string EncodeAlphabet(std::string_view bytes, std::string_view alphabet) {
  if (alphabet.size() != 58) return {};
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<uint8_t>(bytes[i]);
    for (uint8_t& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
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
  index.fill(255);
  for (size_t i = 0; i < alphabet.size(); ++i) index[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);

  size_t ones = 0;
  while (ones < text.size() && text[ones] == alphabet[0]) ++ones;
  // Base-256 bytes, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    uint8_t v = index[static_cast<uint8_t>(text[i])];
    if (v == 255) return {};
    uint32_t carry = v;
    for (uint8_t& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  out.reserve(ones + bytes.size());
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

std::string Encode(std::string_view bytes) { return EncodeAlphabet(bytes, kBitcoinAlphabet); }
std::string Decode(std::string_view text) { return DecodeAlphabet(text, kBitcoinAlphabet); }

}  // namespace keystore::adapter::base58
