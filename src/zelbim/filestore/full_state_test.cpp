/*
 * Checks that a store can save its whole state to one file, "index.db", and start from that file
 * on the next open instead of reading its message blocks. Block and state files are built by hand
 * with the store's own record and hash functions, then the store is opened on them, and the count
 * of block loads tells which way it recovered. FullStateTestPeer drives the steps that otherwise
 * run on timers, so that a test decides when a write, sync or purge happens. The tests cover the
 * bytes of the file, the cases in which it is refused, a stop during a write, failed writes,
 * purges, syncing and a very large subject index. Nearly all share the stream name "db-global",
 * because the checksums are keyed by it.
 */
#include "zelbim/filestore/store.h"

#include "rive2duraz/engine/testing/eventually.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/filestore/store_block.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelbim::filestore {

// Reaches the full-state writer and reader, the sync and the purge, which
// run on timers or inside the open.
struct FullStateTestPeer {
  // With force off, a store whose dirty count is 0 succeeds without touching the disk, and a very
  // large subject index is refused.
  static utils::Status Write(FileStore& s, bool force) { return s._writeFullState(force); }
  // Zero after an open means that the state came from "index.db" alone; a recovery from the blocks
  // raises it.
  static std::uint64_t Loads(FileStore& s) { return s.block_loads_.load(); }
  static utils::Result<std::uint64_t> Purge(FileStore& s, std::uint64_t fseq) { return s.purge(fseq); }
  static void Sync(FileStore& s) { s.syncBlocks(); }
  // Runs one round of the flush loop in the calling thread. The loop pointer is copied in a scope
  // of its own, so the store's lock is released before the tick starts. Both arguments are weak,
  // so the tick must cope with a loop that is already gone, as it is after a stop.
  static void Tick(FileStore& s) {
    std::weak_ptr<FileStore::FlushLoop> loop;
    {
      utils::ReaderLock lk(s.mu_);
      loop = s.fsl_;
    }
    FileStore::flushStreamStateTick(s.weak_from_this(), loop);
  }
  // Subjects "s.1" to "s.<n>" in the store-wide index, each in block 1.
  static void AddSubjects(FileStore& s, std::uint64_t n) {
    // The message totals are left alone on purpose: they still agree with the blocks, so a later
    // full write passes its check although the index names subjects that no block holds.
    utils::WriterLock lk(s.mu_);
    for (std::uint64_t i = 1; i <= n; ++i) {
      const std::string subj = "s." + std::to_string(i);
      s.psim_.Insert(subj, psi{1, 1, 1});
      // Kept in step with the index by the length of each new subject: n = 3 adds "s.1", "s.2" and
      // "s.3", so 9.
      s.tsl_ += static_cast<std::int64_t>(subj.size());
    }
    // Without this an unforced write could take the store for unchanged and return before it looks
    // at the index.
    ++s.dirty_;
  }
  // The flush loop, to mark it as in the middle of a write or done with it
  // (the store drops it when it stops).
  static std::shared_ptr<FileStore::FlushLoop> Loop(FileStore& s) {
    utils::ReaderLock lk(s.mu_);
    return s.fsl_;
  }
  // The flag changes under the loop's mutex, so a waiter cannot miss the change between its test
  // and its wait. The wake-up comes after the unlock, so the woken thread does not run straight
  // into a held mutex.
  static void SetWriting(const std::shared_ptr<FileStore::FlushLoop>& loop, bool on) {
    {
      utils::MutexLock ll(loop->mu);
      loop->running = on;
    }
    loop->cv.notify_all();
  }
  static bool Closing(FileStore& s) {
    utils::ReaderLock lk(s.mu_);
    return s.closing_;
  }
  // Leaves the total one higher than the blocks can account for, which is the mismatch a full
  // write has to notice.
  static void BumpMsgs(FileStore& s) {
    utils::WriterLock lk(s.mu_);
    ++s.state_.Msgs;
  }
  struct BlockFlags {
    bool need_sync = false, open = false;
  };
  // Takes a position in the block list, not a block's file number: position 0 is the first block.
  // A position past the end throws. The store's lock is taken before the block's, and both values
  // are read under the same block lock, so they belong together.
  static BlockFlags Flags(FileStore& s, std::size_t pos) {
    utils::ReaderLock lk(s.mu_);
    auto& b = *s.blks_.at(pos);
    utils::ReaderLock bl(b.mu);
    return {b.need_sync, b.mfd != nullptr};
  }
  // Moves each block's last write time back by this many nanoseconds, so a test can reach the idle
  // limit without sleeping. The block list itself does not change, hence the shared lock on the
  // store and the exclusive one on each block.
  static void AgeWrites(FileStore& s, std::int64_t by) {
    utils::ReaderLock lk(s.mu_);
    for (auto& b : s.blks_) {
      utils::WriterLock bl(b->mu);
      b->lwts -= by;
    }
  }
  // The reader alone, on a store object that opened nothing.
  static utils::Status Read(const std::string& dir, const StreamConfig& cfg) {
    // Since no open fills in the fields, those set below stand in for it. The file hash has to be
    // keyed by the stream name, as the writer's is, or every file would fail its checksum.
    std::shared_ptr<FileStore> s(new FileStore());
    s->fcfg_.StoreDir = dir;
    s->fcfg_.BlockSize = defaultLargeBlockSize;
    s->cfg_.Config = cfg;
    s->env_ = leveldb::Env::Default();
    s->msgs_dir_ = dir + "/msgs";
    s->hh_ = BlockHash(HashKey(cfg.Name));
    auto r = s->recoverFullState();
    // Declared after the store pointer, so it unlocks before the store and its mutex are
    // destroyed.
    utils::WriterLock lk(s->mu_);
    s->closed_ = true;  // records nothing when it goes
    return r;
  }
};

