// Address builders of the account-based chains: the Ethereum family (EIP-55
// text), TRON, Solana (SLIP-0010 keys from the mnemonic), XRP Ledger classic
// addresses and Filecoin secp256k1 (f1) addresses.
//
// Stateless builders: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/v2/coin_address/registry.h"

namespace keystore::v2::coin_address {

inline constexpr uint8_t TronBytePrefix = 0x41;

// The last 20 bytes of Keccak-256 of the key without its first byte.
std::string PubBsToAddress(std::string_view puk);
// The first 4 bytes of SHA-256(SHA-256(data)).
std::string BuildVerificationCode(std::string_view data);
// "f1"/"t1" and the lower-case unpadded base32 of BLAKE2b-160 of the 65-byte
// key and its 4-byte BLAKE2b check.
utils::Result<std::string> pubKeyToFilecoinAddress(std::string_view puk, bool mainnet);
// Lower-case RFC 4648 base32 without padding.
std::string Base32LowerNoPad(std::string_view bytes);

class AddressETHBuilder : public CoinTypeAddressFactoryInterface {
 public:
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;
  std::string GetAddressStr(std::string_view bytes) const override;
  AddressPtr NewAddress(std::string_view bytes) const override;
};
// Same keys and addresses as "ETH"; only the names and coin types differ.
class AddressETCBuilder final : public AddressETHBuilder {};
class AddressBSCBuilder final : public AddressETHBuilder {};
class AddressPOLYGONBuilder final : public AddressETHBuilder {};
class AddressAVAXCBuilder final : public AddressETHBuilder {};

class AddressTrxBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;
  std::string GetAddressStr(std::string_view bytes) const override;
  AddressPtr NewAddress(std::string_view bytes) const override;
};

class AddressSOLBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
  // Solana keys do not come from BIP-32 child keys: no keys, success.
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;
  std::string GetAddressStr(std::string_view bytes) const override;
  AddressPtr NewAddress(std::string_view bytes) const override;
  // SLIP-0010 Ed25519 at m/purpose'/coinType'/account'/index' of the checked
  // mnemonic's BIP-39 seed (empty passphrase): 64-byte private, 32-byte public.
  CodeResult<PrkPuk> BuildSolPukAndPrk(std::string_view mnemonic, uint32_t purpose, uint32_t coinType,
                                       uint32_t account, uint32_t index) const;
};

class AddressXRPBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;
  std::string GetAddressStr(std::string_view bytes) const override { return std::string(bytes); }
  AddressPtr NewAddress(std::string_view bytes) const override;
};

class AddressFILBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;
  std::string GetAddressStr(std::string_view bytes) const override { return std::string(bytes); }
  AddressPtr NewAddress(std::string_view bytes) const override;
};

}  // namespace keystore::v2::coin_address
