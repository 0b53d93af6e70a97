#include "zelbim/clustermgr/task.h"

#include <gtest/gtest.h>

#include <string>

#include "keystore/adapter/base58/base58.h"

namespace zelbim::clustermgr {
namespace {

TEST(TaskTest, BuildHash) {
  Task t;
  t.To = std::string(32, '\x01');
  t.MsgId = MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE;
  t.ClusterId = 353;
  t.LogIndex = 42;
  t.BuildHash();
  EXPECT_EQ(t.Hash, keystore::adapter::base58::Encode(t.To) + "_353_42");

  Task a, b;
  a.BuildHash();
  b.BuildHash();
  EXPECT_EQ(a.Hash.size(), 36u);
  EXPECT_NE(a.Hash, b.Hash);
}

}  // namespace
}  // namespace zelbim::clustermgr
