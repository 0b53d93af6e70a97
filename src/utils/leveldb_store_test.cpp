/*
 * Checks a LevelDB wrapper that keeps plain entries, maps, lists, per-member lists and two-level
 * maps in one ordered key space. Keys are built from B(x), a two-byte big-endian length followed
 * by the bytes of x; after B(name), a type byte 0x01 marks counters, 0x02 map members and 0x03
 * list elements. Tests write through the wrapper's calls and then read back either through them or
 * through the raw database, which pins the stored bytes as well as the behaviour. The fixture
 * gives each test a fresh store in a temporary directory and a fake clock, so paced removals run
 * without real waiting. Tests outside the fixture open their own store, because they need special
 * options, a failed open or a wrapper that was never opened.
 */
#include "utils/leveldb_store.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testutil::FaultEnv;
using testutil::TempDir;

// Records each wait and lets the test look at the store at that moment.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now_; }
  // Returns at once: simulated time moves forward and the wait is recorded before the hook runs,
  // so the hook already sees the new time and its own wait in the list.
  void SleepFor(std::chrono::nanoseconds d) override {
    // The clock's tick may be coarser than a nanosecond, and such a conversion has to be explicit.
    // Any fraction is cut from the time, while the recorded wait keeps the exact length.
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    waits.push_back(d);
    if (on_sleep) on_sleep();
  }
  std::vector<std::chrono::nanoseconds> waits;
  // Runs on the thread that called SleepFor, in the middle of the operation under test. Whatever
  // it captures by reference must still exist when a wait happens.
  std::function<void()> on_sleep;

 private:
  std::chrono::system_clock::time_point now_{};
};

// A read-only view of n bytes that costs no memory until touched; the size
// checks never touch it.
class HugeView {
 public:
  explicit HugeView(std::size_t n) : n_(n) {
    // An anonymous private mapping without reserved swap gives a valid address range of more than
    // a gibibyte without needing that much free memory.
    p_ = ::mmap(nullptr, n_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeView() {
    if (p_ != MAP_FAILED) ::munmap(p_, n_);
  }
  // Has to be checked before view() is used, since a failed mapping leaves a pointer that
  // addresses no buffer.
  bool ok() const { return p_ != MAP_FAILED; }
  std::string_view view() const { return {static_cast<const char*>(p_), n_}; }

 private:
  std::size_t n_;
  void* p_;
};

// Reads a complete, already built key straight from LevelDB, so that tests can compare the stored
// layout with literal bytes. Any status other than OK gives "<absent>", which keeps a missing
// entry apart from one stored with an empty value. The store must be open, because GetDB() is
// dereferenced.
std::string RawGet(LevelDB& db, std::string_view key) {
  std::string value;
  auto s = db.GetDB()->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  return s.ok() ? value : "<absent>";
}

// Throws the value away and keeps the error, so calls with different result types fit into one
// table of functions returning Status.
template <typename T>
Status Drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

std::vector<std::string> Keys(const std::vector<DBItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Key);
  return out;
}

// Members are destroyed in reverse order, so the store goes first, while the clock it was given by
// address and the directory holding its files still exist. Keep db_ last.
class LevelDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = CreateLevelDB(dir_.Sub("store"), LevelDBOptions{.clock = &clock_});
    // A fatal failure in SetUp makes the framework skip the test body, so the bodies may use db_
    // without a null check.
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<LevelDB> db_;
};

