// The SDK's private send on a loopback area: the application node sends
// request 706 to its proxy (the god node), which answers from a script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "protort/forms.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/sync.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbim/testing/im_area.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/module/im/testing/fake_node.h"

namespace zelbsdk::module::im {
namespace sdk_private_send_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;
namespace b58 = ::keystore::adapter::base58;
namespace api = ::zelbim::chat::api;

constexpr uint64_t kBusinessReply = 19998;

std::string Bytes(const ::keystore::v1::crypto::Bytes32& b) { return std::string(b.begin(), b.end()); }

struct Keys {
  std::string edPrivate, edPublic, dhPrivate, dhPublic;
  explicit Keys(char seed) {
    auto k = ::keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
    edPrivate = k.private_key;
    edPublic = k.public_key;
    ::keystore::v1::crypto::Bytes32 d{};
    d.fill(static_cast<uint8_t>(seed + 1));
    dhPrivate = Bytes(d);
    dhPublic = Bytes(::keystore::v1::crypto::X25519PublicKey(d));
  }
  std::string Addr() const { return rive2duraz::nodestore::BuildAddr(edPublic); }
};

const Keys kSender('\x11');
const Keys kPeer('\x41');

std::string Envelope(std::string cmd, std::string body = "hello friend", std::string hash = "req-1") {
  go_protos::GroupBufMsg env;
  if (!body.empty()) env.Body = std::move(body);
  env.Cmd = std::move(cmd);
  env.Hash = std::move(hash);
  return go_protos::GroupBufMsgText(env);
}

class PrivateSend : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SetWaits({.business = 2s, .direct = 2s, .domain = 2s, .proxy = 2s});
    while (base::CH().TryPop()) {
    }
    im.Answer(im.god, api::MSGID_imnew_send_msg, kBusinessReply, [this](const Message& m) {
      {
        std::lock_guard lock(mu);
        got.push_back(m.Body->GetContent());
      }
      if (hold) release.Wait();
      std::lock_guard lock(mu);
      return answer;
    });
  }
  void TearDown() override {
    release.Set();
    api::SetWaits({});
    SetSendLinks({});
    while (base::CH().TryPop()) {
    }
  }
  void Answer(std::optional<std::string> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  bool Send(std::string_view content, std::string topuk = ::utils::HexEncode(kPeer.dhPublic),
            std::string pri = ::utils::HexEncode(kSender.edPrivate), bool isSync = false) {
    return sendMsgWithApi2(1700000000, b58::Encode(kSender.Addr()), b58::Encode(kPeer.Addr()), topuk, content,
                           ::utils::HexEncode(kSender.edPublic), ::utils::HexEncode(kSender.dhPublic), pri,
                           ::utils::HexEncode(kSender.dhPrivate), 0, isSync);
  }
  // The next queued result record.
  utils::P2PMessage NextResult() {
    std::optional<utils::CHMsg> item;
    EXPECT_TRUE(Eventually([&] { return (item = base::CH().TryPop()).has_value(); }, 5s));
    if (!item) return {};
    EXPECT_EQ(item->Type, 1);
    EXPECT_EQ(item->MsgType, 0);
    return utils::ParseP2PMessage(item->Msg).value();
  }
  // The user message of the last 706 request.
  zelbim::bean::UserMessage LastSent(go_protos::GlobalBusinessReq* envOut = nullptr) {
    auto all = Got();
    EXPECT_FALSE(all.empty());
    if (all.empty()) return {};
    go_protos::GlobalBusinessReq env;
    EXPECT_TRUE(env.Unmarshal(all.back()).has_value());
    if (envOut) *envOut = env;
    return zelbim::bean::ParseUserMessage(env.GetData()).value();
  }

  std::mutex mu;
  std::optional<std::string> answer = std::string("ok");  // guarded by mu
  std::vector<std::string> got;                           // guarded by mu
  std::atomic<bool> hold{false};
  ::utils::Latch release;
  zelbim::testing::ImArea im;  // last: its handlers go first
};

