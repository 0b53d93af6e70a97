/*
 * Drives the ledis store through its own operations and, in one test, through the raw LevelDB rows
 * it leaves on disk. The fixture holds a temporary directory, a fake clock and the open database,
 * and can close and reopen the store on the same directory, so one set of checks can run against
 * fresh and reloaded state. Lifetimes there move on only when a test advances the clock. The tests
 * outside the fixture open their stores themselves because they need an open budget, injected
 * write failures or a second open of a directory in use.
 */
#include "utils/ledis/ledis.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"

namespace utils::ledis {
namespace {

using rive2duraz::engine::testing::FakeClock;
using utils::testutil::TempDir;
using Strings = std::vector<std::string>;
// These serve both as open ends of a score range and as real scores, so the extremes of the score
// encoding are stored and read back too.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();


class LedisTest : public ::testing::Test {
 protected:
  // Can be called again in the middle of a test: the directory and the clock stay, only the store
  // is replaced, so data and elapsed time carry over.
  void Open() {
    // Closes the old store before the new one is created. LevelDB locks the directory of an open
    // database, so the second open would fail while the first is alive.
    db_.reset();
    StoreOptions o;
    o.clock = &clock_;
    auto s = CreateLedisDB(dir_.Sub("store"), o);
    ASSERT_TRUE(s) << s.error();
    db_ = std::move(*s);
  }
  // Looks the database up on each call, so it stays right after Open() has replaced db_. A
  // reference taken before Open() belongs to the closed store and must not be used afterwards.
  DB& D() { return *db_->GetDB(); }
  // Runs the checks on a fresh store, then again after closing and reopening
  // it, so what they read comes from disk as well as from memory.
  template <typename Write, typename Check>
  void BeforeAndAfterReopen(Write write, Check check) {
    Open();
    write(D());
    check(D());
    // The same data is checked a second time, so a check that changes something has to put it back
    // before it ends.
    Open();
    check(D());
  }

