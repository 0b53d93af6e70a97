// A counted input signature is not counted again: the inputs sign neither
// their key nor their nonce, so anyone could put a counted payment's
// signature under another nonce of its sender. The identities by class,
// the pool's and the import's refusals and what an honest repeat changes,
// the entries' leave at their lock height, the index across a kill and a
// restart, and a seeded run of payments and copies that checks the balances
// after every block.
#include "zelb_chain/mining/pool/sign_replay.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/pool/import_reads.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"

namespace zelb_chain::mining {
namespace sign_replay_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;
using testutil::HarnessOptions;
using testutil::TestKey;

uint64_t Balance(const AddressCoin& a) { return db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second; }

// Imports empty blocks until the height is counted.
void CountUpTo(ChainHarness& h, uint64_t height) {
  for (int i = 0; i < 12 && h.chain->GetCurrentBlock() < height; ++i) {
    auto st = h.ImportNext();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  ASSERT_GE(h.chain->GetCurrentBlock(), height);
}

// A started chain whose first blocks are counted.
std::unique_ptr<ChainHarness> Started(HarnessOptions o = {}) {
  auto h = std::make_unique<ChainHarness>(o);
  h->Start();
  CountUpTo(*h, 3);
  return h;
}

// The payment as anyone can rebuild it from its record: the same outputs
// and signature under another nonce, and so another id.
std::shared_ptr<Tx_Pay> UnderNonce(const Tx_Pay& signed_, const BigNonce& nonce) {
  auto tx = std::make_shared<Tx_Pay>(signed_);
  tx->Vin[0].Nonce = nonce;
  tx->Hash.clear();
  tx->BuildHash();
  return tx;
}

// The payment changed and signed again by its sender, under a nonce.
std::shared_ptr<Tx_Pay> SignedAgain(const Tx_Pay& from, const TestKey& k, const BigNonce& nonce,
                                    const std::function<void(Tx_Pay&)>& change) {
  auto tx = std::make_shared<Tx_Pay>(from);
  tx->Vin[0].Nonce = nonce;
  change(*tx);
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  tx->Hash.clear();
  tx->BuildHash();
  return tx;
}

db::leveldb::Value Stored(std::string_view key) {
  auto got = db::LevelTempDB->Get(key);
  EXPECT_TRUE(got.has_value());
  return got ? *got : std::nullopt;
}
std::string CountedKey(TxItr& tx) { return std::string(cfg::DBKEY_sign_counted) + SignIdOf(tx); }

// The next block with txs: the import check's answer, read per key and
// read ahead alike, then the import's (refused whenever the check is).
Status CheckAndImport(ChainHarness& h, std::vector<TxItrPtr> txs) {
  auto s = h.Next(std::move(txs));
  BlockHeadVO b = h.Build(s);
  auto checked = h.chain->checkTxOfImportBlock(b);
  auto reads = ImportReads::Start(h.chain->Stores(), b.Txs, true);
  auto ahead = h.chain->checkTxOfImportBlock(b, reads.get());
  EXPECT_EQ(checked.has_value(), ahead.has_value());
  if (!checked && !ahead) EXPECT_EQ(checked.error(), ahead.error()) << ahead.error().message();
  reads.reset();
  auto imported = h.ImportBuilt(b, s.slot);
  if (!checked) {
    EXPECT_FALSE(imported.has_value());
    if (!imported) EXPECT_EQ(imported.error(), ERROR_import_block_illegal_tx);
    return checked;
  }
  return imported;
}

TEST(SignReplay, ACountedPayUnderTheNextNonceIsRefusedByThePoolAndTheImport) {
  auto h = Started();
  testutil::OpenAdmission open;
  const AddressCoin& payer = h->users[0].addr;
  const uint64_t before = Balance(payer);
  auto pay = h->Pay(0, 1000, h->users[1].addr);
  const uint64_t spend = pay->GetSpend();
  auto s = h->Next({pay});
  ASSERT_TRUE(h->Import(s).has_value());
  CountUpTo(*h, s.height);
  ASSERT_EQ(Balance(payer), before - spend);

  auto replay = UnderNonce(*pay, pay->Vin[0].Nonce + 1);
  ASSERT_NE(replay->GetHash(), pay->GetHash());
  ASSERT_TRUE(replay->CheckSign({}).has_value()) << "the signature still holds under the new nonce";
  TransactionManager& pool = h->chain->GetTransactionManager();
  auto added = pool.AddTx(replay);
  pool.WaitChecked();
  EXPECT_FALSE(added.has_value()) << "admitted by the pool";
  EXPECT_FALSE(pool.CheckedTx(replay->GetHash())) << "pending in the pool";

  auto r = h->Next({replay});
  auto imported = h->Import(r);
  EXPECT_FALSE(imported.has_value()) << "imported";
  if (imported) CountUpTo(*h, r.height);
  EXPECT_EQ(Balance(payer), before - spend) << "the payer paid " << (before - Balance(payer)) << " for one payment of "
                                            << spend;
}

// What names a signature: the first input's key and signature; for the
// multi-signature payment (whose first input's signature is checked by
// nobody) the set's key and the digest of the bytes its members sign;
// nothing for the producer's classes and for the token orders.
TEST(SignReplay, IdentitiesByClass) {
  const TestKey a = testutil::KeyOf(1, '\x61');
  auto pay = std::make_shared<Tx_Pay>();
  {
    Vin in;
    in.Puk = a.puk;
    in.Nonce = 4;
    pay->Vin.push_back(in);
    pay->Vin_total = 1;
    Vout o;
    o.Address = a.addr;
    o.Value = 7;
    pay->Vout.push_back(o);
    pay->Vout_total = 1;
    pay->Gas = 500;
    pay->LockHeight = 900;
    pay->SetSign(0, *pay->GetSign(a.prk, 0));
    pay->BuildHash();
  }
  ASSERT_EQ(pay->Vin[0].Sign.size(), 64u);
  EXPECT_EQ(SignIdOf(*pay), utils::Uint64ToBytesByBigEndian(900) + a.puk + pay->Vin[0].Sign);
  EXPECT_EQ(SignIdOf(*UnderNonce(*pay, 9)), SignIdOf(*pay));
  EXPECT_NE(SignIdOf(*SignedAgain(*pay, a, 4, [](Tx_Pay& t) { t.LockHeight += 1; })), SignIdOf(*pay));

  // Two members of three; the first input carries the merged key and a
  // signature nobody checks.
  auto ms = std::make_shared<Tx_Multsign_Pay>();
  ms->MultAddress = a.addr;
  for (int i = 0; i < 3; ++i) {
    Vin m;
    m.Puk = testutil::KeyOf(10 + i, '\x61').puk;
    ms->MultVins.push_back(m);
  }
  Vin merged;
  merged.Puk = std::string(32, '\x5a');
  merged.Nonce = 2;
  merged.Sign = std::string(64, '\x01');
  ms->Vin.push_back(merged);
  ms->Vin_total = 1;
  ms->Gas = 500;
  ms->LockHeight = 900;
  for (int i = 0; i < 2; ++i) {
    auto msg = ms->GetWaitSign(i);
    ASSERT_TRUE(msg);
    ms->MultVins[i].Sign = keystore::adapter::Sign(testutil::KeyOf(10 + i, '\x61').prk, *msg);
  }
  const std::string members =
      utils::Uint64ToBytesByBigEndian(900) + ms->Vin[0].Puk + utils::Hash_SHA3_256(*ms->GetWaitSign(0));
  EXPECT_EQ(SignIdOf(*ms), members);
  struct Case {
    const char* name;
    std::function<void(Tx_Multsign_Pay&)> change;
    bool same;
  };
  const Case cases[] = {
      {"another nonce", [](Tx_Multsign_Pay& t) { t.Vin[0].Nonce = 3; }, true},
      {"another first-input signature", [](Tx_Multsign_Pay& t) { t.Vin[0].Sign = std::string(64, '\x02'); }, true},
      {"a member's signature left out", [](Tx_Multsign_Pay& t) { t.MultVins[1].Sign.clear(); }, true},
      {"another lock height", [](Tx_Multsign_Pay& t) { t.LockHeight += 1; }, false},
      {"another payee",
       [](Tx_Multsign_Pay& t) {
         t.Vout.emplace_back();
         t.Vout.back().Value = 1;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tx_Multsign_Pay copy(*ms);
    c.change(copy);
    EXPECT_EQ(SignIdOf(copy) == members, c.same);
  }

  // Left out: no nonce, or a token input that signs the nonce.
  Tx_reward reward;
  reward.Vin.push_back(pay->Vin[0]);
  EXPECT_TRUE(SignIdOf(reward).empty());
  TxTokenNewOrder order;
  order.Vin.push_back(pay->Vin[0]);
  EXPECT_TRUE(SignIdOf(order).empty());
  // A swap's receiver is named by its own signature.
  const testutil::ChainKey promoter = testutil::SeedChainKey(0x62), receiver = testutil::SeedChainKey(0x63);
  auto offer = testutil::MakeOffer(promoter, std::string(20, '\x7b'), "", 100, 50);
  auto deal = testutil::MakeReceiver(*offer, receiver, 10, 3);
  EXPECT_EQ(SignIdOf(*deal), utils::Uint64ToBytesByBigEndian(deal->LockHeight) + receiver.puk + deal->Vin[0].Sign);

  // A block's identities, those without one skipped.
  SignIds ids({pay, std::make_shared<Tx_reward>(reward), ms});
  ASSERT_EQ(ids.Keys().size(), 2u);
  EXPECT_EQ(ids.Keys()[0], SignIdOf(*pay));
  EXPECT_EQ(ids.Keys()[1], members);
}

// A counted payment, then a second transaction of its sender: a copy of
// its signature is refused by the pool and the import, in whatever nonce;
// the same payment signed again with any signed field changed is taken,
// and pays again.
TEST(SignReplay, RepeatsOfACountedPayment) {
  auto h = Started(HarnessOptions{.users = 8, .fill = '\x64'});
  testutil::OpenAdmission open;
  struct Row {
    const char* name;
    std::function<TxItrPtr(const Tx_Pay&, const TestKey&)> again;
    const Error* pool;    // null: taken
    const Error* import;  // null: taken
  };
  const Row rows[] = {
      {"its signature under the next nonce",
       [](const Tx_Pay& o, const TestKey&) { return UnderNonce(o, o.Vin[0].Nonce + 1); }, &kErrSignCounted,
       &kErrSignCounted},
      {"its signature under a nonce further on",
       [](const Tx_Pay& o, const TestKey&) { return UnderNonce(o, o.Vin[0].Nonce + 5); }, &kErrSignCounted,
       &kErrSignCounted},
      {"the payment itself", [](const Tx_Pay& o, const TestKey&) { return std::make_shared<Tx_Pay>(o); },
       &kErrSignCounted, &kErrTxAlreadyCounted},
      {"signed again with another lock height",
       [](const Tx_Pay& o, const TestKey& k) {
         return SignedAgain(o, k, o.Vin[0].Nonce + 1, [](Tx_Pay& t) { t.LockHeight += 1; });
       },
       nullptr, nullptr},
      {"signed again with a comment",
       [](const Tx_Pay& o, const TestKey& k) {
         return SignedAgain(o, k, o.Vin[0].Nonce + 1, [](Tx_Pay& t) { t.Comment = "again"; });
       },
       nullptr, nullptr},
      {"signed again with other gas",
       [](const Tx_Pay& o, const TestKey& k) {
         return SignedAgain(o, k, o.Vin[0].Nonce + 1, [](Tx_Pay& t) { t.Gas += 1; });
       },
       nullptr, nullptr},
  };
  TransactionManager& pool = h->chain->GetTransactionManager();
  size_t user = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const TestKey& k = h->users.at(user);
    auto original = h->Pay(user, 1000, h->users[(user + 1) % h->users.size()].addr);
    auto s = h->Next({original});
    ASSERT_TRUE(h->Import(s).has_value());
    CountUpTo(*h, s.height);
    const uint64_t paid = Balance(k.addr);
    auto again = r.again(*original, k);
    ASSERT_TRUE(again->CheckSign({}).has_value());

    auto added = pool.AddTx(again);
    pool.WaitChecked();
    if (r.pool) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error(), *r.pool) << added.error().message();
      EXPECT_FALSE(pool.CheckedTx(again->GetHash()));
    } else {
      EXPECT_TRUE(added.has_value()) << added.error().message();
      EXPECT_TRUE(pool.CheckedTx(again->GetHash()));
    }

    const uint64_t height = h->Next().height;
    auto st = CheckAndImport(*h, {again});
    if (r.import) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), *r.import) << st.error().message();
      CountUpTo(*h, h->lastHeight);
      EXPECT_EQ(Balance(k.addr), paid);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      CountUpTo(*h, height);
      EXPECT_EQ(Balance(k.addr), paid - again->GetSpend());
      h->nonces[user] = static_cast<uint64_t>(again->GetVin()[0].Nonce);
    }
    ++user;
  }
}

