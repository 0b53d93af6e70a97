// One election over 10,000 witness candidates: CreateWitnessGroup (the
// blacklist pass, the stable sort of the candidate list by votes, the slots
// of the 21 elected and their production order by XOR distance from the
// chain's random value) beside the bare work it stands on: std::stable_sort
// of the same vote keys and the Boost.Multiprecision XOR of the same 21
// address integers with the random value, in the same run. Both sides start
// every iteration from the same scrambled vote order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "interleaved_main.h"
#include "keystore/adapter/crypto/address_coin.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/witness/witness_backup.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using boost::multiprecision::cpp_int;

constexpr int kCandidates = 10'000;

std::string Puk(int i) {
  std::string p(32, '\x33');
  for (int b = 0; b < 4; ++b) p[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  return p;
}

struct Candidates {
  std::vector<std::string> puks;
  std::vector<mining::AddressCoin> addrs;
  // Rounds of scrambled vote totals, the same for both sides.
  std::vector<std::vector<uint64_t>> rounds;
  std::string random = std::string(32, '\xa5');
  Candidates() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < kCandidates; ++i) {
      puks.push_back(Puk(i));
      addrs.push_back(keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), puks.back()));
    }
    for (int r = 0; r < 16; ++r) {
      std::vector<uint64_t> v(kCandidates);
      for (auto& x : v) x = rng() % 5000;  // ties included
      rounds.push_back(std::move(v));
    }
  }
};
const Candidates& Data() {
  static const Candidates c;
  return c;
}

void BM_CreateWitnessGroup(benchmark::State& state) {
  const auto& d = Data();
  mining::WitnessBackup wb;
  wb.Links().HashRandom = [&] { return d.random; };
  std::vector<mining::TxItrPtr> txs;
  for (int i = 0; i < kCandidates; ++i) {
    auto tx = std::make_shared<mining::Tx_deposit_in>();
    tx->Puk = d.puks[i];
    mining::Vout v;
    v.Value = 1;
    v.Address = d.addrs[i];
    tx->Vout.push_back(v);
    txs.push_back(std::move(tx));
  }
  wb.CountWitness(txs);
  size_t r = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& votes = d.rounds[r++ % d.rounds.size()];
    for (int i = 0; i < kCandidates; ++i) wb.SetVoteNum(d.addrs[i], votes[i]);
    state.ResumeTiming();
    auto ws = wb.CreateWitnessGroup();
    benchmark::DoNotOptimize(ws.data());
  }
}

void BM_StableSortAndXor_Anchor(benchmark::State& state) {
  const auto& d = Data();
  // The candidates' keys in list order, and the elected addresses.
  size_t r = 0;
  std::vector<std::pair<uint64_t, int>> keys(kCandidates);
  for (auto _ : state) {
    state.PauseTiming();
    const auto& votes = d.rounds[r++ % d.rounds.size()];
    for (int i = 0; i < kCandidates; ++i) keys[i] = {votes[i], i};
    state.ResumeTiming();
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    cpp_int pivot;
    boost::multiprecision::import_bits(pivot, d.random.begin(), d.random.end(), 8, true);
    std::vector<cpp_int> dist;
    dist.reserve(21);
    for (int i = 0; i < 21; ++i) {
      const std::string& a = d.addrs[keys[i].second].Bytes();
      cpp_int v;
      boost::multiprecision::import_bits(v, a.begin(), a.end(), 8, true);
      dist.push_back(v ^ pivot);
    }
    benchmark::DoNotOptimize(dist.data());
  }
}

BENCHMARK(BM_CreateWitnessGroup)->Unit(benchmark::kMicrosecond)->Repetitions(10);
BENCHMARK(BM_StableSortAndXor_Anchor)->Unit(benchmark::kMicrosecond)->Repetitions(10);

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
