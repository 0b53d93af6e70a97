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
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {

class BalanceManager;
struct BlockHeadVO;

struct MultsignSet {
  AddressCoin MultAddress;
  std::vector<std::string> Puks;  // in the creating transaction's order
  std::string RandNum;            // big-endian magnitude
  std::string Name;
};

// SHA-256 of the magnitude of r followed by the keys, without separators.
std::string mergePublicKeys(const BigNonce& r, const std::vector<std::string>& puks);
std::string mergePublicKeys(const MultsignSet& set);
// The chain address of a merged key.
AddressCoin MultAddressOf(const std::string& mergedKey);

// The stored bytes of the address's set; found only for a non-empty value
// read without error.
std::pair<std::string, bool> ExistMultsignAddrSet(const db::Stores& stores, const AddressCoin& a);
// The decoded set; a set that does not decode counts as none.
std::optional<MultsignSet> GetMultsignAddrSet(const db::Stores& stores, const AddressCoin& a);
// Replaces the stored set of its address; failures are dropped.
void SaveMultsignAddrSet(const db::Stores& stores, const MultsignSet& set);
// Whether the key store of ctx's chain holds a member key of the address's
// set stored in ctx's stores.
bool IsMultAddrParter(const TxContext& ctx, const AddressCoin& a);

// Signatures needed of n members: floor(2n/3) + 1.
uint64_t MultSignThreshold(uint64_t n);

// The main-store key of a transaction's cached request.
std::string MultRequestKey(std::string_view txid);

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

// Refusals of a name action that the name's stored record does not allow.
inline const Error kErrNameNotOwner{"the name is not owned by the sending address"};
inline const Error kErrNameTaken{"the name is registered and has not run out"};

// Whether the stored record of the transaction's name lets its sender act:
// a registration only of a name without a record, or whose record has run
// out at `height`; a transfer, renewal, update or release only by the
// record's owner. Other actions change nothing and pass.
Status NameActionAllowed(const db::Stores& stores, const Tx_Multsign_Name& tx, uint64_t height);

// The ledger's counting of classes 44, 45 and 46 of one block.
void CountMultTx(BalanceManager& bm, const BlockHeadVO& bhvo);

}  // namespace zelb_chain::mining