TEST_F(PrivateSend, Refusals) {
  const std::string good = Envelope("44");
  // A valid envelope text of exactly n bytes (Base64: n a multiple of 4).
  auto sized = [](size_t n) {
    std::string body(n * 3 / 4 - 17, 'x');  // 16 bytes of fields around the body
    std::string text = Envelope("44", body);
    while (text.size() < n) {
      body.push_back('x');
      text = Envelope("44", body);
    }
    return text;
  };
  const std::string justBelow = sized(kMaxSendContent - 4);
  const std::string atLimit = sized(kMaxSendContent);
  ASSERT_EQ(justBelow.size(), kMaxSendContent - 4);
  ASSERT_EQ(atLimit.size(), kMaxSendContent);
  const std::string oneBelow = atLimit.substr(0, kMaxSendContent - 1);  // not Base64: passes the size check only

  const std::string peer = ::utils::HexEncode(kPeer.dhPublic);
  const std::string pri = ::utils::HexEncode(kSender.edPrivate);
  struct Case {
    const char* name;
    std::string content, topuk, pri;
    const char* text;
  };
  const Case cases[] = {
      {"no content", "", peer, pri, "sendmsg params error"},
      {"no topuk", good, "", pri, "sendmsg params error"},
      {"5,242,880 bytes", atLimit, peer, pri, "sendMsg content too big 5242880"},
      // Past the size check, each stopped by a later step.
      {"5,242,876 bytes", justBelow, std::string(64, '0'), pri, "sendmsg key agreement failed"},
      {"5,242,879 bytes", oneBelow, peer, pri, "GetGroupPasswd parseContentProto failed:"},
      {"not an envelope", "!!", peer, pri, "GetGroupPasswd parseContentProto failed:"},
      {"empty body", Envelope("44", ""), peer, pri, "content is empty: "},
      {"bad hex pri", good, peer, "zz" + pri.substr(2), "hex decode pri key failed: "},
      {"32-byte pri", good, peer, pri.substr(0, 64), "hex decode pri key failed: "},
      {"31-byte topuk", good, peer.substr(0, 62), pri, "sendmsg topuk error"},
      {"bad hex topuk", good, "zz" + peer.substr(2), pri, "sendmsg topuk error"},
      {"all-zero topuk", good, std::string(64, '0'), pri, "sendmsg key agreement failed"},
  };
  const size_t before = Got().size();
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(Send(c.content, c.topuk, c.pri)) << c.name;
    EXPECT_EQ(log.Count(c.text), 1) << c.name << "\n" << log.Text().substr(0, 2000);
  }
  std::this_thread::sleep_for(100ms);  // nothing may arrive late
  EXPECT_FALSE(base::CH().TryPop().has_value());
  EXPECT_EQ(Got().size(), before);
}

TEST_F(PrivateSend, CommandsKeysAndSignature) {
  struct Case {
    std::string cmd;
    int64_t msgType;
    std::string sentCmd, data;
  };
  const Case cases[] = {
      {"44", 44, "44", ""},
      {"11", 99, "11", ""},
      {"50", 50, "50", ""},
      {"13", 0, "FriendCmdChange", "hello friend"},
      {"100", 0, "100", ""},
  };
  for (const auto& c : cases) {
    const std::string content = Envelope(c.cmd);
    LogCapture log;
    ASSERT_TRUE(Send(content)) << c.cmd;
    auto rec = NextResult();
    EXPECT_EQ(rec.Reach, "true") << c.cmd;
    EXPECT_EQ(rec.Message, content) << c.cmd;
    EXPECT_EQ(rec.Id, 1700000000);
    EXPECT_EQ(rec.Type, 5);
    EXPECT_EQ(rec.From, b58::Encode(kSender.Addr()));
    EXPECT_EQ(rec.To, b58::Encode(kPeer.Addr()));
    EXPECT_TRUE(rec.Protobuf);

    go_protos::GlobalBusinessReq env;
    auto m = LastSent(&env);
    EXPECT_EQ(env.MsgId, api::MSGID_imnew_send_msg);
    EXPECT_EQ(env.From, kSender.Addr());
    EXPECT_EQ(env.To, kPeer.Addr());
    EXPECT_EQ(m.MsgType, c.msgType) << c.cmd;
    EXPECT_EQ(m.Cmd, c.sentCmd) << c.cmd;
    EXPECT_EQ(m.Data, c.data) << c.cmd;
    EXPECT_EQ(m.From, kSender.Addr());
    EXPECT_EQ(m.To, kPeer.Addr());
    EXPECT_EQ(m.EDPuk, kSender.edPublic);
    EXPECT_EQ(m.CurPuk, kSender.dhPublic);
    EXPECT_EQ(m.MemberVersion, 0);
    EXPECT_TRUE(m.Verify_UserMsg()) << c.cmd;

    // The peer opens the content with its own key.
    auto cipher = ::utils::HexDecode(m.Content);
    ASSERT_TRUE(cipher) << c.cmd;
    auto plain = crypt::decryptCBC(*cipher, crypt::KeyExchange(kPeer.dhPrivate, kSender.dhPublic));
    ASSERT_TRUE(plain) << c.cmd;
    EXPECT_EQ(*plain, content);

    // The result's signature covers its first form: message = ciphertext.
    utils::P2PMessage signedForm = rec;
    signedForm.Reach.clear();
    signedForm.Message = m.Content;
    auto sig = ::utils::HexDecode(rec.Sign);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(crypt::Verify(kSender.edPublic, signedForm.SigningJson(), *sig)) << c.cmd;

    // Nothing secret on any line.
    const std::string text = log.Text();
    EXPECT_EQ(text.find(content), std::string::npos);
    EXPECT_EQ(text.find(m.Content), std::string::npos);
    EXPECT_EQ(text.find(::utils::HexEncode(kSender.edPrivate)), std::string::npos);
    EXPECT_EQ(text.find(::utils::HexEncode(kSender.dhPrivate)), std::string::npos);
  }
}

