#include "zelb_l2/l2_chain/mining/chain_ops.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/precompiled/ens/ens.h"
#include "zelb_l2/l2_chain/evm/stores_testing.h"
#include "zelb_l2/l2_chain/mining/lookup.h"
#include "zelb_l2/proto/go_protos/L2blockhead.pb.h"
#include "zelb_l2/proto/go_protos/L2history_item.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

using evm::vm::testutil::Addr;
using evm::vm::testutil::Emit;
using evm::vm::testutil::Push;
using evm::vm::testutil::Reason;

class L2PreExec : public evm::testutil::L2Stores {
 protected:
  Tx_Contract Tx(const AddressCoin& to, std::string payload, std::string action = "call") {
    Tx_Contract t;
    t.Hash = std::string("\x14\0\0\0\0\0\0\0", 8) + std::string(32, '\x09');
    t.Vin.emplace_back().Puk = std::string(32, '\x33');
    t.Vin_total = 1;
    t.Vout.emplace_back().Address = to;
    t.Vout_total = 1;
    t.Payload = std::move(payload);
    t.Gas = 10'000'000;
    t.GasPrice = 1;
    t.Action = std::move(action);
    return t;
  }
  static std::string Text(const Status& st) { return st ? "" : st.error().message(); }
};

TEST_F(L2PreExec, ErrorTexts) {
  Deploy(Addr(0x51), Emit(Reason("no"), 0xfd));
  Deploy(Addr(0x52), Emit("ab", 0xfd));
  Deploy(Addr(0x53), "\xfe");
  struct Row {
    const char* name;
    AddressCoin to;
    std::string payload;
    const char* action;
    std::string want;
  };
  const Row rows[] = {
      {"create, reason", Addr(0x60), Emit(Reason("bad"), 0xfd), "create",
       "预执行合约创建失败,退出码:REVERT,失败原因:bad"},
      {"create, no reason", Addr(0x60), Emit("ab", 0xfd), "create",
       "预执行合约创建失败,退出码:REVERTinvalid data for unpacking"},
      {"create, error", Addr(0x60), "\xfe", "create", ""},
      {"call, reason", Addr(0x51), "", "call", "预执行合约失败,退出码:REVERT,失败原因:no"},
      {"call, no reason", Addr(0x52), "", "call", "预执行合约失败,退出码:REVERTinvalid data for unpacking"},
      {"call, error", Addr(0x54), "", "call", "预执行合约调用失败，退出码STOP,失败原因:contract code is null"},
      {"Create is a call", Addr(0x54), "", "Create", "预执行合约调用失败，退出码STOP,失败原因:contract code is null"},
      {"call, reason as hex", Addr(0x55), "", "call", ""},
  };
  // The interpreter's own error text for the invalid op code.
  evm::VmRun probe = Runner(Addr(0x61), false);
  const std::string invalid = probe.Run("\xfe", 1000, 1, 0, true).error().message();
  for (const auto& r : rows) {
    Tx_Contract t = Tx(r.to, r.payload, r.action);
    std::string want = r.want;
    if (std::string(r.name) == "create, error") want = "预执行合约创建失败，退出码STOP,失败原因:" + invalid;
    if (std::string(r.name) == "call, reason as hex") continue;
    EXPECT_EQ(Text(PreExec(t)), want) << r.name;
    auto n = PreExecNew(t);
    ASSERT_FALSE(n) << r.name;
    EXPECT_EQ(n.error().message(), want) << r.name;
    evm::VmRun shared = Runner(Addr(0x70));
    EXPECT_EQ(Text(PreExecV1(t, shared)), want) << r.name;
    // Run without its block: at most the default one is left in the runner.
    EXPECT_TRUE(!shared.block || shared.block->Hash.IsZero()) << r.name;
  }
  // Revert data that does not start with the selector reads as hex.
  Deploy(Addr(0x55), Emit("abcd", 0xfd));
  Tx_Contract hex = Tx(Addr(0x55), "");
  EXPECT_EQ(Text(PreExec(hex)), "预执行合约失败,退出码:REVERT,失败原因:61626364");
}

TEST_F(L2PreExec, PreExecNewPrintsTheRevert) {
  Deploy(Addr(0x56), Emit("\x01\x02", 0xfd));
  Tx_Contract t = Tx(Addr(0x56), "\xab\xcd");
  ::testing::internal::CaptureStdout();
  auto n = PreExecNew(t);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(n);
  // The log lines may share standard output.
  EXPECT_NE(out.find("\n[1 2]\nabcd\n"), std::string::npos) << out;
}

