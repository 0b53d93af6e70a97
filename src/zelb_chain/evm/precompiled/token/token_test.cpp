/*
 * Probes small contracts deployed into a fresh pair of stores, and checks the amount and transfer
 * payload helpers on fixed inputs. The fixture owns the stores and builds the run. Probe tests
 * deploy code, in the usual case a dispatcher of canned answers keyed by selector, then compare
 * the returned record with those answers. Cases inside one test share the stores, so each is
 * deployed at its own address. Failure cases check the false flag and also that the record comes
 * back empty.
 */
#include "zelb_chain/evm/precompiled/token/token.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/evm/precompiled/contracts_testing.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelb_chain/evm/vm/revert_loops_testing.h"

namespace zelb_chain::evm::precompiled::token {
namespace {

using testing::Answer;
using testing::Dispatcher;
using testing::EvmAddr;
using testing::Sel;
using testing::Vec;

// GoogleTest builds a new fixture for each test, so nothing deployed by one test is visible to the
// next.
class TokenProbes : public ::testing::Test {
 protected:
  // The contract passed here becomes the run's target, while the record is named after named_, so
  // a mix-up of the two shows. No block is set; a test that needs one sets it on the returned run.
  VmRun Probe(const AddressCoin& contract) {
    VmRun run;
    run.stores = stores_.Stores();
    run.SetStorage({});
    run.SetTxContext(from_, contract, "0x1", 0, 0, Int(), Int());
    return run;
  }
  // The order matters to the tests that edit this list by position: name, symbol, decimals,
  // totalSupply, balanceOf.
  std::vector<Answer> Erc20Answers() {
    return {{Sel("06fdde03"), Vec("name_answer")},     {Sel("95d89b41"), Vec("symbol_answer")},
            {Sel("313ce567"), Vec("decimals_answer")}, {Sel("18160ddd"), Vec("supply_answer")},
            {Sel("70a08231"), Vec("balance_answer")}};
  }

