// XRP Ledger classic addresses and the Payment transaction in the ledger's
// canonical binary form, signed offline with secp256k1 (RFC 6979 nonces,
// low S, DER) under one library context made once.
//
// Safe from any thread: the only shared state is SignPayment's locked table
// of recent public keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/common/coin.h"

namespace zelbwallet::wallet::xrp {

inline const utils::Error& kErrBadAddress = ::utils::ErrorConstant("invalid XRP address");
inline const utils::Error& kErrBadPrivateKey = ::utils::ErrorConstant("invalid private key");
inline const utils::Error& kErrSignFailed = ::utils::ErrorConstant("the payment could not be signed");
// Native amounts above the ledger's 100 billion XRP have no valid encoding.
inline const utils::Error& kErrDropsRange = ::utils::ErrorConstant("drops out of range");

inline constexpr uint64_t kMaxDrops = 100000000000000000ull;  // 10^17

// Public keys SignPayment keeps, the least recently used dropped first.
inline constexpr size_t kKeysRemembered = 1024;

// Base58Check in the ledger's alphabet, type byte 0, of a 20-byte account
// id; DecodeAddress checks the form and the check bytes.
std::string EncodeAddress(std::string_view accountId);
utils::Result<std::string> DecodeAddress(std::string_view text);
// RIPEMD-160 of SHA-256 of the 33-byte compressed public key.
std::string AccountIdOf(std::string_view publicKey);
// A 32-byte key below the group order and not zero, else kErrBadPrivateKey.
utils::Status CheckPrivateKey(std::string_view key32);
// The compressed public key of a 32-byte private key.
utils::Result<std::string> PublicKeyOf(std::string_view key32);

// A native XRP payment; accounts are 20-byte ids, amounts in drops.
struct Payment {
  std::string account;
  std::string destination;
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint32_t sequence = 0;
  uint32_t lastLedgerSequence = 0;
  std::string signingPubKey;  // 33 bytes
  std::string txnSignature;   // DER; empty while unsigned
};

// The fields in canonical order (type code, then field code); the
// signature only when set.
std::string Serialize(const Payment& p);
// SHA-512 half of "STX\0" and the fields without the signature.
std::string SigningHash(const Payment& p);
// SHA-512 half of "TXN\0" and the signed blob.
std::string TransactionHash(std::string_view blob);

// Signs under the 32-byte key, which also names the account: the blob and
// its hash as upper-case hex. The key's public key is kept (found by an
// HMAC of the key under a random key of the process, never by the key
// itself), so the next payment under it skips remaking it.
utils::Result<common::SignedTx> SignPayment(Payment p, std::string_view key32);

}  // namespace zelbwallet::wallet::xrp
