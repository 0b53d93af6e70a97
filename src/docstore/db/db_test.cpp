/*
 * Drives the database through real directories and checks both what calls return and what lies on
 * disk. A test opens a database in its own temporary directory, takes collections from it with
 * Use, and compares documents, index entries, file modes and error messages. Several tests close
 * and reopen the same directory, or kill a forked child in the middle of a scrub, to see what the
 * next opening makes of it. A database has to be destroyed before its directory is opened again,
 * which is why some tests put the first one in an inner scope. Record sizes and paddings are
 * checked byte for byte, so a change of the record format shows up here.
 */
#include "docstore/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "docstore/dberr/dberr.h"
#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::db {
namespace {

namespace fs = std::filesystem;
using docstore::testing::LogCapture;
using docstore::testing::SmallConfig;

// The temporary directory belongs to the fixture, so repeated Open calls within one test see the
// same database, while another test starts from an empty one.
class DBTest : public ::testing::Test {
 protected:
  std::unique_ptr<DB> Open(int64_t parts = 2) {
    // The config is the same at each call, so a reopening differs from the first opening in the
    // number of partitions at most.
    auto db = OpenDB(dir_.Sub("db"), SmallConfig(4, 4, 8192), parts);
    EXPECT_TRUE(db.has_value()) << db.error();
    // Null after a failure that was already recorded, so a caller that dereferences the result
    // without a check crashes there instead of going on with a half-opened database.
    return db ? std::move(*db) : nullptr;
  }
  std::string P(const std::string& rel) const { return dir_.Sub("db/" + rel); }
  static mode_t Mode(const std::string& path) {
    // Zeroed first, so a path that can't be read gives mode 0 and fails the comparison with 0600
    // or 0700 rather than comparing garbage.
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Document ids under the index key of text in index idxName.
  static std::vector<int64_t> Indexed(Col& col, const std::string& idxName, const Value& v) {
    int64_t key = IndexKey(v);
    // An index entry lies in the partition of its key, not in that of the document it points to,
    // so the lookup has to go through PartOf(key).
    data::HashTable* ht = col.indexTable(PartOf(key, col.numParts()), idxName);
    // An index that doesn't exist gives an empty list, just like a key without entries. A test
    // that must tell the two apart asks indexTable or AllIndexes instead. The limit 0 is passed
    // where several ids may come back.
    return ht ? ht->Get(key, 0) : std::vector<int64_t>{};
  }
  static Object Doc(std::string_view json) {
    // Two levels can be empty: the outer one when the text doesn't parse or isn't an object, the
    // inner one when it is the JSON null. Both count as a failure here and give an empty object.
    auto r = DecodeObject(json);
    EXPECT_TRUE(r.has_value() && r->has_value()) << json;
    return r && *r ? **r : Object{};
  }
  utils::testutil::TempDir dir_{"docstore"};
};

// Uses the default of two partitions, so files numbered 0 and 1 must exist and number 2 must not.
// The path {"a", "b"} becomes the single directory name "a!b".
TEST_F(DBTest, LayoutOfACollectionAndItsIndex) {
  auto db = Open();
  ASSERT_TRUE(db->Create("notes").has_value());
  for (const char* f : {"notes/dat_0", "notes/dat_1", "notes/id_0", "notes/id_1"}) {
    EXPECT_TRUE(fs::is_regular_file(P(f))) << f;
    EXPECT_EQ(Mode(P(f)), 0600u) << f;
  }
  EXPECT_EQ(Mode(P("")), 0700u);
  EXPECT_EQ(Mode(P("notes")), 0700u);
  auto notes = db->Use("notes");
  ASSERT_TRUE(notes);
  ASSERT_TRUE(notes->Index({"a", "b"}).has_value());
  EXPECT_EQ(Mode(P("notes/a!b")), 0700u);
  EXPECT_TRUE(fs::is_regular_file(P("notes/a!b/0")));
  EXPECT_TRUE(fs::is_regular_file(P("notes/a!b/1")));
  EXPECT_FALSE(fs::exists(P("notes/a!b/2")));
  EXPECT_EQ(notes->AllIndexes(), (std::vector<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_EQ(notes->Index({"a", "b"}).error().message(), "Path [a b] is already indexed");

  auto again = db->Create("notes");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Collection notes already exists");
  // Compares the shared pointers: a refused Create must leave the open collection object in place,
  // since others may hold it.
  EXPECT_EQ(db->Use("notes"), notes);  // unchanged
  EXPECT_EQ(db->Use("other"), nullptr);
  EXPECT_FALSE(db->ColExists("other"));
  EXPECT_TRUE(db->ColExists("notes"));
  EXPECT_EQ(db->AllCols(), std::vector<std::string>{"notes"});
}

TEST_F(DBTest, NamesThatAreNotOneDirectoryAreRefused) {
  auto db = Open();
  // The NUL case needs the explicit length 3; built from the literal alone, the string would end
  // after "a" and be a valid name.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a!b", std::string("a\0b", 3), "scrub-x-1", "/abs"}) {
    auto st = db->Create(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().Is(kErrBadName)) << bad;
  }
  EXPECT_TRUE(db->AllCols().empty());
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  // Covers the empty path as well as a bad segment in first and in last place, so a check of the
  // joined name or of one segment alone would not be enough.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{}, {""}, {"a", "."}, {"a/b"}, {"..", "x"}}) {
    auto st = c->Index(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kErrBadName));
  }
  EXPECT_TRUE(c->AllIndexes().empty());
  EXPECT_TRUE(db->Rename("c", "..").error().Is(kErrBadName));
  EXPECT_TRUE(db->ColExists("c"));
}

// The partition of an id depends on the number of partitions: id 8 belongs to partition 2 of 3 but
// to partition 0 of 2. Opened with another number, existing documents would be looked for in the
// wrong files, hence the refusal.
TEST_F(DBTest, NumberOfPartitionsIsKept) {
  {
    auto db = Open(3);
    ASSERT_TRUE(db->Create("c").has_value());
    ASSERT_TRUE(db->Use("c")->Index({"k"}).has_value());
    ASSERT_TRUE(db->Use("c")->Insert(Doc(R"({"k":"v"})")).ok());
  }
  auto other = OpenDB(dir_.Sub("db"), SmallConfig(4, 4, 8192), 2);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(kErrNumParts));
  EXPECT_FALSE(OpenDB(dir_.Sub("db2"), SmallConfig(), 0).has_value());
  // Reopened: the collection and its index come back from the directories.
  auto db = Open(3);
  auto c = db->Use("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AllIndexes(), (std::vector<std::vector<std::string>>{{"k"}}));
  EXPECT_EQ(c->Count(), 1);
  EXPECT_EQ(Indexed(*c, "k", Value("v")).size(), 1u);
}

// The five documents cover a number, its text, a list, an explicit null and a missing member. The
// index is created after them, so this checks the building pass and not just upkeep on insert.
TEST_F(DBTest, IndexEntriesOfValuesListsAndNulls) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  std::vector<int64_t> ids;
  for (const char* js : {R"({"a": 5})", R"({"a": "5"})", R"({"a": [1, 2]})", R"({"a": null})", R"({"b": 1})"}) {
    auto r = c->Insert(Doc(js));
    ASSERT_TRUE(r.ok());
    ids.push_back(r.id);
  }
  // Built afterwards from the documents, and kept by later inserts.
  ASSERT_TRUE(c->Index({"a"}).has_value());
  // 5 and "5" have the same text and so the same key. Both ids are sorted before comparing because
  // their order within the table is not part of the expectation.
  auto five = Indexed(*c, "a", Value("5"));
  std::sort(five.begin(), five.end());
  std::vector<int64_t> want{ids[0], ids[1]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(five, want);
  EXPECT_EQ(Indexed(*c, "a", Value(1)), std::vector<int64_t>{ids[2]});
  EXPECT_EQ(Indexed(*c, "a", Value(2)), std::vector<int64_t>{ids[2]});
  // Neither the null nor the missing member may leave an entry, whether looked up as null or by
  // the text that ValueText gives for null.
  EXPECT_TRUE(Indexed(*c, "a", Value(nullptr)).empty());
  EXPECT_TRUE(Indexed(*c, "a", Value("<nil>")).empty());
  size_t entries = 0;
  for (int64_t p = 0; p < 2; ++p) entries += c->indexTable(p, "a")->GetPartitionIds(0, 1).size();
  // One entry for 5, one for "5" and two for the elements of [1, 2]; the null and the missing
  // member add none.
  EXPECT_EQ(entries, 4u);

  // A number and a text of it meet; an object at the path end is indexed by
  // its message form.
  auto big = c->Insert(Doc(R"({"a": 1000000, "o": {"x": [1, "y"]}})"));
  EXPECT_EQ(Indexed(*c, "a", Value(1e6)), std::vector<int64_t>{big.id});
  EXPECT_EQ(Indexed(*c, "a", Value("1e+06")), std::vector<int64_t>{big.id});
  ASSERT_TRUE(c->Index({"o"}).has_value());
  EXPECT_EQ(Indexed(*c, "o", Value("map[x:[1 y]]")), std::vector<int64_t>{big.id});
}

TEST_F(DBTest, DocumentsReadBackAsStored) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  auto r = c->Insert(Doc(R"({"n": 7, "s": "x", "l": [1.5, true]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_GE(r.id, 0);
  auto doc = c->Read(r.id);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->at("n").number()->value, 7.0);
  EXPECT_EQ(*Encode(*doc), R"({"l":[1.5,true],"n":7,"s":"x"})");
  // The encoded text has 30 bytes and its room is twice that, so reading the raw bytes gives the
  // text and 30 spaces. Spaces after a JSON value don't disturb the decoder.
  EXPECT_EQ(*c->ReadByte(r.id), std::string(R"({"l":[1.5,true],"n":7,"s":"x"})") + std::string(30, ' '));

  std::string raw = R"({ "z":1, "a" : 2.50 })";
  auto rb = c->InsertBytes(raw);
  ASSERT_TRUE(rb.ok());
  // Bytes are kept as given, with their spacing, member order and the "2.50"; the room is again
  // twice the length.
  EXPECT_EQ(*c->ReadByte(rb.id), raw + std::string(raw.size(), ' '));
  EXPECT_EQ(c->Read(rb.id)->at("a").number()->value, 2.5);
  auto bad = c->InsertBytes("[1]");
  EXPECT_FALSE(bad.ok());
  // The id 0 tells this refusal apart from the one below, where an id had been drawn before the
  // document turned out too large.
  EXPECT_EQ(bad.id, 0);

  // Too large: the failure comes with the id drawn.
  auto huge = c->InsertBytes("\"" + std::string(1100000, 'x') + "\"");
  EXPECT_FALSE(huge.ok());
  Object big{{"x", std::string(1100000, 'x')}};
  auto tooLarge = c->Insert(big);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(dberr::Type(tooLarge.err), dberr::ErrorDocTooLarge.message());
  EXPECT_NE(tooLarge.id, 0);
  EXPECT_EQ(dberr::Type(c->Read(tooLarge.id).error()), dberr::ErrorNoDoc.message());
}

TEST_F(DBTest, UpdatesMoveIndexEntries) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  ASSERT_TRUE(c->Index({"a"}).has_value());
  auto r = c->Insert(Doc(R"({"a": 1})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Indexed(*c, "a", Value(1)), std::vector<int64_t>{r.id});
  // The first document takes 7 bytes and has room for 14; this one encodes to 44 bytes, so it
  // can't stay where it is. The id must remain the same although the record moves.
  Object two = Doc(R"({"a": 2, "pad": "make it move out of its room"})");
  ASSERT_TRUE(c->Update(r.id, &two).has_value());
  EXPECT_TRUE(Indexed(*c, "a", Value(1)).empty());
  EXPECT_EQ(Indexed(*c, "a", Value(2)), std::vector<int64_t>{r.id});
  EXPECT_EQ(c->Read(r.id)->at("pad"), Value("make it move out of its room"));

  auto nil = c->Update(r.id, nullptr);
  EXPECT_EQ(nil.error().message(), "Updating " + std::to_string(r.id) + ": input doc may not be nil");
  EXPECT_EQ(c->UpdateBytes(r.id, "null").error().message(),
            "Updating " + std::to_string(r.id) + ": input doc may not be nil");
  EXPECT_FALSE(c->UpdateBytes(r.id, "{").has_value());

  ASSERT_TRUE(c->UpdateBytes(r.id, R"({"a":3})").has_value());
  // In place: the rest of the moved record's room is spaces.
  EXPECT_EQ(*c->ReadByte(r.id), R"({"a":3})" + std::string(2 * Encode(two)->size() - 7, ' '));
  EXPECT_EQ(Indexed(*c, "a", Value(3)), std::vector<int64_t>{r.id});
  EXPECT_TRUE(Indexed(*c, "a", Value(2)).empty());

  ASSERT_TRUE(c->UpdateFunc(r.id, [](const Object& old) -> utils::Result<Object> {
                 Object o = old;
                 o["a"] = Value(old.at("a").number()->value + 1);
                 return o;
               }).has_value());
  EXPECT_EQ(Indexed(*c, "a", Value(4)), std::vector<int64_t>{r.id});
  EXPECT_TRUE(Indexed(*c, "a", Value(3)).empty());
  // An error from the callback comes back unchanged, without the "Updating <id>" prefix of the nil
  // case.
  EXPECT_EQ(c->UpdateFunc(r.id, [](const Object&) -> utils::Result<Object> { return utils::Fail("no"); })
                .error()
                .message(),
            "no");
  ASSERT_TRUE(c->UpdateBytesFunc(r.id, [](std::string_view old) -> utils::Result<std::string> {
                 // The callback gets the stored bytes including their padding, so just the 7 bytes
                 // of the document itself are compared.
                 EXPECT_EQ(old.substr(0, 7), R"({"a":4})");
                 return std::string(R"({"a":"five"})");
               }).has_value());
  EXPECT_EQ(Indexed(*c, "a", Value("five")), std::vector<int64_t>{r.id});
  EXPECT_TRUE(Indexed(*c, "a", Value(4)).empty());
  EXPECT_FALSE(c->UpdateBytesFunc(r.id, [](std::string_view) -> utils::Result<std::string> {
                  return std::string("[]");
                }).has_value());
  // The callback's result was a list and was refused; the old entry must still be there, so the
  // check has to come before any unindexing.
  EXPECT_EQ(Indexed(*c, "a", Value("five")), std::vector<int64_t>{r.id});

  // A stored null is replaced without unindexing, with the notice.
  auto n = c->InsertBytes("null");
  ASSERT_TRUE(n.ok());
  LogCapture log;
  ASSERT_TRUE(c->UpdateBytes(n.id, R"({"a":9})").has_value());
  // The log capture starts after the insert, so the count covers the notice of this one update.
  EXPECT_EQ(log.Count("Will not attempt to unindex document " + std::to_string(n.id) + " during update"), 1);
  EXPECT_EQ(Indexed(*c, "a", Value(9)), std::vector<int64_t>{n.id});
}

TEST_F(DBTest, DeletesAndCounts) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  ASSERT_TRUE(c->Index({"k"}).has_value());
  std::set<int64_t> live;
  std::vector<int64_t> ids;
  for (int i = 0; i < 50; ++i) {
    auto r = c->Insert(Object{{"k", i % 5}});
    ASSERT_TRUE(r.ok());
    ids.push_back(r.id);
    live.insert(r.id);
  }
  // Deletes i = 0, 3, ..., 48, which is 17 of the 50 documents, and leaves 33. The count, the list
  // of ids, the index and both walks are then held against the same set.
  for (int i = 0; i < 50; i += 3) {
    ASSERT_TRUE(c->Delete(ids[i]).has_value());
    live.erase(ids[i]);
  }
  EXPECT_EQ(c->Count(), static_cast<int64_t>(live.size()));
  auto all = c->GetAllDocIds();
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()), live);
  EXPECT_EQ(all.size(), live.size());
  size_t indexed = 0;
  for (int k = 0; k < 5; ++k) indexed += Indexed(*c, "k", Value(k)).size();
  EXPECT_EQ(indexed, live.size());
  auto missing = c->Delete(ids[0]);
  EXPECT_EQ(missing.error().message(), "Document `" + std::to_string(ids[0]) + "` does not exist");
  EXPECT_EQ(dberr::Type(missing.error()), dberr::ErrorNoDoc.message());

  std::set<int64_t> walked;
  c->ForEachDoc([&](int64_t id, std::string_view doc) {
    EXPECT_EQ(doc.front(), '{');
    walked.insert(id);
    return true;
  });
  EXPECT_EQ(walked, live);
  std::set<int64_t> paged;
  for (int64_t page = 0; page < 3; ++page) {
    // Pages 0 to 2 of 3 together must visit each live document once. The callback returns false at
    // an id seen before, which ends that page's walk, so duplicates tend to show up as missing
    // ids.
    c->ForEachDocInPage(page, 3, [&](int64_t id, std::string_view) { return paged.insert(id).second; });
  }
  EXPECT_EQ(paged, live);
  int calls = 0;
  // The comma expression counts the call and returns false, which must stop the walk after the
  // first document.
  c->ForEachDoc([&](int64_t, std::string_view) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  EXPECT_GE(c->ApproxDocCount(), 0);
}

