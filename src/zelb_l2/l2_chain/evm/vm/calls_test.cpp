// Calls and creations between frames over the real L2 contract state store
// on LevelDB, the nesting bound and the run's memory bound.
#include <gtest/gtest.h>

#include "utils/task_pool.h"
#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/storage/storage.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"
#include "zelb_l2/l2_chain/evm/vm/evm_test_util.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace zelb_l2::l2_chain::evm::vm {
namespace {

using namespace testutil;
using db::leveldb::LevelDB;
using StateStore = ::zelb_l2::l2_chain::evm::storage::Storage;

// Vectors of testdata/calls_vectors.py (an independent encoder).
const char* kInit = "7f6001600055000000000000000000000000000000000000000000000000000000610000526100066000f3";
const char* kCreate1 = "58444467d3447f82e36f960a2aba9049bc6e118d37b1d548c1a9e903";
const char* kCreate2nd = "5844447b00daf45daa843e1be6b1be0898abb785471526338dfcc303";
const char* kCreate2Salt5 = "5844445d69c6a58814f519a03b1dd42a23cf99f3d662ceaf783e9103";

// Made on first use: the prefix is set up by then.
AddressCoin TopAddr() { return Addr(0xAA); }
AddressCoin TargetAddr() { return Addr(0xBB); }
AddressCoin NextAddr() { return Addr(0xB1); }

class L2Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Init();
    Reset();
  }
  void TearDown() override {
    Close();
  }
  void Close() {
    store_.reset();
    db::Database = db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
  }
  // Fresh stores, empty.
  void Reset() {
    Close();
    const std::string n = std::to_string(++opened_);
    main_ = std::move(*LevelDB::Open(dir_.Sub("data" + n)));
    state_ = std::move(*LevelDB::Open(dir_.Sub("temp" + n)));
    db::Database = main_.get();
    db::LevelTempDB = state_.get();
    store_ = std::make_unique<StateStore>();
  }
  std::unique_ptr<Frame> Top(std::string code, uint64_t gas = 1'000'000) {
    return NewFrame(store_.get(), std::move(code), gas);
  }
  uint64_t Slot(const AddressCoin& a, const std::string& key) { return store_->Load(a, key)->Uint64(); }

  utils::testutil::TempDir dir_{"l2calls"};
  std::unique_ptr<LevelDB> main_, state_;
  std::unique_ptr<StateStore> store_;
  int opened_ = 0;
};

// op to TargetAddr() with output range (0, 0x40) and no input; then STOP.
std::string Caller(uint8_t op) {
  std::string c = H("6040 6000 6000 6000");
  if (op == 0xF1 || op == 0xF2) c += H("6000");
  return c + Push(W(AddrWord(0xBB))) + H("6000") + static_cast<char>(op) + H("00");
}
uint64_t CallerGas(uint8_t op) { return (op == 0xF1 || op == 0xF2 ? 7 : 6) + 1 + 2 + 1; }

