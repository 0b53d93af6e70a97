// The SDK's push handlers, the opening of pushed message data, receipts,
// the group-information fetch and the entry facade on a loopback area:
// business requests reach the god node (the proxy), direct ones the server
// node; both answer from scripts. Handlers are called through the
// push-command table with real bodies, as the 14000 intake calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/group.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/group/api/api.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/testing/im_area.h"
#include "zelbim/testing/scripted_ids.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/msg_log.h"
#include "zelbsdk/module/base/push_table.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/facade.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/push_handlers.h"
#include "zelbsdk/module/im/receipts.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::module::im {
namespace sdk_push_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::FakeClock;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;
using testing::FakeNode;
using ::utils::HexEncode;
namespace b58 = ::keystore::adapter::base58;
namespace api = ::zelbim::chat::api;
namespace gapi = ::zelbim::group::api;

constexpr uint64_t kReply = 19998;

using zelbim::testing::Resp;

std::shared_ptr<FakeNode> Node(char seed) {
  auto n = std::make_shared<FakeNode>();
  auto k = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
  n->edPrivate = k.private_key;
  n->edPublic = k.public_key;
  n->dhPrivate = std::string(32, static_cast<char>(seed + 1));
  return n;
}

std::string Envelope(std::string body, std::string hash = "req-1", std::string cmd = "81") {
  go_protos::GroupBufMsg env;
  if (!body.empty()) env.Body = std::move(body);
  env.Cmd = std::move(cmd);
  env.Hash = std::move(hash);
  return go_protos::GroupBufMsgText(env);
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SetWaits({.business = 1s, .direct = 1s, .domain = 1s, .proxy = 1s});
    ::zelbim::clustermgr::SetGodNodeWait(1s);
    utils::Init(dir.Sub("conf"));
    me->db = utils::LocalDb();
    SetMachineId("machine-push");
    while (base::CH().TryPop()) {
    }
    im.Answer(im.god, ::zelbim::clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, 9997, [this](const Message&) {
      go_protos::NodeAddrRepeated list;
      list.Nodes.emplace_back();
      list.Nodes.back().Nid = im.server.raw;
      return std::optional<std::string>(list.Marshal());
    });
    for (uint64_t id : {api::MSGID_LoadUserData, gapi::MSGID_IMNEW_send_group_msg_recv_v3,
                        api::MSGID_imnew_set_msg_receipt_new, gapi::MSGID_IMNEW_send_group_msg_v3}) {
      Script(im.god, id);
    }
    for (uint64_t id : {api::MSGID_imnew_get_userinfo, api::MSGID_imnew_msg_p2p_notice_recv,
                        gapi::MSGID_imnew_get_group_info, api::MSGID_ImageRepir_List}) {
      Script(im.server, id);
    }
    me->renew = [this](const go_protos::GroupMemberModel&) -> ::utils::Result<go_protos::RespBase> {
      ++renewals;
      return ::utils::Fail(kErrNoRenewalSender);
    };
    secrets = std::make_unique<GroupSecrets>(me);
    deps.node = me;
    deps.secrets = secrets.get();
    deps.repeats = &repeats;
    RegisterPushHandlers(deps);
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return ReceiptTasksRunning() == 0; }, 5s));
    api::SetWaits({});
    ::zelbim::clustermgr::SetGodNodeWait(::zelbim::clustermgr::kGodNodeWait);
    while (base::CH().TryPop()) {
    }
  }
  void Script(rive2duraz::testing::Peer& node, uint64_t id) { ids.Bind(im, node, id, kReply); }
  void Answer(uint64_t id, std::optional<std::string> a) { ids.Answer(id, std::move(a)); }
  std::vector<std::string> Got(uint64_t id) { return ids.Got(id); }
  std::string LastData(uint64_t id) { return ids.LastData(id); }
  std::optional<utils::CHMsg> Next() {
    std::optional<utils::CHMsg> item;
    (void)Eventually([&] { return (item = base::CH().TryPop()).has_value(); }, 5s);
    return item;
  }
  // The one result of a receipt or fetch task.
  utils::P2PMessage OneResult() {
    auto item = Next();
    EXPECT_TRUE(item);
    if (!item) return {};
    EXPECT_EQ(item->Type, 1);
    EXPECT_EQ(item->MsgType, 0);
    EXPECT_TRUE(Eventually([] { return ReceiptTasksRunning() == 0; }, 5s));
    EXPECT_FALSE(base::CH().TryPop());
    return utils::ParseP2PMessage(item->Msg).value();
  }
  ::utils::Status Run(uint64_t cmd, const std::string& body) {
    auto h = base::FindRevMsgHandler(cmd);
    EXPECT_TRUE(h) << cmd;
    if (!h) return {};
    return (*h)(Bytes(body));
  }
  // A published profile of node, signed with its own key.
  static zelbim::bean::UserMessage Profile(const FakeNode& node) {
    zelbim::bean::UserMessage p;
    p.To = node.OwnAddress();
    p.EDPuk = node.edPublic;
    p.CurPuk = node.DhPublic();
    p.Version = 1;
    p.Content = "profile bytes";
    p.Sign = crypt::Sign(node.edPrivate, p.SignProto());
    return p;
  }
  // A signed single message from peer to the node, sealed to the node.
  go_protos::UserMessage Sealed(const FakeNode& peer, std::string plain, uint64_t version) {
    go_protos::UserMessage m;
    m.From = peer.OwnAddress();
    m.To = me->OwnAddress();
    m.EDPuk = peer.edPublic;
    m.Version = version;
    m.MsgType = 5;
    m.ClientTime = 1;
    m.Content = HexEncode(*crypt::encryptCBC(plain, crypt::KeyExchange(peer.dhPrivate, me->DhPublic())));
    EXPECT_TRUE(go_protos::SignUserMessage(m, peer.edPrivate));
    return m;
  }

  ::utils::testutil::TempDir dir{"sdkpush"};
  std::shared_ptr<FakeNode> me = Node('\x41');
  std::unique_ptr<GroupSecrets> secrets;
  FakeClock clock;
  ::utils::ExpireCache repeats{10s, 100000, &clock};
  PushDeps deps;
  std::atomic<int> renewals{0};
  zelbim::testing::ScriptedIds ids{Resp(0)};  // before the area: its handlers use it
  zelbim::testing::ImArea im;                               // last: its handlers go first
};