TEST_F(DBTest, RenameTruncateDropAndClosedRecords) {
  auto db = Open();
  ASSERT_TRUE(db->Create("a").has_value());
  ASSERT_TRUE(db->Create("b").has_value());
  auto a = db->Use("a");
  ASSERT_TRUE(a->Index({"k"}).has_value());
  auto id = a->Insert(Object{{"k", 1}}).id;
  ASSERT_TRUE(db->Use("b")->Insert(Object{{"k", 2}}).ok());

  // Both refused renames are followed by counts, because a rename that failed must leave the
  // source and the existing target as they were.
  EXPECT_EQ(db->Rename("a", "b").error().message(), "Collection b already exists");
  EXPECT_EQ(db->Rename("x", "y").error().message(), "Collection x does not exist");
  EXPECT_EQ(a->Count(), 1);
  EXPECT_EQ(db->Use("b")->Count(), 1);

  ASSERT_TRUE(db->Rename("a", "c").has_value());
  EXPECT_FALSE(db->ColExists("a"));
  EXPECT_FALSE(fs::exists(P("a")));
  EXPECT_EQ(a->Read(id).error(), kErrClosed);  // the old record is closed
  // Rename closes the old collection object and opens a new one under the new name, so holders
  // have to fetch it again with Use.
  auto c = db->Use("c");
  EXPECT_EQ(c->Read(id)->at("k"), Value(1));
  EXPECT_EQ(Indexed(*c, "k", Value(1)), std::vector<int64_t>{id});

  ASSERT_TRUE(db->Truncate("c").has_value());
  // Unlike Rename, Truncate works on the object already held: the same pointer now sees no
  // documents, while the index definition stays with its entries gone.
  EXPECT_EQ(c->Count(), 0);
  EXPECT_EQ(c->AllIndexes().size(), 1u);
  EXPECT_TRUE(Indexed(*c, "k", Value(1)).empty());
  EXPECT_EQ(db->Truncate("zz").error().message(), "Collection zz does not exist");

  ASSERT_TRUE(db->Drop("c").has_value());
  EXPECT_FALSE(fs::exists(P("c")));
  EXPECT_EQ(db->Drop("c").error().message(), "Collection c does not exist");
  EXPECT_FALSE(c->Insert(Object{{"k", 1}}).ok());

  auto forced = db->ForceUse("d");
  ASSERT_TRUE(forced.has_value());
  // Compares pointers: the second call must find the existing collection and not create or reopen
  // one.
  EXPECT_EQ(*db->ForceUse("d"), *forced);
  LogCapture log;
  auto failed = db->ForceUse("a/b");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(kErrBadName));
  EXPECT_EQ(log.Count("ForceUse: failed to create collection - "), 1);

  ASSERT_TRUE(db->Close().has_value());
  // After Close the name is still found, but the closed collection reports 0 documents although
  // one was stored in it.
  EXPECT_EQ(db->Use("b")->Count(), 0);
}

