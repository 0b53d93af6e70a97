// A started proxy node on loopback for tests of an app node behind it: a
// real area of the network named by config::AreaName with a TCP listener,
// whose 7201 answers come from a script; it records every device record and
// each 70901. Tests register more handlers on `area`.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/protos/device.pb.h"
#include "utils/testing/temp_dir.h"
#include "zelbsdk/config/config.h"
#include "utils/thread_annotations.h"

namespace zelbsdk::module::im::testing {

using namespace std::chrono_literals;
using rive2duraz::message_center::Message;
using rive2duraz::nodestore::address::B58String;

// Under one folder per run, which goes at exit.
inline std::string TempDir(const std::string& name) {
  static auto* const root = new ::utils::testutil::TempDir("proxy_area");
  auto d = std::filesystem::path(root->path()) / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d.string();
}

inline uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline go_protos::RespBase Resp(uint32_t code, std::string body = "") {
  go_protos::RespBase r;
  r.Code = code;
  r.Msg = "ok";  // a zero record would encode to no bytes: no answer
  if (!body.empty()) r.Body = body;
  return r;
}

// A started proxy node of the area named by config::AreaName whose 7201
// answers come from a script; it records every record and 70901.
struct Proxy {
  explicit Proxy(char seed) {
    dir = TempDir(std::string("proxy_") + seed);
    keys = std::make_shared<rive2duraz::nodestore::testing::FakeKeystore>(std::string(32, seed), "pwd");
    // The engine is named by the node's address, as the process context
    // names it; the handshake compares the two.
    const auto probe = rive2duraz::nodestore::NodeManager::NewNodeManager(keys, "pwd").value();
    g = std::make_unique<rive2duraz::global::Global>(B58String(probe->SelfId()),
                                                     rive2duraz::engine::Engine::Options{.connecting_delete_delay = 1ms});
    const std::string name = ::keystore::v1::crypto::Sha256(config::AreaName);
    area = rive2duraz::Area::NewAreaByGlobal(name, keys, "pwd", *g, rive2duraz::AreaOptions{.confDir = dir}).value();
    area->SetLeveldbPath(dir + "/p2pmessage");
    tcp = std::make_unique<rive2duraz::engine::TcpTransport>(g->GetEngine(),
                                                            rive2duraz::message_center::testing::AreaNode::Settings());
    area->SetTransports({.tcp = tcp.get()});
    port = FreePort();
    EXPECT_TRUE(area->StartUPGlobal(false, *g, "127.0.0.1", port).has_value());
    // The handler may still run while the proxy goes: it holds the area weakly.
    std::weak_ptr<rive2duraz::Area> weak = area;
    area->Messaging().Register_p2p(7201, [this, weak](auto*, const auto&, Message& m) {
      go_protos::DeviceProxy rec;
      (void)rec.Unmarshal(m.Body->GetContent());
      std::optional<go_protos::RespBase> a;
      {
        ::utils::MutexLock lock(mu);
        records.push_back(rec);
        times.push_back(now);
        if (!script.empty()) {
          a = script.front();
          script.pop_front();
        } else {
          a = otherwise;
        }
      }
      if (auto self = weak.lock(); a && self) (void)self->Messaging().SendP2pReplyMsg(m, 20002, a->Marshal());
    });
    area->Messaging().Register_p2p(70901, [this](auto*, const auto&, Message&) { ++answers; });
  }
  ~Proxy() {
    area->DestroyByGlobal(g.get());
    area.reset();
    g->GetEngine().Shutdown();
    tcp.reset();
  }
  void Script(std::vector<go_protos::RespBase> rs) {
    ::utils::MutexLock lock(mu);
    script.assign(rs.begin(), rs.end());
  }
  // The answer once the script is spent (none by default).
  void Otherwise(std::optional<go_protos::RespBase> r) {
    ::utils::MutexLock lock(mu);
    otherwise = std::move(r);
  }
  size_t Records() {
    ::utils::MutexLock lock(mu);
    return records.size();
  }
  std::string Remote() const { return "127.0.0.1:" + std::to_string(port); }

  std::string dir;
  uint16_t port = 0;
  std::shared_ptr<rive2duraz::nodestore::testing::FakeKeystore> keys;
  std::unique_ptr<rive2duraz::global::Global> g;
  std::shared_ptr<rive2duraz::Area> area;
  std::unique_ptr<rive2duraz::engine::TcpTransport> tcp;
  ::utils::Mutex mu;
  std::deque<go_protos::RespBase> script GUARDED_BY(mu);
  std::optional<go_protos::RespBase> otherwise GUARDED_BY(mu);
  std::vector<go_protos::DeviceProxy> records GUARDED_BY(mu);
  std::vector<std::chrono::nanoseconds> times GUARDED_BY(mu);  // fake time of each record
  std::chrono::nanoseconds now GUARDED_BY(mu){0};
  std::atomic<int> answers{0};
};

}  // namespace zelbsdk::module::im::testing
