/*
 * Tests the three transactions that bind an address to a master (class 41), transfer from a bound
 * address (42) and freeze one (43). The tests follow a transaction's path: id and signature, the
 * rules against stored bindings, the payer's balance, admission to the pool, the changes made when
 * a block is counted, and finally records, views and registration. The fixture opens a fresh state
 * store for each test and publishes it through the process-wide handle db::LevelTempDB, which
 * checks and controllers reach through db::ProcessStores. Make builds a transaction and Signed
 * completes it, so fields must be set between the two.
 */
#include "zelb_chain/mining/pool/tx_address_bind.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining {
namespace address_bind_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using utils::testutil::TempDir;

#include "zelb_chain/mining/multsign_vectors.inc"

// A signer: prk holds the private key with the public key as its second half, puk is that half,
// and addr is the address built from it.
struct Key {
  std::string prk, puk;
  AddressCoin addr;
};

// The seed is the byte n repeated 32 times, which gives the same key and address in every run.
Key SeedKey(uint8_t n) {
  auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, static_cast<char>(n)));
  Key out;
  out.prk = k->private_key;
  out.puk = out.prk.substr(32);
  out.addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), out.puk);
  return out;
}

// An address for receivers and named parties that sign nothing: the 32 equal bytes stand in the
// place of a public key, and no private key is made for them.
AddressCoin AddrOf(char c) {
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, c));
}

std::string Unhex(std::string_view h) { return utils::HexDecode(h).value(); }

// Builds an unsigned transaction of class T with one input from k and one output to a fixed
// address. The fields special to the class are left for the caller to fill before Signed.
template <class T>
std::shared_ptr<T> Make(const Key& k, uint64_t value = 100, uint64_t gas = 7, BigNonce nonce = 2) {
  auto tx = std::make_shared<T>();
  Vin in;
  in.Puk = k.puk;
  in.Nonce = nonce;
  tx->Vin.push_back(std::move(in));
  tx->Vin_total = 1;
  Vout o;
  o.Address = AddrOf('\x33');
  o.Value = value;
  tx->Vout.push_back(std::move(o));
  tx->Vout_total = 1;
  tx->Gas = gas;
  tx->LockHeight = 900;
  return tx;
}

// Makes the id and signs input 0. A signed field changed after this no longer fits the signature,
// which CheckSignRefusals uses on purpose.
template <class T>
std::shared_ptr<T> Signed(std::shared_ptr<T> tx, const Key& k) {
  tx->BuildHash();
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  return tx;
}

// Holds the state store, the context the checks read and four keys. By convention in these tests
// m_ is the master, a_ the address bound to it, and other_ a second master or a stranger.
class AddressBind : public ::testing::Test {
 public:
  void SetUp() override {
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelTempDB = state_.get();
    // The frozen test looks the stores up when it is called, so it follows later changes of the
    // process-wide handles.
    services_.CheckAddressFrozenStatus = [](const AddressCoin& a) {
      return CheckAddressFrozenStatus(db::ProcessStores(), a);
    };
    // Taken after LevelTempDB is set, so that the context sees the state store. A test that opens
    // a further store has to refresh ctx_.Stores itself.
    ctx_ = TxContext{.Stores = db::ProcessStores(), .Services = &services_};
  }
  void TearDown() override {
    // The handle is a plain pointer that does not own the store. It is cleared first, so it does
    // not point to a closed store.
    db::LevelTempDB = nullptr;
    state_.reset();
  }
  // Writes the binding straight into the store, without a transaction and its rules. The master
  // comes first, the bound address second.
  void Bind(const Key& master, const Key& bound) {
    ASSERT_TRUE(db::SaveAddressBind(db::ProcessStores(), master.addr.Bytes(), bound.addr.Bytes()));
  }
  // Writes the same record that a counted freeze transaction leaves: the frozen prefix with the
  // address as key, and the single byte 1 as value.
  void Freeze(const Key& k) {
    ASSERT_TRUE(state_->Set(std::string(cfg::DBKEY_address_tx_frozen) + k.addr.Bytes(), std::string("\x01", 1)));
  }
  // Declared before the stores, so it is destroyed after them and the directory outlives the files
  // opened in it.
  TempDir dir_{"chain_bind"};
  // SetUp opens state_ alone; main_ stays empty except in the pool test.
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  // ctx_ keeps a pointer to this, so both have to live equally long.
  TxServices services_;
  TxContext ctx_;  // the stores the checks read
  Key m_ = SeedKey(0x61), a_ = SeedKey(0x62), b_ = SeedKey(0x63), other_ = SeedKey(0x64);
};

