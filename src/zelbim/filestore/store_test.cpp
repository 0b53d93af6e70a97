/*
 * Checks a file-backed message store from the outside: the files it creates, the errors it
 * returns, how it rolls over to new blocks, and what it rebuilds from disk on open. Most recovery
 * tests build block bytes with BlockWriter, put them under msgs/, open the store through Open, and
 * compare its state, loaded messages and leftover files with values worked out by hand. Other
 * tests write through StoreMsg and then stop, reopen, inject write faults or change the file
 * behind the store. Block bytes are hashed with a key made from the stream name and block number,
 * so the name in Stream and the number in the file name must match those given to BlockWriter.
 */
#include "zelbim/filestore/store.h"

#include "rive2duraz/engine/testing/eventually.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/filestore/snapshot_test_util.h"
#include "zelbim/filestore/store_block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelbim::filestore {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "db-global";

StreamConfig Stream() {
  StreamConfig c;
  c.Name = kName;
  return c;
}

// Overwrites any StoreDir in the passed config, so callers set only the other options. The
// creation time is a constant, 1700000000.1234 seconds with a zero offset, which lets a test
// compare meta.inf byte for byte.
utils::Result<std::shared_ptr<FileStore>> Open(const std::string& dir, FileStoreConfig f = {}) {
  f.StoreDir = dir;
  return FileStore::NewFileStoreWithCreated(f, Stream(), CreatedTime{1700000000123400000, 0});
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, so a test can lay out msgs/ before any store exists. An
// existing file is replaced, not appended to.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The struct starts zeroed, so a path that cannot be read gives mode 0, which matches none of the
// expected modes and fails the test.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Block files written by hand, as an earlier run would have left them.
struct BlockWriter {
  std::string data;
  // The hash key depends on the block number: bytes built with index 3 verify only as 3.blk. Both
  // append methods pass this same hash object on.
  BlockHash hh;
  explicit BlockWriter(std::uint32_t index) : hh(HashKeyForBlock(kName, index)) {}
  // The timestamp is derived from the sequence: message 3 gets 3000. With the default subject and
  // payload a record is 45 bytes: 8 of subject, 7 of payload and 30 of overhead. Returning the
  // writer lets calls be chained in file order.
  BlockWriter& Msg(std::uint64_t seq, std::string_view payload = "payload", std::string_view subj = "log.data") {
    AppendRecord(data, hh, seq, static_cast<std::int64_t>(seq) * 1000, subj, "", payload);
    return *this;
  }
  // A tombstone is an ordinary record with tbit set in its sequence and with empty subject, header
  // and payload. Its sequence names the message removed, which may live in another block.
  BlockWriter& Tomb(std::uint64_t seq, std::int64_t ts) {
    AppendRecord(data, hh, seq | tbit, ts, "", "", "");
    return *this;
  }
};

std::string BlockPath(const utils::testutil::TempDir& d, std::uint32_t i) {
  return d.Sub("msgs/" + std::to_string(i) + ".blk");
}

TEST(FileStoreOpen, NewStoreFilesAndModes) {
  utils::testutil::TempDir tmp("fs");
  const std::string dir = tmp.Sub("store");
  auto s = Open(dir);
  ASSERT_TRUE(s.has_value()) << s.error();
  // The empty string stands for the store directory itself, so the root is checked along with its
  // two subdirectories.
  for (const char* d : {"", "/msgs", "/obs"}) EXPECT_EQ(Mode(dir + d), 0700u) << d;
  EXPECT_EQ(Mode(dir + "/msgs/1.blk"), 0600u);
  EXPECT_EQ(Mode(dir + "/meta.inf"), 0600u);
  EXPECT_EQ(Mode(dir + "/meta.sum"), 0600u);
  EXPECT_FALSE(fs::exists(dir + "/msgs/index.db"));
  const std::string meta = ReadFile(dir + "/meta.inf");
  EXPECT_EQ(meta,
            "{\"Created\":\"2023-11-14T22:13:20.1234Z\",\"name\":\"db-global\",\"retention\":0,\"max_consumers\":0,"
            "\"max_msgs\":0,\"max_bytes\":0,\"max_age\":0,\"max_msgs_per_subject\":0,\"discard\":0,\"storage\":22,"
            "\"num_replicas\":0,\"allow_direct\":false,\"mirror_direct\":false,\"sealed\":false,\"deny_delete\":false,"
            "\"deny_purge\":false,\"allow_rollup_hdrs\":false,\"allow_msg_ttl\":false}");
  // meta.sum holds text, not raw bytes: the 8-byte hash of meta.inf, keyed by the stream name,
  // written as 16 hex digits.
  char digest[8];
  PutU64(digest, BlockHash(HashKey(kName)).Sum(meta));
  EXPECT_EQ(ReadFile(dir + "/meta.sum"), utils::HexEncode(std::string_view(digest, 8)));
  const auto st = (*s)->State();
  EXPECT_EQ(st.Msgs, 0u);
  EXPECT_FALSE(st.Lost.has_value());
  EXPECT_TRUE(st.Deleted.empty());
  EXPECT_EQ(st.NumDeleted, 0);
  // A store without messages still has one block, numbered 1, and already reports one dirty
  // change.
  EXPECT_EQ((*s)->Dirty(), 1);
  ASSERT_EQ((*s)->Blocks().size(), 1u);
  EXPECT_EQ((*s)->Blocks()[0].index, 1u);
}

// Covers what the default config leaves out. The offset of minus 5:30 turns 22:13:20 UTC into
// 16:43:20, a duration of 2 seconds is written in nanoseconds, angle brackets and ampersands
// become unicode escapes, and metadata keys come out sorted although z is given first. The
// mirror's unset start time and empty last field do not appear.
TEST(FileStoreOpen, MetaInfoKeysEscapesAndOffsets) {
  FileStreamInfo info;
  info.Created = {1700000000000000000, -5 * 3600 - 30 * 60};
  info.Config.Name = "a<b>&c";
  info.Config.Subjects = {"x.>"};
  info.Config.MaxAge = std::chrono::seconds(2);
  info.Config.MaxMsgSize = 5;
  info.Config.Mirror = StreamSource{"m", 3, std::nullopt, ""};
  info.Config.Metadata = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(EncodeStreamMeta(info),
            "{\"Created\":\"2023-11-14T16:43:20-05:30\",\"name\":\"a\\u003cb\\u003e\\u0026c\",\"subjects\":[\"x."
            "\\u003e\"],\"retention\":0,\"max_consumers\":0,\"max_msgs\":0,\"max_bytes\":0,\"max_age\":2000000000,"
            "\"max_msgs_per_subject\":0,\"max_msg_size\":5,\"discard\":0,\"storage\":22,\"num_replicas\":0,"
            "\"mirror\":{\"name\":\"m\",\"opt_start_seq\":3},\"allow_direct\":false,\"mirror_direct\":false,"
            "\"sealed\":false,\"deny_delete\":false,\"deny_purge\":false,\"allow_rollup_hdrs\":false,"
            "\"allow_msg_ttl\":false,\"metadata\":{\"a\":\"2\",\"z\":\"1\"}}");
}

// An existing meta.inf is left alone whatever its content, since the open here does not compare it
// with the config. Only a file of zero length counts as absent and is written again.
TEST(FileStoreOpen, MetaInfoKeptWhenNonEmptyRewrittenWhenEmpty) {
  utils::testutil::TempDir tmp("fs");
  WriteFile(tmp.Sub("msgs/x"), "");
  WriteFile(tmp.Sub("meta.inf"), "{\"old\":1}");
  // The returned store is a temporary, so this handle is gone before the next lines change the
  // file and open the directory again.
  ASSERT_TRUE(Open(tmp.path()).has_value());
  EXPECT_EQ(ReadFile(tmp.Sub("meta.inf")), "{\"old\":1}");
  WriteFile(tmp.Sub("meta.inf"), "");
  ASSERT_TRUE(Open(tmp.path()).has_value());
  EXPECT_NE(ReadFile(tmp.Sub("meta.inf")), "");
}

// Pins the order of the checks in the constructor. Each case breaks the check it names, and the
// first three also break later ones, so swapping two checks changes the message.
TEST(FileStoreOpen, ErrorsInOrder) {
  utils::testutil::TempDir tmp("fs");
  WriteFile(tmp.Sub("plain"), "x");
  WriteFile(tmp.Sub("keyed/meta.key"), "k");
  utils::testutil::FaultEnv unwritable;
  unwritable.fail_creates = true;
  struct Case {
    std::string name;
    StreamConfig cfg;
    FileStoreConfig fcfg;
    std::string want;
  };
  StreamConfig no_name = Stream();
  no_name.Name = "";
  StreamConfig memory = Stream();
  memory.Storage = StorageType::MemoryStorage;
  FileStoreConfig fault;
  // This directory also contains meta.key, so the case shows that the test for writability comes
  // before the one for the key file.
  fault.StoreDir = tmp.Sub("keyed");
  fault.env = &unwritable;
  const Case cases[] = {
      // Every later check would fail too: the first one decides.
      {"name", no_name, {tmp.Sub("plain"), 8388609}, "name required"},
      {"storage", memory, {tmp.Sub("plain"), 8388609}, "FileStore requires file storage type in config"},
      {"block size", Stream(), {tmp.Sub("plain"), 8388609}, "filestore max block size is 8.00 MB"},
      {"not a directory", Stream(), {tmp.Sub("plain")}, "storage directory is not a directory"},
      {"not writable", Stream(), fault, "storage directory is not writable"},
      {"meta.key", Stream(), {tmp.Sub("keyed")}, errNoMainKey.message()},
  };
  for (const auto& c : cases) {
    auto s = FileStore::NewFileStoreWithCreated(c.fcfg, c.cfg, {});
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // The table compares message texts; this compares the error value itself, which callers can
  // match on.
  auto s = FileStore::NewFileStoreWithCreated(FileStoreConfig{tmp.Sub("keyed")}, Stream(), {});
  EXPECT_EQ(s.error(), errNoMainKey);
  // The limit is inclusive: 8388608 bytes, exactly 8 MiB, is accepted, while the table's value,
  // one byte larger, is refused.
  FileStoreConfig max{tmp.Sub("ok"), 8388608};
  EXPECT_TRUE(FileStore::NewFileStoreWithCreated(max, Stream(), {}).has_value());
}

TEST(FileStoreWrite, RollOverAtBlockSize) {
  // Block size 1,000, one message of 900 bytes: 100 more fit, 101 do not.
  struct Case {
    std::size_t second_rl;
    std::size_t want_blocks;
  };
  for (auto c : {Case{100, 1}, Case{101, 2}}) {
    utils::testutil::TempDir tmp("fs");
    FileStoreConfig f;
    f.BlockSize = 1000;
    auto s = Open(tmp.path(), f);
    ASSERT_TRUE(s.has_value());
    // A record costs 30 bytes besides its subject, header and payload. With the one-byte subject
    // that makes 31, so 869 bytes of payload give a 900-byte record.
    ASSERT_TRUE((*s)->StoreMsg("a", "", std::string(900 - 31, 'x')).has_value());
    ASSERT_TRUE((*s)->StoreMsg("a", "", std::string(c.second_rl - 31, 'y')).has_value());
    const auto blocks = (*s)->Blocks();
    ASSERT_EQ(blocks.size(), c.want_blocks) << c.second_rl;
    // The record that does not fit leaves the first block at 900 bytes; it is not split across
    // blocks. The one that fits fills the block to exactly 1,000.
    EXPECT_EQ(blocks[0].rbytes, c.want_blocks == 1 ? 1000u : 900u);
    EXPECT_EQ(fs::file_size(BlockPath(tmp, 1)), blocks[0].rbytes);
  }
}

TEST(FileStoreWrite, RollOverHandsAnUnreadWriteBufferOn) {
  // Block size 1,000: a 900-byte record, then a 101-byte one in a new block.
  // The first block's emptied buffer goes on to the second unless someone
  // read from the first block, whose cache then stays for its readers.
  for (bool read_first : {false, true}) {
    utils::testutil::TempDir tmp("fs");
    FileStoreConfig f;
    f.BlockSize = 1000;
    auto s = Open(tmp.path(), f);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->StoreMsg("a", "", std::string(900 - 31, 'x')).has_value());
    if (read_first) {
      // This load is what marks the first block's cache as read; nothing else differs between the
      // two passes.
      EXPECT_EQ((*s)->LoadMsg(1)->Msg.size(), 869u);
    }
    ASSERT_TRUE((*s)->StoreMsg("a", "", std::string(101 - 31, 'y')).has_value());
    const auto blocks = (*s)->Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    if (read_first) {
      // After a read the full 900 bytes stay cached and the second block gets a smaller buffer of
      // its own. Without one the capacity of at least 900 in the second block shows that the old
      // buffer was reused.
      EXPECT_EQ(blocks[0].cache_bytes, 900u);
      EXPECT_LT(blocks[1].cache_capacity, 900u);
    } else {
      EXPECT_EQ(blocks[0].cache_bytes, 0u);
      EXPECT_GE(blocks[1].cache_capacity, 900u);
    }
    EXPECT_EQ((*s)->LoadMsg(2)->Msg, std::string(70, 'y')) << read_first;
    // In the unread case block 1 has no cached bytes left, so this load has to bring them back
    // from the file.
    EXPECT_EQ((*s)->LoadMsg(1)->Msg, std::string(869, 'x')) << read_first;
    ASSERT_TRUE((*s)->StoreMsg("a", "", "z").has_value());
    EXPECT_EQ((*s)->LoadMsg(3)->Msg, "z");
    // The reopen checks the file contents, not the caches: had the reused buffer kept stale bytes
    // or wrong offsets, recovery would not find three good messages.
    EXPECT_TRUE((*s)->Stop());
    auto reopened = Open(tmp.path(), f);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ((*reopened)->State().Msgs, 3u);
    EXPECT_EQ((*reopened)->LoadMsg(2)->Msg, std::string(70, 'y'));
  }
}

TEST(FileStoreWrite, RecordsAboveTheReaderLimitAndBadSubjectsAreRefused) {
  utils::testutil::TempDir tmp("fs");
  auto s = Open(tmp.path());
  ASSERT_TRUE(s.has_value());
  // The payload alone is as long as the largest record a reader accepts, so the record overhead
  // pushes it over the limit. Refusing it at write time matters because recovery would treat such
  // a length as damage and cut the block there.
  auto big = (*s)->StoreMsg("a", "", std::string(rlBadThresh, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), ErrMsgTooLarge);
  // One subject for each rule: a control character, an empty token, a space, and a full wildcard
  // that is not the last token.
  for (std::string subj : {std::string("a.\x7f"), std::string("a..b"), std::string("a b.c"), std::string(">.a")}) {
    auto r = (*s)->StoreMsg(subj, "", "m");
    ASSERT_FALSE(r.has_value()) << subj;
    EXPECT_EQ(r.error(), ErrInvalidSubject) << subj;
  }
  // A refused message must not use up a sequence, so the next accepted one gets 1. An empty
  // subject is accepted.
  EXPECT_EQ((*s)->State().Msgs, 0u);
  EXPECT_EQ((*s)->State().LastSeq, 0u);
  auto ok = (*s)->StoreMsg("", "", "no subject");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->seq, 1u);
}