// Copies the init code that follows into memory and runs CREATE or
// CREATE2 (salt 5) on it, then STOP.
std::string Creator(std::string_view init, uint8_t op) {
  const auto n = static_cast<uint16_t>(init.size());
  const std::string len{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  std::string tail = (op == 0xF5 ? H("6005") : "") + '\x61' + len + H("6000 6000") + static_cast<char>(op) + H("00");
  const auto off = static_cast<uint16_t>(9 + tail.size());
  return '\x61' + len + '\x61' + std::string{static_cast<char>(off >> 8), static_cast<char>(off & 0xff)} +
         H("6000 39") + tail + std::string(init);
}

TEST_F(L2Calls, CallOutcomes) {
  const std::string ok = Emit(H("2a"), 0xF3);
  const uint64_t okGas = 8;
  struct Row {
    const char* what;
    std::string target;
    std::string err;           // the caller's
    std::vector<std::string> stack;
    std::string lastReturn;
    uint64_t childGas;         // charged to the caller
  };
  const std::string reason = Reason("nope");
  const std::vector<Row> rows = {
      {"success", ok, "", {"1"}, H("2a"), okGas},
      {"REVERT with a reason", Emit(reason, 0xFD), "", {"0"}, reason, 0},
      {"REVERT without data", H("6000 6000 fd"), "", {"0"}, "", 0},
      {"error", H("fe"), "invalid op code: 0xFE", {}, "", 0},
  };
  for (uint8_t op : {0xF1, 0xF2, 0xF4, 0xFA}) {
    for (const auto& r : rows) {
      Reset();
      store_->SetCode(TargetAddr(), r.target);
      auto f = Top(Caller(op));
      f->Run();
      const std::string what = std::string(r.what) + " op " + std::to_string(op);
      EXPECT_EQ(f->Err(), r.err) << what;
      EXPECT_EQ(f->StackTopFirst(), r.stack) << what;
      EXPECT_EQ(f->evm->Interpreter().lastReturn, r.lastReturn) << what;
      if (r.err.empty()) {
        EXPECT_EQ(f->GasUsed(), CallerGas(op) + r.childGas) << what;
        std::string want = r.lastReturn.substr(0, 0x40);
        want.resize(0x40, '\0');
        EXPECT_EQ(f->evm->Memory().All(), want) << what;
      }
    }
  }
}

TEST_F(L2Calls, CreateOutcomes) {
  const std::string init = H(kInit);
  ASSERT_EQ(init, Emit(H("600160005500"), 0xF3));
  struct Row {
    const char* what;
    std::string init;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"success", init, ""},
      {"REVERT with a reason", Emit(Reason("no deploy"), 0xFD), "no deploy"},
      {"REVERT without data", H("6000 6000 fd"), "invalid data for unpacking"},
      {"REVERT with other data", Emit(H("4e487b71 11"), 0xFD), "4e487b7111"},
      {"error", H("fe"), "invalid op code: 0xFE"},
  };
  for (uint8_t op : {0xF0, 0xF5}) {
    for (const auto& r : rows) {
      Reset();
      auto f = Top(Creator(r.init, op));
      f->Run();
      const std::string what = std::string(r.what) + " op " + std::to_string(op);
      EXPECT_EQ(f->Err(), r.err) << what;
      ASSERT_EQ(f->evm->Stack().Len(), 1) << what;
      const AddressCoin want(H(op == 0xF0 ? kCreate1 : kCreate2Salt5));
      if (r.err.empty()) {
        // The pushed word names the new address; its code is what the
        // init code returned, also in the state store.
        EXPECT_EQ(instructions::WordAddress(f->evm->Stack().Back()), want) << what;
        EXPECT_EQ(*store_->GetCode(want), H("600160005500")) << what;
        EXPECT_EQ(*f->evm->GetStorage().GetCode(want), H("600160005500")) << what;
        // The creator's read caches keep the init code's hash and size.
        EXPECT_EQ(*f->evm->GetStorage().GetCodeSize(want), Int::FromUint64(init.size())) << what;
        EXPECT_EQ(*f->evm->GetStorage().GetCodeHash(want), Int::FromBytes(eu::Keccak256(init))) << what;
      } else {
        EXPECT_TRUE(f->evm->Stack().Back().IsZero()) << what;
      }
    }
  }
}

TEST_F(L2Calls, CreateAddressesRecomputed) {
  const std::string init = H(kInit);
  // Two CREATEs: the nonce grows. Two CREATE2s: one address.
  auto twice = [&](uint8_t op) {
    std::string one = Creator(init, op);
    one.erase(one.size() - init.size() - 1);  // drop STOP and the init code
    std::string code = one + one + H("00");
    // Both copy the init code from the end of the code.
    const auto off = static_cast<uint16_t>(code.size());
    for (size_t at : {size_t{3}, one.size() + 3}) {
      code[at + 1] = static_cast<char>(off >> 8);
      code[at + 2] = static_cast<char>(off & 0xff);
    }
    return code + init;
  };
  auto f = Top(twice(0xF0));
  f->Run();
  ASSERT_EQ(f->Err(), "");
  ASSERT_EQ(f->evm->Stack().Len(), 2);
  EXPECT_EQ(instructions::WordAddress(f->evm->Stack().Back(1)), AddressCoin(H(kCreate1)));
  EXPECT_EQ(instructions::WordAddress(f->evm->Stack().Back(0)), AddressCoin(H(kCreate2nd)));
  EXPECT_EQ(store_->GetCacheObj(TopAddr())->Nonce, 2u);

  Reset();
  auto g = Top(twice(0xF5));
  g->Run();
  ASSERT_EQ(g->Err(), "");
  ASSERT_EQ(g->evm->Stack().Len(), 2);
  EXPECT_EQ(instructions::WordAddress(g->evm->Stack().Back(1)), AddressCoin(H(kCreate2Salt5)));
  EXPECT_EQ(instructions::WordAddress(g->evm->Stack().Back(0)), AddressCoin(H(kCreate2Salt5)));
}

