// An L2 transaction from its protobuf form: the class table of the six
// classes, then the registry of per-class controllers for any other class.
//
// ParseTxBaseProto keeps no state and runs from any task; the registry is a
// concurrent map, empty until a host registers a controller (none does in
// this program).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/mining/tx_itr.h"

namespace zelb_l2::l2_chain::mining {

// A per-class controller; parsing asks its Factory and ParseProto only.
class TxController {
 public:
  virtual ~TxController() = default;
  virtual Result<TxItrPtr> BuildTx(const std::vector<std::any>& params) = 0;
  virtual Status CheckMultiplePayments(TxItr& tx) = 0;
  virtual void CountBalance(const std::vector<std::any>& params) = 0;
  virtual TxItrPtr Factory() = 0;
  virtual Result<TxItrPtr> ParseProto(std::string_view bs) = 0;
  virtual void RollbackBalance() = 0;
  virtual void SyncCount() = 0;
};

inline config::ConcurrentMap<uint64_t, std::shared_ptr<TxController>> txCtrlMap;

// No controller: monostate. No bytes: the controller's Factory. Empty
// bytes: the controller itself. Otherwise its ParseProto, monostate when
// that fails or gives no transaction.
using NewTransaction = std::variant<std::monostate, TxItrPtr, TxController*>;
NewTransaction GetNewTransaction(uint64_t c, const std::string* bytes);

// The transaction of the record `bytes` under class c (0: the class the
// record names). Decoding errors pass through; a record whose class is not
// c gives a new "tx type error"; a class nobody knows logs
// "Unknown transaction type:<c>" and gives a new "Unknown transaction type".
// The carried id is kept.
Result<TxItrPtr> ParseTxBaseProto(uint64_t c, std::string_view bytes);

inline constexpr std::string_view kTxTypeErrorText = "tx type error";
inline constexpr std::string_view kUnknownTxTypeText = "Unknown transaction type";

}  // namespace zelb_l2::l2_chain::mining
