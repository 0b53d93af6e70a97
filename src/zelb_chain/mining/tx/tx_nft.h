// The NFT transaction (class 17) and the two record shapes whose token ids
// its clash test reads: the exchange (18) and the destruction (19).
#pragma once

#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

// A token record with an id, owner, name, symbol and resource text, carried on top of the common
// transaction fields. These five are covered by both the id and the signatures, so they must be
// final before either is made.
class Tx_nft : public TxBase {
 public:
  std::string NFT_ID;
  AddressCoin NFT_Owner;
  std::string NFT_name;
  std::string NFT_symbol;
  std::string NFT_resources;

  Tx_nft() { Type = 17; }

  void BuildHash() override;
  Status CheckSign(const TxContext&) override;
  // Gas is the whole cost, in step with the charge in CountTxItemsNew.
  uint64_t GetSpend() override { return Gas; }
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& pending, const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  std::string GetVOJSON() override;

  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t i) override;
  Result<std::string> Proto() override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;

  // The five token fields as one byte string, shared by Serialize, GetWaitSign and CheckSign; the
  // signing and checking sides must use the same bytes.
  std::string OwnBytes() const;
};

// Record shapes only: no operation of theirs is part of the chain, and
// decoding refuses their classes.
class Tx_nft_exchange : public TxBase {
 public:
  // Tx_nft's clash test compares its own id with both of these.
  std::string NFT_ID_Sponsor;
  std::string NFT_ID_Recipient;
  AddressCoin NFT_Recipient_addr;
  std::string NFT_Recipient_puk;
  std::string NFT_Recipient_sign;

  Tx_nft_exchange() { Type = 18; }
  void BuildHash() override {
    if (Hash.empty()) BuildHashOf(Serialize());
  }
  // Refuses whatever the contents, without looking at inputs or signatures.
  Status CheckSign(const TxContext&) override { return std::unexpected(Error("nft exchange is not supported")); }
  uint64_t GetSpend() override { return Gas; }
  // True means no clash: this class does not search the pending list itself, though a later Tx_nft
  // does find it there.
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  // An empty map: neither balance nor nonce changes.
  TxItemCountMap CountTxItemsNew(uint64_t) override { return {}; }
  std::string GetVOJSON() override { return {}; }
};

// Like the exchange, it exists so that a pending entry's token id can be compared; its check
// refuses and its count moves nothing.
class Tx_nft_destroy : public TxBase {
 public:
  std::string NFT_ID;

  Tx_nft_destroy() { Type = 19; }
  void BuildHash() override {
    if (Hash.empty()) BuildHashOf(Serialize());
  }
  Status CheckSign(const TxContext&) override { return std::unexpected(Error("nft destroy is not supported")); }
  uint64_t GetSpend() override { return Gas; }
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  TxItemCountMap CountTxItemsNew(uint64_t) override { return {}; }
  std::string GetVOJSON() override { return {}; }
};

}  // namespace zelb_chain::mining
