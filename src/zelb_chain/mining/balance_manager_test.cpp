/*
 * Checks how the ledger's BalanceManager counts blocks, against LevelDB stores opened in a
 * temporary directory for the running test. A test sets starting balances, builds pays and blocks
 * with small helpers, hands a block to CountBalanceForBlock for the whole count or to
 * CountBalancesNew for the balance step alone, and then reads the stores back under their raw
 * keys. The manager reaches the stores through a LedgerChain, which also carries the callbacks
 * some tests plug in, while the global store pointers are kept on the same stores. The step order
 * test also shares a trace guarded by a mutex and the process-wide controller registry, so it runs
 * in a child process.
 */
#include "zelb_chain/mining/ledger/balance_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace ledger_test {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;

// A pay of a class the count takes through its maps.
class MappedPay : public Tx_Pay {};
using utils::testutil::TempDir;

// A chain key of 32 bytes made from a number.
std::string Puk(uint64_t n) {
  // The number's bytes overwrite the front of the filler, so different numbers give different keys
  // of one length.
  std::string p(32, '\x11');
  std::string b = utils::Uint64ToBytes(n);
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}
// The address belonging to key n. Pay(n, ...) puts Puk(n) in its input, so this is the address
// that pay debits and whose nonce it moves.
AddressCoin AddrOfPuk(uint64_t n) { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), Puk(n)); }
// The offset keeps receivers apart from the senders, which use small numbers. Addr(1) is
// AddrOfPuk(1'000'001), so a pay from sender 1'000'001 spends from Addr(1).
AddressCoin Addr(uint64_t n) { return AddrOfPuk(1'000'000 + n); }

// Builds a pay with one input and any number of outputs. The frozen value goes on all the outputs
// alike, the lock on the transaction as a whole. T lets a test build a subclass with the same
// contents.
template <class T = Tx_Pay>
std::shared_ptr<T> Pay(uint64_t sender, BigNonce nonce, std::vector<std::pair<AddressCoin, uint64_t>> outs,
                       uint64_t gas = 0, uint64_t frozen = 0, uint64_t lock = 0) {
  auto tx = std::make_shared<T>();
  Vin in;
  in.Puk = Puk(sender);
  in.Nonce = nonce;
  tx->Vin.push_back(std::move(in));
  tx->Vin_total = 1;
  for (auto& [a, v] : outs) {
    Vout o;
    o.Address = a;
    o.Value = v;
    o.FrozenHeight = frozen;
    tx->Vout.push_back(std::move(o));
  }
  tx->Vout_total = tx->Vout.size();
  tx->Gas = gas;
  tx->LockHeight = lock;
  // The hash is built after the fields above are filled in. A test that changes Type or Payload
  // later still holds the hash of the plain pay.
  tx->BuildHash();
  return tx;
}

// The id is appended as raw bytes with its length known, so addresses and heights holding zero
// bytes give whole keys.
std::string K(std::string_view prefix, std::string_view id) {
  std::string k(prefix);
  k += id;
  return k;
}

class Ledger : public ::testing::Test {
 public:
  // Block is protected; this lets free functions such as CountWithSpies get an empty block.
  BlockHeadVO PublicBlock(uint64_t height) { return Block(height, {}); }
  // The fixture's stores, and a ledger's links with them.
  db::Stores S() const { return {main_.get(), state_.get()}; }
  // The links hold plain pointers, so a test that replaces a store must link its manager again or
  // build a new one.
  LedgerChain Linked() const {
    LedgerChain c;
    c.Stores = S();
    return c;
  }

 protected:
  void SetUp() override {
    db::Init();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
  }
  // The stores are members and close only after TearDown, so clearing the globals here keeps them
  // from pointing at closed stores.
  void TearDown() override {
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
  }
  // A failed read, a missing key and a stored zero all come out as 0. Tests that must tell a
  // missing key from a zero use Has.
  static uint64_t U64(db::leveldb::LevelDB* d, const std::string& key) {
    auto v = d->Get(key);
    return v && *v ? utils::BytesToUint64(**v) : 0;
  }
  static bool Has(db::leveldb::LevelDB* d, const std::string& key) {
    auto v = d->Get(key);
    // The outer value says that the read succeeded, the inner one that the key was there.
    return v && v->has_value();
  }
  uint64_t Balance(const AddressCoin& a) { return U64(state_.get(), K(cfg::DBKEY_addr_value, a.Bytes())); }
  uint64_t Frozen(const AddressCoin& a) { return U64(state_.get(), K(cfg::DBKEY_addr_frozen_value, a.Bytes())); }
  // The amount scheduled for release to an address at one height or second. The schedule is a hash
  // per height with the address as field. Nothing is returned when the read fails or the address
  // has no entry.
  std::optional<uint64_t> Index(uint64_t h, const AddressCoin& a) {
    auto all = state_->HGetAll(K(cfg::DBKEY_hash_key_block_height, utils::Uint64ToBytes(h)));
    if (!all) return std::nullopt;
    for (const auto& fv : *all) {
      if (fv.Field == a.Bytes()) return utils::BytesToUint64(fv.Value);
    }
    return std::nullopt;
  }
  void SetBalance(const AddressCoin& a, uint64_t v) { ASSERT_TRUE(db::SetNotSpendBalance(S(), a.Bytes(), v)); }
  BigInt Nonce(const AddressCoin& a) { return *db::GetAddrNonce(S(), a.Bytes()); }
  // The hash is made from the height, so a test can tell which block a record names: height 2 is
  // recorded as "block-2". The group height equals the height, which is why the expected log lines
  // show the same number twice.
  BlockHeadVO Block(uint64_t height, std::vector<TxItrPtr> txs, int64_t time = 0) {
    BlockHeadVO b;
    b.BH.Height = height;
    b.BH.GroupHeight = height;
    b.BH.Time = time;
    b.BH.Witness = witness_;
    b.BH.Hash = "block-" + std::to_string(height);
    b.Txs = std::move(txs);
    return b;
  }

