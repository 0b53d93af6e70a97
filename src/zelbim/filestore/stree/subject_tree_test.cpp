/*
 * Drives SubjectTree<int> through its public calls and checks two things: the shape of the nodes,
 * read from the Dump text, and the stored contents, read through Walk, Find and Match. The small
 * tests pin exact dumps, so a change in how nodes split, grow, shrink or order their children
 * shows up there. The large test compares contents with a std::map through many inserts and
 * deletes. Each test builds its own tree, so nothing carries over between them.
 */
#include "zelbim/filestore/stree/subject_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zelbim::filestore::stree {
namespace {

using Tree = SubjectTree<int>;

// Returning true keeps the iteration going to the end. The subjects are copied into strings, so
// the result does not depend on how long the views handed to the callback stay valid.
std::vector<std::string> Walk(Tree& t, bool ordered) {
  std::vector<std::string> out;
  auto cb = [&](std::string_view s, int&) {
    out.emplace_back(s);
    return true;
  };
  if (ordered)
    t.IterOrdered(cb);
  else
    t.IterFast(cb);
  return out;
}

std::string Dump(const Tree& t) {
  std::ostringstream os;
  t.Dump(os);
  return os.str();
}

TEST(SubjectTree, SplitAndOrders) {
  Tree t;
  t.Insert("foo", 1);
  t.Insert("foo.bar", 2);
  // The first subject is a prefix of the second, so the shared "foo" moves into the node. What is
  // left of each subject becomes a leaf suffix: ".bar" for one and the empty text for the other.
  EXPECT_EQ(Dump(t),
            "--  NODE4 Prefix: \"foo\"\n"
            "  |__  LEAF: Suffix: \".bar\" Value: 2\n"
            "  |__  LEAF: Suffix: \"\" Value: 1\n"
            "\n");
  EXPECT_EQ(Walk(t, true), (std::vector<std::string>{"foo", "foo.bar"}));
  // Fast order is the order of the children in the dump above, not the sorted one.
  EXPECT_EQ(Walk(t, false), (std::vector<std::string>{"foo.bar", "foo"}));

  ASSERT_TRUE(t.Delete("foo.bar").has_value());
  // A node with a single child left folds into it: prefix "foo" plus suffix "" gives one leaf
  // "foo".
  EXPECT_EQ(Dump(t), "--  LEAF: Suffix: \"foo\" Value: 1\n\n");
  ASSERT_EQ(t.Delete("foo"), 1);
  EXPECT_EQ(Dump(t), "EMPTY\n\n");
  EXPECT_EQ(t.Size(), 0);
}

TEST(SubjectTree, InsertReplaceAndRefuse) {
  Tree t;
  // The pair holds the previous value and whether one was replaced. A new subject gives no value
  // and false.
  EXPECT_EQ(t.Insert("a.b", 1), std::make_pair(std::optional<int>{}, false));
  auto [old, replaced] = t.Insert("a.b", 5);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(old, 1);
  EXPECT_EQ(t.Size(), 1);
  EXPECT_EQ(*t.Find("a.b"), 5);

  // Byte 127 makes a subject unacceptable. The refusal returns the same pair as a new subject
  // does, so only the unchanged size and the failed Find tell the two apart.
  const std::string bad = std::string("a.") + static_cast<char>(127);
  EXPECT_EQ(t.Insert(bad, 9), std::make_pair(std::optional<int>{}, false));
  EXPECT_EQ(t.Size(), 1);
  EXPECT_EQ(t.Find(bad), nullptr);

  *t.Find("a.b") = 42;
  // Find points at the stored value itself, so the write through the pointer is seen by the next
  // Find.
  EXPECT_EQ(*t.Find("a.b"), 42);
  EXPECT_FALSE(t.Delete("").has_value());
}

TEST(SubjectTree, SubjectsEndingInsidePrefixAreNotFound) {
  Tree t;
  t.Insert("foo.bar", 1);
  t.Insert("foo.baz", 2);
  EXPECT_NE(Dump(t).find("Prefix: \"foo.ba\""), std::string::npos);
  // With the node prefix "foo.ba", these end inside the prefix, end exactly at it, pass it but
  // meet no child for 'x', and run on past the leaf for "foo.bar".
  for (const char* s : {"foo", "foo.ba", "foo.bax", "foo.bar.x"}) {
    EXPECT_EQ(t.Find(s), nullptr) << s;
    EXPECT_FALSE(t.Delete(s).has_value()) << s;
  }
  EXPECT_EQ(t.Size(), 2);
}

TEST(SubjectTree, Node4GrowsToNode10AndBack) {
  Tree t;
  for (int i = 0; i < 5; ++i) t.Insert("s." + std::string(1, static_cast<char>('a' + i)), i);
  // A fifth child no longer fits a node of four. The 24 characters are exactly the first dump line
  // with its newline.
  EXPECT_EQ(Dump(t).substr(0, 24), "--  NODE10 Prefix: \"s.\"\n");
  t.Delete("s.b");
  const std::string d = Dump(t);
  // Back at four children the node shrinks. The leaves are expected in storage order, which is
  // neither sorted nor the order of insertion.
  EXPECT_EQ(d,
            "--  NODE4 Prefix: \"s.\"\n"
            "  |__  LEAF: Suffix: \"e\" Value: 4\n"
            "  |__  LEAF: Suffix: \"a\" Value: 0\n"
            "  |__  LEAF: Suffix: \"c\" Value: 2\n"
            "  |__  LEAF: Suffix: \"d\" Value: 3\n"
            "\n");
}

TEST(SubjectTree, EveryKindAgainstAModel) {
  // 300 one-byte-different children force node48 and node256, and deleting
  // them walks every shrink on the way back down.
  Tree t;
  std::map<std::string, int> model;
  std::mt19937 rng(3);
  std::vector<std::string> subjects;
  for (int i = 1; i < 256; ++i) {
    // Insert refuses byte 127, and '.' would give "x..", which has an empty token. The 253 bytes
    // left give two subjects each, one of which continues below the byte.
    if (i == 127 || i == '.') continue;
    subjects.push_back("x." + std::string(1, static_cast<char>(i)));
    subjects.push_back("x." + std::string(1, static_cast<char>(i)) + ".tail");
  }
  subjects.push_back("x");
  subjects.push_back("y.z");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    t.Insert(subjects[i], static_cast<int>(i));
    model[subjects[i]] = static_cast<int>(i);
  }
  EXPECT_NE(Dump(t).find("NODE256"), std::string::npos);
  EXPECT_EQ(t.Size(), static_cast<std::int64_t>(model.size()));
  std::vector<std::string> want;
  for (auto& [k, v] : model) want.push_back(k);
  // std::string compares its bytes as unsigned, so the ordered walk must put bytes from 128 up
  // after the ASCII ones to agree with the map.
  EXPECT_EQ(Walk(t, true), want);
  auto fast = Walk(t, false);
  std::sort(fast.begin(), fast.end());
  EXPECT_EQ(fast, want);