// The genesis block's deposits are counted as any block's.
TEST(SignReplay, AGenesisDepositUnderTheNextNonceIsRefused) {
  auto h = Started(HarnessOptions{.fill = '\x6a'});
  std::shared_ptr<Tx_deposit_in> deposit;
  for (const auto& tx : h->genesis.Txs) {
    if (auto d = std::dynamic_pointer_cast<Tx_deposit_in>(tx)) deposit = d;
  }
  ASSERT_NE(deposit, nullptr);
  auto copy = std::make_shared<Tx_deposit_in>(*deposit);
  copy->Vin[0].Nonce = deposit->Vin[0].Nonce + 1;
  copy->Hash.clear();
  copy->BuildHash();
  ASSERT_TRUE(copy->CheckSign({}).has_value());
  // With the coin to pay it, only its signature refuses it.
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), copy->Vin[0].GetPukToAddr().Bytes(), copy->GetSpend() + 1'000'000));
  auto st = CheckAndImport(*h, {copy});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), kErrSignCounted);
}

// Before its count a signature is known from the blocks: a copy in the
// same block or in a block after it is refused, the pool keeps one
// transaction of a signature, and the pool's packing leaves out a copy of a
// signature in the blocks it builds on.
TEST(SignReplay, RepeatsBeforeTheCount) {
  auto h = Started(HarnessOptions{.users = 6, .fill = '\x65'});
  testutil::OpenAdmission open;
  TransactionManager& pool = h->chain->GetTransactionManager();
  {
    SCOPED_TRACE("a copy in its block");
    auto o = h->Pay(0, 10, h->users[1].addr);
    auto st = CheckAndImport(*h, {o, UnderNonce(*o, o->Vin[0].Nonce + 1)});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kErrSignRepeated);
    // Whichever comes first.
    st = CheckAndImport(*h, {UnderNonce(*o, o->Vin[0].Nonce + 1), o});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kErrSignRepeated);
  }
  {
    SCOPED_TRACE("a copy in a block after its uncounted block");
    auto o = h->Pay(1, 10, h->users[2].addr);
    const uint64_t height = h->Next().height;
    ASSERT_TRUE(CheckAndImport(*h, {o}).has_value());
    ASSERT_LT(h->chain->GetCurrentBlock(), height);
    auto copy = UnderNonce(*o, o->Vin[0].Nonce + 1);
    auto st = CheckAndImport(*h, {copy});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kErrSignRepeated);
    CountUpTo(*h, height);
    st = CheckAndImport(*h, {copy});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kErrSignCounted);
  }
  {
    SCOPED_TRACE("a copy of a pending payment");
    auto o = h->Pay(2, 10, h->users[3].addr);
    ASSERT_TRUE(pool.AddTx(o).has_value());
    pool.WaitChecked();
    ASSERT_TRUE(pool.CheckedTx(o->GetHash()));
    LogCapture log;
    auto copy = UnderNonce(*o, o->Vin[0].Nonce + 1);
    EXPECT_TRUE(pool.AddTx(copy).has_value());  // staged; the checking step refuses it
    pool.WaitChecked();
    EXPECT_FALSE(pool.CheckedTx(copy->GetHash()));
    EXPECT_FALSE(pool.Held(copy->GetHash()));
    EXPECT_TRUE(pool.CheckedTx(o->GetHash()));
    EXPECT_EQ(log.Count(kErrSignPending.message()), 1) << log.Text().substr(0, 3000);
  }
  {
    SCOPED_TRACE("a copy held ahead, then the payment");
    auto o = h->Pay(3, 10, h->users[4].addr);
    auto copy = UnderNonce(*o, o->Vin[0].Nonce + 1);
    ASSERT_TRUE(pool.AddTx(copy).has_value());
    pool.WaitChecked();
    ASSERT_TRUE(pool.Held(copy->GetHash()));
    // A second copy held: the first stays.
    auto later = UnderNonce(*o, o->Vin[0].Nonce + 2);
    ASSERT_TRUE(pool.AddTx(later).has_value());
    pool.WaitChecked();
    EXPECT_FALSE(pool.Held(later->GetHash()));
    ASSERT_TRUE(pool.AddTx(o).has_value());
    pool.WaitChecked();
    EXPECT_TRUE(pool.CheckedTx(o->GetHash()));
    EXPECT_FALSE(pool.Held(copy->GetHash()));
    EXPECT_FALSE(pool.CheckedTx(copy->GetHash()));
    EXPECT_EQ(pool.HeldCount(), 0u);
  }
  {
    SCOPED_TRACE("packing on a block that holds the signature");
    // The block holds the sender's nonces 1 and 2; a copy of the second
    // under nonce 1 is the next nonce for a pool that never saw them.
    h->nonces[5] = 0;
    auto first = h->Pay(5, 10, h->users[0].addr), second = h->Pay(5, 11, h->users[0].addr);
    auto copy = UnderNonce(*second, 1);
    ASSERT_TRUE(pool.AddTx(copy).has_value());
    pool.WaitChecked();
    ASSERT_TRUE(pool.CheckedTx(copy->GetHash()));
    const PackBlock before{.LoadTxs = [&]() -> Result<std::vector<TxItrPtr>> {
                             return std::vector<TxItrPtr>{first, second};
                           },
                           .isCount = false};
    auto packed = pool.Package(nullptr, h->Next().height, {before}, 0);
    for (const auto& t : packed.txs) EXPECT_NE(t->GetHash(), copy->GetHash());
    // The block below took its nonce: it waits, as that block may still be
    // left for another, and is packed on a chain without it.
    EXPECT_TRUE(pool.CheckedTx(copy->GetHash()));
    packed = pool.Package(nullptr, h->Next().height, {}, 0);
    bool in = false;
    for (const auto& t : packed.txs) in = in || t->GetHash() == copy->GetHash();
    EXPECT_TRUE(in);
  }
}

