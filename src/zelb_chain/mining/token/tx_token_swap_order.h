// The swap-order class (39): one match of the order book, naming its two
// orders and the amounts of token A and token B that change hands. Every
// node computes the same matches; the block producer's copies, signed with
// its coinbase key, enter the block, and every other node compares them
// with its own through the swap key (the class and the SHA3-256 of the
// record's tail, whatever the lock height or the signer).
//
// A transaction is built or decoded by one thread and shared only once it
// is signed and identified; the controller holds no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"

namespace zelb_chain::mining {

struct OrderInfo;

inline const Error& kErrSwapOrderSide = ::utils::ErrorConstant("buy/sell type");
inline const Error& kErrSwapOrderPrice = ::utils::ErrorConstant("price");
inline const Error& kErrSwapOrderPending = ::utils::ErrorConstant("pending amount 0");
inline const Error& kErrSwapOrderTokenA = ::utils::ErrorConstant("tokena 0");
inline const Error& kErrSwapOrderTokenB = ::utils::ErrorConstant("tokenb 0");

class TxTokenSwapOrder : public TxTokenClass {
 public:
  std::string OrderID1;  // the first order of the match: its price sets the amounts
  std::string OrderID2;
  BigInt TokenAAmount;
  BigInt TokenBAmount;

  TxTokenSwapOrder() { Type = 39; }
  // T: the two order ids and the two amounts' magnitudes.
  std::string OwnBytes() const override;
  // Signs SignedBytes(i): the common signed bytes of input i followed by T.
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  // One input, no outputs, its signature; the nonce is not tested.
  Status CheckSign(const TxContext&) override;
  // False when the list holds a swap order of the same id.
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& txs, const TxContext&) override;
  // The signer's gas only: the producer's key carries no nonce here, and a
  // nonce of 0 would overwrite the producer's stored one.
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  void MergeTokenVout() {}
  // The class as 8 bytes little-endian, then the SHA3-256 of T.
  std::string BuildSwapTxKey() const;
  bool IsSigned() const { return !Vin.empty() && !Vin[0].Sign.empty(); }

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};
using SwapOrderPtr = std::shared_ptr<TxTokenSwapOrder>;

// The amounts of a match of order1 (its price sets token B) with order2:
// token A the smaller pending amount, token B that amount times order1's
// price taken as the shortest decimal of the double, truncated. Where that
// is more than the buyer has left of token B beyond its earlier matches,
// token A is cut to the most that the rest pays for at that price (never
// the seller's pay for what it gives): "tokena 0" when that is nothing.
Result<std::pair<BigInt, BigInt>> CalcSwapTokenOrderAmountV3(const OrderInfo& order1, const OrderInfo& order2);

// The key a matching pass signs its swap orders with: the coinbase of the
// key store, unlocked with the default key-store password, and the height
// their lock heights build on.
struct SwapOrderSigner {
  std::string Puk, Prk;
  uint64_t Height = 0;
};
Result<SwapOrderSigner> PrepareSwapOrderSigner(const std::shared_ptr<keystore::adapter::KeystoreInterface>& ks,
                                               std::optional<uint64_t> lastBlockHeight);
// Signed at lock heights Height + 300 + i until the id is not stored yet in
// the chain's stores; "tx check fail" when all 10,000 are.
Result<SwapOrderPtr> BuildSwapTokenOrder(const db::Stores& stores, const SwapOrderSigner& signer, const std::string& id1,
                                         const std::string& id2, const BigInt& amountA, const BigInt& amountB);
// With the chain's key store, its witness chain's newest block and the
// stores of its ledger.
Result<SwapOrderPtr> BuildSwapTokenOrderByWitness(const TokenChain& chain, const std::string& id1,
                                                  const std::string& id2, const BigInt& amountA,
                                                  const BigInt& amountB);
// The match without a signature (a node that holds no usable coinbase key
// keeps the same matches as every other node); never packed.
SwapOrderPtr UnsignedSwapTokenOrder(uint64_t height, const std::string& id1, const std::string& id2,
                                    const BigInt& amountA, const BigInt& amountB);

// Writes settled amounts: balance changes (tokens and the coin) and the
// releases of locked amounts, summed per key; locked amounts first, then
// token balances, then coin balances. A sum below zero stores 0. A failed
// read is returned; what was written before it stays pending for the
// count's undoing.
Status handleOrderToken(const db::Stores& stores, const std::vector<AddrToken>& changes,
                        const std::vector<AddrToken>& releases);

class TokenSwapOrderController : public TxController {
 public:
  // Makes nothing.
  Result<TxItrPtr> BuildTx(OtherDeposit*, const AddressCoin&, const AddressCoin&, uint64_t, uint64_t, uint64_t,
                           std::string_view, std::string_view, const std::vector<std::any>&,
                           const TxContext&) override {
    return TxItrPtr{};
  }
  Status CheckMultiplePayments(TxItr&, const TxContext&) override { return {}; }
  // Each of the block's swap orders settles its orders in the book and
  // leaves its cache, in block order; then the amounts are written.
  Status CountBalance(OtherDeposit* deposit, const BlockHeadVO& bhvo, const db::Stores& stores,
                      const TxContext& ctx) override;
  TxItrPtr Factory() override { return std::make_shared<TxTokenSwapOrder>(); }
  Result<TxItrPtr> ParseProto(std::string_view bs) override;
};

}  // namespace zelb_chain::mining
