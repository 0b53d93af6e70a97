// The device handlers on a loopback area: the node under test (app) with
// its god node and a server node that stands for a cluster node; the
// cluster manager is the one fake (its task pump captures tasks); the push
// server is a local HTTP server. Requests come from the server node and
// their answers (70901) go back to its waiting request.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "protort/forms.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/testing/area_peer.h"
#include "utils/testing/loopback_http.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/config/config.h"
#include "zelbim/group/handler/handlers.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/imdb/msg_pusher.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/protos/data_sign.h"
#include "zelbim/testing/im_area.h"
#include "zelbim/tools/aes.h"

namespace zelbim::chat::handler {
namespace im_device_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
namespace b58 = keystore::adapter::base58;
namespace crypto = keystore::v1::crypto;

utils::testutil::LoopbackServer& PushServer() {
  static auto* s = new utils::testutil::LoopbackServer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return *s;
}
// Settings are fixed before anything reads them.
bool Configured() {
  static const bool ok = [] {
    config::Settings s;
    s.ForbiddenArea = {"XX"};
    s.PushUrl = PushServer().Url() + "/push/msg";
    return config::Configure(std::move(s));
  }();
  return ok;
}

struct Device {
  crypto::Ed25519Keys keys;
  std::string raw;
  std::string text;
  explicit Device(char seed) : keys(crypto::Ed25519FromSeed(std::string(32, seed)).value()) {
    raw = rive2duraz::nodestore::BuildAddr(keys.public_key);
    text = b58::Encode(raw);
  }
};

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Field(int tag, std::string_view bytes) { return std::string(1, static_cast<char>(tag << 3 | 2)) + Varint(bytes.size()) + std::string(bytes); }

class Devices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Configured());
    imdb::db::testing::UseTempDefaultRoot();
    im_ = new testing::ImArea();
    auto& srv = im_->server.area->Messaging();
    ASSERT_TRUE(srv.Register_p2p(MSGID_imnew_set_msg_receipt_new_recv, group::handler::GenericGroupRecv));
    ASSERT_TRUE(srv.Register_p2p(clustermgr::MSGID_CLUSTERLOG_DELETE_COMMON_TASK,
                                 [](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, Message& m) {
                                   std::lock_guard lock(mu_);
                                   confirmations_.push_back(m.Body ? m.Body->GetContent() : "");
                                 }));
  }
  static void TearDownTestSuite() { delete im_; }
  void SetUp() override {
    std::lock_guard lock(mu_);
    confirmations_.clear();
  }

  static std::string SelfText() { return b58::Encode(im_->app.raw); }
  static std::string ServerText() { return b58::Encode(im_->server.raw); }

  static go_protos::DeviceProxy Record(const Device& d, std::string mid, int64_t ver, bool online = true) {
    go_protos::DeviceProxy p;
    p.Addr = d.text;
    p.MachineId = std::move(mid);
    p.ProxyId = SelfText();
    p.IsOnline = online;
    p.Version = ver;
    p.EdPuk = d.keys.public_key;
    return p;
  }
  static go_protos::DeviceProxy Signed(go_protos::DeviceProxy p, const Device& d) {
    EXPECT_TRUE(go_protos::SignDeviceProxy(p, d.keys.private_key));
    return p;
  }
  // The server node's request and its RespBase (none without an answer).
  static std::optional<go_protos::RespBase> Ask(uint64_t id, std::string_view content, std::chrono::milliseconds wait = 5s) {
    auto r = im_->server.area->Sends().SendP2pMsgWaitRequest(id, im_->app.raw, content, wait);
    if (!r.reply) return std::nullopt;
    go_protos::RespBase resp;
    if (!resp.Unmarshal(*r.reply)) return std::nullopt;
    return resp;
  }
  static std::vector<std::string> Confirmations() {
    std::lock_guard lock(mu_);
    return confirmations_;
  }

  static inline testing::ImArea* im_ = nullptr;
  static inline std::mutex mu_;
  static inline std::vector<std::string> confirmations_;  // guarded by mu_
};

