// Block selection and witness-block bookkeeping: finding a block's slot,
// the repeat checks, attaching a block to its slot after checking it, and
// the choice of a group's chain of blocks.
//
// Every operation here runs on the schedule's thread (block import and
// production, which hold the work-mode lock); recomputing a group's chains
// also holds the group's CollationLock, since production's selection may
// examine the group too.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/time_text.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/tx/spread.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {

namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

int64_t SelBlockNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(cfg::Settings().Mining_block_time).count(); }

std::shared_ptr<Group> FreshChain(uint64_t height, Block* b) {
  auto g = std::make_shared<Group>();
  g->Height = height;
  g->Blocks.push_back(b);
  b->Group = g;
  return g;
}

std::string SlotText(const Witness& w) {
  return fmt::format("&{{Group:{} Addr:{} Puk:{} Block:{} CreateBlockTime:{} VoteNum:{}}}",
                     w.Group ? w.Group->Height : 0, w.Addr.B58String(), utils::HexEncode(w.Puk),
                     w.Block ? utils::HexEncode(w.Block->Id) : std::string("<nil>"), w.CreateBlockTime, w.VoteNum);
}

std::string HeadText(const BlockHead& h) {
  return fmt::format("&{{Hash:{} Height:{} GroupHeight:{} Previousblockhash:{} NTx:{} Time:{} Witness:{}}}",
                     utils::HexEncode(h.Hash), h.Height, h.GroupHeight, utils::HexEncode(h.Previousblockhash), h.NTx,
                     h.Time, h.Witness.B58String());
}

std::string GroupText(const WitnessSmallGroup* g) {
  if (!g) return "<nil>";
  return fmt::format("&{{Task:{} Height:{} Witness:{} IsBuildGroup:{} tag:{} IsCount:{}}}", g->Task.load(),
                     g->Height, g->Witness.size(), g->IsBuildGroup, g->tag, g->IsCount.load());
}

// The reward table's key: the address bytes and the frozen height in decimal.
std::string RewardKey(const Vout& v) { return v.Address.Bytes() + std::to_string(v.FrozenHeight); }

}  // namespace

// ---- chains of one group

void WitnessSmallGroup::CollationRelationship(const std::string* blockhash) {
  const bool withHash = blockhash && !blockhash->empty();
  if (withHash) {
    Block* head = nullptr;
    for (size_t i = Witness.size(); i-- > 0;) {
      Block* b = Witness[i]->Block.get();
      if (!b) continue;
      if (!head) {
        if (b->Id == *blockhash) {
          FreshChain(Height, b);
          head = b;
        }
        continue;
      }
      if (b->Id == head->PreBlockID) {
        auto chain = head->Group;
        chain->Blocks.insert(chain->Blocks.begin(), b);
        b->Group = chain;
        head = b;
      } else if (b->Height == 1) {
        FreshChain(Height, b);
      }
    }
    return;
  }
  for (size_t i = Witness.size(); i-- > 0;) {
    ::zelb_chain::mining::Witness* slot = Witness[i].get();
    Block* b = slot->Block.get();
    if (!b) continue;
    for (::zelb_chain::mining::Witness* w = slot->NextWitness; w; w = w->NextWitness) {
      if (w->Group != slot->Group) {
        FreshChain(Height, b);
        break;
      }
      Block* later = w->Block.get();
      if (later && later->PreBlockID == b->Id) {
        if (!later->Group) FreshChain(Height, later);
        auto chain = later->Group;
        chain->Blocks.insert(chain->Blocks.begin(), b);
        b->Group = chain;
        b->NextBlock = later;
        later->PreBlock = b;
        break;
      }
    }
    if (b->Height == 1) FreshChain(Height, b);
  }
}