  // The generator has a fixed seed, so a failing order can be repeated with the same standard
  // library.
  std::shuffle(subjects.begin(), subjects.end(), rng);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    auto v = t.Delete(subjects[i]);
    ASSERT_TRUE(v.has_value()) << subjects[i];
    EXPECT_EQ(*v, model[subjects[i]]);
    model.erase(subjects[i]);
    // The full comparison visits every remaining subject, so it runs only on every 37th delete.
    if (i % 37 == 0) {
      for (auto& [k, val] : model) ASSERT_NE(t.Find(k), nullptr) << k;
      std::vector<std::string> w;
      for (auto& [k, val] : model) w.push_back(k);
      ASSERT_EQ(Walk(t, true), w);
    }
  }
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(Dump(t), "EMPTY\n\n");
}

TEST(SubjectTree, MatchTable) {
  Tree t;
  for (const char* s : {"foo", "foo.bar", "foo.baz", "foo.bar.baz"}) t.Insert(s, 0);
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  // "*" stands for exactly one token and ">" for one or more, which is why "foo.>" leaves out
  // "foo". In "f*" the star is not a whole token and so is an ordinary character.
  const Case cases[] = {
      {"foo.*", {"foo.bar", "foo.baz"}},
      {"foo.>", {"foo.bar", "foo.baz", "foo.bar.baz"}},
      {"*", {"foo"}},
      {">", {"foo", "foo.bar", "foo.baz", "foo.bar.baz"}},
      {"*.bar", {"foo.bar"}},
      {"*.*", {"foo.bar", "foo.baz"}},
      {"foo.*.baz", {"foo.bar.baz"}},
      {"foo.*.*", {"foo.bar.baz"}},
      {"foo.bar", {"foo.bar"}},
      {"foo.ba", {}},
      {"f*", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    t.Match(c.filter, [&](std::string_view s, int&) { got.emplace_back(s); });
    // Sorting both sides leaves the match order open, while a subject reported twice would still
    // fail the comparison.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.filter;
  }
}

TEST(SubjectTree, IterStopsAtFalse) {
  Tree t;
  for (const char* s : {"a", "b", "c"}) t.Insert(s, 0);
  int calls = 0;
  t.IterOrdered([&](std::string_view, int&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zelbim::filestore::stree