  // Members are destroyed in reverse order: the store closes first, while the clock it points to
  // and the directory it writes to still exist.
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<LedisDB> db_;
};

// Keeps the order of the fields, so comparing the result also checks the order in which the store
// returns them.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<FVPair>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : v) out.emplace_back(p.Field, p.Value);
  return out;
}

TEST_F(LedisTest, PlainKeys) {
  BeforeAndAfterReopen(
      [](DB& d) {
        ASSERT_TRUE(d.Set("k", "v"));
        ASSERT_TRUE(d.Set("gone", "x"));
        // Del returns how many keys it removed, so repeating it on the same key gives 0.
        EXPECT_EQ(d.Del("gone").value(), 1);
        EXPECT_EQ(d.Del("gone").value(), 0);
        // The explicit length keeps the zero byte in the key; without it the string would end
        // there and be empty. The empty value must later read back as "", which is not the same as
        // nullopt for an absent key.
        ASSERT_TRUE(d.Set(std::string("\0z", 2), ""));
      },
      [](DB& d) {
        EXPECT_EQ(d.Get("k").value(), "v");
        EXPECT_EQ(d.Get("gone").value(), std::nullopt);
        EXPECT_EQ(d.Get("never").value(), std::nullopt);
        EXPECT_EQ(d.Get(std::string("\0z", 2)).value(), "");
        EXPECT_EQ(d.Del(Strings{"k", "k", "never"}).value(), 1);  // once per distinct key
        // Puts k back for the second run of these checks after the reopen.
        ASSERT_TRUE(d.Set("k", "v"));
      });
}

TEST_F(LedisTest, ExpiryOnTheClock) {
  Open();
  // Good only until the Open() further down; from there on the test calls D() again.
  DB& d = D();
  ASSERT_TRUE(d.Set("k", "v"));
  EXPECT_EQ(d.Expire("absent", 10).value(), 0);
  // A key without a lifetime reports -1, while an absent or expired one reports -2.
  EXPECT_EQ(d.TTL("k").value(), -1);
  EXPECT_EQ(d.Expire("k", 10).value(), 1);
  EXPECT_EQ(d.TTL("k").value(), 10);
  // The key was given 10 seconds. At 9 it is still readable; one more second after the reopen
  // makes the time equal to the expiry, and the key is already gone, so the end itself is not part
  // of the lifetime.
  clock_.Advance(std::chrono::seconds(9));
  EXPECT_EQ(d.Get("k").value(), "v");
  Open();  // the lifetime is stored with the key
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(D().Get("k").value(), std::nullopt);
  EXPECT_EQ(D().TTL("k").value(), -2);
  EXPECT_EQ(D().Expire("k", 10).value(), 0);  // an expired key counts as absent
  EXPECT_EQ(D().Del("k").value(), 0);

  // Set clears the lifetime; a new Expire replaces the old one.
  ASSERT_TRUE(D().Set("a", "1"));
  ASSERT_EQ(D().Expire("a", 5).value(), 1);
  ASSERT_TRUE(D().Set("a", "2"));
  // Six seconds are past the first lifetime of 5, so the key would be gone here if Set had kept
  // it.
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_EQ(D().Get("a").value(), "2");
  ASSERT_EQ(D().Expire("a", 5).value(), 1);
  // Six seconds later the lifetime of 5 would be over, but the one of 50 still has 44 left.
  ASSERT_EQ(D().Expire("a", 50).value(), 1);
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_EQ(D().Get("a").value(), "2");

  // A lifetime beyond the largest time never ends; a non-positive one ends now.
  ASSERT_TRUE(D().Set("far", "1"));
  // The current time plus kMax does not fit in int64_t. A wrapped sum would lie in the past and
  // end the key at once.
  EXPECT_EQ(D().Expire("far", kMax).value(), 1);
  EXPECT_EQ(D().Get("far").value(), "1");
  // The result is 1 because the key existed when the call was made, although the next Get no
  // longer finds it.
  EXPECT_EQ(D().Expire("far", 0).value(), 1);
  EXPECT_EQ(D().Get("far").value(), std::nullopt);

  // Expired keys are purged from disk, not only hidden.
  ASSERT_TRUE(D().Set("b", "1"));
  ASSERT_EQ(D().Expire("b", 1).value(), 1);
  clock_.Advance(std::chrono::seconds(2));
  // A count of 1 means b was the only expired key left to purge: k and far, which ended earlier,
  // must have left nothing behind. The 0 that follows shows that the entry for b went away with
  // it.
  EXPECT_EQ(db_->store()->PurgeExpired(100).value(), 1);
  EXPECT_EQ(db_->store()->PurgeExpired(100).value(), 0);
}

TEST_F(LedisTest, Hashes) {
  BeforeAndAfterReopen(
      [](DB& d) {
        // HSet returns 1 for a new field and 0 when it overwrites one, so the size grows only with
        // the first call.
        EXPECT_EQ(d.HSet("h", "b", "1").value(), 1);
        EXPECT_EQ(d.HSet("h", "b", "2").value(), 0);  // replaced
        // The field a appears twice in one batch and must count once: b is already there and a, c
        // and ab are new, which makes 4 fields. The HDel below takes c away and leaves the 3 that
        // HLen expects.
        ASSERT_TRUE(d.HMset("h", std::vector<FVPair>{{"a", "x"}, {"c", "y"}, {"a", "z"}, {"ab", "w"}}));
        EXPECT_EQ(d.HDel("h", Strings{"c", "c", "none"}).value(), 1);
        EXPECT_EQ(d.HSet("other", "f", "v").value(), 1);
        EXPECT_EQ(d.HSet("big", "f", "v").value(), 1);
      },
      [](DB& d) {
        EXPECT_EQ(d.HLen("h").value(), 3);
        EXPECT_EQ(d.HGet("h", "a").value(), "z");  // the last value of a repeated field
        EXPECT_EQ(d.HGet("h", "c").value(), std::nullopt);
        EXPECT_EQ(d.HGet("none", "a").value(), std::nullopt);
        using P = std::pair<std::string, std::string>;
        // Fields come back in byte order, with ab after a and before b, whatever the order of
        // writing.
        EXPECT_EQ(Pairs(d.HGetAll("h").value()), (std::vector<P>{{"a", "z"}, {"ab", "w"}, {"b", "2"}}));
        EXPECT_TRUE(d.HGetAll("none").value().empty());
      });
  EXPECT_EQ(D().HClear("h").value(), 3);
  EXPECT_EQ(D().HLen("h").value(), 0);
  EXPECT_EQ(D().HClear("h").value(), 0);
  // The hashes other and big hold one field each. Naming other twice adds nothing, nor does the
  // absent none, so the result is 2.
  EXPECT_EQ(D().HMclear(Strings{"other", "big", "none", "other"}).value(), 2);
  EXPECT_EQ(D().HGet("other", "f").value(), std::nullopt);
}

TEST_F(LedisTest, Sets) {
  BeforeAndAfterReopen(
      [](DB& d) {
        // The repeated b counts once, so 3 members are new. In the next call a is already present
        // and only c counts.
        EXPECT_EQ(d.SAdd("s", Strings{"b", "a", "b", "\xff"}).value(), 3);
        EXPECT_EQ(d.SAdd("s", Strings{"a", "c"}).value(), 1);
        EXPECT_EQ(d.SRem("s", Strings{"c", "c", "none"}).value(), 1);
      },
      [](DB& d) {
        // Members sort as unsigned bytes, which puts 0xff last; compared as signed characters it
        // would come first.
        EXPECT_EQ(d.SMembers("s").value(), (Strings{"a", "b", "\xff"}));
        EXPECT_EQ(d.SIsMember("s", "a").value(), 1);
        EXPECT_EQ(d.SIsMember("s", "c").value(), 0);
        EXPECT_EQ(d.SCard("s").value(), 3);
      });
  EXPECT_EQ(D().SClear("s").value(), 3);
  EXPECT_TRUE(D().SMembers("s").value().empty());
  EXPECT_EQ(D().SCard("s").value(), 0);
}

// Gives a braced list its vector type. The parentheses of the call also shield the commas from the
// preprocessor, so such a list can stand inside EXPECT_EQ.
std::vector<ScorePair> SP(std::initializer_list<ScorePair> l) { return l; }

TEST_F(LedisTest, SortedSetRanges) {
  BeforeAndAfterReopen(
      [](DB& d) {
        // Negative, equal and extreme scores go into one set, so a score encoding that sorted
        // negative numbers after positive ones would show in the ranges below.
        EXPECT_EQ(d.ZAdd("z", SP({{5, "e"}, {-3, "m"}, {5, "d"}, {kMin, "lo"}, {kMax, "hi"}})).value(), 5);
        EXPECT_EQ(d.ZAdd("z", SP({{1, "e"}, {7, "n"}, {9, "n"}})).value(), 1);  // e moves; n once, at 9
      },
      [](DB& d) {
        // Five members and n make 6; moving e to another score adds none.
        EXPECT_EQ(d.ZCard("z").value(), 6);
        EXPECT_EQ(d.ZScore("z", "e").value(), 1);
        EXPECT_EQ(d.ZScore("z", "x").value(), std::nullopt);
        struct Case {
          int64_t min, max;
          int offset, count;
          bool rev;
          std::vector<ScorePair> want;
        };
        // Offset and count apply in the direction of the walk. The range -3..5 holds m, e and d:
        // offset 0 with count 2 gives d, e in reverse, and offset 1 with count 1 gives e both
        // ways. A count of -1 sets no limit, while a count of 0 or a negative offset gives
        // nothing. Since e once had score 5, a leftover score row would make it appear twice.
        const Case cases[] = {
            {kMin, kMax, 0, -1, false, SP({{kMin, "lo"}, {-3, "m"}, {1, "e"}, {5, "d"}, {9, "n"}, {kMax, "hi"}})},
            {kMin, kMax, 0, -1, true, SP({{kMax, "hi"}, {9, "n"}, {5, "d"}, {1, "e"}, {-3, "m"}, {kMin, "lo"}})},
            {-3, 5, 0, 10, false, SP({{-3, "m"}, {1, "e"}, {5, "d"}})},  // bounds inclusive
            {-3, 5, 1, 1, false, SP({{1, "e"}})},
            {-3, 5, 1, 1, true, SP({{1, "e"}})},
            {-3, 5, 0, 2, true, SP({{5, "d"}, {1, "e"}})},
            {5, 5, 0, 1, false, SP({{5, "d"}})},
            {6, 8, 0, 10, false, SP({})},
            {5, 1, 0, 10, false, SP({})},   // min above max
            {kMin, kMax, 0, 0, false, SP({})},
            {kMin, kMax, 6, 10, false, SP({})},
            {kMin, kMax, -1, 10, true, SP({})},
            {kMax, kMax, 0, 10, true, SP({{kMax, "hi"}})},
        };
        for (const Case& c : cases) {
          auto got = c.rev ? d.ZRevRangeByScore("z", c.min, c.max, c.offset, c.count)
                           : d.ZRangeByScore("z", c.min, c.max, c.offset, c.count);
          // The direction is printed as a digit right after the count: "-3..5 1/11" is offset 1,
          // count 1, reversed.
          EXPECT_EQ(got.value(), c.want) << c.min << ".." << c.max << " " << c.offset << "/" << c.count << c.rev;
        }
      });
}

TEST_F(LedisTest, SortedSetMembersOfOneScoreSortByBytes) {
  Open();
  // The members are added out of order, so the order read back must come from the stored keys. In
  // reverse the ties are reversed as well.
  EXPECT_EQ(D().ZAdd("z", SP({{2, "b"}, {2, "a"}, {2, "ab"}})).value(), 3);
  EXPECT_EQ(D().ZRangeByScore("z", 2, 2, 0, -1).value(), SP({{2, "a"}, {2, "ab"}, {2, "b"}}));
  EXPECT_EQ(D().ZRevRangeByScore("z", 2, 2, 0, -1).value(), SP({{2, "b"}, {2, "ab"}, {2, "a"}}));
}

// Each case starts from a to e with scores 1 to 5, so rank 0 is a and rank 4 is e. Ranks 1 to 2
// remove b and c, -2 to -1 remove d and e, and -100 to 100 is cut down to 0 to 4. Rank 5 is
// already past the end and removes nothing.
TEST_F(LedisTest, SortedSetRemovals) {
  struct Case {
    const char* name;
    std::function<Result<int64_t>(DB&)> op;
    int64_t removed;
    Strings left;
  };
  const Case cases[] = {
      {"rem", [](DB& d) { return d.ZRem("z", Strings{"b", "b", "x"}); }, 1, {"a", "c", "d", "e"}},
      {"score inclusive", [](DB& d) { return d.ZRemRangeByScore("z", 2, 4); }, 3, {"a", "e"}},
      {"score none", [](DB& d) { return d.ZRemRangeByScore("z", 6, 9); }, 0, {"a", "b", "c", "d", "e"}},
      {"rank", [](DB& d) { return d.ZRemRangeByRank("z", 1, 2); }, 2, {"a", "d", "e"}},
      {"rank from end", [](DB& d) { return d.ZRemRangeByRank("z", -2, -1); }, 2, {"a", "b", "c"}},
      {"rank clamps", [](DB& d) { return d.ZRemRangeByRank("z", -100, 100); }, 5, {}},
      {"rank past end", [](DB& d) { return d.ZRemRangeByRank("z", 5, 9); }, 0, {"a", "b", "c", "d", "e"}},
      {"rank reversed", [](DB& d) { return d.ZRemRangeByRank("z", 3, 1); }, 0, {"a", "b", "c", "d", "e"}},
      {"clear", [](DB& d) { return d.ZClear("z"); }, 5, {}},
  };
  for (const Case& c : cases) {
    Open();
    // The store reopens on the same directory, so members left by the previous case are still
    // there and would spoil the count of 5 below. The first case has nothing to clear, hence the
    // test for 0 or more.
    ASSERT_EQ(D().ZClear("z").value() >= 0, true);
    ASSERT_EQ(D().ZAdd("z", SP({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}})).value(), 5);
    EXPECT_EQ(c.op(D()).value(), c.removed) << c.name;
    Strings left;
    const auto all = D().ZRangeByScore("z", kMin, kMax, 0, -1).value();
    for (const auto& p : all) left.push_back(p.Member);
    EXPECT_EQ(left, c.left) << c.name;
    // The size is stored apart from the members, so it is checked on its own: a removal could take
    // the right rows and still leave a wrong size.
    EXPECT_EQ(D().ZCard("z").value(), static_cast<int64_t>(c.left.size())) << c.name;
  }
}

