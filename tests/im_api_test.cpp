// The client request API on a loopback area: the application node asks its
// god node (business requests, the server-node lookup) and a server node
// (direct requests); both answer from scripts. Only the cluster manager
// would be faked, and none is needed here.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "utils/codec.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/group/api/api.h"
#include "zelbim/testing/im_area.h"

namespace zelbim::chat::api {
namespace im_api_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;
namespace b58 = keystore::adapter::base58;

constexpr uint64_t kBusinessReply = 19998;

std::string Resp(uint32_t code, std::string msg = "", std::optional<std::string> body = std::nullopt) {
  go_protos::RespBase r;
  r.Code = code;
  r.Msg = std::move(msg);
  r.Body = std::move(body);
  return r.Marshal();
}

const std::string kUndecodable("\xff", 1);

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWaits({.business = 400ms, .direct = 400ms, .domain = 400ms, .proxy = 400ms});
    clustermgr::SetGodNodeWait(400ms);
    im.Answer(im.god, clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, 9997, [this](const Message&) {
      go_protos::NodeAddrRepeated list;
      if (serverKnown) {
        list.Nodes.emplace_back();
        list.Nodes.back().Nid = im.server.raw;
      }
      return std::optional<std::string>(list.Marshal());
    });
  }
  void TearDown() override {
    SetWaits({});
    clustermgr::SetGodNodeWait(clustermgr::kGodNodeWait);
  }
  // node answers id with the current script answer; the requests are kept.
  void Script(rive2duraz::testing::Peer& node, uint64_t id) {
    im.Answer(node, id, kBusinessReply, [this](const Message& m) {
      std::lock_guard lock(mu);
      got.push_back(m.Body->GetContent());
      return answer;
    });
  }
  void Answer(std::optional<std::string> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  go_protos::GlobalBusinessReq LastEnvelope() {
    go_protos::GlobalBusinessReq env;
    auto all = Got();
    EXPECT_FALSE(all.empty());
    if (!all.empty()) {
      EXPECT_TRUE(env.Unmarshal(all.back()).has_value());
    }
    return env;
  }

  std::atomic<bool> serverKnown{true};
  std::mutex mu;
  std::optional<std::string> answer;  // guarded by mu
  std::vector<std::string> got;       // guarded by mu
  zelbim::testing::ImArea im;         // last: its handlers go first
};

const std::string kUser(32, '\x21');
const std::string kFriend(32, '\x22');

TEST_F(Api, BusinessEnvelopes) {
  for (uint64_t id : {MSGID_imnew_upload_userinfo, MSGID_imnew_send_msg, MSGID_imnew_set_msg_receipt_new,
                      MSGID_imnew_set_block_stranger, MSGID_set_chamber_data, MSGID_LoadUserData}) {
    Script(im.god, id);
  }
  Answer(Resp(0));
  bean::UserMessage profile;
  profile.To = kUser;  // no From: a profile upload
  bean::UserMessage chat;
  chat.From = kUser;
  chat.To = kFriend;
  go_protos::UserMessageRecv receipt;
  receipt.From = kUser;
  go_protos::BlockStrangerRequest block;
  block.From = b58::Encode(kUser);
  block.To = b58::Encode(kFriend);
  const std::string edpuk(32, '\x31');
  go_protos::NewUserMessageBase chamber;
  chamber.EDPuk = edpuk;
  chamber.From = rive2duraz::nodestore::BuildAddr(edpuk);
  go_protos::LoadDataRequest load;
  load.MachineId = "m";

  struct Case {
    const char* name;
    std::function<bool()> call;
    uint64_t id;
    std::string data;
    std::optional<std::string> to, from;
  };
  const Case cases[] = {
      {"UpdateUserinfo", [&] { return UpdateUserinfo(profile).has_value(); }, 700, profile.Proto().value(), kUser,
       kUser},
      {"SendMessageNew", [&] { return SendMessageNew(chat).has_value(); }, 706, chat.Proto().value(), kFriend, kUser},
      {"SetMsgReceiptNew", [&] { return SetMsgReceiptNew(receipt).has_value(); }, 7090, receipt.Marshal(), kUser,
       kUser},
      {"SetBlockStranger", [&] { return SetBlockStranger(block).has_value(); }, 7062, block.Marshal(), kFriend, kUser},
      {"SetChamberDataApi", [&] { return SetChamberDataApi(chamber).has_value(); }, 18000, chamber.Marshal(),
       chamber.From, chamber.From},
      {"LoadUserData", [&] { return LoadUserData(load, kUser).has_value(); }, 19005, load.Marshal(), kUser, kUser},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_TRUE(c.call()) << c.name;
    auto env = LastEnvelope();
    EXPECT_EQ(env.MsgId, c.id) << c.name;
    EXPECT_EQ(env.GetData(), c.data) << c.name;
    EXPECT_EQ(env.To, c.to) << c.name;
    EXPECT_EQ(env.From, c.from) << c.name;
    EXPECT_EQ(log.Count(std::string("api ttl ") + c.name + ": "), 1) << c.name;
    EXPECT_EQ(log.Count("api ttl SendBusinessRequest: "), 1) << c.name;
  }
}

