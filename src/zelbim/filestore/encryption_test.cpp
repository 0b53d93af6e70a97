#include "zelbim/filestore/cipher.h"
#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/keygen_test_util.h"
#include "zelbim/filestore/remove_test_peer.h"
#include "zelbim/filestore/store.h"

#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "utils/testing/want_error.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zelbim::filestore {

// Reaches the store's random source and its full-state writer.
struct EncryptionTestPeer {
  explicit EncryptionTestPeer(FileStore& s) : s(s) {}
  FileStore& s;
  void SetRandom(RandomRead r) {
    utils::WriterLock lk(s.mu_);
    s.random_ = std::move(r);
  }
  void SyncBlocks() { s.syncBlocks(); }
  utils::Status WriteFullState() {
    {
      utils::WriterLock lk(s.mu_);
      ++s.dirty_;
    }
    return s.forceWriteFullState();
  }
};

namespace encryption_test {

namespace fs = std::filesystem;
using testing::HmacKeyGen;
using namespace std::string_literals;

// Five entries of 59 bytes (seqs 1..9) fill a block; the sixth starts the
// next one.
constexpr std::uint64_t kBlock = 300;
constexpr std::uint64_t kRecord = 59;
constexpr const char* kName = "db-global";

std::string Entry(std::uint64_t seq) { return "entry-" + std::to_string(seq) + std::string(14, 'x'); }

const char* Name(StoreCipher c) { return c == StoreCipher::ChaCha ? "chacha" : "aes"; }
std::size_t KeyFileSize(StoreCipher c) { return c == StoreCipher::ChaCha ? 72 : 64; }

struct Crypt {
  StoreCipher cipher = StoreCipher::ChaCha;
  KeyGen prf = HmacKeyGen("generator one");
  KeyGen oldprf;
  StoreCompression compression = StoreCompression::NoCompression;
  bool async = false;
};

utils::Result<std::shared_ptr<FileStore>> OpenAt(const std::string& dir, const Crypt& su,
                                                 leveldb::Env* env = nullptr) {
  FileStoreConfig f;
  f.StoreDir = dir;
  f.env = env;
  f.BlockSize = kBlock;
  f.Cipher = su.cipher;
  f.Compression = su.compression;
  f.AsyncFlush = su.async;
  StreamConfig c;
  c.Name = kName;
  return FileStore::NewFileStoreWithCreated(f, c, {}, su.prf, su.oldprf);
}

// Entries 1..n stored and the rewrites of filled blocks done. With `async`
// the records stay in the caches as an asynchronous writer leaves them
// between its flushes, so a filled block still holds some when its rewrite
// starts.
std::shared_ptr<FileStore> Filled(const std::string& dir, std::uint64_t n, const Crypt& su) {
  auto s = OpenAt(dir, su);
  if (!s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  for (std::uint64_t i = 1; i <= n; ++i) {
    if (su.async) {
      FileStoreRemovePeer(**s).StoreUnflushed(Entry(i));
      continue;
    }
    auto r = (*s)->StoreMsg("log.data", "", Entry(i));
    if (!r || r->seq != i) return nullptr;
  }
  FileStoreRemovePeer(**s).WaitRecompressions();
  return *s;
}

using utils::testutil::ReadAll;
using utils::testutil::WriteAll;

std::string BlockPath(const std::string& dir, std::uint32_t i) { return dir + "/msgs/" + std::to_string(i) + ".blk"; }
std::string KeyPath(const std::string& dir, std::uint32_t i) { return dir + "/msgs/" + std::to_string(i) + ".key"; }

// Every file of the store directory with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadAll(e.path().string());
  return out;
}

// The seed a key file holds, under the generator's key of its context.
utils::Result<std::string> KeyFileSeed(const std::string& path, const std::string& context, StoreCipher kind,
                                       const KeyGen& gen) {
  return OpenKeyFile(kind, gen, context, ReadAll(path));
}

// Block file i deciphered in one pass with the key its key file holds.
std::string Deciphered(const std::string& dir, std::uint32_t i, StoreCipher kind, const KeyGen& gen) {
  const std::string key = ReadAll(KeyPath(dir, i));
  auto seed = KeyFileSeed(KeyPath(dir, i), std::string(kName) + ":" + std::to_string(i), kind, gen);
  if (!seed) {
    ADD_FAILURE() << "block " << i << " key: " << seed.error();
    return {};
  }
  auto stream = genBlockEncryptionKey(kind, *seed, key.substr(0, key.size() - 48));
  if (!stream) {
    ADD_FAILURE() << stream.error();
    return {};
  }
  std::string file = ReadAll(BlockPath(dir, i));
  (*stream)->XORKeyStream(file);
  return file;
}

// The payloads of plain records of block i, each checked against its
// checksum; a record that fails ends the list with "<bad>".
std::vector<std::string> Payloads(std::string_view content, std::uint32_t i) {
  const BlockHash hh(HashKeyForBlock(kName, i));
  std::vector<std::string> out;
  while (!content.empty()) {
    auto r = ParseRecord(content);
    if (!r || !VerifyRecord(*r, content.substr(0, r->rl), hh)) {
      out.push_back("<bad>");
      break;
    }
    if (!(r->seq & tbit)) out.emplace_back(r->msg);
    content.remove_prefix(r->rl);
  }
  return out;
}

std::vector<std::string> Entries(std::uint64_t first, std::uint64_t last) {
  std::vector<std::string> out;
  for (std::uint64_t q = first; q <= last; ++q) out.push_back(Entry(q));
  return out;
}

void ExpectEntries(FileStore& s, std::uint64_t first, std::uint64_t last, const std::string& what) {
  for (std::uint64_t q = first; q <= last; ++q) {
    auto m = s.LoadMsg(q);
    ASSERT_TRUE(m.has_value()) << what << " seq " << q << ": " << m.error();
    EXPECT_EQ(m->Msg, Entry(q)) << what;
  }
}

// The store key of "meta.key" opened, then "meta.inf" and "index.db"
// opened with it; their checksums cover the sealed bytes.
void ExpectSealedMetaFiles(const std::string& dir, StoreCipher kind, const KeyGen& gen, const std::string& what) {
  auto seed = KeyFileSeed(dir + "/meta.key", kName, kind, gen);
  ASSERT_TRUE(seed.has_value()) << what << ": " << seed.error();
  EXPECT_EQ(fs::file_size(dir + "/meta.key"), KeyFileSize(kind)) << what;
  auto key = genEncryptionKey(kind, *seed).value();
  const std::size_t ns = key->NonceSize();
  const BlockHash hh(HashKey(kName));

  const std::string meta = ReadAll(dir + "/meta.inf");
  StreamConfig c;
  c.Name = kName;
  auto json = key->Open(meta.substr(0, ns), meta.substr(ns));
  ASSERT_TRUE(json.has_value()) << what;
  EXPECT_EQ(*json, EncodeStreamMeta(FileStreamInfo{{}, c})) << what;
  char sum[8];
  PutU64(sum, hh.Sum(meta));
  EXPECT_EQ(ReadAll(dir + "/meta.sum"), utils::HexEncode(std::string_view(sum, 8))) << what;

  const std::string state = ReadAll(dir + "/msgs/index.db");
  ASSERT_GT(state.size(), ns + 8) << what;
  const std::string_view sealed(state.data(), state.size() - 8);
  EXPECT_EQ(hh.Sum(sealed), GetU64(state.data() + sealed.size())) << what;
  auto content = key->Open(sealed.substr(0, ns), sealed.substr(ns));
  ASSERT_TRUE(content.has_value()) << what;
  EXPECT_EQ(content->substr(0, 2), "\x0b\x02"s) << what;
}

TEST(EncryptionKeyGen, HmacSha256) {
  // RFC 4231, test case 2.
  auto k = HmacKeyGen("Jefe")("what do ya want for nothing?");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(utils::HexEncode(*k), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(EncryptedStore, BlocksAndMetaFilesAreSealedAndReopen) {
  struct Case {
    StoreCipher cipher;
    StoreCompression compression;
    bool async;
  } cases[] = {
      {StoreCipher::ChaCha, StoreCompression::NoCompression, false},
      {StoreCipher::AES, StoreCompression::NoCompression, false},
      {StoreCipher::ChaCha, StoreCompression::S2Compression, false},
      {StoreCipher::AES, StoreCompression::S2Compression, true},
  };
  for (const auto& c : cases) {
    const bool cmp = c.compression != StoreCompression::NoCompression;
    const std::string what = std::string(Name(c.cipher)) + (cmp ? " s2" : "") + (c.async ? " async" : "");
    SCOPED_TRACE(what);
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    Crypt su{c.cipher, HmacKeyGen("generator one"), {}, c.compression, c.async};
    auto s = Filled(dir, 12, su);
    ASSERT_TRUE(s);
    ExpectEntries(*s, 1, 12, "open");
    ASSERT_TRUE(s->Stop().has_value());
    s.reset();

    const auto files = Files(dir);
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(bytes.find("entry-"), std::string::npos) << name << " holds plain entries";
      EXPECT_EQ(bytes.find("db-global"), std::string::npos) << name << " holds the plain metadata";
    }
    for (std::uint32_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(fs::file_size(KeyPath(dir, i)), KeyFileSize(c.cipher)) << i;
      EXPECT_EQ(fs::status(KeyPath(dir, i)).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      const std::string plain = Deciphered(dir, i, c.cipher, su.prf);
      // Filled blocks were compressed before they were enciphered.
      CompressionInfo meta;
      EXPECT_EQ(meta.UnmarshalMetadata(plain).value() > 0, cmp && i < 3) << i;
      const std::string content = decompressIfNeeded(plain).value();
      EXPECT_EQ(Payloads(content, i), Entries(5 * i - 4, std::min<std::uint64_t>(5 * i, 12))) << i;
    }
    ExpectSealedMetaFiles(dir, c.cipher, su.prf, "stopped");

    for (bool rebuild : {false, true}) {
      if (rebuild) fs::remove(dir + "/msgs/index.db");
      auto r = OpenAt(dir, su);
      ASSERT_TRUE(r.has_value()) << r.error();
      const auto st = (*r)->State();
      EXPECT_EQ(st.Msgs, 12u);
      EXPECT_EQ(st.LastSeq, 12u);
      EXPECT_FALSE(st.Lost.has_value());
      ExpectEntries(**r, 1, 12, rebuild ? "rebuilt" : "full state");
      ASSERT_TRUE((*r)->Stop().has_value());
    }
    // Neither reopen made new keys: the store key kept sealing "meta.inf".
    EXPECT_EQ(ReadAll(dir + "/meta.key"), files.at("meta.key"));
    for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(ReadAll(KeyPath(dir, i)), files.at("msgs/" + std::to_string(i) + ".key"));
    ExpectSealedMetaFiles(dir, c.cipher, su.prf, "reopened");
  }
}

// Flushes end anywhere inside a key-stream block; the file still deciphers
// in one pass from offset 0, also with appends after a reopen, after the
// cache went and after a rebuild.
TEST(EncryptedStore, UnevenAppendsDecipherInOnePass) {
  for (StoreCipher cipher : {StoreCipher::ChaCha, StoreCipher::AES}) {
    SCOPED_TRACE(Name(cipher));
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    Crypt su;
    su.cipher = cipher;
    std::vector<std::string> want;
    // Payloads of 1 to 23 bytes: flushes end anywhere in a 64-byte block.
    std::uint64_t n = 0;
    auto append = [&](FileStore& s, int count, bool unflushed) {
      for (int k = 0; k < count; ++k, ++n) {
        const std::string msg(1 + n * 7 % 23, static_cast<char>('a' + n % 26));
        want.push_back(msg);
        if (unflushed) {
          FileStoreRemovePeer(s).StoreUnflushed(msg);
        } else {
          ASSERT_TRUE(s.StoreMsg("", "", msg).has_value());
        }
      }
    };
    FileStoreConfig f;
    f.StoreDir = dir;
    f.Cipher = cipher;
    StreamConfig c;
    c.Name = kName;
    for (int round = 0; round < 4; ++round) {
      if (round == 3) fs::remove(dir + "/msgs/index.db");
      // Round 1 drops flushed bytes from memory at once.
      f.CacheExpire = round == 1 ? Nanos(1) : Nanos(0);
      auto s = FileStore::NewFileStoreWithCreated(f, c, {}, su.prf);
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_EQ((*s)->BlockSize(), maximumEncryptedBlockSize);
      append(**s, 9, false);
      // Several records pending, flushed together by the next store.
      append(**s, 4, true);
      append(**s, 1, false);
      if (round == 1) {
        (*s)->ExpireIdleCaches();
        append(**s, 3, false);
      }
      ASSERT_TRUE((*s)->Stop().has_value());
      EXPECT_EQ(Payloads(Deciphered(dir, 1, cipher, su.prf), 1), want) << "round " << round;
      ASSERT_FALSE(HasFailure()) << "round " << round;
    }
  }
}

TEST(EncryptedStore, KeyFileSizes) {
  for (StoreCipher cipher : {StoreCipher::ChaCha, StoreCipher::AES}) {
    SCOPED_TRACE(Name(cipher));
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    Crypt su;
    su.cipher = cipher;
    ASSERT_TRUE(Filled(dir, 12, su));
    // A key file one byte short of the smallest one, block 1.
    const std::string key1 = ReadAll(KeyPath(dir, 1));
    WriteAll(KeyPath(dir, 1), key1.substr(0, 63));
    {
      // Opened from the full state, the block fails when it is loaded.
      auto s = OpenAt(dir, su);
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_EQ((*s)->LoadMsg(1).error(), errBadKeySize);
      ExpectEntries(**s, 6, 12, "other blocks");
      ASSERT_TRUE((*s)->Stop().has_value());
    }
    // Walked at open, it fails the open and nothing is touched.
    fs::remove(dir + "/msgs/index.db");
    const auto before = Files(dir);
    auto s = OpenAt(dir, su);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), errBadKeySize);
    EXPECT_EQ(Files(dir), before);
    // The whole key file back: everything reads again.
    WriteAll(KeyPath(dir, 1), key1);
    auto again = OpenAt(dir, su);
    ASSERT_TRUE(again.has_value()) << again.error();
    ExpectEntries(**again, 1, 12, "repaired");
  }
}

// Reopened under the other cipher, or a new generator with the old one
// beside it: each block is re-keyed as it is first read, its messages read
// the same and a compressed block stays compressed.
TEST(EncryptedStore, BlocksAreReKeyed) {
  const KeyGen one = HmacKeyGen("generator one"), two = HmacKeyGen("generator two");
  struct Case {
    const char* what;
    Crypt made, opened;
  } cases[] = {
      {"chacha to aes", {StoreCipher::ChaCha, one, {}, StoreCompression::S2Compression},
       {StoreCipher::AES, one, {}, StoreCompression::S2Compression}},
      {"aes to chacha", {StoreCipher::AES, one, {}, StoreCompression::NoCompression},
       {StoreCipher::ChaCha, one, {}, StoreCompression::NoCompression}},
      {"old generator", {StoreCipher::ChaCha, one, {}, StoreCompression::S2Compression},
       {StoreCipher::ChaCha, two, one, StoreCompression::S2Compression}},
      {"old generator and cipher", {StoreCipher::AES, one, {}, StoreCompression::NoCompression},
       {StoreCipher::ChaCha, two, one, StoreCompression::NoCompression}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool rebuild : {false, true}) {
      SCOPED_TRACE(rebuild ? "rebuilt at open" : "from the full state");
      utils::testutil::TempDir tmp("enc");
      const std::string dir = tmp.path();
      ASSERT_TRUE(Filled(dir, 12, c.made));
      std::vector<std::string> contents;
      for (std::uint32_t i = 1; i <= 3; ++i) contents.push_back(Deciphered(dir, i, c.made.cipher, c.made.prf));
      if (rebuild) fs::remove(dir + "/msgs/index.db");
      {
        auto s = OpenAt(dir, c.opened);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ((*s)->State().Msgs, 12u);
        ExpectEntries(**s, 1, 12, "re-keyed");
        ASSERT_TRUE((*s)->StoreMsg("log.data", "", Entry(13)).has_value());
        ASSERT_TRUE((*s)->Stop().has_value());
      }
      for (std::uint32_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(fs::file_size(KeyPath(dir, i)), KeyFileSize(c.opened.cipher)) << i;
        const std::string context = std::string(kName) + ":" + std::to_string(i);
        EXPECT_FALSE(KeyFileSeed(KeyPath(dir, i), context, c.made.cipher, c.made.prf).has_value()) << i;
        const std::string now = Deciphered(dir, i, c.opened.cipher, c.opened.prf);
        // The same file content, compressed where it was; block 3 took 13.
        if (i < 3) {
          EXPECT_EQ(now, contents[i - 1]) << i;
        } else {
          EXPECT_EQ(now.substr(0, contents[2].size()), contents[2]);
          EXPECT_EQ(Payloads(now, 3), Entries(11, 13));
        }
      }
      // Keyed once: the next open under the new setting changes no key file.
      const auto keys = Files(dir + "/msgs");
      auto s = OpenAt(dir, Crypt{c.opened.cipher, c.opened.prf, {}, c.opened.compression});
      ASSERT_TRUE(s.has_value()) << s.error();
      ExpectEntries(**s, 1, 13, "reopened");
      for (std::uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(ReadAll(KeyPath(dir, i)), keys.at(std::to_string(i) + ".key")) << i;
      ASSERT_TRUE((*s)->Stop().has_value());
      ExpectSealedMetaFiles(dir, c.opened.cipher, c.opened.prf, "under the new setting");
    }
  }
}

TEST(EncryptedStore, NoGeneratorOpensTheKeys) {
  utils::testutil::TempDir tmp("enc");
  const std::string dir = tmp.path();
  const Crypt su;
  ASSERT_TRUE(Filled(dir, 12, su));
  fs::remove(dir + "/msgs/index.db");
  const auto before = Files(dir);
  struct Case {
    const char* what;
    KeyGen prf, oldprf;
  } cases[] = {
      {"another generator", HmacKeyGen("generator two"), {}},
      {"two others", HmacKeyGen("generator two"), HmacKeyGen("generator three")},
  };
  for (const auto& c : cases) {
    auto s = OpenAt(dir, Crypt{StoreCipher::ChaCha, c.prf, c.oldprf});
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error(), errUnableToRecoverKeys) << c.what;
    EXPECT_EQ(Files(dir), before) << c.what;
  }
  auto none = OpenAt(dir, Crypt{StoreCipher::ChaCha, {}, {}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), errNoMainKey);
  auto s = OpenAt(dir, su);
  ASSERT_TRUE(s.has_value()) << s.error();
  ExpectEntries(**s, 1, 12, "the right generator");
}

// A store written without a generator, opened with one: each block file is
// enciphered in place as it is first read, compressed ones stay compressed,
// and the metadata gets its store key.
TEST(EncryptedStore, PlainBlocksWithoutKeyFilesAreEnciphered) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuilt at open" : "from the full state");
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    ASSERT_TRUE(Filled(dir, 12, Crypt{StoreCipher::NoCipher, {}, {}, StoreCompression::S2Compression}));
    std::vector<std::string> plain;
    for (std::uint32_t i = 1; i <= 3; ++i) plain.push_back(ReadAll(BlockPath(dir, i)));
    if (rebuild) fs::remove(dir + "/msgs/index.db");
    const Crypt su{StoreCipher::AES, HmacKeyGen("generator one"), {}, StoreCompression::S2Compression};
    {
      auto s = OpenAt(dir, su);
      ASSERT_TRUE(s.has_value()) << s.error();
      ExpectEntries(**s, 1, 12, "enciphered");
      ASSERT_TRUE((*s)->Stop().has_value());
    }
    for (std::uint32_t i = 1; i <= 3; ++i) {
      EXPECT_NE(ReadAll(BlockPath(dir, i)), plain[i - 1]) << i;
      EXPECT_EQ(Deciphered(dir, i, su.cipher, su.prf), plain[i - 1]) << i;
    }
    CompressionInfo meta;
    EXPECT_GT(meta.UnmarshalMetadata(plain[0]).value(), 0u);
    ExpectSealedMetaFiles(dir, su.cipher, su.prf, "first store key");
    auto s = OpenAt(dir, su);
    ASSERT_TRUE(s.has_value()) << s.error();
    ExpectEntries(**s, 1, 12, "reopened");
  }
}