TEST_F(L2PreExec, GasLimitAndNothingStored) {
  // PUSH1, PUSH1 and RETURN cost 4, each JUMPDEST 1.
  auto code = [](uint64_t used) { return std::string(used - 4, '\x5b') + std::string("\x60\x00\x60\x00\xf3", 5); };
  const auto mainBefore = Records(*main_);
  const auto stateBefore = Records(*state_);
  Tx_Contract exact = Tx(Addr(0x57), code(kMaxPreExecGas), "create");
  EXPECT_EQ(Text(PreExec(exact)), "");
  auto used = PreExecNew(exact);
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, kMaxPreExecGas);
  Tx_Contract over = Tx(Addr(0x57), code(kMaxPreExecGas + 1), "create");
  auto st = PreExec(over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrGasSpendTooMany);
  EXPECT_EQ(PreExecNew(over).error(), ErrGasSpendTooMany);
  // The empty target is the reward contract's (unset) address.
  Tx_Contract reward = Tx(AddressCoin(), code(kMaxPreExecGas + 1), "create");
  EXPECT_EQ(Text(PreExec(reward)), "");
  // Nothing of any of it is stored.
  EXPECT_EQ(Records(*main_), mainBefore);
  EXPECT_EQ(Records(*state_), stateBefore);

  // The shared runner keeps nothing for its next committing run either.
  Deploy(Addr(0x58), Push(9) + Push(1) + "\x55" + Push(0) + Push(0) + "\xf3");
  evm::VmRun shared = Runner(Addr(0x58));
  Tx_Contract call = Tx(Addr(0x58), "");
  EXPECT_EQ(Text(PreExecV1(call, shared)), "");
  EXPECT_EQ(shared.s->GetCacheObj(Addr(0x58)), nullptr);
}

TEST_F(L2PreExec, CheckDomainAndViews) {
  Tx_Contract plain = Tx(Addr(0x59), "");
  EXPECT_TRUE(CheckDomainOf(plain));
  plain.Vout.front().Domain = "abc.zelb";
  EXPECT_FALSE(CheckDomainOf(plain));  // no resolver deployed
  // Gas used from the runner's record; reward 0 for other classes.
  EXPECT_EQ(GasUsedOf(plain), 0u);
  EXPECT_EQ(RewardOf(plain), 0u);
  auto b = state_->NewBatch();
  db::leveldb::BatchHold holdB(*b);
  b->Put(std::string(config::DBKEY_TxCONTRACT_GASUSED) + plain.Hash, std::string("\x2a\0\0\0\0\0\0\0", 8));
  ASSERT_TRUE(b->Write());
  EXPECT_EQ(GasUsedOf(plain), 42u);
  InstallChainOps();
  EXPECT_NE(plain.GetVOJSON().find("\"gas_used\":42"), std::string::npos);
  Hooks() = {};
}

}  // namespace
}  // namespace zelb_l2::l2_chain::mining

namespace zelb_l2::l2_chain::mining {
namespace {

AddressInfo Info(const AddressCoin& a) {
  AddressInfo i;
  i.Addr = a;
  return i;
}

class FakeKeystore : public L2KeystoreInterface {
 public:
  std::vector<std::string> puks;
  std::vector<AddressCoin> addrs;
  std::optional<AddressInfo> FindAddress(const AddressCoin& a) override {
    for (const auto& x : addrs) {
      if (x == a) return Info(a);
    }
    return std::nullopt;
  }
  std::optional<AddressInfo> FindPuk(std::string_view puk) override {
    for (const auto& p : puks) {
      if (p == puk) return Info(L2Addr(p));
    }
    return std::nullopt;
  }
};

class L2CountHistory : public evm::testutil::L2Stores {
 protected:
  void SetUp() override {
    L2Stores::SetUp();
    ks_ = std::make_shared<FakeKeystore>();
    ks_->puks = {mine_};
    ks_->addrs = {L2Addr(mine_), other_};
    SetKeystore(ks_);
  }
  void TearDown() override {
    SetKeystore(nullptr);
    L2Stores::TearDown();
  }
  // The stored history items, decoded.
  std::vector<go_protos::HistoryItemL2> Items() {
    EXPECT_TRUE(state_->StoreSnap({}));
    std::vector<go_protos::HistoryItemL2> out;
    auto it = state_->NewIterator(config::LEVELDB_Head_history_balance, "");
    for (bool ok = it.First(); ok; ok = it.Next()) {
      if (it.Key().substr(0, 2) != config::LEVELDB_Head_history_balance) break;
      go_protos::HistoryItemL2 p;
      EXPECT_TRUE(p.Unmarshal(it.Value()));
      out.push_back(std::move(p));
    }
    return out;
  }
  template <typename T>
  T Make(const std::string& puk, std::vector<AddressCoin> outs, char tag) {
    T t;
    t.Hash = std::string(8, '\0') + std::string(32, tag);
    t.Hash[0] = static_cast<char>(t.Type);
    t.Vin.emplace_back().Puk = puk;
    t.Vin_total = 1;
    for (const auto& a : outs) {
      auto& o = t.Vout.emplace_back();
      o.Address = a;
      o.Value = 3;
    }
    t.Vout_total = outs.size();
    return t;
  }

