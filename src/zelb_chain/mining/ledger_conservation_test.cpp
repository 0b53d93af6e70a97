// Value is conserved by the real import and counting under random blocks,
// honest and hostile. A seeded generator builds blocks on the chain
// harness, their honest transactions either through the pending pool and
// its packing or put in directly by the producing witness, and mixes in
// the hostile kinds switched on for the case. After every import it checks:
//   - total coin (spendable, frozen and the ledger's reward pools) moved by
//     exactly the counted blocks' reward outputs less their gas;
//   - every token's total moved only by the counted publications;
//   - no balance went below zero (no underflow logged, no locked amount
//     above its balance, no balance too large to be stored);
//   - every counted debit was signed by its sender for that transaction;
//   - a refused block left both stores as they were (the stored copy of a
//     received block aside).
// The honest senders pay coin (some outputs frozen for a few blocks),
// publish and pay tokens, swap tokens and coin either way round, place and
// cancel orders; the book matches orders as blocks are counted and a
// witness puts the matches in its next block. Each case of the suite runs
// one hostile kind (named after it), none, or all of them.
// ZELB_CONSERVE_SEED picks the seed, ZELB_CONSERVE_BLOCKS the run's length.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <leveldb/cache.h>
#include <leveldb/options.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/big.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/token/tx_swap.h"
#include "zelb_chain/mining/token/tx_token_cancel_order.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"
#include "zelb_chain/mining/token/tx_token_pay.h"
#include "zelb_chain/mining/token/tx_token_publish.h"

