#include "zelbsdk/exp/funcs/handler/ws_server.h"

#include <gtest/gtest.h>

#include <future>

#include <thread>

#include <boost/asio.hpp>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/task_pool.h"
#include "utils/testing/fake_mono_clock.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/exp/funcs/handler/chamber_cipher.h"
#include "zelbsdk/exp/funcs/handler/collect.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"
#include "zelbsdk/utils/utils.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/exp/funcs/handler/group_routes.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbim/protos/data.pb.h"
#include "zelbsdk/exp/funcs/handler/session.h"
#include "zelbsdk/exp/funcs/handler/testing/http_client.h"
#include "zelbsdk/exp/funcs/handler/testing/ws_client.h"
#include "zelbsdk/exp/funcs/handler/ws_methods.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/module/im/facade.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/summary_message.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"
#include "utils/hex.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using tcp = net::ip::tcp;

using testing::WsClient;

std::string Reply(std::string_view method, int code, std::string_view msg) {
  return WsResponse{std::string(method), code, std::string(msg)}.Json();
}

std::string Req(std::string_view method, std::string_view nodeId, std::optional<std::string_view> param) {
  std::string s = R"({"method":)" + ::utils::JsonString(method) + R"(,"nodeID":)" + ::utils::JsonString(nodeId);
  if (param) s += R"(,"param":)" + std::string(*param);
  return s + "}";
}

// What the SDK entries were handed.
struct Sent {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu: "<entry> <content>"
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentSession(nullptr);
    WsSettings ws;
    ws.clock = &clock_;
    ws.deadlineCheck = 5ms;
    Start(ws);
    WsServices s;
    s.FindNode = [this](std::string_view id) -> WsNode { return id == held_->OwnB58() ? held_ : nullptr; };
    s.OwnNode = [this] { return own_; };
    s.ExportMnemonic = [](const module::im::GroupNode&) { return std::optional<std::string>("alpha beta gamma"); };
    s.NowMillis = [] { return int64_t{1700000000123}; };
    s.ClientTime = [] { return int64_t{0x0102030405}; };
    s.SendMsgWithApi = [this](int64_t id, WsNode n, std::string_view to, std::string_view puk, std::string_view c,
                              bool reply) {
      sent_.Add("SendMsg " + std::to_string(id) + " " + std::string(to) + " " + std::string(puk) + " " +
                std::string(c) + (reply ? " sync" : "") + (n == held_ ? "" : " other"));
      return accept_.load();
    };
    auto record = [this](const char* name) {
      return [this, name](std::string_view c, WsNode) {
        sent_.Add(std::string(name) + " " + std::string(c));
        return accept_.load();
      };
    };
    s.GetGroupInfoWithApi = record("GetGroupInfo");
    s.SetNewChamberDataWithApi = record("SetNewChamberData");
    s.UpdateGroup2WithApi = record("UpdateGroup2");
    s.GroupDissolveWithApi = record("GroupDissolve");
    s.CreateGroup2WithApi = record("CreateGroup2");
    s.SetAddrData1WithApi = record("SetAddrData1");
    s.MessageDataRecvWithApi = record("MessageDataRecvWithApi");
    s.JoinGroupApplyWithApi = record("JoinGroupApply");
    s.UpdateUserInfoWithApi = [this](int64_t v, std::string_view c, WsNode) {
      sent_.Add("UpdateUserInfo " + std::to_string(v) + " " + std::string(c));
      return accept_.load();
    };
    s.MessageDataRecv = [this](std::string_view c) -> std::string {
      sent_.Add("MessageDataRecv " + std::string(c));
      return accept_ ? R"({"code":200,"data":"ok"})" : R"({"code":500,"data":"fail"})";
    };
    SetWsServices(std::move(s));
  }
  void TearDown() override {
    Stop();
    SetWsServices({});
    SetCurrentSession(nullptr);
  }

  void Start(WsSettings ws) {
    server_ = std::make_unique<ApiServer>(RouteTable{{"/ws", {}, WsRoute(ws)}});
    thread_ = std::thread([this] { (void)server_->Serve(0); });
    ASSERT_TRUE(Eventually([&] { return server_->Port() != 0; }));
  }
  void Stop() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }
  uint16_t Port() const { return server_->Port(); }

  // The envelope an entry was handed, decoded.
  static go_protos::GroupBufMsg Envelope(std::string_view base64) {
    go_protos::GroupBufMsg env;
    auto raw = protort::FromBase64(base64);
    EXPECT_TRUE(raw);
    EXPECT_TRUE(env.Unmarshal(raw.value_or("")));
    return env;
  }
  // The last word of a recorded call: the envelope text.
  static std::string ContentOf(const std::string& call) { return call.substr(call.rfind(' ') + 1); }

  ::utils::testing::FakeMonoClock clock_;
  std::shared_ptr<module::im::testing::FakeNode> held_ = std::make_shared<module::im::testing::FakeNode>();
  std::shared_ptr<module::im::testing::FakeNode> own_ = [] {
    auto n = std::make_shared<module::im::testing::FakeNode>();
    n->dhPrivate = std::string(32, '\x09');
    return n;
  }();
  Sent sent_;
  std::atomic<bool> accept_{true};
  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
};