// A jump between neighbouring records is taken as deletions: 5, 6, 9 gives 7 and 8. Sequences
// below the first record are not listed, so 1 to 4 stay out of the set.
TEST(FileStoreRecovery, GapsEnterTheDeletedSet) {
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::vector<std::uint64_t> deleted;
  };
  const Case cases[] = {{{5, 6, 9}, {7, 8}}, {{10, 11, 13}, {12}}};
  for (const auto& c : cases) {
    utils::testutil::TempDir tmp("fs");
    BlockWriter w(1);
    for (auto s : c.seqs) w.Msg(s);
    WriteFile(BlockPath(tmp, 1), w.data);
    auto s = Open(tmp.path());
    ASSERT_TRUE(s.has_value());
    const auto blocks = (*s)->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].msgs, c.seqs.size());
    EXPECT_EQ(blocks[0].deleted, c.deleted);
    EXPECT_EQ(blocks[0].first, c.seqs.front());
    EXPECT_EQ(blocks[0].last, c.seqs.back());
    for (auto d : c.deleted) {
      // Loading a sequence in a gap gives the error for a deleted message, distinct from the one
      // for a sequence before the first.
      auto m = (*s)->LoadMsg(d);
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), errDeletedMsg);
    }
    for (auto q : c.seqs) {
      auto m = (*s)->LoadMsg(q);
      ASSERT_TRUE(m.has_value()) << q;
      EXPECT_EQ(m->Seq, q);
      EXPECT_EQ(m->Msg, "payload");
    }
    const auto st = (*s)->State();
    EXPECT_EQ(st.Deleted, c.deleted);
    EXPECT_EQ(st.NumDeleted, static_cast<int>(c.deleted.size()));
  }
}