TEST(LevelDBOpenTest, CreatesMissingDirectoriesOwnerOnly) {
  TempDir dir;
  auto db = CreateLevelDB(dir.Sub("a/b"));
  ASSERT_TRUE(db) << db.error();
  ASSERT_NE((*db)->GetDB(), nullptr);
  // The parent that had to be created on the way is checked as well as the last directory. The
  // mask 0777 drops the file type bits from the mode and leaves the permissions.
  for (const char* sub : {"a", "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Sub(sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

TEST(LevelDBOpenTest, FailedOpenGivesNoWrapperAndStaysClosed) {
  TempDir dir;
  // A regular file at the store's path makes the open fail. The inner scope closes the stream, so
  // the file is written out before the store looks at it.
  const std::string file = dir.Sub("plain_file");
  { std::ofstream(file) << "x"; }
  auto db = CreateLevelDB(file);
  ASSERT_FALSE(db);

  // Building the wrapper directly keeps the object after the failed open. CreateLevelDB hands back
  // only the error, which leaves nothing to call.
  LevelDB wrapper(file);
  auto first = wrapper.InitDB();
  ASSERT_FALSE(first);
  // Success from InitDB is therefore no sign that the store is open: the handle is still null, and
  // the calls below report the closed store.
  EXPECT_TRUE(wrapper.InitDB()) << "a later call does nothing and reports no error";
  EXPECT_EQ(wrapper.GetDB(), nullptr);
  EXPECT_EQ(wrapper.Save("id", "v").error(), kErrStoreClosed);
  EXPECT_EQ(wrapper.Find("id").error(), kErrStoreClosed);
  std::string buf;
  EXPECT_EQ(wrapper.FindInto("id", buf).error(), kErrStoreClosed);
  EXPECT_EQ(wrapper.SaveList("l", "v").error(), kErrStoreClosed);
}

TEST_F(LevelDBTest, InitDBOnceAndClose) {
  // CreateLevelDB has already opened this store, so this is a repeated call. The save that follows
  // shows that the handle still works.
  EXPECT_TRUE(db_->InitDB());
  ASSERT_TRUE(db_->Save("id", "v"));
  db_->Close();
  EXPECT_EQ(db_->GetDB(), nullptr);
  EXPECT_EQ(db_->Find("id").error(), kErrStoreClosed);
  EXPECT_EQ(db_->Save("id", "v").error(), kErrStoreClosed);
  EXPECT_EQ(db_->OpenTransaction().error(), kErrStoreClosed);
  // With zero count and interval this would use the default pacing, but a closed store is reported
  // as an error instead of being taken for an empty map.
  EXPECT_EQ(db_->RemoveMapByDbKey("m", 0, 0ns).error(), kErrStoreClosed);
}

TEST_F(LevelDBTest, PlainEntries) {
  auto missing = db_->Find("id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kErrNotFound);
  EXPECT_EQ(missing.error().message(), leveldb::Status::NotFound(leveldb::Slice()).ToString());
  // The two checks have opposite senses: CheckHashExist is true for a present entry, CheckNullDB
  // for an absent one.
  EXPECT_FALSE(db_->CheckHashExist("id"));
  EXPECT_EQ(db_->CheckNullDB("id"), Result<bool>(true));

  ASSERT_TRUE(db_->Save("id", "v1"));
  ASSERT_TRUE(db_->Save("id", "v2"));
  EXPECT_EQ(db_->Find("id"), Result<std::string>("v2"));
  // The id "id" has two bytes, so its key is 00 02 'i' 'd'. The explicit length 4 is needed
  // because the literal starts with a zero byte, at which a plain C string would end.
  EXPECT_EQ(RawGet(*db_, std::string("\x00\x02id", 4)), "v2");
  EXPECT_TRUE(db_->CheckHashExist("id"));
  EXPECT_EQ(db_->CheckNullDB("id"), Result<bool>(false));

  // Starts longer than the stored value, so leftover bytes would show up in the comparison.
  std::string buf = "a longer value held before";
  ASSERT_TRUE(db_->FindInto("id", buf));
  EXPECT_EQ(buf, "v2") << "the buffer is replaced, not appended to";

  ASSERT_TRUE(db_->Remove("id"));
  EXPECT_EQ(db_->Find("id").error(), kErrNotFound);
  EXPECT_EQ(db_->FindInto("id", buf).error(), kErrNotFound);
  EXPECT_EQ(db_->FindInto("", buf).error(), kErrInvalidKeySize);
  EXPECT_TRUE(db_->Remove("id")) << "an absent entry is no error";

  // Ids whose key is built on the stack and on the heap read alike.
  for (std::size_t size : {1, 253, 254, 255, 300}) {
    // The two length bytes make the key longer than the id: ids of 253, 254 and 255 bytes give
    // keys of 255, 256 and 257.
    const std::string id(size, 'i');
    ASSERT_TRUE(db_->Save(id, "at " + std::to_string(size)));
    EXPECT_EQ(db_->Find(id), Result<std::string>("at " + std::to_string(size))) << size;
    // Comparing with the separately built key catches a lookup and a save that agree with each
    // other but use the wrong bytes.
    EXPECT_EQ(RawGet(*db_, *LeveldbPlainKey(id)), "at " + std::to_string(size)) << size;
  }

  // Ids may have 1 to MaxKeySize bytes, both ends included. The upper end is 65535, the largest
  // length that two bytes can hold.
  const std::string longest(MaxKeySize, 'k');
  ASSERT_TRUE(db_->Save(longest, "v"));
  EXPECT_EQ(db_->Find(longest), Result<std::string>("v"));
  EXPECT_EQ(db_->Save(longest + "k", "v").error(), kErrInvalidKeySize);
  EXPECT_EQ(db_->Save("", "v").error(), kErrInvalidKeySize);
  // A key that cannot exist is no proof of absence.
  EXPECT_TRUE(db_->CheckHashExist(""));
  EXPECT_EQ(db_->CheckNullDB("").error(), kErrInvalidKeySize);
}

// Every key part is checked before the store is touched: on a wrapper that
// was never opened the key error, not the closed-store error, comes back.
TEST(LevelDBKeyCheckTest, KeyErrorsComeBeforeStoreAccess) {
  LevelDB db("/nonexistent/never/opened");
  // One byte over the limit. Together with the empty string it covers both ways in which a key
  // part can have a bad size.
  const std::string big(MaxKeySize + 1, 'x');
  // The value is acceptable, so an error can come only from the empty member key inside the batch.
  const KVPair bad_pair[] = {{.Add = true, .Key = "", .Value = "v"}};
  // Each call has one bad key part, placed in the name, the member or the outer key. SaveMapMore
  // appears twice: once with a bad pair, and once with a bad name and no pairs, which shows that
  // the name is checked even when there is nothing to write.
  const std::function<Status()> ops[] = {
      [&] { return db.Save("", "v"); },
      [&] { return Drop(db.Find(big)); },
      [&] { return db.Remove(""); },
      [&] { return Drop(db.CheckNullDB("")); },
      [&] { return db.Tags(""); },
      [&] { return Drop(db.FindPrefixKeyAll(big)); },
      [&] { return db.SaveMap("n", "", "v"); },
      [&] { return Drop(db.FindMap("", "m")); },
      [&] { return db.SaveMapMore("n", bad_pair); },
      [&] { return db.SaveMapMore("", {}); },
      [&] { return Drop(db.FindMapAllToList("")); },
      [&] { return db.RemoveMapByKey("n", big); },
      [&] { return db.RemoveMapByDbKey("", 0, 0ns); },
      [&] { return Drop(db.SaveList("", "v")); },
      [&] { return Drop(db.FindList(big)); },
      [&] { return Drop(db.SaveMapInList("n", "", "v")); },
      [&] { return db.UpdateMapInListByIndex("", "m", 1, "v"); },
      [&] { return Drop(db.FindMapInListByIndex("n", "", 1)); },
      [&] { return db.RemoveMapInListByKey("n", ""); },
      [&] { return db.RemoveMapInListByKeyInterval("", "m", 0, 0ns); },
      [&] { return db.RemoveMapInListByIndex("n", big, 1); },
      [&] { return Drop(db.FindMapInListAllKeyToList("")); },
      [&] { return Drop(db.FindMapInListKeyList("n", "")); },
      [&] { return Drop(db.FindMapInListCount("", "m")); },
      [&] { return db.SaveMapInMap("n", "o", "", "v"); },
      [&] { return Drop(db.FindMapInMapByKeyIn("n", "", "i")); },
      [&] { return db.RemoveMapInMapByKeyIn("", "o", "i"); },
      [&] { return db.RemoveMapInMapByKeyOutInterval("n", "", 0, 0ns); },
  };
  // The position in the table is the only label these calls have, so it is printed with each
  // failure.
  int i = 0;
  for (const auto& op : ops) {
    auto st = op();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error(), kErrInvalidKeySize) << i;
    ++i;
  }
}

// The writers that take a value, each as a call of (db, value).
using ValueWriter = std::function<Status(LevelDB&, std::string_view)>;
// Shared by both limit tests. The entries run in order against one store and partly use the same
// names: SaveMapInList appends to the member "m" of "n", and UpdateMapInListByIndex then
// overwrites position 1 there, which must exist for the update to succeed.
const std::pair<const char*, ValueWriter> kValueWriters[] = {
    {"Save", [](LevelDB& db, std::string_view v) { return db.Save("id", v); }},
    {"SaveMap", [](LevelDB& db, std::string_view v) { return db.SaveMap("n", "m", v); }},
    {"SaveMapMore",
     [](LevelDB& db, std::string_view v) {
       // The pair owns its value as a string, so unlike the other writers this one copies the
       // whole view before the store can check its size.
       const KVPair pairs[] = {{.Add = true, .Key = "m", .Value = std::string(v)}};
       return db.SaveMapMore("n", pairs);
     }},
    {"SaveList", [](LevelDB& db, std::string_view v) { return Drop(db.SaveList("l", v)); }},
    {"SaveMapInList",
     [](LevelDB& db, std::string_view v) { return Drop(db.SaveMapInList("n", "m", v)); }},
    {"UpdateMapInListByIndex",
     [](LevelDB& db, std::string_view v) { return db.UpdateMapInListByIndex("n", "m", 1, v); }},
    {"SaveMapInMap", [](LevelDB& db, std::string_view v) { return db.SaveMapInMap("n", "o", "i", v); }},
};

TEST(LevelDBValueTest, LimitIsInclusive) {
  TempDir dir;
  auto db = CreateLevelDB(dir.Sub("store"), LevelDBOptions{.max_value_size = 4});
  ASSERT_TRUE(db);
  // Takes position 1. Without it the append in the table would itself take position 1, and the
  // update would no longer be shown replacing an older value.
  ASSERT_TRUE((*db)->SaveMapInList("n", "m", "seed"));  // so the update has an element
  for (const auto& [label, write] : kValueWriters) {
    EXPECT_TRUE(write(**db, "1234")) << label;
    auto st = write(**db, "12345");
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error(), kErrInvalidValueSize) << label;
  }
  // The refused writes left the accepted values.
  EXPECT_EQ((*db)->Find("id"), Result<std::string>("1234"));
  // Position 1 went from "seed" to "1234" through the accepted update. The append made by the
  // table went to position 2, so it cannot be what is read here.
  EXPECT_EQ((*db)->FindMapInListByIndex("n", "m", 1), Result<std::string>("1234"));
}

TEST(LevelDBValueTest, OneGibibyteIsTheDefaultLimit) {
  // The two sizes lie on either side of the inclusive limit: MaxValueSize passes and one byte more
  // is refused.
  HugeView exact(MaxValueSize);
  HugeView over(MaxValueSize + 1);
  // Both mappings must have succeeded, or the views below would start at an invalid address.
  ASSERT_TRUE(exact.ok() && over.ok());
  EXPECT_TRUE(LeveldbCheckValueSize(exact.view()));
  EXPECT_EQ(LeveldbCheckValueSize(over.view()).error(), kErrInvalidValueSize);

  TempDir dir;
  auto db = CreateLevelDB(dir.Sub("store"));
  ASSERT_TRUE(db);
  for (const auto& [label, write] : kValueWriters) {
    if (std::string_view(label) == "SaveMapMore") continue;  // would copy the value into its pair
    // No element was seeded here, so an update would report kErrNotFound if it looked for its
    // target first. Getting the size error shows that the value is checked before that lookup.
    auto st = write(**db, over.view());
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error(), kErrInvalidValueSize) << label;
  }
}

TEST_F(LevelDBTest, Maps) {
  EXPECT_EQ(db_->FindMap("n", "m").error(), kErrNotFound);
  ASSERT_TRUE(db_->SaveMap("n", "m", "v"));
  EXPECT_EQ(db_->FindMap("n", "m"), Result<std::string>("v"));
  // B("n"), the map type byte 0x02, then B("m"): three, one and three bytes, seven in all.
  EXPECT_EQ(RawGet(*db_, std::string("\x00\x01n\x02\x00\x01m", 7)), "v");
  ASSERT_TRUE(db_->RemoveMapByKey("n", "m"));
  EXPECT_EQ(db_->FindMap("n", "m").error(), kErrNotFound);
  EXPECT_TRUE(db_->RemoveMapByKey("n", "m"));
}

TEST_F(LevelDBTest, MapListingInBuiltKeyOrder) {
  // Chosen so that built-key order differs from plain string order. The length bytes come first in
  // a key, so one-byte members sort before two-byte ones: "b", "z", 0xFF, then 00 00 and "aa".
  // Bytes compare as unsigned, which puts 0xFF after "z".
  const std::string members[] = {"aa", "\xff", std::string("\x00\x00", 2), "z", "b"};
  for (const auto& m : members) {
    ASSERT_TRUE(db_->SaveMap("n", m, "v:" + m));
  }
  // Neither this entry nor the plain one below may be listed. The first has a different B(name);
  // the second is B("n") alone, with no type byte after it.
  ASSERT_TRUE(db_->SaveMap("other", "a", "x"));
  ASSERT_TRUE(db_->Save("n", "plain"));
  auto items = db_->FindMapAllToList("n");
  ASSERT_TRUE(items);
  const std::vector<std::string> want = {"b", "z", "\xff", std::string("\x00\x00", 2), "aa"};
  EXPECT_EQ(Keys(*items), want);
  for (const auto& it : *items) {
    EXPECT_EQ(it.Value, "v:" + it.Key);
    // Map items carry the member in Key and leave Index empty; items of a plain list do the
    // reverse.
    EXPECT_TRUE(it.Index.empty());
  }
  // Members of per-member lists are stored as ordinary map entries, so this listing returns the
  // same keys in the same order.
  EXPECT_EQ(Keys(*db_->FindMapInListAllKeyToList("n")), want);
}

TEST_F(LevelDBTest, MapListingRefusesUnparsableMember) {
  ASSERT_TRUE(db_->SaveMap("n", "m", "v"));
  // B(n) ‖ 0x02 ‖ a lone length byte.
  ASSERT_TRUE(db_->GetDB()->Put(leveldb::WriteOptions(), std::string("\x00\x01n\x02\x00", 5), "x").ok());
  // A member needs two length bytes and the raw entry has only one. The whole listing fails,
  // although the valid member "m" sorts near it, so a caller never takes a partial list for a full
  // one.
  auto items = db_->FindMapAllToList("n");
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), kErrInvalidKeySize);
}

