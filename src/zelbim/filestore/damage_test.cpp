// Damage to block files as a disk leaves it (a cut file, a flipped byte),
// compressed and plain, found by the open's walk or by a later load: the
// whole records before the damage stay readable, no file that held
// readable records is deleted, and the loss is logged with its sequences.
#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/s2/stream.h"
#include "zelbim/filestore/store.h"

#include "rive2duraz/engine/testing/eventually.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zelbim::filestore {

namespace damage_test {

namespace fs = std::filesystem;
using rive2duraz::engine::testing::Eventually;
using utils::testutil::ReadAll;
using utils::testutil::WriteAll;

// Records of 5038 bytes (30 + "log.data" + 5000): 312 fill a block of
// 1.5 MiB, whose content is then two stream chunks, of 1 MiB and the rest,
// their boundary inside a record. Block 2, the newest, holds ten.
constexpr std::uint64_t kPayload = 5000;
constexpr std::uint64_t kRecord = 30 + 8 + kPayload;
constexpr std::uint64_t kBlock = 3 << 19;
constexpr std::uint64_t kEntries = kBlock / kRecord + 10;

// Words picked by a generator: compressible, and no two entries alike.
std::string Entry(std::uint64_t seq) {
  static const char* const kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ", "hotel "};
  std::string s = "entry-" + std::to_string(seq) + "-";
  std::uint64_t x = seq * 0x9e3779b97f4a7c15ull + 1;
  while (s.size() < kPayload) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += kWords[x >> 61];
  }
  s.resize(kPayload);
  return s;
}

utils::Result<std::shared_ptr<FileStore>> OpenAt(const std::string& dir, bool compressed) {
  FileStoreConfig f;
  f.StoreDir = dir;
  f.BlockSize = kBlock;
  f.Cipher = StoreCipher::NoCipher;
  f.Compression = compressed ? StoreCompression::S2Compression : StoreCompression::NoCompression;
  StreamConfig c;
  c.Name = "db-global";
  return FileStore::NewFileStoreWithCreated(f, c, {});
}

std::string BlockPath(const std::string& dir, int index) { return dir + "/msgs/" + std::to_string(index) + ".blk"; }

// One chunk of a block file's stream: where it lies in the file.
struct Chunk {
  std::size_t at = 0;  // its type byte
  std::size_t end = 0;
  unsigned char type = 0;
};

// The metadata's length and the chunks of a sound compressed block file.
std::vector<Chunk> Chunks(const std::string& file, std::size_t& meta) {
  CompressionInfo ci;
  meta = ci.UnmarshalMetadata(file).value();
  std::vector<Chunk> out;
  for (std::size_t pos = meta; pos + 4 <= file.size() - 8;) {
    const std::size_t len = static_cast<unsigned char>(file[pos + 1]) |
                            static_cast<std::size_t>(static_cast<unsigned char>(file[pos + 2])) << 8 |
                            static_cast<std::size_t>(static_cast<unsigned char>(file[pos + 3])) << 16;
    out.push_back({pos, pos + 4 + len, static_cast<unsigned char>(file[pos])});
    pos += 4 + len;
  }
  return out;
}

struct Damage {
  std::string name;
  std::function<void(std::string&)> apply;
  // Every record that ends at or before this content offset must be kept.
  std::uint64_t intact;
  // The block still indexes: only the damaged record's checksum fails. A
  // lookup refuses that record and the cache stays, so such damage is cut
  // only when the block is rebuilt: it is checked at open alone.
  bool indexes = false;
};

// A pristine store: block 1 full (compressed when asked), block 2 the
// newest. Its entry count per block and block 1's file.
struct Pristine {
  utils::testutil::TempDir tmp{"dmg"};
  std::uint64_t per_block = 0;
  std::string file;
  std::string content;
};

