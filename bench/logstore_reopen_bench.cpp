// Opening a 1 GiB log store of 128 blocks: the fast open from "index.db",
// the slow recovery that walks every block, and a cut of the last 1 % with
// its stop and reopen, against a raw sequential read of the same block files
// in the same run. Every case reads a warm page cache. The cut's anchor is
// the same file changes and syncs made by raw calls beside the store.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "utils/testing/temp_dir.h"
#include "zelbim/filestore/store.h"
#include "zelbim/filestore/store_block.h"

namespace {

namespace fs = std::filesystem;
namespace fstore = zelbim::filestore;

constexpr std::uint64_t kBlockSize = 8 << 20;
constexpr std::size_t kRecordLen = 1024;
constexpr std::size_t kPayloadLen = kRecordLen - 30 - 8;  // "log.data"
constexpr std::uint64_t kRecords = (kBlockSize / kRecordLen) * 128;
constexpr std::uint64_t kCutRecords = kRecords / 100;

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

const std::string& Payload() {
  static const std::string p(kPayloadLen, 'x');
  return p;
}

std::shared_ptr<fstore::FileStore> Open(const std::string& dir) {
  fstore::FileStoreConfig f;
  f.StoreDir = dir;
  f.BlockSize = kBlockSize;
  fstore::StreamConfig c;
  c.Name = "db-global";
  auto s = fstore::FileStore::NewFileStoreWithCreated(f, c, {});
  if (!s) std::abort();
  return *s;
}

void Append(fstore::FileStore& s, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i)
    if (!s.StoreMsg("log.data", "", Payload())) std::abort();
}

struct Fixture {
  utils::testutil::TempDir tmp{"logstore_reopen"};
  std::string dir = tmp.Sub("store");
  std::uint64_t bytes = 0;

  Fixture() {
    auto s = Open(dir);
    Append(*s, kRecords);
    if (!s->Stop()) std::abort();
    for (const auto& f : BlockFiles()) bytes += fs::file_size(f);
    // Written back before any case runs: the first sync of a cut would
    // otherwise wait for the whole store to reach the disk.
    ::sync();
  }
  std::vector<std::string> BlockFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir + "/msgs"))
      if (e.path().extension() == ".blk") out.push_back(e.path().string());
    return out;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Anchor_RawSequentialRead(benchmark::State& state) {
  auto& f = F();
  const auto files = f.BlockFiles();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    for (const auto& p : files) {
      const int fd = ::open(p.c_str(), O_RDONLY);
      while (::read(fd, buf.data(), buf.size()) > 0) benchmark::ClobberMemory();
      ::close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// The argument is the number of pool threads that walk blocks: 0 as the
// store picks it (the usable processors, at most eight), 1 one block after
// another.
void BM_SlowRecovery(benchmark::State& state) {
  auto& f = F();
  zelbim::filestore::store_internal::recovery_workers = static_cast<int>(state.range(0));
  double cpu_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(f.dir + "/msgs/index.db");
    const double cpu0 = ProcessCpuMs();
    state.ResumeTiming();
    auto s = Open(f.dir);
    state.PauseTiming();
    cpu_ms += ProcessCpuMs() - cpu0;
    if (s->State().Msgs != kRecords) state.SkipWithError("recovered a different log");
    (void)s->Stop();
    s.reset();
    state.ResumeTiming();
  }
  zelbim::filestore::store_internal::recovery_workers = 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  // The processor time of all threads: beside the wall time it shows how
  // many of them the recovery kept busy.
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}

void BM_FastOpen(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto s = Open(f.dir);
    state.PauseTiming();
    if (s->State().Msgs != kRecords) state.SkipWithError("opened a different log");
    (void)s->Stop();
    s.reset();
    state.ResumeTiming();
  }
}

// The cut, its stop and the reopen that follows; the cut records are
// appended again untimed, so every pass cuts the same log. The counters
// split each pass into the cut and its stop with the reopen.
void BM_CutLastPercentStopReopen(benchmark::State& state) {
  auto& f = F();
  auto s = Open(f.dir);
  using Clock = std::chrono::steady_clock;
  Clock::duration cut{}, reopen{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!s->RemoveLastBatch(kRecords - kCutRecords + 1)) state.SkipWithError("cut failed");
    const auto t1 = Clock::now();
    if (!s->Stop()) state.SkipWithError("stop failed");
    s = Open(f.dir);
    reopen += Clock::now() - t1;
    cut += t1 - t0;
    state.PauseTiming();
    if (s->State().LastSeq != kRecords - kCutRecords) state.SkipWithError("cut at another place");
    Append(*s, kCutRecords);
    state.ResumeTiming();
  }
  (void)s->Stop();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["cut_ms"] = benchmark::Counter(ms(cut), benchmark::Counter::kAvgIterations);
  state.counters["stop_reopen_ms"] = benchmark::Counter(ms(reopen), benchmark::Counter::kAvgIterations);
}

