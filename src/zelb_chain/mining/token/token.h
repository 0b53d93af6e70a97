// Tokens: the registry of issued tokens and their balances in the state
// store, the locked amounts of the order classes, what the token classes 10,
// 11 and 38 to 40 share (wire form, id, spend, balance items, the build
// loop), and the checks of token balances at pool admission and at block
// import.
//
// The registry's functions may run on any thread; `CountToken` runs in the
// ledger's counting thread. Each chain makes its own `TokenChain` when it is
// made and hands it out in its TxContext; it is only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/db/big.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/protos/go_protos/tx_token_publish.pb.h"

namespace zelb_chain::mining {

using db::BigInt;

class BalanceManager;
class OrderBook;
class TransactionSwapManager;
class UnpackedTransaction;
struct LedgerChain;

// What the token and swap classes read of the chain they run in. Unset
// entries answer as a chain without them: no ledger, height 0, no witness
// block, no key store, no swap pool, no order book, nothing sent.
struct TokenChain {
  std::function<BalanceManager*()> Ledger;
  std::function<uint64_t()> CurrentHeight;
  // The height of the witness chain's newest block; none while it has none.
  std::function<std::optional<uint64_t>()> LastBlockHeight;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  std::function<TransactionSwapManager*()> SwapManager;
  std::function<OrderBook*()> Book;
  // The chain area's multicast.
  std::function<Status(uint64_t msgId, std::string_view content)> SendMulticastMsg;
};
// The token view of ctx's chain; none (every entry unset) without.
const TokenChain& TokensOf(const TxContext& ctx);

// Package start: registers the controllers of classes 10, 11 and 37 to 40.
void InitTokens();

// Points the ledger's token queries at the pending table's reservations and
// the locked amounts stored in chain.Stores, read at each call (stores opened
// again are seen). chain is the ledger's own (BalanceManager::Chain()).
void LinkTokenBalances(LedgerChain& chain, const UnpackedTransaction& pending);

// ---- the registry

// Each reads and writes the stores it is handed: the chain's.

// Replaces the description stored under the token id.
Status SaveTokenInfo(const db::Stores& stores, const AddressCoin& owner, std::string_view tokenId, std::string_view name,
                     std::string_view symbol, uint64_t accuracy, const BigInt& supply);
// A token never published reads as the empty record (accuracy 0).
Result<go_protos::TokenInfo> FindTokenInfo(const db::Stores& stores, std::string_view tokenId);

// Token id → address bytes → change.
using TokenChanges = std::map<std::string, std::map<std::string, BigInt>>;
// Adds each change to the stored balance. A sum below zero has no stored
// form: 0 is stored and "token balance underflow %s" logged. Every balance
// is read before any is written: a failed read is returned with nothing
// written.
Status CountToken(const db::Stores& stores, const TokenChanges& changes);

// The amount the order classes lock of a token (empty: the coin) at an
// address, from the main store; 0 when absent. A failed read is an error.
Result<BigInt> ReadTokenLocked(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a);
// The same for queries: 0 also when unreadable.
BigInt GetTokenLockedBalance(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a);
// The coin open orders lock in a's balance, UINT64_MAX past 64 bits or
// when it cannot be read, so that nothing passes for spendable.
uint64_t CoinLocked(const db::Stores& stores, const AddressCoin& a);
// Adds delta to that amount; a sum of 0 or below deletes the key. A failed
// read of the amount is returned, and nothing written.
Status AddTokenLocked(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a, const BigInt& delta);

// The spendable amount at admission: the stored balance less the pending
// reservations and the locked amount (the query of the chain's ledger), 0
// without a ledger.
uint64_t TokenSpendableAtAdmission(const TokenChain& chain, std::string_view tokenId, const AddressCoin& a);
// The spendable amount at block import: what the stored state says, the
// stored balance less the locked amount, never below 0; no local pool
// enters it.
BigInt TokenSpendableAtImport(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a);

// ---- what the classes 10, 11 and 39 share

// A common part written without the outputs' domain fields and GasUsed, and
// read back the same way.
go_protos::TxBase TokenProtoBase(const TxBase& tx);
void TokenBaseFromProto(const go_protos::TxBase& rec, TxBase& tx);
go_protos::Vin TokenVinProto(const Vin& v);
Vin TokenVinFrom(const go_protos::Vin& rec);
go_protos::Vout TokenVoutProto(const Vout& v);
Vout TokenVoutFrom(const go_protos::Vout& rec);

class TxTokenClass : public TxBase {
 public:
  void BuildHash() override {
    if (Hash.empty()) BuildHashOf(Serialize());
  }
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  // What the class spends of the coin: the gas.
  uint64_t GetSpend() override { return Gas; }
  // The payer's gas at frozen height 0 and its nonce.
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  std::string Serialize() override { return TxBase::Serialize() + OwnBytes(); }
  std::string GetVOJSON() override;
  // The chain address of input 0's key.
  AddressCoin GetWitness() const;

  // The class's fields as they follow the common bytes of the id.
  virtual std::string OwnBytes() const = 0;
  // The common signed bytes of input i followed by OwnBytes, for the
  // classes whose inputs sign their own fields too.
  std::optional<std::string> SignedBytes(uint64_t i) const;

 protected:
  virtual void OwnVO(utils::JsonWriter& w) const = 0;
  // Input i's signature over SignedBytes(i); nothing without a key.
  std::optional<std::string> SignOwnBytes(std::string_view prk, uint64_t i) const;
  // For the classes with a token input besides the base input: its
  // signature over the serialisation (which holds the base input's: the
  // base input signs first), and what SignsOutsideSerialize gives of it.
  Status SignTokenInput(mining::Vin& token, std::string_view prk);
  static std::string TokenInputSign(const mining::Vin& token);
  // One base input with a nonce, no outputs, the base input's signature
  // over its base bytes and the token input's over the serialisation.
  Status CheckTokenInputSigned(const mining::Vin& token);
};

// The texts of the token ids in a builder's parameters: hex.
Result<std::string> TokenIdFromHex(std::string_view hex);

// ---- balance checks

// Sums the token outputs; false when the sum passes 2^64 - 1.
bool SumTokenValues(const std::vector<Vout>& outs, uint64_t& total);

// The coin an address can offer at block import: its stored spendable
// balance less community vote rewards still frozen and the coin locked by
// its orders, never below 0.
BigInt CoinSpendableAtImport(const db::Stores& stores, const AddressCoin& a);

// The block import's token rule over a block's transactions: per token and
// paying address the amounts the block takes (class-11 outputs, what swap
// receivers deal and what promoters give, what new orders offer, with the
// gas of an order whose owner pays it in the coin) must not pass what the
// stored state leaves spendable ("token balance is not enough"; an amount
// that overflows: "params fail"), and every swap receiver record must carry
// receiver inputs of its signer's key only and stay within its offer (the
// swap controller's rule, without the local pool). What the uncounted
// blocks below (earlier) take and deal counts as taken already. The swap
// receivers' height and stored links are those of chain.
Status CheckTokenTxsOfBlock(const db::Stores& stores, const TokenChain& chain, const std::vector<TxItrPtr>& txs,
                            std::span<const std::vector<TxItrPtr>* const> earlier = {});

}  // namespace zelb_chain::mining
