// Solana system-program transfers built and signed offline: the legacy
// message of one transfer, the transaction around its one signature, and
// the Base64 / Base58 texts the node and the explorers speak.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/common/coin.h"

namespace zelbwallet::wallet::sol {

inline const utils::Error& kErrBadKey = ::utils::ErrorConstant("invalid private key: 64 Base58 bytes, the public key last");
inline const utils::Error& kErrBadBlockhash = ::utils::ErrorConstant("invalid recent blockhash: not 32 Base58 bytes");
inline const utils::Error& kErrBadRecipient = ::utils::ErrorConstant("invalid recipient address: not 32 Base58 bytes");
inline const utils::Error& kErrSignFailed = ::utils::ErrorConstant("ed25519: the transfer could not be signed");

// The system program's id: 32 zero bytes.
inline constexpr std::string_view kSystemProgram{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                                 32};

// Solana's short vector length: 7 bits a byte, low first.
void AppendCompactU16(std::string& out, uint16_t v);

// The legacy message of one system transfer of `lamports` from `from` (the
// fee payer and only signer) to `to`, all 32-byte keys. A transfer to
// oneself lists the key once.
std::string TransferMessage(std::string_view from, std::string_view to, std::string_view blockhash,
                            uint64_t lamports);

// Signs the transfer with a 64-byte Base58 key (seed, then its public key):
// the transaction as Base64 and its id, the Base58 of the signature. The
// fee plays no part in the transaction. Decoded key bytes are wiped.
utils::Result<common::SignedTx> SolSign(std::string_view blockhash, std::string_view to, std::string_view key,
                                        uint64_t lamports, uint64_t fee);

}  // namespace zelbwallet::wallet::sol
