#include "zelbstorage/comm/compress/compress.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/hex.h"
#include "zelbstorage/comm/compress/gzip/gzip.h"

namespace zelbstorage::comm::compress {
namespace {

TEST(Compressers, RegistryHoldsNoneAndGzip) {
  const auto& r = Compressers();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at(kCodeNone)->Code(), 0);
  EXPECT_EQ(r.at(kCodeGzip)->Code(), 1);
  EXPECT_EQ(r.at(kCodeNone)->Compress("as is").value(), "as is");
  EXPECT_EQ(r.at(kCodeNone)->Uncompress("\x1f\x8b junk").value(), "\x1f\x8b junk");
  const std::string text(100000, 'z');
  auto packed = r.at(kCodeGzip)->Compress(text);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 1000u);
  EXPECT_EQ(r.at(kCodeGzip)->Uncompress(*packed).value(), text);
}

TEST(Gzip, StreamsOfPythonAndCutOnes) {
  // python3's gzip.compress(..., mtime=0).
  const std::string one = *utils::HexDecode("1f8b0800000000000203cb48cdc9c957c8402701e3513d8d17000000");
  const std::string two = *utils::HexDecode(
      "1f8b08000000000002034bcb2c2a2e510000fc7af11c060000001f8b08000000000002032b4e4dcecf4b010069111fb606000000");
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"whole", one, true, "hello hello hello hello"},
      {"two members", two, true, "first second"},
      {"without its trailer", one.substr(0, one.size() - 8), true, "hello hello hello hello"},
      {"cut in the body", one.substr(0, 14), true, ""},
      {"empty", "", false, ""},
      {"not gzip", "plain text, long enough to be a header", false, ""},
      {"bad deflate", one.substr(0, 10) + std::string(20, '\xff'), false, ""},
  };
  for (const Case& c : cases) {
    auto r = gzip::Uncompress(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok && !c.want.empty()) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // A cut stream gives back a prefix of what it holds, never more.
  std::string text;
  uint64_t x = 88172645463325252ull;  // xorshift: bytes that do not compress
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text.push_back(static_cast<char>(x));
  }
  text += std::string(200000, 'a');
  const std::string packed = gzip::Compress(text).value();
  for (size_t cut : {size_t{10}, packed.size() / 3, packed.size() / 2, packed.size() - 9}) {
    auto r = gzip::Uncompress(std::string_view(packed).substr(0, cut));
    ASSERT_TRUE(r) << cut;
    EXPECT_EQ(text.compare(0, r->size(), *r), 0) << cut;
    EXPECT_LT(r->size(), text.size() + 1) << cut;
  }
  EXPECT_EQ(gzip::Uncompress(packed).value(), text);
}

}  // namespace
}  // namespace zelbstorage::comm::compress
