#include "zelb_chain/evm/vm_run.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"

namespace zelb_chain::evm {
namespace {

namespace cfg = zelb_chain::config;
using storage::testing::Cat;
using storage::testing::ChainStores;

std::string Code(std::string_view hex) { return *utils::HexDecode(hex); }
AddressCoin ChainAddr(uint8_t last) {
  return common::evmutils::AddressToAddressCoin(std::string(19, '\0') + static_cast<char>(last));
}

const AddressCoin kFrom = ChainAddr(0xE0);
const std::string kTx = Code("a1b2c3");

// A block of height 258 whose hash starts with a zero byte.
Block TestBlock() {
  Block b;
  b.Number = Int::FromUint64(258);
  b.Hash = Int::FromBytes(Code("00ff" + std::string(60, '1')));
  b.Timestamp = Int::FromUint64(1'700'000'000);
  b.GasLimit = Int::FromUint64(kDefaultBlockGasLimit);
  return b;
}

class VmRunner : public ::testing::Test {
 protected:
  // Stores code at the address, committed to the chain stores.
  void Deploy(const AddressCoin& a, std::string_view code) {
    storage::Storage s(stores_.Stores());
    s.SetCode(a, code);
    s.Commit();
  }
  VmRun Committing(const AddressCoin& to) {
    VmRun r;
    r.stores = stores_.Stores();
    r.SetStorage({});
    r.SetBlock(TestBlock());
    r.SetTxContext(kFrom, to, kTx, 0, 0, Int(), Int::FromUint64(kDefaultBlockGasLimit));
    return r;
  }
  VmRun ReadOnly(const AddressCoin& to) {
    VmRun r;
    r.stores = stores_.Stores();
    r.SetStorage({});
    r.SetTxContext(kFrom, to, kTx, 0, 0, Int(), Int());
    return r;
  }
  std::string Event(uint64_t number) { return Cat(cfg::DBKEY_BLOCK_EVENT, Int::FromUint64(number).Bytes()); }
  std::string Internal(uint64_t number) { return Cat(cfg::DBKEY_INTERNAL_TX, Int::FromUint64(number).Bytes()); }
  std::string GasKey() { return Cat(cfg::DBKEY_TxCONTRACT_GASUSED, kTx); }

  ChainStores stores_;
};

// Constructor code, RETURN, one INVALID byte, then the runtime: the runtime
// becomes the code, and the run leaves three records.
TEST_F(VmRunner, CreationStoresTheRuntimeAndItsRecords) {
  const std::string runtime = Code("602a60005260206000f3");  // returns the word 42
  const std::string init = Code("600a600d600039600a6000f3fe") + runtime;
  const AddressCoin to = ChainAddr(0xC1);
  VmRun run = Committing(to);
  auto r = evm::Run(init, 100'000, 1, 0, true, run);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result.ExitOpCode, vm::opcodes::RETURN);
  EXPECT_EQ(r->result.ResultData, runtime);
  EXPECT_EQ(r->result.StorageCache, nullptr);
  EXPECT_TRUE(r->events.empty());

  // The contract's record: address, code, code hash, the two change flags.
  const std::string hash = common::evmutils::Keccak256(runtime);
  const std::string record = Cat(Cat(Cat(std::string("\x0a\x1b", 2), to.Bytes()), Cat(std::string("\x1a\x0a", 2), runtime)),
                                 Cat(Cat(std::string("\x22\x20", 2), hash), std::string("\x30\x01\x40\x01", 4)));
  EXPECT_EQ(utils::HexEncode(*stores_.State(Cat(cfg::DBKEY_CONTRACT_OBJECT, to.Bytes()))), utils::HexEncode(record));
  EXPECT_EQ(stores_.Main(GasKey()), utils::Uint64ToBytes(100'000 - r->result.GasLeft));
  EXPECT_GT(100'000 - r->result.GasLeft, 0u);
  EXPECT_EQ(stores_.MainField(Internal(258), kTx), "null");
  EXPECT_FALSE(stores_.MainField(Event(258), kTx));

  // The deployed contract runs, also after the stores were reopened.
  stores_.Reopen();
  VmRun call = ReadOnly(to);
  auto c = call.Run("", 100'000, 1, 0, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(Int::FromBytes(c->result.ResultData).Uint64(), 42u);
  EXPECT_EQ(utils::Uint64ToBytes(100'000 - r->result.GasLeft), *stores_.Main(GasKey()));
}

// A finishing instruction as the last or next-to-last byte leaves no body:
// no code is stored, but the run commits.
TEST_F(VmRunner, FinishingAtTheEndStoresNoCode) {
  for (std::string_view init : {"60006000f3", "60006000f300"}) {
    SCOPED_TRACE(init);
    const AddressCoin to = ChainAddr(init.size() == 10 ? 0xC2 : 0xC3);
    VmRun run = Committing(to);
    auto r = evm::Run(Code(init), 100'000, 1, 0, true, run);
    ASSERT_TRUE(r) << r.error().message();
    storage::StateObject o;
    auto rec = stores_.State(Cat(cfg::DBKEY_CONTRACT_OBJECT, to.Bytes()));
    ASSERT_TRUE(rec);
    ASSERT_TRUE(o.Unmarshal(*rec));
    EXPECT_EQ(o.GetCode(), "");
    EXPECT_TRUE(stores_.Main(GasKey()));
  }
}

TEST_F(VmRunner, RevertWritesNothing) {
  const AddressCoin to = ChainAddr(0xC4);
  Deploy(to, Code("6001600055" "60046000fd"));  // SSTORE, then REVERT of 4 bytes
  VmRun run = Committing(to);
  auto r = evm::Run("", 100'000, 1, 0, false, run);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.ExitOpCode, vm::opcodes::REVERT);
  EXPECT_EQ(r->result.ResultData, std::string(4, '\0'));
  EXPECT_FALSE(stores_.Main(GasKey()));
  EXPECT_FALSE(stores_.MainField(Internal(258), kTx));
  storage::Storage fresh(stores_.Stores());
  EXPECT_TRUE(fresh.Load(to, "")->IsZero());
}

TEST_F(VmRunner, RefusalsBeforeAnythingRuns) {
  const AddressCoin reward = precompiled::RewardContract();
  ASSERT_EQ(utils::HexEncode(reward.Bytes()), "494d" + std::string(38, '0') + "011caa03eb02");
  struct Case {
    std::string payload;
    bool isReward;
    const utils::Error* want;
  } cases[] = {
      {Code("d0558c34"), false, &ErrMiningRewardTx},
      {Code("d0558c34ff"), false, &ErrMiningRewardTx},
      {Code("d0558c"), false, &vm::ErrCodeIsNull},
      {Code("d0558c34"), true, &vm::ErrCodeIsNull},
      {Code("aabbccdd"), false, &vm::ErrCodeIsNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utils::HexEncode(c.payload));
    VmRun run = Committing(reward);
    run.SetReward(c.isReward);
    auto r = evm::Run(c.payload, 100'000, 1, 0, false, run);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == *c.want) << r.error().message();
    VmRun fresh = Committing(reward);
    fresh.SetReward(c.isReward);
    auto f = fresh.Run(c.payload, 100'000, 1, 0, false);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error() == *c.want);
  }

  // No code: refused before any value moves.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), kFrom.Bytes(), 10));
  VmRun run = Committing(ChainAddr(0xC5));
  auto r = evm::Run("", 100'000, 1, 5, false, run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "contract code is null");
  EXPECT_EQ(run.s->GetCacheObj(kFrom), nullptr);
  EXPECT_FALSE(stores_.Main(GasKey()));

  // A creation where code already is.
  const AddressCoin taken = ChainAddr(0xC6);
  Deploy(taken, Code("00"));
  VmRun create = Committing(taken);
  auto cr = evm::Run(Code("00"), 100'000, 1, 0, true, create);
  ASSERT_FALSE(cr);
  EXPECT_TRUE(cr.error() == vm::ErrContractAddressCollision);

  // A committing run needs the block's hash.
  const AddressCoin ok = ChainAddr(0xC7);
  Deploy(ok, Code("00"));
  VmRun noHash = Committing(ok);
  noHash.block->Hash = Int();
  auto nh = evm::Run("", 100'000, 1, 0, false, noHash);
  ASSERT_FALSE(nh);
  EXPECT_EQ(nh.error().message(), "committing run needs a block number and hash");

  // A value of 2^63 or more is unsigned: more than any balance.
  VmRun rich = Committing(ok);
  auto rr = evm::Run("", 100'000, 1, uint64_t{1} << 63, false, rich);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(rr.error() == vm::ErrInsufficientBalance);
}

// LOG0 keeps its data as the only entry; LOG3 puts two topics before it.
TEST_F(VmRunner, EventsAndTheirRecord) {
  const AddressCoin to = ChainAddr(0xC8);
  // "hello" at memory 27..31; LOG0(27, 5); LOG3(27, 5, 1, 2, 3).
  Deploy(to, Code("6468656c6c6f600052" "6005601ba0" "600360026001" "6005601ba3" "00"));
  VmRun run = Committing(to);
  auto r = evm::Run("", 100'000, 1, 0, false, run);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->events.size(), 2u);
  const std::string word1 = std::string(63, '0') + "1";
  const std::string word2 = std::string(63, '0') + "2";
  const std::string word3 = std::string(63, '0') + "3";
  EXPECT_EQ(r->events[0].Topic, "");
  EXPECT_EQ(r->events[0].EventData, std::vector<std::string>{"68656c6c6f"});
  EXPECT_EQ(r->events[0].TxId, "a1b2c3");
  EXPECT_EQ(r->events[0].ContractAddress, to.B58String());
  EXPECT_EQ(r->events[1].Topic, word1);
  EXPECT_EQ(r->events[1].EventData, (std::vector<std::string>{word2, word3, "68656c6c6f"}));
  EXPECT_EQ(run.contractEvents.size(), 2u);

  auto stored = stores_.MainField(Event(258), kTx);
  ASSERT_TRUE(stored);
  go_protos::ContractEventInfoList list;
  ASSERT_TRUE(list.Unmarshal(*stored));
  ASSERT_EQ(list.ContractEvents.size(), 2u);
  for (const auto& e : list.ContractEvents) {
    EXPECT_EQ(e.BlockHeight, 258);
    EXPECT_EQ(e.BlockHash, "ff" + std::string(60, '1'));  // 62 digits
    EXPECT_EQ(e.ChainId, "");
    EXPECT_EQ(e.TxId, "a1b2c3");
  }
  EXPECT_EQ(list.ContractEvents[1].Topic, word1);
  EXPECT_EQ(list.ContractEvents[1].EventData.size(), 3u);

  // The next committing run of the same VmRun reports its own events.
  VmRun quiet = Committing(to);
  quiet.contractEvents = run.contractEvents;
  const AddressCoin silent = ChainAddr(0xC9);
  Deploy(silent, Code("00"));
  quiet.to = silent;
  auto q = evm::Run("", 100'000, 1, 0, false, quiet);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->events.empty());
  EXPECT_TRUE(quiet.contractEvents.empty());
}

TEST_F(VmRunner, EventLimitsDropEveryEvent) {
  auto withLog = [](std::vector<std::string> topics, std::string data) {
    vm::storage::ResultCache c;
    c.Logs["a"].push_back({{std::string(32, '\x01')}, "ok", {}});
    c.Logs["b"].push_back({std::move(topics), std::move(data), {}});
    return c;
  };
  struct Case {
    std::vector<std::string> topics;
    size_t dataSize;
    const char* want;  // null: accepted
  } cases[] = {
      {std::vector<std::string>(15, std::string(32, 'x')), 0, nullptr},
      {std::vector<std::string>(16, std::string(32, 'x')), 0, "事件数据太多"},
      {{""}, 0, "topic can not empty"},
      {{std::string(127, 'x')}, 0, nullptr},
      {{std::string(128, 'x')}, 0, "topic too long"},
      {{}, 32767, nullptr},
      {{}, 32768, "事件数据太长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want ? c.want : "accepted");
    auto r = emitContractEvent(withLog(c.topics, std::string(c.dataSize, 'd')), "\x01");
    if (c.want == nullptr) {
      ASSERT_TRUE(r);
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0].TxId, "01");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }

  // In a run: the text is logged, no event is stored, the run commits.
  rive2duraz::engine::testing::LogCapture logs;
  const AddressCoin to = ChainAddr(0xCA);
  Deploy(to, Code("6001600055" "6180006000a0" "00"));  // SSTORE, LOG0 of 32768 bytes
  VmRun run = Committing(to);
  auto r = evm::Run("", 1'000'000, 1, 0, false, run);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(logs.Count("事件数据太长"), 1);
  EXPECT_FALSE(stores_.MainField(Event(258), kTx));
  EXPECT_EQ(stores_.MainField(Internal(258), kTx), "null");
  EXPECT_EQ(storage::Storage(stores_.Stores()).Load(to, "")->Uint64(), 1u);
}

// A contract that pays another records the transfer.
TEST_F(VmRunner, InternalTransfers) {
  const AddressCoin payer = ChainAddr(0xCB), payee = ChainAddr(0x0B);
  // CALL(gas 0xffff, 0x0b, value 1, no data, no output), STOP.
  Deploy(payer, Code("6000600060006000600160" "0b" "61fffff1" "00"));
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), payer.Bytes(), 10));
  VmRun run = Committing(payer);
  auto r = evm::Run("", 100'000, 1, 0, false, run);
  ASSERT_TRUE(r) << r.error().message();
  const std::string p = payer.B58String();
  EXPECT_EQ(stores_.MainField(Internal(258), kTx),
            R"([{"txHash":"a1b2c3","contract":")" + p + R"(","from":")" + p + R"(","to":")" + payee.B58String() +
                R"(","value":"1"}])");
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), payee.Bytes()).second, 1u);
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), payer.Bytes()).second, 9u);
}

// Value, gas price and gas are the unsigned amounts the caller gives, also
// from 2^63 on: the contract sees the gas price given and the gas left of
// the gas given, and a value above every balance there can be is refused
// without moving anything.
TEST_F(VmRunner, AmountsAreReadUnsigned) {
  const AddressCoin to = ChainAddr(0xD1);
  // CALLVALUE, GASPRICE and GAS into three words, returned.
  Deploy(to, Code("34600052" "3a602052" "5a604052" "60606000f3"));
  constexpr uint64_t kHigh = (uint64_t{1} << 63) + 5;
  // Seven instructions of 3 before GAS pushes, and 64 bytes of memory at 2.
  constexpr uint64_t kBeforeGas = 7 * 3 + 64 * 2;
  const uint64_t most = config::Mining_coin_total;
  struct Case {
    uint64_t value, gasPrice, gas, balance;
    bool paid;
  } cases[] = {
      {7, 1, 100'000, 10, true},
      {0, kHigh, kHigh, 0, true},
      {most, ~uint64_t{0}, ~uint64_t{0}, most, true},
      {kHigh, 1, 100'000, most, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gas);
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), kFrom.Bytes(), c.balance));
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), to.Bytes(), 0));
    VmRun run = Committing(to);
    auto r = evm::Run("", c.gas, c.gasPrice, c.value, false, run);
    if (!c.paid) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error() == vm::ErrInsufficientBalance);
      EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), kFrom.Bytes()).second, c.balance);
      EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), to.Bytes()).second, 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->result.ResultData.size(), 96u);
    EXPECT_EQ(Int::FromBytes(r->result.ResultData.substr(0, 32)), Int::FromUint64(c.value));
    EXPECT_EQ(Int::FromBytes(r->result.ResultData.substr(32, 32)), Int::FromUint64(c.gasPrice));
    EXPECT_EQ(Int::FromBytes(r->result.ResultData.substr(64, 32)), Int::FromUint64(c.gas - kBeforeGas));
    EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), kFrom.Bytes()).second, c.balance - c.value);
    EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), to.Bytes()).second, c.value);
    EXPECT_EQ(stores_.Main(GasKey()), utils::Uint64ToBytes(c.gas - r->result.GasLeft));
  }
}