Group* WitnessSmallGroup::SelectionChain(const std::string* blockhash) {
  std::lock_guard lock(CollationLock);
  CollationRelationship(blockhash);
  const bool nonEmpty = blockhash && !blockhash->empty();
  // Chains keyed by their last block, a later slot's replacing an earlier
  // one under the same key.
  std::vector<std::pair<std::string, Group*>> taken;
  for (auto& slot : Witness) {
    Block* b = slot->Block.get();
    if (!b || !b->Group || b->Group->Blocks.empty()) continue;
    Group* c = b->Group.get();
    const std::string& key = c->Blocks.back()->Id;
    if (nonEmpty && key != *blockhash) continue;
    auto it = std::find_if(taken.begin(), taken.end(), [&](const auto& e) { return e.first == key; });
    if (it == taken.end()) {
      taken.emplace_back(key, c);
    } else {
      it->second = c;
    }
  }
  Group* result = nullptr;
  if (blockhash) {
    for (const auto& [key, c] : taken) {
      if (std::any_of(c->Blocks.begin(), c->Blocks.end(), [&](Block* b) { return b->Id == *blockhash; })) {
        result = c;
        break;
      }
    }
  } else {
    // Equal lengths go to the chain whose last block sits in the earliest
    // slot, so that every node confirms the same chain.
    size_t bestSlot = 0;
    for (const auto& [key, c] : taken) {
      size_t at = Witness.size();
      for (size_t i = 0; i < Witness.size(); ++i) {
        if (Witness[i]->Block && Witness[i]->Block->Id == key) {
          at = i;
          break;
        }
      }
      if (!result || c->Blocks.size() > result->Blocks.size() ||
          (c->Blocks.size() == result->Blocks.size() && at < bestSlot)) {
        result = c;
        bestSlot = at;
      }
    }
  }
  if (!result || result->Blocks.empty()) return result;
  for (Block* b : result->Blocks) {
    for (Block* p : result->Blocks) {
      if (p->Id == b->PreBlockID) {
        b->PreBlock = p;
        p->NextBlock = b;
        break;
      }
    }
  }
  Block* first = result->Blocks.front();
  for (WitnessSmallGroup* pg = PreGroup; pg; pg = pg->PreGroup) {
    bool linked = false;
    for (auto& slot : pg->Witness) {
      Block* b = slot->Block.get();
      if (b && b->Id == first->PreBlockID) {
        b->NextBlock = first;
        first->PreBlock = b;
        linked = true;
        break;
      }
    }
    if (linked) break;
  }
  return result;
}

std::pair<bool, Group*> WitnessSmallGroup::CheckBlockGroup(const std::string* blockhash) {
  if (BlockGroup) return {true, BlockGroup.get()};
  Group* g = SelectionChain(blockhash);
  if (!g) return {false, nullptr};
  const size_t need = Witness.size() / 2 + 1;
  return {g->Blocks.size() >= need, g};
}

WitnessSmallGroup* WitnessSmallGroup::BuildGroup(const std::string* blockhash) {
  if (blockhash && !blockhash->empty()) {
    Log().Info("count group:{} preblockhash:{}", Height, utils::HexEncode(*blockhash));
  } else {
    Log().Info("count group:{}", Height);
  }
  if (IsBuildGroup) return nullptr;
  auto [ok, chain] = CheckBlockGroup(blockhash);
  if (!ok || !chain) {
    Log().Info("The number of people in this group is too small and unqualified. group:{}", Height);
    return nullptr;
  }
  BlockGroup = chain->shared_from_this();
  IsBuildGroup = true;
  for (WitnessSmallGroup* pg = PreGroup; pg; pg = pg->PreGroup) {
    auto [pok, pchain] = pg->CheckBlockGroup(blockhash);
    if (!pok || !pchain) continue;
    pchain->NextGroup = BlockGroup;
    BlockGroup->PreGroup = pchain->weak_from_this();
    if (!pchain->Blocks.empty() && !BlockGroup->Blocks.empty()) {
      pchain->Blocks.back()->NextBlock = BlockGroup->Blocks.front();
    }
    return pg;
  }
  Log().Info("The last group found is empty");
  return nullptr;
}

