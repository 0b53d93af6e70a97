#include "zelbim/filestore/remove_test_peer.h"
#include "zelbim/filestore/store.h"

#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelbim::filestore {

namespace remove_test {

namespace fs = std::filesystem;

utils::Result<std::shared_ptr<FileStore>> OpenAt(const std::string& dir, std::uint64_t block_size = 0) {
  FileStoreConfig f;
  f.StoreDir = dir;
  f.BlockSize = block_size;
  StreamConfig c;
  c.Name = "db-global";
  return FileStore::NewFileStoreWithCreated(f, c, {});
}

using utils::testutil::ReadAll;

std::vector<std::uint64_t> Seqs(std::initializer_list<std::uint64_t> l) { return l; }

TEST(FileStoreRemove, MiddleThenFirstOfTen) {
  utils::testutil::TempDir tmp("rm");
  {
    auto s = OpenAt(tmp.path());
    ASSERT_TRUE(s.has_value()) << s.error();
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", "m" + std::to_string(i)));
    FileStoreRemovePeer peer(**s);
    auto r = peer.Remove(5);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(*r);
    auto st = (*s)->State();
    EXPECT_EQ(st.Deleted, Seqs({5}));
    EXPECT_EQ(st.NumDeleted, 1);
    EXPECT_EQ(st.Msgs, 9u);
    ASSERT_TRUE(peer.Remove(1).value());
    st = (*s)->State();
    EXPECT_EQ(st.FirstSeq, 2u);
    EXPECT_EQ(st.Deleted, Seqs({5}));
    EXPECT_EQ((*s)->LoadMsg(5).error(), errDeletedMsg);
    EXPECT_EQ((*s)->LoadMsg(1).error(), ErrStoreMsgNotFound);
    EXPECT_EQ((*s)->LoadMsg(2)->Msg, "m2");

    // Gone already: false without an error; outside the log: errors.
    auto again = peer.Remove(5);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_EQ(peer.Remove(0).error(), ErrStoreMsgNotFound);
    EXPECT_EQ(peer.Remove(11).error(), ErrStoreEOF);
    EXPECT_EQ(peer.Remove(1).error(), ErrStoreMsgNotFound);
    EXPECT_TRUE((*s)->Stop());
    EXPECT_EQ(peer.Remove(3).error(), ErrStoreClosed);
  }
  // The removals' tombstones hold across a reopen.
  auto s = OpenAt(tmp.path());
  ASSERT_TRUE(s.has_value()) << s.error();
  const auto st = (*s)->State();
  EXPECT_EQ(st.FirstSeq, 2u);
  EXPECT_EQ(st.LastSeq, 10u);
  EXPECT_EQ(st.Msgs, 8u);
  EXPECT_EQ(st.Deleted, Seqs({5}));
  EXPECT_EQ((*s)->LoadMsg(5).error(), errDeletedMsg);
}

TEST(FileStoreRemove, EmptyingTheStoreKeepsTheLastSequence) {
  utils::testutil::TempDir tmp("rm");
  auto s = OpenAt(tmp.path());
  ASSERT_TRUE(s.has_value());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", "m"));
  FileStoreRemovePeer peer(**s);
  ASSERT_TRUE(peer.Remove(3).value());
  // No fall-back to an earlier message.
  EXPECT_EQ((*s)->LoadLastMsg("").error(), ErrStoreMsgNotFound);
  ASSERT_TRUE(peer.Remove(1).value());
  ASSERT_TRUE(peer.Remove(2).value());
  auto st = (*s)->State();
  EXPECT_EQ(st.Msgs, 0u);
  EXPECT_EQ(st.FirstSeq, 4u);
  EXPECT_EQ(st.LastSeq, 3u);
  // The emptied block went; a tombstone in a fresh one keeps sequence 3.
  const auto blocks = (*s)->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].index, 2u);
  EXPECT_FALSE(fs::exists(tmp.Sub("msgs/1.blk")));
  auto r = (*s)->StoreMsg("log.data", "", "next");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seq, 4u);
  EXPECT_EQ((*s)->State().FirstSeq, 4u);
}

TEST(FileStoreRemove, SubjectTotalsFollowRemovals) {
  utils::testutil::TempDir tmp("rm");
  auto s = OpenAt(tmp.path(), 200);  // about two records a block
  ASSERT_TRUE(s.has_value());
  for (const char* subj : {"a", "b", "a", "a", "b", "a"}) ASSERT_TRUE((*s)->StoreMsg(subj, "", std::string(60, 'x')));
  FileStoreRemovePeer peer(**s);
  const psi a = *peer.Psi("a");
  EXPECT_EQ(a.total, 4u);
  ASSERT_TRUE(peer.Remove(2).value());
  ASSERT_TRUE(peer.Remove(5).value());
  EXPECT_FALSE(peer.Psi("b").has_value());
  EXPECT_EQ((*s)->State().NumSubjects, 1);
  ASSERT_TRUE(peer.Remove(1).value());
  ASSERT_TRUE(peer.Remove(3).value());
  // A total of 1 points both block numbers at the last one.
  const psi left = *peer.Psi("a");
  EXPECT_EQ(left.total, 2u);
  ASSERT_TRUE(peer.Remove(4).value());
  EXPECT_EQ(peer.Psi("a")->total, 1u);
  EXPECT_EQ(peer.Psi("a")->fblk, peer.Psi("a")->lblk);
  EXPECT_EQ((*s)->LoadLastMsg("a")->Seq, 6u);
}

