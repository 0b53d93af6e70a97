/*
 * Exercises multi-signature transactions from signing to counting: the set class 44, payments (45)
 * and name actions (46). ForSet builds a transaction whose sender key is merged from the member
 * keys, SignAs adds signatures one by one, and the checks then need the matching set that
 * SaveMultsignAddrSet stored. The request tests merge separately signed copies through a cache
 * entry under the shared id until enough signatures are present. The counting tests feed blocks to
 * the ledger and compare the stored records, the name table and the balances. The fixtures set
 * process-wide store pointers, so a test's stores have to outlive whatever reads them.
 */
#include "zelb_chain/mining/pool/tx_multsign.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <leveldb/db.h>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/pool/tx_roles.h"
#include "zelb_chain/rpc/limiter/limiter.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"

namespace zelb_chain::mining {
namespace name {
// A record as a failing comparison shows it.
void PrintTo(const Nameinfo& r, std::ostream* os) {
  *os << "{" << r.Name << " owner " << r.Owner.B58String() << " height " << r.Height << " deposit " << r.Deposit
      << " net ids";
  // Four bytes of an id, as eight hex digits, are enough to tell the ids apart in a failure
  // message.
  for (const auto& n : r.NetIds) *os << " " << utils::HexEncode(n).substr(0, 8);
  *os << " coin addresses " << r.AddrCoins.size() << (r.IsMultName ? " multi" : "") << "}";
}
}  // namespace name

namespace multsign_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using utils::testutil::TempDir;

#include "zelb_chain/mining/multsign_vectors.inc"

// A member or creator with both halves of its key pair and the plain address of its public key;
// that address differs from the address of a set the key belongs to.
struct Key {
  std::string prk, puk;
  AddressCoin addr;
};

// The seed is 32 copies of n, so the same n gives the same key in every run. The public key is cut
// from the private key's bytes from offset 32 on.
Key SeedKey(uint8_t n) {
  auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, static_cast<char>(n)));
  Key out;
  out.prk = k->private_key;
  out.puk = out.prk.substr(32);
  out.addr = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), out.puk);
  return out;
}

// An address made from 32 equal bytes standing in the public key's place, for recipients and
// owners that never have to sign.
AddressCoin AddrOf(char c) {
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, c));
}

// Seeds run from first to first + n - 1, so two calls with the same arguments give the same
// members, and sets meant to be distinct need ranges that do not overlap: Members(3) uses 0x31 to
// 0x33 and Members(3, 0x51) uses 0x51 to 0x53.
std::vector<Key> Members(size_t n, uint8_t first = 0x31) {
  std::vector<Key> out;
  for (size_t i = 0; i < n; ++i) out.push_back(SeedKey(static_cast<uint8_t>(first + i)));
  return out;
}

// Keeps the member order, which matters because the merged key, and with it the set's address,
// depends on it.
std::vector<std::string> Puks(const std::vector<Key>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.puk);
  return out;
}

// Holds the keys and addresses a test gives it.
class SomeKeys : public keystore::adapter::testutil::StubKeystore {
 public:
  // The two lists are separate on purpose: a public key makes the node a member of a set, while an
  // address makes it the owner of a plain address. Both start empty, so a node takes part in
  // nothing until a test inserts something.
  std::set<std::string> puks, addrs;
  std::optional<keystore::adapter::AddressInfo> FindAddress(const AddressCoin& a) override {
    if (!addrs.contains(a.Bytes())) return std::nullopt;
    keystore::adapter::AddressInfo i;
    i.Addr = a;
    return i;
  }
  std::optional<keystore::adapter::AddressInfo> FindPuk(std::string_view p) override {
    if (!puks.contains(std::string(p))) return std::nullopt;
    keystore::adapter::AddressInfo i;
    i.Puk = p;
    return i;
  }
};

// One input of `puk` with nonce 1, one output, lock 500 and a comment.
void FillCommon(TxBase& tx, const std::string& puk, uint64_t value = 100, uint64_t gas = 3) {
  Vin in;
  in.Puk = puk;
  in.Nonce = 1;
  tx.Vin.push_back(std::move(in));
  tx.Vin_total = 1;
  Vout o;
  o.Address = AddrOf('\x33');
  o.Value = value;
  tx.Vout.push_back(std::move(o));
  tx.Vout_total = 1;
  tx.Gas = gas;
  // The lock height test relies on this number: height 500 still passes and 501 is refused.
  tx.LockHeight = 500;
  tx.Comment = "grp";
}

// Fills a transaction of class 45 or 46 for the set of `ms` (all signatures empty).
template <class T>
std::shared_ptr<T> ForSet(const std::vector<Key>& ms, BigNonce r = 258, uint64_t value = 100, uint64_t gas = 3) {
  auto tx = std::make_shared<T>();
  // The merged key serves as the sender's public key and its address as MultAddress. Both come
  // from r and the order of ms, so a set saved with SetOf matches only when it is given the same
  // two.
  const std::string merged = mergePublicKeys(r, Puks(ms));
  FillCommon(*tx, merged, value, gas);
  tx->MultAddress = MultAddressOf(merged);
  for (const auto& m : ms) {
    Vin v;
    v.Puk = m.puk;
    tx->MultVins.push_back(std::move(v));
  }
  // The id is built here from the fields as they stand. A caller that changes a field afterwards
  // clears Hash and builds it again, unless it wants to keep the earlier id.
  tx->BuildHash();
  return tx;
}

// The index is part of the signed bytes, so i has to be the member's place in MultVins and not
// just a free slot. The call to at() throws for an index past the list.
void SignAs(TxMultsignBase& tx, const Key& k, uint64_t i) { tx.MultVins.at(i).Sign = *tx.GetSign(k.prk, i); }

// Builds the record without storing it; a test that needs the checks to find the set passes it to
// SaveMultsignAddrSet. The default number 258 is the one ForSet uses, so the two agree on the
// merged key.
MultsignSet SetOf(const std::vector<Key>& ms, BigNonce r = 258, std::string name = {}) {
  MultsignSet s;
  s.Puks = Puks(ms);
  s.RandNum = NonceBytes(r);
  s.MultAddress = MultAddressOf(mergePublicKeys(s));
  s.Name = std::move(name);
  return s;
}