TEST(FileStoreRecovery, DamagedTailIsCutAndCountedAsLost) {
  BlockWriter good(1);
  good.Msg(1).Msg(2).Msg(3);
  // The three records have equal lengths, 45 bytes here, so record boundaries can be computed as
  // multiples of rl.
  const std::size_t rl = good.data.size() / 3;
  std::string bad_sum = good.data;
  bad_sum[rl + 30] ^= 0x20;  // a payload byte of record 2
  std::string huge = good.data;
  std::string hdr(40, '\0');
  // The length field is the first four bytes of a record. One above the limit must be rejected
  // from the header alone, and all 40 bytes of this tail count as lost.
  PutU32(hdr.data(), static_cast<std::uint32_t>(rlBadThresh + 1));
  struct Case {
    std::string name;
    std::string file;
    std::uint64_t want_msgs;
    std::uint64_t want_size;
    std::uint64_t want_lost_bytes;
  };
  // With a bad checksum in record 2 the intact record 3 goes too, since recovery cuts at the first
  // bad record: 45 bytes stay and 90 are lost.
  const Case cases[] = {
      {"torn header", good.data + std::string(10, 'z'), 3, 3 * rl, 10},
      {"bad checksum", bad_sum, 1, rl, 2 * rl},
      {"length above 32 MiB", good.data + hdr, 3, 3 * rl, 40},
  };
  for (const auto& c : cases) {
    utils::testutil::TempDir tmp("fs");
    WriteFile(BlockPath(tmp, 1), c.file);
    auto s = Open(tmp.path());
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(fs::file_size(BlockPath(tmp, 1)), c.want_size) << c.name;
    const auto st = (*s)->State();
    EXPECT_EQ(st.Msgs, c.want_msgs) << c.name;
    EXPECT_EQ(st.LastSeq, c.want_msgs) << c.name;
    ASSERT_TRUE(st.Lost.has_value()) << c.name;
    EXPECT_EQ(st.Lost->Bytes, c.want_lost_bytes) << c.name;
    // Only the byte count is reported. The sequences of the records cut off are not listed.
    EXPECT_TRUE(st.Lost->Msgs.empty()) << c.name;
    // The store goes on at the next sequence.
    auto r = (*s)->StoreMsg("log.data", "", "next");
    ASSERT_TRUE(r.has_value());
    // Sequences that were cut off are given out again: in the checksum case one message survives
    // and the next write gets 2.
    EXPECT_EQ(r->seq, c.want_msgs + 1);
    auto m = (*s)->LoadMsg(r->seq);
    ASSERT_TRUE(m.has_value()) << c.name << m.error();
    EXPECT_EQ(m->Msg, "next");
  }
}

