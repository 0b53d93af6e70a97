#include "utils/error.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace utils {
namespace {

const Error& kErrSample = ::utils::ErrorConstant("sample error");

TEST(ErrorTest, ConstantsCompareByIdentity) {
  Error copy = kErrSample;
  EXPECT_EQ(copy, kErrSample);
  Error same_text{"sample error"};
  EXPECT_FALSE(same_text == kErrSample);
  EXPECT_TRUE(same_text.SameText(kErrSample));
  Result<int> r = Fail(kErrSample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrSample);
}

const Error& kErrAtExit = ::utils::ErrorConstant("copied at exit");

// Detached threads (the pool's, the I/O threads) may copy a constant while
// the process exits and its statics go away: the constant must still be
// there for them. Under the sanitizers a freed one ends the child with a
// report and a failing code.
TEST(ErrorTest, AConstantOutlivesTheStaticsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) {
            const Error copy = kErrAtExit;
            if (copy.message().empty()) std::abort();
          }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ErrorTest, WrappedErrorsKeepTheirCause) {
  const Error mid{"middle: sample error", kErrSample};
  const Error outer{"outer: middle: sample error", mid};
  EXPECT_EQ(outer.message(), "outer: middle: sample error");
  EXPECT_TRUE(outer.Is(kErrSample));
  EXPECT_TRUE(outer.Is(mid));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(outer == kErrSample);
  EXPECT_FALSE(kErrSample.Is(outer));
  EXPECT_FALSE(outer.Is(Error{"sample error"}));
}

// Result is a std::expected of its own type: comparisons, copies and
// conversions must mean what they meant on the std::expected it derives from.
Result<int> Parse(int v) {
  if (v < 0) return Fail(kErrSample);
  return v;
}

TEST(ErrorTest, ResultComparesAsExpected) {
  const Result<int> two = Parse(2);
  const Result<int> failed = Parse(-1);
  const std::expected<int, Error> plain_two = 2;
  const Error other{"sample error"};
  struct Row {
    const char* what;
    bool got;
    bool want;
  };
  const Row rows[] = {
      {"value == same value", two == Parse(2), true},
      {"value == other value", two == Parse(3), false},
      {"value == error", two == failed, false},
      {"error == same error", failed == Parse(-1), true},
      {"error == other error of equal text", failed == Result<int>(Fail(other)), false},
      {"value == int", two == 2, true},
      {"int == value", 3 == two, false},
      {"error == int", failed == 2, false},
      {"error == Fail(same)", failed == Fail(kErrSample), true},
      {"value == Fail(same)", two == Fail(kErrSample), false},
      {"value == plain expected", two == plain_two, true},
      {"plain expected == value", plain_two == two, true},
      {"value != other value", two != Parse(3), true},
      {"Status ok == ok", Status() == Status(), true},
      {"Status ok == error", Status() == Status(Fail(kErrSample)), false},
      {"Status error == Fail(same)", Status(Fail(kErrSample)) == Fail(kErrSample), true},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

TEST(ErrorTest, ResultCopiesAndConverts) {
  // A copy of a Result<bool> holding false stays a value: the base's value
  // constructor must not take the Result for the bool it converts to.
  Result<bool> no = false;
  Result<bool> copy = no;
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(*copy);
  Result<bool> failed = Fail(kErrSample);
  Result<bool> failed_copy(failed);
  ASSERT_FALSE(failed_copy.has_value());
  EXPECT_EQ(failed_copy.error(), kErrSample);

  std::expected<int, Error> plain = Fail(kErrSample);
  Result<int> from_plain = plain;
  EXPECT_EQ(from_plain.error(), kErrSample);
  Result<long> widened = Parse(7);
  EXPECT_EQ(widened, 7L);
  std::expected<int, Error> back = Parse(5);
  EXPECT_EQ(back, 5);

  static_assert(sizeof(Result<int>) == sizeof(std::expected<int, Error>));
  static_assert(sizeof(Status) == sizeof(std::expected<void, Error>));
}

// What containers and generic code read off a Result (can it be copied,
// does a move throw) is what they read off the std::expected.
template <typename T>
constexpr bool kTraitsMatch = [] {
  using R = Result<T>;
  using E = std::expected<T, Error>;
  return std::is_copy_constructible_v<R> == std::is_copy_constructible_v<E> &&
         std::is_move_constructible_v<R> == std::is_move_constructible_v<E> &&
         std::is_copy_assignable_v<R> == std::is_copy_assignable_v<E> &&
         std::is_move_assignable_v<R> == std::is_move_assignable_v<E> &&
         std::is_nothrow_copy_constructible_v<R> == std::is_nothrow_copy_constructible_v<E> &&
         std::is_nothrow_move_constructible_v<R> == std::is_nothrow_move_constructible_v<E> &&
         std::is_nothrow_copy_assignable_v<R> == std::is_nothrow_copy_assignable_v<E> &&
         std::is_nothrow_move_assignable_v<R> == std::is_nothrow_move_assignable_v<E>;
}();

// Moves without throwing but its move assignment may throw.
struct ThrowingMoveAssign {
  ThrowingMoveAssign() = default;
  ThrowingMoveAssign(ThrowingMoveAssign&&) noexcept = default;
  ThrowingMoveAssign& operator=(ThrowingMoveAssign&&) noexcept(false) { return *this; }
};

static_assert(kTraitsMatch<int>);
static_assert(kTraitsMatch<void>);
static_assert(kTraitsMatch<std::unique_ptr<int>>);
static_assert(kTraitsMatch<std::string>);
// clang 19 cannot ask these of std::expected<std::any, E> itself (with
// libstdc++ 12 the converting constructor's constraint asks itself again),
// nor copy such a Result or the std::expected from a glvalue; GCC can.
#if !defined(__clang__)
static_assert(kTraitsMatch<std::any>);
#endif
static_assert(kTraitsMatch<ThrowingMoveAssign>);
static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>>>);
static_assert(!std::is_nothrow_move_assignable_v<Result<ThrowingMoveAssign>>);

}  // namespace
}  // namespace utils