class Multsign : public ::testing::Test {
 public:
  // The stores are opened first because the process-wide pointers and the context take raw
  // pointers to them. The context also points at links_ and services_, so a test can fill in a
  // callback later and the code under test sees it without a new context.
  void SetUp() override {
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    keys_ = std::make_shared<SomeKeys>();
    services_.Keystore = keys_;
    ASSERT_TRUE(name::Init());
    ctx_ = TxContext{.Stores = {main_.get(), state_.get()}, .MultLinks = &links_, .Services = &services_};
  }
  // The callbacks go first because they may refer to locals of the test that has just ended. The
  // process-wide pointers are cleared before the stores they point at are destroyed.
  void TearDown() override {
    links_ = MultTxLinks{};
    services_ = TxServices{};
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
  }
  // The stores, request links and context the checks read.
  MultTxLinks links_;
  TxServices services_;
  TxContext ctx_;
  // Gives the cached request stored under a transaction id. A failed read and a missing entry both
  // come back as no value, so a caller sees just whether a copy can be had.
  std::optional<std::string> Cached(const std::string& id) {
    auto r = main_->Get(MultRequestKey(id));
    return r ? *r : std::nullopt;
  }
  // Declared before the stores, so it is destroyed after them and the directory outlives the open
  // databases.
  TempDir dir_{"chain_multsign"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  std::shared_ptr<SomeKeys> keys_;
};

// ---- the merged key and the vectors

TEST_F(Multsign, MergedKeysMatchIndependentVectors) {
  const std::vector<std::string> keys = {std::string(32, '\x07'), std::string(32, '\x08'), std::string(32, '\x09')};
  for (const auto& v : kMergeVectors) {
    std::vector<std::string> ks(keys.begin(), keys.begin() + v.keys);
    EXPECT_EQ(utils::HexEncode(mergePublicKeys(BigNonce(v.r), ks)), v.merged) << v.r;
  }
  EXPECT_EQ(mergePublicKeys(BigNonce(0), {}), keystore::v1::crypto::Sha256(""));
  // Another order is another key, and so another address.
  const auto ms = Members(3);
  auto rev = Puks(ms);
  std::swap(rev[0], rev[2]);
  EXPECT_NE(mergePublicKeys(258, Puks(ms)), mergePublicKeys(258, rev));
}

TEST_F(Multsign, IdsAndSignedBytesMatchIndependentVectors) {
  const auto ms = Members(3);
  const Key creator = SeedKey(0x21);
  for (const auto& v : kMultsignVectors) {
    SCOPED_TRACE(v.name);
    std::shared_ptr<TxMultsignBase> tx;
    if (v.cls == 44) {
      // The class 44 case borrows the address and the member list of a payment for the same set,
      // which keeps the three classes' vectors on the same members and the same number 258.
      auto t = ForSet<Tx_Multsign_Pay>(ms);
      auto c = std::make_shared<Tx_Multsign_Addr>();
      FillCommon(*c, creator.puk);
      c->MultAddress = t->MultAddress;
      c->MultVins = t->MultVins;
      c->RandNum = 258;
      c->BuildHash();
      tx = c;
    } else if (v.cls == 45) {
      tx = ForSet<Tx_Multsign_Pay>(ms);
    } else {
      auto t = ForSet<Tx_Multsign_Name>(ms);
      t->Hash.clear();
      t->Account = "alice";
      t->NetIds = {std::string(20, '\x44')};
      t->NetIdsMerkleHash = std::string(4, '\x46');
      t->AddrCoins = {AddrOf('\x33')};
      t->AddrCoinsMerkleHash = std::string(4, '\x47');
      t->NameActionType = 1;
      t->BuildHash();
      tx = t;
    }
    EXPECT_EQ(utils::HexEncode(tx->Hash), v.id);
    // Index 3 is past the last of the three members, so the bytes to sign are available for an
    // index that has no member. The two strings differ only in their last eight bytes, which hold
    // the index with the lowest byte first.
    auto w0 = tx->GetWaitSign(0), w3 = tx->GetWaitSign(3);
    EXPECT_EQ(utils::HexEncode(*w0), v.wait0);
    EXPECT_EQ(utils::HexEncode(*w3), v.wait3);
    ASSERT_EQ(w0->size(), w3->size());
    EXPECT_EQ(w0->substr(0, w0->size() - 8), w3->substr(0, w3->size() - 8));
    EXPECT_EQ(w3->substr(w3->size() - 8), std::string("\x03\0\0\0\0\0\0\0", 8));
    for (size_t i = 0; i < v.sigs.size(); ++i) {
      // A creation is signed by its creator alone, whereas member i signs entry i in the other two
      // classes.
      const Key& k = v.cls == 44 ? creator : ms[i];
      EXPECT_EQ(utils::HexEncode(*tx->GetSign(k.prk, i)), v.sigs[i]) << i;
    }
    // The id begins with the class's own number whatever the class field holds.
    tx->Type = 4;
    tx->Hash.clear();
    tx->BuildHash();
    EXPECT_EQ(tx->Hash.substr(0, 8), utils::Uint64ToBytes(v.cls));
  }
}

// ---- class 44

TEST_F(Multsign, CreationChecks) {
  const auto ms = Members(3);
  const Key creator = SeedKey(0x21);
  // Builds a creation that is complete and signed by its creator. Cases that alter a field
  // afterwards leave the old signature in place, which is what the signature case below depends
  // on.
  auto make = [&](std::vector<std::string> puks, AddressCoin addr) {
    auto c = std::make_shared<Tx_Multsign_Addr>();
    Vin in;
    in.Puk = creator.puk;
    in.Nonce = 4;
    c->Vin.push_back(in);
    c->Vin_total = 1;
    Vout o;
    o.Address = AddrOf('\x33');
    o.Value = 50;
    c->Vout.push_back(o);
    c->Vout_total = 1;
    c->Gas = 2;
    c->RandNum = 77;
    c->MultAddress = addr;
    for (auto& p : puks) {
      Vin v;
      v.Puk = p;
      c->MultVins.push_back(v);
    }
    c->BuildHash();
    c->Vin[0].Sign = *c->GetSign(creator.prk, 0);
    return c;
  };
  // The number 77 must equal the RandNum set in make: the check merges the listed keys with that
  // number and compares the resulting address.
  const AddressCoin good = MultAddressOf(mergePublicKeys(77, Puks(ms)));
  auto ok = make(Puks(ms), good);
  EXPECT_TRUE(ok->CheckSign(ctx_));
  auto rev = Puks(ms);
  std::swap(rev[0], rev[1]);
  // The same members in another order merge to another key, so the address no longer fits,
  // although the creator signed exactly this content.
  auto swapped = make(rev, good);
  EXPECT_EQ(swapped->CheckSign(ctx_).error(), cfg::ERROR_tx_check_fail);
  // Members' own signatures play no part.
  auto withSigns = make(Puks(ms), good);
  withSigns->MultVins[0].Sign = std::string(64, '\x01');
  EXPECT_TRUE(withSigns->CheckSign(ctx_));
  auto badSign = make(Puks(ms), good);
  // Gas goes from 2 to 3 after signing, which shows that the creator's signature covers it.
  badSign->Gas = 3;
  EXPECT_EQ(badSign->CheckSign(ctx_).error(), cfg::ERROR_sign_fail);
  auto zero = make(Puks(ms), good);
  zero->Vin[0].Nonce = 0;
  EXPECT_EQ(zero->CheckSign(ctx_).error(), cfg::ERROR_pay_nonce_is_nil);
  auto two = make(Puks(ms), good);
  two->Vin.push_back(two->Vin[0]);
  EXPECT_EQ(two->CheckSign(ctx_).error(), cfg::ERROR_pay_vin_too_much);
  // The view's merged key follows the member order.
  EXPECT_NE(ok->GetVOJSON(), swapped->GetVOJSON());
  EXPECT_NE(ok->GetVOJSON().find(R"("mult_address":")" + good.B58String()), std::string::npos);
  // Spend and counting: 52 needed, 2 charged.
  EXPECT_EQ(ok->GetSpend(), 52u);
  auto m = ok->CountTxItemsNew(1);
  // One entry means that the output's address is not credited. The output of 50 counts towards
  // what the sender must be able to spend, 50 + 2 = 52, but counting moves just the gas.
  EXPECT_EQ(m.AddItems.size(), 1u);
  EXPECT_EQ(m.AddItems[creator.addr.Bytes()][0], -2);
  EXPECT_EQ(m.Nonce[creator.addr.Bytes()], 4);
  // Decoding refuses another class.
  go_protos::TxMultsignAddr rec;
  ASSERT_TRUE(rec.Unmarshal(*ok->Proto()));
  Tx_Multsign_Addr back;
  ASSERT_TRUE(back.ConvertFrom(rec));
  EXPECT_EQ(back.RandNum, 77);
  EXPECT_EQ(back.MultVins.size(), 3u);
  // The record still holds a valid creation in every other field, so the class number alone causes
  // the refusal.
  rec.TxBase->Type = 45;
  EXPECT_EQ(back.ConvertFrom(rec).error(), kErrTxTypeError);
}

TEST_F(Multsign, SetLookups) {
  const auto ms = Members(3);
  const MultsignSet s = SetOf(ms, 9, "group");
  // Before anything is stored, the lookups report absence instead of failing, and the node is not
  // taken for a member.
  EXPECT_FALSE(GetMultsignAddrSet(ctx_.Stores, s.MultAddress));
  EXPECT_FALSE(ExistMultsignAddrSet(ctx_.Stores, s.MultAddress).second);
  EXPECT_FALSE(IsMultAddrParter(ctx_, s.MultAddress));
  SaveMultsignAddrSet(ctx_.Stores, s);
  auto got = GetMultsignAddrSet(ctx_.Stores, s.MultAddress);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Puks, s.Puks);
  // The number is stored as bytes without leading zeros, so 9 takes a single byte.
  EXPECT_EQ(got->RandNum, std::string("\x09"));
  EXPECT_EQ(got->Name, "group");
  EXPECT_EQ(got->MultAddress, s.MultAddress);
  EXPECT_FALSE(IsMultAddrParter(ctx_, s.MultAddress));
  // One member key in the node's key store is enough to take part; the other two stay unknown to
  // it.
  keys_->puks.insert(ms[2].puk);
  EXPECT_TRUE(IsMultAddrParter(ctx_, s.MultAddress));
  // Undecodable bytes are no set.
  const std::string key = std::string(cfg::DBKEY_multsign_set) + s.MultAddress.Bytes();
  ASSERT_TRUE(main_->Set(key, std::string("\x0a\x09", 2)));
  // Existence asks only whether a value is stored, while reading the set also needs it to decode.
  // Code that needs the members must therefore use the reading call.
  EXPECT_TRUE(ExistMultsignAddrSet(ctx_.Stores, s.MultAddress).second);
  EXPECT_FALSE(GetMultsignAddrSet(ctx_.Stores, s.MultAddress));
  EXPECT_FALSE(IsMultAddrParter(ctx_, s.MultAddress));
  // An empty value counts as no set at all, unlike the undecodable one above.
  ASSERT_TRUE(main_->Set(key, ""));
  EXPECT_FALSE(ExistMultsignAddrSet(ctx_.Stores, s.MultAddress).second);
}

// ---- classes 45 and 46

TEST_F(Multsign, ThresholdTable) {
  // Each row equals two thirds of n rounded down, plus one: for 10 members 20 / 3 gives 6 and the
  // threshold is 7; for 3 it is 2 + 1 = 3, so all must sign. With no members the result is 1, so
  // an empty set can never pass by having no signatures.
  struct Case {
    uint64_t n, need;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {6, 5}, {7, 5}, {10, 7}, {100, 67}};
  for (const auto& c : cases) EXPECT_EQ(MultSignThreshold(c.n), c.need) << c.n;
  for (const auto& c : cases) {
    if (c.n == 0) continue;
    SCOPED_TRACE(c.n);
    // Starting at 0x80 leaves room for 100 distinct seeds, 128 to 227, within one byte. A repeated
    // key would spoil the count of members.
    const auto ms = Members(c.n, 0x80);
    SaveMultsignAddrSet(ctx_.Stores, SetOf(ms));
    auto tx = ForSet<Tx_Multsign_Pay>(ms);
    // Signs one member fewer than needed. For n = 1 the loop does nothing, and the check has to
    // refuse a transaction without signatures.
    for (uint64_t i = 0; i + 1 < c.need; ++i) SignAs(*tx, ms[i], i);
    {
      LogCapture logs;
      auto st = tx->CheckSign(ctx_);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), cfg::ERROR_check_sign_not_pass);
      EXPECT_EQ(logs.Count("Check Mult-Signature: " + utils::HexEncode(tx->Hash) + " Total:" + std::to_string(c.n) +
                           " Pass:" + std::to_string(c.need - 1)),
                1);
    }
    // One more signature on the same object tips it over the threshold. The id needs no rebuilding
    // because it does not cover the signatures.
    SignAs(*tx, ms[c.need - 1], c.need - 1);
    LogCapture logs;
    EXPECT_TRUE(tx->CheckSign(ctx_));
    EXPECT_EQ(logs.Count("Total:" + std::to_string(c.n) + " Pass:" + std::to_string(c.need)), 1);
  }
}

