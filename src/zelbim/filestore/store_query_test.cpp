/*
 * Checks the store's lookups by subject: next and last message, filtered totals, first match in a
 * block, and skipping of blocks. Most tests write block files by hand, with gaps, erased records
 * and tombstones, open a store on them and compare answers with tables worked out from that
 * layout. A peer struct takes the store's lock and calls the internal queries, and can set a
 * subject's first block back to make the index lag. The last tests let the store write its own
 * blocks and check that the subject state kept per block survives expiry and reopening.
 */
#include "zelbim/filestore/store.h"

#include "rive2duraz/engine/testing/eventually.h"
#include "utils/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelbim::filestore {

// Reaches the store's internal queries, whose callers (limits, removal) do
// not exist yet, and its subject index, which only removals would leave
// lagging.
struct FileStoreTestPeer {
  explicit FileStoreTestPeer(FileStore& s) : s(s) {}
  FileStore& s;

  // Returns the totals by value after filling them under the reader lock. The query only reads the
  // index, so a lagging first block can't be corrected within this call.
  SimpleState NumFiltered(std::string_view filter, bool last) {
    utils::ReaderLock lk(s.mu_);
    SimpleState ss;
    s.numFilteredPendingWithLast(filter, last, ss);
    return ss;
  }
  utils::Result<std::uint64_t> FirstSeq(std::string_view subj) {
    // Needs the writer lock where the other queries take the reader lock, because the search may
    // move the subject's fblk forward.
    utils::WriterLock lk(s.mu_);
    return s.firstSeqForSubj(subj);
  }
  utils::Result<int> SkipFirst(std::string_view filter, bool wc, int bi) {
    utils::ReaderLock lk(s.mu_);
    return s.checkSkipFirstBlock(filter, wc, bi);
  }
  // pos is a position in blks_, counted from 0, and not the number in the file name: position 0 is
  // 1.blk in the three-block layout. A position past the end throws from at().
  FileStore::Pending Pending(int pos, std::string_view filter, bool wc, std::uint64_t sseq) {
    utils::ReaderLock lk(s.mu_);
    return s.filteredPending(*s.blks_.at(static_cast<std::size_t>(pos)), filter, wc, sseq);
  }
  FileStore::FirstMatch First(int pos, std::string_view filter, bool wc, std::uint64_t start) {
    utils::ReaderLock lk(s.mu_);
    return s.firstMatching(*s.blks_.at(static_cast<std::size_t>(pos)), filter, wc, start, nullptr);
  }
  // Copies the entry while the lock is held, so the caller never keeps a pointer into the index.
  // An unknown subject gives nullopt.
  std::optional<psi> Psi(std::string_view subj) {
    utils::ReaderLock lk(s.mu_);
    const psi* p = s.psim_.Find(subj);
    return p ? std::optional<psi>(*p) : std::nullopt;
  }
  // The subject must already be in the index, since the result of Find is used without a check.
  void SetFblk(std::string_view subj, std::uint32_t fblk) {
    utils::WriterLock lk(s.mu_);
    s.psim_.Find(subj)->fblk = fblk;
  }
};

