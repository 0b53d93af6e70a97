// Encode and decode of the L2 balance manager's snapshot with our generated
// code and with libprotobuf's generated code for the same schema: its 13
// tables of 1,000 entries each, with the witness deposit, a small backup
// witness set and the gas ring. Table keys are address texts here:
// libprotobuf refuses text keys that are no UTF-8 and checks every key
// while reading; ours takes any bytes and checks none. libprotobuf writes
// its tables in its own order, ours in key order; the check that both hold
// the same content compares ours with libprotobuf's deterministic form.
// Both sides allocate a fresh output string or record per iteration.
// Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "L2snapshotchain.pb.h"
#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "zelb_l2/proto/go_protos/L2snapshotchain.pb.h"

namespace {

struct Source {
  std::mt19937_64 rng{1000};
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }
  // An address text of the chain's length (Base58 alphabet).
  std::string Key() {
    static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string s(34, '\0');
    for (char& c : s) c = kAlphabet[rng() % 58];
    return s;
  }
};

go_protos::DepositInfoL2 Deposit(Source& src, uint64_t i) {
  go_protos::DepositInfoL2 d;
  d.WitnessAddr = src.Bytes(25);
  d.SelfAddr = src.Bytes(25);
  d.Value = 100000000000ULL + i;
  d.Name = "node" + std::to_string(i);
  return d;
}

go_protos::SnapshotBalanceManagerL2 BalanceManager() {
  Source src;
  go_protos::SnapshotBalanceManagerL2 b;
  b.CountTotal = 900000;
  auto& own = b.DepositWitness.Emplace();
  own.Addr = src.Bytes(25);
  own.Value = 1000000000000ULL;
  own.VoteType = 1;
  own.LockupHeight = 900100;
  auto& backup = b.WitnessBackup.Emplace();
  for (int i = 0; i < 21; ++i) {
    auto& w = backup.Witnesses.emplace_back();
    w.Addr = src.Bytes(25);
    w.Puk = src.Bytes(32);
    w.Score = 1000000000000ULL;
    backup.WitnessesMap[src.Key()] = w;
  }
  b.LastDistributeHeight = 899900;
  auto& gas = b.TxAveGas.Emplace();
  for (uint64_t i = 0; i < 100; ++i) gas.AllGas.push_back(i < 60 ? 21000 + i : 0);
  gas.Index = 60;
  for (uint64_t i = 0; i < 1000; ++i) {
    b.DepositCommunity[src.Key()] = Deposit(src, i);
    b.DepositLight[src.Key()] = Deposit(src, i);
    b.DepositVote[src.Key()] = Deposit(src, i);
    b.CommunityVote[src.Key()] = src.rng() >> 24;
    b.AddBlockNum[src.Key()] = i;
    b.AddBlockReward[src.Key()] = src.rng() >> 8;
    b.BlockIndex[src.Key()] = i + 1;
    b.WitnessRatio[src.Key()] = i % 101;
    b.WitnessVote[src.Key()] = src.rng() >> 20;
    b.WitnessRewardPool[src.Key()] = src.rng() >> 12;
    b.CommunityRewardPool[src.Key()] = src.rng() >> 16;
    b.WitnessMapCommunitys[src.Key()].Emplace().Addresses = {src.Bytes(25), src.Bytes(25)};
    b.CommunityMapLights[src.Key()].Emplace().Addresses = {src.Bytes(25), src.Bytes(25), src.Bytes(25)};
  }
  return b;
}

struct Balance {
  using Ours = go_protos::SnapshotBalanceManagerL2;
  using Theirs = l2pb::SnapshotBalanceManagerL2;
  static Ours Make() { return BalanceManager(); }
};

using zelb_bench::BM_DecodeLibprotobuf;
using zelb_bench::BM_DecodeOurs;
using zelb_bench::BM_EncodeLibprotobuf;
using zelb_bench::BM_EncodeOurs;

}  // namespace

BENCHMARK_TEMPLATE(BM_EncodeOurs, Balance);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, Balance);
BENCHMARK_TEMPLATE(BM_DecodeOurs, Balance);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, Balance);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