TEST_F(Multsign, MemberChecks) {
  const auto ms = Members(4);
  SaveMultsignAddrSet(ctx_.Stores, SetOf(ms));
  // Signs with all four members before a case makes its change, so that change is the single thing
  // wrong. Four members need three signatures, which leaves room for one bad one.
  auto signedAll = [&](auto tx) {
    for (size_t i = 0; i < ms.size(); ++i) SignAs(*tx, ms[i], i);
    return tx;
  };
  struct Case {
    const char* name;
    std::function<void(Tx_Multsign_Pay&)> change;
    const Error* want;
  } cases[] = {
      {"all signed", [](Tx_Multsign_Pay&) {}, nullptr},
      {"no input", [](Tx_Multsign_Pay& t) { t.Vin.clear(); }, &cfg::ERROR_pay_vin_too_much},
      {"nonce 0", [](Tx_Multsign_Pay& t) { t.Vin[0].Nonce = 0; }, &cfg::ERROR_pay_nonce_is_nil},
      {"no set", [](Tx_Multsign_Pay& t) { t.MultAddress = AddrOf('\x01'); }, &cfg::ERROR_tx_multaddr_not_found},
      {"sender key not merged", [&](Tx_Multsign_Pay& t) { t.Vin[0].Puk = ms[0].puk; }, &cfg::ERROR_tx_check_fail},
      {"members reordered", [](Tx_Multsign_Pay& t) { std::swap(t.MultVins[0], t.MultVins[1]); },
       &cfg::ERROR_tx_check_fail},
      {"a member repeated", [](Tx_Multsign_Pay& t) { t.MultVins[1] = t.MultVins[0]; }, &cfg::ERROR_tx_check_fail},
      {"a member missing", [](Tx_Multsign_Pay& t) { t.MultVins.pop_back(); }, &cfg::ERROR_tx_check_fail},
      {"one wrong signature of four", [](Tx_Multsign_Pay& t) { t.MultVins[3].Sign[0] ^= 1; }, nullptr},
      {"two missing of four", [](Tx_Multsign_Pay& t) { t.MultVins[2].Sign.clear(), t.MultVins[3].Sign.clear(); },
       &cfg::ERROR_check_sign_not_pass},
      {"a signature for index 0 placed at index 1",
       [&](Tx_Multsign_Pay& t) {
         // Member 1 signs with its own key but for index 0, so the entry does not count at index
         // 1. With member 3 cleared as well, members 0 and 2 remain: two valid signatures against
         // a threshold of three.
         t.MultVins[1].Sign = *t.GetSign(ms[1].prk, 0);
         t.MultVins[3].Sign.clear();
       },
       &cfg::ERROR_check_sign_not_pass},
      {"the sender's own signature plays no part", [](Tx_Multsign_Pay& t) { t.Vin[0].Sign = "x"; }, nullptr},
  };
  // Every case starts from a freshly built and signed transaction, so no change leaks into the
  // next case.
  for (const auto& c : cases) {
    auto tx = signedAll(ForSet<Tx_Multsign_Pay>(ms));
    c.change(*tx);
    auto st = tx->CheckSign(ctx_);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), *c.want) << c.name;
    }
  }
  // The sender's address must be the set's: a set stored under another
  // address with these members is refused.
  MultsignSet other = SetOf(ms);
  // The members and the number are right, so the set is found and its merged key equals the
  // sender's key; the address under which it is stored is what differs from the sender's.
  other.MultAddress = AddrOf('\x02');
  SaveMultsignAddrSet(ctx_.Stores, other);
  auto tx = signedAll(ForSet<Tx_Multsign_Pay>(ms));
  tx->MultAddress = other.MultAddress;
  EXPECT_EQ(tx->CheckSign(ctx_).error(), cfg::ERROR_tx_check_fail);
  // The name class passes the same way, and logs its pass at the informational
  // level where the pay class warns.
  auto levelOfPass = [this](TxItr& t) {
    LogCapture logs;
    EXPECT_TRUE(t.CheckSign(ctx_));
    const std::string text = logs.Text();
    const size_t at = text.find("Check Mult-Signature: " + utils::HexEncode(t.GetHash()) + " Total:4 Pass:4");
    if (at == std::string::npos) return std::string("none");
    const size_t line = text.rfind('\n', at);
    // A message on the first captured line has no newline before it, so the line starts at 0.
    const size_t start = line == std::string::npos ? 0 : line + 1;
    const std::string head = text.substr(start, at - start);
    if (head.find("[I]") != std::string::npos) return std::string("info");
    if (head.find("[W]") != std::string::npos) return std::string("warn");
    return head;
  };
  auto name = signedAll(ForSet<Tx_Multsign_Name>(ms));
  EXPECT_EQ(levelOfPass(*name), "info");
  auto pay = signedAll(ForSet<Tx_Multsign_Pay>(ms));
  EXPECT_EQ(levelOfPass(*pay), "warn");
}

TEST_F(Multsign, TheIdLeavesOutTheSignatures) {
  const auto ms = Members(3);
  // Clears the old id before building, so that the comparison below sees an id made from the
  // current fields.
  auto fresh = [](TxMultsignBase& t) {
    t.Hash.clear();
    t.BuildHash();
    return t.Hash;
  };
  auto pay = ForSet<Tx_Multsign_Pay>(ms);
  const std::string id = pay->Hash;
  // Equal ids with different signatures are what lets the requests of several members meet in one
  // cache entry. If the signatures entered the id, each member's copy would be filed separately
  // and the threshold could not be reached by merging.
  SignAs(*pay, ms[1], 1);
  EXPECT_EQ(fresh(*pay), id);
  pay->MultVins[1].Sign.clear();
  EXPECT_EQ(fresh(*pay), id);
  pay->Vout[0].Value = 101;
  EXPECT_NE(fresh(*pay), id);
  auto member = ForSet<Tx_Multsign_Pay>(ms);
  // The sender's merged key is left alone, so the changed id shows that the member list itself is
  // hashed.
  member->MultVins[2].Puk = SeedKey(0x70).puk;
  EXPECT_NE(fresh(*member), id);

  auto base = ForSet<Tx_Multsign_Name>(ms);
  const std::string nid = fresh(*base);
  // One change for each field that the name class adds. Each is applied to a new transaction equal
  // to base, so a field left out of the id would show up under its index.
  std::function<void(Tx_Multsign_Name&)> changes[] = {
      [](Tx_Multsign_Name& t) { t.Account = "b"; },
      [](Tx_Multsign_Name& t) { t.NetIds = {"n"}; },
      [](Tx_Multsign_Name& t) { t.NetIdsMerkleHash = "h"; },
      [](Tx_Multsign_Name& t) { t.AddrCoins = {AddrOf('\x09')}; },
      [](Tx_Multsign_Name& t) { t.AddrCoinsMerkleHash = "h"; },
      [](Tx_Multsign_Name& t) { t.NameActionType = 2; },
  };
  for (size_t k = 0; k < std::size(changes); ++k) {
    auto t = ForSet<Tx_Multsign_Name>(ms);
    changes[k](*t);
    EXPECT_NE(fresh(*t), nid) << k;
  }
  SignAs(*base, ms[0], 0);
  EXPECT_EQ(fresh(*base), nid);
}

