// The chain address `AddressCoin` (a prefix, a key hash, 4 check bytes and the
// prefix length) in its short and long layouts, its text form and parser,
// the chain coin's identity and its two registry builders.
//
// Values and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/v2/coin_address/registry.h"

namespace keystore::v2::coin_address {

class AddressCoin final : public AddressInterface {
 public:
  AddressCoin() = default;
  explicit AddressCoin(std::string bytes) : bytes_(std::move(bytes)) {}

  const std::string& Bytes() const override { return bytes_; }
  // Prefix, Base58 of hash and check bytes, Base58 of the length byte; empty
  // when the length byte does not fit the bytes.
  std::string B58String() const override;
  std::string String() const override { return B58String(); }
  // The prefix; empty when the length byte does not fit.
  std::string GetPre() const;
  // The hash part; empty when the bytes cannot hold it.
  std::string Data() const override;

  bool empty() const { return bytes_.empty(); }
  friend bool operator==(const AddressCoin& a, const AddressCoin& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

// Short layout: pre, RIPEMD-160(SHA-256(key)), 4 bytes of SHA-256d(pre, hash), len.
AddressCoin BuildAddr_old(std::string_view pre, std::string_view pubKey);
// Long layout: pre, SHA-256d(key), 4 bytes of SHA-256(RIPEMD-160(pre, hash)), len.
AddressCoin BuildAddr(std::string_view pre, std::string_view pubKey);
// The key store's builder: the short layout while config::ShortAddress holds.
AddressCoin BuildAddrKeystore(std::string_view pre, std::string_view pubKey);
// The lenient parser: check bytes are not tested; malformed text gives an
// empty address.
AddressCoin AddressFromB58String(std::string_view text);

struct Ed25519Pair {
  std::string publicKey;   // 32 bytes
  std::string privateKey;  // 64 bytes
};
// Ed25519 keys whose seed is the 32-byte child key.
CodeResult<Ed25519Pair> ParseKey(std::string_view child_key);

using Key = std::array<uint8_t, 32>;
struct KeyPair {
  Key PublicKey{};
  Key PrivateKey{};
};
// X25519 keys from the first 32 bytes; 40012 for fewer.
CodeResult<KeyPair> GenerateKeyPair(std::string_view bytes);

inline constexpr std::string_view coinName_custom = "QZB";
inline constexpr uint32_t coinType_coin = 0x800002DD;
inline constexpr std::string_view coinName_custom_dh = "QZB_DH";
inline constexpr uint32_t coinType_dh = coinType_coin + 1;

struct CoinTypeName {
  uint32_t coinType;
  std::string_view coinName;
};
CoinTypeName GetCoinTypeCustom();
uint32_t GetCoinTypeCustomDH();
std::string_view GetCoinNameCustomDH();

class AddressCustomBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;
  std::string GetAddressStr(std::string_view bytes) const override;
  AddressPtr NewAddress(std::string_view bytes) const override;
};

class AddressCustomDHBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const override;
  CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const override;
  CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const override;
  std::string GetAddressStr(std::string_view bytes) const override;
  AddressPtr NewAddress(std::string_view bytes) const override;
};

}  // namespace keystore::v2::coin_address
