// Multi-signature addresses: the stored member set of an address, the merged
// key that ties the address to its set, the checks of the classes 44 to 46,
// the request flow that gathers the members' signatures, and the counting of
// these classes into sets, cached requests and name records.
//
// The set lookups and the request flow may run on any thread; requests for
// one transaction are merged one at a time. `CountMultTx` runs in the
// ledger's counting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/tx/multsign.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

class BalanceManager;
struct BlockHeadVO;

// Whether the key store of ctx's chain holds a member key of the address's
// set stored in ctx's stores.
bool IsMultAddrParter(const TxContext& ctx, const AddressCoin& a);

// What the request flow needs of the node: the chain area's multicast and
// the pending pool (a chain's ChainOptions.MultLinks, in its TxContext).
// Unset: nothing is sent, nothing is admitted.
struct MultTxLinks {
  std::function<Status(uint64_t msgId, std::string_view content)> SendMulticastMsg;
  std::function<Status(const TxItrPtr&)> AddTx;
};

// Merges the transaction with its cached request (empty member signatures
// take the cached ones of the same key), keeps the merged copy written
// through, and answers with its CheckSign. The id must be built.
Status HandleMultTx(TxMultsignBase& tx, const TxContext& ctx);
// Multicasts the transaction, merges it and hands it to the pool once it is
// signed by enough members. Only "mult addr not found" and "mult tx pending"
// are passed on.
Status RequestMultTx(const std::shared_ptr<TxMultsignBase>& tx, const TxContext& ctx);


// The ledger's counting of classes 44, 45 and 46 of one block.
void CountMultTx(BalanceManager& bm, const BlockHeadVO& bhvo);

}  // namespace zelb_chain::mining
