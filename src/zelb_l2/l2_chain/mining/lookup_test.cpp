/*
 * Runs the lookups against records written into test stores: a case puts bytes under the key the
 * lookup builds, calls it and compares the decoded fields or the error. The fixture adds a batch
 * writer and a payment-record builder to L2Stores. The cache, the fork record and the wait time
 * are process-wide, so TearDown puts them back to keep one case from affecting the next.
 */
#include "zelb_l2/l2_chain/mining/lookup.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/stores_testing.h"
#include "zelb_l2/l2_chain/mining/tx_classes.h"
#include "zelb_l2/l2_chain/mining/tx_parse.h"
#include "zelb_l2/proto/go_protos/L2blockhead.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

namespace cfg = config;
using evm::testutil::L2Stores;

// Builds a 40-byte id: the class as 8 little-endian bytes, then 32 fill bytes. Id(4) starts with
// 04 and seven zero bytes, so LoadTxBase reads class 4, and a different fill gives another id of
// the same class.
std::string Id(uint8_t cls, char fill = '\x01') {
  std::string id(8, '\0');
  id[0] = static_cast<char>(cls);
  return id + std::string(32, fill);
}

class L2Lookup : public L2Stores {
 protected:
  void TearDown() override {
    SetTxCache(nullptr);
    forks().init = false;
    forks().currentBlock = 0;
    SetFindTxWait(std::chrono::seconds(10));
    L2Stores::TearDown();
  }
  void Put(db::leveldb::LevelDB& s, std::string_view k, std::string_view v) {
    auto b = s.NewBatch();
    db::leveldb::BatchHold holdB(*b);
    b->Put(k, v);
    // A failed assertion here leaves only Put, not the calling test, which then goes on without
    // the record.
    ASSERT_TRUE(b->Write());
  }
  std::string PayRecord(const std::string& id, uint64_t lockHeight) {
    Tx_Pay p;
    p.Hash = id;
    p.LockHeight = lockHeight;
    auto& o = p.Vout.emplace_back();
    o.Value = 5;
    o.Address = AddressCoin(std::string(25, '\x07'));
    p.Vout_total = 1;
    return *p.Proto();
  }
};

