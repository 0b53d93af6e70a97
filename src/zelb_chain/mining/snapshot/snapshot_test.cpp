/*
 * Exercises saving and reopening against stores on disk in temporary directories, reached through
 * the process-wide store pointers that the fixture and TwoStores point at their own handles. A
 * test queues changes in the overlays, calls Save, then closes and reopens the stores and runs
 * CheckSnapshotHeights to see what survived. The participant registry, SnapshotStartHeight and the
 * store pointers are shared by the whole process, so setup and teardown reset them. The last test
 * compares raw store contents after a save has been cut at successive file changes.
 */
#include "zelb_chain/mining/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <map>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/snap.h"

namespace zelb_chain::mining::snapshot {
namespace {

namespace cfg = zelb_chain::config;
using utils::testutil::TempDir;

// Serialises to a record derived from its name, so a test can tell whose record was stored; with
// fail set it returns an error instead, which makes the whole Save fail.
class Participant : public SnapshotMgr {
 public:
  Participant(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  Status SnapshotDeSerialize(const std::string&) override { return {}; }
  std::string SnapshotName() const override { return name_; }
  Result<std::string> SnapshotSerialize() override {
    if (fail_) return utils::Fail("serialise failed");
    return "rec:" + name_;
  }

 private:
  std::string name_;
  bool fail_;
};

// Gives a test two open stores in a fresh directory and an empty registry. Participants added by
// one test would otherwise be serialised by the saves of the next.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    SnapshotStartHeight = 0;
    Open();
  }
  void TearDown() override {
    ResetForTest();
    // Later tests of the process save snapshots too.
    SnapshotStartHeight = 0;
    // The fixture's stores are destroyed after TearDown, so the globals are cleared first and
    // never point at a destroyed store. RegistryNoStore also depends on finding them null.
    db::LevelDB = db::LevelTempDB = nullptr;
  }
  // Closes both stores before opening the same directories again, since a LevelDB directory admits
  // one open handle at a time. Tests call it mid-way to read back what was stored.
  void Open() {
    db::LevelDB = db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
  }
  // Writes the height record into the state store alone, going round Save and its interval rules;
  // the main store keeps whatever height it had.
  void SetHeight(uint64_t h) {
    ASSERT_TRUE(state_->StoreSnap({{std::string(cfg::DBKEY_snapshot_height), utils::Uint64ToBytes(h)}},
                                  db::leveldb::Emptying::AfterSuccess));
  }
  // Declared ahead of the stores so that it is destroyed after them: the directory outlives the
  // open handles.
  TempDir dir_{"chain_snapshot"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
};

// Uses no fixture, so no store is open. Save and CheckSnapshotHeights return an error for that,
// while Height has no way to report one and yields 0.
TEST(RegistryNoStore, SaveAndHeightCheckRefuse) {
  ASSERT_EQ(db::LevelDB, nullptr);
  EXPECT_EQ(Save(db::ProcessStores(), 1000).error(), db::kErrStoreNotOpen);
  EXPECT_EQ(CheckSnapshotHeights(db::ProcessStores()).error(), db::kErrStoreNotOpen);
  EXPECT_EQ(Height(db::ProcessStores()), 0u);
}

// Row by row: 601 after 600 saves because 600 is not above the minimum interval, while 1500 after
// 1000 is too close and 1613 is far enough. For 900 after 1000 the unsigned difference wraps to a
// huge number, so the interval rule lets it through and the final height comparison stops it. With
// a start of 5000 the first height saved is 5180, which is 5000 + 3 * 60.
TEST_F(Registry, Intervals) {
  struct Case {
    uint64_t last;   // 0: a new store
    uint64_t start;  // SnapshotStartHeight
    uint64_t height;
    bool saves;
  } cases[] = {
      {0, 0, 0, false},        {0, 0, 1, true},         {600, 0, 601, true},    {1000, 0, 1500, false},
      {1000, 0, 1613, true},   {1000, 0, 1000, false},  {1000, 0, 900, false},  {0, 5000, 5179, false},
      {0, 5000, 5180, true},
  };
  for (const auto& c : cases) {
    Open();
    // The rows share the same store directories, so the height saved by the previous row has to go
    // before this one; otherwise last = 0 would not mean a new store.
    ASSERT_TRUE(state_->Del({std::string(cfg::DBKEY_snapshot_height)}));
    ASSERT_TRUE(state_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    if (c.last) SetHeight(c.last);
    SnapshotStartHeight = c.start;
    // A skipped save also returns success, so the status alone cannot tell the cases apart and the
    // height is checked next.
    ASSERT_TRUE(Save(db::ProcessStores(), c.height));
    EXPECT_EQ(Height(db::ProcessStores()), c.saves ? c.height : c.last) << c.last << " " << c.start << " " << c.height;
  }
}

// A record is present here, so the zero comes from decoding fewer than 8 bytes, not from the
// missing-record branch. It is read from the overlay, as nothing has been stored yet.
TEST_F(Registry, ShortHeightRecordReadsZero) {
  ASSERT_TRUE(state_->Set(cfg::DBKEY_snapshot_height, "\x05\x00\x00\x00"));
  EXPECT_EQ(Height(db::ProcessStores()), 0u);
}

TEST_F(Registry, SaveWritesBothStoresAndEmptiesThem) {
  ASSERT_TRUE(Add(std::make_shared<Participant>("name")));
  // The rejected duplicate is one that fails to serialise: had it replaced the first participant,
  // the Save below would fail.
  EXPECT_EQ(Add(std::make_shared<Participant>("name", true)).error(), kErrNameExists);
  ASSERT_TRUE(state_->Set("balance", "1"));
  ASSERT_TRUE(main_->Set(std::string(cfg::BlockHeight) + "7", "hash7"));
  rive2duraz::engine::testing::LogCapture logs;
  ASSERT_TRUE(Save(db::ProcessStores(), 7));
  EXPECT_EQ(logs.Count(">>>>>> Snapshot[保存] 快照成功,高度:7"), 1);
  // The text stops before the duration, which differs from run to run.
  EXPECT_EQ(logs.Count(">>>>>> Snapshot[诊断] Seq:1, 内存快照+增量快照合并+清空增量快照耗时:"), 1);
  EXPECT_TRUE(state_->GetSnap().GetKeys().empty());
  EXPECT_TRUE(main_->GetSnap().GetKeys().empty());
  // Reopening makes the checks below read from the stores' files, not from the overlays.
  Open();
  EXPECT_EQ(Height(db::ProcessStores()), 7u);
  EXPECT_EQ(**state_->Get("balance"), "1");
  EXPECT_EQ(**state_->Get(std::string(cfg::DBKEY_snapshot) + "name"), "rec:name");
  EXPECT_EQ(**main_->Get(std::string(cfg::BlockHeight) + "7"), "hash7");
  EXPECT_TRUE(CheckSnapshotHeights(db::ProcessStores()));
}

// Participants are serialised before either store is written, so an error there returns with both
// overlays intact, one pending key in each, and the height still 0.
TEST_F(Registry, FailingParticipantWritesNothing) {
  ASSERT_TRUE(Add(std::make_shared<Participant>("bad", true)));
  ASSERT_TRUE(state_->Set("balance", "1"));
  ASSERT_TRUE(main_->Set("head", "h"));
  auto st = Save(db::ProcessStores(), 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "serialise failed");
  EXPECT_EQ(Height(db::ProcessStores()), 0u);
  EXPECT_EQ(state_->GetSnap().GetKeys().size(), 1u);
  EXPECT_EQ(main_->GetSnap().GetKeys().size(), 1u);
}

// No main batch record exists in the state store, so there is nothing to finish and the plain
// comparison decides: 10 in main against 3 in state is refused.
TEST_F(Registry, TornSaveRefusesTheReopen) {
  SetHeight(3);
  // The main store's half of a save at 10 reached the disk, the state's did not.
  ASSERT_TRUE(main_->StoreSnap({{std::string(cfg::DBKEY_snapshot_height), utils::Uint64ToBytes(10)}},
                               db::leveldb::Emptying::AfterSuccess));
  Open();
  auto st = CheckSnapshotHeights(db::ProcessStores());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrHeightMismatch);
  EXPECT_EQ(st.error().message(), "snapshot height mismatch");
}

// No row leaves a main batch record, so only the two heights count. A main store behind (3 against
// 5) or without a height (0 against 5) opens; 10 against 3 does not.
TEST_F(Registry, StoresOfTheOlderOrderOpenUnlessTheMainStoreIsAhead) {
  struct Case {
    uint64_t main, state;  // 0: no height record
    bool opens;
  } cases[] = {{0, 0, true}, {0, 5, true}, {5, 5, true}, {3, 5, true}, {10, 3, false}};
  for (const auto& c : cases) {
    Open();
    ASSERT_TRUE(main_->Del({std::string(cfg::DBKEY_snapshot_height)}));
    ASSERT_TRUE(state_->Del({std::string(cfg::DBKEY_snapshot_height)}));
    for (auto [store, h] : {std::pair{main_.get(), c.main}, std::pair{state_.get(), c.state}}) {
      if (h) ASSERT_TRUE(store->Set(cfg::DBKEY_snapshot_height, utils::Uint64ToBytes(h)));
      ASSERT_TRUE(store->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    }
    Open();
    auto st = CheckSnapshotHeights(db::ProcessStores());
    EXPECT_EQ(st.has_value(), c.opens) << c.main << " " << c.state;
    if (!c.opens) EXPECT_EQ(st.error(), kErrHeightMismatch);
  }
}

using Records = std::map<std::string, std::string>;

// What the store itself holds, the overlay left out.
Records StoreRecords(db::leveldb::LevelDB& s) {
  Records out;
  auto it = s.NewIterator();
  for (bool ok = it.First(); ok && it.Valid(); ok = it.Next()) out.emplace(it.Key(), it.Value());
  return out;
}

// Stores with a snapshot at 3 and, pending in both overlays, what a save at
// 7 writes: changed, new and removed records of each store.
struct TwoStores {
  // Save at 3 and later at 7 both pass the interval rule, because a last height of 0 or 3 is not
  // above the minimum interval. The checks are EXPECT since gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  explicit TwoStores(const std::string& dir, utils::testutil::FaultEnv* mainEnv = nullptr,
                     utils::testutil::FaultEnv* stateEnv = nullptr)
      : dir_(dir) {
    Open(mainEnv, stateEnv);
    EXPECT_TRUE(state_->Set("balance a", "1"));
    EXPECT_TRUE(state_->Set("balance b", "1"));
    EXPECT_TRUE(main_->Set(std::string(cfg::BlockHeight) + "3", "hash3"));
    EXPECT_TRUE(main_->Set("marker", ""));
    EXPECT_TRUE(Save(db::ProcessStores(), 3));
    EXPECT_TRUE(state_->Set("balance a", "2"));
    EXPECT_TRUE(state_->Remove("balance b"));
    EXPECT_TRUE(state_->Set("balance c", "5"));
    EXPECT_TRUE(main_->Set(std::string(cfg::BlockHeight) + "7", "hash7"));
    EXPECT_TRUE(main_->Remove("marker"));
  }
  ~TwoStores() { db::LevelDB = db::LevelTempDB = nullptr; }
  // Called without arguments it reopens the same directories with no fault environment, as a
  // restart after the cut would.
  void Open(utils::testutil::FaultEnv* mainEnv = nullptr, utils::testutil::FaultEnv* stateEnv = nullptr) {
    db::LevelDB = db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_ + "/data", {.env = mainEnv}));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_ + "/temp", {.env = stateEnv}));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
  }
  // Main store first, state store second; the main batch record is therefore looked for in the
  // second.
  std::pair<Records, Records> Held() { return {StoreRecords(*main_), StoreRecords(*state_)}; }

  std::string dir_;
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
};

