// The S2 codec against libsnappy on an 8 MiB block of the cluster log's
// records ("log.data", a marshalled Log carrying a forwarded request):
// our stream compress and decompress (1 MiB chunks, checksums included)
// beside libsnappy's raw compress and uncompress of the same bytes. Every
// side makes a fresh output string per iteration.
//
// Also the log store's appends of the same entries enciphered (XChaCha20,
// AES-CTR, keys from an HMAC-SHA-256 generator) beside plain ones: flush in
// place, no sync, 2 MiB blocks on both sides (the largest an encrypted store
// takes), a fresh store per repetition. Repetitions run in random order by
// default.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interleaved_main.h"
#include "zelbim/filestore/keygen_test_util.h"
#include "zelbim/filestore/record.h"
#include "zelbim/filestore/s2/block.h"
#include "zelbim/filestore/s2/stream.h"
#include "zelbim/filestore/s2/testing/samples.h"
#include "zelbim/filestore/store.h"
#include "zelbim/protos/task_info.pb.h"

namespace {

namespace s2 = zelbim::filestore::s2;

// A forwarded client request as the log carries it: sender and receiver
// addresses out of a small set, a time, a message id and the ciphertext.
std::string Request(std::uint64_t seq) {
  auto addr = [](std::uint64_t user) {
    std::string a = "0x";
    static const char* digits = "0123456789abcdef";
    std::uint64_t x = user * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 40; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      a.push_back(digits[x >> 60]);
    }
    return a;
  };
  std::string r;
  r += "\x0a\x2a" + addr(seq * 7919 % 50);
  r += "\x12\x2a" + addr(seq * 104729 % 50);
  r += "\x18";
  std::uint64_t t = 1765000000000ull + seq * 37;
  for (; t >= 0x80; t >>= 7) r.push_back(static_cast<char>(t | 0x80));
  r.push_back(static_cast<char>(t));
  r += "\x22\x10" + s2::testing::NoiseBytes(16, seq);
  const std::size_t body = 64 + seq * 31 % 160;
  r += "\x2a";
  r.push_back(static_cast<char>(0x80 | (body & 0x7f)));
  r.push_back(static_cast<char>(body >> 7));
  r += s2::testing::NoiseBytes(body, seq + 1);
  return r;
}

std::string Entry(std::uint64_t seq) {
  go_protos::Log log;
  log.MsgID = 1000000 + seq * 3;
  log.VirtualNode = 17;
  log.Index = seq;
  log.Data = Request(seq);
  log.AppendedAt = 1765000000000 + static_cast<std::int64_t>(seq) * 37;
  log.Round = 3;
  return log.Marshal();
}

const std::string& Block() {
  static const std::string block = [] {
    using namespace zelbim::filestore;
    const BlockHash hh(HashKeyForBlock("db-global", 1));
    std::string out;
    for (std::uint64_t seq = 1; out.size() < (8u << 20); ++seq)
      AppendRecord(out, hh, seq, 1765000000000000000 + static_cast<std::int64_t>(seq) * 37000001, "log.data", "",
                   Entry(seq));
    return out;
  }();
  return block;
}

void Report(benchmark::State& state, std::size_t compressed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Block().size()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(Block().size());
}

void BM_S2_Compress(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = s2::EncodeStream(Block());
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, n);
}

void BM_Anchor_SnappyCompress(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out;
    snappy::Compress(Block().data(), Block().size(), &out);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, n);
}

void BM_S2_Decompress(benchmark::State& state) {
  const std::string stream = s2::EncodeStream(Block());
  for (auto _ : state) {
    auto out = s2::DecodeStream(stream);
    if (!out || out->size() != Block().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out->data());
  }
  Report(state, stream.size());
}

void BM_Anchor_SnappyUncompress(benchmark::State& state) {
  std::string compressed;
  snappy::Compress(Block().data(), Block().size(), &compressed);
  for (auto _ : state) {
    std::string out;
    if (!snappy::Uncompress(compressed.data(), compressed.size(), &out)) state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, compressed.size());
}

// The parts of BM_S2_Decompress: its blocks decoded without the framing,
// and the CRC-32C (Crypto++) it checks them with.
void BM_S2_DecodeBlocksOnly(benchmark::State& state) {
  const std::string stream = s2::EncodeStream(Block());
  std::vector<std::string_view> blocks;
  for (std::size_t pos = 10; pos < stream.size();) {
    const std::size_t len = static_cast<unsigned char>(stream[pos + 1]) |
                            static_cast<unsigned char>(stream[pos + 2]) << 8 |
                            static_cast<unsigned char>(stream[pos + 3]) << 16;
    if (stream[pos] == 0x00) blocks.push_back(std::string_view(stream).substr(pos + 8, len - 4));
    pos += 4 + len;
  }
  for (auto _ : state) {
    std::string out;
    out.reserve(Block().size());
    for (std::string_view b : blocks) {
      if (!s2::AppendDecodedBlock(out, b)) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, stream.size());
}

void BM_S2_Crc32cOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(s2::Crc32c(Block()));
  Report(state, Block().size());
}

// --- encrypted appends -------------------------------------------------------

namespace fstore = zelbim::filestore;

const std::vector<std::string>& Entries() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> out;
    for (std::uint64_t seq = 1; seq <= 4096; ++seq) out.push_back(Entry(seq));
    return out;
  }();
  return entries;
}

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "s2_bench.XXXXXX";
    // path() stays empty when no directory could be made.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~BenchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Appends(benchmark::State& state, fstore::StoreCipher cipher) {
  BenchDir dir;
  if (dir.path().empty()) {
    state.SkipWithError("no temporary directory for the store");
    return;
  }
  fstore::FileStoreConfig f;
  f.StoreDir = dir.path();
  f.BlockSize = fstore::maximumEncryptedBlockSize;
  f.Cipher = cipher;
  fstore::StreamConfig c;
  c.Name = "db-global";
  fstore::KeyGen prf;
  if (cipher != fstore::StoreCipher::NoCipher) prf = fstore::testing::HmacKeyGen("s2_bench generator");
  auto s = fstore::FileStore::NewFileStoreWithCreated(f, c, {}, prf);
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const auto& entries = Entries();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& e = entries[i++ % entries.size()];
    if (!(*s)->StoreMsg("log.data", "", e)) state.SkipWithError("store failed");
    bytes += e.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  (void)(*s)->Stop();
}

void BM_Anchor_StoreMsgPlain(benchmark::State& state) { Appends(state, fstore::StoreCipher::NoCipher); }
void BM_StoreMsg_ChaCha(benchmark::State& state) { Appends(state, fstore::StoreCipher::ChaCha); }
void BM_StoreMsg_AES(benchmark::State& state) { Appends(state, fstore::StoreCipher::AES); }

}  // namespace

BENCHMARK(BM_Anchor_StoreMsgPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreMsg_ChaCha)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreMsg_AES)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_S2_DecodeBlocksOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S2_Crc32cOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S2_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_SnappyCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S2_Decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_SnappyUncompress)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=8", "--benchmark_report_aggregates_only=true"});
}
