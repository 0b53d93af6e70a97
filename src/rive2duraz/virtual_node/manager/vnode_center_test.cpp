#include "rive2duraz/virtual_node/manager/vnode_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rive2duraz::virtual_node::manager {
namespace {

VnodeinfoS Named(char c) {
  VnodeinfoS v;
  v.Vid = std::string(32, c);
  return v;
}

std::string Names(const std::vector<VnodeinfoS>& list) {
  std::string out;
  for (const VnodeinfoS& v : list) out += v.Vid[0];
  return out;
}

TEST(OnebyoneReplyOrder, FoundFirstThenOutwardsAboveBeforeBelow) {
  // Sorted highest first: A > B > C > D > E.
  const std::vector<VnodeinfoS> sorted{Named('A'), Named('B'), Named('C'), Named('D'), Named('E')};
  struct Case {
    size_t t;
    uint16_t count;
    std::string want;
  } cases[] = {
      {2, 0, "CBDAE"}, {2, 3, "CBD"}, {2, 9, "CBDAE"}, {2, 5, "CBDAE"}, {2, 1, "C"},
      {0, 0, "ABCDE"}, {4, 0, "EDCBA"}, {1, 0, "BACDE"}, {5, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(OnebyoneReplyOrder(sorted, c.t, c.count)), c.want) << "t=" << c.t << " count=" << c.count;
  }
  EXPECT_EQ(Names(OnebyoneReplyOrder({Named('C')}, 0, 3)), "C");
}

TEST(OwnedValidRecords, KeepsOnlyGenuineRecordsOfTheProbedOwner) {
  const AddressNet owner(32, '\x11');
  const AddressNet other(32, '\x22');
  const Vnodeinfo genuine = *BuildNodeinfo(1, owner);
  const Vnodeinfo genuine2 = *BuildNodeinfo(7, owner);
  const Vnodeinfo othersGenuine = *BuildNodeinfo(1, other);
  Vnodeinfo forgedId = genuine;
  forgedId.Vid[5] ^= 1;  // not the hash of index and owner
  Vnodeinfo forgedIndex = genuine;
  forgedIndex.Index = 2;
  Vnodeinfo stolenId = genuine;  // another node claiming the owner's id
  stolenId.Nid = other;
  const Vnodeinfo emptyId{owner, 1, ""};

  const std::vector<Vnodeinfo> got =
      OwnedValidRecords({forgedId, genuine, othersGenuine, forgedIndex, stolenId, emptyId, genuine2}, owner);
  EXPECT_EQ(got, (std::vector<Vnodeinfo>{genuine, genuine2}));
  EXPECT_TRUE(OwnedValidRecords({genuine}, "").empty());
}

}  // namespace
}  // namespace rive2duraz::virtual_node::manager