TEST_F(LevelDBTest, SaveMapMoreIsOneBatchOfBuiltMembers) {
  ASSERT_TRUE(db_->SaveMap("n", "old", "o"));
  // Add set to false removes the member. Additions and removals may be mixed in one call.
  const KVPair pairs[] = {
      {.Add = true, .Key = "a", .Value = "1"},
      {.Add = true, .Key = "b", .Value = "2"},
      {.Add = false, .Key = "old", .Value = ""},
  };
  ASSERT_TRUE(db_->SaveMapMore("n", pairs));
  auto items = db_->FindMapAllToList("n");
  ASSERT_TRUE(items);
  EXPECT_EQ(Keys(*items), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db_->FindMap("n", "b"), Result<std::string>("2"));

  // One bad member refuses the whole batch.
  const KVPair bad[] = {{.Add = true, .Key = "c", .Value = "3"}, {.Add = false, .Key = "", .Value = ""}};
  EXPECT_EQ(db_->SaveMapMore("n", bad).error(), kErrInvalidKeySize);
  // The pair for "c" comes before the bad one and is still not stored, so the complete batch is
  // checked before anything is written.
  EXPECT_EQ(db_->FindMap("n", "c").error(), kErrNotFound);
}

TEST_F(LevelDBTest, Lists) {
  EXPECT_EQ(db_->SaveList("l", "a"), Result<uint64_t>(1));
  // The counter sits at B("l") followed by 0x01 and holds the last position handed out, as eight
  // big-endian bytes. With that byte order, bytewise key order is also numeric order.
  EXPECT_EQ(RawGet(*db_, std::string("\x00\x01l\x01", 4)), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(db_->SaveList("l", "b"), Result<uint64_t>(2));
  auto items = db_->FindList("l");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // Index holds the position in its encoded eight-byte form, not as a decimal string.
  EXPECT_EQ((*items)[0].Index, LeveldbEncodePosition(1));
  EXPECT_EQ((*items)[0].Value, "a");
  EXPECT_EQ((*items)[1].Index, LeveldbEncodePosition(2));
  EXPECT_EQ((*items)[1].Value, "b");
  EXPECT_TRUE((*items)[0].Key.empty());

  // A counter shorter than 8 bytes counts as 0.
  ASSERT_TRUE(db_->GetDB()->Put(leveldb::WriteOptions(), std::string("\x00\x02l2\x01", 5), "\x05").ok());
  // The short counter holds the byte 5, yet the append gets position 1 and not 6.
  EXPECT_EQ(db_->SaveList("l2", "x"), Result<uint64_t>(1));
}

TEST_F(LevelDBTest, MapInList) {
  // Member and counter keys differ only in the type byte after B("n"): 0x02 for the member entry,
  // 0x01 for its counter.
  const std::string member_key("\x00\x01n\x02\x00\x01m", 7);
  const std::string counter_key("\x00\x01n\x01\x00\x01m", 7);
  // An empty value only creates the member.
  EXPECT_EQ(db_->SaveMapInList("n", "m", ""), Result<uint64_t>(0));
  EXPECT_EQ(RawGet(*db_, member_key), "");
  EXPECT_EQ(RawGet(*db_, counter_key), "<absent>");
  // The member keeps its first value; elements start at 1.
  EXPECT_EQ(db_->SaveMapInList("n", "m", "v"), Result<uint64_t>(1));
  EXPECT_EQ(db_->SaveMapInList("n", "m", "w"), Result<uint64_t>(2));
  EXPECT_EQ(RawGet(*db_, member_key), "");
  EXPECT_EQ(RawGet(*db_, counter_key), LeveldbEncodePosition(2));
  // An element key is B(name), 0x03, B(member) and the eight-byte position, here 7 + 8 = 15 bytes.
  EXPECT_EQ(RawGet(*db_, std::string("\x00\x01n\x03\x00\x01m", 7) + LeveldbEncodePosition(1)), "v");

  // For a new member with a value, one call does both: "f" becomes the value of the member entry
  // and also the element at position 1.
  EXPECT_EQ(db_->SaveMapInList("n", "first", "f"), Result<uint64_t>(1));
  EXPECT_EQ(db_->FindMap("n", "first"), Result<std::string>("f"));

  EXPECT_EQ(db_->FindMapInListByIndex("n", "m", 2), Result<std::string>("w"));
  EXPECT_EQ(db_->FindMapInListCount("n", "m"), Result<uint64_t>(2));
  // Counting an unknown member gives 0 without an error, while reading one of its positions
  // reports kErrNotFound.
  EXPECT_EQ(db_->FindMapInListCount("n", "none"), Result<uint64_t>(0));
  auto items = db_->FindMapInListKeyList("n", "m");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].Index, LeveldbEncodePosition(2));
  EXPECT_EQ((*items)[1].Key, "m");
  EXPECT_EQ((*items)[1].Value, "w");
  // "m" comes before "first" because its length, 1, sorts before 5.
  EXPECT_EQ(Keys(*db_->FindMapInListAllKeyToList("n")), (std::vector<std::string>{"m", "first"}));

  ASSERT_TRUE(db_->UpdateMapInListByIndex("n", "m", 1, "v2"));
  EXPECT_EQ(db_->FindMapInListByIndex("n", "m", 1), Result<std::string>("v2"));
  // An update replaces and never creates: both the member and the position have to exist.
  EXPECT_EQ(db_->UpdateMapInListByIndex("n", "m", 9, "x").error(), kErrNotFound);
  EXPECT_EQ(db_->UpdateMapInListByIndex("n", "none", 1, "x").error(), kErrNotFound);
  EXPECT_EQ(db_->FindMapInListByIndex("n", "m", 9).error(), kErrNotFound);
}

