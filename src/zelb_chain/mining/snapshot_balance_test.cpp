/*
 * Checks that a ledger survives the trip through its snapshot record and that both ways of
 * encoding it give the same bytes. Fill stocks a ledger, Encoded turns it into a record by way of
 * real bytes, and toBalanceManager rebuilds a ledger to compare with the first. Other tests build
 * records by hand to fix what a restore does with wide numbers, gas rings of other lengths,
 * missing parts and bad JSON. ViaRecord and Direct produce the two encodings to be compared. The
 * tests share helpers but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>

#include "keystore/adapter/testing/stub_keystore.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/snapshot_chain.h"
#include "zelb_chain/mining/ledger_steps.h"

namespace zelb_chain::mining {
namespace snapshot_balance_test {
namespace {

namespace cfg = zelb_chain::config;

// A 25-byte binary address; bytes that are no text on purpose.
AddressCoin Addr(int i) {
  // Each i used here gives its own address: Addr(1) is 0xfe, then 23 bytes of 0x81, then a zero.
  // The zero at the end would expose code that handles the bytes as a C string.
  std::string s(25, static_cast<char>(0x80 + i));
  s[0] = static_cast<char>(0xff - i);
  s[24] = '\0';
  return AddressCoin(s);
}

// A key store whose coinbase is fixed at construction. With nullopt it plays a store that has
// none, and GetCoinbase returns null.
class CoinbaseKeystore : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit CoinbaseKeystore(std::optional<AddressCoin> a) : a_(std::move(a)) {}
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    if (!a_) return nullptr;
    auto info = std::make_shared<keystore::adapter::AddressInfo>();
    info->Addr = *a_;
    return info;
  }

 private:
  std::optional<AddressCoin> a_;
};

DepositInfo Dep(int w, int self, uint64_t v, std::string name, uint64_t h) {
  return DepositInfo{Addr(w), Addr(self), v, std::move(name), h};
}

// Copies a table into a std::map so that two tables compare by value, whatever order their entries
// come in. Each value is dereferenced, so the table must hold no null.
template <class V>
std::map<std::string, V> Plain(const ShardedMap<std::string, const V>& m) {
  std::map<std::string, V> out;
  for (const auto& [k, v] : m.Entries()) out.emplace(k, *v);
  return out;
}

bool SameDeposit(const DepositInfo& a, const DepositInfo& b) {
  return a.WitnessAddr == b.WitnessAddr && a.SelfAddr == b.SelfAddr && a.Value == b.Value && a.Name == b.Name &&
         a.Height == b.Height;
}

// Equal sizes together with every wanted key being found prove equal key sets. A failed assert
// returns from this helper only, and the calling test goes on.
void ExpectSameDeposits(const ShardedMap<std::string, const DepositInfo>& want,
                        const ShardedMap<std::string, const DepositInfo>& got, const char* what) {
  auto w = Plain(want), g = Plain(got);
  ASSERT_EQ(w.size(), g.size()) << what;
  for (const auto& [k, v] : w) {
    ASSERT_TRUE(g.count(k)) << what;
    EXPECT_TRUE(SameDeposit(v, g.at(k))) << what;
  }
}

// A ledger with entries in every table the record carries.
void Fill(BalanceManager& bm) {
  bm.SetCountTotal(8000780);
  bm.lastDistributeHeight.store(7999000);
  // Address and name differ from those of the second witness deposit, so a restore with coinbase
  // Addr(2) shows which source was used for each member.
  bm.SetNodeWitness(std::make_shared<const TxItem>(TxItem{Addr(1), 100, "stale", 2, 9}));
  bm.depositWitness.Store(Addr(1).Bytes(), std::make_shared<const DepositInfo>(Dep(1, 1, 100000000000000, "w1", 5)));
  bm.depositWitness.Store(Addr(2).Bytes(), std::make_shared<const DepositInfo>(Dep(2, 2, 100000000000001, "w2", 6)));
  bm.depositCommunity.Store(Addr(3).Bytes(), std::make_shared<const DepositInfo>(Dep(1, 3, 10000000000000, "c", 7)));
  bm.depositLight.Store(Addr(4).Bytes(), std::make_shared<const DepositInfo>(Dep(3, 4, 100000000000, "l", 8)));
  bm.depositVote.Store(Addr(4).Bytes(), std::make_shared<const DepositInfo>(Dep(3, 4, 55, "", 9)));
  bm.witnessVote.Store(Addr(1).Bytes(), std::make_shared<const uint64_t>(1ULL << 40));
  bm.communityVote.Store(Addr(3).Bytes(), std::make_shared<const uint64_t>(70000));
  bm.addBlockNum.Store("SELFabc", std::make_shared<const uint64_t>(12));
  bm.addBlockReward.Store("SELFabc", std::make_shared<const uint64_t>(1200));
  bm.blockIndex.Store("selfabc", std::make_shared<const uint64_t>(3));
  bm.witnessRatio.Store(Addr(1).Bytes(), std::make_shared<const uint16_t>(65535));
  // The four amounts from here on cover a number wider than 64 bits, zero, a negative one and one
  // of exactly two bytes, the cases that matter when only magnitude bytes are stored.
  bm.witnessRewardPool.Store(Addr(1).Bytes(), std::make_shared<const BigInt>(BigInt("123456789012345678901234567890")));
  bm.communityRewardPool.Store(Addr(3).Bytes(), std::make_shared<const BigInt>(BigInt(0)));
  bm.nameNetRewardPool.Store(Addr(5).Bytes(), std::make_shared<const BigInt>(BigInt(-77)));
  bm.addrReward.Store(Addr(4).Bytes(), std::make_shared<const BigInt>(BigInt(256)));
  bm.witnessMapCommunitys.Store(Addr(1).Bytes(),
                                std::make_shared<const BalanceManager::Addresses>(BalanceManager::Addresses{Addr(3), Addr(6)}));
  bm.communityMapLights.Store(Addr(3).Bytes(),
                              std::make_shared<const BalanceManager::Addresses>(BalanceManager::Addresses{Addr(4)}));
  bm.lastVoteOp.Store(Addr(4).Bytes(), std::make_shared<const uint64_t>(4242));
  bm.freeGasAddrSet.Store(Addr(7).Bytes(),
                          std::make_shared<FreeGasEntry>(DepositFreeGasItem{Addr(7), 5000000000, 321, 4}));
  bm.otherDeposit.Names.Store("alice", std::make_shared<const TxItem>(TxItem{Addr(8), 3, "", 0, 0}));
  TxAveGas gas;
  // Each slot gets a different number, so a shifted or reordered ring would be noticed.
  for (size_t i = 0; i < gas.AllGas.size(); ++i) gas.AllGas[i] = 1000 + i;
  gas.Index = 37;
  bm.SetTxAveGas(gas);
}

// Marshals and parses the record before returning it, so a field lost on the wire fails the tests
// that use the result.
go_protos::SnapshotBalanceManager Encoded(const BalanceManager& bm, const WitnessBackup* wb = nullptr) {
  auto rec = SnapshotChain::toSnapshotBalanceManager(&bm, wb);
  EXPECT_TRUE(rec);
  const std::string bytes = rec->Marshal();
  go_protos::SnapshotBalanceManager back;
  EXPECT_TRUE(back.Unmarshal(bytes));
  return back;
}

TEST(SnapshotBalanceTest, EveryFieldRoundTrips) {
  BalanceManager bm{NewLedgerSteps()};
  Fill(bm);
  WitnessBackup wb;
  wb.addWitness(std::string(32, 'k'), 77);
  wb.AddBlackList(Addr(9));
  go_protos::SnapshotBalanceManager rec = Encoded(bm, &wb);
  EXPECT_TRUE(rec.WitnessBackup);
  EXPECT_EQ(rec.WitnessBackup->Witnesses.size(), 1u);

  // The recorded node witness is Addr(1). A coinbase of Addr(2) makes the two sources differ,
  // which the checks on own further down depend on.
  auto ks = std::make_shared<CoinbaseKeystore>(Addr(2));
  RestoredLedger got = SnapshotChain::toBalanceManager(&rec, ks);
  BalanceManager& r = *got.Balance;
  EXPECT_EQ(r.CountTotal(), 8000780u);
  EXPECT_EQ(r.lastDistributeHeight.load(), 7999000u);
  EXPECT_EQ(r.importBlockHeight.load(), 0u);
  ExpectSameDeposits(bm.depositWitness, r.depositWitness, "depositWitness");
  ExpectSameDeposits(bm.depositCommunity, r.depositCommunity, "depositCommunity");
  ExpectSameDeposits(bm.depositLight, r.depositLight, "depositLight");
  ExpectSameDeposits(bm.depositVote, r.depositVote, "depositVote");
  EXPECT_EQ(Plain(r.witnessVote), Plain(bm.witnessVote));
  EXPECT_EQ(Plain(r.communityVote), Plain(bm.communityVote));
  EXPECT_EQ(Plain(r.addBlockNum), Plain(bm.addBlockNum));
  EXPECT_EQ(Plain(r.addBlockReward), Plain(bm.addBlockReward));
  EXPECT_EQ(Plain(r.blockIndex), Plain(bm.blockIndex));
  EXPECT_EQ(Plain(r.witnessRatio), Plain(bm.witnessRatio));
  EXPECT_EQ(Plain(r.lastVoteOp), Plain(bm.lastVoteOp));
  EXPECT_EQ(Plain(r.witnessRewardPool), Plain(bm.witnessRewardPool));
  EXPECT_EQ(Plain(r.communityRewardPool), Plain(bm.communityRewardPool));
  EXPECT_EQ(Plain(r.addrReward), Plain(bm.addrReward));
  // Magnitudes only: the negative pool comes back positive.
  EXPECT_EQ(*r.nameNetRewardPool.Load(Addr(5).Bytes()), BigInt(77));
  auto lists = Plain(r.witnessMapCommunitys);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.begin()->second, (BalanceManager::Addresses{Addr(3), Addr(6)}));
  EXPECT_EQ(Plain(r.communityMapLights).begin()->second, (BalanceManager::Addresses{Addr(4)}));
  auto fg = r.GetFreeGasAddrInfo(Addr(7));
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->Owner, Addr(7));
  EXPECT_EQ(fg->Deposit, 5000000000u);
  EXPECT_EQ(fg->DepositHeight, 321u);
  EXPECT_EQ(fg->LimitCount, 4u);
  auto name = r.otherDeposit.Names.Load("alice");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Addr, Addr(8));
  EXPECT_EQ(name->Value, 3u);
  EXPECT_EQ(r.GetTxAveGas().AllGas, bm.GetTxAveGas().AllGas);
  EXPECT_EQ(r.GetTxAveGas().Index, 37u);
  // The node witness is the coinbase's own deposit, not field 2.
  auto own = r.GetDepositIn();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Addr, Addr(2));
  EXPECT_EQ(own->Value, 100000000000001u);
  EXPECT_EQ(own->Name, "w2");
  // A deposit has no vote type or lockup height, so these two do come from the recorded node
  // witness.
  EXPECT_EQ(own->VoteType, 2);
  EXPECT_EQ(own->LockupHeight, 9u);
  // Field 8 comes back as a registry of its own.
  ASSERT_TRUE(got.Backup);
  EXPECT_EQ(got.Backup->GetBackupWitnessTotal(), 1u);
  EXPECT_EQ(got.Backup->BlackListCount(Addr(9)), 1u);
  // Fresh parts: no lock lists, a bus of its own.
  EXPECT_EQ(r.cacheTxlock.Size(), 0u);
  EXPECT_NE(r.GetEventBus(), bm.GetEventBus());
}

TEST(SnapshotBalanceTest, RecordFieldsAsWritten) {
  BalanceManager bm{NewLedgerSteps()};
  Fill(bm);
  go_protos::SnapshotBalanceManager rec = Encoded(bm);
  // Zero is empty bytes; the magnitude loses its sign.
  EXPECT_EQ(rec.CommunityRewardPool.at(Addr(3).Bytes()), "");
  // 77 is 0x4d, and 256 in the next check is 01 00, most significant byte first. The length 2 is
  // given there because the literal would otherwise end at its zero byte.
  EXPECT_EQ(rec.NameNetRewardPool.at(Addr(5).Bytes()), std::string(1, '\x4d'));
  EXPECT_EQ(rec.AddrReward.at(Addr(4).Bytes()), std::string("\x01\x00", 2));
  // Free gas: fields 2 and 5 are never written.
  const auto& fg = rec.DepositFreeGas.at(Addr(7).Bytes());
  EXPECT_FALSE(fg->ContractAddresses);
  EXPECT_EQ(fg->LimitHeight, 0u);
  EXPECT_EQ(fg->GetOwner(), Addr(7).Bytes());
  EXPECT_EQ(rec.WitnessRatio.at(Addr(1).Bytes()), 65535u);
  ASSERT_TRUE(rec.NodeWitness);
  EXPECT_EQ(rec.NodeWitness->Name, "stale");
  EXPECT_EQ(rec.NodeWitness->VoteType, 2u);
  ASSERT_TRUE(rec.TxAveGas);
  EXPECT_EQ(rec.TxAveGas->AllGas.size(), 100u);
  EXPECT_FALSE(rec.WitnessBackup);
  ASSERT_EQ(rec.OtherDeposit.size(), 1u);
  EXPECT_EQ(rec.OtherDeposit.begin()->first, static_cast<int64_t>(cfg::Wallet_tx_type_account));
  EXPECT_FALSE(SnapshotChain::toSnapshotBalanceManager(nullptr, nullptr));
}

TEST(SnapshotBalanceTest, WidthsOnRestore) {
  go_protos::SnapshotBalanceManager rec;
  // 70000 does not fit the 16-bit ratio and keeps 70000 - 65536 = 4464, while the 64-bit vote
  // table takes the same number whole.
  rec.WitnessRatio.emplace(Addr(1).Bytes(), 70000);
  rec.CommunityVote.emplace(Addr(1).Bytes(), 70000);
  // Only the top bit is set, so a step through a signed 64-bit number would show.
  rec.AddBlockNum.emplace("a", 1ULL << 63);
  RestoredLedger got = SnapshotChain::toBalanceManager(&rec, nullptr);
  EXPECT_EQ(*got.Balance->witnessRatio.Load(Addr(1).Bytes()), static_cast<uint16_t>(70000 & 0xffff));
  EXPECT_EQ(*got.Balance->communityVote.Load(Addr(1).Bytes()), 70000u);
  EXPECT_EQ(*got.Balance->addBlockNum.Load("a"), 1ULL << 63);
}

TEST(SnapshotBalanceTest, GasRingCutOrPadded) {
  struct Case {
    size_t entries;
    uint64_t index;
  };
  // The ring has 100 slots: 150 values are cut, 10 are followed by 90 zeros, 100 fit exactly, and
  // none leaves it all zero. The index comes through unchanged each time, 120 included.
  for (const Case c : {Case{150, 120}, Case{10, 4}, Case{100, 99}, Case{0, 0}}) {
    go_protos::SnapshotBalanceManager rec;
    auto& g = rec.TxAveGas.Emplace();
    // Values start at 1, so a copied entry cannot be mistaken for an empty slot.
    for (size_t i = 0; i < c.entries; ++i) g.AllGas.push_back(i + 1);
    g.Index = c.index;
    // The ring is taken by value, since the restored ledger is gone at the end of this statement.
    TxAveGas got = SnapshotChain::toBalanceManager(&rec, nullptr).Balance->GetTxAveGas();
    for (size_t i = 0; i < got.AllGas.size(); ++i) {
      EXPECT_EQ(got.AllGas[i], i < c.entries ? i + 1 : 0) << c.entries << " at " << i;
    }
    EXPECT_EQ(got.Index, c.index);
  }
  // Without the field: the zero ring at 0.
  go_protos::SnapshotBalanceManager none;
  TxAveGas got = SnapshotChain::toBalanceManager(&none, nullptr).Balance->GetTxAveGas();
  EXPECT_EQ(got.Index, 0u);
  EXPECT_EQ(got.AllGas, (std::array<uint64_t, 100>{}));
}

// The two ignored fields get values of their own, Addr(8) and 999, so a restore that mixed them up
// with the owner or the deposit height would fail.
TEST(SnapshotBalanceTest, FreeGasFieldsTwoAndFiveIgnored) {
  go_protos::SnapshotBalanceManager rec;
  auto& d = rec.DepositFreeGas[Addr(7).Bytes()].Emplace();
  d.Owner = Addr(7).Bytes();
  d.ContractAddresses = Addr(8).Bytes();
  d.Deposit = 5;
  d.DepositHeight = 6;
  d.LimitHeight = 999;
  d.LimitCount = 7;
  auto got = SnapshotChain::toBalanceManager(&rec, nullptr).Balance->GetFreeGasAddrInfo(Addr(7));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Owner, Addr(7));
  EXPECT_EQ(got->Deposit, 5u);
  EXPECT_EQ(got->DepositHeight, 6u);
  EXPECT_EQ(got->LimitCount, 7u);
}

TEST(SnapshotBalanceTest, NodeWitnessOnlyFromTheCoinbaseDeposit) {
  BalanceManager bm{NewLedgerSteps()};
  Fill(bm);
  go_protos::SnapshotBalanceManager rec = Encoded(bm);
  // The record does carry a node witness, so a null result below is due to the coinbase lookup
  // alone. Addr(3) has a community deposit but no witness deposit, and that is not enough.
  ASSERT_TRUE(rec.NodeWitness);
  struct Case {
    const char* name;
    std::shared_ptr<keystore::adapter::KeystoreInterface> ks;
  };
  const Case cases[] = {
      {"coinbase without a deposit", std::make_shared<CoinbaseKeystore>(Addr(3))},
      {"no coinbase", std::make_shared<CoinbaseKeystore>(std::nullopt)},
      {"no key store", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(SnapshotChain::toBalanceManager(&rec, c.ks).Balance->GetDepositIn()) << c.name;
  }
}

TEST(SnapshotBalanceTest, AbsentRecordGivesAnEmptyLedger) {
  RestoredLedger got = SnapshotChain::toBalanceManager(nullptr, std::make_shared<CoinbaseKeystore>(Addr(1)));
  ASSERT_TRUE(got.Balance);
  EXPECT_FALSE(got.Backup);
  const BalanceManager& r = *got.Balance;
  EXPECT_EQ(r.CountTotal(), 0u);
  EXPECT_EQ(r.depositWitness.Size() + r.depositCommunity.Size() + r.witnessVote.Size() + r.addBlockNum.Size() +
                r.witnessRewardPool.Size() + r.witnessMapCommunitys.Size() + r.freeGasAddrSet.Size() +
                r.otherDeposit.Names.Size(),
            0u);
  EXPECT_FALSE(r.GetDepositIn());
}

// The inner table of the name deposits as JSON; expected bytes from
// Python's json.dumps (separators ",", ":"; keys sorted by their bytes; a
// key that is no UTF-8 or starts with NUL as NUL and hex).
TEST(SnapshotBalanceTest, OtherDepositJsonBytes) {
  std::string addr1, addr3, bin25;
  // addr1 is the 25 bytes 0x10 to 0x28. As 25 is one more than a multiple of three, its Base64 has
  // 36 characters and ends in two padding signs. bin25 begins with a zero byte and so needs the
  // escaped key form.
  for (int b = 0x10; b < 0x29; ++b) addr1 += static_cast<char>(b);
  for (int b = 0x40; b < 0x59; ++b) addr3 += static_cast<char>(b);
  for (int b = 0; b < 25; ++b) bin25 += static_cast<char>(b);
  std::vector<std::pair<std::string, std::shared_ptr<const TxItem>>> items = {
      {"bob", std::make_shared<const TxItem>(TxItem{std::nullopt, 1, "n", 3, 77})},
      {"alice", std::make_shared<const TxItem>(TxItem{AddressCoin(addr1), 5000000000, "", 0, 0})},
      {"名字", std::make_shared<const TxItem>(TxItem{AddressCoin(addr3), 2, "x", 65535, UINT64_MAX})},
      {bin25, std::make_shared<const TxItem>(TxItem{})},
      {std::string("\0abc", 4), std::make_shared<const TxItem>(TxItem{std::nullopt, 9, "", 0, 0})},
      {"\xff\xfe", std::make_shared<const TxItem>(TxItem{std::nullopt, 10, "", 0, 0})},
  };
  // Both keys that start with NUL come first, bin25 ahead because its second byte is 1 and the
  // other's is 'a'. The key ff fe is last by its raw bytes, although its escaped form also starts
  // with NUL.
  const std::string want =
      R"({"\u0000000102030405060708090a0b0c0d0e0f101112131415161718":{"Addr":null,"Value":0,"Name":"","VoteType":0,"LockupHeight":0},)"
      R"("\u000000616263":{"Addr":null,"Value":9,"Name":"","VoteType":0,"LockupHeight":0},)"
      R"("alice":{"Addr":"EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKA==","Value":5000000000,"Name":"","VoteType":0,"LockupHeight":0},)"
      R"("bob":{"Addr":null,"Value":1,"Name":"n","VoteType":3,"LockupHeight":77},)"
      R"("名字":{"Addr":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWA==","Value":2,"Name":"x","VoteType":65535,"LockupHeight":18446744073709551615},)"
      R"("\u0000fffe":{"Addr":null,"Value":10,"Name":"","VoteType":0,"LockupHeight":0}})";
  // The function sorts a copy, so items keeps its order and its pointers for the loop below.
  const std::string text = SnapshotChain::OtherDepositJson(items);
  EXPECT_EQ(text, want);

  // Read back through the ledger: every key byte-equal, the 25-byte binary
  // name among them.
  go_protos::SnapshotBalanceManager rec;
  rec.OtherDeposit.emplace(static_cast<int64_t>(cfg::Wallet_tx_type_account), text);
  RestoredLedger restored = SnapshotChain::toBalanceManager(&rec, nullptr);
  BalanceManager& bm = *restored.Balance;
  EXPECT_EQ(bm.otherDeposit.Names.Size(), items.size());
  for (const auto& [k, item] : items) {
    auto got = bm.otherDeposit.Names.Load(k);
    ASSERT_TRUE(got) << testing::PrintToString(k);
    EXPECT_EQ(got->Addr, item->Addr);
    EXPECT_EQ(got->Value, item->Value);
    EXPECT_EQ(got->Name, item->Name);
    EXPECT_EQ(got->VoteType, item->VoteType);
    EXPECT_EQ(got->LockupHeight, item->LockupHeight);
  }
}

TEST(SnapshotBalanceTest, UndecodableOtherDepositDropped) {
  const int64_t names = static_cast<int64_t>(cfg::Wallet_tx_type_account);
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  // The three bad numbers fail for different reasons: a negative one, one that is no integer, and
  // 65536, one more than 16 bits hold. An object without members is valid, since each member may
  // be missing.
  const Case cases[] = {
      {"valid", R"({"n":{"Addr":null,"Value":4,"Name":"","VoteType":1,"LockupHeight":2}})", true},
      {"members missing", R"({"n":{}})", true},
      {"not JSON", "{\"n\":", false},
      {"not an object", "[1]", false},
      {"bad Base64", R"({"n":{"Addr":"***"}})", false},
      {"negative value", R"({"n":{"Value":-1}})", false},
      {"vote type above 16 bits", R"({"n":{"VoteType":65536}})", false},
      {"fraction", R"({"n":{"Value":1.5}})", false},
      {"bad hex key", "{\"\\u0000zz\":{}}", false},
  };
  for (const auto& c : cases) {
    go_protos::SnapshotBalanceManager rec;
    rec.OtherDeposit.emplace(names, c.text);
    // Another class's entry that does not decode changes nothing.
    rec.OtherDeposit.emplace(names + 1, "garbage");
    RestoredLedger restored = SnapshotChain::toBalanceManager(&rec, nullptr);
    BalanceManager& bm = *restored.Balance;
    EXPECT_EQ(bm.otherDeposit.Names.Load("n") != nullptr, c.kept) << c.name;
    // The size shows that nothing else got in, neither a key from the text that was refused nor an
    // entry of the other class.
    EXPECT_EQ(bm.otherDeposit.Names.Size(), c.kept ? 1u : 0u) << c.name;
  }
}

// The save's encoding straight from the live tables, as a field of an
// enclosing record, against the record form marshalled.
std::string ViaRecord(const BalanceManager& bm, const WitnessBackup* wb, uint32_t field) {
  // Only Balance is set, so the outer record's bytes are that one field. Its key 0x52 is a single
  // byte and can be exchanged for another key without touching the length that follows.
  go_protos::SnapshotChain outer;
  outer.Balance = SnapshotChain::toSnapshotBalanceManager(&bm, wb);
  std::string bytes = outer.Marshal();
  EXPECT_EQ(bytes[0], '\x52');
  // Field 10's key, then field's.
  std::string key;
  // Writes the key as a varint by hand, low seven bits first, with the high bit set on each byte
  // but the last. Field 2000 gives 16002 and so the bytes 82 7d.
  for (uint64_t k = (uint64_t{field} << 3) | 2; ; k >>= 7) {
    if (k < 0x80) {
      key += static_cast<char>(k);
      break;
    }
    key += static_cast<char>(k | 0x80);
  }
  return key + bytes.substr(1);
}

// Starting from a string that is not empty shows that AppendField adds at the end and leaves what
// was there alone.
std::string Direct(const BalanceManager& bm, const WitnessBackup* wb, uint32_t field) {
  std::string out = "prefix";
  SnapshotChain::LedgerEncoding enc(bm);
  EXPECT_TRUE(enc.AppendField(wb, field, out));
  EXPECT_EQ(out.substr(0, 6), "prefix");
  return out.substr(6);
}

TEST(SnapshotBalanceTest, DirectEncodingEqualsTheRecord) {
  BalanceManager empty{NewLedgerSteps()};
  // Even the empty ledger gives bytes to compare, because the gas ring is set in both forms.
  EXPECT_EQ(Direct(empty, nullptr, 10), ViaRecord(empty, nullptr, 10));

  BalanceManager bm{NewLedgerSteps()};
  Fill(bm);
  // Entries the record form leaves out or writes in part: absent values
  // (a deposit keeps its key), an empty key, zero numbers and amounts,
  // empty lists and texts, a free-gas count used up.
  bm.depositWitness.Store("absent", nullptr);
  bm.depositLight.Store("", std::make_shared<const DepositInfo>(DepositInfo{AddressCoin(""), AddressCoin(""), 0, "", 0}));
  bm.witnessVote.Store("absent", nullptr);
  bm.witnessVote.Store("zero", std::make_shared<const uint64_t>(0));
  bm.witnessRatio.Store("absent", nullptr);
  bm.addrReward.Store("absent", nullptr);
  bm.addrReward.Store("zero", std::make_shared<const BigInt>(BigInt(0)));
  bm.witnessMapCommunitys.Store("absent", nullptr);
  bm.witnessMapCommunitys.Store("none", std::make_shared<const BalanceManager::Addresses>());
  bm.freeGasAddrSet.Store("absent", nullptr);
  bm.freeGasAddrSet.Store("used", std::make_shared<FreeGasEntry>(DepositFreeGasItem{Addr(9), 0, 0, 0}));
  // Enough entries over every shard for sorting and for lengths of two
  // bytes; keys of every byte value.
  for (int i = 0; i < 300; ++i) {
    // The address repeats every 100 turns, but the added byte tells the repeats apart: 5, 105 and
    // 205 share an address and end differently. All 300 keys are distinct, so no Store replaces an
    // earlier entry.
    std::string k = Addr(i % 100).Bytes() + std::string(1, static_cast<char>(i));
    // The name is i bytes long, up to 299, so the records fall on both sides of 127, where the
    // length prefix grows to two bytes.
    bm.depositVote.Store(k, std::make_shared<const DepositInfo>(Dep(i % 50, i % 70, uint64_t(i) << 40,
                                                                    std::string(size_t(i), 'n'), uint64_t(i))));
    // The shift leaves 64 down to 1 significant bits, so varints of every length from ten bytes to
    // one occur.
    bm.lastVoteOp.Store(k, std::make_shared<const uint64_t>(~uint64_t(0) >> (i % 64)));
    // 1 << i takes i / 8 + 1 bytes, from 1 at i = 0 to 38 at i = 299.
    bm.witnessRewardPool.Store(k, std::make_shared<const BigInt>(BigInt(1) << i));
    // Lists of 0 to 6 addresses make the record that is reused between entries shrink as well as
    // grow.
    bm.communityMapLights.Store(
        k, std::make_shared<const BalanceManager::Addresses>(BalanceManager::Addresses(size_t(i % 7), Addr(i % 90))));
    bm.freeGasAddrSet.Store(k, std::make_shared<FreeGasEntry>(DepositFreeGasItem{Addr(i % 90), uint64_t(i), 7, 300}));
  }
  WitnessBackup wb;
  wb.addWitness(std::string(32, 'k'), 77);
  wb.AddBlackList(Addr(9));
  // The keys of fields 10 and 1 take one byte and that of 2000 takes two. Each runs with and
  // without a backup, because that field sits between two groups of tables and may be absent.
  for (uint32_t field : {10u, 1u, 2000u}) {
    EXPECT_EQ(Direct(bm, &wb, field), ViaRecord(bm, &wb, field)) << field;
    EXPECT_EQ(Direct(bm, nullptr, field), ViaRecord(bm, nullptr, field)) << field;
  }
}

// Dropped without AppendField, the encoding waits for its tasks first.
TEST(SnapshotBalanceTest, UnfinishedEncodingWaits) {
  auto bm = std::make_unique<BalanceManager>(NewLedgerSteps());
  Fill(*bm);
  // Each turn destroys the encoding right after its start, when tasks may still be running, and 20
  // turns give different timings a chance. The ledger is released only after the loop, because the
  // tasks read it.
  for (int i = 0; i < 20; ++i) { SnapshotChain::LedgerEncoding enc(*bm); }
  bm.reset();
}

}  // namespace
}  // namespace snapshot_balance_test
}  // namespace zelb_chain::mining
