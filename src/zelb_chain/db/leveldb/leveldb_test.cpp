/*
 * Tests a LevelDB store that keeps its writes in an overlay (GetSnap) until a write-out moves them
 * into the store itself. Set, HSet, Save and Del change the overlay; StoreSnap and the Commit
 * family carry pending entries down; Get asks the overlay first and the store after it. Records
 * are planted beneath the overlay through GetDB() and looked up past it with Raw or Stored, so
 * each layer can be checked apart from the other. Many tests loop over a table of cases; later
 * ones add a random run against a model, failing disk access, a killed process and concurrent
 * threads.
 */
#include "zelb_chain/db/leveldb/leveldb.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <variant>

#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/db/leveldb/snap.h"

namespace zelb_chain::db::leveldb {
namespace {

using utils::testutil::FaultEnv;
using utils::testutil::TempDir;

// Builds keys from byte values, zero bytes included. A plain literal turned into a string would
// end at its first zero: S({0, 1, 'k'}) has three bytes, while "\0\1k" passed as a C string has
// none. The cast lets values above 127, such as 0xff, be written as ints.
std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Looks a record up in the store itself, so a pending write or removal has no effect on the
// answer. The key is taken in stored form, which is why callers pass EncodeKVKey(...) for plain
// keys. A stored empty value comes back as "", distinct from nullopt; any status but ok gives
// nullopt, a read error as well as a missing key.
std::optional<std::string> Raw(LevelDB& db, std::string_view stored) {
  std::string v;
  if (!db.GetDB()->Get(::leveldb::ReadOptions(), ::leveldb::Slice(stored.data(), stored.size()), &v).ok())
    return std::nullopt;
  return v;
}

// Gives each test a fresh directory with an open store in it. dir_ is declared before db_, so db_
// is destroyed first and the store is closed while its directory object still exists.
class ChainStore : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen(OpenOptions o = {}) {
    // The old store has to be closed before the same path is opened again: LevelDB locks the
    // directory, and a second open of it fails while the first lives.
    db_.reset();
    auto r = LevelDB::Open(dir_.Sub("db"), std::move(o));
    ASSERT_TRUE(r) << r.error();
    db_ = std::move(*r);
  }
  TempDir dir_{"chain_store"};
  std::unique_ptr<LevelDB> db_;
};

// Keys and hash fields must be 1 to 1024 bytes long; 0 and 1025 are the lengths just outside. A
// null want means the size is accepted, otherwise it points at the exact error expected.
TEST_F(ChainStore, SizeLimits) {
  const std::string k0, k1(1, 'k'), k1024(1024, 'k'), k1025(1025, 'k');
  struct Case {
    std::string key, field;
    const Error* want;
  } cases[] = {
      {k0, "f", &errKeySize},         {k1, "f", nullptr},           {k1024, "f", nullptr},
      {k1025, "f", &errKeySize},      {"k", k0, &errHashFieldSize}, {"k", k1, nullptr},
      {"k", k1024, nullptr},          {"k", k1025, &errHashFieldSize},
  };
  for (const auto& c : cases) {
    auto h = db_->HSet(c.key, c.field, "v");
    if (c.want) {
      ASSERT_FALSE(h) << c.key.size() << "/" << c.field.size();
      EXPECT_EQ(h.error(), *c.want);
    } else {
      EXPECT_TRUE(h) << c.key.size() << "/" << c.field.size();
    }
    // The rows with field "f" are those that vary the key, so they serve the plain calls too. Get
    // has to refuse the same sizes as Set: for a bad key it returns an error, not a successful
    // "absent".
    if (c.field == "f") {
      auto s = db_->Set(c.key, "v");
      EXPECT_EQ(s.has_value(), c.want == nullptr) << c.key.size();
      auto g = db_->Get(c.key);
      EXPECT_EQ(g.has_value(), c.want == nullptr);
    }
  }
  // One buffer of the limit's size at most: the accepted value moves into
  // the overlay.
  std::string big(MaxValueSize + 1, 'v');
  auto st = db_->Set("big2", big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errValueSize);
  EXPECT_EQ(db_->HSet("k", "f", big).error(), errValueSize);
  // Down from MaxValueSize + 1 to exactly MaxValueSize, the largest value accepted. The two
  // refusals have to come first, since the buffer is moved away on the next line.
  big.pop_back();
  EXPECT_TRUE(db_->SetValue("big", std::move(big)));
  db_->ResetSnap();
}

// Get returns an optional inside a result: one star passes the error layer, two reach the value. A
// plain key that was never written is a success holding nullopt, but a hash field never written is
// ErrNotFound. Once its removal is pending, the same kind of read on a field succeeds with nullopt
// instead.
TEST_F(ChainStore, ReadOutcomes) {
  EXPECT_EQ(*db_->Get("never"), std::nullopt);
  auto h = db_->HGet("h", "never");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), ErrNotFound);

  ASSERT_TRUE(db_->Set("a", "1"));
  ASSERT_TRUE(db_->HSet("h", "f", "2"));
  EXPECT_EQ(**db_->Get("a"), "1");
  EXPECT_EQ(**db_->HGet("h", "f"), "2");
  ASSERT_TRUE(db_->Del({"a"}));
  ASSERT_TRUE(db_->HDel("h", {"f"}));
  EXPECT_EQ(*db_->Get("a"), std::nullopt);
  EXPECT_EQ(*db_->HGet("h", "f"), std::nullopt);
  // After this the overlay is empty, so the next read of "a" is answered without a pending removal
  // and must still find nothing.
  ASSERT_TRUE(db_->StoreSnap({}, Emptying::AfterSuccess));
  EXPECT_EQ(*db_->Get("a"), std::nullopt);

  // A key saved with no value: absent while pending, an empty value once out.
  ASSERT_TRUE(db_->Save("none", std::nullopt));
  EXPECT_EQ(*db_->Exists("none"), 0);
  EXPECT_EQ(*db_->Get("none"), std::nullopt);
  ASSERT_TRUE(db_->StoreSnap({}, Emptying::AfterSuccess));
  EXPECT_EQ(*db_->Exists("none"), 1);
  EXPECT_EQ(*db_->Get("none"), std::string());
  EXPECT_TRUE(*db_->CheckHashExist("none"));
}