// A block file without its key file that does not hold plain records (it
// was enciphered under a key that is gone) fails the open; no key file is
// left that the file was never enciphered with.
TEST(EncryptedStore, AnEncipheredBlockWithoutItsKeyFile) {
  utils::testutil::TempDir tmp("enc");
  const std::string dir = tmp.path();
  const Crypt su;
  ASSERT_TRUE(Filled(dir, 12, su));
  fs::remove(KeyPath(dir, 2));
  fs::remove(dir + "/msgs/index.db");
  const auto before = Files(dir);
  auto s = OpenAt(dir, su);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), errCorruptState);
  EXPECT_EQ(Files(dir), before);
}

// A damaged record of an enciphered block: the rebuild keeps the records
// before it and writes them anew, enciphered from offset 0 as the block was
// and compressed where it was; later appends continue the key stream.
TEST(EncryptedStore, ADamagedRecordKeepsTheGoodOnes) {
  struct Case {
    StoreCipher cipher;
    StoreCompression compression;
    std::uint32_t block;
  } cases[] = {
      {StoreCipher::ChaCha, StoreCompression::NoCompression, 1},
      {StoreCipher::AES, StoreCompression::S2Compression, 1},
      {StoreCipher::AES, StoreCompression::NoCompression, 3},
      {StoreCipher::ChaCha, StoreCompression::S2Compression, 3},
  };
  for (const auto& c : cases) {
    const bool cmp = c.compression != StoreCompression::NoCompression;
    SCOPED_TRACE(std::string(Name(c.cipher)) + (cmp ? " s2" : "") + " block " + std::to_string(c.block));
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    const Crypt su{c.cipher, HmacKeyGen("generator one"), {}, c.compression};
    // Blocks 1 and 2 full, block 3 the newest with entries 11 to 14.
    ASSERT_TRUE(Filled(dir, 14, su));
    const std::uint64_t first = 5 * c.block - 4;
    // The third entry damaged: a payload byte flipped in the content, the
    // file enciphered again under the block's key.
    const std::string file = Deciphered(dir, c.block, c.cipher, su.prf);
    std::string content = decompressIfNeeded(file).value();
    const std::size_t good = ParseRecord(content).value().rl * 2;
    content[good + 40] ^= 0x20;
    std::string damaged;
    if (file.size() != content.size()) {
      CompressionInfo{c.compression, content.size()}.MarshalMetadata(damaged);
      damaged += Compress(c.compression, content).value();
    } else {
      damaged = content;
    }
    const std::string key = ReadAll(KeyPath(dir, c.block));
    auto seed = KeyFileSeed(KeyPath(dir, c.block), std::string(kName) + ":" + std::to_string(c.block), c.cipher, su.prf);
    ASSERT_TRUE(seed.has_value());
    genBlockEncryptionKey(c.cipher, *seed, key.substr(0, key.size() - 48)).value()->XORKeyStream(damaged);
    const std::string old_file = ReadAll(BlockPath(dir, c.block));
    WriteAll(BlockPath(dir, c.block), damaged);
    fs::remove(dir + "/msgs/index.db");

    std::uint64_t appended = 0;
    {
      auto s = OpenAt(dir, su);
      ASSERT_TRUE(s.has_value()) << s.error();
      const auto st = (*s)->State();
      ASSERT_TRUE(st.Lost.has_value());
      EXPECT_EQ(st.Lost->Bytes, content.size() - good);
      ExpectEntries(**s, first, first + 1, "before the damage");
      EXPECT_FALSE((*s)->LoadMsg(first + 2).has_value());
      auto r = (*s)->StoreMsg("log.data", "", Entry(100));
      ASSERT_TRUE(r.has_value()) << r.error();
      appended = r->seq;
      ASSERT_TRUE((*s)->Stop().has_value());
    }
    EXPECT_EQ(ReadAll(KeyPath(dir, c.block)), key);
    EXPECT_FALSE(fs::exists(dir + "/msgs/" + std::to_string(c.block) + ".new"));
    const std::string kept = Deciphered(dir, c.block, c.cipher, su.prf);
    CompressionInfo meta;
    EXPECT_EQ(meta.UnmarshalMetadata(kept).value() > 0, cmp && c.block < 3);
    std::vector<std::string> want = Entries(first, first + 1);
    if (c.block == 3) {
      // The newest block took the append after its good records.
      want.push_back(Entry(100));
    } else if (!cmp) {
      // The same key stream from offset 0: the old file's first bytes.
      EXPECT_EQ(ReadAll(BlockPath(dir, c.block)), old_file.substr(0, good));
    }
    EXPECT_EQ(Payloads(decompressIfNeeded(kept).value(), c.block), want);
    auto s = OpenAt(dir, su);
    ASSERT_TRUE(s.has_value()) << s.error();
    ExpectEntries(**s, first, first + 1, "reopened");
    auto m = (*s)->LoadMsg(appended);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->Msg, Entry(100));
  }
}

