// Ethereum JSON-RPC 2.0 over one HTTP POST per call, each within the time
// limit (setting EvmRpcTimeout). A reply with an "error" member, a status
// other than 2xx or a body that is not a JSON-RPC reply is an error.
//
// Safe from any thread: a client holds its endpoint and an atomic id only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::evm {

using common::BigInt;

inline const utils::Error& kErrResultNotString = ::utils::ErrorConstant("json: the result is not a string");
inline const utils::Error& kErrReplyNotObject = ::utils::ErrorConstant("invalid JSON-RPC reply: not a JSON object");
inline const utils::Error& kErrReplyId = ::utils::ErrorConstant("invalid JSON-RPC reply: another id");
inline const utils::Error& kErrReplyNoResult = ::utils::ErrorConstant("invalid JSON-RPC reply: no result");
inline const utils::Error& kErrFeeHistoryNotObject = ::utils::ErrorConstant("json: the fee history is not an object");
inline const utils::Error& kErrFeeHistoryQuantity = ::utils::ErrorConstant("json: a fee history quantity is not a string");
inline const utils::Error& kErrFeeHistoryOldest = ::utils::ErrorConstant("json: oldestBlock");
inline const utils::Error& kErrFeeHistoryReward = ::utils::ErrorConstant("json: a fee history reward is not a list");

// What a call or a gas estimate runs; empty members are left out.
struct CallMsg {
  std::string from;  // 20 bytes
  std::optional<std::string> to;
  uint64_t gas = 0;
  std::optional<BigInt> maxFeePerGas;
  std::optional<BigInt> maxPriorityFeePerGas;
  std::optional<BigInt> value;
  std::string data;
};

struct FeeHistory {
  uint64_t oldestBlock = 0;
  std::vector<BigInt> baseFeePerGas;  // one more than the blocks: the next block's last
  // Per block, one reward per percentile asked; a block may report fewer.
  std::vector<std::vector<BigInt>> reward;
};

class RpcClient {
 public:
  explicit RpcClient(std::string url, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // One call: the "result" member as JSON text.
  utils::Result<std::string> Call(std::string_view method, std::string_view paramsJson) const;

  utils::Result<uint64_t> BlockNumber() const;
  // The account's transaction count at "latest".
  utils::Result<uint64_t> NonceAt(std::string_view address20) const;
  // eth_call at "latest": the returned bytes.
  utils::Result<std::string> CallContract(const CallMsg& msg) const;
  utils::Result<uint64_t> EstimateGas(const CallMsg& msg) const;
  utils::Result<FeeHistory> FeeHistoryOf(uint64_t blocks, uint64_t newest, const std::vector<int>& percentiles) const;
  utils::Result<BigInt> SuggestGasTipCap() const;  // eth_maxPriorityFeePerGas
  // The transaction hash the node answers.
  utils::Result<std::string> SendRawTransaction(std::string_view raw) const;

  const std::string& Url() const { return url_; }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
  mutable std::atomic<uint64_t> id_{0};
};

// The host of an endpoint, for logs: paths and queries may carry access keys.
std::string HostOfUrl(std::string_view url);

}  // namespace zelbwallet::wallet::evm