TEST_F(Multsign, SpendCountingAndLockHeight) {
  const auto ms = Members(3);
  const AddressCoin sender = MultAddressOf(mergePublicKeys(258, Puks(ms)));
  auto pay = ForSet<Tx_Multsign_Pay>(ms, 258, 10, 1);
  // Output 10 and gas 1 make 11. Counting a payment credits the 10 to the output's address and
  // takes the full 11 from the set's address.
  EXPECT_EQ(pay->GetSpend(), 11u);
  auto pm = pay->CountTxItemsNew(1);
  EXPECT_EQ(pm.AddItems[AddrOf('\x33').Bytes()][0], 10);
  EXPECT_EQ(pm.AddItems[sender.Bytes()][0], -11);
  EXPECT_EQ(pm.Nonce[sender.Bytes()], 1);
  // Both actions report a spend of 11, but counting treats the output value as a deposit only for
  // a registration: action 1 takes 10 + 1, the renewal takes the gas of 1. In neither case does
  // the output's address receive anything.
  for (int64_t action : {1, 3}) {
    auto name = ForSet<Tx_Multsign_Name>(ms, 258, 10, 1);
    name->NameActionType = action;
    EXPECT_EQ(name->GetSpend(), 11u);
    auto nm = name->CountTxItemsNew(1);
    EXPECT_EQ(nm.AddItems.size(), 1u) << action;  // nothing credited
    EXPECT_EQ(nm.AddItems[sender.Bytes()][0], action == 1 ? -11 : -1);
  }
  // The lock height: its own passes, one more refuses and drops the cached request.
  ASSERT_TRUE(main_->Set(MultRequestKey(pay->Hash), "x"));
  EXPECT_TRUE(pay->CheckLockHeight(500, ctx_));
  EXPECT_TRUE(Cached(pay->Hash));
  auto st = pay->CheckLockHeight(501, ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), cfg::ERROR_tx_lockheight);
  EXPECT_FALSE(Cached(pay->Hash));
  // History: one incoming item of the node's output addresses, with repeats.
  std::vector<go_protos::HistoryItem> items;
  // Collects the history items in place of a real history store.
  services_.BalanceHistoryAdd = [&](go_protos::HistoryItem h) -> Status {
    items.push_back(std::move(h));
    return {};
  };
  pay->CountTxHistory(7, ctx_);
  // None of the output addresses belongs to the node yet, so there is nothing to record.
  EXPECT_TRUE(items.empty());
  keys_->addrs.insert(AddrOf('\x33').Bytes());
  // The same output twice gives one item that lists the address twice, so repeats are kept in
  // OutAddr and do not produce further items. The item carries no amount and no sending address.
  pay->Vout.push_back(pay->Vout[0]);
  pay->CountTxHistory(7, ctx_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].IsIn);
  EXPECT_EQ(items[0].Height, 7u);
  EXPECT_EQ(items[0].OutAddr.size(), 2u);
  EXPECT_EQ(items[0].Value, 0u);
  EXPECT_TRUE(items[0].InAddr.empty());
}

// ---- the request flow

TEST_F(Multsign, RequestsGatherSignatures) {
  const auto ms = Members(3);
  SaveMultsignAddrSet(ctx_.Stores, SetOf(ms));
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> sent;
  std::vector<TxItrPtr> admitted;
  // The multicast may run after RequestMultTx has returned, which is why the vectors are guarded
  // by a mutex and the test waits for the messages instead of reading them at once.
  links_.SendMulticastMsg = [&](uint64_t id, std::string_view bs) -> Status {
    std::lock_guard l(mu);
    sent.emplace_back(id, std::string(bs));
    return {};
  };
  links_.AddTx = [&](const TxItrPtr& tx) -> Status {
    std::lock_guard l(mu);
    admitted.push_back(tx);
    return {};
  };
  // Gives the copy one member would send, carrying that member's signature alone. All three copies
  // have the same id, so they share a cache entry.
  auto request = [&](size_t i) {
    auto tx = ForSet<Tx_Multsign_Pay>(ms);
    SignAs(*tx, ms[i], i);
    return tx;
  };
  auto first = request(0);
  // Saved before the request is handled, because handling may add signatures from the cache to the
  // transaction itself.
  const std::string firstBytes = *first->Proto();
  // Too few signatures is the normal state of a pending request, so it counts as success here; the
  // copy is cached and nothing goes to the pool.
  EXPECT_TRUE(RequestMultTx(first, ctx_));
  EXPECT_TRUE(admitted.empty());
  ASSERT_TRUE(Cached(first->Hash));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return sent.size() == 1;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(sent[0].first, cfg::MSGID_multicast_transaction);
    EXPECT_EQ(sent[0].second, firstBytes);
  }
  auto second = request(1);
  EXPECT_TRUE(RequestMultTx(second, ctx_));
  EXPECT_FALSE(second->MultVins[0].Sign.empty());  // taken over from the cache
  EXPECT_TRUE(admitted.empty());
  auto third = request(2);
  EXPECT_TRUE(RequestMultTx(third, ctx_));
  ASSERT_EQ(admitted.size(), 1u);
  // The object admitted is the request that completed the set, filled up with the cached
  // signatures, not a separate copy.
  EXPECT_EQ(admitted[0].get(), third.get());
  const std::string storedBytes = Cached(third->Hash).value_or("");
  auto stored = ParseTxBaseProto(45, &storedBytes);
  ASSERT_TRUE(stored && *stored);
  // The cached copy stays after admission and holds all three signatures. It goes away when a
  // block with the transaction is counted or when the lock height has passed.
  for (const auto& m : dynamic_cast<Tx_Multsign_Pay&>(**stored).MultVins) EXPECT_FALSE(m.Sign.empty());
  // One message for each of the three requests, the completing one included.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return sent.size() == 3;
  }));
}

// The pool link of a host: the third signature brings the payment into the
// pending table of a real pool.
TEST_F(Multsign, RequestsReachThePool) {
  namespace limiter = zelb_chain::rpc::limiter;
  db::Init();
  // The limit is set so high that the pool's admission cannot fail on the request rate.
  limiter::SetRpcReqLimiter(std::make_shared<limiter::ReqLimiter>(
      std::map<std::string, cfg::LimitConf>{{"default", {1'000'000'000, 1'000'000'000}}}));
  // Fixed memory figures, so admission does not depend on how much memory the machine running the
  // test has free.
  SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
  BalanceManager ledger{NewLedgerSteps()};
  ledger.Chain().Stores = db::ProcessStores();
  TxCheck gate;
  PoolChain chain;
  chain.View.Stores = db::ProcessStores();
  chain.View.Ledger = &ledger;
  chain.Gate = &gate;
  chain.Tx = &ctx_;
  auto pool = std::make_unique<TransactionManager>(std::move(chain));
  links_.AddTx = [&](const TxItrPtr& tx) { return pool->AddTx(tx); };
  const auto ms = Members(3, 0x40);
  const MultsignSet set = SetOf(ms);
  SaveMultsignAddrSet(ctx_.Stores, set);
  // The pool judges whether the sender can pay, and the sender is the set's address: each payment
  // needs 100 + 1,000 = 1,100.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), set.MultAddress.Bytes(), 1'000'000));
  std::shared_ptr<Tx_Multsign_Pay> last;
  // The pool's duplicate cache is process-wide: each run has its own id.
  static int run = 0;
  const std::string comment = "pool " + std::to_string(run++);
  for (size_t i = 0; i < ms.size(); ++i) {
    // Each round builds the payment anew with the same fields and the same comment, so the id
    // stays the same and the earlier signatures can come only from the cache.
    last = ForSet<Tx_Multsign_Pay>(ms, 258, 100, 1000);
    last->Comment = comment;
    last->Hash.clear();
    last->BuildHash();
    SignAs(*last, ms[i], i);
    EXPECT_TRUE(RequestMultTx(last, ctx_));
    // The pool finishes its checks in its own time, so the test waits before it looks at the
    // pending table.
    pool->WaitChecked();
    // Three members need all three signatures, so the payment appears with the last request and
    // not before.
    EXPECT_EQ(pool->GetUnpackedTransaction().ExistTxByAddrTxid(*last), i == 2) << i;
  }
  for (const auto& m : last->MultVins) EXPECT_FALSE(m.Sign.empty());
  // The link refers to pool, so it is cut before the pool is destroyed. The memory reader and the
  // limiter are process-wide and are put back for the tests that follow.
  links_ = MultTxLinks{};
  pool.reset();
  SetMemInfoReader({});
  limiter::SetRpcReqLimiter(nullptr);
}