TEST_F(L2Lookup, BlockHeads) {
  // Zero bytes are a valid protobuf message with its fields at their defaults, so this succeeds.
  auto empty = ParseBlockHeadProto("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Hash, "");
  EXPECT_EQ(empty->Height, 0u);
  EXPECT_TRUE(empty->Tx.empty());
  EXPECT_EQ(empty->Nonce, 0u);

  go_protos::BlockHeadL2 p;
  p.Hash = "hh";
  p.Height = 9;
  p.GroupHeight = 3;
  p.GroupHeightGrowth = 4;
  p.Previousblockhash = "pp";
  p.Nextblockhash = "nn";
  p.NTx = 2;
  p.MerkleRoot = "mm";
  p.Tx = {"t1", "t2"};
  p.Time = -5;
  p.Witness = std::string("ww");
  p.Sign = "ss";
  p.ExtSign = {"e1"};
  Put(*main_, std::string(cfg::DBKEY_BlockHead) + "hh", p.Marshal());
  auto h = LoadBlockHeadByHash("hh");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Hash, "hh");
  EXPECT_EQ(h->Height, 9u);
  EXPECT_EQ(h->GroupHeight, 3u);
  EXPECT_EQ(h->GroupHeightGrowth, 4u);
  EXPECT_EQ(h->Previousblockhash, "pp");
  EXPECT_EQ(h->Nextblockhash, "nn");
  EXPECT_EQ(h->NTx, 2u);
  EXPECT_EQ(h->MerkleRoot, "mm");
  EXPECT_EQ(h->Tx, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(h->Time, -5);
  EXPECT_EQ(h->Witness.Bytes(), "ww");
  EXPECT_EQ(h->Sign, "ss");
  EXPECT_EQ(h->ExtSign, std::vector<std::string>{"e1"});
  EXPECT_EQ(LoadBlockHeadByHash("none").error(), cfg::ERROR_db_not_exist);
  // A lone ff is a varint cut short, so the record is found but fails to decode.
  Put(*main_, std::string(cfg::DBKEY_BlockHead) + "bad", "\xff");
  EXPECT_FALSE(LoadBlockHeadByHash("bad"));
}

TEST_F(L2Lookup, LoadTxBaseRows) {
  const std::string id = Id(4);
  Put(*main_, std::string(cfg::DBKEY_Block_tx) + id, PayRecord(id, 3));
  auto tx = LoadTxBase(id);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ((*tx)->Class(), 4u);
  EXPECT_EQ((*tx)->GetVout().at(0).Value, 5u);
  EXPECT_NE(dynamic_cast<Tx_Pay*>(tx->get()), nullptr);

  // The same record under an id of another class.
  const std::string other = Id(1);
  Put(*main_, std::string(cfg::DBKEY_Block_tx) + other, PayRecord(other, 3));
  auto wrong = LoadTxBase(other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), kTxTypeErrorText);

  // A well-formed id with no record, unlike the next two, which are too short to hold a class.
  EXPECT_EQ(LoadTxBase(Id(4, '\x09')).error(), cfg::ERROR_db_not_exist);
  EXPECT_EQ(LoadTxBase("short").error(), ErrInvalidTxId);
  EXPECT_EQ(LoadTxBase("").error(), ErrInvalidTxId);

  // A cache hit under the whole store key wins over the store.
  auto c = std::make_shared<Cache>(8);
  auto cached = std::make_shared<Tx_Pay>();
  // 77 here against 3 in the store tells which of the two answered.
  cached->LockHeight = 77;
  c->AddItem(std::string(cfg::DBKEY_Block_tx) + id, cached);
  SetTxCache(c);
  EXPECT_EQ((*LoadTxBase(id))->GetLockHeight(), 77u);
  // The bare id misses because the entry sits under the prefixed key.
  EXPECT_FALSE(c->FindTxInCache(id));
  cfg::EnableCache = false;
  EXPECT_EQ((*LoadTxBase(id))->GetLockHeight(), 3u);
  // TearDown does not reset this global, so it is put back here.
  cfg::EnableCache = true;
}

