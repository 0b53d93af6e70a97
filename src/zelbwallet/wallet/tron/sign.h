// TRON transaction ids and signatures, and TRON address texts.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/tron/protos/tron.pb.h"

namespace zelbwallet::wallet::tron {

// TransactionContract.type values.
inline constexpr int32_t kTransferContract = 1;
inline constexpr int32_t kTriggerSmartContract = 31;
// The version byte of TRON addresses.
inline constexpr uint8_t kAddressVersion = 0x41;

inline const utils::Error& kErrNoTransaction = ::utils::ErrorConstant("transaction is nil");
inline const utils::Error& kErrKeyHex = ::utils::ErrorConstant("hex decode private key error: encoding/hex: invalid byte");
inline const utils::Error& kErrBadAddress = ::utils::ErrorConstant("invalid TRON address");

// SHA-256 of the encoding of the raw part.
std::string TxId(const protocol::Transaction& tx);

// Appends the 65-byte signature r ‖ s ‖ recovery id over TxId to the
// transaction's signatures. The key is hexadecimal text; its bytes are wiped.
utils::Status TrxSignTransaction(protocol::Transaction* tx, std::string_view prkHex);
// The same under a 32-byte key.
utils::Status TrxSignWithKey(protocol::Transaction* tx, std::string_view key32);

// Base58Check text with version 0x41 as its 21 bytes; and back.
utils::Result<std::string> DecodeAddress(std::string_view text);
std::string EncodeAddress(std::string_view bytes21);

}  // namespace zelbwallet::wallet::tron