TEST_F(Devices, ConnectProxyChecks) {
  const Device d('\x21'), other('\x22');
  struct Case {
    const char* name;
    std::function<std::string()> content;
    uint32_t code;
    std::string msg;
  };
  const auto signedWith = [&](auto change) {
    auto p = Record(d, "m1", 5);
    change(p);
    return Signed(p, d).Marshal();
  };
  const auto country = [&](std::string c) { return tools::AesEncrypt(c, d.text.substr(0, 32)).value(); };
  const Case cases[] = {
      {"signed record", [&] { return signedWith([](auto&) {}); }, 0, "ok"},
      {"web sign", [&] {
         auto p = Signed(Record(d, "m2", 5), d);
         p.WebSign = protort::Base64(p.GetSign());
         p.Sign.clear();
         return p.Marshal();
       }, 0, "ok"},
      {"signature over a form holding Sign", [&] {
         auto p = Record(d, "m3", 5);
         p.Sign = std::string(64, 'x');
         p.Sign = crypto::Ed25519Sign(d.keys.private_key, p.Marshal()).value();
         return p.Marshal();
       }, 500, std::string(kSignErr)},
      {"web sign not base64", [&] {
         auto p = Record(d, "m4", 5);
         p.WebSign = "!!";
         return p.Marshal();
       }, 500, std::string(kSignErr)},
      {"31-byte key", [&] {
         auto p = Signed(Record(d, "m5", 5), d);
         p.EdPuk = d.keys.public_key.substr(0, 31);
         return p.Marshal();
       }, 500, std::string(kSignErr)},
      {"33-byte key", [&] {
         auto p = Signed(Record(d, "m5", 5), d);
         p.EdPuk = d.keys.public_key + "x";
         return p.Marshal();
       }, 500, std::string(kSignErr)},
      {"signer is not Addr", [&] {
         auto p = Record(d, "m6", 5);
         p.EdPuk = other.keys.public_key;
         return Signed(p, other).Marshal();
       }, 500, std::string(kSignErr)},
      {"proxy is another node", [&] { return signedWith([&](auto& p) { p.ProxyId = ServerText(); }); }, 500,
       std::string(kSignErr)},
      {"forbidden country", [&] {
         return signedWith([&](auto& p) {
           p.Ip = "enc";
           p.CountryCode = country("XX");
         });
       }, 122, std::string(kForbiddenArea)},
      {"allowed country", [&] {
         return signedWith([&](auto& p) {
           p.Ip = "enc";
           p.CountryCode = country("DE");
         });
       }, 0, "ok"},
      {"forbidden country offline", [&] {
         return signedWith([&](auto& p) {
           p.Ip = "enc";
           p.IsOnline = false;
           p.CountryCode = country("XX");
         });
       }, 0, "ok"},
      {"forbidden country without Ip", [&] { return signedWith([&](auto& p) { p.CountryCode = country("XX"); }); }, 0,
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ask(MSGID_imnew_connect_proxy, c.content());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetCode(), c.code);
    EXPECT_EQ(r->GetMsg(), c.msg);
  }
  auto bad = Ask(MSGID_imnew_connect_proxy, std::string("\xff", 1));
  ASSERT_TRUE(bad);
  go_protos::DeviceProxy probe;
  EXPECT_EQ(bad->GetCode(), 500u);
  EXPECT_EQ(bad->GetMsg(), "ConnectProxy 参数解析err: " + probe.Unmarshal(std::string("\xff", 1)).error().message());
}

TEST_F(Devices, ConnectProxyVersionAgainstStoredRecord) {
  const Device d('\x23');
  ASSERT_TRUE(imdb::db::SetDeviceProxy(Record(d, "mv", 7)));
  const struct {
    int64_t ver;
    uint32_t code;
    std::string body;
  } cases[] = {{6, 120, "7"}, {7, 0, ""}, {8, 0, ""}};
  for (const auto& c : cases) {
    auto r = Ask(MSGID_imnew_connect_proxy, Signed(Record(d, "mv", c.ver), d).Marshal());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetCode(), c.code) << c.ver;
    EXPECT_EQ(r->GetBody(), c.body) << c.ver;
  }
}

