#include "zelbsdk/exp/funcs/handler/group_routes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "protort/forms.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/exp/funcs/handler/server.h"
#include "zelbsdk/exp/funcs/handler/testing/http_client.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/exp/funcs/handler/testing/answers.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using boost::beast::http::verb;
using protort::Json;
using rive2duraz::engine::testing::Eventually;
using testing::HttpCall;

// Caller keys and addresses computed with python3 hashlib and
// python3-cryptography: Ed25519 seed 32 x 0x05, X25519 private key 32 x 0x07.
constexpr const char* kNode = "BTBA8DHqeKtDmnML8dyNoBYNiZdV9hAdwAxQGBQPbTTS";
constexpr const char* kMemberPub = "6e7a1cdd29b0b78fd13af4c5598feff4ef2a97166e3ca6f2e4fbfccd80505bf1";
constexpr const char* kPri =
    "0505050505050505050505050505050505050505050505050505050505050505"
    "6e7a1cdd29b0b78fd13af4c5598feff4ef2a97166e3ca6f2e4fbfccd80505bf1";
constexpr const char* kCur = "13be4feaeaf204c7fd3358fc9c00721881d174278128227ec674f37f7fe97b6d";
constexpr const char* kChangePri = "0707070707070707070707070707070707070707070707070707070707070707";
// Another node's key: seed 32 x 0x09.
constexpr const char* kOtherPub = "fd1724385aa0c75b64fb78cd602fa1d991fdebf76b13c58ed702eac835e9f618";
constexpr const char* kOtherNode = "2WTxyfweBxjmaKrm9DHC4KMn8Lm6QiUScrwvQZdH6MLv";
// Base58(SHA-256(SHA-256(Base58-decoded kNode || request id))).
constexpr const char* kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kGroup1 = "2jjqe6EYMH3eu31g9QF8nEm886bNu9bGCUj9p9yChsKi";
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kGroup2 = "2CuQ9p7XoqkapyH4NmjANE3qQenDYAt6jCt6CW8yiBLu";
constexpr int64_t kNow = 1765843200123;

using testing::kInvalid;
constexpr const char* kFaild = R"({"code":500,"msg":"faild","data":""})";
using testing::kNodeInfoEmpty;

struct Call {
  std::string entry, nodeID, pubKey, curPub, priKey;
  go_protos::GroupBufMsg env;
  std::shared_ptr<const module::im::GroupNode> node;
};

