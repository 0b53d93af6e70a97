#include "utils/merkle.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

#include <functional>
#include <string>
#include <vector>

namespace utils {
namespace {


std::string Bytes0To39() {
  std::string s;
  for (int i = 0; i < 40; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(MerkleTest, RootsMatchIndependentVectors) {
  struct Case {
    std::vector<std::string> items;
    const char* want;
  };
  // Printed by testdata/merkle_vectors.py.
  const Case cases[] = {
      {{}, ""},
      {{""}, "b875632ccf606eef2397124e6c2febf24e91a89b43c6bf762c8e9ea61a48e9a9"},
      {{"a"}, "86405045defc8bea693d0804780b5e07ef897bda20858ba9dcf499c61b7e5ea0"},
      {{"a", "b"}, "010000000000000024654fbabe130c26df7f0b460f758c30d21dafd178a990777e6e93d984b59ed3"},
      {{"a", "b", "c"},
       "020000000000000083a484e1d0bc43e7204c02c78e4dff459fbf1ab45cad53198759d0d88256b18b"},
      {{"a", "b", "c", "d", "e"},
       "0300000000000000422e388dba7f07ba520afd4bac96b3587b5ff7d2b5349cdb12e535a022308311"},
      {{"", "xyz", Bytes0To39()},
       "02000000000000009ec3dd39f8856bb0317e9f9a191c80a325bc18e10f46fd1d50d230af804be18a"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> before = c.items;
    EXPECT_EQ(HexEncode(BuildMerkleRoot(c.items)), c.want) << c.items.size() << " items";
    EXPECT_EQ(c.items, before);
  }
}

// A spread level gives the root of the plain one, whatever order its runs
// of nodes are hashed in; small levels are not handed to it, and a level's
// last run may be short.
TEST(MerkleTest, SpreadLevelsGiveTheSameRoot) {
  for (size_t count : {3u, 1023u, 1024u, 1025u, 1100u, 3001u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> items;
    for (size_t i = 0; i < count; ++i) items.push_back("id-" + std::to_string(i) + std::string(33, 'x'));
    size_t spreadRuns = 0;
    const MerkleSpread backwards = [&](size_t n, const std::function<void(size_t)>& fn) {
      spreadRuns += n;
      for (size_t i = n; i-- > 0;) fn(i);
    };
    EXPECT_EQ(BuildMerkleRoot(items, backwards), BuildMerkleRoot(items));
    // Levels of 512 nodes and more only, in runs of 64 nodes.
    size_t want = 0;
    for (size_t n = count; n > 1; n = n / 2 + n % 2) {
      const size_t nodes = n / 2 + n % 2;
      if (nodes >= 512) want += (nodes + 63) / 64;
    }
    EXPECT_EQ(spreadRuns, want);
  }
}

}  // namespace
}  // namespace utils