// Forty blocks with damage in several of them, recovered block after block
// and on eight pool threads: the same state, the same files left, and the
// state the damage implies.
TEST(FileStoreRecovery, ParallelRecoveryOfDamagedBlocksEqualsOneInTurn) {
  constexpr std::uint32_t kBlocks = 40;
  constexpr std::uint64_t kPer = 10;
  const std::string_view kSubjects[] = {"orders.eu", "orders.us", "audit.all"};
  // The three subjects are nine characters each and the payloads eleven, so every record is 50
  // bytes and the damage offsets below can be computed.
  const auto subject = [&](std::uint64_t seq) { return kSubjects[seq % 3]; };
  utils::testutil::TempDir tmp("fs");
  const std::string src = tmp.Sub("src");
  std::size_t rl = 0;
  for (std::uint32_t i = 1; i <= kBlocks; ++i) {
    BlockWriter w(i);
    // Block 21 is an empty file: it goes, its sequences were never written.
    if (i != 21)
      for (std::uint64_t j = 1; j <= kPer; ++j) {
        const std::uint64_t seq = (i - 1) * kPer + j;
        w.Msg(seq, fmt::format("payload-{:03}", seq), subject(seq));
      }
    rl = RecordLen(9, 0, 11);
    // Blocks hold ten sequences each, so block 7 starts at 61 and its fourth record, at byte 150,
    // is 64. In block 40 half a record is removed, leaving 475 bytes of which 450 are usable.
    switch (i) {
      case 7: w.data[3 * rl + 40] ^= 0x01; break;    // record 4's payload: 64..70 go
      case 13: w.data += std::string(10, 'z'); break;  // a torn header: all ten stay
      case 26: w.Tomb(5, 26000); break;                // removes 5 of block 1
      case 33: PutU32(w.data.data(), 5); break;        // a length below a header: the block goes
      case 40: w.data.resize(w.data.size() - rl / 2); break;  // a torn last record
      default: break;
    }
    WriteFile(src + "/msgs/" + std::to_string(i) + ".blk", w.data);
  }
  ASSERT_EQ(rl, 50u);

  struct Run {
    int workers;
    std::string dir;
    std::string snapshot;
  };
  Run runs[] = {{1, tmp.Sub("in_turn"), {}}, {8, tmp.Sub("parallel"), {}}};
  for (auto& r : runs) {
    fs::copy(src, r.dir, fs::copy_options::recursive);
    // The worker count is a global. It is put back to 0 straight after the open and before the
    // assertion, which could leave the test early and pass the setting on to later tests.
    store_internal::recovery_workers = r.workers;
    auto s = Open(r.dir);
    store_internal::recovery_workers = 0;
    ASSERT_TRUE(s.has_value()) << r.workers << ": " << s.error();
    r.snapshot = testing::Snapshot(**s, {kSubjects[0], kSubjects[1], kSubjects[2]});
    ASSERT_TRUE((*s)->Stop().has_value());
  }
  EXPECT_EQ(runs[1].snapshot, runs[0].snapshot);
  for (std::uint32_t i = 1; i <= kBlocks; ++i) {
    const std::string name = "/msgs/" + std::to_string(i) + ".blk";
    // ReadFile returns an empty string for a missing file too, so existence is compared separately
    // from content.
    EXPECT_EQ(fs::exists(runs[1].dir + name), fs::exists(runs[0].dir + name)) << i;
    EXPECT_EQ(ReadFile(runs[1].dir + name), ReadFile(runs[0].dir + name)) << i;
  }

  // What the damage implies, counted apart from the store.
  std::vector<std::uint64_t> kept;
  for (std::uint64_t seq = 1; seq <= kBlocks * kPer; ++seq) {
    const std::uint64_t blk = (seq - 1) / kPer + 1, j = (seq - 1) % kPer + 1;
    // Of 400 sequences 29 go: 5 by its tombstone, ten each from blocks 21 and 33, 64 to 70 from
    // block 7, and the torn 400. That leaves 371.
    if (seq == 5 || blk == 21 || blk == 33 || (blk == 7 && j >= 4) || seq == kBlocks * kPer) continue;
    kept.push_back(seq);
  }
  // Opens the directory the parallel run left behind, so the repaired files must lead to the same
  // state on a second open.
  auto s = Open(runs[1].dir);
  ASSERT_TRUE(s.has_value());
  const auto st = (*s)->State();
  EXPECT_EQ(st.Msgs, kept.size());
  // 371 messages of 50 bytes are 18,550. The tombstone in block 26 takes room in its file but is
  // not part of this sum.
  EXPECT_EQ(st.Bytes, kept.size() * rl);
  EXPECT_EQ(st.FirstSeq, 1u);
  // The torn record 400 is not counted as a deleted message, so the last sequence falls back to
  // 399.
  EXPECT_EQ(st.LastSeq, kBlocks * kPer - 1);
  EXPECT_FALSE(fs::exists(runs[1].dir + "/msgs/21.blk"));
  EXPECT_FALSE(fs::exists(runs[1].dir + "/msgs/33.blk"));
  EXPECT_EQ(fs::file_size(runs[1].dir + "/msgs/7.blk"), 3 * rl);
  EXPECT_EQ(fs::file_size(runs[1].dir + "/msgs/13.blk"), kPer * rl);
  // The per-subject totals are kept apart from the message count, so they are checked on their
  // own: each removed sequence must also have left its subject's total.
  FileStoreRemovePeer peer(**s);
  for (std::string_view subj : kSubjects) {
    const auto want = std::count_if(kept.begin(), kept.end(), [&](std::uint64_t q) { return subject(q) == subj; });
    const auto p = peer.Psi(subj);
    ASSERT_TRUE(p.has_value()) << subj;
    EXPECT_EQ(p->total, static_cast<std::uint64_t>(want)) << subj;
  }
  for (std::uint64_t q : kept) {
    auto m = (*s)->LoadMsg(q);
    ASSERT_TRUE(m.has_value()) << q << ": " << m.error();
    EXPECT_EQ(m->Msg, fmt::format("payload-{:03}", q));
    EXPECT_EQ(m->Subj, subject(q));
  }
  // Message 5 is still intact in block 1; only the tombstone, 25 blocks later, hides it.
  EXPECT_FALSE((*s)->LoadMsg(5).has_value());
}

