// The network side of a node: opens (or creates) the key store in its
// configuration folder, starts an area as a super node with TCP, QUIC and
// WebSocket listeners, or as an app node behind "remoteAddr", joins the
// entry nodes of "conf/nodeEntry.json", logs when discovery converges and
// runs until interrupted.
//
// Usage: overlay_host -c <settings.json>
//   "conf"        folder of the node's files (key store, overlay files, store)
//   "addrPre"     address prefix of the key store
//   "pwd"/"imPwd" key-store and network-key passwords (the node's own keys)
//   "areaName"    network name; its SHA-256 is the area's 32-byte name
//   "remoteAddr"  proxy "host:port": the node runs as an app node behind it
//   "ip"          own address announced to peers (default "127.0.0.1")
//   "tcpPort"     TCP and QUIC listener port (the next free of 100 is taken)
//   "wsPort"      WebSocket listener port, 0 for none
//   "imService"   true: the messaging service runs on the area, so the node
//                 is a proxy and service node for the app nodes behind it;
//                 "messaging service registered" is printed once it is bound.
//                 The host itself stores and answers the app nodes' profile
//                 uploads, private sends, group creations and group texts,
//                 in the messaging database under "<conf>/imdb", and
//                 delivers the push pool's bundles to the devices. It runs
//                 the messaging cluster: logs under "logData" of the working
//                 directory; "cluster nodes …" is printed once it is built
//   "clusterNodes" Base58 ids of the cluster's nodes (with "imService");
//                 empty or absent: the host alone masters every cluster
//   "netType"     "release": peers on loopback and private addresses are
//                 not probed (so never taken as super nodes); anything else,
//                 the default, is the test network, as the node runs
//   "ntpServers"  SNTP servers of the network time ("host" or "host:port");
//                 an empty list keeps SNTP off; absent: the built-in list
//   "probeTo"     Base58 id of a node to probe, with "probeProxy" its proxy
//                 ("" when it has none): a point-to-point request is sent
//                 each second until its answer, the answering node's id,
//                 is back; "probe answer <id>" is printed then. Every host
//                 answers probes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/cluster_tasks.h"
#include "host/cluster_host.h"
#include "host/im_consumers.h"
#include "host/server_nodes.h"
#include "keystore/adapterP2P/p2p_use_keystore.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/config/config.h"
#include "zelbim/im_client.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/msg_pusher.h"
#include "zelbim/group/handler/delivery.h"
#include "zelbim/msgpool/delivery.h"
#include "zelbsdk/keystore/kstore.h"

