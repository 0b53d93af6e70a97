#include "zelb_chain/mining/name/name.h"

#include <gtest/gtest.h>

#include <chrono>

#include "keystore/adapter/crypto/address_coin.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"

namespace zelb_chain::mining::name {
namespace name_test {
namespace {

namespace cfg = zelb_chain::config;
using utils::testutil::TempDir;

AddressCoin Addr(char c) {
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, c));
}

Nameinfo Sample(std::string n, uint64_t height) {
  Nameinfo r;
  r.Name = std::move(n);
  r.Owner = Addr('\x01');
  r.Txid = std::string(40, '\x02');
  r.NetIds = {std::string(20, '\x03'), std::string(20, '\x04')};
  r.AddrCoins = {Addr('\x05')};
  r.Height = height;
  r.NameOfValidity = 9;
  r.Deposit = 1234;
  r.IsMultName = true;
  return r;
}

class NameRegistry : public ::testing::Test {
 public:
  void SetUp() override {
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    s_ = {.state = state_.get()};
    ASSERT_TRUE(Init());
  }
  void TearDown() override { state_.reset(); }
  TempDir dir_{"chain_names"};
  std::shared_ptr<NameTable> table_ = std::make_shared<NameTable>();
  std::unique_ptr<db::leveldb::LevelDB> state_;
  db::Stores s_;
};

TEST_F(NameRegistry, RecordRoundTripAndEncoding) {
  Nameinfo r = Sample("alice", 7);
  auto bs = r.Proto();
  ASSERT_TRUE(bs);
  auto back = ParseNameinfo(*bs);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Field numbers as the record names them: 1 name, 8 owner, 9 the flag.
  Nameinfo small;
  small.Name = "ab";
  small.IsMultName = true;
  small.Deposit = 5;
  EXPECT_EQ(*small.Proto(), std::string("\x0a\x02" "ab" "\x38\x05" "\x48\x01", 8));
  EXPECT_FALSE(ParseNameinfo(std::string("\x0a\x05" "ab", 4)));
}

TEST_F(NameRegistry, FindNameToNetReadsTheStoreOnly) {
  EXPECT_FALSE(FindNameToNet(s_, "never"));
  auto key = [](std::string_view n) { return std::string(cfg::Name) + std::string(n); };
  ASSERT_TRUE(state_->Set(key("empty"), ""));
  EXPECT_FALSE(FindNameToNet(s_, "empty"));
  ASSERT_TRUE(state_->Set(key("junk"), std::string("\x0a\x09", 2)));
  EXPECT_FALSE(FindNameToNet(s_, "junk"));
  Nameinfo r = Sample("bob", 3);
  ASSERT_TRUE(state_->Set(key("bob"), *r.Proto()));
  auto got = FindNameToNet(s_, "bob");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r);
  // The table is not asked.
  table_->Add(Sample("carol", 1));
  EXPECT_FALSE(FindNameToNet(s_, "carol"));
  // No store: none.
  s_ = {};
  EXPECT_FALSE(FindNameToNet(s_, "bob"));
}

TEST_F(NameRegistry, ValidityFromTheBlockTime) {
  EXPECT_EQ(NameOfValidity(), 31'536'000u);
  Nameinfo r = Sample("dave", 100);
  r.NameOfValidity = 1;  // the record's own field plays no part
  struct Case {
    uint64_t height;
    bool over;
  } cases[] = {{0, false}, {100, false}, {31'536'099, false}, {31'536'100, true}, {40'000'000, true}};
  for (const auto& c : cases) EXPECT_EQ(r.CheckIsOvertime(c.height), c.over) << c.height;

  const auto saved = cfg::Settings().Mining_block_time;
  cfg::SettingsForTests().Mining_block_time = std::chrono::seconds(3);
  ASSERT_TRUE(Init());
  EXPECT_EQ(NameOfValidity(), 10'512'000u);
  cfg::SettingsForTests().Mining_block_time = std::chrono::nanoseconds(0);
  auto st = Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrZeroBlockTime);
  EXPECT_EQ(NameOfValidity(), 10'512'000u);  // a refused start changes nothing
  cfg::SettingsForTests().Mining_block_time = saved;
  ASSERT_TRUE(Init());
}

TEST_F(NameRegistry, SnapshotRoundTripIntoATableThatHoldsOne) {
  NameSnapshot snap(table_);
  EXPECT_EQ(snap.SnapshotName(), "name");
  auto empty = snap.SnapshotSerialize();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");  // a RepeatedBytes without elements

  Nameinfo a = Sample("a", 1), b = Sample("b", 2);
  table_->Add(a);
  table_->Add(b);
  auto bs = snap.SnapshotSerialize();
  ASSERT_TRUE(bs);
  go_protos::RepeatedBytes rec;
  ASSERT_TRUE(rec.Unmarshal(*bs));
  EXPECT_EQ(rec.Bss.size(), 2u);

  table_->Clear();
  Nameinfo oldB = Sample("b", 99);
  oldB.Deposit = 1;
  Nameinfo c = Sample("c", 3);
  table_->Add(oldB);
  table_->Add(c);
  ASSERT_TRUE(snap.SnapshotDeSerialize(*bs));
  EXPECT_EQ(table_->All().size(), 3u);
  EXPECT_EQ(*table_->Get("a"), a);
  EXPECT_EQ(*table_->Get("b"), b);  // replaced
  EXPECT_EQ(*table_->Get("c"), c);  // kept

  // Empty input changes nothing; a bad element stops with the ones before it added.
  ASSERT_TRUE(snap.SnapshotDeSerialize(""));
  EXPECT_EQ(table_->All().size(), 3u);
  table_->Clear();
  go_protos::RepeatedBytes bad;
  bad.Bss = {*Sample("x", 1).Proto(), std::string("\x0a\x09", 2), *Sample("y", 1).Proto()};
  EXPECT_FALSE(snap.SnapshotDeSerialize(bad.Marshal()));
  EXPECT_TRUE(table_->Get("x"));
  EXPECT_FALSE(table_->Get("y"));
  EXPECT_FALSE(snap.SnapshotDeSerialize(std::string("\x0a\x09", 2)));
}

}  // namespace
}  // namespace name_test
}  // namespace zelb_chain::mining::name
