/*
 * Converts 32-byte and 20-byte values to and from text, JSON, database bytes and query inputs.
 * Both classes share the templates of the unnamed namespace, which take N from the array and a
 * type name for the error texts. Strict text runs through UnmarshalFixed, directly or by way of
 * the JSON and query-language readers, and the array is written after the checks have passed, so a
 * failed read keeps the old value. SetLast is the lenient way in: it takes a source of whatever
 * length, right-aligned, and reports no error.
 */
#include "zelb_chain/evm/common/types.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "keystore/v2/coin_address/address.h"
#include "utils/hex.h"
#include "zelb_chain/evm/common/bytes.h"

namespace zelb_chain::evm::common {

const BigInt Big0 = 0, Big1 = 1, Big2 = 2, Big3 = 3, Big32 = 32, Big256 = 256, Big257 = 257;

// The variant's index picks the name, so kNames must keep the order of DbValue's alternatives: an
// int64_t has index 1 and reads "int64".
std::string_view DbKindName(const DbValue& v) {
  static constexpr std::string_view kNames[] = {"<nil>", "int64", "float64", "bool", "string", "[]uint8"};
  return kNames[v.index()];
}

std::string_view GraphQLKindName(const GraphQLInput& v) {
  static constexpr std::string_view kNames[] = {"<nil>", "int32", "float64", "bool", "string"};
  return kNames[v.index()];
}

namespace {

// With N = 20, a 24-byte source loses its first 4 bytes, and a 2-byte source lands in bytes 18 and
// 19. Bytes before the copied part are not cleared, so zero padding depends on dst being zero
// beforehand.
template <size_t N>
void SetLast(std::array<uint8_t, N>& dst, std::string_view b) {
  if (b.size() > N) b = b.substr(b.size() - N);
  std::copy(b.begin(), b.end(), reinterpret_cast<char*>(dst.data()) + (N - b.size()));
}

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// "0x"-prefixed hex of exactly 2*N digits into out, in the order of checks
// callers rely on: prefix, odd length, length, digits. The empty text has
// no prefix test and fails on its length.
template <size_t N>
utils::Status UnmarshalFixed(std::string_view type, std::string_view text, std::array<uint8_t, N>& out) {
  std::string_view raw = text;
  if (!text.empty()) {
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return utils::Fail(kErrMissingPrefix);
    raw = text.substr(2);
    if (raw.size() % 2 != 0) return utils::Fail(kErrOddLength);
  }
  // Length is judged before the digits, so "0xg1" fails for its length of 2 and not for the g.
  if (raw.size() != 2 * N) {
    return utils::Fail("hex string has length " + std::to_string(raw.size()) + ", want " + std::to_string(2 * N) +
                       " for " + std::string(type));
  }
  auto decoded = utils::HexDecode(raw);
  if (!decoded) return utils::Fail(kErrSyntax);
  std::copy(decoded->begin(), decoded->end(), reinterpret_cast<char*>(out.data()));
  return {};
}

template <size_t N>
utils::Status UnmarshalJsonFixed(std::string_view type, std::string_view json, std::array<uint8_t, N>& out) {
  const std::string suffix = " into value of type " + std::string(type);
  // The size test also turns away a lone quote, which is both front and back and would make size()
  // - 2 wrap around.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return utils::Fail("json: cannot unmarshal non-string" + suffix);
  }
  auto st = UnmarshalFixed(type, json.substr(1, json.size() - 2), out);
  // These three errors carry no type name, so they are wrapped with one, keeping the original as
  // the cause for Is(). The length error already names the type and passes through unchanged.
  if (!st && (st.error() == kErrMissingPrefix || st.error() == kErrOddLength || st.error() == kErrSyntax)) {
    return utils::Fail(utils::Error("json: cannot unmarshal " + st.error().message() + suffix, st.error()));
  }
  return st;
}

template <size_t N>
utils::Status ScanFixed(std::string_view type, const DbValue& src, std::array<uint8_t, N>& out) {
  // Just the byte-string alternative is accepted; a text value is refused by kind, even if it has
  // N characters.
  const auto* bytes = std::get_if<std::basic_string<uint8_t>>(&src);
  if (bytes == nullptr) return utils::Fail("can't scan " + std::string(DbKindName(src)) + " into " + std::string(type));
  if (bytes->size() != N) {
    return utils::Fail("can't scan []byte of len " + std::to_string(bytes->size()) + " into " + std::string(type) +
                       ", want " + std::to_string(N));
  }
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// Joined by appending: prepending to a temporary trips a false alarm of
// GCC 12's bounds check.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string DecimalList(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    // Without the cast, a byte such as 0xab would print as -85 where char is signed, instead of
    // 171.
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  return out + "]";
}

std::string HexVerb(std::string_view digits, char verb, bool sharp) {
  std::string out;
  out.reserve(digits.size() + 2);
  if (sharp) out.append("0x");
  out.append(digits);
  // The prefix is already in place here, so 'X' with sharp gives "0X" as well as upper-case
  // digits.
  if (verb == 'X') std::transform(out.begin(), out.end(), out.begin(), [](char c) { return std::toupper(c); });
  return out;
}

// "%!", the verb, "(", what, "=", the digits, ")".
std::string BadVerb(char verb, std::string_view what, std::string_view digits) {
  std::string out("%!");
  out.push_back(verb);
  out.append("(").append(what).append("=").append(digits).append(")");
  return out;
}

}  // namespace

