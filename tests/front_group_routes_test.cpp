// The front's group routes end to end: a real HTTP client, the routes, the
// SDK's group operations with the node's own keys as caller keys, the
// client-queue reader and the result dispatcher, on a loopback area whose
// god node answers the group requests from scripts and records them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "utils/hex.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/group/api/api.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/testing/im_area.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/exp/funcs/handler/group_routes.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/exp/funcs/handler/server.h"
#include "zelbsdk/exp/funcs/handler/testing/http_client.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/testing/fake_node.h"

namespace zelbsdk::exp::funcs::handler {
namespace front_group_routes_test {
namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using protort::Json;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::message_center::Message;
namespace gapi = ::zelbim::group::api;
namespace im = module::im;

constexpr uint64_t kBusinessReply = 19998;
// Base58(SHA-256(SHA-256(decoded node id || request id))) for the fake
// node's key (Ed25519 seed 32 x 0x05), computed with python3 hashlib.
constexpr const char* kNodeId = "BTBA8DHqeKtDmnML8dyNoBYNiZdV9hAdwAxQGBQPbTTS";
constexpr const char* kReqId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kGroup = "2jjqe6EYMH3eu31g9QF8nEm886bNu9bGCUj9p9yChsKi";
constexpr int64_t kNow = 1765843200123;

std::string Resp(uint32_t code) {
  go_protos::RespBase r;
  r.Code = code;
  return r.Marshal();
}

class FrontGroupRoutes : public im::testing::GroupFixture {
 protected:
  void SetUp() override {
    ::zelbim::chat::api::SetWaits({.business = 2s, .direct = 2s, .domain = 2s, .proxy = 2s});
    for (uint64_t id : {gapi::MSGID_imnew_create_group_transaction3, gapi::MSGID_imnew_change_group_member_v3,
                        gapi::MSGID_IMNEW_apply_join_group_v3, gapi::MSGID_imnew_dissolve_group_v3}) {
      area_.Answer(area_.god, id, kBusinessReply, [this, id](const Message& m) {
        go_protos::GlobalBusinessReq env;
        EXPECT_TRUE(env.Unmarshal(m.Body->GetContent()));
        std::lock_guard lock(mu_);
        got_[id].push_back(env.GetData());
        return std::optional<std::string>(Resp(0));
      });
    }
    // The god node names the server node of the group's cluster.
    area_.Answer(area_.god, ::zelbim::clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, 9997,
                 [this](const Message&) {
                   go_protos::NodeAddrRepeated list;
                   list.Nodes.emplace_back().Nid = area_.server.raw;
                   return std::optional<std::string>(list.Marshal());
                 });
    area_.Answer(area_.server, gapi::MSGID_imnew_get_group_info, kBusinessReply, [this](const Message& m) {
      std::lock_guard lock(mu_);
      got_[gapi::MSGID_imnew_get_group_info].push_back(m.Body->GetContent());
      ::zelbim::bean::GroupInfo info;
      info.GroupId = ::keystore::adapter::base58::Decode(kGroup);
      info.NickName = "friends";
      info.Version = 3;
      return std::optional<std::string>(*info.Proto());
    });
    im::SetMachineId("machine-front");
    while (module::base::CH().TryPop()) {
    }
    GroupRouteServices s;
    auto* secrets = &this->secrets();
    s.CreateGroup = [secrets](const std::string& id, const std::string& pub, const std::string& cur,
                              const std::string& pri, const std::string& content) {
      return im::CreateGroupV3WithApi2(*secrets, id, pub, cur, pri, content).has_value();
    };
    s.ChangeGroupMember = [secrets](const std::string& id, const std::string& pub, const std::string& cur,
                                    const std::string& pri, const std::string& content) {
      return im::groupMemberChangeV3WithApiV2(*secrets, id, pub, cur, pri, content);
    };
    s.GroupDissolve = [secrets](const std::string& id, const std::string& pub, const std::string& cur,
                                const std::string& pri, const std::string& content) {
      return im::DissolveGroupV3WithApi2(*secrets, id, pub, cur, pri, content);
    };
    auto node = node_;
    s.ApplyJoinGroup = [node](const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string& content) { return im::ApplyJoinGroupV3WithApi(content, node); };
    s.NowMillis = [] { return kNow; };
    s.NewRequestId = [] { return std::string(kReqId); };
    SetGroupRouteServices(s);
    reader_ = std::jthread([](std::stop_token stop) { ReadMsg(stop); });
    serve_ = std::thread([this] { (void)server_.Serve(0); });
    ASSERT_TRUE(Eventually([&] { return server_.Port() != 0; }));
  }
  void TearDown() override {
    server_.Stop();
    serve_.join();
    reader_.request_stop();
    reader_.join();
    EXPECT_TRUE(Eventually([] { return im::GroupTasksRunning() == 0; }, 5s));
    SetGroupRouteServices({});
    ::zelbim::chat::api::SetWaits({});
  }

  Json Post(const std::string& path, Json body) {
    const Json keys = Keys();
    for (const auto& item : keys.items()) body[item.key()] = item.value();
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), verb::post, path, body.dump());
    EXPECT_TRUE(r);
    return r ? Json::parse(r->body) : Json();
  }
  Json Keys() {
    return Json{{"nodeID", node_->OwnB58()},
                {"pubKey", ::utils::HexEncode(node_->edPublic)},
                {"curPub", ::utils::HexEncode(node_->DhPublic())},
                {"priKey", ::utils::HexEncode(node_->edPrivate)}};
  }
  std::vector<std::string> Got(uint64_t id) {
    std::lock_guard lock(mu_);
    return got_[id];
  }