namespace {

namespace fs = std::filesystem;
using rive2duraz::engine::testing::Eventually;
using Peer = FullStateTestPeer;

// Part of the key of both block and file checksums, so blocks made by hand and the store opened on
// them must use the same name.
constexpr const char* kFsStream = "db-global";

// From full_state_vectors.py: "index.db" of the store FsVectorStore builds,
// before the last block's checksum and the file checksum; version 2 as
// written, version 1 as an older writer left it.
constexpr const char* kFsVectorV2 =
    "0b020abd0301d00f0cc0bb010203782e790102086c6f672e646174610901020201e80201000ad08c01020016020100000002000000000000"
    "0000000000180000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000010002550ba09c010cf0ab01000002";
constexpr const char* kFsVectorV1 =
    "0b010abd0301d00f0cc0bb010203782e790102086c6f672e646174610901020201e80201000ad08c01021602010000000200000000000000"
    "0000000018000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000010002550ba09c010cf0ab010002";

StreamConfig FsStream(std::uint64_t first_seq = 0) {
  StreamConfig c;
  c.Name = kFsStream;
  c.FirstSeq = first_seq;
  return c;
}

// Opens or creates a store under a fixed creation time. The directory argument overrides any
// StoreDir in the passed config, which is a copy. A failed open fails the test and yields null;
// the error is read just in that case, since the message is built on failure alone.
std::shared_ptr<FileStore> FsOpen(const std::string& dir, FileStoreConfig f = {}, StreamConfig c = FsStream()) {
  f.StoreDir = dir;
  auto s = FileStore::NewFileStoreWithCreated(f, c, CreatedTime{1700000000000000000, 0});
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? *s : nullptr;
}

// A file that is missing or cannot be opened reads as an empty string, so callers that cut pieces
// out of the result check its size first.
std::string FsRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FsWrite(const std::string& path, const std::string& data) {
  // The block files of a test are often written before any store has made the "msgs" directory.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A purge deletes its old blocks in the background: done before the test's
// directory goes.
void FsPurgeSettled(const utils::testutil::TempDir& d) {
  EXPECT_TRUE(Eventually([&] { return !fs::exists(d.Sub("__msgs__")); }));
}

std::string FsBlockPath(const std::string& dir, std::uint32_t i) { return dir + "/msgs/" + std::to_string(i) + ".blk"; }
std::string FsStatePath(const std::string& dir) { return dir + "/msgs/index.db"; }

// Builds the bytes of one block file in memory. The hash is keyed by stream name and block number,
// so the data is valid only in the file with the number given here.
struct FsBlock {
  std::string data;
  BlockHash hh;
  explicit FsBlock(std::uint32_t index) : hh(HashKeyForBlock(kFsStream, index)) {}
  // The time is the sequence times 1000, so record 11 carries 11000, which the tests on first and
  // last times rely on. Returns the block itself so that calls can be chained.
  FsBlock& Msg(std::uint64_t seq, std::string_view subj = "log.data") {
    AppendRecord(data, hh, seq, static_cast<std::int64_t>(seq) * 1000, subj, "", "payload");
    return *this;
  }
};

// Blocks 1 (1, 2, 5-10) and 2 (11 "log.data", 12 "x.y").
void FsVectorStore(const std::string& dir) {
  FsBlock b1(1), b2(2);
  // The gap at 3 and 4 lies inside the block, so the store has to report both as deleted.
  for (std::uint64_t q : {1, 2, 5, 6, 7, 8, 9, 10}) b1.Msg(q);
  b2.Msg(11).Msg(12, "x.y");
  FsWrite(FsBlockPath(dir, 1), b1.data);
  FsWrite(FsBlockPath(dir, 2), b2.data);
}

// Content with a fresh file checksum.
std::string FsReseal(std::string content) {
  char d[8];
  PutU64(d, BlockHash(HashKey(kFsStream)).Sum(content));
  return content.append(d, 8);
}

// Dereferences the result unchecked, so it is for valid hex constants only.
std::string FsUnhex(const char* hex) { return *utils::HexDecode(hex); }

// The vector store, opened (slow) and stopped: "index.db" written.
std::string FsVectorState(const std::string& dir) {
  FsVectorStore(dir);
  // No state file exists yet, so this open reads the blocks and leaves the store dirty; that is
  // why the stop then writes one.
  auto s = FsOpen(dir);
  EXPECT_TRUE(s->Stop().has_value());
  return FsRead(FsStatePath(dir));
}

TEST(FullStateFile, BytesMatchAnIndependentEncoding) {
  utils::testutil::TempDir tmp("fsf");
  FsVectorStore(tmp.path());
  auto s = FsOpen(tmp.path());
  // A recovery from blocks counts as one unsaved change, so the unforced write below has something
  // to do.
  EXPECT_EQ(s->Dirty(), 1);
  ASSERT_TRUE(Peer::Write(*s, false).has_value());
  EXPECT_EQ(s->Dirty(), 0);
  const std::string file = FsRead(FsStatePath(tmp.path()));
  // Guards the subtractions below, which would wrap around on a shorter file.
  ASSERT_GT(file.size(), 16u);
  EXPECT_EQ(utils::HexEncode(std::string_view(file).substr(0, file.size() - 16)), kFsVectorV2);
  const std::string blk2 = FsRead(FsBlockPath(tmp.path(), 2));
  // The state file ends with two checksums of 8 bytes each. The first repeats the last 8 bytes of
  // the newest block, which ties the state to the exact record that block ended with.
  EXPECT_EQ(file.substr(file.size() - 16, 8), blk2.substr(blk2.size() - 8));
  char sum[8];
  // The file's own checksum covers everything before it, the copied block checksum included.
  PutU64(sum, BlockHash(HashKey(kFsStream)).Sum(std::string_view(file).substr(0, file.size() - 8)));
  EXPECT_EQ(file.substr(file.size() - 8), std::string(sum, 8));

  // Nothing changed since: a tick writes nothing.
  fs::remove(FsStatePath(tmp.path()));
  ASSERT_TRUE(Peer::Write(*s, false).has_value());
  EXPECT_FALSE(fs::exists(FsStatePath(tmp.path())));
}

TEST(FullStateFile, CleanReopenLoadsNoBlock) {
  utils::testutil::TempDir tmp("fsf");
  FsVectorState(tmp.path());
  auto s = FsOpen(tmp.path());
  EXPECT_EQ(Peer::Loads(*s), 0u);
  EXPECT_EQ(s->Dirty(), 0);
  const auto st = s->State();
  EXPECT_EQ(st.Msgs, 10u);
  // Nine "log.data" records of 45 bytes and one "x.y" record of 40, its subject being five bytes
  // shorter: 405 + 40 = 445.
  EXPECT_EQ(st.Bytes, 445u);
  EXPECT_EQ(st.FirstSeq, 1u);
  EXPECT_EQ(st.FirstTime, 1000);
  EXPECT_EQ(st.LastSeq, 12u);
  EXPECT_EQ(st.LastTime, 12000);
  EXPECT_EQ(st.NumSubjects, 2);
  EXPECT_EQ(st.Deleted, (std::vector<std::uint64_t>{3, 4}));
  const auto blocks = s->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // Sequences 1 to 10 without the deleted 3 and 4.
  EXPECT_EQ(blocks[0].msgs, 8u);
  EXPECT_EQ(blocks[1].first_ts, 11000);
  // Asked again because listing the state and the blocks must not load any block either.
  EXPECT_EQ(Peer::Loads(*s), 0u);
  // The state serves as the walk's would.
  EXPECT_EQ(s->LoadLastMsg("x.y")->Seq, 12u);
  EXPECT_EQ(s->LoadMsg(4).error(), errDeletedMsg);
  auto r = s->StoreMsg("log.data", "", "thirteen");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seq, 13u);
  ASSERT_TRUE(s->Stop().has_value());
  // The second round shows that a store opened from the file can be changed, saved and trusted
  // again.
  s = FsOpen(tmp.path());
  EXPECT_EQ(Peer::Loads(*s), 0u);
  EXPECT_EQ(s->LoadMsg(13)->Msg, "thirteen");
  EXPECT_EQ(s->State().Msgs, 11u);
}

TEST(FullStateFile, VersionOneAndEmptySubjectEntriesRead) {
  utils::testutil::TempDir tmp("fsf");
  const std::string v2 = FsVectorState(tmp.path());
  // Borrowed from the real file, since the constants stop before it and the reader compares it
  // with block 2 on disk.
  const std::string lchk = v2.substr(v2.size() - 16, 8);
  // An older writer's file: no TTL counts.
  std::string v1 = FsUnhex(kFsVectorV1) + lchk;
  // An entry of length 0 is skipped: one more entry counted, a 0 before the
  // first (the count sits at offset 12).
  std::string empty_entry = v2.substr(0, v2.size() - 8);
  // Makes sure the byte about to change is the subject count, so a change of layout fails here and
  // not in some later, less clear check.
  ASSERT_EQ(empty_entry[12], 2);
  empty_entry[12] = 3;
  empty_entry.insert(13, 1, '\0');
  for (const auto& [what, content] : {std::pair{"version 1", v1}, std::pair{"empty entry", empty_entry}}) {
    FsWrite(FsStatePath(tmp.path()), FsReseal(content));
    // Tried on its own first, because an open would hide a refusal by falling back to the blocks.
    EXPECT_TRUE(Peer::Read(tmp.path(), FsStream()).has_value()) << what;
    auto s = FsOpen(tmp.path());
    EXPECT_EQ(Peer::Loads(*s), 0u) << what;
    EXPECT_EQ(s->State().Msgs, 10u) << what;
    EXPECT_EQ(s->State().NumSubjects, 2) << what;
    EXPECT_EQ(s->Dirty(), 0) << what;
    // A clean stop rewrites nothing: the file stays the old writer's.
    ASSERT_TRUE(s->Stop().has_value());
  }
}

// Two kinds of refusal are told apart. A file that is damaged or contradicts itself gives
// errCorruptState and is removed; a sound file that no longer matches the blocks on disk gives
// errPriorState and stays. Either way the open must still succeed from the blocks.
TEST(FullStateFile, EachRefusalRemovesOrKeepsTheFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, std::string& file)> change;
    const utils::Error& want;
    bool kept;
    std::uint64_t last_seq;  // after the open that follows
  };
  // Drops only the file checksum; the last block's checksum stays as the final 8 bytes, which the
  // offsets in the cases below count on.
  const auto content_of = [](std::string& f) { return f.substr(0, f.size() - 8); };
  const Case cases[] = {
      {"flipped byte", [](const std::string&, std::string& f) { f[20] ^= 1; }, errCorruptState, false, 12},
      {"short", [](const std::string&, std::string& f) { f.resize(31); }, errCorruptState, false, 12},
      {"magic",
       [&](const std::string&, std::string& f) {
         auto c = content_of(f);
         c[0] = 12;
         f = FsReseal(c);
       },
       errCorruptState, false, 12},
      {"version 0",
       [&](const std::string&, std::string& f) {
         auto c = content_of(f);
         c[1] = 0;
         f = FsReseal(c);
       },
       errCorruptState, false, 12},
      {"version 3",
       [&](const std::string&, std::string& f) {
         auto c = content_of(f);
         c[1] = 3;
         f = FsReseal(c);
       },
       errCorruptState, false, 12},
      {"invalid subject",
       [&](const std::string&, std::string& f) {
         auto c = content_of(f);
         // The replacement has the same length, so the other fields stay where they are and just
         // the empty subject tokens are wrong.
         c.replace(c.find("x.y"), 3, "x..");
         f = FsReseal(c);
       },
       errCorruptState, false, 12},
      {"field cut short",
       [&](const std::string&, std::string& f) { f = FsReseal(content_of(f).substr(0, 40)); }, errCorruptState,
       false, 12},
      {"bad deleted set",
       [&](const std::string&, std::string& f) {
         auto c = content_of(f);
         // The pattern's length is given because it ends in a zero byte, where a plain C string
         // would stop after three. Its first byte goes from 22 to 21.
         c[c.find(std::string("\x16\x02\x01\0", 4))] = 21;
         f = FsReseal(c);
       },
       errCorruptState, false, 12},
      {"other last block",
       [&](const std::string&, std::string& f) {
         auto c = content_of(f);
         // The content ends with the 8-byte block checksum, so the ninth byte from the end is the
         // one before it, which names the last block: 2 becomes 1.
         c[c.size() - 9] = 1;
         f = FsReseal(c);
       },
       errCorruptState, false, 12},
      {"totals differ",
       [&](const std::string&, std::string& f) {
         auto c = content_of(f);
         // Claims eleven messages while the blocks listed in the same file add up to ten.
         c[2] = 11;
         f = FsReseal(c);
       },
       errCorruptState, false, 12},
      {"added block",
       [](const std::string& dir, std::string&) { FsWrite(FsBlockPath(dir, 3), FsBlock(3).Msg(13).data); },
       errPriorState, true, 13},
      {"appended record",
       [](const std::string& dir, std::string&) {
         // Repeats records 11 and 12 byte for byte and adds 13, so the block now ends in another
         // checksum than the one recorded.
         FsBlock b(2);
         b.Msg(11).Msg(12, "x.y").Msg(13);
         FsWrite(FsBlockPath(dir, 2), b.data);
       },
       errPriorState, true, 13},
      {"missing last block", [](const std::string& dir, std::string&) { fs::remove(FsBlockPath(dir, 2)); },
       errPriorState, true, 12},
  };
  for (const auto& c : cases) {
    utils::testutil::TempDir tmp("fsf");
    std::string file = FsVectorState(tmp.path());
    c.change(tmp.path(), file);
    FsWrite(FsStatePath(tmp.path()), file);
    auto r = Peer::Read(tmp.path(), FsStream());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error();
    EXPECT_EQ(fs::exists(FsStatePath(tmp.path())), c.kept) << c.what;
    // The open falls back to the blocks.
    FsWrite(FsStatePath(tmp.path()), file);
    auto s = FsOpen(tmp.path());
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_GT(Peer::Loads(*s), 0u) << c.what;
    // With block 2 missing this is still 12: the last sequence comes from the outdated file, not
    // from the blocks that are left.
    EXPECT_EQ(s->State().LastSeq, c.last_seq) << c.what;
    EXPECT_EQ(s->Dirty(), 1) << c.what;
  }
}