TEST_F(ChainStore, KeyLayoutsAndDecoding) {
  // A plain key is stored as 0, 1 and then its bytes. A hash field is 0, 2, the key's length in
  // two bytes with the high one first, the key, ':' and the field. The stop key ends in ';', the
  // byte right after ':', so the range from "...:" up to "...;" spans the record's fields and
  // nothing of another record.
  EXPECT_EQ(EncodeKVKey("ab"), S({0, 1, 'a', 'b'}));
  EXPECT_EQ(EncodeHashKey("ab", "f"), S({0, 2, 0, 2, 'a', 'b', ':', 'f'}));
  EXPECT_EQ(HashStopKey("ab"), S({0, 2, 0, 2, 'a', 'b', ';'}));
  // Each stored key goes through both decoders, and a null error means that decoder accepts it. A
  // hash key with nothing after ':' decodes, although HSet refuses an empty field. A length of 5
  // with only two bytes behind it is refused, so a decoder must check the length before cutting
  // the key out.
  struct Case {
    std::string stored;
    const Error* want_kv_err;  // null: decodes
    const Error* want_hash_err;
  } cases[] = {
      {S({0, 1, 'k'}), nullptr, &errHashKey},
      {S({0, 2, 0, 1, 'k', ':', 'f'}), &kErrKVKey, nullptr},
      {S({0, 2, 0, 1, 'k', ':'}), &kErrKVKey, nullptr},
      {S({0, 2, 0, 1, 'k'}), &kErrKVKey, &errHashKey},
      {S({0, 2, 0, 5, 'k', ':'}), &kErrKVKey, &errHashKey},
      {S({1, 1, 'k'}), &kErrInvalidDBIndex, &kErrInvalidDBIndex},
      {"", &kErrKeyTooSmall, &kErrKeyTooSmall},
      {S({0}), &kErrKVKey, &errHashKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    auto kv = DecodeKVKey(c.stored);
    EXPECT_EQ(kv.has_value(), c.want_kv_err == nullptr);
    if (!kv && c.want_kv_err) EXPECT_EQ(kv.error(), *c.want_kv_err) << kv.error();
    auto hk = HDecodeHashKey(c.stored);
    EXPECT_EQ(hk.has_value(), c.want_hash_err == nullptr);
    if (!hk && c.want_hash_err) EXPECT_EQ(hk.error(), *c.want_hash_err) << hk.error();
  }
  EXPECT_EQ(HDecodeHashKey(S({0, 2, 0, 1, 'k', ':', 'f'}))->Field, "f");
  EXPECT_EQ(HDecodeHashKey(S({0, 2, 0, 5, 'k', ':'})).error(), errHashKey);
  // A single byte is too short to hold a type, and GetKeyType says so with kErrKeyTooSmall, while
  // the two decoders above answer the same input with their own format errors.
  EXPECT_EQ(GetKeyType(S({0})).error(), kErrKeyTooSmall);
  EXPECT_EQ(*GetKeyType(S({0, 2})), HashType);
}

// Iterators walk the store alone, so "a" shows up only after the write-out. The bounds of
// NewIteratorWithOption are plain keys: the record lies in the store as 0, 1, 'a', which is
// outside the raw range "a" to "z", and it is found only because the bounds are encoded too.
TEST_F(ChainStore, IteratorsAreBlindToPendingWrites) {
  ASSERT_TRUE(db_->Set("a", "1"));
  EXPECT_FALSE(db_->NewIterator().First());
  EXPECT_FALSE(db_->NewIteratorWithOption({"a", "z"}).First());
  EXPECT_FALSE(db_->RangeLimitIterator({}, {}, RangeClose, 0, -1).Valid());
  ASSERT_TRUE(db_->StoreSnap({}, Emptying::AfterSuccess));
  EXPECT_TRUE(db_->NewIteratorWithOption({"a", "z"}).First());
  EXPECT_FALSE(db_->NewIteratorWithOption({"a", ""}).First());  // an empty limit yields nothing
  auto it = db_->NewIteratorWithOption({"", "a"});
  EXPECT_FALSE(it.First());  // limit excluded
}

// Works on raw stored keys, unlike NewIteratorWithOption, so the records are put without the
// plain-key header. RangeLOpen drops a key equal to min, RangeROpen one equal to max, RangeOpen
// both, RangeClose neither.
TEST_F(ChainStore, RangeLimitIterator) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(db_->GetDB()->Put({}, k, "v").ok());
  auto collect = [&](std::optional<std::string> min, std::optional<std::string> max, uint8_t type, int64_t off,
                     int64_t count) {
    std::string out;
    for (auto it = db_->RangeLimitIterator(min, max, type, off, count); it.Valid(); it.Next())
      out += it.Iterator().Key();
    return out;
  };
  // off skips keys from the start of the range and count caps what follows: off 1, count 2 over
  // "abcd" gives "bc". A count of -1 means no cap, 0 yields nothing, and a negative off yields
  // nothing as well. An absent bound leaves that end open, and a bound need not exist as a key:
  // from "bb" the walk starts at "c".
  struct Case {
    std::optional<std::string> min, max;
    uint8_t type;
    int64_t off, count;
    std::string want;
  } cases[] = {
      {{}, {}, RangeClose, 0, -1, "abcd"}, {{}, {}, RangeClose, 2, -1, "cd"},  {{}, {}, RangeClose, -1, -1, ""},
      {{}, {}, RangeClose, 0, 0, ""},      {{}, {}, RangeClose, 1, 2, "bc"},   {"b", "c", RangeClose, 0, -1, "bc"},
      {"b", "c", RangeLOpen, 0, -1, "c"},  {"b", "c", RangeROpen, 0, -1, "b"}, {"b", "c", RangeOpen, 0, -1, ""},
      {"bb", {}, RangeClose, 0, -1, "cd"}, {{}, "c", RangeROpen, 5, -1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collect(c.min, c.max, c.type, c.off, c.count), c.want);
  // Backward, as the iterator offers it.
  std::string back;
  // Walking backward starts at the upper bound, but the range type still refers to the lower and
  // upper ends and not to the direction: RangeLOpen over "a" to "c" drops "a", which leaves "c"
  // then "b".
  for (RangeLimitIterator it(db_->NewIterator(), Range{"a", "c", RangeLOpen}, Limit{0, -1}, IteratorBackward);
       it.Valid(); it.Next())
    back += it.Iterator().Key();
  EXPECT_EQ(back, "cb");
}

TEST_F(ChainStore, HashRecords) {
  ASSERT_TRUE(db_->HSet("h", "b", "2"));
  ASSERT_TRUE(db_->HSet("h", "a", "1"));
  // Splits the record over both layers: "a" and "b" are now stored, while "c", "ab" and the
  // removal of "b" below stay pending. HGetAll has to merge them, leave "b" out and return the
  // fields in byte order, so "ab" falls between "a" and "c".
  ASSERT_TRUE(db_->StoreSnap({}, Emptying::AfterSuccess));
  ASSERT_TRUE(db_->HSet("h", "c", "3"));
  ASSERT_TRUE(db_->HSet("h", "ab", "4"));
  ASSERT_TRUE(db_->HDel("h", {"b"}));
  ASSERT_TRUE(db_->HSet("hx", "z", "9"));  // another record beside it
  auto all = db_->HGetAll("h");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<FVPair>{{"a", "1"}, {"ab", "4"}, {"c", "3"}}));
  auto m = db_->HMget("h", {"a", "b", "zz"});
  ASSERT_TRUE(m);
  // HMget tells a removed field from one that was never there: "b" has a pending removal and gives
  // nullopt, "zz" is in neither layer and gives an empty value.
  EXPECT_EQ(*m, (std::vector<Value>{"1", std::nullopt, ""}));
  EXPECT_TRUE(db_->HMget("h", {})->empty());
  EXPECT_EQ(db_->HMget("", {"a"}).error(), errKeySize);
  // Clears stored and pending fields alike. "hx" is left alone although its name begins with "h",
  // because the length bytes in the stored key differ (0, 1 against 0, 2).
  ASSERT_TRUE(db_->HClear("h"));
  EXPECT_TRUE(db_->HGetAll("h")->empty());
  EXPECT_EQ(db_->HGetAll("hx")->size(), 1u);
  // HMset keeps the pairs before a failing one.
  auto st = db_->HMset("m", {{"x", "1"}, {"", "2"}});
  EXPECT_EQ(st.error(), errHashFieldSize);
  EXPECT_EQ(**db_->HGet("m", "x"), "1");
  ASSERT_TRUE(db_->HKMset({{"k1", {{"f", "v"}}}}));
  EXPECT_EQ(db_->HKMget({{"k1", {"f"}}})[0][0], Value("v"));
}

TEST_F(ChainStore, PlainMultiOps) {
  // MSet stops at the first bad pair. "a" was set before it and stays, "c" comes after it and is
  // never set, so a failed MSet may leave part of its pairs pending.
  auto st = db_->MSet({{"a", "1"}, {"", "2"}, {"c", "3"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errKeySize);
  EXPECT_EQ(**db_->Get("a"), "1");
  EXPECT_EQ(*db_->Get("c"), std::nullopt);
  EXPECT_EQ(db_->MGet({"a", ""}).error(), errKeySize);
  // [removed, pending none, absent from the store]
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey("r"), "x").ok());
  // "r" exists in the store, so this removal has something to hide; without the planted record it
  // would look like any absent key.
  ASSERT_TRUE(db_->Del({"r"}));
  ASSERT_TRUE(db_->Save("n", std::nullopt));
  auto m = db_->MGet({"r", "n", "absent", "a"});
  ASSERT_TRUE(m);
  // The answers differ from Get for a key found nowhere: MGet gives "" for "absent" where Get
  // gives nullopt. Removals and pending writes of none both come back as nullopt.
  EXPECT_EQ(*m, (std::vector<Value>{std::nullopt, std::nullopt, "", "1"}));
}