  // Declared before the stores, so it is destroyed after them and they are closed by then.
  TempDir dir_{"chain_ledger"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  AddressCoin witness_ = AddrOfPuk(777);
};

TEST_F(Ledger, EmptyBlockRecordsOnlyTheProducer) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  LogCapture log;
  auto b = Block(1, {});
  ASSERT_TRUE(bm.CountBalanceForBlock(b));
  EXPECT_EQ(bm.CountTotal(), 1u);
  // The line ends with the block hash in hex when the height equals the running total, here 1 and
  // 1. Otherwise it ends with "Unequal", as for block 5 below, which is the second one counted.
  EXPECT_EQ(log.Count("count block group:1 height:1 total:1 " + utils::HexEncode("block-1")), 1);
  EXPECT_EQ(**main_->Get(K(cfg::BlockHeight, "1")), "block-1");
  const uint64_t reward = cfg::ClacRewardForBlockHeightFun(1);
  // The pair is the number of blocks produced and the sum credited for them. With no pays there is
  // no gas, so the sum is the height's reward alone.
  EXPECT_EQ(bm.GetAddBlockNum(witness_.B58String()), (std::pair<uint64_t, uint64_t>{1, reward}));
  EXPECT_EQ(bm.GetBlockIndex(witness_.B58String()), 1u);
  auto hist = state_->HGet(db::HistoryRecordKey(cfg::Miner_history_tx, witness_.B58String()), utils::Uint64ToBytes(1));
  ASSERT_TRUE(hist && *hist);
  EXPECT_EQ(**hist, "block-1");
  // Height 1 seeds the producer's reward pool.
  auto pool = bm.witnessRewardPool.Load(witness_.Bytes());
  ASSERT_TRUE(pool);
  EXPECT_EQ(*pool, BigInt(reward));
  // No balance was touched: the state store holds only the producer's record.
  EXPECT_EQ(state_->GetSnap().GetKeys().size(), 1u);

  // Out of order: counted all the same, with the error line.
  auto b5 = Block(5, {});
  ASSERT_TRUE(bm.CountBalanceForBlock(b5));
  EXPECT_EQ(log.Count("count block group:5 height:5 total:2 Unequal"), 1);
  EXPECT_EQ(bm.GetAddBlockNum(witness_.B58String()).first, 2u);
  // Text keys are exact; the index lower-cases its argument.
  std::string upper = witness_.B58String();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(bm.GetAddBlockNum(upper).first, 0u);
  EXPECT_EQ(bm.GetBlockIndex(upper), 2u);
  // Only height 1 seeds the pool.
  EXPECT_EQ(*bm.witnessRewardPool.Load(witness_.Bytes()), BigInt(reward));
}

TEST_F(Ledger, OnePayMovesBalanceAndNonce) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  const AddressCoin s = AddrOfPuk(1), r = Addr(1);
  SetBalance(s, 1000);
  // One block is taken as counted already, so that height 2 is next in line.
  bm.SetCountTotal(1);
  auto tx = Pay(1, 6, {{r, 300}}, 7);
  auto b = Block(2, {tx});
  ASSERT_TRUE(bm.CountBalanceForBlock(b));
  // 1000 less the 300 sent and the gas of 7.
  EXPECT_EQ(Balance(s), 693u);
  EXPECT_EQ(Balance(r), 300u);
  // The pay's nonce is stored as it stands. There was none before, so the count does not ask for
  // the next number in a row.
  EXPECT_EQ(Nonce(s), 6);
  EXPECT_EQ(**state_->Get(K(cfg::DBKEY_tx_blockhash, tx->Hash)), "block-2");
  // The producer's sum takes in the gas of the block's pays besides the reward for the height.
  EXPECT_EQ(bm.GetAddBlockNum(witness_.B58String()).second, 7 + cfg::ClacRewardForBlockHeightFun(2));
  auto ring = bm.GetTxAveGas();
  EXPECT_EQ(ring.Index, 1u);
  EXPECT_EQ(ring.AllGas[0], 7u);
}

TEST_F(Ledger, FiveHundredPaysInParallel) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  std::vector<TxItrPtr> txs;
  for (uint64_t i = 0; i < 500; ++i) {
    // Senders and receivers are all different, so a wrong balance points at one pay. Sender i
    // starts with 100 + i, sends i and burns 1, which leaves 99 whatever i is.
    SetBalance(AddrOfPuk(i), 100 + i);
    txs.push_back(Pay(i, i + 1, {{Addr(i), i}}, 1));
  }
  auto b = Block(3, txs);
  ASSERT_TRUE(bm.CountBalanceForBlock(b));
  for (uint64_t i = 0; i < 500; ++i) {
    ASSERT_EQ(Balance(AddrOfPuk(i)), 100 + i - i - 1) << i;
    ASSERT_EQ(Balance(Addr(i)), i) << i;
    ASSERT_EQ(Nonce(AddrOfPuk(i)), i + 1) << i;
  }
  // 500 pays: the ring wrapped four times and stands at 100.
  auto ring = bm.GetTxAveGas();
  // A full ring stands at 100, not at 0. The wrap to slot 0 happens when the next pay comes, after
  // which the index is 1.
  EXPECT_EQ(ring.Index, 100u);
  for (auto g : ring.AllGas) EXPECT_EQ(g, 1u);
}

TEST_F(Ledger, ChangesOfOneAddressSumAndLargerNonceWins) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  const AddressCoin s = AddrOfPuk(1), r = Addr(2);
  SetBalance(s, 1000);
  SetBalance(r, 5);
  SetBalance(AddrOfPuk(3), 100);
  SetBalance(AddrOfPuk(4), 100);
  // r also gets two outputs frozen until height 9, from other senders.
  auto b = Block(4, {Pay(1, 9, {{r, 10}}, 1), Pay(3, 1, {{r, 7}}, 0, 9), Pay(1, 3, {{r, 20}}, 2),
                     Pay(4, 2, {{r, 8}}, 0, 9)});
  ASSERT_TRUE(bm.CountBalancesNew(b));
  // The two pays cost 10 + 1 and 20 + 2, together 33.
  EXPECT_EQ(Balance(s), 1000u - 33);
  // The 5 it had, plus 10 and 20. The frozen 7 and 8 stay out of the spendable balance and show up
  // as 15 below.
  EXPECT_EQ(Balance(r), 35u);
  // The pay with nonce 9 stands before the one with nonce 3, so taking the last nonce seen would
  // leave 3.
  EXPECT_EQ(Nonce(s), 9);
  EXPECT_EQ(Frozen(r), 15u);
  EXPECT_EQ(Index(9, r), 15u);
  EXPECT_EQ(Balance(AddrOfPuk(3)), 93u);
  EXPECT_EQ(Nonce(AddrOfPuk(4)), 2);
}

// Addresses that are prefixes of one another, or differ only past their
// first bytes, keep apart when the block's changes are grouped.
TEST_F(Ledger, AddressesSharingBytesStayApart) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  SetBalance(AddrOfPuk(1), 1000);
  const std::string base = AddrOfPuk(2).Bytes();
  // b differs from a only by a trailing zero byte and d is one byte shorter than a, so a grouping
  // that pads addresses with zeros or ignores their length would merge some of them.
  const AddressCoin a(base), b(base + std::string(1, '\0')), c(base + "x"), d(base.substr(0, base.size() - 1));
  // Longer ones that differ only in their last byte, past the first 32.
  const AddressCoin e(base + std::string(8, 'y') + "1"), f(base + std::string(8, 'y') + "2");
  // The amounts are powers of two, so a wrong sum tells which output went astray. For example b
  // must get 2 + 16 = 18 and e must get 64 + 256 = 320.
  auto blk = Block(2, {Pay(1, 1, {{a, 1}, {b, 2}, {c, 4}, {d, 8}, {e, 64}}), Pay(1, 2, {{b, 16}, {d, 32}, {f, 128}}),
                       Pay(1, 3, {{e, 256}})});
  ASSERT_TRUE(bm.CountBalancesNew(blk));
  EXPECT_EQ(Balance(a), 1u);
  EXPECT_EQ(Balance(b), 18u);
  EXPECT_EQ(Balance(c), 4u);
  EXPECT_EQ(Balance(d), 40u);
  EXPECT_EQ(Balance(e), 320u);
  EXPECT_EQ(Balance(f), 128u);
  // 63 is the sum of the amounts from 1 to 32, and 448 that of 64, 128 and 256.
  EXPECT_EQ(Balance(AddrOfPuk(1)), 1000u - 63 - 448);
  EXPECT_EQ(Nonce(AddrOfPuk(1)), 3);
}