TEST_F(AddressBind, IdsAndSignedBytesMatchIndependentVectors) {
  const Key sender = SeedKey(0x41);
  const AddressCoin named = AddrOf('\x55');
  // Each vector gives a class with the expected id, bytes to sign and signature, all in hex. Class
  // 41 builds a bind, 43 a freeze, and the remaining ones a transfer.
  for (const auto& v : kAddressVectors) {
    SCOPED_TRACE(v.name);
    std::shared_ptr<TxAddressClass> tx;
    if (v.cls == 41) {
      auto t = Make<Tx_address_bind>(sender);
      t->BindType = 0;
      t->BindAddr = named;
      tx = t;
    } else if (v.cls == 43) {
      auto t = Make<Tx_address_frozen>(sender);
      t->FrozenType = 1;
      t->FrozenAddr = named;
      tx = t;
    } else {
      auto t = Make<Tx_address_transfer>(sender);
      t->PayAddress = named;
      tx = t;
    }
    EXPECT_EQ(tx->Class(), v.cls);
    tx->Type = 4;  // the id's class is the class's own whatever this holds
    tx->BuildHash();
    EXPECT_EQ(utils::HexEncode(tx->Hash), v.id);
    EXPECT_EQ(utils::HexEncode(*tx->GetWaitSign(0)), v.wait0);
    // The transaction has one input, so index 2 has no bytes to sign.
    EXPECT_FALSE(tx->GetWaitSign(2));
    auto sig = tx->GetSign(sender.prk, 0);
    ASSERT_TRUE(sig);
    // The signature can be compared with a fixed text because Ed25519 is deterministic: the same
    // key and bytes give the same signature.
    EXPECT_EQ(utils::HexEncode(*sig), v.sig);
    tx->SetSign(0, *sig);
    EXPECT_TRUE(tx->CheckSign({}));
    EXPECT_EQ(tx->GetSpend(), 7u);  // the gas alone
    EXPECT_TRUE(tx->CheckRepeatedTx({}, {}));
  }
}

TEST_F(AddressBind, CheckSignRefusals) {
  struct Case {
    const char* name;
    std::function<void(Tx_address_bind&)> change;
    const Error* want;
  } cases[] = {
      {"valid", [](Tx_address_bind&) {}, nullptr},
      {"no input", [](Tx_address_bind& t) { t.Vin.clear(); }, &cfg::ERROR_pay_vin_too_much},
      {"two inputs", [](Tx_address_bind& t) { t.Vin.push_back(t.Vin[0]); }, &cfg::ERROR_pay_vin_too_much},
      {"nonce 0", [](Tx_address_bind& t) { t.Vin[0].Nonce = 0; }, &cfg::ERROR_pay_nonce_is_nil},
      {"signature of other bytes", [](Tx_address_bind& t) { t.BindType = 1; }, &cfg::ERROR_sign_fail},
      {"no signature", [](Tx_address_bind& t) { t.Vin[0].Sign.clear(); }, &cfg::ERROR_sign_fail},
  };
  // The change comes after signing, so most cases also spoil the signature. That nonce 0 and a
  // wrong number of inputs still report their own errors shows that they are tested before the
  // signature.
  for (const auto& c : cases) {
    auto tx = Make<Tx_address_bind>(a_);
    tx->BindAddr = m_.addr;
    Signed(tx, a_);
    c.change(*tx);
    auto st = tx->CheckSign({});
    if (!c.want) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), *c.want) << c.name;
    }
  }
  // The configuration's flag logs each verified text.
  cfg::SettingsForTests().Wallet_print_serialize_hex = true;
  LogCapture logs;
  auto tx = Signed(Make<Tx_address_bind>(a_), a_);
  EXPECT_TRUE(tx->CheckSign({}));
  cfg::SettingsForTests().Wallet_print_serialize_hex = false;
  EXPECT_EQ(logs.Count("sign serialize:" + utils::HexEncode(*tx->GetWaitSign(0))), 1);
}

