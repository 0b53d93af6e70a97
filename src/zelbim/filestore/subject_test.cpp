/*
 * Pins the subject rules of the store with tables: which subjects are valid, which contain a
 * wildcard, and which a filter matches. Wildcards count only where they fill a whole token.
 */
#include "zelbim/filestore/store.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbim::filestore {
namespace {

TEST(Subjects, IsValidSubject) {
  struct Case {
    std::string subject;
    bool runes;
    bool want;
  };
  // With `runes` set, a NUL byte, malformed UTF-8 and U+FFFD are refused as well; without it they
  // pass. The NUL cases give their length, since a string built from the bare literal would end at
  // the NUL.
  const Case cases[] = {
      {"", false, false},
      {"log.data", false, true},
      {"a..b", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"a.>", false, true},
      {"a.>.b", false, false},
      {"a.*.b", false, true},
      {"a. .b", false, false},
      {"a.\t", false, false},
      {"a b", false, false},
      {"a\vb", false, true},  // vertical tab is allowed
      {"a.\v", false, true},
      {std::string("a\0b", 3), false, true},
      {std::string("a\0b", 3), true, false},
      {"caf\xc3\xa9", true, true},
      {"bad\xc3", true, false},
      {"bad\xff.x", true, false},
      {"rep\xef\xbf\xbd", true, false},  // U+FFFD itself
      {"rep\xef\xbf\xbd", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidSubject(c.subject, c.runes), c.want) << c.subject << " " << c.runes;
}

TEST(Subjects, WholeTokenWildcards) {
  const std::pair<const char*, bool> has[] = {
      {"*", true}, {">", true}, {"a.*", true}, {"a.>", true}, {"*.a", true}, {"a.*.b", true},
      {"a*", false}, {"a.*b", false}, {">b", false}, {"a.b", false}, {"", false},
  };
  for (auto [s, want] : has) EXPECT_EQ(subjectHasWildcard(s), want) << s;

  struct Case {
    const char* subject;
    const char* filter;
    bool want;
  };
  // An empty filter matches any subject here. A filter without wildcards must equal the whole
  // subject, so "foo.ba" does not match "foo.bar", and "foo.>" needs at least one token after
  // "foo".
  const Case match[] = {
      {"foo.bar", "foo.*", true},   {"foo.bar.baz", "foo.*", false}, {"foo.bar.baz", "foo.>", true},
      {"foo", "foo.>", false},      {"foo", "*", true},              {"foo.bar", "*.bar", true},
      {"foo.bar", "foo.bar", true}, {"foo.bar", "foo.ba", false},    {"foo.bar", ">", true},
      {"foo.bar", "", true},        {"foo.bar", "*.*.*", false},
  };
  for (const auto& c : match) EXPECT_EQ(subjectMatchesFilter(c.subject, c.filter), c.want) << c.subject << " " << c.filter;
}

}  // namespace
}  // namespace zelbim::filestore