TEST_F(ChainStore, PrefixRanges) {
  // The five stored keys sit just below, inside and just above the prefix {1, 0xff}. Its last byte
  // cannot be raised, so the upper limit has to carry into the byte before and become {2}; {2, 0}
  // must then stay out while {1, 0xff, 7} is in range.
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(S({1, 0xfe})), "below").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(S({1, 0xff})), "in1").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(S({1, 0xff, 7})), "in2").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(S({2, 0})), "above").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(S({0xff, 0xff, 1})), "ff").ok());
  ASSERT_TRUE(db_->Set(S({1, 0xff, 9}), "pending"));
  ASSERT_TRUE(db_->Del({S({1, 0xff, 7})}));
  auto r = db_->WrapLevelDBPrekeyRange(S({1, 0xff}));
  // Both layers are merged: "in1" comes from the store, {1, 0xff, 9} from the overlay, and "in2"
  // is left out by its pending removal. The map is keyed by the stored form, not by the plain key.
  std::map<std::string, Value> want = {{EncodeKVKey(S({1, 0xff})), "in1"}, {EncodeKVKey(S({1, 0xff, 9})), "pending"}};
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(db_->WrapLevelDBPrekeyRange(S({0xff, 0xff}))->empty());
}

TEST_F(ChainStore, DeleteInRangeBatches) {
  {
    ::leveldb::WriteBatch b;
    // Keys p0 to p44999 under one prefix, with "o" and "q" as the neighbours on either side that
    // must survive.
    for (int i = 0; i < 45'000; ++i) b.Put("p" + std::to_string(i), "v");
    b.Put("q", "v");
    b.Put("o", "v");
    ASSERT_TRUE(db_->GetDB()->Write({}, &b).ok());
  }
  ASSERT_TRUE(db_->Set("pending", "x"));
  std::vector<uint64_t> batches;
  // The prefix is matched against raw stored keys, and the deletion works on the store directly,
  // in batches of at most 20,000 keys: 45,000 keys make 20,000, 20,000 and 5,000. The overlay is
  // not consulted, so the write pending there is still counted afterwards.
  auto n = db_->LevelDBDelInRange("p", &batches);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 45'000);
  EXPECT_EQ(batches, (std::vector<uint64_t>{20'000, 20'000, 5'000}));
  EXPECT_TRUE(Raw(*db_, "q"));
  EXPECT_TRUE(Raw(*db_, "o"));
  EXPECT_FALSE(Raw(*db_, "p1"));
  EXPECT_EQ(db_->GetSnap().GetKeys().size(), 1u);
  // A prefix of FF bytes has no upper limit.
  ASSERT_TRUE(db_->GetDB()->Put({}, S({0xff, 0xff, 3}), "v").ok());
  EXPECT_EQ(*db_->LevelDBDelInRange(S({0xff})), 1);
}

TEST_F(ChainStore, DeleteAllButTheKeptRanges) {
  {
    ::leveldb::WriteBatch b;
    for (int i = 0; i < 25'000; ++i) b.Put("d" + std::to_string(i), "v");
    for (const std::string& k : std::vector<std::string>{"a", "ka", "kb", "kb1", "kc", "m", "mark", S({0xff, 0xff})}) {
      b.Put(k, "v");
    }
    ASSERT_TRUE(db_->GetDB()->Write({}, &b).ok());
  }
  ASSERT_TRUE(db_->Set("pending", "x"));
  // Each entry keeps every key that begins with it, so "kb" also keeps "kb1". "m" goes although
  // "mark" is kept, since it is shorter than the kept prefix.
  const std::vector<std::string> keep = {"ka", "kb", "mark"};
  std::vector<uint64_t> batches;
  auto n = db_->LevelDBDelAllBut(keep, &batches);
  ASSERT_TRUE(n);
  // The 25,000 "d" keys plus "a", "kc", "m" and {0xff, 0xff}. The last one lies past every kept
  // range, so the tail of the store has to be walked too. Batches fill across the gaps between
  // kept ranges: the second holds the remaining 5,000 "d" keys and those 4.
  EXPECT_EQ(*n, 25'004);
  EXPECT_EQ(batches, (std::vector<uint64_t>{20'000, 5'004}));
  std::vector<std::string> left;
  auto it = db_->NewIterator();
  for (bool ok = it.First(); ok && it.Valid(); ok = it.Next()) left.emplace_back(it.Key());
  EXPECT_EQ(left, (std::vector<std::string>{"ka", "kb", "kb1", "mark"}));
  // The overlay is not the store's: its pending write stays.
  EXPECT_EQ(db_->GetSnap().GetKeys().size(), 1u);
  // Nothing kept: every stored key goes.
  EXPECT_EQ(*db_->LevelDBDelAllBut({}), 4);
}

TEST_F(ChainStore, BatchLoadsTheStoreForm) {
  // Sequence 0, count 2, put "ab" -> "c", delete "x", as the store's
  // documented batch layout gives it.
  std::string rep = S({0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 2, 'a', 'b', 1, 'c', 0, 1, 'x'});
  // Gives the batch's delete a record to remove; otherwise the check on "x" below would hold even
  // if the delete were lost.
  ASSERT_TRUE(db_->GetDB()->Put({}, "x", "old").ok());
  auto b = db_->NewBatch();
  BatchHold holdB(*b);
  ASSERT_TRUE(b->Load(rep));
  EXPECT_EQ(b->Count(), 2u);
  ASSERT_TRUE(b->Commit());
  EXPECT_EQ(Raw(*db_, "ab"), "c");
  EXPECT_FALSE(Raw(*db_, "x"));
  // Each input breaks at a different point. Two bytes are less than the 12-byte header. Without
  // its last byte the delete announces a one-byte key that is not there. Sixteen bytes end right
  // after the put's key "ab", before its value. Then come a tag that is neither put nor delete,
  // and a header announcing 3 records with one behind it.
  const struct {
    std::string data;
    const Error* want;
  } bad[] = {
      {S({0, 0}), &kErrBatchTooSmall},
      {rep.substr(0, rep.size() - 1), &kErrBatchDelete},
      {rep.substr(0, 16), &kErrBatchPut},
      {S({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}), &kErrBatchTag},
      {S({0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 'x'}), &kErrBatchCount},
  };
  for (const auto& d : bad) {
    auto st = b->Load(d.data);
    ASSERT_FALSE(st) << d.want->message();
    EXPECT_EQ(st.error(), *d.want) << st.error();
  }
}

// The overlay.

TEST_F(ChainStore, OverlayPutDelOrder) {
  ASSERT_TRUE(db_->Set("k", "v"));
  ASSERT_TRUE(db_->Del({"k"}));
  EXPECT_EQ(*db_->Get("k"), std::nullopt);
  ASSERT_TRUE(db_->Del({"j"}));
  ASSERT_TRUE(db_->Set("j", "new"));
  EXPECT_EQ(**db_->Get("j"), "new");
  EXPECT_FALSE(db_->GetSnap().GetRem().contains(EncodeKVKey("j")));
  // Planted under the removal already pending for "k", so the write-out has a real record to
  // delete. If the earlier Set had survived in the overlay, Raw would find "v" here.
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey("k"), "stored").ok());
  ASSERT_TRUE(db_->StoreSnap({}, Emptying::None));
  EXPECT_FALSE(Raw(*db_, EncodeKVKey("k")));  // a delete, no put
  EXPECT_EQ(db_->GetSnap().GetKeys().size(), 1u);  // kept without emptying
}

// DelJoined puts the head in front of each tail, so "p" with "a" removes "pa" and leaves the bare
// key "a" alone.
TEST_F(ChainStore, DelJoinedRemovesTheJoinedKeysAsDelDoes) {
  ASSERT_TRUE(db_->Set("pa", "1"));
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey("pb"), "stored").ok());
  ASSERT_TRUE(db_->Set("pc", "3"));
  ASSERT_TRUE(db_->Set("a", "bare"));
  // [pending write, stored, absent], and the key without its head stays.
  ASSERT_TRUE(db_->DelJoined("p", {"a", "b", "x"}));
  EXPECT_EQ(*db_->Get("pa"), std::nullopt);
  EXPECT_EQ(*db_->Get("pb"), std::nullopt);
  EXPECT_EQ(*db_->Get("px"), std::nullopt);
  EXPECT_EQ(**db_->Get("pc"), "3");
  EXPECT_EQ(**db_->Get("a"), "bare");
  // "pb" is still in the store at this point. Only its entry in the removed set hides it from Get,
  // and the same entry makes the write-out below delete it.
  EXPECT_TRUE(db_->GetSnap().GetRem().contains(EncodeKVKey("pb")));
  EXPECT_TRUE(db_->DelJoined("p", {}));
  ASSERT_TRUE(db_->StoreSnap({}, Emptying::None));
  EXPECT_FALSE(Raw(*db_, EncodeKVKey("pb")));
  EXPECT_FALSE(Raw(*db_, EncodeKVKey("pa")));
  EXPECT_TRUE(Raw(*db_, EncodeKVKey("pc")));
}

TEST_F(ChainStore, CommitNamedKeys) {
  // Naming a key with nothing pending is a success, not an error.
  ASSERT_TRUE(db_->Commit({"nothing"}));
  ASSERT_TRUE(db_->Set("a", "1"));
  ASSERT_TRUE(db_->Set("b", "2"));
  ASSERT_TRUE(db_->Del({"c"}));
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey("c"), "x").ok());
  // Only the named keys go out: the write of "a" and the removal of "c". Both then leave the
  // overlay, whose one remaining key is "b", and Get finds "a" in the store.
  ASSERT_TRUE(db_->Commit({"a", "c"}));
  EXPECT_EQ(Raw(*db_, EncodeKVKey("a")), "1");
  EXPECT_FALSE(Raw(*db_, EncodeKVKey("c")));
  EXPECT_FALSE(Raw(*db_, EncodeKVKey("b")));
  EXPECT_EQ(**db_->Get("a"), "1");
  EXPECT_EQ(db_->GetSnap().GetKeys().size(), 1u);
  ASSERT_TRUE(db_->HSet("h", "f", "v"));
  // CommitPrefix takes this list in stored form, which is how a hash field can be named; Commit
  // above takes plain keys and encodes them itself.
  ASSERT_TRUE(db_->CommitPrefix({}, {EncodeHashKey("h", "f")}));
  EXPECT_EQ(Raw(*db_, EncodeHashKey("h", "f")), "v");
}