TEST_F(Devices, ConnectProxyForwardsToEveryOnlineNode) {
  const Device d('\x24');
  clustermgr::testing::ScopedClusterManager cluster(false);
  {
    auto r = Ask(MSGID_imnew_connect_proxy, Signed(Record(d, "mf", 1), d).Marshal());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetCode(), 0u);
    EXPECT_TRUE(cluster.fake().QueuedTasks().empty());
  }
  const std::vector<std::string> nodes{b58::Encode(std::string(32, '\x31')), b58::Encode(std::string(32, '\x32')),
                                       b58::Encode(std::string(32, '\x33'))};
  cluster.fake().SetRaftNodes({{nodes[0], clustermgr::RaftNodeState_Online},
                               {nodes[1], clustermgr::RaftNodeState_Service},
                               {nodes[2], clustermgr::RaftNodeState_AllReady}});
  cluster.fake().SetCommonTaskManager({.TaskClass = 9, .MsgID = 24000, .IsBatch = true});
  auto p = Signed(Record(d, "mf", 2), d);
  p.WebSign = protort::Base64(p.GetSign());
  const std::string sent = [&] {
    auto q = p;
    q.Sign.clear();
    return q.Marshal();
  }();
  const std::string record = Signed(Record(d, "mf", 2), d).Marshal();  // Sign set, WebSign empty
  auto r = Ask(MSGID_imnew_connect_proxy, sent);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetCode(), 0u);
  const auto tasks = cluster.fake().QueuedTasks();
  ASSERT_EQ(tasks.size(), 3u);
  const int64_t vid = bean::GetVirtualClusterIdByAddr(d.text);
  std::set<std::string> hashes, receivers;
  for (const auto& q : tasks) {
    hashes.insert(q.task.Hash);
    receivers.insert(b58::Encode(q.task.To));
    EXPECT_EQ(q.task.MsgId, 7202);
    EXPECT_EQ(q.task.ClusterId, vid);
    // Not a log hand-over: a fresh time-based UUID.
    ASSERT_EQ(q.task.Hash.size(), 36u);
    EXPECT_EQ(q.task.Hash[14], '1') << q.task.Hash;
    EXPECT_EQ(q.taskClass, 9);
    EXPECT_EQ(q.msgId, 24000u);
    EXPECT_TRUE(q.isBatch);
    EXPECT_EQ(q.task.Data, "\x08" + Varint(vid) + Field(2, record) + Field(3, q.task.Hash));
  }
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_EQ(receivers, std::set<std::string>(nodes.begin(), nodes.end()));
}

TEST_F(Devices, ClosedSessionSignsOffOnlyForItsOwnDevices) {
  const Device d('\x25'), elsewhere('\x26');
  clustermgr::testing::ScopedClusterManager cluster(false);
  cluster.fake().SetRaftNodes({{ServerText(), clustermgr::RaftNodeState_Online}});
  // The service start handed over the app's own key store and the password
  // it started with ("pwd", not the configured default).
  auto mine = Record(d, "mo", 4);
  auto theirs = Record(elsewhere, "mo", 4);
  theirs.ProxyId = ServerText();
  ASSERT_TRUE(imdb::db::SetDeviceProxy(mine));
  ASSERT_TRUE(imdb::db::SetDeviceProxy(theirs));
  OffConnectProxy(elsewhere.raw, "mo", "dev", 9);
  EXPECT_TRUE(cluster.fake().QueuedTasks().empty());
  // The session's close event, through the callback the start registered.
  im_->app.area->Messaging().Dispatch(rive2duraz::message_center::AreaMessaging::NodeEvent::kClosed, d.raw, "mo",
                                      "dev", 9);
  ASSERT_TRUE(Eventually([&] { return !cluster.fake().QueuedTasks().empty(); }));
  const auto tasks = cluster.fake().QueuedTasks();
  ASSERT_EQ(tasks.size(), 1u);
  go_protos::ForwardMsg f;
  ASSERT_TRUE(f.Unmarshal(tasks[0].task.Data));
  go_protos::DeviceProxy off;
  ASSERT_TRUE(off.Unmarshal(f.GetMessage()));
  EXPECT_FALSE(off.GetIsOnline());
  EXPECT_EQ(off.GetVersion(), 9);
  EXPECT_EQ(rive2duraz::nodestore::BuildAddr(off.GetEdPuk()), im_->app.raw);
  EXPECT_TRUE(go_protos::VerifyDeviceProxy(off));
  // A wrong password signs nothing.
  cluster.fake().ClearQueuedTasks();
  SetNodeKeys(im_->app.keys, "other");
  OffConnectProxy(d.raw, "mo", "dev", 9);
  EXPECT_TRUE(cluster.fake().QueuedTasks().empty());
  SetNodeKeys(im_->app.keys, "pwd");
}

// ---- the device-record exchange (7202) ----