TEST_F(LedisTest, Lists) {
  BeforeAndAfterReopen(
      [](DB& d) {
        // Elements are pushed to the head one after another, so b ends up before a. With c pushed
        // next and z added at the tail, the list reads c, b, a, z.
        EXPECT_EQ(d.LPush("l", Strings{"a", "b"}).value(), 2);
        EXPECT_EQ(d.LPush("l", Strings{"c"}).value(), 3);
        EXPECT_EQ(d.RPush("l", Strings{"z"}).value(), 4);
      },
      [](DB& d) {
        EXPECT_EQ(d.LLen("l").value(), 4);
        EXPECT_EQ(d.LRange("l", 0, -1).value(), (Strings{"c", "b", "a", "z"}));
        EXPECT_EQ(d.LRange("l", 1, 2).value(), (Strings{"b", "a"}));
        // Index -2 counts from the end and means 2 in a list of 4; the stop of 100 is cut to the
        // last index, 3.
        EXPECT_EQ(d.LRange("l", -2, 100).value(), (Strings{"a", "z"}));
        EXPECT_TRUE(d.LRange("l", 3, 1).value().empty());
        EXPECT_TRUE(d.LRange("none", 0, -1).value().empty());
      });
  EXPECT_EQ(D().LClear("l").value(), 4);
  EXPECT_EQ(D().LLen("l").value(), 0);
}