TEST_F(L2Calls, StaticCallReachesOnlyItsChild) {
  // TargetAddr() CALLs NextAddr(), which stores 5 in slot 1.
  std::string callNext = H("6000 6000 6000 6000 6000") + Push(W(AddrWord(0xB1))) + H("6000 f1 00");
  store_->SetCode(TargetAddr(), callNext);
  store_->SetCode(NextAddr(), H("6005 6001 55 00"));
  auto f = Top(Caller(0xFA));
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Slot(NextAddr(), "01"), 5u);
  // Merged up through both successful frames.
  EXPECT_EQ(f->evm->GetStorage().Result().CachedData.Get(NextAddr().B58String(), "01")->Uint64(), 5u);

  // The direct child may not write.
  Reset();
  store_->SetCode(TargetAddr(), H("6005 6001 55 00"));
  auto g = Top(Caller(0xFA));
  g->Run();
  EXPECT_EQ(g->Err(), "write protection");
}

TEST_F(L2Calls, DelegateCallPassesCallerAndValue) {
  const AddressCoin x = Addr(0xCC);
  store_->AddBalance(x, Int::FromUint64(10));
  // CALLER into slot 0, CALLVALUE into slot 1; a log.
  store_->SetCode(TargetAddr(), H("33 6000 55 34 6001 55 6000 6000 a0 00"));
  auto f = Top(H("6000 6000 a0") + Caller(0xF4));
  f->ctx.Message.Value = Int::FromUint64(3);
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(store_->Load(TopAddr(), "")->String(), Dec(AddrWord(0xCC)));
  EXPECT_EQ(Slot(TopAddr(), "01"), 3u);
  EXPECT_EQ(Slot(TargetAddr(), "01"), 0u);
  // Only the top frame's own transfer moved value.
  EXPECT_EQ(store_->GetBalance(x)->Uint64(), 7u);
  EXPECT_EQ(store_->GetBalance(TopAddr())->Uint64(), 3u);
  // The child's log for the same address follows the parent's.
  const auto& logs = f->evm->GetStorage().Result().Logs.at(TopAddr().B58String());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Context.Contract.Code, f->ctx.Contract.Code);
  EXPECT_EQ(logs[1].Context.Contract.Code, store_->GetCode(TargetAddr()).value());
}

TEST_F(L2Calls, ChildSetUpByOpcode) {
  // The child stores CALLER in slot 0 and CALLVALUE in slot 1 of its own
  // address; the caller's own message comes from Addr(0xCC) with value 3.
  struct Row {
    uint8_t op;
    AddressCoin slotsAt;
    std::string caller;
    uint64_t value;
  };
  const std::vector<Row> rows = {
      {0xF1, TargetAddr(), AddrWord(0xAA), 2},
      {0xF2, TopAddr(), AddrWord(0xAA), 2},
      {0xF4, TopAddr(), AddrWord(0xCC), 3},
  };
  for (const auto& r : rows) {
    Reset();
    store_->AddBalance(Addr(0xCC), Int::FromUint64(10));
    store_->SetCode(TargetAddr(), H("33 6000 55 34 6001 55 00"));
    std::string code = H("6000 6000 6000 6000");
    if (r.op != 0xF4) code += H("6002");
    code += Push(W(AddrWord(0xBB))) + H("6000") + static_cast<char>(r.op) + H("00");
    auto f = Top(code);
    f->ctx.Message.Value = Int::FromUint64(3);
    f->Run();
    ASSERT_EQ(f->Err(), "") << int{r.op};
    EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"1"})) << int{r.op};
    EXPECT_EQ(store_->Load(r.slotsAt, "")->String(), Dec(r.caller)) << int{r.op};
    EXPECT_EQ(Slot(r.slotsAt, "01"), r.value) << int{r.op};
    // The top frame's transfer of 3, then the call's own value, if any.
    const uint64_t moved = r.op == 0xF1 ? 2 : 0;
    EXPECT_EQ(store_->GetBalance(TopAddr())->Uint64(), 3 - moved) << int{r.op};
    EXPECT_EQ(store_->GetBalance(TargetAddr())->Uint64(), moved) << int{r.op};
  }
}

