/*
 * Checks the 256-bit word in two ways: by hand-written edge rows, and by a long run of generated
 * rows against digests stored in a text file. Operands are written as text or small negatives. The
 * generated run draws three words a row from a seeded generator, applies the operations to copies,
 * joins the results and hashes them. Those draws must keep the order used to write the file: one
 * draw more or less changes the operands of the rows after it.
 */
#include "zelb_chain/evm/common/evmutils/evm_int256.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"
#include "zelb_chain/evm/common/evmutils/int_big.h"

namespace zelb_chain::evm::common::evmutils {
namespace {

Int W(std::string_view s) { return Int::FromString(s); }

const std::string kMax = "0x" + std::string(64, 'f');        // 2^256 - 1
const std::string k255 = "0x8" + std::string(63, '0');       // 2^255
const std::string k255m1 = "0x7" + std::string(63, 'f');     // 2^255 - 1
const std::string k254 = "0x4" + std::string(63, '0');       // 2^254
// Neg(7) is the word 2^256 - 7, whose signed reading is -7.
Int Neg(int64_t v) { return Int::New(-v); }

// Binary and ternary operations of the word: every edge row of the two
// descriptions of the word.
TEST(EvmIntTest, EdgeRows) {
  // Each got builds its own receiver when called, because the operations change the receiver in
  // place; rows therefore cannot affect one another.
  struct Case {
    const char* what;
    std::function<Int()> got;
    Int want;
  };
  const Int max = W(kMax), t255 = W(k255);
  // Several rows pick numbers that a wrapped intermediate would get wrong. 2^256-1 plus 2 is
  // 2^256+1, which is 2 mod 3, while the wrapped sum 1 would give 1. 2^255 times 2 is 1 mod 3,
  // while the wrapped product is 0. 2^256-1 is 3 mod 12, so its square gives 9. In the b=30 row
  // the text is 31 bytes long with 0x80 as byte 30, so only the top byte is filled with ff. SAR of
  // -7 by 1 floors -3.5 to -4, where SDiv by 2 gives -3.
  const std::vector<Case> cases = {
      {"add wraps", [&] { return W(kMax).Add(W("1")); }, W("0")},
      {"sub wraps", [&] { return W("0").Sub(W("1")); }, max},
      {"mul wraps", [&] { return W(k255).Mul(W("2")); }, W("0")},
      {"div by 0", [&] { return W("7").Div(W("0")); }, W("0")},
      {"mod by 0", [&] { return W("7").Mod(W("0")); }, W("0")},
      {"mod by 1", [&] { return W("7").Mod(W("1")); }, W("0")},
      {"sdiv -7/2", [&] { return Neg(7).SDiv(W("2")); }, Neg(3)},
      {"sdiv 7/-2", [&] { return W("7").SDiv(Neg(2)); }, Neg(3)},
      {"sdiv min/-1", [&] { return W(k255).SDiv(Neg(1)); }, t255},
      {"sdiv by 0", [&] { return W(kMax).SDiv(W("0")); }, W("0")},
      {"sdiv -1/2", [&] { return W(kMax).SDiv(W("2")); }, W("0")},
      {"sdiv -2/1", [&] { return Neg(2).SDiv(W("1")); }, Neg(2)},
      {"smod -7 3", [&] { return Neg(7).SMod(W("3")); }, Neg(1)},
      {"smod 7 -3", [&] { return W("7").SMod(Neg(3)); }, W("1")},
      {"smod -7 -3", [&] { return Neg(7).SMod(Neg(3)); }, Neg(1)},
      {"smod by 0", [&] { return Neg(7).SMod(W("0")); }, W("0")},
      {"smod by 1", [&] { return Neg(7).SMod(W("1")); }, W("0")},
      {"addmod full sum", [&] { return W(kMax).AddMod(W("2"), W("3")); }, W("2")},
      {"addmod mod max", [&] { return W(kMax).AddMod(W("1"), W(kMax)); }, W("1")},
      {"addmod by 0", [&] { return W("5").AddMod(W("2"), W("0")); }, W("0")},
      {"addmod by 1", [&] { return W("5").AddMod(W("2"), W("1")); }, W("0")},
      {"mulmod 2^255*2 mod 3", [&] { return W(k255).MulMod(W("2"), W("3")); }, W("1")},
      {"mulmod max*max mod 12", [&] { return W(kMax).MulMod(W(kMax), W("12")); }, W("9")},
      {"mulmod by 0", [&] { return W("5").MulMod(W("2"), W("0")); }, W("0")},
      {"exp 2^256", [&] { return W("2").Exp(W("256")); }, W("0")},
      {"exp 0^0", [&] { return W("0").Exp(W("0")); }, W("1")},
      {"exp 2^255", [&] { return W("2").Exp(W("255")); }, t255},
      {"signextend ff", [&] { return W("0xff").SignExtend(W("0")); }, max},
      {"signextend 7f", [&] { return W("0x7f").SignExtend(W("0")); }, W("0x7f")},
      {"signextend 1ff", [&] { return W("0x1ff").SignExtend(W("0")); }, max},
      {"signextend b=31", [&] { return W("0x80").SignExtend(W("31")); }, W("0x80")},
      {"signextend huge b", [&] { return W("0x80").SignExtend(W(k255)); }, W("0x80")},
      {"signextend b=30", [&] { return W("0x" "80" + std::string(60, '0')).SignExtend(W("30")); },
       W("0xff80" + std::string(60, '0'))},
      {"shl 255", [&] { return W("1").SHL(255); }, t255},
      {"shl 256", [&] { return W("1").SHL(256); }, W("0")},
      {"shr 255", [&] { return W(k255).SHR(255); }, W("1")},
      {"sar min 255", [&] { return W(k255).SAR(255); }, max},
      {"sar min 256", [&] { return W(k255).SAR(256); }, max},
      {"sar max 300", [&] { return W(kMax).SAR(300); }, max},
      {"sar 2^255-1 256", [&] { return W(k255m1).SAR(256); }, W("0")},
      {"sar 2^254 300", [&] { return W(k254).SAR(300); }, W("0")},
      {"sar -7 1 floors", [&] { return Neg(7).SAR(1); }, Neg(4)},
      {"not 0", [&] { return W("0").Not(W("0")); }, max},
      {"negv1 0", [&] { return Int::NegV1(W("0")); }, W("0")},
      {"negv1 1", [&] { return Int::NegV1(W("1")); }, max},
      {"new -1", [&] { return Int::New(-1); }, max},
      {"frombig -1", [&] { return FromBigInt(BigInt(-1)); }, max},
      {"frombig 2^256+5", [&] { return FromBigInt((BigInt(1) << 256) + 5); }, W("5")},
  };
  // Compared as decimal text, so a failing row prints both numbers and its name.
  for (const auto& c : cases) EXPECT_EQ(c.got().String(), c.want.String()) << c.what;
}

TEST(EvmIntTest, ComparisonsSignsAndBytes) {
  // max reads as -1 and t255 as -2^255 when signed, so the unsigned and signed orders disagree on
  // both of them.
  const Int max = W(kMax), t255 = W(k255), one = W("1"), zero = W("0");
  EXPECT_FALSE(t255.LT(one));
  EXPECT_TRUE(t255.SLT(one));
  EXPECT_TRUE(one.SGT(max));
  EXPECT_TRUE(max.SLT(zero));
  EXPECT_FALSE(max.LT(zero));
  EXPECT_TRUE(Int::New(0).IsZero());
  EXPECT_EQ(GetSigned(max), BigInt(-1));
  EXPECT_EQ(GetSigned(W(k255m1)), (BigInt(1) << 255) - 1);
  EXPECT_EQ(zero.SignV1(), 0);
  EXPECT_EQ(one.SignV1(), 1);
  EXPECT_EQ(t255.SignV1(), -1);
  struct ByteCase {
    const char* v;
    int64_t n;
    uint8_t want;
  };
  // Bytes count from the low end: byte 0 of 0x1234 is 0x34. The indexes 32 and -1 lie just outside
  // the word and must give 0.
  for (const ByteCase& c : std::vector<ByteCase>{{"0x1234", 0, 0x34}, {"0x1234", 1, 0x12}, {"0x1234", 2, 0},
                                                 {"0x1234", 32, 0}, {"0x1234", -1, 0}, {"0x0102", 0, 2},
                                                 {"0x0102", 1, 1}}) {
    EXPECT_EQ(W(c.v).ByteAt(c.n), c.want) << c.v << " " << c.n;
  }
  EXPECT_EQ(zero.AsStringKey(), "");
  // The length 2 is passed because the literal holds a zero byte, at which a plain conversion
  // would stop.
  EXPECT_EQ(W("256").AsStringKey(), std::string("\x01\x00", 2));
  EXPECT_EQ(ToBig(max), (BigInt(1) << 256) - 1);
  EXPECT_EQ(max.BitLen(), 256);
  // This number needs more than 64 bits, so parsing and printing must both carry across limbs.
  EXPECT_EQ(W("12345678901234567890123456789").String(), "12345678901234567890123456789");
}

// Operands never change, and an operand may be the receiver itself.
TEST(EvmIntTest, OperandsUnchangedAndAliasing) {
  const Int y = W("3"), m = W("5");
  Int x = W("7");
  x.AddMod(y, m);
  EXPECT_EQ(y, W("3"));
  EXPECT_EQ(m, W("5"));
  Int z = Neg(2);
  Int before = z;
  (void)Int::NegV1(z);
  EXPECT_EQ(z, before);
  Int a = W("6");
  // The operand is the receiver, so its limbs must be read before the result is stored: 6 * 6 =
  // 36, then 36 / 36 = 1.
  a.Mul(a);
  EXPECT_EQ(a, W("36"));
  a.Div(a);
  EXPECT_EQ(a, W("1"));
  Int b = W(kMax);
  // One object is receiver, factor and modulus. A product written back too early would destroy the
  // modulus; the right answer is 0, as max * max is a multiple of max.
  b.MulMod(b, b);
  EXPECT_EQ(b, W("0"));
}

TEST(EvmIntTest, ExpWithFullExponentIsPrompt) {
  const auto start = std::chrono::steady_clock::now();
  Int x = W("3");
  // 2^255 has a single set bit, the highest, while 2^256-1 has all 256 set; together they time the
  // fewest and the most multiplications for a full-length exponent.
  x.Exp(W(k255));
  Int y = W("3");
  y.Exp(W(kMax));
  // Wall time only guards against an exact power: 256 squarings take
  // microseconds, an exact power would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // powm reduces modulo 2^256 as it goes, which gives the expected word by a route that does not
  // use Int's own multiplication.
  EXPECT_EQ(x, FromBigInt(boost::multiprecision::powm(BigInt(3), BigInt(1) << 255, BigInt(1) << 256)));
}

// The generator of testdata/int_vectors.py, bit for bit.
struct SplitMix64 {
  // The whole state: equal values of s give equal sequences from there on.
  uint64_t s;
  // Only the fixed step is added to the state; the mixing works on a copy. The arithmetic wraps
  // modulo 2^64.
  uint64_t Next() {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Three draws of k in eight give an edge value, one a number below 300, and four a random word of
// limited length. The first two kinds use two numbers from the generator, the last kind six.
Int NextWord(SplitMix64& r) {
  // The generator picks by position and by the list's size, so reordering or extending the list
  // changes the generated rows.
  static const std::vector<Int> edges = {
      W("0"), W("1"), W("2"), W("3"), W("0x7fffffffffffffff"), W("0x8000000000000000"), W("0xffffffffffffffff"),
      W("0x10000000000000000"), W("0x10000000000000001"), W("0x" + std::string(32, 'f')),
      W("0x1" + std::string(32, '0')), W(k255m1), W(k255), W("0x8" + std::string(62, '0') + "1"),
      W("0x" + std::string(63, 'f') + "e"), W(kMax)};
  const uint64_t k = r.Next() % 8;
  if (k < 3) return edges[r.Next() % edges.size()];
  // Below 300, so that shift counts fall on both sides of 256 and SignExtend's byte index on both
  // sides of 31.
  if (k == 3) return Int::FromUint64(r.Next() % 300);
  // A length of 1 to 256 bits, so that short operands turn up as well as full words.
  const uint64_t bits = r.Next() % 256 + 1;
  Int::Limbs w{};
  for (int i = 3; i >= 0; --i) w[i] = r.Next();  // the first number drawn is the highest limb
  Int v(w);
  Int mask = Int::Max();
  // The shift is 0 to 255 places: for bits = 8 it is 248 and leaves the mask 0xff.
  mask.SHR(256 - bits);
  v.And(mask);
  // The complement turns a short value into a small negative: with bits = 8, 0..255 becomes
  // -1..-256.
  if (k == 7) v.XOr(Int::Max());
  return v;
}

// Packs a row's results into 583 bytes: 18 words of 32 bytes, six flags and one byte. The order is
// part of the stored digest.
std::string RowBytes(const Int& a, const Int& b, const Int& c) {
  // The shifts take just the low limb of b, whatever its higher limbs hold.
  const uint64_t n = b.Uint64();
  const uint64_t cm = Int(c).Mod(Int::FromUint64(40)).Uint64();
  // c mod 40 less 4 gives -4..35, so ByteAt is also asked for bytes outside 0..31.
  const int64_t byte_n = static_cast<int64_t>(cm) - 4;
  // Int(a) makes a fresh copy for each operation, since each one overwrites its receiver.
  std::vector<Int> words = {
      Int(a).Add(b),          Int(a).Sub(b),        Int(a).Mul(b),      Int(a).Div(b),  Int(a).SDiv(b),
      Int(a).Mod(b),          Int(a).SMod(b),       Int(a).AddMod(b, c), Int(a).MulMod(b, c),
      Int(a).Exp(b),          Int(a).SignExtend(b), Int(a).And(b),      Int(a).Or(b),   Int(a).XOr(b),
      Int(a).Not(a),          Int(a).SHL(n),        Int(a).SHR(n),      Int(a).SAR(n),
  };
  std::string out;
  for (const Int& w : words) {
    auto b32 = w.Bytes32();
    out.append(reinterpret_cast<const char*>(b32.data()), 32);
  }
  for (bool f : {a.LT(b), a.GT(b), a.SLT(b), a.SGT(b), a.EQ(b), a.IsZero()}) out.push_back(f ? 1 : 0);
  out.push_back(static_cast<char>(a.ByteAt(byte_n)));
  return out;
}

// 20,000 rows against Python's integers (testdata/int_vectors.py).
TEST(EvmIntTest, MatchesPythonIntegers) {
  std::ifstream in(std::string(ZELB_SOURCE_DIR) + "/src/zelb_chain/evm/common/evmutils/testdata/int_vectors.txt");
  ASSERT_TRUE(in) << "testdata missing";
  std::string line;
  std::getline(in, line);
  // The header ties the file to the seed and row count used below; a file made with others stops
  // here instead of failing on row after row.
  ASSERT_EQ(line, "# seed 0x5eed0f1a7e2560 rows 20000");
  SplitMix64 r{0x5EED0F1A7E2560ull};
  int rows = 0, failures = 0;
  while (std::getline(in, line)) {
    // Separate declarators are evaluated left to right, which fixes the order of the draws; as
    // arguments of one call they would have no fixed order.
    Int a = NextWord(r), b = NextWord(r), c = NextWord(r);
    // A line of the file holds the first 16 hex digits, 8 bytes, of the row's SHA-256.
    const std::string got = utils::HexEncode(keystore::v1::crypto::Sha256(RowBytes(a, b, c))).substr(0, 16);
    // The counter moves only on a mismatch; all mismatches are counted but just the first five are
    // printed.
    if (got != line && ++failures <= 5) {
      ADD_FAILURE() << "row " << rows << " (int_vectors.py --row " << rows << "): a=" << a.String()
                    << " b=" << b.String() << " c=" << c.String();
    }
    ++rows;
  }
  // A file cut short would otherwise pass with the rows it still has.
  EXPECT_EQ(rows, 20000);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace zelb_chain::evm::common::evmutils