TEST(FileStoreRemove, AFileMostlyRemovedIsRewrittenUnlessItIsTheLast) {
  utils::testutil::TempDir tmp("rm");
  constexpr std::uint64_t kBlock = 3 * 1024 * 1024;
  auto s = OpenAt(tmp.path(), kBlock);
  ASSERT_TRUE(s.has_value());
  const std::string payload(64 * 1024, 'p');
  const std::uint64_t rl = 30 + 8 + payload.size();
  std::uint64_t n = 0;
  while ((*s)->Blocks().size() < 3) ASSERT_TRUE((*s)->StoreMsg("log.data", "", payload + std::to_string(++n)));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", payload + std::to_string(++n)));
  auto blocks = (*s)->Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  const BlockInfo b1 = blocks[0], b3 = blocks[2];
  ASSERT_GT(b1.rbytes, 2u * 1024 * 1024);
  FileStoreRemovePeer peer(**s);
  // Every second message, and then more: not the first, so each one only
  // enters the deleted set until the file is rewritten.
  std::vector<std::uint64_t> gone;
  for (std::uint64_t q = b1.first + 1; q <= b1.last; q += 2) gone.push_back(q);
  for (std::uint64_t q = b1.first + 2; q < b1.first + 10; q += 2) gone.push_back(q);
  bool rewritten = false;
  std::set<std::uint64_t> removed;
  for (auto q : gone) {
    ASSERT_TRUE(peer.Remove(q, false, true).value());
    removed.insert(q);
    const auto now = (*s)->Blocks()[0];
    if (now.rbytes < b1.rbytes) {
      rewritten = true;
      // What is left is only the live records.
      EXPECT_EQ(now.rbytes, now.bytes);
      EXPECT_EQ(fs::file_size(tmp.Sub("msgs/" + std::to_string(b1.index) + ".blk")), now.rbytes);
      break;
    }
  }
  ASSERT_TRUE(rewritten);
  for (std::uint64_t q = b1.first; q <= b1.last; ++q) {
    auto m = (*s)->LoadMsg(q);
    if (removed.contains(q)) {
      EXPECT_EQ(m.error(), errDeletedMsg) << q;
    } else {
      ASSERT_TRUE(m.has_value()) << q << ": " << m.error();
      EXPECT_EQ(m->Msg, payload + std::to_string(q));
    }
  }

  // The last block is still written to: never rewritten by a removal.
  for (std::uint64_t q = b3.first + 1; q <= (*s)->State().LastSeq; ++q) ASSERT_TRUE(peer.Remove(q, false, true).value());
  const auto last = (*s)->Blocks().back();
  EXPECT_EQ(last.rbytes, fs::file_size(tmp.Sub("msgs/" + std::to_string(last.index) + ".blk")));
  EXPECT_EQ(last.bytes, rl + std::to_string(b3.first).size());
  EXPECT_GT(last.rbytes, 2 * last.bytes);
}

TEST(FileStoreRemove, AnErasedRecordKeepsItsLengthAndLoadsAsDeleted) {
  utils::testutil::TempDir tmp("rm");
  const std::string payload = "the secret payload, long enough to be noticed";
  std::string before;
  std::size_t at = 0;
  {
    auto s = OpenAt(tmp.path());
    ASSERT_TRUE(s.has_value());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE((*s)->StoreMsg("log.data", "", payload));
    before = ReadAll(tmp.Sub("msgs/1.blk"));
    at = RecordLen(8, 0, payload.size());  // record 2 follows record 1
    FileStoreRemovePeer peer(**s);
    ASSERT_TRUE(peer.Remove(2, true, true).value());
    EXPECT_EQ((*s)->LoadMsg(2).error(), errDeletedMsg);
  }
  const std::string after = ReadAll(tmp.Sub("msgs/1.blk"));
  ASSERT_EQ(after.size(), before.size());
  const std::uint64_t rl = RecordLen(8, 0, payload.size());
  EXPECT_EQ(after.substr(0, at), before.substr(0, at));
  EXPECT_EQ(after.substr(at + rl), before.substr(at + rl));
  const std::string_view rec = std::string_view(after).substr(at, rl);
  EXPECT_EQ(GetU32(rec.data()), rl);  // no header flag
  EXPECT_EQ(GetU64(rec.data() + 4), 2 | xbit);
  EXPECT_EQ(GetU64(rec.data() + 12), 0u);
  EXPECT_EQ(GetU32(rec.data() + 20) & 0xffff, 0u);
  EXPECT_EQ(std::string_view(after).find(payload, at), before.find(payload, at + rl));
  auto parsed = ParseRecord(rec);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(VerifyRecord(*parsed, rec, BlockHash(HashKeyForBlock("db-global", 1))));

  // No tombstone was written: the erased record alone reads as deleted.
  auto s = OpenAt(tmp.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->LoadMsg(2).error(), errDeletedMsg);
  EXPECT_EQ((*s)->State().Deleted, Seqs({2}));
  EXPECT_EQ((*s)->LoadMsg(3)->Msg, payload);
}

}  // namespace remove_test
}  // namespace zelbim::filestore
