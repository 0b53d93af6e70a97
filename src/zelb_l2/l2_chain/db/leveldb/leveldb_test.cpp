#include "zelb_l2/l2_chain/db/leveldb/leveldb.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"

namespace zelb_l2::l2_chain::db::leveldb {
namespace {

using utils::testutil::TempDir;

std::string H(std::string_view hex) {
  std::string t;
  for (char c : hex) {
    if (c != ' ') t.push_back(c);
  }
  return utils::HexDecode(t).value();
}

// The store alone, past the overlay.
std::optional<std::string> Raw(LevelDB& db, std::string_view key) {
  std::string v;
  auto s = db.GetDB()->Get(::leveldb::ReadOptions(), ::leveldb::Slice(key.data(), key.size()), &v);
  if (!s.ok()) return std::nullopt;
  return v;
}

class L2Store : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen(OpenOptions o = {}) {
    db_.reset();
    auto r = LevelDB::Open(dir_.Sub("s"), std::move(o));
    ASSERT_TRUE(r) << r.error();
    db_ = std::move(*r);
  }
  // Writes straight to the store, past the overlay.
  void Stored(std::string_view k, std::string_view v) {
    ASSERT_TRUE(db_->GetDB()->Put(::leveldb::WriteOptions(), ::leveldb::Slice(k.data(), k.size()),
                                  ::leveldb::Slice(v.data(), v.size())).ok());
  }
  TempDir dir_{"l2store"};
  std::unique_ptr<LevelDB> db_;
};

TEST_F(L2Store, HashKeyLayout) {
  EXPECT_EQ(db_->hEncodeHashKey("ab", "x"), H("0002000261623a78"));
  EXPECT_EQ(db_->HEncodeHashKey("ab"), H("0002000261623a"));
  EXPECT_EQ(db_->hEncodeStopKey("ab"), H("0002000261623b"));
  auto hk = db_->HDecodeHashKey(H("0002000261623a78"));
  ASSERT_TRUE(hk);
  EXPECT_EQ(hk->Key, "ab");
  EXPECT_EQ(hk->Field, "x");
  auto empty_field = db_->HDecodeHashKey(H("0002000261623a"));
  ASSERT_TRUE(empty_field);
  EXPECT_EQ(empty_field->Field, "");
  // Plain keys are stored as given.
  EXPECT_EQ(LevelDB::GetEncodeKVKey(H("0104")), H("0104"));
  EXPECT_EQ(*LevelDB::DecodeKVKey(H("0104")), H("0104"));

  struct Case {
    std::string stored;
    Error want;  // a constant: copies share its identity
  };
  const Case bad[] = {
      {H("0002000261 62"), errHashKey},  // ends after the key
      {H("00020002"), errHashKey},
      {H("000200"), errHashKey},
      {H("0003000161 3a"), errHashKey},   // not a hash type byte
      {H("00020002616278"), errHashKey},  // no separator
      {H("00"), errHashKey},
      {"", kErrKeyTooSmall},
      {H("0102000161 3a"), kErrInvalidDBIndex},
  };
  for (const auto& c : bad) {
    auto r = db_->HDecodeHashKey(c.stored);
    ASSERT_FALSE(r) << utils::HexEncode(c.stored);
    EXPECT_EQ(r.error(), c.want) << r.error() << " " << utils::HexEncode(c.stored);
  }
  EXPECT_EQ(db_->HDecodeHashKey(H("00020002616278")).error(), errHashKey);
  EXPECT_EQ(*LevelDB::GetKeyType(H("0002")), 2);
  EXPECT_EQ(LevelDB::GetKeyType(H("00")).error(), kErrKeyTooSmall);

  // A longer index prefix is required in front of every decoded key.
  Reopen({.indexVarBuf = H("0a0b")});
  EXPECT_EQ(db_->hEncodeHashKey("a", "f"), H("0a0b020001613a66"));
  EXPECT_EQ(db_->HDecodeHashKey(H("0a")).error(), kErrKeyTooSmall);
  EXPECT_EQ(db_->HDecodeHashKey(H("0a0c020001613a66")).error(), kErrInvalidDBIndex);
}

TEST_F(L2Store, SizeLimits) {
  const std::string k1024(1024, 'k'), k1025(1025, 'k');
  struct Case {
    std::string key, field;
    const utils::Error* want;
  };
  const Case cases[] = {
      {"", "f", &errKeySize},         {"k", "f", nullptr},        {k1024, "f", nullptr},
      {k1025, "f", &errKeySize},      {"k", "", &errHashFieldSize}, {"k", k1024, nullptr},
      {"k", k1025, &errHashFieldSize}, {k1025, "", &errKeySize},   // the key is tested first
  };
  for (const auto& c : cases) {
    auto st = checkHashKFSize(c.key, c.field);
    if (c.want) {
      ASSERT_FALSE(st) << c.key.size() << "/" << c.field.size();
      EXPECT_EQ(st.error(), *c.want);
    } else {
      EXPECT_TRUE(st) << c.key.size() << "/" << c.field.size();
    }
    auto hs = db_->HSet(c.key, c.field, "v");
    EXPECT_EQ(hs.has_value(), c.want == nullptr);
    if (!hs) EXPECT_EQ(hs.error(), *c.want);
  }
  EXPECT_EQ(db_->Put("", "v").error(), errKeySize);
  EXPECT_EQ(db_->Put(k1025, "v").error(), errKeySize);
  EXPECT_TRUE(db_->Put(k1024, "v"));
  EXPECT_EQ(db_->Get("").error(), errKeySize);
  // The value limit on lengths alone: 2^30 bytes pass, one more does not.
  EXPECT_TRUE(checkValueSize(std::size_t{1} << 30));
  EXPECT_EQ(checkValueSize((std::size_t{1} << 30) + 1).error(), errValueSize);
  EXPECT_TRUE(checkValueSize(std::string_view()));
}

TEST_F(L2Store, PrefixIterators) {
  for (const char* k : {"0100", "01ff", "01ff00", "01ffff", "02", "0200", "ff", "ffff", "ffff00", "ffffff"}) {
    Stored(H(k), "v");
  }
  auto keys = [](Iterator it) {
    std::vector<std::string> out;
    for (bool ok = it.First(); ok; ok = it.Next()) out.push_back(utils::HexEncode(it.Key()));
    return out;
  };
  EXPECT_EQ(keys(db_->NewIterator(H("ffff"), "")), (std::vector<std::string>{"ffff", "ffff00", "ffffff"}));
  EXPECT_EQ(keys(db_->NewIterator(H("01ff"), "")), (std::vector<std::string>{"01ff", "01ff00", "01ffff"}));
  EXPECT_EQ(keys(db_->NewIterator(H("01ff"), H("00"))), (std::vector<std::string>{"01ff00", "01ffff"}));
  EXPECT_EQ(keys(db_->NewIterator("", "")).size(), 10u);
  EXPECT_FALSE(bytesPrefixRange(H("ffff"), "").Limit);
  EXPECT_EQ(*bytesPrefixRange(H("01ff"), "").Limit, H("02"));
  EXPECT_EQ(*bytesPrefixRange(H("0aff0b"), "").Limit, H("0aff0c"));
  EXPECT_EQ(keys(db_->NewIteratorWithOption(H("01ff"), H("02"), {})),
            (std::vector<std::string>{"01ff", "01ff00", "01ffff"}));
  auto it = db_->NewIterator2();
  EXPECT_EQ(it.Find(H("0200")), std::optional<std::string>("v"));
  EXPECT_EQ(it.Find(H("0201")), std::nullopt);
}

TEST_F(L2Store, RangeLimitIterators) {
  for (char c = '1'; c <= '9'; ++c) Stored(std::string("k") + c, "v");
  auto walk = [](RangeLimitIterator it) {
    std::string out;
    for (; it.Valid(); it.Next()) out += it.Iterator().Key().substr(1);
    return out;
  };
  using O = std::optional<std::string>;
  struct Case {
    O min, max;
    uint8_t type;
    int64_t offset, count;
    int dir;
    std::string want;
  };
  const Case cases[] = {
      {O("k2"), O("k8"), RangeClose, 0, -1, IteratorForward, "2345678"},
      {O("k2"), O("k8"), RangeOpen, 0, -1, IteratorForward, "34567"},
      {O("k2"), O("k8"), RangeLOpen, 0, -1, IteratorForward, "345678"},
      {O("k2"), O("k8"), RangeROpen, 0, -1, IteratorForward, "234567"},
      {{}, {}, RangeClose, 2, 3, IteratorForward, "345"},  // the third, fourth and fifth
      {O("k1"), O("k9"), RangeClose, 7, 3, IteratorForward, "89"},
      {O("k1"), O("k9"), RangeClose, -1, 3, IteratorForward, ""},
      {O("k1"), O("k9"), RangeClose, 0, 0, IteratorForward, ""},
      {{}, {}, RangeClose, 0, -1, IteratorBackward, "987654321"},  // from the last entry
      {{}, O("k5"), RangeROpen, 0, -1, IteratorBackward, "4321"},  // from the entry before Max
      {{}, O("k5"), RangeClose, 0, -1, IteratorBackward, "54321"},
      {O("k2"), O("k55"), RangeClose, 0, -1, IteratorBackward, "5432"},  // Max between keys
      {O("k2"), O("k99"), RangeLOpen, 1, 2, IteratorBackward, "87"},     // Max past the last key
      {O("k2"), O("k5"), RangeOpen, 0, -1, IteratorBackward, "43"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(db_->NewRangeLimitIterator(c.min, c.max, c.type, c.offset, c.count, c.dir)), c.want)
        << c.min.value_or("-") << " " << c.max.value_or("-") << " " << int(c.type) << " " << c.offset << " "
        << c.count << " " << c.dir;
  }
  EXPECT_EQ(walk(db_->RangeLimitIterator(O("k3"), O("k5"), RangeClose, 0, -1)), "345");
}

// LevelDB's serialised batch form, written by an independent encoder.
TEST_F(L2Store, BatchLoad) {
  const std::string out = dir_.Sub("batch.hex");
  const std::string script = dir_.Sub("batch.py");
  utils::testutil::WriteAll(script,
                            "import struct,sys\n"
                            "def v(n):\n"
                            "  o=b''\n"
                            "  while True:\n"
                            "    b=n&0x7f; n>>=7\n"
                            "    if n: o+=bytes([b|0x80])\n"
                            "    else: return o+bytes([b])\n"
                            "put=lambda k,x: b'\\x01'+v(len(k))+k+v(len(x))+x\n"
                            "rm=lambda k: b'\\x00'+v(len(k))+k\n"
                            "b=struct.pack('<QI',7,3)+put(b'k1',b'v1')+rm(b'k2')+put(b'long',b'x'*200)\n"
                            "open(sys.argv[1],'w').write(b.hex())\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + out).c_str()), 0);
  const std::string form = H(utils::testutil::ReadAll(out));
  Stored("k2", "old");

  auto b = db_->NewBatch();
  auto c = db_->NewBatch();
  {
    BatchHold hold(*b);
    b->Put("kept", "1");
    // Every cut of the form is refused and leaves the batch as it was.
    for (std::size_t n = 0; n < form.size(); ++n) {
      EXPECT_FALSE(b->Load(form.substr(0, n))) << n;
    }
    std::string bad_tag = form;
    bad_tag[12] = '\x07';
    EXPECT_FALSE(b->Load(bad_tag));
    std::string bad_count = form;
    bad_count[8] = '\x04';
    EXPECT_FALSE(b->Load(bad_count));
    EXPECT_EQ(b->Count(), 1u);
    ASSERT_TRUE(b->Write());
    EXPECT_EQ(Raw(*db_, "kept"), "1");
    EXPECT_EQ(Raw(*db_, "k2"), "old");

    ASSERT_TRUE(b->Load(form));
    EXPECT_EQ(b->Count(), 3u);
    ASSERT_TRUE(b->Write());
    EXPECT_EQ(Raw(*db_, "k1"), "v1");
    EXPECT_EQ(Raw(*db_, "k2"), std::nullopt);
    EXPECT_EQ(Raw(*db_, "long"), std::string(200, 'x'));
    // Two batches may be held at once.
    BatchHold other(*c);
  }
  BatchHold hold(*b);
  EXPECT_EQ(b->Count(), 0u);  // letting it go emptied it
  EXPECT_EQ(&db_->GetKvBatch(), &db_->GetKvBatch());
}

TEST_F(L2Store, AncientOperationsAreNotThere) {
  auto is = [](const auto& r) { return !r && r.error() == errImplementMe; };
  EXPECT_TRUE(is(db_->HasAncient("k", 1)));
  EXPECT_TRUE(is(db_->Ancient("k", 1)));
  EXPECT_TRUE(is(db_->AncientRange("k", 0, 1, 1)));
  EXPECT_TRUE(is(db_->Ancients()));
  EXPECT_TRUE(is(db_->Tail()));
  EXPECT_TRUE(is(db_->AncientSize("k")));
  EXPECT_TRUE(is(db_->ReadAncients([] { return utils::Status{}; })));
  EXPECT_TRUE(is(db_->ModifyAncients([] { return utils::Status{}; })));
  EXPECT_TRUE(is(db_->TruncateHead(1)));
  EXPECT_TRUE(is(db_->TruncateTail(1)));
  EXPECT_TRUE(is(db_->Sync()));
  EXPECT_TRUE(is(db_->MigrateTable("t", [](std::string_view) { return utils::Result<std::string>(""); })));
  EXPECT_EQ(db_->NewBatchWithSize(10), nullptr);
  EXPECT_TRUE(is(db_->Stat("p")));
  EXPECT_TRUE(is(db_->AncientDatadir()));
  EXPECT_TRUE(is(db_->Compact("a", "b")));
  EXPECT_TRUE(is(db_->NewSnapshot()));
  EXPECT_EQ(errImplementMe.message(), "implement me");
}

// The overlay.

TEST_F(L2Store, PendingAndRemoved) {
  ASSERT_TRUE(db_->Put("a", "1"));
  EXPECT_EQ(*db_->Get("a"), Value("1"));
  EXPECT_EQ(Raw(*db_, "a"), std::nullopt);
  EXPECT_EQ(db_->GetSeq(), 0u);

  Stored("s", "stored");
  EXPECT_EQ(*db_->Get("s"), Value("stored"));
  ASSERT_TRUE(db_->Del({"s"}));
  EXPECT_EQ(*db_->Get("s"), std::nullopt);  // removed: no value, no error
  EXPECT_EQ(*db_->Has("s"), false);
  EXPECT_EQ(*db_->Find("s"), std::nullopt);
  EXPECT_EQ(*db_->Has("a"), true);

  // Missing everywhere: Get gives the store's not-found error, Find nothing.
  auto g = db_->Get("nobody");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ErrNotFound);
  auto f = db_->Find("nobody");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, std::nullopt);
  EXPECT_EQ(*db_->Has("nobody"), false);

