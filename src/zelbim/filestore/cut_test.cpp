#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/keygen_test_util.h"
#include "zelbim/filestore/remove_test_peer.h"
#include "zelbim/filestore/snapshot_test_util.h"
#include "zelbim/filestore/store.h"

#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace zelbim::filestore {

namespace cut_test {

namespace fs = std::filesystem;

// Block size that puts five entries in a block.
constexpr std::uint64_t kFive = 5 * 60;

std::string Entry(std::uint64_t seq) { return "entry-" + std::to_string(seq) + std::string(14, 'x'); }

// How the log's files are kept: plain, or enciphered under a test
// generator, and compressed or not.
struct Kept {
  StoreCipher cipher = StoreCipher::NoCipher;
  StoreCompression compression = StoreCompression::NoCompression;
};
const Kept kPlain;

const KeyGen& Generator() {
  static const KeyGen gen = testing::HmacKeyGen("cut test");
  return gen;
}

std::string Describe(const Kept& k) {
  std::string out = k.cipher == StoreCipher::ChaCha ? "chacha" : k.cipher == StoreCipher::AES ? "aes" : "plain";
  if (k.compression != StoreCompression::NoCompression) out += " s2";
  return out;
}

FileStoreConfig Config(const std::string& dir, leveldb::Env* env = nullptr, const Kept& k = kPlain) {
  FileStoreConfig f;
  f.StoreDir = dir;
  f.BlockSize = kFive;
  f.env = env;
  f.Cipher = k.cipher;
  f.Compression = k.compression;
  return f;
}

utils::Result<std::shared_ptr<FileStore>> OpenAt(const std::string& dir, leveldb::Env* env = nullptr,
                                                 const Kept& k = kPlain) {
  StreamConfig c;
  c.Name = "db-global";
  return FileStore::NewFileStoreWithCreated(Config(dir, env, k), c, {},
                                            k.cipher == StoreCipher::NoCipher ? KeyGen() : Generator());
}

std::shared_ptr<FileStore> Filled(const std::string& dir, std::uint64_t n, leveldb::Env* env = nullptr,
                                  const Kept& k = kPlain) {
  auto s = OpenAt(dir, env, k);
  if (!s) return nullptr;
  for (std::uint64_t i = 1; i <= n; ++i) {
    auto r = (*s)->StoreMsg("log.data", "", Entry(i));
    if (!r || r->seq != i) return nullptr;
  }
  FileStoreRemovePeer(**s).WaitRecompressions();
  return *s;
}

using utils::testutil::ReadAll;

// A block file's content: deciphered with the key its key file holds, and
// decompressed.
std::string Content(const std::string& dir, int index, const Kept& k) {
  const std::string path = dir + "/msgs/" + std::to_string(index) + ".blk";
  std::string file = ReadAll(path);
  if (k.cipher != StoreCipher::NoCipher) {
    const std::string key = ReadAll(dir + "/msgs/" + std::to_string(index) + ".key");
    auto seed = OpenKeyFile(k.cipher, Generator(), "db-global:" + std::to_string(index), key);
    if (!seed) {
      ADD_FAILURE() << path << ": " << seed.error();
      return {};
    }
    genBlockEncryptionKey(k.cipher, *seed, key.substr(0, key.size() - 48)).value()->XORKeyStream(file);
  }
  return decompressIfNeeded(file).value_or("<not decompressed>");
}

std::uint64_t FileSize(const std::string& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// After a reopen: entries 1..last load, nothing after, and the next append
// takes last + 1.
void ExpectLog(const std::string& dir, std::uint64_t last, const std::string& what, const Kept& k = kPlain) {
  auto s = OpenAt(dir, nullptr, k);
  ASSERT_TRUE(s.has_value()) << what << ": " << s.error();
  const auto st = (*s)->State();
  ASSERT_EQ(st.LastSeq, last) << what;
  for (std::uint64_t q = 1; q <= last; ++q) {
    auto m = (*s)->LoadMsg(q);
    ASSERT_TRUE(m.has_value()) << what << " seq " << q << ": " << m.error();
    ASSERT_EQ(m->Msg, Entry(q)) << what;
  }
  EXPECT_EQ((*s)->LoadMsg(last + 1).error(), ErrStoreEOF) << what;
  auto r = (*s)->StoreMsg("log.data", "", Entry(last + 1));
  ASSERT_TRUE(r.has_value()) << what;
  EXPECT_EQ(r->seq, last + 1) << what;
}

// A cut that a kill interrupted leaves its mark in the directory: a file
// named for its sequence, or the record file of earlier cuts.
bool CutPending(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir + "/msgs"))
    if (e.path().filename().string().starts_with("cut.")) return true;
  return false;
}