TEST_F(L2Calls, ValueAndMerges) {
  // CALL with value 4 to an address without code.
  std::string callWithValue =
      H("6000 6000 6000 6000 6004") + Push(W(AddrWord(0xBB))) + H("6000 f1 00");
  store_->AddBalance(TopAddr(), Int::FromUint64(5));
  auto f = Top(callWithValue);
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(f->GasUsed(), 7u + 1 + 2 + 1);
  EXPECT_EQ(store_->GetBalance(TargetAddr())->Uint64(), 4u);
  EXPECT_EQ(store_->GetBalance(TopAddr())->Uint64(), 1u);
  // The child's balance records are merged.
  EXPECT_EQ(f->evm->GetStorage().Result().Balance.at(TargetAddr().B58String()).Text(), "4");
  // More than the balance: the caller stops before the child runs.
  auto g = Top(callWithValue);
  g->Run();
  EXPECT_EQ(g->Err(), "余额不足");
  EXPECT_EQ(store_->GetBalance(TargetAddr())->Uint64(), 4u);

  // A reverted child's write stays in the store but is not merged.
  Reset();
  store_->SetCode(TargetAddr(), H("6007 6001 55 6000 6000 fd"));
  auto r = Top(Caller(0xF1));
  r->Run();
  ASSERT_EQ(r->Err(), "");
  EXPECT_EQ(Slot(TargetAddr(), "01"), 7u);
  EXPECT_FALSE(r->evm->GetStorage().Result().CachedData.Get(TargetAddr().B58String(), "01"));
  // A failed child: the same, and the caller stops.
  Reset();
  store_->SetCode(TargetAddr(), H("6007 6001 55 fe"));
  auto e = Top(Caller(0xF1));
  e->Run();
  EXPECT_EQ(e->Err(), "invalid op code: 0xFE");
  EXPECT_EQ(Slot(TargetAddr(), "01"), 7u);
  EXPECT_FALSE(e->evm->GetStorage().Result().CachedData.Get(TargetAddr().B58String(), "01"));
}

TEST_F(L2Calls, ReturnDataCopy) {
  // The child returns 01 02 03 04; then RETURNDATACOPY m = 0x20, d, s.
  store_->SetCode(TargetAddr(), Emit(H("01020304"), 0xF3));
  struct Row {
    uint64_t d, s;
    std::string err;
    std::string mem;  // bytes 0x20.. of memory
  };
  const std::vector<Row> rows = {
      {0, 4, "", H("01020304")},
      {1, 3, "", H("0203") + std::string(1, '\0')},  // s - d bytes; the rest untouched
      {1, 4, "return data copy out of bounds", ""},
      {3, 1, "return data copy out of bounds", ""},  // d > s
      {2, 2, "", std::string(2, '\0')},
  };
  for (const auto& r : rows) {
    Reset();
    store_->SetCode(TargetAddr(), Emit(H("01020304"), 0xF3));
    auto f = Top(Caller(0xF1).substr(0, Caller(0xF1).size() - 1) + H("50") + Push(r.s) + Push(r.d) + H("6020 3e 00"));
    f->Run();
    EXPECT_EQ(f->Err(), r.err) << r.d << " " << r.s;
    if (r.err.empty()) EXPECT_EQ(f->evm->Memory().All().substr(0x20, r.mem.size()), r.mem) << r.d << " " << r.s;
  }
}

