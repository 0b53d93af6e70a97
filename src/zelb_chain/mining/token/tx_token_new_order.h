// The new-order class (38): an order to buy or sell an amount of token A for
// token B (an empty id: the chain coin) at a price of B per A. The base
// input pays the gas and carries the nonce; the token input is the order's
// owner and signs the whole serialisation. When its block is counted the
// order enters the order book and the offered amount is locked.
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
#include "zelb_chain/mining/gate/unpacked_tx.h"

namespace zelb_chain::mining {

// An order whose price is not the price of its own amounts, or not a
// finite number above zero.
inline const Error& kErrOrderPrice = ::utils::ErrorConstant("order price is not its amounts' price");

class TxTokenNewOrder : public TxTokenClass, public TokenFrozenTx {
 public:
  std::string TokenAID;  // empty: the coin
  BigInt TokenAAmount;
  std::string TokenBID;  // empty: the coin
  BigInt TokenBAmount;
  mining::Vin TokenVin;  // its nonce is not used
  double Price = 0;      // B per A
  bool Buy = false;

  TxTokenNewOrder() { Type = 38; }
  // The token ids and amounts, the token input's key, the price as 8 bytes
  // big-endian and the side as one byte.
  std::string OwnBytes() const override;
  // The token input's signature over the serialisation (which holds the
  // base input's signature: the base input signs first).
  Status SignToken(std::string_view prk);
  std::string SignsOutsideSerialize() override;
  // One base input with a nonce, no outputs, the base input's signature
  // over its base bytes, the token input's over the serialisation; then a
  // finite price above 0 that is OrderPrice of the amounts at some places
  // (kErrOrderPrice). It reads no state: the import skips it for what the
  // pool admitted with the same bytes.
  Status CheckSign(const TxContext&) override;
  Result<std::string> Proto() override;
  TokenFreeze FrozenTokens() const override;
  void MergeTokenVout() {}

  const AddressCoin& Owner() const { return TokenVin.GetPukToAddr(); }
  // The token the order offers (B for a buy, A for a sell) and its amount.
  const std::string& OfferedToken() const { return Buy ? TokenBID : TokenAID; }
  const BigInt& OfferedAmount() const { return Buy ? TokenBAmount : TokenAAmount; }

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

// The builder's parameter.
struct paramsCreateTokenOrder {
  std::string TokenAID;  // raw id bytes; empty: the coin
  uint64_t TokenAAmount = 0;
  std::string TokenBID;
  uint64_t TokenBAmount = 0;
  bool Buy = false;
  AddressCoin TokenAddr;  // the owner
};

// The decimals of an order's price counted in token B: the chain coin's 8,
// a token's accuracy, 2 when its record cannot be read.
uint64_t OrderPricePlaces(const db::Stores& stores, std::string_view tokenB);

// What the owner can offer of a token (empty: the coin): the token's
// spendable amount at admission, or the coin's spendable balance less the
// gas when the owner pays it (never below 0); chain's ledger answers.
BigInt OrderAvailable(const TokenChain& chain, std::string_view token, const AddressCoin& owner, bool ownerPaysGas,
                      uint64_t gas);

class TokenNewOrderController : public TxController {
 public:
  // Parameters: a paramsCreateTokenOrder. Builds, signs (payer, then
  // owner) and files the order in the ledger's lock list; amounts whose
  // price rounds to 0 at token B's places give kErrOrderPrice.
  Result<TxItrPtr> BuildTx(OtherDeposit* deposit, const AddressCoin& srcAddr, const AddressCoin& addr,
                           uint64_t amount, uint64_t gas, uint64_t frozenHeight, std::string_view pwd,
                           std::string_view comment, const std::vector<std::any>& params,
                           const TxContext& ctx) override;
  // The price is OrderPrice of the amounts at token B's places, as the
  // builder makes it (kErrOrderPrice); the owner can offer the amount
  // ("token balance is not enough").
  Status CheckMultiplePayments(TxItr& tx, const TxContext&) override;
  // The block's orders enter the book in block order; then their offered
  // amounts are locked.
  Status CountBalance(OtherDeposit* deposit, const BlockHeadVO& bhvo, const db::Stores& stores,
                      const TxContext& ctx) override;
  TxItrPtr Factory() override { return std::make_shared<TxTokenNewOrder>(); }
  // A record without its common part or token input: "params fail".
  Result<TxItrPtr> ParseProto(std::string_view bs) override;
};

}  // namespace zelb_chain::mining
