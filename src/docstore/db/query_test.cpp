/*
 * Checks query evaluation against a real database opened in a temporary directory, first through a
 * table of cases and then through single tests for what a table can't hold. Each test starts from
 * a new database with one empty collection, so ids and indexes never carry over from one test to
 * the next. A table case creates its indexes, inserts its documents, runs the query text and
 * compares the ids; a lookup is then run a second time through the call that hands back documents,
 * and both must agree. The single tests cover warnings, range bounds, queries built in memory,
 * threads, mismatched index entries, digits and a dropped collection. Results only grow, so a test
 * that reuses an id set for an exact comparison must empty it first.
 */
#include "docstore/db/query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "docstore/db/db.h"
#include "docstore/dberr/dberr.h"
#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::db {
namespace {

using docstore::testing::LogCapture;
using docstore::testing::SmallConfig;

// One query over a fresh collection: the indexes, the documents (JSON),
// the query (JSON), and either the documents it finds (by position) or the
// failure's text and kind.
struct QueryCase {
  // Also becomes the generated test's name, with each character that is not a letter or digit
  // turned into an underscore. Names must stay distinct after that change, since gtest refuses
  // duplicates.
  const char* name;
  // One inner vector is one path: {"x", "y"} is a single index on y inside x, not two indexes.
  std::vector<std::vector<std::string>> indexes;
  std::vector<const char*> docs;
  const char* query;
  // Positions in docs, not ids: ids are known only once the documents are inserted, so the test
  // translates them afterwards.
  std::vector<int> found;
  // When positive, the query finds this many of `found` (a limit picks).
  size_t pick = 0;
  // Null means the query must succeed. When it is set, found and ids still apply, because a failed
  // query may leave ids behind.
  const char* err = nullptr;
  // Compared with dberr::Type of the error, and read only when err is set. It is a view, so the
  // text it points to must outlive the table.
  std::string_view kind = {};
  // Ids that are in the result whether or not a document has them.
  std::vector<int64_t> ids = {};
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of QueryCase;
// without it a failure would print the struct's raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.query; }

// Paths of one segment each, as Index takes them.
const std::vector<std::string> kPathA = {"a"};
const std::vector<std::string> kPathB = {"b"};

// Some rows need working out. In "c of three", document 0 is found by all three sub-queries (odd,
// kept), while documents 1 and 2 are each found by one lookup and by "all" (two, dropped). In
// "range, ends truncated", 3.9 becomes 3 and -4.9 becomes -4, so the walk goes down from 3 and
// misses 4. A limit of 1.9 becomes 1, but 0.5 becomes 0, which is no limit. In "eq 1e+06", the
// number 1000000 has the text 1e+06, so it matches that string and not "1000000".
const QueryCase kQueryCases[] = {
    {"all, empty collection", {}, {}, R"("all")", {}},
    {"all", {}, {R"({"a":1})", R"({"b":2})", R"({})"}, R"("all")", {0, 1, 2}},
    {"id added unchecked", {}, {R"({"a":1})"}, R"("123")", {}, 0, nullptr, {}, {123}},
    {"negative id", {}, {}, R"("-7")", {}, 0, nullptr, {}, {-7}},
    {"id with a plus sign", {}, {}, R"("+12")", {}, 0, nullptr, {}, {12}},
    {"id with two signs", {}, {}, R"("+-12")", {}, 0,
     "Expecting `Single Document ID` as an integer, but +-12 given.", dberr::ErrorExpectingInt.message()},
    {"id with spaces", {}, {}, R"(" 12")", {}, 0,
     "Expecting `Single Document ID` as an integer, but  12 given.", dberr::ErrorExpectingInt.message()},
    {"id not decimal", {}, {}, R"("abc")", {}, 0,
     "Expecting `Single Document ID` as an integer, but abc given.", dberr::ErrorExpectingInt.message()},
    {"id beyond int64", {}, {}, R"("9223372036854775808")", {}, 0,
     "Expecting `Single Document ID` as an integer, but 9223372036854775808 given.",
     dberr::ErrorExpectingInt.message()},

    // Lookups compare texts: 5 and "5" are one value, 6 another.
    {"eq", {kPathA}, {R"({"a":5})", R"({"a":"5"})", R"({"a":6})"}, R"({"eq":5,"in":["a"]})", {0, 1}},
    {"eq by text", {kPathA}, {R"({"a":5})", R"({"a":"5"})", R"({"a":6})"}, R"({"eq":"5","in":["a"]})", {0, 1}},
    {"eq in a list", {kPathA}, {R"({"a":[4,5]})", R"({"a":[6]})"}, R"({"eq":5,"in":["a"]})", {0}},
    {"eq 1e+06", {kPathA}, {R"({"a":1000000})", R"({"a":"1e+06"})", R"({"a":"1000000"})"},
     R"({"eq":1000000,"in":["a"]})", {0, 1}},
    {"eq without index", {}, {R"({"a":5})"}, R"({"eq":5,"in":["a"]})", {}, 0,
     "Please index a and retry query map[eq:5 in:[a]].", dberr::ErrorNeedIndex.message()},
    {"eq without index, two segments", {kPathA}, {}, R"({"eq":5,"in":["a","b"]})", {}, 0,
     "Please index a!b and retry query map[eq:5 in:[a b]].", dberr::ErrorNeedIndex.message()},
    {"eq without in", {kPathA}, {}, R"({"eq":5})", {}, 0, "Missing lookup path `in`", dberr::kUnknownError},
    {"eq, in not a list", {kPathA}, {}, R"({"eq":5,"in":"a"})", {}, 0, "Expecting vector lookup path `in`, but a given",
     dberr::kUnknownError},
    {"eq limit 1", {kPathA}, {R"({"a":5})", R"({"a":"5"})", R"({"a":6})"},
     R"({"eq":5,"in":["a"],"limit":1})", {0, 1}, 1},
    {"eq limit truncated", {kPathA}, {R"({"a":5})", R"({"a":"5"})"}, R"({"eq":5,"in":["a"],"limit":1.9})", {0, 1}, 1},
    {"eq limit 0.5 is none", {kPathA}, {R"({"a":5})", R"({"a":"5"})"}, R"({"eq":5,"in":["a"],"limit":0.5})", {0, 1}},
    {"eq negative limit", {kPathA}, {R"({"a":5})", R"({"a":"5"})", R"({"a":6})"}, R"({"eq":5,"in":["a"],"limit":-1})",
     {0, 1}},
    {"eq limit a text", {kPathA}, {R"({"a":5})"}, R"({"eq":5,"in":["a"],"limit":"one"})", {}, 0,
     "Expecting `limit` as an integer, but one given.", dberr::ErrorExpectingInt.message()},
    {"eq limit a list", {kPathA}, {R"({"a":5})"}, R"({"eq":5,"in":["a"],"limit":[1,2]})", {}, 0,
     "Expecting `limit` as an integer, but [1 2] given.", dberr::ErrorExpectingInt.message()},

    {"has", {kPathA}, {R"({"a":[1,2]})", R"({"a":null})", R"({"b":1})",
     R"({"a":"x"})", R"({"a":[]})", R"({"a":{"k":1}})"},
     R"({"has":["a"]})", {0, 3, 5}},
    {"has limit", {kPathA}, {R"({"a":1})", R"({"a":2})", R"({"a":3})", R"({"a":4})"}, R"({"has":["a"],"limit":2})",
     {0, 1, 2, 3}, 2},
    {"has negative limit", {kPathA}, {R"({"a":1})", R"({"a":2})", R"({"a":3})"}, R"({"has":["a"],"limit":-2})",
     {0, 1, 2}},
    {"has, not a list", {kPathA}, {}, R"({"has":"a"})", {}, 0,
     "Expecting vector path, but a given", dberr::kUnknownError},
    {"has without index", {}, {}, R"({"has":["a"]})", {}, 0, "Please index [a] and retry query map[has:[a]].",
     dberr::ErrorNeedIndex.message()},
    {"has limit a text", {kPathA}, {}, R"({"has":["a"],"limit":"2"})", {}, 0,
     "Expecting `limit` as an integer, but 2 given.", dberr::ErrorExpectingInt.message()},

    {"n", {kPathA, kPathB}, {R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"a":2,"b":2})"},
     R"({"n":[{"eq":1,"in":["a"]},{"eq":2,"in":["b"]}]})", {0}},
    {"n empty", {kPathA}, {R"({"a":1})"}, R"({"n":[]})", {}},
    {"n not a list", {}, {}, R"({"n":5})", {}, 0, "Expecting a vector of sub-queries, but 5 given.",
     dberr::ErrorExpectingSubQuery.message()},
    {"n, failing sub-query", {kPathA}, {R"({"a":1})"}, R"({"n":["all",{"eq":1}]})", {}, 0, "Missing lookup path `in`",
     dberr::kUnknownError},
    {"c of two", {kPathA, kPathB}, {R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"a":2,"b":2})"},
     R"({"c":[{"eq":1,"in":["a"]},{"eq":2,"in":["b"]}]})", {1, 2}},
    {"c of three: odd counts", {kPathA, kPathB}, {R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"a":2,"b":2})"},
     R"({"c":[{"eq":1,"in":["a"]},{"eq":2,"in":["b"]},"all"]})", {0}},
    {"c of one", {kPathA}, {R"({"a":1})", R"({"a":2})"}, R"({"c":[{"eq":1,"in":["a"]}]})", {0}},
    {"c not a list", {}, {}, R"({"c":{"a":1}})", {}, 0, "Expecting a vector of sub-queries, but map[a:1] given.",
     dberr::ErrorExpectingSubQuery.message()},
    {"union", {kPathA}, {R"({"a":1})", R"({"a":2})", R"({"a":3})"}, R"([{"eq":1,"in":["a"]},{"eq":2,"in":["a"]}])",
     {0, 1}},
    {"union keeps what it added before a failure", {kPathA}, {R"({"a":1})"}, R"([{"eq":1,"in":["a"]},"7",{"x":1},"8"])",
     {0}, 0, "Query map[x:1] does not contain any operation (lookup/union/etc)", dberr::kUnknownError, {7}},
    {"first operation key decides", {kPathA}, {R"({"a":1})", R"({"a":2})"}, R"({"eq":1,"in":["a"],"n":[]})", {0}},

    {"range up", {kPathA}, {R"({"a":2})", R"({"a":3})", R"({"a":4})", R"({"a":4.5})", R"({"a":5})", R"({"a":6})"},
     R"({"int-from":3,"int-to":5,"in":["a"]})", {1, 2, 4}},
    {"range down", {kPathA}, {R"({"a":2})", R"({"a":3})", R"({"a":4})", R"({"a":4.5})", R"({"a":5})", R"({"a":6})"},
     R"({"int-from":5,"int to":3,"in":["a"]})", {1, 2, 4}},
    {"range of one value", {kPathA}, {R"({"a":3})", R"({"a":4})"}, R"({"int-from":4,"int-to":4,"in":["a"]})", {1}},
    {"range, int from", {kPathA}, {R"({"a":3})", R"({"a":4})"}, R"({"int from":3,"int-to":3,"in":["a"]})", {0}},
    {"range, ends truncated", {kPathA}, {R"({"a":3})", R"({"a":4})", R"({"a":5})"},
     R"({"int-from":3.9,"int-to":-4.9e0,"in":["a"]})", {0}},
    {"range, int-to before int to", {kPathA}, {R"({"a":3})", R"({"a":4})", R"({"a":5})"},
     R"({"int-from":3,"int-to":4,"int to":5,"in":["a"]})", {0, 1}},
    {"range 1e+06", {kPathA}, {R"({"a":1000000})", R"({"a":999999})"},
     R"({"int-from":1000000,"int-to":1000001,"in":["a"]})",
     {0}},
    {"range, two segments", {{"x", "y"}}, {R"({"x":{"y":7}})", R"({"x":{"y":8}})", R"({"x":7})"},
     R"({"int-from":7,"int-to":7,"in":["x","y"]})", {0}},
    {"range limit", {kPathA}, {R"({"a":3})", R"({"a":4})", R"({"a":5})"},
     R"({"int-from":3,"int-to":5,"in":["a"],"limit":2})",
     {0, 1, 2}, 2},
    {"range negative limit", {kPathA}, {R"({"a":3})", R"({"a":4})", R"({"a":5})"},
     R"({"int-from":3,"int-to":5,"in":["a"],"limit":-1})", {0, 1, 2}},
    {"range limit a text", {kPathA}, {}, R"({"int-from":3,"int-to":5,"in":["a"],"limit":"x"})", {}, 0,
     "Expecting `limit` as an integer, but x given.", dberr::ErrorExpectingInt.message()},
    {"range without int-to", {kPathA}, {}, R"({"int-from":1,"in":["a"]})", {}, 0, "Missing `int-to`",
     dberr::ErrorMissing.message()},
    {"range without in", {kPathA}, {}, R"({"int-from":1,"int-to":2})", {}, 0,
     "Missing path `in`", dberr::kUnknownError},
    {"range, in not a list", {kPathA}, {}, R"({"int-from":1,"int-to":2,"in":"a"})", {}, 0,
     "Expecting vector path `in`, but a given", dberr::kUnknownError},
    {"range, int-from a text", {kPathA}, {}, R"({"int-from":"x","int-to":2,"in":["a"]})", {}, 0,
     "Expecting `int-from` as an integer, but x given.", dberr::ErrorExpectingInt.message()},
    {"range, int to null", {kPathA}, {}, R"({"int-from":1,"int to":null,"in":["a"]})", {}, 0,
     "Expecting `int to` as an integer, but <nil> given.", dberr::ErrorExpectingInt.message()},
    {"range without index", {}, {}, R"({"int-from":3,"int-to":5,"in":["a"]})", {}, 0,
     "Please index [a] and retry query map[in:[a] int-from:3 int-to:5].", dberr::ErrorNeedIndex.message()},
    // Each end at the edge of int64: the walk ends (these three values are
    // one double, 2^63, so the document is found).
    {"range up to INT64_MAX", {kPathA}, {R"({"a":9223372036854775807})", R"({"a":1})"},
     R"({"int-from":9223372036854775805,"int-to":9223372036854775807,"in":["a"]})", {0}},
    {"range down to INT64_MIN", {kPathA}, {R"({"a":-9223372036854775808})"},
     R"({"int-from":-9223372036854775806,"int-to":-9223372036854775808,"in":["a"]})", {0}},
    {"range too wide", {kPathA}, {}, R"({"int-from":1,"int-to":2000000,"in":["a"]})", {}, 0,
     "Query map[in:[a] int-from:1 int-to:2e+06] involves index lookup on more than 1000000 values",
     dberr::ErrorTooManyValues.message()},
    {"range over all of int64", {kPathA}, {},
     R"({"int-from":9223372036854775807,"int-to":-9223372036854775808,"in":["a"]})", {}, 0,
     "Query map[in:[a] int-from:9.223372036854776e+18 int-to:-9.223372036854776e+18] involves index lookup on more "
     "than 1000000 values",
     dberr::ErrorTooManyValues.message()},

    {"no operation", {}, {}, R"({"x":1})", {}, 0, "Query map[x:1] does not contain any operation (lookup/union/etc)",
     dberr::kUnknownError},
    {"a number", {kPathA}, {R"({"a":5})"}, "5", {}},
    {"true", {kPathA}, {R"({"a":true})"}, "true", {}},
    {"null", {}, {R"({"a":1})"}, "null", {}},
};