TEST_F(Push, RecordCommands) {
  struct Case {
    uint64_t cmd;
    std::string body;
    int64_t type;
    std::optional<std::string> envCmd;  // the record's message is a Base64 envelope
    bool envBody;
  } cases[] = {
      {4, "abc", 50, std::nullopt, false},  {9, "relayed", 96, std::nullopt, false},
      {82, "1.2.3", 82, std::nullopt, false}, {90, "", 90, "90", false},
      {90, "machines", 90, "90", true},     {91, "closed one", 91, "91", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ASSERT_TRUE(Run(c.cmd, c.body)) << c.cmd;
    auto item = base::CH().TryPop();
    ASSERT_TRUE(item) << c.cmd;
    EXPECT_EQ(item->Type, 1);
    EXPECT_EQ(item->MsgType, c.type);
    auto rec = utils::ParseP2PMessage(item->Msg).value();
    EXPECT_EQ(rec.Type, c.type);
    EXPECT_EQ(rec.From, me->OwnB58());
    EXPECT_EQ(rec.To, me->OwnB58());
    EXPECT_EQ(rec.EDPuk, HexEncode(me->edPublic));
    EXPECT_EQ(rec.CurPuk, HexEncode(me->DhPublic()));
    EXPECT_TRUE(rec.Protobuf);
    EXPECT_EQ(rec.Reach, "");
    if (!c.envCmd) {
      EXPECT_EQ(rec.Message, c.body);
    } else {
      auto env = go_protos::ParseGroupBufMsgText(rec.Message);
      ASSERT_TRUE(env) << c.cmd;
      EXPECT_EQ(env->Cmd, *c.envCmd);
      EXPECT_EQ(env->Body.has_value(), c.envBody) << c.cmd;
      if (c.envBody) EXPECT_EQ(env->GetBody(), c.body);
    }
    EXPECT_FALSE(base::CH().TryPop());
    EXPECT_EQ(log.Count("relayed"), 0);  // command 9's data stays out of the log
  }
}

TEST_F(Push, MessageDataRepeatsWithinTenSeconds) {
  go_protos::MessageData bundle;
  bundle.Addr = "12";
  const std::string body = bundle.Marshal();
  LogCapture log;
  ASSERT_TRUE(Run(8, body));
  ASSERT_TRUE(Run(8, body));
  auto item = base::CH().TryPop();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Type, 3);
  EXPECT_EQ(item->MsgType, 80);
  EXPECT_FALSE(base::CH().TryPop());  // opened once
  EXPECT_EQ(log.Count("通用消息推送AddMsgToLocalDb--重复发送--" + PushRepeatKey(Bytes(body))), 1);
  clock.Advance(11s);
  ASSERT_TRUE(Run(8, body));
  EXPECT_TRUE(base::CH().TryPop());

  const std::string bad("\x0a\xff", 2);
  EXPECT_FALSE(Run(8, bad));
  EXPECT_EQ(log.Count("messageData Unmarshal err:"), 1);
  EXPECT_TRUE(Run(8, bad));  // the repeat line instead of the decoding error
  EXPECT_EQ(log.Count("messageData Unmarshal err:"), 1);
  EXPECT_EQ(log.Count("通用消息推送AddMsgToLocalDb--重复发送--" + PushRepeatKey(Bytes(bad))), 1);
  EXPECT_EQ(renewals, 0);  // no group system messages, no renewal request
}

