// The SDK's profile, bound-domain, address-book, chamber and stranger
// operations on a loopback area: business requests reach the god node
// (the proxy), direct ones the server node; both answer from scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/envelope_sign.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/testing/im_area.h"
#include "zelbim/testing/scripted_ids.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/address_book.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/module/im/user_profile.h"

namespace zelbsdk::module::im {
namespace sdk_profile_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;
using testing::FakeNode;
namespace b58 = ::keystore::adapter::base58;
namespace api = ::zelbim::chat::api;

constexpr uint64_t kReply = 19998;

using zelbim::testing::Resp;

std::string Envelope(std::string body, std::string hash = "req-9", int backupType = -1) {
  go_protos::GroupBufMsg env;
  if (!body.empty()) env.Body = std::move(body);
  env.Cmd = "70";
  env.Hash = std::move(hash);
  env.Title = "title";
  if (backupType >= 0) {
    auto& ext = env.Ext.Emplace();
    ext.BackupType = backupType;
    ext.FileHash = "Qmhash";
  }
  return go_protos::GroupBufMsgText(env);
}

std::string BodyOf(const std::string& text) { return go_protos::ParseGroupBufMsgText(text).value().GetBody(); }

std::shared_ptr<FakeNode> Node(char seed, char dh) {
  auto n = std::make_shared<FakeNode>();
  n->edPrivate = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed))->private_key;
  n->edPublic = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed))->public_key;
  n->dhPrivate = std::string(32, dh);
  return n;
}

// A published profile of node, signed with signer's key.
zelbim::bean::UserMessage Profile(const FakeNode& node, const FakeNode& signer, uint64_t version) {
  zelbim::bean::UserMessage p;
  p.To = node.OwnAddress();
  p.EDPuk = signer.edPublic;
  p.CurPuk = node.DhPublic();
  p.Version = version;
  p.Content = "profile bytes";
  p.Time = 1234;
  p.Sign = crypt::Sign(signer.edPrivate, p.SignProto());
  return p;
}

class Sdk : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SetWaits({.business = 1s, .direct = 1s, .domain = 1s, .proxy = 1s});
    ::zelbim::clustermgr::SetGodNodeWait(1s);
    while (base::CH().TryPop()) {
    }
    im.Answer(im.god, ::zelbim::clustermgr::MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR, 9997, [this](const Message&) {
      go_protos::NodeAddrRepeated list;
      list.Nodes.emplace_back();
      list.Nodes.back().Nid = im.server.raw;
      return std::optional<std::string>(list.Marshal());
    });
    for (uint64_t id : {api::MSGID_imnew_upload_userinfo, api::MSGID_imnew_save_addr_dataNew,
                        api::MSGID_set_chamber_data, api::MSGID_imnew_set_block_stranger}) {
      Script(im.god, id);
    }
    for (uint64_t id : {api::MSGID_imnew_get_userinfo, api::MSGID_imnew_get_addr_dataNew, api::MSGID_get_bind_domain}) {
      Script(im.server, id);
    }
  }
  void TearDown() override {
    api::SetWaits({});
    ::zelbim::clustermgr::SetGodNodeWait(::zelbim::clustermgr::kGodNodeWait);
    while (base::CH().TryPop()) {
    }
  }
  void Script(rive2duraz::testing::Peer& node, uint64_t id) { ids.Bind(im, node, id, kReply); }
  void Answer(uint64_t id, std::optional<std::string> a) { ids.Answer(id, std::move(a)); }
  std::vector<std::string> Got(uint64_t id) { return ids.Got(id); }
  std::string LastData(uint64_t id) { return ids.LastData(id); }
  utils::P2PMessage NextResult() {
    std::optional<utils::CHMsg> item;
    EXPECT_TRUE(Eventually([&] { return (item = base::CH().TryPop()).has_value(); }, 5s));
    if (!item) return {};
    EXPECT_EQ(item->Type, 1);
    return utils::ParseP2PMessage(item->Msg).value();
  }

  std::shared_ptr<FakeNode> me = Node('\x51', '\x52');
  std::shared_ptr<FakeNode> other = Node('\x61', '\x62');
  zelbim::testing::ScriptedIds ids;  // before the area: its handlers use it
  zelbim::testing::ImArea im;                               // last: its handlers go first
};

