#include "zelbsdk/exp/funcs/handler/dispatch.h"

#include <gtest/gtest.h>

#include <thread>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "utils/log_capture.h"
#include "utils/task_pool.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/testing/fake_session.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/summary_message.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;

// Queues a result as the SDK core does: the caller's envelope with the
// network's reply as body, inside a P2PMessage of the given type and reach.
void QueueResult(const std::string& content, std::optional<std::string> body, int64_t type,
                 const std::string& reach = "true") {
  go_protos::GroupBufMsg env;
  ASSERT_TRUE(protort::Unmarshal(*protort::FromBase64(content), env));
  env.Body = std::move(body);
  zelbsdk::utils::P2PMessage p;
  p.Type = type;
  p.Reach = reach;
  p.Message = protort::Base64(env.Marshal());
  zelbsdk::module::base::PutCH(zelbsdk::utils::NewChMsg(zelbsdk::config::ChMsgSin, p.Json()));
}

std::string EnvelopeText(const std::string& cmd, const std::string& hash, const std::string& body) {
  go_protos::GroupBufMsg env;
  env.Cmd = cmd;
  env.Hash = hash;
  env.Body = body;
  return protort::Base64(env.Marshal());
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPrintSink(&out_);
    SetCurrentSession(session_);
    SetResultTimeout(5s);
    reader_ = std::jthread([](std::stop_token stop) { ReadMsg(stop); });
  }
  void TearDown() override {
    reader_.request_stop();
    reader_.join();
    ::utils::DefaultTaskPool().WaitIdle();
    SetPrintSink(nullptr);
    SetCurrentSession(nullptr);
    SetResultTimeout(30s);
    EXPECT_EQ(ResultChan().Size(), 0u);
  }

  // A route waiting for a result that the SDK core queues with `body`.
  response::Reply Route(const std::string& cmd, std::optional<std::string> body, int64_t type = 0,
                        const std::string& reach = "true") {
    response::Reply w;
    AwaitResult(w, cmd, std::nullopt, [&](const std::string& content) {
      QueueResult(content, body, type, reach);
      return true;
    });
    return w;
  }

  // The print block of one result that no route waits for.
  std::string PrintOf(const std::string& cmd, const std::string& body) {
    ::utils::CaptureSink out;
    SetPrintSink(&out);
    QueueResult(EnvelopeText(cmd, "nobody-waits", ""), body, 0);
    const bool printed = Eventually([&] { return !out.lines().empty(); });
    SetPrintSink(&out_);
    EXPECT_TRUE(printed);
    auto lines = out.lines();
    EXPECT_EQ(lines.size(), printed ? 1u : 0u);
    return lines.empty() ? "" : lines.front();
  }

  std::string Printed() {
    std::string s;
    for (auto& l : out_.lines()) s += l;
    return s;
  }

  ::utils::CaptureSink out_;
  std::shared_ptr<testing::FakeSession> session_ = std::make_shared<testing::FakeSession>();
  std::jthread reader_;
};

std::string Ok(const std::string& data) { return R"({"code":200,"msg":"","data":)" + data + "}"; }
std::string Fail(std::string_view msg) { return R"({"code":500,"msg":")" + std::string(msg) + R"(","data":""})"; }

