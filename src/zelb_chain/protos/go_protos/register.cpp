// The chain records' registration: files in byte order of their names, each
// with its enumerations and then its records in declaration order before it.
// A file may come before one that it imports ("txbase.proto" comes after the
// transaction files). Runs once, from the start-up or whichever file is
// initialised first.
#include "protort/registry.h"
#include "zelb_chain/protos/go_protos/blockforwitness.pb.h"
#include "zelb_chain/protos/go_protos/blockhead.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"
#include "zelb_chain/protos/go_protos/blocksign.pb.h"
#include "zelb_chain/protos/go_protos/chaininfo.pb.h"
#include "zelb_chain/protos/go_protos/erc20.pb.h"
#include "zelb_chain/protos/go_protos/getblockheadvomorerequest.pb.h"
#include "zelb_chain/protos/go_protos/history_item.pb.h"
#include "zelb_chain/protos/go_protos/nameinfo.pb.h"
#include "zelb_chain/protos/go_protos/payload.pb.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_account.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_balancehistory.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_contract.pb.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"
#include "zelb_chain/protos/go_protos/state_object.pb.h"
#include "zelb_chain/protos/go_protos/storepeer.pb.h"
#include "zelb_chain/protos/go_protos/subscribe.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_bind.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_frozen.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_transfer.pb.h"
#include "zelb_chain/protos/go_protos/tx_contract.pb.h"
#include "zelb_chain/protos/go_protos/tx_depos.pb.h"
#include "zelb_chain/protos/go_protos/tx_deposit_free_gas.pb.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"
#include "zelb_chain/protos/go_protos/tx_name.pb.h"
#include "zelb_chain/protos/go_protos/tx_nft.pb.h"
#include "zelb_chain/protos/go_protos/tx_nft_destroy.pb.h"
#include "zelb_chain/protos/go_protos/tx_nft_exchange.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_reward.pb.h"
#include "zelb_chain/protos/go_protos/tx_swap.pb.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"
#include "zelb_chain/protos/go_protos/tx_token_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_token_publish.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote_reward.pb.h"
#include "zelb_chain/protos/go_protos/txbase.pb.h"
#include "zelb_chain/protos/go_protos/while_list_info.pb.h"

namespace go_protos {

// Fills the global registry by calling one registration function per record file, all inside a
// lambda that initialises a function-local static. The first call runs the whole list, and later
// calls find the static set and return at once. C++ makes threads that arrive during the first
// call wait until it is done, so a caller that returns can rely on a full registry. The functions
// called here must not call back into this one, because re-entering the initialisation of a static
// is undefined. If one of them threw, the next call would start the list again from the top.
void RegisterChainProtos() {
  static const bool done = [] {
    // One reference is handed to every function below, so all records land in the registry that
    // lookups by full name, such as "go_protos.SnapshotChain", go through.
    auto& r = protort::GlobalRegistry();
    // A new file gets its line at its place in byte order. The dot of ".proto" is 2e and sorts
    // before "_" at 5f, which puts blockheadandtxs ahead of blockheadandtxs_repeated, and "_"
    // sorts before small letters, which puts snapshot_contract ahead of snapshotchain.
    RegisterBlockforwitness(r);
    RegisterBlockhead(r);
    RegisterBlockheadandtxs(r);
    RegisterBlockheadandtxsRepeated(r);
    RegisterBlocksign(r);
    RegisterChaininfo(r);
    RegisterErc20(r);
    RegisterGetblockheadvomorerequest(r);
    RegisterHistoryItem(r);
    RegisterNameinfo(r);
    RegisterPayload(r);
    RegisterRepeatedBytes(r);
    RegisterSnapshotAccount(r);
    RegisterSnapshotBalancehistory(r);
    RegisterSnapshotContract(r);
    RegisterSnapshotchain(r);
    RegisterStateObject(r);
    RegisterStorepeer(r);
    RegisterSubscribe(r);
    RegisterTxAddressBind(r);
    RegisterTxAddressFrozen(r);
    RegisterTxAddressTransfer(r);
    RegisterTxContract(r);
    RegisterTxDepos(r);
    RegisterTxDepositFreeGas(r);
    RegisterTxMultsign(r);
    RegisterTxName(r);
    RegisterTxNft(r);
    RegisterTxNftDestroy(r);
    RegisterTxNftExchange(r);
    RegisterTxPay(r);
    RegisterTxReward(r);
    RegisterTxSwap(r);
    RegisterTxTokenOrder(r);
    RegisterTxTokenPay(r);
    RegisterTxTokenPublish(r);
    RegisterTxVote(r);
    RegisterTxVoteReward(r);
    // Follows all the tx_ files because "_" is 5f and "b" is 62.
    RegisterTxbase(r);
    RegisterWhileListInfo(r);
    // The value carries no news; the lambda has to return something for the static to be
    // initialised from.
    return true;
  }();
  (void)done;
}

}  // namespace go_protos