namespace {

namespace fs = std::filesystem;
using rive2duraz::engine::testing::Eventually;

// Goes into the hash keys of the handwritten blocks as well as the stream config. The two have to
// agree for the store to accept the records.
constexpr const char* kQueryStream = "db-global";

// Block files as an earlier run would have left them.
struct QueryBlockFile {
  std::string data;
  BlockHash hh;
  // The key depends on the block's number, so the index given here must be the same one later
  // passed to WriteTo.
  explicit QueryBlockFile(std::uint32_t index) : hh(HashKeyForBlock(kQueryStream, index)) {}
  // Timestamp and body are derived from the sequence: message 5 gets time 5000 and body "m5".
  // Tests can thus check that a result carries the right record and not just the right number.
  // Returning *this lets calls be chained in file order.
  QueryBlockFile& Msg(std::uint64_t seq, std::string_view subj) {
    AppendRecord(data, hh, seq, static_cast<std::int64_t>(seq) * 1000, subj, "", "m" + std::to_string(seq));
    return *this;
  }
  // Writes a full record with subject and body, but with xbit set in its sequence. Queries must
  // pass over it although its subject would match.
  QueryBlockFile& Erased(std::uint64_t seq, std::string_view subj) {
    AppendRecord(data, hh, seq | xbit, static_cast<std::int64_t>(seq) * 1000, subj, "", "gone");
    return *this;
  }
  // Marks seq as removed by a record with neither subject nor body. It may name a sequence below
  // its neighbours, as the tombstone of 4 does between 7 and 8 in block 2.
  QueryBlockFile& Tomb(std::uint64_t seq) {
    AppendRecord(data, hh, seq | tbit, static_cast<std::int64_t>(seq) * 1000, "", "", "");
    return *this;
  }
  void WriteTo(const utils::testutil::TempDir& d, std::uint32_t index) const {
    fs::create_directories(d.Sub("msgs"));
    std::ofstream out(d.Sub("msgs/" + std::to_string(index) + ".blk"), std::ios::binary | std::ios::trunc);
    out << data;
  }
};

StreamConfig QueryStream() {
  StreamConfig c;
  c.Name = kQueryStream;
  return c;
}

// Gives null after a recorded failure, because ASSERT macros can't be used in a function that
// returns a value. Callers assert on the pointer before they use it.
std::shared_ptr<FileStore> OpenQueryStore(const std::string& dir, FileStoreConfig f = {}, StreamConfig c = QueryStream()) {
  f.StoreDir = dir;
  auto s = FileStore::NewFileStoreWithCreated(f, c, {});
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? *s : nullptr;
}

// Three blocks:
//   1: 1 a.x, 2 a.y, 3 b.x, (4 missing), 5 a.x
//   2: 6 a.x.z, 7 b.x, tombstone of 4 (a removal that left no record), 8 a.y erased
//   (9 missing between the blocks)
//   3: 10 a.y, 11 a.x, 12 c
void WriteThreeBlocks(const utils::testutil::TempDir& d) {
  QueryBlockFile(1).Msg(1, "a.x").Msg(2, "a.y").Msg(3, "b.x").Msg(5, "a.x").WriteTo(d, 1);
  QueryBlockFile(2).Msg(6, "a.x.z").Msg(7, "b.x").Tomb(4).Erased(8, "a.y").WriteTo(d, 2);
  QueryBlockFile(3).Msg(10, "a.y").Msg(11, "a.x").Msg(12, "c").WriteTo(d, 3);
}

TEST(SubjectTokens, SubsetMatchAndTokenizing) {
  struct Case {
    const char* subject;
    const char* filter;
    bool want;
  };
  // A wildcard in the subject is covered only by a filter at least as wide: "foo.*" fits "foo.*"
  // but not "foo.bar", and "foo.>" doesn't fit "foo.*". The empty token in "a..b" isn't matched
  // even by "*".
  const Case cases[] = {
      {"foo.bar", "foo.*", true},      {"foo.bar", "foo.>", true},     {"foo.bar", "foo", false},
      {"foo.bar", "foo.bar.baz", false}, {"foo.*", "foo.bar", false},  {"foo.>", "foo.*", false},
      {"foo.*", "foo.*", true},        {"foo.bar", "*.*", true},       {"foo", ">", true},
      {"foo.bar", "foo.baz", false},   {"a..b", "a.*.b", false},
  };
  for (const auto& c : cases) {
    TokenList s, f;
    tokenizeSubjectIntoSlice(s, c.subject);
    tokenizeSubjectIntoSlice(f, c.filter);
    EXPECT_EQ(isSubsetMatchTokenized(s, f), c.want) << c.subject << " against " << c.filter;
  }
  TokenList t;
  tokenizeSubjectIntoSlice(t, "a..b.");
  // Empty tokens are kept, in the middle and at the end: "a..b." splits into "a", "", "b" and "".
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1], "");
  EXPECT_EQ(t[3], "");
  // Past the 32 tokens of room the list spills over and keeps its order.
  std::string long_subject = "t0";
  for (int i = 1; i < 40; ++i) long_subject += ".t" + std::to_string(i);
  TokenList many;
  tokenizeSubjectIntoSlice(many, long_subject);
  ASSERT_EQ(many.size(), 40u);
  // t31 is the last token that fits the room of 32, and t39 lies well within the spilled part, so
  // both sides of the switch are checked.
  EXPECT_EQ(many[31], "t31");
  EXPECT_EQ(many[39], "t39");
}

