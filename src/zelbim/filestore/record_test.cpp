/*
 * Pins the record format, the checksum, the block size choice and the disk token count to fixed
 * expected values. The record tests build bytes with AppendRecord, hand them to ParseRecord for
 * the length checks and then to VerifyRecord for the checksum, so layout errors and content errors
 * are told apart. RecordCases feeds both the round trip and the byte-flipping test. The tests
 * share no mutable state and can run in any order.
 */
#include "zelbim/filestore/record.h"

#include "utils/hex.h"
#include "zelbim/filestore/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbim::filestore {
namespace {

// HighwayHash-64 of the bytes 0, 1, ..., n-1 under the key whose bytes are
// 0 to 31: the reference implementation's published test vectors.
TEST(BlockHash, PublishedVectors) {
  // Entry n is the sum for n bytes. The 65 entries run from length 0 to 64, so they cover two
  // whole 32-byte HighwayHash packets and each partial length between.
  static constexpr std::uint64_t kExpected64[] = {
      0x907A56DE22C26E53ull, 0x7EAB43AAC7CDDD78ull, 0xB8D0569AB0B53D62ull, 0x5C6BEFAB8A463D80ull,
      0xF205A46893007EDAull, 0x2B8A1668E4A94541ull, 0xBD4CCC325BEFCA6Full, 0x4D02AE1738F59482ull,
      0xE1205108E55F3171ull, 0x32D2644EC77A1584ull, 0xF6E10ACDB103A90Bull, 0xC3BBF4615B415C15ull,
      0x243CC2040063FA9Cull, 0xA89A58CE65E641FFull, 0x24B031A348455A23ull, 0x40793F86A449F33Bull,
      0xCFAB3489F97EB832ull, 0x19FE67D2C8C5C0E2ull, 0x04DD90A69C565CC2ull, 0x75D9518E2371C504ull,
      0x38AD9B1141D3DD16ull, 0x0264432CCD8A70E0ull, 0xA9DB5A6288683390ull, 0xD7B05492003F028Cull,
      0x205F615AEA59E51Eull, 0xEEE0C89621052884ull, 0x1BFC1A93A7284F4Full, 0x512175B5B70DA91Dull,
      0xF71F8976A0A2C639ull, 0xAE093FEF1F84E3E7ull, 0x22CA92B01161860Full, 0x9FC7007CCF035A68ull,
      0xA0C964D9ECD580FCull, 0x2C90F73CA03181FCull, 0x185CF84E5691EB9Eull, 0x4FC1F5EF2752AA9Bull,
      0xF5B7391A5E0A33EBull, 0xB9B84B83B4E96C9Cull, 0x5E42FE712A5CD9B4ull, 0xA150F2F90C3F97DCull,
      0x7FA522D75E2D637Dull, 0x181AD0CC0DFFD32Bull, 0x3889ED981E854028ull, 0xFB4297E8C586EE2Dull,
      0x6D064A45BB28059Cull, 0x90563609B3EC860Cull, 0x7AA4FCE94097C666ull, 0x1326BAC06B911E08ull,
      0xB926168D2B154F34ull, 0x9919848945B1948Dull, 0xA2A98FC534825EBEull, 0xE9809095213EF0B6ull,
      0x582E5483707BC0E9ull, 0x086E9414A88A6AF5ull, 0xEE86B98D20F6743Dull, 0xF89B7FF609B1C0A7ull,
      0x4C7D9CC19E22C3E8ull, 0x9A97005024562A6Full, 0x5DD41CF423E6EBEFull, 0xDF13609C0468E227ull,
      0x6E0DA4F64188155Aull, 0xB755BA4B50D7D4A1ull, 0x887A3484647479BDull, 0xAB8EEBE9BF2139A0ull,
      0x75542C5D4CD2A6FFull,
  };
  // The key words are little-endian: 0x0706050403020100 stands for the bytes 0, 1, ..., 7.
  const BlockHash hh({0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, 0x1716151413121110ull, 0x1F1E1D1C1B1A1918ull});
  std::string data;
  for (std::size_t n = 0; n < std::size(kExpected64); ++n) {
    EXPECT_EQ(hh.Sum(data), kExpected64[n]) << "length " << n;
    // The record path gathers its parts; any split gives the same sum.
    EXPECT_EQ(hh.Record(std::string_view(data).substr(0, n / 3), std::string_view(data).substr(n / 3, n / 3), "",
                        std::string_view(data).substr(2 * (n / 3))),
              kExpected64[n]);
    // Appended last, so that the next pass starts with exactly n + 1 bytes; the split above then
    // cuts 64 bytes into 21, 21, 0 and 22.
    data.push_back(static_cast<char>(n));
  }
}

TEST(BlockHash, KeysFromSha256OfNameAndIndex) {
  // From record_vectors.py.
  struct Case {
    std::string name;
    std::uint32_t index;
    std::array<std::uint64_t, 4> want;
  };
  // The first two cases differ only in the index, which alone must change the whole key.
  const Case cases[] = {
      {"db-global", 1, {0x69e8007acb2aa209ull, 0x7caffb7ec56b353eull, 0x66141df28478d9a9ull, 0xee3c58da6f3a3d18ull}},
      {"db-global", 2, {0x4bb805d8c989a442ull, 0xd8f78e4783fc1cc7ull, 0x7120739e2ca3db76ull, 0xb6b4006068ec5c50ull}},
      {"", 0, {0xbd12f4036df279edull, 0xe098a6016620dbe3ull, 0x52c23c9eea1b45bbull, 0x0a4ba77ec16a6389ull}},
  };
  for (const auto& c : cases) EXPECT_EQ(HashKeyForBlock(c.name, c.index), c.want) << c.name << c.index;
}

struct RecordCase {
  std::uint64_t seq;
  std::int64_t ts;
  std::string subj, hdr, msg;
  std::string want_hex;  // all but the checksum, from record_vectors.py
  // Counts the 8 checksum bytes that want_hex leaves out: in the first case 22 + 8 = 30.
  std::size_t rl;
};

std::vector<RecordCase> RecordCases() {
  const std::string x100(100, 'x');
  // Other tests pick cases by position, so the order matters. The second length is 30 + 5 + 100 =
  // 135 (0x87). The third adds a 4-byte header length and 10 header bytes, 149 (0x95), and sets
  // bit 31, hence "95000080".
  return {
      {1, 0, "", "", "", "1e000000010000000000000000000000000000000000", 30},
      {7, 1700000000000000000, "hello", "", x100,
       "87000000070000000000000000002a36fe9c9717050068656c6c6f" + utils::HexEncode(x100), 135},
      {7, 1700000000000000000, "hello", "NATS/1.0\r\n", x100,
       "95000080070000000000000000002a36fe9c9717050068656c6c6f0a0000004e4154532f312e300d0a" + utils::HexEncode(x100),
       149},
  };
}

TEST(Record, LayoutAndRoundTrip) {
  const BlockHash hh(HashKeyForBlock("db-global", 1));
  for (const auto& c : RecordCases()) {
    // Existing content must survive, since AppendRecord adds to the buffer; the 6 bytes of
    // "prefix" are cut off again below.
    std::string out = "prefix";
    const std::uint64_t sum = AppendRecord(out, hh, c.seq, c.ts, c.subj, c.hdr, c.msg);
    const std::string rec = out.substr(6);
    ASSERT_EQ(rec.size(), c.rl);
    EXPECT_EQ(RecordLen(c.subj.size(), c.hdr.size(), c.msg.size()), c.rl);
    EXPECT_EQ(utils::HexEncode(rec.substr(0, rec.size() - 8)), c.want_hex);
    EXPECT_EQ(GetU64(rec.data() + rec.size() - 8), sum);

    // The parser must take the record's end from its length word, not from the size of the buffer.
    // The string is named because the parsed fields are views that need their bytes to stay alive.
    const std::string longer = rec + "trailing bytes";
    auto r = ParseRecord(longer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rl, c.rl);
    EXPECT_EQ(r->has_hdr, !c.hdr.empty());
    EXPECT_EQ(r->seq, c.seq);
    EXPECT_EQ(r->ts, c.ts);
    EXPECT_EQ(r->subj, c.subj);
    EXPECT_EQ(r->hdr, c.hdr);
    EXPECT_EQ(r->msg, c.msg);
    EXPECT_TRUE(VerifyRecord(*r, rec, hh));
  }
}

TEST(Record, EveryCoveredByteIsChecked) {
  const BlockHash hh(HashKeyForBlock("db-global", 1));
  const auto c = RecordCases()[2];
  std::string rec;
  AppendRecord(rec, hh, c.seq, c.ts, c.subj, c.hdr, c.msg);
  // Sequence word, timestamp, subject, header block, payload.
  const std::size_t covered[] = {4, 11, 12, 19, 22, 26, 31, 40, 41, 140};
  // These are the first and last bytes of each part in this 149-byte record: the subject lies at
  // 22-26, the header block at 31-40 and the payload at 41-140. The header length at 27-30 is left
  // alone.
  for (std::size_t at : covered) {
    std::string bad = rec;
    bad[at] ^= 0x01;
    auto r = ParseRecord(bad);
    // No flip touches a length, so the record must still parse and the rejection has to come from
    // the checksum.
    ASSERT_TRUE(r.has_value()) << at;
    EXPECT_FALSE(VerifyRecord(*r, bad, hh)) << at;
  }
  // The length words are not covered; a checksum change is seen too.
  std::string bad = rec;
  bad[rec.size() - 1] ^= 0x01;
  auto rb = ParseRecord(bad);
  EXPECT_FALSE(VerifyRecord(*rb, bad, hh));
}

TEST(Record, SameBytesDifferInBlocksOneAndTwo) {
  std::string a, b;
  AppendRecord(a, BlockHash(HashKeyForBlock("s", 1)), 1, 5, "log.data", "", "payload");
  AppendRecord(b, BlockHash(HashKeyForBlock("s", 2)), 1, 5, "log.data", "", "payload");
  EXPECT_EQ(a.substr(0, a.size() - 8), b.substr(0, b.size() - 8));
  EXPECT_NE(a.substr(a.size() - 8), b.substr(b.size() - 8));
  // A record carried over to another block of the same stream fails there, because the key depends
  // on the block index.
  EXPECT_FALSE(VerifyRecord(*ParseRecord(a), a, BlockHash(HashKeyForBlock("s", 2))));
}

TEST(Record, ReaderLengthRules) {
  const BlockHash hh;
  std::string good;
  AppendRecord(good, hh, 1, 0, "ab", "hh", "pay");
  // Overwrites bytes in a copy without changing its size. The good record has 41 bytes: subject at
  // 22, header length at 24, header block at 28, payload at 30, checksum at 33.
  auto with = [&](std::size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Only the length word is filled in, with 33554433; no buffer of that size is needed.
  std::string big(40, '\0');
  PutU32(big.data(), static_cast<std::uint32_t>(rlBadThresh + 1));
  struct Case {
    std::string name;
    std::string buf;
  };
  // The explicit sizes keep the zero bytes, at which a plain literal would end. 0x1d is 29, one
  // below the smallest record, with the header bit kept set; a subject of 0x20 = 32 bytes cannot
  // fit in 41 bytes beside the fixed fields.
  const Case cases[] = {
      {"shorter than a header", good.substr(0, 21)},
      {"cut record", good.substr(0, good.size() - 1)},
      {"length below 30", with(0, std::string("\x1d\x00\x00\x80", 4))},
      {"subject longer than the record", with(20, std::string("\x20\x00", 2))},
      {"header length past the checksum", with(24, std::string("\xff\x00\x00\x00", 4))},
      {"above 32 MiB", big},
  };
  for (const auto& c : cases) {
    auto r = ParseRecord(c.buf);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), errBadMsg) << c.name;
  }
}