// The reopen of a cut log from its full state ("index.db") equals a walk of
// the same blocks, and reads no block; without the file both are walks.
// Leaves the directory as it found it, but for the reopens' own changes.
void ExpectStateFileEqualsWalk(const std::string& dir, const std::string& what, const Kept& k = kPlain,
                               std::initializer_list<std::string_view> subjects = {"log.data"}) {
  const bool fast = fs::exists(dir + "/msgs/index.db") && !CutPending(dir);
  const std::string walked = dir + ".walked";
  fs::remove_all(walked);
  fs::copy(dir, walked, fs::copy_options::recursive);
  fs::remove(walked + "/msgs/index.db");
  std::string from_file, from_walk;
  {
    auto s = OpenAt(dir, nullptr, k);
    ASSERT_TRUE(s.has_value()) << what << ": " << s.error();
    if (fast) EXPECT_EQ(FileStoreRemovePeer(**s).BlockLoads(), 0u) << what;
    from_file = testing::Snapshot(**s, subjects, false);
    EXPECT_TRUE((*s)->Stop());
  }
  {
    auto s = OpenAt(walked, nullptr, k);
    ASSERT_TRUE(s.has_value()) << what << ": " << s.error();
    from_walk = testing::Snapshot(**s, subjects, false);
    EXPECT_TRUE((*s)->Stop());
  }
  EXPECT_EQ(from_file, from_walk) << what;
  fs::remove_all(walked);
}

TEST(FileStoreCut, RefusedOutsideTheLog) {
  utils::testutil::TempDir tmp("cut");
  auto s = Filled(tmp.path(), 12);
  ASSERT_TRUE(s);
  const auto size = FileSize(tmp.Sub("msgs/3.blk"));
  EXPECT_EQ(s->RemoveLastBatch(13).error(), ErrInvalidSequence);
  EXPECT_EQ(s->RemoveLastBatch(0).error(), ErrInvalidSequence);
  EXPECT_EQ(FileSize(tmp.Sub("msgs/3.blk")), size);
  EXPECT_EQ(s->StoreMsg("log.data", "", Entry(13))->seq, 13u);
  EXPECT_TRUE(s->Stop());
  EXPECT_EQ(s->RemoveLastBatch(5).error(), ErrStoreClosed);
}

TEST(FileStoreCut, RefusedOnAStoreWhoseMessagesAllWent) {
  utils::testutil::TempDir tmp("cut");
  // Only a tombstone left: FirstSeq 43 = LastSeq + 1.
  std::string blk;
  AppendRecord(blk, BlockHash(HashKeyForBlock("db-global", 1)), 42 | tbit, 777, "", "", "");
  fs::create_directories(tmp.Sub("msgs"));
  std::ofstream(tmp.Sub("msgs/1.blk"), std::ios::binary) << blk;
  auto s = OpenAt(tmp.path());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ((*s)->State().FirstSeq, 43u);
  for (std::uint64_t q : {0, 1, 42, 43}) EXPECT_EQ((*s)->RemoveLastBatch(q).error(), ErrInvalidSequence) << q;
}

