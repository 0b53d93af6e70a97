// Decoding of stored and received transactions into their classes, and the
// registry of transaction controllers: class-specific work that later
// packages (tokens, swaps, address bindings) register under their class
// number at package start.
//
// The registry is filled before the chain runs and only read afterwards;
// any thread may decode.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

inline const Error& kErrUnknownTxType = ::utils::ErrorConstant("Unknown transaction type");

// The ledger's deposit table and a block with its transactions, as the
// controllers receive them; defined by their own packages.
struct OtherDeposit;
struct BlockHeadVO;

class TxController {
 public:
  virtual ~TxController() = default;
  // A new transaction of the class, built over the chain of ctx (its ledger,
  // key store and height); the classes that build none return neither a
  // transaction nor an error.
  virtual Result<TxItrPtr> BuildTx(OtherDeposit* deposit, const AddressCoin& srcAddr, const AddressCoin& addr,
                                   uint64_t amount, uint64_t gas, uint64_t frozenHeight, std::string_view pwd,
                                   std::string_view comment, const std::vector<std::any>& params,
                                   const TxContext& ctx) = 0;
  // The class's further check before a transaction is pooled, against the
  // chain of ctx.
  virtual Status CheckMultiplePayments(TxItr& tx, const TxContext& ctx) = 0;
  // Counts the block's transactions of the class into the chain's stores,
  // with the chain's hooks in ctx. A failed store read is returned: the
  // block's count is then refused.
  virtual Status CountBalance(OtherDeposit* deposit, const BlockHeadVO& bhvo, const db::Stores& stores,
                              const TxContext& ctx) = 0;
  virtual TxItrPtr Factory() = 0;
  virtual Result<TxItrPtr> ParseProto(std::string_view bs) = 0;
  virtual void RollbackBalance() {}
  virtual void SyncCount() {}
};

// Enters the controller of a class; false (and nothing changed) when the
// class already has one: entries are never replaced.
bool RegisterTransaction(uint64_t cls, std::shared_ptr<TxController> ctrl);
TxController* GetTransactionCtrl(uint64_t cls);
// Every registered controller in ascending class order.
void ForEachTransactionCtrl(const std::function<void(uint64_t, TxController&)>& fn);

// No controller: monostate. No bytes: the controller's new empty
// transaction. Empty bytes: the controller itself. Otherwise its decoding,
// monostate when that fails.
using NewTransaction = std::variant<std::monostate, TxItrPtr, TxController*>;
NewTransaction GetNewTransaction(uint64_t cls, const std::string* bs);

// The transaction of the record `bs` under class `txtype` (0: read the class
// from the record). No bytes: no transaction and no error. The carried id is
// kept as it is.
Result<TxItrPtr> ParseTxBaseProto(uint64_t txtype, const std::string* bs);

}  // namespace zelb_chain::mining
