// The L2 node's configuration record and its built-in defaults. The L2
// chain copies four of its fields at start; nothing else reads it.
#pragma once

#include <cstdint>
#include <string>

namespace zelb_l2::cmd::genericconf {

struct ConfConfig {
  std::string Mode;
  std::string Name;
  std::string Passwd;
  std::string DataDir;
  std::string ConfDir;
  bool EnableRpc = false;
  uint64_t RpcPort = 0;
  // The RPC login: the node's settings "l2RpcUser" and "l2RpcPasswd",
  // whose defaults are kept as they were; never logged or shown, and
  // nothing of this system reads it.
  std::string RpcUser;
  std::string RpcPasswd;
  uint64_t LogLevel = 0;
  uint64_t TxLockHeight = 0;
  std::string AddrPrefix;
  bool DisableSnapshot = false;
  uint32_t CoinType = 0;
};

inline const ConfConfig NodeConfConfigDefault{
    .Mode = "init",
    .Name = "seq_poster",
    .Passwd = "",
    .DataDir = "datadir",
    .ConfDir = "conf",
    .EnableRpc = true,
    .RpcPort = 2081,
    .RpcUser = "zoqe",
    .RpcPasswd = "zoqe",
    .LogLevel = 6,
    .TxLockHeight = 300,
    .AddrPrefix = "XDD",
    .DisableSnapshot = false,
    .CoinType = 0,
};

}  // namespace zelb_l2::cmd::genericconf