// The cut itself, then stop and reopen: the log ends just before seq and
// the next append takes seq.
TEST(FileStoreCut, CutsReopenAtTheCut) {
  struct Case {
    const char* name;
    std::uint64_t seq;
    std::vector<int> gone;  // block files deleted
    int cut_block;          // 0: none kept short
  };
  const Case cases[] = {
      {"at the first sequence", 1, {1, 2, 3}, 0},
      {"at a block boundary", 6, {2, 3}, 0},
      {"inside a block", 8, {3}, 2},
      {"inside the last block", 13, {}, 3},
      {"at the last sequence", 14, {}, 3},
  };
  const Kept kepts[] = {kPlain,
                        {StoreCipher::ChaCha, StoreCompression::NoCompression},
                        {StoreCipher::AES, StoreCompression::NoCompression},
                        {StoreCipher::ChaCha, StoreCompression::S2Compression}};
  for (const Kept& k : kepts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(Describe(k));
      utils::testutil::TempDir tmp("cut");
      auto s = Filled(tmp.path(), 14, nullptr, k);
      ASSERT_TRUE(s) << c.name;
      const auto before = s->State();
      ASSERT_TRUE(s->RemoveLastBatch(c.seq)) << c.name;
      // The state is the old one until the store is opened again, and it
      // stores nothing meanwhile.
      EXPECT_EQ(s->State().LastSeq, before.LastSeq) << c.name;
      EXPECT_EQ(s->StoreMsg("log.data", "", "late").error(), ErrStoreClosed) << c.name;
      for (int b : c.gone) EXPECT_FALSE(fs::exists(tmp.Sub("msgs/" + std::to_string(b) + ".blk"))) << c.name << b;
      if (c.cut_block) {
        // The records before seq, plain, enciphered from offset 0 when the
        // store is.
        const std::string path = tmp.Sub("msgs/" + std::to_string(c.cut_block) + ".blk");
        const std::uint64_t kept = ((c.seq - 1) % 5) * RecordLen(8, 0, Entry(c.seq).size());
        EXPECT_EQ(FileSize(path), kept) << c.name;
        const std::string content = Content(tmp.path(), c.cut_block, k);
        EXPECT_EQ(content.size(), kept) << c.name;
        EXPECT_NE(content.find(Entry(c.seq - 1)), std::string::npos) << c.name;
        if (k.cipher != StoreCipher::NoCipher) {
          EXPECT_EQ(ReadAll(path).find("entry-"), std::string::npos) << c.name;
        }
      }
      // A plain log that keeps entries has the cut log's full state written;
      // otherwise the reopen walks the blocks.
      const bool state_file = k.cipher == StoreCipher::NoCipher && c.seq > 1;
      EXPECT_EQ(fs::exists(tmp.Sub("msgs/index.db")), state_file) << c.name;
      EXPECT_TRUE(s->Stop());
      s.reset();
      EXPECT_EQ(fs::exists(tmp.Sub("msgs/index.db")), state_file) << c.name;
      ExpectStateFileEqualsWalk(tmp.path(), c.name, k);
      ExpectLog(tmp.path(), c.seq - 1, c.name, k);
      // The key files of the deleted blocks went at the reopen: each one left
      // belongs to a block file.
      for (const auto& e : fs::directory_iterator(tmp.Sub("msgs"))) {
        if (e.path().extension() != ".key") continue;
        auto blk = e.path();
        EXPECT_TRUE(fs::exists(blk.replace_extension(".blk"))) << c.name << " " << e.path();
      }
    }
  }
}

