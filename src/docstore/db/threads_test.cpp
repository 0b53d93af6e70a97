// Writers on one document and on different partitions at once: every
// operation finishes (no lock-order deadlock) and the counts come out exact.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "docstore/db/db.h"
#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::db {
namespace {

TEST(DocstoreThreads, WritersReadersAndSchemaOperationsTogether) {
  utils::testutil::TempDir tmp("docstore");
  auto opened = OpenDB(tmp.Sub("db"), docstore::testing::SmallConfig(6, 8, 1 << 16), 4);
  ASSERT_TRUE(opened.has_value());
  DB& db = **opened;
  ASSERT_TRUE(db.Create("c").has_value());
  auto c = db.Use("c");
  ASSERT_TRUE(c->Index({"k"}).has_value());
  auto shared = c->Insert(Object{{"k", 0}, {"n", 0}});
  ASSERT_TRUE(shared.ok());

  constexpr int kThreads = 6, kOps = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // One document, many writers: each increment is one read-modify-write.
        auto st = c->UpdateFunc(shared.id, [](const Object& old) -> utils::Result<Object> {
          Object o = old;
          double n = old.at("n").number()->value + 1;
          o["n"] = Value(n);
          o["k"] = Value(static_cast<int>(n) % 7);
          return o;
        });
        if (!st) ++failures;
        // Own documents spread over every partition.
        auto r = c->Insert(Object{{"k", t}, {"i", i}});
        if (!r.ok()) ++failures;
        if (i % 3 == 0) {
          if (!c->Delete(r.id)) ++failures;
        } else {
          Object grown{{"k", t}, {"i", i}, {"pad", std::string(40, 'x')}};
          if (!c->Update(r.id, &grown)) ++failures;
          kept[t].push_back(r.id);
        }
        if (!c->Read(shared.id)) ++failures;
        if (i % 50 == 0) (void)c->Count();
      }
    });
  }
  // Schema operations in between take the schema lock exclusively.
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      if (!db.Create("other" + std::to_string(i))) ++failures;
      (void)db.AllCols();
      if (!db.Drop("other" + std::to_string(i))) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(c->Read(shared.id)->at("n"), Value(kThreads * kOps));
  size_t want = 1;
  for (const auto& ids : kept) want += ids.size();
  EXPECT_EQ(c->Count(), static_cast<int64_t>(want));
  // Index entries: one per live document, under its current value.
  size_t entries = 0;
  for (int64_t p = 0; p < 4; ++p) entries += c->indexTable(p, "k")->GetPartitionIds(0, 1).size();
  EXPECT_EQ(entries, want);
  int64_t key = IndexKey(Value((kThreads * kOps) % 7));
  auto ids = c->indexTable(PartOf(key, 4), "k")->Get(key, 0);
  EXPECT_NE(std::find(ids.begin(), ids.end(), shared.id), ids.end());
  for (int64_t p = 0; p < 4; ++p) EXPECT_EQ(c->part(p).UpdateLocksHeld(), 0u);
}

}  // namespace
}  // namespace docstore::db