// A large block counts as the plain sums say: senders and receivers with
// pays all over the block, frozen outputs, and the largest nonce of a
// sender wherever it stands.
TEST_F(Ledger, ALargeBlockCountsAsThePlainSumsSay) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  constexpr uint64_t kPays = 5000, kSenders = 700, kReceivers = 50, kHeight = 4, kFrozen = 9;
  std::map<std::string, uint64_t> balance, frozen;
  std::map<std::string, uint64_t> nonce;
  for (uint64_t s = 0; s < kSenders; ++s) {
    // Far more than a sender can spend here: at most 8 pays of at most 13 + 2 each. No debit stops
    // at zero, so plain subtraction gives the expected balance.
    SetBalance(AddrOfPuk(s), 1'000'000);
    balance[AddrOfPuk(s).Bytes()] = 1'000'000;
  }
  std::vector<TxItrPtr> txs;
  for (uint64_t i = 0; i < kPays; ++i) {
    // A sender's pays stand 700 apart, and their nonces rise and fall: sender 0 has nonce 1 at pay
    // 0, 80 at pay 700 and 62 at pay 1400. The largest can thus stand in the middle of the block.
    const uint64_t s = (i * 3) % kSenders, n = (i * 13) % 97 + 1, v = i % 13 + 1, gas = i % 3;
    // Every tenth pay is frozen until height 9, above the block's 4. With 50 receivers, those
    // whose number is a multiple of 10 get frozen outputs only and the rest spendable ones only.
    const bool held = i % 10 == 0;
    const AddressCoin r = Addr(i % kReceivers);
    txs.push_back(Pay(s, n, {{r, v}}, gas, held ? kFrozen : 0));
    balance[AddrOfPuk(s).Bytes()] -= v + gas;
    (held ? frozen : balance)[r.Bytes()] += v;
    auto& best = nonce[AddrOfPuk(s).Bytes()];
    best = std::max(best, n);
  }
  auto b = Block(kHeight, txs);
  ASSERT_TRUE(bm.CountBalancesNew(b));
  // The expected sums are kept by address bytes, so a failure prints the address in hex.
  for (const auto& [a, v] : balance) ASSERT_EQ(Balance(AddressCoin(a)), v) << utils::HexEncode(a);
  for (const auto& [a, v] : frozen) ASSERT_EQ(Frozen(AddressCoin(a)), v) << utils::HexEncode(a);
  for (const auto& [a, n] : nonce) ASSERT_EQ(Nonce(AddressCoin(a)), n) << utils::HexEncode(a);
}

// A block's pays collected ahead count as the plain sums say, whether the
// collection lines up with the block, leaves slots to the count, holds
// other objects, was made for another height, or was used up by an
// earlier count of the block.
TEST_F(Ledger, PaysCollectedAheadCountAsThePlainSumsSay) {
  constexpr uint64_t kPays = 3000, kSenders = 400, kReceivers = 60, kHeight = 4, kFrozen = 9;
  enum class Ahead { None, Whole, Gaps, OtherObject, OtherHeight, Twice };
  for (Ahead mode : {Ahead::None, Ahead::Whole, Ahead::Gaps, Ahead::OtherObject, Ahead::OtherHeight, Ahead::Twice}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string sub = "ahead" + std::to_string(static_cast<int>(mode));
    // Each mode starts on empty stores in directories of its own, or the sums of the mode before
    // would be added in. The globals must follow the new stores, and the manager is built only
    // after that, so its links are fresh.
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub(sub + "data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub(sub + "temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    BalanceManager bm(NewLedgerSteps(), Linked());
    std::map<std::string, uint64_t> balance, frozen, nonce;
    for (uint64_t s = 0; s < kSenders; ++s) {
      SetBalance(AddrOfPuk(s), 1'000'000);
      balance[AddrOfPuk(s).Bytes()] = 1'000'000;
    }
    // The block is counted twice with one plan in the last mode, so amounts are expected double.
    // Nonces are not, as the largest stays the same.
    const int counts = mode == Ahead::Twice ? 2 : 1;
    // Pays the count takes through its maps add entries of their own.
    const bool mapped = mode == Ahead::None || mode == Ahead::Gaps || mode == Ahead::OtherHeight;
    std::vector<TxItrPtr> txs;
    for (uint64_t i = 0; i < kPays; ++i) {
      const uint64_t s = (i * 7) % kSenders, n = (i * 13) % 89 + 1, v = i % 17 + 1, gas = i % 4;
      const bool held = i % 9 == 0;
      // Every fifth pay goes to an address that is also a sender, so one address can be debited
      // and credited in the same block. At multiples of 100 the pay goes to its own sender: i =
      // 100 gives number 300 on both sides.
      const AddressCoin r = i % 5 == 0 ? AddrOfPuk((i * 3) % kSenders) : Addr(i % kReceivers);
      const uint64_t frozenAt = held ? kFrozen : 0;
      txs.push_back(mapped && i % 11 == 0 ? TxItrPtr(Pay<MappedPay>(s, n, {{r, v}}, gas, frozenAt))
                                : TxItrPtr(Pay(s, n, {{r, v}}, gas, frozenAt)));
      // Plain sums of what the block must do, taken from the pays themselves and not from the
      // collection. Changes made to the collection below must therefore not show in the result.
      balance[AddrOfPuk(s).Bytes()] -= counts * (v + gas);
      (held ? frozen : balance)[r.Bytes()] += counts * v;
      auto& best = nonce[AddrOfPuk(s).Bytes()];
      best = std::max(best, n);
    }
    // A list of its own holding the same pay objects. The modes below change this list and leave
    // the block's pays as they are.
    auto kept = std::make_shared<std::vector<TxItrPtr>>(txs);
    uint64_t height = kHeight;
    if (mode == Ahead::Gaps) {
      // Every third slot is left empty, so the count has to take those pays from the block itself.
      for (size_t i = 0; i < kept->size(); i += 3) (*kept)[i] = nullptr;
    }
    // One pay in the middle is not the block's own. Its amount is in none of the expected sums, so
    // counting it in place of the block's pay would fail the checks.
    if (mode == Ahead::OtherObject) (*kept)[kPays / 2] = Pay(1, 1, {{Addr(1), 1}});
    // Collected for height 5 but counted in block 4. The result must still be that of block 4.
    if (mode == Ahead::OtherHeight) height = kHeight + 1;
    // Hands the count the collection made ahead. The plan owns it and lends a bare pointer, so the
    // plan has to outlive the counts. Without a collection it returns null and the count works
    // from the block alone.
    struct AheadPlan final : CountPlan {
      std::shared_ptr<CountAhead> ahead;
      CountAhead* CountAheadFor(const BlockHeadVO&) const override { return ahead.get(); }
    } plan;
    if (mode != Ahead::None) plan.ahead = CollectCountAhead(kept, height);
    auto b = Block(kHeight, txs);
    // In the last mode the second round meets a collection that the first has already used, and
    // must still add the whole block once more.
    for (int c = 0; c < counts; ++c) ASSERT_TRUE(bm.CountBalancesNew(b, &plan));
    for (const auto& [a, v] : balance) ASSERT_EQ(Balance(AddressCoin(a)), v) << utils::HexEncode(a);
    for (const auto& [a, v] : frozen) ASSERT_EQ(Frozen(AddressCoin(a)), v) << utils::HexEncode(a);
    for (const auto& [a, n] : nonce) ASSERT_EQ(Nonce(AddressCoin(a)), n) << utils::HexEncode(a);
  }
}

TEST_F(Ledger, FrozenHeightEqualToBlockIsSpendable) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  const AddressCoin s = AddrOfPuk(1), now = Addr(1), later = Addr(2), timed = Addr(3);
  SetBalance(s, 1000);
  // At block 10 an output frozen until 10 is spendable at once, while one frozen until 11 is held.
  // Senders 2 and 3 own nothing: their debits stop at zero, and the outputs are credited all the
  // same.
  auto b = Block(10, {Pay(1, 1, {{now, 5}}, 0, 10), Pay(2, 1, {{later, 6}}, 0, 11),
                      Pay(3, 1, {{timed, 7}}, 0, cfg::Wallet_frozen_time_min)});
  ASSERT_TRUE(bm.CountBalancesNew(b));
  EXPECT_EQ(Balance(now), 5u);
  EXPECT_EQ(Frozen(now), 0u);
  EXPECT_EQ(Balance(later), 0u);
  EXPECT_EQ(Frozen(later), 6u);
  EXPECT_EQ(Index(11, later), 6u);
  // A time goes into the total and the index under that second.
  EXPECT_EQ(Frozen(timed), 7u);
  EXPECT_EQ(Index(cfg::Wallet_frozen_time_min, timed), 7u);
  // An output that is spendable at once leaves no entry in the release schedule.
  EXPECT_FALSE(Index(10, now));
}

