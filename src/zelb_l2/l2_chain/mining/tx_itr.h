// The one interface through which the L2 chain handles a transaction of any
// class: 30 operations in slot order. The balance changes of one
// transaction are the ledger's record shared with the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_l2::l2_chain::mining {

using utils::Error;
using utils::Result;
using utils::Status;
using ::zelb_chain::mining::BigNonce;
// AddItems: address bytes -> frozen height -> signed change; Nonce: the
// nonce the transaction uses for its sending address.
using ::zelb_chain::mining::TxItemCountMap;

class Vin;
class Vout;
class TxItr;
using TxItrPtr = std::shared_ptr<TxItr>;

class TxItr {
 public:
  virtual ~TxItr() = default;

  virtual void BuildHash() = 0;
  virtual bool CheckDomain() = 0;
  virtual bool CheckHashExist() = 0;
  virtual Status CheckLockHeight(uint64_t height) = 0;
  virtual bool CheckRepeatedTx(const std::vector<TxItrPtr>& list) = 0;
  virtual Status CheckSign() = 0;
  virtual uint64_t Class() = 0;
  virtual void CountTxHistory(uint64_t height) = 0;
  // None: the transaction changes no balance.
  virtual std::optional<TxItemCountMap> CountTxItemsNew(uint64_t height) = 0;
  virtual std::string& GetBlockHash() = 0;
  virtual std::string GetBloom() = 0;
  virtual uint64_t GetGas() = 0;
  virtual uint64_t GetGasUsed() = 0;
  virtual std::string& GetHash() = 0;
  virtual uint64_t GetLockHeight() = 0;
  virtual std::string GetPayload() = 0;
  // None for an empty key or an input without bytes to sign.
  virtual std::optional<std::string> GetSign(std::string_view prk, uint64_t i) = 0;
  virtual uint64_t GetSpend() = 0;
  // The class's JSON view as text.
  virtual std::string GetVOJSON() = 0;
  virtual std::vector<Vin>& GetVin() = 0;
  virtual std::vector<Vout>& GetVout() = 0;
  virtual std::optional<std::string> GetVoutSignSerialize(uint64_t j) = 0;
  virtual std::string HexHash() = 0;
  virtual Result<std::string> Proto() = 0;
  virtual std::string Serialize() = 0;
  virtual void SetBloom(std::string bloom) = 0;
  virtual void SetGasUsed(uint64_t gas) = 0;
  virtual void SetPayload(std::string payload) = 0;
  virtual bool SetSign(uint64_t i, std::string sign) = 0;
  virtual Result<std::string> ToBase64() = 0;
};

}  // namespace zelb_l2::l2_chain::mining
