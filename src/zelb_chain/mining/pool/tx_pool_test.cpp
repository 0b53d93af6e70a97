#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <set>
#include <thread>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/fake_mono_clock.h"
#include "utils/testing/heap_in_use.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/ledger_only_steps.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/pool/tx_contract.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_nft.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining {
namespace pool_test {

namespace cfg = zelb_chain::config;
namespace limiter = zelb_chain::rpc::limiter;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using utils::testutil::TempDir;

// Keys unique to the process, so the process-wide duplicate cache never
// sees one test's transaction in another.
std::atomic<uint64_t> keySeq{1};

struct Key {
  std::string prk, puk;
  AddressCoin addr;
};

Key NewKey() {
  std::string seed(32, '\x5a');
  std::string n = utils::Uint64ToBytes(keySeq.fetch_add(1));
  std::copy(n.begin(), n.end(), seed.begin());
  auto k = keystore::v1::crypto::Ed25519FromSeed(seed);
  Key out;
  out.prk = k->private_key;
  out.puk = out.prk.substr(32);
  out.addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), out.puk);
  return out;
}

template <class T>
void Fill(T& tx, const Key& k, BigNonce nonce, uint64_t value, uint64_t gas, uint64_t lock, const AddressCoin& to) {
  Vin in;
  in.Puk = k.puk;
  in.Nonce = nonce;
  tx.Vin.push_back(std::move(in));
  tx.Vin_total = 1;
  Vout o;
  o.Address = to;
  o.Value = value;
  tx.Vout.push_back(std::move(o));
  tx.Vout_total = 1;
  tx.Gas = gas;
  tx.LockHeight = lock;
}

template <class T>
std::shared_ptr<T> Signed(std::shared_ptr<T> tx, const Key& k) {
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  tx->BuildHash();
  return tx;
}

AddressCoin Dest() {
  static const AddressCoin d = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, '\x33'));
  return d;
}

// An honest sender's payments that differ only in their nonce sign apart:
// the default lock height follows the nonce.
uint64_t LockOf(const BigNonce& nonce) { return 1'000'000 + static_cast<uint64_t>(nonce); }

std::shared_ptr<Tx_Pay> Pay(const Key& k, BigNonce nonce, uint64_t value = 10, uint64_t gas = 1000,
                            uint64_t lock = 0) {
  auto tx = std::make_shared<Tx_Pay>();
  Fill(*tx, k, nonce, value, gas, lock ? lock : LockOf(nonce), Dest());
  return Signed(tx, k);
}

std::shared_ptr<Tx_Pay> PayWithPayload(const Key& k, BigNonce nonce, size_t payload) {
  auto tx = std::make_shared<Tx_Pay>();
  Fill(*tx, k, nonce, 10, 1000, 1'000'000, Dest());
  tx->Payload.assign(payload, 'p');
  return Signed(tx, k);
}

// The held caps for one test; the built-in ones come back on every way out.
struct HeldCaps {
  HeldCaps(uint64_t perSender, uint64_t all, uint64_t bytes) {
    cfg::SettingsForTests().PoolHeldPerSender = perSender;
    cfg::SettingsForTests().PoolHeldMax = all;
    cfg::SettingsForTests().PoolHeldBytesMax = bytes;
  }
  ~HeldCaps() {
    cfg::SettingsForTests().PoolHeldPerSender = saved[0];
    cfg::SettingsForTests().PoolHeldMax = saved[1];
    cfg::SettingsForTests().PoolHeldBytesMax = saved[2];
  }
  HeldCaps(const HeldCaps&) = delete;
  HeldCaps& operator=(const HeldCaps&) = delete;
  const uint64_t saved[3] = {cfg::Settings().PoolHeldPerSender, cfg::Settings().PoolHeldMax, cfg::Settings().PoolHeldBytesMax};
};

// Floods log thousands of refusals: only what is above errors is written.
struct QuietLog {
  QuietLog() { rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelError - 1); }
  ~QuietLog() { rive2duraz::engine::Log().SetLevel(level); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
  const int level = rive2duraz::engine::Log().Level();
};

// Classes whose checks the tests steer.
class BindRefusedPay : public Tx_Pay {
 public:
  Status CheckAddressBind(const TxContext&) override { return std::unexpected(Error("bind refused")); }
};
class ProtoRefusedPay : public Tx_Pay {
 public:
  Result<std::string> Proto() override { return std::unexpected(Error("no record")); }
};

// A contract machine that answers from a script: per payload, the outcome;
// every run is recorded.
class ScriptedMachine : public ContractMachine {
 public:
  struct Call {
    std::string payload;
    uint64_t gasLimit, value;
    bool deploy, fresh;
    std::string txHash;
  };
  std::map<std::string, RunOutcome> script;
  RunOutcome fallback{.Result = {}, .Exec = {.ResultData = {}, .GasLeft = 0, .ExitOpCode = 0}, .Err = std::nullopt};
  uint64_t gasLeftBack = 0;  // GasLeft = gasLimit - used, used = gasLimit - gasLeftBack when set
  uint64_t used = 21'000;
  std::mutex mu;
  std::vector<Call> calls;
  int storages = 0;

  void SetStorage(VmRun& run, const std::vector<AddressCoin>&) override {
    std::lock_guard l(mu);
    ++storages;
    run.s = std::make_shared<int>(0);
  }
  RunOutcome Answer(std::string_view payload, uint64_t gasLimit, uint64_t value, bool deploy, bool fresh,
                    const VmRun& run) {
    std::lock_guard l(mu);
    calls.push_back({std::string(payload), gasLimit, value, deploy, fresh, run.txHash});
    auto it = script.find(std::string(payload));
    RunOutcome out = it == script.end() ? fallback : it->second;
    if (it == script.end()) out.Exec.GasLeft = gasLimit > used ? gasLimit - used : 0;
    return out;
  }
  RunOutcome Run(std::string_view payload, uint64_t gasLimit, uint64_t, uint64_t value, bool deploy,
                 VmRun& run) override {
    return Answer(payload, gasLimit, value, deploy, false, run);
  }
  RunOutcome RunFresh(VmRun& run, std::string_view payload, uint64_t gasLimit, uint64_t, uint64_t value,
                      bool deploy) override {
    return Answer(payload, gasLimit, value, deploy, true, run);
  }
  bool IsRewardContract(const AddressCoin& a) override { return mining::IsRewardContract(a); }
  VotePayload UnpackPayloadV1(std::string_view p) override { return Vote(p); }
  VotePayload UnpackPayloadForCheck(std::string_view p) override { return Vote(p); }
  // "vote:<kind>:<add 0/1>:<amount>"
  static VotePayload Vote(std::string_view p) {
    VotePayload v;
    if (p.size() < 10 || p.substr(0, 5) != "vote:") return v;
    v.Kind = static_cast<uint64_t>(p[5] - '0');
    v.Add = p[7] == '1';
    v.Amount = std::stoull(std::string(p.substr(9)));
    return v;
  }
  uint64_t lightVote = 0;
  std::vector<Light> GetLightList(const std::vector<AddressCoin>& a) override {
    Light l;
    if (!a.empty()) l.Addr = a[0];
    l.Vote = lightVote;
    return {l};
  }
};

std::shared_ptr<Tx_Contract> Contract(const Key& k, BigNonce nonce, std::string payload, std::string action = "call",
                                      uint64_t gas = 100'000, uint64_t price = 1, uint64_t value = 0,
                                      AddressCoin to = Dest()) {
  auto tx = std::make_shared<Tx_Contract>();
  Fill(*tx, k, nonce, value, gas, LockOf(nonce), to);
  tx->Payload = std::move(payload);
  tx->Action = std::move(action);
  tx->GasPrice = price;
  return Signed(tx, k);
}

// An ABI-encoded Error(string) revert payload.
std::string RevertData(std::string_view reason) {
  std::string d = utils::HexDecode("08c379a0").value();
  std::string w(32, '\0');
  w[31] = 0x20;
  d += w;
  std::string len(32, '\0');
  len[31] = static_cast<char>(reason.size());
  d += len;
  std::string body(reason);
  body.resize(32, '\0');
  d += body;
  return d;
}

class Pool : public ::testing::Test {
 public:
  void SetUp() override {
    db::Init();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    ledger_.Chain().Stores = Stores();
    // A bucket that never refills: token counts are exact.
    std::map<std::string, cfg::LimitConf> conf{{"default", {0, kBurst}}};
    lim_ = std::make_shared<limiter::ReqLimiter>(
        conf, [] { return std::chrono::steady_clock::time_point(); });
    limiter::SetRpcReqLimiter(lim_);
    SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
    machine_ = std::make_shared<ScriptedMachine>();
    rules_.Machine = machine_.get();
    rules_.Stores = Stores();
    InstallContractServices(services_);
    NewPool();
  }
  // An empty pool over the fixture's ledger, heights and gate.
  void NewPool() {
    pool_.reset();
    PoolChain chain;
    chain.View.Stores = Stores();
    chain.View.Ledger = &ledger_;
    chain.View.CurrentBlock = [this] { return height_.load(); };
    chain.HighestBlock = [this] { return highest_.load(); };
    chain.FreeGasDeposit = [this](const AddressCoin& a) -> std::optional<DepositFreeGasItem> {
      auto it = freeGas_.find(a.Bytes());
      if (it == freeGas_.end()) return std::nullopt;
      return it->second;
    };
    chain.Gate = &gate_;
    chain.Tx = &rules_;
    pool_ = std::make_unique<TransactionManager>(std::move(chain));
  }
  // A limiter that refills at `limit` tokens a second of a clock the test
  // steps (clock_, in nanoseconds).
  void SteppedLimiter(uint64_t limit, uint64_t burst) {
    clock_ = 0;
    std::map<std::string, cfg::LimitConf> conf{{"default", {limit, burst}}};
    lim_ = std::make_shared<limiter::ReqLimiter>(
        conf, [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_.load())); });
    limiter::SetRpcReqLimiter(lim_);
  }
  void TearDown() override {
    pool_.reset();
    services_ = TxServices{};
    SetMemInfoReader({});
    limiter::SetRpcReqLimiter(nullptr);
    cfg::SettingsForTests().DisableLightTx = false;
    cfg::SettingsForTests().DisableCommunityTx = false;
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
  }
  void Balance(const AddressCoin& a, uint64_t v) { ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), v)); }
  void StoredNonce(const AddressCoin& a, uint64_t n) { ASSERT_TRUE(db::SetAddrNonce(db::ProcessStores(), a.Bytes(), n)); }
  uint64_t Surplus() { return lim_->Surplus(limiter_handletx); }
  bool Locked(const AddressCoin& a) { return ledger_.HasLockList(a); }
  bool Cached(TxItr& tx) { return pool_->Duplicates().Exists(UnpackedTransaction::CacheKey(tx)); }
  bool Pending(TxItr& tx) { return pool_->GetUnpackedTransaction().ExistTxByAddrTxid(tx); }
  // Admits a transaction its builder has locked, as builders do.
  Status Offer(const TxItrPtr& tx) {
    ledger_.AddLockTx(tx);
    return pool_->AddTx(tx);
  }

  static constexpr uint64_t kBurst = 10'000'000;
  TempDir dir_{"chain_pool"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  db::Stores Stores() const { return {main_.get(), state_.get()}; }
  std::shared_ptr<limiter::ReqLimiter> lim_;
  std::shared_ptr<ScriptedMachine> machine_;
  BalanceManager ledger_{LedgerOnly()};
  TxCheck gate_;
  std::atomic<uint64_t> height_{0}, highest_{0};
  std::atomic<int64_t> clock_{0};
  std::map<std::string, DepositFreeGasItem> freeGas_;
  // The pool's chain context: its hooks and its contract machine.
  TxServices services_;
  TxContext rules_{.Services = &services_};
  std::unique_ptr<TransactionManager> pool_;
};

// ---- admission

