/*
 * Runs the upload pipeline on real files, over a document store made for the test and the
 * process-wide push queue, and checks the shards on disk, the hashes and the stored records
 * against fixed values. The usual path is a job from `Job()`, a `SyncUpload()` call, then
 * `Stored()` for the record and `Shards()` for the files. The fixture swaps process globals: the
 * IV text, the table key and the engine database. Tests that use it therefore cannot share a
 * process at the same time. Two plain tests cover the shard arithmetic and the stop signals, and
 * need no store.
 */
#include "zelbstorage/filecenter/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#if defined(__has_include)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "docstore/testing/helpers.h"
#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "utils/testing/temp_dir.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/docdb/secret.h"
#include "zelbstorage/filecenter/reed_solomon.h"
#include "zelbstorage/filecenter/testing/test_files.h"
#include "zelbstorage/global/app_state.h"

namespace zelbstorage::filecenter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using utils::testutil::ReadAll;

// cipher_vectors.py's vector text, which reed_solomon_vectors.py uses too.
const std::string kIvText = "T3stVect0rTextForTheChunkCipherOnly012345678";

// Gives 0 when the path cannot be read, which matches neither 0700 nor 0600, so a missing file
// fails the mode checks. The mask drops the file type bits that stat puts in the same field.
mode_t Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Waits up to 30 s for id on the push queue, dropping other tasks' ids.
bool Pushed(const std::string& id) {
  // `Get` blocks without a time limit of its own, so a second thread asks it to stop after 3000
  // sleeps of 10 ms. Returning early destroys `limit` first, which stops and joins that thread
  // before `stop` goes away, at a cost of about one sleep.
  std::stop_source stop;
  std::jthread limit([&](std::stop_token t) {
    for (int i = 0; i < 3000 && !t.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  for (;;) {
    // The queue belongs to the process, so ids left by earlier uploads can come out first. An id
    // taken here is gone: a second wait for the same task would run to the limit.
    auto v = global::AsyncPushFileChan().Get(stop.get_token());
    if (!v) return false;
    if (*v == id) return true;
  }
}

// The pipeline over the real upload table on a document store of its own,
// sealed under a test table key.
class Upload : public ::testing::Test {
 protected:
  // The IV text is saved because other code in the process may have set it. The table key is not
  // saved: `TearDown` leaves it unset whatever it was before.
  void SetUp() override {
    savedIv_ = config::ChunkIvText;
    config::ChunkIvText = kIvText;
    docdb::SetTableKey(KeyOf(0x5a));
    OpenStore();
  }
  void TearDown() override {
    CloseStore();
    docdb::SetTableKey(std::nullopt);
    config::ChunkIvText = savedIv_;
  }
  static docdb::TableKey KeyOf(uint8_t fill) {
    docdb::TableKey k;
    k.fill(fill);
    return k;
  }
  std::string StoreDir() const { return dir_.Sub("store"); }
  // Opens the same directory each time, so a second call after `CloseStore()` finds the earlier
  // records. The fixture keeps its own reference in `db_`, which lets a test detach the database
  // from the tables and hand it back. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void OpenStore() {
    auto d = docstore::db::OpenDB(StoreDir(), docstore::testing::SmallConfig(), 3);
    ASSERT_TRUE(d) << d.error();
    db_ = std::shared_ptr<docstore::db::DB>(std::move(*d));
    docdb::SetEngineDB(db_);
  }
  // The tables lose the database before it is closed, so no later table call can reach a closed
  // one. `db_` is null when opening failed, hence the test before `Close`.
  void CloseStore() {
    docdb::SetEngineDB(nullptr);
    if (db_) EXPECT_TRUE(db_->Close());
    db_.reset();
  }
  // `Uploadprocess` serves both as the handle of the table and as one of its rows; this gives a
  // fresh handle with the table initialized. If making it fails, the test is marked failed and an
  // empty handle comes back.
  static docdb::Uploadprocess Table() {
    auto t = docdb::NewUploadprocess();
    EXPECT_TRUE(t) << t.error();
    if (!t) return {};
    EXPECT_TRUE(t->Init());
    return std::move(*t);
  }
  // The stored record of a task, none without one.
  static std::optional<Uploadprocess> Stored(const std::string& taskId) {
    // A failed lookup also returns none, but marks the test as failed. Use it only where the read
    // itself should work; a record that cannot be unsealed has to be checked through `FileService`
    // instead.
    auto found = Table().FindByHash(taskId);
    EXPECT_TRUE(found) << found.error();
    return found ? std::move(*found) : std::nullopt;
  }
  static void Put(const Uploadprocess& r) { ASSERT_TRUE(Table().InsertOrUpdate(r)); }
  static int64_t Rows() { return Table().Count(); }

  // Only the path is built here. The directory does not exist until the pipeline makes it, and
  // several tests rely on that to show that nothing was written.
  std::string Root() const { return dir_.Sub("upload"); }
  // The name comes from the size, so equal sizes give the same path and the same bytes:
  // `RealFile(1)` is always "in1.bin", the name the record checks expect.
  std::string RealFile(uint64_t size) {
    std::string p = dir_.Sub("in" + std::to_string(size) + ".bin");
    EXPECT_TRUE(testing::WriteAt(p, testing::Content(size), 0));
    return p;
  }
  // `TaskId` stays empty, so the pipeline makes one unless the test sets it. `uploadRoot` is moved
  // into the temporary directory, since its default lies under the working directory. The other
  // values differ from the defaults, so a field that is not carried into the record shows up.
  FileUpload Job(const std::string& path, std::string password = "") {
    FileUpload f;
    f.Path = path;
    f.Password = std::move(password);
    f.uploadRoot = Root();
    f.FileSource = 2;
    f.Platform = 3;
    f.UploadDir = "/backup";
    f.UserData = "backup";
    return f;
  }
  std::vector<std::string> Shards(const std::string& task, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(ReadAll(ShardPath(Root(), task, i)));
    return out;
  }

  utils::testutil::TempDir dir_{"upload"};
  std::shared_ptr<docstore::db::DB> db_;
  std::string savedIv_;
};

TEST(ShardPlanRule, Sizes) {
  struct Case {
    uint64_t size;
    int d, p;
    uint64_t shard;
  };
  // Parity is an integer division: 10485761 bytes need 2 data shards, 2 * 2 / 3 = 1 parity shard,
  // and shards of ceil(10485761 / 2) = 5242881 bytes. The last row is the largest size allowed:
  // 154 * 10485760 bytes, with 308 / 3 = 102 parity shards, makes exactly 256.
  const Case cases[] = {
      {1, 1, 0, 1},
      {10485760, 1, 0, 10485760},
      {10485761, 2, 1, 5242881},
      {31457280, 3, 2, 10485760},
      {1614807040, 154, 102, 10485760},
  };
  for (const auto& c : cases) {
    auto p = PlanShards(c.size);
    ASSERT_TRUE(p) << c.size;
    EXPECT_EQ(p->dataShards, c.d) << c.size;
    EXPECT_EQ(p->parityShards, c.p) << c.size;
    EXPECT_EQ(p->shardSize, c.shard) << c.size;
  }
  // One byte more needs 155 data shards and 310 / 3 = 103 parity shards, 258 in all, which is over
  // the limit of 256.
  EXPECT_EQ(PlanShards(1614807041).error(), kErrMaxShardNum);
  EXPECT_EQ(PlanShards(0).error(), kErrInvalidUploadFile);
}

// Real files through the whole pipeline, without a password: the shard
// table, the stored shards' modes, the parity's first and last 64 KiB
// against reed_solomon_vectors.py, and a rebuild of every file from every
// choice of D shards.
TEST_F(Upload, ShardTableParityAndRebuild) {
  // `shard` counts over data and parity together, so with 3 data shards the parity shards are 3
  // and 4. `first` and `last` are hex digests of the two ends of that shard, not its bytes.
  struct Edge {
    int shard;
    std::string first, last;
  };
  struct Case {
    uint64_t size;
    int d, p;
    uint64_t shard;
    std::vector<Edge> edges;
  };
  const Case cases[] = {
      {1, 1, 0, 1, {}},
      {10485760, 1, 0, 10485760, {}},
      {10485761, 2, 1, 5242881,
       {{2, "564dfffac33b00f10d7851641b2bfb12531da54141e06d9b4cbd764c249a7f08",
         "6380be4e46049d71d06299b2b81a5e807080ffba12d767fa62021de27b08ed6e"}}},
      {31457280, 3, 2, 10485760,
       {{3, "f28f4b6559cc6fd485f2da373a1f7eb56702685ad5a5eae1ec37f7cc6fec6dcb",
         "0a394def95548ddfb8e1fb14de9c988ebd0bf4d017e35784662b17eb6cb43721"},
        {4, "d63414711fbf7eb06e01f39fba201edcbd974381e118f61b1bb159458105156e",
         "447f0dc9c3921e8c4a2c444246d7b3f869d9fc770aa98aec9ae6d775fdfc20dd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FileUpload job = Job(RealFile(c.size));
    auto r = job.SyncUpload();
    ASSERT_TRUE(r.err) << r.err.error();
    EXPECT_EQ(r.size, c.size);
    EXPECT_TRUE(job.filePassword.empty());
    auto found = Stored(r.taskId);
    ASSERT_TRUE(found);
    const Uploadprocess& rec = *found;
    EXPECT_EQ(rec.DataShards, c.d);
    EXPECT_EQ(rec.ParityShards, c.p);
    EXPECT_EQ(rec.ChunkNum, c.d + c.p);
    ASSERT_EQ(rec.Chunks.size(), static_cast<size_t>(c.d + c.p));

    const int n = c.d + c.p;
    EXPECT_EQ(Mode(Root()), 0700u);
    EXPECT_EQ(Mode(ShardDir(Root(), r.taskId)), 0700u);
    auto shards = Shards(r.taskId, n);
    // Shards are numbered from 0, so a file with number n would be one too many.
    EXPECT_FALSE(fs::exists(ShardPath(Root(), r.taskId, n)));
    const std::string content = testing::Content(c.size);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(Mode(ShardPath(Root(), r.taskId, i)), 0600u) << i;
      ASSERT_EQ(shards[i].size(), c.shard) << i;
      EXPECT_EQ(rec.Chunks[i].No, static_cast<uint64_t>(i));
      EXPECT_EQ(rec.Chunks[i].Size, c.shard);
      EXPECT_EQ(rec.Chunks[i].Hash, keystore::adapter::base58::Encode(utils::Hash_SHA3_256(shards[i])));
      if (i < c.d) {
        // Data shards are plain cuts of the file, and the last one is filled up with zeros. For
        // 10485761 bytes, shard 1 starts at offset 5242881, gets the remaining 5242880 bytes and
        // one zero.
        std::string want = content.substr(i * c.shard, c.shard);
        want.resize(c.shard, '\0');
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of up to 10 MiB.
        EXPECT_TRUE(shards[i] == want) << "data shard " << i;
      }
    }
    for (const auto& e : c.edges) {
      EXPECT_EQ(testing::Sha3Hex(shards[e.shard].substr(0, kStripeSize)), e.first) << e.shard;
      EXPECT_EQ(testing::Sha3Hex(shards[e.shard].substr(c.shard - kStripeSize)), e.last) << e.shard;
    }

    auto rs = FileReedSolomon::New(c.d, c.p);
    ASSERT_TRUE(rs);
    std::vector<std::string> got = shards;
    std::vector<uint8_t*> ptr(n);
    // The pointers go straight into the strings of `got`, so those must not be resized while `ptr`
    // is in use.
    for (int i = 0; i < n; ++i) ptr[i] = reinterpret_cast<uint8_t*>(got[i].data());
    // A plain bool array, because `std::vector<bool>` packs its bits and cannot back a span of
    // bool.
    std::unique_ptr<bool[]> present(new bool[n]);
    // Each mask with exactly D bits set is one choice of surviving shards: for 3 + 2 shards that
    // is 10 of the 32 masks. It includes the choice where all data shards survive and only parity
    // is rebuilt.
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      if (__builtin_popcount(mask) != c.d) continue;
      for (int i = 0; i < n; ++i) {
        present[i] = (mask >> i) & 1;
        // Lost shards are zeroed, so a rebuild that left them untouched would be noticed. The
        // comparison after each round proves `got` whole again, and the next round starts from
        // that.
        if (!present[i]) std::fill(got[i].begin(), got[i].end(), '\0');
      }
      ASSERT_TRUE(rs->Reconstruct(c.shard, ptr, std::span<const bool>(present.get(), n)));
      for (int i = 0; i < n; ++i) {
        if (!present[i]) ASSERT_TRUE(got[i] == shards[i]) << "mask " << mask << " shard " << i;
      }
    }
  }
}

// reed_solomon_vectors.py: the 10485761-byte file's shard and file hashes,
// plain and under the chunk key of its last piece.
TEST_F(Upload, HashesKeysAndTaskIds) {
  const std::string in = RealFile(10485761);
  FileUpload plainJob = Job(in);
  auto plain = plainJob.SyncUpload();
  ASSERT_TRUE(plain.err) << plain.err.error();
  EXPECT_EQ(plain.fileHash, "HjJCJoADexC3323BDdUQYFy5sq4uAMUrQ8SYHFezskqG");
  auto prec = *Stored(plain.taskId);
  const std::vector<std::string> plainHashes = {"4BpXAKFgpcjCeFZ8JTWSqPyfgTPUDfUQcAkASZEZecAD",
                                                "FdXriTXJ8df7UeT1hP2pZBMcZpN4dfcERmMAdW5sC1BD",
                                                "BrtiNjXr3NRuESCbF3f2gAmpJx2fGjCALwoWiL4h41CT"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(prec.Chunks[i].Hash, plainHashes[i]) << i;
  EXPECT_TRUE(prec.Password.empty());
  auto plainShards = Shards(plain.taskId, 3);

  const std::vector<std::string> keyedHashes = {"2L2tU6FYpaJD3UyEx2fsRDpSqaccns4rj5ng4K24N46M",
                                                "8Zeb9AFT3Av1RnaszABwJHMeV1wJ3n9LDSysARGGPEEG",
                                                "6jvQ5TGgw1SDcJwhk516fgZ5iT5mNiWnY7th7cPBTdxp"};
  std::set<std::string> ids{plain.taskId};
  // Both passwords must give the same chunk key, the same shard hashes and the same file hash,
  // because the key comes from the file's content. The password itself only goes into the record,
  // as `UPassword`, while `Password` there holds the chunk key.
  for (const char* pw : {"first password", "second"}) {
    SCOPED_TRACE(pw);
    FileUpload job = Job(in, pw);
    auto r = job.SyncUpload();
    ASSERT_TRUE(r.err) << r.err.error();
    // Uploading the same file again must still give a new task id, or two jobs would share a shard
    // directory.
    EXPECT_TRUE(ids.insert(r.taskId).second);
    EXPECT_EQ(utils::HexEncode(job.filePassword), "9a856b2d9b91718f8a3879da9e750550");
    EXPECT_EQ(r.fileHash, "BAcEEjKUzhrkfDmBKvcLYsxhLAqNLmY18BRN8hH7zYPZ");
    auto rec = *Stored(r.taskId);
    EXPECT_EQ(rec.Password, job.filePassword);
    EXPECT_EQ(rec.UPassword, pw);
    auto stored = Shards(r.taskId, 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rec.Chunks[i].Hash, keyedHashes[i]) << i;
      // Padding fills the last cipher block of 16 bytes: 5242881 is one byte past a multiple of
      // 16, so 15 bytes are added, giving 5242896.
      EXPECT_EQ(rec.Chunks[i].Size, 5242896u) << i;
      EXPECT_EQ(Mode(ShardPath(Root(), r.taskId, i)), 0600u) << i;
      auto back = comm::Decrypt(job.filePassword, stored[i]);
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == plainShards[i]) << i;
    }
  }

  // One byte with a password: one stored shard of one cipher block.
  FileUpload one = Job(RealFile(1), "pw");
  auto r = one.SyncUpload();
  ASSERT_TRUE(r.err) << r.err.error();
  // A file of one byte is its own last piece, so the key is the first 16 bytes of the hash of the
  // whole content.
  EXPECT_EQ(one.filePassword, comm::HashSHA1(testing::Content(1)).substr(0, 16));
  auto rec = *Stored(r.taskId);
  ASSERT_EQ(rec.Chunks.size(), 1u);
  EXPECT_EQ(rec.Chunks[0].Size, 16u);
  EXPECT_EQ(fs::file_size(ShardPath(Root(), r.taskId, 0)), 16u);
}

TEST_F(Upload, ThumbnailEncryptedOnlyWhenKeyedAndValidBase64) {
  const std::string in = RealFile(1);
  const std::string thumb = protort::Base64("tiny picture");
  // A thumbnail that is not valid Base64 does not fail the upload; it is stored as given. The same
  // holds for an empty one, and for a valid one when there is no password.
  struct Case {
    std::string password, thumbnail;
    bool encrypted;
  };
  const Case cases[] = {
      {"pw", thumb, true},
      {"pw", "not base64!", false},
      {"", thumb, false},
      {"pw", "", false},
  };
  for (const auto& c : cases) {
    FileUpload job = Job(in, c.password);
    job.Thumbnail = c.thumbnail;
    auto r = job.SyncUpload();
    ASSERT_TRUE(r.err) << r.err.error();
    auto rec = *Stored(r.taskId);
    if (c.encrypted) {
      // An encrypted thumbnail is decoded from Base64, encrypted under the chunk key and encoded
      // again, so checking it takes the same steps backwards. A failed decryption becomes an empty
      // string, which fails the comparison.
      auto raw = protort::FromBase64(rec.Thumbnail);
      ASSERT_TRUE(raw);
      EXPECT_EQ(comm::Decrypt(job.filePassword, *raw).value_or(""), "tiny picture");
    } else {
      EXPECT_EQ(rec.Thumbnail, c.thumbnail);
    }
  }
}

// Allocations of at least 1 MiB by the one armed thread, through the
// sanitizers' allocation hooks: bytes live now and their peak. The hooks
// themselves allocate nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELB_ALLOCATION_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Clang answers through `__has_feature`, GCC through these macros. If both hold, the second
// definition is identical to the first, which the preprocessor allows.
#define ZELB_ALLOCATION_HOOKS 1
#endif

namespace large_allocations {

// Smaller allocations are ignored, so the peak reflects buffers of shard size and not the many
// small strings around them.
constexpr size_t kLarge = 1 << 20;
struct Slot {
  const volatile void* p;
  size_t n;
};
// The hooks run on every thread that allocates. With thread-local state, other threads see their
// own unarmed flag and leave these numbers alone.
thread_local bool armed = false;
thread_local size_t live = 0, peak = 0;
thread_local Slot slots[32];

// Takes the first free slot for the block, so that `OnFree`, which is given only the address, can
// find the size again.
void OnMalloc(const volatile void* p, size_t n) {
  if (!armed || n < kLarge) return;
  for (auto& s : slots) {
    if (s.p == nullptr) {
      s = {p, n};
      live += n;
      peak = std::max(peak, live);
      return;
    }
  }
  // No later allocation can lower this, since the peak is only ever raised by `std::max`. The
  // test's upper bound then fails.
  peak = SIZE_MAX;  // more than the slots hold: surely too many
}

// Blocks without a slot, either small or made before arming, are passed over, so `live` cannot
// drop below zero. A null pointer matches an empty slot and takes off 0 bytes.
void OnFree(const volatile void* p) {
  if (!armed) return;
  for (auto& s : slots) {
    if (s.p == p) {
      live -= s.n;
      s = {nullptr, 0};
      return;
    }
  }
}

// Counts on this thread from its making to its end.
struct Scope {
  // The hooks are installed once for the process and stay in place; from then on only `armed`
  // decides whether they count. It is set last, after the counters and slots of an earlier scope
  // are cleared.
  Scope() {
#ifdef ZELB_ALLOCATION_HOOKS
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    (void)installed;
#endif
    live = peak = 0;
    for (auto& s : slots) s = {nullptr, 0};
    armed = true;
  }
  ~Scope() { armed = false; }
};

}  // namespace large_allocations

// A password's encryption holds each shard once: one buffer of the shard and
// its padding block, however many shards there are.
TEST_F(Upload, EncryptionHoldsOneShard) {
#ifndef ZELB_ALLOCATION_HOOKS
  GTEST_SKIP() << "counts allocations through the sanitizers' hooks";
#endif
  // ceil(20971525 / 10485760) = 3 data shards and 2 * 3 / 3 = 2 parity shards, each of 6990509
  // bytes.
  const std::string in = RealFile(2 * 10485760 + 5);  // three data shards and two parity shards
  // The unencrypted run stays outside the counted block. Its shards give the expected plaintext
  // for the comparison at the end.
  auto plain = EncodeStream(in, Root(), "plain", "");
  ASSERT_TRUE(plain) << plain.error();
  const std::string key = comm::HashSHA1("one shard").substr(0, 16);
  size_t peak = 0;
  utils::Result<ShardPlan> plan = utils::Fail("not run");
  {
    // The scope covers only the keyed call, and the peak is copied out before the checks below
    // read whole shards into memory.
    large_allocations::Scope count;
    plan = EncodeStream(in, Root(), "keyed", key);
    peak = large_allocations::peak;
  }
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->dataShards + plan->parityShards, 5);
  // The lower bound shows that the hooks really counted: had they not been installed, the peak
  // would be 0. The upper bound is well below two shards of 6990509 bytes, so a second shard held
  // at the same time would break it.
  EXPECT_GE(peak, plan->shardSize);
  EXPECT_LE(peak, plan->shardSize + comm::kCipherGrowthMax + 1);  // and the text's terminator
  for (int i = 0; i < 5; ++i) {
    auto stored = ReadAll(ShardPath(Root(), "keyed", i));
    auto want = comm::Encrypt(key, ReadAll(ShardPath(Root(), "plain", i)));
    ASSERT_TRUE(want);
    EXPECT_TRUE(stored == *want) << i;
  }
}

// 154 + 102 shards on a sparse file whose data shards hold 64 KiB at each
// end; one byte more is refused before any directory exists.
TEST_F(Upload, SparseLimits) {
  const std::string in = dir_.Sub("sparse.bin");
  const uint64_t shard = 10485760;
  // Only the two 64 KiB ends of each data shard are written, about 19 MiB in all; the rest are
  // holes that read as zeros. The last tail ends at 154 * 10485760 = 1614807040, the file's full
  // size.
  for (int i = 0; i < 154; ++i) {
    ASSERT_TRUE(testing::WriteAt(in, testing::Shake128(fmt::format("h67 sparse head {}", i), kStripeSize), i * shard));
    ASSERT_TRUE(testing::WriteAt(in, testing::Shake128(fmt::format("h67 sparse tail {}", i), kStripeSize),
                                 (i + 1) * shard - kStripeSize));
  }
  ASSERT_TRUE(testing::SetSize(in, 1614807040));
  auto plan = EncodeStream(in, Root(), "sparse", "");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->dataShards, 154);
  EXPECT_EQ(plan->parityShards, 102);
  std::string edges;
  for (int i = 0; i < 256; ++i) {
    std::string p = ShardPath(Root(), "sparse", i);
    ASSERT_EQ(fs::file_size(p), shard) << i;
    // The sizes of all 256 shards are checked, but only the 102 parity shards are read. Their ends
    // are joined in shard order into one digest, which catches a wrong byte but does not tell
    // which shard holds it.
    if (i < 154) continue;
    int fd = ::open(p.c_str(), O_RDONLY);
    std::string a(kStripeSize, '\0'), b(kStripeSize, '\0');
    ASSERT_EQ(::pread(fd, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    ASSERT_EQ(::pread(fd, b.data(), b.size(), shard - kStripeSize), static_cast<ssize_t>(b.size()));
    ::close(fd);
    edges += a + b;
  }
  EXPECT_EQ(testing::Sha3Hex(edges), "dd1ab4f2269fc278996104c3848e77240ee281cbd98e1a4730f90aff57742a59");

  // The first stripe comes back from the last 154 shards: every parity
  // shard stands in for a lost data shard.
  {
    // Reed-Solomon works on each byte position separately, so the first 64 KiB of every shard can
    // be rebuilt without the rest of the shard. `want` holds the true bytes, while lost shards
    // stay zero in `stripe`.
    std::vector<std::string> stripe(256, std::string(kStripeSize, '\0')), want(256);
    std::vector<uint8_t*> ptr(256);
    std::unique_ptr<bool[]> present(new bool[256]);
    for (int i = 0; i < 256; ++i) {
      int fd = ::open(ShardPath(Root(), "sparse", i).c_str(), O_RDONLY);
      want[i].resize(kStripeSize);
      ASSERT_EQ(::pread(fd, want[i].data(), kStripeSize, 0), static_cast<ssize_t>(kStripeSize));
      ::close(fd);
      // Shards 0 to 101 are lost: 102 data shards, as many as there are parity shards and so the
      // most that can be recovered. The survivors are the 52 data shards 102 to 153 and all 102
      // parity shards.
      present[i] = i >= 102;
      if (present[i]) stripe[i] = want[i];
      ptr[i] = reinterpret_cast<uint8_t*>(stripe[i].data());
    }
    auto rs = FileReedSolomon::New(154, 102);
    ASSERT_TRUE(rs->Reconstruct(kStripeSize, ptr, std::span<const bool>(present.get(), 256)));
    for (int i = 0; i < 102; ++i) ASSERT_TRUE(stripe[i] == want[i]) << i;
  }
  // The 256 shards of 10 MiB take 2.5 GiB, so they go before the test continues.
  fs::remove_all(ShardDir(Root(), "sparse"));

  ASSERT_TRUE(testing::SetSize(in, 1614807041));
  FileUpload job = Job(in);
  job.TaskId = "too-big";
  auto r = job.SyncUpload();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), kErrMaxShardNum);
  // A failed upload still reports its task id, while the hash and the size keep their empty
  // defaults.
  EXPECT_EQ(r.taskId, "too-big");
  EXPECT_TRUE(r.fileHash.empty());
  EXPECT_EQ(r.size, 0u);
  EXPECT_FALSE(fs::exists(ShardDir(Root(), "too-big")));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(Upload, FailuresBeforeShards) {
  const std::string empty = dir_.Sub("empty.bin");
  ASSERT_TRUE(testing::SetSize(empty, 0));
  FileUpload job = Job(empty, "pw");
  auto r = job.SyncUpload();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), kErrInvalidUploadFile);
  // The id is made even for a job that fails at once, so the caller can name the failed task.
  EXPECT_FALSE(r.taskId.empty());
  EXPECT_FALSE(fs::exists(Root()));

  FileUpload missing = Job(dir_.Sub("nothing"));
  EXPECT_FALSE(missing.SyncUpload().err);
  EXPECT_FALSE(fs::exists(Root()));
  EXPECT_EQ(Rows(), 0);

  // Backslashes are path separators.
  std::string in = RealFile(1);
  std::string back = in;
  std::replace(back.begin(), back.end(), '/', '\\');
  FileUpload win = Job(back);
  auto w = win.SyncUpload();
  EXPECT_TRUE(w.err) << w.err.error();
  // The job's own `Path` is rewritten, not just a copy, and the name and extension are taken from
  // the rewritten path.
  EXPECT_EQ(win.Path, in);
  EXPECT_EQ(win.name, "in1.bin");
  EXPECT_EQ(win.ext, ".bin");

  // A failure while the shards are made removes the task's directory.
  config::ChunkIvText.clear();
  // With the IV text cleared, encryption fails only after the directory has been made. The cleanup
  // takes the task's own directory and leaves the root, which other tasks share. `TearDown` puts
  // the text back.
  FileUpload keyed = Job(in, "pw");
  auto k = keyed.SyncUpload();
  ASSERT_FALSE(k.err);
  EXPECT_EQ(k.err.error(), comm::kErrChunkIvUnset);
  EXPECT_TRUE(fs::exists(Root()));
  EXPECT_FALSE(fs::exists(ShardDir(Root(), k.taskId)));
  EXPECT_FALSE(Stored(k.taskId));
}

