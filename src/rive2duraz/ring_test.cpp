#include "rive2duraz/ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rive2duraz {
namespace {

// A 32-byte id whose number is v (big-endian in the last 8 bytes).
std::string Id(uint64_t v) {
  std::string s(32, '\0');
  for (int i = 0; i < 8; ++i) s[31 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// self = 1000; up neighbours 1000 + step*k, down 1000 - step*k, each list
// sorted largest first.
constexpr uint64_t kSelf = 1000;
std::vector<std::string> Up(size_t count) {
  std::vector<std::string> out;
  for (size_t k = count; k >= 1; --k) out.push_back(Id(kSelf + 10 * k));
  return out;
}
std::vector<std::string> Down(size_t count) {
  std::vector<std::string> out;
  for (size_t k = 1; k <= count; ++k) out.push_back(Id(kSelf - 10 * k));
  return out;
}

using Indexes = std::vector<size_t>;

TEST(RingNormal, AdmissionTable) {
  struct Case {
    const char* name;
    size_t up, down;
    uint64_t candidate;
    bool need;
    Indexes dropUp, dropDown;
  };
  // M = 20. Up list: S[0] = 1200 (farthest) .. S[19] = 1010; down list:
  // S[0] = 990 (nearest) .. S[N-1] the farthest.
  const Case cases[] = {
      {"up full, beyond every neighbour", 20, 0, 1205, false, {}, {}},
      {"up full, between self and the farthest", 20, 0, 1105, true, {0}, {}},
      {"up full, nearer than all", 20, 0, 1001, true, {0}, {}},
      {"up short", 19, 0, 1500, true, {}, {}},
      {"up over by 3, not wanted", 23, 0, 1500, false, {0, 1, 2}, {}},
      {"up over by 3, wanted", 23, 0, 1005, true, {0, 1, 2}, {}},
      {"down full, below the 20th nearest", 0, 20, 795, false, {}, {}},
      {"down full, between nearest and farthest", 0, 20, 905, true, {}, {19}},
      {"down full, the 20th nearest's twin side", 0, 20, 801, true, {}, {19}},
      {"down short", 0, 5, 10, true, {}, {}},
      // 25 down: S[19] = 800, S[24] = 750.
      {"down 25, below the 20th but above the farthest", 0, 25, 760, false, {}, {24, 23, 22, 21, 20}},
      {"down 25, wanted", 0, 25, 995, true, {}, {24, 23, 22, 21, 20}},
      {"down 25, below every neighbour", 0, 25, 100, false, {}, {24, 23, 22, 21, 20}},
  };
  for (const auto& c : cases) {
    RingChoice r = ChooseRingNormal(Up(c.up), Down(c.down), Id(kSelf), Id(c.candidate), 20);
    EXPECT_EQ(r.need, c.need) << c.name;
    EXPECT_EQ(r.dropUp, c.dropUp) << c.name;
    EXPECT_EQ(r.dropDown, c.dropDown) << c.name;
    EXPECT_EQ(r.above, c.candidate > kSelf) << c.name;
    EXPECT_FALSE(r.leaveHeadTail) << c.name;
  }
}

TEST(RingHeadTail, AdmissionTable) {
  struct Case {
    const char* name;
    size_t up, down;
    uint64_t candidate;
    bool leave, need;
    Indexes dropUp, dropDown;
  };
  // M = 20, 4 down and 36 up: W = 18; up S[0] = 1360 .. S[17] = 1190,
  // S[18] = 1180 .. S[35] = 1010.
  const Case cases[] = {
      {"nearer than every up neighbour", 36, 4, 1001, false, true, {18}, {}},
      {"between S[18] and S[17]", 36, 4, 1185, false, false, {}, {}},
      {"between S[17] and S[0]", 36, 4, 1300, false, true, {17}, {}},
      {"beyond S[0]", 36, 4, 1400, false, true, {0}, {}},
      {"30 up: fewer than 2W", 30, 4, 1001, false, true, {}, {}},
      {"30 up, beyond all", 30, 4, 5000, false, true, {}, {}},
      {"on the short side", 36, 4, 999, false, true, {}, {}},
      // 40 up, 4 down: U > 2W, between S[18] and S[17] drops S[18]..S[21].
      {"40 up, between S[18] and S[17]", 40, 4, 1225, false, false, {18, 19, 20, 21}, {}},
      {"both sides long enough", 10, 10, 1001, true, false, {}, {}},
      // Mirror: 36 down, 4 up; down S[0] = 990 .. S[17] = 820, S[18] = 810,
      // S[35] = 640.
      {"down: nearer than every down neighbour", 4, 36, 999, false, true, {}, {17}},
      {"down: between S[17] and S[18]", 4, 36, 815, false, false, {}, {}},
      {"down: between S[18] and S[35]", 4, 36, 700, false, true, {}, {18}},
      {"down: beyond S[35]", 4, 36, 100, false, true, {}, {35}},
  };
  for (const auto& c : cases) {
    RingChoice r = ChooseRingHeadTail(Up(c.up), Down(c.down), Id(kSelf), Id(c.candidate), 20);
    EXPECT_EQ(r.leaveHeadTail, c.leave) << c.name;
    EXPECT_EQ(r.need, c.need) << c.name;
    EXPECT_EQ(r.dropUp, c.dropUp) << c.name;
    EXPECT_EQ(r.dropDown, c.dropDown) << c.name;
  }
}

TEST(RingTrim, FarthestBeyondM) {
  EXPECT_EQ(RingTrim(20, 20, true), Indexes{});
  EXPECT_EQ(RingTrim(23, 20, true), (Indexes{0, 1, 2}));
  EXPECT_EQ(RingTrim(23, 20, false), (Indexes{22, 21, 20}));
  EXPECT_EQ(RingTrim(0, 20, false), Indexes{});
}

TEST(RingIds, HalfOfMOnEachSide) {
  // Ring peers 990, 1010; listed 900..1100 in steps of 10 (self 1000 listed
  // too, and 990 twice).
  std::vector<std::string> listed;
  for (uint64_t v = 900; v <= 1100; v += 10) listed.push_back(Id(v));
  listed.push_back(Id(990));
  const auto chosen = ChooseRingIds(Id(kSelf), {Id(990), Id(1010)}, listed, 6);
  // Three below, nearest first, then three above, nearest first.
  EXPECT_EQ(chosen, (std::vector<std::string>{Id(990), Id(980), Id(970), Id(1010), Id(1020), Id(1030)}));
  // M = 20: ten a side at most.
  EXPECT_EQ(ChooseRingIds(Id(kSelf), {}, listed, 20).size(), 20u);
  EXPECT_EQ(ChooseRingIds(Id(kSelf), {}, {Id(1)}, 20), std::vector<std::string>{Id(1)});
  // A short id is padded back to 32 bytes.
  EXPECT_EQ(ChooseRingIds(Id(kSelf), {}, {std::string("\x05", 1)}, 20), std::vector<std::string>{Id(5)});
}

}  // namespace
}  // namespace rive2duraz
