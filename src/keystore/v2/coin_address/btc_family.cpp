#include "keystore/v2/coin_address/btc_family.h"

#include "keystore/v1/crypto/hash.h"
#include "keystore/v1/crypto/secp256k1_keys.h"
#include "keystore/v2/base58/base58.h"
#include "keystore/v2/coin_address/segwit.h"

namespace keystore::v2::coin_address {

namespace crypto = v1::crypto;
using config::FailSys;

namespace {

constexpr uint8_t kLTCPubKeyHash = 0x30;
constexpr uint8_t kDOGEPubKeyHash = 0x1E;
constexpr std::string_view kCashAddrMainnetPrefix = "bitcoincash";

// OP_0 and a 20-byte push of the key hash: the P2WPKH witness program script.
std::string WitnessScript(std::string_view puk) {
  std::string s("\x00\x14", 2);
  s += crypto::Hash160(puk);
  return s;
}

AddressPtr MakeRaw(std::string bytes) { return std::make_shared<Base58Address>(std::move(bytes)); }
AddressPtr MakeText(std::string text) { return std::make_shared<TextAddress>(std::move(text)); }

}  // namespace

std::string versionByteAddHashByCreateAddress(uint8_t version, std::string_view hash) {
  return base58::CheckBytes(version, hash);
}

CodeResult<AddrPuk> BitcoinFamilyBuilder::AddressFromPrivateKey(std::string_view pre, std::string_view prk) const {
  auto wif = ParseWIF(prk);
  if (!wif) return FailSys(wif.error().message());
  auto puk = crypto::PublicKeyOf({reinterpret_cast<const char*>(wif->key.data()), 32}, true);
  if (!puk) return FailSys(puk.error().message());
  auto addr = BuildAddress(pre, *puk);
  if (!addr) return std::unexpected(addr.error());
  return AddrPuk{std::move(*addr), std::move(*puk)};
}

CodeResult<PrkPuk> BitcoinFamilyBuilder::BuildPukAndPrk(std::string_view child_key) const {
  crypto::Bytes32 key = crypto::ReduceModOrder(child_key);
  auto puk = crypto::PublicKeyOf({reinterpret_cast<const char*>(key.data()), 32}, true);
  if (!puk) return FailSys(puk.error().message());
  return PrkPuk{CreateWIF(key, params_, true), std::move(*puk)};
}

std::string RawBitcoinBuilder::GetAddressStr(std::string_view bytes) const { return base58::Encode(bytes); }
AddressPtr RawBitcoinBuilder::NewAddress(std::string_view bytes) const { return MakeRaw(std::string(bytes)); }
AddressPtr TextBitcoinBuilder::NewAddress(std::string_view bytes) const { return MakeText(std::string(bytes)); }

CodeResult<AddressPtr> AddressBTCBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  return MakeRaw(base58::CheckBytes(params_.pubKeyHashAddrID, crypto::Hash160(puk)));
}

CodeResult<AddressPtr> AddressBTCNestedSegWitBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  return MakeRaw(base58::CheckBytes(params_.scriptHashAddrID, crypto::Hash160(WitnessScript(puk))));
}

CodeResult<AddressPtr> AddressBTCNativeSegWitBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  auto text = encodeSegWitAddress(params_.bech32HRPSegwit, 0, crypto::Hash160(puk));
  if (!text) return FailSys(text.error().message());
  return MakeText(std::move(*text));
}

CodeResult<AddressPtr> AddressBTCTaprootBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  auto xonly = crypto::XOnlyPublicKey(puk);
  if (!xonly) return FailSys("ParsePubKey error: " + xonly.error().message());
  std::string_view x(reinterpret_cast<const char*>(xonly->data()), 32);
  // BIP-86: key-path only, the tweak commits to no script tree.
  crypto::Bytes32 tweak = crypto::ReduceModOrder(taggedHash("TapTweak", x));
  auto out = crypto::XOnlyTweakAdd(*xonly, tweak);
  if (!out) return FailSys(out.error().message());
  auto text = encodeTaprootAddress({reinterpret_cast<const char*>(out->data()), 32}, params_.bech32HRPSegwit);
  if (!text) return FailSys(text.error().message());
  return MakeText(std::move(*text));
}

CodeResult<AddressPtr> AddressBCHBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  return MakeText(CashAddrEncodeP2PKH(kCashAddrMainnetPrefix, crypto::Hash160(puk)));
}

CodeResult<AddressPtr> AddressLTCBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  return MakeRaw(versionByteAddHashByCreateAddress(kLTCPubKeyHash, crypto::Hash160(puk)));
}

CodeResult<AddressPtr> AddressLTCNestedSegWitBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  return MakeText(base58::CheckEncode(params_.scriptHashAddrID, crypto::Hash160(WitnessScript(puk))));
}

CodeResult<AddressPtr> AddressDOGEBuilder::BuildAddress(std::string_view, std::string_view puk) const {
  return MakeRaw(versionByteAddHashByCreateAddress(kDOGEPubKeyHash, crypto::Hash160(puk)));
}

}  // namespace keystore::v2::coin_address
