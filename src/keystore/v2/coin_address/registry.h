// The coin-address registry: coin name to BIP-44 coin type and address
// builder for the nineteen coins, and the text forms of keys by coin.
//
// The registry is filled once, on first use, with every coin; later
// registrations replace entries under a lock. Builders are stateless: all of
// it is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address.h"
#include "keystore/v2/config/error_record.h"
#include "utils/error.h"

namespace keystore::v2::coin_address {

using config::CodeResult;

struct PrkPuk {
  std::string prk;
  std::string puk;
};

struct AddrPuk {
  AddressPtr addr;  // null when the coin has no address for the key
  std::string puk;
};

class CoinTypeAddressFactoryInterface {
 public:
  virtual ~CoinTypeAddressFactoryInterface() = default;
  // `prk` in the coin's own byte form (WIF bytes for the Bitcoin family).
  virtual CodeResult<AddrPuk> AddressFromPrivateKey(std::string_view pre, std::string_view prk) const = 0;
  virtual CodeResult<AddressPtr> BuildAddress(std::string_view pre, std::string_view puk) const = 0;
  // From the 32-byte private key value of a BIP-32 child key; private key first.
  virtual CodeResult<PrkPuk> BuildPukAndPrk(std::string_view child_key) const = 0;
  virtual std::string GetAddressStr(std::string_view bytes) const = 0;
  // Wraps stored bytes, unchecked; null for a coin without address values.
  virtual AddressPtr NewAddress(std::string_view bytes) const = 0;
};

using FactoryPtr = std::shared_ptr<const CoinTypeAddressFactoryInterface>;

// Stores (replacing) the coin type and builder under the exact name.
void RegisterCoinTypeAddress(std::string_view coinName, uint32_t coinType, FactoryPtr factory);
// Null for an unknown name.
FactoryPtr GetCoinTypeFactory(std::string_view coinName);
// 0 for an unknown name.
uint32_t GetCoinType(std::string_view coinName);
// Registered names in registration order.
std::vector<std::string> RegisteredCoinNames();

inline const utils::Error& kErrPrkStringNotImplemented = ::utils::ErrorConstant("PrkStringToBytes 未找到实现");

// "0x"+hex for the account coins and the chain coin, Base58 for the Bitcoin
// family and "SOL", empty for any other name.
std::string CoinTypeAddressPrkBytesToString(std::string_view prk, std::string_view coinName);
// The inverse: hex errors are returned; invalid Base58 gives empty bytes and
// no error; an unknown name gives kErrPrkStringNotImplemented.
utils::Result<std::string> CoinTypeAddressPrkStringToBytes(std::string_view text, std::string_view coinName);
// "0x" and lower-case hex, for every coin.
std::string CoinTypeAddressPukBytesToString(std::string_view puk, std::string_view coinName);

// Optional "0x"/"0X", odd length padded with a leading "0", either case.
utils::Result<std::string> Hex2Bytes(std::string_view text);
std::string HexLower(std::string_view bytes);

}  // namespace keystore::v2::coin_address