TEST_F(PrivateSend, ReplyDecidesReach) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    const char* reach;
  };
  const Case cases[] = {
      {"ok", std::string("ok"), "true"},
      {"OK", std::string("OK"), "false"},
      {"empty", std::string(), "false"},
      {"ok with more", std::string("ok\n"), "false"},
      {"silence", std::nullopt, "false"},
  };
  api::SetWaits({.business = 300ms, .direct = 300ms, .domain = 300ms, .proxy = 300ms});
  std::atomic<int> reconnects{0};
  SetSendLinks({.machineId = [] { return std::string("machine-7"); }, .checkOnline = [] { return false; },
                .reConnect = [&] {
                  ++reconnects;
                  return true;
                }});
  int failures = 0;
  for (const auto& c : cases) {
    Answer(c.answer);
    const std::string content = Envelope("44", "text", c.name);
    ASSERT_TRUE(Send(content)) << c.name;
    auto rec = NextResult();
    EXPECT_EQ(rec.Reach, c.reach) << c.name;
    EXPECT_EQ(rec.Message, content) << c.name;
    EXPECT_EQ(LastSent().MachineId, "machine-7");
    if (std::string_view(c.reach) == "false") ++failures;
    EXPECT_EQ(reconnects.load(), failures) << c.name;  // one reconnect per failure while offline
  }
}

TEST_F(PrivateSend, FiveSlotsAndSync) {
  hold = true;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Send(Envelope("44", "m", "h" + std::to_string(i))));
  ASSERT_TRUE(Eventually([&] { return Got().size() == 5; }, 5s));
  std::this_thread::sleep_for(200ms);  // the sixth must still wait for a slot
  EXPECT_EQ(Got().size(), 5u);
  EXPECT_FALSE(base::CH().TryPop().has_value());
  release.Set();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(NextResult().Reach, "true");
  EXPECT_EQ(Got().size(), 6u);

  hold = false;
  ASSERT_TRUE(Send(Envelope("44"), ::utils::HexEncode(kPeer.dhPublic), ::utils::HexEncode(kSender.edPrivate),
                   /*isSync=*/true));
  EXPECT_EQ(Got().size(), 7u);  // sent before the call returned
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(base::CH().TryPop().has_value());
}

TEST_F(PrivateSend, HeldIdentity) {
  auto node = std::make_shared<testing::FakeNode>();
  const std::string content = Envelope("13", "friend body", "held-1");
  ASSERT_TRUE(sendMsgWithApi(42, node, b58::Encode(kPeer.Addr()), ::utils::HexEncode(kPeer.dhPublic), content, 1,
                             false));
  auto rec = NextResult();
  EXPECT_EQ(rec.Reach, "true");
  EXPECT_EQ(rec.Id, 42);
  EXPECT_EQ(rec.From, node->OwnB58());
  EXPECT_EQ(rec.EDPuk, ::utils::HexEncode(node->edPublic));
  EXPECT_EQ(rec.CurPuk, ::utils::HexEncode(node->DhPublic()));
  auto m = LastSent();
  EXPECT_EQ(m.From, node->OwnAddress());
  EXPECT_EQ(m.Cmd, "FriendCmdChange");
  EXPECT_EQ(m.Data, "friend body");
  EXPECT_EQ(m.MemberVersion, 200);  // retry
  EXPECT_TRUE(m.Verify_UserMsg());
  auto plain = crypt::decryptCBC(::utils::HexDecode(m.Content).value(),
                                 crypt::KeyExchange(kPeer.dhPrivate, node->DhPublic()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, content);
  utils::P2PMessage signedForm = rec;
  signedForm.Reach.clear();
  signedForm.Message = m.Content;
  EXPECT_TRUE(crypt::Verify(node->edPublic, signedForm.SigningJson(), ::utils::HexDecode(rec.Sign).value()));

  // A key store that cannot sign refuses at the start.
  node->keystore = false;
  EXPECT_FALSE(sendMsgWithApi(43, node, b58::Encode(kPeer.Addr()), ::utils::HexEncode(kPeer.dhPublic), content, 0,
                              false));
  EXPECT_FALSE(sendMsgWithApi(44, node, b58::Encode(kPeer.Addr()), std::string(64, '0'), content, 0, false));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(base::CH().TryPop().has_value());
}

}  // namespace
}  // namespace sdk_private_send_test
}  // namespace zelbsdk::module::im
