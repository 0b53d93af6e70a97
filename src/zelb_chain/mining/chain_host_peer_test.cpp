// A neighbour for the chain host's process tests, run by them as a step:
// it joins a running host with the real handshake and sends what the test
// asks for, timing the host's answers meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"

namespace zelb_chain::mining {
namespace chain_host_peer_test {
namespace {

namespace cfg = zelb_chain::config;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One question to the host and how long its answer took; no answer within
// the limit counts as the limit.
struct Asked {
  std::optional<std::string> answer;
  double seconds = 0;
};
Asked Ask(ChainNet& net, const AddressNet& host, uint64_t id, std::string_view content) {
  const auto since = Clock::now();
  auto r = net.SendNeighborMsgWaitRequest(id, host, content, 10s);
  Asked out;
  out.seconds = Seconds(Clock::now() - since);
  if (r && *r) out.answer = **r;
  return out;
}

// ZELB_CHAIN_HOST_FLOOD names a running host ("ip:port") of the network
// named ZELB_CHAIN_HOST_AREA. This neighbour joins it and sends it, as fast
// as it can, ZELB_CHAIN_HOST_FLOOD_COUNT new-block messages (10201) by
// neighbour message, cycling through the blocks of the record file
// ZELB_CHAIN_HOST_FLOOD_BLOCKS. From the first send on, and then for
// ZELB_CHAIN_HOST_FLOOD_HOLD seconds more, a second task asks the host its
// height and the newest block of the file by turns. Written to
// ZELB_CHAIN_HOST_CHECK_OUT as JSON: "sent", "sendSeconds", "asked",
// "answered", "slowest" (seconds) and "heights" (every height answered).
TEST(ChainHostData, FloodsAHostWhenAsked) {
  const std::string entry = Env("ZELB_CHAIN_HOST_FLOOD"), areaName = Env("ZELB_CHAIN_HOST_AREA"),
                    file = Env("ZELB_CHAIN_HOST_FLOOD_BLOCKS"), out = Env("ZELB_CHAIN_HOST_CHECK_OUT");
  if (entry.empty() || areaName.empty() || file.empty() || out.empty()) {
    GTEST_SKIP() << "only for the chain host's process test";
  }
  const int count = std::atoi(Env("ZELB_CHAIN_HOST_FLOOD_COUNT").c_str());
  const int hold = std::atoi(Env("ZELB_CHAIN_HOST_FLOOD_HOLD").c_str());
  ASSERT_GT(count, 0);

  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  go_protos::RepeatedBlockHeadAndTxs all;
  ASSERT_TRUE(all.Unmarshal(bytes.str()));
  ASSERT_FALSE(all.Bhat.empty());
  std::vector<std::string> blocks;
  for (const auto& b : all.Bhat) blocks.push_back(b.Marshal());
  ASSERT_TRUE(all.Bhat.back().Bh);
  const std::string newest = all.Bhat.back().Bh->GetHash();

  // An area of its own context, joining the host as its entry node.
  utils::testutil::TempDir dir("flood_peer");
  std::ofstream(std::filesystem::path(dir.path()) / "nodeEntry.json") << nlohmann::json{{entry, ""}}.dump();
  auto keys = std::make_shared<rive2duraz::nodestore::testing::FakeKeystore>(std::string(32, '\x5f'), "pwd");
  auto g = rive2duraz::global::NewGlobal(*keys, "pwd");
  ASSERT_TRUE(g) << g.error().message();
  auto made = rive2duraz::Area::NewAreaByGlobal(keystore::v1::crypto::Sha256(areaName), keys, "pwd", **g,
                                                rive2duraz::AreaOptions{.confDir = dir.path()});
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<rive2duraz::Area> area = *made;
  area->SetLeveldbPath(dir.path() + "/p2pmessage");
  area->SetNetTypeToTest();
  auto tcp = std::make_unique<rive2duraz::engine::TcpTransport>((*g)->GetEngine(),
                                                               rive2duraz::message_center::testing::AreaNode::Settings());
  area->SetTransports({.tcp = tcp.get()});
  ASSERT_TRUE(area->StartUPGlobal(false, **g, "127.0.0.1", 0).has_value());
  auto net = AreaChainNet(area);
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return !net->GetLogicNodes().empty(); }, 30s))
      << "the host was not joined";
  const AddressNet host = net->GetLogicNodes().front();

  std::atomic<bool> sending{true};
  int asked = 0, answered = 0;
  double slowest = 0;
  std::vector<uint64_t> heights;
  std::thread asker([&] {
    const auto end = [&] { return Clock::now() + std::chrono::seconds(hold); };
    auto until = end();
    for (int i = 0; sending.load() || Clock::now() < until; ++i) {
      if (sending.load()) until = end();
      const bool height = i % 2 == 0;
      Asked a = height ? Ask(*net, host, cfg::MSGID_heightBlock, "")
                       : Ask(*net, host, cfg::MSGID_getBlockHeadVO, newest);
      ++asked;
      slowest = std::max(slowest, a.seconds);
      if (a.answer) {
        ++answered;
        if (height && a.answer->size() >= 16) heights.push_back(utils::BytesToUint64(a.answer->substr(8, 8)));
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto since = Clock::now();
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (area->Messaging().SendNeighborMsg(cfg::MSGID_multicast_blockhead, host, blocks[i % blocks.size()])) ++sent;
  }
  const double sendSeconds = Seconds(Clock::now() - since);
  sending.store(false);
  asker.join();

  std::ofstream(out) << nlohmann::json{{"sent", sent},         {"sendSeconds", sendSeconds}, {"asked", asked},
                                       {"answered", answered}, {"slowest", slowest},         {"heights", heights}}
                            .dump()
                     << "\n";
  area->DestroyByGlobal(g->get());
  area.reset();
  (*g)->GetEngine().Shutdown();
}

}  // namespace
}  // namespace chain_host_peer_test
}  // namespace zelb_chain::mining