TEST_F(LevelDBTest, RemoveMapInListByIndex) {
  ASSERT_TRUE(db_->SaveMapInList("n", "m", "a"));
  ASSERT_TRUE(db_->SaveMapInList("n", "m", "b"));
  EXPECT_TRUE(db_->RemoveMapInListByIndex("n", "m", 7)) << "an absent position of an existing member";
  // The member must exist, but the position need not: only an unknown member is an error.
  EXPECT_EQ(db_->RemoveMapInListByIndex("n", "none", 1).error(), kErrNotFound);
  ASSERT_TRUE(db_->RemoveMapInListByIndex("n", "m", 1));
  EXPECT_EQ(db_->FindMapInListByIndex("n", "m", 1).error(), kErrNotFound);
  // The count comes from the elements present and not from the counter, which still says 2. The
  // next append therefore gets 3, and the removed position 1 is not used again.
  EXPECT_EQ(db_->FindMapInListCount("n", "m"), Result<uint64_t>(1));
  EXPECT_EQ(db_->SaveMapInList("n", "m", "c"), Result<uint64_t>(3)) << "the counter is not changed";
}

TEST_F(LevelDBTest, RemoveMapInListByKey) {
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(db_->SaveMapInList("n", "m", v));
  ASSERT_TRUE(db_->SaveMapInList("n", "keep", "k"));
  ASSERT_TRUE(db_->RemoveMapInListByKey("n", "m"));
  EXPECT_EQ(db_->FindMap("n", "m").error(), kErrNotFound);
  // One call removes the member entry, its elements and its counter. Numbering then restarts at 1,
  // unlike after a removal by index.
  EXPECT_EQ(db_->FindMapInListCount("n", "m"), Result<uint64_t>(0));
  EXPECT_EQ(db_->SaveMapInList("n", "m", "again"), Result<uint64_t>(1)) << "the counter went too";
  EXPECT_EQ(db_->FindMapInListCount("n", "keep"), Result<uint64_t>(1));
}