class Exchange : public Devices {
 protected:
  static void Send(std::string_view content) {
    ASSERT_TRUE(im_->server.area->Sends().SendP2pMsg(MSGID_imnew_save_proxy, im_->app.raw, content).err.has_value());
  }
  // A record a device hands in itself (its super node is the god node),
  // straight to the handler: every node of the loopback area is a super
  // node, so a routed send would count as a forward.
  static void Direct(std::string_view content) {
    Message m;
    m.Head.Sender = std::string(32, '\x50');
    m.Head.SenderSuperId = im_->god.raw;
    m.Body.emplace();
    m.Body->Content = std::string(content);
    DevProxySave(nullptr, rive2duraz::engine::Packet{}, m);
  }
  static std::string Forward(const std::string& record, std::string hash = "h_1_2", int64_t vid = 77) {
    return clustermgr::NewForwardMsg(vid, record, std::move(hash)).Marshal();
  }
  static std::optional<go_protos::DeviceProxy> Stored(const Device& d, const std::string& mid) {
    auto m = imdb::db::GetDeviceProxyListMap(d.text);
    auto it = m.find(mid);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(Exchange, ForwardFromAClusterNodeIsConfirmedWhateverItsRecord) {
  const Device d('\x41');
  clustermgr::testing::ScopedClusterManager cluster(false);
  cluster.fake().SetRaftNodes({{ServerText(), clustermgr::RaftNodeState_Online}});
  Send(Forward(Signed(Record(d, "f1", 3), d).Marshal(), "srv_77_5", 77));
  ASSERT_TRUE(Eventually([&] { return Confirmations().size() == 1; }));
  EXPECT_EQ(Confirmations()[0], R"({"TaskHash":"srv_77_5","ClusterId":77})");
  ASSERT_TRUE(Eventually([&] { return Stored(d, "f1").has_value(); }));
  EXPECT_EQ(Stored(d, "f1")->GetVersion(), 3);
  EXPECT_GT(Stored(d, "f1")->GetUpdatetime(), 0);
  // A bad signature is confirmed too, and not stored.
  auto bad = Signed(Record(d, "f2", 3), d);
  bad.Version = 4;
  Send(Forward(bad.Marshal(), "srv_77_6", 77));
  ASSERT_TRUE(Eventually([&] { return Confirmations().size() == 2; }));
  EXPECT_EQ(Confirmations()[1], R"({"TaskHash":"srv_77_6","ClusterId":77})");
  EXPECT_FALSE(Stored(d, "f2"));
}

TEST_F(Exchange, ForwardFromAnUnknownNodeIsDropped) {
  const Device d('\x42');
  clustermgr::testing::ScopedClusterManager cluster(false);
  cluster.fake().SetRaftNodes({{b58::Encode(std::string(32, '\x39')), clustermgr::RaftNodeState_Online}});
  Send(Forward(Signed(Record(d, "u1", 3), d).Marshal()));
  std::this_thread::sleep_for(300ms);  // a confirmation would have come back by now
  EXPECT_TRUE(Confirmations().empty());
  EXPECT_FALSE(Stored(d, "u1"));
}

TEST_F(Exchange, DirectRecordsAndPruning) {
  const Device d('\x43'), other('\x44');
  // A direct record signed by its user is stored.
  Direct(Signed(Record(d, "keep", 1), d).Marshal());
  ASSERT_TRUE(Eventually([&] { return Stored(d, "keep").has_value(); }));
  ASSERT_TRUE(imdb::db::SetDeviceProxy(Record(d, "gone", 1, false)));
  ASSERT_TRUE(imdb::db::SetDeviceProxy(Record(d, "tagme", 1)));
  // Signed by another key: not stored.
  auto foreign = Record(d, "foreign", 1);
  foreign.EdPuk = other.keys.public_key;
  Direct(Signed(foreign, other).Marshal());
  // Unsigned direct pruning changes nothing.
  auto prune = Record(d, R"({"keep":1})", -1);
  Direct(prune.Marshal());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Stored(d, "foreign"));
  EXPECT_TRUE(Stored(d, "gone"));
  EXPECT_FALSE(imdb::db::GetDelDeviceTag(d.text, "tagme"));
  // Pruning whose machine id is no JSON object changes nothing, signed or not.
  Direct(Signed(Record(d, "not json", -1), d).Marshal());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Stored(d, "gone"));
  // Signed by the user: offline devices go, online ones are tagged.
  Direct(Signed(prune, d).Marshal());
  ASSERT_TRUE(Eventually([&] { return !Stored(d, "gone"); }));
  EXPECT_TRUE(Eventually([&] { return imdb::db::GetDelDeviceTag(d.text, "tagme"); }));
  EXPECT_FALSE(imdb::db::GetDelDeviceTag(d.text, "keep"));
  // The tagged device's offline record deletes it.
  Direct(Signed(Record(d, "tagme", 1, false), d).Marshal());
  EXPECT_TRUE(Eventually([&] { return !Stored(d, "tagme"); }));
}