// The SDK entries as the routes see them: each call is kept, answered with
// `accept`, and when accepted the result goes through the real dispatcher:
// the envelope itself, or `reply` as its body when set.
class GroupRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetResultTimeout(std::chrono::seconds(5));
    GroupRouteServices s;
    auto caller = [this](std::string name) {
      return [this, name](const std::string& id, const std::string& pub, const std::string& cur,
                          const std::string& pri, const std::string& content) {
        return Take(Call{name, id, pub, cur, pri, {}, nullptr}, content);
      };
    };
    auto held = [this](std::string name) {
      return [this, name](const std::string& content, const std::shared_ptr<const module::im::GroupNode>& node) {
        return Take(Call{name, {}, {}, {}, {}, {}, node}, content);
      };
    };
    s.CreateGroup = caller("CreateGroup");
    s.ChangeGroupMember = caller("ChangeGroupMember");
    s.GroupDissolve = caller("GroupDissolve");
    s.ApplyJoinGroup = caller("ApplyJoinGroup");
    s.UpdateGroup = held("UpdateGroup");
    s.JoinGroupApply = held("JoinGroupApply");
    s.GetGroupInfo = [this](const std::string& content) {
      const bool ok = Take(Call{"GetGroupInfo"}, content);
      return std::string(ok ? R"({"code":200,"data":"ok"})" : R"({"code":500,"data":"fail"})");
    };
    s.FindNode = [this](std::string_view id) {
      return id == kNode && hold_ ? node_ : std::shared_ptr<const module::im::GroupNode>();
    };
    s.NowMillis = [] { return kNow; };
    s.NewRequestId = [this] {
      std::lock_guard lock(mu_);
      return ids_.empty() ? std::string(kId1) : [&] {
        auto id = ids_.front();
        ids_.erase(ids_.begin());
        return id;
      }();
    };
    SetGroupRouteServices(s);
    thread_ = std::thread([this] { (void)server_.Serve(0); });
    ASSERT_TRUE(Eventually([&] { return server_.Port() != 0; }));
  }
  void TearDown() override {
    server_.Stop();
    thread_.join();
    SetGroupRouteServices({});
    SetResultTimeout(std::chrono::seconds(30));
  }

  bool Take(Call c, const std::string& content) {
    auto bytes = protort::FromBase64(content);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(protort::Unmarshal(*bytes, c.env));
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    if (!accept_) return false;
    go_protos::GroupBufMsg out = c.env;
    if (reply_) out.Body = *reply_;
    ResponseMsg(out.Marshal(), 0, "true");
    return true;
  }

  std::string Post(const std::string& path, const Json& body) { return PostText(path, body.dump()); }
  std::string PostText(const std::string& path, const std::string& body) {
    auto r = HttpCall("127.0.0.1", server_.Port(), verb::post, path, body);
    EXPECT_TRUE(r);
    return r ? r->body : "";
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  static Json Keys() { return Json{{"nodeID", kNode}, {"pubKey", kMemberPub}, {"curPub", kCur}, {"priKey", kPri}}; }

  std::mutex mu_;
  std::vector<Call> calls_;            // guarded by mu_
  std::vector<std::string> ids_;       // guarded by mu_
  bool accept_ = true;                 // set before requests
  std::optional<std::string> reply_;   // set before requests
  bool hold_ = false;
  std::shared_ptr<const module::im::GroupNode> node_ = std::make_shared<module::im::testing::FakeNode>();
  ApiServer server_{ApiRoutes()};
  std::thread thread_;
};

Json Member(const std::string& id, int64_t created, Json domains = Json::array()) {
  return Json{{"member_id", id},     {"member_status", 2},     {"member_img", "img-" + id},
              {"nick_name", "n-" + id}, {"member_edpuk", "ed-" + id}, {"encrypt_token", "tok"},
              {"create_time", created}, {"cur_puk", "cp-" + id}, {"msg_content", "mc"},
              {"addr_data_content", "adc"}, {"not_disturb", true}, {"topping", true},
              {"domain_list", domains}, {"inviteId", "inv"}, {"gIsEditNice", "1"}};
}

Json Change() {
  return Json{
      {"group_id", kGroup1},
      {"group_operation_types", 7},
      {"operationMember", Member(kNode, 11, Json::array({Json{{"domain", "d.op"}}}))},
      {"group_info",
       Json{{"owner", "own"}, {"nick_name", "team"}, {"img", "im"}, {"announcement", "an"}, {"notices", "no"},
            {"qr_code", "qr"}, {"edpuk", "ep"}, {"cur_puk", "cp"}, {"sign", "sg"}, {"version", 4},
            {"create_time", 12}, {"timestamp", "13"}, {"status", "1"},
            {"groupConfig", Json{{"isRename", 1}, {"isAstrict", 2}, {"isAllChat", 3}, {"isQrAllow", 4},
                                 {"isApplied", 5}, {"num", 6}, {"adminNum", 7}, {"mbrChat", 8},
                                 {"groupId", "other"}, {"version", 9}}}}},
      {"group_member_list",
       Json{{"version", 3}, {"sender", "ignored"}, {"edpuk", "le"}, {"cur_puk", "lc"}, {"sign", "ls"},
            {"join_group_status", 1}, {"passwd", "pw"},
            {"list", Json::array({Member("m1", 14, Json::array({Json{{"domain", "d1"}, {"level", 2}}})),
                                  Member("m2", 15)})}}},
      {"change_list", Json::array({Member("m3", 16)})},
      {"raw_content", "cmF3"},
      {"types", "t"},
      {"timestamp", "17"},
      {"addrData", "ad"}};
}