  storage::testing::ChainStores stores_;
  const AddressCoin from_ = EvmAddr(0xA1);
  const AddressCoin named_ = EvmAddr(0xA2);  // the name the record gives the contract
};

TEST_F(TokenProbes, Interfaces) {
  testing::ExpectIds(Erc20Abi(), "erc20");
  testing::ExpectIds(Erc165Abi(), "erc165");
  // The four events are Transfer, Burn, Freeze and Unfreeze.
  EXPECT_EQ(Erc20Abi().Events.size(), 4u);
  EXPECT_TRUE(Erc20Abi().HasFallback());
  EXPECT_EQ(Erc20Abi().Constructor.Inputs.size(), 4u);
}

TEST_F(TokenProbes, Erc20) {
  const AddressCoin token = EvmAddr(0xB1);
  testing::Deploy(stores_.Stores(), token, Dispatcher(Erc20Answers()));
  auto [info, ok] = CheckErc20(Probe(token), from_, named_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.From, from_.B58String());
  // Not the probed token's own address: the record takes the name handed to the probe.
  EXPECT_EQ(info.Address, named_.B58String());
  EXPECT_EQ(info.Name, "Token");
  EXPECT_EQ(info.Symbol, "TKN");
  EXPECT_EQ(info.Decimals, 6);
  ASSERT_TRUE(info.TotalSupply);
  // More than 64 bits can hold, so the supply has to travel as a big integer.
  EXPECT_EQ(*info.TotalSupply, BigInt("1000000000000000000000000"));
  EXPECT_EQ(info.Sort, 0);

  // Each change spoils one answer of an otherwise good token: index 0 is name, index 3 is
  // totalSupply, and the last entry is balanceOf.
  struct Case {
    const char* what;
    std::function<void(std::vector<Answer>&)> change;
  } cases[] = {
      {"name reverts", [](auto& a) { a[0].revert = true; }},
      {"name answers nothing", [](auto& a) { a[0].data.clear(); }},
      {"no balanceOf", [](auto& a) { a.pop_back(); }},
      {"totalSupply reverts", [](auto& a) { a[3].revert = true; }},
  };
  uint8_t at = 0xB2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new list each time, so one case's damage does not carry into the next.
    auto answers = Erc20Answers();
    c.change(answers);
    const AddressCoin t = EvmAddr(at++);
    testing::Deploy(stores_.Stores(), t, Dispatcher(answers));
    auto [none, okNone] = CheckErc20(Probe(t), from_, named_);
    EXPECT_FALSE(okNone);
    // A failed probe gives nothing partial: the name stays empty even where the contract would
    // have answered it.
    EXPECT_EQ(none.Name, "");
    EXPECT_FALSE(none.TotalSupply);
  }
  EXPECT_FALSE(CheckErc20(Probe(EvmAddr(0xBF)), from_, named_).second);  // no code
}

// A deployed contract whose every call is a revert loop: its children
// revert and hand their gas back, so only the run's step budget ends the
// probe, after as many instructions as the probe's gas.
TEST_F(TokenProbes, RevertLoopEndsTheProbeWithinItsGas) {
  const AddressCoin token = EvmAddr(0xC3), burner = EvmAddr(0xC4);
  testing::Deploy(stores_.Stores(), burner, vm::testing::GasBurner(100));
  testing::Deploy(stores_.Stores(), token,
                  vm::testing::LoopingCaller(common::evmutils::AddressCoinToAddress(burner).Bytes(), 100));
  // The counter keeps growing for the whole thread, so only the difference belongs to this probe.
  const uint64_t before = vm::instructions::StepsOfEndedRunsOnThisThread();
  EXPECT_FALSE(CheckErc20(Probe(token), from_, named_).second);
  // The first probe call fails, and no other is made.
  EXPECT_EQ(vm::instructions::StepsOfEndedRunsOnThisThread() - before, kProbeGas);
}

// A probe asked inside a block still runs read-only on a fresh store: the
// token's writes reach no store and no record is written.
TEST_F(TokenProbes, WritingNameIsNotCommitted) {
  const AddressCoin token = EvmAddr(0xC1);
  auto answers = Erc20Answers();
  // The bytes push the value 1, then the slot 0; SSTORE takes the slot from the top of the stack.
  // The probe must still succeed, so the write has to work within the run and then be dropped.
  answers[0].before = *utils::HexDecode("6001600055");  // SSTORE slot 0 = 1
  testing::Deploy(stores_.Stores(), token, Dispatcher(answers));
  VmRun run = Probe(token);
  // With a block and a transaction hash set, a commit would have had keys to write its records
  // under.
  Block b;
  b.Number = Int::FromUint64(5);
  b.Hash = Int::FromUint64(0xabc);
  run.SetBlock(b);
  run.txHash = "deploy";
  ASSERT_TRUE(CheckErc20(run, from_, named_).second);
  // A new Storage starts with an empty cache, so this reads what the stores hold, not what the
  // probe's run saw.
  EXPECT_TRUE(storage::Storage(stores_.Stores()).Load(token, "")->IsZero());
  EXPECT_FALSE(stores_.Main(storage::testing::Cat(config::DBKEY_TxCONTRACT_GASUSED, "deploy")));
  EXPECT_FALSE(stores_.MainField(storage::testing::Cat(config::DBKEY_INTERNAL_TX, "\x05"), "deploy"));
  EXPECT_TRUE(run.contractEvents.empty());
}

TEST_F(TokenProbes, MultiCallKeepsGoingOnlyWhenAskedTo) {
  const AddressCoin token = EvmAddr(0xC2);
  testing::Deploy(stores_.Stores(), token, Dispatcher(Erc20Answers()));
  // Two entries come back empty for different reasons: owner because its run fails, decimals
  // because it does not ask for its result.
  const std::vector<MethodCall> calls = {
      {"name", kProbeGas, true, {}},
      {"owner", kProbeGas, true, {}},  // not answered: reverts
      {"symbol", kProbeGas, true, {}},
      {"decimals", kProbeGas, false, {}},
  };
  auto [all, allOk] = multiCallFunc(Probe(token), Erc20Abi(), calls, true);
  EXPECT_FALSE(allOk);
  // Failed calls keep their place, so results line up with calls: symbol is still at index 2 after
  // owner failed.
  ASSERT_EQ(all.size(), 4u);
  ASSERT_EQ(all[0].size(), 1u);
  EXPECT_EQ(all[0][0].str(), "Token");
  EXPECT_TRUE(all[1].empty());
  ASSERT_EQ(all[2].size(), 1u);
  EXPECT_EQ(all[2][0].str(), "TKN");
  EXPECT_TRUE(all[3].empty());
  auto [first, firstOk] = multiCallFunc(Probe(token), Erc20Abi(), calls, false);
  EXPECT_FALSE(firstOk);
  // Without isAll the name already decoded before the failure is dropped too.
  EXPECT_TRUE(first.empty());
}

// The selector 01ffc9a7 is supportsInterface(bytes4). The canned answers do not depend on the
// interface id asked for, so both probes must reach the same verdict on each contract.
TEST_F(TokenProbes, Erc721AndErc1155) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    bool want;
  } cases[] = {
      {"true", {{Sel("01ffc9a7"), Vec("true_answer")}}, true},
      {"false", {{Sel("01ffc9a7"), Vec("false_answer")}}, false},
      {"absent", {{Sel("06fdde03"), Vec("name_answer")}}, false},
      {"reverts", {{Sel("01ffc9a7"), Vec("true_answer"), "", true}}, false},
  };
  uint8_t at = 0xD1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AddressCoin t = EvmAddr(at++);
    testing::Deploy(stores_.Stores(), t, Dispatcher(c.answers));
    auto [i721, ok721] = CheckErc721(Probe(t), from_, named_);
    auto [i1155, ok1155] = CheckErc1155(Probe(t), from_, named_);
    EXPECT_EQ(ok721, c.want);
    EXPECT_EQ(ok1155, c.want);
    EXPECT_EQ(i721.From, c.want ? from_.B58String() : "");
    EXPECT_EQ(i1155.Address, c.want ? named_.B58String() : "");
    // Unset on success as well: a true supportsInterface is enough, and that contract answers
    // nothing else.
    EXPECT_EQ(i721.Name, "");
    EXPECT_FALSE(i721.TotalSupply);
  }
}