// The store failing under the pipeline: no database, no table key for the
// secrets, a record sealed under another key.
TEST_F(Upload, FailingStore) {
  const std::string in = RealFile(1);
  FileService svc{Root()};

  // Only the tables lose the database here. `db_` keeps it open, so the same one can be handed
  // back further down.
  docdb::SetEngineDB(nullptr);
  FileUpload none = Job(in, "pw");
  none.TaskId = "no-store";
  auto n = none.SyncUpload();
  ASSERT_FALSE(n.err);
  EXPECT_EQ(n.err.error(), kErrConnectionNotInit);
  EXPECT_EQ(n.taskId, "no-store");
  EXPECT_TRUE(n.fileHash.empty());
  EXPECT_EQ(n.size, 0u);
  // No root directory means the missing database was noticed before any shard was written.
  EXPECT_FALSE(fs::exists(Root()));
  EXPECT_EQ(svc.GetUploadProgress("no-store").error(), kErrConnectionNotInit);
  EXPECT_EQ(svc.DelProcess("no-store").error(), kErrConnectionNotInit);
  docdb::SetEngineDB(db_);

  // Without the table key a password cannot be stored: the upload fails
  // and leaves no shards; without a password nothing needs sealing.
  docdb::SetTableKey(std::nullopt);
  FileUpload keyless = Job(in, "pw");
  auto kl = keyless.SyncUpload();
  ASSERT_FALSE(kl.err);
  EXPECT_EQ(kl.err.error(), docdb::kErrTableKeyNotSet);
  EXPECT_FALSE(Stored(kl.taskId));
  EXPECT_FALSE(fs::exists(ShardDir(Root(), kl.taskId)));
  FileUpload plain = Job(in);
  auto pl = plain.SyncUpload();
  ASSERT_TRUE(pl.err) << pl.err.error();
  EXPECT_TRUE(Stored(pl.taskId));

  // A record sealed under one key does not open under another: every
  // operation fails and the record and its shards stay.
  docdb::SetTableKey(KeyOf(1));
  FileUpload sealed = Job(in, "pw");
  auto sr = sealed.SyncUpload();
  ASSERT_TRUE(sr.err) << sr.err.error();
  docdb::SetTableKey(KeyOf(2));
  EXPECT_EQ(svc.GetUploadProgress(sr.taskId).error(), docdb::kErrSecretDamaged);
  FileUpload again = Job(in, "pw");
  // Reusing the id makes the upload meet the existing record. Since that record cannot be opened,
  // the upload must fail rather than write over it.
  again.TaskId = sr.taskId;
  auto a = again.SyncUpload();
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.err.error(), docdb::kErrSecretDamaged);
  EXPECT_TRUE(a.fileHash.empty());
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(svc.DelProcess(sr.taskId).error(), docdb::kErrSecretDamaged);
  EXPECT_TRUE(fs::exists(ShardPath(Root(), sr.taskId, 0)));
  // With the first key back, the record opens again, so the failed calls have left it intact.
  docdb::SetTableKey(KeyOf(1));
  auto back = svc.GetUploadProgress(sr.taskId);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->FileHash, sr.fileHash);
}