// The floor of the cut above, as raw calls on files in the store's own
// directory: the same file changes (a full-state file removed, an empty
// intent file made, the later block's file deleted, the cut block shortened,
// a new full-state file written, the intent removed) with the same three
// syncs (the directory, the shortened file, the directory). Each pass first
// writes what the store's pass appends again, untimed and record by record,
// so the files hold the same unwritten pages when they are cut. Argument 0 times the syncs alone
// (the durability floor), 1 the whole sequence (the file system's floor).
void BM_Anchor_RawCutFloor(benchmark::State& state) {
  auto& f = F();
  constexpr std::uint64_t kPerBlock = kBlockSize / kRecordLen;
  constexpr std::uint64_t kKept = ((kRecords - kCutRecords) % kPerBlock) * kRecordLen;
  const std::string msgs = f.dir + "/msgs";
  const std::string later = msgs + "/anchor_later", cut = msgs + "/anchor_cut", state_file = msgs + "/anchor_state",
                    intent = msgs + "/anchor_intent";
  // One write per record, as the store appends: the page cache then holds
  // the files in the same small pages, which is what deleting and
  // shortening them costs.
  const std::string record(kRecordLen, 'x');
  const auto fill = [&](const std::string& path, std::uint64_t from, std::uint64_t to) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    for (std::uint64_t at = from; at < to;) {
      const auto n = std::min<std::uint64_t>(record.size(), to - at);
      if (::pwrite(fd, record.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
      at += n;
    }
    ::close(fd);
  };
  fill(cut, 0, kKept);
  ::sync();
  const std::string full_state(3149, 's');
  using Clock = std::chrono::steady_clock;
  const bool whole = state.range(0) == 1;
  double syncs_ms = 0;
  Clock::duration unl{};
  for (auto _ : state) {
    fill(later, 0, kBlockSize);
    fill(cut, kKept, kBlockSize);
    fill(state_file, 0, full_state.size());
    Clock::duration synced{};
    const auto sync_fd = [&](int fd) {
      const auto t = Clock::now();
      if (::fsync(fd) != 0) std::abort();
      synced += Clock::now() - t;
    };
    const auto sync_dir = [&] {
      const int d = ::open(msgs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      sync_fd(d);
      ::close(d);
    };
    const auto t0 = Clock::now();
    ::unlink(state_file.c_str());
    ::close(::open(intent.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    sync_dir();
    const auto tu = Clock::now();
    ::unlink(later.c_str());
    unl += Clock::now() - tu;
    {
      const int fd = ::open(cut.c_str(), O_WRONLY | O_CLOEXEC);
      if (::ftruncate(fd, static_cast<off_t>(kKept)) != 0) std::abort();
      sync_fd(fd);
      ::close(fd);
    }
    {
      const int fd = ::open(state_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (::write(fd, full_state.data(), full_state.size()) != static_cast<ssize_t>(full_state.size())) std::abort();
      ::close(fd);
    }
    ::unlink(intent.c_str());
    sync_dir();
    const auto all = Clock::now() - t0;
    syncs_ms += std::chrono::duration<double, std::milli>(synced).count();
    state.SetIterationTime(std::chrono::duration<double>(whole ? all : synced).count());
  }
  ::unlink(cut.c_str());
  ::unlink(state_file.c_str());
  state.counters["syncs_ms"] = benchmark::Counter(syncs_ms, benchmark::Counter::kAvgIterations);
  // Deleting a file of unwritten pages is most of what is not a sync.
  state.counters["unlink_ms"] =
      benchmark::Counter(std::chrono::duration<double, std::milli>(unl).count(), benchmark::Counter::kAvgIterations);
}

// Wall time throughout: the recovery works on pool threads, so the calling
// thread's CPU time would overstate its rate.
BENCHMARK(BM_Anchor_RawSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SlowRecovery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FastOpen)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CutLastPercentStopReopen)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Anchor_RawCutFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