// The top's code calls itself with n - 1 until n is 0: n frames below it.
std::string Recurse() {
  return H("6000 35 80 6008 57 00 5b 6001 90 03 6000 52 6000 6000 6020 6000 6000 30 5a f1 00");
}

TEST(L2FrameTest, DepthBound) {
  auto run = [](uint64_t n) {
    storage::testing::MemoryStore store;
    auto f = NewFrame(&store, Recurse(), 100'000'000, eu::EVMIntToHashBytes(Int::FromUint64(n)));
    store.code[TopAddr().Bytes()] = f->ctx.Contract.Code;
    f->Run();
    return f->Err();
  };
  // On this thread, and on a pool thread's stack.
  EXPECT_EQ(run(1024), "");
  EXPECT_EQ(run(1025), "max call depth exceeded");
  std::string at1024, at1025;
  {
    utils::TaskPool pool;
    pool.Run([&] {
      at1024 = run(1024);
      at1025 = run(1025);
    });
    pool.WaitIdle();
  }
  EXPECT_EQ(at1024, "");
  EXPECT_EQ(at1025, "max call depth exceeded");
}

TEST(L2FrameTest, RunMemoryBound) {
  // Each frame touches its last byte below 32 MiB, then calls itself with
  // n - 1: two frames fit 64 MiB, a third does not.
  const std::string code = H("6001 6301ffffff 53") + Recurse();
  // Recurse's jump target moves by the 8 bytes in front.
  std::string c = code;
  ASSERT_EQ(c[8 + 5], '\x08');
  c[8 + 5] = '\x10';
  auto run = [&](uint64_t n) {
    storage::testing::MemoryStore store;
    auto f = NewFrame(&store, c, 100'000'000, eu::EVMIntToHashBytes(Int::FromUint64(n)));
    store.code[TopAddr().Bytes()] = c;
    f->Run();
    return f->Err();
  };
  EXPECT_EQ(run(0), "");
  EXPECT_EQ(run(1), "");
  EXPECT_EQ(run(2), "out of memory");
  // Memory of finished frames is given back: sequential children fit.
  storage::testing::MemoryStore store;
  const std::string grow = H("6001 6301ffffff 53 00");
  store.code[TargetAddr().Bytes()] = grow;
  std::string twice = H("6001 6301ffffff 53") + Caller(0xF1);
  twice.pop_back();
  twice += H("50") + Caller(0xF1);
  auto f = NewFrame(&store, twice);
  f->Run();
  EXPECT_EQ(f->Err(), "");
}

TEST_F(L2Calls, LastReturnKeptWhenTheCallFails) {
  store_->SetCode(TargetAddr(), Emit(H("2a"), 0xF3));
  // The output range at 2^64: the memory charge after the child fails.
  auto f = Top(H("6001 68010000000000000000 6000 6000 6000") + Push(W(AddrWord(0xBB))) + H("6000 f1 00"));
  f->Run();
  EXPECT_EQ(f->Err(), "out of memory");
  EXPECT_EQ(f->evm->Interpreter().lastReturn, H("2a"));
  EXPECT_EQ(f->out.result.ResultData, H("2a"));
  // Out of gas on the STOP right after a successful CALL: the run's result
  // is the call's data. The child takes all 9 left and leaves 1.
  auto g = Top(Caller(0xF1), CallerGas(0xF1) + 8 - 1);
  g->Run();
  EXPECT_EQ(g->Err(), "out of gas");
  EXPECT_EQ(g->out.result.GasLeft, 0u);
  EXPECT_EQ(g->out.result.ResultData, H("2a"));
  EXPECT_EQ(g->StackTopFirst(), (std::vector<std::string>{"1"}));
}

TEST(L2FrameTest, BadFrameReference) {
  instructions::ClosureParam p;
  p.OpCode = opcodes::CALL;
  instructions::ClosureResult r;
  EVM::closure(p, r);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, ErrInvalidEVMInstance);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::vm