// Compaction, recompression and the removal of blocks keep the files
// enciphered and the key files in step.
TEST(EncryptedStore, RewritesAndRemovals) {
  utils::testutil::TempDir tmp("enc");
  const std::string dir = tmp.path();
  const Crypt su{StoreCipher::ChaCha, HmacKeyGen("generator one"), {}, StoreCompression::S2Compression};
  {
    auto s = Filled(dir, 17, su);
    ASSERT_TRUE(s);
    FileStoreRemovePeer peer(*s);
    // Secure erasure is not done in an enciphered file; the removal is.
    for (std::uint64_t q : {2, 3}) ASSERT_TRUE(peer.Remove(q, true).value()) << q;
    peer.Compact(1);
    const std::string b1 = Deciphered(dir, 1, su.cipher, su.prf);
    CompressionInfo meta;
    EXPECT_GT(meta.UnmarshalMetadata(b1).value(), 0u);
    EXPECT_EQ(Payloads(decompressIfNeeded(b1).value(), 1), (std::vector<std::string>{Entry(1), Entry(4), Entry(5)}));
    // Block 2 emptied: its file and key file go.
    for (std::uint64_t q = 6; q <= 10; ++q) ASSERT_TRUE(peer.Remove(q).value()) << q;
    EXPECT_FALSE(fs::exists(BlockPath(dir, 2)));
    EXPECT_FALSE(fs::exists(KeyPath(dir, 2)));
    ExpectEntries(*s, 11, 17, "later blocks");
    ASSERT_TRUE(s->Stop().has_value());
  }
  for (bool rebuild : {false, true}) {
    if (rebuild) fs::remove(dir + "/msgs/index.db");
    auto s = OpenAt(dir, su);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ((*s)->State().Msgs, 10u);
    for (std::uint64_t q : {1, 4, 5}) ExpectEntries(**s, q, q, "reopened");
    ExpectEntries(**s, 11, 17, "reopened");
    for (std::uint64_t q : {2, 3, 6, 10}) EXPECT_FALSE((*s)->LoadMsg(q).has_value()) << q;
    ASSERT_TRUE((*s)->Stop().has_value());
  }
}