// CommitWith writes its pairs to the store without making them pending, along with the pending
// entries of the named keys. Each case starts with "k" in a different state, and the outcome has
// to be the same for all of them.
TEST_F(ChainStore, CommitWithWritesPairsPastTheOverlay) {
  struct Case {
    const char* name;
    std::function<void(LevelDB&)> before;  // what "k" has before
  } cases[] = {
      {"nothing", [](LevelDB&) {}},
      {"pending write", [](LevelDB& db) { ASSERT_TRUE(db.Set("k", "old")); }},
      {"pending removal", [](LevelDB& db) { ASSERT_TRUE(db.Del({"k"})); }},
      {"stored", [](LevelDB& db) { ASSERT_TRUE(db.GetDB()->Put({}, EncodeKVKey("k"), "old").ok()); }},
      {"stored, then removal pending",
       [](LevelDB& db) {
         ASSERT_TRUE(db.GetDB()->Put({}, EncodeKVKey("k"), "old").ok());
         ASSERT_TRUE(db.Del({"k"}));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = LevelDB::Open(dir_.Sub("with" + std::to_string(n++)));
    ASSERT_TRUE(r) << r.error();
    LevelDB& db = **r;
    c.before(db);
    ASSERT_TRUE(db.Set("other", "kept"));
    ASSERT_TRUE(db.Set("named", "n"));
    ASSERT_TRUE(db.CommitWith({{"k", "new"}, {"none", std::nullopt}}, {"named"})) << c.name;
    EXPECT_EQ(Raw(db, EncodeKVKey("k")), "new") << c.name;
    // Raw alone would not be enough: an old pending write of "k" left in the overlay would still
    // hide the new stored value from Get.
    EXPECT_EQ(**db.Get("k"), "new") << c.name;
    EXPECT_EQ(Raw(db, EncodeKVKey("none")), "") << c.name;
    EXPECT_EQ(Raw(db, EncodeKVKey("named")), "n") << c.name;
    EXPECT_FALSE(Raw(db, EncodeKVKey("other"))) << c.name;
    // Only the untouched key is still pending.
    EXPECT_EQ(db.GetSnap().GetKeys().size(), 1u) << c.name;
    // A removal of "k" that was pending must be dropped with the commit, or the next write-out
    // would delete the value just stored.
    EXPECT_TRUE(db.GetSnap().GetRem().empty()) << c.name;
  }
  // Nothing pending, and only entries already written out: the pairs go out
  // alone and nothing becomes pending.
  for (bool writtenBefore : {false, true}) {
    auto r = LevelDB::Open(dir_.Sub(std::string("alone") + (writtenBefore ? "1" : "0")));
    ASSERT_TRUE(r) << r.error();
    LevelDB& db = **r;
    if (writtenBefore) {
      ASSERT_TRUE(db.Set("k", "old"));
      ASSERT_TRUE(db.Commit({"k"}));
    }
    ASSERT_TRUE(db.CommitWith({{"k", "new"}, {"none", std::nullopt}}, {})) << writtenBefore;
    EXPECT_EQ(Raw(db, EncodeKVKey("k")), "new") << writtenBefore;
    EXPECT_EQ(**db.Get("k"), "new") << writtenBefore;
    EXPECT_EQ(Raw(db, EncodeKVKey("none")), "") << writtenBefore;
    EXPECT_TRUE(db.GetSnap().GetKeys().empty()) << writtenBefore;
    EXPECT_TRUE(db.GetSnap().GetRem().empty()) << writtenBefore;
    // A value written past the overlay must not outlive a newer Set: the later pending write has
    // to win over whatever the commit left behind for reads.
    ASSERT_TRUE(db.Set("k", "later"));
    EXPECT_EQ(**db.Get("k"), "later") << writtenBefore;
  }
  // Pairs go out in key order; a key given twice keeps its last value.
  {
    auto r = LevelDB::Open(dir_.Sub("twice"));
    ASSERT_TRUE(r) << r.error();
    LevelDB& db = **r;
    std::vector<KVPair> pairs;
    // Counts down from p599 to p0, so the pairs arrive out of key order. The two repeats pushed
    // afterwards check that the last one wins, also when it is none: "p300" ends as an empty
    // value, not "300".
    for (int i = 600; i-- > 0;) pairs.push_back({"p" + std::to_string(i), std::to_string(i)});
    pairs.push_back({"p7", "again"});
    pairs.push_back({"p300", std::nullopt});
    ASSERT_TRUE(db.CommitWith(pairs, {}));
    EXPECT_EQ(Raw(db, EncodeKVKey("p7")), "again");
    EXPECT_EQ(Raw(db, EncodeKVKey("p300")), "");
    EXPECT_EQ(Raw(db, EncodeKVKey("p599")), "599");
    EXPECT_EQ(Raw(db, EncodeKVKey("p0")), "0");
  }
  // A bad pair: nothing goes out, the overlay stays.
  ASSERT_TRUE(db_->Set("other", "kept"));
  // Unlike MSet, this is all or nothing: the empty key refuses the call although "fine" comes
  // before it, and the named key "other" stays pending.
  EXPECT_FALSE(db_->CommitWith({{"fine", "1"}, {"", "2"}}, {"other"}));
  EXPECT_FALSE(Raw(*db_, EncodeKVKey("fine")));
  EXPECT_FALSE(Raw(*db_, EncodeKVKey("other")));
  EXPECT_EQ(**db_->Get("other"), "kept");
}

// A family probe says "none" only when neither the overlay nor the store
// holds a key under the prefix; anything pending under it counts, a
// removal and a write of none too.
TEST_F(ChainStore, PrefixProbe) {
  for (const auto& k : {S({1, 0xfe}), S({1, 0xff, 7}), S({2, 0}), S({0xff, 0xff, 1})}) {
    ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(k), "stored").ok());
  }
  ASSERT_TRUE(db_->Set(S({3, 5}), "pending"));
  ASSERT_TRUE(db_->Save(S({4}), std::nullopt));
  ASSERT_TRUE(db_->Del({S({5, 1})}));
  ASSERT_TRUE(db_->HSet(S({6}), "f", "v"));  // a hash record is no plain key
  // The same table is checked twice, before and after the write-out. The columns differ only for
  // {5}, whose single entry is a removal: it counts while pending and leaves nothing in the store.
  // {4} stays true because a write of none is stored as an empty value. {3, 5, 0} is longer than
  // the key {3, 5} and so is not a prefix of it.
  struct Case {
    std::string prefix;
    bool pending, written;  // before and after the write-out
  } cases[] = {
      {"", true, true},
      {S({1}), true, true},
      {S({1, 0xfd}), false, false},
      {S({1, 0xfe}), true, true},
      {S({1, 0xff}), true, true},
      {S({1, 0xff, 8}), false, false},
      {S({2}), true, true},
      {S({2, 1}), false, false},
      {S({3}), true, true},
      {S({3, 5, 0}), false, false},
      {S({4}), true, true},
      {S({5}), true, false},
      {S({6}), false, false},
      {S({0xff, 0xff}), true, true},
      {S({0xff, 0xff, 2}), false, false},
  };
  for (bool out : {false, true}) {
    // The pending state has to be checked first, since this write-out empties the overlay for the
    // second round.
    if (out) ASSERT_TRUE(db_->StoreSnap({}, Emptying::AfterSuccess));
    for (const auto& c : cases) {
      auto r = db_->MayHoldPrefix(c.prefix);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, out ? c.written : c.pending) << utils::HexEncode(c.prefix) << " written out " << out;
    }
  }
}

