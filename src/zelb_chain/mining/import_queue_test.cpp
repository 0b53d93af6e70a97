#include "zelb_chain/mining/import_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"

namespace zelb_chain::mining {
namespace import_queue_test {
namespace {

using rive2duraz::engine::testing::Eventually;
using Offered = ImportQueue::Offered;

// A block of height h with the hash of its head.
BlockHeadVO Block(uint64_t h) {
  BlockHeadVO b;
  b.BH.Height = h;
  b.BH.GroupHeight = h;
  b.BH.Time = 1'700'000'000 + static_cast<int64_t>(h);
  b.BH.BuildBlockHash();
  return b;
}

// The queue over a fake store; imports wait at a gate while it is held and
// are recorded by height, in the order they ran.
struct World {
  explicit World(ImportQueue::Options o = {}, bool held = false) {
    if (!held) gate.Set();
    o.Stored = [this](const std::string& hash) {
      std::lock_guard lock(mu);
      return stored.contains(hash);
    };
    o.Import = [this](BlockHeadVO b) {
      entered.fetch_add(1);
      gate.Wait();
      if (b.BH.Height == failing) throw std::runtime_error("import failed");
      std::lock_guard lock(mu);
      imported.push_back(b.BH.Height);
    };
    q = std::make_unique<ImportQueue>(std::move(o));
  }
  void Store(const BlockHeadVO& b) {
    std::lock_guard lock(mu);
    stored.insert(b.BH.Hash);
  }
  std::vector<uint64_t> Imported() {
    std::lock_guard lock(mu);
    return imported;
  }
  // Waits until the drain is inside the n-th import.
  bool Entered(int n) {
    return Eventually([&] { return entered.load() >= n; });
  }
  bool Idle() {
    return Eventually([&] { return q->Pending() == 0; });
  }

  utils::Latch gate;
  std::atomic<int> entered{0};
  uint64_t failing = 0;
  std::mutex mu;
  std::set<std::string> stored;     // guarded by mu
  std::vector<uint64_t> imported;   // guarded by mu
  std::unique_ptr<ImportQueue> q;
};

TEST(ImportQueue, ImportsInArrivalOrderWhoeverSentAndPastAFailedImport) {
  World w({}, true);
  w.failing = 3;
  const char* from[] = {"a", "b", "c"};
  for (uint64_t h = 1; h <= 10; ++h) EXPECT_EQ(w.q->Offer(from[h % 3], Block(h)), Offered::kQueued) << h;
  w.gate.Set();
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(w.Imported(), (std::vector<uint64_t>{1, 2, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(ImportQueue, DropsWhatIsStoredQueuedImportingOrForged) {
  World w({}, true);
  EXPECT_EQ(w.q->Offer("a", Block(1)), Offered::kQueued);
  ASSERT_TRUE(w.Entered(1));
  BlockHeadVO stored = Block(3);
  w.Store(stored);
  BlockHeadVO forged = Block(4);
  forged.BH.Time += 1;  // its carried hash is block 4's, its content another
  BlockHeadVO unnamed = Block(5);
  unnamed.BH.Hash.clear();
  BlockHeadVO storedWhileQueued = Block(6);
  struct Case {
    const char* what;
    std::string from;
    BlockHeadVO block;
    Offered want;
  } cases[] = {
      {"the block being imported, from another", "b", Block(1), Offered::kQueuedAlready},
      {"a new block", "a", Block(2), Offered::kQueued},
      {"a queued block, from another", "b", Block(2), Offered::kQueuedAlready},
      {"a stored block", "a", stored, Offered::kStored},
      {"a changed head under its old hash", "a", forged, Offered::kForged},
      {"a head that carries no hash", "b", unnamed, Offered::kQueued},
      {"the same head with its hash", "a", Block(5), Offered::kQueuedAlready},
      {"a block stored while it waits", "b", storedWhileQueued, Offered::kQueued},
  };
  for (auto& c : cases) EXPECT_EQ(w.q->Offer(c.from, c.block), c.want) << c.what;
  w.Store(storedWhileQueued);
  w.gate.Set();
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(w.Imported(), (std::vector<uint64_t>{1, 2, 5}));
  // Once imported a block is the store's to judge; this one's store holds
  // nothing of it.
  EXPECT_EQ(w.q->Offer("a", Block(1)), Offered::kQueued);
}

TEST(ImportQueue, BoundsEachNeighbourAndAllOfThem) {
  World w({.Capacity = 6, .PerNeighbour = 3}, true);
  EXPECT_EQ(w.q->Offer("a", Block(1)), Offered::kQueued);
  ASSERT_TRUE(w.Entered(1));
  struct Case {
    std::string from;
    uint64_t height;
    Offered want;
  } cases[] = {
      // The block being imported still counts for its neighbour.
      {"a", 2, Offered::kQueued},       {"a", 3, Offered::kQueued},       {"a", 4, Offered::kNeighbourFull},
      {"b", 5, Offered::kQueued},       {"b", 6, Offered::kQueued},       {"b", 7, Offered::kQueued},
      {"b", 8, Offered::kNeighbourFull}, {"c", 9, Offered::kQueued},       {"c", 10, Offered::kFull},
      {"", 11, Offered::kFull},
  };
  for (const auto& c : cases) EXPECT_EQ(w.q->Offer(c.from, Block(c.height)), c.want) << c.from << " " << c.height;
  EXPECT_EQ(w.q->Pending(), 7u);
  w.gate.Set();
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(w.Imported(), (std::vector<uint64_t>{1, 2, 3, 5, 6, 7, 9}));
  // Each share comes back as its blocks are imported.
  EXPECT_EQ(w.q->Offer("a", Block(4)), Offered::kQueued);
  EXPECT_EQ(w.q->Offer("b", Block(8)), Offered::kQueued);
}

TEST(ImportQueue, CloseWaitsForTheImportUnderWayAndStartsNoOther) {
  World w({}, true);
  for (uint64_t h = 1; h <= 3; ++h) EXPECT_EQ(w.q->Offer("a", Block(h)), Offered::kQueued);
  ASSERT_TRUE(w.Entered(1));
  std::atomic<bool> closed{false};
  std::vector<uint64_t> importedAtClose;
  std::thread closer([&] {
    w.q->Close();
    importedAtClose = w.Imported();
    closed.store(true);
  });
  // Refusing once closing has begun.
  ASSERT_TRUE(Eventually([&] { return w.q->Offer("b", Block(9)) == Offered::kClosed; }));
  EXPECT_FALSE(closed.load());
  w.gate.Set();
  closer.join();
  EXPECT_EQ(importedAtClose, (std::vector<uint64_t>{1}));
  EXPECT_EQ(w.Imported(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(w.q->Offer("a", Block(4)), Offered::kClosed);
  w.q->Close();  // a second close returns at once
}

}  // namespace
}  // namespace import_queue_test
}  // namespace zelb_chain::mining
