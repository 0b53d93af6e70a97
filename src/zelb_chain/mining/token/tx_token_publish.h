// The token publish class (10): a transaction whose id becomes a new token's
// id. Its single input pays the gas; its token outputs receive the supply
// when the block is counted, the first one's address being the owner.
//
// A transaction is built or decoded by one thread and shared only once it
// is signed and identified; the controller holds no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/tx_decode.h"

namespace zelb_chain::mining {

class TxTokenPublish : public TxTokenClass {
 public:
  std::string Token_name;
  std::string Token_symbol;
  std::optional<BigInt> Token_supply;  // none: the view shows "<nil>"
  uint64_t Token_accuracy = 0;
  uint64_t Token_Vout_total = 0;
  std::vector<mining::Vout> Token_Vout;

  TxTokenPublish() { Type = 10; }
  // T: name, symbol, supply, accuracy, the declared token total and the
  // token outputs; it ends both the id's bytes and the signed bytes.
  std::string OwnBytes() const override;
  // Signs SignedBytes(i): the common signed bytes of input i followed by T.
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  // One input with a nonce, no outputs, at least one token output whose
  // total is the supply, and the input's signature.
  Status CheckSign(const TxContext&) override;
  Result<std::string> Proto() override;

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class TokenPublishController : public TxController {
 public:
  // Parameters: name, symbol (std::string), supply (BigInt), accuracy
  // (uint64_t), owner (AddressCoin, empty: the coinbase).
  Result<TxItrPtr> BuildTx(OtherDeposit* deposit, const AddressCoin& srcAddr, const AddressCoin& addr,
                           uint64_t amount, uint64_t gas, uint64_t frozenHeight, std::string_view pwd,
                           std::string_view comment, const std::vector<std::any>& params,
                           const TxContext& ctx) override;
  Status CheckMultiplePayments(TxItr&, const TxContext&) override { return {}; }
  // Stores each new token's description and credits its token outputs.
  Status CountBalance(OtherDeposit* deposit, const BlockHeadVO& bhvo, const db::Stores& stores,
                      const TxContext& ctx) override;
  TxItrPtr Factory() override { return std::make_shared<TxTokenPublish>(); }
  Result<TxItrPtr> ParseProto(std::string_view bs) override;
};

}  // namespace zelb_chain::mining