TEST_F(DispatchTest, EveryCommandOfTheTableReachesItsRoute) {
  go_protos::UserInfoMsg user;
  user.Nic = "abcdef";
  user.Version = "1";
  go_protos::AddFriendMsg friendMsg;
  friendMsg.Nic = "n";
  friendMsg.CId = "c";
  go_protos::GroupInfo groupInfo;
  groupInfo.GroupId = "g";
  go_protos::MessageDataRecv recv;
  recv.Cmd = 2;
  recv.Data = "d";
  protos_v8::ContentText text;
  text.Text = "hi";
  protos_v8::ChatMsgBuffer chat;
  chat.MsgType = 1;
  chat.MsgContent = text.Marshal();
  go_proto::GroupOperationContent op;
  op.GroupId = "g";
  go_proto::P2PBlockItemInfo item;
  item.Block.Mutable().BId = "b";
  go_proto::ChamberDataList chambers;
  chambers.List.emplace_back().Id = "c1";
  chambers.List[0].Body = item.Marshal();
  go_proto::P2PAddressDataList addr;
  addr.Type = "t";
  addr.List.emplace_back().InnerKey = "k";
  go_proto::GroupInfo clientGroup;
  clientGroup.GroupId = "g";
  clientGroup.Edpuk = std::string(32, '\x01');
  clientGroup.Version = 3;
  go_proto::GroupMemberChange change;
  change.GroupId = "g";
  change.GroupOperationTypes = 26;
  go_proto::ApplyJoinGroupList apply;
  apply.GroupId = "g";
  apply.JoinGroupList.emplace_back().MemberId = "m";
  apply.JoinGroupList[0].GroupId = "dropped";
  apply.ApplyType = 2;
  go_proto::MessageData data;
  data.Addr = "a";
  go_proto::BindDomainList domains;
  domains.NodeId = "n";

  std::string hex01;
  for (int i = 0; i < 32; ++i) hex01 += "01";
  struct Case {
    std::string cmd;
    int64_t type;
    std::string body;
    std::string data;
  };
  const Case cases[] = {
      {"21", 0, user.Marshal(), user.ToJson()},
      {"11", 0, friendMsg.Marshal(), friendMsg.ToJson()},
      {"42", 0, groupInfo.Marshal(), groupInfo.ToJson()},
      {"81", 0, recv.Marshal(), recv.ToJson()},
      {"10", 99, chat.Marshal(), chat.ToJson()},
      {"50", 62, op.Marshal(), R"({"group_id":"g"})"},
      {"50", 99, chat.Marshal(), chat.ToJson()},
      {"71", 0, chambers.Marshal(), chambers.ToJson()},
      {"1004", 0, addr.Marshal(), addr.ToJson()},
      {"1007", 0, addr.Marshal(), addr.ToJson()},
      {"1016", 0, addr.Marshal(), addr.ToJson()},
      {"1021", 0, addr.Marshal(), addr.ToJson()},
      {"1033", 0, clientGroup.Marshal(), R"({"group_id":"g","edpuk":")" + hex01 + R"(","version":3})"},
      {"1035", 0, change.Marshal(), change.ToJson()},
      {"1036", 0, change.Marshal(), change.ToJson()},
      {"1037", 0, change.Marshal(), change.ToJson()},
      {"1039", 0, apply.Marshal(), R"({"group_id":"g","join_group_list":[{"member_id":"m"}],"apply_type":2})"},
      {"1046", 0, data.Marshal(), data.ToJson()},
      {"1047", 0, domains.Marshal(), domains.ToJson()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + "/" + std::to_string(c.type));
    auto w = Route(c.cmd, c.body, c.type);
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.body, Ok(c.data));
  }
  // Every delivered value also went to the websocket.
  EXPECT_TRUE(Eventually([&] { return session_->Messages().size() == std::size(cases); }));
}

TEST_F(DispatchTest, FailedResultsEndTheWaitWithTheirTexts) {
  go_proto::ChamberDataList empty;
  go_proto::ChamberDataList badItem;
  badItem.List.emplace_back().Body = "\xff";
  go_protos::UserInfoMsg user;
  user.Nic = "n";
  struct Case {
    std::string cmd;
    std::string body;
    std::string reach;
    std::string_view msg;
  };
  const Case cases[] = {
      {"71", empty.Marshal(), "true", kMsgUnmarshalFail},
      {"71", badItem.Marshal(), "true", kMsgUnmarshalFail},
      {"21", "\xff", "true", kMsgUnmarshalFail},
      {"1046", "\x0a\x05", "true", kMsgUnmarshalFail},
      {"21", user.Marshal(), "false", kMsgRequestFailed},
      {"21", "\xff", "false", kMsgRequestFailed},
      {"21", user.Marshal(), "", ""},  // reach left out: delivered as specified
  };
  // A long limit, so that a loaded machine's slow answer is told apart from
  // a route left to wait it out.
  SetResultTimeout(30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " reach=" + c.reach);
    const auto start = std::chrono::steady_clock::now();
    auto w = Route(c.cmd, c.body, 0, c.reach);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // at once, not at the time limit
    if (c.msg.empty()) {
      EXPECT_EQ(w.body, Ok(user.ToJson()));
    } else {
      EXPECT_EQ(w.status, 400u);
      EXPECT_EQ(w.body, Fail(c.msg));
    }
  }
}

TEST_F(DispatchTest, UnknownCommandsTimeOut) {
  SetResultTimeout(150ms);
  for (const char* cmd : {"44", "1048", "7", "", "99999"}) {
    SCOPED_TRACE(cmd);
    auto w = Route(cmd, "x", 0);
    EXPECT_EQ(w.body, Fail(kMsgTimeout));
  }
  ::utils::DefaultTaskPool().WaitIdle();
  EXPECT_EQ(Printed(), "");
}

