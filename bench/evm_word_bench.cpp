// The contract machine's word against Boost.Multiprecision's fixed 256-bit
// integer (512-bit for the full-precision modular operations) on the same
// random operands, and its Keccak-256 against Crypto++'s Keccak_256 and
// OpenSSL's SHA3-256 (the same permutation and rate).
//
// The operations of the interpreter's plain loop (ADD, SUB, MUL, XOR, SHR,
// and SHL) also against plain 4 x 64-bit limbs with unsigned __int128
// products (BM_Limbs_*, plain_limbs.h): the bare word work with no type
// around it, on the same operands.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <crypto++/keccak.h>

#include "plain_limbs.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"
#include "zelb_chain/evm/common/evmutils/tools.h"

namespace {

using zelb_chain::evm::common::evmutils::Int;
using boost::multiprecision::uint256_t;
using boost::multiprecision::uint512_t;

// Size of the operand pool. The timed loops step through it with i = (i + 1) % kPool, so each
// column in Operands must hold this many entries.
constexpr size_t kPool = 1024;

// Parallel columns: entry i of a, b and m holds the same numbers as entry i of ba, bb and bm, and
// shift[i] goes with both. A push to one column without its twin would have the two sides timed on
// different operands.
struct Operands {
  std::vector<Int> a, b, m;
  std::vector<uint256_t> ba, bb, bm;
  std::vector<uint64_t> shift;
};

// Limb 0 is the least significant, so the loop starts at limb 3 and shifts earlier limbs up by 64
// bits each time. Limbs {5, 1, 0, 0} become 2^64 + 5.
uint256_t ToBoost(const Int& v) {
  uint256_t r = 0;
  for (int i = 3; i >= 0; --i) r = (r << 64) | uint256_t(v.limbs()[i]);
  return r;
}

// a full width; b and m of a random width, so divisions do real work; some
// values negative in the signed reading.
const Operands& Pool() {
  // Built once, on the first call, and shared by the benchmarks. The seed is fixed, so runs see
  // the same operands; adding or reordering draws from rng changes all that follow.
  static const Operands ops = [] {
    Operands o;
    std::mt19937_64 rng(2560);
    // Takes a width from 1 to 256 and keeps that many low bits of a random word. SHR changes mask
    // in place: width 8 shifts it right by 248 and leaves 0xff.
    auto word = [&](int bits) {
      Int::Limbs w{rng(), rng(), rng(), rng()};
      Int v(w);
      Int mask = Int::Max();
      mask.SHR(256 - bits);
      return v.And(mask);
    };
    for (size_t i = 0; i < kPool; ++i) {
      o.a.push_back(word(256));
      o.b.push_back(word(static_cast<int>(rng() % 256) + 1));
      Int m = word(static_cast<int>(rng() % 256) + 1);
      // A zero modulus is replaced, so the Mod cases do real division. b gets no such treatment
      // and can be zero, which the Div cases have to handle.
      if (m.IsZero()) m = Int::FromUint64(7);
      o.m.push_back(m);
      o.ba.push_back(ToBoost(o.a.back()));
      o.bb.push_back(ToBoost(o.b.back()));
      o.bm.push_back(ToBoost(o.m.back()));
      // Stays within 0 to 255, so no shift count reaches the word width.
      o.shift.push_back(rng() % 256);
    }
    return o;
  }();
  return ops;
}

const uint256_t kSign = uint256_t(1) << 255;
// Two's complement negation modulo 2^256. Zero and 2^255 both map to themselves.
uint256_t BNeg(const uint256_t& v) { return ~v + 1; }
bool BNegative(const uint256_t& v) { return (v & kSign) != 0; }

template <typename F>
void RunOurs(benchmark::State& state, F f) {
  const auto& o = Pool();
  size_t i = 0;
  for (auto _ : state) {
    // f gets a mutable reference because word operations may write into their receiver. The copy
    // keeps the shared pool intact and is part of the timed work.
    Int x = o.a[i];
    benchmark::DoNotOptimize(f(x, o.b[i], o.m[i], o.shift[i]));
    i = (i + 1) % kPool;
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename F>
void RunBoost(benchmark::State& state, F f) {
  const auto& o = Pool();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(o.ba[i], o.bb[i], o.bm[i], o.shift[i]));
    i = (i + 1) % kPool;
  }
  state.SetItemsProcessed(state.iterations());
}

#define OURS(name, expr)                                                                               \
  void BM_Ours_##name(benchmark::State& s) {                                                           \
    RunOurs(s, [](Int& x, [[maybe_unused]] const Int& y, [[maybe_unused]] const Int& m,              \
                  [[maybe_unused]] uint64_t n) -> Int { return expr; });                               \
  }                                                                                                    \
  BENCHMARK(BM_Ours_##name);
#define BOOST(name, expr)                                                                              \
  void BM_Boost_##name(benchmark::State& s) {                                                          \
    RunBoost(s, [](const uint256_t& x, [[maybe_unused]] const uint256_t& y,                            \
                   [[maybe_unused]] const uint256_t& m, [[maybe_unused]] uint64_t n) -> uint256_t {    \
      return expr;                                                                                     \
    });                                                                                                \
  }                                                                                                    \
  BENCHMARK(BM_Boost_##name);

// Divides the magnitudes and negates when the signs differ, so the quotient truncates toward zero:
// -7 / 2 gives 3, then -3. A zero divisor returns 0 before Boost can throw. The smallest value
// over -1 wraps back to itself: both magnitudes are taken, 2^255 / 1 is 2^255, and equal signs
// leave it as it is.
uint256_t BSDiv(const uint256_t& x, const uint256_t& y) {
  if (y == 0) return 0;
  const bool nx = BNegative(x), ny = BNegative(y);
  uint256_t q = (nx ? BNeg(x) : x) / (ny ? BNeg(y) : y);
  return nx != ny ? BNeg(q) : q;
}

// The remainder takes the sign of the dividend and ignores that of the divisor: -7 mod 3 gives 1,
// then -1.
uint256_t BSMod(const uint256_t& x, const uint256_t& y) {
  if (y == 0 || x == 0) return 0;
  const bool nx = BNegative(x), ny = BNegative(y);
  uint256_t r = (nx ? BNeg(x) : x) % (ny ? BNeg(y) : y);
  return nx ? BNeg(r) : r;
}

// Square and multiply from the lowest exponent bit, wrapping modulo 2^256. For 3^5 (binary 101)
// the result goes 3, 3, 243 while the base goes 9, 81. msb rejects zero, so an exponent of 0 is
// given zero bits and returns 1.
uint256_t BExp(uint256_t base, const uint256_t& e) {
  uint256_t result = 1;
  const unsigned bits = e == 0 ? 0 : static_cast<unsigned>(boost::multiprecision::msb(e)) + 1;
  for (unsigned i = 0; i < bits; ++i) {
    if (boost::multiprecision::bit_test(e, i)) result *= base;
    base *= base;
  }
  return result;
}

// The unsigned shift fills with zeros. Complementing before and after makes it fill with ones for
// negatives: -8 by 1 goes to 7, 3, then -4.
uint256_t BSar(const uint256_t& x, uint64_t n) {
  if (!BNegative(x)) return x >> n;
  return ~((~x) >> n);
}

// Each pair reads the same columns under the same name, so its two result lines compare directly.
// AddMod and MulMod widen to 512 bits on the Boost side because the sum or product may not fit in
// 256. Exp32 swaps the operands: y is the base and x the exponent.
OURS(Add, x.Add(y))
BOOST(Add, x + y)
OURS(Sub, x.Sub(y))
BOOST(Sub, x - y)
OURS(Mul, x.Mul(y))
BOOST(Mul, x * y)
OURS(Div, x.Div(y))
BOOST(Div, y == 0 ? uint256_t(0) : x / y)
OURS(SDiv, x.SDiv(y))
BOOST(SDiv, BSDiv(x, y))
OURS(Mod, x.Mod(m))
BOOST(Mod, m == 0 ? uint256_t(0) : x % m)
OURS(SMod, x.SMod(m))
BOOST(SMod, BSMod(x, m))
OURS(AddMod, x.AddMod(y, m))
BOOST(AddMod, m == 0 ? uint256_t(0) : uint256_t((uint512_t(x) + uint512_t(y)) % uint512_t(m)))
OURS(MulMod, x.MulMod(y, m))
BOOST(MulMod, m == 0 ? uint256_t(0) : uint256_t((uint512_t(x) * uint512_t(y)) % uint512_t(m)))
// 32-byte exponents: the a column is full width.
OURS(Exp32, Int(y).Exp(x))
BOOST(Exp32, BExp(y, x))
OURS(SHL, x.SHL(n))
BOOST(SHL, x << n)
OURS(SAR, x.SAR(n))
BOOST(SAR, BSar(x, n))
OURS(XOr, x.XOr(y))
BOOST(XOr, x ^ y)
OURS(SHR, x.SHR(n))
BOOST(SHR, x >> n)

namespace lb = zelb_bench::limbs;

bool LimbsAgree();

template <typename F>
void RunLimbs(benchmark::State& state, F f) {
  // Runs before the timed loop. Each LIMBS lambda is its own type, so every such benchmark has its
  // own static and checks the pool once, however often the library calls it again.
  static const bool agree = LimbsAgree();
  if (!agree) return state.SkipWithError("plain limbs differ from the word type");
  const auto& o = Pool();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(o.a[i].limbs(), o.b[i].limbs(), o.shift[i]));
    i = (i + 1) % kPool;
  }
  state.SetItemsProcessed(state.iterations());
}

