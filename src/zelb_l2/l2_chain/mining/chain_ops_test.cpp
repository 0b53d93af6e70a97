#include "zelb_l2/l2_chain/mining/chain_ops.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/precompiled/ens/ens.h"
#include "zelb_l2/l2_chain/evm/stores_testing.h"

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
  b->Put(std::string(config::DBKEY_TxCONTRACT_GASUSED) + plain.Hash, std::string("\x2a\0\0\0\0\0\0\0", 8));
  ASSERT_TRUE(b->Write());
  EXPECT_EQ(GasUsedOf(plain), 42u);
  InstallChainOps();
  EXPECT_NE(plain.GetVOJSON().find("\"gas_used\":42"), std::string::npos);
  Hooks() = {};
}

}  // namespace
}  // namespace zelb_l2::l2_chain::mining
