/*
 * Checks numbering, stored form, reading order, address lists, reward handling, store linking and
 * snapshots against a real LevelDB in a temporary directory. The tests put their histories on the
 * fixture's store through `Over`, except the package-start one, which uses the process-wide object
 * and handles. Items at height 1 serve where only numbering matters, because the address lists
 * start above that height.
 */
#include "zelb_chain/mining/ledger/balance_history.h"

#include <gtest/gtest.h>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace history_test {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using utils::testutil::TempDir;

// The same n gives a matching key and address, so an input with HPuk(1) has HAddr(1) as its
// sender.
std::string HPuk(uint8_t n) { return std::string(32, static_cast<char>(n)); }
AddressCoin HAddr(uint8_t n) { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), HPuk(n)); }

class History : public ::testing::Test {
 protected:
  // The global handle is for the package-start test, whose history finds its state store through
  // db::ProcessStores; the others get the store from Over.
  void SetUp() override {
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelTempDB = state_.get();
  }
  void TearDown() override { db::LevelTempDB = nullptr; }
  // The links given, over this test's state store.
  HistoryLinks Over(HistoryLinks l = {}) {
    l.Stores = [this] { return db::Stores{.state = state_.get()}; };
    return l;
  }
  HistoryItem Item(uint64_t height, std::string txid, std::vector<AddressCoin> out = {HAddr(9)}) {
    HistoryItem it;
    it.Type = cfg::Wallet_tx_type_pay;
    it.Height = height;
    it.Txid = std::move(txid);
    it.OutAddr = std::move(out);
    it.Value = 5;
    return it;
  }
  std::vector<std::string> Txids(const std::vector<HistoryItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Txid);
    return out;
  }
  std::optional<std::string> Entry(const AddressCoin& a, uint64_t n) {
    auto v = state_->HGet(db::HistoryRecordKey(cfg::Address_history_tx, a.B58String()), utils::Uint64ToBytes(n));
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  // Declared before state_, so the store is closed before its directory is removed.
  TempDir dir_{"chain_history"};
  std::unique_ptr<db::leveldb::LevelDB> state_;
};

TEST_F(History, ItemKeysAndNumbers) {
  BalanceHistory h(Over());
  ASSERT_TRUE(h.Add(Item(1, "t0")));
  ASSERT_TRUE(h.Add(Item(1, "t1")));
  // The length is given explicitly, here and below, since a zero byte in a literal would otherwise
  // end the string. The 0 is the fork number of a new history.
  const std::string head = std::string("\x01\x03", 2) + "0_";
  EXPECT_EQ(h.ItemKey(0), head);
  EXPECT_EQ(h.ItemKey(1), head + std::string("\x01", 1));
  EXPECT_EQ(h.ItemKey(256), head + std::string("\x01\x00", 2));
  auto v0 = state_->Get(head);
  ASSERT_TRUE(v0 && *v0);
  auto it0 = ParseHistoryItem(**v0);
  ASSERT_TRUE(it0 && *it0);
  EXPECT_EQ((*it0)->Txid, "t0");
  EXPECT_EQ(*(*it0)->GenerateId, 0);
  EXPECT_FALSE((*it0)->isCustomTx);
  EXPECT_EQ(h.GenerateMaxId(), 2);
  // The stored form: field 1 empty for number 0, then the listed fields.
  HistoryItem rec = Item(7, "ab", {AddressCoin(std::string("\xaa", 1))});
  rec.GenerateId = 1;
  rec.IsIn = true;
  // Each piece is one field, a tag byte and then its contents: 3005 is the Value of 5 and 4007 the
  // Height of 7. Payload is empty and therefore absent.
  EXPECT_EQ(utils::HexEncode(*rec.Proto()), "0a0101" "1001" "1804" "2a01aa" "3005" "3a026162" "4007");
  EXPECT_EQ(*ParseHistoryItem(""), std::nullopt);
  // A lone 0xff is an unfinished varint, so parsing fails, whereas no bytes at all is a valid
  // empty answer.
  EXPECT_FALSE(ParseHistoryItem("\xff"));
}

TEST_F(History, ReadingNewestFirst) {
  BalanceHistory h(Over());
  EXPECT_TRUE(h.Get(std::nullopt, 0).empty());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.Add(Item(1, "t" + std::to_string(i))));
  EXPECT_EQ(Txids(h.GetDesc(0, 3)), (std::vector<std::string>{"t4", "t3", "t2"}));
  // 5 - 4 - 1 starts at item 0, and the walk ends there although three were asked for.
  EXPECT_EQ(Txids(h.GetDesc(4, 3)), (std::vector<std::string>{"t0"}));
  EXPECT_EQ(Txids(h.Get(std::nullopt, 0)), (std::vector<std::string>{"t4", "t3", "t2", "t1", "t0"}));
  EXPECT_EQ(Txids(h.Get(db::BigInt(2), 2)), (std::vector<std::string>{"t2", "t1"}));
  // A missing item uses up its place.
  ASSERT_TRUE(state_->Remove(h.ItemKey(3)));
  // Tries 4, 3 and 2; the gap at 3 is not made up with item 1.
  EXPECT_EQ(Txids(h.GetDesc(0, 3)), (std::vector<std::string>{"t4", "t2"}));
  // A number below the counter rewrites that item; the counter stays.
  HistoryItem again = Item(1, "again");
  again.GenerateId = 1;
  ASSERT_TRUE(h.Add(again));
  EXPECT_EQ(h.GenerateMaxId(), 5);
  EXPECT_EQ(Txids(h.Get(db::BigInt(1), 1)), (std::vector<std::string>{"again"}));
}