TEST_F(Push, GroupSystemMessagesRenewTheirSecret) {
  ASSERT_TRUE(secrets->SaveAppVerGS("GroupR", 2, std::string(32, '2'), true));
  go_protos::MessageData bundle;
  auto& sys = bundle.GroupSysMsg.emplace_back();
  sys.GroupId = "GroupR";
  sys.GsVer = 2;
  sys.GsModel.Emplace().Ver = 2;
  bundle.GroupSysMsg.emplace_back().GroupId = "NoModel";
  ASSERT_TRUE(Run(8, bundle.Marshal()));
  EXPECT_EQ(renewals, 1);
  EXPECT_TRUE(base::CH().TryPop());
}

TEST_F(Push, SingleMessagesOpenUnderThePeersPublishedKey) {
  auto peer = Node('\x51');
  auto silent = Node('\x61');
  go_protos::MessageData bundle;
  bundle.Addr = "12";
  bundle.UserMessageListV2.push_back(Sealed(*peer, "first secret words", 5).Marshal());
  bundle.UserMessageListV2.push_back(Sealed(*peer, "second secret words", 3).Marshal());
  bundle.UserMessageListV2.push_back(Sealed(*silent, "never seen", 7).Marshal());
  go_protos::UserMessageRecv given;
  given.FriendVer = 4;  // receipts are regenerated only into a non-empty record
  bundle.RecvData.Emplace().Data = given.Marshal();
  // The peer's profile; the silent peer's profile request is not answered.
  std::atomic<int> profiles{0};
  ids.On(api::MSGID_imnew_get_userinfo, [&](const Message& m) -> std::optional<std::string> {
    ++profiles;
    if (m.Body->GetContent() == silent->OwnAddress()) return std::nullopt;
    return Profile(*peer).Proto().value();
  });

  LogCapture log;
  ASSERT_TRUE(Run(8, bundle.Marshal()));
  auto item = base::CH().TryPop();
  ASSERT_TRUE(item);
  go_protos::MessageData out;
  ASSERT_TRUE(out.Unmarshal(protort::FromBase64(utils::ParseP2PMessage(item->Msg).value().Message).value()));
  ASSERT_EQ(out.UserMessageList.size(), 2u);
  EXPECT_EQ(out.UserMessageList[0].GetContent(), "first secret words");
  EXPECT_EQ(out.UserMessageList[1].GetContent(), "second secret words");
  EXPECT_EQ(out.UserMessageList[0].GetFrom(), peer->OwnB58());
  EXPECT_EQ(out.UserMessageList[0].GetTo(), me->OwnB58());
  EXPECT_EQ(profiles, 2);  // once for the peer, once for the silent one
  go_protos::UserMessageRecv recv;
  ASSERT_TRUE(recv.Unmarshal(out.GetRecvData().GetData()));
  ASSERT_EQ(recv.UserMessageList.size(), 2u);  // the silent peer's message is pushed again later
  EXPECT_EQ(recv.UserMessageList[0].GetFrom(), peer->OwnAddress());
  EXPECT_EQ(recv.UserMessageList[0].GetTo(), me->OwnAddress());
  EXPECT_EQ(recv.UserMessageList[0].Version, 5);
  ASSERT_EQ(recv.ToChatMsgStateList.size(), 2u);
  EXPECT_EQ(recv.ToChatMsgStateList[0].Min, 3);
  EXPECT_EQ(recv.ToChatMsgStateList[0].Max, 5);
  EXPECT_EQ(log.Count("secret words"), 0);

  // The key is cached: the next message from the peer asks for no profile.
  go_protos::MessageData again;
  again.Addr = "12";
  again.UserMessageListV2.push_back(Sealed(*peer, "third", 8).Marshal());
  ASSERT_TRUE(Run(8, again.Marshal()));
  EXPECT_TRUE(base::CH().TryPop());
  EXPECT_EQ(profiles, 2);
}

