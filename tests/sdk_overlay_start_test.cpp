// The SDK's overlay start against a started proxy area on loopback: the
// app node made by RunP2p joins it, registers its device through request
// 7201 (answered from a script), and takes in pushes (14000, answered
// 70901), common-database answers (14002) and replies (20002).
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include "keystore/adapterP2P/p2p_use_keystore.h"
#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/wallet_testing.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "socialfi_server/socialfi/client.h"
#include "utils/hex.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/protos/data_sign.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/module/base/node_state.h"
#include "zelbsdk/module/base/push_table.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/device_register.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/overlay_start.h"
#include "zelbsdk/module/im/push_handlers.h"
#include "zelbsdk/module/im/testing/proxy_area.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::module::im {
namespace sdk_overlay_start_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::message_center::Message;
using rive2duraz::nodestore::address::B58String;
namespace fs = std::filesystem;

using testing::FreePort;
using testing::Proxy;
using testing::Resp;
using testing::TempDir;

// The node's SDK state, once per process: key store, local store, context.
class SdkOverlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(TempDir("app"));
    config::Conf = *dir + "/conf";
    fs::create_directories(config::Conf);
    config::ImPassWord = "impwd-test";
    config::P2pIp = "127.0.0.1";
    IpEchoServices.clear();
    utils::Init(config::Conf);
    static ::keystore::v2::testing::CountingStretch stretch;
    base::KStore = keystore::NewKstore(config::Conf + "/wallet.bin", "ZELB", "pwd-test", config::ImPassWord,
                                       stretch.stretch)
                       .value();
    auto ks = base::KStore->Wallet->GetKeystoreUse().value();
    auto net = ks->GetNetAddrKeyPair(config::ImPassWord).value();
    auto keys = ::keystore::adapterP2P::P2PUseKeystore::New(ks, net.prk).value();
    global = rive2duraz::global::NewGlobal(*keys, config::ImPassWord,
                                           rive2duraz::engine::Engine::Options{.connecting_delete_delay = 1ms})
                 .value()
                 .release();
    tcp = new rive2duraz::engine::TcpTransport(global->GetEngine(),
                                               rive2duraz::message_center::testing::AreaNode::Settings());
    base::SetGlobal({global, {.tcp = tcp}});
  }
  // The suites after this one in the same process start their proxies in
  // the default area, as a node with no area name joins it.
  static void TearDownTestSuite() { config::AreaName = std::string(config::kDefaultAreaName); }
  void TearDown() override {
    SetRegistrationSleep(nullptr);
    while (base::CH().TryPop()) {
    }
  }

  // A fresh area name per start, so each start makes a new area.
  static std::string NextName() {
    static int n = 0;
    return "sdk-test-area-" + std::to_string(++n);
  }

  static int64_t StoredVersion() {
    auto area = base::P2PArea();
    auto v = utils::LocalDb()->Get(ConnVerKey(B58String(area->GetNetId()), area->GetMachineID()));
    return v && *v ? utils::StoredDecimal(**v) : 0;
  }

  static inline std::string* dir = nullptr;
  static inline rive2duraz::global::Global* global = nullptr;
  static inline rive2duraz::engine::TcpTransport* tcp = nullptr;
};

std::string Types(const std::vector<utils::P2PMessage>& notes) {
  std::string out;
  for (const auto& n : notes) out += std::to_string(n.Type) + " ";
  return out;
}

std::vector<utils::P2PMessage> Notices() {
  std::vector<utils::P2PMessage> out;
  while (auto item = base::CH().TryPop()) out.push_back(utils::ParseP2PMessage(item->Msg).value());
  return out;
}

// The notices up to the first online one. Offline notices are left out: an
// area of an earlier start may still report its proxy's loss before it is
// replaced.
std::vector<utils::P2PMessage> AwaitOnline() {
  std::vector<utils::P2PMessage> out;
  (void)Eventually(
      [&] {
        while (auto item = base::CH().TryPop()) {
          auto n = utils::ParseP2PMessage(item->Msg).value();
          if (n.Type == config::MsgTypeClientOffline) continue;
          out.push_back(n);
          if (n.Type == config::MsgTypeClientOnLine) return true;
        }
        return false;
      },
      30s);
  return out;
}

