#include "zelbsdk/module/im/common_data.h"

#include <gtest/gtest.h>

#include <chrono>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/push_handlers.h"
#include "zelbsdk/module/im/testing/fake_node.h"
#include "zelbsdk/utils/local_store.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/module/im/internal/fields.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::testing::LogCapture;
using testing::FakeNode;
using ::utils::HexDecode;
using ::utils::HexEncode;
namespace b58 = ::keystore::adapter::base58;

using internal::B58;

std::shared_ptr<FakeNode> Node(char seed) {
  auto n = std::make_shared<FakeNode>();
  auto k = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
  n->edPrivate = k.private_key;
  n->edPublic = k.public_key;
  n->dhPrivate = std::string(32, static_cast<char>(seed + 1));
  return n;
}

go_protos::UserMessage Single(const FakeNode& from, std::string_view to, std::string content, int64_t type,
                              int64_t clientTime, uint64_t version) {
  go_protos::UserMessage m;
  m.From = from.OwnAddress();
  m.To = std::string(to);
  m.EDPuk = from.edPublic;
  m.Version = version;
  m.Content = std::move(content);
  m.MsgType = type;
  m.ClientTime = clientTime;
  EXPECT_TRUE(go_protos::SignUserMessage(m, from.edPrivate));
  return m;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ContentHash, Vectors) {
  struct Case {
    std::string in;
    std::string want;  // hex, little-endian
  } cases[] = {
      {"abc", "62f82530"},
      {"", "00000000"},
      // "é" is U+00E9; a lone 0xFF counts as U+FFFD: (0xE9 * 65599 + 0xFFFD).
      {"\xc3\xa9\xff", "5439ea00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(GetSingleHKey(c.in)), c.want) << c.in;
    EXPECT_EQ(getSingleHKey(c.in), GetSingleHKey(c.in));
  }
}

TEST(PushRepeat, KeyIsTheDecimalCrc64Xz) {
  const std::string check = "123456789";
  EXPECT_EQ(PushRepeatKey(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            std::to_string(0x995dc9bbdf1939faULL));
}

TEST(Receipts, StatesPerConversationWithTheirMirror) {
  auto peer = Node('\x21');
  auto me = Node('\x31');
  const std::string p = B58(peer->OwnAddress()), n = B58(me->OwnAddress());
  std::vector<go_protos::UserMessage> list(3);
  list[0].From = p, list[0].To = n, list[0].Version = 5;
  list[1].From = p, list[1].To = n, list[1].Version = 3;
  list[2].From = n, list[2].To = p, list[2].Version = 9;  // the node's own: skipped
  auto states = RcvSingleSentMsg(list, n);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].UserId, p);
  EXPECT_EQ(states[0].FriendId, n);
  EXPECT_EQ(states[1].UserId, n);
  EXPECT_EQ(states[1].FriendId, p);
  for (const auto& s : states) {
    EXPECT_EQ(s.Min, 3);
    EXPECT_EQ(s.Max, 5);
    EXPECT_EQ(s.State, 1);
  }

  list[0].Content = "abc";
  list[1].From = peer->OwnAddress();  // raw addresses stay as they are
  auto recs = RcvSingleMsg(list);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].GetFrom(), peer->OwnAddress());
  EXPECT_EQ(recs[0].GetTo(), me->OwnAddress());
  EXPECT_EQ(HexEncode(recs[0].GetHash()), "62f82530");
  EXPECT_EQ(recs[0].Version, 5);
  EXPECT_EQ(recs[1].GetFrom(), peer->OwnAddress());
  EXPECT_TRUE(RcvSingleMsg({}).empty());
}

