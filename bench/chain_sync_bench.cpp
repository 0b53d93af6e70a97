// The start download of 10,000 blocks of 10 pay transactions (FirstDownloadBlock:
// height questions, batches of 100 answered from a neighbour's store,
// every batch checked and stored, every block imported and counted) into a
// fresh chain, beside its anchor: the same reply bytes sent once over a raw
// Asio loopback connection, one raw LevelDB WriteBatch of the same heads and
// transactions, and OpenSSL's bare Ed25519 verification of every
// transaction's signature.
//
// The neighbour answers in this process through the chain's answer code on
// its own store: the network part of our side is what the anchor's
// loopback transfer measures alone. Both sides report real and process CPU
// time: our side verifies a batch's signatures on every processor it may
// use (the "cpus" counter), the anchor on one thread.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "interleaved_main.h"
#include "rive2duraz/engine/log.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/mining/chain_answers.h"
#include "zelb_chain/mining/chain_sync.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/protos/go_protos/getblockheadvomorerequest.pb.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using mining::testutil::ChainHarness;
using mining::testutil::HarnessOptions;

constexpr int kBlocks = 10'000;
constexpr int kTxs = 10;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

HarnessOptions Opts() { return HarnessOptions{.witnesses = 3, .users = kTxs, .fill = '\x5a'}; }

// A neighbour answering from its store.
class StoreNet final : public mining::ChainNet {
 public:
  StoreNet(zelb_chain::db::leveldb::LevelDB* s, uint64_t h) : store_(s), height_(h) {}
  std::vector<mining::AddressNet> GetLogicNodes() override { return {std::string(32, 'n')}; }
  std::vector<mining::AddressNet> GetNodesClient() override { return {}; }
  utils::Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const mining::AddressNet&,
                                                                       std::string_view content,
                                                                       std::chrono::nanoseconds) override {
    switch (id) {
      case cfg::MSGID_heightBlock:
        return std::optional<std::string>(mining::AnswerHeight(height_));
      case cfg::MSGID_getBlockHeadVO:
        return mining::AnswerBlockHeadVO(*store_, content);
      case cfg::MSGID_getBlockHeadVOMore:
        return mining::AnswerBlockHeadVOMore(*store_, content);
      default:
        return std::optional<std::string>();
    }
  }

 private:
  zelb_chain::db::leveldb::LevelDB* store_;
  uint64_t height_;
};

struct World {
  utils::testutil::TempDir dir{"chain_sync_bench"};
  std::unique_ptr<zelb_chain::db::leveldb::LevelDB> served;
  uint64_t height = 0;
  int64_t lastTime = 0;
  // The anchor's inputs.
  std::vector<std::pair<std::string, std::string>> records;
  struct Item {
    std::string msg, sig;
    EVP_PKEY* key;
  };
  std::vector<Item> items;
  std::vector<std::string> replies;  // the batch answers' bytes
  std::unique_ptr<leveldb::DB> raw;

  World() {
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelWarning);
    served = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("served")));
    std::vector<mining::BlockHeadVO> blocks;
    {
      ChainHarness h(Opts());
      h.Start();
      blocks.push_back(h.genesis);
      for (int i = 0; i < kBlocks; ++i) {
        std::vector<mining::TxItrPtr> txs;
        // Amounts differ from block to block, so no two transactions sign
        // the same bytes.
        for (int u = 0; u < kTxs; ++u) txs.push_back(h.Pay(u, 10 + i, h.users[(u + 1) % kTxs].addr));
        if (!h.ImportNext(std::move(txs))) std::abort();
      }
      height = h.chain->GetCurrentBlock();
      for (auto& b : h.imported) blocks.push_back(std::move(b));
    }
    lastTime = blocks.back().BH.Time;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i].BH.Nextblockhash = blocks[i + 1].BH.Hash;
    std::vector<std::string> keys;
    for (const auto& b : blocks) {
      for (const auto& tx : b.Txs) {
        std::string k(cfg::DBKEY_Block_tx);
        k += tx->GetHash();
        records.emplace_back(k, *tx->Proto());
        (void)served->Set(k, records.back().second);
        if (auto* pay = dynamic_cast<mining::Tx_Pay*>(tx.get())) {
          items.push_back({*pay->GetWaitSign(0), pay->Vin[0].Sign,
                           EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(pay->Vin[0].Puk), 32)});
        }
      }
      std::string k(cfg::DBKEY_BlockHead);
      k += b.BH.Hash;
      records.emplace_back(k, *b.BH.Proto());
      (void)served->Set(k, records.back().second);
      keys.push_back(k);
    }
    (void)served->StoreSnap({}, zelb_chain::db::leveldb::Emptying::AfterSuccess);
    for (size_t i = 1; i < blocks.size(); i += 100) {
      go_protos::GetBlockHeadVOMoreRequest req;
      req.Height = blocks[i].BH.Height;
      req.Length = 100;
      req.BHash = blocks[i].BH.Hash;
      if (auto r = mining::AnswerBlockHeadVOMore(*served, req.Marshal())) replies.push_back(std::move(*r));
    }
    leveldb::Options lo;
    lo.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(lo, dir.Sub("raw"), &db).ok()) std::abort();
    raw.reset(db);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_StartDownloadOf10000Blocks(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<ChainHarness>(Opts());
    h->Start();
    h->now.store((w.lastTime + 3) * 1'000'000'000);
    mining::SyncOptions o;
    o.Net = std::make_shared<StoreNet>(w.served.get(), w.height);
    auto sync = std::make_shared<mining::ChainSync>(h->chain, std::move(o));
    // Cold: the same signatures verified while the served chain was made.
    mining::ForgetVerifiedChainSigns();
    state.ResumeTiming();
    auto st = sync->FirstDownloadBlock();
    state.PauseTiming();
    if (!st || h->chain->GetCurrentBlock() != w.height) state.SkipWithError("download did not reach the height");
    sync.reset();
    h.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  // The batch check verifies signatures on every processor the run may
  // use, the anchor on one: a run that lost its pinning shows here.
  state.counters["cpus"] = mining::ChainCpuCount();
}
BENCHMARK(BM_StartDownloadOf10000Blocks)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Anchor: the answers' bytes over a raw loopback connection, one raw batch
// of the heads and transactions, and the signatures verified.
void BM_LoopbackBatchAndEd25519(benchmark::State& state) {
  World& w = TheWorld();
  namespace asio = boost::asio;
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket in(io);
    std::thread sender([&] {
      asio::io_context io2;
      asio::ip::tcp::socket out(io2);
      out.connect(acc.local_endpoint());
      for (const auto& r : w.replies) {
        const uint64_t n = r.size();
        asio::write(out, asio::buffer(&n, sizeof n));
        asio::write(out, asio::buffer(r));
      }
    });
    acc.accept(in);
    std::string buf;
    for (size_t i = 0; i < w.replies.size(); ++i) {
      uint64_t n = 0;
      asio::read(in, asio::buffer(&n, sizeof n));
      buf.resize(n);
      asio::read(in, asio::buffer(buf));
    }
    sender.join();
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : w.records) batch.Put(k, v);
    if (!w.raw->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
    for (const auto& it : w.items) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, it.key);
      int ok = EVP_DigestVerify(ctx, U(it.sig), it.sig.size(), U(it.msg), it.msg.size());
      EVP_MD_CTX_free(ctx);
      if (ok != 1) state.SkipWithError("refused");
    }
  }
  state.counters["records"] = double(w.records.size());
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_LoopbackBatchAndEd25519)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"});
}