TEST_F(AddressBind, RulesAndTheirTexts) {
  // In these three helpers the first key signs and the last one is the address acted on: the
  // master to bind to or the address to release, the address to freeze, or the payer.
  auto bind = [&](const Key& s, uint64_t type, const Key& named) {
    auto t = Make<Tx_address_bind>(s);
    t->BindType = type;
    t->BindAddr = named.addr;
    return Signed(t, s);
  };
  auto frozen = [&](const Key& s, uint64_t type, const Key& named) {
    auto t = Make<Tx_address_frozen>(s);
    t->FrozenType = type;
    t->FrozenAddr = named.addr;
    return Signed(t, s);
  };
  auto transfer = [&](const Key& s, const Key& payer) {
    auto t = Make<Tx_address_transfer>(s);
    t->PayAddress = payer.addr;
    return Signed(t, s);
  };
  // a is bound to m and frozen; b is bound to other.
  Bind(m_, a_);
  Bind(other_, b_);
  Freeze(a_);
  // Covers the 100 that Make puts in the output, so the binding alone decides the transfers from
  // a_. b_ gets no balance, yet the transfer from it must report the mismatch: the binding is
  // tested before the balance.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a_.addr.Bytes(), 1000));
  // Some cases break two rules to fix which answer wins. When other_ releases a_, the binding is
  // wrong and the address is frozen, and the frozen error is expected. Type 2 is neither of the
  // two known actions: a bind of that type passes even for the bound a_, while a freeze of that
  // type must still name an address bound to the sender.
  struct Case {
    const char* name;
    TxItrPtr tx;
    const Error* want;
    const char* log;
  } cases[] = {
      {"bind while bound", bind(a_, 0, other_), &kErrAddressAlreadyBind, "地址已经绑定过："},
      {"bind again to the same master", bind(a_, 0, m_), &kErrAddressAlreadyBind, "地址已经绑定过："},
      {"first bind", bind(m_, 0, other_), nullptr, nullptr},
      {"bind to oneself", bind(m_, 0, m_), nullptr, nullptr},
      {"unbind another's address", bind(m_, 1, b_), &kErrBindAddressMismatch, "地址绑定关系不匹配："},
      {"unbind a frozen address", bind(m_, 1, a_), &kErrBindAddressFrozen, "地址已被冻结："},
      {"unbind by a non-master of a frozen address", bind(other_, 1, a_), &kErrBindAddressFrozen, "地址已被冻结："},
      {"unbind b by its master", bind(other_, 1, b_), nullptr, nullptr},
      {"bind type 2", bind(a_, 2, other_), nullptr, nullptr},
      {"freeze another's address", frozen(m_, 0, b_), &kErrBindAddressMismatch, nullptr},
      {"freeze type 2 of another's address", frozen(m_, 2, b_), &kErrBindAddressMismatch, nullptr},
      {"freeze twice", frozen(m_, 0, a_), &kErrAlreadyFrozen, nullptr},
      {"unfreeze a frozen address", frozen(m_, 1, a_), nullptr, nullptr},
      {"unfreeze an unfrozen address", frozen(other_, 1, b_), &kErrAlreadyUnfrozen, nullptr},
      {"freeze b", frozen(other_, 0, b_), nullptr, nullptr},
      {"freeze type 2 of a bound address", frozen(other_, 2, b_), nullptr, nullptr},
      {"transfer by the master of a frozen address", transfer(m_, a_), nullptr, nullptr},
      {"transfer from another's address", transfer(m_, b_), &kErrBindAddressMismatch, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the count of 1 below belongs to this case alone.
    LogCapture logs;
    auto st = c.tx->CheckAddressBind(ctx_);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), *c.want) << c.name;
      EXPECT_EQ(st.error().message(), c.want->message()) << c.name;
    }
    if (c.log) EXPECT_EQ(logs.Count(c.log), 1) << c.name;
    // The controller gives the same answer.
    if (c.tx->Class() == 41) {
      // The two are compared on whether they accept, not on which error they give.
      auto got = AddressBindController().CheckMultiplePayments(*c.tx, ctx_);
      EXPECT_EQ(got.has_value(), st.has_value()) << c.name;
    }
  }
  // A transaction without its input (never checked) names no sender.
  for (const TxItrPtr& tx : std::vector<TxItrPtr>{bind(a_, 0, m_), frozen(m_, 0, a_), transfer(m_, a_)}) {
    // Cleared after signing, since the helpers need the input to sign. The rule must answer with
    // an error here instead of reading a first input that is not there.
    tx->GetVin().clear();
    EXPECT_EQ(tx->CheckAddressBind(ctx_).error(), cfg::ERROR_pay_vin_too_much);
  }
  // The frozen address cannot send, its master still can.
  EXPECT_TRUE(transfer(a_, a_)->CheckAddressFrozen(ctx_));
  // A true result means that the sender is frozen. The frozen payer a_ does not count here, so its
  // master can still move its funds.
  EXPECT_FALSE(transfer(m_, a_)->CheckAddressFrozen(ctx_));
  EXPECT_EQ(std::string(kErrAddressAlreadyBind.message()), "address already bind");
  EXPECT_EQ(std::string(kErrBindAddressFrozen.message()), "bind address is frozen");
  EXPECT_EQ(std::string(kErrBindAddressMismatch.message()), "bind address mismatch");
  EXPECT_EQ(std::string(kErrAlreadyFrozen.message()), "already frozen");
  EXPECT_EQ(std::string(kErrAlreadyUnfrozen.message()), "already unfrozen");
}