TEST_F(L2Lookup, FindTxCodes) {
  const std::string id = Id(4, '\x02');
  // Without a transaction FindTx returns before its wait loop, so the 10 s default costs nothing
  // here.
  EXPECT_EQ(FindTx(id).code, kTxStateUnknown);
  EXPECT_EQ(FindTx(id).tx, nullptr);
  Put(*main_, std::string(cfg::DBKEY_Block_tx) + id, PayRecord(id, 10));

  // Not loaded: a bounded wait, then code 1.
  SetFindTxWait(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  FoundTx f = FindTx(id);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // not the 10 s default
  EXPECT_EQ(f.code, kTxStateUnknown);
  ASSERT_NE(f.tx, nullptr);

  forks().init = true;
  forks().currentBlock = 10;
  EXPECT_EQ(FindTx(id).code, kTxStateUnknown);
  forks().currentBlock = 11;
  EXPECT_EQ(FindTx(id).code, kTxStateExpired);

  // A block hash answers 2 whatever the fork record says.
  forks().init = false;
  Put(*state_, db::BuildTxToBlockHash(id), "blk");
  f = FindTx(id);
  EXPECT_EQ(f.code, kTxStateInBlock);
  EXPECT_EQ(f.blockHash, "blk");
}

TEST_F(L2Lookup, GasUsedRows) {
  const std::string k(cfg::DBKEY_TxCONTRACT_GASUSED);
  // 58 02 little-endian is 88 + 2 * 256 = 600. The explicit length keeps the zero bytes, which
  // would otherwise end the literal.
  Put(*state_, k + "a", std::string("\x58\x02\0\0\0\0\0\0", 8));
  Put(*main_, k + "b", std::string("\x07\0\0\0\0\0\0\0", 8));
  // One byte short and one byte long: both must read as 0, not as a partial number.
  Put(*state_, k + "c", std::string(7, '\x01'));
  Put(*state_, k + "d", std::string(9, '\x01'));
  EXPECT_EQ(GetContractTxGasUsed("a"), 600u);
  EXPECT_EQ(GetContractTxGasUsed("b"), 7u);
  EXPECT_EQ(GetContractTxGasUsed("c"), 0u);
  EXPECT_EQ(GetContractTxGasUsed("d"), 0u);
  EXPECT_EQ(GetContractTxGasUsed("none"), 0u);
  // The runner's own record reads back.
  evm::VmRun r = Runner(evm::vm::testutil::Addr(0x40), true, "run");
  ASSERT_TRUE(r.Run(std::string(596, '\x5b') + std::string("\x60\x01\x60\x00\xf3", 5) + std::string(2, '\0'), 1000, 1, 0, true));
  EXPECT_EQ(GetContractTxGasUsed("run"), 600u);
}

TEST_F(L2Lookup, MineTxRewardEntries) {
  // One 32-byte big-endian ABI word as hex; only the last 8 bytes can be non-zero, so word(900)
  // ends in 0384.
  auto word = [](uint64_t v) {
    std::string w(32, '\0');
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<char>(v >> (8 * i));
    return utils::HexEncode(w);
  };
  const std::string into = std::string(12, '\0') + std::string(20, '\x11');
  const std::string from = std::string(12, '\0') + std::string(20, '\x22');
  // reward 900, name "ab", utype 2.
  const std::string data = word(900) + word(0x60) + word(2) + word(2) + "6162" + std::string(60, '0');
  go_protos::ContractEventInfoListL2 list;
  // The second event has an all-zero sender, which must come out as empty text.
  for (const auto& f : {from, std::string(32, '\0')}) {
    auto& e = list.ContractEvents.emplace_back();
    e.Topic = "900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983";
    e.EventData = {utils::HexEncode(into), utils::HexEncode(f), data};
  }
  list.ContractEvents.emplace_back().Topic = "00";  // does not decode: an empty entry
  // HGet looks a field up under this combined key, so a plain Put can plant the record.
  Put(*main_, main_->hEncodeHashKey(BlockEventKey(256), "tx"), list.Marshal());

  auto got = getMineTx("tx", 256);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const std::string intoText = evm::common::evmutils::AddressToAddressCoin(std::string(20, '\x11')).B58String();
  EXPECT_EQ((*got)[0].Into, intoText);
  EXPECT_EQ((*got)[0].From, evm::common::evmutils::AddressToAddressCoin(std::string(20, '\x22')).B58String());
  EXPECT_EQ((*got)[0].Reward, 900);
  // The event carries ab and 2, but getMineTx copies only the addresses and the reward.
  EXPECT_EQ((*got)[0].Name, "");
  EXPECT_EQ((*got)[0].Utype, 0);
  EXPECT_EQ((*got)[1].From, "");
  EXPECT_EQ((*got)[1].Reward, 900);
  EXPECT_EQ((*got)[2].Reward, 0);
  // Nothing was written at 255, and a missing event record is an empty success, not an error.
  EXPECT_TRUE(getMineTx("tx", 255)->empty());
  Put(*main_, main_->hEncodeHashKey(BlockEventKey(7), "bad"), "\xff");
  EXPECT_FALSE(getMineTx("bad", 7));
}

TEST_F(L2Lookup, EventKeys) {
  EXPECT_EQ(utils::HexEncode(BlockEventKey(0)), "0008");
  EXPECT_EQ(utils::HexEncode(BlockEventKey(5)), "000805");
  EXPECT_EQ(utils::HexEncode(BlockEventKey(256)), "00080100");
}

}  // namespace
}  // namespace zelb_l2::l2_chain::mining
