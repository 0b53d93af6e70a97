// The L2 records' registration: files in byte order of their names, each
// with its enumeration and then its records in declaration order (each
// followed by its map entry types by name) before it.
// Every file's error values are constants, made before any code runs.
// Runs once, from the start-up or whichever file is initialised first.
#include "protort/registry.h"
#include "zelb_l2/proto/go_protos/L2blockforwitness.pb.h"
#include "zelb_l2/proto/go_protos/L2blockhead.pb.h"
#include "zelb_l2/proto/go_protos/L2blockheadandtxs.pb.h"
#include "zelb_l2/proto/go_protos/L2blockheadandtxs_repeated.pb.h"
#include "zelb_l2/proto/go_protos/L2blocksign.pb.h"
#include "zelb_l2/proto/go_protos/L2chaininfo.pb.h"
#include "zelb_l2/proto/go_protos/L2erc20.pb.h"
#include "zelb_l2/proto/go_protos/L2getblockheadvomorerequest.pb.h"
#include "zelb_l2/proto/go_protos/L2history_item.pb.h"
#include "zelb_l2/proto/go_protos/L2nameinfo.pb.h"
#include "zelb_l2/proto/go_protos/L2payload.pb.h"
#include "zelb_l2/proto/go_protos/L2repeated_bytes.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_account.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_balancehistory.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshotchain.pb.h"
#include "zelb_l2/proto/go_protos/L2state_object.pb.h"
#include "zelb_l2/proto/go_protos/L2storepeer.pb.h"
#include "zelb_l2/proto/go_protos/L2subscribe.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_depos.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_name.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft_destroy.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft_exchange.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_reward.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_token_pay.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_token_publish.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_vote.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_vote_reward.pb.h"
#include "zelb_l2/proto/go_protos/L2txbase.pb.h"
#include "zelb_l2/proto/go_protos/L2while_list_info.pb.h"

namespace go_protos {

// Hands one registry to the registration function of each record file, in a fixed order. The work
// is the initialiser of a function-local static: the first call runs it, other threads that arrive
// meanwhile wait for it to end, and later calls skip it. Callers may therefore call this as often
// as they like. None of the functions called below may call back into this one, because
// re-entering a static's initialiser is undefined.
void RegisterL2Protos() {
  static const bool done = [] {
    // Bound by reference, so the entries land in the shared registry and not in a copy.
    auto& r = protort::GlobalRegistry();
    // From here a new file goes in at its byte-order place, not at the end. A name that is a
    // prefix of another comes first, as with Blockheadandtxs and BlockheadandtxsRepeated.
    RegisterL2Blockforwitness(r);
    RegisterL2Blockhead(r);
    RegisterL2Blockheadandtxs(r);
    RegisterL2BlockheadandtxsRepeated(r);
    RegisterL2Blocksign(r);
    RegisterL2Chaininfo(r);
    RegisterL2Erc20(r);
    RegisterL2Getblockheadvomorerequest(r);
    RegisterL2HistoryItem(r);
    RegisterL2Nameinfo(r);
    RegisterL2Payload(r);
    RegisterL2RepeatedBytes(r);
    RegisterL2SnapshotAccount(r);
    RegisterL2SnapshotBalancehistory(r);
    RegisterL2SnapshotContract(r);
    // Follows the snapshot_ files because '_' (0x5f) sorts before 'c' (0x63).
    RegisterL2Snapshotchain(r);
    RegisterL2StateObject(r);
    RegisterL2Storepeer(r);
    RegisterL2Subscribe(r);
    RegisterL2TxContract(r);
    RegisterL2TxDepos(r);
    RegisterL2TxName(r);
    RegisterL2TxNft(r);
    RegisterL2TxNftDestroy(r);
    RegisterL2TxNftExchange(r);
    RegisterL2TxPay(r);
    RegisterL2TxReward(r);
    RegisterL2TxTokenPay(r);
    RegisterL2TxTokenPublish(r);
    RegisterL2TxVote(r);
    RegisterL2TxVoteReward(r);
    // The same rule puts L2txbase after all the L2tx_ files: '_' sorts before 'b'.
    RegisterL2Txbase(r);
    RegisterL2WhileListInfo(r);
    // The value carries nothing; it only gives the static something to be initialised with.
    return true;
  }();
  (void)done;
}

}  // namespace go_protos