TEST_F(AddressBind, TransferMustNotOverdrawThePayer) {
  Bind(m_, a_);
  // Spreads the values over one output each, signed by the master m_ with a_ as the payer.
  auto transfer = [&](std::vector<uint64_t> values) {
    auto t = Make<Tx_address_transfer>(m_, values[0], 1);
    for (size_t k = 1; k < values.size(); ++k) {
      Vout o;
      o.Address = AddrOf('\x34');
      o.Value = values[k];
      t->Vout.push_back(o);
    }
    t->Vout_total = t->Vout.size();
    t->PayAddress = a_.addr;
    return Signed(t, m_);
  };
  // What a_ can spend is its balance less the held part: 150 - 51 = 99 does not cover 60 + 40,
  // while 150 - 50 = 100 just does. With 10 and 20 the difference must not wrap round to a huge
  // number. UINT64_MAX + 2 would wrap to 1 and seem affordable. The gas of 1 is not the payer's: a
  // balance of 100 pays outputs of 100.
  struct Case {
    uint64_t balance, held;
    std::vector<uint64_t> outputs;
    bool ok;
  } cases[] = {
      {100, 0, {60, 40}, true},
      {99, 0, {60, 40}, false},
      {0, 0, {0}, true},
      {150, 51, {60, 40}, false},  // the community reward held is not spendable
      {150, 50, {60, 40}, true},
      {10, 20, {1}, false},  // held above the balance: nothing spendable
      {UINT64_MAX, 0, {UINT64_MAX, 2}, false},  // a sum that overflows
  };
  for (const auto& c : cases) {
    // Both values are written anew for each case, so nothing carries over from the one before.
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a_.addr.Bytes(), c.balance));
    db::SetCommunityVoteRewardFrozen(db::ProcessStores(), a_.addr.Bytes(), c.held);
    auto tx = transfer(c.outputs);
    auto st = tx->CheckAddressBind(ctx_);
    // The same rule is reached by a second way, which needs the stores but no context. Both must
    // agree in every case.
    auto imp = CheckTransferBalance(ctx_.Stores, *tx);
    EXPECT_EQ(st.has_value(), c.ok) << c.balance << " " << c.held;
    EXPECT_EQ(imp.has_value(), c.ok) << c.balance << " " << c.held;
    if (!c.ok) {
      EXPECT_EQ(st.error(), cfg::ERROR_not_enough);
      EXPECT_EQ(imp.error(), cfg::ERROR_not_enough);
    }
  }
  // Other classes pass the import check.
  auto bind = Make<Tx_address_bind>(m_, UINT64_MAX);
  EXPECT_TRUE(CheckTransferBalance(ctx_.Stores, *bind));
}