TEST_F(DBTest, IndexFailingPartWayIsNotKept) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  // A regular file takes the name the index directory needs, so creating the index fails after its
  // name was accepted.
  utils::testutil::WriteAll(P("c/x"), "not a directory");
  EXPECT_FALSE(c->Index({"x"}).has_value());
  EXPECT_TRUE(c->AllIndexes().empty());
  EXPECT_TRUE(c->Insert(Doc(R"({"x": 1})")).ok());
  EXPECT_EQ(c->Count(), 1);
  // The next opening finds no index either.
  ASSERT_TRUE(db->Close().has_value());
  // The first database must be gone before the directory is opened again below; Close alone leaves
  // the DB object alive.
  db.reset();
  EXPECT_TRUE(Open()->Use("c")->AllIndexes().empty());
}

TEST_F(DBTest, UnindexRemovesTheDirectory) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  EXPECT_EQ(c->Unindex({"a", "b"}).error().message(), "Path [a b] is not indexed");
  ASSERT_TRUE(c->Index({"a", "b"}).has_value());
  ASSERT_TRUE(c->Insert(Doc(R"({"a": {"b": 1}})")).ok());
  ASSERT_TRUE(c->Unindex({"a", "b"}).has_value());
  EXPECT_FALSE(fs::exists(P("c/a!b")));
  EXPECT_TRUE(c->AllIndexes().empty());
  // Asks for the table itself, since Indexed would return an empty list in either case.
  EXPECT_EQ(c->indexTable(0, "a!b"), nullptr);
  // Writes go on without the index.
  ASSERT_TRUE(c->Insert(Doc(R"({"a": {"b": 2}})")).ok());
  EXPECT_EQ(c->Count(), 2);
}

