/*
 * Builds this node's witness status by taking its coinbase address from the keystore and asking
 * each lookup the view carries about it; a missing lookup leaves its field at the default.
 */
#include "zelb_chain/mining/witness/chain_view.h"

namespace zelb_chain::mining {

WitnessStatus GetWitnessStatus(const ChainView& chain) {
  WitnessStatus st;
  auto coinbase = chain.Keystore ? chain.Keystore->GetCoinbase() : nullptr;
  // No coinbase: nothing of this node can be a witness.
  if (!coinbase) return st;
  st.Addr = coinbase->Addr;
  st.IsCandidate = chain.FindWitness && chain.FindWitness(st.Addr);
  if (chain.FirstGroupWalk) {
    for (const auto& w : chain.FirstGroupWalk()) {
      if (w.Bytes() == st.Addr.Bytes()) {
        st.IsBackup = true;
        break;
      }
    }
  }
  st.IsKickOut = chain.FindWitnessInBlackList && chain.FindWitnessInBlackList(st.Addr);
  if (chain.Ledger) {
    // Value stays 0 when the ledger has no deposit.
    if (auto nw = chain.Ledger->GetDepositIn()) st.Value = nw->Value;
  }
  return st;
}

}  // namespace zelb_chain::mining