TEST_F(GroupRoutesTest, CreateGroupSendsTheTransactionUnderANewAddress) {
  go_proto::GroupInfo answer;
  answer.GroupId = std::string(kGroup1);
  answer.NickName = std::string("team");
  answer.Edpuk = std::string("\x01\x02", 2);
  answer.CurPuk = std::string("\xab", 1);
  answer.GroupConfig.Emplace().Num = 5;
  reply_ = answer.Marshal();
  {
    std::lock_guard lock(mu_);
    ids_ = {kId1, kId2, kId1 + std::string("x")};
  }
  rive2duraz::engine::testing::LogCapture log;
  Json req = Keys();
  req["name"] = "team";
  req["mems"] = Json::array({Json{{"id", "m1"}, {"status", 0}, {"name", "a"}, {"cur_puk", "c1"}},
                             Json{{"id", "m2"}, {"status", 2}, {"name", "b"}, {"cur_puk", "c2"}}});
  EXPECT_EQ(Post("/CreateGroup", req),
            R"({"code":200,"msg":"","data":{"group_id":")" + std::string(kGroup1) +
                R"(","nick_name":"team","edpuk":"0102","cur_puk":"ab"}})");
  req["mems"] = Json::array();
  EXPECT_EQ(Json::parse(Post("/CreateGroup", req))["code"], 200);

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].entry, "CreateGroup");
  EXPECT_EQ((std::vector<std::string>{calls[0].nodeID, calls[0].pubKey, calls[0].curPub, calls[0].priKey}),
            (std::vector<std::string>{kNode, kMemberPub, kCur, kPri}));
  EXPECT_EQ(calls[0].env.Cmd, "1033");
  EXPECT_EQ(calls[0].env.Hash, kId1);
  go_protos::GroupTransactions tx;
  ASSERT_TRUE(protort::Unmarshal(calls[0].env.GetBody(), tx));
  EXPECT_EQ(tx.GetGroupId(), kGroup1);
  ASSERT_TRUE(tx.GroupInfo);
  // Only the name comes from the request; the data model's encoding adds
  // the group id and an empty configuration.
  EXPECT_EQ(tx.GroupInfo->GetNickName(), "team");
  EXPECT_EQ(tx.GroupInfo->GetGroupId(), kGroup1);
  EXPECT_EQ(tx.GroupInfo->GetOwner() + tx.GroupInfo->GetSender() + tx.GroupInfo->GetEdpuk() +
                tx.GroupInfo->GetCurPuk() + tx.GroupInfo->GetSign() + tx.GroupInfo->GetImg(),
            "");
  EXPECT_EQ(tx.GroupInfo->Version, 0);
  ASSERT_TRUE(tx.GroupMemberList);
  ASSERT_EQ(tx.GroupMemberList->List.size(), 2u);
  const auto& m = tx.GroupMemberList->List[1];
  EXPECT_EQ(m.GetMemberId(), "m2");
  EXPECT_EQ(static_cast<int>(m.MemberStatus), 2);
  EXPECT_EQ(m.GetNickName(), "b");
  EXPECT_EQ(m.GetCurPuk(), "c2");
  go_protos::GroupMember bare;
  bare.MemberId = std::string("m2");
  bare.MemberStatus = m.MemberStatus;
  bare.NickName = std::string("b");
  bare.CurPuk = std::string("c2");
  EXPECT_EQ(m.Marshal(), bare.Marshal());
  EXPECT_TRUE(tx.GetRawContent().empty());
  EXPECT_TRUE(tx.Types.empty());

  // The same node again: another request id, another address; no members.
  EXPECT_EQ(calls[1].env.Hash, kId2);
  ASSERT_TRUE(protort::Unmarshal(calls[1].env.GetBody(), tx));
  EXPECT_EQ(tx.GetGroupId(), kGroup2);
  ASSERT_TRUE(tx.GroupMemberList);
  EXPECT_TRUE(tx.GroupMemberList->List.empty());

  EXPECT_EQ(log.Count("创建群: {NodeID:"), 2);
  EXPECT_EQ(log.Count("群成员信息: {MemberId:m1 MemberStatus:0 NickName:a CurPuk:c1}"), 1);
  EXPECT_EQ(log.Text().find("0505050505050505"), std::string::npos);
  EXPECT_EQ(ResultChan().Size(), 0u);
}

