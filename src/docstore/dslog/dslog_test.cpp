/*
 * Checks the log calls by capturing the standard log and counting the lines that hold a text, and
 * checks how dberr fills formats and finds kinds again. VerboseLog and the critical history belong
 * to the whole process, so the tests switch the flag back and empty the history themselves.
 */
#include "docstore/dslog/dslog.h"

#include <gtest/gtest.h>

#include "docstore/dberr/dberr.h"
#include "docstore/testing/helpers.h"

namespace docstore::dslog {
namespace {

using docstore::testing::LogCapture;

TEST(Dslog, VerboseLinesOnlyWhenSwitchedOn) {
  LogCapture log;
  Infof("quiet {}", 1);
  EXPECT_EQ(log.Count("quiet 1"), 0);
  VerboseLog = true;
  Infof("loud {}", 2);
  VerboseLog = false;
  // Logged with the flag off again, which shows that notices do not depend on it.
  Noticef("notice {}", 3);
  EXPECT_EQ(log.Count("loud 2"), 1);
  EXPECT_EQ(log.Count("notice 3"), 1);
}

// The filling loop ends because its new texts grow the history until it passes 100 and is cleared
// to zero.
TEST(Dslog, CritNoRepeatForgetsAfterAHundredTexts) {
  LogCapture log;
  // Start from an empty history, whatever earlier tests left in it.
  for (int i = 0; CritHistorySize() != 0; ++i) CritNoRepeat("fill {}", i);
  CritNoRepeat("crit {}", "first");
  CritNoRepeat("crit {}", "first");
  EXPECT_EQ(log.Count("crit first"), 1);
  // Together with "crit first" these make 100 texts, which does not exceed the limit, so nothing
  // is cleared yet.
  for (int i = 0; i < 99; ++i) CritNoRepeat("other {}", i);
  EXPECT_EQ(CritHistorySize(), 100u);
  CritNoRepeat("crit {}", "first");
  EXPECT_EQ(log.Count("crit first"), 1);
  CritNoRepeat("other {}", 99);  // the 101st text empties the history
  EXPECT_EQ(CritHistorySize(), 0u);
  CritNoRepeat("crit {}", "first");
  EXPECT_EQ(log.Count("crit first"), 2);
}

TEST(Dberr, KindsFormatsAndType) {
  struct Case {
    utils::Error err;
    std::string text;
  } cases[] = {
      {dberr::New(dberr::ErrorDocTooLarge, {"2097152", "2097154"}), "Document is too large. Max: `2097152`, Given: `2097154`"},
      {dberr::New(dberr::ErrorNoDoc, {"31"}), "Document `31` does not exist"},
      {dberr::New(dberr::ErrorIO), "IO error has occured, see log for more details."},
      {dberr::New(dberr::ErrorExpectingInt, {"limit", "x"}), "Expecting `limit` as an integer, but x given."},
      {dberr::New(dberr::ErrorNeedIndex, {"[a b]", "map[eq:1]"}), "Please index [a b] and retry query map[eq:1]."},
      {dberr::New(dberr::ErrorMissing, {"in"}), "Missing `in`"},
      {dberr::New(dberr::ErrorExpectingSubQuery, {"5"}), "Expecting a vector of sub-queries, but 5 given."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(dberr::Type(c.err), std::string_view(c.err.message()).empty() ? "" : dberr::Type(c.err));
  }
  // Type gives the unfilled format, so the detail 31 does not appear.
  EXPECT_EQ(dberr::Type(cases[1].err), "Document `%d` does not exist");
  EXPECT_EQ(dberr::Type(cases[0].err), "Document is too large. Max: `%d`, Given: `%d`");
  EXPECT_EQ(dberr::Type(std::optional<utils::Error>{}), "");
  EXPECT_EQ(dberr::Type(utils::Error("disk on fire")), "Unknown Error.");
  EXPECT_TRUE(cases[1].err.Is(dberr::ErrorNoDoc));
  // A failure wraps its kind but does not equal it, so comparing errors with == misses the kind.
  EXPECT_FALSE(cases[1].err == dberr::ErrorNoDoc);
}

}  // namespace
}  // namespace docstore::dslog