// A sequence once given out must not be used again, even if its block is lost. Block 1 holds 1 to
// 90, the state file says 100, and so 91 to 100 are reported lost and the next message gets 101.
TEST(FullStateFile, LostTailKeepsTheRecordedLastSequence) {
  utils::testutil::TempDir tmp("fsf");
  FsBlock b1(1), b2(2);
  for (std::uint64_t q = 1; q <= 90; ++q) b1.Msg(q);
  for (std::uint64_t q = 91; q <= 100; ++q) b2.Msg(q);
  FsWrite(FsBlockPath(tmp.path(), 1), b1.data);
  FsWrite(FsBlockPath(tmp.path(), 2), b2.data);
  ASSERT_TRUE(FsOpen(tmp.path())->Stop().has_value());
  fs::remove(FsBlockPath(tmp.path(), 2));

  auto s = FsOpen(tmp.path());
  const auto st = s->State();
  EXPECT_EQ(st.LastSeq, 100u);
  EXPECT_EQ(st.Msgs, 90u);
  ASSERT_TRUE(st.Lost.has_value());
  EXPECT_EQ(st.Lost->Msgs.size(), 10u);
  EXPECT_EQ(st.Lost->Msgs.front(), 91u);
  // The tombstone of 100 sits in a new block, numbered after the last one
  // found.
  const auto blocks = s->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].index, 2u);
  EXPECT_EQ(blocks[1].first, 101u);
  const std::string tomb = FsRead(FsBlockPath(tmp.path(), 2));
  ASSERT_EQ(tomb.size(), emptyRecordLen);
  // The sequence follows the record's first four bytes, and its tbit marks the record as a
  // tombstone.
  EXPECT_EQ(GetU64(tomb.data() + 4), 100u | tbit);
  EXPECT_EQ(s->StoreMsg("log.data", "", "next")->seq, 101u);
}