// Subjects that the cut leaves with fewer entries, with one, with none, or
// with their last entries gone from a block the cut deletes: the cut log's
// full state holds the same totals and blocks as a walk of what is left.
TEST(FileStoreCut, TheCutLogsFullStateEqualsAWalkOfItsBlocks) {
  const auto subject = [](std::uint64_t seq) -> std::string {
    if (seq == 20) return "one.dddd";
    if (seq == 21 || seq == 50 || seq == 55) return "two.eeee";
    if (seq == 58) return "end.ffff";
    return seq % 3 == 0 ? "sub.aaaa" : seq % 3 == 1 ? "sub.bbbb" : "sub.cccc";
  };
  const std::initializer_list<std::string_view> subjects = {"sub.aaaa", "sub.bbbb", "sub.cccc",
                                                            "one.dddd", "two.eeee", "end.ffff"};
  const Kept kepts[] = {kPlain, {StoreCipher::NoCipher, StoreCompression::S2Compression}};
  for (const Kept& k : kepts) {
    // Blocks of five: 41 starts block 9, 43 is inside it, 58 and 60 lie in
    // the last block, 2 in the first.
    // Reopened before the cut, the blocks hold no subject counts in memory
    // and the cut reads them from the files.
    for (const bool reopened : {false, true}) {
      for (std::uint64_t seq : {41, 43, 58, 60, 2, 6}) {
        const std::string what = Describe(k) + (reopened ? " reopened," : "") + " cut at " + std::to_string(seq);
        utils::testutil::TempDir tmp("cut");
        {
          auto s = OpenAt(tmp.path(), nullptr, k);
          ASSERT_TRUE(s.has_value());
          for (std::uint64_t q = 1; q <= 60; ++q) ASSERT_EQ((*s)->StoreMsg(subject(q), "", Entry(q))->seq, q);
          FileStoreRemovePeer(**s).WaitRecompressions();
          if (reopened) {
            ASSERT_TRUE((*s)->Stop());
            s = OpenAt(tmp.path(), nullptr, k);
            ASSERT_TRUE(s.has_value());
          }
          ASSERT_TRUE((*s)->RemoveLastBatch(seq)) << what;
          ASSERT_TRUE((*s)->Stop()) << what;
        }
        ASSERT_TRUE(fs::exists(tmp.Sub("msgs/index.db"))) << what;
        ExpectStateFileEqualsWalk(tmp.path(), what, k, subjects);
        auto s = OpenAt(tmp.path(), nullptr, k);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ((*s)->State().LastSeq, seq - 1) << what;
        EXPECT_EQ((*s)->StoreMsg("sub.aaaa", "", Entry(seq))->seq, seq) << what;
      }
    }
  }
}

// A cut interrupted before its first block change leaves the file named for
// its sequence (or the record file of earlier cuts): the reopen finishes
// that cut and removes the mark. Other names are not cuts.
TEST(FileStoreCut, AnInterruptedCutIsFinishedAtTheReopen) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t last;  // the reopened log's last sequence
    bool removed;        // the mark is gone after the reopen
  };
  const Case cases[] = {
      {"cut.8", "", 7, true},       {"cut.6", "", 5, true},     {"cut.1", "", 0, true},
      {"cut.db", "torn", 14, true}, {"cut.08", "", 14, false},  {"cut.x", "", 14, false},
      {"cut.", "", 14, false},      {"cut.8x", "", 14, false},
  };
  for (const auto& c : cases) {
    utils::testutil::TempDir tmp("cut");
    {
      auto s = Filled(tmp.path(), 14);
      ASSERT_TRUE(s) << c.name;
      ASSERT_TRUE(s->Stop()) << c.name;
    }
    const std::string mark = tmp.Sub(std::string("msgs/") + c.name);
    utils::testutil::WriteAll(mark, c.content);
    ExpectLog(tmp.path(), c.last, c.name);
    EXPECT_EQ(fs::exists(mark), !c.removed) << c.name;
  }
}

// The cut's own full state is not synced: a power loss after the cut leaves
// it torn or empty, and the reopen, refusing it, walks to the cut log.
TEST(FileStoreCut, APowerLossAfterTheCutLeavesTheCutLog) {
  for (std::uint64_t seq : {6, 8, 14}) {
    utils::testutil::TempDir tmp("cut");
    {
      auto s = Filled(tmp.path(), 14);
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->Stop());
    }
    utils::testutil::FaultEnv env;
    {
      auto s = OpenAt(tmp.path(), &env);
      ASSERT_TRUE(s.has_value()) << s.error();
      ASSERT_TRUE((*s)->RemoveLastBatch(seq)) << seq;
      ASSERT_TRUE((*s)->Stop()) << seq;
    }
    ASSERT_TRUE(fs::exists(tmp.Sub("msgs/index.db"))) << seq;
    env.LoseUnsyncedData();
    EXPECT_EQ(FileSize(tmp.Sub("msgs/index.db")), 0u) << seq;
    ExpectLog(tmp.path(), seq - 1, "power lost after the cut at " + std::to_string(seq));
  }
}

