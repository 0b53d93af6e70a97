/*
 * Runs small hand-assembled contracts through the runner and compares its answers with the records
 * found in the state and main stores. The helpers at the top build byte code, and the fixture
 * reads the gas and event records back. The tests count on the base fixture's Runner giving a
 * committing run block 5 and the transaction hash kTx, unless they set another. Checks of
 * committed state use a new storage::Storage, so that the answer cannot come from the runner's own
 * cached objects.
 */
#include "zelb_l2/l2_chain/evm/vm_run.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/stores_testing.h"
#include "zelb_l2/l2_chain/evm/vm/evm_test_util.h"

namespace zelb_l2::l2_chain::evm {
namespace {

namespace cfg = config;
using db::leveldb::LevelDB;
using vm::testutil::Addr;
using vm::testutil::Emit;
using vm::testutil::H;
using vm::testutil::Push;

// Raw bytes: the records are keyed by them as they are, while an event's TxId holds their hex.
const std::string kTx(32, '\x5a');
const std::string kTopic = H("ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");

// Init code: slot 1 := 7, one LOG1 of n zero bytes (none when n is 0),
// then RETURN of runtime code and two more bytes, so the code is deployed.
std::string InitCode(std::string_view runtime, size_t logBytes, bool withLog = true) {
  // SSTORE takes the slot from the top of the stack, so the value 7 is pushed before the slot 1.
  std::string c = Push(7) + Push(1) + "\x55";
  // 0x7f is PUSH32 and needs exactly the 32 bytes of kTopic. A logBytes of 0 still logs, with
  // empty data; only withLog = false leaves the log out. The log has to come before Emit, while
  // memory is still unwritten and reads as zeros.
  if (withLog) c += '\x7f' + kTopic + Push(logBytes) + Push(0) + "\xa1";
  // Emit puts the runtime into memory by MSTOREs and RETURNs it.
  const std::string ret = Emit(runtime, 0xf3);
  // The length is spelled out because a "\0" literal would be taken as an empty string.
  return c + ret + std::string(2, '\0');
}

// Runtime code that answers 42 as one word.
const std::string kRuntime = Push(42) + Push(0) + "\x52" + Push(32) + Push(0) + "\xf3";

class L2Runner : public testutil::L2Stores {
 protected:
  // The stored bytes in hex; a missing record and a failed read both give the empty string.
  std::string GasRecord(std::string_view tx) {
    auto v = state_->Find(std::string(cfg::DBKEY_TxCONTRACT_GASUSED) + std::string(tx));
    return v && *v ? utils::HexEncode(**v) : "";
  }
  // The height goes into the key as a single byte, so this works only for blocks below 256. A
  // missing field and a list that does not decode both give nullopt.
  std::optional<go_protos::ContractEventInfoListL2> Events(uint8_t height, std::string_view tx) {
    auto v = main_->HGet(std::string(cfg::DBKEY_BLOCK_EVENT) + std::string(1, static_cast<char>(height)), tx);
    if (!v || !*v) return std::nullopt;
    go_protos::ContractEventInfoListL2 list;
    if (!list.Unmarshal(**v)) return std::nullopt;
    return list;
  }
};

// Written apart from the runner's own encoder, so that the two check each other.
std::string LE(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return utils::HexEncode(out);
}

TEST_F(L2Runner, CommittingCreationSurvivesReopen) {
  const AddressCoin c = Addr(0x01);
  VmRun r = Runner(c);
  auto got = r.Run(InitCode(kRuntime, 3), 1'000'000, 1, 0, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->result.ResultData, kRuntime);
  ASSERT_EQ(got->events.size(), 1u);
  const uint64_t used = 1'000'000 - got->result.GasLeft;
  EXPECT_GT(used, 0u);

  // No StoreSnap comes before the reopening: the records must be found although nobody asked for
  // the pending writes to be stored.
  Open();
  storage::Storage s;
  EXPECT_EQ(*s.GetCode(c), kRuntime);
  // Slot 1, which the init code set to 7.
  EXPECT_EQ(s.Load(c, "01")->Uint64(), 7u);
  EXPECT_EQ(GasRecord(kTx), LE(used));
  auto list = Events(5, kTx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->ContractEvents.size(), 1u);
  const auto& e = list->ContractEvents[0];
  EXPECT_EQ(e.BlockHeight, 5);
  EXPECT_EQ(e.BlockHash, "abcd");
  // commitRun does not fill ChainId.
  EXPECT_EQ(e.ChainId, "");
  EXPECT_EQ(e.Topic, utils::HexEncode(kTopic));
  EXPECT_EQ(e.TxId, utils::HexEncode(kTx));
  EXPECT_EQ(e.ContractAddress, c.B58String());
  // The three zero bytes logged. The only topic went to Topic, so the data is the single entry.
  EXPECT_EQ(e.EventData, std::vector<std::string>{"000000"});

  // A call of the deployed code.
  VmRun call = Runner(c);
  // A hash of its own keeps this call from replacing the creation's gas record, and lets the last
  // check look for events of the call alone.
  call.txHash = "call";
  auto answer = call.Run("", 100'000, 1, 0, false);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(Int::FromBytes(answer->result.ResultData).Uint64(), 42u);
  // No events this time: the earlier list stays with the runner only.
  EXPECT_TRUE(answer->events.empty());
  EXPECT_FALSE(Events(5, "call"));
}

TEST_F(L2Runner, GasRecordIsUsedGasLittleEndian) {
  // 1000 given; PUSH1, PUSH1 and RETURN cost 4, each JUMPDEST 1: 400 left.
  VmRun r = Runner(Addr(0x02));
  // 596 JUMPDESTs and the 4 for the rest make 600. The RETURN hands back one byte of memory, and
  // the two zero bytes at the end are never executed.
  const std::string code = std::string(596, '\x5b') + Push(1) + Push(0) + "\xf3" + std::string(2, '\0');
  auto got = r.Run(code, 1000, 1, 0, true);
  ASSERT_TRUE(got) << got.error().message();
  const uint64_t used = 1000 - got->result.GasLeft;
  EXPECT_EQ(GasRecord(kTx), LE(used));
  EXPECT_EQ(got->result.GasLeft, 400u);
  // 600 is 0x258, so the bytes are 58 02 and six zeros. The literal fixes the byte order without
  // the help of LE.
  EXPECT_EQ(GasRecord(kTx), "5802000000000000");
}

// The run's records go through the stores' pending writes: a pending value
// or removal of the same key neither hides them from readers nor, when the
// pending writes are stored, overwrites them.
TEST_F(L2Runner, RecordsReplacePendingEntriesOfTheirKeys) {
  const std::string gasKey = std::string(cfg::DBKEY_TxCONTRACT_GASUSED) + kTx;
  const std::string eventKey = std::string(cfg::DBKEY_BLOCK_EVENT) + "\x05";
  struct Case {
    const char* what;
    bool removal;
  } cases[] = {{"stale values pending", false}, {"removals pending", true}};
  // Each case creates at its own address, because a second creation at the same one would be
  // refused as a collision.
  uint8_t at = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.removal) {
      // The case before this one left its records stored under the same keys, so these removals
      // have something to hide.
      ASSERT_TRUE(state_->Delete(gasKey));
      ASSERT_TRUE(main_->HDel(eventKey, {kTx}));
    } else {
      ASSERT_TRUE(state_->Put(gasKey, "stale"));
      ASSERT_TRUE(main_->HSet(eventKey, kTx, "stale"));
    }
    VmRun r = Runner(Addr(at++));
    auto got = r.Run(InitCode(kRuntime, 3), 1'000'000, 1, 0, true);
    ASSERT_TRUE(got) << got.error().message();
    const std::string used = LE(1'000'000 - got->result.GasLeft);
    // Run three times: with the entries still pending, after they were stored, and after
    // reopening. A record written only straight to the store could fail the first two, one left
    // only pending the last.
    const auto check = [&] {
      EXPECT_EQ(GasRecord(kTx), used);
      auto list = Events(5, kTx);
      ASSERT_TRUE(list);
      ASSERT_EQ(list->ContractEvents.size(), 1u);
      // The at++ above has already moved on, so at - 1 is this case's address.
      EXPECT_EQ(list->ContractEvents[0].ContractAddress, Addr(at - 1).B58String());
    };
    check();
    ASSERT_TRUE(state_->StoreSnap({}));
    ASSERT_TRUE(main_->StoreSnap({}));
    check();
    Open();
    check();
  }
}

TEST_F(L2Runner, CreationWithoutTwoTrailingBytesDeploysNoCode) {
  VmRun r = Runner(Addr(0x03));
  // One trailing byte where InitCode adds two. The run still succeeds and commits; only the code
  // is left out.
  const std::string code = Emit(kRuntime, 0xf3) + std::string(1, '\0');
  auto got = r.Run(code, 1'000'000, 1, 0, true);
  ASSERT_TRUE(got) << got.error().message();
  storage::Storage s;
  EXPECT_EQ(*s.GetCode(Addr(0x03)), "");
}

TEST_F(L2Runner, ReadOnlyRunWritesNothingAndDropsItsChanges) {
  // Whole copies of both stores, so that a write under an unexpected key would show as well.
  const auto mainBefore = Records(*main_);
  const auto stateBefore = Records(*state_);
  // The false asks for a runner without a block, which makes the run read-only.
  VmRun r = Runner(Addr(0x04), false);
  auto got = r.Run(InitCode(kRuntime, 3), 1'000'000, 1, 0, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->result.ResultData, kRuntime);
  EXPECT_TRUE(got->events.empty());
  EXPECT_EQ(Records(*main_), mainBefore);
  EXPECT_EQ(Records(*state_), stateBefore);
  // The address was looked up and written during the run, so its absence shows that the store went
  // back to the copy taken before.
  EXPECT_EQ(r.s->GetCacheObj(Addr(0x04)), nullptr);
  EXPECT_EQ(GasRecord(kTx), "");
  // The default block stays in the runner: the next run commits, and only
  // its own writes.
  ASSERT_TRUE(r.block);
  EXPECT_EQ(r.block->GasLimit.Uint64(), kDefaultBlockGasLimit);
  // defaultBlock takes the coinbase from the runner's from address.
  EXPECT_EQ(r.block->Coinbase, Addr(0xCC));
  EXPECT_TRUE(r.block->Difficulty.IsZero());
  EXPECT_TRUE(r.block->Hash.IsZero());
  // Creates at the same address with code that writes no slot. It does not collide, since the
  // first run left no code, and a slot 1 that still reads zero shows that the dropped write was
  // not committed along with it.
  auto second = r.Run(Push(0) + Push(0) + "\xf3" + std::string(2, '\0'), 100'000, 1, 0, true);
  ASSERT_TRUE(second) << second.error().message();
  storage::Storage s;
  EXPECT_TRUE(s.Load(Addr(0x04), "01")->IsZero());
  EXPECT_NE(GasRecord(kTx), "");
}

TEST_F(L2Runner, ReadOnlyErrorIsOneStdoutLine) {
  VmRun r = Runner(Addr(0x05), false);
  ::testing::internal::CaptureStdout();
  // Only a run without a block prints, so the runner here has none. The line must carry the same
  // message as the returned error.
  auto got = r.Run("\xfe", 1000, 1, 0, true);  // INVALID
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got);
  EXPECT_EQ(out, "callback err info: " + got.error().message() + "\n");
}

TEST_F(L2Runner, RevertedRunRecordsNothing) {
  const auto stateBefore = Records(*state_);
  VmRun r = Runner(Addr(0x06));
  // The SSTORE comes before the REVERT, so there is a changed slot to drop.
  auto got = r.Run(Push(7) + Push(1) + "\x55" + Emit("no", 0xfd), 1'000'000, 1, 0, true);
  ASSERT_TRUE(got) << got.error().message();
  // A revert comes back as a success, so callers have to look at ExitOpCode; the data it returned
  // is kept.
  EXPECT_EQ(got->result.ExitOpCode, vm::opcodes::REVERT);
  EXPECT_EQ(got->result.ResultData, "no");
  EXPECT_EQ(Records(*state_), stateBefore);
  EXPECT_EQ(r.s->GetCacheObj(Addr(0x06)), nullptr);
}

TEST_F(L2Runner, EventDataLimit) {
  VmRun r = Runner(Addr(0x07));
  // The largest data that passes: 32767 bytes make 65534 characters. The hex length is even, so
  // 65535 itself cannot occur.
  auto first = r.Run(InitCode(kRuntime, 32767), 100'000'000, 1, 0, true);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0].EventData.back().size(), 65534u);
  ASSERT_TRUE(Events(5, kTx));

  VmRun r2 = Runner(Addr(0x08));
  r2.txHash = "second";
  // Seeds the runner with another run's events, to show that a failed event list leaves them in
  // place.
  r2.contractEvents = first->events;
  auto second = r2.Run(InitCode(kRuntime, 32768), 100'000'000, 1, 0, true);
  ASSERT_TRUE(second) << second.error().message();
  // The run succeeds, records no events, keeps the earlier ones.
  EXPECT_FALSE(Events(5, "second"));
  ASSERT_EQ(second->events.size(), 1u);
  // The event answered is the seeded one, still carrying the first transaction's id.
  EXPECT_EQ(second->events[0].TxId, utils::HexEncode(kTx));
  storage::Storage s;
  // The commit comes before the events are built, so the code is there although the events were
  // dropped.
  EXPECT_EQ(*s.GetCode(Addr(0x08)), kRuntime);
}