TEST_F(Sdk, ProfileUploads) {
  const uint64_t id = api::MSGID_imnew_upload_userinfo;
  Answer(id, Resp(0));
  go_protos::UserInfoMsg info;
  info.PubKey = ::utils::HexEncode(me->DhPublic());
  info.PubCurve = ::utils::HexEncode(me->edPublic);
  const std::string pri = ::utils::HexEncode(me->edPrivate);
  const std::string content = Envelope("user info bytes", "up-1", 3);

  // Caller-given keys, version 0.
  ASSERT_TRUE(updateUserInfoWithApi2(0, content, me->OwnB58(), info, pri));
  auto rec = NextResult();
  auto sent = zelbim::bean::ParseUserMessage(LastData(id)).value();
  EXPECT_EQ(sent.Version, 1u);
  EXPECT_EQ(sent.From, me->OwnAddress());
  EXPECT_EQ(sent.To, me->OwnAddress());
  EXPECT_EQ(sent.EDPuk, me->edPublic);
  EXPECT_EQ(sent.CurPuk, me->DhPublic());
  EXPECT_EQ(sent.Content, "user info bytes");
  EXPECT_FALSE(sent.Ext);
  EXPECT_TRUE(sent.Verify_UserMsg());
  EXPECT_EQ(rec.Id, 1);
  EXPECT_EQ(rec.Type, 1);
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.From, me->OwnB58());
  EXPECT_EQ(rec.To, me->OwnB58());
  EXPECT_EQ(rec.EDPuk, info.PubCurve);
  EXPECT_EQ(rec.CurPuk, info.PubKey);
  EXPECT_EQ(rec.Message, content);
  EXPECT_EQ(rec.Time, static_cast<int64_t>(sent.Time));

  // Own identity: From empty, Ext with the backup type only.
  ASSERT_TRUE(updateUserInfo(6, content, *me));
  rec = NextResult();
  sent = zelbim::bean::ParseUserMessage(LastData(id)).value();
  EXPECT_TRUE(sent.From.empty());
  EXPECT_EQ(sent.To, me->OwnAddress());
  EXPECT_EQ(sent.Version, 7u);
  ASSERT_TRUE(sent.Ext);
  EXPECT_EQ(sent.Ext->BackupType, 3);
  EXPECT_TRUE(sent.Ext->FileHash.empty());
  EXPECT_EQ(rec.From, me->OwnB58());
  EXPECT_EQ(rec.To, me->OwnB58());

  // Held identity: From = To, no Ext.
  ASSERT_TRUE(updateUserInfoWithApi(2, content, *me));
  rec = NextResult();
  sent = zelbim::bean::ParseUserMessage(LastData(id)).value();
  EXPECT_EQ(sent.From, me->OwnAddress());
  EXPECT_FALSE(sent.Ext);
  EXPECT_EQ(rec.Id, 3);

  // A service refusal.
  Answer(id, Resp(500, "no"));
  ASSERT_TRUE(updateUserInfoWithApi2(0, content, me->OwnB58(), info, pri));
  EXPECT_EQ(NextResult().Reach, "false");

  // Refused inputs: bad hex is silent; an empty envelope is logged.
  const size_t before = Got(id).size();
  {
    LogCapture log;
    go_protos::UserInfoMsg bad = info;
    bad.PubKey = "zz";
    EXPECT_FALSE(updateUserInfoWithApi2(0, content, me->OwnB58(), bad, pri));
    EXPECT_FALSE(updateUserInfoWithApi2(0, content, me->OwnB58(), info, pri.substr(0, 64)));
    EXPECT_EQ(log.Count("user_profile.cpp"), 0);
  }
  {
    LogCapture log;
    EXPECT_FALSE(updateUserInfoWithApi2(0, "", me->OwnB58(), info, pri));
    EXPECT_EQ(log.Count("UpdateUserInfo params error: 0, "), 1);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Got(id).size(), before);
  EXPECT_FALSE(base::CH().TryPop());
}

TEST_F(Sdk, ProfileFetchAndPeerKey) {
  const uint64_t id = api::MSGID_imnew_get_userinfo;
  const std::string content = Envelope("ask", "get-1");
  auto wrongSigner = Profile(*other, *me, 9);  // other's profile signed by me
  auto wrongAddress = Profile(*me, *me, 9);
  wrongAddress.To = other->OwnAddress();  // my key, well signed, for other's address
  wrongAddress.Sign.clear();
  wrongAddress.Sign = crypt::Sign(me->edPrivate, wrongAddress.SignProto());
  auto unsigned_ = Profile(*other, *other, 9);
  unsigned_.Sign.clear();
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    const char* reach;
    bool key;
  };
  const Case cases[] = {
      {"good", Profile(*other, *other, 17).Proto().value(), "true", true},
      {"no profile", std::string(), "", false},
      {"silence", std::nullopt, "false", false},
      {"unsigned", unsigned_.Proto().value(), "false", false},
      {"other signer", wrongSigner.Proto().value(), "false", false},
      {"other address", wrongAddress.Proto().value(), "false", false},
  };
  api::SetWaits({.business = 300ms, .direct = 300ms, .domain = 300ms, .proxy = 300ms});
  for (const auto& c : cases) {
    Answer(id, c.answer);
    LogCapture log;
    ASSERT_TRUE(getUserinfoWithApi(other->OwnB58(), content)) << c.name;
    auto rec = NextResult();
    EXPECT_EQ(rec.Reach, c.reach) << c.name;
    EXPECT_EQ(rec.Type, 2);
    EXPECT_EQ(rec.To, other->OwnB58());
    if (c.key) {
      EXPECT_EQ(rec.Id, 17);
      EXPECT_EQ(rec.Time, 1234);
      EXPECT_EQ(BodyOf(rec.Message), "profile bytes");
      EXPECT_EQ(rec.CurPuk, ::utils::HexEncode(other->DhPublic()));
    } else {
      EXPECT_EQ(rec.Message, content) << c.name;
    }
    EXPECT_EQ(log.Count(content), 0);
    EXPECT_EQ(log.Count("profile bytes"), 0);
    const std::string key = getUserPukWithApi(other->OwnAddress(), *me);
    EXPECT_EQ(key, c.key ? crypt::KeyExchange(me->dhPrivate, other->DhPublic()) : "") << c.name;
  }
  LogCapture log;
  EXPECT_FALSE(getUserinfoWithApi("0OIl", content));
  EXPECT_EQ(log.Count("invalied id: 0OIl"), 1);
  EXPECT_FALSE(getUserinfoWithApi("", content));
}

TEST_F(Sdk, BoundDomains) {
  const uint64_t id = api::MSGID_get_bind_domain;
  const std::string content = Envelope("domains?", "dom-1");
  struct Case {
    const char* name;
    std::string answer;
    const char* reach;
    std::string body;
  };
  const Case cases[] = {
      {"no body", Resp(0), "true", "domains?"},
      {"body", Resp(200, "", std::string("bound list")), "true", "bound list"},
      {"refusal", Resp(500, "bad"), "false", "domains?"},
  };
  for (const auto& c : cases) {
    Answer(id, c.answer);
    ASSERT_TRUE(getNodeBindDomainWithApi(content, other->OwnB58(), 4, *me)) << c.name;
    auto rec = NextResult();
    EXPECT_EQ(rec.Reach, c.reach) << c.name;
    EXPECT_EQ(rec.Type, 74);
    EXPECT_EQ(rec.From, me->OwnB58());
    EXPECT_EQ(BodyOf(rec.Message), c.body) << c.name;
    go_protos::BindDomainReq req;
    ASSERT_TRUE(req.Unmarshal(Got(id).back()));
    EXPECT_EQ(req.NodeId, other->OwnB58());
    EXPECT_EQ(req.Version, 4);
  }
}

go_protos::NewAddressData Item(std::string key, int64_t version, std::string content = "c") {
  go_protos::NewAddressData d;
  d.InnerKey = std::move(key);
  d.Version = version;
  d.Content = std::move(content);
  return d;
}