TEST_F(WsTest, RepliesForEveryRefusalAndNothingIsSent) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  const std::string unknown = "1111111111111111111111111111111111";
  const std::string held = held_->OwnB58();
  struct Case {
    std::string request;
    std::string method;
    std::string msg;
  } cases[] = {
      {Req("Foo", held, "{}"), "Foo", "invalid method"},
      {Req("sendmsg", held, "{}"), "sendmsg", "invalid method"},
      {Req("SendGroupMsg", held, "{}"), "SendGroupMsg", "invalid method"},
      {Req("DelGroupChat", "", std::nullopt), "DelGroupChat", "invalid method"},
      {R"({"method":"JoinGroupApply"})", "JoinGroupApply", "invalid method"},
      // The lookup comes before the param is read.
      {Req("SendMsg", unknown, R"("not json {")"), "SendMsg", "node info is empty"},
      {Req("UpdateFriendInfo", unknown, R"({"cmd":"1005"})"), "UpdateFriendInfo", "node info is empty"},
      {Req("GetLocalInfo", unknown, std::nullopt), "GetLocalInfo", "node info is empty"},
      {Req("ChangeGroupMember", unknown, "{}"), "ChangeGroupMember", "node info is empty"},
      // "ApplyJoinGroup" decodes first, then looks up the param's node id.
      {Req("ApplyJoinGroup", held, R"("x")"), "ApplyJoinGroup", "json: cannot unmarshal string into field ApplyJoinParam"},
      {Req("ApplyJoinGroup", held, std::nullopt), "ApplyJoinGroup", "unexpected end of JSON input"},
      {Req("ApplyJoinGroup", held, R"({"nodeID":")" + unknown + R"(","data":{"group_id":"g"}})"), "ApplyJoinGroup",
       "node: " + unknown + " info is empty"},
      {Req("MessageDataRecv", "", std::nullopt), "MessageDataRecv", "unexpected end of JSON input"},
      {Req("UpdateFriendInfo", held, R"({"cmd":"1005","from":{},"to":{}})"), "UpdateFriendInfo", "invalid cmd input"},
      {Req("ChangeGroupMember", held, R"({"group_id":"g"})"), "ChangeGroupMember", "request failed"},
      {Req("ManagerGroupMember", held, R"({"data":{}})"), "ManagerGroupMember", "request failed"},
      {Req("SendMsg", held, R"({"msg":5})"), "SendMsg", "json: cannot unmarshal number into field SendMsgParam.msg"},
      {Req("UpdateUserInfo", held, R"({"data":{"version":"1x"}})"), "UpdateUserInfo",
       R"(strconv.ParseInt: parsing "1x": invalid syntax)"},
      {Req("PassFriendRecv", held, R"({"cmd":1})"), "PassFriendRecv", "invalid query input"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    EXPECT_EQ(c.Call(k.request), Reply(k.method, -1, k.msg));
  }
  EXPECT_TRUE(sent_.All().empty());
  // Still open after every refusal; LoadInitData only logs and accepts.
  EXPECT_EQ(c.Call(Req("LoadInitData", held, R"({"data":null})")), Reply("LoadInitData", 0, "OK"));
  EXPECT_TRUE(sent_.All().empty());
}

TEST_F(WsTest, AcceptedMethodsHandTheirEnvelopeToTheEntry) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  const std::string held = held_->OwnB58();
  const std::string toPuk(64, 'a');

  ASSERT_EQ(c.Call(Req("SendMsg", held, R"({"MSG":"hi","toId":"bob","toPuk":")" + toPuk + R"(","x":1})")),
            Reply("SendMsg", 0, "OK"));
  // Unix seconds, not synchronous, the held identity; body {msgType 1, ContentText "hi"}.
  auto calls = sent_.All();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("SendMsg 1700000000 bob " + toPuk + " ", 0), 0u) << calls[0];
  auto env = Envelope(ContentOf(calls[0]));
  EXPECT_EQ(env.Cmd, "10");
  EXPECT_EQ(env.Hash.size(), 36u);
  EXPECT_EQ(protort::Base64(env.Body.value_or("")), protort::Base64(std::string("\x08\x01\x12\x04\x0a\x02hi", 8)));

  ASSERT_EQ(c.Call(Req("DelSingleChat", held, R"({"toId":"bob","toPuk":"p"})")), Reply("DelSingleChat", 0, "OK"));
  calls = sent_.All();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("SendMsg 1700000000123 bob p ", 0), 0u) << calls[1];
  env = Envelope(ContentOf(calls[1]));
  EXPECT_EQ(env.Cmd, "50");
  EXPECT_EQ(env.Body.value_or(""), std::string("\x08\x02\x12\x02\x10\x04", 6));

  ASSERT_EQ(c.Call(Req("GroupDissolve", held, R"({"ID":"gid","rawContent":"raw"})")), Reply("GroupDissolve", 0, "OK"));
  env = Envelope(ContentOf(sent_.All()[2]));
  EXPECT_EQ(env.Cmd, "1037");
  go_protos::GroupMemberChange change;
  ASSERT_TRUE(change.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(change.GroupId, "gid");
  EXPECT_EQ(change.RawContent.value_or(""), "raw");

  // AddFriend carries the node's own key-agreement key, not the held one's.
  ASSERT_EQ(c.Call(Req("AddFriend", held, R"({"data":{"nic":"n","cId":"carol","pubKey":"zz","bId":"b"},"toPuk":"tp"})")),
            Reply("AddFriend", 0, "OK"));
  calls = sent_.All();
  EXPECT_EQ(calls[3].rfind("SendMsg 1700000000 carol tp ", 0), 0u) << calls[3];
  env = Envelope(ContentOf(calls[3]));
  EXPECT_EQ(env.Cmd, "11");
  go_proto::AddFriendMsg add;
  ASSERT_TRUE(add.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(add.Nic, "n");
  EXPECT_EQ(add.CId, "carol");
  EXPECT_EQ(add.BId, "");
  EXPECT_EQ(add.PubKey, ::utils::HexEncode(own_->DhPublic()));

  ASSERT_EQ(c.Call(Req("UpdateUserInfo", held, R"({"data":{"nic":"n","version":"-7","pubKey":"x"}})")),
            Reply("UpdateUserInfo", 0, "OK"));
  calls = sent_.All();
  EXPECT_EQ(calls[4].rfind("UpdateUserInfo -7 ", 0), 0u) << calls[4];
  go_protos::UserInfoMsg info;
  ASSERT_TRUE(info.Unmarshal(Envelope(ContentOf(calls[4])).Body.value_or("")));
  EXPECT_EQ(info.PubKey, ::utils::HexEncode(held_->DhPublic()));
  EXPECT_EQ(info.PubCurve, ::utils::HexEncode(held_->edPublic));
  EXPECT_EQ(info.Version, "-7");

  // A refusing entry.
  accept_ = false;
  EXPECT_EQ(c.Call(Req("GetGroupInfo", held, R"({"ID":"gid"})")), Reply("GetGroupInfo", -1, "request failed"));
  EXPECT_EQ(c.Call(Req("MessageDataRecv", "", R"({"content":"c"})")), Reply("MessageDataRecv", -1, "request failed"));
  accept_ = true;
  EXPECT_EQ(c.Call(Req("MessageDataRecv", "", R"({"content":"c"})")), Reply("MessageDataRecv", 0, "OK"));
  calls = sent_.All();
  go_proto::MessageDataRecv recv;
  ASSERT_TRUE(recv.Unmarshal(Envelope(ContentOf(calls.back())).Body.value_or("")));
  EXPECT_EQ(recv.Cmd, 2);
  EXPECT_EQ(recv.Data.value_or(""), "c");
}

TEST_F(WsTest, GroupAndContactMethodsBuildTheirBodies) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  const std::string held = held_->OwnB58();
  auto last = [&] { return Envelope(ContentOf(sent_.All().back())); };

  // The group id comes from the node's own address and the client time.
  ASSERT_EQ(c.Call(Req("CreateGroup", held, R"({"name":"club","mems":[{"id":"m1","status":2,"name":"one"},{"id":"m2"}]})")),
            Reply("CreateGroup", 0, "OK"));
  auto env = last();
  EXPECT_EQ(env.Cmd, "1033");
  go_protos::GroupTransactions tx;
  ASSERT_TRUE(tx.Unmarshal(env.Body.value_or("")));
  const std::string groupId = rive2duraz::nodestore::address::B58String(
      rive2duraz::nodestore::BuildAddr(own_->OwnAddress() + std::string("\x01\x02\x03\x04\x05")));
  EXPECT_EQ(tx.GroupId.value_or(""), groupId);
  ASSERT_TRUE(tx.GroupInfo);
  EXPECT_EQ(tx.GroupInfo->NickName.value_or(""), "club");
  ASSERT_TRUE(tx.GroupMemberList);
  ASSERT_EQ(tx.GroupMemberList->List.size(), 2u);
  EXPECT_EQ(tx.GroupMemberList->List[0].MemberId.value_or(""), "m1");
  EXPECT_EQ(static_cast<int>(tx.GroupMemberList->List[0].MemberStatus), 2);
  EXPECT_EQ(tx.GroupMemberList->List[0].NickName.value_or(""), "one");
  EXPECT_EQ(tx.GroupMemberList->List[1].MemberId.value_or(""), "m2");

  ASSERT_EQ(c.Call(Req("GetGroupInfo", held, R"({"id":"gid"})")), Reply("GetGroupInfo", 0, "OK"));
  env = last();
  EXPECT_EQ(env.Cmd, "42");
  go_protos::GroupInfo info;
  ASSERT_TRUE(info.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(info.GroupId.value_or(""), "gid");

  // The param's node id is the identity; the request's is not read.
  ASSERT_EQ(c.Call(Req("ApplyJoinGroup", "", R"({"nodeID":")" + held +
                                                 R"(","data":{"group_id":"g","join_group_list":[{"member_id":"a"},{"member_id":"b","domain_list":[{"domain":"d"}]}],"apply_type":1,"version":4}})")),
            Reply("ApplyJoinGroup", 0, "OK"));
  env = last();
  EXPECT_EQ(env.Cmd, "1039");
  go_proto::ApplyJoinGroupList join;
  ASSERT_TRUE(join.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(join.GroupId, "g");
  ASSERT_EQ(join.JoinGroupList.size(), 2u);
  EXPECT_EQ(join.JoinGroupList[1].GroupId, "g");
  ASSERT_EQ(join.JoinGroupList[1].DomainList.size(), 1u);
  EXPECT_EQ(join.ApplyType, 1);
  EXPECT_EQ(join.Version, 4);

  // The uploaded friend record is sent from the identity's own address.
  ASSERT_EQ(c.Call(Req("PassFriendRecv", held,
                       R"({"from":{"c_id":"alice"},"to":{"c_id":"bob"},"data":{"type":"t","version":3},"cmd":1004})")),
            Reply("PassFriendRecv", 0, "OK"));
  env = last();
  EXPECT_EQ(env.Cmd, "81");
  go_protos::MessageDataRecv recv;
  ASSERT_TRUE(recv.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(recv.Cmd, 2);
  ASSERT_EQ(recv.ToBeUploadDataList.size(), 1u);
  EXPECT_EQ(recv.ToBeUploadDataList[0].Cmd, 1004);
  EXPECT_EQ(recv.ToBeUploadDataList[0].From, held);
  EXPECT_EQ(recv.ToBeUploadDataList[0].To, "bob");
  go_proto::P2PAddressData item;
  ASSERT_TRUE(item.Unmarshal(recv.ToBeUploadDataList[0].Body.value_or("")));
  EXPECT_EQ(item.InnerKey, FormatAddr("bob", "alice"));
  EXPECT_EQ(item.Version, 3);
  go_proto::P2PSyncFriendInfo sync;
  ASSERT_TRUE(sync.Unmarshal(item.Content.value_or("")));
  ASSERT_TRUE(sync.To && sync.From);
  EXPECT_EQ(sync.To->CreatedTime, "1700000000123");
  EXPECT_EQ(sync.From->UpdatedTime, "1700000000123");
  EXPECT_EQ(sync.From->CreatedTime, "");

  // The change of the group update route, sent under the held identity.
  EXPECT_EQ(c.Call(Req("UpdateGroup", held, R"({"group_id":"g","group_info":{}})")),
            Reply("UpdateGroup", -1, "invalid query input"));
  ASSERT_EQ(c.Call(Req("UpdateGroup", held,
                       R"({"group_id":"g","operationMember":{"member_id":"op"},"group_info":{"nick_name":"n","groupConfig":{"num":2}},"group_member_list":{"list":[{"member_id":"m"}]}})")),
            Reply("UpdateGroup", 0, "OK"));
  env = last();
  EXPECT_EQ(env.Cmd, "1036");
  go_proto::GroupMemberChange update;
  ASSERT_TRUE(update.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(update.GroupId, "g");
  EXPECT_EQ(protort::Base64(env.Body.value_or("")), protort::Base64(BuildGroupMemberChange(
                        [] {
                          GroupMemberChange d;
                          EXPECT_TRUE(d.ReadJson(protort::Json::parse(
                                                     R"({"group_id":"g","operationMember":{"member_id":"op"},"group_info":{"nick_name":"n","groupConfig":{"num":2}},"group_member_list":{"list":[{"member_id":"m"}]}})"),
                                                 0));
                          return d;
                        }(),
                        1700000000123)->Marshal()));

  ASSERT_EQ(c.Call(Req("UpdateFriendInfo", held,
                       R"({"cmd":"1007","from":{"c_id":"alice"},"to":{"c_id":"bob"},"data":{"type":"x","list":[{"inner_key":"old","version":2}],"changeLocalVersion":1}})")),
            Reply("UpdateFriendInfo", 0, "OK"));
  env = last();
  EXPECT_EQ(env.Cmd, "1007");
  go_proto::P2PAddressDataList list;
  ASSERT_TRUE(list.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(list.Type, "x");
  EXPECT_EQ(list.ChangeLocalVersion, 0);
  ASSERT_EQ(list.List.size(), 1u);
  EXPECT_EQ(list.List[0].InnerKey, FormatAddr("alice", "bob"));
  EXPECT_EQ(list.List[0].Version, 2);
  EXPECT_TRUE(sync.Unmarshal(list.List[0].Content.value_or("")));
}

TEST_F(WsTest, ChamberAndLoginData) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  const std::string held = held_->OwnB58();
  const std::string chambers =
      R"({"data":{"version":9,"list":[{"pwd":"pw","oldPwd":"old","version":2,"body":{"block":{"b_name":"B","b_old_pwd":"bo","u_apply_count":3},"config":{"b_num":4},"notices":[{"bmn_cry":"x"},{"id":"n2"},{}]}},{"pwd":"","body":{"block":{},"config":{"id":"cfg"}}}]}})";
  // The network private key is needed; none is exported here.
  EXPECT_EQ(c.Call(Req("SetNewChamberData", held, chambers)),
            Reply("SetNewChamberData", -1, "get private key failed"));
  WsServices s = GetWsServices();
  const std::string priKey(64, 'c');
  s.ExportImPrivateKey = [&](const module::im::GroupNode&) { return std::optional<std::string>(priKey); };
  SetWsServices(s);
  EXPECT_EQ(c.Call(Req("SetNewChamberData", held, R"({"data":{"list":[]}})")),
            Reply("SetNewChamberData", -1, "invalid query input, list is empty"));
  EXPECT_EQ(c.Call(Req("SetNewChamberData", held, R"({"data":{"list":[{"body":{"block":{}}}]}})")),
            Reply("SetNewChamberData", -1, "invalid query input"));
  EXPECT_TRUE(sent_.All().empty());

  ASSERT_EQ(c.Call(Req("SetNewChamberData", held, chambers)), Reply("SetNewChamberData", 0, "OK"));
  auto env = Envelope(ContentOf(sent_.All().back()));
  EXPECT_EQ(env.Cmd, "71");
  go_proto::ChamberDataList list;
  ASSERT_TRUE(list.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(list.Version, 9);
  ASSERT_EQ(list.List.size(), 2u);
  const auto& first = list.List[0];
  const std::string bid = first.Id;
  EXPECT_EQ(bid.size(), 32u);  // a new dash-free id, shared by every chamber
  EXPECT_EQ(list.List[1].Id, bid);
  EXPECT_EQ(first.NodeId, held);
  EXPECT_EQ(first.Version, 2);
  auto last8 = [](const std::string& h) { return h.substr(0, 8) + h.substr(h.size() - 8); };
  const std::string key = last8(zelbsdk::utils::Hash(zelbsdk::utils::Hash(priKey) + held));
  EXPECT_EQ(first.Pwd, AesEncryptCtr("pw", key).value_or("?"));
  EXPECT_EQ(first.OldPwd, AesEncryptCtr("old", key).value_or("?"));
  EXPECT_EQ(list.List[1].Pwd, AesEncryptCtr("", key).value_or("?"));
  EXPECT_EQ(list.List[1].OldPwd, "");
  go_proto::P2PBlockItemInfo item;
  ASSERT_TRUE(item.Unmarshal(first.Body.value_or("")));
  ASSERT_TRUE(item.Block && item.Config);
  EXPECT_EQ(item.Block->BClrPwd, first.Pwd);
  EXPECT_EQ(item.Block->BLoginPwd, zelbsdk::utils::Hash(std::string("pw")));
  EXPECT_EQ(item.Block->BWalletPwd, AesEncryptCtr(priKey, last8(zelbsdk::utils::Hash("pw" + held))).value_or("?"));
  EXPECT_EQ(item.Block->BOldPwd, "bo");
  EXPECT_EQ(item.Block->UApplyCount, 3);
  EXPECT_EQ(item.Block->CreatedTime, "1700000000123");
  EXPECT_EQ(item.Config->BNum, 4);
  EXPECT_EQ(item.Config->Id.size(), 32u);
  // The notice id carries on: a new one, then "n2", then "n2" again.
  ASSERT_EQ(item.Notices.size(), 3u);
  EXPECT_EQ(item.Notices[0].Id.size(), 32u);
  EXPECT_EQ(item.Notices[1].Id, "n2");
  EXPECT_EQ(item.Notices[2].Id, "n2");
  EXPECT_EQ(item.Notices[0].BId, bid);
  ASSERT_TRUE(item.Unmarshal(list.List[1].Body.value_or("")));
  EXPECT_EQ(item.Config->Id, "cfg");
  EXPECT_EQ(list.RawContent.value_or(""), list.List[1].Marshal());

  // Login address data: the cmd, then every item's login record.
  EXPECT_EQ(c.Call(Req("UpdateLoginAddressData", held, R"({"cmd":"1015"})")),
            Reply("UpdateLoginAddressData", -1, "invalid cmd input"));
  EXPECT_EQ(c.Call(Req("UpdateLoginAddressData", held, R"({"cmd":"1016","data":{"list":[{"content":{}}]}})")),
            Reply("UpdateLoginAddressData", -1, "invalid query input"));
  ASSERT_EQ(c.Call(Req("UpdateLoginAddressData", held,
                       R"({"cmd":"1021","data":{"type":"t","list":[{"inner_key":"k","content":{"wallet":"w","login_pwd":{"curType":2}}}]}})")),
            Reply("UpdateLoginAddressData", 0, "OK"));
  env = Envelope(ContentOf(sent_.All().back()));
  EXPECT_EQ(env.Cmd, "1021");
  go_proto::P2PAddressDataList addr;
  ASSERT_TRUE(addr.Unmarshal(env.Body.value_or("")));
  EXPECT_EQ(addr.Type, "t");
  ASSERT_EQ(addr.List.size(), 1u);
  EXPECT_EQ(addr.List[0].InnerKey, "k");
  go_proto::LoginInfo login;
  ASSERT_TRUE(login.Unmarshal(addr.List[0].Content.value_or("")));
  EXPECT_EQ(login.Wallet, "w");
  ASSERT_TRUE(login.LoginPwd);
  EXPECT_EQ(login.LoginPwd->CurType, 2);
}

TEST_F(WsTest, GetLocalInfoAnswersTheInfoThenTheReply) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  c.Send(Req("GetLocalInfo", held_->OwnB58(), std::nullopt));
  EXPECT_EQ(c.Read(), R"({"addr":")" + held_->OwnB58() + R"(","mnemonic":"alpha beta gamma","puk_key":")" +
                          ::utils::HexEncode(held_->edPublic) + R"(","curPuk":")" +
                          ::utils::HexEncode(held_->DhPublic()) + R"("})");
  EXPECT_EQ(c.Read(), Reply("GetLocalInfo", 0, "OK"));
}

TEST_F(WsTest, GetUserinfoWithTheSdkEntry) {
  WsServices s = GetWsServices();
  s.GetUserinfoWithApi = module::im::GetUserinfoWithApi;
  SetWsServices(s);
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  EXPECT_EQ(c.Call(Req("GetUserinfo", "", R"({"addrNet":""})")), Reply("GetUserinfo", -1, "request failed"));
  EXPECT_EQ(c.Call(Req("GetUserinfo", "", std::nullopt)), Reply("GetUserinfo", -1, "unexpected end of JSON input"));
}

// The fetched profile arrives later, through the result dispatcher, on the
// current session.
TEST_F(WsTest, GetUserinfoAnswersThenTheProfileArrives) {
  WsServices s = GetWsServices();
  std::string addr;
  // The fetch answers once the reply is out, as a network fetch would: a
  // result queued at once could overtake the reply.
  std::promise<void> replied;
  std::shared_future<void> out = replied.get_future().share();
  std::thread fetch;
  s.GetUserinfoWithApi = [&](std::string_view a, std::string_view content) {
    addr = std::string(a);
    auto env = Envelope(content);
    go_protos::UserInfoMsg profile;
    profile.Nic = "dora";
    profile.Version = "3";
    env.Body = profile.Marshal();
    zelbsdk::utils::P2PMessage p;
    p.Reach = "true";
    p.Message = protort::Base64(env.Marshal());
    fetch = std::thread([out, json = p.Json()] {
      out.wait();
      module::base::PutCH(zelbsdk::utils::NewChMsg(zelbsdk::config::ChMsgSin, json));
    });
    return true;
  };
  SetWsServices(s);
  std::jthread reader([](std::stop_token stop) { ReadMsg(stop); });
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  EXPECT_EQ(c.Call(Req("GetUserinfo", "", R"({"addrNet":")" + held_->OwnB58() + R"("})")),
            Reply("GetUserinfo", 0, "OK"));
  replied.set_value();
  if (fetch.joinable()) fetch.join();
  EXPECT_EQ(addr, held_->OwnB58());
  auto pushed = c.Read();
  ASSERT_TRUE(pushed);
  auto j = protort::Json::parse(*pushed);
  EXPECT_EQ(j["nic"], "dora");
  EXPECT_EQ(j["version"], "3");
  reader.request_stop();
  reader.join();
  ::utils::DefaultTaskPool().WaitIdle();
}

TEST_F(WsTest, NonJsonClosesWithoutAReply) {
  rive2duraz::engine::testing::LogCapture log;
  for (const char* bad : {"hello", R"({"method":1})", "[1,2]", R"({"method":"Foo")"}) {
    SCOPED_TRACE(bad);
    WsClient c;
    ASSERT_FALSE(c.Open(Port()));
    c.Send(bad);
    EXPECT_EQ(c.Read(), std::nullopt);
  }
  EXPECT_NE(log.Text().find("解析请求参数失败: "), std::string::npos);
}

TEST_F(WsTest, ParamsAreNeverLogged) {
  rive2duraz::engine::testing::LogCapture log;
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  const std::string secret = "s3cr3t-words-of-the-caller";
  EXPECT_EQ(c.Call(Req("SendMsg", held_->OwnB58(), R"({"msg":")" + secret + R"("})")), Reply("SendMsg", 0, "OK"));
  EXPECT_EQ(c.Call(Req("Foo", "", R"({"msg":")" + secret + R"("})")), Reply("Foo", -1, "invalid method"));
  c.Send(R"({"method":")" + secret + R"(",)");
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_EQ(log.Text().find(secret), std::string::npos) << log.Text();
}

TEST_F(WsTest, OriginRule) {
  const std::string host = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {"http://" + host, true},
      {"HTTPS://" + host + "/page?q=1", true},
      {"http://user@" + host, true},
      {"http://localhost:" + std::to_string(Port()), false},
      {"http://127.0.0.1", false},
      {"http://evil.example", false},
      {host, false},
      {"null", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.origin.value_or("(none)"));
    auto before = CurrentSession();
    WsClient c;
    boost::beast::http::response<boost::beast::http::string_body> res;
    const auto ec = c.Open(Port(), k.origin, &res);
    if (k.accepted) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(Eventually([&] { return CurrentSession() != before; }));
      EXPECT_EQ(c.Call(Req("Foo", "", "{}")), Reply("Foo", -1, "invalid method"));
    } else {
      EXPECT_TRUE(ec);
      EXPECT_EQ(res.result_int(), 403u);
      // A refused upgrade makes no session at all.
      ::utils::DefaultTaskPool().WaitIdle();
      EXPECT_EQ(CurrentSession(), before);
    }
  }
  EXPECT_TRUE(SameOrigin("http://A.Example:80", "a.example:80"));
  EXPECT_FALSE(SameOrigin("://a:1", "a:1"));
  EXPECT_FALSE(SameOrigin("http://", ""));
}