// LOG1 of topic t without data.
std::string Log1(uint8_t t) { return Push(t) + Push(0) + Push(0) + "\xa1"; }
// CALL of Addr(tag) without value or data; the result dropped.
std::string CallOf(uint8_t tag) {
  // CALL takes its arguments from the top of the stack, so they are pushed last first: output size
  // and offset, input size and offset, value, address, gas. 0x50 then pops the success flag.
  return Push(0) + Push(0) + Push(0) + Push(0) + Push(0) + Push(vm::testutil::W(vm::testutil::AddrWord(tag))) +
         Push(100'000) + "\xf1\x50";
}

TEST_F(L2Runner, EventsGroupByAddressInTheOrderOfTheirFirstLog) {
  struct Want {
    uint8_t contract;
    uint8_t topic;
  };
  // Address order and who logs first vary independently. Sorting by address would fail the second
  // and third rows, and plain emission order would fail the first, where the logs come as 1, 3, 2
  // but 1, 2, 3 is wanted.
  struct Case {
    uint8_t parent, child;
    bool parentLogsFirst;
    std::vector<Want> want;
  };
  // Texts of Addr(n) sort as n does: each order of text and first log.
  const Case cases[] = {
      {0x31, 0x32, true, {{0x31, 1}, {0x31, 2}, {0x32, 3}}},
      {0x34, 0x33, true, {{0x34, 1}, {0x34, 2}, {0x33, 3}}},
      {0x35, 0x36, false, {{0x36, 3}, {0x35, 1}, {0x35, 2}}},
      {0x38, 0x37, false, {{0x37, 3}, {0x38, 1}, {0x38, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    // The child has to exist before the parent runs, since its log comes from the nested call.
    Deploy(Addr(c.child), Log1(3) + "\x00");
    const std::string parent = c.parentLogsFirst ? Log1(1) + CallOf(c.child) + Log1(2)
                                                 : CallOf(c.child) + Log1(1) + Log1(2);
    Deploy(Addr(c.parent), parent + "\x00");
    // A one-byte hash per row gives each row its own field under block 5.
    VmRun r = Runner(Addr(c.parent), true, std::string(1, static_cast<char>(c.parent)));
    auto got = r.Run("", 1'000'000, 1, 0, false);
    ASSERT_TRUE(got) << got.error().message();
    auto list = Events(5, r.txHash);
    ASSERT_TRUE(list);
    ASSERT_EQ(got->events.size(), c.want.size());
    ASSERT_EQ(list->ContractEvents.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      // A topic is logged as a full 32-byte word, so the small number is widened before it is
      // compared in hex.
      const std::string topic = utils::HexEncode(common::evmutils::EVMIntToHashBytes(Int::FromUint64(c.want[i].topic)));
      EXPECT_EQ(got->events[i].ContractAddress, Addr(c.want[i].contract).B58String()) << i;
      EXPECT_EQ(got->events[i].Topic, topic) << i;
      EXPECT_EQ(list->ContractEvents[i].ContractAddress, Addr(c.want[i].contract).B58String()) << i;
      EXPECT_EQ(list->ContractEvents[i].Topic, topic) << i;
    }
  }
}

// A committing run whose store refuses its commit (a stored object that
// does not decode) fails, and records nothing: no state, no gas used, no
// events, nothing left in the runner's store. Run again once the record
// reads, it is applied once.
TEST_F(L2Runner, ARefusedCommitFailsTheRunAndRecordsNothing) {
  const AddressCoin c = Addr(0x10);
  const std::string objectKey = std::string(cfg::DBKEY_CONTRACT_OBJECT) + c.Bytes();
  ASSERT_TRUE(state_->Put(objectKey, H("1aff")));
  // Stored before the copies below are taken, so that the broken object is part of the state to
  // compare with.
  ASSERT_TRUE(state_->StoreSnap({}));
  const auto mainBefore = Records(*main_);
  const auto stateBefore = Records(*state_);
  VmRun r = Runner(c);
  // The run reaches the commit and is refused there, so this covers the error that the callback
  // leaves in commitStatus.
  auto got = r.Run(InitCode(kRuntime, 3), 1'000'000, 1, 0, true);
  EXPECT_FALSE(got) << "the refused commit was reported as a successful run";
  EXPECT_EQ(GasRecord(kTx), "");
  EXPECT_FALSE(Events(5, kTx));
  EXPECT_EQ(Records(*main_), mainBefore);
  EXPECT_EQ(Records(*state_), stateBefore);
  // With committed still false the store went back to its copy, which is what lets the same runner
  // be used again below.
  EXPECT_EQ(r.s->GetCacheObj(c), nullptr);

  ASSERT_TRUE(state_->Delete(objectKey));
  ASSERT_TRUE(state_->StoreSnap({}));
  // The same runner, address and hash: anything left over from the refused run could collide here
  // or be applied twice.
  auto again = r.Run(InitCode(kRuntime, 3), 1'000'000, 1, 0, true);
  ASSERT_TRUE(again) << again.error().message();
  storage::Storage s;
  EXPECT_EQ(*s.GetCode(c), kRuntime);
  EXPECT_EQ(s.Load(c, "01")->Uint64(), 7u);
  EXPECT_EQ(GasRecord(kTx), LE(1'000'000 - again->result.GasLeft));
  auto list = Events(5, kTx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->ContractEvents.size(), 1u);
}

TEST_F(L2Runner, Refusals) {
  const AddressCoin c = Addr(0x09);
  {
    // Puts code at c, which the collision row needs in order to be refused and the balance row in
    // order to reach the machine.
    VmRun r = Runner(c);
    ASSERT_TRUE(r.Run(InitCode(kRuntime, 0, false), 1'000'000, 1, 0, true));
  }
  struct Row {
    const char* name;
    AddressCoin to;
    std::string payload;
    bool isCreate;
    bool reward;
    uint64_t gas, value;
    const utils::Error* want;
  };
  // Longer than the selector, since the guard compares only the first four bytes.
  const std::string distribute = std::string(DISTRIBUTE_ID) + "xx";
  // Where ErrCodeIsNull is wanted along with selector bytes, it shows that the guard let the run
  // through: the lookup then found no code. AddressCoin() stands for the reward contract, whose
  // address is unset here. The amounts of 2^63 are the smallest that are refused.
  const Row rows[] = {
      {"collision", c, InitCode(kRuntime, 0), true, false, 1000, 0, &ErrContractAddressCollision},
      {"no code", Addr(0x0a), "", false, false, 1000, 0, &vm::ErrCodeIsNull},
      {"guard", AddressCoin(), distribute, false, false, 1000, 0, &ErrMiningRewardTx},
      {"guard on creation", AddressCoin(), distribute, true, false, 1000, 0, &ErrMiningRewardTx},
      {"reward run passes the guard", AddressCoin(), distribute, false, true, 1000, 0, &vm::ErrCodeIsNull},
      {"short payload", AddressCoin(), std::string(DISTRIBUTE_ID.substr(0, 3)), false, false, 1000, 0,
       &vm::ErrCodeIsNull},
      {"other contract", Addr(0x0b), distribute, false, false, 1000, 0, &vm::ErrCodeIsNull},
      {"gas 2^63", c, "", false, false, uint64_t{1} << 63, 0, &ErrAmountOutOfRange},
      {"value 2^63", c, "", false, false, 1000, uint64_t{1} << 63, &ErrAmountOutOfRange},
      {"balance", c, "", false, false, 100000, 5, &vm::ErrInsufficientBalance},
  };
  for (const auto& row : rows) {
    // A new runner for each row, so that no store or reward flag carries over.
    VmRun r = Runner(row.to);
    r.SetReward(row.reward);
    auto got = r.Run(row.payload, row.gas, 1, row.value, row.isCreate);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error(), *row.want) << row.name << ": " << got.error().message();
  }
}

TEST_F(L2Runner, SuicidedContract) {
  const AddressCoin c = Addr(0x0c);
  // Runtime: SELFDESTRUCT to the caller.
  const std::string runtime = std::string("\x33\xff", 2);
  {
    VmRun r = Runner(c);
    ASSERT_TRUE(r.Run(InitCode(runtime, 0, false), 1'000'000, 1, 0, true));
  }
  {
    // A new runner reads the deployed code back from the committed state instead of from the
    // creating runner's store.
    VmRun r = Runner(c);
    r.txHash = "kill";
    auto got = r.Run("", 1'000'000, 1, 0, false);
    ASSERT_TRUE(got) << got.error().message();
  }
  // Again a new runner, so the refusal rests on what the destroying run committed.
  VmRun r = Runner(c);
  r.txHash = "again";
  auto got = r.Run("", 1'000'000, 1, 0, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), storage::ErrContractSuicided);
}

TEST_F(L2Runner, PackageRunNeedsAStore) {
  VmRun r;
  r.to = Addr(0x0d);
  // The free Run does not make a store as the member does. The gas and address given pass the
  // earlier checks, so the missing store is what is reported.
  auto got = evm::Run("", 1000, 1, 0, false, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), vm::ErrStorageNotInitialized);
}

TEST_F(L2Runner, SettersAndRewardBalance) {
  VmRun r = Runner(Addr(0x0e));
  r.SetTxContext(Addr(1), Addr(2), "t", Int::FromUint64(3), Int::FromUint64(4));
  EXPECT_EQ(r.from, Addr(1));
  EXPECT_EQ(r.txHash, "t");
  // Both values land in the block only because this runner has one.
  EXPECT_EQ(r.block->Difficulty.Uint64(), 3u);
  EXPECT_EQ(r.block->GasLimit.Uint64(), 4u);
  r.SetStorage(Addr(7));
  ASSERT_NE(r.s->GetCacheObj(Addr(7)), nullptr);
  r.UpdateCacheObjBalance(Addr(7), 9);
  // Not yet a reward run: the call changed nothing and reported nothing.
  EXPECT_EQ(r.s->GetCacheObj(Addr(7))->Balance, 0u);
  r.SetReward(true);
  r.UpdateCacheObjBalance(Addr(7), 9);
  // 9 and not 18, since the earlier call had no effect.
  EXPECT_EQ(r.s->GetCacheObj(Addr(7))->Balance, 9u);
  r.UpdateCacheObjBalance(Addr(8), 9);  // not cached: nothing
  EXPECT_EQ(r.s->GetCacheObj(Addr(8)), nullptr);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm
