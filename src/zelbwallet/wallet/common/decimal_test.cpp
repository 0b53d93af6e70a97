// Expected values from decimal_vectors.py (Python's decimal module).
#include "zelbwallet/wallet/common/decimal.h"

#include <gtest/gtest.h>

namespace zelbwallet::wallet::common {
namespace {

// A text that does not parse marks the test as failed, names the text and goes on with zero, so
// the remaining rows are still checked.
Decimal D(std::string_view s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

// The 17th decimal place decides. 2/3 goes on with a 6 there and ends in 7, while 1/3 goes on with
// a 3 and stays. 5e-17 is exactly half of the last place and becomes 1e-16, with the sign kept for
// -5e-17. 2.5e-16 must give 3e-16; rounding half to even would give 2e-16.
TEST(Decimal, DivisionRoundsHalfAwayFromZeroAt16Places) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"150000000", "1e8", "1.5"},
      {"1", "1e8", "0.00000001"},
      {"0", "1e8", "0"},
      {"100000000", "1e8", "1"},
      {"12345", "1e8", "0.00012345"},
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"5e-17", "1", "0.0000000000000001"},
      {"-5e-17", "1", "-0.0000000000000001"},
      {"1.5e-16", "1", "0.0000000000000002"},
      {"2.5e-16", "1", "0.0000000000000003"},
      {"4.9e-17", "1", "0"},
      {"-2", "3", "-0.6666666666666667"},
      {"18446744073709551615", "1e8", "184467440737.09551615"},
      {"1", "-8", "-0.125"},
      {"7", "0.07", "100"},
  };
  for (const auto& c : cases) {
    auto q = D(c.a).Div(D(c.b));
    ASSERT_TRUE(q.has_value()) << c.a << "/" << c.b;
    EXPECT_EQ(q->String(), c.want) << c.a << "/" << c.b;
  }
  EXPECT_EQ(D("1").Div(D("0")).error(), kErrDivisionByZero);
}

// Cutting toward zero differs from a floor only below zero: -1.9 gives -1, not -2, and -0.5 gives
// plain "0" without a minus sign.
TEST(Decimal, ExactProductsAndIntegerPartTowardZero) {
  struct Case {
    const char *a, *b, *product, *intPart;
  } cases[] = {
      {"0.000000019", "1e8", "1.9", "1"},
      {"0.0000001", "1e6", "0.1", "0"},
      {"2", "1e8", "200000000", "200000000"},
      {"-1.9", "1", "-1.9", "-1"},
      {"550.9", "1", "550.9", "550"},
      {"123.456", "1e18", "123456000000000000000", "123456000000000000000"},
      {"-0.5", "1", "-0.5", "0"},
  };
  for (const auto& c : cases) {
    Decimal p = D(c.a).Mul(D(c.b));
    EXPECT_EQ(p.String(), c.product) << c.a << "*" << c.b;
    EXPECT_EQ(p.IntPart().str(), c.intPart) << c.a << "*" << c.b;
  }
  EXPECT_EQ(D("0.000000019").Shift(8).IntPart(), 1);
  EXPECT_EQ(D("550.9").Uint64(), 550u);
  // The cut comes before the range check, so a fraction above UINT64_MAX still fits, while the
  // next whole number does not.
  EXPECT_EQ(D("18446744073709551615.7").Uint64(), UINT64_MAX);
  EXPECT_EQ(D("18446744073709551616").Uint64(), std::nullopt);
  EXPECT_EQ(D("-1").Uint64(), std::nullopt);
  // For the same reason -0.9 is cut to 0 and accepted. A caller that must refuse negative amounts
  // has to look at the sign first.
  EXPECT_EQ(D("-0.9").Uint64(), 0u);
  EXPECT_EQ(D("1e30").Int64(), std::nullopt);
  // INT64_MIN has a magnitude one above INT64_MAX, so a check on the magnitude alone would refuse
  // it.
  EXPECT_EQ(D("-9223372036854775808").Int64(), INT64_MIN);
}