TEST(Uploads, UnwrapStopsAtTheFirstBadEnvelope) {
  std::vector<go_protos::ToBeUploadData> list(3);
  for (int i = 0; i < 3; ++i) {
    go_protos::NewUserMessageBase env;
    env.Body = "item-" + std::to_string(i);
    list[i].Body = env.Marshal();
  }
  list[1].Body = std::string("\xff\xff\xff", 3);
  const auto c = list[2].Body;
  LogCapture log;
  EXPECT_FALSE(parseTobeUploadData(list));
  EXPECT_EQ(list[0].GetBody(), "item-0");
  EXPECT_EQ(list[1].GetBody(), std::string("\xff\xff\xff", 3));
  EXPECT_EQ(list[2].Body, c);
  EXPECT_EQ(log.Count("parseTobeUploadData NewUserMessageBase err:"), 1);
}

class CommonData : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::Init(dir_.Sub("conf"));
    me_->db = utils::LocalDb();
    secrets_ = std::make_unique<GroupSecrets>(me_);
    deps_.node = me_;
    deps_.secrets = secrets_.get();
    while (base::CH().TryPop()) {
    }
  }
  ::utils::testutil::TempDir dir_{"commondata"};
  std::shared_ptr<FakeNode> me_ = Node('\x41');
  std::unique_ptr<GroupSecrets> secrets_;
  CommonDataDeps deps_;
};

TEST_F(CommonData, GroupMessagesOpenOrGo) {
  const std::string group = b58::Encode(std::string(32, '\x09'));
  std::string to;
  for (int i = 0; i < 32; ++i) to.push_back(static_cast<char>(i));
  go_protos::MessageData bundle;
  auto add = [&](auto fill) {
    auto& m = bundle.GroupMessageList.emplace_back();
    m.From = me_->OwnAddress();
    m.To = to;
    m.GroupId = group;
    fill(m);
  };
  add([](auto& m) {  // removed unopened
    m.Cmd = "GroupCmdUpdateIGNOREMSG";
    m.Content = "never opened";
  });
  const std::string admin(32, 'k');
  add([&](auto& m) {
    m.AdminCruPuk = admin;
    m.Content = *crypt::encryptCBC("under the admin key", admin);
  });
  ASSERT_TRUE(secrets_->SaveAppVerGS(group, 3, "djNzZWNyZXRfdGhyZWVfMzJfYnl0ZXNf", true));
  add([](auto& m) {
    m.GsVer = 3;
    m.Content = *crypt::encryptCBC("under secret three", "djNzZWNyZXRfdGhyZWVfMzJfYnl0ZXNf");
  });
  add([](auto& m) {  // testdata/group_vectors.py: under the group address
    m.GroupVersion = 1;
    m.Content = *HexDecode("cefdf9470a838c953d6236ef2df73f83");
  });
  add([](auto& m) {
    m.GroupVersion = 2;
    m.Content = "unknown form";
  });
  add([](auto& m) {
    m.GsVer = 7;  // no such secret
    m.Content = "x";
  });
  parseCommonData(bundle, deps_);
  ASSERT_EQ(bundle.GroupMessageList.size(), 3u);
  EXPECT_EQ(bundle.GroupMessageList[0].GetContent(), "under the admin key");
  EXPECT_EQ(bundle.GroupMessageList[1].GetContent(), "under secret three");
  EXPECT_EQ(bundle.GroupMessageList[2].GetContent(), "CAESAjUw");
  for (const auto& m : bundle.GroupMessageList) {
    EXPECT_EQ(m.GetFrom(), B58(me_->OwnAddress()));
    EXPECT_EQ(m.GetTo(), B58(to));
  }
}