// The pool admits a transfer the payer can cover and refuses an overdraft
// with the rule's error.
TEST_F(AddressBind, PoolAdmissionOfTransfers) {
  namespace limiter = zelb_chain::rpc::limiter;
  db::Init();
  main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
  db::LevelDB = main_.get();
  // Limits far above what this test uses, so that the request limiter does not decide whether a
  // transaction is admitted.
  limiter::SetRpcReqLimiter(std::make_shared<limiter::ReqLimiter>(
      std::map<std::string, cfg::LimitConf>{{"default", {1'000'000'000, 1'000'000'000}}}));
  // Reports a fixed half of the memory as available, which makes the outcome independent of the
  // machine running the test.
  SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
  BalanceManager ledger{NewLedgerSteps()};
  ledger.Chain().Stores = db::ProcessStores();
  TxCheck gate;
  PoolChain chain;
  chain.View.Stores = db::ProcessStores();
  chain.View.Ledger = &ledger;
  chain.Gate = &gate;
  // SetUp filled this before the main store was open, so it is taken again.
  ctx_.Stores = db::ProcessStores();
  chain.Tx = &ctx_;
  auto pool = std::make_unique<TransactionManager>(std::move(chain));
  Bind(m_, a_);
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a_.addr.Bytes(), 150));
  // The master pays the gas of 1000 from its own balance; the 150 of a_ has to cover the outputs
  // alone.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), m_.addr.Bytes(), 1'000'000));
  // The pool's duplicate cache is process-wide: each run has its own ids.
  static int run = 0;
  // The comment makes the ids of a repeated run in the same process differ, which would otherwise
  // meet the ids cached by the run before.
  const std::string comment = "pool " + std::to_string(run++);
  auto transfer = [&](uint64_t value, BigNonce nonce) {
    auto t = Make<Tx_address_transfer>(m_, value, 1000, nonce);
    t->PayAddress = a_.addr;
    t->Comment = comment;
    return Signed(t, m_);
  };
  // One more than the 150 the payer has. The next transfer uses the same nonce 1 and is admitted,
  // so a refused one does not use the nonce up.
  auto over = transfer(151, 1);
  auto st = pool->AddTx(over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), cfg::ERROR_not_enough);
  auto fine = transfer(150, 1);
  EXPECT_TRUE(pool->AddTx(fine));
  pool->WaitChecked();
  EXPECT_TRUE(pool->GetUnpackedTransaction().ExistTxByAddrTxid(*fine));
  // Unbound: the rule's own text.
  auto stranger = Make<Tx_address_transfer>(other_, 1, 1000, 1);
  stranger->PayAddress = a_.addr;
  stranger->Comment = comment;
  Signed(stranger, other_);
  EXPECT_EQ(pool->AddTx(stranger).error(), kErrBindAddressMismatch);
  // The pool was given pointers to the ledger, the gate, the context and the stores, so it goes
  // first. The process-wide reader, limiter and store handle are then reset for the tests that
  // follow.
  pool.reset();
  SetMemInfoReader({});
  limiter::SetRpcReqLimiter(nullptr);
  // Cleared before the store closes, as in TearDown.
  db::LevelDB = nullptr;
  main_.reset();
}

