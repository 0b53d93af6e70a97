// The chain records' registration: files in byte order of their names, each
// with its records in declaration order before it. A file may come before
// one that it imports ("txbase.proto" comes last). Runs once, from the
// start-up or whichever file is initialised first.
#include "protort/registry.h"
#include "zelb_chain/protos/go_protos/payload.pb.h"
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

namespace go_protos {

void RegisterChainProtos() {
  static const bool done = [] {
    auto& r = protort::GlobalRegistry();
    RegisterPayload(r);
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
    RegisterTxbase(r);
    return true;
  }();
  (void)done;
}

}  // namespace go_protos