TEST_F(CommonData, SingleMessagesThatCanNeverOpenAreReceiptedNotDelivered) {
  auto peer = Node('\x51');
  auto other = Node('\x61');
  const int64_t now = NowNs();
  go_protos::MessageData bundle;
  // Eight days old, type 44.
  bundle.UserMessageListV2.push_back(
      Single(*peer, me_->OwnAddress(), "old", kMsgTypePaid, now - int64_t{8 * 24 * 3600} * 1000000000, 1).Marshal());
  // A forged signature.
  auto forged = Single(*peer, me_->OwnAddress(), "forged", 5, now, 2);
  forged.Content = "changed after signing";
  bundle.UserMessageListV2.push_back(forged.Marshal());
  // Signed by another key than From's.
  auto wrongKey = Single(*other, me_->OwnAddress(), "wrong key", 5, now, 3);
  wrongKey.From = peer->OwnAddress();
  bundle.UserMessageListV2.push_back(wrongKey.Marshal());
  bundle.UserMessageListV2.push_back("");
  bundle.UserMessageListV2.push_back(std::string("\xff\xff", 2));  // undecodable: skipped
  go_protos::UserMessageRecv before;
  auto& kept = before.ToChatMsgStateList.emplace_back();
  kept.UserId = "earlier";
  bundle.RecvData.Emplace().Data = before.Marshal();

  LogCapture log;
  parseCommonData(bundle, deps_);
  EXPECT_TRUE(bundle.UserMessageList.empty());
  go_protos::UserMessageRecv recv;
  ASSERT_TRUE(recv.Unmarshal(bundle.RecvData->GetData()));
  ASSERT_EQ(recv.UserMessageList.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recv.UserMessageList[i].GetFrom(), peer->OwnAddress());
    EXPECT_EQ(recv.UserMessageList[i].GetTo(), me_->OwnAddress());
    EXPECT_EQ(recv.UserMessageList[i].Version, static_cast<int64_t>(i + 1));
  }
  ASSERT_FALSE(recv.ToChatMsgStateList.empty());
  EXPECT_EQ(recv.ToChatMsgStateList.back().UserId, "earlier");
  EXPECT_EQ(log.Count("single message signature error from "), 2);
  EXPECT_EQ(log.Count("付费私信"), 0);  // the old one is neither logged nor held
}

TEST_F(CommonData, PaidMessagesAreHeldUpToTheBound) {
  auto peer = Node('\x71');
  deps_.maxHeldPaid = 3;
  const int64_t now = NowNs();
  std::vector<std::string> keys;
  for (uint64_t v = 1; v <= 4; ++v) {
    go_protos::MessageData bundle;
    auto m = Single(*peer, me_->OwnAddress(), "paid", kMsgTypePaid, now + static_cast<int64_t>(v), v);
    keys.push_back(peer->OwnAddress() + "-" + me_->OwnAddress() + "-" + std::to_string(v));
    bundle.UserMessageListV2.push_back(m.Marshal());
    bundle.RecvData.Emplace().Data = std::string();
    parseCommonData(bundle, deps_);
    EXPECT_TRUE(bundle.UserMessageList.empty());
  }
  auto* db = utils::LocalDb();
  EXPECT_EQ(*db->ZCard(kHeldPaidIndexKey), 3);
  EXPECT_FALSE(db->Get(keys[0])->has_value());  // the oldest went
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(db->Get(keys[i])->has_value()) << i;

  // A key stored for the message opens it; From and To stay raw.
  const std::string key(32, 'q');
  const std::string msgKey = peer->OwnAddress() + "-" + me_->OwnAddress() + "-9";
  ASSERT_TRUE(db->Set("puk" + msgKey, key));
  go_protos::MessageData bundle;
  bundle.UserMessageListV2.push_back(
      Single(*peer, me_->OwnAddress(), HexEncode(*crypt::encryptCBC("opened", key)), kMsgTypePaid, now, 9).Marshal());
  parseCommonData(bundle, deps_);
  ASSERT_EQ(bundle.UserMessageList.size(), 1u);
  EXPECT_EQ(bundle.UserMessageList[0].GetContent(), "opened");
  EXPECT_EQ(bundle.UserMessageList[0].GetFrom(), peer->OwnAddress());
}