TEST_F(AddressBind, CountingChangesBalancesAndState) {
  // Transfer: outputs 60 at height 5 and 40, gas 1.
  auto t = Make<Tx_address_transfer>(m_, 60, 1);
  t->Vout[0].FrozenHeight = 5;
  Vout o;
  o.Address = m_.addr;  // the sender is also paid
  o.Value = 40;
  t->Vout.push_back(o);
  t->Vout_total = 2;
  t->PayAddress = a_.addr;
  Signed(t, m_);
  EXPECT_EQ(t->GetSpend(), 1u);
  // Three parties change: the first receiver gets 60 in the slot of height 5, m_ gets its own
  // output less the gas, 40 - 1 = 39, and the payer a_ loses 60 + 40 = 100 at height 0. The nonce
  // moves for the signer m_, not for the payer.
  auto cm = t->CountTxItemsNew(10);
  EXPECT_EQ(cm.AddItems[AddrOf('\x33').Bytes()][5], 60);
  EXPECT_EQ(cm.AddItems[m_.addr.Bytes()][0], 39);
  EXPECT_EQ(cm.AddItems[a_.addr.Bytes()][0], -100);
  EXPECT_EQ(cm.Nonce[m_.addr.Bytes()], 2);

  // Counted as the ledger counts a block of it alone: its changes, then the
  // class's count step over the stores the handles give now.
  struct Counted {
    // Wraps a signed transaction so that one call both computes the balance changes and writes the
    // binding or frozen state. CountTxItemsNew of the transaction alone returns the changes; the
    // state comes from the controller's CountBalance.
    std::shared_ptr<TxAddressClass> tx;
    TxItemCountMap CountTxItemsNew(uint64_t height) {
      TxItemCountMap m = tx->CountTxItemsNew(height);
      BlockHeadVO b;
      b.Txs = {tx};
      // Each controller gets a block with its own class alone. Transfers are not counted through
      // this wrapper.
      if (tx->FixedClass() == cfg::Wallet_tx_type_address_bind) {
        (void)AddressBindController().CountBalance(nullptr, b, db::ProcessStores(), NoTxContext());
      } else {
        (void)TxAddressFrozenController().CountBalance(nullptr, b, db::ProcessStores(), NoTxContext());
      }
      return m;
    }
    // Lets the calls below read like calls on the transaction pointer while they reach the
    // wrapper's CountTxItemsNew.
    Counted* operator->() { return this; }
  };
  auto bind = [&](const Key& s, uint64_t type, const Key& named) {
    // No value, gas 3 and nonce 3: the sender's expected change is therefore -3 in the cases
    // below.
    auto b = Make<Tx_address_bind>(s, 0, 3);
    b->BindType = type;
    b->BindAddr = named.addr;
    return Counted{Signed(b, s)};
  };
  auto frozen = [&](const Key& s, uint64_t type, const Key& named) {
    auto f = Make<Tx_address_frozen>(s, 0, 3);
    f->FrozenType = type;
    f->FrozenAddr = named.addr;
    return Counted{Signed(f, s)};
  };
  // a binds itself to m.
  auto c1 = bind(a_, 0, m_)->CountTxItemsNew(1);
  EXPECT_EQ(c1.AddItems[a_.addr.Bytes()][0], -3);
  // The output of value 0 leaves no entry for its receiver.
  EXPECT_EQ(c1.AddItems.size(), 1u);
  EXPECT_TRUE(db::CheckAddressBind(db::ProcessStores(), m_.addr.Bytes(), a_.addr.Bytes()));
  // The record is keyed by the bound address and holds the master, so an address has one master at
  // a time.
  EXPECT_EQ(*state_->Get(std::string(cfg::DBKEY_address_tx_bind) + a_.addr.Bytes()).value(), m_.addr.Bytes());
  // Type 2 stores nothing and pays the gas.
  auto c2 = bind(b_, 2, m_)->CountTxItemsNew(1);
  EXPECT_EQ(c2.AddItems[b_.addr.Bytes()][0], -3);
  EXPECT_FALSE(db::CheckAddressBind(db::ProcessStores(), m_.addr.Bytes(), b_.addr.Bytes()));
  // Freeze and unfreeze.
  frozen(m_, 0, a_)->CountTxItemsNew(1);
  EXPECT_TRUE(CheckAddressFrozenStatus(ctx_.Stores, a_.addr));
  EXPECT_EQ(*state_->Get(std::string(cfg::DBKEY_address_tx_frozen) + a_.addr.Bytes()).value(), "\x01");
  // An unknown type leaves the address frozen; type 1 below is what releases it.
  frozen(m_, 2, a_)->CountTxItemsNew(1);
  EXPECT_TRUE(CheckAddressFrozenStatus(ctx_.Stores, a_.addr));
  frozen(m_, 1, a_)->CountTxItemsNew(1);
  EXPECT_FALSE(CheckAddressFrozenStatus(ctx_.Stores, a_.addr));
  // m releases a.
  bind(m_, 1, a_)->CountTxItemsNew(1);
  EXPECT_FALSE(db::CheckAddressBind(db::ProcessStores(), m_.addr.Bytes(), a_.addr.Bytes()));
  // Releasing removes the record itself, so the address can be bound again.
  EXPECT_FALSE(state_->Get(std::string(cfg::DBKEY_address_tx_bind) + a_.addr.Bytes()).value());

  // Without a store the state change fails, is logged, and the balances stand.
  db::LevelTempDB = nullptr;
  {
    LogCapture logs;
    auto c = bind(b_, 0, m_)->CountTxItemsNew(1);
    EXPECT_EQ(c.AddItems[b_.addr.Bytes()][0], -3);
    // The failure is logged where the record is saved, with both addresses and the reason, and a
    // second time by the counting step below.
    EXPECT_EQ(logs.Count("保存地址绑定失败：" + m_.addr.B58String() + " " + b_.addr.B58String() +
                         " chain store not open"),
              1);
    EXPECT_EQ(logs.Count("记录保存地址绑定失败：chain store not open"), 1);
  }
  {
    LogCapture logs;
    bind(m_, 1, b_)->CountTxItemsNew(1);
    // The release names the bound address first and the master second, the reverse of the message
    // for a bind.
    EXPECT_EQ(logs.Count("保存地址解绑失败：" + b_.addr.B58String() + " " + m_.addr.B58String()), 1);
  }
  {
    LogCapture logs;
    auto c = frozen(m_, 0, b_)->CountTxItemsNew(1);
    EXPECT_EQ(c.AddItems[m_.addr.Bytes()][0], -3);
    EXPECT_EQ(logs.Count("保存地址冻结失败：" + b_.addr.B58String() + " chain store not open"), 1);
    EXPECT_EQ(logs.Count("chain store not open"), 2);  // and once more by the counting
  }
  {
    LogCapture logs;
    frozen(m_, 1, b_)->CountTxItemsNew(1);
    EXPECT_EQ(logs.Count("保存地址解冻失败：" + b_.addr.B58String() + " chain store not open"), 1);
  }
  // state_ still owns the open store, so the handle can simply be put back.
  db::LevelTempDB = state_.get();
}