TEST_F(Sdk, AddressBookSave) {
  const uint64_t id = api::MSGID_imnew_save_addr_dataNew;
  Answer(id, Resp(0));
  go_protos::NewAddressDataList list;
  list.OpType = 1;
  list.Type = "7";
  list.LocalVersion = 4;
  list.PushType = 33;
  for (auto k : {"a", "b", "c"}) list.List.push_back(Item(k, 2));
  const std::string content = Envelope(list.Marshal(), "save-1");
  LogCapture log;
  ASSERT_TRUE(DoNewAddrDataWithApi(content, me));
  auto rec = NextResult();
  EXPECT_EQ(rec.Type, 48);
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Message, content);
  EXPECT_EQ(rec.From, me->OwnB58());

  go_protos::NewUserMessageBase outer;
  ASSERT_TRUE(outer.Unmarshal(LastData(id)));
  EXPECT_TRUE(go_protos::VerifySign(outer));
  EXPECT_EQ(outer.Version, 5);
  EXPECT_EQ(outer.GetTo(), me->OwnAddress());
  go_protos::NewUserMessageListBase listing;
  ASSERT_TRUE(go_protos::GetBodyStruct(outer, listing));
  EXPECT_EQ(listing.LocalVersion, 5);
  ASSERT_EQ(listing.List.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listing.List[i].Version, 5);
    EXPECT_TRUE(go_protos::VerifySign(listing.List[i]));
    go_protos::NewAddressData item;
    ASSERT_TRUE(go_protos::GetBodyStruct(listing.List[i], item));
    EXPECT_EQ(item.Version, 5 + static_cast<int64_t>(i));
    EXPECT_EQ(item.OldVersion, 2);
    EXPECT_EQ(item.Type, "7");
    EXPECT_EQ(item.OpType, 1);
  }
  auto m = zelbim::bean::ParseUserMessage(listing.GetRawContent()).value();
  EXPECT_EQ(m.Cmd, "LoginInfoAddrData");
  EXPECT_EQ(m.MsgType, 33);
  EXPECT_TRUE(m.Verify_UserMsg());
  // The content opens under the self key to the envelope with the updated list.
  auto plain = crypt::decryptCBC(::utils::HexDecode(m.Content).value(),
                                 crypt::KeyExchange(me->dhPrivate, me->DhPublic()));
  ASSERT_TRUE(plain);
  go_protos::NewAddressDataList updated;
  ASSERT_TRUE(updated.Unmarshal(BodyOf(*plain)));
  EXPECT_EQ(updated.LocalVersion, 5);
  EXPECT_EQ(updated.List.at(2).Version, 7);
  EXPECT_EQ(log.Count(content), 0);

  // A refusal brings its body back.
  Answer(id, Resp(500, "full", std::string("why")));
  ASSERT_TRUE(DoNewAddrDataWithApi(content, me));
  rec = NextResult();
  EXPECT_EQ(rec.Reach, "false");
  EXPECT_EQ(BodyOf(rec.Message), "why");
}

TEST_F(Sdk, AddressBookFetch) {
  const uint64_t id = api::MSGID_imnew_get_addr_dataNew;
  auto signedBase = [&](const FakeNode& n, int64_t version, const go_protos::NewAddressData& item) {
    go_protos::NewUserMessageBase b;
    b.From = n.OwnAddress();
    b.To = other->OwnAddress();
    b.EDPuk = n.edPublic;
    b.Version = version;
    EXPECT_TRUE(go_protos::SetProtoBody(b, &item));
    EXPECT_TRUE(go_protos::SignBody(b, n.edPrivate));
    return b;
  };
  go_protos::NewUserMessageListBase answer;
  answer.List.push_back(signedBase(*me, 12, Item("x", 12)));
  answer.List.push_back(signedBase(*me, 17, Item("y", 17)));
  auto unsignedBase = signedBase(*me, 30, Item("u", 30));
  unsignedBase.Sign.reset();
  answer.List.push_back(unsignedBase);
  auto badSign = signedBase(*me, 40, Item("s", 40));
  badSign.Sign = std::string(64, '\x01');
  answer.List.push_back(badSign);
  auto foreign = signedBase(*other, 50, Item("f", 50));  // signed, but From is not its key's
  foreign.From = me->OwnAddress();
  answer.List.push_back(foreign);
  Answer(id, answer.Marshal());

  go_protos::NewAddressDataList list;
  list.OpType = 3;
  list.Type = "2";
  const std::string content3 = Envelope(list.Marshal(), "fetch-3");
  ASSERT_TRUE(DoNewAddrDataWithApi(content3, me));
  auto rec = NextResult();
  EXPECT_EQ(rec.Type, 49);
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Id, 17);
  EXPECT_EQ(BodyOf(rec.Message), "17");

  list.OpType = 0;
  const std::string content0 = Envelope(list.Marshal(), "fetch-0");
  ASSERT_TRUE(DoNewAddrDataWithApi(content0, me));
  rec = NextResult();
  ::utils::JsonWriter w;
  w.BeginArray();
  Item("x", 12).WriteJson(w);
  Item("y", 17).WriteJson(w);
  w.EndArray();
  EXPECT_EQ(BodyOf(rec.Message), w.Take());
  EXPECT_EQ(BodyOf(rec.Message), R"([{"inner_key":"x","content":"Yw==","version":12},)"
                                 R"({"inner_key":"y","content":"Yw==","version":17}])");

  Answer(id, std::string());
  ASSERT_TRUE(DoNewAddrDataWithApi(content0, me));
  EXPECT_EQ(BodyOf(NextResult().Message), "null");

  Answer(id, std::nullopt);  // silence: a service error
  api::SetWaits({.business = 300ms, .direct = 300ms, .domain = 300ms, .proxy = 300ms});
  ASSERT_TRUE(DoNewAddrDataWithApi(content0, me));
  rec = NextResult();
  EXPECT_EQ(rec.Reach, "false");
  EXPECT_EQ(rec.Message, content0);
}

