#include "rive2duraz/nodestore/murmur3.h"

#include <gtest/gtest.h>

#include <string>

namespace rive2duraz::nodestore {
namespace {

// Published outputs of MurmurHash3_x64_128: the mmh3 package's documented
// examples ("foo", seeds 0 and 42) and the widely quoted pangram digest
// 6c1b07bc7bbc4be347939ac4a93c437a (h1 then h2, little-endian).
TEST(MurmurHash3, PublishedVectors) {
  struct Case {
    std::string data;
    uint32_t seed;
    uint64_t h1, h2;
  } cases[] = {
      {"", 0, 0, 0},
      {"foo", 0, 0xe271865701f54561ULL, 0x7eaf87e42bba7d87ULL},
      {"foo", 42, 0xf4569d51637053f2ULL, 0xa279b5d8eeb09aa9ULL},
      {"The quick brown fox jumps over the lazy dog", 0, 0xe34bbc7bbc071b6cULL, 0x7a433ca9c49a9347ULL},
  };
  for (const Case& c : cases) {
    auto [h1, h2] = MurmurHash3_x64_128(c.data, c.seed);
    EXPECT_EQ(h1, c.h1) << c.data << " seed " << c.seed;
    EXPECT_EQ(h2, c.h2) << c.data << " seed " << c.seed;
  }
}

// SMHasher's verification value: hash keys {}, {0}, {0,1}, ... {0..254}
// with seed 256 - length, hash the concatenated 16-byte digests with seed 0,
// and read the first 4 bytes little-endian. Covers every tail length.
TEST(MurmurHash3, SMHasherVerification) {
  std::string key, digests;
  for (int i = 0; i < 256; ++i) {
    auto [h1, h2] = MurmurHash3_x64_128(key, static_cast<uint32_t>(256 - i));
    for (int b = 0; b < 8; ++b) digests += static_cast<char>(h1 >> (8 * b));
    for (int b = 0; b < 8; ++b) digests += static_cast<char>(h2 >> (8 * b));
    key += static_cast<char>(i);
  }
  const uint64_t final1 = MurmurHash3_x64_128(digests, 0).first;
  EXPECT_EQ(static_cast<uint32_t>(final1), 0x6384BA69u);
}

}  // namespace
}  // namespace rive2duraz::nodestore