// One key names a plain value, a hash, a set, a sorted set and a list at
// once; none of them sees the others, and other databases see none of them.
TEST_F(LedisTest, KindsAndDatabasesHaveTheirOwnKeySpaces) {
  Open();
  DB& d = D();
  ASSERT_TRUE(d.Set("k", "plain"));
  ASSERT_EQ(d.HSet("k", "f", "hash").value(), 1);
  ASSERT_EQ(d.SAdd("k", Strings{"set"}).value(), 1);
  ASSERT_EQ(d.ZAdd("k", SP({{1, "zset"}})).value(), 1);
  ASSERT_EQ(d.LPush("k", Strings{"list"}).value(), 1);
  EXPECT_EQ(d.Get("k").value(), "plain");
  EXPECT_EQ(d.HGetAll("k").value().size(), 1u);
  EXPECT_EQ(d.SMembers("k").value(), Strings{"set"});
  EXPECT_EQ(d.ZCard("k").value(), 1);
  EXPECT_EQ(d.LRange("k", 0, -1).value(), Strings{"list"});
  // Clears only the sorted set stored under k; the hash and the set must keep their sizes, and
  // after Del the hash field must still be readable.
  EXPECT_EQ(d.ZClear("k").value(), 1);
  EXPECT_EQ(d.HLen("k").value(), 1);
  EXPECT_EQ(d.SCard("k").value(), 1);
  EXPECT_EQ(d.Del("k").value(), 1);
  EXPECT_EQ(d.HGet("k", "f").value(), "hash");

  // A hash key that is a prefix of another never sees the other's fields.
  ASSERT_EQ(d.HSet("ab", "c", "1").value(), 1);
  ASSERT_EQ(d.HSet("a", "bc", "2").value(), 1);
  EXPECT_EQ(Pairs(d.HGetAll("a").value()), (std::vector<std::pair<std::string, std::string>>{{"bc", "2"}}));

  // Index 1023 is the highest one accepted; 1024 and negative numbers are refused.
  DB* other = db_->store()->Select(1023).value();
  EXPECT_EQ(other->Get("k").value(), std::nullopt);
  EXPECT_EQ(other->HLen("k").value(), 0);
  EXPECT_EQ(db_->store()->Select(1024).error(), kErrInvalidDBIndex);
  EXPECT_EQ(db_->store()->Select(-1).error(), kErrInvalidDBIndex);
}