TEST_F(Pool, AdmissionRefusalsTheirTextsLogsTokensAndLocks) {
  struct Case {
    const char* name;
    std::function<TxItrPtr(Pool&, const Key&)> make;
    std::function<void(Pool&)> before;
    std::string want;     // returned text, empty: admitted
    std::string log;      // the Error line
    int64_t tokens;       // tokens held afterwards
    bool lockKept;
  };
  auto plain = [](Pool&, const Key& k) -> TxItrPtr { return Pay(k, 1); };
  const std::vector<Case> cases = {
      {"admitted", plain, {}, "", "", 1000, true},
      {"class 1", [](Pool&, const Key& k) -> TxItrPtr {
         auto tx = Pay(k, 1);
         tx->Type = cfg::Wallet_tx_type_mining;
         tx->BuildHash();
         return tx;
       }, {}, "tx type error", "AddTx:{}, tx type error", 0, false},
      {"disabled light vote", [](Pool&, const Key& k) -> TxItrPtr {
         auto tx = std::make_shared<Tx_vote_in>();
         Fill(*tx, k, 1, 10, 1000, 1'000'000, Dest());
         tx->VoteType = 2;
         tx->BuildHash();
         return tx;
       }, [](Pool&) { cfg::SettingsForTests().DisableLightTx = true; }, "DisableTx", "TransactionManager Disable AddTx:{} ", 0, false},
      {"out of memory", plain, [](Pool&) {
         SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 99 kB\n"); });
       }, "out of memory", "AddTx:{}, CheckOutOfMemory: 90", 0, false},
      {"failing pre-execution", [](Pool& p, const Key& k) -> TxItrPtr {
         p.machine_->script["bad"] = RunOutcome{{}, {RevertData("no"), 0, kOpRevert}, std::nullopt};
         return Contract(k, 1, "bad");
       }, {}, "check gas used: 预执行合约失败,退出码:REVERT,失败原因:no", "check GasUsed Error: 预执行合约失败", 0, false},
      {"limiter empty", plain, [](Pool& p) { p.lim_->AllowN(limiter_handletx, kBurst - 999); },
       "tx limited", "AddTx:{}, 当前限流器 使用：9999001 剩余：999 交易gasUsed:1000", kBurst - 999, false},
      {"bad signature", [](Pool&, const Key& k) -> TxItrPtr {
         auto tx = Pay(k, 1);
         tx->Vin[0].Sign[0] ^= 1;
         return tx;
       }, {}, "sign: Signature error", "Failed to verify transaction signature Signature error", 0, false},
      {"outputs whose sum with the gas wraps", [](Pool&, const Key& k) -> TxItrPtr {
         // 62 * 297,528,130,221,121,801 + 1,000 is 2^64 + 1,046.
         auto tx = std::make_shared<Tx_Pay>();
         Fill(*tx, k, 1, 297'528'130'221'121'801ULL, 1000, 1'000'000, Dest());
         tx->Vout.resize(62, tx->Vout[0]);
         tx->Vout_total = 62;
         return Signed(tx, k);
       }, {}, "sign: params fail", "Failed to verify transaction signature params fail", 0, false},
      {"frozen address", plain, [](Pool& p) { p.services_.CheckAddressFrozenStatus = [](const AddressCoin&) { return true; }; },
       "address is frozen", "AddTx:{}, address is frozen", 0, false},
      {"bind refused", [](Pool&, const Key& k) -> TxItrPtr {
         auto tx = std::make_shared<BindRefusedPay>();
         Fill(*tx, k, 1, 10, 1000, 1'000'000, Dest());
         return Signed(tx, k);
       }, {}, "bind refused", "AddTx:{}, CheckAddressBind", 0, false},
      {"no record", [](Pool&, const Key& k) -> TxItrPtr {
         auto tx = std::make_shared<ProtoRefusedPay>();
         Fill(*tx, k, 1, 10, 1000, 1'000'000, Dest());
         return Signed(tx, k);
       }, {}, "proto: no record", "AddTx:{}, tx proto fail:no record", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Key k = NewKey();
    Balance(k.addr, 1'000'000);
    if (c.before) c.before(*this);
    auto tx = c.make(*this, k);
    const uint64_t before = Surplus();
    LogCapture logs;
    auto r = Offer(tx);
    const std::string id = utils::HexEncode(tx->GetHash());
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(Cached(*tx));
      EXPECT_EQ(logs.Count("failed"), 0);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_FALSE(Cached(*tx));
      std::string line = c.log;
      if (auto p = line.find("{}"); p != std::string::npos) line.replace(p, 2, id);
      EXPECT_EQ(logs.Count(line), 1) << logs.Text();
      EXPECT_EQ(logs.Count("TransactionManager AddTx:" + id + " failed"), 1);
    }
    EXPECT_EQ(static_cast<int64_t>(kBurst - Surplus()), c.tokens) << before;
    EXPECT_EQ(Locked(k.addr), c.lockKept);
    pool_->WaitChecked();
  }
}

TEST_F(Pool, DuplicatesAreRefusedWithoutTouchingTheOriginal) {
  Key k = NewKey();
  Balance(k.addr, 1'000'000);
  // Pending for its sender: "check tx existed".
  auto a = Pay(k, 1);
  ASSERT_TRUE(Offer(a));
  pool_->WaitChecked();
  ASSERT_TRUE(Pending(*a));
  LogCapture logs;
  auto again = pool_->AddTx(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrCheckTxExisted);
  EXPECT_EQ(logs.Count("TxCheckCond.WaitCheck,check cache is exist 52"), 1);
  EXPECT_EQ(kBurst - Surplus(), 1000u);  // the second offer's tokens came back
  EXPECT_TRUE(Locked(k.addr));          // the original's lock stays
  // Held for a nonce gap (cached, not pending): "cache tx existed".
  auto gap = Pay(k, 5);
  ASSERT_TRUE(Offer(gap));
  pool_->WaitChecked();
  ASSERT_TRUE(pool_->Held(gap->GetHash()));
  auto twice = pool_->AddTx(gap);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), kErrCacheTxExisted);
  EXPECT_EQ(logs.Count("TxCheckCond.WaitCheck,check cache is exist 65"), 1);
  EXPECT_EQ(kBurst - Surplus(), 2000u);
  EXPECT_TRUE(Cached(*gap));
  EXPECT_TRUE(Locked(k.addr));
}