// Blocks larger than the pieces a parallel walk reads them in: a header and
// a record cut by a piece's end, a record larger than a piece, damage, a
// length no record has and a torn tail past the first piece. Recovered in
// turn and on four threads: the same state and files, and what the damage
// implies.
TEST(FileStoreRecovery, BlocksWalkedInPiecesEqualOneInTurn) {
  constexpr std::size_t kPiece = 256 * 1024;  // the walk's piece
  const std::size_t kEmpty = RecordLen(8, 0, 0);
  utils::testutil::TempDir tmp("fs");
  const std::string src = tmp.Sub("src");
  std::uint64_t seq = 1;
  std::vector<std::uint64_t> kept;
  // Starts with one unused entry so that payloads[q] is the payload of sequence q.
  std::vector<std::string> payloads(1);
  // Pass false for keep when later damage will remove the record. It still takes a sequence and a
  // payload entry, so numbering stays aligned while kept lists only what must survive.
  const auto msg = [&](BlockWriter& w, std::size_t len, bool keep = true) {
    payloads.push_back(std::string(len, static_cast<char>('a' + seq % 26)));
    w.Msg(seq, payloads.back());
    if (keep) kept.push_back(seq);
    ++seq;
  };
  // Messages of varied lengths until the next record starts at `at`.
  const auto fill_to = [&](BlockWriter& w, std::size_t at) {
    while (at - w.data.size() > 2200) msg(w, 500 + seq * 37 % 1000);
    // The last message takes up the exact remainder. The loop ends with at most 2,200 bytes to go,
    // and as its records are at most 1,537 bytes, at least 664 remain, more than the 38 of an
    // empty record, so the subtraction cannot wrap. The target must lie well beyond the block's
    // current size.
    msg(w, at - w.data.size() - kEmpty);
  };
  const auto tail = [&](BlockWriter& w, int n, bool keep) {
    for (int i = 0; i < n; ++i) msg(w, 700 + seq % 300, keep);
  };
  {
    BlockWriter w(1);  // a header across the first piece's end
    fill_to(w, kPiece - 10);
    tail(w, 300, true);
    WriteFile(src + "/msgs/1.blk", w.data);
  }
  {
    BlockWriter w(2);  // a record larger than a piece across its end
    fill_to(w, kPiece - 1000);
    // Starting 1,000 bytes before the first piece ends, this record of 300 KiB covers the whole
    // second piece and ends in the third.
    msg(w, 300 * 1024);
    tail(w, 50, true);
    WriteFile(src + "/msgs/2.blk", w.data);
  }
  {
    BlockWriter w(3);  // a flipped payload byte in the second piece: it and all after go
    fill_to(w, kPiece + 5000);
    const std::size_t at = w.data.size();
    tail(w, 40, false);
    // The offset of 58 lies inside the payload, which begins at byte 30 of the record and is at
    // least 700 long. The header stays valid, so only the checksum can reveal the damage.
    w.data[at + kEmpty + 20] ^= 0x01;
    WriteFile(src + "/msgs/3.blk", w.data);
  }
  {
    BlockWriter w(4);  // a length past the file, but not past any record's, across the first piece's end
    fill_to(w, kPiece - 4);
    const std::size_t at = w.data.size();
    tail(w, 20, false);
    // The record begins four bytes before the piece ends, so the length field is its last four
    // bytes and the rest of the header is in the next piece. 16 MiB is below the 32 MiB limit, so
    // the length is wrong only because the file is shorter.
    PutU32(w.data.data() + at, 16 << 20);
    WriteFile(src + "/msgs/4.blk", w.data);
  }
  {
    BlockWriter w(5);  // the newest block torn in its last record, past the first piece
    fill_to(w, kPiece + 100);
    tail(w, 30, true);
    // The last payload is at least 700 bytes, so cutting 300 tears that one record and no other;
    // its sequence therefore leaves the expected list.
    kept.pop_back();
    w.data.resize(w.data.size() - 300);
    WriteFile(src + "/msgs/5.blk", w.data);
  }

  struct Run {
    int workers;
    std::string dir;
    std::string snapshot;
    std::uint64_t loads = 0;
  };
  Run runs[] = {{1, tmp.Sub("in_turn"), {}}, {4, tmp.Sub("parallel"), {}}};
  for (auto& r : runs) {
    fs::copy(src, r.dir, fs::copy_options::recursive);
    store_internal::recovery_workers = r.workers;
    auto s = Open(r.dir);
    store_internal::recovery_workers = 0;
    ASSERT_TRUE(s.has_value()) << r.workers << ": " << s.error();
    r.snapshot = testing::Snapshot(**s, {"log.data"});
    // Read before Stop and after the same snapshot in both runs, so the two counts differ only by
    // what recovery itself loaded.
    r.loads = FileStoreRemovePeer(**s).BlockLoads();
    ASSERT_TRUE((*s)->Stop().has_value());
  }
  EXPECT_EQ(runs[1].snapshot, runs[0].snapshot);
  // The clean blocks are read once; the damaged ones once more in turn.
  EXPECT_EQ(runs[1].loads, runs[0].loads + 3);
  for (std::uint32_t i = 1; i <= 5; ++i) {
    const std::string name = "/msgs/" + std::to_string(i) + ".blk";
    EXPECT_EQ(ReadFile(runs[1].dir + name), ReadFile(runs[0].dir + name)) << i;
  }

  auto s = Open(runs[1].dir);
  ASSERT_TRUE(s.has_value());
  const auto st = (*s)->State();
  EXPECT_EQ(st.Msgs, kept.size());
  EXPECT_EQ(st.FirstSeq, 1u);
  EXPECT_EQ(st.LastSeq, kept.back());
  FileStoreRemovePeer peer(**s);
  ASSERT_TRUE(peer.Psi("log.data").has_value());
  EXPECT_EQ(peer.Psi("log.data")->total, kept.size());
  // k walks the ascending kept list beside q. A sequence found there must load with its own
  // payload, any other must fail, and the final check on k proves that no kept entry was skipped.
  std::size_t k = 0;
  for (std::uint64_t q = 1; q <= kept.back(); ++q) {
    auto m = (*s)->LoadMsg(q);
    if (k < kept.size() && kept[k] == q) {
      ASSERT_TRUE(m.has_value()) << q << ": " << m.error();
      EXPECT_EQ(m->Msg, payloads[q]) << q;
      ++k;
    } else {
      EXPECT_FALSE(m.has_value()) << q;
    }
  }
  EXPECT_EQ(k, kept.size());
}

