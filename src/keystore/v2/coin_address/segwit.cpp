/*
 * Encodes and decodes Bech32 and Bech32m texts, builds SegWit and CashAddr addresses on top of
 * them, and computes tagged hashes. Encoding regroups program bytes into 5-bit values with
 * ConvertBits, adds a checksum and maps the values through one character table; decoding runs the
 * same steps backwards and rejects a text at the first rule it breaks. The SegWit encoder sends
 * its own output through the decoder, so the decoder's limits hold for both directions.
 */
#include "keystore/v2/coin_address/segwit.h"

#include <array>

#include "keystore/v1/crypto/hash.h"

namespace keystore::v2::coin_address {
namespace {

// A character's position is its 5-bit value: q is 0, p is 1 and l is 31. CashAddr uses the same
// table.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// chk is a 30-bit register of six 5-bit groups. Each step shifts in one value and folds the group
// pushed out at the top back in through kGen, so a changed value spreads over the whole checksum.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Gives the high three bits of each character, a zero, then the low five bits: "bc" (0x62, 0x63)
// becomes 3, 3, 0, 2, 3.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

uint32_t ConstOf(Bech32Encoding enc) { return enc == Bech32Encoding::kBech32m ? kBech32mConst : kBech32Const; }

int CharsetIndex(char c) {
  auto p = kCharset.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

}  // namespace

std::string Bech32Encode(std::string_view hrp, const std::vector<uint8_t>& values, Bech32Encoding enc) {
  std::vector<uint8_t> all = HrpExpand(hrp);
  all.insert(all.end(), values.begin(), values.end());
  // Six zeros hold the place of the checksum. XORing the constant into the remainder makes Polymod
  // over the finished text equal that constant, which is what Bech32Decode tests for.
  all.insert(all.end(), 6, 0);
  uint32_t mod = Polymod(all) ^ ConstOf(enc);
  std::string out(hrp);
  out += '1';
  for (uint8_t v : values) out += kCharset[v & 31];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

Bech32Decoded Bech32Decode(std::string_view text) {
  Bech32Decoded out;
  bool lower = false, upper = false;
  for (char c : text) {
    // Bytes from 0x80 up fail here whether char is signed (negative, below 33) or unsigned (above
    // 126).
    if (c < 33 || c > 126) return out;
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if ((lower && upper) || text.size() > 90) return out;
  // Searches from the end because the prefix may contain "1" itself, while the character table
  // does not.
  size_t sep = text.rfind('1');
  // Requires a non-empty prefix and at least six characters after the separator, so dropping the
  // checksum further down cannot make the size wrap.
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) return out;
  std::string hrp;
  // The checksum is computed over lower case, so an all-upper-case text decodes to the same prefix
  // and values.
  for (char c : text.substr(0, sep)) hrp += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::vector<uint8_t> values;
  for (char c : text.substr(sep + 1)) {
    int v = CharsetIndex(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (v < 0) return out;
    values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> all = HrpExpand(hrp);
  all.insert(all.end(), values.begin(), values.end());
  uint32_t mod = Polymod(all);
  if (mod == kBech32Const) {
    out.encoding = Bech32Encoding::kBech32;
  } else if (mod == kBech32mConst) {
    out.encoding = Bech32Encoding::kBech32m;
  } else {
    return out;
  }
  out.hrp = std::move(hrp);
  values.resize(values.size() - 6);
  out.values = std::move(values);
  return out;
}

// acc works as a shift register of which only the lowest `bits` bits are still unread; older bits
// may fall off the top without effect. From 8 to 5 with padding, FF gives 31, and the three bits
// left over become 11100, which is 28.
bool ConvertBits(std::vector<uint8_t>& out, std::string_view in, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (char ch : in) {
    uint32_t v = static_cast<uint8_t>(ch);
    // A value wider than `from` bits is refused. With from = 8 this cannot happen, so the padding
    // calls from bytes cannot fail.
    if (v >> from) return false;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  // Without padding, a whole unused group or a leftover bit that is set is an error. A 32-byte
  // program takes 52 five-bit values, 260 bits, so its last 4 bits must be zero.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return false;
  }
  return true;
}

utils::Result<SegWitProgram> decodeSegWitAddress(std::string_view text) {
  Bech32Decoded d = Bech32Decode(text);
  // The empty test has to come before values[0] is read; a text holding only a checksum decodes to
  // no values.
  if (d.encoding == Bech32Encoding::kInvalid || d.values.empty() || d.values[0] > 16) {
    return utils::Fail(kErrSegWitDecode);
  }
  std::vector<uint8_t> prog;
  // The version is a 5-bit value of its own, so regrouping starts after it; including it would
  // shift every program byte.
  std::string five(d.values.begin() + 1, d.values.end());
  if (!ConvertBits(prog, five, 5, 8, false) || prog.size() < 2 || prog.size() > 40) {
    return utils::Fail(kErrSegWitDecode);
  }
  int version = d.values[0];
  if (version == 0 && (d.encoding != Bech32Encoding::kBech32 || (prog.size() != 20 && prog.size() != 32))) {
    return utils::Fail(kErrSegWitDecode);
  }
  if (version == 1 && d.encoding != Bech32Encoding::kBech32m) return utils::Fail(kErrSegWitDecode);
  return SegWitProgram{version, std::string(prog.begin(), prog.end())};
}

utils::Result<std::string> encodeSegWitAddress(std::string_view hrp, int version, std::string_view program) {
  if (version < 0 || version > 16) return utils::Fail(kErrSegWitDecode);
  std::vector<uint8_t> values{static_cast<uint8_t>(version)};
  ConvertBits(values, program, 8, 5, true);
  std::string text =
      Bech32Encode(hrp, values, version == 0 ? Bech32Encoding::kBech32 : Bech32Encoding::kBech32m);
  // Neither ConvertBits nor Bech32Encode limits the program size, so this is where, for example, a
  // 33-byte version 0 program is refused.
  auto back = decodeSegWitAddress(text);
  if (!back || back->version != version || back->program != program) return utils::Fail(kErrSegWitDecode);
  return text;
}

utils::Result<std::string> encodeTaprootAddress(std::string_view program32, std::string_view hrp) {
  return encodeSegWitAddress(hrp, 1, program32);
}

std::string taggedHash(std::string_view tag, std::string_view msg) {
  // The tag's digest is put in twice, filling exactly one 64-byte SHA-256 block before the
  // message.
  std::string t = v1::crypto::Sha256(tag);
  return v1::crypto::Sha256(t + t + std::string(msg));
}

std::string CashAddrEncodeP2PKH(std::string_view prefix, std::string_view hash160) {
  // Version byte 0: type 0 (key hash), size code 0 (160 bits).
  std::string payload(1, '\0');
  payload.append(hash160);
  std::vector<uint8_t> data;
  // A 20-byte hash makes a 21-byte payload, 168 bits, which become 34 values with two zero bits of
  // padding.
  ConvertBits(data, payload, 8, 5, true);

  std::vector<uint8_t> all;
  // Only the low five bits of each prefix character go into the checksum, unlike HrpExpand, which
  // also adds the high bits.
  for (char c : prefix) all.push_back(static_cast<uint8_t>(c) & 31);
  all.push_back(0);
  all.insert(all.end(), data.begin(), data.end());
  all.insert(all.end(), 8, 0);
  uint64_t c = 1;
  for (uint8_t d : all) {
    // c is a 40-bit register; c0 is the 5-bit group about to be shifted out, and each of its bits
    // selects one constant to fold back in.
    uint8_t c0 = static_cast<uint8_t>(c >> 35);
    c = ((c & 0x07ffffffffULL) << 5) ^ d;
    if (c0 & 0x01) c ^= 0x98f2bc8e61ULL;
    if (c0 & 0x02) c ^= 0x79b76d99e2ULL;
    if (c0 & 0x04) c ^= 0xf33e5fb3c4ULL;
    if (c0 & 0x08) c ^= 0xae2eabe2a8ULL;
    if (c0 & 0x10) c ^= 0x1e4f43e470ULL;
  }
  uint64_t mod = c ^ 1;
  std::string out;
  for (uint8_t d : data) out += kCharset[d];
  // The 40-bit remainder gives eight characters, highest group first.
  for (int i = 0; i < 8; ++i) out += kCharset[(mod >> (5 * (7 - i))) & 31];
  return out;
}

}  // namespace keystore::v2::coin_address