TEST_F(LevelDBTest, RemoveMapInListByKeyInterval) {
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(db_->SaveMapInList("n", "m", v));
  ASSERT_TRUE(db_->SaveMapInList("n", "keep", "k"));
  // Two elements per pass, and an interval of zero selects the default of one second. Three
  // elements take passes of 2 and 1, each followed by a wait, which gives the two waits checked
  // below.
  ASSERT_TRUE(db_->RemoveMapInListByKeyInterval("n", "m", 2, 0ns));
  EXPECT_EQ(db_->FindMapInListCount("n", "m"), Result<uint64_t>(0));
  EXPECT_EQ(db_->FindMap("n", "m"), Result<std::string>("a")) << "the member entry stays";
  // The counter goes with the elements, although the member entry is kept.
  EXPECT_EQ(RawGet(*db_, *LeveldbMapInListCounterKey("n", "m")), "<absent>");
  EXPECT_EQ(db_->FindMapInListCount("n", "keep"), Result<uint64_t>(1));
  EXPECT_EQ(clock_.waits, (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST_F(LevelDBTest, PacedRemovalPasses) {
  // One paced removal: how many members to store, how many to remove per pass, the interval, and
  // how many members should remain at each wait.
  struct Case {
    int members;
    std::size_t num;
    std::chrono::nanoseconds interval;
    std::vector<uint64_t> left_at_each_wait;
    std::chrono::nanoseconds want_wait;
  };
  // A zero count means 100 and a zero interval means one second. So 250 members shrink to 150, 50
  // and 0, with a wait after each pass that removed something, the last one included. Four members
  // at four per pass give one wait, so a full final pass is not followed by another, and an empty
  // map gives none.
  const Case cases[] = {
      {250, 0, 0ns, {150, 50, 0}, 1s},  // defaults: 100 a pass, 1 s apart
      {5, 2, 3ms, {3, 1, 0}, 3ms},
      {4, 4, 1ms, {0}, 1ms},
      {0, 0, 0ns, {}, 0ns},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string name = "map" + std::to_string(round++);
    for (int i = 0; i < c.members; ++i) ASSERT_TRUE(db_->SaveMap(name, std::to_string(i), "v"));
    // The name extends the one being removed, for example "map0x" beside "map0". Their length
    // bytes differ, so neither built key is a prefix of the other.
    ASSERT_TRUE(db_->SaveMap(name + "x", "m", "v"));
    std::vector<uint64_t> left;
    // The clock is shared by all rounds, so earlier waits must go before this round is counted.
    clock_.waits.clear();
    // Lists the map in the middle of the removal, which shows that each pass is already visible to
    // readers when the wait begins.
    clock_.on_sleep = [&] { left.push_back(db_->FindMapAllToList(name)->size()); };
    ASSERT_TRUE(db_->RemoveMapByDbKey(name, c.num, c.interval));
    EXPECT_EQ(left, c.left_at_each_wait) << name;
    EXPECT_EQ(clock_.waits, std::vector<std::chrono::nanoseconds>(c.left_at_each_wait.size(), c.want_wait)) << name;
    EXPECT_EQ(db_->FindMapAllToList(name + "x")->size(), 1u) << "another name is untouched";
  }
}

TEST_F(LevelDBTest, MapInMap) {
  ASSERT_TRUE(db_->SaveMapInMap("n", "o", "i", "v"));
  // Three B parts with no type byte between them: B("n"), B("o"), B("i"), nine bytes.
  EXPECT_EQ(RawGet(*db_, std::string("\x00\x01n\x00\x01o\x00\x01i", 9)), "v");
  EXPECT_EQ(db_->FindMapInMapByKeyIn("n", "o", "i"), Result<std::string>("v"));
  ASSERT_TRUE(db_->RemoveMapInMapByKeyIn("n", "o", "i"));
  EXPECT_EQ(db_->FindMapInMapByKeyIn("n", "o", "i").error(), kErrNotFound);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->SaveMapInMap("n", "old", std::to_string(i), "v"));
  ASSERT_TRUE(db_->SaveMapInMap("n", "new", "0", "v"));
  // Zero selects the default pass size of 100, so the three entries go in a single pass followed
  // by one wait. "new" has the same length as "old" and still survives, so the range is bound to
  // the whole outer key.
  ASSERT_TRUE(db_->RemoveMapInMapByKeyOutInterval("n", "old", 0, 0ns));
  EXPECT_EQ(db_->FindMapInMapByKeyIn("n", "old", "0").error(), kErrNotFound);
  EXPECT_EQ(db_->FindMapInMapByKeyIn("n", "new", "0"), Result<std::string>("v"));
  EXPECT_EQ(clock_.waits.size(), 1u);
}

// The two-level layout has no type byte, so an outer key of 256 to 1023 bytes
// starts with 0x01, 0x02 or 0x03 and lands in the same name's counter, map or
// list range; the listings of those kinds see such entries.
TEST_F(LevelDBTest, LongOuterKeysOverlapOtherKinds) {
  // The high byte of the outer key's length stands where other kinds have their type byte, so the
  // size alone decides which listing sees the entry.
  struct Case {
    std::size_t outer_size;
    std::function<void(LevelDB&, const std::string& name)> check;
  };
  const Case cases[] = {
      {512,
       [](LevelDB& db, const std::string& name) {
         // After B(name) ‖ 0x02 the bytes 0x00 'o' read as a 111-byte member.
         auto items = db.FindMapAllToList(name);
         ASSERT_TRUE(items);
         ASSERT_EQ(items->size(), 1u);
         // 512 is 0x0200: the 0x02 reads as the map type, and the next bytes 00 6F as the length
         // 111. The 400 remaining 'o' bytes and B("i") follow that member and are not treated as
         // an error.
         EXPECT_EQ((*items)[0].Key, std::string(111, 'o'));
         EXPECT_EQ((*items)[0].Value, "v");
       }},
      {767,
       [](LevelDB& db, const std::string& name) {
         // 0xFF 'o' claims more bytes than the key has.
         EXPECT_EQ(db.FindMapAllToList(name).error(), kErrInvalidKeySize);
       }},
      {768,
       [](LevelDB& db, const std::string& name) {
         auto items = db.FindList(name);
         ASSERT_TRUE(items);
         ASSERT_EQ(items->size(), 1u);
         // 768 is 0x0300. Everything after the 0x03 is returned as Index, here 1 + 768 + 3 = 772
         // bytes instead of the eight of a real position.
         EXPECT_EQ((*items)[0].Index, std::string(1, '\0') + std::string(768, 'o') + std::string("\x00\x01i", 3));
       }},
      {1023,
       [](LevelDB& db, const std::string& name) {
         // 1023 is 0x03FF, the largest size whose high byte is still the list type.
         EXPECT_EQ(db.FindList(name)->size(), 1u);
         EXPECT_EQ(db.FindMapAllToList(name)->size(), 0u);
       }},
      {256,
       [](LevelDB& db, const std::string& name) {
         // Between the list counter and the map members.
         ASSERT_TRUE(db.SaveList(name, "e"));
         ASSERT_TRUE(db.SaveMap(name, "m", "mv"));
         auto all = db.FindPrefixKeyAll(name);
         ASSERT_TRUE(all);
         // 256 is 0x0100. The list counter ends right after its 0x01, so as a prefix of the outer
         // key's entry it sorts first; the map member with 0x02 and the list element with 0x03
         // follow.
         ASSERT_EQ(all->keys.size(), 4u);
         EXPECT_EQ(all->keys[0], *LeveldbListCounterKey(name));
         EXPECT_EQ(all->keys[1], *LeveldbMapInMapKey(name, std::string(256, 'o'), "i"));
         EXPECT_EQ(all->keys[2], *LeveldbMapKey(name, "m"));
         EXPECT_EQ(all->keys[3], *LeveldbListKey(name, 1));
         EXPECT_EQ(db.FindMapAllToList(name)->size(), 1u);
         EXPECT_EQ(db.FindList(name)->size(), 1u);
       }},
      {1024,
       [](LevelDB& db, const std::string& name) {
         // 1024 is 0x0400, whose high byte is above the three type bytes, so neither listing sees
         // the entry.
         EXPECT_EQ(db.FindMapAllToList(name)->size(), 0u);
         EXPECT_EQ(db.FindList(name)->size(), 0u);
       }},
  };
  for (const auto& c : cases) {
    // Each size gets its own name, for example "n512", so that entries from one case cannot appear
    // in another's listings.
    std::string name = "n";
    name += std::to_string(c.outer_size);
    ASSERT_TRUE(db_->SaveMapInMap(name, std::string(c.outer_size, 'o'), "i", "v"));
    // The checks do not say which size they belong to, so the name is added to their failure
    // messages.
    SCOPED_TRACE(name);
    c.check(*db_, name);
  }
}

TEST_F(LevelDBTest, TagsRemovesEverythingUnderName) {
  ASSERT_TRUE(db_->Save("ab", "plain"));
  ASSERT_TRUE(db_->SaveMap("ab", "m", "v"));
  ASSERT_TRUE(db_->SaveList("ab", "v"));
  ASSERT_TRUE(db_->SaveMapInList("ab", "m2", "v"));
  ASSERT_TRUE(db_->SaveMapInMap("ab", "o", "i", "v"));
  // Names that share bytes but not the built prefix.
  ASSERT_TRUE(db_->Save("abc", "keep"));
  ASSERT_TRUE(db_->SaveMap("a", "bm", "keep"));
  // One plain entry, one map member, a list counter with its element, a member entry with its
  // counter and element, and one two-level entry: 1 + 1 + 2 + 3 + 1 = 8.
  ASSERT_EQ(db_->FindPrefixKeyAll("ab")->keys.size(), 8u);

  ASSERT_TRUE(db_->Tags("ab"));
  EXPECT_TRUE(db_->FindPrefixKeyAll("ab")->keys.empty());
  EXPECT_EQ(db_->Find("abc"), Result<std::string>("keep"));
  EXPECT_EQ(db_->FindMap("a", "bm"), Result<std::string>("keep"));
}

TEST_F(LevelDBTest, FindPrefixKeyAll) {
  ASSERT_TRUE(db_->Save("n", "p"));
  ASSERT_TRUE(db_->SaveMap("n", "m", "mv"));
  // 00 01 'o' is the first key beyond those starting with 00 01 'n', so it tests the end of the
  // range exactly.
  ASSERT_TRUE(db_->Save("o", "other"));
  auto all = db_->FindPrefixKeyAll("n");
  ASSERT_TRUE(all);
  // The plain key is the bare prefix B("n") and therefore sorts before the longer map key. Keys
  // and values are parallel: the same index belongs to the same entry.
  EXPECT_EQ(all->keys, (std::vector<std::string>{*LeveldbPlainKey("n"), *LeveldbMapKey("n", "m")}));
  EXPECT_EQ(all->values, (std::vector<std::string>{"p", "mv"}));
}

TEST_F(LevelDBTest, PrefixOfOnlyFFBytesRunsToTheEnd) {
  // B of 65535 0xFF bytes is 65537 0xFF bytes: no end key exists.
  const std::string name(MaxKeySize, '\xff');
  ASSERT_TRUE(db_->Save(name, "p"));
  ASSERT_TRUE(db_->SaveMap(name, "m", "mv"));
  ASSERT_TRUE(db_->Save("a", "before"));
  auto all = db_->FindPrefixKeyAll(name);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->values, (std::vector<std::string>{"p", "mv"}));
}

TEST_F(LevelDBTest, PrintAll) {
  ASSERT_TRUE(db_->Save("a", "v"));
  ASSERT_TRUE(db_->Save("b", ""));
  std::ostringstream out;
  ASSERT_TRUE(db_->PrintAll(out));
  // Bytes are printed in decimal, so the key of "a" is 0 1 97 with its two length bytes. An empty
  // value still prints its brackets.
  EXPECT_EQ(out.str(), "key [0 1 97] value [118]\nkey [0 1 98] value []\n");
}

TEST_F(LevelDBTest, ConcurrentAppendsNeverShareAPosition) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  // Each thread appends only to its own inner vector, so no lock is needed; the results are read
  // after the joins.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto p = (i % 2 == 0) ? db_->SaveList("l", "v") : db_->SaveMapInList("n", "m", "v");
        // Real positions start at 1, so 0 can stand for a failed append without being mistaken for
        // one. Exactly one entry is pushed per turn, which lets the check below tell the two kinds
        // apart by even and odd index.
        got[t].push_back(p ? *p : 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> list_positions;
  std::set<uint64_t> member_positions;
  for (const auto& positions : got) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
      auto& seen = (i % 2 == 0) ? list_positions : member_positions;
      EXPECT_TRUE(seen.insert(positions[i]).second) << "position handed out twice: " << positions[i];
    }
  }
  // 8 threads times 40 turns, half of them for each kind, make 160. Distinct positions that number
  // 160 and run from 1 to 160 leave no gap.
  constexpr uint64_t kPerKind = kThreads * kEach / 2;
  ASSERT_EQ(list_positions.size(), kPerKind);
  EXPECT_EQ(*list_positions.begin(), 1u);
  EXPECT_EQ(*list_positions.rbegin(), kPerKind);
  EXPECT_EQ(*member_positions.rbegin(), kPerKind);
  EXPECT_EQ(db_->FindList("l")->size(), kPerKind);
  EXPECT_EQ(db_->FindMapInListCount("n", "m"), Result<uint64_t>(kPerKind));
}