// A client that sends its first frame right behind the upgrade request, in
// one write: the frame is read, not lost with the HTTP server's buffer.
TEST_F(WsTest, FrameSentWithTheUpgradeIsServed) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), Port()});
  const std::string payload = Req("Foo", "", "{}");
  ASSERT_LT(payload.size(), 126u);
  std::string bytes = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  bytes += '\x81';
  bytes += static_cast<char>(0x80 | payload.size());
  bytes.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ mask[i % 4]);
  net::write(sock, net::buffer(bytes));
  // The 101 answer, then one unmasked text frame.
  std::future<std::string> got = std::async(std::launch::async, [&] {
    std::string b;
    boost::system::error_code ec;
    const size_t head = net::read_until(sock, net::dynamic_buffer(b), "\r\n\r\n", ec);
    if (ec) return std::string("read error: ") + ec.message();
    const std::string answer = b.substr(0, head);
    if (answer.rfind("HTTP/1.1 101", 0) != 0) return answer;
    b.erase(0, head);
    auto need = [&](size_t n) {
      char chunk[512];
      while (b.size() < n && !ec) b.append(chunk, sock.read_some(net::buffer(chunk), ec));
    };
    need(2);
    if (b.size() < 2) return std::string("no frame");
    size_t len = static_cast<uint8_t>(b[1]) & 0x7f, at = 2;
    if (len == 126) {
      need(4);
      if (b.size() < 4) return std::string("no frame");
      len = (static_cast<uint8_t>(b[2]) << 8) | static_cast<uint8_t>(b[3]);
      at = 4;
    }
    need(at + len);
    return b.size() < at + len ? std::string("short frame") : b.substr(at, len);
  });
  if (got.wait_for(10s) != std::future_status::ready) {
    sock.shutdown(tcp::socket::shutdown_both);  // ends the blocked read
    ADD_FAILURE() << "no answer within the limit";
  }
  EXPECT_EQ(got.get(), Reply("Foo", -1, "invalid method"));
}

