/*
 * Exercises the shared L2 accessors against two real LevelDB stores, opened afresh for each test
 * in a temporary directory. The fixture owns the stores and lends them to the global handles, so
 * the accessors run as they would in a host. The count tests look at the raw record as well as the
 * decoded figure, which pins the stored byte format. The last two tests cover failed reads and
 * concurrent count changes.
 */
#include "zelb_l2/l2_chain/db/db.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/config/config.h"

namespace zelb_l2::l2_chain::db {
namespace {

namespace cfg = config;

class L2Accessors : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::move(*leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*leveldb::LevelDB::Open(dir_.Sub("temp")));
    Database = main_.get();
    LevelTempDB = state_.get();
  }
  // The handles only borrow the stores, so they are cleared before main_ and state_ are destroyed.
  void TearDown() override { Database = LevelTempDB = nullptr; }
  // Shows the stored bytes rather than the decoded number, so an empty record, which means 0, can
  // be told from an absent one.
  std::string Count() { return Database->Find(cfg::EFFECTIVE_contract_count)->value_or("<none>"); }

  utils::testutil::TempDir dir_{"l2db"};
  std::unique_ptr<leveldb::LevelDB> main_, state_;
};

TEST_F(L2Accessors, HighestBlock) {
  EXPECT_EQ(GetHighstBlock(), 0u);
  ASSERT_TRUE(Database->Put(cfg::Block_Highest, std::string("\x05\x00\x00\x00", 4)));
  EXPECT_EQ(GetHighstBlock(), 0u);  // not 8 bytes
  ASSERT_TRUE(Database->Put(cfg::Block_Highest, std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8)));
  EXPECT_EQ(GetHighstBlock(), 5u);
  ASSERT_TRUE(Database->Put(cfg::Block_Highest, *utils::HexDecode("0102030405060708")));
  EXPECT_EQ(GetHighstBlock(), 0x0807060504030201u);
  ASSERT_TRUE(Database->Delete(cfg::Block_Highest));
  EXPECT_EQ(GetHighstBlock(), 0u);
}

TEST_F(L2Accessors, TransactionToBlock) {
  EXPECT_EQ(BuildTxToBlockHash("id"), std::string("\x01\x0b" "id", 4));
  auto none = GetTxToBlockHash("id");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(LevelTempDB->Put(BuildTxToBlockHash("id"), "block"));
  EXPECT_EQ(*GetTxToBlockHash("id"), "block");
  auto bad = GetTxToBlockHash(std::string(1023, 'x'));  // 1025 bytes with the prefix
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), leveldb::errKeySize);
}

TEST_F(L2Accessors, ContractCount) {
  EXPECT_EQ(GetContractCount(), 0);
  ASSERT_TRUE(SetContractCount(0));
  EXPECT_EQ(Count(), "");
  EXPECT_EQ(GetContractCount(), 0);
  ASSERT_TRUE(IncContractCount(300));
  // 300 is 1 * 256 + 44, so the record is 01 2c.
  EXPECT_EQ(Count(), "\x01\x2c");
  ASSERT_TRUE(DecContractCount(1));
  EXPECT_EQ(Count(), "\x01\x2b");
  EXPECT_EQ(GetContractCount(), 299);
  ASSERT_TRUE(SetContractCount(BigInt(1) << 70));
  // Bit 70 is bit 6 of the ninth byte from the right, hence 40 and then eight zero bytes.
  EXPECT_EQ(Count(), std::string("\x40\x00\x00\x00\x00\x00\x00\x00\x00", 9));
}

// Lowering below zero stores an empty value (0), not the magnitude.
TEST_F(L2Accessors, ContractCountNeverNegative) {
  ASSERT_TRUE(DecContractCount(2));
  EXPECT_EQ(Count(), "");
  EXPECT_EQ(GetContractCount(), 0);
  ASSERT_TRUE(IncContractCount(3));
  ASSERT_TRUE(DecContractCount(5));
  EXPECT_EQ(GetContractCount(), 0);
}

// A count that cannot be read is not taken as 0: a change is refused and
// the stored count stays.
TEST_F(L2Accessors, ACountThatCannotBeReadIsNotChanged) {
  ASSERT_TRUE(SetContractCount(300));
  // Commits the pending 300 to the store: the reopened wrapper starts with an empty overlay and
  // would not find it otherwise.
  ASSERT_TRUE(Database->StoreSnap({}));
  utils::testutil::FaultEnv env;
  Database = nullptr;
  // LevelDB locks its directory, so the first store has to be closed before the same path is
  // opened through env.
  main_.reset();
  main_ = std::move(*leveldb::LevelDB::Open(dir_.Sub("data"), {.env = &env}));
  Database = main_.get();
  const struct {
    const char* name;
    std::function<Status()> change;
  } rows[] = {
      {"raise by 1", [] { return IncContractCount(1); }},
      {"lower by 1", [] { return DecContractCount(1); }},
      {"lower by 0", [] { return DecContractCount(0); }},
  };
  // If a failed read counted as 0, these rows would store 1, 0 and 0 in place of 300.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    env.fail_reads = true;
    EXPECT_FALSE(r.change());
    env.fail_reads = false;
    EXPECT_EQ(GetContractCount(), 300);
  }
  // The store reads through env: it is closed before env goes.
  Database = nullptr;
  main_.reset();
}

TEST_F(L2Accessors, CountChangesDoNotOverwriteEachOther) {
  // A start above what the lowering threads can take keeps the clamp at 0
  // out of it: a lowering before any raise would otherwise be lost.
  ASSERT_TRUE(IncContractCount(1000));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // The four even threads add 600 in total and each odd thread's pair of changes cancels out, so
    // a lost update would move the result away from 1600.
    ts.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          (void)IncContractCount(3);
        } else {
          (void)DecContractCount(1);
          (void)IncContractCount(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(GetContractCount(), 1000 + 4 * 50 * 3);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::db
