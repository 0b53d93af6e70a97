// The group message model on a group of 100,000 messages against the bare
// store work it does: an append against the same reads and writes of one
// pre-encoded message, and a read of 1,000 sequences (the cached delivery
// pattern and a spread of cold windows) against a range query, the hash
// reads and the decoding without the model.
#include <benchmark/benchmark.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/imdb/group_msg_model.h"

namespace {

namespace imdb = zelbim::imdb;
using imdb::ScorePair;

constexpr int64_t kMessages = 100000;
constexpr int64_t kWindow = 1000;

struct Fixture {
  utils::testutil::TempDir dir{"group_msg_bench"};
  std::unique_ptr<imdb::db::Registry> registry;
  std::string group = std::string(32, '\x42');
  std::shared_ptr<imdb::db::IDB> dbConn;
  std::shared_ptr<imdb::GroupMsgModel> model;

  Fixture() {
    imdb::db::Settings s;
    s.root = dir.Sub("imdb");
    registry = std::make_unique<imdb::db::Registry>(s);
    dbConn = registry->GetDB(rive2duraz::nodestore::address::B58String(group));
    model = std::make_shared<imdb::GroupMsgModel>(dbConn);
    for (int64_t i = 0; i < kMessages; ++i) {
      auto m = Message(i);
      (void)model->AddGroupNewMsg(m, false);
    }
  }
  zelbim::bean::UserMessage Message(int64_t i) const {
    zelbim::bean::UserMessage m;
    m.From = std::string(32, '\x07');
    m.To = group;
    m.EDPuk = std::string(32, '\x09');
    m.Sign = std::string(64, '\x0b');
    m.Content = std::string(200, static_cast<char>('a' + i % 26));
    m.Time = 1700000000 + static_cast<uint64_t>(i);
    m.MsgType = 1;
    return m;
  }
};

Fixture& Shared() {
  static auto* f = new Fixture();
  return *f;
}

void BM_Append_Model(benchmark::State& state) {
  Fixture& f = Shared();
  auto m = f.Message(7);
  for (auto _ : state) {
    auto copy = m;
    benchmark::DoNotOptimize(f.model->AddGroupNewMsg(copy, false));
  }
  state.SetItemsProcessed(state.iterations());
}

// The anchor: the same latest-sequence read and write, hash write and
// index entry, for a message encoded once beforehand.
void BM_Append_Store(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string bytes = *f.Message(7).Proto();
  const std::string seqKey = imdb::StreamKey(f.group, imdb::msgMaxSeqKey);
  const std::string dataKey = imdb::StreamKey(f.group, imdb::msgDbKet);
  const std::string orderKey = imdb::StreamKey(f.group, imdb::msgOrderDbKet);
  (void)f.dbConn->Get(imdb::StreamKey(f.group, imdb::sysMsgMaxSeqKey));
  for (auto _ : state) {
    auto v = f.dbConn->Get(seqKey);
    const int64_t seq = utils::BytesToInt64(v.value().value_or("")) + 1;
    (void)f.dbConn->Get(imdb::StreamKey(f.group, imdb::sysMsgMaxSeqKey));
    (void)f.dbConn->Set(seqKey, utils::Int64ToBytes(seq));
    (void)f.dbConn->HSet(dataKey, std::to_string(seq), bytes);
    const ScorePair p{seq, std::to_string(seq)};
    benchmark::DoNotOptimize(f.dbConn->ZAdd(orderKey, std::span(&p, 1)));
  }
  state.SetItemsProcessed(state.iterations());
}

// One window read again and again, as when a message goes to many devices.
void BM_ReadWindow_Model_Hot(benchmark::State& state) {
  Fixture& f = Shared();
  const int64_t first = kMessages / 2;
  for (auto _ : state) benchmark::DoNotOptimize(f.model->GetMsgListBySeq(f.group, first, first + kWindow - 1, false));
  state.SetItemsProcessed(state.iterations() * kWindow);
}

// Windows spread over the whole group: mostly cache misses.
void BM_ReadWindow_Model_Spread(benchmark::State& state) {
  Fixture& f = Shared();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const int64_t first = 1 + static_cast<int64_t>(rng() % (kMessages - kWindow));
    benchmark::DoNotOptimize(f.model->GetMsgListBySeq(f.group, first, first + kWindow - 1, false));
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
}

// The anchor: range query, hash reads and decoding, nothing cached.
void BM_ReadWindow_Store(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string dataKey = imdb::StreamKey(f.group, imdb::msgDbKet);
  const std::string orderKey = imdb::StreamKey(f.group, imdb::msgOrderDbKet);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const int64_t first = 1 + static_cast<int64_t>(rng() % (kMessages - kWindow));
    auto pairs = f.dbConn->ZRangeByScore(orderKey, first, first + kWindow - 1, 0, 1000);
    std::vector<zelbim::bean::UserMessage> out;
    out.reserve(pairs->size());
    for (const auto& p : *pairs) {
      auto v = f.dbConn->HGet(dataKey, p.Member);
      if (auto m = zelbim::bean::ParseUserMessage(v.value().value_or(""))) out.push_back(std::move(*m));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
}

BENCHMARK(BM_Append_Model)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Append_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWindow_Model_Hot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWindow_Model_Spread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWindow_Store)->Unit(benchmark::kMillisecond);

}  // namespace