TEST(FullStateFile, ConfiguredFirstSequenceStartsANewStoreThere) {
  utils::testutil::TempDir tmp("fsf");
  auto s = FsOpen(tmp.path(), {}, FsStream(50));
  auto st = s->State();
  EXPECT_EQ(st.Msgs, 0u);
  EXPECT_EQ(st.FirstSeq, 50u);
  // An empty store keeps its last sequence one below its first, so 50 gives 49; the tombstone of
  // 49 preserves that on disk.
  EXPECT_EQ(st.LastSeq, 49u);
  const std::string tomb = FsRead(FsBlockPath(tmp.path(), 1));
  ASSERT_EQ(tomb.size(), emptyRecordLen);
  EXPECT_EQ(GetU64(tomb.data() + 4), 49u | tbit);
  for (std::uint64_t q = 50; q <= 60; ++q) ASSERT_EQ(s->StoreMsg("log.data", "", "m")->seq, q);
  ASSERT_TRUE(s->Stop().has_value());
  // Reopened from the file and from the blocks alike, the eleven stay.
  for (bool from_blocks : {false, true}) {
    // Without the state file the second pass has to scan the blocks. In both passes the configured
    // first sequence of 50 must not clear a store that already holds messages.
    if (from_blocks) fs::remove(FsStatePath(tmp.path()));
    s = FsOpen(tmp.path(), {}, FsStream(50));
    st = s->State();
    EXPECT_EQ(st.Msgs, 11u) << from_blocks;
    EXPECT_EQ(st.FirstSeq, 50u) << from_blocks;
    EXPECT_EQ(st.LastSeq, 60u) << from_blocks;
    ASSERT_TRUE(s->Stop().has_value());
  }
  FsPurgeSettled(tmp);
}

