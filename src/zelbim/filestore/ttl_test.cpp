/*
 * Checks the TTL parsers against tables of texts, and the wheel through adding, expiring, encoding
 * and decoding. The parser tables concentrate on limits and on texts that nearly qualify. Drain
 * turns one expiry pass into a map that can be compared whole, and times are built from whole
 * seconds so that the wheel position of each entry is known. The encoded form is checked against
 * fixed bytes as well as by a round trip, because a round trip alone would miss an error made
 * alike in both directions.
 */
#include "zelbim/filestore/ttl.h"

#include "utils/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace zelbim::filestore {
namespace {

// MessageTTL compares `err` by address, so the expected values must point at the table's own
// record.
const ApiError* Invalid() { return ApiErrors().at(LSMessageTTLInvalidErr); }

TEST(ParseDuration, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The limit is uneven: 9223372036854775808ns is accepted only with a minus sign. In "1.2.3s" the
  // number ends at the second point, where a unit is required, so the text is refused.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1s", 1'000'000'000},
      {"1.9s", 1'900'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"500ms", 500'000'000},
      {"1m30s", 90'000'000'000},
      {"2h", 7'200'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"3\xc2\xb5s", 3'000},
      {"3\xce\xbcs", 3'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"00", std::nullopt},
      {"30", std::nullopt},
      {"1", std::nullopt},
      {".s", std::nullopt},
      {"1 h", std::nullopt},
      {"30s ", std::nullopt},
      {"1d", std::nullopt},
      {"s", std::nullopt},
      {"1.2.3s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(MessageTTL, Grammar) {
  struct Case {
    const char* text;
    MessageTTL want;
  };
  // "0" is read as a duration below one second and refused, while "00" counts as plain digits and
  // gives 0. A sign is accepted only in a duration, so "+30" fails both ways.
  const Case cases[] = {
      {"never", {-1, nullptr}},
      {"NEVER", {-1, nullptr}},
      {"Never", {-1, nullptr}},
      {"30", {30, nullptr}},
      {"00", {0, nullptr}},
      {"1.9s", {1, nullptr}},
      {"2h", {7200, nullptr}},
      {"1m30s", {90, nullptr}},
      {"1s", {1, nullptr}},
      {"9223372036854775807", {INT64_MAX, nullptr}},
      {"0", {0, Invalid()}},
      {"0s", {0, Invalid()}},
      {"500ms", {0, Invalid()}},
      {"-5s", {0, Invalid()}},
      {"1 h", {0, Invalid()}},
      {"30 ", {0, Invalid()}},
      {"", {0, Invalid()}},
      {"+30", {0, Invalid()}},
      {"-1", {0, Invalid()}},
      {"nevers", {0, Invalid()}},
      // Past the signed 64-bit count: refused, not wrapped.
      {"9223372036854775808", {0, Invalid()}},
      {"99999999999999999999", {0, Invalid()}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMessageTTL(c.text), c.want) << c.text;
}

TEST(MessageTTL, InvalidErrorRecordAndOptions) {
  const ApiError* e = NewLSMessageTTLInvalidError();
  EXPECT_EQ(e->Code, 400);
  EXPECT_EQ(e->ErrCode, 10165);
  EXPECT_EQ(e->Description, "invalid per-message TTL");
  const ApiError* other = ErrLogStreamNotEnabled;
  // An option that sets `err` replaces the table's record; one that leaves it null, as in the next
  // check, falls back to it.
  EXPECT_EQ(NewLSMessageTTLInvalidError({[&](errOpts& o) { o.err = other; }}), other);
  EXPECT_EQ(NewLSMessageTTLInvalidError({[](errOpts&) {}}), e);
}

TEST(SliceHeader, Cases) {
  struct Case {
    const char* hdr;
    std::optional<std::string_view> want;
  };
  // A key at the very start of the block does not qualify, because no CR LF precedes it. Matching
  // is case-sensitive, and the colon must follow the key directly.
  const Case cases[] = {
      {"", std::nullopt},
      {"LOG/1.0\r\nLog-TTL: 30\r\n\r\n", "30"},
      {"LOG/1.0\r\nLog-TTL:30\r\n\r\n", "30"},
      {"LOG/1.0\r\nLog-TTL:    30\r\n\r\n", "30"},
      {"LOG/1.0\r\nLog-TTL: 30 \r\n\r\n", "30 "},
      {"LOG/1.0\r\nLog-TTL:\r\n\r\n", ""},
      {"LOG/1.0\r\nLog-TTL: 30", "30"},
      {"LOG/1.0\r\nA: b\r\nLog-TTL: 5s\r\nB: c\r\n\r\n", "5s"},
      // Only the first occurrence counts, even when a real line follows.
      {"LOG/1.0\r\nX-Log-TTL: 9\r\nLog-TTL: 30\r\n\r\n", std::nullopt},
      {"LOG/1.0\r\nA: Log-TTL\r\nLog-TTL: 30\r\n\r\n", std::nullopt},
      {"Log-TTL: 30\r\n", std::nullopt},
      {"LOG/1.0\nLog-TTL: 30\r\n", std::nullopt},
      {"LOG/1.0\r\nLog-TTL", std::nullopt},
      {"LOG/1.0\r\nLog-TTL:", std::nullopt},
      {"LOG/1.0\r\nLog-TTL :30\r\n", std::nullopt},
      {"LOG/1.0\r\nlog-ttl: 30\r\n", std::nullopt},
      {"LOG/1.0\r\nLog-TTL: a\rb\r\n", "a\rb"},
  };
  for (const auto& c : cases) EXPECT_EQ(sliceHeader(LogMessageTTL, c.hdr), c.want) << c.hdr;
}

TEST(GetMessageTTL, FromHeaders) {
  EXPECT_EQ(getMessageTTL(""), (MessageTTL{0, nullptr}));
  EXPECT_EQ(getMessageTTL("LOG/1.0\r\n\r\n"), (MessageTTL{0, nullptr}));
  EXPECT_EQ(getMessageTTL("LOG/1.0\r\nLog-TTL:\r\n\r\n"), (MessageTTL{0, nullptr}));
  EXPECT_EQ(getMessageTTL("LOG/1.0\r\nLog-TTL:  never\r\n\r\n"), (MessageTTL{-1, nullptr}));
  // The space before CR LF stays in the value, and "30 " is neither a duration nor all digits.
  EXPECT_EQ(getMessageTTL("LOG/1.0\r\nLog-TTL: 30 \r\n\r\n"), (MessageTTL{0, Invalid()}));
  // The key is first found inside "X-Log-TTL", which does not start a line at that point, so the
  // real header after it is not used and no error is reported.
  EXPECT_EQ(getMessageTTL("LOG/1.0\r\nX-Log-TTL: 9\r\nLog-TTL: 30\r\n\r\n"), (MessageTTL{0, nullptr}));
}

TEST(TTLExpiry, Range) {
  EXPECT_EQ(TTLExpiry(1'000, 2), 2'000'001'000);
  // One second lands exactly on the largest value. In the next check the start is 1 ns later and
  // the sum overflows; in the last one the product already does.
  EXPECT_EQ(TTLExpiry(INT64_MAX - 1'000'000'000, 1), INT64_MAX);
  EXPECT_EQ(TTLExpiry(INT64_MAX - 999'999'999, 1), std::nullopt);
  EXPECT_EQ(TTLExpiry(0, INT64_MAX), std::nullopt);
}

TEST(SubjectDeleteMarker, Texts) {
  const std::pair<std::int64_t, const char*> durations[] = {
      {1, "1s"}, {45, "45s"}, {60, "1m0s"}, {90, "1m30s"}, {3600, "1h0m0s"}, {7200, "2h0m0s"}, {3661, "1h1m1s"}};
  for (auto [s, want] : durations) EXPECT_EQ(DurationText(s), want) << s;
  EXPECT_EQ(SubjectDeleteMarkerHeader("MaxAge", 90), "LOG/1.0\r\nLog-Marker-Reason: MaxAge\r\nLog-TTL: 1m30s\r\n\r\n");
  EXPECT_EQ(SubjectDeleteMarkerHeader("Purge", 45), "LOG/1.0\r\nLog-Marker-Reason: Purge\r\nLog-TTL: 45s\r\n\r\n");
  // A marker reads back as the TTL it carries.
  EXPECT_EQ(getMessageTTL(SubjectDeleteMarkerHeader("MaxAge", 7200)), (MessageTTL{7200, nullptr}));
  // Shows that the reason line can be read by the same header lookup.
  EXPECT_EQ(sliceHeader(LogMarkerReason, SubjectDeleteMarkerHeader("MaxAge", 1)), "MaxAge");
}

constexpr std::int64_t kSec = 1'000'000'000;

// Runs one expiry pass. The map sorts by sequence, which hides the order of the calls, and it
// keeps the first expiry if a sequence were reported twice.
std::map<std::uint64_t, std::int64_t> Drain(HashWheel& w, std::int64_t now) {
  std::map<std::uint64_t, std::int64_t> got;
  w.ExpireTasks(now, [&](std::uint64_t seq, std::int64_t exp) { got.emplace(seq, exp); });
  return got;
}

TEST(HashWheel, AddExpireAndNext) {
  HashWheel w;
  EXPECT_EQ(w.GetNextExpiration(INT64_MAX), HashWheel::kNone);
  const std::int64_t base = 1'700'000'000 * kSec;
  w.Add(1, base + 5 * kSec);
  w.Add(2, base + 2 * kSec);
  // Shares the position of sequence 2, which covers a whole second, but is due 10 ns later.
  w.Add(3, base + 2 * kSec + 10);
  w.Add(2, base + 2 * kSec);  // the same entry again: counted once
  EXPECT_EQ(w.Count(), 3u);
  EXPECT_EQ(w.GetNextExpiration(INT64_MAX), base + 2 * kSec);
  // The bound is exclusive: an expiry equal to `before` is not reported.
  EXPECT_EQ(w.GetNextExpiration(base + 2 * kSec), HashWheel::kNone);
  EXPECT_EQ(HashWheel::getPosition(base + 2 * kSec), (1'700'000'002u & 4095u));

  // The earliest expiry is still a second away, so the call returns before walking any position.
  EXPECT_TRUE(Drain(w, base + kSec).empty());
  // Due entries of one position leave; the one 10 ns later stays.
  EXPECT_EQ(Drain(w, base + 2 * kSec), (std::map<std::uint64_t, std::int64_t>{{2, base + 2 * kSec}}));
  EXPECT_EQ(w.Count(), 2u);
  // The slot's lowest was computed again from the entry that stayed, and the wheel's lowest
  // follows it.
  EXPECT_EQ(w.GetNextExpiration(INT64_MAX), base + 2 * kSec + 10);
  // The walk covers the positions from base + 2 s through base + 10 s and so meets both remaining
  // entries.
  EXPECT_EQ(Drain(w, base + 10 * kSec),
            (std::map<std::uint64_t, std::int64_t>{{1, base + 5 * kSec}, {3, base + 2 * kSec + 10}}));
  EXPECT_EQ(w.Count(), 0u);
  EXPECT_EQ(w.GetNextExpiration(INT64_MAX), HashWheel::kNone);
}

TEST(HashWheel, StartEqualsExitExpiresNothingThatCall) {
  HashWheel w;
  const std::int64_t now = 1'700'000'000 * kSec;
  // 4,095 s in the past: its position is that of now + 1 s.
  w.Add(9, now - 4095 * kSec);
  ASSERT_EQ(HashWheel::getPosition(now - 4095 * kSec), HashWheel::getPosition(now + kSec));
  // The walk stops before its first position, because start and exit are the same, and the entry
  // stays counted. One second later the exit has moved on by one, so exactly that position is
  // visited.
  EXPECT_TRUE(Drain(w, now).empty());
  EXPECT_EQ(w.Count(), 1u);
  // The next check, a second later, walks from there.
  EXPECT_EQ(Drain(w, now + kSec).size(), 1u);
  EXPECT_EQ(w.Count(), 0u);
}

TEST(HashWheel, CallbackMayAdd) {
  HashWheel w;
  const std::int64_t now = 1'700'000'000 * kSec;
  // All 100 entries share one position, so the callbacks add to the very slot being expired. The
  // number is large enough to make its map grow meanwhile.
  for (std::uint64_t s = 1; s <= 100; ++s) w.Add(s, now - kSec);
  int calls = 0;
  w.ExpireTasks(now, [&](std::uint64_t seq, std::int64_t) {
    ++calls;
    w.Add(seq + 1000, now - kSec);  // same position
  });
  // Only a lower bound: the test leaves open whether entries added during the pass are handed out
  // in the same call.
  EXPECT_GE(calls, 100);
}

// One state file: the high sequence, the entries as expiry then sequence, and the expected bytes
// in hex. No two entries of a vector may share a position, since entries within a slot come out in
// unordered_map order and the bytes would not be fixed. Those of the last vector fall on 256, 0,
// 5, 3714 and 764.
struct ThwVector {
  std::uint64_t high;
  std::vector<std::pair<std::int64_t, std::uint64_t>> entries;
  const char* hex;
};

// From ttl_vectors.py.
const ThwVector kThwVectors[] = {
    {0ull, {}, "0100000000000000000000000000000000"},
    {42ull, {{5000000000ll, 300ull}}, "0101000000000000002a0000000000000080c8afa025ac02"},
    {18446744073709551615ull,
     {{1700000000000000000ll, 7ull},
      {-1ll, 1ull},
      {5000000000ll, 300ull},
      {4611686018427387904ll, 18446744073709551615ull},
      {INT64_MIN, 2ull}},
     "010500000000000000ffffffffffffffff010180c8afa025ac028080d0e2c6bfce972f07ffffffffffffffffff0102808080808080808080"
     "01ffffffffffffffffff01"},
};

TEST(HashWheel, EncodeMatchesIndependentVectors) {
  for (const auto& v : kThwVectors) {
    HashWheel w;
    // The pairs are swapped for Add, which takes the sequence first. The order of adding across
    // positions does not matter, since Encode goes by position.
    for (auto [exp, seq] : v.entries) w.Add(seq, exp);
    EXPECT_EQ(utils::HexEncode(w.Encode(v.high)), v.hex);

    HashWheel d;
    auto high = d.Decode(*utils::HexDecode(v.hex));
    ASSERT_TRUE(high) << v.hex;
    EXPECT_EQ(*high, v.high);
    EXPECT_EQ(d.Count(), v.entries.size());
    // Encoding the decoded wheel again compares expiries and sequences, which the count alone
    // would not.
    EXPECT_EQ(d.Encode(v.high), w.Encode(v.high));
  }
}

TEST(HashWheel, DecodeRefusals) {
  HashWheel w;
  // A header without entries is a complete file; the 16 bytes used below are one short of it.
  const std::string empty17 = *utils::HexDecode("0100000000000000002a00000000000000");
  auto r = w.Decode(empty17);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42u);
  EXPECT_EQ(w.Count(), 0u);

  EXPECT_EQ(w.Decode(empty17.substr(0, 16)).error(), errThwShortBuffer);
  EXPECT_EQ(w.Decode("").error(), errThwShortBuffer);
  std::string v2 = empty17;
  v2[0] = 2;
  EXPECT_EQ(w.Decode(v2).error(), ErrInvalidVersion);

  // A count past the entries held: an error, entries read before it stay.
  std::string more = *utils::HexDecode(kThwVectors[1].hex);
  // Byte 1 is the lowest byte of the little-endian count, so the file now claims three entries but
  // holds one.
  more[1] = 3;
  HashWheel m;
  EXPECT_EQ(m.Decode(more).error(), errThwUnexpectedEOF);
  EXPECT_EQ(m.Count(), 1u);
  std::string huge = empty17;
  // Sets all eight count bytes, the largest count possible. Decode must fail at the first missing
  // entry rather than allocate for the claimed number.
  for (int i = 1; i <= 8; ++i) huge[i] = '\xff';
  EXPECT_EQ(HashWheel().Decode(huge).error(), errThwUnexpectedEOF);

  // A cut-off varint, and one running past 10 bytes.
  std::string cut = *utils::HexDecode("010100000000000000000000000000000080");
  EXPECT_EQ(HashWheel().Decode(cut).error(), errThwUnexpectedEOF);
  // The pieces are the version, a count of 1, a high sequence of 0, and a varint whose first ten
  // bytes all announce another byte.
  const std::string longv = *utils::HexDecode("01" "0100000000000000" "0000000000000000" "ffffffffffffffffffff01");
  EXPECT_EQ(HashWheel().Decode(longv).error(), errThwUnexpectedEOF);
}

}  // namespace
}  // namespace zelbim::filestore
