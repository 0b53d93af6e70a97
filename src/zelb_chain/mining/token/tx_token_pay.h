// The token pay class (11): moves an amount of one token from the address of
// its token input to its token outputs. Its single input pays the gas with
// the same key that owns the tokens.
//
// A transaction is built or decoded by one thread and shared only once it
// is checked and identified (the check empties the token inputs'
// signatures); the controller holds no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"

namespace zelb_chain::mining {

class TxTokenPay : public TxTokenClass, public TokenFrozenTx {
 public:
  std::string Token_txid;
  uint64_t Token_Vin_total = 0;
  std::vector<mining::Vin> Token_Vin;
  uint64_t Token_Vout_total = 0;
  std::vector<mining::Vout> Token_Vout;

  TxTokenPay() { Type = 11; }
  // The token id, the declared token totals, the token inputs in full and
  // the token outputs.
  std::string OwnBytes() const override;
  // The common signed bytes of input i, then the token part with only the
  // token inputs' keys: the input's signature covers the token owner's key.
  std::optional<std::string> GetWaitSignSerialize(uint64_t i) const;
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  Status CheckSign(const TxContext&) override;
  Result<std::string> Proto() override;
  // Outputs of one address and frozen height summed, zero values dropped.
  void MergeTokenVout();
  TokenFreeze FrozenTokens() const override;

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class TokenPaymentController : public TxController {
 public:
  // Parameters: the token id as hex text (std::string).
  Result<TxItrPtr> BuildTx(OtherDeposit* deposit, const AddressCoin& srcAddr, const AddressCoin& addr,
                           uint64_t amount, uint64_t gas, uint64_t frozenHeight, std::string_view pwd,
                           std::string_view comment, const std::vector<std::any>& params,
                           const TxContext& ctx) override;
  // The token input's address must be able to spend the outputs' sum (an
  // overflowing sum: "params fail").
  Status CheckMultiplePayments(TxItr& tx, const TxContext&) override;
  Status CountBalance(OtherDeposit* deposit, const BlockHeadVO& bhvo, const db::Stores& stores,
                      const TxContext& ctx) override;
  TxItrPtr Factory() override { return std::make_shared<TxTokenPay>(); }
  Result<TxItrPtr> ParseProto(std::string_view bs) override;
};

}  // namespace zelb_chain::mining