TEST_F(LedisTest, KeySizeLimit) {
  Open();
  // The limit is inclusive: a key of kMaxKeySize bytes is accepted and one byte more is refused,
  // for plain values and sorted sets as well as hashes.
  const std::string ok(kMaxKeySize, 'k'), big(kMaxKeySize + 1, 'k');
  EXPECT_TRUE(D().HSet(ok, "f", "v"));
  EXPECT_EQ(D().HSet(big, "f", "v").error(), kErrKeySize);
  EXPECT_EQ(D().Set(big, "v").error(), kErrKeySize);
  EXPECT_EQ(D().ZAdd(big, SP({{1, "a"}})).error(), kErrKeySize);
}

// Concurrent writers of one hash never lose a size update.
TEST_F(LedisTest, ConcurrentWritersKeepCounts) {
  Open();
  std::vector<std::thread> ts;
  // The size is a single stored number that every insert raises. Two writers that both read 7 and
  // both wrote 8 would lose one, so 8 threads with 50 fields each must end at exactly 400.
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing its own t while the
    // threads run. It makes the field names distinct, so each insert must report 1.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string f = std::to_string(t) + "_" + std::to_string(i);
        ASSERT_EQ(D().HSet("h", f, "v").value(), 1);
        ASSERT_EQ(D().ZAdd("z", SP({{i, f}})).value(), 1);
      }
    });
  }
  // Every writer has to finish before the sizes are read and before the fixture closes the store.
  for (auto& t : ts) t.join();
  EXPECT_EQ(D().HLen("h").value(), 400);
  EXPECT_EQ(D().ZCard("z").value(), 400);
}

