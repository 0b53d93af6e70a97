/*
 * Exercises the deposit and vote transactions from their bytes up to the operations that build,
 * admit and announce them. A fixture opens two temporary stores, a ledger and a stub key store,
 * and ties them together in one transaction context; role state is seeded both in the state store
 * and in the ledger's records, since the checks read both. Table-driven tests rebuild that fixture
 * for each row, change one thing and compare the exact error, which also pins the order of the
 * checks. Derived fixtures add block counting, and then a pool, a contract machine and a recorded
 * multicast. The store pointers, settings and memory reader are process-wide, so each test has to
 * put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/pool/ledger_builders.h"
#include "zelb_chain/mining/ledger/ledger_roles.h"
#include "zelb_chain/mining/ledger/ledger_only_steps.h"
#include "zelb_chain/mining/pool/tx_contract.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/rpc/limiter/limiter.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/pool/tx_roles.h"

namespace zelb_chain::mining {
namespace roles_test {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using utils::testutil::TempDir;

// One expected transaction. Apart from name and cls the fields are hex text: the serialized bytes,
// the id, the bytes to sign for input 0, the signature and the stored record.
struct RoleVector {
  const char* name;
  uint64_t cls;
  const char* serialize;
  const char* id;
  const char* wait;
  const char* sign;
  const char* record;
};
#include "zelb_chain/mining/pool/role_vectors.inc"

// The decoded result is dereferenced without a test, so callers must pass valid hex.
std::string Unhex(std::string_view h) { return *utils::HexDecode(h); }

// A key pair with its address. The three fields belong together: puk is the tail of prk and addr
// is built from puk, so replace them as a whole.
struct Key {
  std::string prk, puk;
  AddressCoin addr;
};

// The same seed gives the same key and address in each run, which lets the byte vectors be
// compared with fixed text.
Key KeyFrom(const std::string& seed) {
  auto k = keystore::v1::crypto::Ed25519FromSeed(seed);
  Key out;
  out.prk = k->private_key;
  // An Ed25519 private key in this form is 64 bytes, the 32-byte seed followed by the public key,
  // so the part from byte 32 on is the public key.
  out.puk = out.prk.substr(32);
  out.addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), out.puk);
  return out;
}

// Shared by the whole process, so keys made in different tests, or by repeated SetUp calls in one
// test, do not coincide.
std::atomic<uint64_t> keySeq{1};
Key NewKey() {
  // The counter overwrites the first 8 bytes of a 32-byte filler. Key 1 and key 2 thus differ only
  // in that prefix of their seeds, which is enough to give unrelated key pairs.
  std::string seed(32, '\x6b');
  std::string n = utils::Uint64ToBytes(keySeq.fetch_add(1));
  std::copy(n.begin(), n.end(), seed.begin());
  return KeyFrom(seed);
}

// An address for parties that never sign: its public key is one byte repeated 32 times. The same
// byte gives the same address again, so a test can name a party by its number.
AddressCoin AddrOf(uint8_t b) {
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, static_cast<char>(b)));
}

// The node's key store: its keys in order, the first the coinbase; every
// private key opens with "pw".
class Keys : public keystore::adapter::testutil::StubKeystore {
 public:
  // Order matters: keys[0] is both the coinbase and the first address that the builders fall back
  // to. Tests reassign the list to change who pays and who receives.
  std::vector<Key> keys;
  int pukPasses = 0;    // GetPukByAddr calls answered before the failures
  int pukFailures = 0;  // GetPukByAddr calls left to fail

  std::optional<keystore::adapter::AddressInfo> Info(const Key& k) const {
    keystore::adapter::AddressInfo i;
    i.Addr = k.addr;
    i.Puk = k.puk;
    return i;
  }
  // A linear search by address; nullopt says that the node does not hold it.
  std::optional<keystore::adapter::AddressInfo> FindAddress(const AddressCoin& a) override {
    for (const auto& k : keys) {
      if (k.addr == a) return Info(k);
    }
    return std::nullopt;
  }
  std::optional<keystore::adapter::AddressInfo> FindPuk(std::string_view puk) override {
    for (const auto& k : keys) {
      if (k.puk == puk) return Info(k);
    }
    return std::nullopt;
  }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddr() override {
    std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> out;
    for (const auto& k : keys) out.push_back(std::make_shared<keystore::adapter::AddressInfo>(*Info(k)));
    return out;
  }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddrAll() override { return GetAddr(); }
  // A null coinbase stands for an empty key store.
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    if (keys.empty()) return nullptr;
    return std::make_shared<keystore::adapter::AddressInfo>(*Info(keys[0]));
  }
  std::optional<std::string> GetPukByAddr(const AddressCoin& a) override {
    // Passes are used up before failures. With pukPasses = 1 and pukFailures = 1 the first call is
    // answered, the second fails, and the third is answered again, so a test can aim the failure
    // at a later step of a builder.
    if (pukPasses > 0) {
      --pukPasses;
    } else if (pukFailures > 0) {
      --pukFailures;
      return std::nullopt;
    }
    auto i = FindAddress(a);
    return i ? std::optional(i->Puk) : std::nullopt;
  }
  // The password is compared before the key is looked up, and an unknown key answers with the same
  // error, so kErrWrongPassword alone does not tell the two apart.
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view puk, std::string_view pwd) override {
    if (pwd != "pw") return std::unexpected(kErrWrongPassword);
    for (const auto& k : keys) {
      if (k.puk == puk) return keystore::adapter::KeysByAddr{{}, k.prk, k.puk};
    }
    return std::unexpected(kErrWrongPassword);
  }
  // Goes through the public key, so it shares the password rule of GetKeyByPuk. It uses
  // FindAddress and not GetPukByAddr, which leaves the failure counters untouched.
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin& a, std::string_view pwd) override {
    auto i = FindAddress(a);
    if (!i) return std::unexpected(kErrWrongPassword);
    return GetKeyByPuk(i->Puk, pwd);
  }
  static inline const Error& kErrWrongPassword = ::utils::ErrorConstant("wrong password");
};

// Builds the smallest valid shape: one input, one output, matching totals. Signature, id and class
// fields such as VoteType stay at their defaults, so the caller sets those fields first and signs
// afterwards.
template <class T>
std::shared_ptr<T> Make(const Key& payer, uint64_t value, const AddressCoin& to, BigNonce nonce = 1,
                        uint64_t gas = 1000) {
  auto tx = std::make_shared<T>();
  Vin in;
  in.Puk = payer.puk;
  in.Nonce = nonce;
  tx->Vin.push_back(std::move(in));
  tx->Vin_total = 1;
  Vout o;
  o.Value = value;
  o.Address = to;
  tx->Vout.push_back(std::move(o));
  tx->Vout_total = 1;
  tx->Gas = gas;
  tx->LockHeight = 1000;
  return tx;
}

// Signs each input with the same key and then renews the id. Class fields must be final by now,
// since the signature covers them.
template <class T>
std::shared_ptr<T> Signed(std::shared_ptr<T> tx, const Key& k) {
  for (uint64_t i = 0; i < tx->Vin.size(); ++i) tx->Vin[i].Sign = *tx->GetSign(k.prk, i);
  // BuildHash keeps an id that is already set. Without clearing it, a transaction changed after an
  // earlier call would go on under its old id.
  tx->Hash.clear();
  tx->BuildHash();
  return tx;
}

// Members are public because the row runners and the table lambdas, which are not members, seed
// the state and even restart the fixture through SetUp and TearDown.
class RoleTest : public ::testing::Test {
 public:
  // Also called in the middle of a test to get a new state. It makes a new payer key each time, so
  // an address of payer_ taken before the call is stale afterwards. height_ and history_ keep
  // their values; a row that depends on the height sets it itself.
  void SetUp() override {
    db::Init();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    // The process-wide pointers do not own the stores; main_ and state_ do. They have to be set
    // before a helper below writes through db::ProcessStores().
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    keys_ = std::make_shared<Keys>();
    witnesses_.clear();
    payer_ = NewKey();
    keys_->keys = {payer_};
    LedgerChain chain;
    chain.Keystore = keys_;
    chain.Stores = {main_.get(), state_.get()};
    // Only the address of ctx_ is taken here. Its content is assigned at the end of SetUp, in
    // place, so the pointer stays good.
    chain.Tx = &ctx_;
    ledger_ = std::make_unique<BalanceManager>(LedgerOnly(), chain);
    services_.Keystore = keys_;
    // Collects what CountTxHistory reports instead of storing it, so that a test can look at each
    // item.
    services_.BalanceHistoryAdd = [this](go_protos::HistoryItem item) -> Status {
      history_.push_back(std::move(item));
      return {};
    };
    // The callbacks read height_ and witnesses_ when called, not now, so a test can move the
    // height or add a witness after SetUp.
    roles_ = RoleChain{.Ledger = ledger_.get(),
                       .CurrentHeight = [this] { return height_; },
                       .HaveWitness = [this](const AddressCoin& a) { return witnesses_.contains(a.Bytes()); }};
    ctx_ = TxContext{.Stores = {main_.get(), state_.get()}, .Roles = &roles_, .Services = &services_};
  }
  // The registry and services go first, then the global pointers are cleared, and only then are
  // the stores destroyed, so no global is left pointing at a closed store.
  void TearDown() override {
    roles_ = RoleChain{};
    services_ = TxServices{};
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
  }

  // A witness exists only in this set, which the HaveWitness callback consults. Communities and
  // light nodes get their role from the state store instead.
  void Witness(const AddressCoin& a) { witnesses_.insert(a.Bytes()); }
  // Writes both sides of a community: the store entry, from which its role is read, and the
  // ledger's record, from which value and witness are read. Tests that need only one side write or
  // delete it directly.
  void Community(const AddressCoin& a, uint64_t v = cfg::Mining_vote, const AddressCoin& witness = AddrOf(0x90)) {
    ASSERT_TRUE(db::SetDepositCommunityAddr(db::ProcessStores(), a.Bytes(), v));
    ledger_->depositCommunity.Store(a.Bytes(), std::make_shared<const DepositInfo>(DepositInfo{witness, a, v, "c", 1}));
  }
  // As for a community, the store entry gives the role and the ledger's record the amount. The
  // record names no voted address, since a light deposit is for nobody.
  void Light(const AddressCoin& a, uint64_t v = cfg::Mining_light_min) {
    ASSERT_TRUE(db::SetDepositLightAddr(db::ProcessStores(), a.Bytes(), v));
    ledger_->depositLight.Store(a.Bytes(), std::make_shared<const DepositInfo>(DepositInfo{{}, a, v, "l", 1}));
  }
  // The ledger's record is keyed by the light node alone, the stored value by light node and
  // community together. The community sits in the record's first field, the one that holds the
  // witness for a community deposit.
  void VoteRecord(const AddressCoin& light, const AddressCoin& community, uint64_t v) {
    ledger_->depositVote.Store(light.Bytes(),
                               std::make_shared<const DepositInfo>(DepositInfo{community, light, v, "", 1}));
    ASSERT_TRUE(db::SetDepositLightVoteValue(db::ProcessStores(), light.Bytes(), community.Bytes(), v));
  }
  // Takes an absolute height, not a distance: for an operation 99,999 blocks ago pass height_ -
  // 99'999.
  void LastVoteOp(const AddressCoin& a, uint64_t h) {
    ledger_->lastVoteOp.Store(a.Bytes(), std::make_shared<const uint64_t>(h));
  }
  // Sets the spendable balance outright. Amounts locked by transactions built earlier in the test
  // still count against it.
  void Balance(const AddressCoin& a, uint64_t v) { ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), v)); }
  // Made anew for each call, so it picks up the present ledger_ even after a test has replaced it.
  RoleBuildEnv Env() {
    return RoleBuildEnv{.Ledger = ledger_.get(), .CurrentHeight = [this] { return height_; }, .Keystore = keys_, .Tx = &ctx_};
  }

  // Declared before the stores and so destroyed after them: the directory outlives the databases
  // opened inside it.
  TempDir dir_{"chain_roles"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  std::shared_ptr<Keys> keys_;
  std::unique_ptr<BalanceManager> ledger_;
  std::set<std::string> witnesses_;
  std::vector<go_protos::HistoryItem> history_;
  uint64_t height_ = 0;
  Key payer_;
  // The chain's registry and context the checks read.
  RoleChain roles_;
  TxServices services_;
  TxContext ctx_;
};

// ---- bytes

// The transactions role_vectors.py builds, unsigned.
TxItrPtr BuildVector(std::string_view name, const Key& k) {
  // The values in this function have to agree with the fixed vectors field by field. Changing an
  // amount, nonce or height here alone makes the byte comparison fail.
  const AddressCoin me(Unhex(kRoleAddrMe)), other(Unhex(kRoleAddrOther));
  if (name == "deposit in") {
    auto t = Make<Tx_deposit_in>(k, cfg::Mining_deposit, me, 8, 100000);
    t->Vout[0].Domain = "w.im";
    t->Vout[0].DomainType = 2;
    t->LockHeight = 1300;
    t->Payload = "wit-1";
    t->Puk = k.puk;
    t->Rate = 7;
    return t;
  }
  if (name == "deposit out") {
    auto t = Make<Tx_deposit_out>(k, cfg::Mining_deposit, other, 9, 5000);
    t->LockHeight = 1400;
    return t;
  }
  // The two vote-in vectors share one branch. The community form is type 1 with a voted address, a
  // domain and rate 20; the light form is type 3 with an empty vote, no domain and rate 0.
  if (name == "vote in community" || name == "vote in light") {
    const bool community = name == "vote in community";
    auto t = Make<Tx_vote_in>(k, community ? cfg::Mining_vote : cfg::Mining_light_min, me, community ? 3 : 4, 2000);
    if (community) {
      t->Vout[0].Domain = "c.im";
      t->Vout[0].DomainType = 1;
    }
    t->LockHeight = community ? 1500 : 1501;
    t->Payload = community ? "community" : "light";
    t->Vote = community ? other.Bytes() : std::string();
    t->VoteType = community ? 1 : 3;
    t->Rate = community ? 20 : 0;
    return t;
  }
  // Any other name ends here as a type 2 vote-out. A misspelt name would then show up in the class
  // and byte comparisons, not as an error of its own.
  auto t = Make<Tx_vote_out>(k, 40, me, 5, 3000);
  t->LockHeight = 1600;
  t->Vote = other.Bytes();
  t->VoteType = 2;
  return t;
}

// Follows each vector through the steps a real transaction takes: bytes to sign, signature, id,
// record, and back from the record. Checking the stages one by one shows which of them moved when
// the format changes.
TEST(ChainRoleBytes, MatchIndependentVectors) {
  const Key k = KeyFrom(Unhex(kRoleSeed));
  // Checked first because the addresses inside the vectors derive from this seed; if it fails, the
  // later mismatches say nothing more.
  ASSERT_EQ(k.addr.Bytes(), Unhex(kRoleAddrMe));
  for (const auto& v : kRoleVectors) {
    SCOPED_TRACE(v.name);
    auto tx = BuildVector(v.name, k);
    auto* base = dynamic_cast<TxBase*>(tx.get());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(tx->Class(), v.cls);
    EXPECT_EQ(utils::HexEncode(*base->GetWaitSign(0)), v.wait);
    // Ed25519 signatures are deterministic, so the signature itself can be compared with a fixed
    // value and need not only be verified.
    auto sig = tx->GetSign(k.prk, 0);
    ASSERT_TRUE(sig);
    EXPECT_EQ(utils::HexEncode(*sig), v.sign);
    ASSERT_TRUE(tx->SetSign(0, *sig));
    tx->BuildHash();
    EXPECT_EQ(utils::HexEncode(tx->Serialize()), v.serialize);
    EXPECT_EQ(utils::HexEncode(tx->GetHash()), v.id);
    auto rec = tx->Proto();
    ASSERT_TRUE(rec);
    EXPECT_EQ(utils::HexEncode(*rec), v.record);
    // Decoded back: the same bytes; the deposit-in's output lost its domain.
    const std::string bytes = *rec;
    // Class 0 is passed for each vector, yet the casts below find the right class, so the record
    // itself tells what it holds.
    auto back = ParseTxBaseProto(0, &bytes);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(utils::HexEncode((*back)->GetHash()), v.id);
    EXPECT_EQ(utils::HexEncode(*(*back)->Proto()), v.record);
    if (v.cls == cfg::Wallet_tx_type_deposit_in) {
      EXPECT_EQ((*back)->GetVout()[0].Domain, "");
      EXPECT_EQ((*back)->GetVout()[0].DomainType, 0u);
      auto* in = dynamic_cast<Tx_deposit_in*>(back->get());
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(in->Puk, k.puk);
      EXPECT_EQ(in->Rate, 7);
    } else if (v.cls == cfg::Wallet_tx_type_vote_in) {
      EXPECT_EQ((*back)->GetVout()[0].Domain, std::string_view(v.name) == "vote in community" ? "c.im" : "");
    }
  }
}

// The class fields are signed but the id, once set, stays.
TEST_F(RoleTest, ClassFieldsAreSignedAndTheIdIsKept) {
  // The key store is emptied next, which shows that CheckSign works from the public key in the
  // input and does not need the node to hold it.
  const Key k = KeyFrom(Unhex(kRoleSeed));
  keys_->keys = {};
  auto in = std::dynamic_pointer_cast<Tx_deposit_in>(BuildVector("deposit in", k));
  in->Vout[0].Domain.clear();
  Signed(in, k);
  ASSERT_TRUE(in->CheckSign(ctx_));
  const std::string id = in->Hash;
  // Field 0 flips one bit of the deposit's Puk, field 1 turns Rate from 7 into 8. Both break the
  // signature, while BuildHash on the copy leaves the copied id in place.
  for (int field = 0; field < 2; ++field) {
    auto copy = std::make_shared<Tx_deposit_in>(*in);
    if (field == 0) copy->Puk[0] ^= 1;
    if (field == 1) copy->Rate = 8;
    EXPECT_EQ(copy->CheckSign(ctx_).error(), cfg::ERROR_sign_fail) << field;
    copy->BuildHash();
    EXPECT_EQ(copy->Hash, id) << field;
  }
  // The same common fields as a payment: another id.
  auto pay = std::make_shared<Tx_Pay>();
  // Assigns only the common base part, which brings the deposit's class, signature and id along.
  // Type and Hash therefore have to be reset before the payment can get an id of its own.
  static_cast<TxBase&>(*pay) = static_cast<const TxBase&>(*in);
  pay->Type = cfg::Wallet_tx_type_pay;
  pay->Hash.clear();
  pay->BuildHash();
  // The first 8 bytes of an id are the class, here 4 for a payment. They would differ anyway, so
  // the next line compares what follows them.
  EXPECT_EQ(pay->Hash.substr(0, 8), utils::Uint64ToBytes(4));
  EXPECT_NE(pay->Hash.substr(8), id.substr(8));

  Witness(AddrOf(0x07));
  auto vote = std::dynamic_pointer_cast<Tx_vote_in>(BuildVector("vote in community", k));
  // The voted address is replaced by a registered witness and the depositor by an address without
  // a role. With those checks satisfied, the only thing left to fail after the change of Rate is
  // the signature.
  vote->Vote = AddrOf(0x07).Bytes();
  vote->Vout[0].Address = AddrOf(0x51);
  Signed(vote, k);
  ASSERT_TRUE(vote->CheckSign(ctx_));
  // 21 is still a permitted rate, so the error must come from the signature and not from the rate
  // check.
  vote->Rate = 21;
  EXPECT_EQ(vote->CheckSign(ctx_).error(), cfg::ERROR_sign_fail);
  auto out = std::dynamic_pointer_cast<Tx_vote_out>(BuildVector("vote out", k));
  Signed(out, k);
  out->Vote = AddrOf(0x52).Bytes();
  // Gives the payer a vote of 100 for the changed address, which covers the 40 withdrawn. The
  // checks on the record then have nothing to refuse, and the signature over the old Vote is what
  // fails.
  VoteRecord(k.addr, AddrOf(0x52), 100);
  EXPECT_EQ(out->CheckSign(ctx_).error(), cfg::ERROR_sign_fail);
}

TEST_F(RoleTest, SpendViewAndStoredVoteRecord) {
  Key k = NewKey();
  auto in = Make<Tx_vote_in>(k, 500, k.addr, 1, 30);
  in->Vote = AddrOf(0x44).Bytes();
  in->VoteType = 2;
  Signed(in, k);
  // Deposits and votes spend amount and gas, 500 + 30 = 530. The withdrawals below spend the 30 of
  // gas only, because their output is paid from the deposit and not from the sender's balance.
  EXPECT_EQ(in->GetSpend(), 530u);
  EXPECT_EQ(Make<Tx_vote_out>(k, 500, k.addr, 1, 30)->GetSpend(), 30u);
  EXPECT_EQ(Make<Tx_deposit_in>(k, 500, k.addr, 1, 30)->GetSpend(), 530u);
  EXPECT_EQ(Make<Tx_deposit_out>(k, 500, k.addr, 1, 30)->GetSpend(), 30u);
  // The view shows the voted address as Base58 text, although the field itself holds the raw
  // address bytes.
  const std::string view = in->GetVOJSON();
  EXPECT_NE(view.find("\"vote\":\"" + AddrOf(0x44).B58String() + "\",\"votetype\":2,\"rate\":0}"), std::string::npos)
      << view;
  // Whatever address is given, the record stored under the id is the same.
  const std::string key = std::string(cfg::DBKEY_Block_tx) + in->Hash;
  in->SetVoteAddr(ctx_.Stores, AddrOf(1));
  auto first = main_->Get(key);
  ASSERT_TRUE(first && *first);
  // Deleted between the two calls so that the second Get can only see what the second SetVoteAddr
  // wrote.
  ASSERT_TRUE(main_->Del({key}));
  in->SetVoteAddr(ctx_.Stores, AddrOf(2));
  auto second = main_->Get(key);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(**first, *in->Proto());
}

// ---- CheckSign

// One row: the fixture's state and the transaction's change (signed after
// it unless said), the answer (none: passes) and a log line it writes.
template <class T>
struct SignRow {
  // name labels a failure in the output. change may alter the fixture, the transaction or both; an
  // empty function leaves the valid case as make built it.
  const char* name;
  std::function<void(RoleTest&, T&)> change;
  std::optional<Error> want;
  std::string log = {};
  // True signs again after the change, so that the wanted error is the one of the changed field.
  // False keeps the input list just as the change left it.
  bool signAfter = true;
};

// Runs each row on a fixture of its own. The tables are built once, before the loop, so a row must
// reach the payer through its RoleTest argument and not through a captured copy of the key.
template <class T>
void RunSignRows(RoleTest& f, const std::vector<SignRow<T>>& rows,
                 const std::function<std::shared_ptr<T>(RoleTest&)>& make) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A full restart and not a partial reset: roles, ledger records and last operations of one row
    // would otherwise change the answer of the next.
    f.TearDown();
    f.SetUp();
    auto tx = make(f);
    if (r.change) r.change(f, *tx);
    if (r.signAfter) {
      // Signs with the payer of this restart. Each input gets a signature, so rows with a second
      // input fail on their number and not on an unsigned entry.
      for (uint64_t i = 0; i < tx->Vin.size(); ++i) tx->Vin[i].Sign = *tx->GetSign(f.payer_.prk, i);
    }
    // Capturing starts after the row is prepared, so only lines written by CheckSign are counted.
    LogCapture logs;
    auto got = tx->CheckSign(f.ctx_);
    if (r.want) {
      ASSERT_FALSE(got.has_value());
      // Both the error value and its text are compared, since two distinct errors can carry the
      // same message.
      EXPECT_EQ(got.error(), *r.want) << got.error().message();
      EXPECT_EQ(got.error().message(), r.want->message());
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    }
    if (!r.log.empty()) EXPECT_EQ(logs.Count(r.log), 1) << logs.Text();
  }
}

// Raises Vin_total together with the list, so the transaction is consistent in itself and is
// refused for having two inputs, not for a wrong total.
template <class T>
void SecondInput(RoleTest& f, T& t) {
  Vin in;
  in.Puk = f.payer_.puk;
  in.Nonce = 2;
  t.Vin.push_back(in);
  t.Vin_total = 2;
}

// The shape rules common to the four classes: one input, a nonce above 0, one output both declared
// and present, and a value above 0. Each caller adds the rows of its own class, and two of them
// change the answer expected for the short key.
template <class T>
std::vector<SignRow<T>> StructuralRows() {
  return {
      {"two inputs", [](RoleTest& f, T& t) { SecondInput(f, t); }, cfg::ERROR_pay_vin_too_much},
      {"no input", [](RoleTest&, T& t) { t.Vin.clear(); }, cfg::ERROR_pay_vin_too_much, "", false},
      {"nonce 0", [](RoleTest&, T& t) { t.Vin[0].Nonce = 0; }, cfg::ERROR_pay_nonce_is_nil},
      {"two outputs declared", [](RoleTest&, T& t) { t.Vout_total = 2; }, cfg::ERROR_pay_vout_too_much},
      {"no output", [](RoleTest&, T& t) { t.Vout.clear(); }, cfg::ERROR_pay_vout_too_much},
      {"a second output", [](RoleTest&, T& t) { t.Vout.push_back(t.Vout[0]); }, cfg::ERROR_pay_vout_too_much},
      {"value 0", [](RoleTest&, T& t) { t.Vout[0].Value = 0; }, cfg::ERROR_amount_zero},
      {"bad signature", [](RoleTest&, T& t) { t.Vin[0].Sign[5] ^= 1; }, cfg::ERROR_sign_fail, "", false},
      {"short key", [](RoleTest&, T& t) { t.Vin[0].Puk.pop_back(); }, cfg::ERROR_sign_fail},
  };
}

// Takes the first list by value and appends to that copy, so the tables passed in can be used
// again.
template <class T>
std::vector<SignRow<T>> Plus(std::vector<SignRow<T>> a, const std::vector<SignRow<T>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(RoleTest, DepositInCheckSign) {
  auto make = [](RoleTest& f) {
    // The depositor is an address other than the payer's, which a deposit-in allows. The key field
    // matches that address, although the "empty key field" row passes without it.
    auto t = Make<Tx_deposit_in>(f.payer_, cfg::Mining_deposit, AddrOf(0x21));
    t->Puk = std::string(32, '\x21');
    t->Rate = 5000;  // no range for this class
    t->Payload = "w";
    return t;
  };
  // The deposit must be exactly 100,000,000,000,000: the rows on either side of it, one unit less
  // and one unit more, are both refused with the same error.
  auto value = [](uint64_t v) { return [v](RoleTest&, Tx_deposit_in& t) { t.Vout[0].Value = v; }; };
  RunSignRows<Tx_deposit_in>(*this,
                             Plus(StructuralRows<Tx_deposit_in>(),
                                  {
                                      {"valid", {}, std::nullopt},
                                      {"one unit short", value(99'999'999'999'999), cfg::ERROR_deposit_witness},
                                      {"one unit over", value(100'000'000'000'001), cfg::ERROR_deposit_witness},
                                      {"empty key field", [](RoleTest&, Tx_deposit_in& t) { t.Puk.clear(); },
                                       std::nullopt},
                                  }),
                             make);
}

TEST_F(RoleTest, DepositOutCheckSign) {
  auto make = [](RoleTest& f) {
    // The deposit is recorded under the payer's address because the withdrawal is checked against
    // the key that signs it, not against the address it pays.
    EXPECT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), f.payer_.addr.Bytes(), cfg::Mining_deposit));
    return Make<Tx_deposit_out>(f.payer_, cfg::Mining_deposit, AddrOf(0x22));
  };
  // Paying the node's own address brings in a second condition, the ledger's node witness record.
  // Paying any other address, as make does, needs the store's deposit only.
  auto toSelf = [](RoleTest& f, Tx_deposit_out& t) { t.Vout[0].Address = f.payer_.addr; };
  // Sets that record with a chosen value. With 5 recorded against the full deposit the amounts
  // disagree and the withdrawal is refused; with the full deposit it passes.
  auto nodeWitness = [](uint64_t v) {
    return [v](RoleTest& f, Tx_deposit_out& t) {
      t.Vout[0].Address = f.payer_.addr;
      f.ledger_->SetNodeWitness(std::make_shared<const TxItem>(TxItem{.Addr = f.payer_.addr, .Value = v, .Name = {}}));
    };
  };
  auto structural = StructuralRows<Tx_deposit_out>();
  for (auto& r : structural) {
    // A shortened key is another address, which holds no deposit.
    if (std::string_view(r.name) == "short key") r.want = cfg::ERROR_deposit_not_exist;
  }
  RunSignRows<Tx_deposit_out>(
      *this,
      Plus(structural,
           {
               {"valid, to another address", {}, std::nullopt},
               {"to the node without its witness record", toSelf, cfg::ERROR_deposit_not_exist},
               {"to the node, another value", nodeWitness(5), cfg::ERROR_deposit_witness},
               {"to the node", nodeWitness(cfg::Mining_deposit), std::nullopt},
               // Mint regressions: only the key that paid the deposit takes it back, all of it.
               {"a key without a deposit",
                [](RoleTest& f, Tx_deposit_out&) { ASSERT_TRUE(db::RemoveDepositWitnessAddr(db::ProcessStores(), f.payer_.addr.Bytes())); },
                cfg::ERROR_deposit_not_exist},
               {"more than the deposit", [](RoleTest&, Tx_deposit_out& t) { t.Vout[0].Value += 1; },
                cfg::ERROR_deposit_witness},
               {"another key's deposit",
                [](RoleTest& f, Tx_deposit_out&) {
                  // Moves the deposit from the payer to another address. The store still holds a
                  // deposit of the right amount, so the row shows that it has to be the payer's
                  // own.
                  ASSERT_TRUE(db::RemoveDepositWitnessAddr(db::ProcessStores(), f.payer_.addr.Bytes()));
                  ASSERT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), AddrOf(0x23).Bytes(), cfg::Mining_deposit));
                },
                cfg::ERROR_deposit_not_exist},
           }),
      make);
}

// The vote-in rows: payer_ pays; the depositor is output 0.
struct VoteInSetup {
  uint16_t type;
  uint64_t value;
  AddressCoin target;
};

TEST_F(RoleTest, VoteInCheckSign) {
  // self is the depositor, which is not the payer. The role checks concern the output's address,
  // so the payer needs no role in these rows.
  const AddressCoin self = AddrOf(0x31), witness = AddrOf(0x32), community = AddrOf(0x33), other = AddrOf(0x34);
  // Takes the vote type and returns the factory that RunSignRows calls for each row. The witness
  // and the community are registered inside the factory because each restart wipes them.
  auto make = [=](uint16_t type) {
    return [=](RoleTest& f) {
      f.Witness(witness);
      f.Community(community);
      // The amounts are fixed for type 1 (10,000,000,000,000) and type 3 (100,000,000,000). Type 2
      // takes any amount above 0, here 40.
      const uint64_t v = type == 1 ? cfg::Mining_vote : type == 3 ? cfg::Mining_light_min : 40;
      auto t = Make<Tx_vote_in>(f.payer_, v, self);
      t->VoteType = type;
      t->Vote = type == 1 ? witness.Bytes() : type == 2 ? community.Bytes() : std::string();
      // 100 is the highest rate a community may set; the other two types accept only 0.
      t->Rate = type == 1 ? 100 : 0;
      return t;
    };
  };
  // Two adapters that keep the rows short: set changes only the transaction, state only the
  // fixture. A row that needs both writes out its own lambda.
  auto set = [](std::function<void(Tx_vote_in&)> g) { return [g](RoleTest&, Tx_vote_in& t) { g(t); }; };
  auto state = [](std::function<void(RoleTest&)> g) { return [g](RoleTest& f, Tx_vote_in&) { g(f); }; };
  // Only the length of the list matters. The byte cast wraps after 255, so longer lists repeat
  // addresses, and self, which is AddrOf(0x31), is among them: standing in the list does not
  // exempt it from the limit, only an earlier vote record does.
  auto fullList = [](RoleTest& f, const AddressCoin& c, size_t n) {
    BalanceManager::Addresses list;
    for (size_t k = 0; k < n; ++k) list.push_back(AddrOf(static_cast<uint8_t>(k)));
    f.ledger_->communityMapLights.Store(c.Bytes(), std::make_shared<const BalanceManager::Addresses>(list));
  };

  // Type 1: role, witness, amount, rate, count.
  RunSignRows<Tx_vote_in>(
      *this,
      Plus(StructuralRows<Tx_vote_in>(),
           {
               {"rate 100", {}, std::nullopt},
               {"rate 101", set([](Tx_vote_in& t) { t.Rate = 101; }), cfg::ERROR_rate_error},
               {"rate 101 and a bad amount", set([](Tx_vote_in& t) {
                  // Rate and amount are both wrong and the amount error is wanted, which pins the
                  // amount check before the rate check.
                  t.Rate = 101;
                  t.Vout[0].Value = 9'999'999'999'999;
                }),
                cfg::ERROR_vote_amount_error},
               {"amount 9,999,999,999,999", set([](Tx_vote_in& t) { t.Vout[0].Value = 9'999'999'999'999; }),
                cfg::ERROR_vote_amount_error},
               {"a light node, bad amount", [=](RoleTest& f, Tx_vote_in& t) {
                  // Likewise for role and amount: the role is refused first, and the log line
                  // names the role found, 3 for a light node.
                  f.Light(self);
                  t.Vout[0].Value = 9'999'999'999'999;
                },
                cfg::ERROR_role_type, "The voting address is already another role 3"},
               {"already a community", state([=](RoleTest& f) { f.Community(self); }), cfg::ERROR_role_type,
                "The voting address is already another role 2"},
               {"already a witness", state([=](RoleTest& f) { f.Witness(self); }), cfg::ERROR_role_type,
                "The voting address is already another role 1"},
               {"for a community", set([=](Tx_vote_in& t) { t.Vote = community.Bytes(); }), cfg::ERROR_role_type,
                "the voted address must be is witness,role 2"},
               {"for nobody", set([=](Tx_vote_in& t) { t.Vote = other.Bytes(); }), cfg::ERROR_role_type,
                "the voted address must be is witness,role 4"},
               {"999 communities", state([](RoleTest& f) {
                  // The factory has already recorded one community, and k = 1 to 998 adds 998
                  // more: 999 in all, so there is room for this one.
                  for (int k = 1; k < 999; ++k) f.ledger_->depositCommunity.Store("c" + std::to_string(k), std::make_shared<const DepositInfo>());
                }),
                std::nullopt},
               {"1,000 communities", state([](RoleTest& f) {
                  // One more than above: 1 + 999 = 1,000 communities, and the next is refused. The
                  // added records are empty, since only their number is looked at.
                  for (int k = 1; k < 1000; ++k) f.ledger_->depositCommunity.Store("c" + std::to_string(k), std::make_shared<const DepositInfo>());
                }),
                kErrCommunityLimit},
               {"no ledger", state([](RoleTest& f) { f.roles_.Ledger = nullptr; }), cfg::ERROR_tx_check_fail},
           }),
      std::function<std::shared_ptr<Tx_vote_in>(RoleTest&)>(make(1)));

  // Type 2: rate first, then roles, then the one community and the list.
  auto light = [=](RoleTest& f) { f.Light(self); };
  // These rows start without a role for self, so the valid one has to make it a light node first.
  // The structural rows are not repeated, as they passed through the same class with type 1.
  RunSignRows<Tx_vote_in>(
      *this,
      {
          {"a light node", state(light), std::nullopt},
          {"rate 1 before the role", set([](Tx_vote_in& t) { t.Rate = 1; }), cfg::ERROR_rate_error},
          {"no role", {}, cfg::ERROR_role_type, "Become a light node first, role 4"},
          {"a community", state([=](RoleTest& f) { f.Community(self); }), cfg::ERROR_role_type,
           "The voting address is already another role 2"},
          {"a witness", state([=](RoleTest& f) { f.Witness(self); }), cfg::ERROR_role_type,
           "The voting address is already another role 1"},
          {"for nobody", [=](RoleTest& f, Tx_vote_in& t) {
             light(f);
             t.Vote = other.Bytes();
           },
           cfg::ERROR_role_type, "the voted address must be community nodes, role 4"},
          {"for a witness", [=](RoleTest& f, Tx_vote_in& t) {
             light(f);
             t.Vote = witness.Bytes();
           },
           cfg::ERROR_role_type, "the voted address must be community nodes, role 1"},
          {"voted for another community", [=](RoleTest& f, Tx_vote_in&) {
             // The second community really exists and the vote names a valid one, so the refusal
             // comes only from the record that ties self to another community.
             light(f);
             f.Community(other);
             f.VoteRecord(self, other, 10);
           },
           kErrMultipleCommunities},
          {"again for the same one, its list full", [=](RoleTest& f, Tx_vote_in&) {
             // An existing vote for the same community lets the amount grow even when the list is
             // at 1,000, because no new light node joins it.
             light(f);
             f.VoteRecord(self, community, 10);
             fullList(f, community, 1000);
           },
           std::nullopt},
          {"a full list", [=](RoleTest& f, Tx_vote_in&) {
             light(f);
             fullList(f, community, 1000);
           },
           kErrLightLimit},
          {"a list of 999", [=](RoleTest& f, Tx_vote_in&) {
             // 999 entries leave one place, the same boundary as for the communities.
             light(f);
             fullList(f, community, 999);
           },
           std::nullopt},
          {"any amount", [=](RoleTest& f, Tx_vote_in& t) {
             // One unit is enough: unlike types 1 and 3, a vote has no fixed deposit.
             light(f);
             t.Vout[0].Value = 1;
           },
           std::nullopt},
      },
      std::function<std::shared_ptr<Tx_vote_in>(RoleTest&)>(make(2)));

  // Type 3: rate, vote, amount, role.
  RunSignRows<Tx_vote_in>(
      *this,
      {
          {"100,000,000,000 without a role", {}, std::nullopt},
          {"rate", set([](Tx_vote_in& t) { t.Rate = 1; }), cfg::ERROR_rate_error},
          {"a vote", set([=](Tx_vote_in& t) { t.Vote = community.Bytes(); }), cfg::ERROR_deposit_light_vote},
          {"amount", set([](Tx_vote_in& t) { t.Vout[0].Value += 1; }), cfg::ERROR_vote_amount_error},
          {"a witness", state([=](RoleTest& f) { f.Witness(self); }), cfg::ERROR_role_type,
           "The voting address is already another role, role 1"},
          {"a community", state([=](RoleTest& f) { f.Community(self); }), cfg::ERROR_role_type,
           "The voting address is already another role, role 2"},
          {"a light node", state(light), cfg::ERROR_role_type, "It's already a light node, role 3"},
      },
      std::function<std::shared_ptr<Tx_vote_in>(RoleTest&)>(make(3)));

  // Types without a deposit of their own would burn the amount.
  for (uint16_t type : {0, 4, 9}) {
    // Built on the valid type 3 case and changed in the type alone, so nothing else could be the
    // reason for the refusal.
    RunSignRows<Tx_vote_in>(*this, {{"unknown type", set([type](Tx_vote_in& t) { t.VoteType = type; }), cfg::ERROR_role_type}},
                            std::function<std::shared_ptr<Tx_vote_in>(RoleTest&)>(make(3)));
  }
}

TEST_F(RoleTest, VoteOutCheckSign) {
  const AddressCoin community = AddrOf(0x41);
  // payer_ withdraws to itself.
  auto make = [=](uint16_t type) {
    return [=](RoleTest& f) {
      // Set in the factory because the rows subtract up to 100,000 from it; from a height of 0 the
      // unsigned subtraction would wrap around.
      f.height_ = 500'000;
      const AddressCoin& self = f.payer_.addr;
      uint64_t v = 0;
      if (type == 1) {
        f.Community(self);
        v = cfg::Mining_vote;
      } else if (type == 2) {
        // The record holds 70 and 40 is withdrawn, which leaves room for rows that take exactly 70
        // and one unit more.
        f.VoteRecord(self, community, 70);
        v = 40;
      } else {
        f.Light(self);
        v = cfg::Mining_light_min;
      }
      auto t = Make<Tx_vote_out>(f.payer_, v, self);
      t->VoteType = type;
      t->Vote = type == 2 ? community.Bytes() : std::string();
      return t;
    };
  };
  auto set = [](std::function<void(Tx_vote_out&)> g) { return [g](RoleTest&, Tx_vote_out& t) { g(t); }; };
  // Takes the distance in blocks and stores the absolute height. With the height at 500,000,
  // lastOp(99'999) records 400,001 and is refused, while lastOp(100'000) records 400,000 and
  // passes.
  auto lastOp = [](uint64_t ago) {
    return [ago](RoleTest& f, Tx_vote_out&) { f.LastVoteOp(f.payer_.addr, f.height_ - ago); };
  };
  auto structural = StructuralRows<Tx_vote_out>();
  for (auto& r : structural) {
    // A shortened key is another address than the output's.
    if (std::string_view(r.name) == "short key") r.want = cfg::ERROR_tx_check_fail;
  }
  auto common = Plus(structural,
                     {
                         // Mint regressions: another address's deposit, and types without one.
                         {"to another address", set([](Tx_vote_out& t) { t.Vout[0].Address = AddrOf(0x42); }),
                          cfg::ERROR_tx_check_fail},
                         {"type 0", set([](Tx_vote_out& t) { t.VoteType = 0; }), cfg::ERROR_role_type},
                         {"type 4", set([](Tx_vote_out& t) { t.VoteType = 4; }), cfg::ERROR_role_type},
                         {"no ledger", [](RoleTest& f, Tx_vote_out&) { f.roles_.Ledger = nullptr; },
                          cfg::ERROR_tx_check_fail},
                     });
  // A community takes back its whole deposit or nothing. Two rows remove one side of its state
  // each: without the ledger's record the deposit does not exist, without the store entry the role
  // is gone.
  RunSignRows<Tx_vote_out>(
      *this,
      Plus(common,
           {
               {"valid", {}, std::nullopt},
               {"no record", [](RoleTest& f, Tx_vote_out&) { f.ledger_->depositCommunity.Delete(f.payer_.addr.Bytes()); },
                cfg::ERROR_deposit_not_exist},
               {"part of it", set([](Tx_vote_out& t) { t.Vout[0].Value -= 1; }), cfg::ERROR_vote_amount_error},
               {"no longer a community",
                [](RoleTest& f, Tx_vote_out&) { ASSERT_TRUE(db::RemoveDepositCommunityAddr(db::ProcessStores(), f.payer_.addr.Bytes())); },
                cfg::ERROR_role_type},
               {"99,999 blocks after", lastOp(99'999), cfg::ERROR_cancel_vote_too_often},
               {"100,000 blocks after", lastOp(100'000), std::nullopt},
           }),
      std::function<std::shared_ptr<Tx_vote_out>(RoleTest&)>(make(1)));
  // A vote may be withdrawn in parts, so the record is an upper limit here and not the exact
  // amount. An absent vote gives the amount error, not the deposit error of the other two types.
  RunSignRows<Tx_vote_out>(
      *this,
      {
          {"part", {}, std::nullopt},
          {"all", set([](Tx_vote_out& t) { t.Vout[0].Value = 70; }), std::nullopt},
          {"more than the vote", set([](Tx_vote_out& t) { t.Vout[0].Value = 71; }), cfg::ERROR_vote_amount_error},
          {"no vote", [](RoleTest& f, Tx_vote_out&) { f.ledger_->depositVote.Delete(f.payer_.addr.Bytes()); },
           cfg::ERROR_vote_amount_error},
          {"too soon", lastOp(1), cfg::ERROR_cancel_vote_too_often},
          {"too soon and too much", [&](RoleTest& f, Tx_vote_out& t) {
             // Both conditions are broken and the waiting error is wanted, so the waiting time is
             // checked before the amount.
             lastOp(1)(f, t);
             t.Vout[0].Value = 71;
           },
           cfg::ERROR_cancel_vote_too_often},
      },
      std::function<std::shared_ptr<Tx_vote_out>(RoleTest&)>(make(2)));
  // An operation in the very same block does not hold up a light deposit: the waiting time applies
  // to types 1 and 2 only.
  RunSignRows<Tx_vote_out>(
      *this,
      {
          {"valid, no waiting", lastOp(0), std::nullopt},
          {"a vote", set([=](Tx_vote_out& t) { t.Vote = community.Bytes(); }), cfg::ERROR_deposit_light_vote},
          {"no record", [](RoleTest& f, Tx_vote_out&) { f.ledger_->depositLight.Delete(f.payer_.addr.Bytes()); },
           cfg::ERROR_deposit_not_exist},
          {"part", set([](Tx_vote_out& t) { t.Vout[0].Value -= 1; }), cfg::ERROR_vote_amount_error},
      },
      std::function<std::shared_ptr<Tx_vote_out>(RoleTest&)>(make(3)));
}

// ---- CheckRepeatedTx

TEST_F(RoleTest, DepositRepeats) {
  const AddressCoin a = AddrOf(0x51), b = AddrOf(0x52);
  // Each call makes a new object with the same content, so the check has to compare addresses and
  // cannot rely on comparing pointers or on different nonces.
  auto in = [&](const AddressCoin& to) {
    auto t = Make<Tx_deposit_in>(payer_, cfg::Mining_deposit, to);
    return Signed(t, payer_);
  };
  EXPECT_TRUE(in(a)->CheckRepeatedTx({}, ctx_));
  EXPECT_FALSE(in(a)->CheckRepeatedTx({in(a)}, ctx_));  // two deposits to one address in one block
  EXPECT_TRUE(in(a)->CheckRepeatedTx({in(b)}, ctx_));
  // An entry of another class for the same address does not count.
  EXPECT_TRUE(in(a)->CheckRepeatedTx({Signed(Make<Tx_vote_in>(payer_, 5, a), payer_)}, ctx_));
  // An entry paying an address that holds a deposit already.
  ASSERT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), b.Bytes(), 1));
  // The checked deposit goes to a, which is free, yet it is refused because a listed one goes to
  // b, which now holds a deposit. The listed entries are tested against the store as well.
  EXPECT_FALSE(in(a)->CheckRepeatedTx({in(b)}, ctx_));
  // No output: not taken.
  auto empty = in(a);
  empty->Vout.clear();
  EXPECT_FALSE(empty->CheckRepeatedTx({}, ctx_));

  const Key other = NewKey();
  // Withdrawals are told apart by the key that pays them, so both keys can pay out to the same
  // address a.
  auto out = [&](const Key& k) { return Signed(Make<Tx_deposit_out>(k, cfg::Mining_deposit, a), k); };
  ASSERT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), payer_.addr.Bytes(), cfg::Mining_deposit));
  EXPECT_TRUE(out(payer_)->CheckRepeatedTx({}, ctx_));
  EXPECT_FALSE(out(payer_)->CheckRepeatedTx({out(payer_)}, ctx_));
  // The other entry's payer holds no deposit.
  EXPECT_FALSE(out(payer_)->CheckRepeatedTx({out(other)}, ctx_));
  ASSERT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), other.addr.Bytes(), cfg::Mining_deposit));
  // Two different payers with a deposit each: now the listed withdrawal is in order and does not
  // stand in the way.
  EXPECT_TRUE(out(payer_)->CheckRepeatedTx({out(other)}, ctx_));
}

TEST_F(RoleTest, VoteInRepeats) {
  const AddressCoin self = AddrOf(0x61), c1 = AddrOf(0x62), c2 = AddrOf(0x63);
  // The payer is the same in each vote; the checks look at the output's address, the type and the
  // voted address.
  auto vote = [&](uint16_t type, const AddressCoin& to, const AddressCoin& target) {
    auto t = Make<Tx_vote_in>(payer_, 10, to);
    t->VoteType = type;
    t->Vote = target.Bytes();
    return Signed(t, payer_);
  };
  // list holds the transactions accepted before the checked one, state writes the store, and want
  // is the plain yes or no that CheckRepeatedTx gives.
  struct Row {
    const char* name;
    uint16_t type;
    std::function<void()> state;
    std::vector<TxItrPtr> list;
    bool want;
  };
  // For types 1 and 3 the rows expect a refusal as soon as the address holds a deposit or a listed
  // vote pays it. Type 2 goes together with a light deposit, stored or listed, and with further
  // votes for the same community, but not with a vote for another one.
  std::vector<Row> rows = {
      {"type 1, nothing", 1, {}, {}, true},
      {"type 1, a community deposit", 1, [&] { ASSERT_TRUE(db::SetDepositCommunityAddr(db::ProcessStores(), self.Bytes(), 1)); }, {}, false},
      {"type 1, a light deposit", 1, [&] { ASSERT_TRUE(db::SetDepositLightAddr(db::ProcessStores(), self.Bytes(), 1)); }, {}, false},
      {"type 3, a witness deposit", 3, [&] { ASSERT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), self.Bytes(), 1)); }, {}, false},
      {"type 3, a listed vote of any type", 3, {}, {vote(2, self, c1)}, false},
      {"type 1, a listed vote for another address", 1, {}, {vote(1, AddrOf(0x64), c1)}, true},
      {"type 2, a light deposit", 2, [&] { ASSERT_TRUE(db::SetDepositLightAddr(db::ProcessStores(), self.Bytes(), 1)); }, {}, true},
      {"type 2, a community deposit", 2, [&] { ASSERT_TRUE(db::SetDepositCommunityAddr(db::ProcessStores(), self.Bytes(), 1)); }, {}, false},
      {"type 2, voted for another", 2,
       [&] { ASSERT_TRUE(state_->Set(std::string(cfg::DBKEY_vote_addr) + self.Bytes(), c2.Bytes())); }, {}, false},
      {"type 2, voted for the same", 2,
       [&] { ASSERT_TRUE(state_->Set(std::string(cfg::DBKEY_vote_addr) + self.Bytes(), c1.Bytes())); }, {}, true},
      {"type 2, a listed community deposit", 2, {}, {vote(1, self, c1)}, false},
      {"type 2, a listed vote for another", 2, {}, {vote(2, self, c2)}, false},
      {"type 2, a listed vote for the same", 2, {}, {vote(2, self, c1)}, true},
      {"type 2, a listed light deposit", 2, {}, {vote(3, self, AddressCoin())}, true},
      {"type 4 skips the store", 4, [&] { ASSERT_TRUE(db::SetDepositCommunityAddr(db::ProcessStores(), self.Bytes(), 1)); }, {}, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one fixture, so the four store entries that a row may have written for self
    // are removed before the next one.
    ASSERT_TRUE(state_->Del({std::string(cfg::DBKEY_deposit_community_addr) + self.Bytes(),
                             std::string(cfg::DBKEY_deposit_light_addr) + self.Bytes(),
                             std::string(cfg::DBKEY_deposit_witness_addr) + self.Bytes(),
                             std::string(cfg::DBKEY_vote_addr) + self.Bytes()}));
    if (r.state) r.state();
    // Type 3 votes for nobody; the other types vote for c1, which the rows about the same or
    // another community refer to.
    EXPECT_EQ(vote(r.type, self, r.type == 3 ? AddressCoin() : c1)->CheckRepeatedTx(r.list, ctx_), r.want);
  }
}

TEST_F(RoleTest, VoteOutRepeats) {
  const AddressCoin& self = payer_.addr;
  const AddressCoin c = AddrOf(0x71);
  // Withdraws to the payer's own address. Only type 2 names the community, as its stored vote is
  // keyed by light node and community.
  auto out = [&](uint16_t type, uint64_t v) {
    auto t = Make<Tx_vote_out>(payer_, v, self);
    t->VoteType = type;
    t->Vote = type == 2 ? c.Bytes() : std::string();
    return Signed(t, payer_);
  };
  // Type 1 and 3 need their deposit in the store.
  EXPECT_FALSE(out(1, 5)->CheckRepeatedTx({}, ctx_));
  ASSERT_TRUE(db::SetDepositCommunityAddr(db::ProcessStores(), self.Bytes(), 5));
  EXPECT_TRUE(out(1, 5)->CheckRepeatedTx({}, ctx_));
  EXPECT_TRUE(out(1, 5)->CheckRepeatedTx({out(1, 5)}, ctx_));  // only type 2 adds up
  {
    LogCapture logs;
    // Refused because there is no light deposit in the store. The log line with the two amounts
    // belongs to a later comparison and must not appear.
    EXPECT_FALSE(out(3, 5)->CheckRepeatedTx({}, ctx_));
    EXPECT_EQ(logs.Count("验证不通过"), 0);
  }
  ASSERT_TRUE(db::SetDepositLightAddr(db::ProcessStores(), self.Bytes(), 5));
  {
    LogCapture logs;
    EXPECT_TRUE(out(3, 5)->CheckRepeatedTx({}, ctx_));
    // The expected log text is the address as decimal bytes between brackets, separated by blanks,
    // for instance "[1 2 3]". The cast to uint8_t keeps bytes above 127 from being printed as
    // negative numbers.
    std::string list = "[";
    for (size_t k = 0; k < self.Bytes().size(); ++k) {
      list += (k ? " " : "") + std::to_string(static_cast<uint8_t>(self.Bytes()[k]));
    }
    EXPECT_EQ(logs.Count(list + "]"), 1) << logs.Text();
  }
  // A light node withdraws its votes before its deposit.
  ASSERT_TRUE(state_->Set(std::string(cfg::DBKEY_vote_addr) + self.Bytes(), c.Bytes()));
  // With a vote of 70 still stored, the light deposit of 5 cannot leave. The log line gives the
  // vote first and the withdrawn value second.
  ASSERT_TRUE(db::SetDepositLightVoteValue(db::ProcessStores(), self.Bytes(), c.Bytes(), 70));
  {
    LogCapture logs;
    EXPECT_FALSE(out(3, 5)->CheckRepeatedTx({}, ctx_));
    EXPECT_EQ(logs.Count("验证不通过:70 5"), 1);
  }
  // Type 2: the stored vote against this value, then the running total.
  {
    // 71 against a stored vote of 70 fails with nothing listed at all.
    LogCapture logs;
    EXPECT_FALSE(out(2, 71)->CheckRepeatedTx({}, ctx_));
    EXPECT_EQ(logs.Count("验证不通过:70 71"), 1);
  }
  auto first = out(2, 40), second = out(2, 40), third = out(2, 40);
  EXPECT_TRUE(first->CheckRepeatedTx({}, ctx_));
  EXPECT_TRUE(second->CheckRepeatedTx({first}, ctx_));  // T = 40 against 70
  {
    LogCapture logs;
    EXPECT_FALSE(third->CheckRepeatedTx({first, second}, ctx_));  // T = 80
    EXPECT_EQ(logs.Count("验证不通过:70 40 40"), 1) << logs.Text();
  }
  // Entries of another type or to another address leave the total.
  EXPECT_TRUE(third->CheckRepeatedTx({first, out(1, 40), out(3, 40)}, ctx_));
  // With the stored vote at 0 even a withdrawal of 1 is refused.
  ASSERT_TRUE(db::SetDepositLightVoteValue(db::ProcessStores(), self.Bytes(), c.Bytes(), 0));
  EXPECT_FALSE(out(2, 1)->CheckRepeatedTx({}, ctx_));
}

// ---- balance changes and history

TEST_F(RoleTest, BalanceChanges) {
  const AddressCoin to = AddrOf(0x81);
  const std::string me = payer_.addr.Bytes();
  auto in = Make<Tx_deposit_in>(payer_, cfg::Mining_deposit, to, 7, 1000);
  // At height 1 a deposit-in changes neither balance nor nonce; from height 2 on it is counted
  // like the others.
  EXPECT_TRUE(in->CountTxItemsNew(1).AddItems.empty());
  EXPECT_TRUE(in->CountTxItemsNew(1).Nonce.empty());
  auto m = in->CountTxItemsNew(2);
  // The result maps address to frozen height to signed change. The payer loses the deposit and the
  // gas, 100,000,000,000,000 + 1,000, at height 0, the entry for amounts that are not frozen. The
  // depositor gets no entry, because the deposit is not spendable.
  EXPECT_EQ(m.AddItems, (std::map<std::string, std::map<uint64_t, int64_t>>{{me, {{0, -100'000'000'001'000}}}}));
  EXPECT_EQ(m.Nonce.at(me), 7);

  auto vin = Make<Tx_vote_in>(payer_, 10, to, 3, 5);
  // 10 + 5 of gas leave the payer, already at height 1.
  m = vin->CountTxItemsNew(1);  // no exception at height 1
  EXPECT_EQ(m.AddItems, (std::map<std::string, std::map<uint64_t, int64_t>>{{me, {{0, -15}}}}));
  EXPECT_EQ(m.Nonce.at(me), 3);

  // Classes 3 and 8, the two withdrawals, follow the same rule: the output is credited and only
  // the gas is taken from the sender.
  for (int cls : {3, 8}) {
    SCOPED_TRACE(cls);
    std::shared_ptr<TxBase> t;
    if (cls == 3) t = Make<Tx_deposit_out>(payer_, 500, to, 4, 9);
    if (cls == 8) t = Make<Tx_vote_out>(payer_, 500, to, 4, 9);
    // A frozen output is booked under its height: 500 under 12 for the receiver, while the 9 of
    // gas come off the sender's entry at 0.
    t->Vout[0].FrozenHeight = 12;
    m = t->CountTxItemsNew(2);
    EXPECT_EQ(m.AddItems,
              (std::map<std::string, std::map<uint64_t, int64_t>>{{to.Bytes(), {{12, 500}}}, {me, {{0, -9}}}}));
    // Paid back to the sender at frozen height 0: one entry.
    t->Vout[0].Address = payer_.addr;
    // Same address and same frozen height, so credit and gas fall into one entry: 500 - 9 = 491.
    // Setting one instead of adding would lose the other.
    t->Vout[0].FrozenHeight = 0;
    m = t->CountTxItemsNew(2);
    EXPECT_EQ(m.AddItems, (std::map<std::string, std::map<uint64_t, int64_t>>{{me, {{0, 491}}}}));
    EXPECT_EQ(m.Nonce.at(me), 4);
  }
}

TEST_F(RoleTest, HistoryItems) {
  const AddressCoin to = AddrOf(0x82);
  auto in = Make<Tx_vote_in>(payer_, 10, to);
  in->BuildHash();
  // The payer is in the node's key store, so this counts as an outgoing item: IsIn is false and
  // both addresses are filled in.
  in->CountTxHistory(9, ctx_);
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_FALSE(history_[0].IsIn);
  EXPECT_EQ(history_[0].InAddr, std::vector<std::string>{payer_.addr.Bytes()});
  EXPECT_EQ(history_[0].OutAddr, std::vector<std::string>{to.Bytes()});
  EXPECT_EQ(history_[0].Value, 10u);
  EXPECT_EQ(history_[0].Type, 7u);
  EXPECT_EQ(history_[0].Height, 9u);
  // Not the node's: nothing.
  const Key stranger = NewKey();
  // Neither the paying key nor the receiving address is the node's, so the list keeps its single
  // item.
  Make<Tx_deposit_in>(stranger, 10, to)->CountTxHistory(9, ctx_);
  Make<Tx_deposit_out>(stranger, 10, to)->CountTxHistory(9, ctx_);
  ASSERT_EQ(history_.size(), 1u);
  // Paid back to the node from a key it does not hold.
  auto out = Make<Tx_deposit_out>(stranger, 10, payer_.addr);
  // Three outputs now: two of 10 to the node and one of 3 to someone else. The item adds up only
  // the node's own, 10 + 10 = 20, and names its address once.
  out->Vout.push_back(out->Vout[0]);
  Vout extra;
  extra.Value = 3;
  extra.Address = to;
  out->Vout.push_back(extra);
  out->CountTxHistory(9, ctx_);
  ASSERT_EQ(history_.size(), 2u);
  EXPECT_TRUE(history_[1].IsIn);
  // An incoming item does not name the sender: the list has one entry, and that entry is empty.
  EXPECT_EQ(history_[1].InAddr, std::vector<std::string>{""});
  EXPECT_EQ(history_[1].OutAddr, std::vector<std::string>{payer_.addr.Bytes()});
  EXPECT_EQ(history_[1].Value, 20u);
  // The node is sender and receiver at once, which gives one item and not two.
  auto vout = Make<Tx_vote_out>(payer_, 10, payer_.addr);
  vout->CountTxHistory(9, ctx_);
  ASSERT_EQ(history_.size(), 3u);
  EXPECT_EQ(history_[2].InAddr, std::vector<std::string>{payer_.addr.Bytes()});
  EXPECT_EQ(history_[2].Type, 8u);
}

// ---- builders

TEST_F(RoleTest, CreateTxDepositIn) {
  height_ = 1000;
  const Key witness = NewKey();
  // Splits the two parts that one address could play. The first key receives the deposit and lends
  // its public key, while the second, the only one with a balance, pays and signs.
  keys_->keys = {witness, payer_};  // the coinbase becomes the witness, another address pays
  Balance(payer_.addr, cfg::Mining_deposit + 50);
  EXPECT_EQ(CreateTxDepositIn(Env(), cfg::Mining_deposit - 1, 50, "pw", "name", 9).error(), cfg::ERROR_deposit_witness);
  // The balance is the deposit plus 50, so a gas of 51 is one unit short and 50 uses it up
  // exactly.
  EXPECT_EQ(CreateTxDepositIn(Env(), cfg::Mining_deposit, 51, "pw", "name", 9).error(), cfg::ERROR_not_enough);
  EXPECT_EQ(CreateTxDepositIn(Env(), cfg::Mining_deposit, 50, "bad", "name", 9).error(), Keys::kErrWrongPassword);
  // None of the three refused calls above may leave an entry in the lock list, which would tie up
  // balance and nonce for a transaction that does not exist.
  EXPECT_FALSE(ledger_->HasLockList(payer_.addr));
  auto built = CreateTxDepositIn(Env(), cfg::Mining_deposit, 50, "pw", "name", 9);
  ASSERT_TRUE(built) << built.error().message();
  auto& t = **built;
  EXPECT_EQ(t.Type, 2u);
  EXPECT_EQ(t.Vin.at(0).Puk, payer_.puk);
  EXPECT_EQ(t.Vin[0].Nonce, 1);
  EXPECT_EQ(t.Vout.at(0).Address, witness.addr);
  EXPECT_EQ(t.Vout[0].Value, cfg::Mining_deposit);
  EXPECT_EQ(t.Puk, witness.puk);
  EXPECT_EQ(t.Rate, 9);
  EXPECT_EQ(t.Payload, "name");
  // Height 1,000 plus 300, the first lock height tried.
  EXPECT_EQ(t.LockHeight, 1300u);
  EXPECT_EQ(t.Gas, 50u);
  EXPECT_TRUE(t.CheckSign(ctx_));
  EXPECT_TRUE(ledger_->HasLockList(payer_.addr));

  // The id of lock height h + 300 is stored: the next attempt is taken.
  ASSERT_TRUE(main_->Set(std::string(cfg::DBKEY_Block_tx) + t.Hash, "x"));
  // A new ledger forgets the lock, so the nonce is 1 again and the first attempt repeats the bytes
  // of t. Otherwise another nonce would give another id, and the stored one would not be met.
  ledger_ = std::make_unique<BalanceManager>(LedgerOnly(), LedgerChain{.Keystore = keys_, .Stores = {main_.get(), state_.get()}});
  auto again = CreateTxDepositIn(Env(), cfg::Mining_deposit, 50, "pw", "name", 9);
  ASSERT_TRUE(again);
  // Lock height 1,300 gives the id that is already stored, so the next one, 1,301, is used.
  EXPECT_EQ((*again)->LockHeight, 1301u);
  EXPECT_NE((*again)->Hash, t.Hash);
}

TEST_F(RoleTest, CreateTxDepositOut) {
  height_ = 10;
  EXPECT_EQ(CreateTxDepositOut(Env(), "", 0, 5, "pw").error(), cfg::ERROR_deposit_not_exist);
  ledger_->SetNodeWitness(std::make_shared<const TxItem>(TxItem{.Addr = payer_.addr, .Value = cfg::Mining_deposit, .Name = {}}));
  // The deposit is recorded but the address has no spendable balance: the gas is not taken out of
  // the returned deposit.
  EXPECT_EQ(CreateTxDepositOut(Env(), "", 0, 5, "pw").error(), cfg::ERROR_not_enough);
  Balance(payer_.addr, 5);
  const Key other = NewKey();
  // Another address now comes first in the key store, so the default destination differs from the
  // paying witness and the two cannot be confused.
  keys_->keys = {other, payer_};
  auto built = CreateTxDepositOut(Env(), "", 123, 5, "pw");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ((*built)->Type, 3u);
  EXPECT_EQ((*built)->Vout.at(0).Address, other.addr);  // the key store's first address
  EXPECT_EQ((*built)->Vout[0].Value, cfg::Mining_deposit);  // the whole deposit, whatever the amount
  EXPECT_EQ((*built)->Vin.at(0).Puk, payer_.puk);
  EXPECT_EQ((*built)->LockHeight, 310u);
  // The builder reads the node's record in the ledger, CheckSign the deposit in the store. Both
  // are needed for the built transaction to pass.
  ASSERT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), payer_.addr.Bytes(), cfg::Mining_deposit));
  EXPECT_TRUE((*built)->CheckSign(ctx_));
  const AddressCoin dest = AddrOf(0x91);
  // The first withdrawal is still locked with 5 of gas, so 10 are needed for a second one of 5.
  Balance(payer_.addr, 10);
  auto named = CreateTxDepositOut(Env(), dest.B58String(), 0, 5, "pw");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ((*named)->Vout[0].Address, dest);
  EXPECT_EQ((*named)->Vin[0].Nonce, 2);  // after the locked first one
  Balance(payer_.addr, 100);
  // The text holds blanks and characters outside the Base58 alphabet, so no address comes out. The
  // balance was raised before because the payer is sought before the text is read.
  EXPECT_EQ(CreateTxDepositOut(Env(), "not base58 0OIl", 0, 5, "pw").error(), cfg::ERROR_params_fail);
  keys_->keys = {};
  Balance(payer_.addr, 100);
  EXPECT_EQ(CreateTxDepositOut(Env(), "", 0, 5, "pw").error(), cfg::ERROR_public_key_not_exist);
}

TEST_F(RoleTest, CreateTxVoteIn) {
  height_ = 7;
  const AddressCoin w = AddrOf(0xa1);
  Balance(payer_.addr, 1000);
  // 991 + 10 = 1,001 against a balance of 1,000; the calls below use 990 and spend it exactly.
  EXPECT_EQ(CreateTxVoteIn(Env(), 1, 5, w, payer_.addr, 991, 10, "pw", "c").error(), cfg::ERROR_not_enough);
  keys_->pukPasses = 1;  // the paying key is found, the scan's first address fails
  keys_->pukFailures = 1;
  EXPECT_EQ(CreateTxVoteIn(Env(), 1, 5, w, payer_.addr, 990, 10, "pw", "c").error(), cfg::ERROR_get_sign_data_fail);
  // Clears the injected failure, so the next refusal comes from the password.
  keys_->pukFailures = 0;
  EXPECT_EQ(CreateTxVoteIn(Env(), 1, 5, w, payer_.addr, 990, 10, "bad", "c").error(), Keys::kErrWrongPassword);
  auto built = CreateTxVoteIn(Env(), 1, 5, w, payer_.addr, 990, 10, "pw", "c");
  ASSERT_TRUE(built) << built.error().message();
  auto& t = **built;
  EXPECT_EQ(t.Type, 7u);
  EXPECT_EQ(t.Vote, w.Bytes());
  EXPECT_EQ(t.VoteType, 1);
  EXPECT_EQ(t.Rate, 5);
  EXPECT_EQ(t.Payload, "c");
  EXPECT_EQ(t.Vout.at(0).Address, payer_.addr);
  EXPECT_EQ(t.Vout[0].Value, 990u);
  EXPECT_EQ(t.LockHeight, 307u);
  // Verifies the signature alone. The full CheckSign would refuse this transaction, as w is no
  // registered witness and 990 is no community deposit; the builder leaves those rules to the
  // check.
  EXPECT_TRUE(VerifyChainSign(t.Vin[0].Puk, *t.GetWaitSign(0), t.Vin[0].Sign));
  EXPECT_TRUE(ledger_->HasLockList(payer_.addr));
  // An empty address: the ledger picks the payer, the output goes to the first address.
  const Key second = NewKey();
  keys_->keys = {second, payer_};
  // Only payer_ has a balance, so it is picked to pay although second comes first in the store and
  // receives the output.
  Balance(payer_.addr, 5000);
  auto picked = CreateTxVoteIn(Env(), 3, 0, AddressCoin(), AddressCoin(), 100, 10, "pw", "l");
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ((*picked)->Vin.at(0).Puk, payer_.puk);
  EXPECT_EQ((*picked)->Vout.at(0).Address, second.addr);
  EXPECT_TRUE((*picked)->Vote.empty());
  keys_->keys = {};
  // Amount and gas are 0, so the balance cannot be the reason: an empty key store alone ends the
  // call.
  EXPECT_EQ(CreateTxVoteIn(Env(), 3, 0, AddressCoin(), AddressCoin(), 0, 0, "pw", "l").error(),
            cfg::ERROR_public_key_not_exist);
}

TEST_F(RoleTest, CreateTxVoteOut) {
  height_ = 200'000;
  const AddressCoin& me = payer_.addr;
  const AddressCoin c = AddrOf(0xb1), w = AddrOf(0xb2);
  Balance(me, 100);
  auto build = [&](uint16_t type, uint64_t amount) { return CreateTxVoteOut(Env(), type, me, amount, 10, "pw", "p"); };
  // Without roles or records each type fails in its own way. Type 2 does not ask for a role in the
  // builder and so reports that there is no deposit, while the unknown types 4 and 0 are turned
  // away by the switch.
  EXPECT_EQ(build(1, 0).error(), kErrVoteOutNotCommunity);
  EXPECT_EQ(build(3, 0).error(), kErrNotLightNode);
  EXPECT_EQ(build(2, 0).error(), cfg::ERROR_deposit_not_exist);
  EXPECT_EQ(build(4, 0).error(), cfg::ERROR_tx_not_exist);
  EXPECT_EQ(build(0, 0).error(), cfg::ERROR_tx_not_exist);
  // Role 2 from the store, without the ledger's record.
  ASSERT_TRUE(db::SetDepositCommunityAddr(db::ProcessStores(), me.Bytes(), cfg::Mining_vote));
  EXPECT_EQ(build(1, 0).error(), cfg::ERROR_deposit_not_exist);
  Community(me, cfg::Mining_vote, w);
  // One block short of the waiting time of 100,000; the second call of LastVoteOp puts it exactly
  // on the boundary, where the withdrawal is allowed.
  LastVoteOp(me, height_ - 99'999);
  EXPECT_EQ(build(1, 0).error(), kErrCancelCommunityTooOften);
  LastVoteOp(me, height_ - 100'000);
  {
    LogCapture logs;
    // The amount of 5 is ignored for type 1: the output carries the whole recorded deposit, and
    // the log line shows that value.
    auto t = build(1, 5);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ((*t)->Vout.at(0).Value, cfg::Mining_vote);
    EXPECT_EQ((*t)->Vout[0].Address, me);
    EXPECT_EQ((*t)->Vote, w.Bytes());
    EXPECT_EQ((*t)->VoteType, 1);
    EXPECT_TRUE((*t)->Payload.empty());
    EXPECT_EQ((*t)->LockHeight, 200'300u);
    EXPECT_EQ(logs.Count("start CreateTxVoteOut"), 1);
    EXPECT_EQ(logs.Count("取消金额:10000000000000"), 1);
    EXPECT_EQ(logs.Count("end CreateTxVoteOut " + utils::HexEncode((*t)->Hash)), 1);
    EXPECT_TRUE((*t)->CheckSign(ctx_));
  }
  // Votes: the smaller of the record and the amount; its own too-often value.
  VoteRecord(me, c, 70);
  LastVoteOp(me, height_ - 1);
  auto soon = build(2, 10);
  EXPECT_EQ(soon.error(), kErrCancelVoteTooOften);
  // The builder's error and the one of CheckSign are different values with the same text, so code
  // that compares errors has to name the right one.
  EXPECT_NE(soon.error(), cfg::ERROR_cancel_vote_too_often);
  EXPECT_EQ(soon.error().message(), cfg::ERROR_cancel_vote_too_often.message());
  LastVoteOp(me, 1);
  // The smaller of record and request: min(70, 40) = 40 and, on the next line, min(70, 90) = 70.
  EXPECT_EQ((*build(2, 40))->Vout[0].Value, 40u);
  EXPECT_EQ((*build(2, 90))->Vout[0].Value, 70u);
  // The builder makes a withdrawal of 0 without complaint. It is CheckSign that refuses it, so a
  // caller learns of it only there.
  auto zero = build(2, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->Vote, c.Bytes());
  EXPECT_EQ((*zero)->CheckSign(ctx_).error(), cfg::ERROR_amount_zero);
  // Light deposits: no vote left first.
  ASSERT_TRUE(db::RemoveDepositCommunityAddr(db::ProcessStores(), me.Bytes()));
  Light(me);
  EXPECT_EQ(build(3, 0).error(), kErrLightHasVotes);
  // A record that remains with value 0 is treated like no vote.
  VoteRecord(me, c, 0);
  auto light = build(3, 0);
  ASSERT_TRUE(light) << light.error().message();
  EXPECT_EQ((*light)->Vout[0].Value, cfg::Mining_light_min);
  // Removes the ledger's record and leaves the store entry, so the role check still passes and the
  // lookup after it fails.
  ledger_->depositLight.Delete(me.Bytes());
  EXPECT_EQ(build(3, 0).error(), cfg::ERROR_deposit_not_exist);
  // The withdrawing address pays the gas.
  Light(me);
  // 9 do not cover the gas of 10, and the returned deposit is not counted towards it.
  Balance(me, 9);
  EXPECT_EQ(build(3, 0).error(), cfg::ERROR_not_enough);
  keys_->keys = {};
  EXPECT_EQ(build(3, 0).error(), cfg::ERROR_public_key_not_exist);
}

// ---- counting

class RoleCount : public RoleTest {
 public:
  // Counts one block of these transactions at height h; ids built first.
  void Count(std::vector<TxItrPtr> txs, uint64_t h, const std::string& hash = "block-hash") {
    // Runs the two counting steps in their fixed order, deposits and votes first and the community
    // rewards second. The second step overwrites a block hash that the first one stores, so
    // swapping them would change the result.
    BlockHeadVO b;
    b.BH.Height = h;
    b.BH.Hash = hash;
    b.Txs = std::move(txs);
    EXPECT_TRUE(CountDepositAndVote(*ledger_, b));
    EXPECT_TRUE(CountCommunityVoteReward(ledger_->Stores(), b));
  }
  // Unsigned, since counting does not check signatures. The depositor is the output's address a,
  // while payer_ only pays.
  TxItrPtr VoteIn(uint16_t type, const AddressCoin& a, uint64_t v, const AddressCoin& target, uint16_t rate = 0,
                  std::string payload = {}) {
    auto t = Make<Tx_vote_in>(payer_, v, a);
    t->VoteType = type;
    t->Vote = target.Bytes();
    t->Rate = rate;
    t->Payload = std::move(payload);
    t->BuildHash();
    return t;
  }
  // Takes a whole key and not an address, because a withdrawal is paid by the same address that
  // held the deposit.
  TxItrPtr VoteOut(uint16_t type, const Key& k, uint64_t v, const AddressCoin& target = {}) {
    auto t = Make<Tx_vote_out>(k, v, k.addr);
    t->VoteType = type;
    t->Vote = target.Bytes();
    t->BuildHash();
    return t;
  }
  uint64_t WitnessVote(const AddressCoin& a) { return ledger_->GetWitnessVote(a); }
  uint64_t CommunityVote(const AddressCoin& a) { return ledger_->GetCommunityVote(a); }
  // Turns an absent entry into an empty list, so a test can compare lists without caring whether
  // the ledger deleted the entry or emptied it.
  BalanceManager::Addresses List(const ShardedMap<std::string, const BalanceManager::Addresses>& m,
                                 const AddressCoin& a) {
    auto p = m.Load(a.Bytes());
    return p ? *p : BalanceManager::Addresses{};
  }
  // Reads the raw store entry behind a prefix; a failed read and an absent key both come back as
  // nullopt.
  std::optional<std::string> State(std::string_view prefix, const AddressCoin& a) {
    auto v = state_->Get(std::string(prefix) + a.Bytes());
    if (!v || !*v) return std::nullopt;
    return **v;
  }
};

TEST_F(RoleCount, WitnessDeposits) {
  // A process-wide setting that lets the counted deposit start the node's mining mark checked
  // below. It is set back further down so that later tests do not inherit it.
  cfg::SettingsForTests().InitNode = true;
  const AddressCoin elsewhere = AddrOf(0xc1);
  // A controller class before the deposit leaves it counted.
  auto token = Make<Tx_Pay>(payer_, 1, elsewhere);
  // Marked as a class that has a controller, and placed before the deposit in the block, to show
  // that the loop goes on to the deposit after such an entry.
  token->Type = cfg::Wallet_tx_type_token_payment;
  auto in = Make<Tx_deposit_in>(payer_, cfg::Mining_deposit, payer_.addr);
  in->Payload = "wit";
  Count({token, in}, 12);
  EXPECT_EQ(db::GetDepositWitnessAddr(db::ProcessStores(), payer_.addr.Bytes()), cfg::Mining_deposit);
  auto rec = ledger_->GetDepositWitness(payer_.addr);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Value, cfg::Mining_deposit);
  EXPECT_EQ(rec->Name, "wit");
  EXPECT_EQ(rec->Height, 12u);
  // payer_ is the node's coinbase, so a deposit to its address also becomes the node's own witness
  // record.
  auto node = ledger_->GetDepositIn();
  ASSERT_TRUE(node);
  EXPECT_EQ(*node->Addr, payer_.addr);
  EXPECT_EQ(node->Name, "wit");
  EXPECT_TRUE(ledger_->Chain().Parts->AlreadyMining);
  // The mark is the counting chain's own: another ledger's chain in the
  // process is not marked.
  EXPECT_FALSE(BalanceManager(LedgerOnly(), LedgerChain{.Keystore = keys_}).Chain().Parts->AlreadyMining);
  cfg::SettingsForTests().InitNode = false;
  EXPECT_FALSE(in->Hash.empty());  // the id is built

  // The withdrawal removes the payer's deposit, wherever it pays it out.
  Count({Make<Tx_deposit_out>(payer_, cfg::Mining_deposit, elsewhere)}, 13);
  // The output goes elsewhere, but the entry removed is the payer's: store, ledger record and node
  // record are all cleared.
  EXPECT_EQ(db::GetDepositWitnessAddr(db::ProcessStores(), payer_.addr.Bytes()), 0u);
  EXPECT_FALSE(ledger_->GetDepositWitness(payer_.addr));
  EXPECT_FALSE(ledger_->GetDepositIn());
  // A deposit elsewhere sets no node record.
  Count({Make<Tx_deposit_in>(payer_, cfg::Mining_deposit, elsewhere)}, 14);
  // The deposit to another address gets its ordinary record, while the node's own record stays
  // empty.
  EXPECT_FALSE(ledger_->GetDepositIn());
  EXPECT_TRUE(ledger_->GetDepositWitness(elsewhere));
}

TEST_F(RoleCount, CommunitiesAndLights) {
  const AddressCoin w = AddrOf(0xd1), w2 = AddrOf(0xd2);
  const Key comm = NewKey(), light = NewKey(), light2 = NewKey();
  // A light node votes before its community deposits.
  Count({VoteIn(3, light.addr, cfg::Mining_light_min, {}, 0, "lname")}, 20);
  // Both sides are written by counting, the store entry and the ledger's record, just as the
  // fixture's helpers do by hand for the other tests.
  EXPECT_EQ(db::GetDepositLightAddr(db::ProcessStores(), light.addr.Bytes()), cfg::Mining_light_min);
  EXPECT_EQ(ledger_->GetDepositLight(light.addr)->Name, "lname");
  // The community has no deposit yet, but the vote is counted for it all the same. Its total waits
  // there until the community joins a witness.
  Count({VoteIn(2, light.addr, 30, comm.addr)}, 21);
  auto vote = ledger_->GetDepositVote(light.addr);
  ASSERT_TRUE(vote);
  EXPECT_EQ(vote->Value, 30u);
  EXPECT_EQ(vote->Name, "lname");  // the light deposit's name
  // In a vote record this field holds the community that was voted for, not a witness.
  EXPECT_EQ(vote->WitnessAddr, comm.addr);
  EXPECT_EQ(List(ledger_->communityMapLights, comm.addr), BalanceManager::Addresses{light.addr});
  EXPECT_EQ(CommunityVote(comm.addr), 30u);
  EXPECT_EQ(db::GetDepositLightVoteValue(db::ProcessStores(), light.addr.Bytes(), comm.addr.Bytes()), 30u);

  // The community deposits: its total joins its witness's.
  auto deposit = VoteIn(1, comm.addr, cfg::Mining_vote, w, 40, "cname");
  // Files a block hash for the deposit in advance, to tell the two counting steps apart: the first
  // takes the hash stored under the transaction, the second writes the hash of the block being
  // counted.
  ASSERT_TRUE(state_->Set(std::string(cfg::DBKEY_tx_blockhash) + deposit->GetHash(), "stored-block"));
  BlockHeadVO first;
  first.BH.Height = 22;
  first.BH.Hash = "counting-block";
  first.Txs = {deposit};
  EXPECT_TRUE(CountDepositAndVote(*ledger_, first));
  EXPECT_EQ(State(cfg::DB_community_addr_hash, comm.addr), "stored-block");
  EXPECT_TRUE(CountCommunityVoteReward(ledger_->Stores(), first));
  EXPECT_EQ(State(cfg::DB_community_addr_hash, comm.addr), "counting-block");
  EXPECT_TRUE(db::ExistCommunityAddr(db::ProcessStores(), comm.addr.Bytes()));
  // The frozen reward entry has to exist with value 0: existence marks the community as registered
  // for rewards, so an absent entry and a zero are not the same.
  EXPECT_TRUE(db::ExistCommunityVoteRewardFrozen(db::ProcessStores(), comm.addr.Bytes()));
  EXPECT_EQ(db::GetCommunityVoteRewardFrozen(db::ProcessStores(), comm.addr.Bytes()), 0u);
  EXPECT_EQ(db::GetDepositCommunityAddr(db::ProcessStores(), comm.addr.Bytes()), cfg::Mining_vote);
  EXPECT_EQ(ledger_->GetDepositRate(comm.addr), 40);
  EXPECT_EQ(ledger_->GetDepositCommunity(comm.addr)->Name, "cname");
  EXPECT_EQ(ledger_->GetDepositCommunity(comm.addr)->WitnessAddr, w);
  EXPECT_EQ(List(ledger_->witnessMapCommunitys, w), BalanceManager::Addresses{comm.addr});
  // The 30 voted before the community's deposit now count for its witness too.
  EXPECT_EQ(WitnessVote(w), 30u);

  // A second vote adds to the record and both totals.
  Count({VoteIn(2, light.addr, 15, comm.addr)}, 23);
  // 30 + 15 = 45 in the record, in the community's total and in the witness's; the three have to
  // move together. The list of light nodes keeps a single entry.
  EXPECT_EQ(ledger_->GetDepositVote(light.addr)->Value, 45u);
  EXPECT_EQ(CommunityVote(comm.addr), 45u);
  EXPECT_EQ(WitnessVote(w), 45u);
  EXPECT_EQ(List(ledger_->communityMapLights, comm.addr), BalanceManager::Addresses{light.addr});
  // A vote naming another community stays with the record's own.
  const AddressCoin elsewhere = AddrOf(0xd3);
  Count({VoteIn(2, light.addr, 5, elsewhere)}, 24);
  // 45 + 5 = 50, added to the community of the first vote although this one names another. The
  // record decides, so a light node's votes never split between two totals here.
  EXPECT_EQ(ledger_->GetDepositVote(light.addr)->Value, 50u);
  EXPECT_EQ(CommunityVote(comm.addr), 50u);
  EXPECT_EQ(CommunityVote(elsewhere), 0u);
  EXPECT_EQ(WitnessVote(w), 50u);
  EXPECT_EQ(db::GetDepositLightVoteValue(db::ProcessStores(), light.addr.Bytes(), comm.addr.Bytes()), 50u);

  // Rewards paid to a registered community grow its frozen vote reward.
  auto reward = std::make_shared<Tx_reward>();
  Vout o;
  o.Value = 77;
  o.Address = comm.addr;
  // Two outputs of 77, one to the community and one to w, which is not registered as a community.
  // Only the first is added, so the frozen reward is 77 and not 154.
  reward->Vout = {o, o};
  reward->Vout[1].Address = w;
  Count({reward}, 25);
  EXPECT_EQ(db::GetCommunityVoteRewardFrozen(db::ProcessStores(), comm.addr.Bytes()), 77u);

  // Part of a vote back, then the rest.
  Count({VoteOut(2, light, 20, comm.addr)}, 26);
  // 50 - 20 = 30 in the record, in both totals and in the stored vote.
  EXPECT_EQ(ledger_->GetDepositVote(light.addr)->Value, 30u);
  EXPECT_EQ(CommunityVote(comm.addr), 30u);
  EXPECT_EQ(WitnessVote(w), 30u);
  EXPECT_EQ(db::GetDepositLightVoteValue(db::ProcessStores(), light.addr.Bytes(), comm.addr.Bytes()), 30u);
  // Brings the community's total to 30 + 8 = 38, so that the withdrawal of the remaining 30 leaves
  // a rest that can be checked.
  Count({VoteIn(2, light2.addr, 8, comm.addr)}, 27);
  Count({VoteOut(2, light, 30, comm.addr)}, 28);
  // At 0 the record is removed, not kept with value 0, and the light node leaves the community's
  // list.
  EXPECT_FALSE(ledger_->GetDepositVote(light.addr));
  EXPECT_EQ(List(ledger_->communityMapLights, comm.addr), BalanceManager::Addresses{light2.addr});
  EXPECT_EQ(db::GetDepositLightVoteValue(db::ProcessStores(), light.addr.Bytes(), comm.addr.Bytes()), 0u);
  EXPECT_EQ(CommunityVote(comm.addr), 8u);
  EXPECT_EQ(WitnessVote(w), 8u);
  // A withdrawal without a vote changes only the last operation.
  Count({VoteOut(2, light, 5, comm.addr)}, 29);
  // Nothing is subtracted, yet the height is noted, and that height is what the waiting time is
  // measured from.
  EXPECT_EQ(ledger_->GetLastVoteOp(light.addr), 29u);
  EXPECT_EQ(CommunityVote(comm.addr), 8u);

  // A second deposit by the community replaces its record and ratio.
  Count({VoteIn(1, comm.addr, cfg::Mining_vote, w2, 50)}, 30);
  // The new deposit carries no name, so the old name is gone as well: the record is replaced and
  // not merged.
  EXPECT_EQ(ledger_->GetDepositRate(comm.addr), 50);
  EXPECT_EQ(ledger_->GetDepositCommunity(comm.addr)->WitnessAddr, w2);
  EXPECT_EQ(ledger_->GetDepositCommunity(comm.addr)->Name, "");
  EXPECT_EQ(List(ledger_->witnessMapCommunitys, w2), BalanceManager::Addresses{comm.addr});
  // The community's present total of 8 follows it to the new witness.
  EXPECT_EQ(WitnessVote(w2), 8u);

  // The community leaves: its witness's total drops, its lights' votes stay.
  Count({VoteOut(1, comm, cfg::Mining_vote)}, 31);
  EXPECT_FALSE(ledger_->GetDepositCommunity(comm.addr));
  EXPECT_EQ(ledger_->GetDepositRate(comm.addr), 0);
  EXPECT_EQ(db::GetDepositCommunityAddr(db::ProcessStores(), comm.addr.Bytes()), 0u);
  EXPECT_FALSE(db::ExistCommunityAddr(db::ProcessStores(), comm.addr.Bytes()));
  EXPECT_TRUE(List(ledger_->witnessMapCommunitys, w2).empty());
  // The witness loses the 8, while the next line shows that the light node's own vote of 8 for the
  // departed community stays until it is withdrawn.
  EXPECT_EQ(WitnessVote(w2), 0u);
  EXPECT_EQ(ledger_->GetDepositVote(light2.addr)->Value, 8u);
  EXPECT_EQ(ledger_->GetLastVoteOp(comm.addr), 31u);

  // Light deposit back; an unknown type still marks the operation.
  Count({VoteOut(3, light, cfg::Mining_light_min)}, 32);
  EXPECT_FALSE(ledger_->GetDepositLight(light.addr));
  EXPECT_EQ(db::GetDepositLightAddr(db::ProcessStores(), light.addr.Bytes()), 0u);
  // Types 4 and 9 have no deposit to change. Both addresses still get height 33 as their last
  // operation.
  Count({VoteIn(4, light2.addr, 1, {}), VoteOut(9, light, 1)}, 33);
  EXPECT_EQ(ledger_->GetLastVoteOp(light2.addr), 33u);
  EXPECT_EQ(ledger_->GetLastVoteOp(light.addr), 33u);
}

// ---- the ledger's operations

// Every run uses 100 gas.
class FixedMachine : public ContractMachine {
 public:
  void SetStorage(VmRun&, const std::vector<AddressCoin>&) override {}
  RunOutcome Run(std::string_view, uint64_t gasLimit, uint64_t, uint64_t, bool, VmRun&) override { return Out(gasLimit); }
  RunOutcome RunFresh(VmRun&, std::string_view, uint64_t gasLimit, uint64_t, uint64_t, bool) override {
    return Out(gasLimit);
  }
  // The namespace is spelled out because the bare name would call this method itself without end.
  bool IsRewardContract(const AddressCoin& a) override { return mining::IsRewardContract(a); }
  VotePayload UnpackPayloadV1(std::string_view) override { return {}; }
  VotePayload UnpackPayloadForCheck(std::string_view) override { return {}; }
  std::vector<Light> GetLightList(const std::vector<AddressCoin>&) override { return {}; }

 private:
  // A limit of 1,000 leaves 900. At 100 or less nothing is left, and the comparison keeps the
  // unsigned subtraction from wrapping.
  static RunOutcome Out(uint64_t gasLimit) {
    RunOutcome o;
    o.Exec.GasLeft = gasLimit > 100 ? gasLimit - 100 : 0;
    return o;
  }
};

// A controller that builds a locked payment of the given key.
class PayController : public TxController {
 public:
  // Points to a variable that holds the ledger, not to the ledger, so a test can change or clear
  // it after the controller is registered.
  BalanceManager** ledger = nullptr;
  Key* key = nullptr;
  Result<TxItrPtr> BuildTx(OtherDeposit*, const AddressCoin&, const AddressCoin& addr, uint64_t amount, uint64_t gas,
                           uint64_t, std::string_view, std::string_view, const std::vector<std::any>&,
                           const TxContext&) override {
    // The nonce is one above what the ledger finds for the key, so a second payment does not
    // collide with the first.
    auto t = Make<Tx_Pay>(*key, amount, addr, (*ledger)->FindNonce(key->addr) + 1, gas);
    Signed(t, *key);
    (*ledger)->AddLockTx(t);
    return t;
  }
  Status CheckMultiplePayments(TxItr&, const TxContext&) override { return {}; }
  Status CountBalance(OtherDeposit*, const BlockHeadVO&, const db::Stores&, const TxContext&) override { return {}; }
  TxItrPtr Factory() override { return std::make_shared<Tx_Pay>(); }
  // Succeeds with a null transaction; nothing in these tests parses a record of this class.
  Result<TxItrPtr> ParseProto(std::string_view) override { return TxItrPtr(); }
};
// A class number that the tests register themselves. Its neighbour 97 is left unregistered for the
// refusal.
constexpr uint64_t kPayControllerClass = 98;

// Adds what the operations need beyond building: a pool that admits, a multicast that only
// records, and a contract machine.
class RoleOps : public RoleTest {
 public:
  void SetUp() override {
    // Has to come first: the base assigns services_ and ctx_ as a whole and would wipe the machine
    // and contract services set below.
    RoleTest::SetUp();
    std::map<std::string, cfg::LimitConf> conf{{"default", {0, 10'000'000}}};
    // The limiter's clock stands still, so its answers do not depend on how fast the test runs.
    lim_ = std::make_shared<rpc::limiter::ReqLimiter>(conf, [] { return std::chrono::steady_clock::time_point(); });
    rpc::limiter::SetRpcReqLimiter(lim_);
    Roomy();
    machine_ = std::make_shared<FixedMachine>();
    ctx_.Machine = machine_.get();
    InstallContractServices(services_);
    evm::precompiled::InitRewardContractToLight(cfg::AddrPreOrDefault());
    PoolChain chain;
    chain.View.Stores = db::ProcessStores();
    chain.View.Ledger = ledger_.get();
    chain.View.CurrentBlock = [this] { return height_; };
    chain.Gate = &gate_;
    chain.Tx = &ctx_;
    // Made after the ledger and the context, whose addresses it keeps. Replacing ledger_ later in
    // a test does not change the one that the pool uses.
    pool_ = std::make_unique<TransactionManager>(std::move(chain));
    env_.Build = Env();
    env_.Pool = pool_.get();
    // Records the message id and the bytes and reports success. An empty sent_ is how the tests
    // see that a refused transaction was not announced.
    env_.Multicast = [this](uint64_t id, std::string_view bytes) -> Status {
      sent_.emplace_back(id, std::string(bytes));
      return {};
    };
    // Runs the task at once on the caller's thread, so its effects are there when the call
    // returns.
    env_.Background = [](std::function<void()> f) { f(); };
    sent_.clear();
    // Ten times the witness deposit, so a lack of balance does not get in the way of the other
    // checks.
    Balance(payer_.addr, 1'000'000'000'000'000);
  }
  // The pool goes first, while the ledger, the context and the stores it refers to still exist.
  // The two process-wide hooks are cleared before the base closes the stores.
  void TearDown() override {
    pool_.reset();
    ctx_.Machine = nullptr;
    SetMemInfoReader({});
    rpc::limiter::SetRpcReqLimiter(nullptr);
    RoleTest::TearDown();
  }
  // 500 of 1,000 kB available, half of the memory, which is enough for the pool to accept
  // transactions.
  static void Roomy() {
    SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
  }
  // 99 of 1,000 kB, just under a tenth, which makes the pool refuse with kErrOutOfMemory.
  static void Full() {
    SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 99 kB\n"); });
  }

  std::shared_ptr<rpc::limiter::ReqLimiter> lim_;
  std::shared_ptr<FixedMachine> machine_;
  TxCheck gate_;
  std::unique_ptr<TransactionManager> pool_;
  LedgerBuildEnv env_;
  std::vector<std::pair<uint64_t, std::string>> sent_;
};

TEST_F(RoleOps, DepositInAndOut) {
  EXPECT_EQ(DepositIn(env_, 99'999'999'999'999, 1000, "pw", "w", 5).error(), ErrDepositNotLess());
  // The text gives whole coins: 100,000,000,000,000 units divided by 100,000,000 units a coin are
  // 1,000,000.
  EXPECT_EQ(ErrDepositNotLess().message(), "Deposit not less than1000000");
  EXPECT_EQ(DepositOut(env_, "", 0, 1000, "pw").error(), kErrNoDepositPaid);
  // Fails while building, before the pool is asked, so nothing is announced.
  EXPECT_EQ(DepositIn(env_, cfg::Mining_deposit, 1000, "bad", "w", 5).error(), Keys::kErrWrongPassword);
  EXPECT_TRUE(sent_.empty());
  // A pool that refuses: its answer, nothing announced.
  Full();
  EXPECT_EQ(DepositIn(env_, cfg::Mining_deposit, 1000, "pw", "w", 5).error(), kErrOutOfMemory);
  EXPECT_TRUE(sent_.empty());
  Roomy();
  ledger_ = std::make_unique<BalanceManager>(LedgerOnly(), LedgerChain{.Keystore = keys_, .Stores = {main_.get(), state_.get()}});
  env_.Build.Ledger = ledger_.get();
  roles_.Ledger = ledger_.get();
  TearDown();
  // A full restart gives a new payer key, ledger and pool, so nothing of the refused attempt can
  // influence the one that is meant to succeed.
  SetUp();
  auto ok = DepositIn(env_, cfg::Mining_deposit, 1000, "pw", "w", 5);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].first, 10208u);
  const std::string rec = sent_[0].second;
  // The announced bytes are a complete record: they are parsed again here, and the transaction
  // found in them is the one then looked for in the pool.
  auto back = ParseTxBaseProto(2, &rec);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->GetVout()[0].Value, cfg::Mining_deposit);
  // The pool's check runs on its own task: between staged and checked the
  // transaction is briefly in neither.
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] {
    return pool_->CheckedTx((*back)->GetHash()) || pool_->StagedCount() > 0 ||
           pool_->GetUnpackedTransaction().ExistTxByAddrTxid(**back);
  }));
  // With the node's deposit recorded: no second one.
  ledger_->SetNodeWitness(std::make_shared<const TxItem>(TxItem{.Addr = payer_.addr, .Value = cfg::Mining_deposit, .Name = {}}));
  EXPECT_EQ(DepositIn(env_, cfg::Mining_deposit, 1000, "pw", "w", 5).error(), kErrDepositRepeated);
  // The pool's signature step reads the deposit from the store, so the withdrawal needs this entry
  // besides the node record above.
  ASSERT_TRUE(db::SetDepositWitnessAddr(db::ProcessStores(), payer_.addr.Bytes(), cfg::Mining_deposit));
  auto out = DepositOut(env_, AddrOf(0xe1).B58String(), 0, 1000, "pw");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(RoleOps, VoteInChecks) {
  const AddressCoin w = AddrOf(0xe2), c = AddrOf(0xe3), other = AddrOf(0xe4);
  Witness(w);
  Community(c);
  // An empty to stands for the payer's own address. It cannot be written into the table, because
  // each restart makes a new payer.
  struct Row {
    const char* name;
    uint16_t type, rate;
    AddressCoin to;
    uint64_t amount;
    std::function<void(RoleOps&)> state;
    std::optional<Error> want;
  };
  // c is a community already, so n - 1 more make n in all: fill(1000) reaches the limit and
  // fill(999) stays one below it.
  auto fill = [](size_t n) {
    return [n](RoleOps& f) {
      for (size_t k = 1; k < n; ++k) f.ledger_->depositCommunity.Store("c" + std::to_string(k), std::make_shared<const DepositInfo>());
    };
  };
  // Makes the payer a light node and gives the community n list entries. They are copies of one
  // address, since the length alone counts.
  auto lights = [](const AddressCoin& comm, size_t n) {
    return [=](RoleOps& f) {
      f.Light(f.payer_.addr);
      BalanceManager::Addresses list(n, AddrOf(1));
      f.ledger_->communityMapLights.Store(comm.Bytes(), std::make_shared<const BalanceManager::Addresses>(list));
    };
  };
  // These checks run before a transaction is built and have errors of their own. A vote for
  // oneself is refused before a bad rate, and a rate of 100 is refused here although CheckSign
  // takes it.
  const std::vector<Row> rows = {
      {"to itself, bad rate too", 1, 200, AddressCoin(), cfg::Mining_vote, {}, kErrVoteForSelf},  // empty: payer_
      {"rate 100", 1, 100, w, cfg::Mining_vote, {}, kErrVoteRate},
      {"type 1 from a light node", 1, 5, w, cfg::Mining_vote, [](RoleOps& f) { f.Light(f.payer_.addr); }, kErrAnotherRole},
      {"type 1 to a community", 1, 5, c, cfg::Mining_vote, {}, kErrVotedMustBeWitness},
      {"type 1 amount", 1, 5, w, 1, {}, ErrCommunityDeposit()},
      {"type 1 with 1,000 communities", 1, 5, w, cfg::Mining_vote, fill(1000), kErrCommunityLimit},
      {"type 1 with 999", 1, 5, w, cfg::Mining_vote, fill(999), std::nullopt},
      {"type 2 from a community", 2, 0, c, 10, [](RoleOps& f) { f.Community(f.payer_.addr); }, kErrAnotherRole},
      {"type 2 without a role", 2, 0, c, 10, {}, kErrBecomeLightFirst},
      {"type 2 to a witness", 2, 0, w, 10, [](RoleOps& f) { f.Light(f.payer_.addr); }, kErrVotedMustBeCommunity},
      {"type 2 to another community", 2, 0, c, 10, [&](RoleOps& f) {
         f.Light(f.payer_.addr);
         f.Community(other);
         f.VoteRecord(f.payer_.addr, other, 5);
       }, kErrMultipleCommunities},
      {"type 2 again, list full", 2, 0, c, 10, [&](RoleOps& f) {
         lights(c, 1000)(f);
         f.VoteRecord(f.payer_.addr, c, 5);
       }, std::nullopt},
      {"type 2, list full", 2, 0, c, 10, lights(c, 1000), kErrLightLimit},
      {"type 3 from a witness", 3, 0, w, cfg::Mining_light_min, [](RoleOps& f) { f.Witness(f.payer_.addr); }, kErrAnotherRole},
      {"type 3 twice", 3, 0, w, cfg::Mining_light_min, [](RoleOps& f) { f.Light(f.payer_.addr); }, kErrAlreadyLight},
      {"type 3 amount", 3, 0, w, 5, {}, ErrLightDeposit()},
      {"type 3", 3, 0, w, cfg::Mining_light_min, {}, std::nullopt},
      {"type 5", 5, 0, w, 5, {}, kErrUnknownVoteType},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The restart removes the two registrations, so they are repeated before the row adds its own
    // state.
    TearDown();
    SetUp();
    Witness(w);
    Community(c);
    if (r.state) r.state(*this);
    const AddressCoin to = r.to.Bytes().empty() ? payer_.addr : r.to;
    auto got = VoteIn(env_, r.type, r.rate, to, payer_.addr, r.amount, 1000, "pw", "name");
    if (r.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *r.want) << got.error().message();
      // A refused operation must not have announced anything.
      EXPECT_TRUE(sent_.empty());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(sent_.size(), 1u);
      const std::string rec = sent_[0].second;
      // An accepted row is judged by the announced bytes and not only by the returned transaction,
      // so what other nodes would receive is checked.
      auto back = ParseTxBaseProto(7, &rec);
      ASSERT_TRUE(back && *back);
      auto* v = dynamic_cast<Tx_vote_in*>(back->get());
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->VoteType, r.type);
      // A light node's deposit names nobody.
      EXPECT_EQ(v->Vote, r.type == 3 ? std::string() : r.to.Bytes());
    }
  }
  // In whole coins again: 10,000,000,000,000 units are 100,000 coins and 100,000,000,000 units are
  // 1,000.
  EXPECT_EQ(ErrCommunityDeposit().message(), "Community node deposit is 100000");
  EXPECT_EQ(ErrLightDeposit().message(), "Light node deposit is 1000");
}

TEST_F(RoleOps, VoteOutAndOtherClasses) {
  EXPECT_EQ(VoteOut(env_, 4, payer_.addr, 0, 1000, "pw", "").error(), cfg::ERROR_tx_not_exist);
  Light(payer_.addr);
  // The amount of 0 does not matter for type 3, because the builder takes the recorded deposit.
  ASSERT_TRUE(VoteOut(env_, 3, payer_.addr, 0, 1000, "pw", ""));
  EXPECT_EQ(sent_.size(), 1u);

  // Other classes through their controller.
  EXPECT_EQ(BuildOtherTx(env_, 97, payer_.addr, AddrOf(0xe5), 5, 1000, 0, "pw", "", {}).error(), kErrUnknownTxType);
  // Static, because the controller stays registered after this test ends and would otherwise keep
  // pointers to locals that are gone.
  static BalanceManager* ledgerSlot = nullptr;
  static Key keySlot;
  ledgerSlot = ledger_.get();
  keySlot = NewKey();
  Balance(keySlot.addr, 1'000'000);
  auto ctrl = std::make_shared<PayController>();
  ctrl->ledger = &ledgerSlot;
  ctrl->key = &keySlot;
  RegisterTransaction(kPayControllerClass, ctrl);
  auto built = BuildOtherTx(env_, kPayControllerClass, keySlot.addr, AddrOf(0xe5), 5, 1000, 0, "pw", "", {});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(sent_.size(), 2u);
  // The lock made inside the controller stays in place after the pool has accepted the
  // transaction.
  EXPECT_TRUE(ledger_->HasLockList(keySlot.addr));
  // Refused: the pool's error wrapped, the lock gone, nothing announced.
  Full();
  auto refused = BuildOtherTx(env_, kPayControllerClass, keySlot.addr, AddrOf(0xe5), 5, 1000, 0, "pw", "", {});
  ASSERT_FALSE(refused);
  // The pool's error is wrapped: the text gets a prefix, while Is still finds the inner error.
  EXPECT_EQ(refused.error().message(), "add other tx fail!: out of memory");
  EXPECT_TRUE(refused.error().Is(kErrOutOfMemory));
  // The refused transaction had been locked by the controller and has to be released again, or its
  // nonce and amount would stay blocked. One entry is left, the accepted payment.
  EXPECT_EQ(ledger_->cacheTxlock.Load(keySlot.addr.Bytes())->GetLen(), 1u);  // the first one only
  EXPECT_EQ(sent_.size(), 2u);
  // The controller is not called again in this test; clearing the slot keeps it from holding on to
  // a ledger that is about to go.
  ledgerSlot = nullptr;

  // The other operations answer with the pool's own refusal and announce nothing.
  Community(AddrOf(0xe6));  // payer_ is a light node
  // Memory is still reported as full, so the four operations pass their own checks and fail only
  // at the pool. The count of announcements stays at 2.
  EXPECT_EQ(VoteIn(env_, 2, 0, AddrOf(0xe6), payer_.addr, 10, 1000, "pw", "").error(), kErrOutOfMemory);
  EXPECT_EQ(VoteOut(env_, 3, payer_.addr, 0, 1000, "pw", "").error(), kErrOutOfMemory);
  EXPECT_EQ(VoteInContract(env_, 3, 0, AddrOf(0xe7), payer_.addr, cfg::Mining_light_min, 1000, "pw", "n", 1).error(),
            kErrOutOfMemory);
  EXPECT_EQ(VoteOutContract(env_, 3, payer_.addr, 0, 1000, "pw", 1).error(), kErrOutOfMemory);
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(RoleOps, ContractForms) {
  const AddressCoin& me = payer_.addr;
  const AddressCoin w = AddrOf(0xf1), c = AddrOf(0xf2);
  Witness(w);
  // The contract forms check oneself, the voted address and the amount before a call is built.
  // Each line here breaks one of these, and nothing may be announced by any of them.
  EXPECT_EQ(VoteInContract(env_, 1, 5, me, me, cfg::Mining_vote, 1000, "pw", "n", 1).error(), kErrVoteForSelf);
  EXPECT_EQ(VoteInContract(env_, 1, 5, c, me, cfg::Mining_vote, 1000, "pw", "n", 1).error(), kErrVotedMustBeWitness);
  EXPECT_EQ(VoteInContract(env_, 1, 5, w, me, 1, 1000, "pw", "n", 1).error(), ErrCommunityDeposit());
  EXPECT_EQ(VoteInContract(env_, 2, 0, w, me, 1, 1000, "pw", "n", 1).error(), kErrVotedIsWitness);
  EXPECT_EQ(VoteInContract(env_, 3, 0, w, me, 1, 1000, "pw", "n", 1).error(), ErrLightDeposit());
  EXPECT_EQ(VoteInContract(env_, 6, 0, w, me, 1, 1000, "pw", "n", 1).error(), kErrUnknownVoteType);
  Witness(me);
  // An address that is a witness cannot take another role, whichever of the three types it asks
  // for.
  for (uint16_t type : {1, 2, 3}) {
    EXPECT_EQ(VoteInContract(env_, type, 0, c, me, cfg::Mining_vote, 1000, "pw", "n", 1).error(), kErrAnotherRole);
  }
  witnesses_.erase(me.Bytes());
  EXPECT_TRUE(sent_.empty());
  // c has no community record and the payer no light deposit at this point, yet the call is built:
  // this operation does not ask for those two roles.
  auto vote = VoteInContract(env_, 2, 0, c, me, 77, 1000, "pw", "n", 1);
  ASSERT_TRUE(vote) << vote.error().message();
  ASSERT_EQ(sent_.size(), 1u);
  const std::string rec = sent_[0].second;
  auto back = ParseTxBaseProto(20, &rec);
  ASSERT_TRUE(back && *back);
  auto* call = dynamic_cast<Tx_Contract*>(back->get());
  ASSERT_NE(call, nullptr);
  // The call goes to the reward contract and carries the vote of 77 as its value. The vote's
  // details travel in the payload, not in class fields as with a vote-in.
  EXPECT_EQ(call->Vout.at(0).Address, evm::precompiled::RewardContract());
  EXPECT_EQ(call->Vout[0].Value, 77u);
  EXPECT_FALSE(call->Payload.empty());
  // A withdrawal of an unknown type calls with an empty input.
  auto out = VoteOutContract(env_, 4, me, 0, 1000, "pw", 1);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(sent_.size(), 2u);
  const std::string rec2 = sent_[1].second;
  auto back2 = ParseTxBaseProto(20, &rec2);
  ASSERT_TRUE(back2 && *back2);
  EXPECT_TRUE((*back2)->GetPayload().empty());
  // The withdrawal call carries no value: what is taken back comes from the contract.
  EXPECT_EQ((*back2)->GetVout()[0].Value, 0u);
}

// Mint regressions at admission: refused by the pool's signature step.
TEST_F(RoleOps, MintsRefusedAtAdmission) {
  // A key with balance for the gas but without any deposit. Each transaction below is correctly
  // signed and locked, so only the role rules can stop it.
  const Key thief = NewKey();
  Balance(thief.addr, 1'000'000);
  // A deposit-out from a key without a deposit.
  auto out = Signed(Make<Tx_deposit_out>(thief, cfg::Mining_deposit, thief.addr), thief);
  // The lock is made by hand because the transaction goes straight to the pool and skips the
  // builders, which would have refused to make it.
  ledger_->AddLockTx(out);
  EXPECT_TRUE(pool_->AddTx(out).error().Is(cfg::ERROR_deposit_not_exist));
  // A vote-out of type 4.
  auto four = Make<Tx_vote_out>(thief, 500, thief.addr);
  four->VoteType = 4;
  Signed(four, thief);
  ledger_->AddLockTx(four);
  EXPECT_TRUE(pool_->AddTx(four).error().Is(cfg::ERROR_role_type));
  // A vote-out of another address's light deposit.
  Light(payer_.addr);
  // Signed and paid by one address but returning the light deposit of another. The deposit exists
  // and the amount is right; payer and output differ, and that is the reason for the refusal.
  auto theirs = Make<Tx_vote_out>(thief, cfg::Mining_light_min, payer_.addr);
  theirs->VoteType = 3;
  Signed(theirs, thief);
  ledger_->AddLockTx(theirs);
  EXPECT_TRUE(pool_->AddTx(theirs).error().Is(cfg::ERROR_tx_check_fail));
  // A vote-in of type 0 burns into nothing.
  auto zero = Make<Tx_vote_in>(thief, 500, thief.addr);
  // VoteType was not set and so is 0. Such a vote would take the amount from the payer without
  // recording a deposit for it.
  Signed(zero, thief);
  ledger_->AddLockTx(zero);
  EXPECT_TRUE(pool_->AddTx(zero).error().Is(cfg::ERROR_role_type));
  EXPECT_TRUE(sent_.empty());
}

}  // namespace roles_test
}  // namespace zelb_chain::mining