TEST_F(GroupRoutesTest, RefusedKeysAndMissingRecordsSendNothing) {
  auto with = [](Json j, const char* k, Json v) {
    j[k] = std::move(v);
    return j;
  };
  auto without = [](Json j, const std::string& path) {
    if (auto dot = path.find('.'); dot != std::string::npos) {
      j["data"][path.substr(0, dot)].erase(path.substr(dot + 1));
    } else {
      j["data"].erase(path);
    }
    return j;
  };
  Json change = with(Keys(), "data", Change());
  Json apply = with(with(Keys(), "changePri", kChangePri), "data",
                    Json{{"group_id", kGroup1}, {"join_group_list", Json::array()}});
  struct Case {
    const char* path;
    Json body;
  };
  const Case cases[] = {
      {"/CreateGroup", with(Keys(), "nodeID", "0OIl")},
      {"/CreateGroup", with(Keys(), "nodeID", kOtherNode)},
      {"/CreateGroup", with(Keys(), "pubKey", kOtherPub)},
      {"/CreateGroup", with(Keys(), "priKey", std::string(kChangePri) + kMemberPub)},
      {"/CreateGroup", with(Keys(), "mems", Json::array({1}))},
      {"/GroupDissolve", with(with(Keys(), "ID", kGroup1), "nodeID", "0OIl")},
      {"/GroupDissolve", with(with(Keys(), "ID", kGroup1), "priKey", "")},
      {"/ChangeGroupMember", with(change, "nodeID", kOtherNode)},
      {"/ChangeGroupMember", Keys()},
      {"/ChangeGroupMember", without(change, "group_info")},
      {"/ChangeGroupMember", without(change, "operationMember")},
      {"/ChangeGroupMember", without(change, "group_member_list")},
      {"/ChangeGroupMember", without(change, "group_info.groupConfig")},
      {"/ChangeGroupMember", with(change, "data", with(Change(), "change_list", Json::array({"x"})))},
      {"/ApplyJoinGroup", with(apply, "changePri", kMemberPub)},
      {"/ApplyJoinGroup", with(apply, "pubKey", kOtherPub)},
      {"/ApplyJoinGroup", [&] {
         Json j = apply;
         j.erase("data");
         return j;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    EXPECT_EQ(Post(c.path, c.body), kInvalid);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(ResultChan().Size(), 0u);
  // The same requests with their keys in order are taken.
  EXPECT_EQ(Json::parse(Post("/ChangeGroupMember", change))["code"], 200);
  EXPECT_EQ(Json::parse(Post("/ApplyJoinGroup", apply))["code"], 200);
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(GroupRoutesTest, ChangeGroupMemberBuildsEveryPartAtOneMoment) {
  Json req = Keys();
  req["data"] = Change();
  EXPECT_EQ(Json::parse(Post("/ChangeGroupMember", req))["code"], 200);
  // Other request times change nothing that is sent.
  req["data"]["operationMember"]["create_time"] = 99;
  req["data"]["group_info"]["create_time"] = 98;
  req["data"]["group_info"]["timestamp"] = "97";
  req["data"]["timestamp"] = "96";
  req["data"]["group_member_list"]["list"][0]["create_time"] = 95;
  EXPECT_EQ(Json::parse(Post("/ChangeGroupMember", req))["code"], 200);

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].env.Cmd, "1035");
  EXPECT_EQ(calls[0].env.GetBody(), calls[1].env.GetBody());
  go_proto::GroupMemberChange c;
  ASSERT_TRUE(protort::Unmarshal(calls[0].env.GetBody(), c));
  const std::string t = std::to_string(kNow);
  EXPECT_EQ(c.GroupId, kGroup1);
  EXPECT_EQ(c.GroupOperationTypes, 7);
  EXPECT_EQ(c.Types, "t");
  EXPECT_EQ(c.Timestamp, t);
  EXPECT_EQ(c.GetAddrData(), "ad");

  ASSERT_TRUE(c.OperationMember);
  const auto& op = *c.OperationMember;
  EXPECT_EQ(op.GetGroupId(), kGroup1);
  EXPECT_EQ(op.GetMemberId(), kNode);
  EXPECT_EQ(op.GetMemberImg(), std::string("img-") + kNode);
  EXPECT_EQ(op.GetAddrDataContent(), "adc");
  EXPECT_EQ(static_cast<int>(op.MemberStatus), 2);
  EXPECT_TRUE(op.NotDisturb && op.Topping);
  EXPECT_EQ(op.InviteId, "inv");
  EXPECT_EQ(op.GIsEditNice, "1");
  EXPECT_EQ(op.CreateTime, kNow);
  EXPECT_TRUE(op.DomainList.empty());

  ASSERT_TRUE(c.GroupInfo);
  const auto& info = *c.GroupInfo;
  EXPECT_EQ(info.GetGroupId(), kGroup1);
  EXPECT_TRUE(info.GetSender().empty());
  EXPECT_EQ(info.GetOwner(), "own");
  EXPECT_EQ(info.GetSign(), "sg");
  EXPECT_EQ(info.Version, 4);
  EXPECT_EQ(info.Status, "1");
  EXPECT_EQ(info.CreateTime, kNow);
  EXPECT_EQ(info.Timestamp, t);
  ASSERT_TRUE(info.GroupConfig);
  go_proto::GroupConfig cfg;
  cfg.IsRename = 1, cfg.IsAstrict = 2, cfg.IsAllChat = 3, cfg.IsQrAllow = 4, cfg.IsApplied = 5, cfg.Num = 6,
  cfg.AdminNum = 7, cfg.MbrChat = 8, cfg.GroupId = kGroup1, cfg.Version = 9;
  EXPECT_EQ(info.GroupConfig->Marshal(), cfg.Marshal());
  EXPECT_EQ(info.GetContent(), cfg.Marshal());

  ASSERT_TRUE(c.GroupMemberList);
  const auto& list = *c.GroupMemberList;
  EXPECT_EQ(list.Version, 3);
  EXPECT_EQ(list.JoinGroupStatus, 1);
  EXPECT_EQ(list.GetPasswd(), "pw");
  EXPECT_EQ(list.GetSender(), op.Marshal());
  ASSERT_EQ(list.List.size(), 2u);
  ASSERT_EQ(list.List[0].DomainList.size(), 1u);
  EXPECT_EQ(list.List[0].DomainList[0].Domain, "d1");
  EXPECT_EQ(list.List[0].DomainList[0].Level, 2);
  ASSERT_EQ(c.ChangeList.size(), 1u);
  EXPECT_EQ(c.ChangeList[0].GetMemberId(), "m3");
  for (const go_proto::GroupMember* m : {&list.List[0], &list.List[1], static_cast<const go_proto::GroupMember*>(&c.ChangeList[0])}) {
    EXPECT_EQ(m->CreateTime, kNow);
    EXPECT_EQ(m->GetGroupId(), kGroup1);
  }

  go_proto::GroupOperationContent raw;
  ASSERT_TRUE(protort::Unmarshal(c.GetRawContent(), raw));
  EXPECT_EQ(raw.GroupId, kGroup1);
  EXPECT_EQ(static_cast<int>(raw.GroupOperationTypes), 7);
  ASSERT_EQ(raw.GroupMember.size(), 2u);
  EXPECT_EQ(raw.GroupMember[1].Marshal(), list.List[1].Marshal());
  ASSERT_TRUE(raw.GroupInfo && raw.GroupConfig && raw.OperationMember);
  EXPECT_EQ(raw.GroupInfo->Marshal(), info.Marshal());
  EXPECT_EQ(raw.GroupConfig->Marshal(), cfg.Marshal());
  EXPECT_EQ(raw.OperationMember->Marshal(), op.Marshal());
}

TEST_F(GroupRoutesTest, JoinApplicationsKeepTheirMembersDomainsAndApplyType) {
  Json req = Keys();
  req["changePri"] = kChangePri;
  req["data"] = Json{{"group_id", kGroup1},
                     {"apply_type", 3},
                     {"version", 5},
                     {"rawContent", "eA=="},
                     {"join_group_list",
                      Json::array({Member("m1", 21, Json::array({Json{{"domain", "a"}, {"level", 1}, {"version", 2},
                                                                      {"owner", "o"}, {"type", 3},
                                                                      {"bind_node", "b"}},
                                                                 Json{{"domain", "c"}}})),
                                   Member("m2", 22)})}};
  const Json answer = Json::parse(Post("/ApplyJoinGroup", req));
  EXPECT_EQ(answer["code"], 200);
  EXPECT_EQ(answer["data"]["apply_type"], 3);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env.Cmd, "1039");
  go_proto::ApplyJoinGroupList list;
  ASSERT_TRUE(protort::Unmarshal(calls[0].env.GetBody(), list));
  EXPECT_EQ(list.GroupId, kGroup1);
  EXPECT_EQ(list.ApplyType, 3);
  EXPECT_EQ(list.Version, 5);
  ASSERT_EQ(list.JoinGroupList.size(), 2u);
  EXPECT_EQ(list.JoinGroupList[0].CreateTime, 21);
  EXPECT_EQ(list.JoinGroupList[1].CreateTime, 22);
  EXPECT_EQ(list.JoinGroupList[1].GetGroupId(), kGroup1);
  ASSERT_EQ(list.JoinGroupList[0].DomainList.size(), 2u);
  const auto& d = list.JoinGroupList[0].DomainList[0];
  EXPECT_EQ((std::tuple(d.Domain, d.Level, d.Version, d.Owner, d.Type, d.BindNode)),
            (std::tuple(std::string("a"), int64_t{1}, int64_t{2}, std::string("o"), int64_t{3}, std::string("b"))));
  EXPECT_TRUE(list.JoinGroupList[1].DomainList.empty());

  // The held-identity twin: no identity, then apply type 0 whatever asked.
  Json held{{"nodeID", kNode},
            {"data", Json{{"group_id", kGroup1}, {"apply_type", 3}, {"version", 5},
                          {"join_group_list", Json::array()}}}};
  EXPECT_EQ(Post("/JoinGroupApply", held), kNodeInfoEmpty);
  hold_ = true;
  EXPECT_EQ(Json::parse(Post("/JoinGroupApply", held))["code"], 200);
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].entry, "JoinGroupApply");
  EXPECT_EQ(calls[1].node, node_);
  ASSERT_TRUE(protort::Unmarshal(calls[1].env.GetBody(), list));
  EXPECT_EQ(list.ApplyType, 0);
  EXPECT_EQ(list.Version, 5);
  EXPECT_TRUE(list.JoinGroupList.empty());
}

