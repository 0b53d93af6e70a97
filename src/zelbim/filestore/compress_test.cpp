#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/remove_test_peer.h"
#include "zelbim/filestore/s2/block.h"
#include "zelbim/filestore/s2/stream.h"
#include "zelbim/filestore/store.h"
#include "zelbim/filestore/varint.h"

#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelbim::filestore {

namespace compress_test {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Five entries of 59 bytes (seqs 1..9) fill a block; the sixth starts the
// next one.
constexpr std::uint64_t kBlock = 300;
constexpr std::uint64_t kRecord = 59;

std::string Entry(std::uint64_t seq) { return "entry-" + std::to_string(seq) + std::string(14, 'x'); }

FileStoreConfig Config(const std::string& dir, bool async = false) {
  FileStoreConfig f;
  f.StoreDir = dir;
  f.BlockSize = kBlock;
  f.Cipher = StoreCipher::NoCipher;
  f.Compression = StoreCompression::S2Compression;
  f.AsyncFlush = async;
  return f;
}

utils::Result<std::shared_ptr<FileStore>> OpenAt(const std::string& dir, bool async = false) {
  StreamConfig c;
  c.Name = "db-global";
  return FileStore::NewFileStoreWithCreated(Config(dir, async), c, {});
}

// Entries 1..n stored, and every rewrite their roll-overs started done.
// With `async` the records stay in the caches as an asynchronous writer
// leaves them between its flushes, so a filled block still holds some.
std::shared_ptr<FileStore> Filled(const std::string& dir, std::uint64_t n, bool async = false) {
  auto s = OpenAt(dir, async);
  if (!s) return nullptr;
  for (std::uint64_t i = 1; i <= n; ++i) {
    if (async) {
      FileStoreRemovePeer(**s).StoreUnflushed(Entry(i));
      continue;
    }
    auto r = (*s)->StoreMsg("log.data", "", Entry(i));
    if (!r || r->seq != i) return nullptr;
  }
  FileStoreRemovePeer(**s).WaitRecompressions();
  return *s;
}

std::string BlockPath(const std::string& dir, int index) { return dir + "/msgs/" + std::to_string(index) + ".blk"; }

using utils::testutil::ReadAll;
using utils::testutil::WriteAll;

// An independent reading of a block file's head: "plain", or the algorithm,
// the size varint, the header length, the stream's first 10 bytes and the
// last 8 bytes, in hex where bytes.
std::string PyHead(const std::string& path) {
  const std::string script =
      "import sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "if len(b)<5 or b[:3]!=b'cmp':\n"
      "  print('plain');sys.exit()\n"
      "v=s=0;i=4\n"
      "while True:\n"
      "  c=b[i];v|=(c&0x7f)<<s;s+=7;i+=1\n"
      "  if c<0x80: break\n"
      "print(b[3],v,i,b[i:i+10].hex(),b[-8:].hex())\n";
  const std::string cmd = "python3 -c \"" + script + "\" '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ::pclose(p);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// The head PyHead should print for a compressed block of `size` content
// bytes ending in `tail`.
std::string CompressedHead(std::uint64_t size, std::string_view tail) {
  std::string v;
  PutUvarint(v, size);
  // Algorithm 1, then the S2 stream identifier chunk.
  return "1 " + std::to_string(size) + " " + std::to_string(4 + v.size()) + " ff06000053327354774f " + Hex(tail);
}

void ExpectEntries(FileStore& s, std::uint64_t first, std::uint64_t last, const std::string& what) {
  for (std::uint64_t q = first; q <= last; ++q) {
    auto m = s.LoadMsg(q);
    ASSERT_TRUE(m.has_value()) << what << " seq " << q << ": " << m.error();
    EXPECT_EQ(m->Msg, Entry(q)) << what;
  }
}

TEST(CompressionMetadata, Rows) {
  std::string enc;
  CompressionInfo{StoreCompression::S2Compression, 300}.MarshalMetadata(enc);
  EXPECT_EQ(enc, "\x63\x6D\x70\x01\xAC\x02"s);

  struct Case {
    std::string in;
    std::size_t want;  // metadata length; 0: none
    StoreCompression alg;
    std::uint64_t size;
    const utils::Error* err;
  } cases[] = {
      {"\x63\x6D\x70\x01\xAC\x02"s, 6, StoreCompression::S2Compression, 300, nullptr},
      {"cmp\x01\xAC\x02rest"s, 6, StoreCompression::S2Compression, 300, nullptr},
      {"cmp\x01"s, 0, StoreCompression::NoCompression, 0, nullptr},  // 4 bytes
      {"abcdefgh"s, 0, StoreCompression::NoCompression, 0, nullptr},
      {"cmq\x01\x05"s, 0, StoreCompression::NoCompression, 0, nullptr},
      {"cmp\x01\x80"s, 0, StoreCompression::NoCompression, 0, &errMetadataIncomplete},
      // Eleven varint bytes.
      {"cmp\x01"s + std::string(10, '\x80') + "\x01"s, 0, StoreCompression::NoCompression, 0, &errMetadataIncomplete},
      // The largest size, ten bytes.
      {"cmp\x01"s + std::string(9, '\xff') + "\x01"s, 14, StoreCompression::S2Compression, ~std::uint64_t{0}, nullptr},
  };
  for (const auto& c : cases) {
    CompressionInfo ci{StoreCompression::S2Compression, 7};
    auto n = ci.UnmarshalMetadata(c.in);
    if (c.err) {
      ASSERT_FALSE(n.has_value()) << Hex(c.in);
      EXPECT_EQ(n.error(), *c.err) << Hex(c.in);
      continue;
    }
    ASSERT_TRUE(n.has_value()) << Hex(c.in) << ": " << n.error();
    EXPECT_EQ(*n, c.want) << Hex(c.in);
    EXPECT_EQ(ci.Algorithm, c.alg) << Hex(c.in);
    EXPECT_EQ(ci.OriginalSize, c.size) << Hex(c.in);
  }
  // Broken metadata fails the read of a block; 4 bytes read as they are.
  EXPECT_EQ(decompressIfNeeded("cmp\x01\x80"s).error(), errMetadataIncomplete);
  EXPECT_EQ(decompressIfNeeded("cmp\x01"s).value(), "cmp\x01"s);
}

TEST(CompressionCodec, Rows) {
  const auto S2 = StoreCompression::S2Compression;
  const auto None = StoreCompression::NoCompression;
  const auto Bad = static_cast<StoreCompression>(2);
  // Eight bytes: an S2 stream holding no data (its identifier chunk), then
  // the eight bytes.
  EXPECT_EQ(Compress(S2, "12345678").value(), "\xff\x06\x00\x00S2sTwO12345678"s);
  EXPECT_EQ(Decompress(S2, "\xff\x06\x00\x00S2sTwO12345678"s).value(), "12345678");
  EXPECT_EQ(Compress(S2, "1234567").error(), errUncompressedTooShort);
  EXPECT_EQ(Compress(None, "1234567").error(), errUncompressedTooShort);
  EXPECT_EQ(Decompress(S2, "1234567").error(), errCompressedTooShort);
  EXPECT_EQ(Compress(None, "12345678").value(), "12345678");
  EXPECT_EQ(Decompress(None, "12345678").value(), "12345678");
  EXPECT_EQ(Compress(Bad, "12345678").error(), errUnknownCompression);
  EXPECT_EQ(Decompress(Bad, "12345678").error(), errUnknownCompression);

  // A stream whose checksum does not match: the decoder's error, wrapped.
  std::string bad = s2::EncodeStream(std::string(100, 'a'));
  bad[14] ^= 1;  // the first data chunk's CRC, after the 10-byte identifier chunk
  auto inner = s2::DecodeStream(bad);
  ASSERT_FALSE(inner.has_value());
  auto got = Decompress(S2, bad + "12345678");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "error reading compression reader: " + inner.error().message());
  EXPECT_TRUE(got.error().Is(s2::ErrCRC)) << inner.error();

  // Several stream blocks, and the metadata round trip of a block.
  std::string big;
  for (int i = 0; big.size() < 3 * s2::kStreamBlockSize; ++i) big += Entry(static_cast<std::uint64_t>(i));
  auto packed = Compress(S2, big);
  ASSERT_TRUE(packed.has_value());
  EXPECT_LT(packed->size(), big.size() / 2);
  EXPECT_EQ(packed->substr(packed->size() - 8), big.substr(big.size() - 8));
  std::string file;
  CompressionInfo{S2, big.size()}.MarshalMetadata(file);
  file += *packed;
  StoreCompression stored = None;
  EXPECT_EQ(decompressIfNeeded(file, stored).value(), big);
  EXPECT_EQ(stored, S2);
  EXPECT_EQ(decompressIfNeeded(big, stored).value(), big);
  EXPECT_EQ(stored, None);
}

TEST(CompressedBlocks, FilledBlocksAreRewrittenAndRead) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async flush" : "flush in place");
    utils::testutil::TempDir tmp("cmp");
    const std::string dir = tmp.path();
    auto s = Filled(dir, 12, async);
    ASSERT_TRUE(s);
    // Blocks 1 and 2 hold five entries each; block 3, the newest, is plain.
    // The size says the asynchronous writer's pending records went in first.
    const std::string b1 = ReadAll(BlockPath(dir, 1));
    EXPECT_EQ(PyHead(BlockPath(dir, 1)), CompressedHead(5 * kRecord, b1.substr(b1.size() - 8)));
    const std::string b2 = ReadAll(BlockPath(dir, 2));
    EXPECT_EQ(PyHead(BlockPath(dir, 2)), CompressedHead(4 * kRecord + 60, b2.substr(b2.size() - 8)));
    EXPECT_EQ(PyHead(BlockPath(dir, 3)), "plain");
    EXPECT_FALSE(fs::exists(BlockPath(dir, 1) + ".tmp"));
    const auto blocks = (*s).Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].rbytes, b1.size());
    EXPECT_LT(b1.size(), 5 * kRecord);
    ExpectEntries(*s, 1, 12, "open");
    s->ExpireIdleCaches();
    ExpectEntries(*s, 1, 12, "after expiry");

    // Already compressed: left as it is.
    FileStoreRemovePeer peer(*s);
    ASSERT_TRUE(peer.Recompress(1).has_value());
    EXPECT_EQ(ReadAll(BlockPath(dir, 1)), b1);
    ASSERT_TRUE(s->Stop().has_value());
    s.reset();

    // Reopened from the full state, then rebuilt from the blocks.
    for (bool rebuild : {false, true}) {
      if (rebuild) fs::remove(dir + "/msgs/index.db");
      auto r = OpenAt(dir, async);
      ASSERT_TRUE(r.has_value()) << r.error();
      const auto st = (*r)->State();
      EXPECT_EQ(st.Msgs, 12u);
      EXPECT_EQ(st.LastSeq, 12u);
      EXPECT_FALSE(st.Lost.has_value());
      ExpectEntries(**r, 1, 12, rebuild ? "rebuilt" : "full state");
      ASSERT_TRUE((*r)->Stop().has_value());
    }
    EXPECT_EQ(ReadAll(BlockPath(dir, 1)), b1);
  }
}

