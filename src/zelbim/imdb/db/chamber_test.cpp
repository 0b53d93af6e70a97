#include "zelbim/imdb/db/chamber.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "zelbim/imdb/db/testing/default_root.h"

namespace zelbim::imdb::db {
namespace {

namespace b58 = keystore::adapter::base58;

class ChamberTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTempDefaultRoot(); }
  static std::string NewNode() { return testing::FreshAddress(); }
  static go_protos::ChamberDataList Read(const std::string& node, int64_t version) {
    go_protos::ChamberData req;
    req.NodeId = b58::Encode(node);
    req.Version = version;
    auto got = GetChamberData(req);
    EXPECT_TRUE(got);
    go_protos::ChamberDataList l;
    EXPECT_TRUE(l.Unmarshal(got.value_or("")));
    return l;
  }
};

go_protos::ChamberOperate Op(std::string uid, std::string id, int64_t ts, std::string cmd = "") {
  go_protos::ChamberOperate o;
  o.Uid = std::move(uid);
  o.Id = std::move(id);
  o.Timestamp = ts;
  o.Cmd = std::move(cmd);
  return o;
}

TEST_F(ChamberTest, Versions) {
  const std::string node = NewNode();
  auto db = GetDB(b58::Encode(node));
  EXPECT_EQ(GetChamberDataVersion(*db, node), 1);
  struct Case {
    const char* stored;
    int64_t want;
  };
  const Case cases[] = {{"0", 1}, {"abc", 1}, {"", 1}, {"-5", -5}, {"9", 9}};
  for (const Case& c : cases) {
    ASSERT_TRUE(db->Set(std::string("\x27") + node + "chamberVerAll", c.stored));
    EXPECT_EQ(GetChamberDataVersion(*db, node), c.want) << c.stored;
  }
  // A negative version: an empty list carrying it.
  const std::vector<FVPair> chamber{{"pw", ""}};
  ASSERT_TRUE(db->HMset(std::string("\x24") + node + "ms", chamber));
  ASSERT_TRUE(db->Set(std::string("\x27") + node + "chamberVerAll", "-5"));
  auto l = Read(node, 0);
  EXPECT_TRUE(l.List.empty());
  EXPECT_EQ(l.Version, -5);
}

TEST_F(ChamberTest, NoRecords) {
  auto l = Read(NewNode(), 0);
  EXPECT_TRUE(l.List.empty());
  EXPECT_EQ(l.Version, 1);
}

TEST_F(ChamberTest, ChambersMembersAndOperations) {
  const std::string node = NewNode();
  auto db = GetDB(b58::Encode(node));
  go_protos::ChamberData c1, c2;
  c1.Id = "c1";
  c1.Pwd = "p";
  c2.Id = "c2";
  const std::vector<FVPair> chambers{{"old1", c1.Marshal()}, {"old2", c2.Marshal()}};
  ASSERT_TRUE(db->HMset(std::string("\x24") + node + "ms", chambers));
  go_protos::ChamberMemberData m1, m2;
  m1.Id = "c1";
  m1.UID = "u1";
  m2.Id = "nowhere";
  const std::vector<FVPair> members{{"a", m1.Marshal()}, {"b", m2.Marshal()}, {"c", std::string("\x0a\x05", 2)}};
  ASSERT_TRUE(db->HMset(std::string("\x25") + node + "mm", members));
  const std::vector<FVPair> ops{{"3", Op("u", "c1", 30, "three").Marshal()},
                                {"7", Op("v", "c1", 10, "seven").Marshal()},
                                {"x", Op("w", "c2", 20, "x").Marshal()},
                                {"8", Op("w", "gone", 5, "orphan").Marshal()}};
  ASSERT_TRUE(db->HMset(std::string("\x26") + node + "op", ops));

  auto l = Read(node, 5);
  ASSERT_EQ(l.List.size(), 2u);
  EXPECT_EQ(l.List[0].OldPwd, "old1");
  EXPECT_EQ(l.List[0].Pwd, "p");
  ASSERT_EQ(l.List[0].Operates.size(), 1u);  // only "7" (and "8", whose chamber is absent)
  EXPECT_EQ(l.List[0].Operates[0].Cmd, "seven");
  EXPECT_TRUE(l.List[1].Operates.empty());
  ASSERT_EQ(l.List[0].Members.size(), 1u);
  EXPECT_EQ(l.List[0].Members[0].UID, "u1");
  EXPECT_TRUE(l.List[1].Members.empty());

  l = Read(node, 0);
  ASSERT_EQ(l.List[0].Operates.size(), 2u);
  EXPECT_EQ(l.List[0].Operates[0].Cmd, "seven");  // timestamp 10 before 30
  EXPECT_EQ(l.List[0].Operates[1].Cmd, "three");
  ASSERT_EQ(l.List[1].Operates.size(), 1u);
  EXPECT_EQ(l.List[1].Operates[0].Cmd, "x");

  go_protos::NodeMachineByVersion byMachine;
  byMachine.NodeId = b58::Encode(node);
  byMachine.Version = 99;  // not used: every operation comes
  go_protos::ChamberDataList all;
  ASSERT_TRUE(all.Unmarshal(GetChamberVersionListByMachine(byMachine).value()));
  EXPECT_EQ(all.List[0].Operates.size(), 2u);
}

TEST_F(ChamberTest, DedupAndSort) {
  auto got = dedupAndSort({Op("a", "x", 20, "late"), Op("a", "x", 10, "early"), Op("ab", "c", 5, "first"),
                           Op("a", "bc", 7, "second"), Op("z", "z", 1, "alone")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Cmd, "alone");
  EXPECT_EQ(got[1].Cmd, "second");  // "ab"+"c" and "a"+"bc" are one key: the later stays
  EXPECT_EQ(got[2].Cmd, "late");
  EXPECT_TRUE(dedupAndSort({}).empty());
}

TEST_F(ChamberTest, SyncUserList) {
  auto db = GetDB("localNode__");
  const std::vector<FVPair> pairs{{"1", "addrA"}, {"2", ""}, {"3", "addrB"}};
  ASSERT_TRUE(db->HMset("U", pairs));
  auto ids = FindSyncUserListId();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"addrA", "addrB"}));
  EXPECT_EQ(GetUserListBykey("U")->size(), 3u);
}

}  // namespace
}  // namespace zelbim::imdb::db
