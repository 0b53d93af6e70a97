// The chain's snapshot save: SnapshotSerialize of a chain whose witness
// chain holds 781 slots (260 groups of three and one of one, an election
// every seven groups, a block in nine slots of ten, the chain records of
// all but the newest groups) and whose ledger holds 100,000 entries spread
// over its tables, beside libprotobuf's generated code encoding a
// SnapshotChain of the same content (read from our record, its
// deterministic form checked equal to ours). Ours reads the live chain:
// the ledger's 18 large tables are written straight from the live tables on
// pool tasks, the rest through the record; libprotobuf only encodes a
// record already built. BM_EncodeOurs is our generated code encoding that
// built record, for comparison. Table keys are 25-byte addresses of ASCII
// bytes: libprotobuf refuses text keys that are no UTF-8. Repetitions run
// in random order.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "snapshotchain.pb.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/chain.h"

namespace {

using namespace zelb_chain::mining;

constexpr int kSlots = 781;
constexpr int kLedgerEntries = 100'000;

std::string AsciiKey(std::mt19937_64& rng) {
  std::string s(25, '\0');
  for (char& c : s) c = static_cast<char>(0x21 + rng() % 0x5e);
  return s;
}

AddressCoin Addr(std::mt19937_64& rng) { return AddressCoin(AsciiKey(rng)); }

void FillLedger(BalanceManager& bm) {
  std::mt19937_64 rng(100000);
  // Eighteen tables and the name deposits share the entries evenly.
  const int each = kLedgerEntries / 19;
  for (int i = 0; i < each; ++i) {
    auto dep = [&] {
      return std::make_shared<const DepositInfo>(
          DepositInfo{Addr(rng), Addr(rng), 100000000000ULL + uint64_t(i), "node" + std::to_string(i), 8000000ULL + i});
    };
    bm.depositWitness.Store(AsciiKey(rng), dep());
    bm.depositCommunity.Store(AsciiKey(rng), dep());
    bm.depositLight.Store(AsciiKey(rng), dep());
    bm.depositVote.Store(AsciiKey(rng), dep());
    auto u = [&] { return std::make_shared<const uint64_t>(rng() >> 20); };
    bm.witnessVote.Store(AsciiKey(rng), u());
    bm.communityVote.Store(AsciiKey(rng), u());
    bm.addBlockNum.Store(AsciiKey(rng), u());
    bm.addBlockReward.Store(AsciiKey(rng), u());
    bm.blockIndex.Store(AsciiKey(rng), u());
    bm.lastVoteOp.Store(AsciiKey(rng), u());
    bm.witnessRatio.Store(AsciiKey(rng), std::make_shared<const uint16_t>(uint16_t(rng())));
    auto big = [&] { return std::make_shared<const BigInt>(BigInt(rng()) * BigInt(rng())); };
    bm.witnessRewardPool.Store(AsciiKey(rng), big());
    bm.communityRewardPool.Store(AsciiKey(rng), big());
    bm.nameNetRewardPool.Store(AsciiKey(rng), big());
    bm.addrReward.Store(AsciiKey(rng), big());
    bm.witnessMapCommunitys.Store(AsciiKey(rng), std::make_shared<const BalanceManager::Addresses>(
                                                     BalanceManager::Addresses{Addr(rng), Addr(rng), Addr(rng)}));
    bm.communityMapLights.Store(AsciiKey(rng), std::make_shared<const BalanceManager::Addresses>(
                                                   BalanceManager::Addresses{Addr(rng), Addr(rng)}));
    bm.freeGasAddrSet.Store(AsciiKey(rng), std::make_shared<FreeGasEntry>(
                                               DepositFreeGasItem{Addr(rng), 5000000000ULL, 7000000ULL + i, 5}));
    bm.otherDeposit.Names.Store("name" + std::to_string(i),
                                std::make_shared<const TxItem>(TxItem{Addr(rng), 1000ULL + i, "", 0, 0}));
  }
  bm.SetCountTotal(8000780);
  TxAveGas gas;
  for (auto& g : gas.AllGas) g = rng() >> 40;
  bm.SetTxAveGas(gas);
}

void FillWitnessChain(WitnessChain& wc) {
  std::mt19937_64 rng(781);
  std::vector<std::unique_ptr<WitnessSmallGroup>> groups;
  std::shared_ptr<WitnessBigGroup> big;
  std::shared_ptr<std::deque<WitnessKey>> keys;
  std::shared_ptr<Group> prevRecord;
  Witness* prevSlot = nullptr;
  Block* prevBlock = nullptr;
  uint64_t height = 0;
  const int nGroups = (kSlots + 2) / 3;
  for (int gi = 0; gi < nGroups; ++gi) {
    if (gi % 7 == 0) {
      big = std::make_shared<WitnessBigGroup>();
      keys = std::make_shared<std::deque<WitnessKey>>();
      big->KeyTable = keys;
      for (int r = 0; r < 10; ++r) big->WitnessBackup.push_back({&keys->emplace_back(WitnessKey{Addr(rng), ""}), 1, 1});
    }
    auto g = std::make_unique<WitnessSmallGroup>();
    g->Height = uint64_t(gi) + 1;
    const bool confirmed = gi + 3 < nGroups;
    std::shared_ptr<Group> record;
    if (confirmed) {
      record = std::make_shared<Group>();
      record->Height = g->Height;
      if (prevRecord) {
        record->PreGroup = prevRecord;
        prevRecord->NextGroup = record;
      }
      g->BlockGroup = record;
      g->IsBuildGroup = true;
      g->IsCount.store(true);
    }
    const int n = std::min(3, kSlots - gi * 3);
    for (int k = 0; k < n; ++k) {
      auto w = std::make_unique<Witness>();
      w->Group = g.get();
      w->Addr = Addr(rng);
      w->Puk = AsciiKey(rng) + "1234567";
      w->Score = rng() >> 20;
      w->VoteNum = rng() >> 30;
      w->CommunityVotes = {VoteScore{w->Addr, Addr(rng), 1, 2}};
      w->Votes = {VoteScore{Addr(rng), Addr(rng), 0, 3}};
      w->CreateBlockTime = 1'700'000'000 + gi * 3 + k;
      w->createTime = w->CreateBlockTime * 1'000'000'000LL;
      if (prevSlot) {
        prevSlot->NextWitness = w.get();
        w->PreWitness = prevSlot;
      }
      w->WitnessBigGroup = big;
      big->Witnesses.push_back({&keys->emplace_back(WitnessKey{w->Addr, w->Puk}), w->Score, w->VoteNum});
      big->Slots.push_back(w.get());
      if ((gi * 3 + k) % 10 != 9) {
        auto b = std::make_unique<Block>();
        b->Height = ++height;
        b->Id = zelb_bench::Bytes(32, uint32_t(height));
        b->isCount.store(confirmed);
        if (prevBlock) {
          b->PreBlock = prevBlock;
          b->PreBlockID = prevBlock->Id;
          prevBlock->NextBlock = b.get();
        }
        if (record) {
          record->Blocks.push_back(b.get());
          b->Group = record;
        }
        prevBlock = w->SetBlock(std::move(b));
      }
      prevSlot = w.get();
      g->Witness.push_back(std::move(w));
    }
    if (record) prevRecord = record;
    if (!groups.empty()) g->PreGroup = groups.back().get();
    groups.push_back(std::move(g));
  }
  WitnessSmallGroup* current = groups[size_t(nGroups - 3)].get();
  for (size_t i = groups.size(); i-- > 1;) groups[i - 1]->NextGroup = std::move(groups[i]);
  wc.InstallRestored(std::move(groups[0]), current, {});
}

// A save runs under the work-mode lock, as the import holds it.
std::string Serialize(Chain& c) {
  WorkModeLock& lock = c.WorkMode();
  lock.GetLock();
  auto rec = c.SnapshotSerialize();
  lock.BackLock();
  if (!rec) std::abort();
  return std::move(*rec);
}

// The registry's table is keyed by addresses made from public keys, bytes
// that are no UTF-8; its 100 candidates get ASCII addresses through a
// record the chain restores (the light restore, which keeps every block).
std::shared_ptr<Chain> MakeChain() {
  auto a = NewChain(ChainOptions{});
  FillLedger(*a->Balance);
  FillWitnessChain(*a->WitnessChain);
  a->SetCurrentBlock(700, zelb_bench::Bytes(32, 700));
  a->SetHighestBlock(702);
  go_protos::SnapshotChain rec;
  if (!rec.Unmarshal(Serialize(*a))) std::abort();
  auto& backup = rec.WitnessBackup ? *rec.WitnessBackup : rec.WitnessBackup.Emplace();
  std::mt19937_64 rng(100);
  for (int i = 0; i < 100; ++i) {
    auto& w = backup.Witnesses.emplace_back();
    w.Addr = AsciiKey(rng);
    w.Puk = AsciiKey(rng) + "1234567";
    w.Score = 100000000000000ULL + uint64_t(i);
    w.VoteNum = uint64_t(i) * 1000;
    backup.WitnessesMap[*w.Addr].Emplace() = w;
  }
  auto c = NewChain(ChainOptions{});
  if (!c->LightSnapshotDeSerialize(rec.Marshal())) std::abort();
  return c;
}

std::shared_ptr<Chain>& TheChain() {
  static std::shared_ptr<Chain> c = MakeChain();
  return c;
}

void BM_SnapshotSerialize(benchmark::State& state) {
  Chain& c = *TheChain();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Serialize(c);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["record_MiB"] = double(bytes) / (1 << 20);
}

// Our generated code encoding the record already built, the part of the
// save that matches what libprotobuf does.
void BM_EncodeOurs(benchmark::State& state) {
  go_protos::SnapshotChain m;
  if (!m.Unmarshal(Serialize(*TheChain()))) std::abort();
  for (auto _ : state) {
    std::string out = m.Marshal();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.Size()));
}

void BM_EncodeLibprotobuf(benchmark::State& state) {
  const chainpb::SnapshotChain m = zelb_bench::Same<chainpb::SnapshotChain>(Serialize(*TheChain()));
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.ByteSizeLong()));
}

}  // namespace

BENCHMARK(BM_SnapshotSerialize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeLibprotobuf)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