TEST(CompressedBlocks, AFailedRewriteLeavesTheFile) {
  utils::testutil::TempDir tmp("cmp");
  const std::string dir = tmp.path();
  auto s = Filled(dir, 12);
  ASSERT_TRUE(s);
  FileStoreRemovePeer peer(*s);
  struct Case {
    std::string file;  // block 1's bytes; empty: block 3 as it is
    std::string want;
    const utils::Error* cause;
  } cases[] = {
      {"cmp\x01\x80"s, "failed to read existing metadata header: metadata incomplete", &errMetadataIncomplete},
      {"cmp\x02\x05"s + "12345678", "failed to decompress original block: compression algorithm not known",
       &errUnknownCompression},
      {"1234567", "failed to decompress original block: compressed buffer is too short", &errCompressedTooShort},
      {"", "failed to create temporary file: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::uint32_t index = c.file.empty() ? 3 : 1;
    const std::string path = BlockPath(dir, static_cast<int>(index));
    if (c.file.empty()) {
      fs::create_directory(path + ".tmp");  // in the way of the temporary file
    } else {
      WriteAll(path, c.file);
    }
    const std::string before = ReadAll(path);
    auto r = peer.Recompress(index);
    ASSERT_FALSE(r.has_value());
    if (c.cause) {
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_TRUE(r.error().Is(*c.cause));
      EXPECT_FALSE(fs::exists(path + ".tmp"));
    } else {
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    }
    EXPECT_EQ(ReadAll(path), before);
  }
}

// A block whose stream does not decode: what its chunks still hold is
// kept, and so is the damaged file, beside the block's.
TEST(CompressedBlocks, AnUndecodableBlockIsKeptAside) {
  struct Case {
    const char* what;
    std::size_t at;       // the byte flipped, after the metadata
    std::uint64_t kept;   // entries of block 1 still read
  } cases[] = {
      {"only the first data chunk's checksum is wrong", 10 + 4, 5},
      {"the stream identifier is damaged", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    utils::testutil::TempDir tmp("cmp");
    const std::string dir = tmp.path();
    if (auto s = Filled(dir, 12); !s || !s->Stop()) FAIL() << "not filled";
    const std::string sound = ReadAll(BlockPath(dir, 1));
    std::string file = sound;
    CompressionInfo ci;
    const std::size_t meta = ci.UnmarshalMetadata(file).value();
    file[meta + c.at] ^= 1;
    WriteAll(BlockPath(dir, 1), file);
    fs::remove(dir + "/msgs/index.db");

    auto s = OpenAt(dir);
    ASSERT_TRUE(s.has_value()) << s.error();
    const auto st = (*s)->State();
    EXPECT_EQ(st.Msgs, 7u + c.kept);
    EXPECT_EQ(st.FirstSeq, c.kept > 0 ? 1u : 6u);
    if (c.kept == 5) {
      EXPECT_FALSE(st.Lost.has_value());
      // Written anew, sound and compressed as before.
      EXPECT_EQ(ReadAll(BlockPath(dir, 1)), sound);
    } else {
      ASSERT_TRUE(st.Lost.has_value());
      EXPECT_EQ(st.Lost->Bytes, 5 * kRecord);  // the content the metadata states
      EXPECT_FALSE(fs::exists(BlockPath(dir, 1)));
    }
    EXPECT_EQ(ReadAll(BlockPath(dir, 1) + ".damaged"), file);
    ExpectEntries(**s, 1, c.kept, "block 1");
    ExpectEntries(**s, 6, 12, "later blocks");
    ASSERT_TRUE((*s)->Stop().has_value());
  }
}

TEST(CompressedBlocks, CutsOfTheLog) {
  struct Case {
    std::uint64_t seq;  // the cut
    const char* what;
  } cases[] = {
      {4, "inside a compressed block"},
      {6, "at a block's start: the compressed block before it is the newest again"},
      {11, "in the plain newest block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    utils::testutil::TempDir tmp("cmp");
    const std::string dir = tmp.path();
    {
      auto s = Filled(dir, 12);
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->RemoveLastBatch(c.seq).has_value());
      ASSERT_TRUE(s->Stop().has_value());
    }
    const std::uint64_t last = c.seq - 1;
    for (int round = 0; round < 2; ++round) {
      auto s = OpenAt(dir);
      ASSERT_TRUE(s.has_value()) << s.error();
      const std::uint64_t have = last + static_cast<std::uint64_t>(round);
      ASSERT_EQ((*s)->State().LastSeq, have);
      ExpectEntries(**s, 1, have, "after the cut");
      EXPECT_EQ((*s)->LoadMsg(have + 1).error(), ErrStoreEOF);
      auto r = (*s)->StoreMsg("log.data", "", Entry(have + 1));
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->seq, have + 1);
      ASSERT_TRUE((*s)->Stop().has_value());
    }
  }
}

TEST(CompressedBlocks, AppendsToACompressedNewestBlockGoPlain) {
  utils::testutil::TempDir tmp("cmp");
  const std::string dir = tmp.path();
  {
    // Entry 1, then one too big for the rest of block 1: block 1 is
    // rewritten with room left, and the cut makes it the newest again.
    auto s = OpenAt(dir);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE((*s)->StoreMsg("log.data", "", Entry(1)).has_value());
    ASSERT_TRUE((*s)->StoreMsg("log.data", "", std::string(250, 'b')).has_value());
    FileStoreRemovePeer(**s).WaitRecompressions();
    EXPECT_EQ(PyHead(BlockPath(dir, 1)).substr(0, 5), "1 59 ");
    ASSERT_TRUE((*s)->RemoveLastBatch(2).has_value());
    ASSERT_TRUE((*s)->Stop().has_value());
  }
  for (std::uint64_t last = 1; last <= 3; ++last) {
    auto s = OpenAt(dir);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_EQ((*s)->State().LastSeq, last);
    ExpectEntries(**s, 1, last, "reopened");
    auto r = (*s)->StoreMsg("log.data", "", Entry(last + 1));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->seq, last + 1);
    ExpectEntries(**s, 1, last + 1, "appended");
    ASSERT_TRUE((*s)->Stop().has_value());
    EXPECT_EQ(PyHead(BlockPath(dir, 1)), "plain");
    EXPECT_EQ(fs::file_size(BlockPath(dir, 1)), (last + 1) * kRecord);
  }
}

