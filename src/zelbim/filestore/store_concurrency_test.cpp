/*
 * Drives one store from many threads and then a thousand stores from one thread. In the first test
 * writers append records whose subject, body and sequence can be checked against each other, while
 * readers load random sequences until the last writer is done; failures are counted in an atomic
 * and judged after the join. It runs once with flushing in place and once with asynchronous
 * flushing. The second test compares the process's thread ids before and after opening, using and
 * reusing the stores.
 */
#include "zelbim/filestore/store.h"

#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zelbim::filestore {
namespace {

// 8 writers and 8 readers on one store whose caches expire every 10 ms and
// whose blocks roll over often; run under ThreadSanitizer too.
TEST(FileStoreConcurrency, WritersAndReaders) {
  for (bool async : {false, true}) {
    utils::testutil::TempDir tmp("conc");
    FileStoreConfig f;
    f.StoreDir = tmp.path();
    f.BlockSize = 8192;
    f.CacheExpire = std::chrono::milliseconds(10);
    f.AsyncFlush = async;
    StreamConfig c;
    c.Name = "db-global";
    auto opened = FileStore::NewFileStoreWithCreated(f, c, {});
    ASSERT_TRUE(opened.has_value());
    auto s = *opened;
    constexpr int kWriters = 8, kReaders = 8, kPerWriter = 150;
    std::atomic<int> writers_left{kWriters};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          const std::string subj = "log.w" + std::to_string(w);
          // The body's first letter names the writer, so a reader can tell which subject belongs
          // to it. Lengths run from 20 to 69 bytes, and each fourth record, starting with i = 0,
          // carries a header.
          auto r = s->StoreMsg(subj, i % 4 ? "" : "hdr", std::string(20 + i % 50, static_cast<char>('a' + w)));
          if (!r) ++failures;
        }
        --writers_left;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        std::mt19937_64 rng(r);
        StoreMsg sm;
        while (writers_left > 0) {
          const auto last = s->State().LastSeq;
          // An empty store has nothing to pick, and the modulo below would divide by zero. As
          // nothing is removed here, each sequence from 1 to the last one seen must load.
          if (last == 0) continue;
          const std::uint64_t q = 1 + rng() % last;
          auto m = s->LoadMsg(q, &sm);
          // A body starting with 'c' gives 'c' - 'a' = 2 and so "log.w2". The single digit limits
          // this check to ten writers.
          if (!m || m->Seq != q || m->Subj != "log.w" + std::string(1, static_cast<char>('0' + (m->Msg[0] - 'a'))))
            ++failures;
          if (r % 2 == 0) {
            auto l = s->LoadLastMsg("log.w" + std::to_string(r));
            // Not found is a valid answer until writer r has stored its first record.
            if (!l && l.error() != ErrStoreMsgNotFound) ++failures;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << async;
    const auto st = s->State();
    EXPECT_EQ(st.Msgs, static_cast<std::uint64_t>(kWriters * kPerWriter));
    EXPECT_EQ(st.LastSeq, st.Msgs);
    for (std::uint64_t q = 1; q <= st.LastSeq; ++q) ASSERT_TRUE(s->LoadMsg(q).has_value()) << q;
  }
}

namespace concurrency_test {

std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
  return ids;
}

}  // namespace concurrency_test

// The store owns no thread: its caches expire in a sweep on its own calls,
// its timers live on the process's shared timers. So a thousand open stores,
// each written and read, add no thread.
TEST(FileStoreConcurrency, ThousandOpenStoresAddNoThread) {
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  utils::testutil::TempDir tmp("many", base);
  StreamConfig c;
  c.Name = "db-global";
  FileStoreConfig f;
  f.CacheExpire = std::chrono::milliseconds(1);
  f.SubjectStateExpire = std::chrono::milliseconds(1);
  // The process's one timer loop starts with its first store.
  f.StoreDir = tmp.Sub("warm");
  ASSERT_TRUE(FileStore::NewFileStoreWithCreated(f, c, {}).has_value());
  const auto before = concurrency_test::ThreadIds();
  // Keeps all thousand stores open until the second count; a store closed early could hide a
  // thread it had started.
  std::vector<std::shared_ptr<FileStore>> stores;
  stores.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    f.StoreDir = tmp.Sub("db-" + std::to_string(i));
    auto s = FileStore::NewFileStoreWithCreated(f, c, {});
    ASSERT_TRUE(s.has_value()) << i << " " << s.error();
    ASSERT_TRUE((*s)->StoreMsg("log.data", "", "entry " + std::to_string(i)).has_value()) << i;
    ASSERT_EQ((*s)->LoadMsg(1)->Msg, "entry " + std::to_string(i));
    ASSERT_EQ((*s)->LoadLastMsg("log.data")->Seq, 1u);
    stores.push_back(*s);
  }
  // Past the expiry times, so the sweeps have run as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& s : stores) {
    ASSERT_TRUE(s->StoreMsg("log.data", "", "second").has_value());
    ASSERT_EQ(s->LoadNextMsg("log.data", false, 2).seq, 2u);
  }
  const auto after = concurrency_test::ThreadIds();
  std::vector<std::string> added;
  // Compares ids and not just counts, so a new thread shows even if another one ended meanwhile.
  // The sets are sorted, as set_difference requires.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_TRUE(added.empty()) << added.size() << " threads added";
  EXPECT_LE(after.size(), before.size());
}

}  // namespace
}  // namespace zelbim::filestore
