// One-way messages from A to B over loopback TCP through the encrypted
// channel (set up once before timing: every message is sealed under the
// send pipe, sent as kind 6, opened under B's receive pipe and handed to
// B's handler), beside plain point-to-point sends (kind 5, the content as
// it is) of the same sizes in the same run. Each iteration is a batch of
// 1,024 messages from 4 sender threads; it ends when B's handler has seen
// them all. Encrypted sends run one at a time at the sender by design, so
// the ratio also shows what that serialisation costs.
// Run with random interleaving (the default of main below).
#include <benchmark/benchmark.h>

#include "batch_counter.h"
#include "interleaved_main.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/testing/channel_node.h"

namespace {

using namespace std::chrono_literals;
namespace engine = rive2duraz::engine;
namespace mc = rive2duraz::message_center;

const std::string kArea(32, 'h');
constexpr int kBatch = 1024;
constexpr int kSenders = 4;
constexpr uint64_t kMsg = 800;

using zelb_bench::Counter;

// b dials a; b's handler counts what arrives.
struct Pair {
  Pair() : a(kArea, 'a', "machineA"), b(kArea, 'b', "machineB") {
    ok = a.node.listening && b.node.Dial(a.node);
    a.node.Know(b.node);
    b.node.Know(a.node);
    b.node.centre->router().Register(
        kMsg, [this](engine::Controller*, const engine::Packet&, mc::Message&) { got.Add(); }, false);
  }
  mc::testing::ChannelNode a;
  mc::testing::ChannelNode b;
  Counter got;
  bool ok = false;
};

void RunBatches(benchmark::State& state, Pair& pair, const std::function<bool()>& send_one) {
  for (auto _ : state) {
    pair.got.Expect(kBatch);
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kBatch / kSenders; ++i) failed += !send_one();
      });
    }
    for (auto& t : senders) t.join();
    if (failed.load() != 0 || !pair.got.Wait()) {
      state.SkipWithError("messages missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ChannelEncrypted(benchmark::State& state) {
  engine::Log().SetLevel(engine::kLevelError);
  Pair pair;
  if (!pair.ok) return state.SkipWithError("dial");
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  // The set-up is not part of the measurement.
  pair.got.Expect(1);
  if (!pair.a.channel->SendP2pMsgHE(kMsg, pair.b.raw(), content).err || !pair.got.Wait()) {
    return state.SkipWithError("set-up");
  }
  RunBatches(state, pair, [&] { return bool(pair.a.channel->SendP2pMsgHE(kMsg, pair.b.raw(), content).err); });
}

void BM_ChannelPlain(benchmark::State& state) {
  engine::Log().SetLevel(engine::kLevelError);
  Pair pair;
  if (!pair.ok) return state.SkipWithError("dial");
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  RunBatches(state, pair, [&] { return bool(pair.a.node.sends.SendP2pMsg(kMsg, pair.b.raw(), content).err); });
}

BENCHMARK(BM_ChannelEncrypted)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ChannelPlain)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