TEST_F(History, PerAddressListsShareLetterCase) {
  auto pay = std::make_shared<Tx_Pay>();
  Vin in;
  in.Puk = HPuk(1);
  pay->Vin.push_back(in);
  const AddressCoin a = HAddr(1), b = HAddr(2);
  // The first output returns to the sender and is skipped, and b is paid twice, so the counts
  // expected are 1 and 2.
  for (const auto& to : {a, b, b}) {
    Vout o;
    o.Address = to;
    o.Value = 1;
    pay->Vout.push_back(o);
  }
  pay->BuildHash();
  BalanceHistory h(Over(HistoryLinks{.FindTx = [&](std::string_view id) { return id == pay->Hash ? TxItrPtr(pay) : nullptr; },
                                     .RewardContract = {}}));
  ASSERT_TRUE(h.Add(Item(2, pay->Hash)));
  EXPECT_EQ(h.AccountCount(a.B58String()), 1u);
  EXPECT_EQ(h.AccountCount(b.B58String()), 2u);
  EXPECT_EQ(Entry(a, 1), pay->Hash);
  EXPECT_EQ(Entry(b, 2), pay->Hash);
  // Texts differing only in case share one count.
  std::string upper = b.B58String();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(h.AccountCount(upper), 2u);

  LogCapture log;
  // Add still succeeds: FindTx returns null, addTx fails, and Add only logs that.
  ASSERT_TRUE(h.Add(Item(2, "unknown")));
  EXPECT_EQ(log.Count("add tx err nil txitr"), 1);
  auto noVin = std::make_shared<Tx_Pay>();
  noVin->Hash = "\x01\x02";
  EXPECT_EQ(h.addTx(noVin).error().message(), "vin error0102");
  EXPECT_EQ(h.addTx(nullptr).error(), kErrNilTxitr);
  EXPECT_EQ(h.GenerateMaxId(), 2);  // both still numbered

  // A custom item lists its outputs.
  HistoryItem custom = Item(3, "cust", {a});
  // Takes the branch that never calls FindTx. The unknown item listed nothing, so this is the
  // second entry for a.
  custom.isCustomTx = true;
  ASSERT_TRUE(h.Add(custom));
  EXPECT_EQ(Entry(a, 2), "cust");
}

TEST_F(History, RewardToTheContractIsNotFiled) {
  const AddressCoin contract = HAddr(50);
  BalanceHistory h(Over(HistoryLinks{.FindTx = {}, .RewardContract = [&] { return std::optional<AddressCoin>(contract); }}));
  HistoryItem r = Item(2, "rw", {contract});
  r.Type = cfg::Wallet_tx_type_mining;
  // FindTx is unset, so this flag is what gets the output listed; without it Add would log a nil
  // transaction and the count would stay 0.
  r.isCustomTx = true;
  ASSERT_TRUE(h.Add(r));
  EXPECT_EQ(h.GenerateMaxId(), 0);
  EXPECT_EQ(h.AccountCount(contract.B58String()), 1u);  // listed all the same
}

using HistoryDeathTest = History;

// The package start links the process-wide history to the chain's stores:
// a pay stored in the main store is filed under its sender, and a reward to
// the chain's reward contract is not numbered. In a child process, since the
// history and the contract address are process-wide.
TEST_F(HistoryDeathTest, PackageStartLinksTheChainStores) {
  // The child runs the test binary anew, SetUp included, instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto linked = [&] {
    auto main = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    db::LevelDB = main.get();
    auto pay = std::make_shared<Tx_Pay>();
    Vin in;
    in.Puk = HPuk(7);
    pay->Vin.push_back(in);
    Vout o;
    o.Address = HAddr(8);
    o.Value = 1;
    pay->Vout.push_back(o);
    pay->BuildHash();
    bool ok = main->Set(std::string(cfg::DBKEY_Block_tx) + pay->Hash, *pay->Proto()).has_value();
    evm::precompiled::InitRewardContractToLight(cfg::AddrPreOrDefault());
    InitBalanceHistory();
    BalanceHistory& h = GetBalanceHistory();
    // Operands run left to right, so the item is added before the entries are looked up. Sender
    // and payee each hold it at position 1.
    ok = ok && h.Add(Item(2, pay->Hash)) && Entry(HAddr(7), 1) == pay->Hash && Entry(HAddr(8), 1) == pay->Hash;
    HistoryItem r = Item(2, "rw", {evm::precompiled::RewardContract()});
    r.Type = cfg::Wallet_tx_type_mining;
    r.isCustomTx = true;
    // The pay took number 0; a numbered reward would have raised this to 2.
    ok = ok && h.Add(r) && h.GenerateMaxId() == 1;
    db::LevelDB = nullptr;
    return ok;
  };
  // linked() runs only in the child; its result reaches the parent as the exit code, so a failed
  // step shows as 1.
  EXPECT_EXIT(::utils::testutil::ExitRemovingTempDirs(linked() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(History, SnapshotRoundTrip) {
  BalanceHistory h(Over());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.addAccountTxToDb(HAddr(1), "x"));
  ASSERT_TRUE(h.Add(Item(1, "t0")));
  auto bs = h.SnapshotSerialize();
  ASSERT_TRUE(bs);
  BalanceHistory back;
  ASSERT_TRUE(back.SnapshotDeSerialize(*bs));
  EXPECT_EQ(back.GenerateMaxId(), 1);
  EXPECT_EQ(back.AccountCount(HAddr(1).B58String()), 3u);
  EXPECT_EQ(back.SnapshotName(), "balance_history");
  // A record that does not parse must leave the restored values alone.
  EXPECT_FALSE(back.SnapshotDeSerialize("\xff\xff"));
  EXPECT_EQ(back.GenerateMaxId(), 1);
}

}  // namespace history_test
}  // namespace zelb_chain::mining
