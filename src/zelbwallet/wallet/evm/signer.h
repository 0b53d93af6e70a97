// secp256k1 recoverable signatures over 32-byte digests (RFC 6979 nonces,
// low S) under one library context made once, and the Ethereum address of a
// key or of a signature's signer.
//
// Safe from any thread: the context is only read after it is made.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbwallet::wallet::evm {

inline const utils::Error& kErrBadPrivateKey = ::utils::ErrorConstant("invalid private key");
inline const utils::Error& kErrBadSignature = ::utils::ErrorConstant("invalid signature");
inline const utils::Error& kErrDigestSize = ::utils::ErrorConstant("digest must be 32 bytes");
inline const utils::Error& kErrSign = ::utils::ErrorConstant("sign error");

struct RecoverableSig {
  std::string r;  // 32 bytes
  std::string s;  // 32 bytes, at most half the group order
  int recid = 0;  // 0 or 1: the parity of R's y
};

utils::Result<RecoverableSig> Sign(std::string_view digest32, std::string_view key32);
// A 32-byte key below the group order and not zero: kErrBadPrivateKey otherwise.
utils::Status CheckPrivateKey(std::string_view key32);

// The 20-byte address: the last 20 bytes of Keccak-256 of the uncompressed
// public key without its 0x04.
utils::Result<std::string> AddressOfKey(std::string_view key32);
utils::Result<std::string> RecoverAddress(std::string_view digest32, const RecoverableSig& sig);

}  // namespace zelbwallet::wallet::evm