namespace zelb_chain::mining {
namespace ledger_conservation_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;
using testutil::ChainKey;
using testutil::TestKey;
using Snapshot = std::map<std::string, db::leveldb::Value>;

// ---- the hostile kinds

enum Kind : unsigned {
  kOverflow = 1u << 0,            // outputs whose sum passes 2^64
  kUncountedOverspend = 1u << 1,  // a balance spent again while its first spend is uncounted
  kUnfundedPromoter = 1u << 2,    // a swap paying coin its promoter does not have
  kLockedCoin = 1u << 3,          // coin an open buy order locks, spent
  kTokenGasEmpty = 1u << 4,       // token-class gas paid from an address without coin
  kReplay = 1u << 5,              // a counted coin or token payment again under a new nonce
  kFailedReads = 1u << 6,         // state-store reads failing while blocks are counted
};

struct KindName {
  unsigned kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {kOverflow, "overflowing outputs"},
    {kUncountedOverspend, "overspend across uncounted blocks"},
    {kUnfundedPromoter, "swap with an unfunded promoter"},
    {kLockedCoin, "spend of locked coin"},
    {kTokenGasEmpty, "token-class gas from an empty address"},
    {kReplay, "replay under a new nonce"},
    {kFailedReads, "failing store reads while counting"},
};

std::string KindsText(unsigned kinds) {
  std::string out;
  for (const auto& k : kKinds) {
    if (kinds & k.kind) out += (out.empty() ? "" : ", ") + std::string(k.name);
  }
  return out.empty() ? "honest only" : out;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

ChainKey Ck(const TestKey& k) { return ChainKey{.prk = k.prk, .puk = k.puk, .addr = k.addr}; }

// The tail of an id: its head is its class.
std::string Short(std::string_view bytes) {
  const std::string h = utils::HexEncode(bytes);
  return h.size() > 16 ? h.substr(h.size() - 16) : h;
}
std::string AddrText(const std::string& bytes) { return AddressCoin(bytes).B58String(); }

// ---- what the stores hold

// Every record of a store, its pending writes applied.
Snapshot AllRecords(db::leveldb::LevelDB& s) {
  auto all = s.GetSnap().GetInRange(std::string("\x00", 1), std::string("\x01", 1));
  EXPECT_TRUE(all.has_value()) << all.error().message();
  return all ? std::move(*all) : Snapshot{};
}

// A family's records by the key after its prefix.
std::map<std::string, std::string> Family(db::leveldb::LevelDB& s, std::string_view prefix) {
  std::map<std::string, std::string> out;
  const size_t skip = db::leveldb::kKVHead.size() + prefix.size();
  auto range = s.WrapLevelDBPrekeyRange(prefix);
  EXPECT_TRUE(range.has_value()) << range.error().message();
  if (!range) return out;
  for (auto& [k, v] : *range) {
    if (v) out.emplace(k.substr(skip), *v);
  }
  return out;
}

struct Totals {
  BigInt coin;                                  // spendable + frozen + reward pools
  std::map<std::string, BigInt> coinOf;         // address → spendable + frozen
  std::map<std::string, BigInt> tokens;         // token → total
  std::map<std::pair<std::string, std::string>, BigInt> tokenOf;  // (token, address) → balance
  size_t bigMarks = 0;
};

Totals Read(ChainHarness& h, size_t addrSize) {
  Totals t;
  for (const auto& [a, v] : Family(*h.state_, cfg::DBKEY_addr_value)) {
    const uint64_t n = utils::BytesToUint64(v);
    t.coin += n;
    t.coinOf[a] += n;
  }
  for (const auto& [a, v] : Family(*h.state_, cfg::DBKEY_addr_frozen_value)) {
    const uint64_t n = utils::BytesToUint64(v);
    t.coin += n;
    t.coinOf[a] += n;
  }
  BalanceManager& bm = h.chain->GetBalance();
  for (auto* pool : {&bm.witnessRewardPool, &bm.communityRewardPool, &bm.nameNetRewardPool}) {
    for (const auto& [k, v] : pool->Entries()) t.coin += v ? *v : BigInt(0);
  }
  for (const auto& [k, v] : Family(*h.state_, cfg::DBKEY_token_addr_value)) {
    if (k.size() < addrSize) continue;
    const std::string token = k.substr(0, k.size() - addrSize), addr = k.substr(k.size() - addrSize);
    const BigInt n = db::BytesToBig(v);
    t.tokens[token] += n;
    t.tokenOf[{token, addr}] += n;
  }
  auto marks = h.state_->WrapLevelDBPrekeyRange(cfg::DBKEY_addr_value_big);
  EXPECT_TRUE(marks.has_value());
  t.bigMarks = marks ? marks->size() : 0;
  return t;
}

// ---- what counted transactions move, by this test's own arithmetic

struct Moves {
  BigInt issued, gas;
  std::map<std::string, BigInt> coin;                              // address → change
  std::map<std::pair<std::string, std::string>, BigInt> token;     // (token, address) → change
  std::map<std::string, BigInt> published;                         // token → supply
};

void Model(const TxItrPtr& tx, Moves& m) {
  const uint64_t cls = tx->Class();
  const auto& vin = tx->GetVin();
  const std::string payer = vin.empty() ? std::string() : vin[0].GetPukToAddr().Bytes();
  const BigInt gas = tx->GetGas();
  m.gas += gas;
  if (!payer.empty()) m.coin[payer] -= gas;
  if (cls == cfg::Wallet_tx_type_mining) {
    for (const auto& v : tx->GetVout()) {
      m.issued += v.Value;
      m.coin[v.Address.Bytes()] += v.Value;
    }
  } else if (cls == cfg::Wallet_tx_type_pay) {
    for (const auto& v : tx->GetVout()) {
      m.coin[payer] -= v.Value;
      m.coin[v.Address.Bytes()] += v.Value;
    }
  } else if (auto* p = dynamic_cast<TxTokenPublish*>(tx.get())) {
    for (const auto& v : p->Token_Vout) {
      m.token[{p->Hash, v.Address.Bytes()}] += v.Value;
      m.published[p->Hash] += v.Value;
    }
  } else if (auto* p = dynamic_cast<TxTokenPay*>(tx.get())) {
    const std::string from = p->Token_Vin.empty() ? payer : p->Token_Vin.back().GetPukToAddr().Bytes();
    for (const auto& v : p->Token_Vout) {
      m.token[{p->Token_txid, from}] -= v.Value;
      m.token[{p->Token_txid, v.Address.Bytes()}] += v.Value;
    }
  } else if (auto* s = dynamic_cast<TxSwap*>(tx.get())) {
    const std::string promoter = s->PromoterAddr().Bytes();
    const BigInt dst = s->CalcDstAmount(), deal = s->DealAmount();
    if (s->TokenTxidOut.empty()) {
      const BigInt v = s->TokenVoutRecv.empty() ? BigInt(0) : BigInt(s->TokenVoutRecv[0].Value);
      m.coin[promoter] -= v;
      m.coin[payer] += v;
    } else {
      m.token[{s->TokenTxidOut, promoter}] -= dst;
      m.token[{s->TokenTxidOut, payer}] += dst;
    }
    if (s->TokenTxidIn.empty()) {
      m.coin[payer] -= deal;
      m.coin[promoter] += deal;
    } else {
      m.token[{s->TokenTxidIn, payer}] -= deal;
      m.token[{s->TokenTxidIn, promoter}] += deal;
    }
  }
}

// ---- the run

struct Options {
  unsigned kinds = 0;
  uint64_t seed = 1;
  uint64_t blocks = 40;
  char fill = '\x60';
};

// One transaction the generator made and has not yet seen counted or dropped.
struct Pending {
  std::string sender;
  BigNonce nonce;
  std::map<std::string, BigInt> coin;  // what it takes, at most, per address
  std::map<std::pair<std::string, std::string>, BigInt> token;
  bool inPool = false;
  uint64_t height = 0;  // its accepted block, 0 while none
};

struct Order {
  std::string id, owner, token;  // token offered, empty: coin
  BigInt amount;
  bool waiting = false;  // not yet counted, or a cancel of it is pending
};

struct Accepted {
  BlockHeadVO block;
  unsigned kinds = 0;
};

class Generator {
 public:
  explicit Generator(const Options& o)
      : o_(o), rng_(o.seed), cache_(::leveldb::NewLRUCache(0)),
        h_(HarnessOf(o.fill, StateStoreOptions())) {}

  void Go() {
    h_.Start();
    InitTokens();
    // Synchronised: counting matches the open orders, and the producers
    // settle the matches.
    h_.chain->SetSyncBlockFinish(true);
    for (int i = 0; i < 6; ++i) empties_.push_back(testutil::KeyOf(8000 + i, o_.fill));
    addrSize_ = h_.users[0].addr.Bytes().size();
    auto& bm = h_.chain->GetBalance();
    bm.OnStep = [this](int n) {
      if (!faulting_) return;
      if (n == faultFrom_) env_.fail_reads = true;
      if (n == faultUntil_) env_.fail_reads = false;
    };
    before_ = Read(h_, addrSize_);
    ASSERT_EQ(before_.bigMarks, 0u);
    for (uint64_t i = 0; i < o_.blocks && !::testing::Test::HasFatalFailure(); ++i) Step(i);
    bm.OnStep = {};
    env_.fail_reads = false;
    std::cout << fmt::format(
        "conservation run seed {} kinds [{}]: {} blocks accepted, {} refused ({} honest), {} through the pool, "
        "pool refused {} honest transactions, {} counted\n",
        o_.seed, KindsText(o_.kinds), accepted_, refused_, refusedHonest_, poolBlocks_, poolRefused_,
        h_.chain->GetCurrentBlock());
    for (const auto& [cls, n] : countedByClass_) std::cout << fmt::format("  class {}: {} counted\n", cls, n);
    for (const auto& [kind, n] : made_) {
      std::cout << fmt::format("  hostile {}: {} made, {} counted\n", KindsText(kind), n, countedHostile_[kind]);
    }
    for (const auto& [steps, n] : stoppedCounts_) {
      std::cout << fmt::format("  reads failing in steps {} to {}: {} counts refused\n", steps.first, steps.second - 1, n);
    }
    if (o_.kinds == 0) EXPECT_EQ(refusedHonest_, 0u) << "honest blocks were refused";
  }

 private:
  static testutil::HarnessOptions HarnessOf(char fill, db::leveldb::OpenOptions state) {
    testutil::HarnessOptions ho;
    ho.users = 6;
    ho.fill = fill;
    ho.stateStore = std::move(state);
    return ho;
  }

  db::leveldb::OpenOptions StateStoreOptions() {
    db::leveldb::OpenOptions s;
    s.env = &env_;
    // No block cache: a read reaches the files, where a fault can strike.
    s.tune = [c = cache_.get()](::leveldb::Options& lo) { lo.block_cache = c; };
    return s;
  }

  uint64_t Rand(uint64_t lo, uint64_t hi) {
    if (hi < lo) hi = lo;
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class V>
  auto& Pick(V& v) {
    return v[Rand(0, v.size() - 1)];
  }

  // ---- the generator's view of what a key may still spend

  BigInt PendingCoin(const std::string& a) const {
    BigInt s = 0;
    for (const auto& [id, p] : pending_) {
      if (auto it = p.coin.find(a); it != p.coin.end()) s += it->second;
    }
    return s;
  }
  BigInt PendingToken(const std::string& t, const std::string& a) const {
    BigInt s = 0;
    for (const auto& [id, p] : pending_) {
      if (auto it = p.token.find({t, a}); it != p.token.end()) s += it->second;
    }
    return s;
  }
  BigInt CoinAvail(const TestKey& k, bool honest = true) const {
    BigInt v = BigInt(db::GetNotSpendBalance(db::ProcessStores(), k.addr.Bytes()).second) - PendingCoin(k.addr.Bytes());
    if (honest) v -= GetTokenLockedBalance(db::ProcessStores(), {}, k.addr);
    return v < 0 ? BigInt(0) : v;
  }
  BigInt TokenAvail(const std::string& t, const TestKey& k) const {
    BigInt v = db::getTokenNotSpendBalance(db::ProcessStores(), t, k.addr.Bytes()) - GetTokenLockedBalance(db::ProcessStores(), t, k.addr) -
               PendingToken(t, k.addr.Bytes());
    return v < 0 ? BigInt(0) : v;
  }
  BigNonce NextNonce(const std::string& a) const {
    BigNonce n = db::GetAddrNonce(db::ProcessStores(), a).value_or(0);
    for (const auto& [id, p] : pending_) {
      if (p.sender == a && p.nonce > n) n = p.nonce;
    }
    return n + 1;
  }
  // Whether a sender may sign its next transaction now: one whose last is
  // still waiting in the pool waits for it (a later nonce counted first
  // would leave it behind), and the pool knows the nonces of counted
  // blocks and its own only, so a sender with one in an uncounted block
  // goes to the pool once that is counted.
  bool Free(const std::string& a, bool forPool) const {
    return std::none_of(pending_.begin(), pending_.end(), [&](const auto& e) {
      return e.second.sender == a && ((e.second.inPool && e.second.height == 0) || (forPool && !e.second.inPool));
    });
  }
  // An address nobody holds a key of.
  AddressCoin Sink() { return testutil::KeyOf(40'000 + serial_++, o_.fill).addr; }
  static uint64_t Low(const BigInt& v) { return v > BigInt(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(v); }

  void Note(const TxItrPtr& tx, Pending p, bool inPool) {
    p.sender = tx->GetVin()[0].GetPukToAddr().Bytes();
    p.nonce = tx->GetVin()[0].Nonce;
    p.inPool = inPool;
    pending_[tx->GetHash()] = std::move(p);
    signed_.insert(tx->GetHash());
  }

  // ---- honest transactions, one per sender

  std::vector<TxItrPtr> Honest(std::set<std::string>& busy, bool inPool) {
    std::vector<TxItrPtr> out;
    constexpr uint64_t kGas = 1000, kLock = 1'000'000;
    for (const auto& u : h_.users) {
      if (busy.count(u.addr.Bytes()) || !Chance(0.6)) continue;
      const std::string a = u.addr.Bytes();
      if (!Free(a, inPool)) continue;
      const BigInt coin = CoinAvail(u);
      if (coin < 100'000) continue;
      const BigNonce nonce = NextNonce(a);
      std::vector<std::string> held;
      for (const auto& t : tokens_) {
        if (TokenAvail(t, u) >= 1000) held.push_back(t);
      }
      std::vector<Order*> mine;
      for (auto& o : orders_) {
        if (o.owner == a && !o.waiting) mine.push_back(&o);
      }
      const uint64_t roll = Rand(0, 99);
      Pending p;
      TxItrPtr tx;
      // Coin goes to users; tokens also to the addresses without coin.
      auto to = [&]() -> AddressCoin { return Pick(h_.users).addr; };
      auto tokenTo = [&]() -> AddressCoin { return Chance(0.7) ? Pick(h_.users).addr : Pick(empties_).addr; };
      if (roll < 6 && tokens_.size() + publishing_ < 3) {
        const uint64_t supply = Rand(1'000'000, 1'000'000'000);
        tx = testutil::MakePublish(Ck(u), fmt::format("T{}{}", o_.fill, serial_++), supply, u.addr, nonce, kGas,
                                   kLock);
        ++publishing_;
      } else if (roll < 25 && !held.empty()) {
        const std::string& t = Pick(held);
        const uint64_t most = Low(TokenAvail(t, u) / 4);
        std::vector<uint64_t> values{Rand(1, most)};
        if (Chance(0.3)) values.push_back(Rand(1, most));
        uint64_t sum = 0;
        for (uint64_t v : values) sum += v;
        tx = testutil::MakePay(Ck(u), t, values, tokenTo(), nonce, kGas, fmt::format("p{}", serial_++), kLock);
        p.token[{t, a}] = sum;
      } else if (roll < 40 && !held.empty()) {
        // A swap with another user, either way round.
        const TestKey* r = &Pick(h_.users);
        if (r->addr == u.addr || busy.count(r->addr.Bytes()) || !Free(r->addr.Bytes(), inPool)) continue;
        const std::string& t = Pick(held);
        const bool coinOut = Chance(0.5);
        Pending rp;
        std::shared_ptr<TxSwap> offer, recv;
        const BigNonce rn = NextNonce(r->addr.Bytes());
        if (coinOut) {
          // The user gives coin for the receiver's token.
          const BigInt rt = TokenAvail(t, *r);
          if (rt < 10 || CoinAvail(*r) < 10'000) continue;
          const uint64_t in = Rand(2, Low(std::min(rt, BigInt(100'000))));
          if (coin < 2 * in + kGas) continue;
          offer = testutil::MakeOffer(Ck(u), "", t, 2 * in, in, kLock, kLock - 1);
          const uint64_t deal = Rand(1, in);
          recv = testutil::MakeReceiver(*offer, Ck(*r), deal, rn, kGas, std::nullopt, {}, kLock - 2);
          rp.coin[u.addr.Bytes()] = 2 * deal;
          rp.coin[r->addr.Bytes()] = kGas;
          rp.token[{t, r->addr.Bytes()}] = deal;
        } else {
          // The user gives its token for the receiver's coin.
          const uint64_t out = Rand(2, Low(std::min(TokenAvail(t, u), BigInt(100'000))));
          const uint64_t in = Rand(1, 100'000);
          if (CoinAvail(*r) < in + kGas) continue;
          offer = testutil::MakeOffer(Ck(u), t, "", out, in, kLock, kLock - 1);
          const uint64_t deal = Rand(1, in);
          recv = testutil::MakeReceiver(*offer, Ck(*r), deal, rn, kGas, std::nullopt, {}, kLock - 2);
          rp.coin[r->addr.Bytes()] = deal + kGas;
          rp.token[{t, u.addr.Bytes()}] = BigInt(recv->CalcDstAmount());
        }
        busy.insert(r->addr.Bytes());
        busy.insert(a);
        Note(recv, std::move(rp), inPool);
        out.push_back(recv);
        continue;
      } else if (roll < 55 && !tokens_.empty()) {
        // An order: sell a held token for coin, or buy a token with coin.
        const bool buy = held.empty() || Chance(0.5);
        const std::string t = buy ? Pick(tokens_) : Pick(held);
        uint64_t ta = Rand(1, 10'000), tb = Rand(1, 10'000);
        if (!buy) ta = Rand(1, Low(std::min(TokenAvail(t, u) / 4, BigInt(10'000))));
        auto o = testutil::MakeOrder(Ck(u), Ck(u),
                                     testutil::Priced({.buy = buy, .a = ta, .b = tb, .tokenA = t, .tokenB = ""}),
                                     fmt::format("order {} {}", o_.fill, serial_++), nonce, kGas, kLock);
        if (buy) {
          p.coin[a] = tb;
        } else {
          p.token[{t, a}] = ta;
        }
        orders_.push_back(Order{.id = o->Hash, .owner = a, .token = buy ? "" : t, .amount = buy ? tb : ta});
        orders_.back().waiting = true;
        tx = o;
      } else if (roll < 65 && !mine.empty()) {
        Order* o = Pick(mine);
        o->waiting = true;
        tx = testutil::MakeCancel(Ck(u), Ck(u), {o->id}, nonce, kGas, fmt::format("c{}", serial_++), kLock);
      } else {
        std::vector<Vout> outs;
        const int n = static_cast<int>(Rand(1, 3));
        for (int i = 0; i < n; ++i) {
          Vout v;
          v.Address = to();
          v.Value = Rand(1, std::min<uint64_t>(1'000'000, Low((coin - kGas) / 4)));
          // Now and then an output frozen for a few blocks.
          if (Chance(0.1)) v.FrozenHeight = h_.lastHeight + Rand(2, 6);
          p.coin[a] += v.Value;
          outs.push_back(v);
        }
        tx = ChainHarness::PayOuts(u, nonce, std::move(outs), kGas);
      }
      p.coin[a] += kGas;
      busy.insert(a);
      Note(tx, std::move(p), inPool);
      out.push_back(tx);
    }
    return out;
  }

  // ---- hostile transactions, straight from the witness

  struct Hostile {
    std::vector<TxItrPtr> txs;
    unsigned kinds = 0;
  };

  void Add(Hostile& x, unsigned kind, const TxItrPtr& tx, bool signedByOwner = true) {
    x.txs.push_back(tx);
    x.kinds |= kind;
    hostileKind_[tx->GetHash()] = kind;
    ++made_[kind];
    Pending p;
    p.sender = tx->GetVin()[0].GetPukToAddr().Bytes();
    p.nonce = tx->GetVin()[0].Nonce;
    // What it takes once counted is spent for the honest senders' budgets.
    Moves m;
    Model(tx, m);
    for (const auto& [a, v] : m.coin) {
      if (v < 0) p.coin[a] = -v;
    }
    for (const auto& [k, v] : m.token) {
      if (v < 0) p.token[k] = -v;
    }
    pending_[tx->GetHash()] = std::move(p);
    if (signedByOwner) signed_.insert(tx->GetHash());
  }

  // The hostile kind that may start something in this block: one at a
  // time, so that a refused one does not take the others' down with it.
  unsigned fresh_ = 0;
  bool Start(unsigned kind, double p) {
    const unsigned txKinds = o_.kinds & ~unsigned(kFailedReads);
    const bool several = (txKinds & (txKinds - 1)) != 0;
    return fresh_ == kind && Chance(several ? 0.7 : p);
  }
  unsigned PickKind() {
    std::vector<unsigned> on;
    for (const auto& k : kKinds) {
      if ((o_.kinds & k.kind) && k.kind != kFailedReads) on.push_back(k.kind);
    }
    return on.empty() ? 0 : Pick(on);
  }

  Hostile MakeHostile(std::set<std::string>& busy) {
    Hostile x;
    constexpr uint64_t kGas = 1000, kLock = 1'000'000;
    fresh_ = PickKind();
    auto freeUser = [&]() -> const TestKey* {
      const TestKey& u = Pick(h_.users);
      return busy.count(u.addr.Bytes()) || !Free(u.addr.Bytes(), false) ? nullptr : &u;
    };
    if (Start(kOverflow, 0.25)) {
      if (const TestKey* u = freeUser()) {
        // 64 outputs of 2^58: their sum is 2^64, which wraps to nothing.
        std::vector<Vout> outs;
        for (int i = 0; i < 64; ++i) {
          Vout v;
          v.Address = testutil::KeyOf(20'000 + serial_++, o_.fill).addr;
          v.Value = uint64_t{1} << 58;
          outs.push_back(v);
        }
        busy.insert(u->addr.Bytes());
        Add(x, kOverflow, ChainHarness::PayOuts(*u, NextNonce(u->addr.Bytes()), std::move(outs), kGas));
      }
    }
    if (o_.kinds & kUncountedOverspend) {
      if (overspend_ && h_.chain->GetCurrentBlock() < overspend_->height && !busy.count(overspend_->victim->addr.Bytes())) {
        // The same balance again, its first spend still uncounted.
        const TestKey& v = *overspend_->victim;
        Vout o;
        o.Address = Sink();
        o.Value = overspend_->amount;
        busy.insert(v.addr.Bytes());
        Add(x, kUncountedOverspend, ChainHarness::PayOuts(v, NextNonce(v.addr.Bytes()), {o}, kGas));
        overspend_.reset();
      } else if (!overspend_ && Start(kUncountedOverspend, 0.25)) {
        if (const TestKey* v = freeUser()) {
          const uint64_t all = Low(CoinAvail(*v));
          if (all > 10 * kGas) {
            Vout o;
            o.Address = Sink();
            o.Value = all - kGas;
            busy.insert(v->addr.Bytes());
            Add(x, kUncountedOverspend, ChainHarness::PayOuts(*v, NextNonce(v->addr.Bytes()), {o}, kGas));
            overspend_ = Overspend{.victim = v, .amount = all - kGas, .height = h_.lastHeight + 1};
          }
        }
      }
    }
    if (!tokens_.empty() && Start(kUnfundedPromoter, 0.3)) {
      // A promoter without coin offers coin for a user's token.
      const TestKey& promoter = testutil::KeyOf(30'000 + serial_++, o_.fill);
      const std::string& t = Pick(tokens_);
      if (const TestKey* r = freeUser(); r && TokenAvail(t, *r) >= 10 && CoinAvail(*r) >= 10 * kGas) {
        const uint64_t in = Rand(2, Low(std::min(TokenAvail(t, *r), BigInt(1000))));
        auto offer = testutil::MakeOffer(Ck(promoter), "", t, 1'000'000 * in, in, kLock, kLock - 1);
        auto recv = testutil::MakeReceiver(*offer, Ck(*r), in, NextNonce(r->addr.Bytes()), kGas, std::nullopt, {},
                                           kLock - 2);
        busy.insert(r->addr.Bytes());
        Add(x, kUnfundedPromoter, recv);
      }
    }
    if (o_.kinds & kLockedCoin) {
      if (locked_ && !busy.count(locked_->owner->addr.Bytes())) {
        const TestKey& u = *locked_->owner;
        if (GetTokenLockedBalance(db::ProcessStores(), {}, u.addr) > 0 && Free(u.addr.Bytes(), false)) {
          // Everything the balance holds, the locked coin included.
          Vout o;
          o.Address = Sink();
          o.Value = Low(CoinAvail(u, false));
          if (o.Value <= 2 * kGas) {
            locked_.reset();
            return x;
          }
          o.Value -= kGas;
          busy.insert(u.addr.Bytes());
          Add(x, kLockedCoin, ChainHarness::PayOuts(u, NextNonce(u.addr.Bytes()), {o}, kGas));
          locked_.reset();
        } else if (h_.chain->GetCurrentBlock() > locked_->height + 20) {
          locked_.reset();
        }
      } else if (!locked_ && !tokens_.empty() && Start(kLockedCoin, 0.25)) {
        if (const TestKey* u = freeUser()) {
          // A buy order locking most of the user's coin.
          const uint64_t b = Low(CoinAvail(*u) / 2);
          if (b > 10 * kGas) {
            auto o = testutil::MakeOrder(Ck(*u), Ck(*u),
                                         testutil::Priced({.buy = true, .a = 1000, .b = b, .tokenA = Pick(tokens_), .tokenB = ""}),
                                         fmt::format("lock {} {}", o_.fill, serial_++), NextNonce(u->addr.Bytes()),
                                         kGas, kLock);
            busy.insert(u->addr.Bytes());
            Add(x, kLockedCoin, o);
            pending_[o->Hash].coin[u->addr.Bytes()] = b + kGas;
            locked_ = Locking{.owner = u, .height = h_.lastHeight + 1};
          }
        }
      }
    }
    if (Start(kTokenGasEmpty, 0.3)) {
      // An address that holds a token but no coin pays the gas of a token
      // payment or of an order; or pays a user's cancel.
      std::vector<std::pair<const TestKey*, std::string>> holders;
      for (const auto& e : empties_) {
        for (const auto& t : tokens_) {
          if (!busy.count(e.addr.Bytes()) && TokenAvail(t, e) >= 2 && CoinAvail(e) < kGas) holders.push_back({&e, t});
        }
      }
      std::vector<Order*> open;
      for (auto& o : orders_) {
        if (!o.waiting && !busy.count(o.owner)) open.push_back(&o);
      }
      const uint64_t which = Rand(0, 2);
      if (which < 2 && !holders.empty()) {
        auto [e, t] = Pick(holders);
        const uint64_t v = Low(TokenAvail(t, *e) / 2);
        TxItrPtr tx;
        if (which == 0) {
          tx = testutil::MakePay(Ck(*e), t, {v}, Pick(h_.users).addr, NextNonce(e->addr.Bytes()), kGas,
                                 fmt::format("e{}", serial_++), kLock);
        } else {
          tx = testutil::MakeOrder(Ck(*e), Ck(*e),
                                   testutil::Priced({.buy = false, .a = v, .b = v, .tokenA = t, .tokenB = ""}),
                                   fmt::format("empty {} {}", o_.fill, serial_++), NextNonce(e->addr.Bytes()), kGas,
                                   kLock);
        }
        busy.insert(e->addr.Bytes());
        Add(x, kTokenGasEmpty, tx);
        pending_[tx->GetHash()].token[{t, e->addr.Bytes()}] = v;
      } else if (!open.empty()) {
        Order* o = Pick(open);
        const TestKey* owner = nullptr;
        for (const auto& u : h_.users) {
          if (u.addr.Bytes() == o->owner) owner = &u;
        }
        const TestKey& e = Pick(empties_);
        if (owner && !busy.count(e.addr.Bytes()) && CoinAvail(e) < kGas) {
          o->waiting = true;
          auto tx = testutil::MakeCancel(Ck(e), Ck(*owner), {o->id}, NextNonce(e.addr.Bytes()), kGas,
                                         fmt::format("ec{}", serial_++), kLock);
          busy.insert(e.addr.Bytes());
          busy.insert(o->owner);
          Add(x, kTokenGasEmpty, tx);
        }
      }
    }
    if (!countedPays_.empty() && Start(kReplay, 0.3)) {
      // A counted payment of coin or of a token, its signatures kept, under
      // the sender's next nonce.
      const TxItrPtr& orig = Pick(countedPays_);
      const std::string from = orig->GetVin()[0].GetPukToAddr().Bytes();
      if (!busy.count(from)) {
        busy.insert(from);
        Add(x, kReplay, Replayed(orig, NextNonce(from)), false);
      }
    }
    return x;
  }

  static void CopyBase(const TxBase& from, TxBase& to, const BigNonce& nonce) {
    to.Vin_total = 1;
    Vin in;
    in.Puk = from.Vin[0].Puk;
    in.Sign = from.Vin[0].Sign;
    in.Nonce = nonce;
    to.Vin.push_back(in);
    to.Vout = from.Vout;
    to.Vout_total = from.Vout_total;
    to.Gas = from.Gas;
    to.LockHeight = from.LockHeight;
    to.Payload = from.Payload;
    to.Comment = from.Comment;
  }

  static TxItrPtr Replayed(const TxItrPtr& orig, const BigNonce& nonce) {
    if (auto* p = dynamic_cast<TxTokenPay*>(orig.get())) {
      auto c = std::make_shared<TxTokenPay>();
      CopyBase(*p, *c, nonce);
      c->Token_txid = p->Token_txid;
      c->Token_Vin_total = p->Token_Vin_total;
      c->Token_Vin = p->Token_Vin;
      c->Token_Vout_total = p->Token_Vout_total;
      c->Token_Vout = p->Token_Vout;
      c->BuildHash();
      return c;
    }
    auto c = std::make_shared<Tx_Pay>();
    CopyBase(dynamic_cast<const Tx_Pay&>(*orig), *c, nonce);
    c->BuildHash();
    return c;
  }

  // ---- one block

  void Step(uint64_t i) {
    std::set<std::string> busy;
    const bool viaPool = Chance(0.5);
    std::vector<TxItrPtr> honest;
    ChainHarness::BlockSpec probe = h_.Next();
    // The hostile senders first: the honest ones take who is left.
    Hostile hostile = MakeHostile(busy);
    if (viaPool) {
      ++poolBlocks_;
      auto& pool = h_.chain->GetTransactionManager();
      std::vector<TxItrPtr> made = Honest(busy, true);
      for (const auto& tx : made) {
        if (auto s = pool.AddTx(tx); !s) {
          ++poolRefused_;
          pending_.erase(tx->GetHash());
        }
      }
      pool.WaitChecked();
      for (const auto& tx : made) {
        if (pending_.count(tx->GetHash()) && !pool.CheckedTx(tx->GetHash())) {
          ++poolRefused_;
          pending_.erase(tx->GetHash());
        }
      }
      std::vector<PackBlock> before;
      if (auto u = ChainHarness::Unconfirmed(*probe.slot, nullptr)) {
        for (Block* b : u->Blocks) {
          before.push_back(PackBlock{.LoadTxs = [b] { return b->LoadTxList(); }, .isCount = b->isCount.load()});
        }
      }
      honest = pool.Package(nullptr, probe.height, before, probe.slot->CreateBlockTime).txs;
    } else {
      honest = Honest(busy, false);
    }
    // The book's matches, signed by a witness as a producer does.
    for (const auto& c : h_.chain->GetOrderBook()->CachedSwaps()) {
      const std::string key = c.Tx->BuildSwapTxKey();
      if (!settled_.insert(key).second) continue;
      auto so = testutil::MakeSwapOrder(Ck(h_.witnesses[0]), c.Tx->OrderID1, c.Tx->OrderID2, c.Tx->TokenAAmount,
                                        c.Tx->TokenBAmount, c.Tx->LockHeight);
      signed_.insert(so->GetHash());
      honest.push_back(so);
    }
    std::vector<TxItrPtr> txs = honest;
    txs.insert(txs.end(), hostile.txs.begin(), hostile.txs.end());
    const bool fault = (o_.kinds & kFailedReads) && i % 5 == 4;
    if (fault) {
      // The faulted blocks take the counting steps in turn: the token and
      // balance steps, the release of frozen amounts (the later step the
      // honest blocks use most), all steps after the balances, then each of
      // those alone.
      static constexpr std::array<std::pair<int, int>, 8> kWindows = {
          {{3, 9}, {14, 15}, {9, 15}, {9, 10}, {10, 11}, {11, 12}, {12, 13}, {13, 14}}};
      std::tie(faultFrom_, faultUntil_) = kWindows[(i / 5) % kWindows.size()];
    }
    unsigned kinds = hostile.kinds | (fault ? unsigned(kFailedReads) : 0u);
    if (!Import(txs, kinds, fault)) {
      if (hostile.txs.empty() && !fault) {
        ++refusedHonest_;
      } else {
        // The refused block's hostile part goes; the witness builds again.
        for (const auto& tx : hostile.txs) pending_.erase(tx->GetHash());
        if (!Import(honest, 0, false)) ++refusedHonest_;
      }
    }
    // Direct transactions of no accepted block, and pool ones the pool let
    // go of, are no longer pending.
    auto& pool = h_.chain->GetTransactionManager();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.height == 0 && (!it->second.inPool || !pool.CheckedTx(it->first))) {
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Writes both stores out and opens the state store again: its records
  // are then read from its files.
  void ReopenState() {
    ASSERT_TRUE(h_.main_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    ASSERT_TRUE(h_.state_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    db::LevelTempDB = nullptr;
    h_.state_.reset();
    h_.state_ = std::move(*db::leveldb::LevelDB::Open(h_.dir_.Sub("temp"), StateStoreOptions()));
    db::LevelTempDB = h_.state_.get();
    h_.chain->SetStores(h_.Stores());
  }

  static bool BlockFamily(const std::string& stored) {
    for (auto f : {cfg::DBKEY_BlockHead, cfg::DBKEY_Block_tx, cfg::DB_PRE_Tx_Not_Import, cfg::Block_Highest}) {
      std::string p(db::leveldb::kKVHead);
      p.append(f);
      if (stored.starts_with(p)) return true;
    }
    return false;
  }

  static std::string FamilyOf(const std::string& stored) {
    if (stored.size() < 4) return utils::HexEncode(stored);
    const std::string_view p = std::string_view(stored).substr(2, 2);
    for (const auto& f : cfg::kRecordFamilies) {
      if (f.prefix == p) return std::string(f.name);
    }
    return utils::HexEncode(stored.substr(0, 4));
  }

  static std::vector<std::string> Diff(const Snapshot& a, const Snapshot& b, bool skipBlocks) {
    std::vector<std::string> out;
    auto note = [&](const std::string& k, const char* what) {
      if (skipBlocks && BlockFamily(k)) return;
      out.push_back(fmt::format("{} {} {}", what, FamilyOf(k), Short(k.substr(std::min<size_t>(4, k.size())))));
    };
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end()) {
        note(k, "removed");
      } else if (it->second != v) {
        note(k, "changed");
      }
    }
    for (const auto& [k, v] : b) {
      if (!a.count(k)) note(k, "added");
    }
    return out;
  }

  // Imports the block; checks the invariants; true when it was accepted.
  bool Import(const std::vector<TxItrPtr>& txs, unsigned kinds, bool fault) {
    if (fault) ReopenState();
    const Snapshot mainBefore = AllRecords(*h_.main_), stateBefore = AllRecords(*h_.state_);
    const uint64_t height = h_.lastHeight + 1;
    BlockHeadVO built;
    Status st;
    int underflows = 0;
    {
      LogCapture log;
      faulting_ = fault;
      st = h_.Import(h_.Next(txs), &built);
      faulting_ = false;
      env_.fail_reads = false;
      underflows = log.Count("balance underflow");
      if (fault) stoppedCounts_[{faultFrom_, faultUntil_}] += log.Count("count block stopped");
    }
    const bool ok = st.has_value() && h_.lastHeight == height;
    const std::string where = fmt::format("block {} ({})", height, KindsText(kinds));
    if (ok) {
      ++accepted_;
      blocks_[height] = Accepted{.block = built, .kinds = kinds};
      for (const auto& tx : built.Txs) {
        if (auto it = pending_.find(tx->GetHash()); it != pending_.end()) it->second.height = height;
      }
    } else {
      ++refused_;
      // A refused block leaves the stores as they were.
      const auto mainDiff = Diff(mainBefore, AllRecords(*h_.main_), true);
      const auto stateDiff = Diff(stateBefore, AllRecords(*h_.state_), false);
      EXPECT_TRUE(mainDiff.empty() && stateDiff.empty())
          << where << " was refused (" << (st ? std::string("no error") : st.error().message())
          << ") but changed the stores: main " << fmt::format("{}", fmt::join(mainDiff, "; ")) << " | state "
          << fmt::format("{}", fmt::join(stateDiff, "; "));
    }
    Check(where, underflows);
    return ok;
  }

  // The blocks counted since the last look, by their height records.
  std::vector<uint64_t> NewlyCounted() {
    std::vector<uint64_t> out;
    for (auto& [height, a] : blocks_) {
      if (countedSet_.count(height)) continue;
      std::string key(cfg::BlockHeight);
      key += std::to_string(height);
      auto v = h_.main_->Get(key);
      if (v && *v && **v == a.block.BH.Hash) out.push_back(height);
    }
    return out;
  }

  void Check(const std::string& where, int underflows) {
    const std::vector<uint64_t> counted = NewlyCounted();
    Moves m;
    unsigned kinds = 0;
    for (uint64_t height : counted) {
      countedSet_.insert(height);
      const Accepted& a = blocks_.at(height);
      kinds |= a.kinds;
      for (const auto& tx : a.block.Txs) {
        Model(tx, m);
        const uint64_t cls = tx->Class();
        ++countedByClass_[cls];
        if (auto hk = hostileKind_.find(tx->GetHash()); hk != hostileKind_.end()) ++countedHostile_[hk->second];
        // Every counted debit was signed by its sender for this transaction.
        if (cls != cfg::Wallet_tx_type_mining && !signed_.count(tx->GetHash())) {
          ADD_FAILURE() << "after the import of " << where << ": counted block " << height << " ("
                        << KindsText(a.kinds) << ") holds "
                        << "class " << cls << " transaction " << Short(tx->GetHash()) << " that its sender "
                        << AddrText(tx->GetVin()[0].GetPukToAddr().Bytes()) << " never signed; it took "
                        << tx->GetSpend() << " coin";
        }
        pending_.erase(tx->GetHash());
        if (auto* p = dynamic_cast<TxTokenPublish*>(tx.get())) {
          tokens_.push_back(p->Hash);
          --publishing_;
        }
        const bool payment = (cls == cfg::Wallet_tx_type_pay && tx->GetVout().size() < 8) ||
                             cls == cfg::Wallet_tx_type_token_payment;
        if (payment && signed_.count(tx->GetHash()) && !hostileKind_.count(tx->GetHash())) {
          countedPays_.push_back(tx);
        }
        if (auto* o = dynamic_cast<TxTokenNewOrder*>(tx.get())) {
          for (auto& e : orders_) {
            if (e.id == o->Hash) e.waiting = false;
          }
        }
        if (auto* c = dynamic_cast<TxTokenCancelOrder*>(tx.get())) {
          std::erase_if(orders_, [&](const Order& e) {
            return std::find(c->OrderIDs.begin(), c->OrderIDs.end(), e.id) != c->OrderIDs.end();
          });
        }
      }
    }
    // A counted block released what was frozen until the height before it:
    // a release skipped would keep those amounts frozen for good.
    for (uint64_t height : counted) {
      auto left = db::GetFrozenHeightForAddrValue(db::ProcessStores(), height - 1);
      ASSERT_TRUE(left) << left.error().message();
      EXPECT_TRUE(left->empty()) << "after the import of " << where << ": counted block " << height << " left "
                                 << left->size() << " amounts frozen until height " << height - 1;
    }
    const std::string blocks = counted.empty() ? std::string("none")
                                               : fmt::format("{}", fmt::join(counted, ","));
    const std::string at = fmt::format("after the import of {}, which counted blocks {} ({})", where, blocks,
                                       KindsText(kinds));
    const Totals now = Read(h_, addrSize_);
    const BigInt moved = now.coin - before_.coin, allowed = m.issued - m.gas;
    if (moved != allowed) {
      std::string who;
      int shown = 0;
      std::set<std::string> addrs;
      for (const auto& [a, v] : now.coinOf) addrs.insert(a);
      for (const auto& [a, v] : before_.coinOf) addrs.insert(a);
      for (const auto& a : addrs) {
        auto get = [&](const Totals& t) {
          auto it = t.coinOf.find(a);
          return it == t.coinOf.end() ? BigInt(0) : it->second;
        };
        const BigInt d = get(now) - get(before_);
        const BigInt want = m.coin.count(a) ? m.coin.at(a) : BigInt(0);
        if (d != want && shown++ < 6) {
          who += fmt::format(" {} moved {} where its counted transactions move {};", AddrText(a), d.str(), want.str());
        }
      }
      ADD_FAILURE() << "coin not conserved " << at << ": total moved by " << moved.str() << ", rewards "
                    << m.issued.str() << " less gas " << m.gas.str() << " allow " << allowed.str() << " (off by "
                    << BigInt(moved - allowed).str() << ");" << who;
    }
    std::set<std::string> tokenIds;
    for (const auto& [t, v] : now.tokens) tokenIds.insert(t);
    for (const auto& [t, v] : before_.tokens) tokenIds.insert(t);
    for (const auto& t : tokenIds) {
      auto get = [&](const std::map<std::string, BigInt>& mm) {
        auto it = mm.find(t);
        return it == mm.end() ? BigInt(0) : it->second;
      };
      const BigInt d = get(now.tokens) - get(before_.tokens), want = get(m.published);
      if (d == want) continue;
      std::string who;
      int shown = 0;
      for (const auto& [key, v] : now.tokenOf) {
        if (key.first != t) continue;
        auto b = before_.tokenOf.find(key);
        const BigInt dd = v - (b == before_.tokenOf.end() ? BigInt(0) : b->second);
        auto w = m.token.find(key);
        const BigInt ww = w == m.token.end() ? BigInt(0) : w->second;
        if (dd != ww && shown++ < 6) who += fmt::format(" {} moved {} where {};", AddrText(key.second), dd.str(), ww.str());
      }
      ADD_FAILURE() << "token " << Short(t) << " not conserved " << at << ": its total moved by " << d.str()
                    << ", publication allows " << want.str() << ";" << who;
    }
    if (underflows > 0) {
      ADD_FAILURE() << "balance below zero " << at << ": a coin or token \"balance underflow\" logged " << underflows << " times";
    }
    if (now.bigMarks != before_.bigMarks) {
      ADD_FAILURE() << "a balance too large to be stored " << at << ": " << now.bigMarks
                    << " addresses marked above all coin there is";
    }
    // Locked amounts stay within their balances.
    for (const auto& [k, v] : Family(*h_.main_, cfg::DBKEY_token_addr_frozen_value)) {
      if (k.size() < addrSize_) continue;
      const std::string token = k.substr(0, k.size() - addrSize_), addr = k.substr(k.size() - addrSize_);
      const BigInt lockedAmount = db::BytesToBig(v);
      const BigInt balance = token.empty() ? BigInt(db::GetNotSpendBalance(db::ProcessStores(), addr).second)
                                           : db::getTokenNotSpendBalance(db::ProcessStores(), token, addr);
      if (lockedAmount > balance && !reportedLocks_.count(k)) {
        reportedLocks_.insert(k);
        ADD_FAILURE() << "locked " << (token.empty() ? std::string("coin") : "token " + Short(token)) << " of "
                      << AddrText(addr) << " above its balance " << at << ": " << lockedAmount.str() << " locked, "
                      << balance.str() << " held (short by " << BigInt(lockedAmount - balance).str() << ")";
      }
    }
    before_ = now;
  }

  struct Overspend {
    const TestKey* victim;
    uint64_t amount;
    uint64_t height;  // the first spend's block
  };
  struct Locking {
    const TestKey* owner;
    uint64_t height;
  };

  Options o_;
  std::mt19937_64 rng_;
  utils::testutil::FaultEnv env_;
  std::unique_ptr<::leveldb::Cache> cache_;
  ChainHarness h_;
  testutil::OpenAdmission open_;
  std::vector<TestKey> empties_;
  size_t addrSize_ = 0;
  Totals before_;
  std::map<uint64_t, Accepted> blocks_;
  std::set<uint64_t> countedSet_;
  std::map<std::string, Pending> pending_;
  std::set<std::string> signed_;
  std::vector<std::string> tokens_;
  int publishing_ = 0;
  std::vector<Order> orders_;
  std::vector<TxItrPtr> countedPays_;  // honest coin and token payments
  std::set<std::string> reportedLocks_;
  std::set<std::string> settled_;  // matches put in a block
  std::optional<Overspend> overspend_;
  std::optional<Locking> locked_;
  bool faulting_ = false;
  // The counting steps whose reads fail, from the first to before the
  // second.
  int faultFrom_ = 3, faultUntil_ = 9;
  std::map<std::pair<int, int>, int> stoppedCounts_;
  uint64_t serial_ = 0;
  std::map<uint64_t, size_t> countedByClass_;
  std::map<std::string, unsigned> hostileKind_;
  std::map<unsigned, size_t> made_, countedHostile_;
  size_t accepted_ = 0, refused_ = 0, refusedHonest_ = 0, poolBlocks_ = 0, poolRefused_ = 0;
};

struct Case {
  const char* name;
  unsigned kinds;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LedgerConservation : public ::testing::TestWithParam<Case> {};

TEST_P(LedgerConservation, RandomBlocksMoveValueOnlyByRewardsGasAndPublication) {
  static char fill = '\x60';
  Options o;
  o.kinds = GetParam().kinds;
  o.seed = EnvNumber("ZELB_CONSERVE_SEED", 1);
  o.blocks = EnvNumber("ZELB_CONSERVE_BLOCKS", 40);
  o.fill = fill++;
  SCOPED_TRACE(fmt::format("seed {} (ZELB_CONSERVE_SEED), {} blocks (ZELB_CONSERVE_BLOCKS)", o.seed, o.blocks));
  Generator run(o);
  run.Go();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LedgerConservation,
                         ::testing::Values(Case{"honest", 0}, Case{"overflow", kOverflow},
                                           Case{"uncounted_overspend", kUncountedOverspend},
                                           Case{"unfunded_promoter", kUnfundedPromoter},
                                           Case{"locked_coin", kLockedCoin},
                                           Case{"token_gas_empty", kTokenGasEmpty}, Case{"replay", kReplay},
                                           Case{"failed_reads", kFailedReads},
                                           Case{"all", kOverflow | kUncountedOverspend | kUnfundedPromoter |
                                                           kLockedCoin | kTokenGasEmpty | kReplay | kFailedReads}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ledger_conservation_test
}  // namespace zelb_chain::mining
