// The contract machine's 32-byte `Hash` and 20-byte `Address` with their
// text, JSON, database and query-language forms, and the shared big-integer
// constants of the ABI codec.
//
// Plain values: safe to copy between threads; the constants are only read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/multiprecision/cpp_int.hpp>

#include "utils/error.h"

namespace zelb_chain::evm::common {

using BigInt = boost::multiprecision::cpp_int;

inline constexpr size_t HashLength = 32;
inline constexpr size_t AddressLength = 20;

extern const BigInt Big0, Big1, Big2, Big3, Big32, Big256, Big257;

// A value handed over by a database driver; the text of each alternative's
// kind is what the scan errors name.
struct DbNull {};
using DbValue = std::variant<DbNull, int64_t, double, bool, std::string /* text */, std::basic_string<uint8_t> /* bytes */>;
std::string_view DbKindName(const DbValue& v);

// A query-language scalar input.
using GraphQLInput = std::variant<DbNull, int32_t, double, bool, std::string>;
std::string_view GraphQLKindName(const GraphQLInput& v);

// Random source of Generate: a uniform integer in [0, n) and a fresh 32-bit
// number.
class RandSource {
 public:
  virtual ~RandSource() = default;
  virtual int Intn(int n) = 0;
  virtual uint32_t Uint32() = 0;
};

inline const utils::Error& kErrMissingPrefix = ::utils::ErrorConstant("hex string without 0x prefix");
inline const utils::Error& kErrOddLength = ::utils::ErrorConstant("hex string of odd length");
inline const utils::Error& kErrSyntax = ::utils::ErrorConstant("invalid hex string");

class Hash {
 public:
  constexpr Hash() = default;
  explicit Hash(const std::array<uint8_t, HashLength>& b) : b_(b) {}

  const std::array<uint8_t, HashLength>& raw() const { return b_; }
  std::array<uint8_t, HashLength>& raw() { return b_; }

  std::string Bytes() const { return std::string(reinterpret_cast<const char*>(b_.data()), b_.size()); }
  BigInt Big() const;
  // "0x" and 64 lower-case digits.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  std::string HexString() const;
  // "%x..%x" of the first and last 3 bytes.
  std::string TerminalString() const;
  // Verbs x X v s q d; `sharp` is the # flag.
  std::string Format(char verb, bool sharp = false) const;
  // The last 32 bytes of b, right-aligned; leading bytes keep their values.
  void SetBytes(std::string_view b);
  std::string MarshalText() const { return Hex(); }
  utils::Status UnmarshalText(std::string_view text);
  utils::Status UnmarshalJSON(std::string_view json);
  utils::Status Scan(const DbValue& src);
  DbValue Value() const { return std::basic_string<uint8_t>(b_.data(), b_.size()); }
  static bool ImplementsGraphQLType(std::string_view name) { return name == "Bytes32"; }
  utils::Status UnmarshalGraphQL(const GraphQLInput& input);
  // m uniform in [0, 32); bytes 31 down to m+1 fresh, bytes 0..m kept.
  Hash& Generate(RandSource& rand);

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  std::array<uint8_t, HashLength> b_{};
};

class Address {
 public:
  constexpr Address() = default;
  explicit Address(const std::array<uint8_t, AddressLength>& b) : b_(b) {}

  const std::array<uint8_t, AddressLength>& raw() const { return b_; }
  std::array<uint8_t, AddressLength>& raw() { return b_; }

  std::string Bytes() const { return std::string(reinterpret_cast<const char*>(b_.data()), b_.size()); }
  // 12 zero bytes, then the address.
  common::Hash Hash() const;
  // EIP-55 mixed-case checksum text.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  std::string Format(char verb, bool sharp = false) const;
  void SetBytes(std::string_view b);
  // Lower case, not checksummed.
  std::string MarshalText() const;
  utils::Status UnmarshalText(std::string_view text);
  utils::Status UnmarshalJSON(std::string_view json);
  utils::Status Scan(const DbValue& src);
  DbValue Value() const { return std::basic_string<uint8_t>(b_.data(), b_.size()); }
  static bool ImplementsGraphQLType(std::string_view name) { return name == "Address"; }
  utils::Status UnmarshalGraphQL(const GraphQLInput& input);

  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;

 private:
  std::array<uint8_t, AddressLength> b_{};
};

// The last-bytes rule: a longer source keeps its last bytes, a shorter one
// lands at the end after zero bytes.
Hash BytesToHash(std::string_view b);
Address BytesToAddress(std::string_view b);
Address HexToAddress(std::string_view s);

}  // namespace zelb_chain::evm::common