TEST_F(Api, RespBaseAnswers) {
  Script(im.god, MSGID_imnew_set_msg_receipt_new);
  go_protos::UserMessageRecv receipt;
  receipt.From = kUser;
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool ok;
    uint32_t code;
    const char* err;
  };
  const Case cases[] = {
      {"success", Resp(0, "", std::string("b")), true, 0, ""},
      {"empty answer", std::string(), true, 0, ""},
      {"refusal", Resp(400, "no"), false, 0, "no"},
      {"undecodable", kUndecodable, false, 0, nullptr},
      {"silence", std::nullopt, false, 0, "wait message timeout"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto r = SetMsgReceiptNew(receipt);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->Code, c.code) << c.name;
    } else if (c.err != nullptr) {
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST_F(Api, DoAddrData) {
  Script(im.god, MSGID_imnew_save_addr_dataNew);
  const std::string edpuk(32, '\x32');
  go_protos::NewUserMessageBase base;
  base.EDPuk = edpuk;
  base.From = kUser;  // not the address of edpuk
  base.To = kFriend;
  auto refused = DoAddrData(base);
  EXPECT_EQ(refused.Code, 500u);
  EXPECT_EQ(refused.Msg, "sdk错误");
  EXPECT_TRUE(Got().empty());  // nothing sent

  base.From = rive2duraz::nodestore::BuildAddr(edpuk);
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    uint32_t code;
    std::string msg;
  };
  const Case cases[] = {
      {"success with a body is passed on empty", Resp(0, "", std::string("body")), 0, ""},
      {"refusal is the answer", Resp(403, "nope"), 403, "nope"},
      {"undecodable", kUndecodable, 500, ""},
      {"silence", std::nullopt, 500, "wait message timeout"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto r = DoAddrData(base);
    EXPECT_EQ(r.Code, c.code) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.Msg, c.msg) << c.name;
    }
    EXPECT_FALSE(r.Body.has_value()) << c.name;
  }
  auto env = LastEnvelope();
  EXPECT_EQ(env.To, base.From);
  EXPECT_EQ(env.From, base.To);
}

TEST_F(Api, ChamberCheckBeforeAnySend) {
  Script(im.god, MSGID_set_chamber_data);
  go_protos::NewUserMessageBase base;
  base.EDPuk = std::string(32, '\x33');
  base.From = kUser;
  auto st = SetChamberDataApi(base);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), kErrFromNotEdpuk);
  EXPECT_TRUE(Got().empty());
}

TEST_F(Api, ImageRepirApi) {
  Script(im.server, MSGID_ImageRepir_List);
  go_protos::ImageRepairList list;
  list.NodeId = b58::Encode(kUser);
  list.IsSave = true;
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool server;
    uint32_t code;
    std::string msg;
  };
  const Case cases[] = {
      {"answer", Resp(200, "ok"), true, 200, "ok"},
      {"empty answer", std::string(), true, 0, ""},
      {"undecodable", kUndecodable, true, 500, ""},
      {"silence", std::nullopt, true, 500, "wait message timeout"},
      {"no server node", Resp(200), false, 500, "params fail"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    serverKnown = c.server;
    LogCapture log;
    auto r = ImageRepirApi(list);
    EXPECT_EQ(r.Code, c.code) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.Msg, c.msg) << c.name;
    }
    EXPECT_EQ(log.Count("api ttl ImageRepirApi: "), 1) << c.name;
  }
  EXPECT_EQ(Got().front(), list.Marshal());
}