TEST_F(Multsign, RequestMergeRules) {
  const auto ms = Members(3);
  SaveMultsignAddrSet(ctx_.Stores, SetOf(ms));
  // A good copy with member 0 signed.
  auto good = ForSet<Tx_Multsign_Pay>(ms);
  SignAs(*good, ms[0], 0);
  // HandleMultTx passes on the threshold error that RequestMultTx turns into success. The copy has
  // been cached all the same, and the next cases build on it.
  EXPECT_EQ(HandleMultTx(*good, ctx_).error(), cfg::ERROR_check_sign_not_pass);
  // A present wrong signature is kept.
  auto wrong = ForSet<Tx_Multsign_Pay>(ms);
  // The cache holds a valid signature for member 0, but merging fills empty places only. A bad
  // signature that is already there is neither checked nor replaced, so member 1 stays the single
  // valid one.
  wrong->MultVins[0].Sign = std::string(64, '\x05');
  SignAs(*wrong, ms[1], 1);
  EXPECT_EQ(HandleMultTx(*wrong, ctx_).error(), cfg::ERROR_check_sign_not_pass);
  EXPECT_EQ(wrong->MultVins[0].Sign, std::string(64, '\x05'));
  // A member list of another length takes nothing over and replaces the copy.
  auto shorter = ForSet<Tx_Multsign_Pay>(ms);
  shorter->MultVins.pop_back();
  // The member list is part of the id, so a shorter list would normally be filed elsewhere.
  // Copying the id makes the request meet the cached copy of three members.
  shorter->Hash = good->Hash;
  EXPECT_EQ(HandleMultTx(*shorter, ctx_).error(), cfg::ERROR_tx_check_fail);
  EXPECT_TRUE(shorter->MultVins[0].Sign.empty());
  const std::string copyBytes = Cached(good->Hash).value_or("");
  auto copy = ParseTxBaseProto(45, &copyBytes);
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ(dynamic_cast<Tx_Multsign_Pay&>(**copy).MultVins.size(), 2u);
  // A key that differs keeps its own.
  auto a = ForSet<Tx_Multsign_Pay>(ms);
  SignAs(*a, ms[0], 0);
  // Puts a copy with three members and member 0's signature back in the cache, in place of the
  // short one.
  ASSERT_FALSE(HandleMultTx(*a, ctx_));
  auto b = ForSet<Tx_Multsign_Pay>(ms);
  // The id is not rebuilt, so the request still meets the cached copy. At place 0 the keys now
  // differ, and the cached signature must not be attached to another member's key.
  b->MultVins[0].Puk = ms[1].puk;
  EXPECT_EQ(HandleMultTx(*b, ctx_).error(), cfg::ERROR_tx_check_fail);
  EXPECT_TRUE(b->MultVins[0].Sign.empty());

  // No set: nothing cached, the error passed on.
  const auto others = Members(3, 0x50);
  auto unknown = ForSet<Tx_Multsign_Pay>(others);
  int admitted = 0;
  links_.AddTx = [&](const TxItrPtr&) -> Status {
    ++admitted;
    return {};
  };
  EXPECT_EQ(RequestMultTx(unknown, ctx_).error(), cfg::ERROR_tx_multaddr_not_found);
  EXPECT_FALSE(Cached(unknown->Hash));
  // An undecodable copy: every later request is refused and the copy stays.
  auto pending = ForSet<Tx_Multsign_Name>(ms);
  ASSERT_TRUE(main_->Set(MultRequestKey(pending->Hash), std::string("\x0a\x09", 2)));
  for (int k = 0; k < 2; ++k) {
    // All members sign, so a missing signature cannot be the reason for the refusal. The second
    // round shows that the first neither repaired nor removed the entry.
    for (size_t i = 0; i < ms.size(); ++i) SignAs(*pending, ms[i], i);
    EXPECT_EQ(RequestMultTx(pending, ctx_).error(), cfg::ERROR_tx_multaddr_pending);
  }
  EXPECT_EQ(*Cached(pending->Hash), std::string("\x0a\x09", 2));
  EXPECT_EQ(admitted, 0);
  // The copy is written through to the disk.
  auto direct = main_->GetDB();
  // Reads the database beneath the store's wrapper under its encoded key, so a value held only in
  // a layer above it would not be found.
  std::string raw;
  EXPECT_TRUE(direct->Get({}, main_->GetEncodeKVKey(MultRequestKey(good->Hash)), &raw).ok());
}

TEST_F(Multsign, ConcurrentRequestsKeepEverySignature) {
  const auto ms = Members(16, 0x90);
  SaveMultsignAddrSet(ctx_.Stores, SetOf(ms));
  int admitted = 0;
  std::mutex mu;
  links_.AddTx = [&](const TxItrPtr&) -> Status {
    std::lock_guard l(mu);
    ++admitted;
    return {};
  };
  std::vector<std::shared_ptr<Tx_Multsign_Pay>> txs;
  for (size_t i = 0; i < ms.size(); ++i) {
    txs.push_back(ForSet<Tx_Multsign_Pay>(ms));
    SignAs(*txs.back(), ms[i], i);
  }
  // Holds all the threads until the last has arrived, so that the requests overlap as much as
  // possible.
  std::latch start(static_cast<ptrdiff_t>(ms.size()));
  std::vector<std::thread> ts;
  for (size_t i = 0; i < ms.size(); ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      EXPECT_TRUE(RequestMultTx(txs[i], ctx_));
    });
  }
  for (auto& t : ts) t.join();
  const std::string copyBytes = Cached(txs[0]->Hash).value_or("");
  auto copy = ParseTxBaseProto(45, &copyBytes);
  ASSERT_TRUE(copy && *copy);
  const auto& vins = dynamic_cast<Tx_Multsign_Pay&>(**copy).MultVins;
  ASSERT_EQ(vins.size(), 16u);
  // Each request brought one signature. If reading the copy, merging and writing it back were not
  // one step for an id, two threads could start from the same copy and the later write would lose
  // the other's signature.
  for (size_t i = 0; i < vins.size(); ++i) EXPECT_EQ(vins[i].Sign, txs[i]->MultVins[i].Sign) << i;
  // Threshold 11: every request from the eleventh merge on is admitted.
  EXPECT_EQ(admitted, 6);
}

// ---- counting

class MultsignCount : public Multsign {
 public:
  // The ledger is a member and exists before the stores are opened, so it gets its stores only
  // after the base has set them. Its context is the fixture's, which makes keys inserted into
  // keys_ decide which sets count as the node's own.
  void SetUp() override {
    Multsign::SetUp();
    ledger_.Chain().Stores = db::ProcessStores();
    ledger_.Chain().Tx = &ctx_;
  }
  // A block with just a height and transactions, handed straight to counting. Nothing checks it on
  // the way, so the transactions need no signatures.
  BlockHeadVO Block(std::vector<TxItrPtr> txs, uint64_t height = 40) {
    BlockHeadVO b;
    b.BH.Height = height;
    b.Txs = std::move(txs);
    return b;
  }
  void TearDown() override { Multsign::TearDown(); }
  std::shared_ptr<Tx_Multsign_Name> Name(int64_t action, const AddressCoin& out, uint64_t value = 500) {
    return NameBy(ms_, action, out, value);
  }
  // A name transaction of the set of `ms` (all signatures empty).
  std::shared_ptr<Tx_Multsign_Name> NameBy(const std::vector<Key>& ms, int64_t action, const AddressCoin& out,
                                           uint64_t value = 500, const std::string& account = "alice") {
    auto t = ForSet<Tx_Multsign_Name>(ms);
    // ForSet has already built an id for the plain transaction; it is cleared so that the new one
    // covers the name fields and the running comment.
    t->Hash.clear();
    t->Account = account;
    t->NetIds = {std::string(20, '\x44')};
    t->AddrCoins = {AddrOf('\x45')};
    t->NameActionType = action;
    t->Vout[0].Address = out;
    t->Vout[0].Value = value;
    t->Comment = std::to_string(seq_++);  // ids apart
    t->BuildHash();
    return t;
  }
  // Looks at the stored record, which exists for any registered name, while InTable and Deposit
  // look at what the ledger keeps in memory for names the node has a part in. The tests compare
  // the two views.
  std::optional<name::Nameinfo> Stored() { return name::FindNameToNet(db::ProcessStores(), "alice"); }
  bool InTable() { return Names().Get("alice").has_value(); }
  const name::NameTable& Names() { return ledger_.Chain().Parts->Names; }
  std::shared_ptr<const TxItem> Deposit() { return ledger_.otherDeposit.Names.Load("alice"); }

