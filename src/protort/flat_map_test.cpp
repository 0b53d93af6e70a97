/*
 * Checks the table mostly by filling it along one of its paths (Append with Settle, single
 * inserts, a merge, a constructor) and comparing the result with a std::map of the expected
 * content. That comparison walks both in order, so a misplaced entry fails as surely as a wrong
 * value. The random test goes further and runs the same operation on both containers, comparing
 * them after each step.
 */
#include "protort/flat_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protort/message.h"

namespace protort {
namespace {

using Texts = FlatMap<std::string, std::string>;

// Keys in table order, printed by the merge test when a case fails.
std::vector<std::string> Keys(const Texts& t) {
  std::vector<std::string> out;
  for (const auto& [k, v] : t) out.push_back(k);
  return out;
}

// The decoders' path: entries in any order, duplicates among them; after
// Settle the table is in byte order of the keys and the last of equal keys
// holds.
TEST(FlatMap, AppendThenSettleSortsAndKeepsTheLastOfEqualKeys) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    std::map<std::string, std::string> want;
  };
  // The length is passed because the literal holds a NUL, at which the plain const char*
  // constructor would stop.
  const std::string ff00("\xff\x00", 2);
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"ascending", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"descending", {{"c", "3"}, {"b", "2"}, {"a", "1"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"duplicate at the end", {{"a", "1"}, {"b", "2"}, {"b", "3"}}, {{"a", "1"}, {"b", "3"}}},
      {"duplicate after others", {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}, {"b", "5"}},
       {{"a", "4"}, {"b", "5"}}},
      {"empty key", {{"x", "1"}, {"", "2"}, {"", "3"}}, {{"", "3"}, {"x", "1"}}},
      {"bytes above 0x7f sort last", {{ff00, "1"}, {"z", "2"}, {nul, "3"}}, {{nul, "3"}, {"z", "2"}, {ff00, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texts t;
    // Each pair is taken by value, so the moves empty a copy and leave the const case intact.
    for (auto [k, v] : c.in) t.Append(std::move(k), std::move(v));
    t.Settle();
    EXPECT_EQ(t, c.want);
    // A decode that merges into a settled table: its entries win.
    Texts more = t;
    // Covers both outcomes of a late key: after a table ending in "c", "b" marks the table
    // unsettled, while after one ending in "b" it overwrites that value in place. The "0" that
    // follows sorts before the letters, so Settle has real work to do.
    more.Append("b", "new");
    more.Append("0", "first");
    more.Settle();
    std::map<std::string, std::string> want = c.want;
    want["b"] = "new";
    want["0"] = "first";
    EXPECT_EQ(more, want);
  }
}

TEST(FlatMap, IntegerAndBoolKeysInTheirOwnOrder) {
  FlatMap<int64_t, int> signed_keys;
  for (int64_t k : {int64_t{5}, int64_t{-1}, INT64_MIN, int64_t{0}, INT64_MAX, int64_t{-1}}) {
    // The value is the entry count before the append. The first -1 already breaks the order, so
    // later entries are simply added, duplicates included: the two -1 entries carry 1 and 5, and
    // Settle keeps 5.
    signed_keys.Append(int64_t{k}, static_cast<int>(signed_keys.size()));
  }
  signed_keys.Settle();
  EXPECT_EQ(signed_keys, (std::map<int64_t, int>{{INT64_MIN, 2}, {-1, 5}, {0, 3}, {5, 0}, {INT64_MAX, 4}}));

  FlatMap<uint32_t, int> unsigned_keys;
  // 4000000000 does not fit a signed 32-bit integer; sorted as one it would turn negative and come
  // first.
  for (uint32_t k : {4000000000U, 1U, 0U}) unsigned_keys.Append(uint32_t{k}, 0);
  unsigned_keys.Settle();
  EXPECT_EQ(unsigned_keys, (std::map<uint32_t, int>{{0, 0}, {1, 0}, {4000000000U, 0}}));

  FlatMap<int32_t, int> int32_keys;
  for (int32_t k : {3, -7, INT32_MIN}) int32_keys.Append(int32_t{k}, 0);
  int32_keys.Settle();
  EXPECT_EQ(int32_keys, (std::map<int32_t, int>{{INT32_MIN, 0}, {-7, 0}, {3, 0}}));

  FlatMap<bool, int> flags;
  flags.Append(true, 1);
  flags.Append(false, 2);
  flags.Append(true, 3);
  flags.Settle();
  EXPECT_EQ(flags, (std::map<bool, int>{{false, 2}, {true, 3}}));
}

// Random operations on the table and on an ordered map hold the same
// content after each step.
TEST(FlatMap, AgreesWithAnOrderedMapOnRandomOperations) {
  // The fixed seed repeats the same sequence on each run, so a reported step number can be
  // reproduced.
  std::mt19937 rng(63);
  Texts t;
  std::map<std::string, std::string> m;
  for (int step = 0; step < 5000; ++step) {
    // Only 40 different keys over 5000 steps, so hits, overwrites and erases of present keys are
    // frequent. The bytes run from 0x61 to 0x88, past 0x7f, where a signed char comparison would
    // order them differently.
    std::string k(1, static_cast<char>('a' + rng() % 40));
    std::string v = std::to_string(step);
    switch (rng() % 7) {
      case 0: t[k] = v; m[k] = v; break;
      case 1: EXPECT_EQ(t.insert({k, v}).second, m.insert({k, v}).second); break;
      case 2: EXPECT_EQ(t.emplace(k, v).second, m.emplace(k, v).second); break;
      case 3: EXPECT_EQ(t.insert_or_assign(k, v).second, m.insert_or_assign(k, v).second); break;
      case 4: EXPECT_EQ(t.erase(k), m.erase(k)); break;
      case 5: {
        auto it = t.find(k);
        auto want = m.find(k);
        // Must be an ASSERT: if only one side found the key, the lines below would dereference or
        // erase an end iterator.
        ASSERT_EQ(it == t.end(), want == m.end());
        if (it != t.end()) {
          EXPECT_EQ(it->second, want->second);
          t.erase(it);
          m.erase(want);
        }
        break;
      }
      case 6: EXPECT_EQ(t.count(k), m.count(k)); EXPECT_EQ(t.contains(k), m.contains(k)); break;
    }
    ASSERT_EQ(t, m) << "step " << step;
    ASSERT_EQ(t.size(), m.size());
    ASSERT_EQ(t.empty(), m.empty());
  }
}

TEST(FlatMap, MergeFromReplacesEqualKeysAndKeepsTheRest) {
  struct Case {
    Texts to;
    Texts from;
    std::map<std::string, std::string> want;
  };
  // In turn: an empty target, an empty source, a source with entries left over after the last
  // common key, and a target with some left over. In the last, "a" comes from the source, "b"
  // takes the source's "y", and "d" is carried over once the source has run out.
  const Case cases[] = {
      {{}, {{"a", "1"}}, {{"a", "1"}}},
      {{{"a", "1"}}, {}, {{"a", "1"}}},
      {{{"a", "1"}, {"c", "3"}}, {{"b", "2"}, {"c", "x"}, {"d", "4"}}, {{"a", "1"}, {"b", "2"}, {"c", "x"}, {"d", "4"}}},
      {{{"b", "1"}, {"d", "2"}}, {{"a", "x"}, {"b", "y"}}, {{"a", "x"}, {"b", "y"}, {"d", "2"}}},
  };
  for (const Case& c : cases) {
    Texts t = c.to;
    t.MergeFrom(c.from);
    EXPECT_EQ(t, c.want) << ::testing::PrintToString(Keys(t));
  }
  Texts self{{"a", "1"}, {"b", "2"}};
  // Merging a table into itself returns at once and must leave it unchanged.
  self.MergeFrom(self);
  EXPECT_EQ(self, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(FlatMap, ConstructionAndLookups) {
  // An initializer list keeps the first of equal keys, as an ordered map's
  // does; a vector of entries handed over at once keeps the last, as the
  // decoders do.
  const Texts listed{{"b", "1"}, {"a", "2"}, {"b", "3"}};
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
  const Texts bulk(std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", "2"}, {"b", "3"}});
  EXPECT_EQ(bulk, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));

  EXPECT_EQ(listed.at("a"), "2");
  EXPECT_THROW((void)listed.at("zz"), std::out_of_range);
  EXPECT_EQ(listed.find("c"), listed.end());
  // "ab" is absent and lies between "a" and "b", so the first key not below it is "b".
  EXPECT_EQ(listed.lower_bound("ab")->first, "b");
  EXPECT_EQ(listed.rbegin()->first, "b");
  EXPECT_FALSE(listed == bulk);
  EXPECT_FALSE(listed == (std::map<std::string, std::string>{{"a", "2"}}));

  // Values that own a record, moved as the table grows.
  FlatMap<std::string, Nested<Texts>> nested;
  // Keys go in from "99" down to "0", so many inserts land ahead of existing entries and move
  // them. Key "0" arrives at i = 99, hence the value "99" below.
  for (int i = 0; i < 100; ++i) nested[std::to_string(99 - i)].Mutable()["k"] = std::to_string(i);
  ASSERT_EQ(nested.size(), 100U);
  EXPECT_EQ(nested.begin()->first, "0");
  EXPECT_EQ(nested.at("0")->at("k"), "99");
  auto copy = nested;
  EXPECT_EQ(copy, nested);
  copy["5"].reset();
  EXPECT_FALSE(copy == nested);
}

}  // namespace
}  // namespace protort
