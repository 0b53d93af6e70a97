#include "utils/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace utils {
namespace {

TEST(JsonStringTest, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row of control bytes passes a length of 5, because a string built from the bare literal
  // would stop at its first zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"成功", "\"成功\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Each byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                  // truncated
      // Runs of plain bytes between escapes and multi-byte characters.
      {"key=ab\"cd<ef\xc3\xa9gh\x01ij\xffkl\\", R"("key=ab\"cd\u003cef)" "\xc3\xa9" R"(gh\u0001ij\ufffdkl\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.want) << testing::PrintToString(c.in);
    // Valid exactly when the writer keeps every byte.
    EXPECT_EQ(IsValidUtf8(c.in), c.want.find("\\ufffd") == std::string::npos) << testing::PrintToString(c.in);
  }
}

TEST(JsonNumberTest, DoublesInShortestForm) {
  struct Case {
    double in;
    std::string want;
  };
  // 1e20 and 1e21 lie on the two sides of the upper bound, 1e-6 and 1e-7 on the two sides of the
  // lower one. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonNumberTest, FloatsUseSinglePrecisionDigits) {
  struct Case {
    float in;
    std::string want;
  };
  // Widened to double, 0.1f would print as 0.10000000149011612, so these rows fail if the value is
  // not formatted as a float.
  const Case cases[] = {
      {0.1f, "0.1"}, {3.14f, "3.14"}, {16777216.0f, "16777216"}, {1e-7f, "1e-7"}, {1e21f, "1e+21"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonNumberTest, NonFiniteRefused) {
  std::string out;
  EXPECT_FALSE(AppendJsonDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendJsonFloat(out, -std::numeric_limits<float>::infinity()));
  // One string serves all three calls, so a stray byte from a refused number would show here.
  EXPECT_EQ(out, "");
  JsonWriter w;
  w.BeginArray().Double(std::nan("")).EndArray();
  EXPECT_FALSE(w.ok());
}

TEST(JsonWriterTest, NestedContainersInWrittenOrder) {
  JsonWriter w;
  // The smallest int64_t is written as a subtraction, since 9223372036854775808 does not fit a
  // signed literal.
  w.BeginObject()
      .Key("c").Uint(18446744073709551615ull)
      .Key("m").String("x<y")
      .Key("n").Int(-9223372036854775807ll - 1)
      .Key("list").BeginArray().Bool(true).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("raw").RawValue(R"({"a":1})")
      .Key("z").Bool(false)
      .EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"c":18446744073709551615,"m":"x\u003cy","n":-9223372036854775808,)"
            R"("list":[true,null,{},[]],"raw":{"a":1},"z":false})");
}

TEST(JsonWriterTest, TopLevelScalar) {
  JsonWriter w;
  w.String("a");
  EXPECT_EQ(w.Take(), R"("a")");
}

}  // namespace
}  // namespace utils
