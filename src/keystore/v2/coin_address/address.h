// Address values of the registered coins: a byte string per address whose
// content (raw bytes or the address text) and text forms depend on the coin.
//
// Address values are immutable after construction: safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace keystore::v2::coin_address {

class AddressInterface {
 public:
  virtual ~AddressInterface() = default;
  virtual std::string B58String() const = 0;
  virtual const std::string& Bytes() const = 0;
  virtual std::string Data() const = 0;
  virtual std::string String() const = 0;
};

using AddressPtr = std::shared_ptr<const AddressInterface>;

// Raw address bytes shown as plain Base58 (no checksum is added: the bytes
// carry their own).
class Base58Address final : public AddressInterface {
 public:
  explicit Base58Address(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string B58String() const override;
  const std::string& Bytes() const override { return bytes_; }
  std::string Data() const override { return bytes_; }
  std::string String() const override { return B58String(); }

 private:
  std::string bytes_;
};

// The address text itself is stored; it has no Base58 form.
class TextAddress final : public AddressInterface {
 public:
  explicit TextAddress(std::string text) : bytes_(std::move(text)) {}
  std::string B58String() const override { return {}; }
  const std::string& Bytes() const override { return bytes_; }
  std::string Data() const override { return bytes_; }
  std::string String() const override { return bytes_; }

 private:
  std::string bytes_;
};

// 20 raw bytes of an Ethereum-family account, shown as EIP-55 text.
class ETHAddress final : public AddressInterface {
 public:
  explicit ETHAddress(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string B58String() const override { return {}; }
  const std::string& Bytes() const override { return bytes_; }
  std::string Data() const override { return bytes_; }
  std::string String() const override;

 private:
  std::string bytes_;
};

using AddressBTC = Base58Address;
using AddressBTCNestedSegWit = Base58Address;
using AddressLTC = Base58Address;
using AddressDOGE = Base58Address;
using AddressTrx = Base58Address;
using SOLAddress = Base58Address;
using AddressBTCNativeSegWit = TextAddress;
using AddressBTCTaproot = TextAddress;
using AddressBCH = TextAddress;
using AddressLTCNestedSegWit = TextAddress;
using AddressXRP = TextAddress;
using AddressFIL = TextAddress;

// "0x" and the EIP-55 checksum-case hex of the last 20 bytes (shorter input
// is left-padded with zero bytes).
std::string Eip55Text(std::string_view bytes);

}  // namespace keystore::v2::coin_address
