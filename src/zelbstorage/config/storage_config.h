// The client's configuration record `StorageConfig` and its proxy entries
// `NodeSlice`, with their JSON form (keys in field order). `Cfi` is the
// process-wide record, empty: nothing in this system fills or reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace zelbstorage::config {

inline const utils::Error& kErrConfigNotObject = ::utils::ErrorConstant("storage config: not a JSON object");

struct NodeSlice {
  int64_t ID = 0;
  std::string Code;
  std::string Host;
  std::string NodeId;
  bool IsDefault = false;
  bool operator==(const NodeSlice&) const = default;
};

struct StorageConfig {
  std::string P2PListen;
  std::string ChainProxyContractAddr;
  int64_t ChainProxyContractHeight = 0;
  std::string WithdrawEthContractAddr;
  std::string InboxContractAddr;
  std::string OutboxContractAddr;
  std::string YarvexContractAddr;
  std::string DownloadDir;
  int64_t MaxDownloadFile = 0;
  std::string AreaName;
  std::string RemoteAddr;
  std::vector<NodeSlice> ProxyAddr;
  std::string SwapContractAddr;
  std::string WalletRpc;
  std::string ReceiveUsdtEthAddr;
  std::string ReceiveUsdtTrxAddr;
  std::string EthMinerAddr;
  std::string TRXMinerAddr;
  bool operator==(const StorageConfig&) const = default;
};

// Every field, zero values included.
std::string StorageConfigJson(const StorageConfig& c);
// Missing keys keep their zero value; a key of the wrong type fails.
utils::Result<StorageConfig> ParseStorageConfig(std::string_view json);

inline StorageConfig Cfi;

}  // namespace zelbstorage::config