TEST(CompressedBlocks, CompactionAndErasureKeepTheBlockCompressed) {
  utils::testutil::TempDir tmp("cmp");
  const std::string dir = tmp.path();
  {
    auto s = Filled(dir, 12);
    ASSERT_TRUE(s);
    FileStoreRemovePeer peer(*s);
    for (std::uint64_t q : {2, 3}) {
      auto r = peer.Remove(q);
      ASSERT_TRUE(r.has_value()) << q << ": " << r.error();
      EXPECT_TRUE(*r);
    }
    peer.Compact(1);
    const std::string b1 = ReadAll(BlockPath(dir, 1));
    EXPECT_EQ(PyHead(BlockPath(dir, 1)), CompressedHead(3 * kRecord, b1.substr(b1.size() - 8)));
    // Secure erasure in block 2 rewrites it, compressed again.
    auto erased = peer.Remove(7, true);
    ASSERT_TRUE(erased.has_value()) << erased.error();
    EXPECT_TRUE(*erased);
    auto b2 = decompressIfNeeded(ReadAll(BlockPath(dir, 2)));
    ASSERT_TRUE(b2.has_value()) << b2.error();
    EXPECT_EQ(b2->size(), 4 * kRecord + 60);
    EXPECT_EQ(b2->find(Entry(7)), std::string::npos);
    EXPECT_NE(b2->find(Entry(8)), std::string::npos);
    for (std::uint64_t q : {1, 4, 5, 6, 8, 9, 10, 11, 12}) ExpectEntries(*s, q, q, "compacted");
    ASSERT_TRUE(s->Stop().has_value());
  }
  for (bool rebuild : {false, true}) {
    if (rebuild) fs::remove(dir + "/msgs/index.db");
    auto s = OpenAt(dir);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ((*s)->State().Msgs, 9u);
    for (std::uint64_t q : {1, 4, 5, 6, 8, 9, 10, 11, 12}) ExpectEntries(**s, q, q, "reopened");
    for (std::uint64_t q : {2, 3, 7}) EXPECT_FALSE((*s)->LoadMsg(q).has_value()) << q;
    ASSERT_TRUE((*s)->Stop().has_value());
  }
}

}  // namespace compress_test

}  // namespace zelbim::filestore