TEST_F(Pool, LimiterTokensByClass) {
  Key k = NewKey();
  auto reward = std::make_shared<Tx_reward>();
  reward->GasUsed = 5000;
  EXPECT_TRUE(AddTxLimit(*reward));
  EXPECT_EQ(Surplus(), kBurst);
  DelTxLimit(*reward);
  EXPECT_EQ(Surplus(), kBurst);
  struct Case {
    TxItrPtr tx;
    uint64_t want;
  };
  auto deposit = std::make_shared<Tx_deposit_in>();
  auto out = std::make_shared<Tx_deposit_out>();
  auto contract = std::make_shared<Tx_Contract>();
  auto pay = std::make_shared<Tx_Pay>();
  for (auto& c : std::vector<Case>{{deposit, 21'000}, {out, 21'000}, {contract, 21'000}, {pay, 1000}}) {
    c.tx->SetGasUsed(1000);
    ASSERT_TRUE(AddTxLimit(*c.tx));
    EXPECT_EQ(kBurst - Surplus(), c.want) << c.tx->Class();
    DelTxLimit(*c.tx);
    EXPECT_EQ(Surplus(), kBurst);
  }
  // Without a limiter nothing is admitted.
  limiter::SetRpcReqLimiter(std::make_shared<limiter::ReqLimiter>());
  pay->SetGasUsed(1);
  EXPECT_FALSE(AddTxLimit(*pay));
}

TEST_F(Pool, EnabledVoteKinds) {
  struct Case {
    bool community, light;
    uint64_t cls;
    uint16_t type;
    bool want;
  };
  const Case cases[] = {
      {false, false, 7, 1, true}, {false, false, 7, 2, true}, {false, false, 8, 3, true},
      {true, false, 7, 1, false}, {true, false, 8, 1, false}, {true, false, 7, 2, true},
      {false, true, 7, 2, false}, {false, true, 8, 3, false}, {false, true, 7, 1, true},
      {false, true, 4, 2, true},
  };
  for (const auto& c : cases) {
    cfg::SettingsForTests().DisableCommunityTx = c.community;
    cfg::SettingsForTests().DisableLightTx = c.light;
    TxItrPtr tx;
    if (c.cls == 7) {
      auto v = std::make_shared<Tx_vote_in>();
      v->VoteType = c.type;
      tx = v;
    } else if (c.cls == 8) {
      auto v = std::make_shared<Tx_vote_out>();
      v->VoteType = c.type;
      tx = v;
    } else {
      tx = std::make_shared<Tx_Pay>();
    }
    EXPECT_EQ(pool_->CheckEnableAddTx(*tx), c.want) << c.community << c.light << c.cls << c.type;
  }
}

TEST_F(Pool, StagingWithAFullSignalStillStages) {
  Key k = NewKey();
  EXPECT_TRUE(pool_->AddTxSignal(Pay(k, 1)));
  EXPECT_TRUE(pool_->AddTxSignal(Pay(k, 2)));
  EXPECT_TRUE(pool_->AddTxSignal(Pay(k, 3)));
  pool_->WaitChecked();
  EXPECT_EQ(pool_->StagedCount(), 0u);
  pool_->AddTxs({});
}

// ---- nonce order and the checking step

TEST_F(Pool, NonceOrder) {
  Key k = NewKey();
  StoredNonce(k.addr, 5);
  struct Case {
    uint64_t nonce;
    std::optional<bool> want;  // none: refused
    const char* text;
  };
  const Case cases[] = {{6, true, ""},    {7, false, ""}, {69, false, ""}, {70, std::nullopt, "tx count limited"},
                        {5, std::nullopt, "nonce too small"}, {1, std::nullopt, "nonce too small"}};
  for (const auto& c : cases) {
    auto r = pool_->CheckNonce(Pay(k, c.nonce));
    if (c.want) {
      ASSERT_TRUE(r) << c.nonce;
      EXPECT_EQ(*r, *c.want) << c.nonce;
    } else {
      ASSERT_FALSE(r) << c.nonce;
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  // A sender that never sent passes with nonce 1 only.
  Key fresh = NewKey();
  EXPECT_TRUE(*pool_->CheckNonce(Pay(fresh, 1)));
  EXPECT_FALSE(*pool_->CheckNonce(Pay(fresh, 2)));
  // 64 pending: refused even with the next nonce, and the lock released.
  auto& table = pool_->GetUnpackedTransaction();
  for (uint64_t n = 6; n < 70; ++n) ASSERT_TRUE(table.AddTx(MakeTransactionRatio(Pay(k, n))));
  StoredNonce(k.addr, 10);
  auto next = Pay(k, 70);
  ledger_.AddLockTx(next);
  LogCapture logs;
  auto r = pool_->CheckNonce(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrUnpackedTooMore);
  EXPECT_EQ(logs.Text().find("CheckNonce"), std::string::npos);
  EXPECT_FALSE(Locked(k.addr));
}

TEST_F(Pool, HeldTransactionFollowsOnceTheGapCloses) {
  Key k = NewKey();
  Balance(k.addr, 1'000'000);
  StoredNonce(k.addr, 5);
  auto seven = Pay(k, 7);
  ASSERT_TRUE(Offer(seven));
  pool_->WaitChecked();
  EXPECT_TRUE(pool_->Held(seven->GetHash()));
  EXPECT_FALSE(Pending(*seven));
  auto six = Pay(k, 6);
  ASSERT_TRUE(Offer(six));
  pool_->WaitChecked();
  EXPECT_TRUE(Pending(*six));
  EXPECT_TRUE(Pending(*seven));
  EXPECT_EQ(pool_->HeldCount(), 0u);
  EXPECT_TRUE(pool_->CheckedTx(seven->GetHash()));
  EXPECT_EQ(pool_->GetUnpackedTransaction().FindAddrNonce(k.addr), 7);
}

// A record whose nonce leaves a gap is held only while its sender's balance
// covers it with what the sender already has pending and held, and only
// within the caps per sender, in all and in bytes, however many offers a
// refilling limiter lets in; a body no block could carry is refused at
// admission and leaves its sender free. Each row offers its transactions
// spread over 20 stepped seconds into an empty pool.
TEST_F(Pool, HeldRecordsAreBounded) {
  constexpr uint64_t kByteCap = 48 * 1024;
  HeldCaps caps(4, 40, kByteCap);
  QuietLog quiet;
  constexpr uint64_t kRich = 1'000'000'000;
  struct Case {
    const char* name;
    int senders, each;  // offers per sender, nonces from `from` up
    uint64_t from;      // stored nonces are 0: from 2 on a nonce leaves a gap
    uint64_t balance;   // of each sender
    size_t payload;     // bytes of each offer's payload
    size_t wantHeld;
    const Error* refused;  // each offer's refusal at admission; none: admitted
  };
  const Case cases[] = {
      {"unfunded keys, a gap each", 3000, 1, 2, 0, 0, 0, nullptr},
      {"one funded sender's gaps stop at the cap per sender", 1, 12, 2, kRich, 0, 4, nullptr},
      {"funded senders stop at the cap in all", 20, 3, 2, kRich, 0, 40, nullptr},
      {"large gaps stop at the cap in bytes", 8, 1, 2, kRich, 16'000, 3, nullptr},
      {"a balance covering two gaps of its sender holds two", 1, 3, 2, 2 * 1010, 0, 2, nullptr},
      {"a lone body larger than a block", 1, 1, 1, kRich, 3 << 20, 0, &kErrTxTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewPool();
    // A tenth of the built-in limits: 800 pays at once, 160 more a second.
    SteppedLimiter(cfg::Settings().HandleTxTokens / 50, cfg::Settings().HandleTxTokens / 10);
    std::vector<Key> senders;
    for (int i = 0; i < c.senders; ++i) {
      senders.push_back(NewKey());
      if (c.balance) Balance(senders.back().addr, c.balance);
    }
    const size_t total = static_cast<size_t>(c.senders) * c.each;
    const size_t perStep = (total + 19) / 20;
    const size_t before = utils::testutil::HeapInUse();
    size_t offered = 0, refused = 0;
    for (int n = 0; n < c.each; ++n) {
      for (const Key& k : senders) {
        auto tx = c.payload ? PayWithPayload(k, c.from + n, c.payload) : Pay(k, c.from + n);
        auto st = Offer(tx);
        if (!st) {
          ++refused;
          if (c.refused) EXPECT_EQ(st.error(), *c.refused);
        }
        if (++offered % perStep == 0) clock_ += 1'000'000'000;
      }
    }
    pool_->WaitChecked();
    if (c.refused) EXPECT_EQ(refused, total);
    EXPECT_EQ(pool_->HeldCount(), c.wantHeld);
    EXPECT_LE(pool_->HeldBytes(), kByteCap);
    // What the pool keeps is what it holds: no trace of what it refused.
    const size_t kept = utils::testutil::HeapInUse() - std::min(before, utils::testutil::HeapInUse());
    EXPECT_LE(kept, (1u << 20) + c.wantHeld * (16 * 1024 + 3 * c.payload)) << kept;
    // A refused or unfunded record keeps no balance lock.
    size_t locked = 0;
    for (const Key& k : senders) locked += Locked(k.addr);
    EXPECT_EQ(locked, c.balance ? std::min<size_t>(c.senders, c.wantHeld) : 0);
    // The sender of a refused body sends its next transaction as if the body
    // had never come.
    if (c.refused) {
      auto next = Pay(senders[0], c.from);
      ASSERT_TRUE(Offer(next));
      pool_->WaitChecked();
      EXPECT_TRUE(Pending(*next));
    }
  }
}

// A flood on a stepped clock, offered from several threads: gaps and next
// nonces from unfunded keys, bodies no block could carry (unsigned: they
// are refused before the signature is read), and funded senders opening
// gaps; among them honest senders pay in order from one thread. The pool
// keeps no more than its caps and little besides, and every honest
// payment is admitted and packed. ZELB_POOL_FLOOD_OFFERS sets the flood's
// size (default 5,000; the full run is 50,000).
TEST_F(Pool, AFloodStaysWithinTheCapsAndHonestPaymentsPass) {
  size_t offers = 5'000;
  if (const char* n = std::getenv("ZELB_POOL_FLOOD_OFFERS")) offers = std::stoul(n);
  constexpr uint64_t kHeldMax = 100, kHeldBytes = 256 * 1024;
  HeldCaps caps(4, kHeldMax, kHeldBytes);
  QuietLog quiet;
  SteppedLimiter(cfg::Settings().HandleTxTokens / 5, cfg::Settings().HandleTxTokens);
  std::vector<Key> unfunded(500), funded(64), honest(20);
  for (auto& k : unfunded) k = NewKey();
  for (auto* ks : {&funded, &honest}) {
    for (auto& k : *ks) {
      k = NewKey();
      Balance(k.addr, 1'000'000'000);
    }
  }
  constexpr int kHonestEach = 3;
  std::vector<TxItrPtr> honestTxs;
  for (int n = 1; n <= kHonestEach; ++n) {
    for (const Key& k : honest) honestTxs.push_back(Pay(k, n));
  }
  const size_t before = utils::testutil::HeapInUse();
  constexpr size_t kThreads = 4;
  const size_t perStep = std::max<size_t>(1, offers / 20);
  std::atomic<size_t> done{0};
  std::atomic<size_t> honestRefused{0}, oversizeAdmitted{0};
  auto offer = [&](size_t i) {
    TxItrPtr tx;
    if (i % 100 == 0) {
      auto big = std::make_shared<Tx_Pay>();
      Fill(*big, unfunded[i % unfunded.size()], 1, 10, 1000, 1'000'000, Dest());
      big->Payload.assign(cfg::Block_size_max + 1, 'b');
      big->Vin[0].Sign = std::string(64, '\x01');
      big->BuildHash();
      tx = big;
    } else if (i % 100 < 10) {
      tx = Pay(funded[i % funded.size()], 2 + i / funded.size() % 60);
    } else {
      // Nonce 1 (nothing to pay with) or a gap of up to 63.
      tx = Pay(unfunded[i % unfunded.size()], 1 + i / unfunded.size() % 64);
    }
    auto st = Offer(tx);
    if (st && i % 100 == 0) ++oversizeAdmitted;
    if (done.fetch_add(1) % perStep == perStep - 1) clock_ += 1'000'000'000;
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      size_t nextHonest = 0;
      for (size_t i = t; i < offers; i += kThreads) {
        offer(i);
        // The honest payments spread over the flood, in order.
        if (t == 0 && nextHonest < honestTxs.size() && i * honestTxs.size() >= nextHonest * offers) {
          if (!Offer(honestTxs[nextHonest++])) ++honestRefused;
        }
      }
      while (t == 0 && nextHonest < honestTxs.size()) {
        if (!Offer(honestTxs[nextHonest++])) ++honestRefused;
      }
    });
  }
  for (auto& th : threads) th.join();
  pool_->WaitChecked();
  EXPECT_EQ(honestRefused.load(), 0u);
  EXPECT_EQ(oversizeAdmitted.load(), 0u);
  EXPECT_LE(pool_->HeldCount(), kHeldMax);
  EXPECT_LE(pool_->HeldBytes(), kHeldBytes);
  // Besides the held records, the honest payments are all it keeps.
  const size_t kept = utils::testutil::HeapInUse() - std::min(before, utils::testutil::HeapInUse());
  EXPECT_LE(kept, (1u << 20) + (kHeldMax + honestTxs.size()) * 16 * 1024) << kept;
  auto packed = pool_->Package(nullptr, 10, {}, 0);
  std::set<std::string> ids(packed.ids.begin(), packed.ids.end());
  size_t honestPacked = 0;
  for (const auto& tx : honestTxs) honestPacked += ids.contains(tx->GetHash());
  EXPECT_EQ(honestPacked, honestTxs.size());
}

// A gap record of a sender that never signs: staged past admission, it
// costs the checking step what a signed one does.
std::shared_ptr<Tx_Pay> UnsignedGap(uint64_t n) {
  Key k;
  k.puk = std::string(32, '\x6b');
  const std::string b = utils::Uint64ToBytes(keySeq.fetch_add(1) + (n << 32));
  std::copy(b.begin(), b.end(), k.puk.begin());
  auto tx = std::make_shared<Tx_Pay>();
  Fill(*tx, k, 2, 10, 1000, 1'000'000, Dest());
  tx->BuildHash();
  return tx;
}

// The checking step's work for what arrives does not grow with what is
// held: one admission beside thousands of funded held senders looks at
// none of them again and reads the store as often as beside none.
TEST_F(Pool, CheckingCostsWhatArrivedNotWhatIsHeld) {
  QuietLog quiet;
  struct Case {
    const char* name;
    int held;  // senders with one gap record each
  };
  const Case cases[] = {{"nothing held", 0}, {"2,000 held senders", 2000}, {"9,000 held senders", 9000}};
  std::optional<TransactionManager::CheckWork> empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewPool();
    std::vector<TxItrPtr> gaps;
    std::vector<std::pair<std::string_view, uint64_t>> balances;
    for (int i = 0; i < c.held; ++i) {
      gaps.push_back(UnsignedGap(i));
      balances.emplace_back(gaps.back()->GetVin()[0].GetPukToAddr().Bytes(), 1'000'000);
    }
    ASSERT_TRUE(db::SetNotSpendBalanceList(db::ProcessStores(), balances));
    for (const auto& g : gaps) pool_->AddTxSignal(g);
    pool_->WaitChecked();
    ASSERT_EQ(pool_->HeldCount(), static_cast<size_t>(c.held));
    Key k = NewKey();
    Balance(k.addr, 1'000'000);
    auto tx = Pay(k, 1);
    const auto before = pool_->Work();
    ASSERT_TRUE(Offer(tx));
    pool_->WaitChecked();
    const auto work = pool_->Work() - before;
    EXPECT_TRUE(Pending(*tx));
    if (!empty) empty = work;
    EXPECT_EQ(work.sendersRetried, 0u);
    EXPECT_LE(work.storeReads, 2 * empty->storeReads);
    EXPECT_GT(work.storeReads, 0u);
  }
}

// A removal (a counted block's transactions, which move their senders'
// stored nonces) has the held records of exactly its senders looked at
// again: a record whose gap it closed follows, another sender's stays.
TEST_F(Pool, ARemovalRetriesTheHeldRecordsOfItsSendersOnly) {
  Key k = NewKey(), other = NewKey();
  for (const Key* x : {&k, &other}) Balance(x->addr, 1'000'000);
  auto two = Pay(k, 2), otherTwo = Pay(other, 2);
  ASSERT_TRUE(Offer(two));
  ASSERT_TRUE(Offer(otherTwo));
  pool_->WaitChecked();
  ASSERT_TRUE(pool_->Held(two->GetHash()) && pool_->Held(otherTwo->GetHash()));
  const auto before = pool_->Work();
  // The block's nonce 1 of k was never in this pool.
  StoredNonce(k.addr, 1);
  pool_->DelTx({Pay(k, 1)});
  ASSERT_TRUE(Eventually([&] { return Pending(*two); }));
  EXPECT_TRUE(pool_->Held(otherTwo->GetHash()));
  EXPECT_EQ((pool_->Work() - before).sendersRetried, 1u);
}

TEST_F(Pool, CheckingStepRefusalsReleaseEverything) {
  Key poor = NewKey();
  Balance(poor.addr, 1009);  // spend of a pay is value 10 + gas 1000
  auto tx = Pay(poor, 1);
  LogCapture logs;
  ASSERT_TRUE(Offer(tx));
  pool_->WaitChecked();
  EXPECT_FALSE(Pending(*tx));
  EXPECT_FALSE(Cached(*tx));
  EXPECT_FALSE(Locked(poor.addr));
  EXPECT_EQ(Surplus(), kBurst);
  EXPECT_EQ(logs.Count("余额不足:" + utils::HexEncode(tx->GetHash()) + " " + poor.addr.B58String() + " 1009<0+1010"), 1);
  // Exactly enough passes.
  Key even = NewKey();
  Balance(even.addr, 1010);
  auto ok = Pay(even, 1);
  ASSERT_TRUE(Offer(ok));
  pool_->WaitChecked();
  EXPECT_TRUE(Pending(*ok));
  // A flagged oversized balance leaves the pool.
  Key big = NewKey();
  Balance(big.addr, 1'000'000);
  ASSERT_TRUE(state_->Set(std::string(cfg::DBKEY_addr_value_big) + big.addr.Bytes(), ""));
  auto flagged = Pay(big, 1);
  ASSERT_TRUE(Offer(flagged));
  pool_->WaitChecked();
  EXPECT_FALSE(Pending(*flagged));
  EXPECT_FALSE(Cached(*flagged));
  EXPECT_FALSE(Locked(big.addr));
  // A fee that would wrap what the sender has pending is not covered.
  Key wrap = NewKey();
  Balance(wrap.addr, 1'000'000);
  auto first = Pay(wrap, 1);
  ASSERT_TRUE(Offer(first));
  pool_->WaitChecked();
  ASSERT_TRUE(Pending(*first));
  auto mint = std::make_shared<Tx_nft>();
  mint->Vin.emplace_back().Puk = wrap.puk;
  mint->Vin[0].Nonce = 2;
  mint->Vin_total = 1;
  mint->Gas = UINT64_MAX - 1000;  // with the pending 1,010: 2^64 + 9
  mint->LockHeight = 1'000'000;
  // Gas past what one balance change charges: its own check refuses it.
  EXPECT_FALSE(Offer(Signed(mint, wrap)));
  pool_->WaitChecked();
  EXPECT_FALSE(Pending(*mint));
  EXPECT_TRUE(Pending(*first));
}

TEST_F(Pool, NftOwnership) {
  Key k = NewKey();
  auto check = [&](TxItrPtr tx) {
    tx->GetVin().push_back(Vin());
    tx->GetVin()[0].Puk = k.puk;
    return pool_->CheckNFT(MakeTransactionRatio(tx));
  };
  auto mint = std::make_shared<Tx_nft>();
  EXPECT_TRUE(check(mint));  // a new NFT needs no lookup
  auto own = std::make_shared<Tx_nft>();
  own->NFT_ID = "nft-1";
  EXPECT_EQ(check(own).error(), cfg::ERROR_tx_nft_not_our_own);
  ASSERT_TRUE(db::AddNFTOwner(db::ProcessStores(), "nft-1", k.addr.Bytes()));
  own = std::make_shared<Tx_nft>();
  own->NFT_ID = "nft-1";
  EXPECT_TRUE(check(own));
  auto destroy = std::make_shared<Tx_nft_destroy>();
  destroy->NFT_ID = "nft-1";
  EXPECT_TRUE(check(destroy));
  auto swap = std::make_shared<Tx_nft_exchange>();
  swap->NFT_ID_Sponsor = "nft-1";
  swap->NFT_ID_Recipient = "nft-2";
  swap->NFT_Recipient_addr = Dest();
  EXPECT_EQ(check(swap).error(), cfg::ERROR_tx_nft_not_our_own);
  ASSERT_TRUE(db::AddNFTOwner(db::ProcessStores(), "nft-2", Dest().Bytes()));
  swap = std::make_shared<Tx_nft_exchange>();
  swap->NFT_ID_Sponsor = "nft-1";
  swap->NFT_ID_Recipient = "nft-2";
  swap->NFT_Recipient_addr = Dest();
  EXPECT_TRUE(check(swap));
}

TEST_F(Pool, RemovalAndExpiry) {
  Key k = NewKey();
  Balance(k.addr, 1'000'000);
  auto a = Pay(k, 1, 10, 1000, 100);
  auto b = Pay(k, 2, 10, 1000, 101);
  auto held = Pay(k, 9, 11, 1000, 100);  // signs apart from a
  for (auto& t : {a, b, held}) ASSERT_TRUE(Offer(t));
  pool_->WaitChecked();
  ASSERT_TRUE(Pending(*a) && Pending(*b) && pool_->Held(held->GetHash()));
  EXPECT_EQ(kBurst - Surplus(), 3000u);
  // No block known: nothing expires.
  pool_->CleanIxOvertime(100);
  EXPECT_TRUE(Pending(*a));
  highest_ = 5;
  pool_->CleanIxOvertime(100);
  EXPECT_FALSE(Pending(*a));
  EXPECT_TRUE(Pending(*b));
  EXPECT_FALSE(pool_->Held(held->GetHash()));
  EXPECT_FALSE(Cached(*a));
  EXPECT_EQ(kBurst - Surplus(), 1000u);
  EXPECT_TRUE(Locked(k.addr));  // expiry leaves balance locks to the ledger
  // DelTx of a transaction not pending still drops its marker and lock.
  std::string marker = std::string(cfg::DB_PRE_Tx_Not_Import) + b->GetHash();
  ASSERT_TRUE(main_->Set(marker, ""));
  auto stranger = Pay(NewKey(), 1);
  ledger_.AddLockTx(stranger);
  pool_->DelTx({b, stranger});
  EXPECT_FALSE(Pending(*b));
  EXPECT_EQ(Surplus(), kBurst);
  EXPECT_EQ(*main_->Exists(marker), 0);
  EXPECT_FALSE(Locked(stranger->GetVin()[0].GetPukToAddr()));
  EXPECT_EQ(pool_->GetUnpackedTransaction().FindAddrSpend(k.addr), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(pool_->GetUnpackedTransaction().FindAddrNonce(k.addr), 0);
}

TEST_F(Pool, RemovalOfABlocksListGivesBackEachListedTransactionOnce) {
  Key k = NewKey(), o = NewKey(), h = NewKey();
  for (const Key* x : {&k, &o, &h}) Balance(x->addr, 1'000'000);
  auto k1 = Pay(k, 1), k2 = Pay(k, 2), k3 = Pay(k, 3);
  auto o1 = Pay(o, 1);
  auto h1 = Pay(h, 1), hHeld = Pay(h, 5);
  for (auto& t : {k1, k2, k3, o1, h1, hHeld}) ASSERT_TRUE(Offer(t));
  pool_->WaitChecked();
  ASSERT_TRUE(Pending(*k1) && Pending(*k2) && Pending(*k3) && Pending(*o1) && Pending(*h1));
  ASSERT_TRUE(pool_->Held(hHeld->GetHash()));
  ASSERT_TRUE(pool_->CheckedTx(k1->GetHash()) && pool_->CheckedTx(k3->GetHash()));
  const uint64_t one = kBurst - Surplus();
  ASSERT_EQ(one % 6, 0u);
  std::vector<std::string> markers;
  for (auto& t : {k1, k2, o1, hHeld, k3}) {
    markers.push_back(std::string(cfg::DB_PRE_Tx_Not_Import) + t->GetHash());
    ASSERT_TRUE(main_->Set(markers.back(), ""));
  }
  // Listed twice, a null, one held, one never offered; k3, h1 stay.
  auto stranger = Pay(NewKey(), 1);
  pool_->DelTx({k2, nullptr, k1, o1, k2, hHeld, stranger});
  EXPECT_FALSE(Pending(*k1) || Pending(*k2) || Pending(*o1));
  EXPECT_TRUE(Pending(*k3) && Pending(*h1));
  EXPECT_FALSE(pool_->Held(hHeld->GetHash()));
  for (auto& t : {k1, k2, o1, hHeld}) EXPECT_FALSE(Cached(*t));
  EXPECT_TRUE(Cached(*k3) && Cached(*h1));
  EXPECT_EQ(kBurst - Surplus(), one / 6 * 2);
  EXPECT_FALSE(pool_->CheckedTx(k1->GetHash()) || pool_->CheckedTx(k2->GetHash()));
  EXPECT_TRUE(pool_->CheckedTx(k3->GetHash()));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(*main_->Exists(markers[i]), 0) << i;
  EXPECT_EQ(*main_->Exists(markers[4]), 1);
  auto g = pool_->GetUnpackedTransaction().Group(k.addr);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->TrsLen(), 1);
  EXPECT_EQ(g->GetTrs()[0].tx, k3);
  EXPECT_EQ(g->GetTotals().spend, g->GetTrs()[0].spend);
  EXPECT_EQ(pool_->GetUnpackedTransaction().Group(o.addr), nullptr);
  // Nothing is given back a second time.
  pool_->DelTx({k1, k2, o1});
  EXPECT_EQ(kBurst - Surplus(), one / 6 * 2);
}

TEST_F(Pool, ConcurrentAdmissionOutOfOrderEndsInNonceOrder) {
  constexpr int kSenders = 100, kEach = 10, kThreads = 16;
  std::vector<Key> keys;
  std::vector<TxItrPtr> txs;
  for (int s = 0; s < kSenders; ++s) {
    keys.push_back(NewKey());
    Balance(keys.back().addr, 1'000'000);
    for (int n = 1; n <= kEach; ++n) txs.push_back(Pay(keys.back(), n));
  }
  // Each thread offers every sender's transactions from the highest nonce
  // down, so most wait for a gap to close.
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int s = t; s < kSenders; s += kThreads) {
        for (int n = kEach - 1; n >= 0; --n) {
          if (!Offer(txs[s * kEach + n])) ++refused;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  pool_->WaitChecked();
  ASSERT_TRUE(Eventually([&] { return pool_->HeldCount() == 0; }));
  EXPECT_EQ(refused.load(), 0);
  for (int s = 0; s < kSenders; ++s) {
    auto g = pool_->GetUnpackedTransaction().Group(keys[s].addr);
    ASSERT_TRUE(g);
    auto trs = g->GetTrs();
    ASSERT_EQ(trs.size(), static_cast<size_t>(kEach));
    for (int n = 0; n < kEach; ++n) EXPECT_EQ(trs[n].tx->GetVin()[0].Nonce, n + 1);
    EXPECT_EQ(g->GetTotals().spend, 1010u * kEach);
  }
  EXPECT_EQ(kBurst - Surplus(), 1000u * kSenders * kEach);
}

// ---- the pending table

TEST(ChainPendingTable, LimitsPerSender) {
  BalanceManager ledger{LedgerOnly()};
  std::vector<std::string> limitBack;
  UnpackedTransaction t({.DelLockTx = [&](const TxItrPtr& tx) { ledger.DelLockTx(tx); },
                         .DelTxLimit = [&](const TxItrPtr& tx) { limitBack.push_back(tx->GetHash()); },
                         .DelCacheTxsAndLimit = {},
                         .CleanSwapOrderCache = {}});
  Key k = NewKey();
  for (uint64_t n = 1; n <= 63; ++n) ASSERT_TRUE(t.AddTx(MakeTransactionRatio(Pay(k, n))));
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(Pay(k, 64))));
  auto over = Pay(k, 65);
  ledger.AddLockTx(over);
  EXPECT_FALSE(t.AddTx(MakeTransactionRatio(over)));
  EXPECT_FALSE(ledger.HasLockList(k.addr));
  EXPECT_EQ(limitBack, std::vector<std::string>{over->GetHash()});
  EXPECT_EQ(t.Group(k.addr)->TrsLen(), 64);

  // Bytes: 2,000,000 pending takes 97,152 more, not 97,153.
  Key s = NewKey();
  auto sized = [&](uint64_t n, uint64_t size) {
    TransactionRatio r = MakeTransactionRatio(Pay(s, n));
    r.size = size;
    return r;
  };
  ASSERT_TRUE(t.AddTx(sized(1, 2'000'000)));
  EXPECT_FALSE(t.AddTx(sized(2, 97'153)));
  EXPECT_TRUE(t.AddTx(sized(3, 97'152)));
  EXPECT_FALSE(t.AddTx(sized(4, 1)));
}

TEST(ChainPendingTable, TotalsRatioAndRemoval) {
  std::vector<std::string> released;
  UnpackedTransaction t({.DelLockTx = {},
                         .DelTxLimit = {},
                         .DelCacheTxsAndLimit =
                             [&](const std::vector<TxItrPtr>& txs) {
                               for (const auto& tx : txs) released.push_back(UnpackedTransaction::CacheKey(*tx));
                             },
                         .CleanSwapOrderCache = {}});
  Key k = NewKey();
  auto r1 = MakeTransactionRatio(Pay(k, 1, 10, 1000));
  r1.size = 100;
  auto r2 = MakeTransactionRatio(Pay(k, 2, 20, 3000));
  r2.size = 300;
  EXPECT_EQ(r1.Ratio, db::BigInt(1000) * 100'000'000 / r1.tx->Serialize().size());
  ASSERT_TRUE(t.AddTx(r1));
  ASSERT_TRUE(t.AddTx(r2));
  auto g = t.Group(k.addr);
  auto tot = g->GetTotals();
  EXPECT_EQ(tot.size, 400u);
  EXPECT_EQ(tot.gas, 4000u);
  EXPECT_EQ(tot.spend, 1010u + 3020u);
  EXPECT_EQ(tot.Ratio, db::BigInt(1'000'000'000));  // 4000 × 10^8 / 400
  EXPECT_EQ(t.FindAddrNonce(k.addr), 2);
  EXPECT_TRUE(t.ExistTxByAddrTxid(*r2.tx));
  t.DelTx(r2.tx);
  EXPECT_FALSE(t.ExistTxByAddrTxid(*r2.tx));
  tot = g->GetTotals();
  EXPECT_EQ(tot.size, 100u);
  EXPECT_EQ(tot.Ratio, db::BigInt(1'000'000'000));  // left as it was
  EXPECT_EQ(released, std::vector<std::string>{UnpackedTransaction::CacheKey(*r2.tx)});
  t.DelTx(r2.tx);  // not pending: nothing is given back twice
  EXPECT_EQ(released.size(), 1u);
  t.DelTx(r1.tx);
  EXPECT_EQ(t.Group(k.addr), nullptr);
  EXPECT_EQ(t.FindAddrSpend(k.addr), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(t.FindAddrNonce(k.addr), 0);
}

// A block's worth of removals runs in two shares of senders side by side.
// Whatever the share a sender falls in, everything pending of the list
// leaves, what was not pending gives nothing back, the hook gets the rest
// once in list order, and the work beside runs once.
TEST(ChainPendingTable, LongRemovalsInSharesMatchOneByOne) {
  // Few senders with many each (a group holds 64 at most), many with few.
  for (const size_t senders : {size_t{24}, size_t{600}}) {
    std::vector<std::vector<std::string>> released(2);
    std::vector<std::unique_ptr<UnpackedTransaction>> tables;
    for (int w = 0; w < 2; ++w) {
      tables.push_back(std::make_unique<UnpackedTransaction>(UnpackedTransaction::Hooks{.DelLockTx = {},
                                                     .DelTxLimit = {},
                                                     .DelCacheTxsAndLimit =
                                                         [&released, w](const std::vector<TxItrPtr>& txs) {
                                                           for (const auto& tx : txs) released[w].push_back(tx->GetHash());
                                                         },
                                                     .CleanSwapOrderCache = {}}));
    }
    std::vector<Key> keys;
    for (size_t s = 0; s < senders; ++s) keys.push_back(NewKey());
    // Each sender's first few are pending; the list takes them interleaved
    // across senders, skips some, repeats one and names one never pending.
    const uint64_t each = UnpackedTransaction::kSharedRemoval * 13 / 10 / senders + 1;
    std::vector<TxItrPtr> list;
    std::vector<TxItrPtr> stay;
    for (uint64_t n = 1; n <= each + 1; ++n) {
      for (size_t s = 0; s < senders; ++s) {
        auto tx = Pay(keys[s], n);
        if (n <= each) {
          for (auto& t : tables) ASSERT_TRUE(t->AddTx(MakeTransactionRatio(tx)));
        }
        if ((n + s) % 7 == 0 && n <= each) {
          stay.push_back(tx);
        } else {
          list.push_back(tx);
        }
      }
    }
    list.push_back(list.front());
    list.push_back(nullptr);
    ASSERT_GE(list.size(), UnpackedTransaction::kSharedRemoval);
    int asides = 0;
    tables[0]->DelTxs(list, [&] { ++asides; });
    for (const auto& tx : list) tables[1]->DelTx(tx);
    EXPECT_EQ(asides, 1) << senders;
    EXPECT_EQ(released[0], released[1]) << senders;
    for (const auto& tx : list) {
      if (tx) EXPECT_FALSE(tables[0]->ExistTxByAddrTxid(*tx)) << senders;
    }
    for (const auto& tx : stay) EXPECT_TRUE(tables[0]->ExistTxByAddrTxid(*tx)) << senders;
    for (size_t s = 0; s < senders; ++s) {
      auto a = tables[0]->Group(keys[s].addr), b = tables[1]->Group(keys[s].addr);
      ASSERT_EQ(a == nullptr, b == nullptr) << senders;
      if (a) EXPECT_EQ(a->TrsLen(), b->TrsLen()) << senders;
    }
  }
}

TEST(ChainPendingTable, CleanOverTimeAtHeight) {
  std::vector<uint64_t> swapClean;
  UnpackedTransaction t({.DelLockTx = {},
                         .DelTxLimit = {},
                         .DelCacheTxsAndLimit = {},
                         .CleanSwapOrderCache = [&](uint64_t h) { swapClean.push_back(h); }});
  Key k = NewKey();
  auto at = Pay(k, 1, 10, 1000, 500);
  auto after = Pay(k, 2, 10, 1000, 501);
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(at)));
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(after)));
  EXPECT_EQ(t.CleanOverTimeTx(500), std::vector<std::string>{at->GetHash()});
  EXPECT_TRUE(t.ExistTxByAddrTxid(*after));
  EXPECT_EQ(swapClean, std::vector<uint64_t>{500});
  EXPECT_EQ(t.CleanOverTimeTx(501), std::vector<std::string>{after->GetHash()});
  EXPECT_EQ(t.Group(k.addr), nullptr);
  // Additions after a sweep, one below every height swept so far, one in
  // a group that stays; a sweep below each finds nothing.
  Key o = NewKey();
  auto later = Pay(o, 1, 10, 1000, 700);
  auto low = Pay(k, 1, 10, 1000, 300);
  auto kept = Pay(o, 2, 10, 1000, 900);
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(later)));
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(low)));
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(kept)));
  EXPECT_TRUE(t.CleanOverTimeTx(299).empty());
  EXPECT_EQ(t.CleanOverTimeTx(300), std::vector<std::string>{low->GetHash()});
  EXPECT_TRUE(t.CleanOverTimeTx(699).empty());
  EXPECT_EQ(t.CleanOverTimeTx(700), std::vector<std::string>{later->GetHash()});
  EXPECT_TRUE(t.CleanOverTimeTx(899).empty());
  EXPECT_TRUE(t.ExistTxByAddrTxid(*kept));
  t.DelTx(kept);
  EXPECT_TRUE(t.CleanOverTimeTx(1000).empty());
  EXPECT_EQ(swapClean, (std::vector<uint64_t>{500, 501, 299, 300, 699, 700, 899, 1000}));
}

TEST(ChainPendingTable, SortByKeyBytesOrdersAsStrings) {
  const std::string common(30, 'p');
  std::vector<std::string> keys = {
      common + "b", common + "a", common, common + std::string(1, '\0'), std::string(1, '\x80'), std::string("\x7f"),
      "", std::string(1, '\0'), std::string(24, 'z'), std::string(24, 'z') + "a", std::string(23, 'z'),
      std::string(23, 'z') + std::string(1, '\0'), std::string(23, 'z') + std::string(1, '\xff'), "ab", "a",
      std::string(16, 'q'), std::string(15, 'q') + std::string(1, '\0'), std::string(16, 'q') + std::string(1, '\0'),
      std::string(8, 'q') + std::string(1, '\xff'), std::string(7, 'q') + std::string(1, '\xff'),
      std::string(8, '\xff') + std::string(1, '\x01')};
  std::vector<std::pair<const std::string, int>> entries;
  for (const auto& k : keys) entries.emplace_back(k, 0);
  std::vector<const std::pair<const std::string, int>*> all;
  for (const auto& e : entries) all.push_back(&e);
  SortByKeyBytes(all);
  std::vector<std::string> got;
  for (const auto* e : all) got.push_back(e->first);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(got, keys);
}

// A class that signs something outside its serialisation.
class OutsideSignedPay : public Tx_Pay {
 public:
  std::string outside;
  std::string SignsOutsideSerialize() override { return outside; }
};

// The batched look-up of the admitted bytes answers as the single one: the
// admitted object or an equal copy, not a copy of the id with other bytes,
// an unadmitted or unknown sender's one, one without inputs, or one whose
// outside signatures differ; across batches, with a sender's transactions
// side by side.
TEST(ChainPendingTable, BatchedCheckedLookupsAnswerAsSingleOnes) {
  UnpackedTransaction t;
  auto copyOf = [](const TxItrPtr& tx) {
    auto rec = tx->Proto();
    EXPECT_TRUE(rec.has_value());
    auto c = ParseTxBaseProto(0, &*rec);
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ((*c)->GetHash(), tx->GetHash());
    return *c;
  };
  std::vector<TxItrPtr> txs;
  std::vector<char> want;
  auto ask = [&](TxItrPtr tx, bool w) {
    txs.push_back(std::move(tx));
    want.push_back(w);
  };
  for (int s = 0; s < 60; ++s) {
    Key k = NewKey();
    auto a = Pay(k, 1), b = Pay(k, 2);
    ASSERT_TRUE(t.AddTx(MakeTransactionRatio(a)));
    ASSERT_TRUE(t.AddTx(MakeTransactionRatio(b)));
    switch (s % 6) {
      case 0:
        ask(a, true);
        ask(b, true);
        break;
      case 1:
        ask(copyOf(b), true);
        break;
      case 2: {
        auto c = copyOf(a);
        c->GetVin()[0].Sign[3] ^= 1;
        ask(c, false);
        break;
      }
      case 3:
        ask(Pay(k, 3), false);
        ask(Pay(NewKey(), 1), false);
        break;
      case 4: {
        auto c = copyOf(b);
        c->GetVin().clear();
        ask(c, false);
        break;
      }
      case 5: {
        auto o = std::make_shared<OutsideSignedPay>();
        Fill(*o, k, 3, 10, 1000, 1'000'000, Dest());
        o->outside = "outside";
        Signed(o, k);
        ASSERT_TRUE(t.AddTx(MakeTransactionRatio(o)));
        ask(o, true);
        auto other = std::make_shared<OutsideSignedPay>();
        Fill(*other, k, 4, 10, 1000, 1'000'000, Dest());
        other->outside = "outside";
        Signed(other, k);
        ASSERT_TRUE(t.AddTx(MakeTransactionRatio(other)));
        other->outside = "outsidf";
        ask(other, false);
        break;
      }
    }
  }
  ASSERT_GT(txs.size(), 64u);
  std::vector<std::string> bytes;
  for (const auto& tx : txs) bytes.push_back(tx->Serialize());
  std::vector<char> got(txs.size(), 2);
  t.ExistCheckedTxs(txs, bytes, got);
  for (size_t i = 0; i < txs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], want[i]);
    EXPECT_EQ(t.ExistCheckedTx(*txs[i], bytes[i]), bool(want[i]));
  }
  // Bytes other than the transaction's own: refused however it was admitted.
  bytes[0].back() ^= 1;
  t.ExistCheckedTxs(std::span(txs).first(1), std::span(bytes).first(1), std::span(got).first(1));
  EXPECT_EQ(got[0], 0);
}

// Token classes as the table sees them.
class FakeTokenTx : public Tx_Pay, public TokenFrozenTx {
 public:
  TokenFreeze f;
  TokenFreeze FrozenTokens() const override { return f; }
};

TEST(ChainPendingTable, FrozenTokensPerClass) {
  UnpackedTransaction t;
  Key k = NewKey();
  const AddressCoin a = k.addr, promoter = Dest();
  int seq = 0;
  auto make = [&](uint64_t cls, TokenFreeze f) {
    auto tx = std::make_shared<FakeTokenTx>();
    Fill(*tx, k, ++seq, 1, 1000, 1'000'000, Dest());
    tx->Type = cls;
    tx->f = std::move(f);
    tx->BuildHash();
    return tx;
  };
  // 11: the sum of the token outputs, twice; releasing the first leaves the second.
  auto p1 = make(11, TokenPayFreeze{"tok", a, {5, 7}});
  auto p2 = make(11, TokenPayFreeze{"tok", a, {30}});
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(p1)));
  ASSERT_TRUE(t.AddTx(MakeTransactionRatio(p2)));
  EXPECT_EQ(t.getTokenFrozenBalance("tok", a), 42u);
  t.DelTx(p1);
  EXPECT_EQ(t.getTokenFrozenBalance("tok", a), 30u);
  // An equal release removes; so does a larger one.
  t.delTx4TokenPay(*p2);
  EXPECT_FALSE(t.TokenFrozen("tok", a));
  t.addTx4TokenPay(*p2);
  t.delTx4TokenPay(*make(11, TokenPayFreeze{"tok", a, {31}}));
  EXPECT_FALSE(t.TokenFrozen("tok", a));
  // The comparison reads the low 64 bits of the recorded amount.
  t.addTx4TokenPay(*make(11, TokenPayFreeze{"big", a, {UINT64_MAX, 2}}));  // 2^64 + 1
  EXPECT_EQ(*t.TokenFrozen("big", a), db::BigInt(1) << 64 | 1);
  EXPECT_EQ(t.getTokenFrozenBalance("big", a), 1u);
  t.delTx4TokenPay(*make(11, TokenPayFreeze{"big", a, {1}}));  // 1 is not below 1: removed
  EXPECT_FALSE(t.TokenFrozen("big", a));

  // 37 with a receiver part: the receiver's incoming token, and only that
  // is released; the promoter's side belongs to the swap pool.
  SwapFreeze recv{.HasReceiver = true, .Receiver = a, .Promoter = promoter, .TokenTxidIn = "in", .TokenTxidOut = "out",
                  .AmountDeal = 40, .AmountOut = 100};
  SwapFreeze offer{.HasReceiver = false, .Receiver = {}, .Promoter = promoter, .TokenTxidIn = "in",
                   .TokenTxidOut = "out", .AmountDeal = 0, .AmountOut = 100};
  t.addTx4TokenPay(*make(37, offer));
  t.addTx4TokenPay(*make(37, recv));
  EXPECT_EQ(t.getTokenFrozenBalance("out", promoter), 100u);
  EXPECT_EQ(t.getTokenFrozenBalance("in", a), 40u);
  t.delTx4TokenPay(*make(37, recv));
  EXPECT_EQ(t.getTokenFrozenBalance("out", promoter), 100u);
  EXPECT_FALSE(t.TokenFrozen("in", a));
  t.delTx4TokenPay(*make(37, offer));  // 100 ≥ 100: removed
  EXPECT_FALSE(t.TokenFrozen("out", promoter));
  // A release in full: smaller reduces, equal removes, even above 64 bits.
  t.AddTokenFrozen("out", promoter, (db::BigInt(1) << 64) + 5);
  t.ReleaseTokenFrozen("out", promoter, 5);
  EXPECT_EQ(*t.TokenFrozen("out", promoter), db::BigInt(1) << 64);
  t.ReleaseTokenFrozen("out", promoter, 0);
  EXPECT_EQ(*t.TokenFrozen("out", promoter), db::BigInt(1) << 64);
  t.ReleaseTokenFrozen("out", promoter, db::BigInt(1) << 64);
  EXPECT_FALSE(t.TokenFrozen("out", promoter));

  // 38: buying freezes token B, selling token A; full-number comparison.
  NewOrderFreeze buy{.Buy = true, .Addr = a, .TokenAID = "A", .TokenBID = "B", .TokenAAmount = 3, .TokenBAmount = 9};
  NewOrderFreeze sell{.Buy = false, .Addr = a, .TokenAID = "A", .TokenBID = "B", .TokenAAmount = 3, .TokenBAmount = 9};
  t.addTx4TokenPay(*make(38, buy));
  t.addTx4TokenPay(*make(38, buy));
  t.addTx4TokenPay(*make(38, sell));
  EXPECT_EQ(t.getTokenFrozenBalance("B", a), 18u);
  EXPECT_EQ(t.getTokenFrozenBalance("A", a), 3u);
  t.delTx4TokenPay(*make(38, buy));  // smaller: reduced
  EXPECT_EQ(t.getTokenFrozenBalance("B", a), 9u);
  t.delTx4TokenPay(*make(38, buy));  // equal: removed
  EXPECT_FALSE(t.TokenFrozen("B", a));
  NewOrderFreeze huge = sell;
  huge.TokenAAmount = (db::BigInt(1) << 64) + 3;
  t.addTx4TokenPay(*make(38, huge));  // 2^64 + 6 recorded
  t.delTx4TokenPay(*make(38, sell));   // 3 < 2^64 + 6 in full: reduced, not removed
  EXPECT_EQ(*t.TokenFrozen("A", a), (db::BigInt(1) << 64) + 3);
  // Other classes freeze nothing.
  t.addTx4TokenPay(*make(4, TokenPayFreeze{"x", a, {1}}));
  EXPECT_FALSE(t.TokenFrozen("x", a));
  EXPECT_EQ(t.getTokenFrozenBalance("", a), 0u);
}

