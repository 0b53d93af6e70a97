// Both contract interpreters and the machine word against plain 4 x 64-bit
// limbs with unsigned __int128 products doing the same work, in one run:
// the loop x = ((x + x*x) ^ 0x55) >> 1, n -= 1 while n != 0 (10^6 times)
// through the chain's and the L2's interpreters, on the word, on plain
// limbs and on Boost's uint256_t; and single word operations on random
// operands on the word, plain limbs and Boost. After the runs it prints
// each case's speed relative to its plain-limb anchor (min over the
// repetitions).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "interleaved_main.h"
#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/vm/evm.h"
#include "zelb_chain/evm/vm/storage/memory_store_testing.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace {

using zelb_chain::evm::common::FromHex;
using zelb_chain::evm::common::evmutils::Int;
using boost::multiprecision::uint256_t;
namespace cvm = zelb_chain::evm::vm;
namespace lvm = zelb_l2::l2_chain::evm::vm;

// LoopCode pushes the same count as the bytes 0F4240, which is 1,000,000. Change both together, or
// the interpreters run a different number of turns from the C++ loops and the comparison in
// RunInterp no longer matches like with like.
constexpr uint64_t kIterations = 1'000'000;
// Instructions the interpreters run per loop turn.
constexpr uint64_t kLoopInstructions = 17;

// ---- the plain anchor: four limbs, least significant first.
struct Plain {
  // Least significant first matters outside this struct too: SameAsPlain compares these limbs one
  // by one with Int's, and Operands copies them across by index.
  uint64_t w[4];
};

using u128 = unsigned __int128;

// Carries by the wrapped-sum compare, which compilers turn into add with
// carry.
inline Plain PAdd(const Plain& a, const Plain& b) {
  Plain r;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t s = a.w[i] + b.w[i], t = s + c;
    // At most one of the two compares is true. If a + b wrapped, s is at most 2^64 - 2, so adding
    // the carry cannot wrap again. With a limb of 2^64 - 1 plus 1, s is 0, which is below a, so c
    // becomes 1.
    c = (s < a.w[i]) | (t < s);
    r.w[i] = t;
  }
  return r;
}

inline Plain PSub(const Plain& a, const Plain& b) {
  Plain r;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t d = a.w[i] - b.w[i], t = d - c;
    // The second compare catches d = 0 with a borrow still to take. It cannot be true along with
    // the first, because a limb smaller than b's leaves d at 1 or more.
    c = (a.w[i] < b.w[i]) | (d < c);
    r.w[i] = t;
  }
  return r;
}

// The product mod 2^256: the ten partial products below the top.
inline Plain PMul(const Plain& a, const Plain& b) {
  Plain r;
  u128 t = u128(a.w[0]) * b.w[0];
  r.w[0] = uint64_t(t);
  u128 c1 = (t >> 64) + u128(a.w[0]) * b.w[1];
  u128 c2 = u128(a.w[1]) * b.w[0] + uint64_t(c1);
  r.w[1] = uint64_t(c2);
  // The sums are split into several u128 values so that none overflows: a full 64 x 64 product
  // plus two 64-bit values is at most 2^128 - 1. Folding a further term into one of these lines
  // would lose a carry.
  u128 s2 = (c1 >> 64) + (c2 >> 64) + u128(a.w[0]) * b.w[2];
  u128 s2b = u128(a.w[1]) * b.w[1] + uint64_t(s2);
  u128 s2c = u128(a.w[2]) * b.w[0] + uint64_t(s2b);
  r.w[2] = uint64_t(s2c);
  // The top limb needs only 64-bit arithmetic, since whatever passes 2^256 is dropped by the
  // modulus anyway.
  r.w[3] = uint64_t(s2 >> 64) + uint64_t(s2b >> 64) + uint64_t(s2c >> 64) + a.w[0] * b.w[3] + a.w[1] * b.w[2] +
           a.w[2] * b.w[1] + a.w[3] * b.w[0];
  return r;
}