TEST_F(Ledger, RingOverwritesSlotZeroWithTheHundredFirstPay) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  std::vector<TxItrPtr> first, second;
  // The first hundred pays fill the slots from 0 to 99 with gas 10 to 109. The ring takes the gas
  // as the pay states it, though these senders have no balance to cover it.
  for (uint64_t i = 0; i < 100; ++i) first.push_back(Pay(i, 1, {{Addr(i), 0}}, 10 + i));
  auto b1 = Block(2, first);
  ASSERT_TRUE(bm.CountBalancesNew(b1));
  auto b2 = Block(3, {Pay(500, 1, {{Addr(1), 0}}, 4242)});
  ASSERT_TRUE(bm.CountBalancesNew(b2));
  auto ring = bm.GetTxAveGas();
  // The index is where the next pay goes: slot 0 has just been written over, so it is 1.
  EXPECT_EQ(ring.Index, 1u);
  EXPECT_EQ(ring.AllGas[0], 4242u);
  for (uint64_t k = 1; k < 100; ++k) ASSERT_EQ(ring.AllGas[k], 10 + k) << k;
}

// More pays than slots: the ring holds the last 100 in block order, however
// the tasks that counted them interleaved.
TEST_F(Ledger, RingTakesPaysInBlockOrder) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  std::vector<TxItrPtr> txs;
  for (uint64_t i = 0; i < 1050; ++i) {
    // Enough for the largest gas, 1000 + 1049 = 2049.
    SetBalance(AddrOfPuk(i), 5000);
    txs.push_back(Pay(i, 1, {{Addr(i), 0}}, 1000 + i));
  }
  auto b = Block(2, txs);
  ASSERT_TRUE(bm.CountBalancesNew(b));
  auto ring = bm.GetTxAveGas();
  EXPECT_EQ(ring.Index, 50u);
  // Slot k was written last by pay 1000 + k (k < 50), else by pay 900 + k.
  for (uint64_t k = 0; k < 100; ++k) ASSERT_EQ(ring.AllGas[k], 1000 + (k < 50 ? 1000 + k : 900 + k)) << k;
}

TEST_F(Ledger, UnderflowSaturatesAtZero) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  LogCapture log;
  const AddressCoin s = AddrOfPuk(1);
  SetBalance(s, 5);
  auto b = Block(2, {Pay(1, 1, {{Addr(1), 100}})});
  ASSERT_TRUE(bm.CountBalancesNew(b));
  // 5 less 100 gives 0 rather than a wrapped number. The shortfall is logged once, and the
  // receiver still gets the full 100.
  EXPECT_EQ(Balance(s), 0u);
  EXPECT_EQ(log.Count("balance underflow " + s.B58String()), 1);
  EXPECT_EQ(Balance(Addr(1)), 100u);
}