TEST(Record, Tombstone) {
  std::string t;
  AppendRecord(t, BlockHash(HashKeyForBlock("s", 3)), 42 | tbit, 99, "", "", "");
  // A tombstone has no subject, headers or payload: 22 header bytes and 8 checksum bytes.
  ASSERT_EQ(t.size(), emptyRecordLen);
  auto r = ParseRecord(t);
  ASSERT_TRUE(r.has_value());
  // The parser leaves the flag in the sequence word, so callers must mask it off to get 42.
  EXPECT_EQ(r->seq, 42 | tbit);
}

TEST(BlockSize, DynamicRule) {
  struct Case {
    RetentionPolicy retention;
    std::int64_t max_bytes;
    bool encrypted;
    std::uint64_t want;
  };
  constexpr auto L = RetentionPolicy::LimitsPolicy;
  // Neighbouring limits pin both edges: 127999 gives the minimum and 128000 the medium size,
  // 33554399 the medium and 33554400 the large one. With 0 or -1 the retention policy decides
  // instead. Encryption brings the 8 MiB results down to 2 MiB.
  const Case cases[] = {
      {L, 100000, false, 32000},
      {L, 127999, false, 32000},
      {L, 128000, false, 4 * 1024 * 1024},
      {L, 33554399, false, 4 * 1024 * 1024},
      {L, 33554400, false, 8 * 1024 * 1024},
      {L, 33554400, true, 2 * 1024 * 1024},
      {L, 0, false, 8 * 1024 * 1024},
      {L, -1, false, 8 * 1024 * 1024},
      {RetentionPolicy::InterestPolicy, 0, false, 4 * 1024 * 1024},
      {RetentionPolicy::WorkQueuePolicy, 0, false, 4 * 1024 * 1024},
      {L, 0, true, 2 * 1024 * 1024},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DynBlkSize(c.retention, c.max_bytes, c.encrypted), c.want) << c.max_bytes << " " << c.encrypted;
}

TEST(DiskOps, TokensFromProcessors) {
  // One processor still gets 4 tokens, and 4 and 16 map to themselves. From 32 on the count is
  // half, rounded down: 33 gives 16 and 64 gives 32.
  const std::pair<int, int> cases[] = {{1, 4}, {4, 4}, {16, 16}, {32, 16}, {33, 16}, {64, 32}};
  for (auto [p, want] : cases) EXPECT_EQ(DiskOpTokens(p), want) << p;
  // The real count depends on the machine running the test, so only its lower bound is checked.
  EXPECT_GE(UsableProcessors(), 1);
}

}  // namespace
}  // namespace zelbim::filestore