// No block: the default block, read-only, errors printed; the VmRun stays
// read-only.
TEST_F(VmRunner, ReadOnlyRuns) {
  ASSERT_TRUE(db::SaveHighstBlock(db::ProcessStores(), 99));
  const AddressCoin to = ChainAddr(0xCC);
  // NUMBER, COINBASE, GASLIMIT into three words, returned; also an SSTORE.
  Deploy(to, Code("6007600055" "43600052" "41602052" "45604052" "60606000f3"));
  VmRun run = ReadOnly(to);
  auto r = evm::Run("", 100'000, 1, 0, false, run);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->result.ResultData.size(), 96u);
  EXPECT_EQ(Int::FromBytes(r->result.ResultData.substr(0, 32)).Uint64(), 99u);
  EXPECT_EQ(r->result.ResultData.substr(44, 20), common::evmutils::AddressCoinToAddress(kFrom).Bytes());
  EXPECT_EQ(Int::FromBytes(r->result.ResultData.substr(64, 32)).Uint64(), kDefaultBlockGasLimit);
  EXPECT_FALSE(run.block);
  EXPECT_FALSE(stores_.Main(GasKey()));
  EXPECT_FALSE(stores_.MainField(Internal(99), kTx));
  // The write stays in the run's store, uncommitted.
  EXPECT_EQ(run.s->Load(to, "")->Uint64(), 7u);
  EXPECT_TRUE(storage::Storage(stores_.Stores()).Load(to, "")->IsZero());

  // The same VmRun again: still read-only.
  auto again = evm::Run("", 100'000, 1, 0, false, run);
  ASSERT_TRUE(again);
  EXPECT_FALSE(stores_.Main(GasKey()));

  const AddressCoin bad = ChainAddr(0xCD);
  Deploy(bad, Code("fe"));
  VmRun failing = ReadOnly(bad);
  ::testing::internal::CaptureStdout();
  auto f = evm::Run("", 100'000, 1, 0, false, failing);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(f);
  EXPECT_EQ(out, "callback err info: " + f.error().message() + "\n");
  EXPECT_EQ(f.error().message(), "invalid op code: 0xFE");
}

// Run of VmRun takes a fresh store: writes the caller's store holds but
// did not commit are not seen.
TEST_F(VmRunner, RunOfVmRunTakesAFreshStore) {
  const AddressCoin to = ChainAddr(0xCE);
  VmRun run = ReadOnly(to);
  run.s->SetCode(to, Code("00"));
  auto own = evm::Run("", 100'000, 1, 0, false, run);
  EXPECT_TRUE(own);
  auto fresh = run.Run("", 100'000, 1, 0, false);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error() == vm::ErrCodeIsNull);
}

TEST_F(VmRunner, CacheHooks) {
  const AddressCoin a = ChainAddr(0xCF);
  VmRun run = Committing(a);
  (void)run.s->GetBalance(a);
  run.UpdateCacheObjBalance(a, 5);
  EXPECT_EQ(run.s->GetBalance(a)->Uint64(), 0u);
  run.SetReward(true);
  run.UpdateCacheObjBalance(a, 5);
  run.UpdateCacheObjBalance(ChainAddr(0xD0), 5);
  EXPECT_EQ(run.s->GetBalance(a)->Uint64(), 5u);
  EXPECT_EQ(run.s->GetCacheObj(ChainAddr(0xD0)), nullptr);
  ContractObjectCache objects;
  run.CacheStorage(objects, a);
  auto cached = objects.Get(a.B58String());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Balance, 5u);
  EXPECT_FALSE(objects.Get(ChainAddr(0xD0).B58String()));
}

}  // namespace
}  // namespace zelb_chain::evm