TEST(FullStateStop, SecondStopFailsAndStopLeavesATrustedFile) {
  utils::testutil::TempDir tmp("fsf");
  auto s = FsOpen(tmp.path());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->StoreMsg("log.data", "", "m").has_value());
  ASSERT_TRUE(s->Stop().has_value());
  // A stop is not repeatable: the second call reports the closed store instead of quietly
  // succeeding.
  auto again = s->Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrStoreClosed);
  EXPECT_EQ(again.error().message(), "store is closed");
  EXPECT_EQ(s->StoreMsg("log.data", "", "m").error(), ErrStoreClosed);
  EXPECT_TRUE(fs::exists(FsStatePath(tmp.path())));
  s = FsOpen(tmp.path());
  EXPECT_EQ(Peer::Loads(*s), 0u);
  EXPECT_EQ(s->State().Msgs, 3u);
  // A tick after the stop writes nothing.
  ASSERT_TRUE(s->Stop().has_value());
  // Removed so that a write by the tick would show up as a new file.
  fs::remove(FsStatePath(tmp.path()));
  Peer::Tick(*s);
  EXPECT_FALSE(fs::exists(FsStatePath(tmp.path())));
}

TEST(FullStateStop, StopWaitsForAWriteOfTheFlushLoop) {
  utils::testutil::TempDir tmp("fsf");
  auto s = FsOpen(tmp.path());
  ASSERT_TRUE(s->StoreMsg("log.data", "", "m").has_value());
  // Held here because the store drops its own pointer while stopping, and the test still needs the
  // loop to end the pretended write.
  const auto loop = Peer::Loop(*s);
  Peer::SetWriting(loop, true);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(s->Stop().has_value());
    stopped = true;
  });
  // Waits until the stop has really begun, since otherwise the checks below could pass merely
  // because the thread had not run yet.
  ASSERT_TRUE(Eventually([&] { return Peer::Closing(*s); }));
  // Closing, yet its final write waits for the loop's.
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(fs::exists(FsStatePath(tmp.path())));
  // Has to come before the join, as the stopping thread waits for exactly this.
  Peer::SetWriting(loop, false);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(fs::exists(FsStatePath(tmp.path())));
}