inline Plain PShr(const Plain& a, uint64_t n) {
  // This test also guards the narrowing of n / 64 to unsigned below: n = 2^38 would give k = 0 and
  // return a unshifted instead of zero.
  if (n >= 256) return Plain{};
  Plain r{};
  const unsigned k = unsigned(n / 64), s = unsigned(n % 64);
  for (unsigned i = 0; i + k < 4; ++i) {
    const uint64_t hi = i + k + 1 < 4 ? a.w[i + k + 1] : 0;
    // For n = 68, k is 1 and s is 4, so limb 0 becomes w[1] >> 4 joined with w[2] << 60. A
    // whole-limb shift takes the other branch because shifting a 64-bit value by 64 is undefined.
    r.w[i] = s ? (a.w[i + k] >> s) | (hi << (64 - s)) : a.w[i + k];
  }
  return r;
}

inline Plain PShl(const Plain& a, uint64_t n) {
  if (n >= 256) return Plain{};
  Plain r{};
  const unsigned k = unsigned(n / 64), s = unsigned(n % 64);
  // The limbs below k keep the zeros from r's initialisation. For n = 68, limb 1 is w[0] << 4 and
  // limb 2 is w[1] << 4 joined with the top four bits of w[0].
  for (unsigned i = k; i < 4; ++i) {
    const uint64_t lo = i > k ? a.w[i - k - 1] : 0;
    r.w[i] = s ? (a.w[i - k] << s) | (lo >> (64 - s)) : a.w[i - k];
  }
  return r;
}

// a < b from the most significant limb down.
inline bool PLess(const Plain& a, const Plain& b) {
  for (int i = 3; i > 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return a.w[0] < b.w[0];
}

inline bool PZero(const Plain& a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

// Long division on 64-bit digits (Knuth's D): the divisor shifted so its
// top bit is set, one quotient digit per step from the top two digits of
// the remainder, corrected at most twice, then multiplied out and
// subtracted, with an add-back when it was one too big.
inline void PDivMod(const Plain& a, const Plain& b, Plain& q, Plain& r) {
  // Both outputs are cleared before the inputs are read, so q and r must not be the same objects
  // as a or b.
  q = Plain{};
  r = Plain{};
  int n = 4, m = 4;
  while (n > 0 && b.w[n - 1] == 0) --n;
  while (m > 0 && a.w[m - 1] == 0) --m;
  // Division by zero gives quotient 0 and remainder 0, the result the EVM defines for DIV and MOD.
  // Returning here also keeps b.w[n - 1] within bounds further down.
  if (n == 0) return;
  if (m < n) {
    r = a;
    return;
  }
  // One-limb divisors need their own path because the general one reads v[n - 2]. Here rem stays
  // below the divisor, so each quotient digit fits in 64 bits.
  if (n == 1) {
    u128 rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      const u128 cur = (rem << 64) | a.w[i];
      q.w[i] = uint64_t(cur / b.w[0]);
      rem = cur % b.w[0];
    }
    r.w[0] = uint64_t(rem);
    return;
  }
  const unsigned sh = unsigned(__builtin_clzll(b.w[n - 1]));
  uint64_t v[4] = {}, u[5] = {};
  const Plain bs = PShl(b, sh), as = PShl(a, sh);
  for (int i = 0; i < 4; ++i) v[i] = bs.w[i], u[i] = as.w[i];
  // Shifting a left can push bits past limb m - 1, and for m = 4 PShl has dropped them, so they
  // are recovered from the unshifted top limb. With sh = 0 there are none, and the test avoids a
  // shift by 64.
  u[m] = sh ? a.w[m - 1] >> (64 - sh) : 0;
  for (int j = m - n; j >= 0; --j) {
    const u128 top = (u128(u[j + n]) << 64) | u[j + n - 1];
    u128 qh = top / v[n - 1], rh = top % v[n - 1];
    // The order of the two tests matters: the product with v[n - 2] is formed only once qh fits in
    // 64 bits, so it cannot overflow u128. The break stops the loop when rh outgrows 64 bits,
    // because rh << 64 would then lose its top.
    while (qh >> 64 || qh * v[n - 2] > ((rh << 64) | u[j + n - 2])) {
      --qh;
      rh += v[n - 1];
      if (rh >> 64) break;
    }
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      const u128 p = qh * v[i] + carry;
      carry = uint64_t(p >> 64);
      // A result below zero wraps in 128 bits and fills the upper half with ones, so its lowest
      // bit is the borrow. For example, 0 - 1 gives 2^128 - 1 and a borrow of 1.
      const u128 t = u128(u[i + j]) - uint64_t(p) - uint64_t(borrow);
      u[i + j] = uint64_t(t);
      borrow = int64_t(uint64_t(t >> 64) & 1);
    }
    const u128 t = u128(u[j + n]) - carry - uint64_t(borrow);
    u[j + n] = uint64_t(t);
    if (t >> 64) {
      --qh;
      uint64_t c = 0;
      for (int i = 0; i < n; ++i) {
        const u128 s2 = u128(u[i + j]) + v[i] + c;
        u[i + j] = uint64_t(s2);
        c = uint64_t(s2 >> 64);
      }
      // The carry out of this limb is dropped on purpose: it cancels the borrow that made the
      // subtraction go below zero.
      u[j + n] += c;
    }
    q.w[j] = uint64_t(qh);
  }
  Plain rem{};
  for (int i = 0; i < n; ++i) rem.w[i] = u[i];
  // The remainder was computed on operands scaled by 2^sh, so it is shifted back. The quotient
  // needs no such step, as scaling both operands leaves it unchanged.
  r = PShr(rem, sh);
}

