// Request and answer through the message centre between two engines over
// loopback TCP, beside the bare engine carrying the same traffic in the
// same run.
//
// Centre: a point-to-point send from A (message built, hashed, routed),
// B's centre parses, routes (it is the receiver) and dispatches to a
// handler that answers with a reply (hashed, routed back); A's centre
// dispatches the reply to a handler that counts it. Engine: A's session
// sends a frame with the same payload sizes, B's packet handler answers on
// its session, A's handler counts. Each iteration is a batch of 1,024
// requests from 8 sender threads; it ends when every answer has arrived.
// The wait case sends the same requests with SendP2pMsgWaitRequest, each
// sender waiting for its reply before the next request.
// Run with random interleaving (the default of main below).
#include <benchmark/benchmark.h>

#include "batch_counter.h"
#include "interleaved_main.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/message_center/testing/area_node.h"

namespace {

using namespace std::chrono_literals;
namespace engine = rive2duraz::engine;
namespace mc = rive2duraz::message_center;

const std::string kArea(32, 'b');
constexpr int kBatch = 1024;
constexpr int kSenders = 8;
constexpr uint64_t kRequest = 800;
constexpr uint64_t kAnswer = 801;
constexpr uint64_t kRawRequest = 50;
constexpr uint64_t kRawAnswer = 51;

using zelb_bench::Counter;

// Two connected nodes: b dials a.
struct Pair {
  Pair() : a(kArea, std::string(32, '\x01'), "machineA"), b(kArea, std::string(32, '\x7f'), "machineB") {
    ok = a.listening && b.Dial(a);
    a.Know(b);
    b.Know(a);
  }
  // b answers every request with its content.
  void AnswerRequests() {
    b.centre->router().Register(
        kRequest,
        [this](engine::Controller*, const engine::Packet&, mc::Message& m) {
          (void)b.sends.SendP2pReplyMsg(m, kAnswer, m.Body->GetContent());
        },
        false);
  }
  mc::testing::AreaNode a;
  mc::testing::AreaNode b;
  bool ok = false;
};

void RunBatches(benchmark::State& state, Counter& got, const std::function<void()>& send_one) {
  for (auto _ : state) {
    got.Expect(kBatch);
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kBatch / kSenders; ++i) send_one();
      });
    }
    for (auto& t : senders) t.join();
    if (!got.Wait()) {
      state.SkipWithError("answers missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CentreRequestAnswer(benchmark::State& state) {
  engine::Log().SetLevel(engine::kLevelError);
  Pair pair;
  if (!pair.ok) return state.SkipWithError("dial");
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  Counter got;
  pair.a.centre->router().Register(
      kAnswer, [&](engine::Controller*, const engine::Packet&, mc::Message&) { got.Add(); }, false);
  pair.AnswerRequests();
  RunBatches(state, got, [&] { (void)pair.a.sends.SendP2pMsg(kRequest, pair.b.raw, content); });
}

// The same traffic as request and wait: each sender waits for the reply of
// its request (the reply slot under the request hash) before the next.
void BM_CentreWaitRoundTrip(benchmark::State& state) {
  engine::Log().SetLevel(engine::kLevelError);
  Pair pair;
  if (!pair.ok) return state.SkipWithError("dial");
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  Counter got;
  pair.a.centre->router().Register(
      kAnswer,
      [](engine::Controller*, const engine::Packet&, mc::Message& m) {
        (void)mc::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
      },
      false);
  pair.AnswerRequests();
  RunBatches(state, got, [&] {
    mc::WaitResult r = pair.a.sends.SendP2pMsgWaitRequest(kRequest, pair.b.raw, content, 10s);
    if (r.err && r.reply) got.Add();
  });
}

void BM_EngineRequestAnswer(benchmark::State& state) {
  engine::Log().SetLevel(engine::kLevelError);
  Pair pair;
  if (!pair.ok) return state.SkipWithError("dial");
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  // The frames of the centre case carry about this much head.
  const std::string head(80, 'h');
  Counter got;
  pair.a.engine.RegisterMsg(kArea, kRawAnswer, [&](engine::Controller&, engine::Packet) { got.Add(); });
  pair.b.engine.RegisterMsg(kArea, kRawRequest, [](engine::Controller&, engine::Packet p) {
    (void)p.Session->Send(kRawAnswer, p.Data.view(), p.Dataplus.view(), 0ns);
  });
  auto session = pair.a.engine.GetSession(kArea, pair.b.raw);
  if (!session) return state.SkipWithError("no session");
  RunBatches(state, got, [&] { (void)session->Send(kRawRequest, head, content, 0ns); });
}

BENCHMARK(BM_CentreRequestAnswer)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_CentreWaitRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_EngineRequestAnswer)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