// The second row needs 41 digits, more than a 128-bit integer holds, so it passes only if the
// mantissa grows freely.
TEST(Decimal, Sums) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"0.1", "0.2", "0.3"},
      {"1e20", "1e-20", "100000000000000000000.00000000000000000001"},
      {"-1.5", "1.5", "0"},
      {"12.50", "-0.5", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.a).Add(D(c.b)).String(), c.want) << c.a << "+" << c.b;
  EXPECT_TRUE(D("1.50") == D("1.5"));
  EXPECT_LT(D("-2").Cmp(D("1")), 0);
}

// One normal form whatever the count of trailing zeros, including counts
// at and beside powers of two and mantissas with more trailing binary zeros
// than decimal ones; quotients and products of huge exponents end there too.
TEST(Decimal, NormalFormStripsEveryTrailingZero) {
  struct Case {
    const char* m;
    int64_t zeros;
  } cases[] = {
      {"7", 0},       {"7", 1},       {"-7", 2},    {"7", 3},   {"123", 31}, {"123", 32},
      {"-123", 33},   {"9", 63},      {"9", 64},    {"9", 65},  {"1", 1000}, {"3", 100015},
      {"1048576", 5}, {"1048576", 0}, {"5", 7},     {"25", 64}, {"999", 4097},
      {"-1099511627776", 40},  // -2^40
  };
  for (const auto& c : cases) {
    // The zeros put into the mantissa are taken back by the exponent, so each row's value is just
    // m: 123 · 10^32 with exponent -32 must print "123".
    const Decimal d(BigInt(c.m) * Pow10(c.zeros), -c.zeros);
    EXPECT_EQ(d.String(), c.m) << c.m << " with " << c.zeros << " zeros";
    EXPECT_TRUE(d == D(c.m)) << c.m << " with " << c.zeros << " zeros";
  }
  EXPECT_EQ(D("9e99999").Div(D("3")).value(), D("3e99999"));
  EXPECT_EQ(D("-672e80581").Div(D("3")).value(), D("-224e80581"));
  // 1 / 2e-60611 is 0.5e60611, that is 5e60610. The exponent's leading zero must be read as
  // decimal.
  EXPECT_EQ(Decimal::FromInt(1).Div(D("2E-060611")).value(), D("5e60610"));
  // The mantissas multiply to 10, whose zero has to move into the exponent: 10e99998 becomes
  // 1e99999.
  EXPECT_EQ(D("2").Mul(D("5e99998")).String(), "1" + std::string(99999, '0'));
}

TEST(Decimal, ParseAndPlainText) {
  struct Case {
    const char *text, *want;
  } cases[] = {
      {"12.50", "12.5"}, {"1e-8", "0.00000001"}, {"-0", "0"},       {"+3.0E2", "300"}, {".5", "0.5"},
      {"5.", "5"},       {"0.000", "0"},         {"-0.010", "-0.01"}, {"1E+3", "1000"}, {"007", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.text).String(), c.want) << c.text;
  for (const char* bad : {"", ".", "-", "1e", "e5", "abc", " 1", "1 ", "1.2.3", "--1", "0x10", "1e+", "1,5", "NaN"}) {
    auto d = Decimal::Parse(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error(), kErrDecimalSyntax) << bad;
  }
  // A short text must not ask for a huge number.
  EXPECT_EQ(Decimal::Parse("1e999999999999").error(), kErrDecimalExponent);
  EXPECT_EQ(Decimal::Parse("1e-200000").error(), kErrDecimalExponent);
  // 100000 itself is still within the limit.
  EXPECT_EQ(D("1e100000").Shift(-100000).String(), "1");
  // The limit holds for the normalised value, not the written exponent: 1000e99999 is 1e100002 and
  // is refused, while 0.00001e100003 is 1e99998 and passes.
  EXPECT_EQ(Decimal::Parse("1000e99999").error(), kErrDecimalExponent);
  EXPECT_EQ(D("0.00001e100003"), D("1e99998"));
  EXPECT_EQ(D(D("1e100000").String()), D("1e100000"));
  EXPECT_EQ(D(D("1e-100000").String()), D("1e-100000"));
  // Leading zeros add nothing to the value, however many there are.
  EXPECT_EQ(D(std::string(5000, '0') + "1").String(), "1");
  EXPECT_EQ(D("1" + std::string(5000, '0')).Shift(-5000).String(), "1");
}

}  // namespace
}  // namespace zelbwallet::wallet::common