// ---- the loop on each word.
Plain PlainLoop() {
  Plain x{{7, 0, 0, 0}}, n{{kIterations, 0, 0, 0}};
  const Plain k55{{0x55, 0, 0, 0}}, one{{1, 0, 0, 0}};
  do {
    // The first turn takes x from 7 to 54: 7 + 49 = 56, 56 xor 0x55 = 109, and 109 >> 1 = 54.
    const Plain xx = PMul(x, x);
    x = PAdd(x, xx);
    for (int i = 0; i < 4; ++i) x.w[i] ^= k55.w[i];
    x = PShr(x, 1);
    n = PSub(n, one);
    benchmark::DoNotOptimize(x);
  } while (!PZero(n));
  return x;
}

Int WordLoop() {
  Int x = Int::FromUint64(7), n = Int::FromUint64(kIterations);
  const Int k55 = Int::FromUint64(0x55), one = Int::FromUint64(1);
  do {
    // The square is built on a copy because Mul overwrites the object it is called on, and x is
    // still needed for the addition.
    x.Add(Int(x).Mul(x)).XOr(k55).SHR(1);
    n.Sub(one);
    benchmark::DoNotOptimize(x);
  } while (!n.IsZero());
  return x;
}

uint256_t BoostLoop() {
  uint256_t x = 7, n = kIterations;
  const uint256_t k55 = 0x55, one = 1;
  do {
    // Boost's uint256_t is unchecked and wraps modulo 2^256, so this follows the same sequence as
    // the other loops.
    x = ((x + x * x) ^ k55) >> 1;
    n -= one;
    benchmark::DoNotOptimize(x);
  } while (n != 0);
  return x;
}

// x = 7, n = 10^6; loop: x = ((x + x*x) ^ 0x55) >> 1; n -= 1 while n != 0.
const std::string& LoopCode() {
  // The jump target 06 is the byte offset of the 5B that opens the loop, after a two-byte and a
  // four-byte push. Any byte added before it moves the target. The loop body from 5B to 57 is the
  // 17 instructions of kLoopInstructions.
  static const std::string code = FromHex("6007620F4240" "5B90808002016055186001" "1C9060019003806006" "5700");
  return code;
}

template <class VM, class Store, class Ctx>
Int RunOn() {
  // The machine is given pointers to store and ctx, so both are declared first and outlive it.
  Store store;
  Ctx ctx;
  ctx.Contract.Code = LoopCode();
  ctx.Transaction.GasLimit = Int::FromUint64(1'000'000'000);
  auto evm = VM::New({.MaxStackDepth = 1024, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
  auto out = evm->ExecuteContract(false, {});
  if (out.err) throw std::runtime_error(out.err->message());
  // The code leaves x at the bottom of the stack with the spent counter, 0, above it, so element 0
  // is the loop's result.
  return evm->Stack().GetData()[0];
}

Int ChainRun() { return RunOn<cvm::EVM, cvm::storage::testing::MemoryStore, cvm::environment::Context>(); }
Int L2Run() { return RunOn<lvm::EVM, lvm::storage::testing::MemoryStore, lvm::environment::Context>(); }

bool SameAsPlain(const Int& v) {
  const Plain p = PlainLoop();
  return std::equal(p.w, p.w + 4, v.limbs().begin());
}

template <Int (*F)()>
void RunInterp(benchmark::State& state) {
  // The comparison runs one interpreter pass and one plain loop before timing starts, so neither
  // is measured.
  if (!SameAsPlain(F())) {
    state.SkipWithError("the interpreter and the plain loop disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(F());
  // Items are instructions, not loop turns, so the reported rate is instructions per second.
  // Building the machine is inside the measured time.
  state.SetItemsProcessed(state.iterations() * kIterations * kLoopInstructions);
}

void BM_Loop_Plain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PlainLoop());
}
void BM_Loop_Word(benchmark::State& state) {
  if (!SameAsPlain(WordLoop())) state.SkipWithError("the word and the plain loop disagree");
  for (auto _ : state) benchmark::DoNotOptimize(WordLoop());
}
void BM_Loop_Boost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BoostLoop());
}
void BM_Loop_InterpChain(benchmark::State& state) { RunInterp<ChainRun>(state); }
void BM_Loop_InterpL2(benchmark::State& state) { RunInterp<L2Run>(state); }

// PrintRatios finds these cases by their exact names and reads the interpreters' times as
// milliseconds. UseRealTime or Iterations would add a suffix to the name, and the lookup would
// miss.
BENCHMARK(BM_Loop_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_Word)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_Boost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_InterpChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_InterpL2)->Unit(benchmark::kMillisecond);