TEST(EncryptedStore, SetupFailures) {
  struct Case {
    const char* what;
    StoreCipher cipher;
    KeyGen prf;
    utils::testutil::WantError want;  // none: opens
  } cases[] = {
      {"no cipher", StoreCipher::NoCipher, HmacKeyGen("one"), errUnknownCipher},
      {"an unknown cipher", static_cast<StoreCipher>(7), HmacKeyGen("one"), errUnknownCipher},
      {"a short key for chacha", StoreCipher::ChaCha,
       [](std::string_view) -> utils::Result<std::string> { return std::string(16, 'k'); },
       kErrAeadKeySize},
      {"a 16-byte key for aes", StoreCipher::AES,
       [](std::string_view) -> utils::Result<std::string> { return std::string(16, 'k'); }, ""},
      {"a failing generator", StoreCipher::AES,
       [](std::string_view) -> utils::Result<std::string> { return utils::Fail("no key today"); }, "no key today"},
  };
  for (const auto& c : cases) {
    utils::testutil::TempDir tmp("enc");
    auto s = OpenAt(tmp.path(), Crypt{c.cipher, c.prf, {}});
    if (c.want.none()) {
      ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error();
      EXPECT_TRUE((*s)->StoreMsg("log.data", "", Entry(1)).has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_TRUE(c.want.Matches(s.error())) << c.what << ": " << s.error() << " want " << c.want;
  }
}

TEST(EncryptedStore, ShortRandomReads) {
  utils::testutil::TempDir tmp("enc");
  auto s = Filled(tmp.path(), 5, Crypt{});
  ASSERT_TRUE(s);
  EncryptionTestPeer peer(*s);
  peer.SetRandom([](std::span<char> out) -> utils::Result<std::size_t> { return out.size() - 1; });
  // The sixth entry needs block 2 and its keys.
  auto r = s->StoreMsg("log.data", "", Entry(6));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not enough seed bytes read (31 != 32");
  EXPECT_FALSE(fs::exists(BlockPath(tmp.path(), 2)));
  EXPECT_FALSE(fs::exists(KeyPath(tmp.path(), 2)));
  peer.SetRandom([](std::span<char> out) -> utils::Result<std::size_t> {
    return out.size() == kSeedSize ? out.size() : 5;
  });
  auto w = peer.WriteFullState();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "not enough nonce bytes read (5 != 24)");
  peer.SetRandom(SystemRandom());
  auto again = s->StoreMsg("log.data", "", Entry(6));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->seq, 6u);
  ASSERT_TRUE(peer.WriteFullState().has_value());
}

// "meta.key" missing or sealed under another generator: the full state is
// not trusted, the store is walked, and the next write makes a new store key
// and seals "meta.inf" with it.
TEST(EncryptedStore, ANewStoreKey) {
  const KeyGen one = HmacKeyGen("generator one"), two = HmacKeyGen("generator two");
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "another generator");
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    ASSERT_TRUE(Filled(dir, 12, Crypt{StoreCipher::ChaCha, one, {}}));
    if (missing) fs::remove(dir + "/meta.key");
    const Crypt su{StoreCipher::ChaCha, missing ? one : two, missing ? KeyGen() : one};
    {
      auto s = OpenAt(dir, su);
      ASSERT_TRUE(s.has_value()) << s.error();
      ExpectEntries(**s, 1, 12, "reopened");
      ASSERT_TRUE((*s)->Stop().has_value());
    }
    ExpectSealedMetaFiles(dir, StoreCipher::ChaCha, su.prf, "new store key");
    auto s = OpenAt(dir, Crypt{StoreCipher::ChaCha, su.prf, {}});
    ASSERT_TRUE(s.has_value()) << s.error();
    ExpectEntries(**s, 1, 12, "under the new key");
  }
}