TEST(TokenAmounts, StringToValue) {
  struct Case {
    const char* s;
    uint8_t d;
    const char* want;
  } cases[] = {
      {"1.5", 18, "1500000000000000000"},
      {"12.345", 2, "1234"},
      {"abc", 6, "0"},
      {"-0.5", 0, "0"},
      {"-1.5", 1, "-15"},
      {"+7", 0, "7"},
      {"00012", 0, "12"},
      {"1.", 2, "100"},
      {".5", 1, "5"},
      {"1e3", 0, "1000"},
      {"1.23E-1", 3, "123"},
      {"2e-1", 0, "0"},
      {"0.0000", 18, "0"},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", 0,
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936", 0, "0"},
      {"1e77", 0, "100000000000000000000000000000000000000000000000000000000000000000000000000000"},
      {"2e77", 0, "0"},
      {"1e999999999999999999", 0, "0"},
      {"1e-999999999999999999", 0, "0"},
      {"-1e80", 0, "0"},
      {"", 0, "0"},
      {"-", 0, "0"},
      {"1e", 0, "0"},
      {"1.5x", 0, "0"},
      {"1 ", 0, "0"},
      {"0x10", 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(StringToValue(c.s, c.d).str(), c.want);
  }
}

TEST(TokenAmounts, TransferPayloads) {
  // Nothing is read from these stores; building them sets the "IM" address prefix before the
  // addresses below are made.
  storage::testing::ChainStores stores;
  // A bare selector is 4 bytes, short of the 8 required.
  EXPECT_FALSE(IsErc20Transfer(Sel("a9059cbb")));
  EXPECT_TRUE(IsErc20Transfer(Sel("a9059cbb00000000")));
  EXPECT_TRUE(IsErc20Transfer(Sel("23b872dd00000000")));
  // Long enough, but this selector is approve's.
  EXPECT_FALSE(IsErc20Transfer(Sel("095ea7b300000000")));

  Erc20Payload t = UnpackErc20Payload(Vec("transfer_1000"));
  EXPECT_EQ(t.kind, 20u);
  EXPECT_EQ(t.to, EvmAddr(0x71));
  EXPECT_EQ(t.amount, 1000u);
  Erc20Payload f = UnpackErc20Payload(Vec("transferFrom_big"));
  EXPECT_EQ(f.kind, 20u);
  // In transferFrom the recipient is the second argument, after the sender.
  EXPECT_EQ(f.to, EvmAddr(0x73));
  EXPECT_EQ(f.amount, 9u);
  // The second payload passes IsErc20Transfer yet lacks its two argument words, so the 8-byte test
  // alone does not make a payload readable.
  for (const std::string& p : {Sel("a9059cbb"), Sel("a9059cbb00000000"), Sel("095ea7b3") + Vec("balance_answer")}) {
    Erc20Payload none = UnpackErc20Payload(p);
    EXPECT_EQ(none.kind, 0u);
    EXPECT_TRUE(none.to.empty());
    EXPECT_EQ(none.amount, 0u);
  }

  // The builder must give the very bytes the reader was given above, which ties the two directions
  // together.
  EXPECT_EQ(utils::HexEncode(BuildErc20TransferBigInput(EvmAddr(0x71).B58String(), 1000)),
            utils::HexEncode(Vec("transfer_1000")));
}

}  // namespace
}  // namespace zelb_chain::evm::precompiled::token
