// The cancel-order class (40): the owner of open orders withdraws them. Like
// the new order it has a base input (gas, nonce) and a token input (the
// owner, signing the whole serialisation). When its block is counted every
// named order still open is cancelled and what remains of its offered
// amount is unlocked.
//
// A transaction is built or decoded by one thread and shared only once it
// is signed and identified; the controller holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/tx_decode.h"

namespace zelb_chain::mining {

class TxTokenCancelOrder : public TxTokenClass {
 public:
  mining::Vin TokenVin;  // its nonce is not used
  std::vector<std::string> OrderIDs;

  TxTokenCancelOrder() { Type = 40; }
  // The token input's key, then every order id in list order.
  std::string OwnBytes() const override;
  Status SignToken(std::string_view prk);
  std::string SignsOutsideSerialize() override;
  // The new order's checks, an order id at least ("params fail"), and no
  // open order of another owner among them ("token invalid order id").
  Status CheckSign(const TxContext&) override;
  Result<std::string> Proto() override;
  void MergeTokenVout() {}

  const AddressCoin& Owner() const { return TokenVin.GetPukToAddr(); }

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

// The builder's parameter.
struct paramsCancelTokenOrder {
  AddressCoin Address;  // the owner
  std::vector<std::string> OrderIDs;
};

class TokenCancelOrderController : public TxController {
 public:
  // Parameters: a paramsCancelTokenOrder naming at least one order, none of
  // which the book knows as no longer open.
  Result<TxItrPtr> BuildTx(OtherDeposit* deposit, const AddressCoin& srcAddr, const AddressCoin& addr,
                           uint64_t amount, uint64_t gas, uint64_t frozenHeight, std::string_view pwd,
                           std::string_view comment, const std::vector<std::any>& params,
                           const TxContext& ctx) override;
  Status CheckMultiplePayments(TxItr&, const TxContext&) override { return {}; }
  // The block's cancels in block order, then their unlocks.
  Status CountBalance(OtherDeposit* deposit, const BlockHeadVO& bhvo, const db::Stores& stores,
                      const TxContext& ctx) override;
  TxItrPtr Factory() override { return std::make_shared<TxTokenCancelOrder>(); }
  Result<TxItrPtr> ParseProto(std::string_view bs) override;
};

}  // namespace zelb_chain::mining