// Balances that cannot be read (here a key the store refuses: an output
// address longer than any key) stop the count before the block is marked
// counted: nothing of its balance step is written, so it can be counted
// again.
TEST_F(Ledger, UnreadableBalancesLeaveTheBlockUncounted) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  LogCapture log;
  const AddressCoin s = AddrOfPuk(1), r = Addr(1), later = Addr(2);
  SetBalance(s, 1000);
  SetBalance(AddrOfPuk(2), 100);
  bm.SetCountTotal(1);
  // The address alone is as long as the longest key, so a balance key, which puts a prefix in
  // front of it, is too long.
  const AddressCoin huge(std::string(db::leveldb::MaxKeySize, '\x33'));
  // Only the last pay is refused. The two before it would change a balance, a nonce, a frozen
  // total and a schedule entry, and the checks below see that none of these was written.
  auto b = Block(2, {Pay(1, 6, {{r, 300}}, 7), Pay(2, 4, {{later, 5}}, 0, 50), Pay(3, 1, {{huge, 1}})});
  auto st = bm.CountBalanceForBlock(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(log.Count("count balances read failed: " + st.error().message()), 1);
  EXPECT_FALSE(Has(main_.get(), K(cfg::BlockHeight, "2")));
  // The failed block is not left in the total, so the second try finds the same place in line.
  EXPECT_EQ(bm.CountTotal(), 1u);
  EXPECT_EQ(Balance(s), 1000u);
  EXPECT_EQ(Balance(r), 0u);
  EXPECT_EQ(Balance(AddrOfPuk(2)), 100u);
  EXPECT_FALSE(Has(state_.get(), K(cfg::DBKEY_addr_frozen_value, later.Bytes())));
  EXPECT_FALSE(Index(50, later));
  EXPECT_FALSE(Has(state_.get(), K(cfg::DBKEY_addr_nonce, s.Bytes())));
  EXPECT_EQ(bm.GetTxAveGas().Index, 0u);
  // The steps after the balances did not run.
  EXPECT_EQ(bm.GetAddBlockNum(witness_.B58String()).first, 0u);

  // Counted again without the refused pay: the next block in line.
  b.Txs.pop_back();
  ASSERT_TRUE(bm.CountBalanceForBlock(b));
  // Both tries started as block 2 of the count.
  EXPECT_EQ(log.Count("count block group:2 height:2 total:2 " + utils::HexEncode("block-2")), 2);
  // Had the failed try stayed in the total, the second one would have logged total 3 for height 2.
  EXPECT_EQ(log.Count("count block group:2 height:2 total:3 Unequal"), 0);
  EXPECT_EQ(**main_->Get(K(cfg::BlockHeight, "2")), "block-2");
  EXPECT_EQ(Balance(s), 693u);
  EXPECT_EQ(Balance(r), 300u);
  EXPECT_EQ(Balance(AddrOfPuk(2)), 95u);
  EXPECT_EQ(Frozen(later), 5u);
  EXPECT_EQ(Index(50, later), 5u);
  EXPECT_EQ(Nonce(s), 6);
  // A pay with no gas takes a slot in the ring too.
  EXPECT_EQ(bm.GetTxAveGas().Index, 2u);
  EXPECT_EQ(bm.GetAddBlockNum(witness_.B58String()).first, 1u);
}

// A store read that fails under the count (the disk, not the key) stops it
// as well: the stored balances are not taken as zero and overwritten.
TEST_F(Ledger, AFailedStoreReadLeavesTheBlockUncounted) {
  // Must outlive the store opened on it. The store is a fixture member and would live past this
  // local, so closeFirst, declared later and thus destroyed earlier, closes it at the end of the
  // test.
  utils::testutil::FaultEnv env;
  // The store is closed before its env goes.
  struct CloseFirst {
    decltype(state_)& store;
    ~CloseFirst() {
      db::LevelTempDB = nullptr;
      store.reset();
    }
  } closeFirst{state_};
  // Moves the state store to a directory on the faulty env, or reopens it there. The old handle is
  // closed first, as the second call opens the same directory again.
  auto reopen = [&] {
    db::LevelTempDB = nullptr;
    state_.reset();
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("faulty"), {.env = &env}));
    db::LevelTempDB = state_.get();
  };
  reopen();
  BalanceManager bm(NewLedgerSteps(), Linked());
  LogCapture log;
  const AddressCoin s = AddrOfPuk(1), r = Addr(1);
  SetBalance(s, 1000);
  SetBalance(r, 40);
  ASSERT_TRUE(state_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
  // Reopened, the balances are read from a table file.
  reopen();
  // Reopening made a new store object, and the manager still points at the closed one until it is
  // linked again.
  bm.Chain().Stores = S();
  bm.SetCountTotal(1);
  auto b = Block(2, {Pay(1, 6, {{r, 300}}, 7)});
  env.fail_reads = true;
  auto st = bm.CountBalanceForBlock(b);
  // Switched off before the checks, which read the same store and would fail with it.
  env.fail_reads = false;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error().message();
  EXPECT_EQ(log.Count("count balances read failed: " + st.error().message()), 1);
  EXPECT_FALSE(Has(main_.get(), K(cfg::BlockHeight, "2")));
  EXPECT_EQ(bm.CountTotal(), 1u);
  EXPECT_EQ(Balance(s), 1000u);
  EXPECT_EQ(Balance(r), 40u);
  EXPECT_FALSE(Has(state_.get(), K(cfg::DBKEY_addr_nonce, s.Bytes())));

  ASSERT_TRUE(bm.CountBalanceForBlock(b));
  EXPECT_EQ(**main_->Get(K(cfg::BlockHeight, "2")), "block-2");
  EXPECT_EQ(Balance(s), 693u);
  // The stored 40 plus 300. A failed read taken as zero would have lost the 40.
  EXPECT_EQ(Balance(r), 340u);
  EXPECT_EQ(Nonce(s), 6);
}

TEST_F(Ledger, HeightOneKeepsLocksLaterBlocksClearThem) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  // The lock runs until 5000, far above both heights, so it is the pay's being in a counted block
  // that clears it, not expiry.
  auto tx = Pay(1, 1, {{Addr(1), 1}}, 0, 0, 5000);
  bm.AddLockTx(tx);
  auto b1 = Block(1, {tx});
  ASSERT_TRUE(bm.CountBalanceForBlock(b1));
  EXPECT_TRUE(bm.HasLockList(AddrOfPuk(1)));
  auto b2 = Block(2, {tx});
  ASSERT_TRUE(bm.CountBalanceForBlock(b2));
  EXPECT_FALSE(bm.HasLockList(AddrOfPuk(1)));
}

// Steps and controllers in the order every node must count them.
std::mutex gTraceMu;
std::vector<std::string>* gTrace = nullptr;  // guarded by gTraceMu
// Entries are dropped while no trace is being taken. The lock lets steps on different threads
// write to one trace.
void Trace(std::string s) {
  std::lock_guard lock(gTraceMu);
  if (gTrace) gTrace->push_back(std::move(s));
}

// Records its class when a block is counted and changes nothing. The other methods only fill out
// the interface with empty results.
class SpyController : public TxController {
 public:
  explicit SpyController(uint64_t cls) : cls_(cls) {}
  Result<TxItrPtr> BuildTx(OtherDeposit*, const AddressCoin&, const AddressCoin&, uint64_t, uint64_t, uint64_t,
                           std::string_view, std::string_view, const std::vector<std::any>&,
                           const TxContext&) override {
    return TxItrPtr{};
  }
  Status CheckMultiplePayments(TxItr&, const TxContext&) override { return {}; }
  Status CountBalance(OtherDeposit*, const BlockHeadVO&, const db::Stores&, const TxContext&) override {
    Trace("ctrl" + std::to_string(cls_));
    return {};
  }
  TxItrPtr Factory() override { return nullptr; }
  Result<TxItrPtr> ParseProto(std::string_view) override { return TxItrPtr{}; }

 private:
  uint64_t cls_;
};

