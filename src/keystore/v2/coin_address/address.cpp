/*
 * Produces the text forms of the address values: plain Base58 for raw bytes, and mixed-case hex
 * for Ethereum-style accounts, where the letter case acts as a checksum.
 */
#include "keystore/v2/coin_address/address.h"

#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/base58/base58.h"
#include "utils/hex.h"

namespace keystore::v2::coin_address {

std::string Base58Address::B58String() const { return base58::Encode(bytes_); }

std::string ETHAddress::String() const { return Eip55Text(bytes_); }

std::string Eip55Text(std::string_view bytes) {
  std::string a(20, '\0');
  if (bytes.size() >= 20) {
    a.assign(bytes.substr(bytes.size() - 20));
  } else {
    a.replace(20 - bytes.size(), bytes.size(), bytes);
  }
  std::string hex = utils::HexEncode(a);
  // The hash covers the lower-case digits without "0x"; other input would change the case pattern.
  std::string h = v1::crypto::Keccak256(hex);
  std::string out = "0x";
  for (size_t i = 0; i < hex.size(); ++i) {
    // Digit i pairs with hash digit i: even positions use the high half of byte i / 2, odd ones
    // the low half.
    uint8_t nibble = (static_cast<uint8_t>(h[i / 2]) >> (i % 2 == 0 ? 4 : 0)) & 15;
    char c = hex[i];
    out += (c >= 'a' && nibble >= 8) ? static_cast<char>(c - 32) : c;
  }
  return out;
}

}  // namespace keystore::v2::coin_address