TEST(FullStateWrite, TickWritesWhatChangedAndAMismatchWritesNothing) {
  utils::testutil::TempDir tmp("fsf");
  auto s = FsOpen(tmp.path());
  ASSERT_TRUE(s->StoreMsg("log.data", "", "m").has_value());
  Peer::Tick(*s);
  EXPECT_TRUE(fs::exists(FsStatePath(tmp.path())));
  EXPECT_EQ(s->Dirty(), 0);

  // Totals that the blocks do not back: rebuilt from the blocks, no file.
  fs::remove(FsStatePath(tmp.path()));
  ASSERT_TRUE(s->StoreMsg("log.data", "", "m").has_value());
  // The store now claims 3 messages while its blocks hold 2. The write below must notice, return
  // an error and bring the count back to 2.
  Peer::BumpMsgs(*s);
  auto r = Peer::Write(*s, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errCorruptState);
  EXPECT_FALSE(fs::exists(FsStatePath(tmp.path())));
  EXPECT_EQ(s->State().Msgs, 2u);
  // The rebuilt state is not saved yet, so it stays dirty and the next unforced write stores it.
  EXPECT_GT(s->Dirty(), 0);
  ASSERT_TRUE(Peer::Write(*s, false).has_value());
  EXPECT_TRUE(fs::exists(FsStatePath(tmp.path())));
}