// Shared by the table-driven test and the single tests, which is why it derives from plain
// ::testing::Test and leaves the parameter to QueryTest.
class QueryBase : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use db_ and col_ without
  // checking them for null.
  void SetUp() override {
    auto db = OpenDB(dir_.Sub("db"), SmallConfig(4, 4, 8192), 3);
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Create("c").has_value());
    col_ = db_->Use("c");
  }
  // Text that does not decode to an object marks the test as failed but still yields an empty
  // Object. EXPECT is used because the ASSERT macros return void and can't be used in a function
  // with a result.
  static Object Doc(std::string_view json) {
    auto r = DecodeObject(json);
    EXPECT_TRUE(r.has_value() && r->has_value()) << json;
    return r && *r ? **r : Object{};
  }
  // Declared first so that it is destroyed last: members go in reverse order, so the collection
  // and the database are released while their directory object still exists.
  utils::testutil::TempDir dir_{"docstore_query"};
  std::unique_ptr<DB> db_;
  std::shared_ptr<Col> col_;
};

// Adds the parameter to the common fixture; the tests that need none use QueryBase directly under
// the name QueryFixture.
class QueryTest : public QueryBase, public ::testing::WithParamInterface<QueryCase> {};

// Runs one row in two passes: EvalQueryText for every kind of query, then EvalLookupDocs for
// objects holding "eq", measured against the first pass.
TEST_P(QueryTest, Evaluates) {
  const QueryCase& c = GetParam();
  // The indexes exist before the first document, so the entries that queries use here come from
  // inserts, not from indexing documents already stored.
  for (const auto& idx : c.indexes) ASSERT_TRUE(col_->Index(idx).has_value());
  std::vector<int64_t> ids;
  for (const char* d : c.docs) {
    auto r = col_->Insert(Doc(d));
    ASSERT_TRUE(r.ok()) << *r.err;
    // Keeps ids[i] the id of docs[i], which the translation of found relies on.
    ids.push_back(r.id);
  }
  IdSet result;
  auto st = EvalQueryText(c.query, *col_, result);
  // The result is not thrown away on failure; it is compared below as well. In the union that
  // fails at {"x":1}, document 0 and id 7 must be there, and id 8 must not, since evaluation
  // stopped before it.
  if (c.err) {
    ASSERT_FALSE(st.has_value()) << c.query;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(dberr::Type(st.error()), c.kind);
  } else {
    ASSERT_TRUE(st.has_value()) << st.error();
  }
  // Starts from the literal ids, then adds those of the documents expected. Being a set, it
  // ignores order and repeats.
  IdSet want(c.ids.begin(), c.ids.end());
  for (int i : c.found) want.insert(ids[static_cast<size_t>(i)]);
  // With a limit, which of the matching documents are picked is left open, so only the number and
  // the membership are checked.
  if (c.pick == 0) {
    EXPECT_EQ(result, want);
  } else {
    EXPECT_EQ(result.size(), c.pick);
    for (int64_t id : result) EXPECT_TRUE(want.contains(id)) << id;
  }

  // A lookup that hands back its documents finds exactly the same ids (the
  // same pick under a limit) and fails alike; each document comes once, as
  // stored.
  auto q = DecodeValue(c.query, true);
  // Every row's query is valid JSON, including those whose evaluation must fail, so a decoding
  // error here means a badly written row.
  ASSERT_TRUE(q.has_value());
  // Looks only at the top level: a list or an "n" object that contains lookups stops here. An
  // object with "eq" and further operations goes on, because "eq" is the first one considered.
  if (!q->object() || !q->object()->contains("eq")) return;
  IdSet handed;
  auto docSt = EvalLookupDocs(*q->object(), *col_, [&](int64_t id, Object&& doc) {
    // insert returns false in second for an id already present, so a document handed over twice
    // fails here.
    EXPECT_TRUE(handed.insert(id).second) << id;
    EXPECT_EQ(doc, col_->Read(id).value());
  });
  // Both passes must succeed or fail together; a failing one must also give the same message and
  // kind.
  ASSERT_EQ(docSt.has_value(), st.has_value());
  if (!docSt) {
    EXPECT_EQ(docSt.error().message(), st.error().message());
    EXPECT_EQ(dberr::Type(docSt.error()), c.kind);
  }
  // Under a limit this asks for the same pick, not just an equally large one. For failing lookups
  // both sets are empty.
  EXPECT_EQ(handed, result);
}

