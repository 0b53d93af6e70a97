#include "zelbim/filestore/s2/block.h"

#include "zelbim/filestore/s2/testing/samples.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace zelbim::filestore::s2 {
namespace {

using testing::Cycle;
using testing::H;

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

// Blocks written out by hand from the format: every element kind, every
// literal length form, every copy form and every repeat length code.
TEST(S2Block, DecodesEveryElementKind) {
  const std::string lit2047 = Cycle("0123456789abcdefghijklmnopqrstuvwxyz", 2047);
  const std::string lit70000 = testing::NoiseBytes(70000);
  struct Case {
    const char* name;
    std::string block;
    std::string want;
  } cases[] = {
      {"empty", H("00"), ""},
      {"one literal byte", H("01" "00") + "a", "a"},
      // Tag 0xf0 (60 << 2): one byte holds length-1 (0x3c).
      {"literal, 1-byte length", H("3d" "f03c") + std::string(61, 'x'), std::string(61, 'x')},
      // Tag 0xf4: two bytes, 0x012b = 299.
      {"literal, 2-byte length", H("ac02" "f42b01") + std::string(300, 'y'), std::string(300, 'y')},
      // Tag 0xf8: three bytes, 0x01116f = 69999; varint 70000 = f0 a2 04.
      {"literal, 3-byte length", H("f0a204" "f86f1101") + lit70000, lit70000},
      // Tag 0xfc: four bytes, a longer form than needed is still valid.
      {"literal, 4-byte length", H("05" "fc04000000") + "hello", "hello"},
      // Copy1 tag 0x1d: length 7 + 4 = 11, offset 4.
      {"copy1, longest", H("0f" "0c") + "abcd" + H("1d04"), "abcdabcdabcdabc"},
      // Copy1 tag 0xe1: length 4, offset bits 7 << 8 | 0xff = 2047.
      {"copy1, farthest", H("8310" "f4fe07") + lit2047 + H("e1ff"), lit2047 + lit2047.substr(0, 4)},
      // Copy2 tag 0xfe: length 64 at offset 1, a run of its own output.
      {"copy2, overlapping", H("41" "00") + "z" + H("fe0100"), std::string(65, 'z')},
      // Copy4 tag 0x13: length 5 at offset 5.
      {"copy4", H("0a" "10") + "hello" + H("1305000000"), "hellohello"},
      // Copy4 tag 0xff: length 64 at offset 70000 (0x011170).
      {"copy4, beyond 64 KiB", H("b0a304" "f86f1101") + lit70000 + H("ff70110100"), lit70000 + lit70000.substr(0, 64)},
      // Copy1 of 4 at offset 4, then repeats (offset byte 0): tag 0x01 is
      // length code 0 (4 bytes), 0x11 code 4 (8 bytes).
      {"repeat, codes 0 and 4", H("14" "0c") + "abcd" + H("0104" "0100" "1100"), Cycle("abcd", 20)},
      // Tag 0x15: code 5, 8 + 0xff = 263 bytes.
      {"repeat, code 5", H("8f02" "0c") + "abcd" + H("0104" "1500ff"), Cycle("abcd", 271)},
      // Tag 0x19: code 6, 260 + 0x0000 = 260 bytes.
      {"repeat, code 6", H("8c02" "0c") + "abcd" + H("0104" "19000000"), Cycle("abcd", 268)},
      // Tag 0x1d: code 7, 65540 + 0x000001 = 65541 bytes.
      {"repeat, code 7", H("8d8004" "0c") + "abcd" + H("0104" "1d00010000"), Cycle("abcd", 65549)},
      // Copy2 tag 0x06 (2 bytes at offset 2), then a repeat of 5 (tag 0x05).
      {"repeat after copy2", H("09" "04") + "ab" + H("060200" "0500"), "ababababa"},
      // Copy4 tag 0x07 (2 bytes at offset 3), then a repeat of 4 at 3.
      {"repeat after copy4", H("09" "08") + "abc" + H("0703000000" "0100"), "abcabcabc"},
      // A repeat takes the last copy's offset: copy1 at 4, copy2 at 1, repeat.
      {"repeat follows the last copy", H("0d" "0c") + "abcd" + H("0104" "020100" "0100"), "abcdabcdddddd"},
  };
  for (const Case& c : cases) {
    auto got = DecodeBlock(c.block, kAny);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(DecodedLen(c.block, kAny).value(), c.want.size()) << c.name;
  }
}

TEST(S2Block, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    std::string block;
    utils::Error want;
  } cases[] = {
      {"no length", "", ErrCorrupt},
      {"cut length", H("80"), ErrCorrupt},
      {"length of six bytes", H("808080808000"), ErrCorrupt},
      {"length beyond 32 bits", H("ffffffff1f"), ErrCorrupt},
      {"length beyond the block limit", H("8180800200"), ErrTooLarge},
      {"output left short", H("05"), ErrCorrupt},
      {"literal beyond the output", H("01" "0061" "0062"), ErrCorrupt},
      {"literal beyond the input", H("02" "0461"), ErrCorrupt},
      {"literal length cut", H("05" "f0"), ErrCorrupt},
      {"literal 4-byte length cut", H("05" "fc0000"), ErrCorrupt},
      {"literal of 4 GiB", H("05" "fcffffffff61"), ErrCorrupt},
      {"copy1 cut", H("05" "0061" "01"), ErrCorrupt},
      {"copy1 before its offset", H("05" "0061" "0102"), ErrCorrupt},
      {"copy2 cut", H("05" "0061" "0e01"), ErrCorrupt},
      {"copy2 at offset 0", H("05" "0061" "0e0000"), ErrCorrupt},
      {"copy4 cut", H("05" "0061" "0f010000"), ErrCorrupt},
      {"copy4 at offset 0", H("05" "0061" "0f00000000"), ErrCorrupt},
      {"copy beyond the output", H("04" "0061" "0d01"), ErrCorrupt},
      {"repeat with no copy before", H("05" "0061" "0100"), ErrCorrupt},
      {"repeat first", H("04" "0100"), ErrCorrupt},
      {"repeat code 5 cut", H("0c" "0c61626364" "0104" "1500"), ErrCorrupt},
      {"repeat code 6 cut", H("0c" "0c61626364" "0104" "190001"), ErrCorrupt},
      {"repeat code 7 cut", H("0c" "0c61626364" "0104" "1d000100"), ErrCorrupt},
      {"repeat beyond the output", H("09" "0061" "0101" "1d00000000"), ErrCorrupt},
      {"bytes after the output is full", H("01" "0061" "00"), ErrCorrupt},
  };
  for (const Case& c : cases) {
    auto got = DecodeBlock(c.block);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error();
  }
  // The caller's limit.
  EXPECT_EQ(DecodeBlock(H("05" "10") + "hello", 4).error(), ErrTooLarge);
  EXPECT_EQ(DecodeBlock(H("05" "10") + "hello", 5).value(), "hello");
  // A failed decode leaves what the output held.
  std::string out = "kept";
  EXPECT_FALSE(AppendDecodedBlock(out, H("05" "0061" "0100")).has_value());
  EXPECT_EQ(out, "kept");
}