namespace {

using rive2duraz::nodestore::address::B58String;

struct Settings {
  std::string conf = "conf";
  std::string addrPre = "ZELB";
  std::string pwd;
  std::string imPwd;
  std::string areaName = "zelbnode";
  std::string remoteAddr;
  std::string ip = "127.0.0.1";
  uint16_t tcpPort = 19981;
  uint16_t wsPort = 0;
  std::string netType = "test";
  bool imService = false;
  std::optional<std::vector<std::string>> ntpServers;
  std::vector<std::string> clusterNodes;
  std::string probeTo;
  std::string probeProxy;
};

// A point-to-point request every host answers with its own id, and its
// answer: a test follows them across the processes' routes.
constexpr uint64_t kMsgIdProbe = 7980;
constexpr uint64_t kMsgIdProbeAnswer = 7981;

// One output line per call: the watcher threads print side by side.
// One write per line, so the log lines other threads write to the same
// stream never land inside it.
void PrintLine(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

// The last cluster summary printed, once the elections have settled.
struct {
  std::mutex mu;
  std::string line;  // guarded by mu
} lastSummary;

int Fail(const std::string& text) {
  std::cerr << "overlay_host: " << text << std::endl;
  return 1;
}

bool ReadSettings(const std::string& path, Settings& s, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  try {
    nlohmann::json j = nlohmann::json::parse(in);
    s.conf = j.value("conf", s.conf);
    s.addrPre = j.value("addrPre", s.addrPre);
    s.pwd = j.value("pwd", s.pwd);
    s.imPwd = j.value("imPwd", s.imPwd);
    s.areaName = j.value("areaName", s.areaName);
    s.remoteAddr = j.value("remoteAddr", s.remoteAddr);
    s.ip = j.value("ip", s.ip);
    s.tcpPort = j.value("tcpPort", s.tcpPort);
    s.wsPort = j.value("wsPort", s.wsPort);
    s.netType = j.value("netType", s.netType);
    s.imService = j.value("imService", s.imService);
    if (j.contains("ntpServers")) s.ntpServers = j.at("ntpServers").get<std::vector<std::string>>();
    if (j.contains("clusterNodes")) s.clusterNodes = j.at("clusterNodes").get<std::vector<std::string>>();
    s.probeTo = j.value("probeTo", s.probeTo);
    s.probeProxy = j.value("probeProxy", s.probeProxy);
  } catch (const nlohmann::json::exception& e) {
    err = std::string("parse ") + path + ": " + e.what();
    return false;
  }
  if (s.pwd.empty() || s.imPwd.empty()) {
    err = "\"pwd\" and \"imPwd\" must be set";
    return false;
  }
  return true;
}

std::string Neighbours(rive2duraz::Area& area) {
  std::string out;
  for (const auto& id : area.NodeManager().GetAllNodesAddr()) {
    if (!out.empty()) out += ",";
    out += B58String(id);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string confFile = "config.json";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-c" || a == "--conf") && i + 1 < argc) confFile = argv[++i];
  }
  Settings s;
  if (std::string err; !ReadSettings(confFile, s, err)) return Fail(err);
  // Signals are taken by one waiting thread; every other thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The messaging service stamps its records with the network time.
  rive2duraz::ntp::NetworkTime::Options time;
  if (s.ntpServers) time.servers = *s.ntpServers;
  (void)rive2duraz::ntp::ConfigureNetworkTime(std::move(time));
  rive2duraz::ntp::StartNetworkTime();

  std::error_code ec;
  std::filesystem::create_directories(s.conf, ec);
  if (s.imService) {
    // The messaging database lives beside the node's other files.
    zelbim::imdb::db::Settings dbSettings;
    dbSettings.root = (std::filesystem::path(s.conf) / "imdb").string();
    if (!zelbim::imdb::db::ConfigureDefaultRegistry(dbSettings)) return Fail("the messaging database is already open");
  }
  auto kstore = zelbsdk::keystore::NewKstore((std::filesystem::path(s.conf) / "wallet.bin").string(), s.addrPre,
                                             s.pwd, s.imPwd);
  if (!kstore) return Fail("key store: " + kstore.error().message());
  auto ks = kstore->Wallet->GetKeystore(0);
  if (!ks) return Fail("key store has no keystore 0");
  auto prkHex = kstore->ExportImPrivateKey(0, s.imPwd);
  auto prk = prkHex ? utils::HexDecode(*prkHex) : std::nullopt;
  if (!prk) return Fail("the network key cannot be unlocked");
  auto p2pKeys = keystore::adapterP2P::P2PUseKeystore::New(*ks, *prk);
  if (!p2pKeys) return Fail("network keys: " + p2pKeys.error().message());
  std::shared_ptr<keystore::adapter::KeystoreInterface> keys = *p2pKeys;

  auto g = rive2duraz::global::NewGlobal(*keys, s.imPwd);
  if (!g) return Fail("context: " + g.error().message());
  rive2duraz::AreaOptions options;
  options.confDir = s.conf;
  const std::string areaName = keystore::v1::crypto::Sha256(s.areaName);
  auto made = rive2duraz::Area::NewAreaByGlobal(areaName, keys, s.imPwd, **g, options);
  if (!made) return Fail("area: " + made.error().message());
  std::shared_ptr<rive2duraz::Area> area = *made;
  rive2duraz::engine::Engine& engine = (*g)->GetEngine();
  auto tcp = std::make_unique<rive2duraz::engine::TcpTransport>(engine);
  auto quic = std::make_unique<rive2duraz::engine::QuicTransport>(engine);
  auto ws = std::make_unique<rive2duraz::engine::WsTransport>(&engine);
  area->SetTransports({.tcp = tcp.get(), .quic = quic.get(), .ws = ws.get()});
  area->SetLeveldbPath((std::filesystem::path(s.conf) / "p2pmessage").string());
  if (s.netType != "release") area->SetNetTypeToTest();
  const bool isApp = !s.remoteAddr.empty();
  if (isApp) {
    area->SetPhoneNode();
    const auto colon = s.remoteAddr.rfind(':');
    if (colon == std::string::npos) return Fail("\"remoteAddr\" needs host:port");
    if (!area->SetAreaGodAddr(s.remoteAddr.substr(0, colon), std::stoll(s.remoteAddr.substr(colon + 1))).first) {
      return Fail("proxy refused: " + s.remoteAddr);
    }
  } else {
    area->NodeManager().NodeSelf()->SetIsSuper(true);
    area->NodeManager().NodeSelf()->WsPort = s.wsPort;
    // Its devices take pushes from this node's session alone: it hands
    // them only those of the cluster's nodes.
    area->MessageCenter().SetClientRelayGuard(zelbim::chat::handler::PushRelayAllowed);
  }
  // Bound before the area starts, so a probe that arrives finds them. The
  // table lives as long as the area, so it must not keep the area alive.
  (void)area->Messaging().Register_p2p(
      kMsgIdProbe, [weak = std::weak_ptr<rive2duraz::Area>(area)](
                       rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&,
                       rive2duraz::message_center::Message& m) {
        auto a = weak.lock();
        if (!a || a->Destroyed()) return;
        (void)a->Messaging().SendP2pReplyMsg(m, kMsgIdProbeAnswer, B58String(a->GetNetId()));
      });
  (void)area->Messaging().Register_p2p(
      kMsgIdProbeAnswer, [](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&,
                            rive2duraz::message_center::Message& m) {
        if (!m.Body) return;
        (void)rive2duraz::message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
      });
  if (auto st = area->StartUPGlobal(false, **g, s.ip, s.tcpPort); !st) return Fail("start: " + st.error().message());
  const auto listeners = (*g)->Listeners();
  if (!isApp && !listeners.StartTCP && !listeners.StartQuic && !listeners.StartWs) {
    return Fail("no listener could open");
  }
  PrintLine("netid " + B58String(area->GetNetId()) + " tcp " + std::to_string(listeners.Port) + " quic " +
            std::to_string(listeners.QuicPort) + " ws " + std::to_string(listeners.WsPort));

  overlay_host::ClusterHost cluster;
  if (s.imService) {
    // The cluster exists before any request is routed to it.
    auto built = overlay_host::StartCluster(B58String(area->GetNetId()), s.clusterNodes,
                                            overlay_host::AreaSessionCheck(area));
    if (!built) return Fail("cluster: " + built.error().message());
    cluster = std::move(*built);
    cluster.manager->PrintDBClusterInfo();
    PrintLine(overlay_host::ClusterSummary(cluster));
    // Votes, announcements and their answers travel through the service's
    // area from the first election on; the rest of the service binds only
    // once the area has converged, and what was sent or answered before
    // that was lost.
    zelbim::imconfig::SetArea(area);
    overlay_host::StartClusterTasks(*area);
    // Each time every cluster has its master again, the summary shows how
    // many this node masters.
    zelbim::clustermgr::ClusterElections::Options elections;
    elections.settled = [manager = cluster.manager] {
      manager->PrintDBClusterInfo();
      const std::string line = overlay_host::ClusterSummary(overlay_host::ClusterHost{manager, nullptr, nullptr});
      {
        std::lock_guard lock(lastSummary.mu);
        lastSummary.line = line;
      }
      PrintLine(line);
    };
    overlay_host::StartElections(cluster, std::move(elections));
    // What the pushers leave in the push pool goes out to the devices
    // through their proxy nodes; like the pool, the stage lives for the
    // process.
    zelbim::msgpool::Delivery::Options delivery;
    delivery.link = zelbim::msgpool::ProxyLink(zelbim::config::Get().PushAnswerTimeout);
    // A group's pusher moves on only past what a device has answered for,
    // and a conversation's pusher leaves out the texts it answered for.
    delivery.delivered = [](const std::string& addr, const std::string& machineId,
                            const zelbim::msgpool::Bundle& b) {
      zelbim::group::handler::RecordDelivered(addr, machineId, b);
      zelbim::imdb::RecordUserMessagesDelivered(addr, machineId, b);
    };
    static auto* const stage = new zelbim::msgpool::Delivery(zelbim::msgpool::DefaultPool(), std::move(delivery));
    (void)stage;
    // The requests app nodes send here are consumed by the master of their
    // cluster once logged. The table lives for the process, so it must not
    // keep the area alive.
    overlay_host::RegisterConsumers([weak = std::weak_ptr<rive2duraz::Area>(area)](
                                        const rive2duraz::message_center::Message& req, uint64_t id,
                                        std::string_view content) -> utils::Status {
      auto a = weak.lock();
      if (!a || a->Destroyed()) return utils::Fail(zelbim::chat::api::kErrAreaNil);
      return a->Messaging().SendP2pReplyMsg(req, id, content);
    });
    overlay_host::RegisterServerNodesHandler(area);
    // The service binds its ids once the area has converged; it returns
    // early when the area ends first.
    utils::RunGuarded([area, keys, imPwd = s.imPwd] {
      zelbim::RegisterIMClient(area, keys, imPwd);
      if (!area->Destroyed()) PrintLine("messaging service registered");
    });
  }

  std::stop_source stop;
  // A master announced after the elections settled (a loop that stood
  // while the winner's announcement was on its way) changes the summary
  // too: between rounds of elections each change is one more line.
  std::thread summaries([&] {
    while (utils::SleepFor(stop.get_token(), std::chrono::seconds(1))) {
      if (!cluster.elections || cluster.elections->Running() != 0) continue;
      const std::string line = overlay_host::ClusterSummary(cluster);
      {
        std::lock_guard lock(lastSummary.mu);
        if (lastSummary.line.empty() || lastSummary.line == line) continue;
        lastSummary.line = line;
      }
      PrintLine(line);
    }
  });
  // Each change of the known nodes is one line, for whoever watches.
  std::thread peers([&] {
    size_t last = 0;
    while (utils::SleepFor(stop.get_token(), std::chrono::milliseconds(200))) {
      const size_t n = area->NodeManager().GetAllNodesAddr().size();
      if (n == last) continue;
      last = n;
      PrintLine("peers " + B58String(area->GetNetId()) + " " + std::to_string(n) + " " + Neighbours(*area));
    }
  });
  std::thread watcher([&] {
    while (!stop.stop_requested()) {
      if (!area->WaitAutonomyFinish(stop.get_token())) return;
      rive2duraz::engine::Log().Info("area converged: {}", B58String(area->GetNetId()));
      PrintLine("converged " + B58String(area->GetNetId()) + " neighbours " + Neighbours(*area));
      // Wait for the next time it leaves and converges again.
      while (!stop.stop_requested() && area->CheckAutonomyFinish()) utils::SleepFor(stop.get_token(), std::chrono::milliseconds(200));
    }
  });
  std::thread probe([&] {
    if (s.probeTo.empty()) return;
    const auto to = rive2duraz::nodestore::address::AddressFromB58String(s.probeTo);
    const auto toProxy = rive2duraz::nodestore::address::AddressFromB58String(s.probeProxy);
    while (utils::SleepFor(stop.get_token(), std::chrono::seconds(1))) {
      auto r = area->Messaging().SendP2pMsgProxyWaitRequest(kMsgIdProbe, to, toProxy, area->GodID(), "probe",
                                                            std::chrono::seconds(3));
      if (r.reply) {
        PrintLine("probe answer " + *r.reply);
        return;
      }
    }
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  stop.request_stop();
  probe.join();
  watcher.join();
  peers.join();
  summaries.join();
  overlay_host::StopCluster(cluster);
  area->DestroyByGlobal(g->get());
  area.reset();
  engine.Shutdown();
  ws.reset();
  quic.reset();
  tcp.reset();
  PrintLine("stopped");
  // Pool tasks such as a group's push loop may still be running: ending
  // without the static destructors keeps the state they use alive to the end.
  rive2duraz::engine::Log().Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