void WitnessSmallGroup::CollationRelationshipOld() {
  for (auto& own : Witness) {
    ::zelb_chain::mining::Witness* slot = own.get();
    Block* b = slot->Block.get();
    if (!b) continue;
    ::zelb_chain::mining::Witness* earlier = nullptr;
    for (::zelb_chain::mining::Witness* w = slot->PreWitness; w; w = w->PreWitness) {
      if (w->Block && w->Block->Id == b->PreBlockID) {
        earlier = w;
        break;
      }
    }
    if (b->Height == 1) {
      FreshChain(Height, b);
    } else if (earlier && earlier->Group == slot->Group) {
      Block* e = earlier->Block.get();
      if (!e->Group) FreshChain(Height, e);
      auto chain = e->Group;
      bool holds = std::any_of(chain->Blocks.begin(), chain->Blocks.end(), [&](Block* x) { return x->Witness == slot; });
      if (!holds) {
        chain->Blocks.push_back(b);
        b->Group = chain;
        b->PreBlock = e;
        e->NextBlock = b;
      }
    } else if (earlier) {
      if (!b->Group) FreshChain(Height, b);
      b->PreBlock = earlier->Block.get();
    }
  }
}

Group* WitnessSmallGroup::SelectionChainOld() {
  CollationRelationshipOld();
  std::map<std::string, Group*> byFirst;
  for (auto& slot : Witness) {
    Block* b = slot->Block.get();
    if (!b || !b->Group || b->Group->Blocks.empty()) continue;
    byFirst[b->Group->Blocks.front()->Id] = b->Group.get();
  }
  Group* best = nullptr;
  for (const auto& [id, c] : byFirst) {
    if (!best || c->Blocks.size() > best->Blocks.size()) best = c;
  }
  return best;
}

void WitnessSmallGroup::CleanRelationship() {
  for (auto& slot : Witness) {
    if (slot->Block) slot->Block->Group.reset();
  }
}

void WitnessSmallGroup::DropBlock(::zelb_chain::mining::Witness& slot) {
  if (slot.Block) Dropped.push_back(std::move(slot.Block));
}

// ---- lookups