TEST_F(LevelDBTest, CloseWhileReadingEndsTheReadsWithClosed) {
  ASSERT_TRUE(db_->Save("id", "v"));
  ASSERT_TRUE(db_->SaveList("l", "v"));
  ASSERT_TRUE(db_->SaveMapInList("n", "m", "v"));
  // Every read that runs outside the write lock, each as one call.
  const std::function<Status()> reads[] = {
      [&] { return Drop(db_->Find("id")); },
      [&] { return Drop(db_->FindPrefixKeyAll("id")); },
      [&] { return Drop(db_->FindList("l")); },
      [&] { return Drop(db_->FindMapAllToList("n")); },
      [&] { return Drop(db_->FindMapInListKeyList("n", "m")); },
      [&] { return Drop(db_->FindMapInListCount("n", "m")); },
      [&] {
        std::ostringstream out;
        return db_->PrintAll(out);
      },
  };
  std::atomic<int> running{0};
  std::vector<std::thread> readers;
  // Stays 0 when a read ends with some other error, so the final check tells a clean closed-store
  // result from other failures.
  std::vector<int> ended_closed(std::size(reads), 0);  // one int each: no shared bits
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    readers.emplace_back([&, i] {
      ++running;
      // The loop ends only when a read fails. If reads kept succeeding after the close, the joins
      // below would never return.
      for (;;) {
        auto st = reads[i]();
        if (!st) {
          ended_closed[i] = st.error() == kErrStoreClosed;
          return;
        }
      }
    });
  }
  while (running < static_cast<int>(std::size(reads))) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);  // let the reads overlap the close
  db_->Close();
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < std::size(reads); ++i) EXPECT_TRUE(ended_closed[i]) << i;
}