TEST(ChainPendingTable, ConcurrentAdmissionKeepsGroupTotals) {
  UnpackedTransaction t;
  constexpr int kSenders = 2000, kEach = 50, kThreads = 32;
  std::vector<Key> keys;
  for (int s = 0; s < kSenders; ++s) {
    Key k;
    k.puk = std::string(32, '\x01');
    std::string n = utils::Uint64ToBytes(keySeq.fetch_add(1));
    std::copy(n.begin(), n.end(), k.puk.begin());
    k.addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), k.puk);
    keys.push_back(std::move(k));
  }
  // Built in parallel too; the nth is sender n % 2,000's (n / 2,000 + 1)th.
  std::vector<TransactionRatio> all(kSenders * kEach);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (size_t n = i; n < all.size(); n += kThreads) {
        const int s = static_cast<int>(n % kSenders), j = static_cast<int>(n / kSenders);
        auto tx = std::make_shared<Tx_Pay>();
        Fill(*tx, keys[s], j + 1, 1 + j, 1000, 1'000'000, Dest());
        tx->BuildHash();
        all[n] = MakeTransactionRatio(tx);
      }
    });
  }
  for (auto& th : ts) th.join();
  ts.clear();
  std::atomic<size_t> next{0};
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (size_t n; (n = next.fetch_add(1)) < all.size();) EXPECT_TRUE(t.AddTx(all[n]));
    });
  }
  for (auto& th : ts) th.join();
  auto groups = t.FindTx();
  ASSERT_EQ(groups.size(), static_cast<size_t>(kSenders));
  for (int s = 0; s < kSenders; ++s) {
    auto g = t.Group(keys[s].addr);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->TrsLen(), kEach);
    uint64_t size = 0, spend = 0;
    for (const auto& r : g->GetTrs()) {
      size += r.size;
      spend += r.spend;
    }
    auto tot = g->GetTotals();
    EXPECT_EQ(tot.size, size);
    EXPECT_EQ(tot.spend, spend);
    EXPECT_EQ(tot.gas, uint64_t{1000} * kEach);
  }
}