TEST_F(GroupRoutesTest, InformationDissolutionAndTheHeldIdentityRoutes) {
  // Any node id asks alike.
  EXPECT_EQ(Json::parse(Post("/GetGroupInfo", Json{{"nodeID", "anything"}, {"ID", kGroup1}}))["code"], 200);
  EXPECT_EQ(Json::parse(Post("/GetGroupInfo", Json{{"ID", kGroup1}}))["code"], 200);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].env.Cmd, "42");
  EXPECT_EQ(calls[0].env.Marshal(), calls[1].env.Marshal());
  go_protos::GroupInfo info;
  ASSERT_TRUE(protort::Unmarshal(calls[0].env.GetBody(), info));
  EXPECT_EQ(info.GetGroupId(), kGroup1);

  Json dissolve = Keys();
  dissolve["ID"] = kGroup1;
  EXPECT_EQ(Json::parse(Post("/GroupDissolve", dissolve))["code"], 200);
  dissolve["rawContent"] = "why";
  EXPECT_EQ(Json::parse(Post("/GroupDissolve", dissolve))["code"], 200);
  calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int i : {2, 3}) {
    EXPECT_EQ(calls[i].env.Cmd, "1037");
    go_protos::GroupMemberChange c;
    ASSERT_TRUE(protort::Unmarshal(calls[i].env.GetBody(), c));
    EXPECT_EQ(c.GroupId, kGroup1);
    ASSERT_TRUE(c.OperationMember);
    go_protos::GroupMember only;
    only.MemberId = std::string(kNode);
    EXPECT_EQ(c.OperationMember->Marshal(), only.Marshal());
    EXPECT_EQ(c.GetRawContent(), i == 2 ? "" : "why");
    EXPECT_FALSE(c.GroupInfo || c.GroupMemberList);
  }

  // Held-identity routes without and with an identity.
  Json update{{"nodeID", kNode}, {"data", Change()}};
  Json manage{{"nodeID", kNode}, {"data", Json{{"group_id", kGroup1}, {"types", "x"}}}};
  EXPECT_EQ(Post("/UpdateGroup", update), kNodeInfoEmpty);
  EXPECT_EQ(Post("/ManagerGroupMember", manage), kNodeInfoEmpty);
  hold_ = true;
  EXPECT_EQ(Post("/ManagerGroupMember", manage), kFaild);
  EXPECT_EQ(Json::parse(Post("/UpdateGroup", update))["code"], 200);
  update["data"].erase("group_member_list");
  EXPECT_EQ(Post("/UpdateGroup", update), kInvalid);
  calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].entry, "UpdateGroup");
  EXPECT_EQ(calls[4].env.Cmd, "1036");
  EXPECT_EQ(calls[4].node, node_);
  EXPECT_EQ(ResultChan().Size(), 0u);
}

