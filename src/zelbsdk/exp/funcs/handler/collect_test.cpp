#include "zelbsdk/exp/funcs/handler/collect.h"

#include <gtest/gtest.h>

#include <mutex>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/task_pool.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/exp/funcs/handler/testing/fake_session.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

// Records what the push handling hands to the SDK core and the messaging client.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentSession(session_);
    PushServices s;
    s.MessageDataRecv = [this](const std::string& content) {
      std::lock_guard lock(mu_);
      receipts_.push_back(content);
      return sdkResult_;
    };
    s.OnlineMachineRcv = [this](const std::string& addr, const std::string& content) -> ::utils::Status {
      std::lock_guard lock(mu_);
      online_.emplace_back(addr, content);
      return {};
    };
    s.SelfId = [] { return std::string("self-id"); };
    SetPushServices(std::move(s));
  }
  void TearDown() override {
    ::utils::DefaultTaskPool().WaitIdle();
    SetPushServices({});
    SetCurrentSession(nullptr);
  }

  // Runs one push to the end of its tasks.
  void Push(const go_protos::MessageData& data) {
    ParseCollectMsg(data.Marshal());
    ::utils::DefaultTaskPool().WaitIdle();
  }

  std::vector<std::string> Receipts() {
    std::lock_guard lock(mu_);
    return receipts_;
  }
  std::vector<std::pair<std::string, std::string>> Online() {
    std::lock_guard lock(mu_);
    return online_;
  }

  // The receipt record inside the "81" envelope the SDK core got.
  go_protos::MessageDataRecv SentReceipt(size_t i = 0) {
    go_protos::MessageDataRecv r;
    auto rs = Receipts();
    EXPECT_GT(rs.size(), i);
    if (rs.size() <= i) return r;
    go_protos::GroupBufMsg env;
    EXPECT_TRUE(protort::Unmarshal(*protort::FromBase64(rs[i]), env));
    EXPECT_EQ(env.Cmd, "81");
    EXPECT_EQ(env.Hash.size(), 36u);
    EXPECT_TRUE(protort::Unmarshal(env.GetBody(), r));
    return r;
  }

  std::mutex mu_;
  std::vector<std::string> receipts_;                        // guarded by mu_
  std::vector<std::pair<std::string, std::string>> online_;  // guarded by mu_
  std::string sdkResult_ = zelbsdk::utils::Out(200, "ok");
  std::shared_ptr<testing::FakeSession> session_ = std::make_shared<testing::FakeSession>();
};

go_protos::ToBeUploadData Upload(int32_t cmd, const std::string& from, const std::string& to, const std::string& friendTo,
                                 const std::string& friendFrom) {
  go_proto::P2PSyncFriendInfo pair;
  pair.To.Mutable().CId = friendTo;
  pair.From.Mutable().CId = friendFrom;
  go_proto::P2PAddressData item;
  item.Type = "friend";
  item.IsAsync = true;
  item.Content = pair.Marshal();
  go_protos::ToBeUploadData u;
  u.Cmd = cmd;
  u.From = from;
  u.To = to;
  u.TagVersion = 7;
  u.Body = item.Marshal();
  return u;
}

go_protos::UserMessage Chat(const std::string& from, const std::string& to, const std::string& cmd,
                            const std::string& text) {
  protos_v8::ContentText t;
  t.Text = text;
  protos_v8::ChatMsgBuffer buf;
  buf.MsgType = 1;
  buf.MsgContent = t.Marshal();
  go_protos::GroupBufMsg env;
  env.Cmd = cmd;
  env.Body = buf.Marshal();
  go_protos::UserMessage m;
  m.From = from;
  m.To = to;
  m.Content = protort::Base64(env.Marshal());
  return m;
}

TEST_F(PushTest, PendingUploadsComeBackAsSwappedReceipts) {
  go_protos::MessageData data;
  data.RecvData.Mutable().Cmd = 2;
  data.RecvData->Data = "d";
  data.RecvData->ToBeUploadDataList.push_back(Upload(1, "old", "old", "", ""));  // replaced by the receipts
  data.ToBeUploadDataList = {Upload(1, "A", "B", "X", "Y"), Upload(2, "C", "D", "P", "Q"),
                             Upload(1, "E", "F", "", "")};
  data.ToBeUploadDataList.push_back(go_protos::ToBeUploadData{});
  data.ToBeUploadDataList.back().Cmd = 1;
  data.ToBeUploadDataList.back().Body = "\xff";  // undecodable: left out
  Push(data);

  auto r = SentReceipt();
  EXPECT_EQ(r.Cmd, 2);
  EXPECT_EQ(r.GetData(), "d");
  ASSERT_EQ(r.ToBeUploadDataList.size(), 2u);
  const auto& e = r.ToBeUploadDataList[0];
  EXPECT_EQ(e.From, "B");
  EXPECT_EQ(e.To, "A");
  EXPECT_TRUE(e.IsDel);
  EXPECT_EQ(e.Cmd, 1);
  EXPECT_EQ(e.TagVersion, 7);
  go_proto::P2PAddressData item;
  ASSERT_TRUE(protort::Unmarshal(e.GetBody(), item));
  EXPECT_FALSE(item.IsAsync);
  EXPECT_EQ(item.Type, "friend");
  go_proto::P2PSyncFriendInfo pair;
  ASSERT_TRUE(protort::Unmarshal(item.GetContent(), pair));
  EXPECT_EQ(pair.To->CId, "Y");
  EXPECT_EQ(pair.From->CId, "X");
  EXPECT_EQ(r.ToBeUploadDataList[1].From, "F");
  EXPECT_TRUE(Online().empty());
}