// The first byte is the most significant: 30 zero bytes followed by 01 00 give 256.
BigInt Hash::Big() const {
  BigInt v;
  boost::multiprecision::import_bits(v, b_.begin(), b_.end(), 8, true);
  return v;
}

std::string Hash::HexString() const { return utils::HexEncode(View(b_.data(), b_.size())); }
std::string Hash::Hex() const { return Cat({"0x", HexString()}); }

std::string Hash::TerminalString() const {
  return utils::HexEncode(View(b_.data(), 3)) + ".." + utils::HexEncode(View(b_.data() + 29, 3));
}

std::string Hash::Format(char verb, bool sharp) const {
  switch (verb) {
    case 'x':
    case 'X':
      return HexVerb(HexString(), verb, sharp);
    case 'v':
    case 's':
      return Hex();
    case 'q':
      return Cat({"\"", Hex(), "\""});
    case 'd':
      return DecimalList(View(b_.data(), b_.size()));
    default:
      return BadVerb(verb, "hash", HexString());
  }
}

void Hash::SetBytes(std::string_view b) { SetLast(b_, b); }
utils::Status Hash::UnmarshalText(std::string_view text) { return UnmarshalFixed("Hash", text, b_); }
utils::Status Hash::UnmarshalJSON(std::string_view json) { return UnmarshalJsonFixed("Hash", json, b_); }
utils::Status Hash::Scan(const DbValue& src) { return ScanFixed("Hash", src, b_); }

utils::Status Hash::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return UnmarshalText(*s);
  return utils::Fail("unexpected type " + std::string(GraphQLKindName(input)) + " for Hash");
}

// Bytes are drawn from the end backwards, one Uint32 call for each, keeping its low 8 bits. With m
// = 29, bytes 31 and then 30 are replaced; with m = 31 nothing changes. Byte 0 is always kept,
// since i stays above m.
Hash& Hash::Generate(RandSource& rand) {
  const int m = rand.Intn(static_cast<int>(HashLength));
  for (int i = static_cast<int>(HashLength) - 1; i > m; --i) b_[i] = static_cast<uint8_t>(rand.Uint32());
  return *this;
}

// The return type is qualified because plain Hash names this method inside the class. The new
// value starts as zeros, which supplies the 12 leading zero bytes that SetLast leaves alone.
common::Hash Address::Hash() const {
  common::Hash h;
  SetLast(h.raw(), Bytes());
  return h;
}

std::string Address::Hex() const { return keystore::v2::coin_address::Eip55Text(Bytes()); }
std::string Address::MarshalText() const { return Cat({"0x", utils::HexEncode(Bytes())}); }

std::string Address::Format(char verb, bool sharp) const {
  switch (verb) {
    case 'x':
    case 'X':
      return HexVerb(utils::HexEncode(Bytes()), verb, sharp);
    case 'v':
    case 's':
      return Hex();
    case 'q':
      return Cat({"\"", Hex(), "\""});
    case 'd':
      return DecimalList(Bytes());
    default:
      return BadVerb(verb, "address", utils::HexEncode(Bytes()));
  }
}

void Address::SetBytes(std::string_view b) { SetLast(b_, b); }
utils::Status Address::UnmarshalText(std::string_view text) { return UnmarshalFixed("Address", text, b_); }
utils::Status Address::UnmarshalJSON(std::string_view json) { return UnmarshalJsonFixed("Address", json, b_); }
utils::Status Address::Scan(const DbValue& src) { return ScanFixed("Address", src, b_); }

utils::Status Address::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return UnmarshalText(*s);
  return utils::Fail("unexpected type " + std::string(GraphQLKindName(input)) + " for Address");
}

// Starting from a zeroed value is what turns the keep-leading-bytes behaviour of SetBytes into
// zero padding.
Hash BytesToHash(std::string_view b) {
  Hash h;
  h.SetBytes(b);
  return h;
}

Address BytesToAddress(std::string_view b) {
  Address a;
  a.SetBytes(b);
  return a;
}

// Unlike UnmarshalText, this has no way to report bad input: whatever bytes FromHex yields are
// fitted to 20, so "0x5" becomes 19 zero bytes and 05.
Address HexToAddress(std::string_view s) { return BytesToAddress(FromHex(s)); }

}  // namespace zelb_chain::evm::common