// The bytes on disk are a stored format: these rows must never change.
TEST_F(LedisTest, StoredFormat) {
  Open();
  ASSERT_TRUE(D().Set("k", "v"));
  ASSERT_EQ(D().Expire("k", 100).value(), 1);  // the fake clock starts at 1700000000
  ASSERT_EQ(D().HSet("h", "f", "v").value(), 1);
  ASSERT_EQ(D().SAdd("s", Strings{"m"}).value(), 1);
  ASSERT_EQ(D().ZAdd("z", SP({{-2, "m"}})).value(), 1);
  ASSERT_EQ(D().LPush("l", Strings{"a"}).value(), 1);
  // 258 is 0x0102: its two bytes differ, so a swapped byte order would show in the row.
  ASSERT_TRUE(db_->store()->Select(258).value()->Set("k", "w"));
  // Releases the directory lock, without which the raw open below would fail.
  db_.reset();

  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), dir_.Sub("store"), &raw).ok());
  std::unique_ptr<leveldb::DB> owned(raw);
  std::vector<std::pair<std::string, std::string>> got;
  // Declared after owned, so it is destroyed before it; LevelDB requires iterators to be gone
  // before their database is deleted.
  std::unique_ptr<leveldb::Iterator> it(raw->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    got.emplace_back(HexEncode(it->key().ToString()), HexEncode(it->value().ToString()));
  }
  // Rows stand in LevelDB's byte order: two bytes of database index, one byte for the kind, then
  // the key. Signed numbers have their top bit flipped so that they sort as unsigned bytes: -2
  // becomes 7ffffffffffffffe and 1700000100, or 0x6553f164, becomes 800000006553f164. Sizes are
  // stored as they are. Where a field, member, score or position follows the key, a two-byte
  // length stands before the key.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"0000" "01" "6b", "76"},                                        // plain value
      {"0000" "02" "6b", "800000006553f164"},                          // expires at 1700000100
      {"0000" "03" "800000006553f164" "6b", ""},                       // expiry index
      {"0000" "10" "68", "0000000000000001"},                          // hash size
      {"0000" "11" "0001" "68" "66", "76"},                            // hash field
      {"0000" "20" "73", "0000000000000001"},                          // set size
      {"0000" "21" "0001" "73" "6d", ""},                              // set member
      {"0000" "30" "7a", "0000000000000001"},                          // sorted-set size
      {"0000" "31" "0001" "7a" "6d", "7ffffffffffffffe"},              // member score -2
      {"0000" "32" "0001" "7a" "7ffffffffffffffe" "6d", ""},           // score order
      {"0000" "40" "6c", "7fffffffffffffff" "0000000000000001"},       // head -1, length 1
      {"0000" "41" "0001" "6c" "7fffffffffffffff", "61"},              // element at -1
      {"0102" "01" "6b", "77"},                                        // database 258
  };
  // Compares the whole store, so a stray extra row fails the test just like a changed one.
  EXPECT_EQ(got, want);
}