TEST_F(Push, SecondLoadPageMarksReadAndAsksForTheUsersData) {
  base::MsgLog().ClearIsAllRead();
  go_protos::MessageData bundle;
  bundle.Addr = "2";
  ASSERT_TRUE(Run(8, bundle.Marshal()));
  EXPECT_FALSE(base::CH().TryPop());
  EXPECT_TRUE(base::MsgLog().IsAllRead());
  auto stored = utils::LocalDb()->HGet(config::MsgListContentKey, "2");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(utils::ParseCHMsg(**stored).value().MsgType, 80);
  ASSERT_TRUE(Eventually([&] { return Got(api::MSGID_LoadUserData).size() == 1; }, 5s));
  go_protos::LoadDataRequest req;
  ASSERT_TRUE(req.Unmarshal(LastData(api::MSGID_LoadUserData)));
  EXPECT_EQ(req.Cmd, 1);
  EXPECT_EQ(req.GetFrom(), me->OwnAddress());
  EXPECT_EQ(req.MachineId, "machine-push");
  EXPECT_EQ(req.GetParam().TypeParam, 3);
}

// Pending changes: cmd 1, 2, 1 with item versions 10, 20, 30.
std::vector<go_protos::ToBeUploadData> Pending(const FakeNode& from) {
  std::vector<go_protos::ToBeUploadData> list;
  for (int i = 0; i < 3; ++i) {
    go_protos::NewAddressData item;
    item.InnerKey = "k" + std::to_string(i);
    item.Version = 10 * (i + 1);
    auto& c = list.emplace_back();
    c.Cmd = i == 1 ? 2 : 1;
    c.Body = item.Marshal();
    c.From = from.OwnB58();
    c.To = from.OwnB58();
  }
  return list;
}