// After keyed uploads the store's files hold neither the user's password
// nor the chunk key, in the clear or in Base64; the record opens again
// after the store is reopened.
TEST_F(Upload, SecretsSealedInTheStore) {
  const std::string password = "USER-PASSWORD-h67b-7c1e";
  struct Kept {
    std::string taskId, chunkKey;
  };
  std::vector<Kept> kept;
  // The two sizes have different content and therefore different chunk keys, and cover both a
  // single shard and several.
  for (uint64_t size : {uint64_t{1}, uint64_t{10485761}}) {
    FileUpload job = Job(RealFile(size), password);
    auto r = job.SyncUpload();
    ASSERT_TRUE(r.err) << r.err.error();
    ASSERT_EQ(job.filePassword.size(), 16u);
    kept.push_back({r.taskId, job.filePassword});
  }
  // The database is closed before its files are read, so the scan does not run alongside its
  // writes.
  CloseStore();
  std::vector<std::string> secrets{password, protort::Base64(password)};
  for (const auto& k : kept) {
    secrets.push_back(k.chunkKey);
    secrets.push_back(protort::Base64(k.chunkKey));
    secrets.push_back(utils::HexEncode(k.chunkKey));
  }
  // The scan looks where the records are: some file holds each task id.
  std::set<std::string> seen;
  for (const auto& f : fs::recursive_directory_iterator(StoreDir())) {
    if (!f.is_regular_file()) continue;
    const std::string bytes = ReadAll(f.path());
    for (const auto& secret : secrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << f.path();
    for (const auto& k : kept) {
      if (bytes.find(k.taskId) != std::string::npos) seen.insert(k.taskId);
    }
  }
  // Without this check the scan would also pass on an empty directory, or on files that store the
  // records in a form a byte search cannot read.
  EXPECT_EQ(seen.size(), kept.size());

  OpenStore();
  for (const auto& k : kept) {
    auto rec = Stored(k.taskId);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Password, k.chunkKey);
    EXPECT_EQ(rec->UPassword, password);
  }
}