// Each step writes its own name to the trace and does no work, so the trace shows just which steps
// were called and in what order.
class SpySteps : public LedgerSteps {
 public:
  Status distributeReward(BalanceManager&, const BlockHeadVO&) override {
    Trace("distributeReward");
    return {};
  }
  Status countDepositAndVote(BalanceManager&, const BlockHeadVO&) override {
    Trace("countDepositAndVote");
    return {};
  }
  Status countCommunityVoteReward(BalanceManager&, const BlockHeadVO&) override {
    Trace("countCommunityVoteReward");
    return {};
  }
  void CountContract(BalanceManager&, const BlockHeadVO&) override { Trace("CountContract"); }
  void countNFT(BalanceManager&, const BlockHeadVO&) override { Trace("countNFT"); }
  void CountMultTx(BalanceManager&, const BlockHeadVO&) override { Trace("CountMultTx"); }
  void countDepositFreeGas(BalanceManager&, const BlockHeadVO&) override { Trace("countDepositFreeGas"); }
  void handlePool(BalanceManager&) override { Trace("handlePool"); }
  void Matching(BalanceManager&) override { Trace("Matching"); }
};

// The trace of one block's counting with spies registered for every free
// controller class, registered in descending order.
std::vector<std::string> CountWithSpies(Ledger& f, std::vector<uint64_t>& mine) {
  // Only classes without a controller get a spy, and mine lists them. Since they are registered
  // from 43 down to 10, a trace in ascending order shows that the count orders by class, not by
  // registration.
  for (uint64_t c : {43, 42, 41, 40, 39, 38, 37, 11, 10}) {
    if (!GetTransactionCtrl(c) && RegisterTransaction(c, std::make_shared<SpyController>(c))) mine.push_back(c);
  }
  std::vector<std::string> trace;
  {
    std::lock_guard lock(gTraceMu);
    gTrace = &trace;
  }
  BalanceManager bm(std::make_shared<SpySteps>(), f.Linked());
  // The manager reports the number of a step before the step runs, so each number comes ahead of
  // the names it leads to.
  bm.OnStep = [](int n) { Trace("step" + std::to_string(n)); };
  auto b = f.PublicBlock(2);
  if (!bm.CountBalanceForBlock(b)) Trace("count failed");
  {
    std::lock_guard lock(gTraceMu);
    // The trace is a local of this function, while the registered spies live on. Without this they
    // would later write to a vector that is gone.
    gTrace = nullptr;
  }
  return trace;
}

bool TraceInOrder(Ledger& f) {
  std::vector<uint64_t> mine;
  auto trace = CountWithSpies(f, mine);
  // The controllers run between steps 3 and 4, in ascending class order. Steps 1, 2, 7, 8, 13 and
  // 14 call nothing that is spied on and leave only their number.
  std::vector<std::string> want = {"step1", "step2", "step3"};
  std::sort(mine.begin(), mine.end());
  for (auto c : mine) want.push_back("ctrl" + std::to_string(c));
  for (std::string s : {"step4", "distributeReward", "step5", "countDepositAndVote", "step6",
                        "countCommunityVoteReward", "step7", "step8", "step9", "CountContract", "step10", "countNFT",
                        "step11", "CountMultTx", "step12", "countDepositFreeGas", "step13", "step14", "step15",
                        "handlePool", "Matching"}) {
    want.push_back(s);
  }
  // All nine classes must have been free. With fewer spies the order would pass while checking
  // less than intended.
  if (mine.size() == 9 && trace == want) return true;
  for (const auto& t : trace) std::fprintf(stderr, "%s ", t.c_str());
  return false;
}

using LedgerDeathTest = Ledger;

// The controller registry is process-wide and never forgets an entry, so the
// spies live in a child process only.
TEST_F(LedgerDeathTest, StepsAndControllersInOrder) {
  // In this style the child starts the test program anew and runs up to the statement, instead of
  // going on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports the comparison through its exit code. Exiting runs no fixture destructor, so
  // its temporary directories are removed on the way out.
  EXPECT_EXIT(::utils::testutil::ExitRemovingTempDirs(TraceInOrder(*this) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A ledger without steps would count blocks short, so building one is
// refused rather than left to count without them.
TEST(LedgerStepsDeathTest, ALedgerWithoutStepsIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In builds with NDEBUG this macro only runs the statement and expects no death, so the refusal
  // is checked in debug builds alone.
  EXPECT_DEBUG_DEATH(BalanceManager(nullptr), "steps");
}

TEST_F(Ledger, LockListsExpireByHeightOrTime) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  // The amounts 1, 2 and 4 make each total name the pays still locked.
  auto a = Pay(1, 1, {{Addr(1), 1}}, 0, 0, 100);
  auto b = Pay(1, 2, {{Addr(1), 2}}, 0, 0, cfg::Wallet_frozen_time_min);
  auto c = Pay(1, 3, {{Addr(1), 4}}, 0, 0, cfg::Wallet_frozen_time_min + 50);
  for (auto& t : {a, b, c}) bm.AddLockTx(t);
  EXPECT_EQ(bm.FindLockTotalByAddr(AddrOfPuk(1)).first, 7u);
  bm.UnlockByHeight(100, 1'600'000'049);
  // 6 is b plus c: only a has gone, at its own height of 100. b, locked until exactly
  // Wallet_frozen_time_min, is not released by the time given here. The next call raises the
  // height as well as the time, and then both go.
  EXPECT_EQ(bm.FindLockTotalByAddr(AddrOfPuk(1)).first, 6u);
  bm.UnlockByHeight(1'600'000'000, 1'600'000'050);
  EXPECT_EQ(bm.FindLockTotalByAddr(AddrOfPuk(1)), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_FALSE(bm.HasLockList(AddrOfPuk(1)));

  // Filed twice: listed and counted twice, removed one copy at a time.
  bm.AddLockTx(a);
  bm.AddLockTx(a);
  EXPECT_EQ(bm.FindLockTotalByAddr(AddrOfPuk(1)).first, 2u);
  bm.DelLockTx(a);
  EXPECT_EQ(bm.FindLockTotalByAddr(AddrOfPuk(1)).first, 1u);
  bm.DelLockTx(a);
  EXPECT_FALSE(bm.HasLockList(AddrOfPuk(1)));
}

TEST_F(Ledger, FindNonceCases) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  const AddressCoin s = AddrOfPuk(1);
  // An address with neither a stored nonce nor a filed transaction gives 0.
  EXPECT_EQ(bm.FindNonce(s), 0);
  ASSERT_TRUE(db::SetAddrNonce(S(), s.Bytes(), 12));
  EXPECT_EQ(bm.FindNonce(s), 12);
  // A filed transaction whose nonce is 0 falls back to the stored one.
  bm.AddLockTx(Pay(1, 0, {{Addr(1), 1}}));
  EXPECT_EQ(bm.FindNonce(s), 12);
  bm.AddLockTx(Pay(1, 13, {{Addr(1), 1}}));
  bm.AddLockTx(Pay(1, 14, {{Addr(1), 2}}));
  // Filed transactions go before the stored nonce, so the next pay can follow those not yet
  // counted.
  EXPECT_EQ(bm.FindNonce(s), 14);
}

TEST_F(Ledger, FirstTransactionsOfOneSenderShareOneList) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  constexpr int kThreads = 64;
  std::vector<TxItrPtr> txs;
  for (int i = 0; i < kThreads; ++i) txs.push_back(Pay(1, i + 1, {{Addr(1), 1}}));
  // A round ends with no list left, so the next one races again to create the sender's first list.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&, i] {
        // Each thread reports in and waits for the others, so that the additions start as close
        // together as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        bm.AddLockTx(txs[i]);
      });
    }
    for (auto& t : ts) t.join();
    // Each pay sends 1 without gas, so the total equals the number of listed pays. If two threads
    // had each made a list and one had replaced the other, it would be lower.
    ASSERT_EQ(bm.FindLockTotalByAddr(AddrOfPuk(1)).first, uint64_t(kThreads));
    // And removals racing additions never lose a list that still has members.
    ts.clear();
    for (int i = 0; i < kThreads; ++i) ts.emplace_back([&, i] { bm.DelLockTx(txs[i]); });
    for (auto& t : ts) t.join();
    ASSERT_FALSE(bm.HasLockList(AddrOfPuk(1)));
  }
}