// ---- the gate and the check loops

TEST(ChainTxGate, ReleasedByTheEndOfTheImportItWaitedFor) {
  TxCheck gate;
  UnpackedTransaction pending;
  Key k = NewKey();
  auto tx = Pay(k, 1);
  EXPECT_TRUE(gate.WaitCheck(db::Stores{}, pending, *tx));  // flag clear: at once
  gate.SetImportTag();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(gate.WaitCheck(db::Stores{}, pending, *tx));
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  // The next import starts at once; the waiter still goes.
  gate.ResetImportTag();
  gate.SetImportTag();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(gate.Importing());
  gate.ResetImportTag();
  ASSERT_TRUE(pending.AddTx(MakeTransactionRatio(tx)));
  EXPECT_FALSE(gate.WaitCheck(db::Stores{}, pending, *tx));
}

TEST_F(Pool, StoredTransactionsAndTheNotImportedMarker) {
  Key k = NewKey();
  auto tx = Pay(k, 1);
  EXPECT_FALSE(checkTxExistsForDb(Stores(), *tx));
  ASSERT_TRUE(main_->Set(std::string(cfg::DBKEY_Block_tx) + tx->GetHash(), "x"));
  EXPECT_TRUE(checkTxExistsForDb(Stores(), *tx));
  EXPECT_FALSE(gate_.WaitCheck(Stores(), pool_->GetUnpackedTransaction(), *tx));
  ASSERT_TRUE(main_->Set(std::string(cfg::DB_PRE_Tx_Not_Import) + tx->GetHash(), ""));
  EXPECT_FALSE(checkTxExistsForDb(Stores(), *tx));
}