// Under a budget, stores close while idle and reopen on use, keeping data.
TEST(LedisBudgetTest, IdleStoresCloseAndReopen) {
  TempDir dir;
  // Declared before the stores that point to it, so it outlives them.
  OpenBudget budget(OpenBudget::Limits{.max_open = 2});
  StoreOptions o;
  o.budget = &budget;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < 5; ++i) {
    auto s = Store::Open(dir.Sub("s" + std::to_string(i)), o);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE((*s)->Select(0).value()->Set("k", std::to_string(i)));
    stores.push_back(std::move(*s));
    EXPECT_LE(budget.OpenCount(), 2u);
  }
  EXPECT_FALSE(stores[0]->IsOpen());
  EXPECT_TRUE(stores[4]->IsOpen());
  // At most two of the five stores are open when a round starts, so at least three of its reads
  // have to reopen one.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(stores[i]->Select(0).value()->Get("k").value(), std::to_string(i));
      EXPECT_LE(budget.OpenCount(), 2u);
    }
  }
  // Destroying the stores has to give their places in the budget back.
  stores.clear();
  EXPECT_EQ(budget.OpenCount(), 0u);
}

// Every operation is one batch: a write that fails leaves no part of itself,
// neither before nor after a reopen.
TEST(LedisFaultTest, FailedWritesLeaveNoPart) {
  TempDir dir;
  utils::testutil::FaultEnv env;
  StoreOptions o;
  o.env = &env;
  {
    // The block ends the life of this store before the same directory is opened again below.
    auto db = CreateLedisDB(dir.Sub("s"), o).value();
    DB& d = *db->GetDB();
    ASSERT_EQ(d.HSet("h", "a", "1").value(), 1);
    ASSERT_EQ(d.ZAdd("z", SP({{1, "a"}})).value(), 1);
    // From here on writes fail. The HMset would raise the size from 1 to 3 and add two fields;
    // seeing either change without the other would mean a split write.
    env.fail_writes = true;
    EXPECT_FALSE(d.HMset("h", std::vector<FVPair>{{"b", "2"}, {"c", "3"}}));
    EXPECT_FALSE(d.ZAdd("z", SP({{2, "b"}, {1, "a2"}})));
    EXPECT_FALSE(d.LPush("l", Strings{"x"}));
    EXPECT_EQ(d.HLen("h").value(), 1);
    EXPECT_EQ(d.HGet("h", "b").value(), std::nullopt);
    EXPECT_EQ(d.ZCard("z").value(), 1);
    EXPECT_EQ(d.LLen("l").value(), 0);
  }
  // Must be reset before the reopen, since LevelDB also writes files while it opens a database.
  env.fail_writes = false;
  auto db = CreateLedisDB(dir.Sub("s"), o).value();
  DB& d = *db->GetDB();
  EXPECT_EQ(d.HLen("h").value(), 1);
  EXPECT_EQ(d.HGetAll("h").value().size(), 1u);
  EXPECT_EQ(d.ZRangeByScore("z", kMin, kMax, 0, -1).value(), SP({{1, "a"}}));
  EXPECT_EQ(d.ZCard("z").value(), 1);
  ASSERT_EQ(d.HSet("h", "b", "2").value(), 1);  // writable again
  EXPECT_EQ(d.HLen("h").value(), 2);
}

TEST(LedisOpenTest, LockedDirectoryFails) {
  TempDir dir;
  auto first = CreateLedisDB(dir.Sub("x"));
  ASSERT_TRUE(first);
  // The first store is still alive and holds the directory lock, so this open must return an error
  // that mentions the lock.
  auto second = CreateLedisDB(dir.Sub("x"));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("lock"), std::string::npos) << second.error();
}

}  // namespace
}  // namespace utils::ledis