// An entry stays while a block may take its transaction, up to its lock
// height; one whose lock height is its block's own is never written.
TEST(SignReplay, EntriesLeaveOnceTheirLockHeightIsCounted) {
  auto h = Started(HarnessOptions{.fill = '\x66'});
  const uint64_t height = h->Next().height;
  const TestKey& k = h->users[0];
  // Counting may pass a few heights at once.
  const uint64_t lock = height + 6;
  auto soon = SignedAgain(*h->Pay(0, 10, h->users[1].addr), k, 1, [&](Tx_Pay& t) { t.LockHeight = lock; });
  auto now = SignedAgain(*h->Pay(0, 11, h->users[1].addr), k, 2, [&](Tx_Pay& t) { t.LockHeight = height; });
  ASSERT_TRUE(CheckAndImport(*h, {soon, now}).has_value());
  CountUpTo(*h, height);
  const uint64_t paid = Balance(k.addr);
  ASSERT_LT(h->chain->GetCurrentBlock(), lock);
  EXPECT_EQ(Stored(CountedKey(*soon)), std::string());
  EXPECT_EQ(Stored(CountedKey(*now)), std::nullopt);
  // Refused for its signature while the entry stays.
  auto refused = CheckSignNotCounted(h->chain->Stores(), *UnderNonce(*soon, 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kErrSignCounted);
  CountUpTo(*h, lock);
  EXPECT_EQ(Stored(CountedKey(*soon)), std::nullopt);
  // None is left whose lock height the count passed (the genesis block's,
  // a few hundred heights on, stay).
  const uint64_t counted = h->chain->GetCurrentBlock();
  auto left = db::LevelTempDB->WrapLevelDBPrekeyRange(cfg::DBKEY_sign_counted);
  ASSERT_TRUE(left.has_value());
  for (const auto& [stored, value] : *left) {
    auto key = db::leveldb::DecodeKVKey(stored);
    ASSERT_TRUE(key.has_value());
    EXPECT_GT(utils::BytesToUint64ByBigEndian(key->substr(cfg::DBKEY_sign_counted.size(), 8)), counted);
  }
  // Past its lock height a copy is no block's: refused for the lock height.
  LogCapture log;
  auto st = CheckAndImport(*h, {UnderNonce(*soon, 3)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), kErrSetWitnessBlock);
  EXPECT_EQ(log.Count("Illegal transaction 111"), 1) << log.Text().substr(0, 3000);
  CountUpTo(*h, h->lastHeight);
  EXPECT_EQ(Balance(k.addr), paid);
}

// Closes both stores without writing their overlays out (as a killed
// process leaves them) and opens a fresh chain over them.
void Reopen(ChainHarness& h) {
  SetLongChain(nullptr);
  h.chain.reset();
  db::LevelDB = db::LevelTempDB = nullptr;
  h.main_.reset();
  h.state_.reset();
  h.main_ = std::move(*db::leveldb::LevelDB::Open(h.dir_.Sub("data")));
  h.state_ = std::move(*db::leveldb::LevelDB::Open(h.dir_.Sub("temp")));
  db::LevelDB = h.main_.get();
  db::LevelTempDB = h.state_.get();
  h.chain = h.MakeChain();
}

void SaveSnapshot(Chain& chain) {
  WorkModeLock& lock = chain.WorkMode();
  lock.GetLock();
  auto st = snapshot::Save(chain.Stores(), chain.GetCurrentBlock());
  lock.BackLock();
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// The entries go out in the write-out of their count: a kill before it
// leaves neither the count nor the entries, one after it both; a restarted
// chain refuses a copy from the store alone.
TEST(SignReplay, TheIndexGoesOutWithItsCountAndOutlivesARestart) {
  snapshot::ResetForTest();
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "killed after the write-out" : "killed before the write-out");
    auto h = Started(HarnessOptions{.fill = written ? '\x67' : '\x68'});
    SaveSnapshot(*h->chain);
    auto pay = h->Pay(0, 10, h->users[1].addr);
    auto s = h->Next({pay});
    ASSERT_TRUE(h->Import(s).has_value());
    CountUpTo(*h, s.height);
    ASSERT_EQ(*db::GetAddrNonce(db::ProcessStores(), h->users[0].addr.Bytes()), 1);
    ASSERT_TRUE(Stored(CountedKey(*pay)));
    if (written) SaveSnapshot(*h->chain);
    Reopen(*h);
    const bool counted = *db::GetAddrNonce(db::ProcessStores(), h->users[0].addr.Bytes()) == 1;
    const bool kept = Stored(CountedKey(*pay)).has_value();
    EXPECT_EQ(counted, written);
    EXPECT_EQ(kept, written);
    if (!written) continue;
    testutil::OpenAdmission open;
    auto copy = UnderNonce(*pay, 2);
    auto added = h->chain->GetTransactionManager().AddTx(copy);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), kErrSignCounted);
    BlockHeadVO b;
    b.BH.Height = s.height + 10;
    b.Txs = {copy};
    auto st = h->chain->checkTxOfImportBlock(b);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kErrSignCounted);
  }
  snapshot::ResetForTest();
}