TEST_F(Sdk, ChambersAndStrangers) {
  const uint64_t id = api::MSGID_set_chamber_data;
  Answer(id, Resp(0));
  go_protos::ChamberDataList chambers;
  chambers.RawContent = "members";
  const std::string content = Envelope(chambers.Marshal(), "ch-1");
  const std::string pri = ::utils::HexEncode(me->edPrivate);
  LogCapture log;
  ASSERT_TRUE(SetChamberDataWithApi2(me->OwnB58(), ::utils::HexEncode(me->edPublic),
                                     ::utils::HexEncode(me->DhPublic()), pri, content));
  auto rec = NextResult();
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Type, 491);
  EXPECT_EQ(rec.Message, content);
  go_protos::NewUserMessageBase b;
  ASSERT_TRUE(b.Unmarshal(LastData(id)));
  EXPECT_EQ(b.GetFrom(), me->OwnAddress());
  go_protos::ChamberDataList sent;
  ASSERT_TRUE(sent.Unmarshal(b.GetBody()));
  auto m = zelbim::bean::ParseUserMessage(sent.GetRawContent()).value();
  EXPECT_EQ(m.Cmd, "ChamberCmdChange");
  EXPECT_EQ(m.Data, protort::Base64(chambers.Marshal()));
  EXPECT_EQ(m.MsgType, 491);
  EXPECT_TRUE(m.Verify_UserMsg());

  // A key that is not nodeID's: the service call is refused, so "false".
  const size_t before = Got(id).size();
  ASSERT_TRUE(SetChamberDataWithApi2(me->OwnB58(), ::utils::HexEncode(other->edPublic),
                                     ::utils::HexEncode(me->DhPublic()), pri, content));
  EXPECT_EQ(NextResult().Reach, "false");
  EXPECT_EQ(Got(id).size(), before);
  EXPECT_EQ(log.Count("SetChamberDataApi err:from addr not equal edpuk to addr"), 1);
  EXPECT_FALSE(SetChamberDataWithApi2(me->OwnB58(), "zz", ::utils::HexEncode(me->DhPublic()), pri, content));
  EXPECT_FALSE(SetChamberDataWithApi2(me->OwnB58(), ::utils::HexEncode(me->edPublic),
                                      ::utils::HexEncode(me->DhPublic()), pri.substr(0, 64), content));

  // Held identity: the raw content travels under the self key.
  ASSERT_TRUE(SetChamberDataWithApi(content, me));
  EXPECT_EQ(NextResult().Reach, "true");
  ASSERT_TRUE(b.Unmarshal(LastData(id)));
  EXPECT_TRUE(go_protos::VerifySign(b));
  ASSERT_TRUE(sent.Unmarshal(b.GetBody()));
  m = zelbim::bean::ParseUserMessage(sent.GetRawContent()).value();
  auto plain = crypt::decryptCBC(::utils::HexDecode(m.Content).value(),
                                 crypt::KeyExchange(me->dhPrivate, me->DhPublic()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "members");
  EXPECT_EQ(log.Count(content), 0);
  EXPECT_EQ(log.Count(pri), 0);
  EXPECT_EQ(log.Count("members"), 0);

  // Stranger blocking sends 7062 and queues nothing.
  go_protos::BlockStrangerRequest req;
  req.From = me->OwnB58();
  req.To = other->OwnB58();
  req.Action = 1;
  Answer(api::MSGID_imnew_set_block_stranger, Resp(0));
  ASSERT_TRUE(setBlockStrangerWithApi(Envelope(req.Marshal(), "bs-1"), nullptr));
  ASSERT_TRUE(Eventually([&] { return Got(api::MSGID_imnew_set_block_stranger).size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(base::CH().TryPop());
  EXPECT_FALSE(setBlockStrangerWithApi(Envelope("\xff", "bs-2"), nullptr));
}

}  // namespace
}  // namespace sdk_profile_test
}  // namespace zelbsdk::module::im