  // Removed, missing, pending.
  EXPECT_EQ(*db_->MGet({"s", "nobody", "a"}), (std::vector<Value>{std::nullopt, "", "1"}));

  // A Put after a Del leaves only the pending value.
  Stored("d", "old");
  ASSERT_TRUE(db_->Delete("d"));
  ASSERT_TRUE(db_->Put("d", "new"));
  EXPECT_FALSE(db_->GetSnap().GetRem().contains("d"));
  EXPECT_EQ(db_->GetSnap().GetKeys().at("d"), Value("new"));

  // A given pair wins over the pending value of its key.
  ASSERT_TRUE(db_->Put("p", "pending"));
  ASSERT_TRUE(db_->StoreSnap({{"p", "given"}, {"x", "y"}}));
  EXPECT_EQ(db_->GetSeq(), 1u);
  EXPECT_EQ(Raw(*db_, "p"), "given");
  EXPECT_EQ(Raw(*db_, "x"), "y");
  EXPECT_EQ(Raw(*db_, "s"), std::nullopt);
  EXPECT_EQ(Raw(*db_, "d"), "new");
  EXPECT_EQ(Raw(*db_, "a"), "1");
  EXPECT_TRUE(db_->GetSnap().GetKeys().empty());
  EXPECT_TRUE(db_->GetSnap().GetRem().empty());