// The conversions of a store opened under a new setting: plain blocks
// enciphered, blocks re-keyed for another cipher or generator.
struct Conversion {
  const char* what;
  Crypt made, opened;
};
std::vector<Conversion> Conversions() {
  const KeyGen one = HmacKeyGen("generator one"), two = HmacKeyGen("generator two");
  return {
      {"plain to aes", {StoreCipher::NoCipher, {}, {}, StoreCompression::S2Compression},
       {StoreCipher::AES, one, {}, StoreCompression::S2Compression}},
      {"chacha to aes", {StoreCipher::ChaCha, one, {}, StoreCompression::NoCompression},
       {StoreCipher::AES, one, {}, StoreCompression::NoCompression}},
      {"old generator", {StoreCipher::AES, one, {}, StoreCompression::S2Compression},
       {StoreCipher::ChaCha, two, one, StoreCompression::S2Compression}},
  };
}

// A store as `su` makes it with entries 1..12, stopped; without its full
// state with `rebuild`. Copied for each run of a test that changes it.
bool MakeStore(const std::string& dir, const Crypt& su, bool rebuild) {
  auto s = Filled(dir, 12, su);
  if (!s || !s->Stop()) return false;
  if (rebuild) fs::remove(dir + "/msgs/index.db");
  return true;
}

