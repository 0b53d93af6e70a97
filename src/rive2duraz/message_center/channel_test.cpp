#include "rive2duraz/message_center/channel.h"

#include <gtest/gtest.h>

#include "rive2duraz/message_center/testing/channel_node.h"

namespace rive2duraz::message_center {
namespace {

const Key kSk{1};
const Key kHka{2};
const Key kNhkb{3};

TEST(SessionManager, SendPipesByMachine) {
  testing::Identity id('s');
  testing::DHKeystore keys(id.dh);
  SessionManager sm;
  const std::string node(32, 'n');
  EXPECT_EQ(sm.AddSendPipe(node, "m1", Key{}, kHka, kNhkb, keys).error(), dr::kErrEmptySharedKey);
  EXPECT_FALSE(sm.GetSendRatchet(node, ""));
  ASSERT_TRUE(sm.AddSendPipe(node, "m2", kSk, kHka, kNhkb, keys));
  ASSERT_TRUE(sm.AddSendPipe(node, "m1", kSk, kHka, kNhkb, keys));
  PipePtr m1 = sm.GetSendRatchet(node, "m1");
  PipePtr m2 = sm.GetSendRatchet(node, "m2");
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1, m2);
  EXPECT_EQ(sm.GetSendRatchet(node, ""), m1);  // the first machine in order
  EXPECT_FALSE(sm.GetSendRatchet(node, "m3"));
  EXPECT_FALSE(sm.GetRecvRatchet(node, ""));
  sm.RemoveSendPipe(node, "m1");
  EXPECT_EQ(sm.GetSendRatchet(node, ""), m2);
  sm.RemoveSendPipe(node, "");
  EXPECT_FALSE(sm.GetSendRatchet(node, "m2"));
}

TEST(SessionManager, LaterReceivePipeWaitsUntilPromoted) {
  testing::Identity sender('t');
  SessionManager sm;
  const std::string node(32, 'n');
  ASSERT_TRUE(sm.AddRecvPipe(node, "m", kSk, kHka, kNhkb, sender.dh.PublicKey));
  PipePtr first = sm.GetRecvRatchet(node, "m");
  ASSERT_TRUE(first);
  ASSERT_TRUE(sm.AddRecvPipe(node, "m", kSk, kHka, kNhkb, sender.dh.PublicKey));
  RecvPipes pipes = sm.GetRecvRatchets(node, "m");
  EXPECT_EQ(pipes.current, first);
  ASSERT_TRUE(pipes.pending);
  EXPECT_EQ(sm.GetRecvRatchet(node, ""), first);
  // A still newer one replaces the pending one; promoting the older one
  // then changes nothing.
  ASSERT_TRUE(sm.AddRecvPipe(node, "m", kSk, kHka, kNhkb, sender.dh.PublicKey));
  PipePtr newest = sm.GetRecvRatchets(node, "m").pending;
  sm.PromoteRecvPipe(node, "m", pipes.pending);
  EXPECT_EQ(sm.GetRecvRatchet(node, "m"), first);
  sm.PromoteRecvPipe(node, "m", newest);
  pipes = sm.GetRecvRatchets(node, "m");
  EXPECT_EQ(pipes.current, newest);
  EXPECT_FALSE(pipes.pending);
}

}  // namespace
}  // namespace rive2duraz::message_center