TEST_F(Api, UnknownUserIsNoUserAndNoError) {
  Script(im.server, MSGID_imnew_get_userinfo);
  Answer(std::string());
  auto r = GetUserInfoRemote(kUser);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(Got(), std::vector<std::string>{kUser});
}

TEST_F(Api, ConnectUserProxy) {
  Script(im.god, MSGID_imnew_connect_proxy);
  go_protos::DeviceProxy rec;
  rec.ProxyId = b58::Encode(im.god.raw);
  rec.MachineId = "m";
  Answer(std::string());
  auto empty = ConnectUserProxy(rec);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), kErrResNil);
  Answer(Resp(0, "fine"));
  auto ok = ConnectUserProxy(rec);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Msg, "fine");
  EXPECT_EQ(Got().back(), rec.Marshal());
}

TEST_F(Api, FiftyInFlightEachGetTheirOwnReply) {
  im.Answer(im.god, MSGID_imnew_send_msg, kBusinessReply, [](const Message& m) {
    go_protos::GlobalBusinessReq env;
    (void)env.Unmarshal(m.Body->GetContent());
    return std::optional<std::string>("re:" + env.GetTo());
  });
  SetWaits({.business = 10s});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 50; ++i) {
    calls.push_back(std::async(std::launch::async, [i] {
      bean::UserMessage msg;
      msg.From = kUser;
      msg.To = std::string(31, '\x40') + static_cast<char>(i);
      auto r = SendMessageNew(msg);
      return r && *r ? **r : std::string("<failed>");
    }));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(calls[i].get(), "re:" + std::string(31, '\x40') + static_cast<char>(i)) << i;
}

// ---- group requests ----

namespace g = group::api;

TEST_F(Api, GroupEnvelopesNameTheGroupAndNoSender) {
  const std::string group(32, '\x51');
  const std::string groupText = b58::Encode(group);
  for (uint64_t id : {g::MSGID_imnew_create_group_transaction3, g::MSGID_imnew_update_group_info3,
                      g::MSGID_imnew_change_group_member_v3, g::MSGID_IMNEW_apply_join_group_v3,
                      g::MSGID_IMNEW_send_group_msg_recv_v3, g::MSGID_imnew_dissolve_group_v3,
                      g::MSGID_imnew_kill_group_member, g::MSGID_imnew_check_group_member}) {
    Script(im.god, id);
  }
  Answer(Resp(0, "fine"));
  bean::GroupTransactions tx;
  tx.GroupId = group;
  tx.GroupInfo = std::make_shared<bean::GroupInfo>();
  tx.GroupInfo->GroupId = group;
  go_protos::GroupMemberChange change;
  change.GroupId = groupText;
  go_protos::ApplyJoinGroupList join;
  join.GroupId = groupText;
  go_protos::GroupMessageRecv recv;
  recv.GroupId = groupText;
  go_protos::GroupMemberModel model;
  model.GId = group;
  struct Case {
    const char* name;
    std::function<bool()> call;
    uint64_t id;
    std::string data;
  };
  const Case cases[] = {
      {"CreateGroupV3", [&] { return g::CreateGroupV3(tx).has_value(); }, 80114, tx.Proto().value()},
      {"UpdateGroupV3", [&] { return g::UpdateGroupV3(change).has_value(); }, 8113, change.Marshal()},
      {"GroupMemberChangeV3", [&] { return g::GroupMemberChangeV3(change).has_value(); }, 80223, change.Marshal()},
      {"ApplyJoinGroupV3", [&] { return g::ApplyJoinGroupV3(join).has_value(); }, 8173, join.Marshal()},
      {"DissolveGroupV3", [&] { return g::DissolveGroupV3(change).has_value(); }, 80134, change.Marshal()},
      {"KillGroupMember", [&] { return g::KillGroupMember(model).has_value(); }, 23007, model.Marshal()},
      {"CheckGroupMemberRetPwd", [&] { return g::CheckGroupMemberRetPwd(model).has_value(); }, 23009,
       model.Marshal()},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_TRUE(c.call()) << c.name;
    auto env = LastEnvelope();
    EXPECT_EQ(env.MsgId, c.id) << c.name;
    EXPECT_EQ(env.GetData(), c.data) << c.name;
    EXPECT_EQ(env.To, group) << c.name;
    EXPECT_FALSE(env.From.has_value()) << c.name;
    EXPECT_EQ(log.Count(std::string("api ttl ") + c.name + ": "), 1) << c.name;
    EXPECT_EQ(log.Count("api ttl SendBusinessRequest: "), 1) << c.name;
  }
}