// ---- single operations over a pool of random operands: a full width, b
// and the shift count random, b of a random width so divisions do work.
constexpr size_t kPool = 1024;

// Index i holds the same pair of numbers in all three representations, so the vectors must grow
// together.
struct Pool {
  std::vector<Plain> pa, pb;
  std::vector<Int> wa, wb;
  std::vector<uint256_t> ba, bb;
  std::vector<uint64_t> shift;
};

const Pool& Operands() {
  static const Pool pool = [] {
    Pool p;
    // The fixed seed gives the same operands in every run, which keeps results comparable between
    // runs.
    std::mt19937_64 rng(2561);
    for (size_t i = 0; i < kPool; ++i) {
      Plain a{{rng(), rng(), rng(), rng()}}, b{{rng(), rng(), rng(), rng()}};
      b = PShr(b, rng() % 256);
      // A zero divisor must not reach the Div and Mod cases: Boost throws on it, and PDivMod would
      // return early without doing any division.
      if (PZero(b)) b.w[0] = 3;
      p.pa.push_back(a);
      p.pb.push_back(b);
      p.wa.emplace_back(Int::Limbs{a.w[0], a.w[1], a.w[2], a.w[3]});
      p.wb.emplace_back(Int::Limbs{b.w[0], b.w[1], b.w[2], b.w[3]});
      uint256_t ba = 0, bb = 0;
      for (int k = 3; k >= 0; --k) {
        ba = (ba << 64) | a.w[k];
        bb = (bb << 64) | b.w[k];
      }
      p.ba.push_back(ba);
      p.bb.push_back(bb);
      p.shift.push_back(rng() % 256);
    }
    return p;
  }();
  return pool;
}

template <class T, class F>
void RunOp(benchmark::State& state, const std::vector<T>& a, const std::vector<T>& b, F f) {
  // The indexing and operand loads are timed with the operation in all cases, which draws the
  // ratios of the cheapest operations towards 1.
  const auto& s = Operands().shift;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(a[i], b[i], s[i]));
    i = (i + 1) % kPool;
  }
  state.SetItemsProcessed(state.iterations());
}