bool EndsOnline(const std::vector<utils::P2PMessage>& notes) {
  return !notes.empty() && notes.back().Type == config::MsgTypeClientOnLine;
}

// The first registration can go out before the node's reply handler is
// installed (the connection callback runs beside the start); its answer is
// then dropped and the registration tried again, so a started node's proxy
// accepts every further try.
void AcceptRetries(Proxy& proxy) { proxy.Otherwise(Resp(0)); }

TEST_F(SdkOverlay, RefusalsStartNothing) {
  ASSERT_EQ(SetAreaName(NextName()), R"({"code":200,"data":"ok"})");
  const auto before = base::P2PArea();
  for (const char* remote : {"127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"}) {
    SCOPED_TRACE(remote);
    const std::string r = RunP2p(remote, "", "test_api");
    EXPECT_NE(r.find(R"("code":500)"), std::string::npos) << r;
    EXPECT_FALSE(global->Listeners().StartTCP);
  }
  // No key store: refused before anything is made.
  auto held = std::move(base::KStore);
  base::KStore.reset();
  EXPECT_EQ(RunP2p("127.0.0.1:1", "", "test_api"), R"({"code":500,"data":"server.KStore error"})");
  base::KStore = std::move(held);
}

TEST_F(SdkOverlay, StartsBehindTheProxyAndRegisters) {
  ASSERT_EQ(SetAreaName(NextName()), R"({"code":200,"data":"ok"})");
  Proxy proxy('\x51');
  proxy.Script({Resp(0)});
  AcceptRetries(proxy);
  base::Start = false;
  ASSERT_EQ(RunP2p(proxy.Remote(), "", "test_api"), R"({"code":200,"data":"ok"})");
  auto area = base::P2PArea();
  ASSERT_TRUE(area);
  // An app node: no listener of its own.
  EXPECT_FALSE(global->Listeners().StartTCP);
  EXPECT_EQ(base::Idinfo().Id, area->GetNetId());
  EXPECT_EQ(DevName(), "test_api");
  ASSERT_TRUE(Eventually([&] { return base::Start.load(); }, 30s));
  EXPECT_TRUE(area->CheckAutonomyFinish());
  EXPECT_EQ(::zelbim::imconfig::ProxyId(), proxy.area->GetNetId());
  EXPECT_TRUE(CheckOnline());
  EXPECT_EQ(::socialfi::GetArea(), area);

  // The one record: signed over its encoding, Ip and CountryCode readable
  // with the own address's key.
  ASSERT_TRUE(Eventually([&] { return proxy.Records() >= 1; }, 20s));
  go_protos::DeviceProxy rec;
  {
    ::utils::MutexLock lock(proxy.mu);
    rec = proxy.records.front();
  }
  EXPECT_EQ(rec.Addr, B58String(area->GetNetId()));
  EXPECT_EQ(rec.ProxyId, B58String(proxy.area->GetNetId()));
  EXPECT_EQ(rec.MachineId, area->GetMachineID());
  EXPECT_TRUE(rec.IsOnline);
  EXPECT_EQ(rec.Sign.size(), 64u);
  EXPECT_TRUE(go_protos::VerifyDeviceProxy(rec));
  EXPECT_EQ(rive2duraz::nodestore::BuildAddr(rec.GetEdPuk()), area->GetNetId());
  EXPECT_TRUE(DecryptDeviceField(rec.Addr, rec.Ip).has_value());
  EXPECT_TRUE(DecryptDeviceField(rec.Addr, rec.CountryCode).has_value());
  auto notes = AwaitOnline();
  ASSERT_EQ(notes.size(), 1u) << Types(notes);
  EXPECT_EQ(notes[0].Type, config::MsgTypeClientOnLine);
  EXPECT_EQ(notes[0].From, B58String(area->GetNetId()));

  // 14000: answered once the area exists, whatever happens to it.
  std::atomic<int> ran{0};
  ASSERT_TRUE(base::RegisterRevMsgHandler(7001, [&](std::span<const uint8_t> body) -> ::utils::Status {
                ++ran;
                if (body.size() == 1 && body[0] == 'e') return ::utils::Fail(::utils::Error{"bad body"});
                if (body.size() == 1 && body[0] == 't') throw std::runtime_error("thrown");
                return {};
              }).has_value());
  auto push = [](uint64_t cmd, std::string body) {
    go_protos::ToSdkOnlineMsg p;
    p.Cmd = cmd;
    p.Body = std::move(body);
    return p.Marshal();
  };
  struct Row {
    const char* name;
    std::string content;
    int runs;
    const char* line;
  };
  const Row rows[] = {
      {"handled", push(7001, "ok"), 1, "--[RevMsgHandler]-- cmd:7001"},
      {"handler error", push(7001, "e"), 1, "err:bad body"},
      {"throwing handler", push(7001, "t"), 1, "err:thrown"},
      {"command 5 not filed", push(5, "x"), 0, "未注册的cmd:5"},
      {"undecodable", std::string("\xff\xff\xff", 3), 0, "body.Unmarshal msg from:"},
      {"no content", "", 0, ""},
  };
  const std::string app = area->GetNetId();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    ran = 0;
    const int before = proxy.answers.load();
    ASSERT_TRUE(proxy.area->Messaging().SendP2pMsg(14000, app, r.content).err.has_value());
    ASSERT_TRUE(Eventually([&] { return proxy.answers.load() == before + 1; }, 10s));
    // The answer may go out before the handler has run.
    EXPECT_TRUE(Eventually([&] { return ran.load() == r.runs; }));
    if (*r.line) {
      EXPECT_TRUE(Eventually([&] { return log.Count(r.line) >= 1; })) << log.Text();
    }
    std::this_thread::sleep_for(200ms);  // nothing more comes
    EXPECT_EQ(proxy.answers.load(), before + 1);
    EXPECT_EQ(ran.load(), r.runs);
  }

  // 14002: one result on the client queue.
  ASSERT_TRUE(proxy.area->Messaging().SendP2pMsg(14002, app, "abc").err.has_value());
  ASSERT_TRUE(Eventually([] { return base::CH().Size() >= 1; }));
  auto item = base::CH().TryPop().value();
  EXPECT_EQ(item.Type, config::ChMsgSin);
  EXPECT_EQ(item.MsgType, 0);
  auto parsed = utils::ParseP2PMessage(item.Msg);
  ASSERT_TRUE(parsed);
  const utils::P2PMessage& msg = *parsed;
  EXPECT_EQ(msg.Type, 820);
  EXPECT_EQ(msg.Reach, "true");
  EXPECT_EQ(msg.Message, "abc");
  EXPECT_EQ(msg.CurPuk, std::string(64, '0'));
  EXPECT_EQ(msg.From, "");
  EXPECT_TRUE(msg.Protobuf);

  // The node's own push handlers behind the intake: another client's login
  // (command 4) reaches the client queue as a result record of type 50.
  RegisterPushHandlers();
  const int answered = proxy.answers.load();
  ASSERT_TRUE(proxy.area->Messaging().SendP2pMsg(14000, app, push(4, "abc")).err.has_value());
  ASSERT_TRUE(Eventually([] { return base::CH().Size() >= 1; }));
  auto login = utils::ParseP2PMessage(base::CH().TryPop().value().Msg);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Type, config::MsgTypeOtherClientLoginIn);
  EXPECT_EQ(login->Message, "abc");
  EXPECT_TRUE(Eventually([&] { return proxy.answers.load() == answered + 1; }, 10s));

  // Push handlers that wait for a reply (20002) of their own request: with
  // all of them waiting, each reply still reaches its waiter.
  proxy.area->Messaging().Register_p2p(7777, [&](auto*, const auto&, Message& m) {
    (void)proxy.area->Messaging().SendP2pReplyMsg(m, 20002, "pong");
  });
  std::atomic<int> replied{0};
  ASSERT_TRUE(base::RegisterRevMsgHandler(7002, [&](std::span<const uint8_t>) -> ::utils::Status {
                auto r = area->Messaging().SendP2pMsgWaitRequest(7777, proxy.area->GetNetId(), "ping", 30s);
                if (r.err && r.reply && *r.reply == "pong") ++replied;
                return {};
              }).has_value());
  const int before = proxy.answers.load();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(proxy.area->Messaging().SendP2pMsg(14000, app, push(7002, std::to_string(i))).err.has_value());
  }
  EXPECT_TRUE(Eventually([&] { return replied.load() == 20 && proxy.answers.load() == before + 20; }, 30s));

  // Pushes reach the app node through the proxy, which hands on only its
  // own and those a cluster node's session brought it. Another node of the
  // area, joined to the proxy, has one relayed to the app node (dropped by
  // the proxy: it is no cluster node), sends a plain one naming no proxy
  // (dropped alike: the proxy guards whatever it hands to its client), or
  // names the proxy as sender (dropped by the proxy): nothing runs, nothing
  // is answered.
  proxy.area->MessageCenter().SetClientRelayGuard(::zelbim::chat::handler::PushRelayAllowed);
  Proxy other('\x54');
  ASSERT_TRUE(other.area->connectNet("127.0.0.1", proxy.port, false).first);
  ASSERT_TRUE(Eventually([&] {
    return !other.g->GetEngine().GetSessionAll(other.area->AreaName(), proxy.area->GetNetId()).empty();
  }));
  ran = 0;
  const int answeredBefore = proxy.answers.load();
  const int otherAnswers = other.answers.load();
  {
    LogCapture log;
    ASSERT_TRUE(other.area->Messaging()
                    .SendP2pMsgProxy(14000, app, proxy.area->GetNetId(), "", push(7001, "relayed"))
                    .err.has_value());
    ASSERT_TRUE(Eventually([&] { return log.Count("push for client ") >= 1; }));
  }
  {
    LogCapture log;
    ASSERT_TRUE(other.area->Messaging().SendP2pMsg(14000, app, push(7001, "plain")).err.has_value());
    ASSERT_TRUE(Eventually([&] { return log.Count("push for client ") >= 1; }));
  }
  {
    LogCapture log;
    Message forged;
    forged.Head.RecvId = app;
    forged.Head.RecvSuperId = proxy.area->GetNetId();
    forged.Head.RecvProxyId = proxy.area->GetNetId();
    forged.Head.Sender = proxy.area->GetNetId();
    forged.Head.SenderSuperId = proxy.area->GetNetId();
    forged.Head.SenderProxyId = other.area->GetNetId();
    forged.Head.Accurate = true;
    forged.Body.emplace();
    forged.Body->MessageId = 14000;
    forged.Body->Hash = std::string(32, '\x66');
    forged.Body->Content = push(7001, "forged");
    auto s = other.g->GetEngine().GetSessionAll(other.area->AreaName(), proxy.area->GetNetId());
    ASSERT_FALSE(s.empty());
    ASSERT_TRUE(s[0]->Send(rive2duraz::message_center::version_p2p, rive2duraz::message_center::HeadProto(forged.Head),
                           rive2duraz::message_center::BodyProto(*forged.Body), 0s));
    ASSERT_TRUE(Eventually([&] { return log.Count("its head names sender") >= 1; }));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(proxy.answers.load(), answeredBefore);
  EXPECT_EQ(other.answers.load(), otherAnswers);
}