TEST(FileStoreQuery, LoadNextMsgAcrossBlocksGapsAndErasedRecords) {
  utils::testutil::TempDir tmp("fsq");
  WriteThreeBlocks(tmp);
  auto s = OpenQueryStore(tmp.path());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Blocks().size(), 3u);
  ASSERT_EQ(s->State().LastSeq, 12u);
  struct Case {
    const char* filter;
    bool wc;
    std::uint64_t start;
    std::uint64_t want;  // 0: ErrStoreEOF with the last sequence
  };
  // "a.x" from 6 has to cross block 2, which holds only a.x.z, and lands on 11. "a.y" from 8 gives
  // 10, as 8 is erased. "*" from 0 gives 12, because c is the only subject with a single token.
  // "a.x.>" from 7 finds nothing, its one match being 6.
  const Case cases[] = {
      {"a.x", false, 0, 1},    {"a.x", false, 2, 5},   {"a.x", false, 6, 11},  {"a.x", false, 12, 0},
      {"a.x", false, 13, 0},   {"a.y", false, 3, 10},  {"a.y", false, 8, 10},  {"a.*", true, 3, 5},
      {"a.*", true, 6, 10},    {"a.>", true, 6, 6},    {"a.>", true, 12, 0},   {"*", true, 0, 12},
      {">", true, 4, 5},       {">", true, 0, 1},      {"", false, 9, 10},     {"", false, 8, 10},
      {"b.x", false, 4, 7},    {"b.x", false, 8, 0},   {"zzz", false, 0, 0},   {"zzz.*", true, 0, 0},
      {"*.x", true, 4, 5},     {"b.*", true, 4, 7},    {"a.x.z", false, 0, 6}, {"c", false, 1, 12},
      {"a.x.>", true, 7, 0},
  };
  for (const auto& c : cases) {
    StoreMsg sm;
    const auto got = s->LoadNextMsg(c.filter, c.wc, c.start, &sm);
    const std::string what = std::string(c.filter) + " from " + std::to_string(c.start);
    if (c.want == 0) {
      ASSERT_FALSE(got.msg.has_value()) << what << " gave " << got.msg->Seq;
      EXPECT_EQ(got.msg.error(), ErrStoreEOF) << what;
      // At the end of the store the result still carries a sequence, the store's last one, while a
      // closed store below reports 0.
      EXPECT_EQ(got.seq, 12u) << what;
    } else {
      ASSERT_TRUE(got.msg.has_value()) << what << ": " << got.msg.error();
      EXPECT_EQ(got.msg->Seq, c.want) << what;
      EXPECT_EQ(got.seq, c.want) << what;
      EXPECT_EQ(got.msg->Msg, "m" + std::to_string(c.want)) << what;
    }
  }
  EXPECT_TRUE(s->Stop());
  const auto closed = s->LoadNextMsg(">", true, 0);
  EXPECT_EQ(closed.msg.error(), ErrStoreClosed);
  EXPECT_EQ(closed.seq, 0u);

  // A stream that starts later: a start before it finds its first match.
  utils::testutil::TempDir later("fsq");
  QueryBlockFile(1).Msg(5, "b").Msg(6, "a").Msg(7, "b").WriteTo(later, 1);
  auto l = OpenQueryStore(later.path());
  ASSERT_TRUE(l);
  // The first message is 5 and the first "a" is 6, so starts 0, 2, 5 and 6 all lead to 6. From 7
  // only a "b" is left, which gives the end with sequence 7.
  const std::pair<std::uint64_t, std::uint64_t> before[] = {{0, 6}, {2, 6}, {5, 6}, {6, 6}, {7, 0}};
  for (auto [start, want] : before) {
    const auto got = l->LoadNextMsg("a", false, start);
    if (want == 0) {
      EXPECT_EQ(got.msg.error(), ErrStoreEOF) << start;
      EXPECT_EQ(got.seq, 7u) << start;
    } else {
      ASSERT_TRUE(got.msg.has_value()) << start;
      EXPECT_EQ(got.seq, want) << start;
    }
  }
  EXPECT_EQ(l->LoadNextMsg("*", true, 1).seq, 5u);

  utils::testutil::TempDir empty("fsq");
  auto e = OpenQueryStore(empty.path());
  const auto none = e->LoadNextMsg(">", true, 0);
  EXPECT_EQ(none.msg.error(), ErrStoreEOF);
  EXPECT_EQ(none.seq, 0u);
}