// The child of a fork has no pool thread, though the pool it copied counts
// idle ones and its lock may be held: its slow open walks the blocks
// itself.
TEST(FileStoreRecovery, ASlowOpenInTheChildOfAForkWalksWithoutPoolThreads) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP();  // no threads in the child of a threaded fork
#endif
  utils::testutil::TempDir tmp("fs");
  for (std::uint32_t i = 1; i <= 8; ++i) {
    BlockWriter w(i);
    for (std::uint64_t j = 1; j <= 4; ++j) w.Msg((i - 1) * 4 + j);
    WriteFile(BlockPath(tmp, i), w.data);
  }
  // Idle pool threads in the parent, which the child's copy of the pool
  // would hand work to.
  {
    // The wait for all four tasks keeps the counter alive while they use it, and makes sure the
    // pool has started threads before the fork.
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) utils::RunGuarded([&] { ++ran; });
    while (ran.load() < 4) std::this_thread::yield();
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code and leaves with _exit, so it runs no destructors: the
  // temporary directory is still there for the parent to remove.
  if (pid == 0) {
    ::alarm(30);  // a hung open ends the child
    store_internal::recovery_workers = 4;
    auto s = Open(tmp.path());
    ::_exit(s && (*s)->State().Msgs == 32 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by the alarm did not exit normally, so a hang fails here just as a wrong message
  // count does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The only record removes message 42, so the store is empty but must remember that 42 was used.
// First is then one past last, 43 and 42, and the next write gets 43 instead of starting over at
// 1.
TEST(FileStoreRecovery, TombstoneOnlyBlockKeepsTheSequence) {
  utils::testutil::TempDir tmp("fs");
  BlockWriter w(1);
  w.Tomb(42, 777);
  WriteFile(BlockPath(tmp, 1), w.data);
  auto s = Open(tmp.path());
  ASSERT_TRUE(s.has_value());
  const auto b = (*s)->Blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].first, 43u);
  EXPECT_EQ(b[0].last, 42u);
  EXPECT_EQ(b[0].last_ts, 777);
  const auto st = (*s)->State();
  EXPECT_EQ(st.FirstSeq, 43u);
  EXPECT_EQ(st.LastSeq, 42u);
  // Sequence 0 asks for the first message. Here it ends in the end-of-store error, unlike a store
  // that never held anything, which reports not found.
  auto eof = (*s)->LoadMsg(0);
  EXPECT_EQ(eof.error(), ErrStoreEOF);
  auto r = (*s)->StoreMsg("log.data", "", "m");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seq, 43u);
}

TEST(FileStoreRecovery, EmptyBlockFileIsDeletedAndReopenKeepsEverything) {
  utils::testutil::TempDir tmp("fs");
  BlockWriter w(1);
  w.Msg(1, "m", "a.b");
  WriteFile(BlockPath(tmp, 1), w.data);
  WriteFile(BlockPath(tmp, 2), "");
  {
    auto s = Open(tmp.path());
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(fs::exists(BlockPath(tmp, 2)));
    ASSERT_EQ((*s)->Blocks().size(), 1u);
    // The store already holds sequence 1, so step i writes sequence i + 1. Even sequences get a.b
    // and odd ones a.c, and every third step carries a header.
    for (int i = 1; i < 50; ++i) ASSERT_TRUE((*s)->StoreMsg(i % 2 ? "a.b" : "a.c", i % 3 ? "" : "h:1", "m").has_value());
  }
  auto s = Open(tmp.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->State().Msgs, 50u);
  for (std::uint64_t q = 1; q <= 50; ++q) {
    auto m = (*s)->LoadMsg(q);
    ASSERT_TRUE(m.has_value()) << q;
    // Sequence q was written in step q - 1, so 4, 7, 10 and so on have the header. Sequence 1 is
    // excepted because it came from the handmade block.
    EXPECT_EQ(m->hdr, (q - 1) % 3 || q == 1 ? "" : "h:1");
  }
  EXPECT_EQ((*s)->LoadLastMsg("a.b")->Seq, 50u);
  EXPECT_EQ((*s)->LoadLastMsg("a.c")->Seq, 49u);
  EXPECT_EQ((*s)->LoadLastMsg("a.*")->Seq, 50u);
  // An empty filter matches any subject and so finds the newest message, as the wildcard does
  // here.
  EXPECT_EQ((*s)->LoadLastMsg("")->Seq, 50u);
  EXPECT_EQ((*s)->LoadLastMsg("x").error(), ErrStoreMsgNotFound);
}

// Encodes seven bits per byte, lowest first, with the high bit set on each byte but the last: 2000
// becomes D0 0F, and 0 is a single zero byte.
std::string Uvarint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