// First uses of a fresh store at once: every upload finds or makes the
// table, none fails on a table another one just made.
TEST_F(Upload, ConcurrentFirstUploads) {
  const std::string in = RealFile(1);
  constexpr int kJobs = 6;
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<SyncUploadResult> results(kJobs);
  {
    // Leaving this block joins every thread, which must happen before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kJobs; ++i) {
      threads.emplace_back([&, i] {
        FileUpload job = Job(in, i % 2 ? "pw" : "");
        results[i] = job.SyncUpload();
      });
    }
  }
  std::set<std::string> ids;
  for (const auto& r : results) {
    ASSERT_TRUE(r.err) << r.err.error();
    ids.insert(r.taskId);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(Rows(), kJobs);
}

TEST_F(Upload, RecordFieldsAndPushQueue) {
  FileUpload job = Job(RealFile(1));
  job.Thumbnail = "thumb";
  job.IsCompress = 1;
  auto before = std::chrono::system_clock::now();
  auto r = job.SyncUpload();
  ASSERT_TRUE(r.err) << r.err.error();
  EXPECT_TRUE(Pushed(r.taskId));
  auto rec = *Stored(r.taskId);
  EXPECT_EQ(rec.Hash, r.taskId);
  EXPECT_EQ(keystore::adapter::base58::Decode(r.taskId).size(), 32u);
  EXPECT_EQ(rec.Status, ModelUploadProcessWaiting);
  EXPECT_EQ(rec.Process, 0);
  EXPECT_EQ(rec.Err, 0);
  EXPECT_EQ(rec.FileHash, r.fileHash);
  EXPECT_EQ(keystore::adapter::base58::Decode(rec.FileHash), job.hash);
  EXPECT_EQ(rec.Name, "in1.bin");
  // The start time is cut down to whole seconds, as in the record. A start at 100.7 s becomes 100,
  // so a record made within the same second still passes.
  EXPECT_GE(rec.Time, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(rec.Path, job.Path);
  EXPECT_EQ(rec.Size, 1u);
  EXPECT_EQ(rec.Thumbnail, "thumb");
  EXPECT_EQ(rec.IsCompress, 1);
  EXPECT_EQ(rec.UploadDir, "/backup");
  EXPECT_EQ(rec.FileSource, 2);
  EXPECT_EQ(rec.Platform, 3);
  EXPECT_EQ(rec.UserData, "backup");
  EXPECT_EQ(rec.DataShards, 1);
  EXPECT_EQ(rec.ParityShards, 0);
  EXPECT_EQ(rec.ChunkNum, 1);

  // Waiting and uploading records come back unchanged, without new shards;
  // others are prepared again in place.
  for (int64_t state : {ModelUploadProcessWaiting, ModelUploadProcessUploading, ModelUploadProcessFail}) {
    Uploadprocess kept;
    kept.Hash = "task-" + std::to_string(state);
    kept.Status = state;
    // Neither this text nor the size 77 can come from the one-byte file, so finding them in the
    // result proves that it was taken from the record.
    kept.FileHash = "kept hash";
    kept.Size = 77;
    Put(kept);
    FileUpload again = Job(job.Path);
    again.TaskId = kept.Hash;
    auto a = again.SyncUpload();
    ASSERT_TRUE(a.err) << a.err.error();
    EXPECT_EQ(a.taskId, kept.Hash);
    auto now = *Stored(kept.Hash);
    if (state == ModelUploadProcessFail) {
      // The failed task is uploaded again from the same file without a password, so its hash must
      // equal that of the first job.
      EXPECT_EQ(a.fileHash, r.fileHash);
      EXPECT_EQ(now.Status, ModelUploadProcessWaiting);
      EXPECT_TRUE(fs::exists(ShardPath(Root(), kept.Hash, 0)));
    } else {
      EXPECT_EQ(a.fileHash, "kept hash");
      EXPECT_EQ(a.size, 77u);
      EXPECT_TRUE(now.SameRecord(kept));
      EXPECT_FALSE(fs::exists(ShardDir(Root(), kept.Hash)));
    }
  }
}

TEST_F(Upload, ProgressAndDeletion) {
  FileService svc{Root()};
  EXPECT_EQ(svc.GetUploadProgress("nobody").error(), kErrNotFound);
  // Deleting an unknown task succeeds, although reading its progress reports that it was not
  // found.
  EXPECT_TRUE(svc.DelProcess("nobody"));

  FileUpload job = Job(RealFile(1));
  job.IsCompress = 1;
  auto r = job.SyncUpload();
  ASSERT_TRUE(r.err);
  auto p = svc.GetUploadProgress(r.taskId);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->Hash, r.taskId);
  EXPECT_EQ(p->Name, "in1.bin");
  EXPECT_EQ(p->FileHash, r.fileHash);
  EXPECT_EQ(p->Size, 1u);
  EXPECT_EQ(p->Status, 0);
  EXPECT_GT(p->Time, 0);
  // The values differ from one another, so two swapped fields would show in the text. The "<" in
  // the name must come out escaped.
  UploadProgress shown{"t", "n<", 5, 1, 2, "fh", 7, 8, 0.5, 9, 3};
  EXPECT_EQ(JSON(shown),
            R"({"hash":"t","name":"n\u003c","size":5,"status":1,"platform":2,"file_hash":"fh","time":7,)"
            R"("end_time":8,"process":0.5,"speed":9,"error":3})");

  // Waiting: the record and its shards go at once, the staged copy too.
  ASSERT_TRUE(testing::WriteAt(Root() + "/in1.bin", "staged", 0));
  ASSERT_TRUE(svc.DelProcess(r.taskId));
  EXPECT_EQ(svc.GetUploadProgress(r.taskId).error(), kErrNotFound);
  EXPECT_FALSE(fs::exists(ShardDir(Root(), r.taskId)));
  EXPECT_FALSE(fs::exists(Root() + "/in1.bin"));

  // Uploading: the push is told to stop, then the shards go.
  FileUpload job2 = Job(job.Path);
  auto r2 = job2.SyncUpload();
  ASSERT_TRUE(r2.err);
  auto rec = *Stored(r2.taskId);
  // No push runs here; writing this status by hand and filing a stop queue imitates one.
  rec.Status = ModelUploadProcessUploading;
  rec.IsCompress = 1;
  rec.Path = "..";  // names no staged copy
  Put(rec);
  auto stop = std::make_shared<utils::BoundedQueue<std::monostate>>(1);
  // The cache entry must hold exactly a `StopUploadChan`; an entry of another type does not count
  // as a stop queue.
  global::AppCache().Set(StopUploadKey(r2.taskId), StopUploadChan(stop));
  ASSERT_TRUE(svc.DelProcess(r2.taskId));
  EXPECT_TRUE(stop->TryPop());
  EXPECT_FALSE(Stored(r2.taskId));
  // The shards of a running push may be removed a little later, so this check waits, while the
  // record must be gone as soon as the call returns.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(ShardDir(Root(), r2.taskId)); }));
  // The path ".." taken as a staged copy would point at the root's parent, so the root still being
  // there shows that nothing was deleted through it.
  EXPECT_TRUE(fs::exists(Root()));
  global::AppCache().Remove(StopUploadKey(r2.taskId));
}

