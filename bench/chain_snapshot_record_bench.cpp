// Encode and decode of the chain snapshot's two large parts with our
// generated code and with libprotobuf's generated code for the same schema:
// the balance manager with its 19 tables of 1,000 entries each, and a
// witness chain of 781 slots with its groups and blocks. Table keys are
// address texts here: libprotobuf refuses text keys that are no UTF-8 (and
// checks them while reading), ours takes any bytes. libprotobuf writes its
// tables in its own order; ours in key order, and the check that both hold
// the same content compares ours with libprotobuf's deterministic form.
// Both sides allocate a fresh output string or record per iteration.
// Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "snapshotchain.pb.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"

namespace {

struct Source {
  std::mt19937_64 rng{781};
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

go_protos::DepositInfo Deposit(Source& src, uint64_t i) {
  go_protos::DepositInfo d;
  d.WitnessAddr = src.Bytes(25);
  d.SelfAddr = src.Bytes(25);
  d.Value = 100000000000ULL + i;
  d.Name = "node" + std::to_string(i);
  d.Height = 8000000 + i;
  return d;
}

go_protos::SnapshotBalanceManager BalanceManager() {
  Source src;
  go_protos::SnapshotBalanceManager b;
  b.CountTotal = 8000780;
  auto& own = b.NodeWitness.Emplace();
  own.Addr = src.Bytes(25);
  own.Value = 1000000000000ULL;
  own.Name = "witness";
  auto& backup = b.WitnessBackup.Emplace();
  for (int i = 0; i < 21; ++i) {
    auto& w = backup.Witnesses.emplace_back();
    w.Addr = src.Bytes(25);
    w.Puk = src.Bytes(32);
    w.Score = 1000000000000ULL;
    backup.WitnessesMap[src.Key()] = w;
  }
  b.LastDistributeHeight = 8000700;
  auto& gas = b.TxAveGas.Emplace();
  for (uint64_t i = 0; i < 100; ++i) gas.AllGas.push_back(i < 60 ? 21000 + i : 0);
  gas.Index = 60;
  for (uint64_t i = 0; i < 1000; ++i) {
    b.WitnessVote[src.Key()] = src.rng() >> 20;
    b.DepositCommunity[src.Key()] = Deposit(src, i);
    b.DepositLight[src.Key()] = Deposit(src, i);
    b.DepositVote[src.Key()] = Deposit(src, i);
    b.CommunityVote[src.Key()] = src.rng() >> 24;
    b.AddBlockNum[src.Key()] = i;
    b.AddBlockReward[src.Key()] = src.rng() >> 8;
    b.BlockIndex[src.Key()] = i + 1;
    b.WitnessRatio[src.Key()] = i % 101;
    b.WitnessRewardPool[src.Key()] = src.Bytes(8);
    b.CommunityRewardPool[src.Key()] = src.Bytes(8);
    b.NameNetRewardPool[src.Key()] = src.Bytes(6);
    auto& communities = b.WitnessMapCommunitys[src.Key()].Emplace();
    communities.Addresses_ = {src.Bytes(25), src.Bytes(25)};
    b.CommunityMapLights[src.Key()].Emplace().Addresses_ = {src.Bytes(25), src.Bytes(25), src.Bytes(25)};
    b.LastVoteOp[src.Key()] = 8000000 + i;
    b.DepositWitness[src.Key()] = Deposit(src, i);
    b.AddrReward[src.Key()] = src.Bytes(9);
    b.OtherDeposit[static_cast<int64_t>(src.rng())] = R"({"n":{"Addr":"AQID","Value":1000,"Name":"n"}})";
    auto& f = b.DepositFreeGas[src.Key()].Emplace();
    f.Owner = src.Bytes(25);
    f.Deposit = 1000000000;
    f.DepositHeight = 8000000 + i;
    f.LimitCount = 100;
  }
  return b;
}

go_protos::SnapshotWitnessChain WitnessChain() {
  Source src;
  go_protos::SnapshotWitnessChain c;
  for (uint64_t i = 0; i < 781; ++i) {
    auto& w = c.Witness.emplace_back();
    w.Addr = src.Bytes(25);
    w.Puk = src.Bytes(32);
    if (i % 2 == 0) {
      auto& b = w.Block.Emplace();
      b.Id = src.Bytes(32);
      b.PreBlockID = src.Bytes(32);
      b.Height = 8000000 + i;
      b.IsCount = true;
    }
    w.Score = 1000000000000ULL;
    w.VoteNum = src.rng() >> 24;
    w.BlockHeight = 8000000 + i;
    w.CreateBlockTime = 1700000000 + static_cast<int64_t>(i);
    w.CheckIsMining = true;
    w.CreateTime = 1700000000 + static_cast<int64_t>(i);
    w.SleepTime = 1000000000;
    w.SmallGroupHeight = i / 11;
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "0x%llx", static_cast<unsigned long long>(0xc000100000 + i * 0x180));
    w.PtrAddr = ptr;
  }
  c.BigGroupNotGroup.Emplace();
  auto& big = c.BigGroup.emplace_back();
  for (size_t i = 0; i < 21; ++i) {
    big.Witnesses.push_back(c.Witness[i]);
    big.Keys.push_back(src.Key() + "_" + std::to_string(1700000000 + i));
  }
  for (uint64_t g = 0; g < 71; ++g) {
    auto& small = c.SmallGroup.emplace_back();
    small.Task = true;
    small.Height = g;
    small.Witness.assign(c.Witness.begin() + static_cast<long>(g * 11), c.Witness.begin() + static_cast<long>(g * 11 + 11));
    auto& group = small.BlockGroup.Emplace();
    group.Height = g;
    for (uint64_t k = 0; k < 11; ++k) {
      if (const auto& slot = c.Witness[g * 11 + k]; slot.Block) group.Blocks.push_back(*slot.Block);
    }
    c.Group.push_back(group);
  }
  for (size_t i = 0; i < 781; i += 2) c.Block.push_back(*c.Witness[i].Block);
  c.CurrentSmallGroupIndex = 3;
  return c;
}

struct Balance {
  using Ours = go_protos::SnapshotBalanceManager;
  using Theirs = chainpb::SnapshotBalanceManager;
  static Ours Make() { return BalanceManager(); }
};
struct Witnesses {
  using Ours = go_protos::SnapshotWitnessChain;
  using Theirs = chainpb::SnapshotWitnessChain;
  static Ours Make() { return WitnessChain(); }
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
BENCHMARK_TEMPLATE(BM_EncodeOurs, Witnesses);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, Witnesses);
BENCHMARK_TEMPLATE(BM_DecodeOurs, Witnesses);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, Witnesses);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