TEST_F(Exchange, OfflineRecordsEndTemporaryBindingsAfterTheFirstCharacter) {
  const Device d('\x45'), host('\x46');
  for (const std::string mid : {"_temp1", "x_temp"}) {
    auto rec = Record(d, mid, 2);
    imdb::db::SetTempDeviceProxy(host.text, rec);
    ASSERT_TRUE(imdb::db::SetDeviceProxy(rec));
    Direct(Signed(Record(d, mid, 2, false), d).Marshal());
    ASSERT_TRUE(Eventually([&] { return Stored(d, mid) && !Stored(d, mid)->GetIsOnline(); })) << mid;
  }
  auto temp = imdb::db::GetTempDeviceProxy(host.text);
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->contains(d.text + "_temp1"));
  EXPECT_FALSE(temp->contains(d.text + "x_temp"));
}

TEST_F(Exchange, PusherFollowUpsReachThePool) {
  const Device d('\x47');
  clustermgr::testing::ScopedClusterManager cluster(true);
  ASSERT_TRUE(imdb::db::SetDeviceProxy(Record(d, "p1", 1)));
  go_protos::DeviceDataList data;
  data.Addr = d.text;
  data.Version = 12;
  data.List.emplace_back();
  data.List.back().Addr = d.text;
  data.List.back().MachineId = "p1";
  auto db = imdb::db::GetDB(d.text);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Set(d.text + ":device_data", data.Marshal()));
  Direct(Signed(Record(d, "p2", 1), d).Marshal());
  // Each online device holds the list notice and its data notice once.
  for (const std::string mid : {"p1", "p2"}) {
    SCOPED_TRACE(mid);
    std::shared_ptr<msgpool::clientInfo> entry;
    ASSERT_TRUE(Eventually([&] {
      entry = msgpool::DefaultPool().Lookup(d.raw, mid);
      return entry && msgpool::SlotLen(entry->noticeDataList) == 2;
    }));
    auto reader = entry->noticeDataList.RLocker();
    std::lock_guard lock(reader);
    std::map<int, std::string> keys;
    for (const auto& [k, n] : entry->noticeDataList.data()) keys[n.GetType()] = k;
    EXPECT_EQ(keys[5], "dev" + d.text + mid + "12");
    ASSERT_EQ(keys[4].size(), d.text.size() + 2 + 36);
    EXPECT_EQ(keys[4].substr(0, d.text.size() + 2), d.text + "p2");
    go_protos::DeviceProxyList list;
    ASSERT_TRUE(list.Unmarshal(entry->noticeDataList.data().at(keys[4]).GetMessage()));
    std::set<std::string> mids;
    for (const auto& r : list.GetList()) mids.insert(r.GetMachineId());
    EXPECT_EQ(mids, (std::set<std::string>{"p1", "p2"}));
    EXPECT_EQ(list.GetList().size(), 2u);
  }
}

TEST_F(Exchange, ADeviceComingOnlineGetsWhatItsPusherStoredWhileItWasAway) {
  const Device d('\x48'), peer('\x49');
  clustermgr::testing::ScopedClusterManager cluster(true);
  ASSERT_TRUE(imdb::db::SetDeviceProxy(Record(d, "w1", 1, false)));
  // Stored and pushed as the cluster's consumer does, the device away.
  auto db = imdb::db::GetDB(d.text);
  ASSERT_TRUE(db);
  bean::UserMessage m;
  m.From = peer.raw;
  m.To = d.raw;
  m.Version = 20001;
  m.Content = "while away";
  ASSERT_TRUE(imdb::SaveUserMsgNew(*db, m));
  ASSERT_TRUE(imdb::GetMsgPusher(peer.raw, d.raw, d.raw)->SendMsg());
  auto entry = msgpool::DefaultPool().Lookup(d.raw, "w1");
  if (entry) {
    std::shared_lock lock(entry->userMessageTreeMutex);
    EXPECT_TRUE(entry->userMsgListV2.empty());
  }
  // Its record comes back online: the wake-up pushes the text.
  Direct(Signed(Record(d, "w1", 2), d).Marshal());
  ASSERT_TRUE(Eventually([&] {
    entry = msgpool::DefaultPool().Lookup(d.raw, "w1");
    if (!entry) return false;
    std::shared_lock lock(entry->userMessageTreeMutex);
    return entry->userMsgListV2.size() == 1;
  }));
}