TEST(FileStoreQuery, LoadLastMsgByLiteralAndWildcardSubjects) {
  utils::testutil::TempDir tmp("fsq");
  WriteThreeBlocks(tmp);
  auto s = OpenQueryStore(tmp.path());
  ASSERT_TRUE(s);
  // An empty subject asks for the last message of all, like ">". "a.y" gives 10 from block 3, and
  // "*.x.*" needs three tokens, which only 6 a.x.z has. "a.x.y" is close to existing subjects but
  // must not match them.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"a.x", 11}, {"a.y", 10}, {"b.x", 7}, {"a.*", 11}, {"a.>", 11}, {"*", 12}, {"b.*", 7},
      {"a.x.z", 6}, {"*.x.*", 6}, {">", 12}, {"", 12}, {"zzz", 0}, {"a.x.y", 0}, {"q.>", 0},
  };
  for (auto [subject, want] : cases) {
    auto m = s->LoadLastMsg(subject);
    if (want == 0) {
      ASSERT_FALSE(m.has_value()) << subject;
      EXPECT_EQ(m.error(), ErrStoreMsgNotFound) << subject;
    } else {
      ASSERT_TRUE(m.has_value()) << subject;
      EXPECT_EQ(m->Seq, want) << subject;
    }
  }
}

TEST(FileStoreQuery, FilteredTotalsOverTheStoreAndPerBlock) {
  utils::testutil::TempDir tmp("fsq");
  WriteThreeBlocks(tmp);
  auto s = OpenQueryStore(tmp.path());
  ASSERT_TRUE(s);
  FileStoreTestPeer peer(*s);
  struct Case {
    const char* filter;
    SimpleState want;  // Msgs, First, Last
  };
  // "a.*" counts 1, 2, 5, 10 and 11: the erased 8 is left out and a.x.z has a token too many.
  // "a.>" adds 6 and so makes six. The whole store holds 4 + 2 + 3 = 9 live messages, though its
  // last sequence is 12.
  const Case store_cases[] = {
      {"a.x", {3, 1, 11}}, {"a.y", {2, 2, 10}}, {"a.*", {5, 1, 11}}, {"a.>", {6, 1, 11}},
      {"b.x", {2, 3, 7}},  {"*", {1, 12, 12}},  {"zzz", {0, 0, 0}},  {">", {9, 1, 12}},
      {"", {9, 1, 12}},    {"*.x", {5, 1, 11}},
  };
  for (const auto& c : store_cases) {
    const auto got = peer.NumFiltered(c.filter, true);
    EXPECT_EQ(got.Msgs, c.want.Msgs) << c.filter;
    EXPECT_EQ(got.First, c.want.First) << c.filter;
    EXPECT_EQ(got.Last, c.want.Last) << c.filter;
    // Without the last flag only the last stays unset (all but the whole store).
    const auto no_last = peer.NumFiltered(c.filter, false);
    EXPECT_EQ(no_last.First, c.want.First) << c.filter;
  }

  struct BlockCase {
    int pos;
    const char* filter;
    bool wc;
    std::uint64_t sseq;
    std::uint64_t total, first, last;
  };
  // Block 1 holds 1, 2, 3 and 5. From 2 with ">" that leaves 2, 3 and 5, so total 3, first 2, last
  // 5. A start of 6 lies past the block and gives all zeros, as does a filter without a match.
  const BlockCase block_cases[] = {
      {0, "", false, 1, 4, 1, 5},      // the block's own counts
      {0, ">", true, 0, 4, 1, 5},
      {0, "a.x", false, 0, 2, 1, 5},
      {0, "a.x", false, 2, 1, 5, 5},   // start inside the range: counted by scanning
      {0, ">", true, 2, 3, 2, 5},
      {0, "a.*", true, 0, 3, 1, 5},
      {0, "a.*", true, 6, 0, 0, 0},
      {1, "a.y", false, 0, 0, 0, 0},   // only erased there
      {1, "a.>", true, 0, 1, 6, 6},
      {2, "*", true, 0, 1, 12, 12},
      {2, "zzz", false, 0, 0, 0, 0},
  };
  for (const auto& c : block_cases) {
    const auto got = peer.Pending(c.pos, c.filter, c.wc, c.sseq);
    const std::string what = std::to_string(c.pos) + " " + c.filter + " " + std::to_string(c.sseq);
    EXPECT_EQ(got.total, c.total) << what;
    EXPECT_EQ(got.first, c.first) << what;
    EXPECT_EQ(got.last, c.last) << what;
  }
}