TEST_F(CommonData, AddressDataAndNotices) {
  const std::string self = *me_->KeyExchange(me_->DhPublic());
  go_protos::MessageData bundle;
  auto& friends = bundle.FriendList.Emplace();
  auto item = [&](std::string type, std::string content) {
    auto& i = friends.List.emplace_back();
    i.Type = std::move(type);
    i.Content = std::move(content);
  };
  item("1", *crypt::encryptCBC("friend record", self));
  item("7", *crypt::encryptCBC("left alone", self));
  item("1", "names " + B58(me_->OwnAddress()));
  item("1", "not whole blocks");

  // An authorised login sealed to the node by another machine's key.
  auto machine = Node('\x19');
  go_protos::AuthorizedLogin login;
  login.CurPuk = machine->DhPublic();
  login.MsgDeBody = HexEncode(*crypt::encryptCBC("login body", *machine->KeyExchange(me_->DhPublic())));
  auto& n3 = bundle.NoticeData.emplace_back();
  n3.Type = 3;
  n3.Message = login.Marshal();
  // Proxy bindings under the first 32 characters of the 44-character addr.
  go_protos::DeviceProxyList devices;
  devices.Addr = B58(me_->OwnAddress());
  ASSERT_EQ(devices.Addr.size(), 44u);
  const std::string key = devices.Addr.substr(0, 32);
  auto& d = devices.List.emplace_back();
  d.Ip = *AesEncrypt("10.1.2.3", key);
  d.CountryCode = "not sealed";
  auto& n4 = bundle.NoticeData.emplace_back();
  n4.Type = 4;
  n4.Message = devices.Marshal();

  LogCapture log;
  parseCommonData(bundle, deps_);
  EXPECT_EQ(friends.List[0].GetContent(), "friend record");
  EXPECT_EQ(friends.List[1].GetContent(), *crypt::encryptCBC("left alone", self));
  EXPECT_EQ(friends.List[2].GetContent(), "names " + B58(me_->OwnAddress()));
  EXPECT_EQ(friends.List[3].GetContent(), "not whole blocks");
  EXPECT_EQ(log.Count("联系人数据解密错误:err:"), 1);
  go_protos::AuthorizedLogin opened;
  ASSERT_TRUE(opened.Unmarshal(bundle.NoticeData[0].GetMessage()));
  EXPECT_EQ(opened.MsgDeBody, "login body");
  go_protos::DeviceProxyList proxies;
  ASSERT_TRUE(proxies.Unmarshal(bundle.NoticeData[1].GetMessage()));
  EXPECT_EQ(proxies.List[0].Ip, "10.1.2.3");
  EXPECT_EQ(proxies.List[0].CountryCode, "not sealed");
  EXPECT_EQ(log.Count("代理数据国家代码解密错误"), 1);
  EXPECT_EQ(log.Count("10.1.2.3"), 0);  // no decrypted address in the log
  EXPECT_EQ(log.Count("login body"), 0);
}

TEST_F(CommonData, HandOverByAddr) {
  go_protos::MessageData bundle;
  bundle.Addr = "1";
  formatCommonMsgAndToSdk(bundle, deps_);
  EXPECT_FALSE(base::CH().TryPop());
  auto stored = utils::LocalDb()->HGet(config::MsgListContentKey, "1");
  ASSERT_TRUE(stored && stored->has_value());
  auto ch = utils::ParseCHMsg(**stored);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Type, 1);
  EXPECT_EQ(ch->MsgType, 80);
  auto rec = utils::ParseP2PMessage(ch->Msg).value();
  EXPECT_EQ(rec.Type, 80);
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Message, protort::Base64(bundle.Marshal()));

  for (const char* addr : {"12", ""}) {
    bundle.Addr = addr;
    formatCommonMsgAndToSdk(bundle, deps_);
    auto item = base::CH().TryPop();
    ASSERT_TRUE(item) << addr;
    EXPECT_EQ(item->Type, 3);
    EXPECT_EQ(item->MsgType, 80);
    EXPECT_EQ(utils::ParseP2PMessage(item->Msg).value().Message, protort::Base64(bundle.Marshal()));
    EXPECT_FALSE(base::CH().TryPop());
  }
}

}  // namespace
}  // namespace zelbsdk::module::im