#define LIMBS(name, expr)                                                                                \
  void BM_Limbs_##name(benchmark::State& s) {                                                            \
    RunLimbs(s, [](const lb::Word& x, [[maybe_unused]] const lb::Word& y, [[maybe_unused]] uint64_t n) { \
      return expr;                                                                                       \
    });                                                                                                  \
  }                                                                                                      \
  BENCHMARK(BM_Limbs_##name);

LIMBS(Add, lb::Add(x, y))
LIMBS(Sub, lb::Sub(x, y))
LIMBS(Mul, lb::Mul(x, y))
LIMBS(XOr, lb::Xor(x, y))
LIMBS(SHR, lb::Shr(x, n))
LIMBS(SHL, lb::Shl(x, n))

// The plain limbs compute what the word does on every pooled operand.
bool LimbsAgree() {
  const auto& o = Pool();
  for (size_t i = 0; i < kPool; ++i) {
    const auto &a = o.a[i], &b = o.b[i];
    const uint64_t n = o.shift[i];
    // Each operation works on a fresh Int copy, since the receiver may be changed and the next
    // comparison needs the original a.
    if (Int(a).Add(b).limbs() != lb::Add(a.limbs(), b.limbs()) || Int(a).Sub(b).limbs() != lb::Sub(a.limbs(), b.limbs()) ||
        Int(a).Mul(b).limbs() != lb::Mul(a.limbs(), b.limbs()) || Int(a).XOr(b).limbs() != lb::Xor(a.limbs(), b.limbs()) ||
        Int(a).SHR(n).limbs() != lb::Shr(a.limbs(), n) || Int(a).SHL(n).limbs() != lb::Shl(a.limbs(), n)) {
      return false;
    }
  }
  return true;
}

std::string Input(size_t n) {
  std::string s(n, '\0');
  // The multiplier is odd, so the bytes run through all 256 values before repeating: 7, 138, 13
  // and so on.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_Keccak_Ours(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zelb_chain::evm::common::evmutils::Keccak256(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Keccak_OursByDatas(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  const std::string_view v(in);
  const size_t half = v.size() / 2;
  for (auto _ : state) {
    // The two views point into in and cover it in order without a gap; for an odd length the
    // second would be one byte longer.
    benchmark::DoNotOptimize(zelb_chain::evm::common::evmutils::Keccak256ByDatas({v.substr(0, half), v.substr(half)}));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Keccak_CryptoPP(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  std::array<CryptoPP::byte, 32> out;
  for (auto _ : state) {
    CryptoPP::Keccak_256 h;
    h.Update(reinterpret_cast<const CryptoPP::byte*>(in.data()), in.size());
    h.Final(out.data());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha3_OpenSSL(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  // The algorithm lookup and the context allocation stay outside the loop, so only hashing is
  // timed.
  const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<unsigned char, 32> out;
  unsigned len = 0;
  for (auto _ : state) {
    // Starts a new digest on the reused context; after the final call it takes no more input until
    // it is initialised again. SHA3-256 pads differently from Keccak-256, so the digests differ
    // and only the speeds compare.
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// With a rate of 136 bytes, 32 bytes take one permutation. 136 fill a block exactly and need a
// second for the padding, and 4096 take 31: 30 full blocks and a last one with 16 bytes.
BENCHMARK(BM_Keccak_Ours)->Arg(32)->Arg(136)->Arg(4096);
BENCHMARK(BM_Keccak_OursByDatas)->Arg(32)->Arg(136)->Arg(4096);
BENCHMARK(BM_Keccak_CryptoPP)->Arg(32)->Arg(136)->Arg(4096);
BENCHMARK(BM_Sha3_OpenSSL)->Arg(32)->Arg(136)->Arg(4096);

}  // namespace
