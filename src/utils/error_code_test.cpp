/*
 * Tests the ERROR record's JSON text and the registry of codes, including the log line and the
 * error that a repeat produces. The registry belongs to the process and its entries are never
 * removed, so a code registered here stays taken for later tests; each test that adds codes
 * therefore uses numbers of its own. Tests that provoke repeats in this process first redirect the
 * shared logger into a capture, which puts the earlier sink back when it goes out of scope.
 */
#include "utils/error_code.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/json_log.h"
#include "utils/log_capture.h"

namespace utils {
namespace {

// Byte vectors from json_log_vectors.py, so a source-encoding slip shows.
constexpr const char* kSuccessText = "\xE6\x88\x90\xE5\x8A\x9F";
// A hex escape runs on for as long as hex digits follow, so plain text may come straight after one
// only if it starts with another character, as the dashes do here.
constexpr const char* kRemoteText =
    "\xE7\xB3\xBB\xE7\xBB\x9F\xE9\x94\x99\xE8\xAF\xAF--\xE8\xBF\x9C\xE7\xA8\x8B\xE8\x8A\x82\xE7\x82\xB9";
constexpr const char* kSelfText =
    "\xE7\xB3\xBB\xE7\xBB\x9F\xE9\x94\x99\xE8\xAF\xAF--\xE8\x87\xAA\xE5\xB7\xB1\xE8\x8A\x82\xE7\x82\xB9";

// Sends the shared logger's lines to a capture sink for one test.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : old_(LogZero().SetSink(sink_)) {}
  // Runs before sink_ is destroyed, so the logger is never left pointing at a dead sink. Nested
  // captures must end in reverse order, which scoping gives.
  ~ScopedLogCapture() { LogZero().SetSink(old_); }
  std::vector<std::string> lines() const { return sink_.lines(); }

