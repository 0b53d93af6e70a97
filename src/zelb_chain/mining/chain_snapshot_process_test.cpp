// A chain saved by the snapshot registry mid-way, its process killed, and a
// new process that restores it from the stores and imports the blocks that
// follow: every record of both stores, and the participants' records at the
// end, equal the run that was never interrupted. The three runs are
// processes of their own (the balance history and the name table are
// process-wide), all over the same blocks in their wire form.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_history.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/process_runs.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"

namespace zelb_chain::mining {
namespace chain_snapshot_process_test {
namespace {

namespace cfg = zelb_chain::config;
namespace fs = std::filesystem;
using testutil::ChainHarness;
using testutil::ExpectSame;
using testutil::HarnessOptions;
using testutil::ReadDump;
using testutil::ReadList;
using testutil::WriteDump;
using testutil::WriteList;

constexpr int kBlocks = 60;  // imported after the genesis block
constexpr int kSavedAfter = 35;
constexpr char kDirVar[] = "ZELB_CHAIN_SNAPSHOT_PROCESS_DIR";

HarnessOptions Options() { return HarnessOptions{.witnesses = 3, .users = 5, .fill = '\x61'}; }

void Register(const std::shared_ptr<Chain>& chain) {
  snapshot::ResetForTest();
  InitBalanceHistory();
  ASSERT_TRUE(name::Init());
  ASSERT_TRUE(snapshot::Add(std::make_shared<name::NameSnapshot>(chain->Names())));
  ASSERT_TRUE(snapshot::Add(chain));
}

BlockHeadVO Parse(const std::string& wire) {
  auto parsed = ParseBlockHeadVOProto(&wire, true);
  if (!parsed || !*parsed) std::abort();
  return std::move(**parsed);
}

// As the import saves one: under the work-mode lock, at the counted height.
void SaveNow(Chain& chain) {
  WorkModeLock& lock = chain.WorkMode();
  lock.GetLock();
  auto st = snapshot::Save(chain.Stores(), chain.GetCurrentBlock());
  lock.BackLock();
  if (!st) {
    fprintf(stderr, "save failed: %s\n", st.error().message().c_str());
    ::utils::testutil::ExitRemovingTempDirs(3);
  }
}

// The records of the participants now, in registry order: the live state
// beyond the stores.
std::vector<std::string> LiveRecords(Chain& chain) {
  std::vector<std::string> out;
  name::NameSnapshot names(chain.Names());
  WorkModeLock& lock = chain.WorkMode();
  lock.GetLock();
  for (snapshot::SnapshotMgr* p : std::initializer_list<snapshot::SnapshotMgr*>{&chain, &GetBalanceHistory(), &names}) {
    auto rec = p->SnapshotSerialize();
    out.push_back(rec ? *rec : "failed: " + rec.error().message());
  }
  lock.BackLock();
  return out;
}

// The blocks of the runs, built once by a chain of their own.
std::vector<std::string> MakeBlocks() {
  ChainHarness h(Options());
  h.Start();
  for (int i = 0; i < kBlocks; ++i) {
    std::vector<TxItrPtr> txs;
    for (size_t u = 0; u < 3; ++u) {
      const size_t from = (static_cast<size_t>(i) + u) % h.users.size();
      txs.push_back(h.Pay(from, 1000 + i, h.users[(from + 1) % h.users.size()].addr));
    }
    if (!h.ImportNext(txs)) std::abort();
  }
  std::vector<std::string> wire;
  for (const auto& b : h.imported) wire.push_back(*b.Proto());
  return wire;
}

// Imports the blocks from the genesis on; saves after kSavedAfter of them;
// stops there (killed) or goes on to the last.
void RunChain(const fs::path& dir, const std::vector<std::string>& wire, bool killed) {
  ChainHarness h(Options());
  h.UseStores(dir / (killed ? "killed" : "whole"));
  h.Start();
  Register(h.chain);
  for (int i = 0; i < kBlocks; ++i) {
    if (!h.ImportBuilt(Parse(wire[size_t(i)]), nullptr)) ::utils::testutil::ExitRemovingTempDirs(4);
    if (i + 1 == kSavedAfter) {
      SaveNow(*h.chain);
      if (killed) {
        // The harness's own folder is scratch (the stores are under dir).
        ::utils::testutil::LiveTempDirs::Get().RemoveAll();
        kill(getpid(), SIGKILL);
      }
    }
  }
  WriteList(dir / "whole.records", LiveRecords(*h.chain));
  WriteDump(dir / "whole.dump", *h.main_, *h.state_);
  WriteList(dir / "whole.heights",
            {std::to_string(h.chain->GetCurrentBlock()), std::to_string(h.chain->GetHighestBlock())});
  ::utils::testutil::ExitRemovingTempDirs(0);
}

// A new process over the killed run's stores: the participants restore
// from their records, then the blocks above the restored counted height
// are imported (those the chain still holds answer as repeated).
void Restore(const fs::path& dir, const std::vector<std::string>& wire) {
  ChainHarness h(Options());
  h.UseStores(dir / "killed");
  Register(h.chain);
  if (!snapshot::CheckSnapshotHeights(h.Stores())) ::utils::testutil::ExitRemovingTempDirs(5);
  std::vector<std::pair<std::string, snapshot::SnapshotMgr*>> parts = {{"snapshot_chain", h.chain.get()},
                                                                        {"balance_history", &GetBalanceHistory()}};
  name::NameSnapshot names(h.chain->Names());
  parts.emplace_back("name", &names);
  for (auto& [n, p] : parts) {
    auto rec = db::LevelTempDB->Get(std::string(cfg::DBKEY_snapshot) + n);
    if (!rec || !*rec) ::utils::testutil::ExitRemovingTempDirs(6);
    if (!p->SnapshotDeSerialize(**rec)) ::utils::testutil::ExitRemovingTempDirs(7);
  }
  const uint64_t from = h.chain->GetCurrentBlock();
  uint64_t newestGroup = 0;
  for (auto* g = h.chain->WitnessChain->OldestGroup(); g; g = g->NextGroup.get()) newestGroup = g->Height;
  int taken = 0, repeated = 0;
  for (const auto& w : wire) {
    BlockHeadVO b = Parse(w);
    if (b.BH.Height <= from) continue;
    auto st = h.ImportBuilt(b, nullptr);
    if (st) {
      ++taken;
    } else if (st.error() == ERROR_repeat_import_block) {
      ++repeated;
    } else {
      fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(b.BH.Height), st.error().message().c_str());
      ::utils::testutil::ExitRemovingTempDirs(8);
    }
  }
  WriteList(dir / "restored.records", LiveRecords(*h.chain));
  WriteDump(dir / "restored.dump", *h.main_, *h.state_);
  WriteList(dir / "restored.heights",
            {std::to_string(h.chain->GetCurrentBlock()), std::to_string(h.chain->GetHighestBlock()),
             std::to_string(from), std::to_string(taken), std::to_string(repeated), std::to_string(newestGroup)});
  ::utils::testutil::ExitRemovingTempDirs(0);
}

TEST(ChainSnapshotProcessTest, RestoredProcessCountsOnLikeTheUninterruptedRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The children run this body again: they find the folder and the blocks
  // the parent made.
  testutil::ProcessFolder folder(kDirVar, "chain-snapshot-process");
  const fs::path& dir = folder.path();
  if (!fs::exists(dir / "blocks")) WriteList(dir / "blocks", MakeBlocks());
  const std::vector<std::string> wire = ReadList(dir / "blocks");
  ASSERT_EQ(wire.size(), size_t(kBlocks));

  EXPECT_EXIT(RunChain(dir, wire, true), testing::KilledBySignal(SIGKILL), "");
  EXPECT_EXIT(Restore(dir, wire), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RunChain(dir, wire, false), testing::ExitedWithCode(0), "");

  auto whole = ReadDump(dir / "whole.dump");
  auto restored = ReadDump(dir / "restored.dump");
  ASSERT_FALSE(whole.second.empty());
  // The snapshot was taken (the store's keys carry its own prefix) ...
  const std::string saved = std::string(cfg::DBKEY_snapshot) + "snapshot_chain";
  EXPECT_TRUE(std::ranges::any_of(whole.second, [&](const auto& e) { return e.first.ends_with(saved); }));
  // ... the restored process started from the counted height of the save
  // and counted the blocks that follow to where the whole run got.
  const auto wh = ReadList(dir / "whole.heights");
  const auto rh = ReadList(dir / "restored.heights");
  ASSERT_EQ(wh.size(), 2u);
  ASSERT_EQ(rh.size(), 6u);
  EXPECT_EQ(rh[0], wh[0]) << "counted height";
  EXPECT_EQ(rh[1], wh[1]) << "highest height";
  EXPECT_GE(std::stoull(wh[0]), uint64_t(kBlocks) - 2);
  EXPECT_LT(std::stoull(rh[2]), uint64_t(kSavedAfter) + 1) << "restored from";
  EXPECT_GE(std::stoi(rh[3]), kBlocks - kSavedAfter) << "blocks imported after the restore";
  EXPECT_EQ(rh[4], "0") << "the trimmed blocks come in again";
  // The chain's, the balance history's and the name table's records now
  // are equal too: the live state beyond the stores. Only the groups the
  // restore made have their task flag false (restored so), where the whole
  // run set it.
  auto wr = ReadList(dir / "whole.records");
  const auto rr = ReadList(dir / "restored.records");
  ASSERT_EQ(wr.size(), 3u);
  ASSERT_EQ(rr.size(), 3u);
  {
    go_protos::SnapshotChain rec, back;
    ASSERT_TRUE(rec.Unmarshal(wr[0]));
    ASSERT_TRUE(back.Unmarshal(rr[0]));
    ASSERT_TRUE(rec.WitnessChain && back.WitnessChain);
    std::map<uint64_t, bool> restoredTask;
    for (const auto& g : back.WitnessChain->SmallGroup) restoredTask[g.Height] = g.Task;
    int cleared = 0;
    for (auto& g : rec.WitnessChain->SmallGroup) {
      if (g.Height <= std::stoull(rh[5]) && g.Task && !restoredTask[g.Height]) {
        g.Task = false;
        ++cleared;
      }
    }
    EXPECT_GT(cleared, 0);
    wr[0] = rec.Marshal();
  }
  for (size_t i = 0; i < wr.size(); ++i) {
    EXPECT_FALSE(wr[i].starts_with("failed")) << wr[i];
    EXPECT_TRUE(wr[i] == rr[i]) << "participant " << i << ": " << wr[i].size() << " and " << rr[i].size() << " bytes";
  }
  ExpectSame(whole.first, restored.first, "main store");
  ExpectSame(whole.second, restored.second, "state store");
}

}  // namespace
}  // namespace chain_snapshot_process_test
}  // namespace zelb_chain::mining
