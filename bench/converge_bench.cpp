// Time for an area of N nodes on loopback to converge: one node with
// listeners and N - 1 app nodes behind it, each on its own process context
// (engine, transports, store) in this process. A pass starts every app node
// and ends when the last has converged; setting up and ending the nodes is
// not timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"

namespace {

using namespace rive2duraz;
namespace fs = std::filesystem;

// One area name for the whole run: each Node passes it, so the nodes of a pass belong to the same
// area.
const std::string kArea(32, 'B');

struct Node {
  Node(int i, const fs::path& root) {
    dir = (root / ("n" + std::to_string(i))).string();
    fs::create_directories(dir);
    // The index plus one goes into the first two bytes, low byte first, so each node gets its own
    // key seed: i = 0 gives 1 and 0, i = 299 gives 0x2C and 0x01.
    std::string seed(32, '\0');
    seed[0] = static_cast<char>(i + 1);
    seed[1] = static_cast<char>((i + 1) >> 8);
    seed[2] = 'b';
    keys = std::make_shared<nodestore::testing::FakeKeystore>(seed, "pwd");
    g = std::make_unique<global::Global>("bench_" + std::to_string(i),
                                         engine::Engine::Options{.connecting_delete_delay = std::chrono::milliseconds(1)});
    area = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, AreaOptions{.confDir = dir}).value();
    area->SetLeveldbPath(dir + "/p2pmessage");
    tcp = std::make_unique<engine::TcpTransport>(g->GetEngine(), message_center::testing::AreaNode::Settings());
    quic = std::make_unique<engine::QuicTransport>(g->GetEngine());
    // The area gets raw pointers; Node keeps ownership, so both transports have to outlive the
    // area.
    area->SetTransports({.tcp = tcp.get(), .quic = quic.get()});
  }
  ~Node() {
    // Order matters: the area goes while its transports still exist, then the engine stops, then
    // the transports built on it are freed. g itself is freed last, with the members.
    area->DestroyByGlobal(g.get());
    area.reset();
    g->GetEngine().Shutdown();
    quic.reset();
    tcp.reset();
  }
  std::string dir;
  std::shared_ptr<nodestore::testing::FakeKeystore> keys;
  std::unique_ptr<global::Global> g;
  std::shared_ptr<Area> area;
  std::unique_ptr<engine::TcpTransport> tcp;
  std::unique_ptr<engine::QuicTransport> quic;
};

// Binding to port 0 lets the system pick a free port; the acceptor closes on return, so the caller
// can listen there.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

void BM_Converge(benchmark::State& state) {
  engine::Log().SetLevel(3);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // The process id keeps runs side by side out of each other's stores.
    const fs::path root = fs::temp_directory_path() / ("converge_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto proxy = std::make_unique<Node>(0, root);
    const uint16_t port = FreePort();
    (void)proxy->area->StartUPGlobal(false, *proxy->g, "127.0.0.1", port);
    std::vector<std::unique_ptr<Node>> apps;
    for (int i = 1; i < n; ++i) {
      apps.push_back(std::make_unique<Node>(i, root));
      apps.back()->area->SetPhoneNode();
      (void)apps.back()->area->SetAreaGodAddr("127.0.0.1", port);
    }
    state.ResumeTiming();
    // One thread per app node makes the starts overlap. The captured references stay valid because
    // apps is not changed before the joins.
    std::vector<std::thread> starts;
    for (auto& a : apps) {
      starts.emplace_back([&a] { (void)a->area->StartUPGlobal(false, *a->g, "127.0.0.1", 0); });
    }
    for (auto& t : starts) t.join();
    for (auto& a : apps) a->area->WaitAutonomyFinish({});
    state.PauseTiming();
    // App nodes end before the node they connect through, and the directories go once no node uses
    // them.
    apps.clear();
    proxy.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
}
// The argument counts the listening node too, so 32 means 31 app nodes. Wall time is reported
// because the work runs on other threads.
BENCHMARK(BM_Converge)->Arg(2)->Arg(8)->Arg(32)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