void CopyStore(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Opens the store as `su` and reads every entry: all of 1..12 are there and
// nothing is lost; no key file of a conversion is left over.
void ExpectWhole(const std::string& dir, const Crypt& su, const std::string& what) {
  auto s = OpenAt(dir, su);
  ASSERT_TRUE(s.has_value()) << what << ": " << s.error();
  const auto st = (*s)->State();
  EXPECT_EQ(st.Msgs, 12u) << what;
  EXPECT_FALSE(st.Lost.has_value()) << what;
  ExpectEntries(**s, 1, 12, what);
  ASSERT_TRUE((*s)->Stop().has_value()) << what;
  for (const auto& e : fs::directory_iterator(dir + "/msgs"))
    EXPECT_FALSE(e.path().string().ends_with(".key.tmp")) << what << ": " << e.path();
}

// Converts a copy of the store in a child killed at its n-th file change,
// for every n until the child gets through: the next open finishes the
// conversion or does it again, and every entry reads.
void KillAnywhere(const Conversion& c, bool rebuild) {
  SCOPED_TRACE(std::string(c.what) + (rebuild ? ", rebuilt at open" : ", from the full state"));
  utils::testutil::TempDir made("enc");
  ASSERT_TRUE(MakeStore(made.path(), c.made, rebuild));
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 400);
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    CopyStore(made.path(), dir);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      utils::testutil::FaultEnv env;
      env.FaultAt(n, utils::testutil::FaultEnv::Fault::Kill);
      auto s = OpenAt(dir, c.opened, &env);
      if (!s) ::_exit(2);
      for (std::uint64_t q = 1; q <= 12; ++q)
        if (!(*s)->LoadMsg(q)) ::_exit(3);
      if (!(*s)->Stop()) ::_exit(4);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << n << ": " << status;
    ExpectWhole(dir, c.opened, "killed at step " + std::to_string(n));
    if (::testing::Test::HasFailure() || !killed) return;
  }
}

TEST(EncryptedStore, ConversionsKilledAnywhereLoseNothing) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot start threads in the child of a threaded fork.
  GTEST_SKIP();
#endif
  // A child per file change: both paths for the plain store, one each for
  // the re-keyings.
  const auto conversions = Conversions();
  KillAnywhere(conversions[0], false);
  KillAnywhere(conversions[0], true);
  KillAnywhere(conversions[1], true);
  KillAnywhere(conversions[2], false);
}

// Converts a copy of the store whose n-th file change fails, for every n
// until none is left to fail: loads in the same process then find every
// entry, and so does the next open.
void FailAnywhere(const Conversion& c, utils::testutil::FaultEnv::Fault fault, bool rebuild) {
  const bool before = fault == utils::testutil::FaultEnv::Fault::FailBefore;
  SCOPED_TRACE(std::string(c.what) + (before ? ", failed before" : ", failed after") +
               (rebuild ? ", rebuilt at open" : ", from the full state"));
  utils::testutil::TempDir made("enc");
  ASSERT_TRUE(MakeStore(made.path(), c.made, rebuild));
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 400);
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    CopyStore(made.path(), dir);
    utils::testutil::FaultEnv env;
    env.FaultAt(n, fault);
    const std::string step = "step " + std::to_string(n);
    if (auto s = OpenAt(dir, c.opened, &env)) {
      // A load may fail with the fault; what it returns is right.
      for (std::uint64_t q = 1; q <= 12; ++q) {
        if (auto m = (*s)->LoadMsg(q)) {
          EXPECT_EQ(m->Msg, Entry(q)) << step;
        }
      }
      ExpectEntries(**s, 1, 12, step + ", loaded again");
      EXPECT_EQ((*s)->State().Msgs, 12u) << step;
      (void)(*s)->Stop();
    }
    ExpectWhole(dir, c.opened, step + ", reopened");
    if (::testing::Test::HasFailure() || !env.Struck()) return;
  }
}

TEST(EncryptedStore, ConversionsFailingAnywhereLoseNothing) {
  using Fault = utils::testutil::FaultEnv::Fault;
  // Each fault on both paths, over the conversions.
  const auto conversions = Conversions();
  for (std::size_t i = 0; i < conversions.size(); ++i) {
    FailAnywhere(conversions[i], Fault::FailBefore, i % 2 == 1);
    FailAnywhere(conversions[i], Fault::FailAfter, i % 2 == 0);
  }
}

// The states a conversion leaves between its key file and its block file,
// as earlier writers left them too: each opens with every entry, the block
// enciphered under the key file that stays.
TEST(EncryptedStore, InterruptedConversionsAreFinished) {
  const KeyGen one = HmacKeyGen("generator one");
  const std::string context = std::string(kName) + ":2";
  struct Case {
    const char* what;
    Crypt made;
    // Changes block 2's files from what `made` left to the interrupted state.
    std::function<void(const std::string& dir)> interrupt;
  } cases[] = {
      {"a plain block beside the key file made for it",
       {StoreCipher::NoCipher, {}, {}},
        [&](const std::string& dir) {
         WriteAll(KeyPath(dir, 2), MakeKeySet(StoreCipher::AES, one, context, SystemRandom())->sealed);
       }},
      {"an enciphered block whose key file was not yet put in place",
       {StoreCipher::AES, one, {}},
       [&](const std::string& dir) { fs::rename(KeyPath(dir, 2), KeyPath(dir, 2) + ".tmp"); }},
      {"a re-keyed block beside its old key file",
       {StoreCipher::AES, one, {}},
       [&](const std::string& dir) {
         fs::rename(KeyPath(dir, 2), KeyPath(dir, 2) + ".tmp");
         WriteAll(KeyPath(dir, 2), MakeKeySet(StoreCipher::ChaCha, one, context, SystemRandom())->sealed);
       }},
  };
  const Crypt su{StoreCipher::AES, one, {}};
  for (const auto& c : cases) {
    for (bool rebuild : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rebuild ? ", rebuilt at open" : ", from the full state"));
      utils::testutil::TempDir tmp("enc");
      const std::string dir = tmp.path();
      ASSERT_TRUE(MakeStore(dir, c.made, false));
      const std::string content = ReadAll(BlockPath(dir, 2));
      const std::string pending = ReadAll(KeyPath(dir, 2));
      c.interrupt(dir);
      if (rebuild) fs::remove(dir + "/msgs/index.db");
      ExpectWhole(dir, su, "finished");
      EXPECT_EQ(Payloads(Deciphered(dir, 2, su.cipher, su.prf), 2), Entries(6, 10));
      // An enciphered block keeps the key it was enciphered with.
      if (c.made.cipher != StoreCipher::NoCipher) {
        EXPECT_EQ(ReadAll(KeyPath(dir, 2)), pending);
        EXPECT_EQ(ReadAll(BlockPath(dir, 2)), content);
      }
      ExpectWhole(dir, su, "reopened");
    }
  }
}