// A joined read of many keys answers for each what Get answers; a key out
// of size fails the whole read.
TEST_F(ChainStore, SetJoinedSetsTheJoinedKeysAsSetDoes) {
  const std::string head = S({1, 0x0b});
  // Long enough to be accepted alone; the two bytes of the head push the joined key over the
  // limit. The size check must therefore look at head and tail together.
  const std::string big(MaxKeySize, 'k');
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(head + "stored"), "old").ok());
  ASSERT_TRUE(db_->Set(head + "pending", "old"));
  ASSERT_TRUE(db_->Del({head + "removed"}));
  struct Row {
    const char* name;
    std::string key;
    std::string value;
    std::optional<std::string> after;  // none: not set
  };
  const std::vector<Row> rows = {
      {"new key", "new", "1", "1"},
      {"over a stored value", "stored", "2", "2"},
      {"over a pending write", "pending", "3", "3"},
      {"over a pending removal", "removed", "4", "4"},
      {"empty value", "empty", "", ""},
      {"key too long", big, "5", std::nullopt},
      {"after the bad one", "later", "6", "6"},
      {"same key twice: the last wins", "new", "7", "7"},
  };
  std::vector<KVView> pairs;
  for (const auto& r : rows) pairs.push_back({r.key, r.value});
  // A bad key does not stop the call, unlike MSet: "later" comes after the overlong one and is
  // still set. The error is reported all the same, so a failure here does not mean that nothing
  // was written.
  auto st = db_->SetJoined(head, pairs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errKeySize);
  for (const auto& r : rows) {
    // This row expects "1", but the last row sets the same key to "7", so only the later one can
    // be checked.
    if (r.key == "new" && r.value == "1") continue;  // overwritten by its twin
    auto got = db_->Get(head + r.key);
    if (!got) {
      EXPECT_EQ(r.after, std::nullopt) << r.name;
      EXPECT_EQ(got.error(), errKeySize) << r.name;
      continue;
    }
    EXPECT_EQ(*got, r.after) << r.name;
  }
  EXPECT_FALSE(db_->GetSnap().GetRem().contains(EncodeKVKey(head + "removed")));
  // The head may be empty; what is refused is an empty joined key. A call with no pairs succeeds.
  EXPECT_EQ(db_->SetJoined("", std::vector<KVView>{{"", "x"}}).error(), errKeySize);
  EXPECT_TRUE(db_->SetJoined(head, {}));
  // Written out as the bytes Set stores.
  ASSERT_TRUE(db_->Set("plain", "v"));
  ASSERT_TRUE(db_->StoreSnap({}, Emptying::None));
  EXPECT_EQ(Raw(*db_, EncodeKVKey(head + "stored")), "2");
  EXPECT_EQ(Raw(*db_, EncodeKVKey(head + "new")), "7");
  EXPECT_EQ(Raw(*db_, EncodeKVKey(head + "empty")), "");
  EXPECT_EQ(Raw(*db_, EncodeKVKey("plain")), "v");
}

TEST_F(ChainStore, JoinedReadsAnswerAsGet) {
  const std::string head = S({1, 0x0b});
  // The six names cover the states a key can be in: stored, stored with a removal pending, stored
  // empty, pending, pending as none, and in neither layer.
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(head + "stored"), "s").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(head + "removed"), "r").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(head + "empty"), "").ok());
  ASSERT_TRUE(db_->Set(head + "pending", "p"));
  ASSERT_TRUE(db_->Save(head + "none", std::nullopt));
  ASSERT_TRUE(db_->Del({head + "removed"}));
  std::vector<std::string_view> keys = {"stored", "removed", "empty", "pending", "none", "missing"};
  // More keys than one run of reads under the lock.
  for (int i = 0; i < 600; ++i) keys.push_back(i % 2 ? "stored" : "missing");
  auto r = db_->GetJoined(head, keys);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto one = db_->Get(head + std::string(keys[i]));
    ASSERT_TRUE(one) << one.error();
    // The answers stand in the order of the keys asked, and repeated keys are each answered again,
    // so position i belongs to keys[i].
    EXPECT_EQ((*r)[i], *one) << keys[i];
  }
  EXPECT_EQ((*r)[0], "s");
  EXPECT_EQ((*r)[2], "");
  // A missing key is nullopt and a stored empty value is "", which keeps the two apart. MGet gives
  // "" for a missing key, so the two calls are not interchangeable.
  EXPECT_EQ((*r)[5], std::nullopt);
  const std::string big(MaxKeySize, 'k');
  EXPECT_EQ(db_->GetJoined(head, std::vector<std::string_view>{"stored", big}).error(), errKeySize);
  EXPECT_EQ(db_->GetJoined("", std::vector<std::string_view>{""}).error(), errKeySize);
  EXPECT_TRUE(db_->GetJoined(head, {})->empty());
}

TEST_F(ChainStore, CommitFamilies) {
  // The plain key itself begins with 0, 1, the same bytes as the header of stored plain keys, so
  // its stored form is 0, 1, 0, 1 and "hash".
  const std::string head = S({0, 1}) + "hash";
  ASSERT_TRUE(db_->Set(head, "blockhead"));
  ASSERT_TRUE(db_->Set(S({0, 2}) + "tx", "tx"));
  ASSERT_TRUE(db_->GetDB()->Put({}, EncodeKVKey(S({0, 1}) + "old"), "x").ok());
  ASSERT_TRUE(db_->Del({S({0, 1}) + "old"}));
  // The prefix names plain keys and has to be encoded before matching. Compared with stored keys
  // as it stands, {0, 1} would match every plain key and would write out {0, 2} "tx" as well. The
  // pending removal under the prefix goes out with the writes.
  ASSERT_TRUE(db_->CommitPrekSnap({S({0, 1})}));
  EXPECT_EQ(Raw(*db_, S({0, 1, 0, 1}) + "hash"), "blockhead");
  EXPECT_FALSE(Raw(*db_, EncodeKVKey(S({0, 1}) + "old")));
  EXPECT_FALSE(Raw(*db_, EncodeKVKey(S({0, 2}) + "tx")));
  EXPECT_EQ(db_->GetSnap().GetKeys().size(), 1u);
  EXPECT_TRUE(db_->GetSnap().GetRem().empty());
}