// The word expression works on r, a copy of x, because Int's operations change their object; that
// copy is part of the measured time. A new case also needs its name in the list in PrintRatios to
// get a ratio.
#define OP_CASES(name, plain, word, boost)                                                           \
  void BM_Op_Plain_##name(benchmark::State& s) {                                                     \
    RunOp(s, Operands().pa, Operands().pb,                                                           \
          []([[maybe_unused]] const Plain& x, [[maybe_unused]] const Plain& y,                       \
             [[maybe_unused]] uint64_t n) { return plain; });                                        \
  }                                                                                                  \
  void BM_Op_Word_##name(benchmark::State& s) {                                                      \
    RunOp(s, Operands().wa, Operands().wb,                                                           \
          []([[maybe_unused]] const Int& x, [[maybe_unused]] const Int& y, [[maybe_unused]] uint64_t n) { \
            Int r = x;                                                                               \
            return word;                                                                             \
          });                                                                                        \
  }                                                                                                  \
  void BM_Op_Boost_##name(benchmark::State& s) {                                                     \
    RunOp(s, Operands().ba, Operands().bb,                                                           \
          []([[maybe_unused]] const uint256_t& x, [[maybe_unused]] const uint256_t& y,               \
             [[maybe_unused]] uint64_t n) { return boost; });                                        \
  }                                                                                                  \
  BENCHMARK(BM_Op_Plain_##name);                                                                     \
  BENCHMARK(BM_Op_Word_##name);                                                                      \
  BENCHMARK(BM_Op_Boost_##name);

Plain PDiv(const Plain& a, const Plain& b) {
  // Separate locals keep the outputs apart from the operands, as PDivMod requires.
  Plain q, r;
  PDivMod(a, b, q, r);
  return q;
}
Plain PMod(const Plain& a, const Plain& b) {
  Plain q, r;
  PDivMod(a, b, q, r);
  return r;
}

// Shift counts come from the pool and lie in 0 to 255, so the early return for 256 and above is
// not what Shl and Shr measure.
OP_CASES(Add, PAdd(x, y), r.Add(y), uint256_t(x + y))
OP_CASES(Sub, PSub(x, y), r.Sub(y), uint256_t(x - y))
OP_CASES(Mul, PMul(x, y), r.Mul(y), uint256_t(x * y))
OP_CASES(Div, PDiv(x, y), r.Div(y), uint256_t(x / y))
OP_CASES(Mod, PMod(x, y), r.Mod(y), uint256_t(x % y))
OP_CASES(Shl, PShl(x, n), r.SHL(n), uint256_t(x << n))
OP_CASES(Shr, PShr(x, n), r.SHR(n), uint256_t(x >> n))
OP_CASES(Lt, PLess(x, y), r.LT(y), x < y)

// ---- the ratios: the anchor's time over the case's, the best repetition.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate rows such as the standard deviation share this path and could be smaller than
      // any real time, which would spoil the minimum.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double t = r.GetAdjustedRealTime();
      auto [it, fresh] = best_.emplace(r.benchmark_name(), t);
      if (!fresh) it->second = std::min(it->second, t);
    }
    // Without this call to the base class the normal console table would not be printed.
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nspeed against plain 4 x 64-bit limbs (anchor time / case time, best repetition):\n");
    Print("BM_Loop_Word", "BM_Loop_Plain");
    Print("BM_Loop_Boost", "BM_Loop_Plain");
    Print("BM_Loop_InterpChain", "BM_Loop_Plain");
    Print("BM_Loop_InterpL2", "BM_Loop_Plain");
    Print("BM_Loop_Word", "BM_Loop_Boost");
    for (const char* op : {"Add", "Sub", "Mul", "Div", "Mod", "Shl", "Shr", "Lt"}) {
      Print(std::string("BM_Op_Word_") + op, std::string("BM_Op_Plain_") + op);
      Print(std::string("BM_Op_Boost_") + op, std::string("BM_Op_Plain_") + op);
    }
    const auto chain = best_.find("BM_Loop_InterpChain"), l2 = best_.find("BM_Loop_InterpL2");
    // The factor is 1e6 / 17e6, so a run of 85 ms comes out as 5.00 ns per instruction.
    const double per = 1e6 / double(kIterations * kLoopInstructions);  // ms of a run -> ns per instruction
    if (chain != best_.end()) std::printf("  chain interpreter: %.2f ns per instruction\n", chain->second * per);
    if (l2 != best_.end()) std::printf("  L2 interpreter:    %.2f ns per instruction\n", l2->second * per);
  }

 private:
  void Print(const std::string& c, const std::string& anchor) const {
    const auto a = best_.find(anchor), x = best_.find(c);
    // A case left out by a filter or skipped with an error has no entry, and its row is simply
    // omitted.
    if (a == best_.end() || x == best_.end()) return;
    // Above 1 means faster than the anchor: an anchor of 2 ms against a case of 4 ms prints 0.50x.
    std::printf("  %-22s / %-16s %.2fx\n", c.c_str(), anchor.c_str(), a->second / x->second);
  }
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  // The repetitions give ReportRuns several times per case to take the minimum from. The ratios
  // are printed only after a successful return, once best_ has been filled.
  const int rc = zelb_bench::RunInterleaved(argc, argv, {"--benchmark_repetitions=3"}, &reporter);
  if (rc == 0) reporter.PrintRatios();
  return rc;
}