  // Members are initialised in the order of declaration, so ms_ has to stay above set_, which is
  // computed from it; the same holds for the second pair below.
  std::vector<Key> ms_ = Members(3);
  MultsignSet set_ = SetOf(ms_);
  // A set the node takes no part in.
  std::vector<Key> others_ = Members(3, 0x51);
  MultsignSet otherSet_ = SetOf(others_);
  BalanceManager ledger_{NewLedgerSteps()};
  int seq_ = 0;
};

TEST_F(MultsignCount, SetsAndRequests) {
  const Key creator = SeedKey(0x21);
  auto c = std::make_shared<Tx_Multsign_Addr>();
  Vin in;
  in.Puk = creator.puk;
  in.Nonce = 1;
  c->Vin.push_back(in);
  c->MultAddress = set_.MultAddress;
  c->RandNum = 258;
  // The comment of the creation becomes the name of the stored set.
  c->Comment = "friends";
  for (const auto& m : ms_) {
    Vin v;
    v.Puk = m.puk;
    c->MultVins.push_back(v);
  }
  c->BuildHash();
  auto pay = ForSet<Tx_Multsign_Pay>(ms_);
  ASSERT_TRUE(main_->Set(MultRequestKey(pay->Hash), "x"));
  // Another value gives another id, so this request stands for one that the counted block does not
  // settle.
  auto other = ForSet<Tx_Multsign_Pay>(ms_, 258, 7);
  ASSERT_TRUE(main_->Set(MultRequestKey(other->Hash), "y"));
  CountMultTx(ledger_, Block({c, pay}));
  auto s = GetMultsignAddrSet(ctx_.Stores, set_.MultAddress);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Puks, set_.Puks);
  // 258 is 1 * 256 + 2, stored with the high byte first.
  EXPECT_EQ(s->RandNum, std::string("\x01\x02"));
  EXPECT_EQ(s->Name, "friends");
  EXPECT_FALSE(Cached(pay->Hash));
  EXPECT_TRUE(Cached(other->Hash));  // not in the block
  // The ledger's step 11 runs it.
  ASSERT_TRUE(main_->Set(MultRequestKey(pay->Hash), "x"));
  ChainLedgerSteps steps;
  // Goes through the ledger's own step object, so the cache entry disappears only if that step is
  // wired to the same counting.
  steps.CountMultTx(ledger_, Block({pay}));
  EXPECT_FALSE(Cached(pay->Hash));
}

TEST_F(MultsignCount, NameActions) {
  SaveMultsignAddrSet(ctx_.Stores, set_);
  SaveMultsignAddrSet(ctx_.Stores, otherSet_);
  const AddressCoin mine = AddrOf('\x61'), stranger = AddrOf('\x62');
  keys_->addrs.insert(mine.Bytes());
  // 1: registered by a set the node takes no part in: stored, not kept.
  auto reg = Name(1, set_.MultAddress);
  ASSERT_TRUE(main_->Set(MultRequestKey(reg->Hash), "x"));
  CountMultTx(ledger_, Block({reg}));
  EXPECT_FALSE(Cached(reg->Hash));
  auto r = Stored();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Owner, set_.MultAddress);
  EXPECT_EQ(r->Deposit, 500u);
  EXPECT_EQ(r->Height, 40u);
  EXPECT_EQ(r->Txid, reg->Hash);
  EXPECT_EQ(r->NameOfValidity, 0u);
  EXPECT_TRUE(r->IsMultName);
  EXPECT_EQ(r->NetIds, reg->NetIds);
  EXPECT_FALSE(InTable());
  EXPECT_FALSE(Deposit());
  // The node takes part: renewing keeps it, with the deposit.
  keys_->puks.insert(ms_[1].puk);
  // The output names a stranger, yet a renewal leaves the owner as it is. Because the node now
  // holds a member key of the owning set, the name enters the table, although it was not there
  // when it was registered.
  CountMultTx(ledger_, Block({Name(3, stranger)}, 90));
  EXPECT_EQ(Stored()->Height, 90u);
  EXPECT_TRUE(InTable());
  ASSERT_TRUE(Deposit());
  EXPECT_EQ(*Deposit()->Addr, set_.MultAddress);
  EXPECT_EQ(Deposit()->Value, 500u);
  // 4: new addresses.
  auto upd = Name(4, stranger);
  // These changes come after the id was built, and counting works from the fields themselves.
  upd->NetIds = {std::string(20, '\x49')};
  upd->AddrCoins = {};
  CountMultTx(ledger_, Block({upd}));
  EXPECT_EQ(Stored()->NetIds, upd->NetIds);
  EXPECT_TRUE(Stored()->AddrCoins.empty());
  // The table has to follow the stored record; otherwise the node would go on using the old ids.
  EXPECT_EQ(Names().Get("alice")->NetIds, upd->NetIds);
  // 2: to a set the node takes no part in: dropped from the tables, stored,
  // still multi-signature.
  CountMultTx(ledger_, Block({Name(2, otherSet_.MultAddress)}));
  EXPECT_EQ(Stored()->Owner, otherSet_.MultAddress);
  EXPECT_TRUE(Stored()->IsMultName);
  EXPECT_FALSE(InTable());
  EXPECT_FALSE(Deposit());
  // 2: by the set that gave it away: not its name any more, nothing moves.
  CountMultTx(ledger_, Block({Name(2, stranger)}));
  // The former owner's transfer is ignored at counting too, with no check run before it.
  EXPECT_EQ(Stored()->Owner, otherSet_.MultAddress);
  EXPECT_FALSE(InTable());
  // 2: back to the node's set by its owner: kept again.
  CountMultTx(ledger_, Block({NameBy(others_, 2, set_.MultAddress)}));
  EXPECT_EQ(Stored()->Owner, set_.MultAddress);
  EXPECT_TRUE(Stored()->IsMultName);
  EXPECT_TRUE(InTable());
  // An unknown action and one without outputs only drop their requests.
  auto odd = Name(9, stranger);
  auto bare = Name(5, stranger);
  bare->Vout.clear();
  ASSERT_TRUE(main_->Set(MultRequestKey(odd->Hash), "x"));
  ASSERT_TRUE(main_->Set(MultRequestKey(bare->Hash), "x"));
  CountMultTx(ledger_, Block({odd, bare}));
  EXPECT_FALSE(Cached(odd->Hash));
  EXPECT_FALSE(Cached(bare->Hash));
  EXPECT_TRUE(Stored());
  EXPECT_TRUE(InTable());
  // 5: the deposit goes back to the stored owner, not to the output.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), set_.MultAddress.Bytes(), 10));
  CountMultTx(ledger_, Block({Name(5, stranger)}));
  // The balance of 10 grows by the deposit of 500. The gas is not taken here because CountMultTx
  // moves just the deposit; charging the sender is the work of CountBalancesNew.
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), set_.MultAddress.Bytes()).second, 510u);
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), stranger.Bytes()).second, 0u);
  EXPECT_FALSE(Stored());
  EXPECT_FALSE(InTable());
  EXPECT_FALSE(Deposit());
  // Actions 2 to 5 on a name that does not exist change nothing.
  for (int64_t action : {2, 3, 4, 5}) {
    CountMultTx(ledger_, Block({Name(action, set_.MultAddress)}));
    EXPECT_FALSE(Stored()) << action;
    EXPECT_FALSE(InTable()) << action;
  }
  // Still 510: releasing a name that is already gone must not pay the deposit a second time.
  EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), set_.MultAddress.Bytes()).second, 510u);
  // A registration by the node's own set is kept at once.
  CountMultTx(ledger_, Block({Name(1, set_.MultAddress, 70)}));
  EXPECT_TRUE(InTable());
  EXPECT_EQ(Deposit()->Value, 70u);
  // 2: to a plain address of the node's key store: kept, not multi-signature.
  CountMultTx(ledger_, Block({Name(2, mine)}));
  // No set is stored under this address, so the record loses its multi-signature mark, and the
  // node keeps the name because its key store holds the address itself.
  EXPECT_EQ(Stored()->Owner, mine);
  EXPECT_FALSE(Stored()->IsMultName);
  EXPECT_TRUE(InTable());
  EXPECT_FALSE(Names().Get("alice")->IsMultName);
  EXPECT_EQ(*Deposit()->Addr, mine);
}

