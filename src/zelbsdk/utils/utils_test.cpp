/*
 * Tests the small shared operations together with the client-time counter. The codec, hex, gzip
 * and zero-rule tests are plain input and output tables or checks, with faults beside good input.
 * The envelope and time tests also count log lines through `LogCapture`. The time tests install a
 * clock that moves only when told to, which makes the values handed out by `GetClientTime` exact,
 * even with many threads.
 */
#include "zelbsdk/utils/utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "protort/forms.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbsdk/utils/client_time.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::utils {
namespace {

using rive2duraz::engine::testing::LogCapture;

TEST(Codecs, BytesToInt64ReadsEightLittleEndianBytes) {
  struct Case {
    std::string in;
    // Seven bytes are too few and give 0, a ninth byte is ignored, and eight ff bytes are -1 in
    // two's complement. The explicit lengths keep the zero bytes inside the strings.
    int64_t want;
  } cases[] = {
      {"", 0},
      {std::string("\x01\x02\x03\x04\x05\x06\x07", 7), 0},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8), 1},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x09", 9), 1},
      {std::string(8, '\xff'), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesToInt64(c.in), c.want) << c.in.size();
  // 0x0102 has low byte 02, which comes first in little-endian order.
  EXPECT_EQ(Int64ToBytes(0x0102), std::string("\x02\x01\x00\x00\x00\x00\x00\x00", 8));
}

TEST(IsZeroRule, FirstListDecidesOtherwiseAnyZero) {
  const std::vector<int> empty_list, full_list{1};
  const std::map<std::string, int> empty_map;
  int x = 0;
  EXPECT_TRUE(IsZero());
  EXPECT_TRUE(IsZero(std::string("a"), std::string("")));
  // Literals arrive as char arrays and take the text branch of `ZeroVerdict`, so their content
  // decides, not their address.
  EXPECT_TRUE(IsZero("a", ""));
  EXPECT_FALSE(IsZero(std::string("a"), std::string("b")));
  EXPECT_TRUE(IsZero(std::string("a"), 0));
  EXPECT_TRUE(IsZero(false));
  EXPECT_TRUE(IsZero(static_cast<int*>(nullptr)));
  // `x` is 0, but only the pointer is tested, never what it points to.
  EXPECT_FALSE(IsZero(&x));
  EXPECT_TRUE(IsZero(empty_list, std::string("a")));
  EXPECT_TRUE(IsZero(empty_map));
  // A non-empty list decides false even when a zero value follows it.
  EXPECT_FALSE(IsZero(full_list, std::string("")));
  // A zero value before the list decides first.
  EXPECT_TRUE(IsZero(std::string(""), full_list));
}

TEST(HexFromStringRule, KeepsWhatWasDecodedBeforeAFault) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"0a0B", "\x0a\x0b"},
      {"0a0g", "\x0a"},
      {"g0", ""},
      {"0a1", "\x0a"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexFromString(c.in), c.want) << c.in;
}