  std::shared_ptr<FakeKeystore> ks_;
  const std::string mine_ = std::string(32, '\x41');
  const std::string foreign_ = std::string(32, '\x42');
  const AddressCoin other_ = evm::vm::testutil::Addr(0x91);
  const AddressCoin stranger_ = evm::vm::testutil::Addr(0x92);
};

TEST_F(L2CountHistory, OutgoingIncomingAndNone) {
  // The node to itself and a stranger: one outgoing item.
  Tx_Pay own = Make<Tx_Pay>(mine_, {other_, stranger_}, '\x01');
  own.Payload = "memo";
  CountTxHistoryOf(own, 9);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].IsIn);
  EXPECT_EQ(items[0].Value, 6u);
  EXPECT_EQ(items[0].InAddr, std::vector<std::string>{L2Addr(mine_).Bytes()});
  EXPECT_EQ(items[0].OutAddr, (std::vector<std::string>{other_.Bytes(), stranger_.Bytes()}));
  EXPECT_EQ(items[0].Payload, "memo");

  // A foreign key paying the node: one incoming item.
  Tx_Pay in = Make<Tx_Pay>(foreign_, {other_, stranger_}, '\x02');
  CountTxHistoryOf(in, 9);
  items = Items();
  ASSERT_EQ(items.size(), 2u);
  const auto& inc = items[1].IsIn ? items[1] : items[0];
  EXPECT_TRUE(inc.IsIn);
  EXPECT_EQ(inc.Value, 3u);
  EXPECT_EQ(inc.OutAddr, std::vector<std::string>{other_.Bytes()});
  // The foreign key's address is not the node's: an empty one stands for it.
  EXPECT_EQ(inc.InAddr, std::vector<std::string>{""});

  // Nothing of the node's: nothing recorded; NFT of a foreign key neither.
  Tx_Pay none = Make<Tx_Pay>(foreign_, {stranger_}, '\x03');
  CountTxHistoryOf(none, 9);
  Tx_nft nft = Make<Tx_nft>(foreign_, {other_}, '\x04');
  CountTxHistoryOf(nft, 9);
  EXPECT_EQ(Items().size(), 2u);
  // An NFT of the node's key: one outgoing item of its first output.
  Tx_nft mineNft = Make<Tx_nft>(mine_, {stranger_, other_}, '\x05');
  CountTxHistoryOf(mineNft, 9);
  items = Items();
  ASSERT_EQ(items.size(), 3u);
  bool found = false;
  for (const auto& i : items) {
    if (i.Type != 17) continue;
    found = true;
    EXPECT_FALSE(i.IsIn);
    EXPECT_EQ(i.OutAddr, std::vector<std::string>{stranger_.Bytes()});
    EXPECT_EQ(i.Value, 3u);
  }
  EXPECT_TRUE(found);
}

TEST_F(L2CountHistory, RewardFigure) {
  Tx_reward r = Make<Tx_reward>(mine_, {L2Addr(mine_)}, '\x06');
  EXPECT_EQ(RewardOf(r), 0u);  // in no block
  go_protos::BlockHeadL2 head;
  head.Height = 300;
  auto mb = main_->NewBatch();
  db::leveldb::BatchHold holdMb(*mb);
  mb->Put(std::string(config::DBKEY_BlockHead) + "blk", head.Marshal());
  const std::string core = evm::common::evmutils::AddressCoinToAddress(L2Addr(mine_)).Bytes();
  go_protos::ContractEventInfoListL2 list;
  auto word = [](uint64_t v) {
    std::string w(32, '\0');
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<char>(v >> (8 * i));
    return utils::HexEncode(w);
  };
  for (const auto& [from, reward] : std::vector<std::pair<std::string, uint64_t>>{
           {std::string(32, '\0'), 70}, {std::string(31, '\0') + "\x01", 999}, {std::string(32, '\0'), 80}}) {
    auto& e = list.ContractEvents.emplace_back();
    e.Topic = "900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983";
    e.EventData = {utils::HexEncode(std::string(12, '\0') + core), utils::HexEncode(from),
                   word(reward) + word(0x60) + word(1) + word(0)};
  }
  mb->Put(main_->hEncodeHashKey(BlockEventKey(300), r.Hash), list.Marshal());
  ASSERT_TRUE(mb->Write());
  auto sb = state_->NewBatch();
  db::leveldb::BatchHold holdSb(*sb);
  sb->Put(db::BuildTxToBlockHash(r.Hash), "blk");
  ASSERT_TRUE(sb->Write());
  // The last entry from nobody wins.
  EXPECT_EQ(RewardOf(r), 80u);
  InstallChainOps();
  EXPECT_NE(r.GetVOJSON().find("\"reward\":80"), std::string::npos) << r.GetVOJSON();
  Hooks() = {};
  Tx_Pay p = Make<Tx_Pay>(mine_, {L2Addr(mine_)}, '\x06');
  EXPECT_EQ(RewardOf(p), 0u);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::mining