TEST(ChainTxGate, MemoryTest) {
  auto at = [](uint64_t total, uint64_t avail) {
    return CheckOutOfMemory([=] {
      return std::optional<std::string>("MemTotal:       " + std::to_string(total) +
                                        " kB\nMemFree: 1 kB\nMemAvailable:   " + std::to_string(avail) + " kB\n");
    });
  };
  EXPECT_FALSE(at(1000, 100));  // exactly 90.0 %
  EXPECT_TRUE(at(1000, 99));
  EXPECT_FALSE(at(10'000'000, 1'000'000));
  EXPECT_TRUE(at(10'000'000, 999'999));
  LogCapture logs;
  EXPECT_FALSE(CheckOutOfMemory([] { return std::optional<std::string>(); }));
  EXPECT_FALSE(CheckOutOfMemory([] { return std::optional<std::string>("MemTotal: 0 kB\nMemAvailable: 0 kB\n"); }));
  EXPECT_FALSE(CheckOutOfMemory([] { return std::optional<std::string>("nothing"); }));
  EXPECT_EQ(logs.Count("CheckOutOfMemory: memory statistics unreadable"), 3);
  (void)CheckOutOfMemory(MemInfoReader());  // the machine's own statistics read
}

// Admissions take one reading per interval: within it the last verdict
// holds (a refusal too), a reading as old as the interval is taken again,
// and a new reader is read at once.
TEST(ChainTxGate, MemorySampledPerInterval) {
  const std::string low = "MemTotal: 1000 kB\nMemAvailable: 50 kB\n";     // 95 % used
  const std::string plenty = "MemTotal: 1000 kB\nMemAvailable: 500 kB\n";  // 50 % used
  utils::testing::FakeMonoClock clock;
  std::optional<std::string> text = low;
  int reads = 0;
  auto reader = [&]() -> std::optional<std::string> {
    ++reads;
    return text;
  };
  MemorySampler sampler(reader, std::chrono::milliseconds(100), clock);
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    std::optional<std::string> text;  // what the statistics say from this step on
    int calls;
    bool refused;
    int reads;  // readings taken so far
  };
  const std::vector<Step> steps = {
      {"first call reads: low memory refuses", std::chrono::milliseconds(0), low, 1, true, 1},
      {"a burst takes no reading", std::chrono::milliseconds(0), low, 10'000, true, 1},
      {"memory freed, the reading still young", std::chrono::milliseconds(99), plenty, 100, true, 1},
      {"the reading as old as the interval", std::chrono::milliseconds(1), plenty, 100, false, 2},
      {"memory low again, within the interval", std::chrono::milliseconds(50), low, 100, false, 2},
      {"the next interval refuses", std::chrono::milliseconds(150), low, 100, true, 3},
      {"unreadable statistics admit", std::chrono::milliseconds(100), std::nullopt, 100, false, 4},
  };
  LogCapture logs;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    clock.Advance(st.advance);
    text = st.text;
    for (int i = 0; i < st.calls; ++i) ASSERT_EQ(sampler.OutOfMemory(), st.refused);
    EXPECT_EQ(reads, st.reads);
  }
  EXPECT_EQ(logs.Count("CheckOutOfMemory: memory statistics unreadable"), 1);  // once per reading
  text = low;
  sampler.Reset(reader);
  EXPECT_TRUE(sampler.OutOfMemory());
  EXPECT_EQ(reads, 5);
}

// The process-wide check, as AddTx uses it: a reader set refuses at once,
// and a run of admissions reads far fewer times than it admits.
TEST(ChainTxGate, ProcessMemoryCheckSamples) {
  std::atomic<int> reads{0};
  std::atomic<bool> lowMemory{true};
  SetMemInfoReader([&]() -> std::optional<std::string> {
    ++reads;
    return lowMemory ? "MemTotal: 1000 kB\nMemAvailable: 50 kB\n" : "MemTotal: 1000 kB\nMemAvailable: 500 kB\n";
  });
  EXPECT_TRUE(CheckOutOfMemory());
  EXPECT_EQ(reads.load(), 1);
  lowMemory = false;
  SetMemInfoReader([&]() -> std::optional<std::string> {
    ++reads;
    return "MemTotal: 1000 kB\nMemAvailable: 500 kB\n";
  });
  constexpr int kCalls = 10'000;
  for (int i = 0; i < kCalls; ++i) ASSERT_FALSE(CheckOutOfMemory());
  EXPECT_LT(reads.load(), 1 + kCalls / 100);
  SetMemInfoReader({});
}

// A check that runs until the test lets it end.
struct Gates {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, started = 0, released = 0;
  void Run() {
    std::unique_lock l(mu);
    ++running;
    const int me = started++;
    cv.notify_all();
    cv.wait(l, [&] { return released > me; });
    --running;
    cv.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return started >= n; });
  }
  void Release(int n) {
    std::lock_guard l(mu);
    released += n;
    cv.notify_all();
  }
};

TEST(ChainCheckLoop, AtMostCpunumChecksTheNextItemHeld) {
  for (size_t cpus : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(cpus);
    CheckQueue<int> q(100);
    Gates g;
    std::thread reader([&] { q.Read(cpus, [&](const int&) { g.Run(); }); });
    for (int i = 0; i < static_cast<int>(cpus) + 2; ++i) ASSERT_EQ(q.Put(i), utils::WaitResult::kReady);
    g.WaitStarted(static_cast<int>(cpus));
    // The reader holds item cpus (taken off the queue) and reads no further.
    EXPECT_TRUE(Eventually([&] { return q.Size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard l(g.mu);
      EXPECT_EQ(g.started, static_cast<int>(cpus));
      EXPECT_EQ(g.running, static_cast<int>(cpus));
    }
    EXPECT_EQ(q.Size(), 1u);
    g.Release(1);
    g.WaitStarted(static_cast<int>(cpus) + 1);
    EXPECT_TRUE(Eventually([&] { return q.Size() == 0; }));
    g.Release(100);
    q.Close();
    reader.join();
    std::lock_guard l(g.mu);
    EXPECT_EQ(g.started, static_cast<int>(cpus) + 2);
  }
}

TEST(ChainCheckLoop, MulticastChecks) {
  Key k = NewKey();
  std::vector<TxItrPtr> added;
  std::vector<SwapCheckItemPtr> swaps;
  std::mutex mu;
  uint64_t height = 500;
  CheckTargets targets{.CurrentHeight = [&] { return height; },
                       .PoolAddTx = [&](const TxItrPtr& t) {
                         std::lock_guard l(mu);
                         added.push_back(t);
                       },
                       .SwapAddTx = [&](const SwapCheckItemPtr& s) {
                         std::lock_guard l(mu);
                         swaps.push_back(s);
                       }};
  auto inputs = [&](size_t n, uint64_t lock) {
    auto tx = std::make_shared<Tx_Pay>();
    Fill(*tx, k, 1, 1, 1000, lock, Dest());
    tx->Vin.resize(n);
    return tx;
  };
  LogCapture logs;
  checkMulticastTransaction(inputs(101, 1000), targets);
  EXPECT_EQ(logs.Count("vin too much"), 1);
  EXPECT_TRUE(added.empty());
  checkMulticastTransaction(inputs(100, 1000), targets);
  EXPECT_EQ(added.size(), 1u);
  checkMulticastTransaction(inputs(1, 499), targets);
  EXPECT_EQ(logs.Count("Failed to verify transaction lock height"), 1);
  checkMulticastTransaction(inputs(1, 500), targets);
  EXPECT_EQ(added.size(), 2u);
  height = 0;
  checkMulticastTransaction(inputs(1, 1), targets);
  EXPECT_EQ(added.size(), 3u);

  struct Swap : SwapCheckItem {
    uint64_t lock;
    explicit Swap(uint64_t l) : lock(l) {}
    uint64_t GetLockHeight() const override { return lock; }
  };
  checkMulticastSwapTransaction(std::make_shared<Swap>(1), targets);  // height 0: any lock
  height = 500;
  checkMulticastSwapTransaction(std::make_shared<Swap>(499), targets);
  checkMulticastSwapTransaction(std::make_shared<Swap>(500), targets);
  EXPECT_EQ(swaps.size(), 2u);
  EXPECT_EQ(logs.Count("Failed to verify transaction lock height"), 2);

  // Through the queue and its reader, as a host feeds it.
  CheckQueue<TxItrPtr> q(10);
  std::thread reader([&] { q.Read(4, [&](const TxItrPtr& t) { checkMulticastTransaction(t, targets); }); });
  for (int i = 0; i < 8; ++i) q.Put(inputs(1, 600));
  q.Close();
  reader.join();
  EXPECT_EQ(added.size(), 11u);
}

// ---- the contract class

TEST_F(Pool, ContractPreExecutionTexts) {
  Key k = NewKey();
  const std::string reason = RevertData("boom");
  const std::string shortData = "ab";
  const std::string shortText = evm::abi::UnpackRevert(shortData).error().message();
  struct Case {
    bool deploy;
    RunOutcome out;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, {{}, {reason, 0, kOpRevert}, std::nullopt}, "预执行合约创建失败,退出码:REVERT,失败原因:boom"},
      {true, {{}, {shortData, 0, kOpRevert}, std::nullopt}, "预执行合约创建失败,退出码:REVERT" + shortText},
      {true, {{}, {{}, 0, 0xFE}, Error("invalid op code: 0xFE")}, "预执行合约创建失败，退出码INVALID,失败原因:invalid op code: 0xFE"},
      {false, {{}, {reason, 0, kOpRevert}, std::nullopt}, "预执行合约失败,退出码:REVERT,失败原因:boom"},
      {false, {{}, {shortData, 0, kOpRevert}, std::nullopt}, "预执行合约失败,退出码:REVERT" + shortText},
      {false, {{}, {{}, 0, 0}, Error("out of gas")}, "预执行合约调用失败，退出码STOP,失败原因:out of gas"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string payload = "p" + std::to_string(n++);
    machine_->script[payload] = c.out;
    auto tx = Contract(k, 1, payload, c.deploy ? "create" : "call");
    auto pre = tx->PreExec(rules_);
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().message(), c.want);
    auto preNew = tx->PreExecNew(rules_);
    ASSERT_FALSE(preNew);
    EXPECT_EQ(preNew.error().message(), c.want);
    VmRun run;
    auto v1 = tx->PreExecV1(rules_, run);
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error().message(), c.want);
  }
  // "Create" only exactly.
  for (const char* a : {"Create", "create ", "call", ""}) {
    auto tx = Contract(k, 1, "ok", a);
    ASSERT_TRUE(tx->PreExec(rules_));
    EXPECT_FALSE(machine_->calls.back().deploy) << a;
  }
  ASSERT_TRUE(Contract(k, 1, "ok", "create")->PreExec(rules_));
  EXPECT_TRUE(machine_->calls.back().deploy);
  // Without input or output nothing can run.
  auto bare = std::make_shared<Tx_Contract>();
  EXPECT_EQ(bare->PreExecNew(rules_).error(), cfg::ERROR_params_fail);
}