TEST(FileStoreRecovery, LegacyIndexTrustedOnlyWhenItMatches) {
  BlockWriter w(1);
  w.Msg(1).Msg(2).Msg(3);
  const std::size_t rl = w.data.size() / 3;
  avl::SequenceSet del;
  del.Insert(2);
  // Builds an index that claims message 2 is deleted although the block file still holds all three
  // records. The message count in the result thus tells whether the index was used or the block
  // was walked. The fields are count, bytes, first and last sequence with their times, the number
  // deleted, the checksum, and the encoded set.
  auto idx = [&](std::uint64_t sum, std::uint64_t msgs) {
    // Zigzag timestamps: 1000 and 3000 as written by BlockWriter.
    std::string f = std::string("\x16\x02", 2) + Uvarint(msgs) + Uvarint(2 * rl) + Uvarint(1) + Uvarint(2000) +
                    Uvarint(3) + Uvarint(6000) + Uvarint(1);
    char c[8];
    PutU64(c, sum);
    return f + std::string(c, 8) + del.Encode();
  };
  // A record ends with its 8-byte checksum, so the last 8 bytes of the block belong to record 3.
  // An index is tied to its block by repeating this value.
  const std::uint64_t last_sum = GetU64(w.data.data() + w.data.size() - 8);
  struct Case {
    std::string name;
    std::string idx;
    std::uint64_t want_msgs;
    std::vector<std::uint64_t> want_deleted;
  };
  // The counts must add up as well: sequences 1 to 3 are three, which fits two messages and one
  // deletion, but not three messages and one deletion.
  const Case cases[] = {
      {"matching", idx(last_sum, 2), 2, {2}},
      {"stale checksum", idx(last_sum + 1, 2), 3, {}},
      {"accounting inconsistent", idx(last_sum, 3), 3, {}},
      {"bad magic", std::string("\x15\x02", 2), 3, {}},
      {"short", std::string("\x16\x02\x01", 3), 3, {}},
  };
  for (const auto& c : cases) {
    utils::testutil::TempDir tmp("fs");
    WriteFile(BlockPath(tmp, 1), w.data);
    WriteFile(tmp.Sub("msgs/1.idx"), c.idx);
    auto s = Open(tmp.path());
    ASSERT_TRUE(s.has_value()) << c.name;
    const auto b = (*s)->Blocks();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].msgs, c.want_msgs) << c.name;
    EXPECT_EQ(b[0].deleted, c.want_deleted) << c.name;
    EXPECT_EQ((*s)->LoadLastMsg("log.data")->Seq, 3u) << c.name;
    EXPECT_EQ((*s)->State().Msgs, c.want_msgs) << c.name;
    // The legacy file goes in the background.
    EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return !fs::exists(tmp.Sub("msgs/1.idx")); }))
        << c.name;
  }
}

TEST(FileStoreRecovery, EndHolesFromARecordedLastSequence) {
  // The recorded state says 10..14 while the file ends with 12: indexing
  // marks 13 and 14 as holes and deleted, 12 stays readable.
  utils::testutil::TempDir tmp("fs");
  BlockWriter w(1);
  w.Msg(10).Msg(11).Msg(12);
  WriteFile(BlockPath(tmp, 1), w.data);
  char c[8];
  PutU64(c, GetU64(w.data.data() + w.data.size() - 8));
  // The numbers agree with each other, five messages for 10 to 14 and none deleted, and the
  // checksum is that of record 12, so the index is accepted even though the last two messages are
  // not in the file.
  WriteFile(tmp.Sub("msgs/1.idx"), std::string("\x16\x02", 2) + Uvarint(5) + Uvarint(w.data.size()) + Uvarint(10) +
                                       Uvarint(20000) + Uvarint(14) + Uvarint(28000) + Uvarint(0) + std::string(c, 8));
  auto s = Open(tmp.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->LoadMsg(12)->Msg, "payload");
  EXPECT_EQ((*s)->LoadMsg(13).error(), errDeletedMsg);
  EXPECT_EQ((*s)->LoadMsg(14).error(), errDeletedMsg);
  // Read after the loads on purpose: the holes come from indexing the block, which those loads
  // bring about.
  EXPECT_EQ((*s)->Blocks()[0].deleted, (std::vector<std::uint64_t>{13, 14}));
}

TEST(FileStoreLoad, BlockSelectionLinearAndBinary) {
  for (std::size_t n : {32u, 33u, 40u}) {
    utils::testutil::TempDir tmp("fs");
    FileStoreConfig f;
    f.BlockSize = 100;  // one 60-byte record per block
    auto s = Open(tmp.path(), f);
    ASSERT_TRUE(s.has_value());
    // A payload of 22 bytes makes a record of 60, and two would need 120 of the 100 allowed, so
    // each message opens its own block and block n holds sequence n.
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", std::string(22, 'a' + i % 26)).has_value());
    ASSERT_EQ((*s)->Blocks().size(), n);
    for (std::uint64_t q = 1; q <= n; ++q) {
      auto m = (*s)->LoadMsg(q);
      ASSERT_TRUE(m.has_value()) << n << " " << q;
      EXPECT_EQ(m->Seq, q);
      EXPECT_EQ(m->Msg[0], static_cast<char>('a' + (q - 1) % 26));
    }
    EXPECT_EQ((*s)->LoadMsg(n + 1).error(), ErrStoreEOF);
  }
}

TEST(FileStoreLoad, ErrorTable) {
  utils::testutil::TempDir tmp("fs");
  BlockWriter w(1);
  w.Msg(5).Msg(6).Msg(9);
  WriteFile(BlockPath(tmp, 1), w.data);
  auto s = Open(tmp.path());
  ASSERT_TRUE(s.has_value());
  struct Case {
    std::uint64_t seq;
    std::optional<utils::Error> want;
  };
  // The store holds 5, 6 and 9. Sequence 0 means the first message, 4 lies before it, 7 is in a
  // gap and 10 is past the end; each has its own outcome.
  const Case cases[] = {
      {0, std::nullopt}, {4, ErrStoreMsgNotFound}, {5, std::nullopt}, {7, errDeletedMsg},
      {9, std::nullopt}, {10, ErrStoreEOF},
  };
  for (const auto& c : cases) {
    auto m = (*s)->LoadMsg(c.seq);
    if (!c.want) {
      ASSERT_TRUE(m.has_value()) << c.seq << m.error();
      EXPECT_EQ(m->Seq, c.seq == 0 ? 5u : c.seq);
    } else {
      ASSERT_FALSE(m.has_value()) << c.seq;
      EXPECT_EQ(m.error(), *c.want) << c.seq << " " << m.error();
    }
  }
  EXPECT_TRUE((*s)->Stop());
  EXPECT_EQ((*s)->LoadMsg(5).error(), ErrStoreClosed);
  EXPECT_EQ((*s)->StoreMsg("a", "", "b").error(), ErrStoreClosed);
  // After Stop the lookup by subject answers not found, while loading by sequence and storing
  // answer that the store is closed.
  EXPECT_EQ((*s)->LoadLastMsg("log.data").error(), ErrStoreMsgNotFound);

  utils::testutil::TempDir empty("fs");
  auto e = Open(empty.path());
  EXPECT_EQ((*e)->LoadMsg(0).error(), ErrStoreMsgNotFound);
  EXPECT_EQ((*e)->LoadMsg(1).error(), ErrStoreEOF);
}