// The generator builds names that gtest accepts: "n, failing sub-query" becomes
// n__failing_sub_query.
INSTANTIATE_TEST_SUITE_P(Cases, QueryTest, ::testing::ValuesIn(kQueryCases), [](const auto& info) {
  std::string n;
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

using QueryFixture = QueryBase;

// The span from 1 to 1002 holds 1002 values, just over the 1000 that draw the warning. The
// document with 1003 lies one past the end and must stay out of the answer.
TEST_F(QueryFixture, WideRangeWarnsOnceAndStillAnswers) {
  ASSERT_TRUE(col_->Index({"a"}).has_value());
  auto one = col_->Insert(Doc(R"({"a":1})"));
  auto last = col_->Insert(Doc(R"({"a":1002})"));
  (void)col_->Insert(Doc(R"({"a":1003})"));
  LogCapture log;
  const char* q = R"({"int-from":1,"int-to":1002,"in":["a"]})";
  // The same query runs twice, yet the warning is counted once; each pass has its own result set
  // so that the second is checked on its own.
  for (int i = 0; i < 2; ++i) {
    IdSet result;
    ASSERT_TRUE(EvalQueryText(q, *col_, result).has_value());
    EXPECT_EQ(result, (IdSet{one.id, last.id}));
  }
  EXPECT_EQ(log.Count("Query map[in:[a] int-from:1 int-to:1002] involves index lookup on more than 1000 values, which "
                      "can be very inefficient"),
            1);
  // 1000 values (a span of 999) draw no warning.
  IdSet result;
  ASSERT_TRUE(EvalQueryText(R"({"int-from":1,"int-to":1000,"in":["a"]})", *col_, result).has_value());
  // The closing bracket ties the match to this query's end, as "int-to" is the last key printed.
  EXPECT_EQ(log.Count("int-to:1000]"), 0);
}

// Opens a second database, since the bound is part of the configuration given to OpenDB and the
// fixture's own is already open.
TEST_F(QueryFixture, RangeBoundIsASetting) {
  auto cfg = SmallConfig(4, 4, 8192);
  cfg.MaxRangeValues = 10;
  auto db = OpenDB(dir_.Sub("db2"), cfg, 2);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Create("c").has_value());
  auto col = (*db)->Use("c");
  ASSERT_TRUE(col->Index({"a"}).has_value());
  auto id = col->Insert(Doc(R"({"a":10})"));
  IdSet result;
  // From 10 down to 1 is exactly ten values, so the bound is inclusive, and it holds for a
  // descending range too.
  ASSERT_TRUE(EvalQueryText(R"({"int-from":10,"int-to":1,"in":["a"]})", *col, result).has_value());
  EXPECT_EQ(result, IdSet{id.id});
  // From 0 to 10 is eleven values, one too many. The set still holds the earlier id, which is
  // harmless as only the error is examined.
  auto st = EvalQueryText(R"({"int-from":0,"int-to":10,"in":["a"]})", *col, result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "Query map[in:[a] int-from:0 int-to:10] involves index lookup on more than 10 values");
}

TEST_F(QueryFixture, QueriesBuiltInMemory) {
  ASSERT_TRUE(col_->Index({"a"}).has_value());
  ASSERT_TRUE(col_->Index({"b"}).has_value());
  auto x = col_->Insert(Doc(R"({"a":"k","b":"c1"})"));
  auto y = col_->Insert(Doc(R"({"a":"k","b":"c2"})"));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Plain integers, exact at the top of int64.
  IdSet result;
  // Three values ending at the largest int64: the walk must stop there without stepping past it.
  // Nothing is found, as both documents hold the text "k" at a.
  Object range{{"int-from", QueryInt(kMax - 2)}, {"int-to", QueryInt(kMax)}, {"in", List{"a"}}};
  ASSERT_TRUE(EvalQuery(Value(range), *col_, result).has_value());
  EXPECT_TRUE(result.empty());
  // A negative limit built in memory means no limit, just as in JSON text, so both documents come
  // back.
  Object limited{{"eq", "k"}, {"in", List{"a"}}, {"limit", QueryInt(-5)}};
  ASSERT_TRUE(EvalQuery(Value(limited), *col_, result).has_value());
  EXPECT_EQ(result, (IdSet{x.id, y.id}));

  // Intersect called directly, as the tables find a key-value pair.
  result.clear();
  // Both documents have "k" at a, but only y has "c2" at b, so the intersection is y alone.
  List both{Value(Object{{"eq", "k"}, {"in", List{"a"}}}), Value(Object{{"eq", "c2"}, {"in", List{"b"}}})};
  {
    // Intersect takes no lock itself, so the schema lock is taken here. The scope must end before
    // the next EvalQueryText, which locks the same mutex again; a thread may not lock a
    // std::shared_mutex it already holds.
    std::shared_lock schema(db_->schemaLock());
    ASSERT_TRUE(Intersect(Value(both), *col_, result).has_value());
  }
  EXPECT_EQ(result, IdSet{y.id});

  // A text that is no JSON fails in the decoder.
  EXPECT_FALSE(EvalQueryText("{\"eq\":", *col_, result).has_value());
}

// Enough documents to show that answers are gathered from the whole collection: values 0 to 9
// repeat, thirty documents for each.
TEST_F(QueryFixture, ManyDocumentsAcrossPartitions) {
  ASSERT_TRUE(col_->Index({"n"}).has_value());
  IdSet all;
  for (int i = 0; i < 300; ++i) {
    // Doubled braces are fmt's escape for the JSON object's own braces; i = 3 gives
    // {"n":3,"odd":true}.
    auto r = col_->Insert(Doc(fmt::format(R"({{"n":{},"odd":{}}})", i % 10, i % 2 ? "true" : "false")));
    ASSERT_TRUE(r.ok());
    all.insert(r.id);
  }
  IdSet result;
  ASSERT_TRUE(EvalQueryText(R"("all")", *col_, result).has_value());
  EXPECT_EQ(result, all);
  result.clear();
  ASSERT_TRUE(EvalQueryText(R"({"has":["n"]})", *col_, result).has_value());
  EXPECT_EQ(result, all);
  result.clear();
  ASSERT_TRUE(EvalQueryText(R"({"has":["n"],"limit":7})", *col_, result).has_value());
  // The limit counts over the whole collection, so the total is 7 and not 7 from each partition.
  EXPECT_EQ(result.size(), 7u);
  result.clear();
  ASSERT_TRUE(EvalQueryText(R"({"int-from":9,"int-to":0,"in":["n"]})", *col_, result).has_value());
  EXPECT_EQ(result, all);
  result.clear();
  ASSERT_TRUE(EvalQueryText(R"({"eq":3,"in":["n"]})", *col_, result).has_value());
  // 300 documents over ten values leave 30 with n equal to 3.
  EXPECT_EQ(result.size(), 30u);
}

// Queries beside writers and schema changes: every call finishes (the index
// lock is never held while a document is read) and the answers come out
// exact once the writers are done.
TEST_F(QueryFixture, QueriesBesideWritersAndSchemaChanges) {
  ASSERT_TRUE(col_->Index({"k"}).has_value());
  constexpr int kWriters = 3, kOps = 60;
  std::atomic<int> failures{0};
  // Tells the query threads to go on; cleared only after the writers have been joined.
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  // One vector per writer, all created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<int64_t>> kept(kWriters);
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        auto r = col_->Insert(Object{{"k", i % 5}, {"t", t}});
        if (!r.ok()) ++failures;
        // Deletes every fourth document, so a writer keeps 45 of its 60. The others move to the
        // next k, which makes their index entries change while queries run.
        if (i % 4 == 0) {
          if (!col_->Delete(r.id)) ++failures;
        } else {
          Object moved{{"k", (i + 1) % 5}, {"t", t}};
          if (!col_->Update(r.id, &moved)) ++failures;
          kept[static_cast<size_t>(t)].push_back(r.id);
        }
      }
    });
  }
  const char* queries[] = {R"({"eq":1,"in":["k"]})", R"({"has":["k"]})", R"({"int-from":4,"int-to":0,"in":["k"]})",
                           R"("all")", R"({"n":[{"has":["k"]},{"eq":2,"in":["k"]}]})",
                           R"({"c":[{"has":["k"]},"all"]})"};
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&, q] {
      // Runs at least five times even if the writers finish first. As the two threads start one
      // query apart, one covers the first five and the other the last five, so all six are run.
      for (int i = 0; writing.load() || i < 5; ++i) {
        IdSet result;
        if (!EvalQueryText(queries[(i + q) % std::size(queries)], *col_, result)) ++failures;
      }
    });
  }
  // Index and unindex take the schema lock exclusively; a query of that
  // path meanwhile finds it or fails for want of it, nothing else.
  threads.emplace_back([&] {
    // No other thread touches the index on t, so the outcome is certain in spite of the traffic:
    // found after Index, refused with ErrorNeedIndex after Unindex.
    for (int i = 0; i < 5; ++i) {
      if (!col_->Index({"t"})) ++failures;
      IdSet result;
      if (!EvalQueryText(R"({"has":["t"]})", *col_, result)) ++failures;
      if (!col_->Unindex({"t"})) ++failures;
      auto st = EvalQueryText(R"({"has":["t"]})", *col_, result);
      if (st || dberr::Type(st.error()) != dberr::ErrorNeedIndex.message()) ++failures;
    }
  });
  // The writers are the first kWriters threads and must be joined before the flag is cleared.
  // Joining the query threads first would never return, because they loop while it is set.
  for (int t = 0; t < kWriters; ++t) threads[static_cast<size_t>(t)].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);

  // The ids that were inserted and not deleted, gathered once no thread is running any more.
  IdSet live;
  for (const auto& ids : kept) live.insert(ids.begin(), ids.end());
  IdSet result;
  ASSERT_TRUE(EvalQueryText(R"({"has":["k"]})", *col_, result).has_value());
  EXPECT_EQ(result, live);
  result.clear();
  ASSERT_TRUE(EvalQueryText(R"({"int-from":0,"int-to":4,"in":["k"]})", *col_, result).has_value());
  EXPECT_EQ(result, live);
  // Kept documents were moved from k = i % 5 to (i + 1) % 5 for i % 4 != 0.
  size_t ones = 0;
  // Counts the kept documents that ended at k = 1, which are those with i a multiple of 5 but not
  // of 4. Of the 12 multiples of 5 below 60, three (0, 20, 40) were deleted, leaving 9 for each
  // writer and 27 in all.
  for (int i = 0; i < kOps; ++i) ones += (i % 4 != 0 && (i + 1) % 5 == 1);
  result.clear();
  ASSERT_TRUE(EvalQueryText(R"({"eq":1,"in":["k"]})", *col_, result).has_value());
  EXPECT_EQ(result.size(), ones * kWriters);
}