TEST_F(WsTest, PlainRequestIsRefused) {
  auto r = testing::HttpCall("127.0.0.1", Port(), boost::beast::http::verb::get, "/ws", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(CurrentSession(), nullptr);
}

TEST_F(WsTest, EachConnectionGetsItsRepliesAndTheNewestThePushes) {
  WsClient first;
  ASSERT_FALSE(first.Open(Port()));
  ASSERT_TRUE(Eventually([&] { return CurrentSession() != nullptr; }));
  auto s1 = CurrentSession();
  WsClient second;
  ASSERT_FALSE(second.Open(Port()));
  ASSERT_TRUE(Eventually([&] { return CurrentSession() != s1; }));
  auto s2 = CurrentSession();

  EXPECT_EQ(first.Call(Req("Foo", "", "{}")), Reply("Foo", -1, "invalid method"));
  EXPECT_EQ(second.Call(Req("Bar", "", "{}")), Reply("Bar", -1, "invalid method"));
  WriteToSession(R"({"pushed":1})");
  EXPECT_EQ(second.Read(), R"({"pushed":1})");
  // The first connection gets its own next reply, with no push before it.
  EXPECT_EQ(first.Call(Req("Baz", "", "{}")), Reply("Baz", -1, "invalid method"));

  // Writers take turns: pushes from many threads arrive whole, none lost.
  constexpr int kWriters = 4, kEach = 50;
  std::vector<std::jthread> writers;
  const std::string pad(5000, 'p');
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        WriteToSession(R"({"w":)" + std::to_string(w) + R"(,"pad":")" + pad + R"("})");
      }
    });
  }
  writers.clear();
  for (int i = 0; i < kWriters * kEach; ++i) {
    auto m = second.Read();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), std::string(R"({"w":0,"pad":""})").size() + pad.size());
  }

  // A closed current session stays current and swallows pushes.
  second.Send("not json");
  EXPECT_EQ(second.Read(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return !s2->WsWriteMessage("{}"); }));
  EXPECT_EQ(CurrentSession(), s2);
  EXPECT_EQ(first.Call(Req("Foo", "", "{}")), Reply("Foo", -1, "invalid method"));
}