// Random payments between the users, and copies of the signatures already
// in the chain or in the same block under their senders' later nonces,
// offered to the pool and put into blocks. A block with a copy is refused
// and taken again without it; after every block each user's balance is
// its start less what it paid and plus what it was paid in the counted
// blocks, each signed payment once, and the users together hold their
// start less the gas of those payments.
TEST(SignReplay, SeededPaymentsAndCopiesPayEachSignedPaymentOnce) {
  constexpr size_t kUsers = 5;
  auto h = Started(HarnessOptions{.users = kUsers, .fill = '\x69'});
  testutil::OpenAdmission open;
  TransactionManager& pool = h->chain->GetTransactionManager();
  std::mt19937_64 rng(20260117);
  const uint64_t start = Balance(h->users[0].addr);
  struct Paid {
    std::shared_ptr<Tx_Pay> tx;
    size_t from, to;
  };
  std::vector<Paid> inChain;                       // in imported blocks
  std::map<uint64_t, std::vector<Paid>> byHeight;  // not yet in the model
  std::vector<int64_t> model(kUsers, static_cast<int64_t>(start));
  uint64_t gas = 0;
  std::vector<TxItrPtr> copies;
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    std::vector<Paid> honest;
    std::vector<TxItrPtr> txs;
    for (uint64_t n = rng() % 4; n > 0; --n) {
      const size_t from = rng() % kUsers, to = (from + 1 + rng() % (kUsers - 1)) % kUsers;
      auto p = h->Pay(from, 1 + rng() % 5000, h->users[to].addr, 500 + rng() % 1000);
      honest.push_back({p, from, to});
      txs.push_back(p);
    }
    bool hostile = false;
    if (rng() % 2 == 0 && !(inChain.empty() && honest.empty())) {
      const size_t pick = rng() % (inChain.size() + honest.size());
      const Paid& src = pick < inChain.size() ? inChain[pick] : honest[pick - inChain.size()];
      // The sender's next nonce, or one further on.
      const BigNonce nonce =
          rng() % 2 == 0 ? BigNonce(++h->nonces[src.from]) : BigNonce(h->nonces[src.from] + 1 + rng() % 3);
      auto copy = UnderNonce(*src.tx, nonce);
      (void)pool.AddTx(copy);
      copies.push_back(copy);
      txs.insert(txs.begin() + static_cast<std::ptrdiff_t>(rng() % (txs.size() + 1)), copy);
      hostile = true;
    }
    auto st = h->ImportNext(txs);
    if (hostile) {
      ASSERT_FALSE(st.has_value());
      std::vector<TxItrPtr> kept;
      for (const auto& p : honest) kept.push_back(p.tx);
      st = h->ImportNext(kept);
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    for (const auto& p : honest) inChain.push_back(p);
    byHeight[h->lastHeight] = honest;
    for (auto it = byHeight.begin(); it != byHeight.end() && it->first <= h->chain->GetCurrentBlock();) {
      for (const auto& p : it->second) {
        model[p.from] -= static_cast<int64_t>(p.tx->GetSpend());
        model[p.to] += static_cast<int64_t>(p.tx->Vout[0].Value);
        gas += p.tx->Gas;
      }
      it = byHeight.erase(it);
    }
    uint64_t total = 0;
    for (size_t u = 0; u < kUsers; ++u) {
      EXPECT_EQ(static_cast<int64_t>(Balance(h->users[u].addr)), model[u]) << "user " << u;
      total += Balance(h->users[u].addr);
    }
    EXPECT_EQ(total, start * kUsers - gas);
    pool.WaitChecked();
    for (const auto& c : copies) EXPECT_FALSE(pool.CheckedTx(c->GetHash())) << "a copy pending in the pool";
  }
  EXPECT_GT(gas, 0u);
  EXPECT_FALSE(copies.empty());
}

}  // namespace
}  // namespace sign_replay_test
}  // namespace zelb_chain::mining