// Each chain counts names into its own table, the one its snapshot
// participant saves: over the same stores, a name one chain's counting keeps
// is unknown to the other's table, both ways.
TEST_F(MultsignCount, TwoChainsShareNoNames) {
  SaveMultsignAddrSet(ctx_.Stores, set_);
  keys_->puks.insert(ms_[1].puk);
  ChainOptions o;
  o.Stores = ctx_.Stores;
  // The set is the node's own through each chain's key store.
  o.Services.Keystore = keys_;
  auto a = NewChain(o);
  auto b = NewChain(o);
  // The two chains count different names over the same stores, so a table shared between them
  // would show both names in both results.
  CountMultTx(a->GetBalance(), Block({NameBy(ms_, 1, set_.MultAddress, 500, "alice")}));
  CountMultTx(b->GetBalance(), Block({NameBy(ms_, 1, set_.MultAddress, 500, "bob")}));
  auto names = [](const Chain& c) {
    std::set<std::string> out;
    for (const auto& n : c.Names()->All()) out.insert(n.Name);
    return out;
  };
  EXPECT_EQ(names(*a), std::set<std::string>{"alice"});
  EXPECT_EQ(names(*b), std::set<std::string>{"bob"});
  // What the host's participant saves for a chain is its table only.
  auto saved = name::NameSnapshot(a->Names()).SnapshotSerialize();
  ASSERT_TRUE(saved);
  // Restores into a new, empty table, so the single name found there can come only from the saved
  // bytes.
  auto restored = std::make_shared<name::NameTable>();
  ASSERT_TRUE(name::NameSnapshot(restored).SnapshotDeSerialize(*saved));
  ASSERT_EQ(restored->All().size(), 1u);
  EXPECT_EQ(restored->All()[0].Name, "alice");
}

// Who may act on a name: only the stored record's owner moves, renews,
// updates or releases it, and a registration takes only a name without a
// record or whose record has run out. The checks refuse the others; counted
// all the same (a block that slipped past them), they change no name and
// cost their sender the gas only.
TEST_F(MultsignCount, OnlyTheOwnerActsOnAName) {
  SaveMultsignAddrSet(ctx_.Stores, set_);
  SaveMultsignAddrSet(ctx_.Stores, otherSet_);
  const AddressCoin owner = set_.MultAddress, stranger = otherSet_.MultAddress, out = AddrOf('\x63');
  const uint64_t validity = name::NameOfValidity();
  // The live rows are judged at 40 + validity - 1, which must lie above the registration height
  // for a renewal to be visible.
  ASSERT_GT(validity, 1u);
  enum class Rec { kNone, kLive, kRunOut };
  enum class Then { kUnchanged, kNone, kMoved, kRenewed, kUpdated, kRegistered };
  struct Row {
    const char* name;
    Rec rec;
    bool byOwner;
    int64_t action;
    const Error* refused;  // null: allowed
    Then then;
    // The change in each balance after both counting steps. A release returns the deposit less
    // gas, 500 - 3 = 497. Taking over a run-out name pays the old owner its 500 and costs the new
    // one 500 + 3 = 503.
    int64_t ownerGain, strangerGain;  // once counted; gas 3, value 500
  };
  const Row rows[] = {
      {"a stranger moves a live name", Rec::kLive, false, 2, &kErrNameNotOwner, Then::kUnchanged, 0, -3},
      {"a stranger renews a live name", Rec::kLive, false, 3, &kErrNameNotOwner, Then::kUnchanged, 0, -3},
      {"a stranger updates a live name's addresses", Rec::kLive, false, 4, &kErrNameNotOwner, Then::kUnchanged, 0, -3},
      {"a stranger releases a live name", Rec::kLive, false, 5, &kErrNameNotOwner, Then::kUnchanged, 0, -3},
      {"a stranger registers a live name over its owner", Rec::kLive, false, 1, &kErrNameTaken, Then::kUnchanged, 0,
       -3},
      {"the owner registers its live name again", Rec::kLive, true, 1, &kErrNameTaken, Then::kUnchanged, -3, 0},
      {"a stranger moves a run-out name", Rec::kRunOut, false, 2, &kErrNameNotOwner, Then::kUnchanged, 0, -3},
      {"a stranger updates a run-out name", Rec::kRunOut, false, 4, &kErrNameNotOwner, Then::kUnchanged, 0, -3},
      {"a transfer of a name never registered", Rec::kNone, false, 2, &kErrNameNotOwner, Then::kNone, 0, -3},
      {"the owner moves its name", Rec::kLive, true, 2, nullptr, Then::kMoved, -3, 0},
      {"the owner renews its name", Rec::kLive, true, 3, nullptr, Then::kRenewed, -3, 0},
      {"the owner updates its name's addresses", Rec::kLive, true, 4, nullptr, Then::kUpdated, -3, 0},
      {"the owner releases its name", Rec::kLive, true, 5, nullptr, Then::kNone, 497, 0},
      {"the owner renews its run-out name", Rec::kRunOut, true, 3, nullptr, Then::kRenewed, -3, 0},
      {"a stranger registers a run-out name", Rec::kRunOut, false, 1, nullptr, Then::kRegistered, 500, -503},
      {"a registration of a free name", Rec::kNone, false, 1, nullptr, Then::kRegistered, 0, -503},
  };
  auto coin = [](const AddressCoin& a) { return static_cast<int64_t>(db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second); };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string account = "name" + std::to_string(n++);
    // Registered by the owner at height 40; judged one block before it runs
    // out, or at the first height where it has.
    if (row.rec != Rec::kNone) CountMultTx(ledger_, Block({NameBy(ms_, 1, owner, 500, account)}, 40));
    // The edge of the validity period: at 40 + validity the name has run out, one block earlier it
    // is still live.
    const uint64_t at = row.rec == Rec::kRunOut ? 40 + validity : 40 + validity - 1;
    // The check learns the height from this callback, so expiry is judged without a chain of that
    // length.
    const RoleChain roles{.CurrentHeight = [at] { return at; }};
    const TxContext ctx{.Stores = db::ProcessStores(), .Roles = &roles};
    const auto before = name::FindNameToNet(db::ProcessStores(), account);
    ASSERT_EQ(before.has_value(), row.rec != Rec::kNone);
    const auto& signers = row.byOwner ? ms_ : others_;
    auto tx = NameBy(signers, row.action, out, 500, account);
    // Differs from the id the owner registered, so an update or a new registration leaves a
    // visible mark in the record, and one that is wrongly carried out does too. The new id has to
    // be built before the signatures are made.
    tx->NetIds = {std::string(20, '\x4a')};
    tx->Hash.clear();
    tx->BuildHash();
    for (size_t i = 0; i < signers.size(); ++i) SignAs(*tx, signers[i], i);
    // Admission, and the import of a block holding a transaction the pool
    // had admitted.
    auto st = tx->CheckSign(ctx);
    if (row.refused) {
      EXPECT_FALSE(st) << "admitted";
      if (!st) EXPECT_EQ(st.error(), *row.refused) << st.error().message();
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    // The same verdict must come from this second check: a block import may skip the signature
    // check for a transaction the pool has admitted, so the rule on ownership cannot rest on
    // CheckSign alone.
    EXPECT_EQ(tx->CheckRepeatedTx({}, ctx), row.refused == nullptr);
    // Counted.
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), owner.Bytes(), 10'000));
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), stranger.Bytes(), 10'000));
    auto block = Block({tx}, at);
    // Balances are counted before the names: the first step charges the sender, the second changes
    // the record and pays back deposits. The expected gains hold for the two together.
    ASSERT_TRUE(ledger_.CountBalancesNew(block));
    CountMultTx(ledger_, block);
    EXPECT_EQ(coin(owner) - 10'000, row.ownerGain);
    EXPECT_EQ(coin(stranger) - 10'000, row.strangerGain);
    // The output's address becomes an owner at most; a name action never pays it coin.
    EXPECT_EQ(coin(out), 0);
    // The record as counting should leave it.
    std::optional<name::Nameinfo> want = before;
    switch (row.then) {
      case Then::kUnchanged:
        break;
      case Then::kNone:
        want.reset();
        break;
      case Then::kMoved:
        // A transfer changes the owner and keeps the height and the deposit, so the validity
        // period goes on running from the old registration.
        want->Owner = out;
        want->IsMultName = false;  // no set stored for it
        break;
      case Then::kRenewed:
        want->Height = at;
        break;
      case Then::kUpdated:
        want->NetIds = tx->NetIds;
        want->AddrCoins = tx->AddrCoins;
        break;
      case Then::kRegistered:
        // The new owner is the output's address, not the set that sent and paid for the
        // registration. The old record is replaced as a whole.
        want = name::Nameinfo{.Name = account,
                              .Owner = out,
                              .Txid = tx->Hash,
                              .NetIds = tx->NetIds,
                              .AddrCoins = tx->AddrCoins,
                              .Height = at,
                              .Deposit = 500,
                              .IsMultName = true};
        break;
    }
    // Compares the whole record, so a refused action that touched any field it compares would fail
    // as well. Where no record existed, both sides are empty.
    EXPECT_EQ(name::FindNameToNet(db::ProcessStores(), account), want);
  }
}

