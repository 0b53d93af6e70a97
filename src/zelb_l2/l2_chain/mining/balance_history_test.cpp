#include "zelb_l2/l2_chain/mining/balance_history.h"

#include <gtest/gtest.h>
#include <leveldb/cache.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/stores_testing.h"
#include "zelb_l2/l2_chain/mining/lookup.h"
#include "zelb_l2/l2_chain/mining/tx_classes.h"
#include "zelb_l2/proto/go_protos/L2history_item.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

namespace cfg = config;

class Lines {
 public:
  Lines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    rive2duraz::engine::Log().AddCapture(sink_);
  }
  ~Lines() { rive2duraz::engine::Log().RemoveCapture(sink_); }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class L2History : public evm::testutil::L2Stores {
 protected:
  // A pay transaction from the key's address to the given outputs, stored
  // and in a block.
  std::string StorePay(char tag, const std::vector<AddressCoin>& outs) {
    Tx_Pay p;
    p.Hash = std::string("\x04\0\0\0\0\0\0\0", 8) + std::string(32, tag);
    auto& v = p.Vin.emplace_back();
    v.Puk = puk_;
    p.Vin_total = 1;
    for (const auto& a : outs) {
      auto& o = p.Vout.emplace_back();
      o.Value = 1;
      o.Address = a;
    }
    p.Vout_total = outs.size();
    auto b = main_->NewBatch();
    db::leveldb::BatchHold holdB(*b);
    b->Put(std::string(cfg::DBKEY_Block_tx) + p.Hash, *p.Proto());
    b->Put(db::BuildTxToBlockHash(p.Hash), "blk");
    EXPECT_TRUE(b->Write());
    auto s = state_->NewBatch();
    db::leveldb::BatchHold holdS(*s);
    s->Put(db::BuildTxToBlockHash(p.Hash), "blk");
    EXPECT_TRUE(s->Write());
    return p.Hash;
  }
  std::optional<std::string> Item(std::string_view suffix) {
    auto v = state_->Find(std::string(cfg::LEVELDB_Head_history_balance) + std::string(suffix));
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  std::optional<std::string> Entry(const AddressCoin& a, uint64_t n) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(n);
    auto v = state_->HGet(BalanceHistory::AccountKey(a), f);
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  HistoryItem Out(const std::string& txid) {
    HistoryItem it;
    it.Type = 4;
    it.Txid = txid;
    it.Height = 9;
    it.OutAddr = {b_};
    return it;
  }

  const std::string puk_ = std::string(32, '\x33');
  const AddressCoin a_ = L2Addr(puk_);
  const AddressCoin b_ = evm::vm::testutil::Addr(0xBB);
};

TEST_F(L2History, NumberingKeysAndLists) {
  BalanceHistory h;
  const std::string t1 = StorePay('\x01', {a_, b_});
  const std::string t2 = StorePay('\x02', {b_});
  ASSERT_TRUE(h.Add(Out(t1)));
  ASSERT_TRUE(h.Add(Out(t2)));
  EXPECT_EQ(h.GenerateMaxId(), 2);
  ASSERT_TRUE(Item("0_0"));
  ASSERT_TRUE(Item("0_1"));
  go_protos::HistoryItemL2 p;
  ASSERT_TRUE(p.Unmarshal(*Item("0_1")));
  EXPECT_EQ(p.GetGenerateId(), "\x01");
  EXPECT_EQ(p.Txid, t2);
  EXPECT_EQ(p.OutAddr, std::vector<std::string>{b_.Bytes()});
  go_protos::HistoryItemL2 first;
  ASSERT_TRUE(first.Unmarshal(*Item("0_0")));
  EXPECT_EQ(first.GetGenerateId(), "");

  // A sent t1 to itself and B: A once, B once; then t2 to B.
  EXPECT_EQ(Entry(a_, 1), t1);
  EXPECT_EQ(Entry(a_, 2), t2);
  EXPECT_FALSE(Entry(a_, 3));
  EXPECT_EQ(Entry(b_, 1), t1);
  EXPECT_EQ(Entry(b_, 2), t2);
  EXPECT_EQ(utils::HexEncode(BalanceHistory::AccountKey(a_).substr(0, 3)), "01175f");

  HistoryItem five = Out(t2);
  five.GenerateId = BigInt(5);
  ASSERT_TRUE(h.Add(five));
  EXPECT_TRUE(Item("0_5"));
  EXPECT_EQ(h.GenerateMaxId(), 2);
}

TEST_F(L2History, MissIsStillStoredAndNumberingSurvivesReopen) {
  {
    BalanceHistory h;
    Lines lines;
    ASSERT_TRUE(h.Add(Out(std::string(40, '\x7e'))));
    EXPECT_NE(lines.str().find("add tx err: nil txitr"), std::string::npos);
    EXPECT_TRUE(Item("0_0"));
    const std::string t = StorePay('\x03', {b_});
    ASSERT_TRUE(h.Add(Out(t)));
    EXPECT_EQ(Entry(a_, 1), t);
    ASSERT_TRUE(state_->StoreSnap({}));
  }
  Open();
  BalanceHistory h;
  EXPECT_EQ(h.GenerateMaxId(), 2);
  const std::string t = StorePay('\x04', {b_});
  ASSERT_TRUE(h.Add(Out(t)));
  EXPECT_TRUE(Item("0_2"));
  EXPECT_EQ(Entry(a_, 2), t);
  EXPECT_EQ(Entry(b_, 2), t);
}

// A state store that fails its reads when the history first reads its
// counters after a restart (the item numbers, or with countersFirst an
// address's list): nothing is numbered over what is stored, and once it
// reads again the numbering goes on.
class L2HistoryUnreadable : public L2History, public ::testing::WithParamInterface<bool> {
 protected:
  // Outlive the store, which TearDown closes.
  utils::testutil::FaultEnv env;
  // None: every read of a stored record goes to a file.
  std::unique_ptr<::leveldb::Cache> cache{::leveldb::NewLRUCache(0)};
};

TEST_P(L2HistoryUnreadable, NumbersNothingOverStoredEntries) {
  const bool countersFirst = GetParam();
  const std::string t1 = StorePay('\x05', {b_});
  const std::string t2 = StorePay('\x06', {b_});
  {
    BalanceHistory h;
    ASSERT_TRUE(h.Add(Out(t1)));
    ASSERT_TRUE(h.Add(Out(t2)));
    ASSERT_TRUE(state_->StoreSnap({}));
  }
  db::LevelTempDB = nullptr;
  state_.reset();
  state_ = std::move(*db::leveldb::LevelDB::Open(
      dir_.Sub("temp"), {.env = &env, .tune = [c = cache.get()](::leveldb::Options& o) { o.block_cache = c; }}));
  db::LevelTempDB = state_.get();
  BalanceHistory h;
  if (countersFirst) EXPECT_EQ(h.GenerateMaxId(), 2);
  const std::string t = StorePay('\x07', {b_});
  env.fail_reads = true;
  Lines lines;
  auto st = h.Add(Out(t));
  env.fail_reads = false;
  go_protos::HistoryItemL2 first;
  ASSERT_TRUE(Item("0_0"));
  ASSERT_TRUE(first.Unmarshal(*Item("0_0")));
  EXPECT_EQ(first.Txid, t1);
  if (!countersFirst) {
    EXPECT_FALSE(st);
    EXPECT_FALSE(Item("0_2"));
  } else {
    EXPECT_NE(lines.str().find("add tx err"), std::string::npos);
  }
  EXPECT_EQ(Entry(a_, 1), t1);
  EXPECT_EQ(Entry(b_, 1), t1);
  EXPECT_EQ(Entry(b_, 2), t2);
  // Read again: numbered after what is stored.
  const std::string next = StorePay('\x08', {b_});
  ASSERT_TRUE(h.Add(Out(next)));
  EXPECT_EQ(Entry(a_, 1), t1);
  EXPECT_EQ(Entry(b_, 1), t1);
  EXPECT_EQ(Entry(b_, 3), next);
  EXPECT_TRUE(Item("0_2"));
}

INSTANTIATE_TEST_SUITE_P(Counters, L2HistoryUnreadable, ::testing::Bool());

TEST_F(L2History, NoInputsAndRewardCases) {
  BalanceHistory h;
  Lines lines;
  // A stored transaction without inputs.
  Tx_Pay p;
  p.Hash = std::string("\x04\0\0\0\0\0\0\0", 8) + std::string(32, '\x05');
  auto b = main_->NewBatch();
  db::leveldb::BatchHold holdB(*b);
  b->Put(std::string(cfg::DBKEY_Block_tx) + p.Hash, *p.Proto());
  ASSERT_TRUE(b->Write());
  auto s = state_->NewBatch();
  db::leveldb::BatchHold holdS(*s);
  s->Put(db::BuildTxToBlockHash(p.Hash), "blk");
  ASSERT_TRUE(s->Write());
  ASSERT_TRUE(h.Add(Out(p.Hash)));
  EXPECT_NE(lines.str().find("add tx err: vin error" + utils::HexEncode(p.Hash)), std::string::npos);

  // Class 1 to the reward contract (empty): nothing stored, nothing numbered.
  HistoryItem r = Out(p.Hash);
  r.Type = 1;
  r.OutAddr = {AddressCoin()};
  r.Height = 1;
  const BigInt before = h.GenerateMaxId();
  ASSERT_TRUE(h.Add(r));
  EXPECT_EQ(h.GenerateMaxId(), before);
  // Not eligible (height 1, reward target) but another class: stored under
  // the present number, which does not advance.
  r.Type = 4;
  ASSERT_TRUE(h.Add(r));
  EXPECT_EQ(h.GenerateMaxId(), before);
  EXPECT_TRUE(Item("0_" + before.str()));
}

}  // namespace
}  // namespace zelb_l2::l2_chain::mining