TEST(FileStoreQuery, FirstMatchingInOneBlock) {
  utils::testutil::TempDir tmp("fsq");
  WriteThreeBlocks(tmp);
  auto s = OpenQueryStore(tmp.path());
  ASSERT_TRUE(s);
  FileStoreTestPeer peer(*s);
  struct Case {
    int pos;
    const char* filter;
    bool wc;
    std::uint64_t start;
    std::uint64_t want;  // 0: ErrStoreMsgNotFound
  };
  // In block 2 "*.*" passes over 6, whose subject has three tokens, and finds 7. "a.>" from 7
  // fails there, since 7 is b.x and 8 is erased. A start in a gap moves up: ">" from 4 in block 1
  // gives 5.
  const Case cases[] = {
      {0, "a.x", false, 0, 1}, {0, "a.x", false, 2, 5}, {0, "a.*", true, 2, 2}, {0, "b.x", false, 4, 0},
      {0, ">", true, 4, 5},    {1, "a.y", false, 0, 0}, {1, "*.*", true, 0, 7}, {1, "a.>", true, 7, 0},
      {2, "c", false, 0, 12},  {2, "q.*", true, 0, 0},  {2, "", false, 11, 11},
  };
  for (const auto& c : cases) {
    const auto got = peer.First(c.pos, c.filter, c.wc, c.start);
    const std::string what = std::to_string(c.pos) + " " + c.filter + " " + std::to_string(c.start);
    if (c.want == 0) {
      ASSERT_FALSE(got.msg.has_value()) << what;
      EXPECT_EQ(got.msg.error(), ErrStoreMsgNotFound) << what;
    } else {
      ASSERT_TRUE(got.msg.has_value()) << what << ": " << got.msg.error();
      EXPECT_EQ(got.msg->Seq, c.want) << what;
    }
  }
  // The block's last message, reached after its predecessor: the caller may
  // drop the cache.
  ASSERT_TRUE(peer.First(2, "a.y", false, 10).msg.has_value());
  ASSERT_TRUE(peer.First(2, "a.x", false, 11).msg.has_value());
  EXPECT_TRUE(peer.First(2, "c", false, 12).hint);
}

