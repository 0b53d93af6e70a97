// Bech32 and Bech32m (BIP-173, BIP-350), SegWit address texts, the BIP-340
// tagged hash and CashAddr texts.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace keystore::v2::coin_address {

enum class Bech32Encoding { kInvalid, kBech32, kBech32m };

// hrp, "1", the 5-bit values and the 6-character checksum.
std::string Bech32Encode(std::string_view hrp, const std::vector<uint8_t>& values, Bech32Encoding enc);
struct Bech32Decoded {
  Bech32Encoding encoding = Bech32Encoding::kInvalid;
  std::string hrp;
  std::vector<uint8_t> values;  // without the checksum
};
// kInvalid for a malformed text (mixed case, bad characters, bad checksum).
Bech32Decoded Bech32Decode(std::string_view text);

// Regroups bits; with pad, leftover bits are padded with zeros, without, they
// must be zero padding of fewer than `from` bits.
bool ConvertBits(std::vector<uint8_t>& out, std::string_view in, int from, int to, bool pad);

struct SegWitProgram {
  int version = 0;
  std::string program;
};
inline const utils::Error& kErrSegWitDecode = ::utils::ErrorConstant("invalid segwit address");
// Version at most 16, program 2 to 40 bytes; version 0 needs a 20- or 32-byte
// program and Bech32, version 1 needs Bech32m, later versions take either.
// The prefix is not compared.
utils::Result<SegWitProgram> decodeSegWitAddress(std::string_view text);
// Bech32 for version 0, Bech32m otherwise; verified by decoding it again.
utils::Result<std::string> encodeSegWitAddress(std::string_view hrp, int version, std::string_view program);
utils::Result<std::string> encodeTaprootAddress(std::string_view program32, std::string_view hrp);

// SHA-256(SHA-256(tag) || SHA-256(tag) || msg).
std::string taggedHash(std::string_view tag, std::string_view msg);

// CashAddr of a key hash (type 0) under `prefix`: only the part after the
// colon; the checksum covers the prefix.
std::string CashAddrEncodeP2PKH(std::string_view prefix, std::string_view hash160);

}  // namespace keystore::v2::coin_address