// A block that ends in a torn record, or holds a damaged one, is converted
// as it is: the rebuild then keeps the whole records before the damage, as
// it does in any store.
TEST(EncryptedStore, ConversionsKeepTheRecordsBeforeADamage) {
  const KeyGen one = HmacKeyGen("generator one");
  struct Case {
    const char* what;
    Crypt made, opened;
    std::uint32_t block;
    bool torn;  // else a payload byte of the block's third record flipped
  } cases[] = {
      {"plain, torn newest block", {StoreCipher::NoCipher, {}, {}}, {StoreCipher::AES, one, {}}, 3, true},
      {"plain, damaged record", {StoreCipher::NoCipher, {}, {}}, {StoreCipher::ChaCha, one, {}}, 2, false},
      {"chacha to aes, torn newest block", {StoreCipher::ChaCha, one, {}}, {StoreCipher::AES, one, {}}, 3, true},
      {"aes to chacha, damaged record", {StoreCipher::AES, one, {}}, {StoreCipher::ChaCha, one, {}}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    ASSERT_TRUE(MakeStore(dir, c.made, true));
    const std::string path = BlockPath(dir, c.block);
    const std::uint64_t first = 5 * c.block - 4;
    // Two whole records are left before the damage.
    if (c.torn) {
      fs::resize_file(path, 2 * kRecord + 10);
    } else {
      std::string file = ReadAll(path);
      if (c.made.cipher == StoreCipher::NoCipher) {
        file[2 * kRecord + 40] ^= 0x20;
      } else {
        // Flipped in the content, enciphered again under the block's key.
        std::string content = Deciphered(dir, c.block, c.made.cipher, c.made.prf);
        content[2 * kRecord + 40] ^= 0x20;
        const std::string key = ReadAll(KeyPath(dir, c.block));
        auto seed = KeyFileSeed(KeyPath(dir, c.block), std::string(kName) + ":" + std::to_string(c.block),
                                c.made.cipher, c.made.prf);
        ASSERT_TRUE(seed.has_value());
        genBlockEncryptionKey(c.made.cipher, *seed, key.substr(0, key.size() - 48)).value()->XORKeyStream(content);
        file = content;
      }
      WriteAll(path, file);
    }
    {
      auto s = OpenAt(dir, c.opened);
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_TRUE((*s)->State().Lost.has_value());
      ExpectEntries(**s, first, first + 1, "before the damage");
      EXPECT_FALSE((*s)->LoadMsg(first + 2).has_value());
      for (std::uint64_t q = 1; q <= 12; ++q)
        if (q < first || q >= first + 5) ExpectEntries(**s, q, q, "other blocks");
      ASSERT_TRUE((*s)->Stop().has_value());
    }
    EXPECT_EQ(Payloads(Deciphered(dir, c.block, c.opened.cipher, c.opened.prf), c.block), Entries(first, first + 1));
    auto s = OpenAt(dir, c.opened);
    ASSERT_TRUE(s.has_value()) << s.error();
    ExpectEntries(**s, first, first + 1, "reopened");
  }
}

// A new store key and the metadata sealed under it: a crash or a failed
// write between them leaves metadata the next open seals again, never
// metadata under a key that is gone.
TEST(EncryptedStore, ANewStoreKeyInterrupted) {
  using Fault = utils::testutil::FaultEnv::Fault;
  const KeyGen one = HmacKeyGen("generator one"), two = HmacKeyGen("generator two");
  struct Case {
    const char* what;
    bool missing;  // "meta.key" gone; else the store opened under a new generator
    Fault fault;
  } cases[] = {
      {"missing, killed", true, Fault::Kill},
      {"missing, failed before", true, Fault::FailBefore},
      {"another generator, failed after", false, Fault::FailAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
    if (c.fault == Fault::Kill) continue;  // no threads in the child of a fork
#endif
    utils::testutil::TempDir made("enc");
    ASSERT_TRUE(MakeStore(made.path(), Crypt{StoreCipher::ChaCha, one, {}}, false));
    if (c.missing) fs::remove(made.path() + "/meta.key");
    const Crypt su{StoreCipher::ChaCha, c.missing ? one : two, c.missing ? KeyGen() : one};
    for (int n = 0;; ++n) {
      ASSERT_LT(n, 400);
      utils::testutil::TempDir tmp("enc");
      const std::string dir = tmp.path();
      CopyStore(made.path(), dir);
      // The open and the stop that write the metadata and the full state.
      auto run = [&](utils::testutil::FaultEnv& env) {
        env.FaultAt(n, c.fault);
        if (auto s = OpenAt(dir, su, &env)) (void)(*s)->Stop();
      };
      bool struck = true;
      if (c.fault == Fault::Kill) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          utils::testutil::FaultEnv env;
          run(env);
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        struck = WIFSIGNALED(status);
      } else {
        utils::testutil::FaultEnv env;
        run(env);
        struck = env.Struck();
      }
      const std::string step = "step " + std::to_string(n);
      {
        auto s = OpenAt(dir, su);
        ASSERT_TRUE(s.has_value()) << step << ": " << s.error();
        ExpectEntries(**s, 1, 12, step);
        ASSERT_TRUE((*s)->Stop().has_value()) << step;
      }
      ExpectSealedMetaFiles(dir, StoreCipher::ChaCha, su.prf, step);
      EXPECT_FALSE(fs::exists(dir + "/meta.key.tmp")) << step;
      if (HasFailure() || !struck) break;
    }
  }
}

// Key files of a block that is gone, also one a conversion left, go with
// the slow recovery; those of the blocks stay.
TEST(EncryptedStore, KeyFilesOfGoneBlocksAreRemoved) {
  utils::testutil::TempDir tmp("enc");
  const std::string dir = tmp.path();
  const Crypt su;
  ASSERT_TRUE(MakeStore(dir, su, true));
  const std::string key = ReadAll(KeyPath(dir, 3));
  WriteAll(KeyPath(dir, 7), key);
  WriteAll(KeyPath(dir, 7) + ".tmp", key);
  auto s = OpenAt(dir, su);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_FALSE(fs::exists(KeyPath(dir, 7)));
  EXPECT_FALSE(fs::exists(KeyPath(dir, 7) + ".tmp"));
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(KeyPath(dir, i))) << i;
  ExpectEntries(**s, 1, 12, "opened");
}

// A file layer that notes every append to a file and every sync of one, in
// order, as "append NAME" and "sync NAME".
class SyncLog final : public leveldb::EnvWrapper {
 public:
  SyncLog() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewWritableFile(const std::string& n, leveldb::WritableFile** r) override {
    return Wrap(n, target()->NewWritableFile(n, r), r);
  }
  leveldb::Status NewAppendableFile(const std::string& n, leveldb::WritableFile** r) override {
    return Wrap(n, target()->NewAppendableFile(n, r), r);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  class File final : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, std::string name, SyncLog& log)
        : base_(base), name_(std::move(name)), log_(log) {}
    leveldb::Status Append(const leveldb::Slice& d) override {
      log_.Note("append " + name_);
      return base_->Append(d);
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return base_->Flush(); }
    leveldb::Status Sync() override {
      log_.Note("sync " + name_);
      return base_->Sync();
    }