TEST(FileStoreQuery, SkippingTheFirstBlock) {
  utils::testutil::TempDir tmp("fsq");
  WriteThreeBlocks(tmp);
  auto s = OpenQueryStore(tmp.path());
  ASSERT_TRUE(s);
  FileStoreTestPeer peer(*s);
  struct Case {
    const char* filter;
    bool wc;
    int bi;
    int want;  // -1: ErrStoreEOF
  };
  // bi and the result are positions, and the result is the next block worth searching, not a
  // certain hit. "a.x" from 0 gives 1 although block 2 has no a.x, while "c" from 0 jumps straight
  // to 2, where its only message is. "b.x" from 1 ends the search, because its last message is in
  // that very block.
  const Case cases[] = {
      {">", true, 0, 1},    {"", false, 1, 2},       {"c", false, 0, 2},     {"a.x", false, 0, 1},
      {"b.x", false, 1, -1}, {"b.x", false, 0, 1},   {"zzz", false, 0, -1},  {"a.x.*", true, 0, 1},
      {"a.x.*", true, 1, -1}, {"q.>", true, 0, -1},  {"a.y", false, 1, 2},
  };
  for (const auto& c : cases) {
    auto got = peer.SkipFirst(c.filter, c.wc, c.bi);
    const std::string what = std::string(c.filter) + " at " + std::to_string(c.bi);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value()) << what << " gave " << *got;
      EXPECT_EQ(got.error(), ErrStoreEOF) << what;
    } else {
      ASSERT_TRUE(got.has_value()) << what;
      EXPECT_EQ(*got, c.want) << what;
    }
  }
}

TEST(FileStoreQuery, LaggingFirstBlockMovesForward) {
  utils::testutil::TempDir tmp("fsq");
  WriteThreeBlocks(tmp);
  auto s = OpenQueryStore(tmp.path());
  ASSERT_TRUE(s);
  FileStoreTestPeer peer(*s);
  // fblk holds the block's number from the file name, so 2 here is position 1 in blks_.
  EXPECT_EQ(peer.Psi("a.x.z")->fblk, 2u);

  // As a removal in block 1 would leave it.
  peer.SetFblk("a.x.z", 1);
  // Block 1 has no a.x.z, so the search has to go on to block 2, where it finds 6 and writes 2
  // back to the index.
  auto first = peer.FirstSeq("a.x.z");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 6u);
  EXPECT_EQ(peer.Psi("a.x.z")->fblk, 2u);
  // The entry for a.x was right from the start, so the search must leave it at 1.
  EXPECT_EQ(*peer.FirstSeq("a.x"), 1u);
  EXPECT_EQ(peer.Psi("a.x")->fblk, 1u);
  EXPECT_EQ(*peer.FirstSeq("a.y"), 2u);
  auto none = peer.FirstSeq("zzz");
  ASSERT_TRUE(none.has_value());
  // A subject the index doesn't know is no error: the call succeeds with 0, which isn't a sequence
  // any message here has.
  EXPECT_EQ(*none, 0u);

  // The totals find the real first block at once and move the index on in
  // the background: literal and wildcard filters alike.
  peer.SetFblk("c", 1);
  const auto c = peer.NumFiltered("c", true);
  EXPECT_EQ(c.First, 12u);
  EXPECT_EQ(c.Last, 12u);
  // Has to poll, because the totals ran under the reader lock and the correction comes later under
  // its own lock. For c the entry moves from 1 past block 2 to 3.
  EXPECT_TRUE(Eventually([&] { return peer.Psi("c")->fblk == 3u; }));
  peer.SetFblk("a.x.z", 1);
  EXPECT_EQ(peer.NumFiltered("a.x.>", false).First, 6u);
  EXPECT_TRUE(Eventually([&] { return peer.Psi("a.x.z")->fblk == 2u; }));
  // LoadNextMsg from the first sequence goes through the totals too.
  peer.SetFblk("c", 1);
  const auto next = s->LoadNextMsg("c", false, 0);
  ASSERT_TRUE(next.msg.has_value());
  EXPECT_EQ(next.seq, 12u);
  EXPECT_TRUE(Eventually([&] { return peer.Psi("c")->fblk == 3u; }));
}