TEST_F(WsTest, DeadlineStartsWithTheFirstValidRequest) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  // No deadline yet: a long silence keeps the connection.
  clock_.Advance(10h);
  EXPECT_EQ(c.Call(Req("Foo", "", "{}")), Reply("Foo", -1, "invalid method"));
  clock_.Advance(3599s);
  EXPECT_EQ(c.Call(Req("Foo", "", "{}")), Reply("Foo", -1, "invalid method"));
  // Moved to an hour after the last request; passing it ends the connection.
  rive2duraz::engine::testing::LogCapture log;
  clock_.Advance(3600s);
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return log.Text().find("read message from socket, ip: 127.0.0.1:") != std::string::npos; }));
  EXPECT_NE(log.Text().find("err: i/o timeout"), std::string::npos) << log.Text();
}

TEST_F(WsTest, MessageLimitAdmitsTheLargestEnvelope) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  // A 5 MiB envelope as Base64 inside the param.
  const std::string big(7 * 1024 * 1024, 'A');
  // Masked, sent, unmasked and parsed under the sanitizers: seconds alone,
  // more than ten on a loaded machine.
  EXPECT_EQ(c.Call(Req("Foo", "", R"({"content":")" + big + R"("})"), std::chrono::seconds(60)),
            Reply("Foo", -1, "invalid method"));

  Stop();
  WsSettings small;
  small.clock = &clock_;
  small.messageLimit = 1024;
  Start(small);
  WsClient d;
  ASSERT_FALSE(d.Open(Port()));
  d.Send(Req("Foo", "", R"({"content":")" + std::string(2000, 'A') + R"("})"));
  EXPECT_EQ(d.Read(), std::nullopt);
}

TEST_F(WsTest, StopEndsOpenConnections) {
  WsClient c;
  ASSERT_FALSE(c.Open(Port()));
  ASSERT_TRUE(Eventually([&] { return CurrentSession() != nullptr; }));
  auto s = CurrentSession();
  Stop();
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_FALSE(s->WsWriteMessage("{}"));
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
