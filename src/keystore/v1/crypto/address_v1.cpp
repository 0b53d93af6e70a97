/*
 * Builds the address by growing one string, whose check bytes cover what was appended before them.
 */
#include "keystore/v1/crypto/address_v1.h"

#include "keystore/v1/crypto/hash.h"

namespace keystore::v1::crypto {

std::string BuildAddr(std::string_view pre, std::string_view pubKey) {
  std::string out(pre);
  out += Hash160(pubKey);
  // Must run before the length byte is added, as the checksum covers prefix and hash only. A
  // 3-byte prefix gives 3 + 20 + 4 + 1 = 28 bytes.
  out += Sha256d(out).substr(0, 4);
  out.push_back(static_cast<char>(pre.size() & 0xFF));
  return out;
}

}  // namespace keystore::v1::crypto