// Index entries that do not match their document (as a colliding key would
// make, or a document gone): a lookup reads the documents and passes them
// over; a range reads none and takes them.
TEST_F(QueryFixture, LookupChecksDocumentsRangeDoesNot) {
  ASSERT_TRUE(col_->Index({"a"}).has_value());
  auto five = col_->Insert(Doc(R"({"a":5})"));
  auto six = col_->Insert(Doc(R"({"a":6})"));
  constexpr int64_t kGone = 999;
  // The key is computed as the index does for the value 5, and the table is taken from the
  // partition that key belongs to. Entries put there directly are therefore met by a query for 5,
  // though no document stands behind them.
  int64_t key = IndexKey(Value(5));
  data::HashTable* ht = col_->indexTable(PartOf(key, col_->numParts()), "a");
  ASSERT_TRUE(ht->Put(key, six.id).has_value());
  ASSERT_TRUE(ht->Put(key, kGone).has_value());
  IdSet result;
  ASSERT_TRUE(EvalQueryText(R"({"eq":5,"in":["a"]})", *col_, result).has_value());
  // The document with 6 and the missing one are dropped after reading, and neither makes the
  // lookup fail.
  EXPECT_EQ(result, IdSet{five.id});
  result.clear();
  ASSERT_TRUE(EvalQueryText(R"({"int-from":5,"int-to":5,"in":["a"]})", *col_, result).has_value());
  EXPECT_EQ(result, (IdSet{five.id, six.id, kGone}));

  // Handing back documents: the same ones passed over, a repeated entry
  // handed once.
  ASSERT_TRUE(ht->Put(key, five.id).has_value());
  // A vector and not a set, so that an id handed over twice would show. The index now holds the id
  // of five twice under this key.
  std::vector<int64_t> handed;
  Object q{{"eq", 5}, {"in", List{"a"}}};
  ASSERT_TRUE(EvalLookupDocs(q, *col_, [&](int64_t id, Object&&) { handed.push_back(id); }).has_value());
  EXPECT_EQ(handed, std::vector<int64_t>{five.id});
  // A limit of one takes the first candidate only, matching or not.
  q.insert_or_assign("limit", QueryInt(1));
  handed.clear();
  result.clear();
  ASSERT_TRUE(EvalQuery(Value(q), *col_, result).has_value());
  ASSERT_TRUE(EvalLookupDocs(q, *col_, [&](int64_t id, Object&&) { handed.push_back(id); }).has_value());
  // Whether the first candidate is a matching one is left open, so the answer may be five or
  // nothing; the two calls must agree on it.
  EXPECT_EQ(IdSet(handed.begin(), handed.end()), result);
  EXPECT_LE(handed.size(), 1u);
  // Not a lookup.
  auto st = EvalLookupDocs(Object{{"has", List{"a"}}}, *col_, [](int64_t, Object&&) {});
  // "has" is a valid operation for EvalQuery, but EvalLookupDocs accepts only "eq" and answers as
  // if the object held no operation.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Query map[has:[a]] does not contain any operation (lookup/union/etc)");
}