// ---- temporary bindings, relays and notice settings ----

TEST_F(Devices, BindTempProxyAddr) {
  const Device d('\x51'), host('\x52');
  auto req = [&](bool sign) {
    go_protos::BindDeviceProxy b;
    b.Addr = host.text;
    auto rec = Record(d, "b1", 1);
    b.Proxy = protort::Nested<go_protos::DeviceProxy>(sign ? Signed(rec, d) : rec);
    return b.Marshal();
  };
  {
    clustermgr::testing::ScopedClusterManager cluster(false);  // not the pusher: answered, nothing bound
    auto r = Ask(MSGID_imnew_bind_temp_dev_to_addr, req(true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetCode(), 0u);
    EXPECT_FALSE(imdb::db::GetTempDeviceProxy(host.text));
  }
  clustermgr::testing::ScopedClusterManager cluster(true);
  auto unsigned_ = Ask(MSGID_imnew_bind_temp_dev_to_addr, req(false));
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->GetCode(), 500u);
  EXPECT_EQ(unsigned_->GetMsg(), kSaveSignErr);
  auto bad = Ask(MSGID_imnew_bind_temp_dev_to_addr, std::string("\xff", 1));
  ASSERT_TRUE(bad);
  go_protos::BindDeviceProxy probe;
  EXPECT_EQ(bad->GetMsg(), "DevProxySave err: " + probe.Unmarshal(std::string("\xff", 1)).error().message());
  auto ok = Ask(MSGID_imnew_bind_temp_dev_to_addr, req(true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->GetCode(), 0u);
  auto temp = imdb::db::GetTempDeviceProxy(host.text);
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->contains(d.text + "b1"));
}

class Relay : public Devices {
 protected:
  static void SetUpTestSuite() {
    Devices::SetUpTestSuite();
    ASSERT_TRUE(im_->god.area->Messaging().Register_p2p(
        MSGID_pull_sig, [](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, Message& m) {
          std::lock_guard lock(mu_);
          relayed_.push_back(m.Body ? m.Body->GetContent() : "");
        }));
  }
  static std::vector<std::string> Relayed() {
    std::lock_guard lock(mu_);
    return relayed_;
  }
  // A device record that leads to the god node itself, so its relays are seen.
  static go_protos::DeviceProxy GodDevice(std::string addr, bool online) {
    go_protos::DeviceProxy p;
    p.Addr = std::move(addr);
    p.MachineId = im_->god.machine;
    p.ProxyId = b58::Encode(im_->god.raw);
    p.IsOnline = online;
    p.Version = 1;
    return p;
  }
  static go_protos::P2PMsgData Data(std::string to, std::string mid, const crypto::Ed25519Keys& k) {
    go_protos::P2PMsgData d;
    d.ToAddr = std::move(to);
    d.ToMachineId = std::move(mid);
    d.Data = "payload";
    d.EDPuk = k.public_key;
    d.Sign = crypto::Ed25519Sign(k.private_key, "payload").value();
    return d;
  }
  static inline std::vector<std::string> relayed_;  // guarded by mu_
};

