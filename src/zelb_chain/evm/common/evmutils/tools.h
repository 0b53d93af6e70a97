// Conversions between machine words, byte strings, 20-byte machine
// addresses and the chain's own addresses; Keccak-256 and the name hash.
//
// Pure functions, safe from any thread; the chain conversions read the
// process-wide prefix (zelb_chain/config/reward.h), whose "IM" default they
// set at most once.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "keystore/v2/coin_address/address_coin.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"
#include "zelb_chain/evm/common/types.h"

namespace zelb_chain::evm::common::evmutils {

// The machine's address is the common one: one type, one layout.
using Address = common::Address;
using Hash = common::Hash;
using AddressCoin = keystore::v2::coin_address::AddressCoin;

inline constexpr size_t AddressLength = common::AddressLength;

// 32 zero bytes.
extern const std::string BlankHash;
// Keccak-256 of no bytes.
extern const Hash ZeroHash;
extern const Address ZeroAddress;

// The word's 32 big-endian bytes.
std::string EVMIntToHashBytes(const Int& v);
// The first 32 bytes of d, or all of d left-padded to 32.
Int BytesDataToEVMIntHash(std::string_view d);
// size bytes with b at the end after zero bytes (a longer b keeps its last
// size bytes).
std::string LeftPaddingSlice(std::string_view b, size_t size);
// Exactly size bytes: src from offset as far as it reaches, zeros after.
std::string GetDataFrom(std::string_view src, uint64_t offset, uint64_t size);
// The word's low 160 bits.
Address BigToAddress(const Int& v);

std::string Keccak256(std::string_view data);
Hash Keccak256Hash(std::string_view data);
// The digest of the parts in order, fed one after another (never joined).
std::string Keccak256ByDatas(std::span<const std::string_view> parts);
std::string Keccak256ByDatas(std::initializer_list<std::string_view> parts);
// EIP-137 without normalisation: labels split at every ".", empty ones
// included, folded from the last; "" is 32 zero bytes.
Hash NameHash(std::string_view name);

// pre, h, the first 4 bytes of SHA-256(SHA-256(pre, h)), the length of pre.
AddressCoin AddressToAddressCoinWithPrefix(std::string_view pre, std::string_view h);
// The 20 bytes after a prefix of pre's length; 20 zero bytes when a is
// shorter than that prefix and 20 bytes. Nothing else of a is read.
Address AddressCoinToAddressWithPrefix(std::string_view pre, std::string_view a);

// The chain's conversions, under its prefix (set to "IM" when empty).
AddressCoin AddressToAddressCoin(std::string_view h);
Address AddressCoinToAddress(std::string_view a);
inline Address AddressCoinToAddress(const AddressCoin& a) { return AddressCoinToAddress(std::string_view(a.Bytes())); }

}  // namespace zelb_chain::evm::common::evmutils