// Builds up all the waste a scrub has to remove: 10 deleted records, the old rooms of 30 documents
// that moved, and one record that doesn't decode. The rebuilt files must hold the 30 live
// documents and nothing else.
TEST_F(DBTest, ScrubKeepsDocumentsUnderTheirIdsAndShrinks) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  auto c = db->Use("c");
  ASSERT_TRUE(c->Index({"k"}).has_value());
  std::map<int64_t, std::string> want;
  std::vector<int64_t> ids;
  for (int i = 0; i < 40; ++i) {
    auto r = c->Insert(Object{{"k", i}});
    ids.push_back(r.id);
  }
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 0) {
      ASSERT_TRUE(c->Delete(ids[i]).has_value());
    } else {
      Object moved{{"k", i}, {"grown", std::string(40, 'g')}};  // leaves its room
      ASSERT_TRUE(c->Update(ids[i], &moved).has_value());
      want[ids[i]] = *Encode(moved);
    }
  }
  // One record no longer decodes: left out.
  auto bad = c->InsertBytes(R"({"k": 100})");
  {
    // The second argument is the number of partitions that Open uses by default; with another
    // number the record would be looked for in the wrong partition.
    data::Partition& p = c->part(PartOf(bad.id, 2));
    int64_t phys = p.lookup->Get(bad.id, 1)[0];
    // A record has 11 bytes ahead of its body, so this overwrites the opening brace. The id lookup
    // still finds the record, but its text is no longer JSON.
    p.col->file->buf()[phys + 11] = '!';
  }
  int64_t usedBefore = 0;
  for (int64_t i = 0; i < 2; ++i) usedBefore += c->part(i).col->file->Used;

  ASSERT_TRUE(db->Scrub("c").has_value());
  EXPECT_EQ(db->Scrub("zz").error().message(), "Collection zz does not exist");
  auto s = db->Use("c");
  // The test still holds the old object in c, so its address can't have been reused and different
  // pointers do mean a new collection object.
  ASSERT_NE(s, c);
  EXPECT_EQ(s->Count(), static_cast<int64_t>(want.size()));
  int64_t usedAfter = 0, live = 0;
  for (int64_t i = 0; i < 2; ++i) usedAfter += s->part(i).col->file->Used;
  // A rebuilt record takes 11 bytes plus twice its text. For k = 1 the text is 58 bytes long, so
  // the record takes 11 + 116 = 127. The sum must match exactly, which leaves no space for gaps.
  for (const auto& [id, json] : want) live += 11 + 2 * static_cast<int64_t>(json.size());
  EXPECT_EQ(usedAfter, live);
  EXPECT_LT(usedAfter, usedBefore);
  for (const auto& [id, json] : want) {
    EXPECT_EQ(*Encode(*s->Read(id)), json);
    EXPECT_EQ(Indexed(*s, "k", s->Read(id)->at("k")), std::vector<int64_t>{id});
  }
  EXPECT_FALSE(s->Read(bad.id).has_value());
  for (const auto& e : fs::directory_iterator(P(""))) {
    EXPECT_FALSE(e.path().filename().string().starts_with("scrub-")) << e.path();
  }
}

