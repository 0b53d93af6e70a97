/*
 * Checks the checksums, content keys and UUID texts against fixed values and shapes, with the
 * content cases given as hex because several are not valid UTF-8.
 */
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/testing/hex_text.h"

#include <gtest/gtest.h>

#include <set>

namespace go_protos {
namespace {

using test_support::Unhex;

TEST(Checksums, Crc) {
  // Check values of CRC-64/XZ and CRC-32/ISO-HDLC.
  EXPECT_EQ(Crc64Ecma("123456789"), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(Crc64Ecma(""), 0u);
  EXPECT_EQ(Crc32Ieee("123456789"), 0xcbf43926u);
  EXPECT_EQ(Crc32Ieee(""), 0u);
}

// Content keys from golden_vectors.py.
TEST(Checksums, ContentKey) {
  struct Case {
    const char* content;
    const char* key;
  } cases[] = {
      {"", "00000000"},
      {"616263", "62f82530"},
      {"e4bda0e5a5bd", "1de2734f"},
      {"61ff62", "86dfff2f"},
      {"e4bd", "40ff3c00"},
      {"eda080", "bdd0430e"},
      {"78787878787878787878787878787878787878787878787878787878787878787878787878787878", "00588078"},
  };
  for (const auto& c : cases) {
    // For the truncated e4bd each byte counts as U+FFFD: 65533 * 65599 + 65533 = 0x1003cff40,
    // whose low 32 bits, lowest byte first, are 40ff3c00.
    EXPECT_EQ(GetSingleHKey(Unhex(c.content)), Unhex(c.key)) << c.content;
  }
}

TEST(Checksums, Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string t = NewUuidText();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[8], '-');
    // The first digit of the third group is the UUID version.
    EXPECT_EQ(t[14], '4');
    EXPECT_TRUE(seen.insert(t).second);
    const std::string h = NewUuidHex();
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace go_protos