// The documents handed back keep their numbers' digits, so 64-bit values
// read back whole.
TEST_F(QueryFixture, LookupDocsKeepDigits) {
  ASSERT_TRUE(col_->Index({"a"}).has_value());
  // The first number is 2^64 - 1, above int64, and a double would round it to 2^64. In 1.50 the
  // final zero is what a plain double would lose.
  auto r = col_->InsertBytes(R"({"a":"x","n":18446744073709551615,"f":1.50})");
  ASSERT_TRUE(r.ok());
  std::vector<Object> docs;
  Object q{{"eq", "x"}, {"in", List{"a"}}};
  // The callback receives an rvalue reference, so it may move the document out and keep it past
  // the call.
  ASSERT_TRUE(EvalLookupDocs(q, *col_, [&](int64_t, Object&& doc) { docs.push_back(std::move(doc)); }).has_value());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].at("n").number()->digits, "18446744073709551615");
  EXPECT_EQ(docs[0].at("f").number()->digits, "1.50");
}

// The fixture's shared pointer keeps the collection object alive after Drop, so queries on it must
// report kErrClosed.
TEST_F(QueryFixture, ClosedCollectionFails) {
  ASSERT_TRUE(col_->Index({"a"}).has_value());
  ASSERT_TRUE(db_->Drop("c").has_value());
  IdSet result;
  // "5" is included because a single id is otherwise added without looking for its document; it
  // must fail too.
  for (const char* q : {R"("all")", R"({"eq":1,"in":["a"]})", R"("5")"}) {
    auto st = EvalQueryText(q, *col_, result);
    ASSERT_FALSE(st.has_value()) << q;
    EXPECT_TRUE(st.error().Is(kErrClosed)) << q;
  }
  auto st = EvalLookupDocs(Object{{"eq", 1}, {"in", List{"a"}}}, *col_, [](int64_t, Object&&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrClosed));
  // The set was shared by all the failed queries and is still empty, so the closed collection was
  // noticed before any id was added, even the literal 5.
  EXPECT_TRUE(result.empty());
}

}  // namespace
}  // namespace docstore::db