void ExpectSignedUploads(const go_protos::ToBeUploadDataList& up, const FakeNode& signer, std::string_view machine) {
  ASSERT_EQ(up.List.size(), 2u);
  EXPECT_EQ(up.GetAddr(), signer.OwnB58());
  EXPECT_EQ(up.MachineId, machine);
  EXPECT_EQ(up.LocalVersion, 31);
  const int64_t want[] = {11, 31};
  for (int i = 0; i < 2; ++i) {
    go_protos::NewUserMessageBase env;
    ASSERT_TRUE(env.Unmarshal(up.List[i].GetBody()));
    EXPECT_TRUE(crypt::Verify(signer.edPublic, env.GetBody(), env.GetSign()));
    EXPECT_EQ(env.GetEDPuk(), signer.edPublic);
    EXPECT_EQ(env.GetCurPuk(), signer.DhPublic());
    EXPECT_EQ(env.GetFrom(), signer.OwnAddress());
    EXPECT_EQ(env.Version, want[i]);
    go_protos::NewAddressData item;
    ASSERT_TRUE(item.Unmarshal(env.GetBody()));
    EXPECT_EQ(item.Version, want[i]);
  }
}

TEST_F(Push, ReceiptsOfTheNodesOwnIdentity) {
  // The envelope limit.
  LogCapture log;
  EXPECT_FALSE(messageDataRecv(std::string(0x500000, 'A'), me));
  EXPECT_EQ(log.Count("messageDataRecv content too big 5242880"), 1);
  (void)messageDataRecv(std::string(0x500000 - 1, 'A'), me);
  EXPECT_EQ(log.Count("messageDataRecv content too big"), 1);
  EXPECT_TRUE(Eventually([] { return ReceiptTasksRunning() == 0; }, 5s));
  while (base::CH().TryPop()) {
  }

  // Direct-chat receipts with the pending changes signed in.
  go_protos::MessageDataRecv body;
  body.Cmd = 2;
  body.Data = go_protos::UserMessageRecv{}.Marshal();
  body.ToBeUploadDataList = Pending(*me);
  std::string content = Envelope(body.Marshal());
  ASSERT_TRUE(messageDataRecv(content, me));
  auto rec = OneResult();
  EXPECT_EQ(rec.Type, 81);
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.From, me->OwnB58());
  EXPECT_EQ(rec.To, me->OwnB58());
  EXPECT_EQ(rec.Message, content);
  EXPECT_FALSE(rec.Protobuf);
  go_protos::UserMessageRecv sent;
  ASSERT_TRUE(sent.Unmarshal(LastData(api::MSGID_imnew_set_msg_receipt_new)));
  EXPECT_EQ(sent.MachineID, "machine-push");
  EXPECT_EQ(sent.GetFrom(), me->OwnAddress());
  ASSERT_TRUE(sent.ToBeUploadDataList);
  ExpectSignedUploads(*sent.ToBeUploadDataList, *me, "machine-push");

  // cmd 3: no receipt request, the notices still acknowledged.
  go_protos::MessageDataRecv notices;
  notices.Cmd = 3;
  notices.Notice = {"n1", "n2"};
  const size_t receipts = Got(api::MSGID_imnew_set_msg_receipt_new).size();
  ASSERT_TRUE(messageDataRecv(Envelope(notices.Marshal()), me));
  EXPECT_EQ(OneResult().Reach, "true");
  EXPECT_EQ(Got(api::MSGID_imnew_set_msg_receipt_new).size(), receipts);
  EXPECT_TRUE(Got(gapi::MSGID_IMNEW_send_group_msg_recv_v3).empty());
  ASSERT_EQ(Got(api::MSGID_imnew_msg_p2p_notice_recv).size(), 1u);
  go_protos::P2PMessageNoticeRecv ack;
  ASSERT_TRUE(ack.Unmarshal(Got(api::MSGID_imnew_msg_p2p_notice_recv).back()));
  EXPECT_EQ(ack.Addr, me->OwnB58());
  EXPECT_EQ(ack.MachineId, "machine-push");
  EXPECT_EQ(ack.Keys, (std::vector<std::string>{"n1", "n2"}));
  Answer(api::MSGID_imnew_msg_p2p_notice_recv, Resp(403, "not yours"));
  ASSERT_TRUE(messageDataRecv(Envelope(notices.Marshal()), me));
  rec = OneResult();
  EXPECT_EQ(rec.Reach, "false");
  EXPECT_EQ(rec.Message, "not yours");

  // Group receipts: refused or undelivered read "false"; undecodable too.
  go_protos::GroupMessageRecv g;
  g.GroupId = b58::Encode(std::string(32, '\x33'));
  g.MessageVersion = {4, 5};
  go_protos::MessageDataRecv group;
  group.Cmd = 1;
  group.Data = g.Marshal();
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    const char* reach;
  } cases[] = {{"code 0", Resp(0), "true"}, {"refused", Resp(7, "no"), "false"}, {"silent", std::nullopt, "false"}};
  for (const auto& c : cases) {
    Answer(gapi::MSGID_IMNEW_send_group_msg_recv_v3, c.answer);
    ASSERT_TRUE(messageDataRecv(Envelope(group.Marshal()), me));
    EXPECT_EQ(OneResult().Reach, std::string(c.reach)) << c.name;
  }
  go_protos::GroupMessageRecv g2;
  ASSERT_TRUE(g2.Unmarshal(LastData(gapi::MSGID_IMNEW_send_group_msg_recv_v3)));
  EXPECT_EQ(g2.MessageVersion, (std::vector<int64_t>{4, 5}));
  group.Data = std::string("\xff", 1);
  ASSERT_TRUE(messageDataRecv(Envelope(group.Marshal()), me));
  EXPECT_EQ(OneResult().Reach, "false");

  EXPECT_FALSE(messageDataRecv(Envelope("\xff\xff"), me));  // body not a receipt record
}