// A kill between the scrub's renames: the next opening brings the
// collection back, from the old directory or from the rebuilt one.
TEST_F(DBTest, ScrubKilledBetweenRenamesIsFinishedAtOpen) {
  for (const char* step : {"aside", "swapped"}) {
    // Both rounds run in the same database directory, so each step gets a collection name of its
    // own.
    std::string name = std::string("c_") + step;
    {
      auto db = Open();
      ASSERT_TRUE(db->Create(name).has_value());
      auto c = db->Use(name);
      ASSERT_TRUE(c->Index({"k"}).has_value());
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->Insert(Object{{"k", i}}).ok());
      ASSERT_TRUE(c->Delete(c->GetAllDocIds()[0]).has_value());
    }
    // The database of the block above is already destroyed here, so the child opens the directory
    // by itself and no mapping or lock of the parent is carried over.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = OpenDB(dir_.Sub("db"), SmallConfig(4, 4, 8192), 2);
      // _exit ends the child without exit handlers and without returning into the test framework,
      // where it would go on as a second test run on the same directory. Codes 3 and 4 mean that
      // the opening failed or that the scrub ended without the kill.
      if (!db) ::_exit(3);
      (*db)->scrubHook = [&](std::string_view at) {
        if (at == step) ::kill(::getpid(), SIGKILL);
      };
      (void)(*db)->Scrub(name);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Holds when the kill happened. A step name that the scrub never reports lets the child exit
    // with 4 and fails here, instead of passing without having tested anything.
    ASSERT_TRUE(WIFSIGNALED(status)) << step;
    auto db = Open();
    auto c = db->Use(name);
    ASSERT_TRUE(c) << step;
    // Ten inserted and one deleted. Both the old and the rebuilt directory hold these nine, so the
    // result is the same whichever one the opening brings back.
    EXPECT_EQ(c->Count(), 9) << step;
    for (int64_t id : c->GetAllDocIds()) {
      auto doc = c->Read(id);
      ASSERT_TRUE(doc.has_value());
      EXPECT_EQ(Indexed(*c, "k", doc->at("k")), std::vector<int64_t>{id});
    }
    for (const auto& e : fs::directory_iterator(P(""))) {
      EXPECT_FALSE(e.path().filename().string().starts_with("scrub-")) << e.path();
    }
  }
}

