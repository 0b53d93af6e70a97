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

#define ZELB_BTC_BUILDER(Name, Base, Params)                                                    \
  class Name final : public Base {                                                              \
   public:                                                                                      \
    Name() : Base(Params) {}                                                                    \
    CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override; \
  };
ZELB_BTC_BUILDER(AddressBTCBuilder, RawBitcoinBuilder, BTCParams)
ZELB_BTC_BUILDER(AddressBTCNestedSegWitBuilder, RawBitcoinBuilder, BTCParams)
ZELB_BTC_BUILDER(AddressBTCNativeSegWitBuilder, TextBitcoinBuilder, BTCParams)
ZELB_BTC_BUILDER(AddressBTCTaprootBuilder, TextBitcoinBuilder, BTCParams)
ZELB_BTC_BUILDER(AddressBCHBuilder, TextBitcoinBuilder, BCHParams)
ZELB_BTC_BUILDER(AddressLTCBuilder, RawBitcoinBuilder, LTCParams)
ZELB_BTC_BUILDER(AddressLTCNestedSegWitBuilder, TextBitcoinBuilder, LTCParams)
ZELB_BTC_BUILDER(AddressDOGEBuilder, RawBitcoinBuilder, DOGEParams)
#undef ZELB_BTC_BUILDER

}  // namespace keystore::v2::coin_address
