// Address builders of the eight Bitcoin-family coins: P2PKH, nested and
// native SegWit, Taproot (BIP-86 key path), CashAddr, LTC and DOGE. Private
// keys travel as compressed WIF bytes, public keys as 33-byte points.
//
// Stateless builders: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/coin_address/wif.h"

namespace keystore::v2::coin_address {

// version, hash, first 4 bytes of SHA-256d of both.
std::string versionByteAddHashByCreateAddress(uint8_t version, std::string_view hash);

// Shared WIF handling; subclasses give the address of a public key.
class BitcoinFamilyBuilder : public CoinTypeAddressFactoryInterface {
 public:
  explicit BitcoinFamilyBuilder(const NetParams& params) : params_(params) {}
  // Any known WIF version is accepted; the compressed public key is used
  // whatever the WIF's flag says.
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  // The child key modulo n as compressed WIF of the coin's set, and the
  // 33-byte public key.
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;

 protected:
  const NetParams& params_;
};

// Coins whose value is the raw 25 address bytes, shown as Base58.
class RawBitcoinBuilder : public BitcoinFamilyBuilder {
 public:
  using BitcoinFamilyBuilder::BitcoinFamilyBuilder;
  std::string GetAddressStr(std::string_view bytes) const override;
  AddressPtr NewAddress(std::string_view bytes) const override;
};

// Coins whose value is the address text.
class TextBitcoinBuilder : public BitcoinFamilyBuilder {
 public:
  using BitcoinFamilyBuilder::BitcoinFamilyBuilder;
  std::string GetAddressStr(std::string_view bytes) const override { return std::string(bytes); }
  AddressPtr NewAddress(std::string_view bytes) const override;
};

// P2PKH: version 0x00, HASH160 of the key.
class AddressBTCBuilder final : public RawBitcoinBuilder {
 public:
  AddressBTCBuilder() : RawBitcoinBuilder(BTCParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

// BIP-49: P2SH (0x05) of the P2WPKH witness program.
class AddressBTCNestedSegWitBuilder final : public RawBitcoinBuilder {
 public:
  AddressBTCNestedSegWitBuilder() : RawBitcoinBuilder(BTCParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

// BIP-84: Bech32 witness version 0, prefix "bc".
class AddressBTCNativeSegWitBuilder final : public TextBitcoinBuilder {
 public:
  AddressBTCNativeSegWitBuilder() : TextBitcoinBuilder(BTCParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

// BIP-86: Bech32m witness version 1 of the tweaked x-only key.
class AddressBTCTaprootBuilder final : public TextBitcoinBuilder {
 public:
  AddressBTCTaprootBuilder() : TextBitcoinBuilder(BTCParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

// CashAddr key hash, without the "bitcoincash:" part.
class AddressBCHBuilder final : public TextBitcoinBuilder {
 public:
  AddressBCHBuilder() : TextBitcoinBuilder(BCHParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

// P2PKH with version 0x30.
class AddressLTCBuilder final : public RawBitcoinBuilder {
 public:
  AddressLTCBuilder() : RawBitcoinBuilder(LTCParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

// P2SH (0x32) of the P2WPKH witness program, as text.
class AddressLTCNestedSegWitBuilder final : public TextBitcoinBuilder {
 public:
  AddressLTCNestedSegWitBuilder() : TextBitcoinBuilder(LTCParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

// P2PKH with version 0x1E.
class AddressDOGEBuilder final : public RawBitcoinBuilder {
 public:
  AddressDOGEBuilder() : RawBitcoinBuilder(DOGEParams) {}
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
};

}  // namespace keystore::v2::coin_address
