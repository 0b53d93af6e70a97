#include <gtest/gtest.h>

#include <set>

#include "rive2duraz/virtual_node/testing/manager_fixture.h"
#include "rive2duraz/virtual_node/vnode_manager.h"

namespace rive2duraz::virtual_node {
namespace {

using testing::A;
using testing::Info;
using testing::ManagerFixture;

using Set = std::set<AddressNetExtend>;

Set AsSet(const std::vector<AddressNetExtend>& ids) { return Set(ids.begin(), ids.end()); }

TEST(NearestVnode, ANodeWithNothingButItsDiscoveryVnode) {
  ManagerFixture f;
  for (uint64_t target : {0ull, 1ull, 12345ull}) {
    EXPECT_EQ(f.m->FindNearVnodeSearchVnode(A(target), std::nullopt, true, true, nullptr), A(0));
    EXPECT_EQ(f.m->FindNearVnodeSearchVnode(A(target), std::nullopt, true, false, nullptr), "");
    EXPECT_EQ(f.m->FindNearVnodeSearchVnode(A(target), std::nullopt, false, true, nullptr), "");
    EXPECT_EQ(f.m->FindNearVnodeP2P(A(target), std::nullopt, true, nullptr), A(0));
    EXPECT_EQ(f.m->FindNearVnodeP2P(A(target), std::nullopt, false, nullptr), "");
    EXPECT_EQ(f.m->FindNearVnodeInSelf(A(target)), A(0));
    EXPECT_EQ(f.m->FindNearVnodeInSelfAppIndex0(A(target), true), A(0));
    EXPECT_EQ(f.m->FindNearVnodeInSelfAppIndex0(A(target), false), "");
  }
  // The only candidate excluded: nothing left.
  EXPECT_EQ(f.m->FindNearVnodeSearchVnode(A(7), A(0), true, true, nullptr), "");
  EXPECT_TRUE(f.m->FindNearVnodesSearchVnode(std::nullopt, A(0), true, true).empty());
}

TEST(NearestVnode, OrderedListWithoutTargetIsAscending) {
  ManagerFixture f;
  f.m->GetVnodeDiscover()->AddLogicVnodeinfos({Info(5), Info(3), Info(9)});
  ASSERT_EQ(f.m->GetVnodeDiscover()->GetVnodeinfoAllNotSelf().size(), 3u);
  EXPECT_EQ(f.m->FindNearVnodesSearchVnode(std::nullopt, std::nullopt, false, false),
            (std::vector{A(3), A(5), A(9)}));
  // With a target: nearest first by XOR distance (6^5=3, 6^3=5, 6^9=15).
  EXPECT_EQ(f.m->FindNearVnodesSearchVnode(A(6), std::nullopt, false, false), (std::vector{A(5), A(3), A(9)}));
  // A known id is its own nearest; the discovery record (0) joins with
  // includeSelf and includeIndex0.
  EXPECT_EQ(f.m->FindNearVnodeSearchVnode(A(9), std::nullopt, false, false, nullptr), A(9));
  EXPECT_EQ(f.m->FindNearVnodesSearchVnode(std::nullopt, A(5), true, true), (std::vector{A(0), A(3), A(9)}));
}

// The candidate sets of each operation and flag, on a node with neighbours
// and an own virtual node of index 1 with neighbours of its own.
TEST(NearestVnode, CandidateTable) {
  ManagerFixture f;
  auto one = *f.m->AddVnode();
  f.m->AddLogicVnodeinfo({Info(5), Info(3), Info(9), Info(1ull << 50)});
  Set all;
  for (const auto& [k, _] : f.m->GetVnodeAll()) all.insert(k);
  ASSERT_TRUE(all.contains(A(0)));
  ASSERT_TRUE(all.contains(one.Vid));
  ASSERT_TRUE(all.contains(A(5)));
  Set withoutIndex0 = all, withoutOwn = all;
  withoutIndex0.erase(A(0));
  withoutOwn.erase(A(0));
  withoutOwn.erase(one.Vid);

  struct Case {
    bool includeSelf, includeIndex0;
    Set want;
  } cases[] = {
      {true, true, all},
      {true, false, withoutIndex0},
      {false, true, withoutOwn},
      {false, false, withoutOwn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.includeSelf) + std::to_string(c.includeIndex0));
    EXPECT_EQ(AsSet(f.m->FindNearVnodesSearchVnode(std::nullopt, std::nullopt, c.includeSelf, c.includeIndex0)),
              c.want);
    // Each candidate is the nearest to itself; the others give another id.
    for (const AddressNetExtend& id : all) {
      const AddressNetExtend got = f.m->FindNearVnodeSearchVnode(id, std::nullopt, c.includeSelf, c.includeIndex0, nullptr);
      EXPECT_EQ(got == id, c.want.contains(id));
      EXPECT_TRUE(c.want.contains(got));
    }
  }
  for (bool includeSelf : {true, false}) {
    const Set& want = includeSelf ? all : withoutOwn;
    for (const AddressNetExtend& id : all) {
      const AddressNetExtend got = f.m->FindNearVnodeP2P(id, std::nullopt, includeSelf, nullptr);
      EXPECT_EQ(got == id, want.contains(id));
      EXPECT_TRUE(want.contains(got));
    }
  }
  // Own records only.
  EXPECT_EQ(f.m->FindNearVnodeInSelf(A(5)), A(0));
  EXPECT_EQ(f.m->FindNearVnodeInSelf(one.Vid), one.Vid);
  EXPECT_EQ(f.m->FindNearVnodeInSelfAppIndex0(A(5), false), one.Vid);
  EXPECT_EQ(f.m->FindNearVnodeInSelfAppIndex0(A(5), true), A(0));
}

TEST(NearestVnode, BlockTableAndExcludedId) {
  ManagerFixture f;
  f.m->GetVnodeDiscover()->AddLogicVnodeinfos({Info(5), Info(3), Info(9)});
  struct Case {
    const char* name;
    BlockAddr block;
    std::optional<AddressNetExtend> outId;
    bool includeSelf;
    AddressNetExtend want;  // nearest to 5
    std::optional<AddressNetExtend> p2p = std::nullopt;  // when point-to-point differs
  } cases[] = {
      {"no table", {}, std::nullopt, false, A(5)},
      {"count 2 keeps", {{A(5), 2}}, std::nullopt, false, A(5)},
      {"count 3 removes", {{A(5), 3}}, std::nullopt, false, A(3)},
      {"count 3 and out", {{A(5), 3}}, A(3), false, A(9)},
      {"everything blocked", {{A(5), 3}, {A(3), 4}, {A(9), 3}}, std::nullopt, false, ""},
      // Own records come back although the table names them.
      // Point-to-point adds back own records of index 1 and up only.
      {"own blocked, included", {{A(5), 3}, {A(3), 4}, {A(9), 3}, {A(0), 3}}, std::nullopt, true, A(0), ""},
      {"own excluded by outId", {{A(5), 3}, {A(3), 4}}, A(0), true, A(9)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.m->FindNearVnodeSearchVnode(A(5), c.outId, c.includeSelf, true, &c.block), c.want) << c.name;
    EXPECT_EQ(f.m->FindNearVnodeP2P(A(5), c.outId, c.includeSelf, &c.block), c.p2p.value_or(c.want)) << c.name;
  }
  // Without includeIndex0 the blocked discovery record stays out.
  BlockAddr block{{A(5), 3}, {A(3), 4}, {A(9), 3}, {A(0), 3}};
  EXPECT_EQ(f.m->FindNearVnodeSearchVnode(A(5), std::nullopt, true, false, &block), "");
}

TEST(NearestVnode, IdsComeBackThirtyTwoBytesLong) {
  ManagerFixture f;
  f.m->GetVnodeDiscover()->AddLogicVnodeinfos({Info(1)});  // 31 leading zero bytes
  const AddressNetExtend got = f.m->FindNearVnodeSearchVnode(A(1), std::nullopt, false, false, nullptr);
  EXPECT_EQ(got.size(), 32u);
  EXPECT_EQ(got, A(1));
}

}  // namespace
}  // namespace rive2duraz::virtual_node