TEST_F(SdkOverlay, RegistrationFollowsTheProxysReplies) {
  ASSERT_EQ(SetAreaName(NextName()), R"({"code":200,"data":"ok"})");
  Proxy proxy('\x52');
  // The waits advance a fake time the proxy stamps each record with.
  std::vector<std::chrono::nanoseconds> sleeps;
  std::mutex sleepMu;
  SetRegistrationSleep([&](std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(sleepMu);
      sleeps.push_back(d);
    }
    ::utils::MutexLock lock(proxy.mu);
    proxy.now += d;
  });
  proxy.Script({Resp(0)});
  AcceptRetries(proxy);
  ASSERT_EQ(RunP2p(proxy.Remote(), "", "test_api"), R"({"code":200,"data":"ok"})");
  auto area = base::P2PArea();
  {
    const auto started = AwaitOnline();
    ASSERT_TRUE(EndsOnline(started)) << Types(started);
  }
  // From here on the script alone answers.
  proxy.Otherwise(std::nullopt);
  (void)Notices();
  const std::string proxyB58 = B58String(proxy.area->GetNetId());
  auto run = [&](std::vector<go_protos::RespBase> script) {
    {
      ::utils::MutexLock lock(proxy.mu);
      proxy.records.clear();
      proxy.times.clear();
      proxy.now = 0ns;
    }
    {
      std::lock_guard lock(sleepMu);
      sleeps.clear();
    }
    proxy.Script(std::move(script));
    ConnectNodeCallback(proxy.area->GetNetId(), "", "", 0);
  };

  // 121, then 0: two records 10 s apart, one online notice.
  run({Resp(121), Resp(0)});
  {
    ::utils::MutexLock lock(proxy.mu);
    ASSERT_EQ(proxy.records.size(), 2u);
    EXPECT_EQ(proxy.times[1] - proxy.times[0], 10s);
  }
  auto notes = Notices();
  ASSERT_EQ(notes.size(), 1u) << Types(notes);
  EXPECT_EQ(notes[0].Type, config::MsgTypeClientOnLine);

  // 120 with body v: stored v + 1, area v + 1, the next record carries
  // v + 1. The version this identity reached in the process's earlier
  // starts is below v whatever ran before.
  const int64_t v = area->GetConnVer() + 5;
  run({Resp(120, std::to_string(v)), Resp(0)});
  {
    ::utils::MutexLock lock(proxy.mu);
    ASSERT_EQ(proxy.records.size(), 2u);
    EXPECT_EQ(proxy.records[1].Version, v + 1);
  }
  // The acceptance then hands out the next one.
  EXPECT_EQ(area->GetConnVer(), v + 2);
  EXPECT_EQ(StoredVersion(), v + 2);
  (void)Notices();

  // 122: one forbidden notice, no more records.
  run({Resp(122), Resp(0)});
  EXPECT_EQ(proxy.Records(), 1u);
  notes = Notices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Type, config::MsgTypeClientForbidden);

  // 500: not online, tried again after 1 s, then 2 s.
  run({Resp(500), Resp(500), Resp(0)});
  EXPECT_EQ(proxy.Records(), 3u);
  {
    std::lock_guard lock(sleepMu);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  }
  notes = Notices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Type, config::MsgTypeClientOnLine);

  // A newer connection during a 121 wait stops the old run.
  std::promise<void> waiting;
  std::atomic<bool> released{false};
  std::atomic<int> waits{0};
  SetRegistrationSleep([&](std::chrono::nanoseconds d) {
    if (d == 10s && waits++ == 0) {
      waiting.set_value();
      while (!released.load()) std::this_thread::sleep_for(10ms);
    }
  });
  proxy.Script({Resp(121), Resp(0)});
  {
    ::utils::MutexLock lock(proxy.mu);
    proxy.records.clear();
  }
  std::thread old([&] { ConnectNodeCallback(proxy.area->GetNetId(), "", "", 0); });
  waiting.get_future().wait();
  std::thread newer([&] { ConnectNodeCallback(proxy.area->GetNetId(), "", "", 0); });
  std::this_thread::sleep_for(300ms);
  released = true;
  old.join();
  newer.join();
  // The old run sent one (121) and stopped; the newer one sent one (0).
  EXPECT_EQ(proxy.Records(), 2u);
  notes = Notices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Type, config::MsgTypeClientOnLine);
}