TEST_F(PushTest, OnlyOtherCommandsSendAnEmptyReceiptList) {
  go_protos::MessageData data;
  data.RecvData.Mutable().Cmd = 1;
  data.ToBeUploadDataList = {Upload(2, "A", "B", "X", "Y"), Upload(3, "C", "D", "P", "Q")};
  Push(data);
  auto r = SentReceipt();
  EXPECT_EQ(r.Cmd, 1);
  EXPECT_TRUE(r.ToBeUploadDataList.empty());
}

TEST_F(PushTest, WithoutRecvDataNothingIsSent) {
  go_protos::MessageData data;
  data.ToBeUploadDataList = {Upload(1, "A", "B", "X", "Y")};
  data.UserMessageList.push_back(Chat("f", "t", "10", "hello"));
  Push(data);
  EXPECT_TRUE(Receipts().empty());
  EXPECT_TRUE(Online().empty());
}

TEST_F(PushTest, OnlineMachinesAreAnsweredWithType1) {
  rive2duraz::engine::testing::LogCapture log;
  go_protos::MessageData data;
  data.OnlineMachine.Mutable().Hash = "h-1";
  data.OnlineMachine->List.emplace_back().MachineId = "m-1";
  Push(data);
  auto online = Online();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].first, "self-id");
  go_protos::OnlineMachineRcv rcv;
  ASSERT_TRUE(protort::Unmarshal(online[0].second, rcv));
  EXPECT_EQ(rcv.Hash, "h-1");
  EXPECT_EQ(rcv.Type, 1);
  EXPECT_FALSE(rcv.IsDel);
  EXPECT_EQ(log.Count("所有在线设备: "), 1);
  EXPECT_EQ(log.Count("m-1"), 1);
}

TEST_F(PushTest, ChatTextsAreNeverLogged) {
  rive2duraz::engine::testing::LogCapture log;
  go_protos::MessageData data;
  data.UserMessageList = {Chat("fa", "ta", "10", "TEXT-one"), Chat("fb", "tb", "11", "TEXT-friend"),
                          Chat("fc", "tc", "10", "TEXT-three!")};
  data.UserMessageList.push_back(go_protos::UserMessage{});
  data.UserMessageList.back().Content = "%%% not base64";
  data.UserMessageList.push_back(Chat("fd", "td", "10", "TEXT-4"));
  data.GroupMessageList = {Chat("g1", "g2", "10", "TEXT-group")};
  Push(data);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("TEXT-"), std::string::npos) << text;
  EXPECT_EQ(log.Count("单聊消息: [fa-ta] message: 8 bytes"), 1) << text;
  EXPECT_EQ(log.Count("单聊消息: [fc-tc] message: 11 bytes"), 1) << text;
  EXPECT_EQ(log.Count("单聊消息: [fd-td] message: 6 bytes"), 1) << text;
  EXPECT_EQ(log.Count("[fb-tb]"), 0);  // not a chat text
  EXPECT_EQ(log.Count("base64 decode string err: "), 1);
  EXPECT_EQ(log.Count("群聊消息: [g1-g2] message: 10 bytes"), 1) << text;
}

TEST_F(PushTest, AnUndecodableEnvelopeEndsTheLogging) {
  rive2duraz::engine::testing::LogCapture log;
  go_protos::MessageData data;
  data.RecvData.Mutable().Cmd = 2;
  data.UserMessageList = {Chat("fa", "ta", "10", "one")};
  data.UserMessageList.push_back(go_protos::UserMessage{});
  data.UserMessageList.back().Content = protort::Base64("\xff");
  data.UserMessageList.push_back(Chat("fb", "tb", "10", "two"));
  data.GroupMessageList = {Chat("g1", "g2", "10", "three")};
  Push(data);
  EXPECT_EQ(log.Count("[fa-ta]"), 1);
  EXPECT_EQ(log.Count("[fb-tb]"), 0);
  EXPECT_EQ(log.Count("[g1-g2]"), 0);
  EXPECT_EQ(Receipts().size(), 1u);  // the acknowledgement is not affected
}

TEST_F(PushTest, TheBundleGoesToTheWebsocket) {
  go_protos::MessageData data;
  data.Addr = "addr";
  data.UserMessageList = {Chat("fa", "ta", "10", "hello")};
  Push(data);
  auto msgs = session_->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], data.ToJson());
}

TEST_F(PushTest, UndecodablePushDoesNothing) {
  ParseCollectMsg("\xff\xff");
  ::utils::DefaultTaskPool().WaitIdle();
  EXPECT_TRUE(session_->Messages().empty());
  EXPECT_TRUE(Receipts().empty());
}

TEST_F(PushTest, RefusedReceiptIsLogged) {
  rive2duraz::engine::testing::LogCapture log;
  sdkResult_ = zelbsdk::utils::Out(500, "fail");
  go_protos::MessageData data;
  data.RecvData.Mutable().Cmd = 2;
  Push(data);
  EXPECT_EQ(Receipts().size(), 1u);
  EXPECT_EQ(log.Count("message data recv err"), 1);
}

TEST(FormatAddrTest, SameKeyInBothOrders) {
  // zlib.crc32: "x" 2363233923 < "y" 4225443349; "buckeroo" and "plumless"
  // are both 1306201125.
  struct Case {
    const char* a;
    const char* b;
    const char* key;
  } cases[] = {
      {"x", "y", "x_y"},
      {"buckeroo", "plumless", "buckeroo_plumless"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAddr(c.a, c.b), c.key);
    EXPECT_EQ(FormatAddr(c.b, c.a), c.key);
  }
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