// A log with removed entries inside it is walked at the reopen: its cut
// writes no full state.
TEST(FileStoreCut, ALogWithRemovalsInsideIsWalkedAtTheReopen) {
  utils::testutil::TempDir tmp("cut");
  {
    auto s = Filled(tmp.path(), 14);
    ASSERT_TRUE(s);
    ASSERT_TRUE(FileStoreRemovePeer(*s).Remove(12).value());
    ASSERT_TRUE(s->RemoveLastBatch(9));
    EXPECT_TRUE(s->Stop());
  }
  EXPECT_FALSE(fs::exists(tmp.Sub("msgs/index.db")));
  ExpectLog(tmp.path(), 8, "removal after the cut");
}

// A cut at the first sequence of a log that no longer starts at 1 leaves no
// entry; the sequence still goes on from the cut.
TEST(FileStoreCut, AtTheFirstSequenceAboveOne) {
  utils::testutil::TempDir tmp("cut");
  {
    auto s = Filled(tmp.path(), 14);
    ASSERT_TRUE(s);
    FileStoreRemovePeer peer(*s);
    for (std::uint64_t q = 1; q <= 5; ++q) ASSERT_TRUE(peer.Remove(q, false, true).value());
    ASSERT_EQ(s->State().FirstSeq, 6u);
    ASSERT_TRUE(s->RemoveLastBatch(6));
    EXPECT_TRUE(s->Stop());
  }
  auto s = OpenAt(tmp.path());
  ASSERT_TRUE(s.has_value());
  const auto st = s.value()->State();
  EXPECT_EQ(st.Msgs, 0u);
  EXPECT_EQ(st.LastSeq, 5u);
  EXPECT_EQ(s.value()->StoreMsg("log.data", "", "x")->seq, 6u);
}

// Entries removed before the cut had their tombstones in blocks the cut
// deletes: they stay removed.
TEST(FileStoreCut, RemovedEntriesBeforeTheCutStayRemoved) {
  for (const Kept& k : {kPlain, Kept{StoreCipher::AES, StoreCompression::NoCompression}}) {
    SCOPED_TRACE(Describe(k));
    utils::testutil::TempDir tmp("cut");
    {
      auto s = Filled(tmp.path(), 14, nullptr, k);
      ASSERT_TRUE(s);
      FileStoreRemovePeer peer(*s);
      ASSERT_TRUE(peer.Remove(3).value());  // its tombstone goes to block 3
      ASSERT_TRUE(peer.Remove(7).value());
      ASSERT_TRUE(s->RemoveLastBatch(11));
      EXPECT_TRUE(s->Stop());
    }
    auto s = OpenAt(tmp.path(), nullptr, k);
    ASSERT_TRUE(s.has_value()) << s.error();
    const auto st = s.value()->State();
    EXPECT_EQ(st.LastSeq, 10u);
    EXPECT_EQ(st.Msgs, 8u);
    EXPECT_EQ(st.Deleted, (std::vector<std::uint64_t>{3, 7}));
    EXPECT_EQ(s.value()->LoadMsg(3).error(), errDeletedMsg);
    EXPECT_EQ(s.value()->LoadMsg(10)->Msg, Entry(10));
    EXPECT_EQ(s.value()->StoreMsg("log.data", "", "x")->seq, 11u);
  }
}

TEST(FileStoreCut, UnwrittenRecordsBeforeTheCutSurvive) {
  utils::testutil::TempDir tmp("cut");
  {
    auto s = Filled(tmp.path(), 11);
    ASSERT_TRUE(s);
    FileStoreRemovePeer peer(*s);
    for (std::uint64_t q = 12; q <= 14; ++q) peer.StoreUnflushed(Entry(q));
    ASSERT_EQ(s->State().LastSeq, 14u);
    ASSERT_TRUE(s->RemoveLastBatch(14));
    EXPECT_TRUE(s->Stop());
  }
  ExpectLog(tmp.path(), 13, "unflushed");
}