TEST_F(SdkOverlay, RestartsRaiseTheVersionAndReplaceTheArea) {
  const std::string name = NextName();
  ASSERT_EQ(SetAreaName(name), R"({"code":200,"data":"ok"})");
  Proxy proxy('\x53');
  proxy.Script({Resp(0), Resp(0), Resp(0)});
  AcceptRetries(proxy);
  ASSERT_EQ(RunP2p(proxy.Remote(), "", "test_api"), R"({"code":200,"data":"ok"})");
  auto first = base::P2PArea();
  // Accepted: the area holds the stored version.
  {
    const auto started = AwaitOnline();
    ASSERT_TRUE(EndsOnline(started)) << Types(started);
  }
  const int64_t v1 = first->GetConnVer();
  EXPECT_EQ(StoredVersion(), v1);

  // The same name: refused, the running area kept.
  const std::string again = RunP2p(proxy.Remote(), "", "test_api");
  EXPECT_NE(again.find("add node with the same areaName repeatedly"), std::string::npos) << again;
  EXPECT_EQ(base::P2PArea(), first);
  EXPECT_FALSE(first->Destroyed());

  // Another name: the new area first, then the old one destroyed; the
  // version one higher, shown to the proxy of the new area.
  ASSERT_EQ(SetAreaName(NextName()), R"({"code":200,"data":"ok"})");
  Proxy proxy2('\x54');
  proxy2.Script({Resp(0)});
  AcceptRetries(proxy2);
  ASSERT_EQ(RunP2p(proxy2.Remote(), "", "test_api"), R"({"code":200,"data":"ok"})");
  auto second = base::P2PArea();
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->Destroyed());
  ASSERT_TRUE(Eventually([&] { return proxy2.Records() >= 1; }, 20s));
  {
    ::utils::MutexLock lock(proxy2.mu);
    EXPECT_EQ(proxy2.records.front().Version, v1 + 1);
  }
  // Its acceptance, which may come before the start returns, raises it once
  // more, as it did for the first area.
  {
    const auto started = AwaitOnline();
    ASSERT_TRUE(EndsOnline(started)) << Types(started);
  }
  EXPECT_EQ(second->GetConnVer(), v1 + 2);
  EXPECT_EQ(StoredVersion(), v1 + 2);
}

