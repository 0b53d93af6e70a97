// The interface through which the pool, the ledger and the block code handle
// every transaction class alike, and the balance changes of one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "utils/error.h"

namespace zelb_chain::db {
struct Stores;
}  // namespace zelb_chain::db

namespace zelb_chain::mining {

using utils::Error;
using utils::Result;
using utils::Status;
// A sender's sequence number: arbitrary precision, never negative.
using BigNonce = boost::multiprecision::cpp_int;

class Vin;
class Vout;
struct TxContext;

// The balance changes of one transaction, applied by the ledger. Keys are
// address bytes.
struct TxItemCountMap {
  std::map<std::string, std::map<uint64_t, int64_t>> AddItems;
  std::map<std::string, BigNonce> Nonce;
};

// Takes the balance changes of one transaction one at a time, each naming
// address bytes that live as long as the transaction.
class TxItemSink {
 public:
  virtual void Change(const std::string& addr, uint64_t frozenHeight, int64_t change) = 0;
  virtual void Nonce(const std::string& addr, const BigNonce& nonce) = 0;

 protected:
  ~TxItemSink() = default;
};

class TxItr {
 public:
  virtual ~TxItr() = default;

  virtual void BuildHash() = 0;
  virtual Status CheckAddressBind(const TxContext& ctx) = 0;
  // Against the hooks of ctx's chain; the domains' token records in stores.
  virtual bool CheckAddressFrozen(const TxContext& ctx) = 0;
  virtual bool CheckDomain(const db::Stores& stores, const TxContext& ctx) = 0;
  virtual bool CheckHashExist(const db::Stores& stores) = 0;
  // Whether it may still join a block at height, against the chain of ctx.
  virtual Status CheckLockHeight(uint64_t height, const TxContext& ctx) = 0;
  // Whether it may join the pending list, against the chain of ctx.
  virtual bool CheckRepeatedTx(const std::vector<std::shared_ptr<TxItr>>& pending, const TxContext& ctx) = 0;
  // The class's own checks and the signatures, against the chain of ctx.
  virtual Status CheckSign(const TxContext& ctx) = 0;
  virtual uint64_t Class() = 0;
  // Into the balance history of ctx's chain.
  virtual void CountTxHistory(uint64_t height, const TxContext& ctx) = 0;
  virtual TxItemCountMap CountTxItemsNew(uint64_t height) = 0;
  // The same in the count of a chain over stores: what a class's count
  // reads of the chain it reads there (a contract call's proxy record).
  virtual TxItemCountMap CountTxItemsIn(uint64_t height, const db::Stores& /*stores*/) {
    return CountTxItemsNew(height);
  }
  // The changes of CountTxItemsNew handed to the sink without building its
  // maps (what the maps hold per address and height summed, two's
  // complement); false, and nothing handed, for a class that only has the
  // maps.
  virtual bool CountTxItemsInto(uint64_t /*height*/, TxItemSink& /*sink*/) { return false; }
  virtual std::string& GetBlockHash() = 0;
  virtual std::string GetBloom(const db::Stores& stores) = 0;
  virtual std::string GetComment() = 0;
  virtual uint64_t GetGas() = 0;
  virtual uint64_t GetGasUsed() = 0;
  virtual std::string& GetHash() = 0;
  virtual uint64_t GetLockHeight() = 0;
  virtual std::string GetPayload() = 0;
  virtual std::optional<std::string> GetSign(std::string_view prk, uint64_t i) = 0;
  virtual uint64_t GetSpend() = 0;
  // The JSON view as text.
  virtual std::string GetVOJSON() = 0;
  // The same with what the stores of a chain record of it (a contract's
  // counted gas); the plain view reads no store.
  virtual std::string GetVOJSONWith(const db::Stores&) { return GetVOJSON(); }
  virtual std::vector<Vin>& GetVin() = 0;
  virtual std::vector<Vout>& GetVout() = 0;
  virtual std::optional<std::string> GetVoutSignSerialize(uint64_t j) = 0;
  virtual Result<std::string> Proto() = 0;
  virtual std::string Serialize() = 0;
  // The signatures the serialisation leaves out (those over it, or added
  // after the id was fixed), each after its length as 8 bytes; empty for
  // most classes.
  virtual std::string SignsOutsideSerialize() { return {}; }
  virtual void SetBloom(const db::Stores& stores, std::string bloom) = 0;
  virtual void SetClass(uint64_t c) = 0;
  virtual void SetComment(std::string comment) = 0;
  virtual void SetGasUsed(uint64_t gas) = 0;
  virtual void SetPayload(std::string payload) = 0;
  virtual bool SetSign(uint64_t i, std::string sign) = 0;
};

using TxItrPtr = std::shared_ptr<TxItr>;

}  // namespace zelb_chain::mining