TEST(FullStateWrite, AFailedWriteIsReportedAndStaysDirty) {
  utils::testutil::TempDir tmp("fsf");
  // Declared before the store, which keeps a plain pointer to it, so it is destroyed after the
  // store.
  utils::testutil::FaultEnv env;
  FileStoreConfig f;
  f.env = &env;
  auto s = FsOpen(tmp.path(), f);
  ASSERT_TRUE(s->StoreMsg("log.data", "", "m").has_value());
  const auto dirty = s->Dirty();
  env.fail_writes = true;
  auto r = Peer::Write(*s, true);
  EXPECT_FALSE(r.has_value());
  // The count is cleared only by a write that succeeded; clearing it earlier would make the next
  // unforced write skip the lost changes.
  EXPECT_EQ(s->Dirty(), dirty);
  env.fail_writes = false;
  EXPECT_TRUE(Peer::Write(*s, true).has_value());
  EXPECT_EQ(s->Dirty(), 0);
}

TEST(FullStatePurge, BothExamples) {
  {
    utils::testutil::TempDir tmp("fsf");
    auto s = FsOpen(tmp.path());
    std::uint64_t bytes = 0;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->StoreMsg("log.data", "", "m").has_value());
    bytes = s->State().Bytes;
    EXPECT_GT(bytes, 0u);
    // Zero purges everything. The sequence carries on: after 1 to 10 the store is empty with first
    // 11 and last 10.
    auto purged = Peer::Purge(*s, 0);
    ASSERT_TRUE(purged.has_value());
    EXPECT_EQ(*purged, 10u);
    auto st = s->State();
    EXPECT_EQ(st.Msgs, 0u);
    EXPECT_EQ(st.Bytes, 0u);
    EXPECT_EQ(st.FirstSeq, 11u);
    EXPECT_EQ(st.LastSeq, 10u);
    EXPECT_EQ(st.NumSubjects, 0);
    // Only the new block (holding the tombstone of 10) and the state file
    // written after the purge; the old directory goes in the background.
    FsPurgeSettled(tmp);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.Sub("msgs"))) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"1.blk", "index.db"}));
    const std::string tomb = FsRead(FsBlockPath(tmp.path(), 1));
    ASSERT_EQ(tomb.size(), emptyRecordLen);
    EXPECT_EQ(GetU64(tomb.data() + 4), 10u | tbit);
    EXPECT_EQ(s->StoreMsg("log.data", "", "after")->seq, 11u);
    ASSERT_TRUE(s->Stop().has_value());
    auto purged_closed = Peer::Purge(*s, 0);
    ASSERT_FALSE(purged_closed.has_value());
    EXPECT_EQ(purged_closed.error(), ErrStoreClosed);
  }
  {
    utils::testutil::TempDir tmp("fsf");
    auto s = FsOpen(tmp.path());
    // A purge up to a sequence beyond the end of an empty store removes nothing yet moves the
    // numbering, so the next message gets 50.
    EXPECT_EQ(*Peer::Purge(*s, 50), 0u);
    EXPECT_EQ(s->State().FirstSeq, 50u);
    EXPECT_EQ(s->State().LastSeq, 49u);
    EXPECT_EQ(s->StoreMsg("log.data", "", "m")->seq, 50u);
    FsPurgeSettled(tmp);
  }
}