   private:
    std::unique_ptr<leveldb::WritableFile> base_;
    std::string name_;
    SyncLog& log_;
  };
  void Note(std::string event) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(event));
  }
  leveldb::Status Wrap(const std::string& n, leveldb::Status s, leveldb::WritableFile** r) {
    if (s.ok()) *r = new File(*r, fs::path(n).filename().string(), *this);
    return s;
  }
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

// Every block's key file is synced when the block is made, before any of
// the block's bytes are written, and never again.
TEST(EncryptedStore, KeyFilesAreSyncedBeforeTheirBlocks) {
  utils::testutil::TempDir tmp("enc");
  SyncLog env;
  FileStoreConfig f;
  f.StoreDir = tmp.path();
  f.BlockSize = kBlock;
  f.env = &env;
  f.Compression = StoreCompression::S2Compression;
  StreamConfig c;
  c.Name = kName;
  auto s = FileStore::NewFileStoreWithCreated(f, c, {}, HmacKeyGen("generator one"));
  ASSERT_TRUE(s.has_value()) << s.error();
  for (std::uint64_t i = 1; i <= 12; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", Entry(i)).has_value());
  FileStoreRemovePeer(**s).WaitRecompressions();
  EncryptionTestPeer(**s).SyncBlocks();
  ASSERT_TRUE((*s)->StoreMsg("log.data", "", Entry(13)).has_value());
  EncryptionTestPeer(**s).SyncBlocks();
  const auto events = env.Take();
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e); };
  EXPECT_NE(at("sync meta.key.tmp"), events.end());  // put in place by a rename
  for (int i = 1; i <= 3; ++i) {
    const std::string blk = std::to_string(i) + ".blk", key = std::to_string(i) + ".key";
    SCOPED_TRACE(blk);
    const auto synced = at("sync " + key);
    ASSERT_NE(synced, events.end());
    EXPECT_LT(synced, at("append " + blk));
    EXPECT_LT(synced, at("append " + blk + ".tmp"));  // the compressed rewrite
    EXPECT_EQ(std::count(events.begin(), events.end(), "sync " + key), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "append " + key), 1);
  }
  EXPECT_NE(at("sync 3.blk"), events.end());
}

// A power cut soon after a block was started: the store opens with what
// was synced, and takes appends again.
TEST(EncryptedStore, APowerCutAfterANewBlock) {
  for (StoreCipher cipher : {StoreCipher::ChaCha, StoreCipher::AES}) {
    SCOPED_TRACE(Name(cipher));
    utils::testutil::TempDir tmp("enc");
    const std::string dir = tmp.path();
    Crypt su;
    su.cipher = cipher;
    {
      utils::testutil::FaultEnv env;
      {
        auto s = OpenAt(dir, su, &env);
        ASSERT_TRUE(s.has_value()) << s.error();
        for (std::uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", Entry(i)).has_value());
        EncryptionTestPeer(**s).SyncBlocks();
        // Block 3 is started and written, and nothing of it synced.
        for (std::uint64_t i = 11; i <= 12; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", Entry(i)).has_value());
        ASSERT_TRUE(fs::exists(BlockPath(dir, 3)));
        // The disk takes nothing more.
        env.fail_writes = true;
        env.fail_creates = true;
      }
      env.LoseUnsyncedData();
    }
    {
      auto s = OpenAt(dir, su);
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_GE((*s)->State().LastSeq, 10u);
      ExpectEntries(**s, 1, 10, "synced");
      auto r = (*s)->StoreMsg("log.data", "", Entry(100));
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE((*s)->Stop().has_value());
    }
    auto s = OpenAt(dir, su);
    ASSERT_TRUE(s.has_value()) << s.error();
    ExpectEntries(**s, 1, 10, "reopened");
    EXPECT_EQ((*s)->LoadMsg((*s)->State().LastSeq)->Msg, Entry(100));
  }
}

// The newest block with its key file empty, short or missing, as a crash of
// an earlier writer left it: an empty block gets a new key, and a block
// with bytes is a torn tail; either way the store opens and takes appends.
TEST(EncryptedStore, TheNewestBlockWithoutAWholeKeyFile) {
  struct Case {
    const char* what;
    std::uint64_t stored;  // entries 1..stored; block 3 holds those past 10
    std::function<void(const std::string& dir)> damage;
  } cases[] = {
      {"an empty block, an empty key file", 10,
       [](const std::string& dir) {
         WriteAll(BlockPath(dir, 3), "");
         WriteAll(KeyPath(dir, 3), "");
       }},
      {"an empty block, no key file", 10, [](const std::string& dir) { WriteAll(BlockPath(dir, 3), ""); }},
      {"an empty block, a short key file", 10,
       [](const std::string& dir) {
         WriteAll(BlockPath(dir, 3), "");
         WriteAll(KeyPath(dir, 3), std::string(40, 'k'));
       }},
      {"entries, an empty key file", 12, [](const std::string& dir) { WriteAll(KeyPath(dir, 3), ""); }},
      {"entries, no key file", 12, [](const std::string& dir) { fs::remove(KeyPath(dir, 3)); }},
  };
  for (const auto& c : cases) {
    for (bool rebuild : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rebuild ? ", rebuilt at open" : ", from the full state"));
      utils::testutil::TempDir tmp("enc");
      const std::string dir = tmp.path();
      const Crypt su;
      {
        auto s = Filled(dir, c.stored, su);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->Stop().has_value());
      }
      c.damage(dir);
      if (rebuild) fs::remove(dir + "/msgs/index.db");
      std::uint64_t appended = 0;
      {
        auto s = OpenAt(dir, su);
        ASSERT_TRUE(s.has_value()) << s.error();
        ExpectEntries(**s, 1, 10, "before the newest block");
        if (c.stored > 10) {
          EXPECT_TRUE((*s)->State().Lost.has_value());
          EXPECT_FALSE((*s)->LoadMsg(11).has_value());
        }
        auto r = (*s)->StoreMsg("log.data", "", Entry(100));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_GT(r->seq, 10u);
        appended = r->seq;
        ASSERT_TRUE((*s)->Stop().has_value());
      }
      auto s = OpenAt(dir, su);
      ASSERT_TRUE(s.has_value()) << s.error();
      ExpectEntries(**s, 1, 10, "reopened");
      auto m = (*s)->LoadMsg(appended);
      ASSERT_TRUE(m.has_value()) << m.error();
      EXPECT_EQ(m->Msg, Entry(100));
    }
  }
}

}  // namespace encryption_test
}  // namespace zelbim::filestore