void Fill(Pristine& p, bool compressed) {
  auto s = OpenAt(p.tmp.path(), compressed);
  ASSERT_TRUE(s.has_value()) << s.error();
  for (std::uint64_t i = 1; i <= kEntries; ++i) {
    auto r = (*s)->StoreMsg("log.data", "", Entry(i));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  ASSERT_TRUE((*s)->Stop().has_value());
  p.file = ReadAll(BlockPath(p.tmp.path(), 1));
  auto content = decompressIfNeeded(p.file);
  ASSERT_TRUE(content.has_value());
  p.content = std::move(*content);
  p.per_block = p.content.size() / kRecord;
  ASSERT_EQ(p.per_block * kRecord, p.content.size());
  ASSERT_EQ(p.per_block, kBlock / kRecord);
}

// Opens a copy of `p` with block 1 damaged, and checks what the open and
// the loads make of it; `full_state`: the full-state file stays, so the
// damage is found when block 1 is first loaded, not by the open's walk.
void Check(const Pristine& p, const Damage& d, bool compressed, bool full_state) {
  SCOPED_TRACE(d.name + (full_state ? ", found at load" : ", found at open"));
  utils::testutil::TempDir tmp("dmg");
  const std::string dir = tmp.path();
  fs::copy(p.tmp.path(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string damaged = p.file;
  d.apply(damaged);
  ASSERT_NE(damaged, p.file);
  WriteAll(BlockPath(dir, 1), damaged);
  if (!full_state) fs::remove(dir + "/msgs/index.db");

  utils::CaptureSink sink;
  utils::LogSink& old = utils::LogZero().SetSink(sink);
  struct Restore {
    utils::LogSink& old;
    ~Restore() { utils::LogZero().SetSink(old); }
  } restore{old};

  const std::uint64_t n = p.per_block;
  std::uint64_t kept = 0;
  {
    auto s = OpenAt(dir, compressed);
    ASSERT_TRUE(s.has_value()) << s.error();
    // The load that finds a plain block's damage returns the error of the
    // cut it made; the next one reads the cut block.
    if (full_state && !compressed) (void)(*s)->LoadMsg(1);
    // Block 1's whole records before the damage, then nothing but its own
    // entries: a record either reads as written or not at all.
    bool gap = false;
    for (std::uint64_t q = 1; q <= n; ++q) {
      auto m = (*s)->LoadMsg(q);
      if (q * kRecord <= d.intact) ASSERT_TRUE(m.has_value()) << "seq " << q << ": " << m.error();
      if (!m) {
        gap = true;
        continue;
      }
      ASSERT_FALSE(gap) << "seq " << q << " read after a lost one";
      EXPECT_EQ(m->Msg, Entry(q)) << q;
      kept = q;
    }
    for (std::uint64_t q = n + 1; q <= kEntries; ++q) {
      auto m = (*s)->LoadMsg(q);
      ASSERT_TRUE(m.has_value()) << "seq " << q << ": " << m.error();
      EXPECT_EQ(m->Msg, Entry(q)) << q;
    }
    // A load that rebuilt the block mends the totals on a task of its own.
    EXPECT_TRUE(Eventually([&] {
      const auto st = (*s)->State();
      return st.Msgs == kEntries - (n - kept) && (kept == n || st.Lost.has_value());
    }));
    const auto st = (*s)->State();
    EXPECT_EQ(st.Msgs, kEntries - (n - kept));
    EXPECT_EQ(st.LastSeq, kEntries);
    if (kept < n) {
      ASSERT_TRUE(st.Lost.has_value());
      EXPECT_GT(st.Lost->Bytes, 0u);
    }
    // Sequences go on after the last one, whatever block 1 lost.
    auto r = (*s)->StoreMsg("log.data", "", Entry(kEntries + 1));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seq, kEntries + 1);
    ASSERT_TRUE((*s)->Stop().has_value());
  }

  // The loss, logged once with its sequences.
  std::vector<std::string> reports;
  for (const auto& line : sink.lines())
    if (line.find("damaged message block") != std::string::npos) reports.push_back(line);
  ASSERT_EQ(reports.size(), 1u) << (reports.empty() ? std::string("no report") : reports[0]);
  const std::string lost = kept == n       ? "none"
                           : kept + 1 == n ? std::to_string(n)
                                           : std::to_string(kept + 1) + "-" + std::to_string(n);
  EXPECT_NE(reports[0].find("\"block\":1,"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("\"lost\":\"" + lost + "\""), std::string::npos) << reports[0];

  // No file with readable records is gone: block 1 holds what was kept,
  // and a damaged compressed file stays beside it as it was.
  if (kept > 0) EXPECT_TRUE(fs::exists(BlockPath(dir, 1)));
  if (compressed) EXPECT_EQ(ReadAll(BlockPath(dir, 1) + ".damaged"), damaged);
  if (compressed && kept > 0) {
    // Written anew from the kept records, still compressed.
    const std::string now = ReadAll(BlockPath(dir, 1));
    CompressionInfo ci;
    EXPECT_GT(ci.UnmarshalMetadata(now).value_or(0), 0u);
    auto c = decompressIfNeeded(now);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(*c == std::string_view(p.content).substr(0, kept * kRecord));
  }

  // Reopened from its blocks: the same records, and nothing to report.
  fs::remove(dir + "/msgs/index.db");
  auto again = OpenAt(dir, compressed);
  ASSERT_TRUE(again.has_value()) << again.error();
  for (std::uint64_t q = 1; q <= kEntries + 1; ++q) {
    auto m = (*again)->LoadMsg(q);
    ASSERT_EQ(m.has_value(), q <= kept || q > n) << q;
  }
  std::size_t after = 0;
  for (const auto& line : sink.lines()) after += line.find("damaged message block") != std::string::npos;
  EXPECT_EQ(after, 1u);
}

void Truncate(std::string& f, std::size_t at) { f.resize(at); }
void Flip(std::string& f, std::size_t at) { f[at] = static_cast<char>(f[at] ^ 0x20); }

// Flips the first byte from `at` on whose flip changes what the compressed
// file reads as: a flip in a copy's offset may land on equal bytes.
void FlipInData(std::string& f, std::size_t at) {
  const auto sound = decompressIfNeeded(f);
  for (;; ++at) {
    std::string t = f;
    Flip(t, at);
    const auto got = decompressIfNeeded(t);
    if (!got || *got != *sound) {
      f = std::move(t);
      return;
    }
  }
}

TEST(BlockDamage, CompressedBlocksKeepTheirRecordsBeforeTheDamage) {
  Pristine p;
  Fill(p, true);
  if (HasFatalFailure()) return;
  std::size_t meta = 0;
  const std::vector<Chunk> chunks = Chunks(p.file, meta);
  // The identifier, then one data chunk per MiB of content.
  ASSERT_EQ(chunks.size(), 3u);
  ASSERT_EQ(chunks[0].type, 0xff);
  const std::uint64_t mib = s2::kStreamBlockSize;
  const std::uint64_t all = p.content.size(), but_last = p.content.size() - 8;
  std::vector<Damage> cases = {
      {"cut after the metadata", [&](std::string& f) { Truncate(f, meta); }, 0},
      {"cut after the identifier", [&](std::string& f) { Truncate(f, chunks[1].at); }, 0},
      {"identifier damaged", [&](std::string& f) { Flip(f, meta + 5); }, 0},
      {"three bytes short", [&](std::string& f) { Truncate(f, f.size() - 3); }, but_last},
      {"cut before the kept checksum", [&](std::string& f) { Truncate(f, f.size() - 8); }, but_last},
      {"last byte damaged", [&](std::string& f) { Flip(f, f.size() - 1); }, but_last, true},
      {"first chunk's checksum damaged", [&](std::string& f) { Flip(f, chunks[1].at + 5); }, all},
      {"second chunk's checksum damaged", [&](std::string& f) { Flip(f, chunks[2].at + 6); }, all},
      {"second chunk's length damaged", [&](std::string& f) { Flip(f, chunks[2].at + 2); }, mib},
      {"second chunk's type damaged", [&](std::string& f) { f[chunks[2].at] = 0x02; }, mib},
  };
  for (std::size_t k = 1; k < chunks.size(); ++k) {
    const std::uint64_t before = (k - 1) * mib;
    const Chunk c = chunks[k];
    cases.push_back({"cut at chunk " + std::to_string(k), [c](std::string& f) { Truncate(f, c.at); }, before});
    cases.push_back({"cut in chunk " + std::to_string(k) + "'s header",
                     [c](std::string& f) { Truncate(f, c.at + 2); }, before});
    cases.push_back({"cut in the middle of chunk " + std::to_string(k),
                     [c](std::string& f) { Truncate(f, (c.at + c.end) / 2); }, before});
    cases.push_back({"cut before chunk " + std::to_string(k) + "'s last byte",
                     [c](std::string& f) { Truncate(f, c.end - 1); }, before});
    cases.push_back({"byte damaged early in chunk " + std::to_string(k),
                     [c](std::string& f) { FlipInData(f, c.at + 40); }, before});
    cases.push_back({"byte damaged in the middle of chunk " + std::to_string(k),
                     [c](std::string& f) { FlipInData(f, (c.at + c.end) / 2); }, before});
  }
  for (const Damage& d : cases)
    for (bool full_state : {false, true})
      if (!full_state || !d.indexes) Check(p, d, true, full_state);
}

TEST(BlockDamage, PlainBlocksAreCutAtTheirLastGoodRecord) {
  Pristine p;
  Fill(p, false);
  if (HasFatalFailure()) return;
  constexpr std::uint64_t r = kRecord;
  const std::vector<Damage> cases = {
      {"cut in the first record's header", [](std::string& f) { Truncate(f, 10); }, 0},
      {"cut in a record", [](std::string& f) { Truncate(f, 100 * r + 100); }, 100 * r},
      {"cut in a header", [](std::string& f) { Truncate(f, 150 * r + 10); }, 150 * r},
      {"three bytes short", [](std::string& f) { Truncate(f, f.size() - 3); }, p.content.size() - r},
      {"first record damaged", [](std::string& f) { Flip(f, 100); }, 0, true},
      {"a length damaged", [](std::string& f) { Flip(f, 200 * r + 2); }, 200 * r},
      {"a payload damaged", [](std::string& f) { Flip(f, 250 * r + 2000); }, 250 * r, true},
      {"a checksum damaged", [](std::string& f) { Flip(f, 301 * r - 3); }, 300 * r, true},
  };
  for (const Damage& d : cases)
    for (bool full_state : {false, true})
      if (!full_state || !d.indexes) Check(p, d, false, full_state);
}

}  // namespace damage_test

}  // namespace zelbim::filestore