TEST_F(SdkOverlay, TempDeviceNameAndTheProxysLoss) {
  ASSERT_TRUE(utils::LocalDb()->Set(config::MachineIdKey, "win1a").has_value());
  // Each proxy is made after its area name is set.
  auto start = [&](Proxy& proxy, const char* dev) {
    proxy.Script({Resp(0)});
    AcceptRetries(proxy);
    ASSERT_EQ(RunP2p(proxy.Remote(), "", dev), R"({"code":200,"data":"ok"})");
    const auto started = AwaitOnline();
    ASSERT_TRUE(EndsOnline(started)) << Types(started);
  };
  ASSERT_EQ(SetAreaName(NextName()), R"({"code":200,"data":"ok"})");
  {
    Proxy proxy('\x55');
    start(proxy, "temp");
    EXPECT_EQ(base::P2PArea()->GetMachineID(), "win1a_temp");
    EXPECT_EQ(DevName(), "temp");
  }
  ASSERT_EQ(SetAreaName(NextName()), R"({"code":200,"data":"ok"})");
  auto proxy = std::make_unique<Proxy>('\x56');
  start(*proxy, "test_api");
  auto area = base::P2PArea();
  EXPECT_EQ(area->GetMachineID(), "win1a");
  ASSERT_TRUE(Eventually([] { return base::Start.load(); }, 30s));

  // The proxy goes: one offline notice.
  (void)Notices();
  proxy.reset();
  std::vector<utils::P2PMessage> notes;
  auto offline = [&] {
    auto more = Notices();
    notes.insert(notes.end(), more.begin(), more.end());
    return std::count_if(notes.begin(), notes.end(),
                         [](const auto& n) { return n.Type == config::MsgTypeClientOffline; });
  };
  ASSERT_TRUE(Eventually([&] { return offline() >= 1; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(offline(), 1);
  EXPECT_TRUE(Eventually([] { return !CheckOnline(); }, 20s));

  // A registration without a connection ends at "node offline", silently.
  ConnectNodeCallback(std::string(32, '\x01'), "", "", 0);
  EXPECT_EQ(base::CH().Size(), 0u);

  // One reconnection at a time: a second call starts nothing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SetReConnectRun([released](rive2duraz::Area&) { released.wait(); });
  const int64_t starts = ReConnectStarts();
  EXPECT_FALSE(ReConnect());
  EXPECT_EQ(ReConnectStarts(), starts + 1);
  EXPECT_TRUE(ReConnectRunning());
  EXPECT_FALSE(ReConnect());
  EXPECT_EQ(ReConnectStarts(), starts + 1);
  release.set_value();
  EXPECT_TRUE(Eventually([] { return !ReConnectRunning(); }, 20s));
  SetReConnectRun(nullptr);
  // The area's own reconnection: ends with the area.
  EXPECT_FALSE(ReConnect());
  EXPECT_EQ(ReConnectStarts(), starts + 2);
  area->DestroyByGlobal(global);
  EXPECT_TRUE(Eventually([] { return !ReConnectRunning(); }, 20s));
}

}  // namespace
}  // namespace sdk_overlay_start_test
}  // namespace zelbsdk::module::im
