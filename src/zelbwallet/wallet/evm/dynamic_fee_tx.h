// The dynamic-fee transaction (type 2) with an empty access list: its
// signing hash, signature, raw bytes and hash, and the one JSON form the
// wallet hands out as a signed transaction.
//
// A value type: one thread builds and signs it; copies are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::evm {

using common::BigInt;

inline const utils::Error& kErrTxHashMismatch = ::utils::ErrorConstant("transaction hash does not match its fields");
// Quantities and byte strings as JSON-RPC writes them.
inline const utils::Error& kErrNoHexPrefix = ::utils::ErrorConstant("hex string without 0x prefix");
inline const utils::Error& kErrEmptyNumber = ::utils::ErrorConstant("hex string \"0x\"");
inline const utils::Error& kErrLeadingZero = ::utils::ErrorConstant("hex number with leading zero digits");
inline const utils::Error& kErrUint256Range = ::utils::ErrorConstant("hex number > 256 bits");
inline const utils::Error& kErrUint64Range = ::utils::ErrorConstant("hex number > 64 bits");
inline const utils::Error& kErrOddLength = ::utils::ErrorConstant("hex string of odd length");
inline const utils::Error& kErrHexSyntax = ::utils::ErrorConstant("invalid hex string");
inline const utils::Error& kErrTxNotObject = ::utils::ErrorConstant("json: the transaction is not a JSON object");
inline const utils::Error& kErrTxType = ::utils::ErrorConstant("transaction type not supported");
inline const utils::Error& kErrSignedNotHex = ::utils::ErrorConstant("the signed transaction is not hexadecimal");

struct DynamicFeeTx {
  BigInt chainId;
  uint64_t nonce = 0;
  BigInt maxPriorityFeePerGas;  // tip cap, wei
  BigInt maxFeePerGas;          // fee cap, wei
  uint64_t gas = 0;
  std::optional<std::string> to;  // 20 bytes; none creates a contract
  BigInt value;
  std::string data;
  // The signature: yParity, r and s as numbers below the group order.
  int yParity = 0;
  BigInt r, s;

  // Keccak-256 of 0x02 ‖ rlp[chainId, nonce, tip, cap, gas, to, value, data, []].
  std::string SigningHash() const;
  // 0x02 ‖ rlp[..., yParity, r, s].
  std::string Raw() const;
  std::string Hash() const;  // Keccak-256 of Raw()

  // Signs under a 32-byte secp256k1 key; the fields are not changed on failure.
  utils::Status Sign(std::string_view key32);
  // The signer's address, recovered from the signature.
  utils::Result<std::string> Sender() const;
};

// Our JSON form: type, chainId, nonce, to, gas, maxPriorityFeePerGas,
// maxFeePerGas, value, input, accessList, v, r, s, yParity, hash, with
// quantities as minimal "0x" hexadecimal and bytes as lower-case hex.
std::string TxJson(const DynamicFeeTx& tx);
// The same with the transaction's Hash() already at hand.
std::string TxJson(const DynamicFeeTx& tx, std::string_view hash);
// Reads that form: any key order, other keys ignored; a type other than 2,
// an access list with entries, a malformed quantity or a hash that is not
// the rebuilt transaction's are refused.
utils::Result<DynamicFeeTx> TxFromJson(std::string_view json);

// The signed transaction text: lower-case hex of TxJson's bytes; and back.
std::string SignedText(const DynamicFeeTx& tx);
std::string SignedText(const DynamicFeeTx& tx, std::string_view hash);
utils::Result<DynamicFeeTx> FromSignedText(std::string_view text);

// Minimal "0x" hex quantities: "0x0" for zero, no leading zeros.
std::string Quantity(const BigInt& v);
std::string Quantity(uint64_t v);
// Reads a quantity of at most 256 bits; strict: "0x", at least one digit,
// no leading zero.
utils::Result<BigInt> ParseQuantity(std::string_view text);
utils::Result<uint64_t> ParseQuantity64(std::string_view text);
// "0x" followed by an even number of hex digits.
utils::Result<std::string> ParseHexBytes(std::string_view text);

}  // namespace zelbwallet::wallet::evm