TEST_F(Api, GroupRefusalsAreErrors) {
  Script(im.god, g::MSGID_imnew_kill_group_member);
  go_protos::GroupMemberModel model;
  model.GId = std::string(32, '\x52');
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool ok;
    const char* err;
  };
  const Case cases[] = {
      {"code 0", Resp(0), true, ""},
      {"code 200", Resp(200), true, ""},
      {"empty answer", std::string(), true, ""},
      {"refusal", Resp(501, "not owner"), false, "not owner"},
      {"undecodable", kUndecodable, false, nullptr},
      {"silence", std::nullopt, false, "wait message timeout"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto st = g::KillGroupMember(model);
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok && c.err != nullptr) {
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

TEST_F(Api, SendGroupMsgIndex) {
  Script(im.god, g::MSGID_IMNEW_send_group_msg_v3);
  bean::UserMessage msg;
  msg.To = std::string(32, '\x53');
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::optional<int64_t> index;
    std::optional<utils::Error> err;
    const char* text;
  };
  const Case cases[] = {
      {"index 5", Resp(200, "", std::string("\x05\0\0\0\0\0\0\0", 8)), 5, std::nullopt, ""},
      {"short body", Resp(200, "", std::string("\x05", 1)), std::nullopt, g::kErrGroupMsgIndexShort, ""},
      {"code 0", Resp(0, "why"), std::nullopt, std::nullopt, "why"},
      {"code 0 without msg", Resp(0), std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto r = g::SendGroupMsgV3(msg);
    ASSERT_EQ(r.has_value(), c.index.has_value()) << c.name;
    if (c.index) {
      EXPECT_EQ(*r, *c.index) << c.name;
    } else if (c.err) {
      EXPECT_EQ(r.error(), *c.err) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
  }
  EXPECT_EQ(LastEnvelope().To, msg.To);
}

TEST_F(Api, GroupInfoDirectRequest) {
  Script(im.server, g::MSGID_imnew_get_group_info);
  bean::GroupInfo info;
  info.GroupId = std::string(32, '\x54');
  const std::string request = info.Proto().value();
  Answer(std::string());
  auto none = g::GetGroupInfoMsg(info.GroupId, request);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  Answer(request);
  auto found = g::GetGroupInfoMsg(info.GroupId, request);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->GroupId, info.GroupId);
  EXPECT_EQ(Got().back(), request);
}

TEST_F(Api, CreateGroupFailureIsReportedWithItsFrames) {
  Script(im.god, g::MSGID_imnew_create_group_transaction3);
  Answer(Resp(0));
  g::SetCreateGroupProbe([] { throw std::runtime_error("probe failure"); });
  bean::GroupTransactions tx;
  tx.GroupId = std::string(32, '\x55');
  LogCapture log;
  auto r = g::CreateGroupV3(tx);
  g::SetCreateGroupProbe(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), g::kErrCreateGroupFailed);
  EXPECT_GE(log.Count(" frame :[func:"), 1);
  EXPECT_EQ(log.Count("api ttl CreateGroupV3: "), 1);
  EXPECT_TRUE(Got().empty());  // it failed before the send
}

// ---- every operation against each kind of answer ----

// An operation's result as text: "ok", "none" (nothing found, no error),
// "code:N" (a RespBase), "index:N", or "err:<text>".
using Outcome = std::string;
Outcome Of(const utils::Status& st) { return st ? "ok" : "err:" + st.error().message(); }
Outcome Of(const utils::Result<go_protos::RespBase>& r) {
  return r ? "code:" + std::to_string(r->Code) : "err:" + r.error().message();
}
Outcome Of(const go_protos::RespBase& r) { return "code:" + std::to_string(r.Code); }
template <typename T>
Outcome Of(const utils::Result<std::optional<T>>& r) {
  if (!r) return "err:" + r.error().message();
  return r->has_value() ? "ok" : "none";
}
template <typename T>
Outcome OfValue(const utils::Result<T>& r) {
  return r ? "ok" : "err:" + r.error().message();
}

TEST_F(Api, EveryOperationAgainstEveryAnswer) {
  const std::string edpuk(32, '\x34');
  go_protos::NewUserMessageBase base;
  base.EDPuk = edpuk;
  base.From = rive2duraz::nodestore::BuildAddr(edpuk);
  base.To = kFriend;
  bean::UserMessage msg;
  msg.From = kUser;
  msg.To = kFriend;
  go_protos::UserMessageRecv receipt;
  receipt.From = kUser;
  go_protos::BlockStrangerRequest block;
  block.From = b58::Encode(kUser);
  block.To = b58::Encode(kFriend);
  go_protos::P2PMessageNoticeRecv notice;
  notice.Addr = b58::Encode(kUser);
  go_protos::DeviceProxy dev;
  dev.ProxyId = b58::Encode(im.god.raw);
  bean::DisConnectProxyMsg machine;
  machine.Addr = b58::Encode(kUser);
  bean::GroupTransactions tx;
  tx.GroupId = std::string(32, '\x56');
  go_protos::GroupMemberChange change;
  change.GroupId = b58::Encode(tx.GroupId);
  go_protos::ApplyJoinGroupList join;
  join.GroupId = change.GroupId;
  go_protos::GroupMessageRecv recv;
  recv.GroupId = change.GroupId;
  go_protos::GroupMemberModel model;
  model.GId = tx.GroupId;

  // A well-formed answer of each operation's record.
  bean::UserMessage user;
  user.From = kUser;
  const std::string userBytes = user.Proto().value();
  const std::string machineBytes = machine.Proto().value();
  bean::GroupInfo info;
  info.GroupId = tx.GroupId;
  const std::string infoBytes = info.Proto().value();

  enum Node { kGod, kServer };
  struct Op {
    const char* name;
    Node node;
    uint64_t id;
    std::function<Outcome()> call;
    std::string good;  // the well-formed answer
    // Outcomes for: good, empty, undecodable, refusal {403, "nope"}, silence.
    std::array<Outcome, 5> want;
  };
  const std::string ok = Resp(0, "fine");  // not empty: an all-default record encodes to no bytes
  const std::string T = "err:wait message timeout";
  const std::string bad = "err:";  // any error
  const Op ops[] = {
      {"UpdateUserinfo", kGod, 700, [&] { return Of(UpdateUserinfo(msg)); }, ok, {"ok", "ok", bad, "err:nope", T}},
      {"SendMessageNew", kGod, 706, [&] { return Of(SendMessageNew(msg)); }, ok, {"ok", "none", "ok", "ok", T}},
      {"SetMsgReceiptNew", kGod, 7090, [&] { return Of(SetMsgReceiptNew(receipt)); }, ok,
       {"code:0", "code:0", bad, "err:nope", T}},
      {"SetBlockStranger", kGod, 7062, [&] { return Of(SetBlockStranger(block)); }, ok,
       {"code:0", "code:0", bad, "err:nope", T}},
      {"DoAddrData", kGod, 7004, [&] { return Of(DoAddrData(base)); }, ok,
       {"code:0", "code:0", "code:500", "code:403", "code:500"}},
      {"SetChamberDataApi", kGod, 18000, [&] { return Of(SetChamberDataApi(base)); }, ok, {"ok", "ok", "ok", "ok", T}},
      {"LoadUserData", kGod, 19005, [&] { return Of(LoadUserData({}, kUser)); }, ok, {"ok", "ok", "ok", "ok", T}},
      {"GetUserInfoRemote", kServer, 701, [&] { return Of(GetUserInfoRemote(kUser)); }, userBytes,
       {"ok", "none", bad, bad, T}},
      {"GetUserInfoDev", kServer, 7013, [&] { return Of(GetUserInfoDev(machine)); }, machineBytes,
       {"ok", "none", bad, bad, T}},
      {"DoGetAddrData", kServer, 7005, [&] { return OfValue(DoGetAddrData(base)); }, ok, {"ok", "ok", "ok", "ok", T}},
      {"RecvSendNoticeData", kServer, 7094, [&] { return Of(RecvSendNoticeData(notice)); }, ok,
       {"code:0", "code:0", bad, "code:403", T}},
      {"OnlineMachineRcv", kServer, 23003, [&] { return Of(OnlineMachineRcv(kUser, "c")); }, ok,
       {"ok", "ok", "ok", "ok", T}},
      {"FindDomain", kServer, 190012, [&] { return Of(FindDomain({}, kUser)); }, ok,
       {"code:0", "code:0", "code:500", "code:403", "code:500"}},
      {"ConnectUserProxy", kGod, 7201, [&] { return Of(ConnectUserProxy(dev)); }, ok,
       {"code:0", "err:res is nil", bad, "code:403", T}},
      {"GetGroupInfoMsg", kServer, 806, [&] { return Of(g::GetGroupInfoMsg(tx.GroupId, infoBytes)); }, infoBytes,
       {"ok", "none", bad, bad, T}},
      {"CreateGroupV3", kGod, 80114, [&] { return OfValue(g::CreateGroupV3(tx)); }, ok,
       {"ok", "ok", bad, "err:nope", T}},
      {"UpdateGroupV3", kGod, 8113, [&] { return Of(g::UpdateGroupV3(change)); }, ok, {"ok", "ok", bad, "err:nope", T}},
      {"GroupMemberChangeV3", kGod, 80223, [&] { return Of(g::GroupMemberChangeV3(change)); }, ok,
       {"code:0", "code:0", bad, "code:403", T}},
      {"ApplyJoinGroupV3", kGod, 8173, [&] { return Of(g::ApplyJoinGroupV3(join)); }, ok,
       {"ok", "ok", "ok", "ok", T}},
      {"RecvGroupMsgV3", kGod, 8195, [&] { return Of(g::RecvGroupMsgV3(recv)); }, ok,
       {"code:0", "code:0", bad, "err:nope", T}},
      {"DissolveGroupV3", kGod, 80134, [&] { return Of(g::DissolveGroupV3(change)); }, ok,
       {"ok", "ok", "ok", "ok", T}},
      {"KillGroupMember", kGod, 23007, [&] { return Of(g::KillGroupMember(model)); }, ok,
       {"ok", "ok", bad, "err:nope", T}},
      {"CheckGroupMemberRetPwd", kGod, 23009, [&] { return Of(g::CheckGroupMemberRetPwd(model)); }, ok,
       {"code:0", "code:0", bad, "code:403", T}},
  };
  for (const Op& op : ops) Script(op.node == kGod ? im.god : im.server, op.id);
  for (const Op& op : ops) {
    const std::optional<std::string> answers[5] = {op.good, std::string(), kUndecodable, Resp(403, "nope"),
                                                   std::nullopt};
    for (int i = 0; i < 5; ++i) {
      Answer(answers[i]);
      const std::size_t before = Got().size();
      LogCapture log;
      const Outcome got = op.call();
      if (op.want[i] == bad) {
        EXPECT_TRUE(got.starts_with("err:")) << op.name << " answer " << i << ": " << got;
      } else {
        EXPECT_EQ(got, op.want[i]) << op.name << " answer " << i;
      }
      EXPECT_EQ(Got().size(), before + 1) << op.name << " answer " << i;  // one request each
      EXPECT_EQ(log.Count(std::string("api ttl ") + op.name + ": "), 1) << op.name;
    }
  }
}

TEST(ApiWithoutArea, FailsAndSendsNothing) {
  imconfig::SetArea(nullptr);
  bean::UserMessage msg;
  msg.To = kUser;
  EXPECT_EQ(UpdateUserinfo(msg).error(), kErrAreaNil);
  EXPECT_EQ(SendMessageNew(msg).error(), kErrAreaNil);
  EXPECT_EQ(GetUserInfoRemote(kUser).error(), kErrAreaNil);
  EXPECT_EQ(GetUserInfoDev({}).error(), kErrAreaNil);
  EXPECT_EQ(DoGetAddrData({}).error(), kErrAreaNil);
  EXPECT_EQ(ImageRepirApi({}).Msg, kErrAreaNil.message());
  EXPECT_EQ(ConnectUserProxy({}).error(), kErrAreaNilShort);
  EXPECT_EQ(group::api::DissolveGroupV3({}).error(), kErrAreaNil);
  EXPECT_EQ(group::api::GetGroupInfoMsg(kUser, "").error(), kErrAreaNil);
}

}  // namespace
}  // namespace im_api_test
}  // namespace zelbim::chat::api