TEST(StopUpload, Rows) {
  auto& cache = global::AppCache();
  EXPECT_FALSE(WriteStopUploadToChan("none"));

  cache.Set(StopUploadKey("wrong"), std::string("not a queue"));
  EXPECT_FALSE(WriteStopUploadToChan("wrong"));

  // With room for one signal, the second call below finds the queue full. One pop then succeeds
  // and the next finds nothing.
  auto q = std::make_shared<utils::BoundedQueue<std::monostate>>(1);
  cache.Set(StopUploadKey("live"), StopUploadChan(q));
  EXPECT_TRUE(WriteStopUploadToChan("live"));
  EXPECT_TRUE(WriteStopUploadToChan("live"));  // full: dropped, still found
  EXPECT_TRUE(q->TryPop());
  EXPECT_FALSE(q->TryPop());

  // The test still holds the queue, so it is the expired entry alone that makes the call return
  // false. The empty queue afterwards shows that no signal got through.
  cache.SetWithExpire(StopUploadKey("old"), StopUploadChan(q), std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(WriteStopUploadToChan("old"));
  EXPECT_FALSE(q->TryPop());
  // The cache outlives the test, so entries without an expiry are removed by hand.
  for (const char* k : {"wrong", "live"}) cache.Remove(StopUploadKey(k));
}

}  // namespace
}  // namespace zelbstorage::filecenter