  std::mutex mu_;
  std::map<uint64_t, std::vector<std::string>> got_;  // guarded by mu_
  ApiServer server_{ApiRoutes()};
  std::thread serve_;
  std::jthread reader_;
  ::zelbim::testing::ImArea area_;  // last: its handlers go first
};

TEST_F(FrontGroupRoutes, CreationReachesTheServiceUnderTheComputedAddress) {
  ASSERT_EQ(node_->OwnB58(), kNodeId);
  Json req{{"name", "friends"},
           {"mems", Json::array({Json{{"id", kNodeId}, {"status", 0}, {"name", "me"},
                                      {"cur_puk", ::utils::HexEncode(node_->DhPublic())}}})}};
  const Json answer = Post("/CreateGroup", req);
  ASSERT_EQ(answer["code"], 200) << answer.dump();
  const Json& info = answer["data"];
  EXPECT_EQ(info["group_id"], kGroup);
  EXPECT_EQ(info["owner"], kNodeId);
  EXPECT_EQ(info["nick_name"], "friends");
  EXPECT_EQ(info["edpuk"], ::utils::HexEncode(node_->edPublic));
  EXPECT_FALSE(info.contains("groupConfig"));

  auto sent = Got(gapi::MSGID_imnew_create_group_transaction3);
  ASSERT_EQ(sent.size(), 1u);
  go_protos::GroupTransactions tx;
  ASSERT_TRUE(tx.Unmarshal(sent[0]));
  EXPECT_EQ(tx.GetGroupId(), ::keystore::adapter::base58::Decode(kGroup));
  ASSERT_TRUE(tx.GroupInfo && tx.GroupMemberList);
  EXPECT_EQ(tx.GroupInfo->GetNickName(), "friends");
  ASSERT_EQ(tx.GroupMemberList->List.size(), 1u);
  EXPECT_EQ(tx.GroupMemberList->List[0].GetNickName(), "me");
  EXPECT_EQ(ResultChan().Size(), 0u);
}

TEST_F(FrontGroupRoutes, GroupInformationComesFromTheServerNode) {
  const Json answer = Post("/GetGroupInfo", Json{{"ID", kGroup}});
  ASSERT_EQ(answer["code"], 200) << answer.dump();
  go_protos::GroupInfo want;
  want.GroupId = ::keystore::adapter::base58::Decode(kGroup);
  want.NickName = std::string("friends");
  want.Version = 3;
  want.GroupConfig.Emplace();  // the data model always carries one
  EXPECT_EQ(answer["data"], Json::parse(want.ToJson())) << answer.dump();
  auto sent = Got(gapi::MSGID_imnew_get_group_info);
  ASSERT_EQ(sent.size(), 1u);
  go_protos::GroupInfo asked;
  ASSERT_TRUE(asked.Unmarshal(sent[0]));
  EXPECT_EQ(asked.GetGroupId(), kGroup);
}

TEST_F(FrontGroupRoutes, DissolutionApplicationAndMemberChangeReachTheService) {
  Json dissolve{{"ID", kGroup}, {"rawContent", "bye"}};
  const Json d = Post("/GroupDissolve", dissolve);
  EXPECT_EQ(d["code"], 200) << d.dump();
  auto sent = Got(gapi::MSGID_imnew_dissolve_group_v3);
  ASSERT_EQ(sent.size(), 1u);
  go_protos::GroupMemberChange change;
  ASSERT_TRUE(change.Unmarshal(sent[0]));
  EXPECT_EQ(change.GroupId, kGroup);

  Json apply{{"data", Json{{"group_id", kGroup},
                           {"apply_type", 2},
                           {"join_group_list", Json::array({Json{{"member_id", kNodeId}, {"create_time", 7}}})}}}};
  const Json a = Post("/ApplyJoinGroup", apply);
  EXPECT_EQ(a["code"], 200) << a.dump();
  sent = Got(gapi::MSGID_IMNEW_apply_join_group_v3);
  ASSERT_EQ(sent.size(), 1u);
  go_protos::ApplyJoinGroupList list;
  ASSERT_TRUE(list.Unmarshal(sent[0]));
  EXPECT_EQ(list.GroupId, kGroup);
  ASSERT_EQ(list.JoinGroupList.size(), 1u);
  EXPECT_EQ(list.JoinGroupList[0].CreateTime, 7);

  Json data{{"group_id", kGroup},
            {"group_operation_types", 7},
            {"operationMember", Json{{"member_id", kNodeId}}},
            {"group_info", Json{{"nick_name", "friends"}, {"groupConfig", Json{{"num", 3}}}}},
            {"group_member_list", Json{{"list", Json::array({Json{{"member_id", kNodeId}}})}}}};
  const Json c = Post("/ChangeGroupMember", Json{{"data", data}});
  EXPECT_EQ(c["code"], 200) << c.dump();
  sent = Got(gapi::MSGID_imnew_change_group_member_v3);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(change.Unmarshal(sent[0]));
  EXPECT_EQ(change.GroupId, kGroup);
  ASSERT_TRUE(change.OperationMember);
  EXPECT_EQ(change.OperationMember->CreateTime, kNow);
  EXPECT_EQ(change.Timestamp, std::to_string(kNow));
  EXPECT_EQ(ResultChan().Size(), 0u);
}

}  // namespace
}  // namespace front_group_routes_test
}  // namespace zelbsdk::exp::funcs::handler