struct Sample {
  const char* name;
  std::string data;
};

std::vector<Sample> Samples() {
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"16 bytes", "0123456789abcdef"},
      {"17 bytes", "0123456789abcdefg"},
      {"64 KiB of log entries", testing::LogEntries(64 << 10)},
      {"1 MiB + 1 of log entries", testing::LogEntries((1 << 20) + 1)},
      {"8 MiB of log entries", testing::LogEntries(8 << 20)},
      {"noise", testing::NoiseBytes(100000)},
      {"one byte repeated", std::string(300000, 'q')},
  };
}

// libsnappy's blocks are S2 blocks: ours must read them byte for byte.
TEST(S2Block, ReadsLibsnappyBlocks) {
  for (const Sample& s : Samples()) {
    std::string block;
    snappy::Compress(s.data.data(), s.data.size(), &block);
    auto got = DecodeBlock(block, kAny);
    ASSERT_TRUE(got.has_value()) << s.name << ": " << got.error();
    EXPECT_TRUE(*got == s.data) << s.name;
  }
}

// Our blocks stay within Snappy's subset: libsnappy reads them back, and so
// do we.
TEST(S2Block, EncodesBlocksLibsnappyReads) {
  for (const Sample& s : Samples()) {
    std::string block = "pre";
    AppendBlock(block, s.data);
    ASSERT_EQ(block.substr(0, 3), "pre");
    block.erase(0, 3);
    EXPECT_LE(block.size(), MaxEncodedLen(s.data.size())) << s.name;
    std::string theirs;
    ASSERT_TRUE(snappy::Uncompress(block.data(), block.size(), &theirs)) << s.name;
    EXPECT_TRUE(theirs == s.data) << s.name;
    auto ours = DecodeBlock(block, kAny);
    ASSERT_TRUE(ours.has_value()) << s.name;
    EXPECT_TRUE(*ours == s.data) << s.name;
  }
  // It compresses: log entries to well under half, as libsnappy does.
  const std::string logs = testing::LogEntries(1 << 20);
  std::string ours, theirs;
  AppendBlock(ours, logs);
  snappy::Compress(logs.data(), logs.size(), &theirs);
  EXPECT_LT(ours.size(), logs.size() / 2);
  EXPECT_LE(ours.size(), theirs.size() + theirs.size() / 10);
}

}  // namespace
}  // namespace zelbim::filestore::s2
