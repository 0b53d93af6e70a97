// The storage client's hot paths beside their anchors in one run:
//  - the chunk cipher on a 10 MiB shard against OpenSSL's EVP AES-128-CBC
//    with PKCS#7 on the same key, vector and bytes;
//  - one majority request over five storage nodes on loopback areas
//    (each node's request, its offline registration and the vote, the nodes
//    already found) against five bare virtual-node requests sent in
//    parallel pool tasks and waited for together.
// Run with random interleaving (the default of main below).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/p2p/connect.h"
#include "zelbstorage/p2p/sender.h"
#include "zelbstorage/p2p/testing/storage_net.h"

namespace {

using namespace std::chrono_literals;
namespace p2p = zelbstorage::p2p;

const std::string kIvText = "BenchVectorText0123456789abcdefghijklmnopqr";  // 44 letters and digits
// Sixteen bytes, the key size of AES-128: OpenSSL takes the key as a bare pointer and reads that
// many bytes, so a shorter text would be read past its end.
const std::string kKey = "0123456789abcdef";
// A whole number of 16-byte blocks, so PKCS#7 adds one full block: 10,485,760 plain bytes become
// 10,485,776 sealed ones.
constexpr size_t kShard = 10 * 1024 * 1024;

// Filled on the first call and shared afterwards; the fixed seed gives both ciphers the same bytes
// in every run.
const std::string& Shard() {
  static const std::string s = [] {
    std::string out(kShard, '\0');
    // Must not be zero: the shifts and xors below would then keep x at zero and fill the shard
    // with zeros.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return s;
}

// One whole pass with a fresh context, so key setup and the output's allocation are part of each
// timed call.
std::string Evp(bool encrypt, const std::string& in) {
  const std::string iv = zelbstorage::comm::ChunkIv(kIvText);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  // Room for the padding block. Sealing a shard gives n = 10,485,760 and m = 16; opening it gives
  // the same n and m = 0, as the held-back last block is all padding.
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The cipher takes its vector text from this global setting, so each benchmark of it sets the text
// before its loop, whichever case runs first.
void SetVector() { zelbstorage::config::ChunkIvText = kIvText; }

void BM_Encrypt(benchmark::State& state) {
  SetVector();
  for (auto _ : state) benchmark::DoNotOptimize(zelbstorage::comm::Encrypt(kKey, Shard()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard));
}
void BM_EvpEncrypt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Evp(true, Shard()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard));
}
void BM_Decrypt(benchmark::State& state) {
  SetVector();
  // Sealed by OpenSSL before timing starts, and static because the library may call this function
  // several times.
  static const std::string sealed = Evp(true, Shard());
  for (auto _ : state) benchmark::DoNotOptimize(zelbstorage::comm::Decrypt(kKey, sealed));
  // Counts plain bytes, as the encrypting cases do, so the rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard));
}
void BM_EvpDecrypt(benchmark::State& state) {
  static const std::string sealed = Evp(true, Shard());
  for (auto _ : state) benchmark::DoNotOptimize(Evp(false, sealed));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard));
}

// One network for the whole run; its storage nodes answer alike.
struct Net {
  Net() {
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelError);
    ok = net.Build();
    p2p::ConnectClient(net.client_.area, nullptr);
    auto found = p2p::GetNodes(net.key_, p2p::KvNodeCount, "bench");
    // Exactly five, since the bare case counts down from five and would wait forever with fewer
    // nodes.
    ok = ok && found && found->size() == 5;
    if (found) nodes = *found;
    vid = net.client_.area->Vm().GetVnodeSelf().front().Vid;
  }
  p2p::testing::StorageNet net;
  p2p::Nodes nodes;
  std::string vid;
  bool ok = false;
};

Net& TheNet() {
  static Net* n = new Net;  // kept to the end: late pool tasks may still use it
  return *n;
}

const auto kContent = std::make_shared<const std::string>(std::string(256, 'q'));

void BM_MajorityFiveNodes(benchmark::State& state) {
  Net& n = TheNet();
  if (!n.ok) {
    state.SkipWithError("network not built");
    return;
  }
  // Built once outside the loop; its lookup ignores its arguments and hands back the nodes found
  // at setup, so no search is timed.
  p2p::Sender s = p2p::NewSender(zelbstorage::p2p::filecenter::MSGID_store_getFileInfo, kContent,
                                 {p2p::WithNums(p2p::KvNodeCount), p2p::WithNodeLookup([&](std::string_view, int,
                                                                                           std::string_view) {
                                    return utils::Result<p2p::Nodes>(n.nodes);
                                  })});
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = s.SendAndGetByMajor(n.net.key_, 5s, "bench");
    // An error and an empty result both count as failures; the loop runs on and the case is marked
    // afterwards.
    if (!r || !*r) ++failed;
  }
  if (failed > 0) state.SkipWithError("a request got no majority");
}

void BM_FiveBareRequests(benchmark::State& state) {
  Net& n = TheNet();
  if (!n.ok) {
    state.SkipWithError("network not built");
    return;
  }
  auto area = n.net.client_.area;
  std::atomic<int64_t> failed{0};
  for (auto _ : state) {
    // The tasks hold references to these locals, so an iteration may not end before the last task
    // has counted down.
    std::mutex mu;
    std::condition_variable cv;
    int left = 5;  // guarded by mu
    std::vector<std::function<void()>> tasks;
    for (const p2p::Node& node : n.nodes) {
      tasks.emplace_back([&, node] {
        auto r = area->Messaging().SendVnodeP2pMsgHEWaitRequest(zelbstorage::p2p::filecenter::MSGID_store_getFileInfo,
                                                                n.vid, node.VId, node.RealId, *kContent, 5s);
        // A failed request still counts down below, or the wait would never end.
        if (!r || !*r) failed.fetch_add(1);
        std::lock_guard lock(mu);
        // Notified under the lock, so the waiter cannot return and destroy cv while it is still in
        // use here.
        if (--left == 0) cv.notify_one();
      });
    }
    utils::RunGuardedBatch(std::move(tasks));
    std::unique_lock lock(mu);
    // The predicate also covers tasks that all finish before this wait begins.
    cv.wait(lock, [&] { return left == 0; });
  }
  if (failed.load() > 0) state.SkipWithError("a bare request failed");
}

BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpDecrypt)->Unit(benchmark::kMillisecond);
// Wall time, because pool threads do the work while the benchmark's own thread mostly sleeps.
BENCHMARK(BM_MajorityFiveNodes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FiveBareRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