Witness* WitnessChain::FindWitnessForBlock(const BlockHeadVO& bhvo) const {
  const BlockHead& bh = bhvo.BH;
  const int64_t now = NowNanos();
  for (WitnessSmallGroup* g = WitnessGroup; g; g = g->NextGroup.get()) {
    const bool last = !g->NextGroup;
    const bool examined = g->Height >= bh.GroupHeight || (last && now / 1'000'000'000 >= bh.Time);
    if (!examined) continue;
    if (g->Height > bh.GroupHeight) return nullptr;
    Witness* cand = nullptr;
    for (auto& w : g->Witness) {
      if (w->Addr == bh.Witness) {
        cand = w.get();
        break;
      }
    }
    if (!cand) continue;
    if (cand->CreateBlockTime * 1'000'000'000 - now > SelBlockNanos()) {
      Log().Warn("是未来的一个时间，直接退出 预约{} 出块{} 当前{}", utils::FormatTimeToSecond(cand->CreateBlockTime),
                 utils::FormatTimeToSecond(bh.Time), utils::FormatTimeToSecond(now / 1'000'000'000));
      continue;
    }
    return cand;
  }
  return nullptr;
}

std::pair<Witness*, bool> WitnessChain::FindWitnessForBlockOnly(const BlockHeadVO& bhvo) const {
  const BlockHead& bh = bhvo.BH;
  WitnessSmallGroup* g = WitnessGroup;
  if (!g) return {nullptr, false};
  while (g->Height < bh.GroupHeight) {
    if (!g->NextGroup) {
      Log().Info("跳过的组高度太多，则不能在备用见证人组中查找到");
      return {nullptr, true};
    }
    g = g->NextGroup.get();
  }
  while (g->Height > bh.GroupHeight) {
    if (g->PreGroup && !g->PreGroup->BlockGroup) {
      g = g->PreGroup;
      continue;
    }
    Log().Info("组高度不同 {} {}", g->Height, bh.GroupHeight);
    return {nullptr, false};
  }
  if (g->Height != bh.GroupHeight) {
    Log().Info("组高度不同 {} {}", g->Height, bh.GroupHeight);
    return {nullptr, false};
  }
  for (auto& w : g->Witness) {
    if (w->Addr == bh.Witness) return {w.get(), false};
  }
  Log().Info("跳过的组高度太多，则不能在备用见证人组中查找到");
  return {nullptr, false};
}

Witness* WitnessChain::FindPreWitnessForBlock(const std::string& preBlockHash) const {
  WitnessSmallGroup* g = WitnessGroup;
  WitnessSmallGroup* earliest = g;
  while (g && !g->BlockGroup) {
    earliest = g;
    g = g->PreGroup;
  }
  if (!g) {
    Log().Info("find the group:{}", GroupText(earliest));
    return nullptr;
  }
  for (WitnessSmallGroup* x = g; x; x = x->NextGroup.get()) {
    for (auto& w : x->Witness) {
      if (!w->Block || w->Block->Id != preBlockHash) continue;
      if (!x->BlockGroup) return w.get();
      const auto& blocks = x->BlockGroup->Blocks;
      if (std::any_of(blocks.begin(), blocks.end(), [](Block* b) { return b->isCount.load(); })) {
        Block* highest = nullptr;
        for (Block* b : blocks) {
          if (!highest || b->Height > highest->Height) highest = b;
        }
        if (!highest || highest->Id != preBlockHash) return nullptr;
      }
      return w.get();
    }
  }
  return nullptr;
}

WitnessSmallGroup* WitnessChain::GroupAtHeight(uint64_t groupHeight) const {
  WitnessSmallGroup* g = WitnessGroup;
  while (g && g->Height < groupHeight) g = g->NextGroup.get();
  while (g && g->Height > groupHeight) g = g->PreGroup;
  return g && g->Height == groupHeight ? g : nullptr;
}

bool WitnessChain::FindBlockInCurrent(const BlockHead& bh) const {
  WitnessSmallGroup* g = GroupAtHeight(bh.GroupHeight);
  if (!g || !g->BlockGroup) return false;
  return std::any_of(g->Witness.begin(), g->Witness.end(),
                     [&](const auto& w) { return w->Block && w->Block->Id == bh.Hash; });
}

bool WitnessChain::CheckRepeatImportBlock(const BlockHeadVO& bhvo) const {
  WitnessSmallGroup* g = GroupAtHeight(bhvo.BH.GroupHeight);
  if (!g) return false;
  if (g->IsBuildGroup) {
    Log().Info("this group is build: {}", g->Height);
    return true;
  }
  for (auto& w : g->Witness) {
    if (w->Addr == bhvo.BH.Witness) return w->Block != nullptr;
  }
  return false;
}

// ---- attaching a block

bool WitnessChain::SetWitnessBlock(const BlockHeadVO& bhvo, TxSignAnswers* signs) {
  const BlockHead& bh = bhvo.BH;
  Witness* slot = FindWitnessForBlock(bhvo);
  if (slot && slot->Block) {
    Log().Warn("You don't need to set it again if it's already set");
    return false;
  }
  if (!slot) {
    Log().Warn("No witness found");
    return false;
  }
  auto& sel = links_.Selection;
  // The head's check and each transaction's bytes, serialised afresh for
  // the block's size, and whether the pool admitted it with these very
  // bytes: a transaction the pool admitted so had its signatures checked
  // then; one of the same id with other bytes has not. Side by side, as
  // each touches only its own and the pool's look-ups only read; the
  // results are looked at in the order the checks are due. Item 0 is the
  // head, each other one a run of neighbouring transactions: read ahead in
  // order, and asked of the pool in one call.
  const size_t n = bh.Height != 1 ? bhvo.Txs.size() : 0;
  constexpr size_t kRun = 64;
  const size_t runs = (n + kRun - 1) / kRun;
  bool headOk = false;
  std::vector<size_t> sizes(n);
  std::vector<char> pending(n);
  internal::SpreadOverCpus(runs + 1, 256 / kRun, [&](size_t r) {
    if (r == 0) {
      headOk = bh.CheckBlockHead(slot->Puk);
      return;
    }
    const size_t lo = (r - 1) * kRun, len = std::min(kRun, n - lo);
    std::array<std::string, kRun> bytes;
    for (size_t i = lo; i < lo + len; ++i) {
      internal::PrefetchEncodeAhead(bhvo.Txs, i);
      bytes[i - lo] = bhvo.Txs[i]->Serialize();
      sizes[i] = bytes[i - lo].size();
    }
    if (sel.PendingForSender) {
      sel.PendingForSender(std::span(bhvo.Txs).subspan(lo, len), std::span<const std::string>(bytes.data(), len),
                           std::span(pending).subspan(lo, len));
    }
  });
  if (!headOk) {
    Log().Warn("Block verification failed, block is illegal group:{} block:{}", bh.GroupHeight, bh.Height);
    return false;
  }
  if (bh.Height != 1) {
    std::optional<UnconfirmedBlocks> u;
    if (sel.Production.CheckUnconfirmedBlock) u = sel.Production.CheckUnconfirmedBlock(*slot, bh.Previousblockhash);
    const uint64_t prevHeight = u && u->Prev ? u->Prev->Height : 0;
    if (!u || !u->Prev || prevHeight + 1 != bh.Height) {
      Log().Warn("block height not continuity height:{} inport height:{}", prevHeight, bh.Height);
      Log().Warn("{} {}", SlotText(*slot), HeadText(bh));
      return false;
    }
    const TxContext& txCtx = sel.Tx ? *sel.Tx : NoTxContext();
    if (signs) signs->WillAsk(bhvo.Txs, pending, txCtx);
    for (size_t i = 0; i < n; ++i) {
      internal::PrefetchObjectsAhead(bhvo.Txs, i, false);
      const TxItrPtr& tx = bhvo.Txs[i];
      if (auto s = tx->CheckLockHeight(bh.Height, txCtx); !s) {
        Log().Error("Illegal transaction 111 {} {}", utils::HexEncode(tx->GetHash()), s.error().message());
        return false;
      }
      if (!pending[i] && bh.Height > 1) {
        if (auto s = signs ? signs->SignOf(i) : tx->CheckSign(txCtx); !s) {
          Log().Error("Illegal transaction 333 {} {}", utils::HexEncode(tx->GetHash()), s.error().message());
          return false;
        }
      }
    }
    std::vector<TxItrPtr> earlier;
    for (Block* b : u->Blocks) {
      auto loaded = b->LoadTxList();
      if (!loaded) {
        Log().Warn("not find transaction {}", loaded.error().message());
        return false;
      }
      if (earlier.empty()) {
        earlier = std::move(*loaded);
      } else {
        for (auto& t : *loaded) earlier.push_back(std::move(t));
      }
    }
    earlier.reserve(earlier.size() + bhvo.Txs.size());
    // One run context for every contract of the block, made on the first.
    std::optional<VmRun> run;
    uint64_t size = 0, gas = 0;
    for (size_t i = 0; i < bhvo.Txs.size(); ++i) {
      internal::PrefetchObjectsAhead(bhvo.Txs, i, true);
      const TxItrPtr& tx = bhvo.Txs[i];
      if (!tx->CheckRepeatedTx(earlier, txCtx)) {
        Log().Warn("Transaction verification failed");
        return false;
      }
      if (tx->Class() == cfg::Wallet_tx_type_contract) {
        if (!run) {
          run.emplace();
          if (ContractMachine* m = txCtx.Machine) m->SetStorage(*run, {AddressCoin()});
        }
        if (!tx->GetVin().empty()) run->from = tx->GetVin()[0].GetPukToAddr();
        if (!tx->GetVout().empty()) run->to = tx->GetVout()[0].Address;
        run->txHash = tx->GetHash();
        run->timestamp = bh.Time;
        run->height = bh.Height;
        if (run->hasBlock) {
          run->block.Difficulty = 0;
          run->block.GasLimit = 0;
        }
        auto* c = dynamic_cast<Tx_Contract*>(tx.get());
        Status s = c ? c->PreExecV1(txCtx, *run) : Status(std::unexpected(cfg::ERROR_params_fail));
        if (!s) {
          Log().Error("Contract Transaction preExec failed {} {}", utils::HexEncode(tx->GetHash()), s.error().message());
          return false;
        }
      }
      if (!tx->CheckDomain(links_.Stores, txCtx)) {
        Log().Error("Transaction check domain failed {}", utils::HexEncode(tx->GetHash()));
        return false;
      }
      earlier.push_back(tx);
      // A contract's pre-execution may have changed it.
      if (tx->Class() == cfg::Wallet_tx_type_contract) {
        size += tx->Serialize().size();
      } else if (tx->Class() != cfg::Wallet_tx_type_mining) {
        size += sizes[i];
      }
      gas += tx->GetGasUsed();
    }
    if (size > cfg::Block_size_max) {
      Log().Error("此包大小 {} 交易总量 {}", size, bhvo.Txs.size());
      Log().Warn("Transaction over size {}", size);
      return false;
    }
    if (gas > cfg::BLOCK_TOTAL_GAS) {
      Log().Warn("Transaction over gas total{}", gas);
      return false;
    }
    const auto& prevBig = u->Prev->Witness ? u->Prev->Witness->WitnessBigGroup : nullptr;
    const bool sameBig = slot->WitnessBigGroup == prevBig;
    size_t rewards = 0;
    std::vector<Vout> labelled;
    for (const auto& tx : bhvo.Txs) {
      if (tx->Class() != cfg::Wallet_tx_type_mining) continue;
      if (sameBig) {
        Log().Warn("每组不能有多个区块奖励交易");
        return false;
      }
      if (++rewards > 1) {
        Log().Warn("Illegal if there are multiple reward transactions in a block");
        return false;
      }
      std::unordered_map<std::string, uint64_t> paid;
      for (const auto& v : tx->GetVout()) paid[RewardKey(v)] = v.Value;
      RewardVouts want;
      if (sel.Production.ExpectedRewards && prevBig) {
        want = sel.Production.ExpectedRewards(*prevBig, *u, bh.Height, bh.Previousblockhash);
      }
      const std::vector<Vout> merged = MergeVouts(want.Vouts);
      for (const auto& m : merged) {
        auto it = paid.find(RewardKey(m));
        if (it == paid.end()) {
          Log().Warn("Without this person's reward, the verification fails {}", m.Address.B58String());
          return false;
        }
        if (it->second != m.Value) {
          Log().Warn("If the reward amount is incorrect, the verification fails {} {} want:{}",
                     m.Address.B58String(), it->second, m.Value);
          return false;
        }
      }
      // Every expected output is there with its value; an output more would
      // pay what nobody earned.
      if (tx->GetVout().size() != merged.size()) {
        Log().Warn("Reward outputs beyond the expected ones, the verification fails {} want:{}",
                   tx->GetVout().size(), merged.size());
        return false;
      }
      labelled = std::move(want.Labelled);
    }
    if (!sameBig && rewards == 0) {
      Log().Warn("If there is no block reward, the block is illegal");
      return false;
    }
    // Kept for an accepted block only.
    if (rewards == 1) {
      links_.Parts->RewardOutputs.Store(bh.Hash, std::make_shared<const std::vector<Vout>>(std::move(labelled)));
    }
  }
  slot->Stop();
  auto blk = std::make_unique<Block>();
  blk->Schedule = this;
  blk->Id = bh.Hash;
  blk->Height = bh.Height;
  blk->PreBlockID = bh.Previousblockhash;
  slot->SetBlock(std::move(blk));
  if (slot->Group) slot->Group->SelectionChainOld();
  if (bh.Height == 1) slot->CreateBlockTime = bh.Time;
  if (sel.SetPulledStates) sel.SetPulledStates(bh.Height);
  return true;
}

}  // namespace zelb_chain::mining
