// The six L2 transaction classes: pay (4) and reward (1), deposit (100) and
// delayed (102), NFT (17) with the two record shapes its repeat check reads
// (exchange 18, destruction 19), and contract (20).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "zelb_l2/l2_chain/mining/tx_base.h"

namespace zelb_l2::l2_chain::mining {

class Tx_Pay : public TxBase {
 public:
  Tx_Pay() { Type = 4; }

  void BuildHash() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&) override { return true; }
  Status CheckSign() override;
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t height) override;
  // Gas and every output, wrapping at 2^64.
  uint64_t GetSpend() override;
  std::string GetVOJSON() override;
};

class Tx_reward : public TxBase {
 public:
  std::string Bloom;  // held, not used: the store keeps the bloom

  Tx_reward() { Type = 1; }

  void BuildHash() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&) override { return true; }
  Status CheckSign() override;
  void CountTxHistory(uint64_t) override {}
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t height) override;
  std::string GetBloom() override;
  uint64_t GetSpend() override { return 0; }
  std::string GetVOJSON() override;
  void SetBloom(std::string bloom) override;
  std::string ToJSON() const;
};

class Tx_l2deposit : public TxBase {
 public:
  std::string Bloom;

  Tx_l2deposit() { Type = 100; }

  void BuildHash() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&) override { return true; }
  Status CheckSign() override;
  void CountTxHistory(uint64_t) override {}
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t height) override;
  std::string GetBloom() override { return Bloom; }
  uint64_t GetSpend() override { return 0; }
  std::string GetVOJSON() override;
  std::string ToJSON() const;
};

// Carries no signature and changes no balance.
class Tx_l2delayed : public TxBase {
 public:
  std::string Bloom;

  Tx_l2delayed() { Type = 102; }

  void BuildHash() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&) override { return true; }
  Status CheckSign() override { return {}; }
  void CountTxHistory(uint64_t) override {}
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t) override { return std::nullopt; }
  std::string GetBloom() override { return Bloom; }
  std::optional<std::string> GetSign(std::string_view, uint64_t) override { return std::nullopt; }
  uint64_t GetSpend() override { return 0; }
  std::string GetVOJSON() override;
  std::string ToJSON() const;
};

class Tx_nft : public TxBase {
 public:
  std::string NFT_ID;
  AddressCoin NFT_Owner;
  std::string NFT_name;
  std::string NFT_symbol;
  std::string NFT_resources;

  Tx_nft() { Type = 17; }

  void BuildHash() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list) override;
  Status CheckSign() override;
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t height) override;
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  uint64_t GetSpend() override { return Gas; }
  std::string GetVOJSON() override;
  Result<std::string> Proto() override;
  std::string Serialize() override;

  // The common signed bytes followed by the five NFT fields.
  std::optional<std::string> GetWaitSign(uint64_t i) const;
  std::string ToJSON() const;

 private:
  std::string OwnBytes() const;
};

// Record shapes only: the parser makes none, the NFT repeat check reads them.
class Tx_nft_exchange : public TxBase {
 public:
  std::string NFT_ID_Sponsor;
  std::string NFT_ID_Recipient;
  AddressCoin NFT_Recipient_addr;
  std::string NFT_Recipient_puk;
  std::string NFT_Recipient_sign;

  Tx_nft_exchange() { Type = 18; }
  void BuildHash() override { BuildHashOf(18, Serialize()); }
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&) override { return true; }
  Status CheckSign() override;
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t) override { return TxItemCountMap{}; }
  uint64_t GetSpend() override { return Gas; }
  std::string GetVOJSON() override { return HexPayloadView(0); }
};

class Tx_nft_destroy : public TxBase {
 public:
  std::string NFT_ID;

  Tx_nft_destroy() { Type = 19; }
  void BuildHash() override { BuildHashOf(19, Serialize()); }
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&) override { return true; }
  Status CheckSign() override;
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t) override { return TxItemCountMap{}; }
  uint64_t GetSpend() override { return Gas; }
  std::string GetVOJSON() override { return HexPayloadView(0); }
};

class Tx_Contract : public TxBase {
 public:
  std::string Action;
  std::string GzipSource;
  std::string GzipAbi;
  uint64_t ContractClass = 0;
  uint64_t GasPrice = 0;
  std::string Bloom;  // held, not used: the store keeps the bloom

  Tx_Contract() { Type = 20; }

  void BuildHash() override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list) override;
  Status CheckSign() override;
  std::optional<TxItemCountMap> CountTxItemsNew(uint64_t height) override;
  std::string GetBloom() override;
  // Gas × GasPrice, wrapping at 2^64.
  uint64_t GetGas() override { return Gas * GasPrice; }
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  // GetGas and every output, wrapping.
  uint64_t GetSpend() override;
  std::string GetVOJSON() override;
  Result<std::string> Proto() override;
  std::string Serialize() override;
  void SetBloom(std::string bloom) override;

  uint64_t GetGasLimit() const { return Gas; }
  // The first input and the first output; null where there is none.
  std::pair<const mining::Vin*, const mining::Vout*> GetContractInfo() const;
  std::string ToJSON() const;

 private:
  std::optional<std::string> ContractSignBytes(uint64_t i) const;
};

// Refusal of the classes whose records exist only for the repeat check.
inline const Error& kErrNftExchangeUnsupported = ::utils::ErrorConstant("nft exchange is not supported");
inline const Error& kErrNftDestroyUnsupported = ::utils::ErrorConstant("nft destroy is not supported");
// The checks refuse, and the counting gives no change for, a transaction
// whose spend (fee and outputs) or minted outputs exceed the largest amount
// one balance change carries.
inline const Error& kErrAmountsOutOfRange = ::utils::ErrorConstant("amounts out of range");
inline constexpr uint64_t kMaxCountedAmount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Whether what the sender spends exceeds 2^64 − 1 (GetSpend then wraps):
// gas and outputs of a pay, gas × price and outputs of a contract. The
// other classes spend nothing or their gas alone.
bool SpendOverflows(TxItr& tx);

}  // namespace zelb_l2::l2_chain::mining