TEST_F(DBTest, DumpCopiesTheDirectoryOwnerOnly) {
  auto db = Open();
  ASSERT_TRUE(db->Create("c").has_value());
  ASSERT_TRUE(db->Use("c")->Index({"k"}).has_value());
  auto id = db->Use("c")->Insert(Object{{"k", "v"}}).id;
  LogCapture log;
  std::string dest = dir_.Sub("copy");
  ASSERT_TRUE(db->Dump(dest).has_value());
  EXPECT_EQ(log.Count("Dump: created directory " + dest + "/c/k"), 1);
  // The logged size is that of the whole file and not of the one small document in it.
  EXPECT_EQ(log.Count("Dump: copied file " + dest + "/c/dat_0, size is 8192"), 1);
  EXPECT_EQ(Mode(dest + "/c/dat_0"), 0600u);
  EXPECT_EQ(Mode(dest + "/c/k"), 0700u);
  {
    auto copy = OpenDB(dest, SmallConfig(4, 4, 8192), 2);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ((*copy)->Use("c")->Read(id)->at("k"), Value("v"));
  }

  // Into a directory already holding one of the files: refused at it, what
  // came before stays.
  std::string dest2 = dir_.Sub("copy2");
  // An existing directory is accepted; the conflict is the file id_0 inside it. That both dat
  // files were copied and id_1 was not shows the order in which the dump goes through the
  // collection.
  fs::create_directories(dest2 + "/c");
  utils::testutil::WriteAll(dest2 + "/c/id_0", "x");
  auto st = db->Dump(dest2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Destination file " + dest2 + "/c/id_0 already exists");
  EXPECT_TRUE(fs::exists(dest2 + "/c/dat_0"));
  EXPECT_TRUE(fs::exists(dest2 + "/c/dat_1"));
  EXPECT_FALSE(fs::exists(dest2 + "/c/id_1"));
}

}  // namespace
}  // namespace docstore::db
