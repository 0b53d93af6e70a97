/*
 * Finds, for a slot, the block it should follow and the blocks behind it, and bundles these
 * finders with the reward rule. One finder lets the slot's group select its chain freely, the
 * other ties the selection to a given previous id. Both put the chain of the nearest confirming
 * group first and the own group's selected chain after it. The block pointers they return are
 * borrowed from the witness schedule.
 */
#include "zelb_chain/mining/production_links.h"

#include <string>
#include <vector>

namespace zelb_chain::mining {
namespace {

// The chain before the slot's own group that is confirmed (none: none),
// asking the older groups as the import's check does.
Group* ProductionConfirmedBefore(WitnessSmallGroup* from, std::string search) {
  for (WitnessSmallGroup* g = from; g; g = g->PreGroup) {
    auto [ok, chain] = g->CheckBlockGroup(&search);
    if (ok) return chain;
    // Only a group whose chain is already fixed confirms behind an open
    // one: no chain of the older group ends with this block's id.
    if (chain && !chain->Blocks.empty()) search = chain->Blocks.front()->Id;
  }
  return nullptr;
}

void ProductionAppendBlocks(std::vector<Block*>& to, const Group* g) {
  if (g) to.insert(to.end(), g->Blocks.begin(), g->Blocks.end());
}

}  // namespace

std::optional<UnconfirmedBlocks> FindUnconfirmedBlock(Witness& slot) {
  UnconfirmedBlocks u;
  WitnessSmallGroup* own = slot.Group;
  // A slot without a group yields an engaged but empty result, not nullopt.
  if (!own) return u;
  Group* c0 = own->SelectionChain(nullptr);
  if (c0 && !c0->Blocks.empty()) u.Prev = c0->Blocks.back();
  Group* c = nullptr;
  for (WitnessSmallGroup* g = own->PreGroup; g; g = g->PreGroup) {
    auto [ok, chain] = g->CheckBlockGroup(nullptr);
    if (ok) {
      c = chain;
      break;
    }
  }
  // The confirmed chain supplies the previous block only while the own group has selected none.
  if (!u.Prev && c && !c->Blocks.empty()) u.Prev = c->Blocks.back();
  if (c && c->Height != own->Height) ProductionAppendBlocks(u.Blocks, c);
  if (c0) ProductionAppendBlocks(u.Blocks, c0);
  return u;
}

std::optional<UnconfirmedBlocks> CheckUnconfirmedBlock(Witness& slot, const std::string& preHash) {
  UnconfirmedBlocks u;
  WitnessSmallGroup* own = slot.Group;
  if (!own) return u;
  Group* c0 = own->SelectionChain(&preHash);
  std::string search = preHash;
  if (c0 && !c0->Blocks.empty()) {
    u.Prev = c0->Blocks.back();
    // The search moves to the parent of the own chain's first block: with own blocks B5 and B6 and
    // preHash naming B6, it looks for B4.
    search = c0->Blocks.front()->PreBlockID;
  }
  Group* c = ProductionConfirmedBefore(own, search);
  if (!u.Prev && c && !c->Blocks.empty()) u.Prev = c->Blocks.back();
  // An earlier slot holding exactly the asked block overrides whatever the chains gave as Prev.
  for (Witness* w = slot.PreWitness; w; w = w->PreWitness) {
    if (w->Block && w->Block->Id == preHash) {
      u.Prev = w->Block.get();
      break;
    }
  }
  // The confirming walk started at the own group, so c may be that group's chain; the height test
  // keeps its blocks from being listed twice.
  if (c && c->Height != own->Height) ProductionAppendBlocks(u.Blocks, c);
  if (c0) ProductionAppendBlocks(u.Blocks, c0);
  return u;
}

ProductionLinks RealProductionLinks(std::function<db::Stores()> stores) {
  ProductionLinks l;
  l.FindUnconfirmedBlock = [](Witness& slot) { return FindUnconfirmedBlock(slot); };
  l.CheckUnconfirmedBlock = [](Witness& slot, const std::string& h) { return CheckUnconfirmedBlock(slot, h); };
  l.ExpectedRewards = [stores = std::move(stores)](const WitnessBigGroup& big, const UnconfirmedBlocks& u,
                                                   uint64_t height, const std::string& pre) {
    return ExpectedRewardVouts(stores(), big, u, height, pre);
  };
  return l;
}

}  // namespace zelb_chain::mining
