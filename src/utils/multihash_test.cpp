/*
 * Checks the three maps against literal rows, in both directions, and then their sizes. The rows
 * sample the BLAKE2 ranges at their ends and one point between, and the size test covers the
 * number of codes generated.
 */
#include "utils/multihash.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(MultihashTest, Rows) {
  struct Case {
    const char* name;
    uint64_t code;
    int length;
  };
  // Rows of the multiformats multihash table.
  const Case cases[] = {
      {"id", 0x00, -1},          {"sha1", 0x11, 20},         {"sha2-256", 0x12, 32},
      {"sha2-512", 0x13, 64},    {"sha3-512", 0x14, 64},     {"sha3-384", 0x15, 48},
      {"sha3-256", 0x16, 32},    {"sha3-224", 0x17, 28},     {"shake-128", 0x18, 32},
      {"shake-256", 0x19, 64},   {"keccak-224", 0x1a, 28},   {"keccak-256", 0x1b, 32},
      {"keccak-384", 0x1c, 48},  {"keccak-512", 0x1d, 64},   {"murmur3", 0x22, 4},
      {"dbl-sha2-256", 0x56, 32}, {"blake2b-8", 0xb201, 1},  {"blake2b-256", 0xb220, 32},
      {"blake2b-512", 0xb240, 64}, {"blake2s-8", 0xb241, 1}, {"blake2s-128", 0xb250, 16},
      {"blake2s-256", 0xb260, 32},
  };
  for (const Case& c : cases) {
    // Asserted first because at() throws on an absent key; the message then names the failing row.
    ASSERT_TRUE(Names().contains(c.name)) << c.name;
    EXPECT_EQ(Names().at(c.name), c.code) << c.name;
    ASSERT_TRUE(Codes().contains(c.code)) << c.name;
    EXPECT_EQ(Codes().at(c.code), c.name);
    ASSERT_TRUE(DefaultLengths().contains(c.code)) << c.name;
    EXPECT_EQ(DefaultLengths().at(c.code), c.length) << c.name;
  }
}

TEST(MultihashTest, Sha3IsASecondNameOfSha3_512) {
  EXPECT_EQ(SHA3, SHA3_512);
  EXPECT_EQ(Names().at("sha3"), SHA3_512);
  // The reverse lookup gives the primary name, never the alias.
  EXPECT_EQ(Codes().at(SHA3_512), "sha3-512");
}

TEST(MultihashTest, TableSizes) {
  // 16 fixed codes, 64 BLAKE2b and 32 BLAKE2s lengths; one extra name.
  EXPECT_EQ(BLAKE2B_MAX - BLAKE2B_MIN + 1, 64u);
  EXPECT_EQ(BLAKE2S_MAX - BLAKE2S_MIN + 1, 32u);
  // Two rows sharing a code would make this fall short, since the second would be ignored when the
  // maps are built.
  EXPECT_EQ(Codes().size(), 16u + 64u + 32u);
  EXPECT_EQ(DefaultLengths().size(), Codes().size());
  EXPECT_EQ(Names().size(), Codes().size() + 1);
}

}  // namespace
}  // namespace utils