TEST_F(DispatchTest, SdkRefusalAndTakenHash) {
  response::Reply w;
  AwaitResult(w, "21", std::nullopt, [](const std::string&) { return false; });
  EXPECT_EQ(w.body, Fail(kMsgFaild));

  ASSERT_TRUE(ResultChan().AddResultChan("taken"));
  bool called = false;
  AwaitResultWithId(w, "taken", "21", std::nullopt, [&](const std::string&) { return called = true; });
  EXPECT_EQ(w.body, Fail(kMsgHashExist));
  EXPECT_FALSE(called);
  EXPECT_TRUE(ResultChan().GetResultChan("taken"));  // the earlier request keeps its slot
  ResultChan().DelResultChan("taken");
}

TEST_F(DispatchTest, EnvelopeCarriesCommandAndCanonicalUuid) {
  response::Reply w;
  std::string sent;
  SetResultTimeout(10ms);
  AwaitResult(w, "1046", std::string("body"), [&](const std::string& content) {
    sent = content;
    return true;
  });
  go_protos::GroupBufMsg env;
  ASSERT_TRUE(protort::Unmarshal(*protort::FromBase64(sent), env));
  EXPECT_EQ(env.Cmd, "1046");
  EXPECT_EQ(env.GetBody(), "body");
  ASSERT_EQ(env.Hash.size(), 36u);
  EXPECT_EQ(env.Hash[14], '4');
  for (int i : {8, 13, 18, 23}) EXPECT_EQ(env.Hash[i], '-');
}

TEST_F(DispatchTest, LateAndRepeatedResultsAreDroppedWithoutBlocking) {
  SetResultTimeout(50ms);
  std::string content;
  response::Reply w;
  AwaitResult(w, "21", std::nullopt, [&](const std::string& c) {
    content = c;
    return true;
  });
  EXPECT_EQ(w.body, Fail(kMsgTimeout));
  go_protos::UserInfoMsg user;
  user.Nic = "late";
  QueueResult(content, user.Marshal(), 0);
  // Printed and written to the websocket, otherwise dropped.
  EXPECT_TRUE(Eventually([&] { return Printed().find("late") != std::string::npos; }));

  // Three results for one waiting slot, dispatched concurrently: one is
  // kept, the others are dropped at once and every dispatcher task ends.
  ASSERT_TRUE(ResultChan().AddResultChan("dup"));
  for (const char* nic : {"first", "second", "third"}) {
    user.Nic = nic;
    QueueResult(EnvelopeText("21", "dup", ""), user.Marshal(), 0);
  }
  EXPECT_TRUE(Eventually([&] {
    const std::string p = Printed();
    return p.find("first") != std::string::npos && p.find("second") != std::string::npos &&
           p.find("third") != std::string::npos;
  }));
  ::utils::DefaultTaskPool().WaitIdle();
  auto slot = ResultChan().GetResultChan("dup");
  ASSERT_TRUE(slot);
  auto got = slot->TryTake();
  ASSERT_TRUE(got);
  auto* value = std::get_if<ResultValue>(&*got);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->json == R"({"nic":"first"})" || value->json == R"({"nic":"second"})" ||
              value->json == R"({"nic":"third"})")
      << value->json;
  ASSERT_TRUE(value->record);
  EXPECT_EQ(value->cmd, "21");
  EXPECT_FALSE(slot->TryTake());
  ResultChan().DelResultChan("dup");
}

TEST_F(DispatchTest, PrintBlocks) {
  go_protos::UserInfoMsg user;
  user.Nic = "abcdef";
  go_proto::BindDomainList domains;
  domains.NodeId = "n";
  protos_v8::ChatMsgBuffer chat;
  chat.MsgType = 1;
  const std::string close = std::string(50, '=') + "\n";
  struct Case {
    std::string cmd;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"21", user.Marshal(), "=====================UploadUserInfo=====================\n{nic:\"abcdef\"}\n" + close},
      {"10", chat.Marshal(), "=====================cmd 10=====================\nmsgType:1 \n" + close},
      {"1047", domains.Marshal(), close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(PrintOf(c.cmd, c.body), c.want);
  }
}