TEST_F(Ledger, UnfrozenMovesScheduledAmounts) {
  BalanceManager bm(NewLedgerSteps(), Linked());
  const AddressCoin a = Addr(1);
  ASSERT_TRUE(AddFrozenHeightForAddrValues(S(), {{50, {{a.Bytes(), 10}}}}));
  // The total is set above the scheduled 10, so that releasing the schedule can be told from
  // clearing the total: 30 less 10 leaves 20, and the balance goes from 5 to 15.
  ASSERT_TRUE(state_->Set(K(cfg::DBKEY_addr_frozen_value, a.Bytes()), utils::Uint64ToBytes(30)));
  SetBalance(a, 5);
  auto lock = Pay(1, 1, {{a, 1}}, 0, 0, 50);
  bm.AddLockTx(lock);
  ASSERT_TRUE(bm.Unfrozen(50, 1'700'000'000));
  EXPECT_EQ(Balance(a), 15u);
  EXPECT_EQ(Frozen(a), 20u);
  EXPECT_FALSE(Index(50, a));
  EXPECT_FALSE(bm.HasLockList(AddrOfPuk(1)));
  // A height without a schedule changes nothing and still expires locks.
  bm.AddLockTx(Pay(1, 2, {{a, 1}}, 0, 0, 60));
  ASSERT_TRUE(bm.Unfrozen(60, 1'700'000'001));
  EXPECT_EQ(Balance(a), 15u);
  EXPECT_FALSE(bm.HasLockList(AddrOfPuk(1)));
}

TEST_F(Ledger, TimeFrozenOutputReleasedAtItsSecond) {
  const int64_t t0 = 1'700'000'000;
  std::optional<int64_t> prev = t0;
  LedgerChain chain = Linked();
  // Captures prev by reference, so changing prev between blocks moves the time the ledger sees for
  // the previous block.
  chain.PrevBlockTime = [&] { return prev; };
  BalanceManager bm(NewLedgerSteps(), chain);
  const AddressCoin r = Addr(1);
  SetBalance(AddrOfPuk(1), 100);
  // Frozen until second t0 + 5, in a block stamped t0 + 1, so the output is held at first.
  auto b = Block(2, {Pay(1, 1, {{r, 40}}, 0, t0 + 5)}, t0 + 1);
  ASSERT_TRUE(bm.CountBalanceForBlock(b));
  EXPECT_EQ(Frozen(r), 40u);
  EXPECT_EQ(Balance(r), 0u);
  prev = t0 + 1;
  // The block's own time, t0 + 4, is one second short, so nothing is released. The next block is
  // stamped t0 + 5 and reaches it.
  auto b3 = Block(3, {}, t0 + 4);
  ASSERT_TRUE(bm.CountBalanceForBlock(b3));
  EXPECT_EQ(Balance(r), 0u);
  prev = t0 + 4;
  auto b4 = Block(4, {}, t0 + 5);
  ASSERT_TRUE(bm.CountBalanceForBlock(b4));
  EXPECT_EQ(Balance(r), 40u);
  EXPECT_EQ(Frozen(r), 0u);
  EXPECT_FALSE(Index(t0 + 5, r));
}

TEST_F(Ledger, FrozenTotalsAndIndex) {
  const AddressCoin a = Addr(1), e = Addr(2);
  std::map<std::string, std::vector<FrozenValue>> t;
  // Heights and times go the same way here: the three amounts add up to one total of 12, while
  // each is scheduled under its own number.
  t[a.Bytes()] = {{"", 3, 1'599'999'999}, {"", 4, cfg::Wallet_frozen_time_min}, {"", 5, 7}};
  t[e.Bytes()] = {};
  ASSERT_TRUE(handleFrozenHeightBalance(S(), t));
  EXPECT_EQ(Frozen(a), 12u);
  EXPECT_EQ(Index(1'599'999'999, a), 3u);
  EXPECT_EQ(Index(7, a), 5u);
  // An empty list writes its old total (0) and no index entry.
  EXPECT_TRUE(Has(state_.get(), K(cfg::DBKEY_addr_frozen_value, e.Bytes())));
  EXPECT_EQ(Frozen(e), 0u);
  // Two calls for one address and height add up.
  ASSERT_TRUE(handleFrozenHeightBalance(S(), {{a.Bytes(), {{"", 2, 7}}}}));
  // The 5 scheduled before plus 2. The total grows by the same 2, from 12 to 14.
  EXPECT_EQ(Index(7, a), 7u);
  EXPECT_EQ(Frozen(a), 14u);
}

TEST_F(Ledger, RoleMapsAndVotes) {
  std::vector<std::pair<std::string, uint64_t>> voteNums;
  LedgerChain chain = Linked();
  chain.SetWitnessVoteNum = [&](const AddressCoin& a, uint64_t v) { voteNums.emplace_back(a.Bytes(), v); };
  BalanceManager bm(NewLedgerSteps(), chain);
  const AddressCoin w = Addr(1), c = Addr(2), l = Addr(3);
  bm.setWitnessMapCommunitys(w, c);
  auto before = bm.witnessMapCommunitys.Load(w.Bytes());
  bm.setWitnessMapCommunitys(w, c);
  // Adding the same community twice lists it twice. The one removal below takes out both copies
  // and leaves an empty list under the witness, not a missing one.
  ASSERT_EQ(bm.witnessMapCommunitys.Load(w.Bytes())->size(), 2u);
  EXPECT_EQ(before->size(), 1u);  // a reader's list never changes
  bm.removeWitnessMapCommunitys(w, c);
  ASSERT_TRUE(bm.witnessMapCommunitys.Load(w.Bytes()));
  EXPECT_TRUE(bm.witnessMapCommunitys.Load(w.Bytes())->empty());
  bm.removeCommunityMapLights(c, l);
  // Removing from a community that has no list does not create one.
  EXPECT_FALSE(bm.communityMapLights.Load(c.Bytes()));

  // The flag says whether the amount is added or taken away. The callback gets the new total, not
  // the change: 40 first, then 25.
  bm.updateWitnessVote(w, 40, true);
  EXPECT_EQ(bm.GetWitnessVote(w), 40u);
  bm.updateWitnessVote(w, 15, false);
  EXPECT_EQ(bm.GetWitnessVote(w), 25u);
  EXPECT_EQ(voteNums, (std::vector<std::pair<std::string, uint64_t>>{{w.Bytes(), 40}, {w.Bytes(), 25}}));
  bm.updateCommunityVote(c, 7, false);
  // With no total stored yet the amount itself becomes the total, even though the flag is false.
  EXPECT_EQ(bm.GetCommunityVote(c), 7u);
  EXPECT_EQ(bm.GetAddrReward(c), 0);
  EXPECT_EQ(bm.GetLastVoteOp(c), 0u);
}

TEST_F(Ledger, RewardContractSetsRate) {
  const AddressCoin reward = Addr(99);
  LedgerChain chain = Linked();
  chain.RewardContract = [&] { return std::optional<AddressCoin>(reward); };
  BalanceManager bm(NewLedgerSteps(), chain);
  // Sends a pay of the given class and payload from sender 5 to the reward contract, or to another
  // address if one is given. The rate is looked up under the sender.
  auto call = [&](std::string payload, uint64_t cls = cfg::Wallet_tx_type_contract, AddressCoin to = {}) {
    auto tx = Pay(5, 1, {{to.Bytes().empty() ? reward : to, 0}});
    tx->Type = cls;
    tx->Payload = std::move(payload);
    bm.countRewardContract(*tx);
  };
  // The payload is four bytes naming the call, followed by one 32-byte word. The number stands in
  // the word's last byte.
  std::string word(32, '\0');
  word[31] = 30;
  call(utils::HexDecode("4afe2f80").value() + word);
  EXPECT_EQ(bm.GetDepositRate(AddrOfPuk(5)), 30u);
  // The word now holds 31, so any of the calls below that were wrongly accepted would show as a
  // changed rate. They differ in the call bytes, an empty payload, the transaction class and the
  // address called.
  word[31] = 31;
  call(utils::HexDecode("3e5a4dbb").value() + word);  // another call
  call("");
  call(utils::HexDecode("4afe2f80").value() + word, cfg::Wallet_tx_type_pay);
  call(utils::HexDecode("4afe2f80").value() + word, cfg::Wallet_tx_type_contract, Addr(98));
  EXPECT_EQ(bm.GetDepositRate(AddrOfPuk(5)), 30u);
}

TEST_F(Ledger, TokenBalanceNeverBelowZero) {
  LedgerChain chain = Linked();
  // Both callbacks ignore the token name and the address, so they answer for the coin below as
  // well.
  chain.getTokenFrozenBalance = [](std::string_view, const AddressCoin&) { return uint64_t{4}; };
  chain.GetTokenLockedBalance = [](std::string_view, const AddressCoin&) { return BigInt(7); };
  BalanceManager bm(NewLedgerSteps(), chain);
  const AddressCoin a = Addr(1);
  ASSERT_TRUE(db::SetTokenNotSpendBalance(S(), "tok", a.Bytes(), 10));
  // 10 less 4 frozen and 7 locked would be -1 and is reported as 0. With 12 stored, 1 is left.
  EXPECT_EQ(bm.GetTokenNotSpendAndLockedBalance("tok", a), std::make_tuple(uint64_t{0}, uint64_t{4}, uint64_t{7}));
  ASSERT_TRUE(db::SetTokenNotSpendBalance(S(), "tok", a.Bytes(), 12));
  EXPECT_EQ(bm.GetTokenNotSpendAndLockedBalance("tok", a), std::make_tuple(uint64_t{1}, uint64_t{4}, uint64_t{7}));
  // The coin: a deduction above the balance leaves 0, not a wrapped value.
  SetBalance(a, 9);
  // This sender number gives the address a itself, so the filed pay locks 3 of its coins.
  bm.AddLockTx(Pay(1'000'001, 1, {{Addr(5), 3}}));
  auto [s, f, l] = bm.GetBalanceForAddrSelf(a);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(f, 4u);
  // 3 from the filed pay and 7 from the callback.
  EXPECT_EQ(l, 3u + 7u);
}

// A keystore that lists the addresses a test gives it, in that order. The order matters, as the
// choice of a paying address goes through the list from the front.
class TwoAddressKeys : public keystore::adapter::testutil::StubKeystore {
 public:
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddrAll() override { return addrs; }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> addrs;
};

TEST_F(Ledger, BuildPayVinNewChoosesTheFirstRichEnough) {
  auto ks = std::make_shared<TwoAddressKeys>();
  for (uint64_t i : {1, 2}) {
    auto info = std::make_shared<keystore::adapter::AddressInfo>();
    info->Addr = AddrOfPuk(i);
    ks->addrs.push_back(info);
  }
  LedgerChain chain = Linked();
  chain.Keystore = ks;
  BalanceManager bm(NewLedgerSteps(), chain);
  SetBalance(AddrOfPuk(1), 50);
  SetBalance(AddrOfPuk(2), 80);
  // Without a source the list is searched: the first address has 50, too little for 60, so the
  // second with 80 is taken.
  auto [v, item] = bm.BuildPayVinNew(std::nullopt, 60);
  EXPECT_EQ(v, 80u);
  EXPECT_EQ(item.Addr->Bytes(), AddrOfPuk(2).Bytes());
  // A source is returned whatever its balance.
  auto [v2, item2] = bm.BuildPayVinNew(AddrOfPuk(1), 60);
  EXPECT_EQ(v2, 50u);
  EXPECT_EQ(item2.Addr->Bytes(), AddrOfPuk(1).Bytes());
  // Everyone too poor: the last address with its value.
  auto [v3, item3] = bm.BuildPayVinNew(std::nullopt, 1000);
  EXPECT_EQ(v3, 80u);
  EXPECT_EQ(item3.Addr->Bytes(), AddrOfPuk(2).Bytes());
  TxItem t{.Addr = AddrOfPuk(1), .Value = 3, .Name = "n", .VoteType = 2, .LockupHeight = 9};
  // Clears the address, the value and the vote type, and leaves the name and the lockup height as
  // they were.
  t.Clean();
  EXPECT_FALSE(t.Addr);
  EXPECT_EQ(t.Value + t.VoteType, 0u);
  EXPECT_EQ(t.Name, "n");
  EXPECT_EQ(t.LockupHeight, 9u);
}

}  // namespace ledger_test
}  // namespace zelb_chain::mining
