// Bitcoin-family network parameter sets (version bytes) and the
// wallet-import-format codec of secp256k1 private keys.
//
// Constant tables and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/v1/crypto/curve25519.h"
#include "utils/error.h"

namespace keystore::v2::coin_address {

struct NetParams {
  std::string_view name;  // network name; CashAddr picks its prefix by it
  uint8_t pubKeyHashAddrID;
  uint8_t scriptHashAddrID;
  uint8_t privateKeyID;
  std::string_view bech32HRPSegwit;
};

// Copies of the Bitcoin main-net set (the test-net set for BTCTestnetParams)
// with their own version bytes.
inline constexpr NetParams BTCParams{"mainnet", 0x00, 0x05, 0x80, "bc"};
inline constexpr NetParams BTCTestnetParams{"testnet3", 0x6F, 0xC4, 0xEF, "tb"};
inline constexpr NetParams LTCParams{"mainnet", 0x30, 0x32, 0xB0, "bc"};
inline constexpr NetParams DOGEParams{"mainnet", 0x1E, 0x16, 0x9E, "bc"};
inline constexpr NetParams DASHParams{"mainnet", 0x4C, 0x10, 0xCC, "bc"};
inline constexpr NetParams BCHParams{"mainnet", 0x00, 0x05, 0x80, "bc"};
inline constexpr NetParams QTUMParams{"mainnet", 0x3A, 0x32, 0x80, "bc"};
inline constexpr NetParams USDTParams{"mainnet", 0x00, 0x05, 0x80, "bc"};

// version, 32-byte key, 0x01 when compressed, 4 check bytes: 38 or 37 bytes.
std::string CreateWIF(const v1::crypto::Bytes32& key, const NetParams& params, bool compressed);

struct ParsedWIF {
  v1::crypto::Bytes32 key{};  // reduced modulo the group order
  const NetParams* params = nullptr;
  bool compressed = false;
};
inline const utils::Error& kErrWIFLength = ::utils::ErrorConstant("invalid WIF length");
inline const utils::Error& kErrWIFChecksum = ::utils::ErrorConstant("checksum mismatch");
// The version byte picks the first matching set of BTC, BTC test net, LTC,
// DOGE, DASH, BCH, QTUM, USDT; "unknown version byte: %x" otherwise.
utils::Result<ParsedWIF> ParseWIF(std::string_view wif);

}  // namespace keystore::v2::coin_address