TEST_F(AddressBind, RecordsControllersAndViews) {
  auto tx = Make<Tx_address_bind>(a_);
  tx->BindType = 1;
  tx->BindAddr = m_.addr;
  // Set to show that the record drops it: the decoded transaction must read 0.
  tx->GasUsed = 77;
  Signed(tx, a_);
  auto bs = tx->Proto();
  ASSERT_TRUE(bs);
  auto back = AddressBindController().ParseProto(*bs);
  ASSERT_TRUE(back && *back);
  auto* b = dynamic_cast<Tx_address_bind*>(back->get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GasUsed, 0u);
  EXPECT_EQ(b->BindType, 1u);
  EXPECT_EQ(b->BindAddr, m_.addr);
  EXPECT_EQ(b->Hash, tx->Hash);
  EXPECT_EQ(b->Serialize(), tx->Serialize());
  // The key, the signature and the signed fields all survive the trip through the record, or this
  // check would fail.
  EXPECT_TRUE(b->CheckSign({}));

  // A record written with GasUsed (the pay form) decodes without it.
  auto f = Make<Tx_address_frozen>(m_);
  f->FrozenAddr = a_.addr;
  f->GasUsed = 5;
  go_protos::TxBase withGas = f->ToProtoBase();
  // The base form does carry the 5, so the 0 expected below is the work of this class's own record
  // and decoder.
  ASSERT_EQ(withGas.GasUsed, 5u);
  auto fb = TxAddressFrozenController().ParseProto(*f->Proto());
  ASSERT_TRUE(fb && *fb);
  EXPECT_EQ((*fb)->GetGasUsed(), 0u);
  EXPECT_EQ(dynamic_cast<Tx_address_frozen*>(fb->get())->FrozenAddr, a_.addr);
  auto tr = Make<Tx_address_transfer>(m_);
  tr->PayAddress = a_.addr;
  auto tb = AddressTransferController().ParseProto(*tr->Proto());
  ASSERT_TRUE(tb && *tb);
  EXPECT_EQ(dynamic_cast<Tx_address_transfer*>(tb->get())->PayAddress, a_.addr);

  // No bytes: nothing; bad bytes: the decoder's error.
  auto none = AddressBindController().ParseProto("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The bytes announce a field of 9 bytes and then end.
  EXPECT_FALSE(AddressBindController().ParseProto(std::string("\x0a\x09", 2)));
  EXPECT_TRUE(dynamic_cast<Tx_address_transfer*>(AddressTransferController().Factory().get()));
  auto built = AddressBindController().BuildTx(nullptr, {}, {}, 0, 0, 0, "", "", {}, NoTxContext());
  // A result without an error that holds no transaction: building through this controller yields
  // nothing, and a caller has to test for both.
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);

  // Views.
  auto empty = Make<Tx_address_bind>(a_);
  // An address that was not set is shown as an empty text; the one set on tx is shown in its
  // base58 form.
  EXPECT_NE(empty->GetVOJSON().find(R"("bind_type":0,"bind_address":"")"), std::string::npos);
  EXPECT_NE(tx->GetVOJSON().find(R"("bind_type":1,"bind_address":")" + m_.addr.B58String() + "\""),
            std::string::npos);
  EXPECT_NE(f->GetVOJSON().find(R"("frozen_type":0,"frozen_addr":")" + a_.addr.B58String() + "\""),
            std::string::npos);
  EXPECT_NE(tr->GetVOJSON().find(R"("pay_address":")" + a_.addr.B58String() + "\""), std::string::npos);
  // A search from the end that may match at position 0 alone, so this tests that the text starts
  // with the hash.
  EXPECT_EQ(tr->GetVOJSON().rfind(R"({"hash":)", 0), 0u);
}