TEST(FileStoreQuery, BlocksWithoutSubjectsTrackNothingUntilOneArrives) {
  utils::testutil::TempDir tmp("fsq");
  {
    // The inner scope lets go of this store before the same directory is opened again below.
    auto s = OpenQueryStore(tmp.path());
    ASSERT_TRUE(s);
    FileStoreTestPeer peer(*s);
    ASSERT_TRUE(s->StoreMsg("", "", "one").has_value());
    ASSERT_TRUE(s->StoreMsg("", "", "two").has_value());
    auto blocks = s->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].no_track);
    // An untracked block has no subject state at all, which differs from having an empty one.
    EXPECT_FALSE(blocks[0].fss.has_value());
    EXPECT_EQ(peer.Pending(0, "a", false, 0).total, 0u);
    EXPECT_EQ(peer.Pending(0, ">", true, 1).total, 2u);
    EXPECT_EQ(peer.Pending(0, ">", true, 2).total, 0u);
    EXPECT_EQ(peer.First(0, "a", false, 0).msg.error(), ErrStoreMsgNotFound);
    // An empty subject isn't matched by "*", only by ">" or an empty filter.
    EXPECT_EQ(peer.First(0, "*", true, 0).msg.error(), ErrStoreMsgNotFound);
    EXPECT_EQ(peer.First(0, ">", true, 2).msg->Seq, 2u);
    EXPECT_EQ(s->LoadNextMsg("", false, 0).seq, 1u);
    // The first subject in the block starts its tracking.
    ASSERT_TRUE(s->StoreMsg("log.data", "", "three").has_value());
    blocks = s->Blocks();
    EXPECT_FALSE(blocks[0].no_track);
    ASSERT_TRUE(blocks[0].fss.has_value());
    // Only the third message is counted, as {1, 3, 3} shows; the two stored without a subject get
    // no entry of their own.
    EXPECT_EQ(*blocks[0].fss, (std::vector<std::pair<std::string, SimpleState>>{{"log.data", {1, 3, 3}}}));
    EXPECT_EQ(s->LoadLastMsg("log.data")->Msg, "three");
    EXPECT_EQ(s->LoadNextMsg("log.data", false, 0).seq, 3u);
  }
  auto s = OpenQueryStore(tmp.path());
  ASSERT_TRUE(s);
  // The subject found in the block's records turns tracking on again at the reopen.
  EXPECT_FALSE(s->Blocks()[0].no_track);
  EXPECT_EQ(s->LoadLastMsg("log.data")->Msg, "three");

  // A block found without subjects tracks none after reopening either; a
  // stream that names its subjects tracks from the start.
  utils::testutil::TempDir bare("fsq");
  QueryBlockFile(1).Msg(1, "").Msg(2, "").WriteTo(bare, 1);
  EXPECT_TRUE(OpenQueryStore(bare.path())->Blocks()[0].no_track);
  utils::testutil::TempDir named("fsq");
  StreamConfig cfg = QueryStream();
  cfg.Subjects = {"log.>"};
  auto n = OpenQueryStore(named.path(), {}, cfg);
  // Even before its first message the new store has a block, and the configured subjects alone
  // make it track.
  EXPECT_FALSE(n->Blocks()[0].no_track);
  ASSERT_TRUE(n->Blocks()[0].fss.has_value());
}

