/*
 * Checks the SHA3-256 digest against fixed vectors, first on one thread and then on four at once.
 * Both tests walk the same table in order and compare lower-case hex, so they lean on HexEncode as
 * well.
 */
#include "utils/hash.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

struct Case {
  const char* label;
  std::string in;
  const char* want;
};

// The period 251 has no common factor with the 136-byte block of SHA3-256, so neighbouring blocks
// differ and a skipped or repeated block would change the digest.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Values from hash_vectors.py. A short input right after the long one shows
// that the reused context keeps nothing of the previous digest.
std::vector<Case> Cases() {
  return {
      {"empty", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"200 bytes of 0xa3", std::string(200, '\xa3'),
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {"1 MiB of i % 251", Pattern(1 << 20), "eec77e4d80484c04a505e6203c3822c67e13ce186fec1ea01e56961dcd7261ca"},
      {"abc again", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"empty again", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
  };
}

TEST(HashTest, Sha3_256MatchesPublishedDigests) {
  for (const Case& c : Cases()) {
    const std::string got = Hash_SHA3_256(c.in);
    EXPECT_EQ(got.size(), kSha3_256Size) << c.label;
    EXPECT_EQ(HexEncode(got), c.want) << c.label;
  }
}

TEST(HashTest, Sha3_256OnManyThreadsAtOnce) {
  // Each thread has its own context: digests side by side stay right.
  const std::vector<Case> cases = Cases();
  // Given its full size before any thread starts: each thread keeps a reference to its own
  // element, which growth would invalidate, and so needs no lock.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&cases, &g] {
      for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) g.push_back(HexEncode(Hash_SHA3_256(c.in)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 3 * cases.size());
    // Results lie round after round, so with six cases g[7] is the second round's "abc", 7 % 6 =
    // 1.
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], cases[i % cases.size()].want) << cases[i % cases.size()].label;
  }
}

}  // namespace
}  // namespace utils