TEST_F(Push, ReceiptsUnderCallerKeys) {
  auto sender = Node('\x71');
  go_proto::P2PFriendInfo from, to;
  from.CId = sender->OwnB58();
  from.CPubKey = HexEncode(sender->edPublic);
  from.CPubCurve = HexEncode(sender->DhPublic());
  to.CId = "receiver-id";
  go_protos::MessageDataRecv body;
  body.Cmd = 2;
  body.Data = go_protos::UserMessageRecv{}.Marshal();
  body.ToBeUploadDataList = Pending(*sender);
  const std::string content = Envelope(body.Marshal());

  LogCapture log;
  EXPECT_FALSE(messageDataRecvWithApi2(content, from, to, "zz"));
  EXPECT_EQ(log.Count("decode priKey: "), 1);
  EXPECT_FALSE(messageDataRecvWithApi2(content, from, to, HexEncode(sender->edPrivate.substr(0, 32))));
  auto badKey = from;
  badKey.CPubKey = "xyz";
  EXPECT_FALSE(messageDataRecvWithApi2(content, badKey, to, HexEncode(sender->edPrivate)));
  EXPECT_EQ(log.Count("decode edpuk:"), 1);
  EXPECT_EQ(log.Count(HexEncode(sender->edPrivate)), 0);

  ASSERT_TRUE(messageDataRecvWithApi2(content, from, to, HexEncode(sender->edPrivate)));
  auto rec = OneResult();
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.From, from.CId);
  EXPECT_EQ(rec.To, "receiver-id");
  go_protos::UserMessageRecv sent;
  ASSERT_TRUE(sent.Unmarshal(LastData(api::MSGID_imnew_set_msg_receipt_new)));
  const std::string machine = from.CId + "-test-api";
  EXPECT_EQ(sent.MachineID, machine);
  EXPECT_EQ(sent.GetFrom(), sender->OwnAddress());
  ASSERT_TRUE(sent.ToBeUploadDataList);
  ExpectSignedUploads(*sent.ToBeUploadDataList, *sender, machine);
  EXPECT_TRUE(Got(api::MSGID_imnew_msg_p2p_notice_recv).empty());  // the node's own identity only
}