TEST_F(ChainStore, RangeBoundsOfTheOverlay) {
  const std::string k1 = "k1", k2 = "k2", k3 = "k3", stop = "k9";
  ASSERT_TRUE(db_->GetDB()->Put({}, k1, "1").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, k2, "2").ok());
  ASSERT_TRUE(db_->GetDB()->Put({}, stop, "stored stop").ok());
  auto& snap = db_->GetSnap();
  // The overlay's own calls take raw stored keys, so nothing is encoded in this test. "k1" is
  // stored but removed, "k2" only stored and "k3" only pending, which gives the merged range one
  // key of each kind.
  snap.Del({k1});
  ASSERT_TRUE(snap.Put(k3, "3"));
  auto r = snap.GetInRange("k", stop);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::map<std::string, Value>{{k2, "2"}, {k3, "3"}}));
  // The store part stops before stop; the pending part takes a key equal to it.
  ASSERT_TRUE(snap.Put(stop, "pending stop"));
  EXPECT_EQ(snap.GetInRange("k", stop)->at(stop), "pending stop");
  snap.DelInRange("k", stop);
  EXPECT_TRUE(snap.GetKeys().empty());
  // The deletion marks keys of both layers as removed: "k2" from the store, "k3" and the stop key
  // from the pending writes, next to "k1" from before. The stop key is included here because it
  // was pending.
  EXPECT_EQ(snap.GetRem(), (RemovedSet{k1, k2, k3, stop}));
}