TEST(FileStoreLoad, DamagedPayloadFailsTheFirstLookup) {
  utils::testutil::TempDir tmp("fs");
  auto s = Open(tmp.path());
  ASSERT_TRUE((*s)->StoreMsg("log.data", "", "abcdef").has_value());
  EXPECT_TRUE((*s)->Stop());
  // Drops the first store before its block file is read and opened again, so it can no longer
  // touch the file.
  s->reset();
  std::string blk = ReadFile(BlockPath(tmp, 1));
  // Valid for the recovery walk once reopened, then damaged behind its back.
  auto reopened = Open(tmp.path());
  ASSERT_TRUE(reopened.has_value());
  // The checksum is the last 8 bytes, so the ninth from the end is the final payload byte. The
  // recovered store keeps its index but has to read the block again for the lookup, and the
  // checksum no longer fits.
  blk[blk.size() - 9] ^= 1;
  WriteFile(BlockPath(tmp, 1), blk);
  auto m = (*reopened)->LoadMsg(1);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), errBadMsg);
}

TEST(FileStoreWrite, WriteErrorIsReportedAndTheStoreRecovers) {
  for (bool async : {false, true}) {
    utils::testutil::TempDir tmp("fs");
    // Declared before the store, which holds a pointer to it, so that it is destroyed after the
    // store.
    utils::testutil::FaultEnv env;
    FileStoreConfig f;
    f.env = &env;
    f.AsyncFlush = async;
    auto s = Open(tmp.path(), f);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->StoreMsg("log.data", "", "one").has_value());
    env.fail_writes = true;
    // The error must come back from the call itself even with AsyncFlush, so a caller never takes
    // a lost message for a stored one.
    EXPECT_FALSE((*s)->StoreMsg("log.data", "", "two").has_value()) << async;
    EXPECT_EQ((*s)->State().LastSeq, 1u) << async;
    // The lost record left the block's subject state too.
    EXPECT_EQ((*s)->LoadLastMsg("log.data")->Msg, "one") << async;
    EXPECT_EQ((*s)->LoadNextMsg("log.data", false, 0).seq, 1u) << async;
    env.fail_writes = false;
    auto r = (*s)->StoreMsg("log.data", "", "three");
    ASSERT_TRUE(r.has_value()) << async;
    // The failed write gave its sequence back, so three takes 2 and there is no gap.
    EXPECT_EQ(r->seq, 2u);
    EXPECT_EQ((*s)->LoadMsg(1)->Msg, "one");
    EXPECT_EQ((*s)->LoadMsg(2)->Msg, "three");
    EXPECT_EQ((*s)->LoadLastMsg("log.data")->Msg, "three") << async;
    const auto blocks = (*s)->Blocks();
    ASSERT_TRUE(blocks.back().fss.has_value()) << async;
    // The block's own subject state must show two messages with first sequence 1 and last 2; a
    // trace of the failed write would raise the count.
    EXPECT_EQ(*blocks.back().fss, (std::vector<std::pair<std::string, SimpleState>>{{"log.data", {2, 1, 2}}})) << async;
  }
}

TEST(FileStoreWrite, SyncAlwaysLosesNothingAcknowledged) {
  // Without SyncAlways the layer's power loss does take unsynced records:
  // the test would notice a layer that loses nothing.
  for (bool sync_always : {true, false}) {
    utils::testutil::TempDir tmp("fs");
    utils::testutil::FaultEnv env;
    FileStoreConfig f;
    f.env = &env;
    f.SyncAlways = sync_always;
    {
      auto s = Open(tmp.path(), f);
      ASSERT_TRUE(s.has_value());
      for (int i = 0; i < 20; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", "entry " + std::to_string(i)).has_value());
      // Called while the store is still open, so nothing has had a chance to be synced by closing
      // it.
      env.LoseUnsyncedData();
    }
    auto s = Open(tmp.path());
    ASSERT_TRUE(s.has_value());
    if (sync_always) {
      EXPECT_EQ((*s)->State().Msgs, 20u);
      for (std::uint64_t q = 1; q <= 20; ++q) EXPECT_EQ((*s)->LoadMsg(q)->Msg, "entry " + std::to_string(q - 1));
    } else {
      // Without syncing, how many records survive is left open; the test only needs some to be
      // gone.
      EXPECT_LT((*s)->State().Msgs, 20u);
    }
  }
}

TEST(FileStoreCache, IdleCacheIsDroppedAndAppendsKeepOffsets) {
  utils::testutil::TempDir tmp("fs");
  FileStoreConfig f;
  f.CacheExpire = std::chrono::milliseconds(1);
  auto s = Open(tmp.path(), f);
  ASSERT_TRUE((*s)->StoreMsg("log.data", "", "a").has_value());
  EXPECT_EQ((*s)->LoadMsg(1)->Msg, "a");
  // Waits longer than the 1 ms expiry, so the direct call below finds the cache idle without
  // relying on a timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*s)->ExpireIdleCaches();
  // The append follows the drop of the cache, so its position must count from the bytes already in
  // the file, not from an empty buffer. Loading 2 and then 1 checks both the new record and the
  // one read back from disk.
  ASSERT_TRUE((*s)->StoreMsg("log.data", "", "b").has_value());
  EXPECT_EQ((*s)->LoadMsg(2)->Msg, "b");
  EXPECT_EQ((*s)->LoadMsg(1)->Msg, "a");
}

}  // namespace
}  // namespace zelbim::filestore