TEST(FullStateSync, SyncForcesWrittenBlocksAndClosesIdleFiles) {
  utils::testutil::TempDir tmp("fsf");
  auto s = FsOpen(tmp.path());
  ASSERT_TRUE(s->StoreMsg("log.data", "", "m").has_value());
  // Brings the stored message to the block's file, which leaves it written but not yet synced.
  ASSERT_TRUE(Peer::Write(*s, true).has_value());
  EXPECT_TRUE(Peer::Flags(*s, 0).need_sync);
  EXPECT_TRUE(Peer::Flags(*s, 0).open);
  Peer::Sync(*s);
  EXPECT_FALSE(Peer::Flags(*s, 0).need_sync);
  // The last write is recent, so the sync leaves the file open for the next append.
  EXPECT_TRUE(Peer::Flags(*s, 0).open);
  // 30 s without a write: the file is closed, the next append reopens it.
  Peer::AgeWrites(*s, std::int64_t{31} * 1000 * 1000 * 1000);
  Peer::Sync(*s);
  EXPECT_FALSE(Peer::Flags(*s, 0).open);
  ASSERT_TRUE(s->StoreMsg("log.data", "", "two").has_value());
  EXPECT_EQ(s->LoadMsg(2)->Msg, "two");

  // The store's own timer does the same.
  utils::testutil::TempDir timed("fsf");
  FileStoreConfig f;
  f.SyncInterval = std::chrono::milliseconds(2);
  auto t = FsOpen(timed.path(), f);
  ASSERT_TRUE(t->StoreMsg("log.data", "", "m").has_value());
  EXPECT_TRUE(Eventually([&] { return !Peer::Flags(*t, 0).need_sync; }));
  ASSERT_TRUE(t->StoreMsg("log.data", "", "m").has_value());
  // A second round shows that the timer starts again after it has fired.
  EXPECT_TRUE(Eventually([&] { return !Peer::Flags(*t, 0).need_sync; }));
}

TEST(FullStateWrite, AMillionAndOneSubjectsWaitForTheStop) {
  // The subjects go straight into the store's index, as a million stored
  // messages would leave them: storing them one by one would take the test
  // half a minute under the sanitizers.
  utils::testutil::TempDir tmp("fsf", fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path());
  auto s = FsOpen(tmp.path());
  ASSERT_TRUE(s->StoreMsg("s.0", "", "").has_value());
  constexpr std::uint64_t kSubjects = 1'000'001;
  // The added subjects start at "s.1", so with the stored "s.0" they make 1,000,001 and none is
  // counted twice.
  Peer::AddSubjects(*s, kSubjects - 1);
  auto r = Peer::Write(*s, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errStateTooBig);
  EXPECT_EQ(r.error().message(), "store state too big for optional write");
  Peer::Tick(*s);
  EXPECT_FALSE(fs::exists(FsStatePath(tmp.path())));
  // The stop writes regardless of size, because there is no later chance to save the state.
  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_TRUE(fs::exists(FsStatePath(tmp.path())));
  s = FsOpen(tmp.path());
  EXPECT_EQ(Peer::Loads(*s), 0u);
  EXPECT_EQ(s->State().NumSubjects, static_cast<int>(kSubjects));
  // "s.0" is the one subject with a real message behind it, so it alone can be loaded.
  EXPECT_EQ(s->LoadLastMsg("s.0")->Seq, 1u);
}

}  // namespace
}  // namespace zelbim::filestore