// Range reads side by side while a writer adds keys outside their ranges:
// the readers extend the overlay's key index in turns and each finds
// exactly its range.
TEST_F(ChainStore, RangeReadsSideBySide) {
  auto& snap = db_->GetSnap();
  auto key = [](int i) {
    char b[16];
    // Padding makes byte order follow number order: "r00009" sorts before "r00010", while "r9"
    // would sort after "r10" and break the ranges below.
    std::snprintf(b, sizeof b, "r%05d", i);
    return std::string(b);
  };
  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(snap.Put(key(i), "v" + std::to_string(i)));
  // The keys begin with "s" and sort after every "r" key, so the writer changes the overlay all
  // the time without changing what a correct range read returns.
  std::thread writer([&] {
    for (int i = 0; i < 20'000; ++i) (void)snap.Put("s" + std::to_string(i), "w");
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        // At most 2989, so a + 9 is at most 2998 and stays below the 3000 keys. The pending part
        // of a range includes its stop key, hence ten results for key(a) to key(a + 9).
        const int a = (t * 977 + round * 131) % (kKeys - 10);
        auto read = snap.GetInRange(key(a), key(a + 9));
        if (!read) {
          ++wrong;
          continue;
        }
        auto& got = *read;
        bool ok = got.size() == 10;
        // count is asked before the value is read because operator[] on a map inserts a missing
        // key.
        for (int i = a; ok && i <= a + 9; ++i) ok = got.count(key(i)) && got[key(i)] == "v" + std::to_string(i);
        if (!ok) ++wrong;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every stored record, raw.
std::map<std::string, std::string> Stored(LevelDB& db) {
  std::map<std::string, std::string> out;
  // LevelDB hands the iterator to the caller, and it must be destroyed before the database is
  // closed. The unique_ptr does that when this function returns.
  std::unique_ptr<::leveldb::Iterator> it(db.GetDB()->NewIterator({}));
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace(it->key().ToString(), it->value().ToString());
  return out;
}

// A write-out through a batch prepared ahead stores what one without it
// stores, also when the overlay changed after the preparation (the late
// change must not be lost) or the batch came from another store.
TEST(ChainStorePrepared, WriteOutsMatchUnpreparedOnes) {
  TempDir dir("chain_store_prepared");
  const std::vector<KVPair> extra{{"x", "y"}, {"none", std::nullopt}};
  struct Case {
    const char* name;
    std::function<void(LevelDB&)> late;  // between preparing and writing out
    bool foreign = false;                // prepared from another store
  } cases[] = {
      {"unchanged", [](LevelDB&) {}},
      {"new key", [](LevelDB& db) { ASSERT_TRUE(db.Set("late", "l")); }},
      {"rewritten in place", [](LevelDB& db) { ASSERT_TRUE(db.Set("a", "9")); }},
      {"rewritten larger", [](LevelDB& db) { ASSERT_TRUE(db.Set("a", std::string(100, 'z'))); }},
      {"removed", [](LevelDB& db) { ASSERT_TRUE(db.Del({"b"})); }},
      {"removal undone", [](LevelDB& db) { ASSERT_TRUE(db.Set("c", "back")); }},
      {"named key written", [](LevelDB& db) { ASSERT_TRUE(db.Commit({"a"})); }},
      {"hash field", [](LevelDB& db) { ASSERT_TRUE(db.HSet("h", "f", "v")); }},
      {"reset", [](LevelDB& db) { db.ResetSnap(); }},
      {"written out", [](LevelDB& db) { ASSERT_TRUE(db.StoreSnap({}, Emptying::AfterSuccess)); }},
      {"written out, then the same count of changes",
       [](LevelDB& db) {
         // Three changes are pending when the batch is prepared: the writes of "a" and "b" and the
         // removal of "c". After this write-out three new ones take their place, so a comparison
         // of counts alone would take the outdated batch for a current one.
         ASSERT_TRUE(db.StoreSnap({}, Emptying::AfterSuccess));
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.Set("again" + std::to_string(i), "g"));
       }},
      {"from another store", [](LevelDB&) {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::map<std::string, std::string> want, got;
    for (bool prepared : {false, true}) {
      auto r = LevelDB::Open(dir.Sub(std::to_string(n++)));
      ASSERT_TRUE(r) << r.error();
      auto& db = **r;
      // Stored first, so that the removal of "c" below deletes a real record and its loss would
      // show in the comparison.
      ASSERT_TRUE(db.Set("c", "stored"));
      ASSERT_TRUE(db.StoreSnap({}, Emptying::AfterSuccess));
      ASSERT_TRUE(db.Set("a", "1"));
      ASSERT_TRUE(db.Set("b", "2"));
      ASSERT_TRUE(db.Del({"c"}));
      PreparedWrite ahead;
      std::unique_ptr<LevelDB> other;
      if (prepared && c.foreign) {
        auto o = LevelDB::Open(dir.Sub(std::to_string(n++)));
        ASSERT_TRUE(o) << o.error();
        other = std::move(*o);
        // If the batch of the other store were written here, "foreign" would turn up among this
        // store's records and "a" and "b" would be missing.
        ASSERT_TRUE(other->Set("foreign", "f"));
        other->PrepareSnap(ahead, extra);
      } else if (prepared) {
        db.PrepareSnap(ahead, extra);
      }
      EXPECT_EQ(ahead.Made(), prepared) << c.name;
      c.late(db);
      // Read after the late change, because a reset or write-out in it raises the count too. From
      // here the write-out has to add exactly one.
      const uint64_t seq = db.GetSeq();
      ASSERT_TRUE(db.StoreSnap(extra, Emptying::AfterSuccess, prepared ? &ahead : nullptr)) << c.name;
      EXPECT_FALSE(ahead.Made()) << c.name;  // used up
      EXPECT_TRUE(db.GetSnap().GetKeys().empty()) << c.name;
      EXPECT_TRUE(db.GetSnap().GetRem().empty()) << c.name;
      EXPECT_EQ(db.GetSeq(), seq + 1) << c.name;
      (prepared ? got : want) = Stored(db);
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// Reads answer from the last write-outs' entries kept in memory. Whatever
// else writes the store (pairs past the overlay, named keys, families, a
// range deletion, a batch of its own, a write-out that leaves the overlay
// pending), every read must still give what the store and overlay hold: a
// model of both follows a long random run of all of them.
TEST_F(ChainStore, ReadsAfterWriteOutsFollowEveryWriteOfTheStore) {
  // None and Removal both read as nullopt while pending, but they part at the write-out: None
  // stores an empty value and Removal erases the record. The model therefore keeps them as
  // separate states.
  struct None {};
  struct Removal {};
  using Pending = std::variant<std::string, None, Removal>;
  std::map<std::string, std::string> stored;
  std::map<std::string, Pending> pending;
  // Few keys, so that steps often meet on the same one. They share the head "f" for the joined
  // reads, and "fa" and "fb" are the two families; "fc" belongs to neither.
  const std::vector<std::string> keys = {"fa0", "fa1", "fa2", "fa3", "fb0", "fb1", "fb2", "fb3", "fc"};
  // With a fixed seed and the engine's raw output reduced by %, every run takes the same steps, so
  // the step number in a failure message can be reproduced.
  std::mt19937 rng(20261228);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto key = [&] { return keys[pick(keys.size())]; };
  auto value = [&]() -> std::string { return pick(5) == 0 ? std::string() : "v" + std::to_string(rng() % 1000); };
  auto apply = [&](const std::string& k, const Pending& p) {
    if (std::holds_alternative<Removal>(p)) {
      stored.erase(k);
    } else if (std::holds_alternative<None>(p)) {
      stored[k] = "";
    } else {
      stored[k] = std::get<std::string>(p);
    }
  };
  // The overlay goes first: any pending entry decides the answer, and the stored record counts
  // only when there is none.
  auto want = [&](const std::string& k) -> Value {
    if (auto it = pending.find(k); it != pending.end()) {
      if (auto* v = std::get_if<std::string>(&it->second)) return *v;
      return std::nullopt;
    }
    if (auto it = stored.find(k); it != stored.end()) return it->second;
    return std::nullopt;
  };
  auto extras = [&] {
    std::vector<KVPair> e;
    for (size_t n = pick(3); n > 0; --n) e.push_back({key(), pick(3) == 0 ? Value() : Value(value())});
    return e;
  };
  // Applied in list order, so when a key was drawn twice the last pair stands, as it does in the
  // store.
  auto writeOutExtras = [&](const std::vector<KVPair>& e) {
    for (const auto& [k, v] : e) stored[k] = v ? *v : "";
  };
  std::string last;
  for (int step = 0; step < 4000; ++step) {
    switch (pick(13)) {
      case 0:
      case 1: {
        const std::string k = key(), v = value();
        ASSERT_TRUE(db_->Set(k, v));
        pending[k] = v;
        last = "set";
        break;
      }
      case 2: {
        const std::string k = key();
        ASSERT_TRUE(db_->Save(k, std::nullopt));
        pending[k] = None{};
        last = "save none";
        break;
      }
      case 3: {
        const std::string k = key();
        ASSERT_TRUE(db_->Del({k}));
        pending[k] = Removal{};
        last = "del";
        break;
      }
      case 4:
      case 5: {
        const auto e = extras();
        const bool prepared = pick(2) == 0;
        PreparedWrite ahead;
        if (prepared) db_->PrepareSnap(ahead, e);
        ASSERT_TRUE(db_->StoreSnap(e, Emptying::AfterSuccess, prepared ? &ahead : nullptr));
        // The extra pairs are applied after the pending entries and win when both hold the same
        // key.
        for (const auto& [k, p] : pending) apply(k, p);
        writeOutExtras(e);
        pending.clear();
        last = prepared ? "prepared write-out" : "write-out";
        break;
      }
      case 6:
        ASSERT_TRUE(db_->StoreSnap({}, Emptying::None));
        // The entries reach the store but also stay pending, so the model must not clear them:
        // they go on hiding later direct writes and are written again by the next write-out.
        for (const auto& [k, p] : pending) apply(k, p);
        last = "write-out left pending";
        break;
      case 7:
        db_->ResetSnap();
        pending.clear();
        last = "reset";
        break;
      case 8: {
        std::vector<KVPair> pairs = extras();
        std::vector<std::string> named = {key()};
        ASSERT_TRUE(db_->CommitWith(pairs, named));
        // The batch holds the pairs, then the named keys' pending entries.
        std::map<std::string, Pending> namedPending;
        for (const auto& k : named) {
          if (auto it = pending.find(k); it != pending.end()) namedPending.insert(*it);
        }
        for (const auto& [k, v] : pairs) {
          stored[k] = v ? *v : "";
          pending.erase(k);
        }
        for (const auto& [k, p] : namedPending) {
          apply(k, p);
          pending.erase(k);
        }
        last = "commit with pairs";
        break;
      }
      case 9: {
        const std::string prefix = pick(2) ? "fa" : "fb";
        ASSERT_TRUE(db_->CommitPrekSnap({prefix}));
        for (auto it = pending.begin(); it != pending.end();) {
          if (it->first.starts_with(prefix)) {
            apply(it->first, it->second);
            it = pending.erase(it);
          } else {
            ++it;
          }
        }
        last = "families";
        break;
      }
      case 10: {
        const std::string prefix = pick(2) ? "fa" : "fb";
        // Takes a stored-form prefix, hence the encoding. Only stored records go; the pending
        // entries of the family stay and are still what a read returns.
        ASSERT_TRUE(db_->LevelDBDelInRange(EncodeKVKey(prefix)));
        std::erase_if(stored, [&](const auto& kv) { return kv.first.starts_with(prefix); });
        last = "range deletion";
        break;
      }
      case 11: {
        auto b = db_->NewBatch();
        BatchHold holdB(*b);
        const std::string k = key(), v = value();
        // Written past the overlay in stored form. A pending entry for the key is neither changed
        // nor dropped and continues to decide what reads give.
        b->Put(EncodeKVKey(k), v);
        ASSERT_TRUE(b->Commit());
        stored[k] = v;
        last = "own batch";
        break;
      }
      case 12: {
        const std::string k = key();
        ASSERT_TRUE(db_->Commit({k}));
        if (auto it = pending.find(k); it != pending.end()) {
          apply(k, it->second);
          pending.erase(it);
        }
        last = "commit";
        break;
      }
    }
    std::vector<std::string_view> tails;
    // Every key begins with "f", so cutting that byte off and passing "f" as the head joins back
    // to the same key. The views point into keys, which does not change during the run.
    for (const auto& k : keys) tails.push_back(std::string_view(k).substr(1));
    auto joined = db_->GetJoined("f", tails);
    ASSERT_TRUE(joined) << joined.error();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto one = db_->Get(keys[i]);
      ASSERT_TRUE(one) << one.error();
      // Checked for every key after every step, by single and by joined read, so a stale answer is
      // caught at the step that caused it, which last names.
      ASSERT_EQ(*one, want(keys[i])) << keys[i] << " after step " << step << ", " << last;
      ASSERT_EQ((*joined)[i], want(keys[i])) << keys[i] << " after step " << step << ", " << last;
    }
  }
}

// GetSeq counts emptyings of the overlay, and a reset counts even when nothing was pending. A
// newly opened store starts at 0.
TEST_F(ChainStore, ResetCountsEmptyings) {
  db_->ResetSnap();
  db_->ResetSnap();
  EXPECT_EQ(db_->GetSeq(), 2u);
}

TEST(ChainStoreFaults, FailingWriteOuts) {
  TempDir dir("chain_store_fault");
  // Declared before the stores that are given its address, so it outlives them.
  FaultEnv env;
  struct Case {
    const char* name;
    std::function<Status(LevelDB&)> writeout;
    // Whether the overlay is gone after the failure. Only Emptying::Always gives it up without a
    // successful write; the others must leave every entry pending, so that the write-out can be
    // repeated.
    bool emptied;
  } cases[] = {
      {"commit", [](LevelDB& db) { return db.Commit({"a", "b"}); }, false},
      {"commit with pairs", [](LevelDB& db) { return db.CommitWith({{"a", "2"}, {"c", "3"}}, {"b"}); }, false},
      {"families", [](LevelDB& db) { return db.CommitPrekSnap({"a"}); }, false},
      {"store none", [](LevelDB& db) { return db.StoreSnap({}, Emptying::None); }, false},
      {"store after success", [](LevelDB& db) { return db.StoreSnap({{"x", "y"}}, Emptying::AfterSuccess); }, false},
      {"store always", [](LevelDB& db) { return db.StoreSnap({}, Emptying::Always); }, true},
      {"store prepared",
       [](LevelDB& db) {
         PreparedWrite ahead;
         db.PrepareSnap(ahead, {{"x", "y"}});
         return db.StoreSnap({{"x", "y"}}, Emptying::AfterSuccess, &ahead);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Opening a new store writes files of its own, so the failure is switched on only after the
    // store is open and has its pending entries.
    env.fail_writes = false;
    auto r = LevelDB::Open(dir.Sub(std::to_string(n++)), {.env = &env});
    ASSERT_TRUE(r) << r.error();
    auto& db = **r;
    ASSERT_TRUE(db.Set("a", "1"));
    ASSERT_TRUE(db.Del({"b"}));
    env.fail_writes = true;
    uint64_t seq = db.GetSeq();
    EXPECT_FALSE(c.writeout(db)) << c.name;
    {
      // A failed write-out must not leave its records in the shared batch, or the next one to use
      // it would carry them along. The block ends the hold before the checks below go on.
      Batch& kv = db.GetKvBatch();
      BatchHold hold(kv);
      EXPECT_EQ(kv.Count(), 0u) << c.name;
    }
    if (c.emptied) {
      EXPECT_TRUE(db.GetSnap().GetKeys().empty()) << c.name;
      EXPECT_EQ(db.GetSeq(), seq + 1) << c.name;
    } else {
      // For "commit with pairs" this also shows that the refused pair "2" is not served: reads
      // still give the pending "1".
      EXPECT_EQ(**db.Get("a"), "1") << c.name;
      EXPECT_EQ(db.GetSnap().GetRem().size(), 1u) << c.name;
      EXPECT_EQ(db.GetSeq(), seq) << c.name;
    }
    env.fail_writes = false;
  }
}

// Every range read of records that are on disk, once the disk fails its
// reads: an error, never an empty or shorter range.
TEST(ChainStoreFaults, AnUnreadableRangeIsAnError) {
  TempDir dir("chain_store_range_fault");
  FaultEnv env;
  struct Case {
    const char* name;
    std::function<bool(LevelDB&)> reads;  // true: the read succeeded
  } cases[] = {
      {"hash fields", [](LevelDB& db) { return db.HGetAll("h").has_value(); }},
      {"key prefix", [](LevelDB& db) { return db.WrapLevelDBPrekeyRange("p").has_value(); }},
      {"range", [](LevelDB& db) { return db.GetSnap().GetInRange({}, std::string(8, '\xff')).has_value(); }},
      {"range walk",
       [](LevelDB& db) {
         // Stored keys begin with a zero byte here, so eight FF bytes are a stop above all of them
         // and the range covers the whole store.
         return db.GetSnap().ForEachInRange({}, std::string(8, '\xff'), [](std::string_view, std::string_view) {})
             .has_value();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub(std::to_string(n++));
    {
      auto r = LevelDB::Open(path, {.env = &env});
      ASSERT_TRUE(r) << r.error();
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE((*r)->HSet("h", "f" + std::to_string(i), "v"));
        ASSERT_TRUE((*r)->Set("p" + std::to_string(i), "v"));
      }
      // Moves the records from the overlay into the store; the compaction after it puts them into
      // table files, so a later read has to go to the disk instead of finding them in memory.
      ASSERT_TRUE((*r)->StoreSnap({}, Emptying::AfterSuccess));
      (*r)->GetDB()->CompactRange(nullptr, nullptr);
    }
    auto r = LevelDB::Open(path, {.env = &env});
    ASSERT_TRUE(r) << r.error();
    // The same read has to succeed while the disk works. Otherwise the failure expected below
    // could come from something other than the fault.
    EXPECT_TRUE(c.reads(**r));
    // Reopened: no block of the store read yet.
    r->reset();
    r = LevelDB::Open(path, {.env = &env});
    ASSERT_TRUE(r) << r.error();
    // Switched on after the open, which has to read the store's own files. A range cut short by
    // the fault must come back as an error, since a caller cannot tell a shortened range from a
    // complete one.
    env.fail_reads = true;
    EXPECT_FALSE(c.reads(**r));
    env.fail_reads = false;
  }
}

// The child half of the crash test: run as a fresh process of this binary,
// so no thread of the parent is copied into it.
TEST(ChainStoreCrash, Child) {
  // Set only by the parent test. A normal run of the whole binary reaches this test without it and
  // skips, and so does not kill itself.
  const char* path = std::getenv("CHAIN_STORE_CRASH_DIR");
  if (!path) GTEST_SKIP() << "run by StoreSnapIsAllOrNothing";
  auto r = LevelDB::Open(path);
  if (!r) ::_exit(2);
  auto& db = **r;
  for (int i = 0; i < 1000; ++i) (void)db.Set("k" + std::to_string(i), std::string(100, 'v'));
  (void)db.Del({"gone"});
  // Returns only after the batch is handed to the store. The process then sets one more key, which
  // stays in the overlay, and kills itself with SIGKILL, so no destructor runs and nothing is
  // tidied up on the way out. The exit codes mark the places where it went wrong before that.
  if (!db.StoreSnap({{"extra", "e"}}, Emptying::AfterSuccess)) ::_exit(3);
  (void)db.Set("late", "never written");
  ::kill(::getpid(), SIGKILL);
  ::_exit(4);
}

TEST(ChainStoreCrash, StoreSnapIsAllOrNothing) {
  TempDir dir("chain_store_crash");
  const std::string path = dir.Sub("db");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("CHAIN_STORE_CRASH_DIR", path.c_str(), 1);
    ::execl("/proc/self/exe", "zelb_chain_test", "--gtest_filter=ChainStoreCrash.Child", nullptr);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Being killed is the expected end. A normal exit means the child failed on the way, and the
  // status printed here carries its exit code. Waiting also makes sure that the child's lock on
  // the directory is gone before the store is opened again.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  auto r = LevelDB::Open(path);
  ASSERT_TRUE(r);
  auto& db = **r;
  int found = 0;
  auto it = db.NewIterator();
  for (bool ok = it.First(); ok; ok = it.Next()) ++found;
  // The 1000 "k" keys and "extra". The removal of "gone" leaves no record, and "late" was pending
  // when the process died, so neither is counted.
  EXPECT_EQ(found, 1001);
  EXPECT_EQ(**db.Get("extra"), "e");
  EXPECT_EQ(**db.Get("k999"), std::string(100, 'v'));
  EXPECT_EQ(*db.Get("late"), std::nullopt);
}

TEST(ChainStoreStress, ReadsSeePendingOrStored) {
  TempDir dir("chain_store_stress");
  auto r = LevelDB::Open(dir.Sub("db"));
  ASSERT_TRUE(r);
  auto& db = **r;
  constexpr int kKeys = 64;
  // Every key has a stored value before the threads start and none is ever removed, so at no
  // moment may a read find a key absent or empty.
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(db.Set("k" + std::to_string(i), "0"));
  ASSERT_TRUE(db.StoreSnap({}, Emptying::AfterSuccess));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      // The factor 7 shares no divisor with 64, so each writer comes round to all keys.
      for (int n = 1; !stop; ++n) (void)db.Set("k" + std::to_string((n * 7 + w) % kKeys), std::to_string(n));
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      while (!stop) {
        // One thread empties the whole overlay, the other takes three named keys out of it. An
        // entry must not leave the overlay before reads can find it in the store, or a reader in
        // between would miss it.
        if (w == 0) {
          (void)db.StoreSnap({}, Emptying::Always);
        } else {
          (void)db.Commit({"k1", "k2", "k3"});
        }
      }
    });
  }
  for (int rd = 0; rd < 3; ++rd) {
    threads.emplace_back([&] {
      for (int n = 0; !stop; ++n) {
        auto v = db.Get("k" + std::to_string(n % kKeys));
        // Only a failed, absent or empty read counts as bad. Which number is read depends on
        // timing and is not checked.
        if (!v || !*v || (*v)->empty()) ++bad;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  // All threads use db by reference, so they have to end before it is closed at the end of the
  // test.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zelb_chain::db::leveldb