TEST_F(Relay, SendP2pMsgToNode) {
  const auto serverKeys = crypto::Ed25519FromSeed(std::string(32, '\x73')).value();
  ASSERT_EQ(rive2duraz::nodestore::BuildAddr(serverKeys.public_key), im_->server.raw);
  const Device stranger('\x53');
  const std::string user = b58::Encode(im_->god.raw);
  ASSERT_TRUE(imdb::db::SetDeviceProxy(GodDevice(user, true)));
  auto off = GodDevice(user, false);
  off.MachineId = "offline";
  ASSERT_TRUE(imdb::db::SetDeviceProxy(off));
  struct Case {
    const char* name;
    go_protos::P2PMsgData req;
    uint32_t code;
    std::string msg;
  };
  auto wrongSig = Data(user, im_->god.machine, serverKeys);
  wrongSig.Data = "other";
  const Case cases[] = {
      {"unknown machine", Data(user, "nobody", serverKeys), 500, std::string(kNotOnline)},
      {"offline machine", Data(user, "offline", serverKeys), 500, std::string(kNotOnline)},
      {"signature not over Data", wrongSig, 500, std::string(kSaveSignErr)},
      {"signer is not the sender", Data(user, im_->god.machine, stranger.keys), 500, std::string(kSaveSignErr)},
      {"one online machine", Data(user, im_->god.machine, serverKeys), 0, "ok"},
      {"every machine", Data(user, "", serverKeys), 0, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ask(MSGID_imnew_Send_P2pMsg_ToNode, c.req.Marshal());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetCode(), c.code);
    EXPECT_EQ(r->GetMsg(), c.msg);
  }
  // One relay for the single machine, one more for every machine (the
  // offline record's machine is not the god node's, so that relay is lost).
  ASSERT_TRUE(Eventually([&] { return Relayed().size() >= 2; })) << Relayed().size();
  go_protos::ToSdkOnlineMsg msg;
  ASSERT_TRUE(msg.Unmarshal(Relayed()[0]));
  EXPECT_EQ(msg.GetCmd(), 9u);
  EXPECT_EQ(msg.GetBody(), "payload");
}

TEST_F(Relay, SendMediaMsgToNode) {
  const Device user('\x54');
  ASSERT_TRUE(imdb::db::SetDeviceProxy(Record(user, "m1", 1)));
  go_protos::PushMsg req;
  req.AddrList = {user.text, user.text};
  req.MsgType = 3;
  req.Content = "c";
  {
    auto r = Ask(MSGID_imnew_Send_MediaMsg_ToNode, req.Marshal());  // no cluster manager: not a cluster node
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetCode(), 500u);
  }
  clustermgr::testing::ScopedClusterManager cluster(false);
  cluster.fake().SetRaftNodes({{ServerText(), clustermgr::RaftNodeState_Online}});
  const int before = PushServer().Requests();
  auto r = Ask(MSGID_imnew_Send_MediaMsg_ToNode, req.Marshal());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetCode(), 0u);
  ASSERT_TRUE(Eventually([&] { return PushServer().Requests() == before + 1; }));
  std::this_thread::sleep_for(300ms);  // a second post would have come by now
  EXPECT_EQ(PushServer().Requests(), before + 1);
  EXPECT_NE(PushServer().Request().find("\"machineId\":\"m1\""), std::string::npos) << PushServer().Request();
}

TEST_F(Relay, SetDeviceNoticePostsTheBodyUnread) {
  const int before = PushServer().Requests();
  auto r = Ask(MSGID_imnew_Set_Device_Notice, "opaque\x01" "body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetCode(), 200u);
  EXPECT_EQ(r->GetMsg(), "ok");
  ASSERT_TRUE(Eventually([&] { return PushServer().Requests() == before + 1; }));
  const std::string seen = PushServer().Request();
  EXPECT_EQ(seen.rfind("POST /push/setNotice ", 0), 0u) << seen;
  EXPECT_NE(seen.find("opaque\x01" "body"), std::string::npos);
}

TEST_F(Relay, GetDeviceNotice) {
  const std::string self = ServerText();
  go_protos::DeviceDataList stored;
  stored.Addr = self;
  stored.Version = 12;
  stored.Ver = 3;
  stored.List.emplace_back();
  stored.List.back().MachineId = "x";
  auto db = imdb::db::GetDB(self);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Set(self + ":device_data", stored.Marshal()));
  struct Case {
    std::string addr;
    int64_t version;
    uint32_t code;
    size_t items;
  };
  const Case cases[] = {{self, 12, 200, 0}, {self, 11, 200, 1}, {Device('\x55').text, 0, 500, 0}};
  for (const auto& c : cases) {
    go_protos::DeviceDataList req;
    req.Addr = c.addr;
    req.Version = c.version;
    auto r = Ask(MSGID_imnew_Get_Device_Notice, req.Marshal());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetCode(), c.code) << c.version;
    if (c.code != 200) continue;
    go_protos::DeviceDataList got;
    ASSERT_TRUE(got.Unmarshal(r->GetBody()));
    EXPECT_EQ(got.GetList().size(), c.items);
    EXPECT_EQ(got.GetVersion(), 12);
    EXPECT_EQ(got.GetVer(), 3);
  }
}

}  // namespace
}  // namespace im_device_test
}  // namespace zelbim::chat::handler