TEST_F(Push, GroupInformationWithImageRepair) {
  const std::string group(32, '\x44');
  zelbim::bean::GroupInfo served;
  served.GroupId = group;
  served.Sender = me->OwnAddress();
  served.Owner = me->OwnAddress();
  served.Img = "http://old.example/img";
  served.Version = 6;
  served.CreateTime = 1700000000;
  Answer(gapi::MSGID_imnew_get_group_info, served.Proto().value());
  go_protos::ImageRepair repaired;
  repaired.FileHash = "QmRepaired";
  Answer(api::MSGID_ImageRepir_List, Resp(0, "", repaired.Marshal()));

  go_protos::GroupInfo ask;
  ask.GroupId = b58::Encode(group);
  ask.Sender = me->OwnB58();
  const std::string content = Envelope(ask.Marshal(), "gi-1", "5");
  auto fetch = [&](std::string_view img) {
    EXPECT_TRUE(getGroupInfo(content, me));
    auto rec = OneResult();
    EXPECT_EQ(rec.Type, 10);
    EXPECT_EQ(rec.Reach, "true");
    EXPECT_EQ(rec.Id, 6);
    EXPECT_EQ(rec.Time, 1700000000);
    EXPECT_TRUE(rec.Protobuf);
    auto env = go_protos::ParseGroupBufMsgText(rec.Message).value();
    EXPECT_EQ(env.Hash, "gi-1");
    auto info = zelbim::bean::ParseGroupInfo(env.GetBody()).value();
    EXPECT_EQ(info.Img, img);
    EXPECT_EQ(info.GroupId, b58::Encode(group));
    EXPECT_EQ(info.Owner, me->OwnB58());
  };
  fetch("QmRepaired");
  go_protos::ImageRepairList repair;
  ASSERT_TRUE(repair.Unmarshal(Got(api::MSGID_ImageRepir_List).back()));
  EXPECT_EQ(repair.NodeId, b58::Encode(group));
  go_protos::GroupInfo request;
  ASSERT_TRUE(request.Unmarshal(Got(gapi::MSGID_imnew_get_group_info).back()));
  EXPECT_EQ(request.GetGroupId(), group);
  EXPECT_EQ(request.GetSender(), me->OwnAddress());
  Answer(api::MSGID_ImageRepir_List, Resp(0));
  fetch("http://old.example/img");

  Answer(gapi::MSGID_imnew_get_group_info, std::string());
  EXPECT_TRUE(getGroupInfo(content, me));
  EXPECT_EQ(OneResult().Reach, "");
  Answer(gapi::MSGID_imnew_get_group_info, std::nullopt);
  EXPECT_TRUE(getGroupInfo(content, me));
  EXPECT_EQ(OneResult().Reach, "false");

  const size_t asked = Got(gapi::MSGID_imnew_get_group_info).size();
  ask.GroupId = "0OIl";  // not Base58
  LogCapture log;
  EXPECT_FALSE(getGroupInfo(Envelope(ask.Marshal()), me));
  EXPECT_EQ(log.Count("invalied gid: 0OIl"), 1);
  EXPECT_FALSE(getGroupInfo("", me));
  EXPECT_EQ(Got(gapi::MSGID_imnew_get_group_info).size(), asked);
}

