/*
 * Builds and parses the raw bytes of a wallet-import-format key; Base58 text is left to the
 * caller. Both directions take the check bytes from a double SHA-256 over everything before them.
 */
#include "keystore/v2/coin_address/wif.h"

#include <cstdio>

#include "keystore/v1/crypto/hash.h"
#include "keystore/v1/crypto/secp256k1_keys.h"

namespace keystore::v2::coin_address {

std::string CreateWIF(const v1::crypto::Bytes32& key, const NetParams& params, bool compressed) {
  std::string out(1, static_cast<char>(params.privateKeyID));
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  if (compressed) out.push_back('\x01');
  // Must come last, since the check bytes cover the version, the key and the marker.
  out.append(v1::crypto::Sha256d(out).substr(0, 4));
  return out;
}

utils::Result<ParsedWIF> ParseWIF(std::string_view wif) {
  // The minimum of 37 bytes also keeps the fixed offsets used below in range.
  if (wif.size() < 37) return utils::Fail(kErrWIFLength);
  std::string_view body = wif.substr(0, wif.size() - 4);
  if (v1::crypto::Sha256d(body).substr(0, 4) != wif.substr(wif.size() - 4)) return utils::Fail(kErrWIFChecksum);
  // The order decides shared version bytes: 0x80 belongs to BTC, BCH, QTUM and USDT and resolves
  // to BTCParams.
  static constexpr const NetParams* kOrder[] = {&BTCParams,  &BTCTestnetParams, &LTCParams,  &DOGEParams,
                                                &DASHParams, &BCHParams,        &QTUMParams, &USDTParams};
  uint8_t version = static_cast<uint8_t>(wif[0]);
  ParsedWIF out;
  for (const NetParams* p : kOrder) {
    if (p->privateKeyID == version) {
      out.params = p;
      break;
    }
  }
  if (out.params == nullptr) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "unknown version byte: %x", version);
    return utils::Fail(std::string(buf));
  }
  // In the 37-byte form, byte 33 is the first check byte and may happen to be 0x01, so the length
  // is tested too.
  out.compressed = wif.size() == 38 && wif[33] == '\x01';
  out.key = v1::crypto::ReduceModOrder(wif.substr(1, 32));
  return out;
}

}  // namespace keystore::v2::coin_address
