// The log store's appends and loads of 1 KiB "log.data" records against
// their anchors in the same run: raw pwrite (+ fdatasync) of the same record
// bytes, LevelDB Put with sync and Get on the same payloads, and raw pread.
// The read benchmarks share stores of 256 MiB built once per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "zelbim/filestore/store.h"

namespace {

namespace fstore = zelbim::filestore;

constexpr std::size_t kRecordLen = 1024;
// Comes to 986 bytes, the payload that both the log store and LevelDB are given.
constexpr std::size_t kPayloadLen = kRecordLen - 30 - 8;  // "log.data"
constexpr std::uint64_t kReadRecords = 256 * 1024;        // 256 MiB of records

// Owns a unique temporary directory and deletes it with its contents on destruction. Declare it
// before any store inside it, so that the store closes first.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "logstore_bench.XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets a mutable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Built once on first use, so the timed loops pass a reference and don't pay for making the
// payload.
const std::string& Payload() {
  static const std::string p(kPayloadLen, 'x');
  return p;
}

// Encodes one record with the store's own functions, under the same name "db-global" that
// OpenStore uses. The raw cases call it once before their loops, so encoding stays out of their
// times.
std::string Record(std::uint64_t seq) {
  std::string r;
  fstore::AppendRecord(r, fstore::BlockHash(fstore::HashKeyForBlock("db-global", 1)), seq, 1, "log.data", "",
                       Payload());
  return r;
}

// Eight big-endian bytes, so LevelDB's key order is sequence order: 258 ends in 01 02 and sorts
// after 255, which ends in 00 FF.
std::string Key(std::uint64_t seq) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(seq >> (56 - 8 * i));
  return k;
}

// Aborts on failure, because no case can measure anything without a store. The flag separates the
// synced append case from the unsynced one.
std::shared_ptr<fstore::FileStore> OpenStore(const std::string& dir, bool sync_always) {
  fstore::FileStoreConfig f;
  f.StoreDir = dir;
  f.SyncAlways = sync_always;
  fstore::StreamConfig c;
  c.Name = "db-global";
  auto s = fstore::FileStore::NewFileStoreWithCreated(f, c, {});
  if (!s) std::abort();
  return *s;
}

std::unique_ptr<leveldb::DB> OpenLevelDB(const std::string& dir) {
  leveldb::Options o;
  o.create_if_missing = true;
  leveldb::DB* db = nullptr;
  if (!leveldb::DB::Open(o, dir, &db).ok()) std::abort();
  return std::unique_ptr<leveldb::DB>(db);
}

// --- appends ---------------------------------------------------------------

