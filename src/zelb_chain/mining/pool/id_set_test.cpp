#include "zelb_chain/mining/pool/id_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelb_chain::mining::internal {
namespace {

// Ids shaped as the chain's: a class prefix and a digest, here with the same
// last eight bytes for some so that they share a probe run.
std::vector<std::string> Ids(int n, bool sameTail) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string id(8, '\0');
    id[0] = 4;
    std::string digest(32, '\0');
    for (int b = 0; b < 4; ++b) digest[b] = static_cast<char>((i >> (8 * b)) & 0xff);
    if (!sameTail) {
      for (int b = 0; b < 4; ++b) digest[31 - b] = static_cast<char>((i >> (8 * b)) & 0xff);
    }
    out.push_back(id + digest);
  }
  return out;
}

TEST(IdSet, InsertsOnceFindsWhatWasInsertedAcrossGrowth) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    size_t reserved;  // 0: grows from empty
  } cases[] = {
      {"grows from empty", Ids(1'000, false), 0},
      {"room made first", Ids(1'000, false), 1'000},
      {"one probe run", Ids(300, true), 0},
      {"short ids", {"", "a", "ab", "abc", "abcdefg"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& ids = c.ids;
    IdSet set(c.reserved);
    for (const auto& id : ids) EXPECT_TRUE(set.Insert(id));
    for (const auto& id : ids) EXPECT_FALSE(set.Insert(id)) << "a repeat goes in once";
    EXPECT_EQ(set.Size(), ids.size());
    for (const auto& id : ids) EXPECT_TRUE(set.Contains(id));
    EXPECT_FALSE(set.Contains(std::string(40, '\x7f')));
  }
  EXPECT_FALSE(IdSet().Contains("x")) << "an empty set has no slots to probe";
}

}  // namespace
}  // namespace zelb_chain::mining::internal