// A damaged length in the cut block ends the walk: the whole records before
// it stay, and the sequence is still not used twice.
TEST(FileStoreCut, ADamagedLengthEndsTheWalk) {
  for (std::uint32_t bad : {5u, 0x7fffffffu, 0u}) {
    utils::testutil::TempDir tmp("cut");
    auto s = Filled(tmp.path(), 5);
    ASSERT_TRUE(s);
    const std::uint64_t rl = RecordLen(8, 0, Entry(1).size());
    {
      std::fstream f(tmp.Sub("msgs/1.blk"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(2 * rl));
      char w[4];
      PutU32(w, bad);
      f.write(w, 4);
    }
    ASSERT_TRUE(s->RemoveLastBatch(5)) << bad;
    EXPECT_EQ(FileSize(tmp.Sub("msgs/1.blk")), 2 * rl) << bad;
    EXPECT_TRUE(s->Stop());
    s.reset();
    auto r = OpenAt(tmp.path());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->State().LastSeq, 4u) << bad;
    EXPECT_EQ((*r)->LoadMsg(2)->Msg, Entry(2));
    EXPECT_EQ((*r)->StoreMsg("log.data", "", "x")->seq, 5u);
  }
}

// Runs a cut at seq in a child killed before its n-th file change (or
// right after the cut, n -1); false when the cut made fewer changes.
bool CutInChild(const std::string& dir, std::uint64_t seq, int n, const Kept& k = kPlain) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    utils::testutil::FaultEnv env;
    auto s = OpenAt(dir, &env, k);
    if (!s) ::_exit(2);
    env.FaultAt(n, utils::testutil::FaultEnv::Fault::Kill);
    if (!(*s)->RemoveLastBatch(seq)) ::_exit(3);
    if (n >= 0) ::_exit(7);  // the cut made fewer changes than n
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 7) return false;
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
  return WIFSIGNALED(status);
}

TEST(FileStoreCut, KilledRightAfterTheCut) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP();  // no threads in the child of a threaded fork
#endif
  for (std::uint64_t seq : {1, 6, 8}) {
    utils::testutil::TempDir tmp("cut");
    ASSERT_TRUE(Filled(tmp.path(), 14));
    ASSERT_TRUE(CutInChild(tmp.path(), seq, -1));
    // The cut's full state is on disk before it returns.
    EXPECT_EQ(fs::exists(tmp.Sub("msgs/index.db")), seq > 1) << seq;
    ExpectStateFileEqualsWalk(tmp.path(), "killed after the cut at " + std::to_string(seq));
    ExpectLog(tmp.path(), seq - 1, "killed after the cut at " + std::to_string(seq));
  }
}

// Killed before any one of the cut's file changes, the reopened log is the
// old one or the cut one, never something between.
TEST(FileStoreCut, KilledAnywhereLeavesTheOldLogOrTheCutOne) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP();
#endif
  struct Case {
    std::uint64_t seq;
    Kept k;
  } cases[] = {{1, kPlain}, {6, kPlain}, {8, kPlain}, {8, {StoreCipher::ChaCha, StoreCompression::NoCompression}}};
  for (const auto& [seq, k] : cases) {
    SCOPED_TRACE(Describe(k));
    bool saw_old = false, saw_cut = false;
    for (int n = 0;; ++n) {
      ASSERT_LT(n, 100);
      utils::testutil::TempDir tmp("cut");
      ASSERT_TRUE(Filled(tmp.path(), 14, nullptr, k));
      const bool killed = CutInChild(tmp.path(), seq, n, k);
      if (::testing::Test::HasFailure()) return;
      const std::string what = "cut at " + std::to_string(seq) + ", killed at step " + std::to_string(n);
      // A full state left by the kill, whole or torn, is read or refused, and
      // the log it opens to is the one its blocks hold.
      ExpectStateFileEqualsWalk(tmp.path(), what, k);
      auto s = OpenAt(tmp.path(), nullptr, k);
      ASSERT_TRUE(s.has_value()) << s.error();
      const std::uint64_t last = (*s)->State().LastSeq;
      s->reset();
      ASSERT_TRUE(last == 14 || last == seq - 1) << what << ": last " << last;
      saw_old |= last == 14;
      saw_cut |= last == seq - 1;
      ExpectLog(tmp.path(), last, what, k);
      if (!killed) {
        EXPECT_EQ(last, seq - 1) << what;
        break;
      }
    }
    EXPECT_TRUE(saw_old && saw_cut) << seq;
  }
}

}  // namespace cut_test
}  // namespace zelbim::filestore
