/*
 * Checks the cutting and the matching with tables of inputs and expected results, then carries one
 * literal through several fragments by hand. The views are copied into owned strings first, so
 * expected lists can be written and compared as plain text. The tables include edge cases such as
 * a wildcard character inside a longer token, an empty fragment and a mismatch that returns the
 * whole list.
 */
#include "zelbim/filestore/stree/parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbim::filestore::stree {
namespace {

std::vector<std::string> Strings(const Parts& p) { return {p.begin(), p.end()}; }

TEST(GenParts, Table) {
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"foo.bar", {"foo.bar"}},
      {"foo.*", {"foo.", "*"}},
      {"foo.*.bar", {"foo.", "*", "bar"}},
      {"foo.bar.*", {"foo.bar.", "*"}},
      {"*.foo", {"*", "foo"}},
      {"foo.>", {"foo.", ">"}},
      {"foo.*.>", {"foo.", "*", ">"}},
      {"*", {"*"}},
      {">", {">"}},
      {"*.*", {"*", "*"}},
      {"foo*", {"foo*"}},
      {"foo.*bar", {"foo.*bar"}},
      {"foo.*.", {"foo.", "*", ""}},
      {"*x", {"*x"}},
      {"foo.>x", {"foo.>x"}},
      {"a.>.b", {">", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Strings(GenParts(c.filter)), c.want) << c.filter;
}

TEST(GenParts, PartsReferToTheFilter) {
  const std::string filter = "foo.*.bar";
  // Addresses are compared because a part pointing into a copy of the filter could still have the
  // right text.
  for (auto p : GenParts(filter)) {
    EXPECT_GE(p.data(), filter.data());
    EXPECT_LE(p.data() + p.size(), filter.data() + filter.size());
  }
}

TEST(MatchParts, Table) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string frag;
    std::vector<std::string> want;
    bool matched;
  };
  // In "foo.x" the token may go on, so "*" stays in the list; in "bar." the separator ends the
  // token and no part is left for it, which is a mismatch.
  const Case cases[] = {
      {{"foo.", "*"}, "foo.bar", {}, true},
      {{"foo.", "*"}, "foo.bar.baz", {"foo.", "*"}, false},
      {{"foo.", "*"}, "fo", {"o.", "*"}, true},
      {{"foo.", "*"}, "foo.", {"*"}, true},
      {{"foo.", "*", "bar"}, "foo.x", {"*", "bar"}, true},
      {{"*", "bar"}, "foo.", {"bar"}, true},
      {{"foo.", ">"}, "foo.bar.baz", {}, true},
      {{"foo.", ">"}, "foo.", {">"}, true},
      {{"foo"}, "foo.bar", {"foo"}, false},
      {{"foo.bar"}, "foo.baz", {"foo.bar"}, false},
      {{"*"}, "bar.", {"*"}, false},
      {{"a", "*"}, "", {"a", "*"}, true},
  };
  for (const auto& c : cases) {
    auto [rest, matched] = MatchParts(c.parts, c.frag);
    EXPECT_EQ(Strings(rest), c.want) << c.frag;
    EXPECT_EQ(matched, c.matched) << c.frag;
  }
}

TEST(MatchParts, LiteralSpansFragmentsWithoutTouchingCallersList) {
  const std::vector<std::string_view> parts{"foo.bar"};
  auto [r1, m1] = MatchParts(parts, "fo");
  ASSERT_TRUE(m1);
  EXPECT_EQ(Strings(r1), std::vector<std::string>{"o.bar"});
  EXPECT_EQ(parts[0], "foo.bar");
  // The remainder of one call is the input of the next, as in a descent through the tree.
  auto [r2, m2] = MatchParts(r1, "o.b");
  ASSERT_TRUE(m2);
  EXPECT_EQ(Strings(r2), std::vector<std::string>{"ar"});
  auto [r3, m3] = MatchParts(r2, "ar");
  EXPECT_TRUE(m3);
  EXPECT_TRUE(r3.empty());
}

}  // namespace
}  // namespace zelbim::filestore::stree