TEST(FileStoreQuery, SubjectStateAfterExpiryAndReopenEqualsBefore) {
  using Fss = std::vector<std::pair<std::string, SimpleState>>;
  const std::vector<std::string> subjects = {"a.x", "a.y", "b.x", "a.x", "c", "a.x.z", "b.x", "a.y"};
  // Sequences start at 1 and the eight subjects repeat: 20 gives index 19 % 8 = 3, a.x, and 25
  // gives index 0... of the fourth round, 24 % 8 = 0, a.x.
  const auto subject_of = [&](std::uint64_t seq) { return subjects[(seq - 1) % subjects.size()]; };
  // What each block's state must be, from what was written into it.
  const auto expected = [&](const BlockInfo& b) {
    std::map<std::string, SimpleState> m;
    for (std::uint64_t q = b.first; q <= b.last; ++q) {
      SimpleState& ss = m[subject_of(q)];
      if (ss.Msgs++ == 0) ss.First = q;
      ss.Last = q;
    }
    return Fss(m.begin(), m.end());
  };
  struct Case {
    const char* name;
    Nanos fss_expire;
    bool dropped;
  };
  // With a subject expiry of zero the sweep drops only the cached block data; with 1 ms it drops
  // the subject state too.
  const Case cases[] = {
      {"cache only", Nanos(0), false},
      {"cache and subjects", std::chrono::milliseconds(1), true},
  };
  for (const auto& c : cases) {
    utils::testutil::TempDir tmp("fsq");
    FileStoreConfig f;
    f.BlockSize = 300;  // a few messages per block
    f.CacheExpire = std::chrono::milliseconds(1);
    f.SubjectStateExpire = c.fss_expire;
    auto s = OpenQueryStore(tmp.path(), f);
    ASSERT_TRUE(s);
    for (std::uint64_t q = 1; q <= 24; ++q)
      ASSERT_TRUE(s->StoreMsg(subject_of(q), "", std::string(20 + q, 'p')).has_value());
    const auto written = s->Blocks();
    ASSERT_GE(written.size(), 3u) << c.name;
    for (const auto& b : written) {
      if (!b.fss) continue;  // a sweep during the writes may have dropped it
      EXPECT_EQ(*b.fss, expected(b)) << c.name << " " << b.index;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The sleep of 5 ms puts each block past the 1 ms expiry, and the explicit call makes the
    // sweep happen now instead of on some later operation.
    s->ExpireIdleCaches();
    const auto expired = s->Blocks();
    for (const auto& b : expired) {
      EXPECT_EQ(b.cache_bytes, 0u) << c.name << " " << b.index;
      EXPECT_EQ(b.fss.has_value(), !c.dropped) << c.name << " " << b.index;
    }
    // The next query rebuilds what it needs from the block files.
    FileStoreTestPeer peer(*s);
    // Called for its side effect: "zzz" matches nothing, but to find that out each block must have
    // its subject state, so a dropped one is rebuilt from the file.
    for (std::size_t i = 0; i < expired.size(); ++i) peer.Pending(static_cast<int>(i), "zzz", false, 0);
    for (const auto& b : s->Blocks()) {
      ASSERT_TRUE(b.fss.has_value()) << c.name << " " << b.index;
      EXPECT_EQ(*b.fss, expected(b)) << c.name << " " << b.index;
    }
    // a.x was stored at 1, 4, 9, 12, 17 and 20, so 20 is its last. c was stored at 5, 13 and 21,
    // so the next one from 6 is 13.
    EXPECT_EQ(s->LoadLastMsg("a.x")->Seq, 20u) << c.name;
    EXPECT_EQ(s->LoadNextMsg("c", false, 6).seq, 13u) << c.name;

    EXPECT_TRUE(s->Stop());
    // Stop has made the final write; the handle goes too, so that the reopened store works from
    // the files alone.
    s.reset();
    FileStoreConfig g;
    g.BlockSize = 300;
    auto reopened = OpenQueryStore(tmp.path(), g);
    ASSERT_TRUE(reopened);
    FileStoreTestPeer rpeer(*reopened);
    for (std::size_t i = 0; i < expired.size(); ++i) rpeer.Pending(static_cast<int>(i), "zzz", false, 0);
    const auto after = reopened->Blocks();
    ASSERT_EQ(after.size(), expired.size());
    for (const auto& b : after) {
      ASSERT_TRUE(b.fss.has_value()) << c.name << " " << b.index;
      EXPECT_EQ(*b.fss, expected(b)) << c.name << " " << b.index;
    }
    // Appends after the reopen keep the last block's state in step.
    ASSERT_TRUE(reopened->StoreMsg("c", "", "tail").has_value());
    const auto last = reopened->Blocks().back();
    ASSERT_TRUE(last.fss.has_value());
    // Stays false if the last block has no entry for c at all, so a missing entry fails like a
    // wrong one. The 24 earlier messages make "tail" number 25.
    bool found = false;
    for (const auto& [subj, ss] : *last.fss)
      if (subj == "c") found = ss.Last == 25;
    EXPECT_TRUE(found) << c.name;
    EXPECT_EQ(reopened->LoadLastMsg("c")->Msg, "tail");
  }
}

}  // namespace
}  // namespace zelbim::filestore