// Seeded: name actions by owners and strangers, of live and run-out names,
// some without outputs or of no known action, counted block by block as a
// block past the checks would be. After every block the coin of every
// address, the deposits the name records hold and the gas taken add up to
// what they were, and a name that had not run out and whose owner sent
// nothing keeps its record.
TEST_F(MultsignCount, RandomNameActionsKeepCoinAndOwners) {
  const std::vector<std::vector<Key>> sets = {ms_, others_, Members(3, 0x71)};
  std::vector<AddressCoin> addrs;
  for (const auto& ms : sets) {
    SaveMultsignAddrSet(ctx_.Stores, SetOf(ms));
    addrs.push_back(SetOf(ms).MultAddress);
  }
  addrs.push_back(AddrOf('\x64'));  // plain addresses
  addrs.push_back(AddrOf('\x65'));
  for (const auto& a : addrs) ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), 1'000'000'000));
  const std::vector<std::string> names = {"n0", "n1", "n2"};
  // All the coin there is: the balances of the five addresses and the deposits held in the name
  // records. Registering moves coin from the first part to the second and releasing moves it back.
  auto held = [&] {
    uint64_t sum = 0;
    for (const auto& a : addrs) sum += db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second;
    for (const auto& n : names) {
      if (auto r = name::FindNameToNet(db::ProcessStores(), n)) sum += r->Deposit;
    }
    return sum;
  };
  // No name is registered yet, so this is five balances of 1,000,000,000.
  const uint64_t start = held();
  const uint64_t validity = name::NameOfValidity();
  uint64_t gas = 0, height = 40;
  // What the run met: strangers' actions on live names, and registrations
  // of run-out names.
  int hostile = 0, retaken = 0;
  std::mt19937_64 rng(0x6e616d65);
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Mostly a few blocks on, now and then a year.
    height += rng() % 8 == 0 ? validity : 1 + rng() % 3;
    // The records as they stood before the block, against which owners and expiry are judged
    // below.
    std::map<std::string, name::Nameinfo> before;
    for (const auto& n : names) {
      if (auto r = name::FindNameToNet(db::ProcessStores(), n)) before[n] = *r;
    }
    std::vector<TxItrPtr> txs;
    std::vector<std::pair<std::string, AddressCoin>> sent;  // name, sender
    for (int i = 0, k = 1 + static_cast<int>(rng() % 3); i < k; ++i) {
      const auto& ms = sets[rng() % sets.size()];
      // Actions run from 1 to 6, and 6 is the one without a meaning. Three names and three sets
      // keep collisions between owners and strangers frequent.
      auto t = NameBy(ms, static_cast<int64_t>(1 + rng() % 6), addrs[rng() % addrs.size()], rng() % 1000,
                      names[rng() % names.size()]);
      t->Gas = rng() % 5;
      if (rng() % 10 == 0) t->Vout.clear();
      t->Hash.clear();
      t->BuildHash();
      // Gas is added for every transaction, whatever becomes of its action, because an action that
      // is refused or unknown still pays it.
      gas += t->Gas;
      if (auto it = before.find(t->Account); it != before.end() && !t->Vout.empty()) {
        const bool runOut = it->second.CheckIsOvertime(height);
        // Judged against the record before the block, so this measures what the run covered and is
        // not an expectation about a single transaction.
        if (!runOut && t->NameActionType <= 5 && t->MultAddress != it->second.Owner) ++hostile;
        if (runOut && t->NameActionType == 1) ++retaken;
      }
      sent.emplace_back(t->Account, t->MultAddress);
      txs.push_back(t);
    }
    auto b = Block(txs, height);
    ASSERT_TRUE(ledger_.CountBalancesNew(b));
    CountMultTx(ledger_, b);
    // What left the balances and deposits is exactly the gas so far. A deposit paid back twice, or
    // one lost when a run-out name is taken over, would break the sum at the step where it
    // happens.
    ASSERT_EQ(held() + gas, start);
    for (const auto& [n, r] : before) {
      // A live name can change hands only after its owner has acted, so names whose owner sent
      // something in this block are left out, as are those that have run out. The remaining
      // records must be unchanged.
      const bool ownerSent = std::any_of(sent.begin(), sent.end(), [&](const auto& e) {
        return e.first == n && e.second == r.Owner;
      });
      if (ownerSent || r.CheckIsOvertime(height)) continue;
      auto now = name::FindNameToNet(db::ProcessStores(), n);
      ASSERT_TRUE(now) << n;
      ASSERT_EQ(*now, r) << n;
    }
  }
  // Guards against an empty success: with a fixed seed the run must have met enough strangers'
  // actions and enough registrations of run-out names.
  EXPECT_GT(hostile, 100);
  EXPECT_GT(retaken, 20);
}

// A name action its stored record does not allow enters neither the pool
// nor an imported block, also when the pool admitted it before the record
// changed (the import then spares it the signature check).
TEST(MultsignNameImport, OnlyAllowedActionsEnterThePoolOrABlock) {
  testutil::ChainHarness h{testutil::HarnessOptions{.fill = '\x6e'}};
  h.Start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.ImportNext().has_value());
  testutil::OpenAdmission open;
  ASSERT_TRUE(name::Init());
  const auto a = Members(3, 0x91), b = Members(3, 0xa1), c = Members(3, 0xb1);
  for (const auto* ms : {&a, &b, &c}) {
    SaveMultsignAddrSet(h.Stores(), SetOf(*ms));
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), SetOf(*ms).MultAddress.Bytes(), 1'000'000));
  }
  int seq = 0;
  // Every transaction is fully signed by its set, so a refusal can come from the name's record and
  // not from a missing signature. The running number in the comment keeps the ids apart.
  auto act = [&](const std::vector<Key>& ms, int64_t action, const AddressCoin& to) {
    auto t = ForSet<Tx_Multsign_Name>(ms);
    t->Hash.clear();
    t->Account = "carol";
    t->NameActionType = action;
    t->Vout[0].Address = to;
    t->Comment = "import " + std::to_string(seq++);
    t->BuildHash();
    for (size_t i = 0; i < ms.size(); ++i) SignAs(*t, ms[i], i);
    return t;
  };
  // Applies a name action directly at the current height, without importing a block, so the record
  // changes while the chain and the pool stay where they are.
  auto count = [&](const TxItrPtr& tx) {
    BlockHeadVO done;
    done.BH.Height = h.chain->GetCurrentBlock();
    done.Txs = {tx};
    CountMultTx(*h.chain->Balance, done);
  };
  count(act(a, 1, SetOf(a).MultAddress));
  ASSERT_EQ(name::FindNameToNet(db::ProcessStores(), "carol")->Owner, SetOf(a).MultAddress);
  auto& pool = h.chain->GetTransactionManager();
  // Imports a block holding the one transaction and expects it to be refused with no block left in
  // the slot. The reason is looked for in the log, which is returned so that the caller can
  // examine it further.
  auto refusedBlock = [&](const TxItrPtr& tx, const Error& why) {
    LogCapture log;
    auto s = h.Next({tx});
    auto st = h.Import(s);
    EXPECT_FALSE(st.has_value()) << "imported";
    EXPECT_EQ(s.slot->Block, nullptr);
    EXPECT_NE(log.Text().find(why.message()), std::string::npos) << log.Text().substr(0, 3000);
    return log.Text();
  };
  struct Row {
    const char* name;
    TxItrPtr tx;
    const Error* why;
  };
  const Row rows[] = {
      {"a stranger moves the name", act(b, 2, SetOf(b).MultAddress), &kErrNameNotOwner},
      {"a stranger registers the name over its owner", act(b, 1, SetOf(b).MultAddress), &kErrNameTaken},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The action is tried at the pool first and then in a block, because a block can bring a
    // transaction that this node's pool has never admitted.
    auto added = pool.AddTx(r.tx);
    pool.WaitChecked();
    EXPECT_FALSE(added.has_value()) << "admitted";
    EXPECT_FALSE(pool.CheckedTx(r.tx->GetHash()));
    refusedBlock(r.tx, *r.why);
  }
  // The owner's update is admitted while a owns the name; then a's transfer
  // to c is counted.
  auto upd = act(a, 4, SetOf(a).MultAddress);
  auto added = pool.AddTx(upd);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  pool.WaitChecked();
  // The case below needs the pool to have the update on record as checked; otherwise the import
  // would run the signature check and refuse it there.
  ASSERT_TRUE(pool.CheckedTx(upd->GetHash()));
  // The name passes to c while a's update is still in the pool, so the earlier admission no longer
  // matches the record.
  count(act(a, 2, SetOf(c).MultAddress));
  ASSERT_EQ(name::FindNameToNet(db::ProcessStores(), "carol")->Owner, SetOf(c).MultAddress);
  {
    SCOPED_TRACE("the pool's copy of the former owner's update");
    const std::string log = refusedBlock(upd, kErrNameNotOwner);
    EXPECT_EQ(log.find("Illegal transaction 333"), std::string::npos);  // not by the signature check
  }
  // The new owner's update enters a block.
  auto st = h.ImportNext({act(c, 4, SetOf(c).MultAddress)});
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

}  // namespace
}  // namespace multsign_test
}  // namespace zelb_chain::mining
