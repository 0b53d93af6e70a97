/*
 * Pins the exact wire bytes and JSON text of the forwarding helpers, then checks node lookup and
 * task queueing first without a cluster manager and then with a fake one. The manager is shared
 * global state, so those tests clear it before expecting failure, and the scoped fake serves the
 * rest of the test body.
 */
#include "zelbim/clustermgr/forward.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"

namespace zelbim::clustermgr {
namespace {

// Encodings by hand from the wire rules: 701 is the varint bd 05.
TEST(ForwardTest, ForwardMsgCarriesOnlyVidMessageAndTaskHash) {
  const auto f = NewForwardMsg(701, "abc", "h_1");
  // Three fields make up the 13 bytes: tag 08 with the two varint bytes (3), then tags 12 and 1a,
  // each with length 3 and its text (5 + 5). The literal is split before abc because a, b and c
  // are hex digits and would be read as part of the \x03 escape.
  EXPECT_EQ(f.Marshal(), std::string("\x08\xbd\x05\x12\x03"
                                     "abc\x1a\x03h_1",
                                     13));
  go_protos::ForwardMsg back;
  ASSERT_TRUE(back.Unmarshal(f.Marshal()));
  EXPECT_EQ(back.GetVid(), 701);
  EXPECT_EQ(back.GetMessage(), "abc");
  EXPECT_EQ(back.GetTaskHash(), "h_1");
  // Never set by NewForwardMsg and absent from the bytes above, so both read back as 0.
  EXPECT_EQ(back.GetMsgID(), 0u);
  EXPECT_EQ(back.GetCreateTime(), 0);
}

TEST(ForwardTest, ConfirmationHasTaskHashThenClusterIdThenAnyCreateTime) {
  struct Case {
    std::string hash;
    int64_t id;
    std::string json;
    int64_t createTime = 0;  // 0: as the two-field form
  };
  const Case cases[] = {
      {"4vJ9_701_5", 701, R"({"TaskHash":"4vJ9_701_5","ClusterId":701})"},
      {"", 0, R"({"TaskHash":"","ClusterId":0})"},
      // Go's encoder escapes the HTML characters.
      {"a<b>&\"", 1, R"({"TaskHash":"a\u003cb\u003e\u0026\"","ClusterId":1})"},
      // A log entry's copy is named after the two fields.
      {"4vJ9_701_5", 701, R"({"TaskHash":"4vJ9_701_5","ClusterId":701,"CreateTime":1700000000123})", 1700000000123},
      {"h", -7, R"({"TaskHash":"h","ClusterId":-7,"CreateTime":-1})", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeleteSendTaskMsgJson(c.hash, c.id, c.createTime), c.json);
    // The default argument must give the same text as an explicit 0.
    if (c.createTime == 0) EXPECT_EQ(DeleteSendTaskMsgJson(c.hash, c.id), c.json);
  }
}

TEST(ForwardTest, KnownClusterNodesAreTheRaftNodes) {
  const std::string node(32, '\x07'), other(32, '\x08');
  SetClusterManager(nullptr);
  EXPECT_FALSE(IsKnownClusterNode(node));
  testing::ScopedClusterManager scoped;
  // The node is listed as offline on purpose: being a raft node is what counts, not being online.
  scoped.fake().SetRaftNodes({{keystore::adapter::base58::Encode(node), RaftNodeState_Offline}});
  EXPECT_TRUE(IsKnownClusterNode(node));
  EXPECT_FALSE(IsKnownClusterNode(other));
  EXPECT_FALSE(IsKnownClusterNode(""));
  // The text form, through the manager's default lookup.
  EXPECT_TRUE(IsKnownClusterNodeText(keystore::adapter::base58::Encode(node)));
  EXPECT_FALSE(IsKnownClusterNodeText(keystore::adapter::base58::Encode(other)));
  EXPECT_FALSE(IsKnownClusterNodeText(""));
}

TEST(ForwardTest, TaskPumpIsTheManagers) {
  SetClusterManager(nullptr);
  Task t;
  t.Hash = "h";
  auto none = AddP2pTaskInfoV2(t, 1, 2, false);
  // Stops the test here on an unexpected success, since the next check reads the error.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNoTaskPump);
  EXPECT_EQ(GetTaskManagerCommon().TaskClass, 0);
  testing::ScopedClusterManager scoped;
  scoped.fake().SetCommonTaskManager({.TaskClass = 3, .MsgID = 4, .IsBatch = true});
  EXPECT_EQ(GetTaskManagerCommon().MsgID, 4u);
  EXPECT_TRUE(AddP2pTaskInfoV2(t, 3, 4, true));
  EXPECT_FALSE(AddP2pTaskInfoV2(t, 3, 4, true));  // repeated hash
  // One entry shows that neither the call made without a manager nor the repeated hash was queued;
  // the assertion also guards the index below.
  ASSERT_EQ(scoped.fake().QueuedTasks().size(), 1u);
  EXPECT_EQ(scoped.fake().QueuedTasks()[0].taskClass, 3);
}

}  // namespace
}  // namespace zelbim::clustermgr
