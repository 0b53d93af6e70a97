#include "utils/hash.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

#include <string>

namespace utils {
namespace {


TEST(HashTest, Sha3_256MatchesPublishedDigests) {
  struct Case {
    std::string in;
    const char* want;
  };
  // FIPS 202 / NIST example values.
  const Case cases[] = {
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexEncode(Hash_SHA3_256(c.in)), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace utils