// A save cut at each change it makes to either store's files (each log
// record is a header and a payload, so some cuts tear a record), the
// change failing before it takes effect or taking effect and failing
// still: reopened, the stores hold exactly what they held before the save
// or exactly what a whole save leaves, and no main batch record.
TEST_F(Registry, ASaveCutAtAnyWriteReopensBeforeOrAfterIt) {
  ASSERT_TRUE(Add(std::make_shared<Participant>("name")));
  using Fault = utils::testutil::FaultEnv::Fault;
  std::pair<Records, Records> before, after;
  {
    TwoStores whole(dir_.Sub("whole"));
    before = whole.Held();
    ASSERT_TRUE(Save(db::ProcessStores(), 7));
    after = whole.Held();
  }
  // If the two states were equal, the "before or after" check in the loop would prove nothing.
  ASSERT_NE(before, after);
  // The iterator returns keys as the store holds them, so the name needs the same encoding; the
  // bare name would never be found and the checks would pass regardless.
  const std::string batchKey = db::leveldb::EncodeKVKey(cfg::DBKEY_snapshot_main_batch);
  EXPECT_FALSE(after.second.contains(batchKey));
  int tried = 0, struck = 0, old = 0;
  for (bool onState : {true, false}) {
    for (int n = 0; n < 8; ++n) {
      for (Fault fault : {Fault::FailBefore, Fault::FailAfter}) {
        SCOPED_TRACE(std::string(onState ? "state" : "main") + " change " + std::to_string(n) +
                     (fault == Fault::FailBefore ? " fails" : " is made and fails"));
        // Declared before the stores that use them, so they are destroyed after those stores.
        utils::testutil::FaultEnv mainEnv, stateEnv;
        // Each of the 2 * 8 * 2 = 32 runs gets its own directory, cut0 to cut31.
        TwoStores s(dir_.Sub("cut" + std::to_string(tried++)), &mainEnv, &stateEnv);
        // Confirms that setup stored exactly the reference state at 3; the changes meant for 7 are
        // still in the overlays, which Held leaves out.
        ASSERT_EQ(s.Held(), before);
        (onState ? stateEnv : mainEnv).FaultAt(n, fault);
        const bool saved = Save(db::ProcessStores(), 7).has_value();
        const bool hit = (onState ? stateEnv : mainEnv).Struck();
        // When n lies past the last change the save makes, the fault never strikes and the save
        // must succeed. A struck save reports failure even if its commit point was passed.
        EXPECT_EQ(saved, !hit);
        struck += hit;
        s.Open();
        // Finishes a save whose state batch was committed: it writes the main batch if main is
        // still at 3, or just drops the record if main is already at 7.
        ASSERT_TRUE(CheckSnapshotHeights(db::ProcessStores()));
        const auto held = s.Held();
        EXPECT_TRUE(held == before || held == after);
        old += held == before;
        EXPECT_FALSE(held.second.contains(batchKey));
        // Reopened once more, nothing changes.
        s.Open();
        ASSERT_TRUE(CheckSnapshotHeights(db::ProcessStores()));
        EXPECT_EQ(s.Held(), held);
        if (held == before) {
          EXPECT_EQ(Height(db::ProcessStores()), 3u);
        } else {
          EXPECT_EQ(Height(db::ProcessStores()), 7u);
        }
      }
    }
  }
  // The state store's record of the save is its commit point: cut before
  // or within it the stores are as before; every cut after it finishes.
  EXPECT_GE(struck, 8);
  EXPECT_EQ(old, 3);  // its header failing or torn, and its payload failing
}

}  // namespace
}  // namespace zelb_chain::mining::snapshot