TEST_F(LevelDBTest, TransactionSeesItsOwnWritesAndCommitsAtOnce) {
  ASSERT_TRUE(db_->Save("a", "old"));
  // Transactions take complete built keys and not ids, so the keys are made here with the same
  // function that defines the plain layout.
  const std::string a = *LeveldbPlainKey("a");
  const std::string b = *LeveldbPlainKey("b");
  {
    auto tx = db_->OpenTransaction();
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->Get(a), Result<std::string>("old"));
    tx->Put(b, "new");
    EXPECT_EQ(tx->Get(b), Result<std::string>("new"));
    tx->Delete(a);
    EXPECT_EQ(tx->Get(a).error(), kErrNotFound);
    // The lookup goes through the store while the transaction is open, so it also shows that reads
    // neither wait for it nor see its pending writes.
    EXPECT_EQ(db_->Find("b").error(), kErrNotFound) << "nothing visible before commit";
    ASSERT_TRUE(tx->Commit());
    // The object outlives its commit, and later calls on it report that it is finished instead of
    // touching the store.
    EXPECT_EQ(tx->Commit().error(), kErrTransactionDone);
    EXPECT_EQ(tx->Get(a).error(), kErrTransactionDone);
  }
  EXPECT_EQ(db_->Find("a").error(), kErrNotFound);
  EXPECT_EQ(db_->Find("b"), Result<std::string>("new"));

  {
    // The inner scope matters: destroying the transaction is what drops its write and releases the
    // lock. If it lived on, the save below would wait for it forever.
    auto tx = db_->OpenTransaction();
    ASSERT_TRUE(tx);
    tx->Put(a, "discarded");
  }  // destroyed uncommitted
  EXPECT_EQ(db_->Find("a").error(), kErrNotFound);
  EXPECT_TRUE(db_->Save("a", "after")) << "the discard released the write lock";
}

