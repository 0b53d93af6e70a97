// The reward transaction (class 1): a block's reward payments with the
// block's total reward; its bloom lives in the block store.
#pragma once

#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

class Tx_reward : public TxBase {
 public:
  uint64_t AllReward = 0;
  std::string Bloom;  // held, not used: the store keeps the bloom

  Tx_reward() { Type = 1; }

  void BuildHash() override;
  Status CheckSign(const TxContext&) override;
  uint64_t GetSpend() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  std::string GetVOJSON() override;

  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t i) override;
  Result<std::string> Proto() override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
  std::string GetBloom(const db::Stores& stores) override;
  void SetBloom(const db::Stores& stores, std::string bloom) override;

 protected:
  uint64_t VOReward() const override { return AllReward; }
};

// The record of field 1 without the outputs' domain fields and without
// GasUsed, as the reward and NFT records carry it.
go_protos::TxBase ProtoBaseShort(const TxBase& tx);

}  // namespace zelb_chain::mining