TEST_F(Pool, ContractGasRules) {
  Key k = NewKey();
  evm::precompiled::InitRewardContractToLight(cfg::AddrPreOrDefault());
  const AddressCoin reward = evm::precompiled::RewardContract();
  // Gas used is the limit less what is left; more than 1,200,000,000 fails
  // unless the reward contract is called.
  machine_->used = 1'200'000'001;
  auto heavy = Contract(k, 1, "x", "call", 2'000'000'000);
  EXPECT_EQ(heavy->PreExecNew(rules_).error(), kErrGasSpendTooMany);
  auto toReward = Contract(k, 1, "x", "call", 2'000'000'000, 1, 0, reward);
  EXPECT_EQ(*toReward->PreExecNew(rules_), 1'200'000'001u);
  machine_->used = 1'200'000'000;
  EXPECT_EQ(*heavy->PreExecNew(rules_), 1'200'000'000u);
  // A free-gas call runs with EVM_GAS_MAX, whatever its own limit.
  auto& s = services_;
  s.FreeGasLimitCount = [](const AddressCoin&) { return std::optional<uint64_t>(3); };
  s.IsErc20Transfer = [](std::string_view) { return true; };
  s.GetFreeGasAddr = [] { return Dest(); };
  machine_->used = 10;
  auto free = Contract(k, 1, "x", "call", 600, 1);
  ASSERT_TRUE(free->PreExecNew(rules_));
  EXPECT_EQ(machine_->calls.back().gasLimit, cfg::EVM_GAS_MAX);
  auto deploy = Contract(k, 1, "x", "create", 600, 1);
  ASSERT_TRUE(deploy->PreExecNew(rules_));
  EXPECT_EQ(machine_->calls.back().gasLimit, 600u);  // never for a deployment
  // Fee and spend.
  auto fee = Contract(k, 1, "x", "call", 100, 2, 50);
  EXPECT_EQ(fee->GetSpend(), 250u);
  EXPECT_EQ(fee->GetGas(), 200u);
  auto items = fee->CountTxItemsNew(1);
  EXPECT_EQ(items.AddItems[k.addr.Bytes()][0], -200);
  EXPECT_EQ(items.Nonce[k.addr.Bytes()], 1);
}

TEST_F(Pool, ContractClassTwoExemptionsOnlyForTheSendersOwnProxy) {
  Key k = NewKey();
  auto call = [&](BigNonce nonce) {
    auto tx = std::make_shared<Tx_Contract>();
    Fill(*tx, k, nonce, 7, 100, 1'000'000, Dest());
    tx->Action = "call";
    tx->ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
    tx->GasPrice = 3;
    tx->Payload = "proxy";
    return Signed(tx, k);
  };
  // Not recorded: checked and charged as any contract.
  auto tx = call(0);
  EXPECT_EQ(tx->CheckSign({}).error(), cfg::ERROR_pay_nonce_is_nil);
  EXPECT_FALSE(call(1)->CountTxItemsNew(1).AddItems.empty());
  VmRun run;
  ASSERT_TRUE(call(1)->PreExecV1(rules_, run));
  EXPECT_EQ(machine_->calls.back().gasLimit, 100u);
  EXPECT_EQ(machine_->calls.back().value, 7u);
  // Recorded as the sender's class-2 contract: nonce 0, no fee, the large run.
  ASSERT_TRUE(main_->HSet(std::string(cfg::DBKEY_SPECIAL_CONTRACT) + k.addr.Bytes(), utils::Uint64ToBytes(2),
                          Dest().Bytes()));
  EXPECT_TRUE(tx->CheckSign(rules_));
  auto items = tx->CountTxItemsIn(1, Stores());
  EXPECT_TRUE(items.AddItems.empty());
  EXPECT_TRUE(items.Nonce.empty());
  machine_->used = 0;
  ASSERT_TRUE(tx->PreExecV1(rules_, run));
  EXPECT_EQ(machine_->calls.back().gasLimit, cfg::Mining_coin_total);
  EXPECT_EQ(machine_->calls.back().value, 100'000'000'000'000u);
  // What the run used is measured against what it was given.
  machine_->used = 1'200'000'000;
  EXPECT_TRUE(tx->PreExecV1(rules_, run));
  machine_->used = 1'200'000'001;
  EXPECT_EQ(tx->PreExecV1(rules_, run).error(), kErrGasSpendTooMany);
  // A class-2 deployment is never exempt.
  auto deploy = call(0);
  deploy->Action = "create";
  EXPECT_FALSE(deploy->IsOwnProxyCall(Stores()));
}

// Two chains over their own stores, the process's handle on a third pair:
// a class-2 call's exemptions (its check, its count, its proxy test) follow
// the proxy record in the stores of the chain they act for only.
TEST_F(Pool, ContractProxyRecordIsReadInTheChainsOwnStores) {
  Key k = NewKey();
  auto call = [&] {
    auto tx = std::make_shared<Tx_Contract>();
    Fill(*tx, k, 0, 7, 100, 1'000'000, Dest());
    tx->Action = "call";
    tx->ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
    tx->GasPrice = 3;
    return Signed(tx, k);
  };
  enum class Where { kFirst, kSecond, kProcess };
  struct Row {
    const char* name;
    Where recorded;
    bool firstExempt, secondExempt;
  };
  const Row rows[] = {
      {"recorded in the first chain's stores", Where::kFirst, true, false},
      {"recorded in the second chain's stores", Where::kSecond, false, true},
      {"recorded in the process's stores only", Where::kProcess, false, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir{"chain_pool_proxy"};
    const std::string tag = std::to_string(n++);
    std::unique_ptr<db::leveldb::LevelDB> opened[4];
    for (int i = 0; i < 4; ++i) {
      auto o = db::leveldb::LevelDB::Open(dir.Sub(tag + "_" + std::to_string(i)));
      ASSERT_TRUE(o);
      opened[i] = std::move(*o);
    }
    const db::Stores first{opened[0].get(), opened[1].get()}, second{opened[2].get(), opened[3].get()};
    ASSERT_EQ(db::LevelDB, main_.get());  // the process's handle: neither chain's
    const db::Stores at = row.recorded == Where::kFirst ? first : row.recorded == Where::kSecond ? second : Stores();
    ASSERT_TRUE(at.main->HSet(std::string(cfg::DBKEY_SPECIAL_CONTRACT) + k.addr.Bytes(), utils::Uint64ToBytes(2),
                              Dest().Bytes()));
    for (const auto& [stores, exempt] : {std::pair{first, row.firstExempt}, std::pair{second, row.secondExempt}}) {
      auto tx = call();
      TxContext ctx = rules_;
      ctx.Stores = stores;
      EXPECT_EQ(tx->IsOwnProxyCall(stores), exempt);
      auto st = tx->CheckSign(ctx);
      EXPECT_EQ(st.has_value(), exempt);
      if (!exempt && !st) EXPECT_EQ(st.error(), cfg::ERROR_pay_nonce_is_nil);
      EXPECT_EQ(tx->CountTxItemsIn(1, stores).AddItems.empty(), exempt);
    }
    ASSERT_TRUE(at.main->HDel(std::string(cfg::DBKEY_SPECIAL_CONTRACT) + k.addr.Bytes(), {utils::Uint64ToBytes(2)}));
  }
}

TEST_F(Pool, ContractSignatureCoversTheAbiTheIdDoesNot) {
  Key k = NewKey();
  auto tx = Contract(k, 1, "code", "create");
  tx->GzipAbi = "abi-1";
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  ASSERT_TRUE(tx->CheckSign({}));
  const std::string bytes = tx->Serialize();
  tx->GzipAbi = "abi-2";
  EXPECT_EQ(tx->Serialize(), bytes);
  EXPECT_EQ(tx->CheckSign({}).error(), cfg::ERROR_sign_fail);
  auto two = Contract(k, 1, "x");
  two->Vin.push_back(two->Vin[0]);
  EXPECT_EQ(two->CheckSign({}).error(), cfg::ERROR_pay_vin_too_much);
  auto many = Contract(k, 1, "x");
  many->Vout_total = cfg::Mining_pay_vout_max + 1;
  EXPECT_EQ(many->CheckSign({}).error(), cfg::ERROR_pay_vout_too_much);
}

TEST_F(Pool, ContractRepeats) {
  Key k = NewKey();
  evm::precompiled::InitRewardContractToLight(cfg::AddrPreOrDefault());
  const AddressCoin reward = evm::precompiled::RewardContract();
  auto vote = [&](BigNonce n, std::string p) { return Contract(k, n, std::move(p), "call", 1000, 1, 0, reward); };
  auto same = Contract(k, 1, "a");
  EXPECT_FALSE(Contract(k, 1, "b")->CheckRepeatedTx({same}, rules_));
  EXPECT_TRUE(Contract(k, 2, "b")->CheckRepeatedTx({same, Pay(k, 2)}, rules_));
  // Adding a vote beside any vote payload.
  EXPECT_FALSE(vote(3, "vote:2:1:5")->CheckRepeatedTx({vote(2, "vote:1:0:0")}, rules_));
  // Removing a community or light deposit twice.
  EXPECT_FALSE(vote(3, "vote:1:0:0")->CheckRepeatedTx({vote(2, "vote:1:1:0")}, rules_));
  EXPECT_TRUE(vote(3, "vote:1:0:0")->CheckRepeatedTx({vote(2, "vote:3:1:0")}, rules_));
  // Removing votes: the listed removals may not exceed the light record's vote.
  machine_->lightVote = 10;
  EXPECT_TRUE(vote(4, "vote:2:0:1")->CheckRepeatedTx({vote(2, "vote:2:0:4"), vote(3, "vote:2:0:6")}, rules_));
  EXPECT_FALSE(vote(4, "vote:2:0:1")->CheckRepeatedTx({vote(2, "vote:2:0:4"), vote(3, "vote:2:0:7")}, rules_));
  // Another sender's votes do not count.
  Key other = NewKey();
  auto theirs = Contract(other, 2, "vote:2:1:0", "call", 1000, 1, 0, reward);
  EXPECT_TRUE(vote(3, "vote:2:1:5")->CheckRepeatedTx({theirs}, rules_));
}

// A keystore of one key, opened by the password "pw".
struct OneKeystore : keystore::adapter::testutil::StubKeystore {
  Key key;
  std::optional<std::string> GetPukByAddr(const AddressCoin& a) override {
    return a == key.addr ? std::optional<std::string>(key.puk) : std::nullopt;
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view, std::string_view pwd) override {
    if (pwd != "pw") return std::unexpected(Error("wrong password"));
    return keystore::adapter::KeysByAddr{{}, key.prk, key.puk};
  }
};

TEST_F(Pool, ContractBloomAndBuilder) {
  Key k = NewKey();
  auto tx = Contract(k, 1, "x");
  EXPECT_EQ(tx->GetBloom(Stores()), "");
  tx->SetBloom(Stores(), std::string(256, '\x07'));
  EXPECT_EQ(tx->GetBloom(Stores()), std::string(256, '\x07'));
  EXPECT_EQ(*main_->Get(std::string(cfg::DBKEY_tx_bloom) + tx->GetHash()), std::string(256, '\x07'));
  auto [vin, vout] = tx->GetContractInfo();
  EXPECT_EQ(vin.Puk, k.puk);
  EXPECT_EQ(vout.Address, Dest());

  // The builder: the deployment address from source ‖ nonce magnitude.
  auto keys = std::make_shared<OneKeystore>();
  keys->key = k;
  Balance(k.addr, 1'000'000);
  StoredNonce(k.addr, 0);
  const TxContext buildRules{.Stores = Stores(), .Machine = machine_.get()};
  ContractBuildEnv env{
      .Ledger = &ledger_, .CurrentHeight = [] { return uint64_t{40}; }, .Keystore = keys, .Tx = &buildRules};
  machine_->used = 777;
  auto built = CreateTxContractNew(env, k.addr, std::nullopt, 5, 1000, 0, "pw", "0x6001f", "src", 0, 1, "[]");
  ASSERT_TRUE(built) << built.error().message();
  auto& c = **built;
  EXPECT_EQ(c.Action, "create");
  EXPECT_EQ(c.Payload, utils::HexDecode("6001").value());  // stops at the odd last digit
  EXPECT_EQ(c.Vout[0].Address, keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), k.addr.Bytes() + "\x01"));
  EXPECT_EQ(c.LockHeight, 340u);
  EXPECT_EQ(c.GasUsed, 777u);
  EXPECT_TRUE(c.CheckSign({}));
  EXPECT_TRUE(Locked(k.addr));
  EXPECT_FALSE(c.GzipSource.empty());
  EXPECT_EQ(CreateTxContractNew(env, k.addr, Dest(), 5, 1000, 0, "bad", "", "", 0, 1, "").error().message(),
            "wrong password");
  EXPECT_EQ(CreateTxContractNew(env, k.addr, Dest(), 999'000, 1001, 0, "pw", "", "", 0, 1, "").error(),
            cfg::ERROR_not_enough);
}

// The builder's id probe reads the stores of the chain it builds for: an
// id stored there moves it to the next lock height, one stored in the
// process's stores only does not.
TEST_F(Pool, ContractBuilderProbesItsChainsStores) {
  Key k = NewKey();
  auto keys = std::make_shared<OneKeystore>();
  keys->key = k;
  TempDir apartDir{"chain_pool_apart"};
  auto apartMain = std::move(*db::leveldb::LevelDB::Open(apartDir.Sub("data")));
  auto apartState = std::move(*db::leveldb::LevelDB::Open(apartDir.Sub("temp")));
  const db::Stores apart{apartMain.get(), apartState.get()};
  ledger_.Chain().Stores = apart;
  ASSERT_TRUE(db::SetNotSpendBalance(apart, k.addr.Bytes(), 1'000'000));
  ASSERT_TRUE(db::SetAddrNonce(apart, k.addr.Bytes(), 0));
  const TxContext apartRules{.Stores = apart, .Machine = machine_.get()};
  ContractBuildEnv env{
      .Ledger = &ledger_, .CurrentHeight = [] { return uint64_t{40}; }, .Keystore = keys, .Tx = &apartRules};
  // Each build unlocks its input again: the next one takes the same nonce.
  auto build = [&]() -> std::shared_ptr<Tx_Contract> {
    auto built = CreateTxContractNew(env, k.addr, Dest(), 5, 1000, 0, "pw", "", "", 0, 1, "");
    EXPECT_TRUE(built) << built.error().message();
    if (!built) return nullptr;
    ledger_.DelLockTx(*built);
    return *built;
  };
  auto first = build();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->LockHeight, 340u);
  const std::string key = std::string(cfg::DBKEY_Block_tx) + first->GetHash();
  struct Case {
    const char* where;
    db::leveldb::LevelDB* store;
    uint64_t lockHeight;
  };
  for (const Case& c : {Case{"the chain's main store", apartMain.get(), 341},
                        Case{"the process's main store", main_.get(), 340}}) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(c.store->Set(key, "x"));
    auto again = build();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->LockHeight, c.lockHeight);
    ASSERT_TRUE(c.store->Remove(key));
  }
  ledger_.Chain().Stores = Stores();
}

// ---- packing

TEST_F(Pool, PackingStopsASenderAtItsFirstFailure) {
  Key k = NewKey();
  auto& table = pool_->GetUnpackedTransaction();
  machine_->script["fail"] = RunOutcome{{}, {RevertData("no"), 0, kOpRevert}, std::nullopt};
  auto c1 = Contract(k, 1, "ok"), c2 = Contract(k, 2, "fail"), c3 = Contract(k, 3, "ok");
  for (auto& t : {c1, c2, c3}) {
    ledger_.AddLockTx(t);
    ASSERT_TRUE(table.AddTx(MakeTransactionRatio(t)));
  }
  LogCapture logs;
  auto r = pool_->Package(nullptr, 10, {}, 1234);
  EXPECT_EQ(r.ids, std::vector<std::string>{c1->GetHash()});
  EXPECT_TRUE(Pending(*c1));
  EXPECT_FALSE(Pending(*c2));
  EXPECT_FALSE(Pending(*c3));
  EXPECT_EQ(logs.Count("打包：检查交易:" + utils::HexEncode(c2->GetHash()) + ",错误:合约预执行失败,预执行合约失败,退出码:REVERT,失败原因:no"), 1);
  EXPECT_EQ(machine_->storages, 1);  // one run for the whole packing
  EXPECT_EQ(machine_->calls.back().txHash, c2->GetHash());
}

// Keys in ascending address order: the order packing walks the groups.
std::vector<Key> SortedKeys(size_t n) {
  std::vector<Key> ks;
  for (size_t i = 0; i < n; ++i) ks.push_back(NewKey());
  std::sort(ks.begin(), ks.end(), [](const Key& a, const Key& b) { return a.addr.Bytes() < b.addr.Bytes(); });
  return ks;
}

TEST_F(Pool, PackingLimitsAreGasUsedAndBytes) {
  auto& table = pool_->GetUnpackedTransaction();
  auto ks = SortedKeys(2);
  auto heavy = MakeTransactionRatio(Pay(ks[0], 1, 1, 1000));
  heavy.gasUsed = cfg::BLOCK_TOTAL_GAS - 10;
  auto second = MakeTransactionRatio(Pay(ks[0], 2, 1, 1000));
  second.gasUsed = 11;
  auto light = MakeTransactionRatio(Pay(ks[1], 1, 1, 900'000'000'000));  // a large gas field, small gas used
  light.gasUsed = 10;
  for (const auto& r : {heavy, second, light}) ASSERT_TRUE(table.AddTx(r));
  LogCapture logs;
  auto r = pool_->Package(nullptr, 10, {}, 0);
  // The group stopped at the limit keeps its rest; a later group still fits.
  EXPECT_EQ(r.ids, (std::vector<std::string>{heavy.tx->GetHash(), light.tx->GetHash()}));
  EXPECT_TRUE(Pending(*second.tx));
  EXPECT_EQ(logs.Count("打包：检查交易:" + utils::HexEncode(second.tx->GetHash()) + ",错误:limit block gas"), 1);
  pool_->DelTx({heavy.tx, second.tx, light.tx});

  // Bytes likewise.
  ks = SortedKeys(3);
  auto big = MakeTransactionRatio(Pay(ks[0], 1));
  big.size = cfg::Block_size_max - 100;
  auto over = MakeTransactionRatio(Pay(ks[1], 1));
  over.size = 101;
  auto small = MakeTransactionRatio(Pay(ks[2], 1));
  small.size = 100;
  for (const auto& x : {big, over, small}) ASSERT_TRUE(table.AddTx(x));
  r = pool_->Package(nullptr, 10, {}, 0);
  EXPECT_EQ(r.ids, (std::vector<std::string>{big.tx->GetHash(), small.tx->GetHash()}));
  EXPECT_TRUE(Pending(*over.tx));
  EXPECT_EQ(logs.Count(",错误:limit block size"), 1);
  pool_->DelTx({big.tx, over.tx, small.tx});

  // Lock height passed: stays pending, the group stops.
  Key e = NewKey();
  auto old = Pay(e, 1, 1, 1000, 5);
  ASSERT_TRUE(table.AddTx(MakeTransactionRatio(old)));
  r = pool_->Package(nullptr, 6, {}, 0);
  EXPECT_TRUE(r.ids.empty());
  EXPECT_TRUE(Pending(*old));
  EXPECT_EQ(logs.Count(",错误:check lockheight"), 1);
}

TEST_F(Pool, PackingFreeGasUsesOfAnySenderCount) {
  cfg::SettingsForTests().EnableFreeGas = true;
  auto& s = services_;
  s.FreeGasLimitCount = [](const AddressCoin&) { return std::optional<uint64_t>(5); };
  auto& table = pool_->GetUnpackedTransaction();
  Key a = NewKey(), b = NewKey(), c = NewKey();
  freeGas_[c.addr.Bytes()] = DepositFreeGasItem{c.addr, 1, 1, 2};
  auto fa = Pay(a, 1, 1, 0), fb = Pay(b, 1, 1, 0), fc = Pay(c, 1, 1, 0), fc2 = Pay(c, 2, 1, 0);
  // Two free transactions of other senders in a preceding block.
  PackBlock prev{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> { return std::vector<TxItrPtr>{fa, fb}; },
                 .isCount = false};
  ASSERT_TRUE(table.AddTx(MakeTransactionRatio(fc)));
  ASSERT_TRUE(table.AddTx(MakeTransactionRatio(fc2)));
  LogCapture logs;
  auto r = pool_->Package(nullptr, 10, {prev}, 0);
  EXPECT_TRUE(r.ids.empty());
  EXPECT_FALSE(Pending(*fc));
  EXPECT_FALSE(Pending(*fc2));
  EXPECT_EQ(logs.Count(",错误:free count limit"), 1);
  EXPECT_EQ(pool_->checkFreeGasTxCount({fa}, *fc).has_value(), true);
  EXPECT_EQ(pool_->checkFreeGasTxCount({fa, fb}, *fc).error(), kErrFreeCountLimit);

  // The block's own earlier selections count too, as the list grows.
  auto ks = SortedKeys(3);
  freeGas_.clear();
  freeGas_[ks[1].addr.Bytes()] = DepositFreeGasItem{ks[1].addr, 1, 1, 2};
  freeGas_[ks[2].addr.Bytes()] = DepositFreeGasItem{ks[2].addr, 1, 1, 2};
  auto f0 = Pay(ks[0], 1, 1, 0), f1 = Pay(ks[1], 1, 1, 0), f2 = Pay(ks[2], 1, 1, 0);
  for (const auto& t : {f0, f1, f2}) ASSERT_TRUE(table.AddTx(MakeTransactionRatio(t)));
  r = pool_->Package(nullptr, 10, {}, 0);
  EXPECT_EQ(r.ids, (std::vector<std::string>{f0->GetHash(), f1->GetHash()}));
  EXPECT_FALSE(Pending(*f2));
  EXPECT_EQ(logs.Count(",错误:free count limit"), 2);
}

TEST_F(Pool, PackingPrecedingBlocks) {
  Key k = NewKey();
  auto& table = pool_->GetUnpackedTransaction();
  auto inBlock = Contract(k, 1, "ok");
  auto counted = Contract(NewKey(), 1, "ok");
  auto next = Contract(k, 2, "ok");
  ASSERT_TRUE(table.AddTx(MakeTransactionRatio(inBlock)));
  ASSERT_TRUE(table.AddTx(MakeTransactionRatio(next)));
  PackBlock uncounted{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> { return std::vector<TxItrPtr>{inBlock}; },
                      .isCount = false};
  PackBlock done{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> { return std::vector<TxItrPtr>{counted}; },
                 .isCount = true};
  auto r = pool_->Package(nullptr, 10, {done, uncounted}, 0);
  // The counted block's contract is not run again; the uncounted one's is.
  ASSERT_GE(machine_->calls.size(), 1u);
  EXPECT_EQ(machine_->calls[0].txHash, inBlock->GetHash());
  for (const auto& c : machine_->calls) EXPECT_NE(c.txHash, counted->GetHash());
  // A transaction already in a preceding block stops its group silently.
  EXPECT_TRUE(r.ids.empty());
  EXPECT_TRUE(Pending(*next));
  // A preceding block that cannot be loaded, or whose contract fails: nothing.
  LogCapture logs;
  PackBlock broken{.LoadTxs = []() -> Result<std::vector<TxItrPtr>> { return std::unexpected(Error("gone")); },
                   .isCount = false};
  EXPECT_TRUE(pool_->Package(nullptr, 10, {broken}, 0).ids.empty());
  EXPECT_EQ(logs.Count("打包：未加载区块信息"), 1);
  machine_->script["bad"] = RunOutcome{{}, {{}, 0, 0}, Error("boom")};
  auto failing = Contract(NewKey(), 1, "bad");
  PackBlock bad{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> { return std::vector<TxItrPtr>{failing}; },
                .isCount = false};
  EXPECT_TRUE(pool_->Package(nullptr, 10, {bad}, 0).ids.empty());
  EXPECT_EQ(logs.Count("合约预执行失败,预执行合约调用失败，退出码STOP,失败原因:boom"), 1);
  // An empty pending set after the preceding contracts ran: empty result.
  pool_->DelTx({inBlock, next});
  EXPECT_TRUE(pool_->Package(nullptr, 10, {uncounted}, 0).ids.empty());
}

// Packing reads the groups in shares side by side before it selects in
// order: with groups in several shares, each check still stops its own
// group at its place, with its text, and the selection keeps address order.
TEST_F(Pool, PackingManyGroupsStopsEachWhereItFails) {
  auto& table = pool_->GetUnpackedTransaction();
  const auto ks = SortedKeys(700);
  std::vector<TxItrPtr> all;
  std::vector<std::string> want;
  TxItrPtr expired, expiredSecond, inBlock, tooBig;
  for (size_t i = 0; i < ks.size(); ++i) {
    TransactionRatio r;
    if (i == 300) {
      expired = Pay(ks[i], 1, 1, 1000, 5);
      r = MakeTransactionRatio(expired);
    } else if (i == 400) {
      auto c = Contract(ks[i], 1, "ok");
      ledger_.AddLockTx(c);
      r = MakeTransactionRatio(c);
      want.push_back(c->GetHash());
    } else if (i == 690) {
      tooBig = Pay(ks[i], 1);
      r = MakeTransactionRatio(tooBig);
      r.size = cfg::Block_size_max;
    } else {
      r = MakeTransactionRatio(Pay(ks[i], 1));
      if (i == 520) {
        inBlock = r.tx;
      } else {
        want.push_back(r.tx->GetHash());
      }
    }
    all.push_back(r.tx);
    ASSERT_TRUE(table.AddTx(r));
    if (i == 301) {
      // The second of a group fails alone: the first is still packed.
      expiredSecond = Pay(ks[i], 2, 1, 1000, 5);
      all.push_back(expiredSecond);
      ASSERT_TRUE(table.AddTx(MakeTransactionRatio(expiredSecond)));
    }
  }
  PackBlock prev{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> { return std::vector<TxItrPtr>{inBlock}; },
                 .isCount = true};
  LogCapture logs;
  auto r = pool_->Package(nullptr, 10, {prev}, 0);
  EXPECT_EQ(r.ids, want);
  ASSERT_EQ(r.txs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.txs[i]->GetHash(), want[i]);
  for (const auto& t : {expired, expiredSecond, inBlock, tooBig}) EXPECT_TRUE(Pending(*t));
  EXPECT_EQ(logs.Count("打包：检查交易:" + utils::HexEncode(expired->GetHash()) + ",错误:check lockheight"), 1);
  EXPECT_EQ(logs.Count("打包：检查交易:" + utils::HexEncode(expiredSecond->GetHash()) + ",错误:check lockheight"), 1);
  EXPECT_EQ(logs.Count("打包：检查交易:" + utils::HexEncode(tooBig->GetHash()) + ",错误:limit block size"), 1);
  EXPECT_EQ(logs.Count(",错误:"), 3);
  pool_->DelTx(all);
}

// A group stops silently at its first transaction in a preceding block or
// with a nonce at or below one its sender used there: nothing after it is
// checked or warned about, and it stays pending. A failure before any such
// stop drops the failing transaction and all that follow.
TEST_F(Pool, PackingStopsAGroupAtAPrecedingTransaction) {
  auto& table = pool_->GetUnpackedTransaction();
  const auto ks = SortedKeys(2);
  machine_->script["fail"] = RunOutcome{{}, {{}, 0, 0}, Error("boom")};
  auto p1 = Pay(ks[0], 1);
  auto c2 = Contract(ks[0], 2, "fail");
  auto in3 = Pay(ks[0], 3), expired4 = Pay(ks[0], 4, 1, 1000, 5);
  auto in1 = Pay(ks[1], 1), expired2 = Pay(ks[1], 2, 1, 1000, 5);
  ledger_.AddLockTx(c2);
  for (auto& t : std::vector<TxItrPtr>{p1, c2, in3, expired4, in1, expired2}) {
    ASSERT_TRUE(table.AddTx(MakeTransactionRatio(t)));
  }
  // A preceding block with ks[0]'s nonce 3: its nonces up to 3 are used,
  // so its group stops at once, as ks[1]'s does at its transaction there.
  PackBlock both{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> { return std::vector<TxItrPtr>{in3, in1}; },
                 .isCount = true};
  {
    LogCapture logs;
    auto r = pool_->Package(nullptr, 10, {both}, 0);
    EXPECT_TRUE(r.ids.empty());
    for (const auto& t : std::vector<TxItrPtr>{p1, c2, in3, expired4, in1, expired2}) EXPECT_TRUE(Pending(*t));
    EXPECT_EQ(logs.Count(",错误:"), 0);
  }
  PackBlock prev{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> { return std::vector<TxItrPtr>{in1}; },
                 .isCount = true};
  LogCapture logs;
  auto r = pool_->Package(nullptr, 10, {prev}, 0);
  EXPECT_EQ(r.ids, std::vector<std::string>{p1->GetHash()});
  EXPECT_TRUE(Pending(*p1));
  for (const auto& t : std::vector<TxItrPtr>{c2, in3, expired4}) EXPECT_FALSE(Pending(*t));
  EXPECT_TRUE(Pending(*in1));
  EXPECT_TRUE(Pending(*expired2));
  EXPECT_EQ(logs.Count("打包：检查交易:" + utils::HexEncode(c2->GetHash()) + ",错误:"), 1);
  EXPECT_EQ(logs.Count(",错误:"), 1);
  pool_->DelTx({p1, in1, expired2});
}

TEST_F(Pool, PackingWholeGroups) {
  Key k = NewKey(), other = NewKey();
  auto& table = pool_->GetUnpackedTransaction();
  machine_->script["fail"] = RunOutcome{{}, {{}, 0, 0}, Error("boom")};
  auto c1 = Contract(k, 1, "ok"), c2 = Contract(k, 2, "fail");
  auto p1 = Pay(other, 1), p2 = Pay(other, 2);
  for (auto& t : std::vector<TxItrPtr>{c1, c2, p1, p2}) ASSERT_TRUE(table.AddTx(MakeTransactionRatio(t)));
  auto r = pool_->Package_Old(nullptr, 10, {}, 0);
  EXPECT_EQ(std::set<std::string>(r.ids.begin(), r.ids.end()), (std::set<std::string>{p1->GetHash(), p2->GetHash()}));
  EXPECT_FALSE(Pending(*c1));  // the whole failing group leaves
  EXPECT_FALSE(Pending(*c2));
  EXPECT_TRUE(Pending(*p1));
}

}  // namespace pool_test
}  // namespace zelb_chain::mining