TEST_F(LevelDBTest, TransactionHoldsOffOtherWriters) {
  auto tx = db_->OpenTransaction();
  ASSERT_TRUE(tx);
  std::atomic<bool> saved{false};
  // The writer needs its own thread because its save blocks until the transaction ends.
  std::thread writer([&] {
    EXPECT_TRUE(db_->Save("w", "v"));
    saved = true;
  });
  std::this_thread::sleep_for(20ms);
  // The checks between starting and joining the thread are non-fatal on purpose: returning early
  // would destroy a joinable std::thread, which terminates the program. A writer that starts late
  // cannot make this check fail.
  EXPECT_FALSE(saved) << "a write ran inside an open transaction";
  EXPECT_EQ(db_->Find("r").error(), kErrNotFound) << "reads do not wait";
  // Has to come before the join, because the writer cannot finish while the transaction is open.
  tx->Discard();
  writer.join();
  EXPECT_TRUE(saved);
}

// A write that fails at the disk leaves nothing of the operation visible.
TEST(LevelDBFaultTest, FailedWritesLeaveNoPartialState) {
  // The setup runs with working writes, the operation with failing ones, and the check reads the
  // store while the fault is still active.
  struct Case {
    const char* label;
    std::function<void(LevelDB&)> setup;
    std::function<Status(LevelDB&)> op;
    std::function<void(LevelDB&)> check;
  };
  const Case cases[] = {
      {"Save keeps the old value",
       [](LevelDB& db) { ASSERT_TRUE(db.Save("id", "old")); },
       [](LevelDB& db) { return db.Save("id", "new"); },
       [](LevelDB& db) { EXPECT_EQ(db.Find("id"), Result<std::string>("old")); }},
      {"SaveList appends nothing",
       [](LevelDB& db) { ASSERT_TRUE(db.SaveList("l", "a")); },
       [](LevelDB& db) {
         auto p = db.SaveList("l", "b");
         return Drop(p);
       },
       [](LevelDB& db) {
         EXPECT_EQ(db.FindList("l")->size(), 1u);
         // Counter and element are written together: one element and a counter of 1 show that no
         // position was used up by the failed append.
         EXPECT_EQ(RawGet(db, *LeveldbListCounterKey("l")), LeveldbEncodePosition(1));
       }},
      {"SaveMapInList creates no member",
       [](LevelDB&) {},
       [](LevelDB& db) { return Drop(db.SaveMapInList("n", "m", "v")); },
       [](LevelDB& db) {
         EXPECT_EQ(db.FindMap("n", "m").error(), kErrNotFound);
         EXPECT_EQ(RawGet(db, *LeveldbMapInListCounterKey("n", "m")), "<absent>");
         EXPECT_EQ(db.FindMapInListCount("n", "m"), Result<uint64_t>(0));
       }},
      {"RemoveMapInListByKey removes nothing",
       [](LevelDB& db) {
         ASSERT_TRUE(db.SaveMapInList("n", "m", "a"));
         ASSERT_TRUE(db.SaveMapInList("n", "m", "b"));
       },
       [](LevelDB& db) { return db.RemoveMapInListByKey("n", "m"); },
       [](LevelDB& db) {
         EXPECT_EQ(db.FindMap("n", "m"), Result<std::string>("a"));
         EXPECT_EQ(db.FindMapInListCount("n", "m"), Result<uint64_t>(2));
         // Member entry, both elements and counter are all unchanged, so the removal either takes
         // effect as a whole or not at all.
         EXPECT_EQ(RawGet(db, *LeveldbMapInListCounterKey("n", "m")), LeveldbEncodePosition(2));
       }},
      {"SaveMapMore writes no member",
       [](LevelDB& db) { ASSERT_TRUE(db.SaveMap("n", "gone", "g")); },
       [](LevelDB& db) {
         // Mixes an addition with a removal. Afterwards "a" must be missing and "gone" still
         // present, so neither half was applied.
         const KVPair pairs[] = {{.Add = true, .Key = "a", .Value = "1"}, {.Add = false, .Key = "gone", .Value = ""}};
         return db.SaveMapMore("n", pairs);
       },
       [](LevelDB& db) { EXPECT_EQ(Keys(*db.FindMapAllToList("n")), std::vector<std::string>{"gone"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Declared before the store, and so destroyed after it, because the store holds a pointer to
    // this environment.
    FaultEnv env;
    auto db = CreateLevelDB(dir.Sub("store"), LevelDBOptions{.env = &env});
    ASSERT_TRUE(db);
    c.setup(**db);
    // Switched on only now, since opening the store and running the setup have to write.
    env.fail_writes = true;
    auto st = c.op(**db);
    ASSERT_FALSE(st);
    // The text comes from the fault environment, which proves that the operation reached the disk
    // and was not refused earlier by a key or value check.
    EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error();
    c.check(**db);
    (*db)->Close();
  }
}

}  // namespace
}  // namespace utils