TEST_F(Push, FacadeChecksAndHandsOver) {
  LogCapture log;
  EXPECT_FALSE(CreateGroup2WithApi2("n", "p", "c", "k", ""));
  EXPECT_FALSE(ChangeGroupMemberWithApiV2("n", "p", "c", "k", ""));
  EXPECT_FALSE(GroupDissolveWithApi2("n", "p", "c", "k", ""));
  EXPECT_FALSE(JoinGroupApplyWithApi2("n", "p", "c", "k", ""));
  EXPECT_FALSE(UpdateGroup2WithApi("", me));
  EXPECT_FALSE(GetGroupInfoWithApi("", me));
  EXPECT_FALSE(SendGroupMsg4WithApi("n", "p", "c", "k", "content", "", 1));
  EXPECT_EQ(GetGroupInfo("", me), "{\"code\":500,\"data\":\"fail\"}");
  EXPECT_EQ(MessageDataRecv(std::string(0x500000, 'A'), me), "{\"code\":500,\"data\":\"fail\"}");
  for (const char* line : {"CreateGroup2", "ChangeGroupMember", "GroupDissolve", "JoinGroupApply", "UpdateGroup2",
                           "SendGroupMsg2", "messageDataRecv"}) {
    EXPECT_GE(log.Count(line), 1) << line;
  }
  EXPECT_EQ(log.Count("GetGroupInfo"), 2);
  EXPECT_FALSE(base::CH().TryPop());

  // The group send: message type 62, the caller's machine id.
  auto caller = Node('\x29');
  Answer(gapi::MSGID_IMNEW_send_group_msg_v3, Resp(200, "", std::string(8, '\0')));
  const std::string groupText = b58::Encode(std::string(32, '\x55'));
  EXPECT_TRUE(SendGroupMsg4WithApi(caller->OwnB58(), HexEncode(caller->edPublic), HexEncode(caller->DhPublic()),
                                   HexEncode(caller->edPrivate), Envelope("hello group", "gs-1", "50"), groupText,
                                   7));
  auto msg = zelbim::bean::ParseUserMessage(LastData(gapi::MSGID_IMNEW_send_group_msg_v3)).value();
  EXPECT_EQ(msg.MachineId, caller->OwnB58() + "-test-api");
  auto item = Next();
  ASSERT_TRUE(item);
  EXPECT_EQ(utils::ParseP2PMessage(item->Msg).value().Type, 62);  // the result's type

  EXPECT_EQ(MessageDataRecv(Envelope(go_protos::MessageDataRecv{}.Marshal()), me), "{\"code\":200,\"data\":\"ok\"}");
  EXPECT_EQ(OneResult().Reach, "true");
}

TEST_F(Push, FacadeLogLines) {
  const std::string bad = "%%%";  // not Base64: every lower operation refuses it
  go_protos::UserInfoMsg info;
  go_proto::P2PFriendInfo friendInfo;
  struct Case {
    const char* line;
    std::function<bool()> call;
  } cases[] = {
      {"UpdateUserInfo version=3", [&] { return UpdateUserInfoWithApi(3, bad, me); }},
      {"UpdateUserInfo version=4", [&] { return UpdateUserInfoWithApi2(4, bad, "n", info, "k"); }},
      {"start getuserinfo addrX", [&] { return GetUserinfoWithApi("addrX", bad); }},
      {"SetAddrData1", [&] { return SetAddrData1WithApi(bad, me); }},
      {"SetChamberData", [&] { return SetNewChamberDataWithApi(bad, me); }},
      {"SetChamberData", [&] { return SetNewChamberDataWithApi2("n", "p", "c", "k", bad); }},
      {"CreateGroup2", [&] { return CreateGroup2WithApi(bad, me); }},
      {"GroupDissolve", [&] { return GroupDissolveWithApi(bad, me); }},
      {"GetGroupInfo", [&] { return GetGroupInfoWithApi(bad, me); }},
      {"JoinGroupApply", [&] { return JoinGroupApplyWithApi(bad, me); }},
      {"GetNodeBindDomain: id idY, version:9", [&] { return GetNodeBindDomainWithApi(bad, "idY", 9, me); }},
      {"messageDataRecv", [&] { return MessageDataRecvWithApi(bad, me); }},
      {"messageDataRecv", [&] { return MessageDataRecvWithApi2(bad, friendInfo, friendInfo, "k"); }},
      {"SetBlockStranger", [&] { return SetBlockStrangerWithApi(bad, me); }},
      {"LoadInitData", [&] {
         LoadInitDataAsyncWithApi(bad, me);
         return false;
       }},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(c.call()) << c.line;
    EXPECT_EQ(log.Count(std::string("] ") + c.line + "\n"), 1) << c.line << "\n" << log.Text();
  }
  LogCapture log;
  EXPECT_EQ(UpdateUserInfo(5, bad, me), "{\"code\":500,\"data\":\"fail\"}");
  EXPECT_EQ(log.Count("UpdateUserInfo version=5"), 1);
  EXPECT_FALSE(base::CH().TryPop());
}

}  // namespace
}  // namespace sdk_push_test
}  // namespace zelbsdk::module::im
