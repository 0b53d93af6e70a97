#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "keystore/v2/config/check_hash.h"
#include "keystore/v2/config/codes.h"
#include "utils/error_code.h"

namespace keystore::v2::config {
namespace {

TEST(Codes, TextsInRegistrationOrder) {
  const char* want[] = {"助记词无效", "密码错误", "种子密码错误", "钱包地址密码错误", "网络地址密码错误",
                        "协商密钥密码错误", "密钥文件损坏，不完整", "传入的密钥库索引太大，对应密钥库不存在",
                        "钱包文件不存在", "钱包文件已存在", "未找到此地址", "字节长度太小", "加解密盐字节长度太小",
                        "版本太旧，需要升级新版本", "CoinType不存在", "CoinType地址生成算法未实现", "不能使用的种子",
                        "私钥不合法", "该地址已经存在", "未找到索引对应密钥库", "地址密码与钱包密码不一至"};
  auto codes = KeystoreCodes();
  ASSERT_EQ(codes.size(), 21u);
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i].code, 40001 + i);
    EXPECT_EQ(codes[i].text, want[i]) << codes[i].code;
  }
  EXPECT_EQ(KeystoreCodeText(ERROR_code_salt_size_too_small), "加解密盐字节长度太小");
  EXPECT_EQ(KeystoreCodeText(40022), "");
  InitErrorCodes();  // once per process, however often it is called
  for (const auto& c : codes) EXPECT_EQ(utils::RegisteredErrorText(c.code), std::string(c.text));
  auto repeat = utils::RegisterErrorCode(ERROR_code_Invalid_mnenomic, "x");
  ASSERT_FALSE(repeat.has_value());
  EXPECT_EQ(repeat.error().message(), "error code repeat:40001");
  EXPECT_EQ(utils::RegisteredErrorText(ERROR_code_Invalid_mnenomic), std::string("助记词无效"));
}

TEST(Calibration, RoundsArithmetic) {
  constexpr int64_t ms = 1000000;
  struct Case {
    int64_t t;
    uint64_t want;
  } cases[] = {
      {20 * ms, 260000}, {300 * ms, 20000}, {499 * ms, 20000}, {500 * ms, 10000},
      {600 * ms, 10000}, {ms, 5010000},
      // Clamped: a zero, negative or sub-millisecond timing counts as 1 ms.
      {0, 5010000}, {1, 5010000}, {-5, 5010000}, {999999, 5010000},
  };
  for (const auto& c : cases) EXPECT_EQ(CalibratedRounds(c.t), c.want) << c.t;
}

// A fake monotonic clock that advances by the given steps, and a hash that
// records its rounds instead of running them.
struct Fake {
  std::vector<std::chrono::nanoseconds> times;
  size_t next = 0;
  std::vector<uint64_t> rounds;
  std::vector<std::string> lines;
  Calibration cal() {
    return {[this] { return times.at(next++); },
            [this](std::string_view, std::string_view, uint64_t r) -> utils::Result<std::string> {
              rounds.push_back(r);
              return std::string(32, static_cast<char>(rounds.size()));
            },
            [this](std::string_view l) { lines.emplace_back(l); },
            std::nullopt};
  }
};

TEST(Calibration, DifficultHashUsesInjectedClock) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds elapsed;
    std::vector<uint64_t> runs;
    const char* line;
  } cases[] = {
      {milliseconds(20), {10000, 260000}, "x: 20ms"},
      {milliseconds(300), {10000, 20000}, "x: 300ms"},
      {milliseconds(600), {10000}, "x: 600ms"},  // the timing run's hash is kept
      {milliseconds(0), {10000, 5010000}, "x: 1ns"},
  };
  for (const auto& c : cases) {
    Fake f;
    f.times = {std::chrono::seconds(7), std::chrono::seconds(7) + c.elapsed};
    auto got = GetCheckHashForDifficult("pw", "salt", f.cal());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(f.rounds, c.runs);
    EXPECT_EQ(got->rounds, c.runs.back());
    EXPECT_EQ(got->hash, std::string(32, static_cast<char>(c.runs.size())));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], c.line);
  }
}

TEST(Calibration, FixedRoundsSkipTheTimingRun) {
  Fake f;  // no clock readings: reading one would throw
  Calibration cal = f.cal();
  cal.fixed_rounds = 3;
  auto got = GetCheckHashForDifficult("pw", "salt", cal);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rounds, 3u);
  EXPECT_EQ(f.rounds, std::vector<uint64_t>{3});
  EXPECT_TRUE(f.lines.empty());

  // With the real hash the result validates with the stored rounds.
  Calibration real = DefaultCalibration();
  real.fixed_rounds = 2;
  auto h = GetCheckHashForDifficult("pw", "salt", real);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(*ValidateCheckHash("pw", h->hash, "salt", h->rounds));
}

TEST(CheckHash, EasyValidateAndLengths) {
  auto easy = GetCheckHashForEasy("password", "salt");
  ASSERT_TRUE(easy.has_value());
  EXPECT_EQ(easy->rounds, 1u);
  // PBKDF2-HMAC-SHA256("password", "salt", 1, 32), the published value.
  EXPECT_EQ(easy->hash, std::string("\x12\x0f\xb6\xcf\xfc\xf8\xb3\x2c\x43\xe7\x22\x52\x56\xc4\xf8\x37\xa8\x65\x48\xc9\x2c\xcc\x35\x48\x08\x05\x98\x7c\xb7\x0b\xe1\x7b", 32));
  EXPECT_TRUE(*ValidateCheckHash("password", easy->hash, "salt", 1));
  EXPECT_FALSE(*ValidateCheckHash("Password", easy->hash, "salt", 1));
  EXPECT_FALSE(*ValidateCheckHash("password", easy->hash.substr(0, 31), "salt", 1));
  EXPECT_FALSE(*ValidateCheckHash("password", easy->hash + "x", "salt", 1));
  EXPECT_FALSE(ValidateCheckHash("password", easy->hash, "salt", 0).has_value());
}

TEST(CheckHash, DurationText) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {{1, "1ns"}, {850000, "850µs"}, {12500000, "12.5ms"}, {1200000000, "1.2s"}, {999, "999ns"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.ns), c.want);
}

}  // namespace
}  // namespace keystore::v2::config
