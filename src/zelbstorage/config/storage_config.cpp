#include "zelbstorage/config/storage_config.h"

#include <nlohmann/json.hpp>

#include "utils/json_writer.h"

namespace zelbstorage::config {

std::string StorageConfigJson(const StorageConfig& c) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("p2p_listen").String(c.P2PListen);
  w.Key("chain_proxy_contract_addr").String(c.ChainProxyContractAddr);
  w.Key("chain_proxy_contract_height").Int(c.ChainProxyContractHeight);
  w.Key("withdrawEth_contract_addr").String(c.WithdrawEthContractAddr);
  w.Key("inbox_contract_addr").String(c.InboxContractAddr);
  w.Key("outbox_contract_addr").String(c.OutboxContractAddr);
  w.Key("yarvex_contract_addr").String(c.YarvexContractAddr);
  w.Key("download_dir").String(c.DownloadDir);
  w.Key("max_download_file").Int(c.MaxDownloadFile);
  w.Key("area_name").String(c.AreaName);
  w.Key("remote_addr").String(c.RemoteAddr);
  w.Key("proxy_addr");
  if (c.ProxyAddr.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const NodeSlice& n : c.ProxyAddr) {
      w.BeginObject();
      w.Key("id").Int(n.ID);
      w.Key("code").String(n.Code);
      w.Key("host").String(n.Host);
      w.Key("nodeId").String(n.NodeId);
      w.Key("isDefault").Bool(n.IsDefault);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("swap_contract_addr").String(c.SwapContractAddr);
  w.Key("wallet_rpc").String(c.WalletRpc);
  w.Key("receive_usdt_eth_addr").String(c.ReceiveUsdtEthAddr);
  w.Key("receive_usdt_trx_addr").String(c.ReceiveUsdtTrxAddr);
  w.Key("eth_miner_addr").String(c.EthMinerAddr);
  w.Key("trx_miner_addr").String(c.TRXMinerAddr);
  w.EndObject();
  return w.Take();
}

namespace {

const utils::Error& kErrStorageConfigType = ::utils::ErrorConstant("storage config: a value of the wrong type");

template <typename T>
bool Read(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
  }
  return true;
}

}  // namespace

utils::Result<StorageConfig> ParseStorageConfig(std::string_view json) {
  nlohmann::json o = nlohmann::json::parse(json, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return utils::Fail(kErrConfigNotObject);
  StorageConfig c;
  bool ok = Read(o, "p2p_listen", c.P2PListen) && Read(o, "chain_proxy_contract_addr", c.ChainProxyContractAddr) &&
            Read(o, "chain_proxy_contract_height", c.ChainProxyContractHeight) &&
            Read(o, "withdrawEth_contract_addr", c.WithdrawEthContractAddr) &&
            Read(o, "inbox_contract_addr", c.InboxContractAddr) &&
            Read(o, "outbox_contract_addr", c.OutboxContractAddr) &&
            Read(o, "yarvex_contract_addr", c.YarvexContractAddr) && Read(o, "download_dir", c.DownloadDir) &&
            Read(o, "max_download_file", c.MaxDownloadFile) && Read(o, "area_name", c.AreaName) &&
            Read(o, "remote_addr", c.RemoteAddr) && Read(o, "swap_contract_addr", c.SwapContractAddr) &&
            Read(o, "wallet_rpc", c.WalletRpc) && Read(o, "receive_usdt_eth_addr", c.ReceiveUsdtEthAddr) &&
            Read(o, "receive_usdt_trx_addr", c.ReceiveUsdtTrxAddr) && Read(o, "eth_miner_addr", c.EthMinerAddr) &&
            Read(o, "trx_miner_addr", c.TRXMinerAddr);
  if (!ok) return utils::Fail(kErrStorageConfigType);
  if (auto it = o.find("proxy_addr"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return utils::Fail(kErrStorageConfigType);
    for (const auto& e : *it) {
      if (!e.is_object()) return utils::Fail(kErrStorageConfigType);
      NodeSlice n;
      if (!(Read(e, "id", n.ID) && Read(e, "code", n.Code) && Read(e, "host", n.Host) &&
            Read(e, "nodeId", n.NodeId) && Read(e, "isDefault", n.IsDefault))) {
        return utils::Fail(kErrStorageConfigType);
      }
      c.ProxyAddr.push_back(std::move(n));
    }
  }
  return c;
}

}  // namespace zelbstorage::config