 private:
  // Must stay declared before old_: members are initialised in this order, and old_'s initialiser
  // hands sink_ to the logger.
  CaptureSink sink_;
  LogSink& old_;
};

TEST(ErrorCodeTest, RecordText) {
  struct Case {
    ERROR rec;
    const char* want;
    bool success;
  } cases[] = {
      {{0, ""}, R"({"c":0,"m":""})", true},
      {{2, "x"}, R"({"c":2,"m":"x"})", false},
      {{40001, "<a>&b"}, R"({"c":40001,"m":"\u003ca\u003e\u0026b"})", false},
      {{7, "bad \xff byte"}, R"({"c":7,"m":"bad \ufffd byte"})", false},
      {{3, "q\"b\\\n"}, R"({"c":3,"m":"q\"b\\\n"})", false},
      {{UINT64_MAX, ""}, R"({"c":18446744073709551615,"m":""})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rec.String(), c.want);
    EXPECT_EQ(c.rec.Error(), c.want);
    EXPECT_EQ(c.rec.ToError().message(), c.want);
    EXPECT_EQ(String(&c.rec), c.want);
    EXPECT_EQ(c.rec.CheckSuccess(), c.success) << c.want;
    EXPECT_EQ(c.rec.CheckFail(), !c.success) << c.want;
  }
}

TEST(ErrorCodeTest, MultiByteTextWrittenAsIs) {
  ERROR rec{ERROR_CODE_system_error_remote, kRemoteText};
  EXPECT_EQ(rec.String(), std::string(R"({"c":1,"m":")") + kRemoteText + "\"}");
}

TEST(ErrorCodeTest, MissingRecordIsNull) { EXPECT_EQ(String(nullptr), "null"); }

TEST(ErrorCodeTest, RecordStandsAsError) {
  ERROR rec{ERROR_CODE_system_error_self, "read failed"};
  // The record reaches Fail through its conversion to Error, so the message is the whole JSON text
  // and not just Msg.
  Status s = Fail(rec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"({"c":2,"m":"read failed"})");
}

TEST(ErrorCodeTest, Constructors) {
  // The parentheses are needed because the preprocessor would split the macro's arguments at the
  // comma inside the braces.
  EXPECT_EQ(NewErrorSuccess(), (ERROR{0, ""}));
  EXPECT_TRUE(NewErrorSuccess().CheckSuccess());
  EXPECT_EQ(NewErrorSysSelf(Error("open wallet.bin: no such file")),
            (ERROR{ERROR_CODE_system_error_self, "open wallet.bin: no such file"}));
}

TEST(ErrorCodeTest, OwnCodesRegisteredFirst) {
  struct Case {
    uint64_t code;
    const char* text;
  } cases[] = {
      {ERROR_CODE_success, kSuccessText},
      {ERROR_CODE_system_error_remote, kRemoteText},
      {ERROR_CODE_system_error_self, kSelfText},
  };
  // A code that isn't registered gives an empty optional, which equals no text, so it fails here
  // without being dereferenced.
  for (const auto& c : cases) EXPECT_EQ(RegisteredErrorText(c.code), c.text) << c.code;
}

TEST(ErrorCodeTest, RepeatKeepsFirstTextAndLogsTheCode) {
  struct Case {
    uint64_t code;
    const char* first;  // nullptr: already registered by this package
    const char* want_error;
    const char* want_text;
  } cases[] = {
      {0, nullptr, "error code repeat:0", kSuccessText},
      {2, nullptr, "error code repeat:2", kSelfText},
      {910001, "first", "error code repeat:910001", "first"},
      {UINT64_MAX, "max", "error code repeat:18446744073709551615", "max"},
  };
  for (const auto& c : cases) {
    if (c.first != nullptr) {
      ASSERT_TRUE(RegisterErrorCode(c.code, c.first));
    }
    // Starts after the first registration and anew for each row, so the one line expected below
    // can only come from the repeat.
    ScopedLogCapture capture;
    Status s = RegisterErrorCode(c.code, "second");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want_error);
    EXPECT_EQ(RegisteredErrorText(c.code), c.want_text);

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // nlohmann sorts keys, so order is checked on the raw line.
    EXPECT_EQ(lines[0].rfind(R"({"l":"error","error code repeat":)" + std::to_string(c.code) + R"(,"t":")", 0), 0u)
        << lines[0];
    // Reading it as uint64_t matters for the UINT64_MAX row, which a signed or floating type could
    // not hold exactly.
    EXPECT_EQ(j["error code repeat"].get<uint64_t>(), c.code);
    // The exact list also shows that the empty Msg adds no key.
    EXPECT_EQ(keys, (std::vector<std::string>{"c", "error code repeat", "l", "t"}));
    // The place logged is the registry's own source file, not the caller's; what follows the colon
    // is left unchecked.
    EXPECT_EQ(j["c"].get<std::string>().rfind("error_code.cpp:", 0), 0u);
  }
}

TEST(ErrorCodeTest, ConcurrentRegistrationsHaveOneWinner) {
  ScopedLogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t code = 920000 + static_cast<uint64_t>(round);
    std::latch start(kThreads);
    std::atomic<int> wins{0};
    std::atomic<int> winner{-1};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // Holds each thread until all eight have arrived, so that the registrations really
          // compete.
          start.arrive_and_wait();
          if (RegisterErrorCode(code, "text " + std::to_string(t))) {
            ++wins;
            winner = t;
          }
        });
      }
    }
    // The inner block has joined the threads by now, so both counters are final; winner names a
    // single thread only if wins is 1.
    ASSERT_EQ(wins.load(), 1) << code;
    EXPECT_EQ(RegisteredErrorText(code), "text " + std::to_string(winner.load()));
  }
  // One capture spans all rounds: 10 rounds with 7 losers each make 70 lines.
  EXPECT_EQ(capture.lines().size(), static_cast<size_t>(kRounds * (kThreads - 1)));
}

TEST(ErrorCodeTest, StartRegistrationReturnsCode) { EXPECT_EQ(RegErrCodeExistPanic(930001, "fresh"), 930001u); }

TEST(ErrorCodeDeathTest, StartRegistrationStopsOnRepeat) {
  // This style runs the test binary afresh for the child. Code 1 is entered when the registry is
  // made, so the repeat happens there without help from other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The abort ends only the child; the pattern is searched for in what it wrote to standard error.
  EXPECT_DEATH(RegErrCodeExistPanic(ERROR_CODE_system_error_remote, "again"), "error code repeat:1");
  EXPECT_EQ(RegisteredErrorText(ERROR_CODE_system_error_remote), kRemoteText);
}

}  // namespace
}  // namespace utils