void BM_StoreMsg_SyncAlways(benchmark::State& state) {
  BenchDir dir;
  auto s = OpenStore(dir.Sub("store"), true);
  for (auto _ : state)
    if (!s->StoreMsg("log.data", "", Payload())) state.SkipWithError("store failed");
  // All cases count 1024 bytes per operation, also LevelDB, which is given an 8-byte key and 986
  // bytes of payload. Equal byte rates therefore mean equal record rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

void BM_Anchor_RawPwriteFdatasync(benchmark::State& state) {
  BenchDir dir;
  const int fd = ::open(dir.Sub("raw").c_str(), O_RDWR | O_CREAT, 0600);
  const std::string rec = Record(1);
  off_t off = 0;
  for (auto _ : state) {
    // The sync runs only after a complete write; a short write counts as a failure just like an
    // error.
    if (::pwrite(fd, rec.data(), rec.size(), off) != static_cast<ssize_t>(rec.size()) || ::fdatasync(fd) != 0)
      state.SkipWithError("write failed");
    // Moves on by one record, so the file grows as a log does instead of rewriting the same bytes.
    off += static_cast<off_t>(rec.size());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

void BM_Anchor_LevelDBPutSync(benchmark::State& state) {
  BenchDir dir;
  auto db = OpenLevelDB(dir.Sub("ldb"));
  leveldb::WriteOptions wo;
  // Makes each Put wait until LevelDB's own log is synced, to match the synced appends of the
  // other two cases.
  wo.sync = true;
  std::uint64_t seq = 0;
  for (auto _ : state)
    if (!db->Put(wo, Key(++seq), Payload()).ok()) state.SkipWithError("put failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

void BM_StoreMsg_FlushInPlace(benchmark::State& state) {
  BenchDir dir;
  auto s = OpenStore(dir.Sub("store"), false);
  for (auto _ : state)
    if (!s->StoreMsg("log.data", "", Payload())) state.SkipWithError("store failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

// The same appends without fdatasync: the bytes reach the page cache, and no pass waits for the
// disk.
void BM_Anchor_RawPwrite(benchmark::State& state) {
  BenchDir dir;
  const int fd = ::open(dir.Sub("raw").c_str(), O_RDWR | O_CREAT, 0600);
  const std::string rec = Record(1);
  off_t off = 0;
  for (auto _ : state) {
    if (::pwrite(fd, rec.data(), rec.size(), off) != static_cast<ssize_t>(rec.size()))
      state.SkipWithError("write failed");
    off += static_cast<off_t>(rec.size());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

// --- loads over 256 MiB ------------------------------------------------------

struct ReadFixture {
  // Members are destroyed in reverse order, so standing first means the directory is removed after
  // the store and the database have closed.
  BenchDir dir;
  std::shared_ptr<fstore::FileStore> store;
  std::unique_ptr<leveldb::DB> db;
  int fd = -1;

  // Writes the same number of records three times: to the log store, to LevelDB and to a plain
  // file. Any failed append aborts, since the read cases rely on every sequence from 1 to
  // kReadRecords being present.
  ReadFixture() {
    store = OpenStore(dir.Sub("store"), false);
    for (std::uint64_t i = 0; i < kReadRecords; ++i)
      if (!store->StoreMsg("log.data", "", Payload())) std::abort();
    db = OpenLevelDB(dir.Sub("ldb"));
    leveldb::WriteBatch batch;
    for (std::uint64_t i = 1; i <= kReadRecords; ++i) {
      batch.Put(Key(i), Payload());
      // Batches go out only when full. kReadRecords is 256 times 1024, so the last batch is
      // written too; keep it a multiple of 1024, or the tail would never reach the database.
      if (i % 1024 == 0) {
        db->Write(leveldb::WriteOptions(), &batch);
        batch.Clear();
      }
    }
    // Null bounds mean the whole key range. Compacting here keeps the work left by the fill from
    // running during the timed reads.
    db->CompactRange(nullptr, nullptr);
    fd = ::open(dir.Sub("raw").c_str(), O_RDWR | O_CREAT, 0600);
    // Every slot holds the same bytes, as the reads check only the length. Sequence n lies at
    // offset (n - 1) * 1024.
    const std::string rec = Record(1);
    for (std::uint64_t i = 0; i < kReadRecords; ++i)
      if (::pwrite(fd, rec.data(), rec.size(), static_cast<off_t>(i * kRecordLen)) != static_cast<ssize_t>(rec.size()))
        std::abort();
  }
  ~ReadFixture() { ::close(fd); }
};

// Built when the first read case asks for it and kept until exit, so a run of append cases alone
// doesn't pay for the fill.
ReadFixture& Fixture() {
  static ReadFixture f;
  return f;
}

// Returns a sequence from 1 to kReadRecords. Sequential mode advances cur and wraps: from 0 it
// gives 1, and from 262144 it gives 1 again. Random mode leaves cur alone; as 262144 is a power of
// two, the modulo favours no sequence.
std::uint64_t NextSeq(std::mt19937_64& rng, std::uint64_t& cur, bool random) {
  if (random) return 1 + rng() % kReadRecords;
  cur = cur % kReadRecords + 1;
  return cur;
}

void BM_LoadMsg(benchmark::State& state) {
  auto& f = Fixture();
  const bool random = state.range(0) != 0;
  // Warm, as LevelDB's and pread's pages are: one load per block (the
  // timed loop checks its loads).
  for (std::uint64_t q = 1; q <= kReadRecords; q += 4096) (void)f.store->LoadMsg(q);
  // The fixed seed gives all three read cases the same random order, so they load the same
  // records.
  std::mt19937_64 rng(1);
  std::uint64_t cur = 0;
  fstore::StoreMsg sm;
  for (auto _ : state) {
    auto m = f.store->LoadMsg(NextSeq(rng, cur, random), &sm);
    if (!m) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(m->Msg.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

void BM_Anchor_LevelDBGet(benchmark::State& state) {
  auto& f = Fixture();
  const bool random = state.range(0) != 0;
  std::mt19937_64 rng(1);
  std::uint64_t cur = 0;
  // Lives outside the loop so that its buffer is reused between reads.
  std::string value;
  for (auto _ : state) {
    if (!f.db->Get(leveldb::ReadOptions(), Key(NextSeq(rng, cur, random)), &value).ok())
      state.SkipWithError("get failed");
    benchmark::DoNotOptimize(value.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

void BM_Anchor_RawPread(benchmark::State& state) {
  auto& f = Fixture();
  const bool random = state.range(0) != 0;
  std::mt19937_64 rng(1);
  std::uint64_t cur = 0;
  std::string buf(kRecordLen, '\0');
  for (auto _ : state) {
    // Sequences start at 1 and offsets at 0, hence the minus one: sequence 3 is read at 2048.
    const auto off = static_cast<off_t>((NextSeq(rng, cur, random) - 1) * kRecordLen);
    if (::pread(f.fd, buf.data(), kRecordLen, off) != static_cast<ssize_t>(kRecordLen))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
}

// Each synced append waits for the disk, so a longer minimum time gathers more passes for the
// mean.
BENCHMARK(BM_StoreMsg_SyncAlways)->MinTime(2.0);
BENCHMARK(BM_Anchor_RawPwriteFdatasync)->MinTime(2.0);
BENCHMARK(BM_Anchor_LevelDBPutSync)->MinTime(2.0);
BENCHMARK(BM_StoreMsg_FlushInPlace);
BENCHMARK(BM_Anchor_RawPwrite);
// Argument: 0 sequential, 1 random.
BENCHMARK(BM_LoadMsg)->Arg(0)->Arg(1);
BENCHMARK(BM_Anchor_LevelDBGet)->Arg(0)->Arg(1);
BENCHMARK(BM_Anchor_RawPread)->Arg(0)->Arg(1);

}  // namespace