  ASSERT_TRUE(db_->Put("r", "1"));
  db_->ResetSnap();
  EXPECT_EQ(db_->GetSeq(), 2u);
  EXPECT_EQ(db_->Get("r").error(), ErrNotFound);
  auto other = db_->SetSnap();
  EXPECT_NE(other.get(), &db_->GetSnap());
  EXPECT_EQ(other->seq(), 0u);
}

TEST_F(L2Store, MSetAndHMsetKeepEarlierPairs) {
  auto st = db_->MSet({{"one", "1"}, {"", "2"}, {"three", "3"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errKeySize);
  EXPECT_EQ(*db_->Get("one"), Value("1"));
  EXPECT_EQ(db_->Get("three").error(), ErrNotFound);
  auto hs = db_->HMset("h", {{"f1", "1"}, {"", "2"}, {"f3", "3"}});
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error(), errHashFieldSize);
  EXPECT_EQ(*db_->HGet("h", "f1"), Value("1"));
  EXPECT_EQ(db_->HGet("h", "f3").error(), ErrNotFound);
  // No fields: no check runs, even for an empty key.
  auto none = db_->HMget("", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(db_->HMget("", {"f"}).error(), errKeySize);
  EXPECT_EQ(*db_->HMget("h", {"f1", "nope"}), (std::vector<Value>{"1", ""}));
  ASSERT_TRUE(db_->HKMset({{"k1", {{"a", "1"}, {"b", "2"}}}, {"k2", {{"c", "3"}}}}));
  EXPECT_EQ(*db_->HKMget({{"k1", {"b", "a"}}, {"k2", {"c", "z"}}}),
            (std::vector<std::vector<Value>>{{"2", "1"}, {"3", ""}}));
}

TEST_F(L2Store, HashRecordsThroughTheOverlay) {
  Stored(db_->hEncodeHashKey("h", "c"), "3");
  ASSERT_TRUE(db_->HSet("h", "b", "2"));
  ASSERT_TRUE(db_->HSet("h", "a", "1"));
  EXPECT_EQ(*db_->HGetAll("h"), (std::vector<FVPair>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  ASSERT_TRUE(db_->HDel("h", {"b"}));
  EXPECT_EQ(*db_->HGetAll("h"), (std::vector<FVPair>{{"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(*db_->HGet("h", "b"), std::nullopt);
  EXPECT_EQ(db_->HDel("h", {""}).error(), errHashFieldSize);
  // A pending value replaces the stored one once; a pending removal hides it.
  Stored(db_->hEncodeHashKey("h", "d"), "4");
  ASSERT_TRUE(db_->HSet("h", "c", "33"));
  EXPECT_EQ(*db_->HGetAll("h"), (std::vector<FVPair>{{"a", "1"}, {"c", "33"}, {"d", "4"}}));
  ASSERT_TRUE(db_->HDel("h", {"d"}));
  EXPECT_EQ(*db_->HGetAll("h"), (std::vector<FVPair>{{"a", "1"}, {"c", "33"}}));

  // HClear takes the stored and pending fields of its key only.
  Stored(db_->hEncodeHashKey("hh", "x"), "x");
  Stored(db_->hEncodeHashKey("g", "y"), "y");
  ASSERT_TRUE(db_->HSet("hh", "z", "z"));
  ASSERT_TRUE(db_->HClear("h"));
  EXPECT_TRUE(db_->HGetAll("h")->empty());
  EXPECT_EQ(*db_->HGetAll("hh"), (std::vector<FVPair>{{"x", "x"}, {"z", "z"}}));
  EXPECT_EQ(*db_->HGetAll("g"), (std::vector<FVPair>{{"y", "y"}}));
  ASSERT_TRUE(db_->StoreSnap({}));
  EXPECT_EQ(Raw(*db_, db_->hEncodeHashKey("h", "c")), std::nullopt);
  EXPECT_EQ(Raw(*db_, db_->hEncodeHashKey("hh", "x")), "x");

  // A pending key at the stop key is inside the merged range but is no
  // field key: the whole call fails.
  ASSERT_TRUE(db_->HSet("k", "f", "v"));
  ASSERT_TRUE(db_->Put(db_->hEncodeStopKey("k"), "odd"));
  auto all = db_->HGetAll("k");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), errHashKey);
  EXPECT_EQ(db_->HGetAll("").error(), errKeySize);
}

TEST_F(L2Store, PartialCommitByPrefix) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto& log = rive2duraz::engine::Log();
  log.AddCapture(sink);
  const int level = log.Level();
  log.SetLevel(rive2duraz::engine::kLevelInfo);
  const std::string sel = H("000105");
  Stored(sel + "r", "gone");
  ASSERT_TRUE(db_->Put(sel + "a", "1"));
  ASSERT_TRUE(db_->Put(H("05") + "b", "2"));
  ASSERT_TRUE(db_->Delete(sel + "r"));
  ASSERT_TRUE(db_->Put("seq", "x"));
  ASSERT_TRUE(db_->StoreSnap({}));
  ASSERT_TRUE(db_->Put(sel + "c", "3"));
  ASSERT_TRUE(db_->Put(H("05") + "d", "4"));
  ASSERT_TRUE(db_->Put(sel + "a", "11"));
  ASSERT_TRUE(db_->Delete(H("05") + "b"));
  ASSERT_TRUE(db_->CommitPrekSnap({H("05")}));
  log.SetLevel(level);
  log.RemoveCapture(sink);
  EXPECT_EQ(db_->GetSeq(), 1u);  // unchanged
  EXPECT_EQ(Raw(*db_, sel + "c"), "3");
  EXPECT_EQ(Raw(*db_, sel + "a"), "11");
  EXPECT_EQ(Raw(*db_, H("05") + "d"), std::nullopt);
  EXPECT_EQ(Raw(*db_, H("05") + "b"), "2");
  auto keys = db_->GetSnap().GetKeys();
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.contains(H("05") + "d"));
  EXPECT_TRUE(db_->GetSnap().GetRem().contains(H("05") + "b"));
  const std::string text = lines.str();
  const std::string head = ">>>>>> Snapshot[增量] 区块交易增量数据提交耗时(ms):";
  auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  // A duration text: digits, maybe a fraction, then its unit.
  std::string rest = text.substr(at + head.size());
  std::size_t n = 0;
  while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '.')) ++n;
  EXPECT_GT(n, 0u) << rest;
  EXPECT_TRUE(rest.substr(n).starts_with("ns") || rest.substr(n).starts_with("µs") ||
              rest.substr(n).starts_with("ms") || rest.substr(n).starts_with("s"))
      << rest;
}

TEST_F(L2Store, FailedWritesKeepTheOverlay) {
  utils::testutil::FaultEnv env;
  Reopen({.env = &env});
  ASSERT_TRUE(db_->Put("a", "1"));
  ASSERT_TRUE(db_->Put(H("000109"), "2"));
  ASSERT_TRUE(db_->Delete("gone"));
  env.fail_writes = true;
  EXPECT_FALSE(db_->StoreSnap({{"x", "y"}}));
  EXPECT_FALSE(db_->CommitPrekSnap({H("09")}));
  EXPECT_EQ(db_->GetSeq(), 0u);
  EXPECT_EQ(db_->GetSnap().GetKeys().size(), 2u);
  EXPECT_TRUE(db_->GetSnap().GetRem().contains("gone"));
  EXPECT_EQ(*db_->Get("a"), Value("1"));
  env.fail_writes = false;
  db_.reset();  // a store whose writes failed may not write again
  Reopen();
  EXPECT_EQ(db_->Get("a").error(), ErrNotFound);
  EXPECT_EQ(db_->Get("x").error(), ErrNotFound);
}

// The raw keys as an independent reader (python3-plyvel) lists them.
TEST_F(L2Store, StoredBytesSeenByAnIndependentReader) {
  ASSERT_TRUE(db_->Put(H("0003"), H("0500000000000000")));
  ASSERT_TRUE(db_->HSet("ab", "x", "v"));
  ASSERT_TRUE(db_->StoreSnap({{H("0104"), "p"}}));
  db_.reset();
  const std::string out = dir_.Sub("keys.txt");
  const std::string py = dir_.Sub("list.py");
  utils::testutil::WriteAll(py,
                            "import plyvel,sys\n"
                            "db=plyvel.DB(sys.argv[1])\n"
                            "with open(sys.argv[2],'w') as f:\n"
                            "  for k,v in db: f.write(k.hex()+' '+v.hex()+'\\n')\n"
                            "db.close()\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + py + " " + dir_.Sub("s") + " " + out).c_str()), 0);
  EXPECT_EQ(utils::testutil::ReadAll(out),
            "0002000261623a78 76\n"
            "0003 0500000000000000\n"
            "0104 70\n");
}

// Readers and writers from 8 threads: every read sees the pending or the
// stored value, never a torn state, while commits run.
TEST_F(L2Store, ThreadedOverlay) {
  constexpr int kThreads = 8, kRounds = 300;
  // The commits' timing lines would flood the output.
  auto& log = rive2duraz::engine::Log();
  const int level = log.Level();
  log.SetLevel(rive2duraz::engine::kLevelWarning);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string k = "k" + std::to_string(t) + "_" + std::to_string(i % 17);
        const std::string v = "v" + std::to_string(i);
        (void)db_->Put(k, v);
        auto g = db_->Get(k);
        if (!g || !*g) ++bad;  // only this thread removes its keys
        (void)db_->HSet("h" + std::to_string(t), std::to_string(i % 5), v);
        if (auto all = db_->HGetAll("h" + std::to_string(t)); !all || all->empty()) ++bad;
        if (i % 50 == 0) (void)db_->StoreSnap({{"extra" + std::to_string(t), v}});
        if (i % 70 == 0) (void)db_->CommitPrekSnap({"x"});
        if (i % 9 == 0) (void)db_->Del({k});
        (void)db_->MGet({k, "extra0"});
      }
    });
  }
  for (auto& t : ts) t.join();
  log.SetLevel(level);
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(db_->StoreSnap({}));
  EXPECT_EQ(db_->GetSnap().GetKeys().size(), 0u);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::db::leveldb