std::string Gzip(std::string_view plain) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The extra 32 bytes leave room for the gzip header and trailer, so a single `Z_FINISH` call can
  // complete the stream; `total_out` then gives the real length.
  std::string out(compressBound(static_cast<uLong>(plain.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(UnGZip, PlainBackOrInputUnchanged) {
  const std::string plain(5000, 'z');
  const std::string gz = Gzip(plain);
  EXPECT_EQ(UnGZipBytes(gz), plain);
  EXPECT_EQ(UnGZipBytes("not gzip"), "not gzip");
  EXPECT_EQ(UnGZipBytes(""), "");
  // The last four bytes of a gzip stream hold the plain length. Without them all the data can be
  // decoded, yet the stream never reaches its end, so the input must come back and not the decoded
  // text.
  const std::string cut = gz.substr(0, gz.size() - 4);
  EXPECT_EQ(UnGZipBytes(cut), cut);
}

TEST(HashOfJson, Sha3OfTheJsonText) {
  // SHA3-256 of the three bytes "\"a\"" (python3 hashlib.sha3_256).
  EXPECT_EQ(Hash(std::string_view("a")), "de5b12aa9ad676e9968110e8305ab5fea45d1e776be7da9d650168fdc55597ab");
  // A record is hashed through its `Json` text, so even a default one has a definite hash.
  const P2PMessage m;
  EXPECT_EQ(Hash(m), ::utils::HexEncode(Hash_SHA3_256(m.Json())));
}

TEST(ContentProto, DecodesTheEnvelopeAndLogsFaults) {
  go_protos::GroupBufMsg env;
  env.Cmd = "10";
  env.Hash = "h-1";
  env.Body = "body";
  auto ok = ParseContentProto(protort::Base64(env.Marshal()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Cmd, "10");
  EXPECT_EQ(ok->Hash, "h-1");

  LogCapture log;
  // "***" fails at the Base64 step, which has its own log text; the next case gets past that step
  // and fails in decoding.
  EXPECT_FALSE(ParseContentProto("***"));
  EXPECT_EQ(log.Count("base64 data error: "), 1);
  // A field-1 key with wire type 7.
  EXPECT_FALSE(ParseContentProto(protort::Base64("\x0f")));
  EXPECT_EQ(log.Count("ParseContentProto proto data error: "), 1);
  // Dw== is the Base64 of the byte 0f: the log carries the text as it was passed in, not the
  // decoded bytes.
  EXPECT_EQ(log.Count("data = Dw=="), 1);
}

// A clock whose time changes only through `Set` and whose sleeps return at once. The mutex lets
// several threads read the time while another sets it.
class StuckClock : public ::utils::Clock {
 public:
  explicit StuckClock(int64_t ns) : now_(ns) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now_)));
  }
  void SleepFor(std::chrono::nanoseconds) override {}
  void Set(int64_t ns) {
    std::lock_guard lock(mu_);
    now_ = ns;
  }

 private:
  mutable std::mutex mu_;
  int64_t now_;  // guarded by mu_
};

// The counter is process-wide, so each case starts above every value an
// earlier one may have handed out.
TEST(ClientTime, StuckClockGivesDistinctValuesOneApart) {
  StuckClock clock(4'000'000'000'000'000'000);
  SetNetworkClock(&clock);
  std::mutex mu;
  std::vector<int64_t> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The value is taken before the lock, so the calls can overlap between threads; `mu`
        // guards only the list.
        const int64_t v = GetClientTime();
        std::lock_guard lock(mu);
        got.push_back(v);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The clock lives on this test's stack, so it is taken out of use before it goes out of scope.
  SetNetworkClock(nullptr);
  // Threads append in no fixed order. Sorted, the 16 × 50 values must run from the clock's time to
  // that time plus 799, without gaps or repeats.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 800u);
  EXPECT_EQ(got.front(), 4'000'000'000'000'000'000);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1) << i;
}

TEST(ClientTime, ClockMovedBackNeverLowersIt) {
  StuckClock clock(5'000'000'000'000'000'000);
  SetNetworkClock(&clock);
  LogCapture log;
  const int64_t first = GetClientTime();
  EXPECT_EQ(first, 5'000'000'000'000'000'000);
  // The clock falls below the last value, so the counter goes up by 1 instead. When the clock is
  // later 500 ahead of the first value, its own time is used again.
  clock.Set(4'999'000'000'000'000'000);
  EXPECT_EQ(GetClientTime(), first + 1);
  clock.Set(5'000'000'000'000'000'500);
  EXPECT_EQ(GetClientTime(), 5'000'000'000'000'000'500);
  SetNetworkClock(nullptr);
  // Each of the three calls logs one line, whether its value came from the clock or from the
  // counter.
  EXPECT_EQ(log.Count("GetClientTime: "), 3);
}

}  // namespace
}  // namespace zelbsdk::utils