TEST_F(DispatchTest, PrintsShowNoCredentials) {
  go_proto::LoginInfo login;
  login.Wallet = "w";
  login.WalletImPwd = "SECRET-im";
  login.LoginPwd.Mutable().EditText = "SECRET-edit";
  go_proto::P2PAddressData loginItem;
  loginItem.Type = "login";
  loginItem.Content = login.Marshal();
  go_proto::P2PBlockItemInfo block;
  block.Block.Mutable().BClrPwd = "SECRET-clr";
  block.Block->BLoginPwd = "SECRET-login";
  go_proto::ChamberDataList chambers;
  chambers.List.emplace_back().Pwd = "SECRET-chamber";
  chambers.List[0].Body = block.Marshal();
  chambers.List[0].OldPwd = "SECRET-old";

  go_proto::MessageData data;
  data.LoginInfo.Mutable().List.push_back(loginItem);
  data.BlockList = chambers;
  data.FriendList.Mutable().List.push_back(loginItem);
  go_proto::ToBeUploadData upload;
  upload.Cmd = 1;
  upload.Body = loginItem.Marshal();
  data.ToBeUploadDataList.push_back(upload);
  data.RecvData.Mutable().ToBeUploadDataList.push_back(upload);
  data.GroupMessageRecv.emplace_back().ToBeUploadDataList.push_back(upload);
  go_proto::GroupEntity entity;
  data.GroupEntityList.push_back(entity);

  go_protos::MessageDataRecv recv;
  go_protos::ToBeUploadData messagingUpload;
  messagingUpload.Cmd = 1;
  messagingUpload.Body = loginItem.Marshal();
  recv.ToBeUploadDataList.push_back(messagingUpload);

  go_proto::P2PAddressDataList list;
  list.List.push_back(loginItem);
  list.Chamber = chambers;

  struct Case {
    std::string cmd;
    std::string body;
    std::string title;
  };
  const Case cases[] = {
      {"1046", data.Marshal(), "MessageData"},       {"81", recv.Marshal(), "cmd 81"},
      {"1004", list.Marshal(), "cmd 1004,1007"},     {"1007", list.Marshal(), "cmd 1004,1007"},
      {"1016", list.Marshal(), "cmd 1016,1021"},     {"71", chambers.Marshal(), "cmd 71"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const std::string printed = PrintOf(c.cmd, c.body);
    EXPECT_NE(printed.find("=====" + c.title + "====="), std::string::npos) << printed;
    EXPECT_EQ(printed.find("SECRET"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[redacted "), std::string::npos) << printed;
  }
}

TEST_F(DispatchTest, WebsocketGetsEveryValueUntilItsConnectionEnds) {
  go_protos::UserInfoMsg user;
  user.Nic = "ws";
  QueueResult(EnvelopeText("21", "nobody-waits", ""), user.Marshal(), 0);
  ASSERT_TRUE(Eventually([&] { return session_->Messages().size() == 1; }));
  EXPECT_EQ(session_->Messages()[0], R"({"nic":"ws"})");
  session_->Close();
  QueueResult(EnvelopeText("21", "nobody-waits", ""), user.Marshal(), 0);
  EXPECT_TRUE(Eventually([&] { return out_.lines().size() == 2; }));
  EXPECT_EQ(session_->Messages().size(), 1u);
}

TEST_F(DispatchTest, UnreadableQueueItemsAreDropped) {
  ::utils::CaptureSink log;
  auto& old = ::utils::StdLog().SetSink(log);
  zelbsdk::module::base::PutCH(zelbsdk::utils::NewChMsg(zelbsdk::config::ChMsgSin, "not json"));
  zelbsdk::utils::P2PMessage p;
  p.Message = "%%%";
  zelbsdk::module::base::PutCH(zelbsdk::utils::NewChMsg(zelbsdk::config::ChMsgSin, p.Json()));
  p.Message = protort::Base64("\xff\xff");
  zelbsdk::module::base::PutCH(zelbsdk::utils::NewChMsg(zelbsdk::config::ChMsgSin, p.Json()));
  auto has = [&](std::string_view what) {
    for (const auto& l : log.lines()) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return has("ParseP2PMessage err"); }));
  EXPECT_TRUE(Eventually([&] { return has("base64 decode string err: "); }));
  EXPECT_TRUE(Eventually([&] { return has("proto  unmarshal err: "); }));
  ::utils::DefaultTaskPool().WaitIdle();
  ::utils::StdLog().SetSink(old);
  EXPECT_EQ(Printed(), "");
}

TEST(EncodeContentTest, Base64OfTheEncoding) {
  go_protos::OnlineMachineRcv r;
  EXPECT_EQ(*EncodeContent(r), "");
  r.Hash = "h";
  r.Type = 1;
  // 0a 01 68 10 01
  EXPECT_EQ(*EncodeContent(r), "CgFoEAE=");
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