TEST_F(AddressBind, PackageStartRegistersTheControllers) {
  InitAddressBind();
  EXPECT_TRUE(dynamic_cast<AddressBindController*>(GetTransactionCtrl(41)));
  EXPECT_TRUE(dynamic_cast<TxAddressFrozenController*>(GetTransactionCtrl(43)));
  EXPECT_TRUE(dynamic_cast<AddressTransferController*>(GetTransactionCtrl(42)));
  // Decoding by class reaches them.
  auto tx = Make<Tx_address_transfer>(m_);
  tx->PayAddress = a_.addr;
  Signed(tx, m_);
  auto bs = *tx->Proto();
  // The class number picks the controller that decodes, so this fails unless the registration
  // above took place.
  auto got = ParseTxBaseProto(42, &bs);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Class(), 42u);
  // A chain's frozen test, over its stores, serves every class.
  InitAddressBind();
  auto chain = NewChain(ChainOptions{.Stores = db::ProcessStores()});
  // Frozen after the chain was made: the chain's rule reads the store when asked. m_ signed tx, so
  // tx now counts as sent from a frozen address.
  Freeze(m_);
  EXPECT_TRUE(tx->CheckAddressFrozen(chain->TxRules()));
}

}  // namespace
}  // namespace address_bind_test
}  // namespace zelb_chain::mining