TEST_F(GroupRoutesTest, RefusalsOfTheSdkAndTheWaitingTable) {
  accept_ = false;
  Json dissolve = Keys();
  dissolve["ID"] = kGroup1;
  EXPECT_EQ(Post("/GroupDissolve", dissolve), kFaild);
  // A result text other than 200.
  EXPECT_EQ(Post("/GetGroupInfo", Json{{"ID", kGroup1}}), kFaild);
  accept_ = true;
  ASSERT_TRUE(ResultChan().AddResultChan(kId1));
  EXPECT_EQ(Post("/GroupDissolve", dissolve), R"({"code":500,"msg":"hash is exist","data":""})");
  ResultChan().DelResultChan(kId1);
  EXPECT_EQ(Calls().size(), 2u);

  // The SDK's own information entry refuses a group id that is not Base58.
  auto s = GetGroupRouteServices();
  s.GetGroupInfo = nullptr;
  SetGroupRouteServices(s);
  EXPECT_EQ(Post("/GetGroupInfo", Json{{"ID", "0OIl"}}), kFaild);
  EXPECT_EQ(ResultChan().Size(), 0u);
}

TEST(ParseGroupMemTest, EmptyAndFilledLists) {
  EXPECT_TRUE(ParseGroupMem("g", 5, {}).empty());
  GroupMember m;
  m.MemberId = "a";
  m.CreateTime = 1;
  m.DomainList = {UserDomain{"d", 1, 2, "o", 3, "b"}};
  auto out = ParseGroupMem("g", 5, {m, GroupMember{}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].GetGroupId(), "g");
  EXPECT_EQ(out[0].GetMemberId(), "a");
  EXPECT_EQ(out[0].CreateTime, 5);
  ASSERT_EQ(out[0].DomainList.size(), 1u);
  EXPECT_EQ(out[0].DomainList[0].BindNode, "b");
  EXPECT_EQ(out[1].CreateTime, 5);
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
