// The two-step swap (class 37). The promoter signs an offer: AmountOut of
// TokenTxidOut for AmountIn of TokenTxidIn (an empty id: the coin); offers
// travel by multicast into the swap pool and never enter a block. A receiver
// takes part of an offer with a chain transaction that repeats the offer's
// fields with its signature, adds the amount it deals, and is counted: the
// receiver pays AmountDeal of the in-asset, the promoter the destination
// amount ⌊AmountOut × AmountDeal / AmountIn⌋ of the out-asset.
//
// A record is built or decoded by one thread and shared only once it is
// signed and identified; reads of a shared record never change it. The
// controller holds no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"
#include "zelb_chain/protos/go_protos/tx_swap.pb.h"

namespace zelb_chain::mining {

using Swap_Step = int8_t;
inline constexpr Swap_Step Swap_Step_Promoter = 0;
inline constexpr Swap_Step Swap_Step_Receiver = 1;

// ⌊out × deal / in⌋, the product first; 0 when in is 0 (such records are
// refused before any amount is used).
BigInt CalcDstAmount(const BigInt& out, const BigInt& in, const BigInt& deal);

class TxSwap : public TxBase, public TokenFrozenTx, public SwapCheckItem {
 public:
  std::string TokenTxidOut;  // empty: the coin
  std::string TokenTxidIn;   // empty: the coin
  BigInt AmountOut;
  BigInt AmountIn;
  uint64_t LockhightPromoter = 0;
  std::string PukPromoter;
  std::string SignPromoter;
  std::optional<BigInt> AmountDeal;  // none in an offer made here
  std::vector<mining::Vin> TokenVinRecv;
  std::vector<mining::Vout> TokenVoutRecv;

  TxSwap() { Type = 37; }

  // P: the offer's fields with the promoter's signature; O: without it.
  std::string PromoterBytes() const;
  std::string OfferBytes() const;
  // Step 0: P. Step 1: the common bytes, P, the deal, the receiver's inputs
  // and outputs.
  std::string SerializeStep(Swap_Step step);
  std::string Serialize() override { return SerializeStep(Swap_Step_Receiver); }
  // The id over step 1 (an offer's over step 0), unless one is set.
  void BuildHash() override;
  void BuildHashReceiver() { BuildHash(); }
  void BuildHashPromoter();
  // The offer's id over step 0, whatever Hash holds.
  std::string buildHashPromoter() const;
  // Step 0: O. Step 1, input i: the common signed bytes, O, the promoter's
  // signature, the deal and the receiver's outputs; TokenVinRecv is left
  // out. None for another step or an input past the list.
  std::optional<std::string> SignedBytesStep(uint64_t i, Swap_Step step) const;
  std::optional<std::string> GetSignStep(std::string_view prk, uint64_t vinIndex, Swap_Step step) const;
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override {
    return GetSignStep(prk, i, Swap_Step_Receiver);
  }
  // Step 0: the promoter's signature. Step 1: one input, the promoter's
  // signature, the input's, and receiver inputs that all carry the signing
  // input's key.
  Status CheckSignStep(Swap_Step step) const;
  Status CheckSign(const TxContext&) override { return CheckSignStep(Swap_Step_Receiver); }
  // A chain record's receiver inputs: at least one, each of the signing
  // input's key ("Signature error").
  Status CheckReceiverInputs() const;

  BigInt CalcDstAmount() const { return mining::CalcDstAmount(AmountOut, AmountIn, DealAmount()); }
  BigInt DealAmount() const { return AmountDeal.value_or(0); }
  bool IsReceiver() const { return !TokenVinRecv.empty(); }
  AddressCoin PromoterAddr() const;

  uint64_t GetLockHeight() override { return LockHeight; }
  uint64_t GetLockHeight() const override { return LockHeight; }
  uint64_t GetSpend() override { return Gas; }
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  // The coin sides of a receiver record, its nonce and its gas.
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  go_protos::TxSwap ToRecord() const;
  std::string GetVOJSON() override;
  void WriteVO(utils::JsonWriter& w);
  // Encodes and multicasts the record (20322) from a guarded task, over the
  // chain's multicast.
  void MulticastTx(const TokenChain& chain) const;
  TokenFreeze FrozenTokens() const override;

  // The offer alone as the pool keeps it: its id, class 37, its lock height
  // and the promoter's fields.
  std::shared_ptr<TxSwap> OfferOnly() const;
  go_protos::TxSwap OfferRecord() const;
};

// Reads the record form back (AmountDeal always present).
Result<std::shared_ptr<TxSwap>> TxSwapFromRecord(const go_protos::TxSwap& rec);

// What a receiver record must keep of its offer, after `dealtBefore` of it
// went to records already taken into account: AmountIn above 0, the chain
// not past LockhightPromoter, the destination amount within what is left
// (the pool's surplus when `withPool` and pooled, else AmountOut less the
// stored linked records, read from stores) and, for a coin out-asset, a
// first receiver output of exactly the destination amount. The height and
// the pool are chain's.
Status CheckSwapReceiver(const TokenChain& chain, const db::Stores& stores, const TxSwap& tx, const BigInt& dealtBefore,
                         bool withPool);
// The spendable amount of an asset in chain's ledger, or the asset's
// balance error when the amount is above it.
Result<BigInt> getAndCheckNotSpendAndLockedBalance(const TokenChain& chain, std::string_view tokenId,
                                                   const AddressCoin& a, const BigInt& amount);

class SwapTxController : public TxController {
 public:
  // Makes nothing.
  Result<TxItrPtr> BuildTx(OtherDeposit*, const AddressCoin&, const AddressCoin&, uint64_t, uint64_t, uint64_t,
                           std::string_view, std::string_view, const std::vector<std::any>&,
                           const TxContext&) override {
    return TxItrPtr{};
  }
  // The paying side can pay (the promoter for an offer, the receiver for a
  // receiver record), and a receiver record stays within its offer, less
  // what the offer's pending receiver records already deal.
  Status CheckMultiplePayments(TxItr& tx, const TxContext&) override;
  // The token sides of the block's receiver records, each applied to its
  // offer in the swap pool; then the pool's expired offers leave.
  Status CountBalance(OtherDeposit* deposit, const BlockHeadVO& bhvo, const db::Stores& stores,
                      const TxContext& ctx) override;
  TxItrPtr Factory() override { return std::make_shared<TxSwap>(); }
  Result<TxItrPtr> ParseProto(std::string_view bs) override;
};

}  // namespace zelb_chain::mining
