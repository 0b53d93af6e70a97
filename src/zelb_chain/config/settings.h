// The chain's settings: what one node may choose for itself (limits, switches,
// paths, its network name and key-store password, the genesis it follows),
// gathered in one struct. A host fills a `ChainSettings` from its settings
// file and command line and hands it to `Init`, once, before any other chain
// code runs; the chain reads it through `Settings()` without locks from then
// on. The values every node must share are constants in config.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelb_chain::config {

struct ExcludeTx {
  uint64_t Height = 0;
  std::string TxStr;   // hexadecimal id; emptied once decoded
  std::string TxByte;  // the id's bytes, decoded at start
};
struct TxRateConf {
  std::string N;  // name of the rate bucket
  std::chrono::nanoseconds R{0};  // time per token
};
struct LimitConf {
  uint64_t Limit = 0;
  uint64_t Burst = 0;
};
struct RoleReward {
  double Ratio = 0;
  std::string RoleName;
};

// Built-in values in the member initialisers; the values marked "made by
// Init" are completed from the others when the settings are installed.
struct ChainSettings {
  // Parameters.
  bool EnableFreeGas = true;
  uint64_t HandleTxTokens = 8'000'000;  // sizes the request limits Init adds
  std::chrono::nanoseconds Mining_block_time = std::chrono::seconds(1);
  // Unlocks the witness keys for block signing and reward transactions. No
  // built-in value: a host sets it from its "pwd" setting (the shipped
  // settings conf/chain_host.json carry one); it is never logged. While it
  // is empty a witness signs nothing (`WitnessKeystorePassword`).
  std::string Wallet_keystore_default_pwd;
  bool EnableCache = true;
  uint64_t SnapshotMinInterval = 613;
  // The pool's held transactions (a nonce ahead of the sender's next one):
  // at most this many per sender, this many in all, and this many
  // serialised bytes in all. A gap is cheap to offer, so what it may hold is
  // bounded apart from the limiter, which refills.
  uint64_t PoolHeldPerSender = 16;
  uint64_t PoolHeldMax = 20'000;
  uint64_t PoolHeldBytesMax = 32 * 1024 * 1024;
  std::string Path_configDir = "conf";

  // Switches.
  bool DisableCommunityTx = false;
  bool DisableLightTx = false;
  bool Enable180DayLock = false;
  bool InitNode = false;
  bool LoadNode = false;
  bool SubmitDepositin = false;
  bool DisableSnapshot = false;
  bool EnableRestart = false;
  bool Wallet_print_serialize_hex = false;

  // Run-time values, empty by default.
  std::string AreaName;  // made by Init, unless set: SHA-256 of "zelb_chain"
  int CPUNUM = 1;        // made by Init: the processors
  uint16_t WebPort = 0;
  uint32_t MinFreeMemory = 0;  // MiB; 0 turns the test off
  std::string StartBlockHash;  // the genesis head's hash
  uint64_t CutBlockHeight = 0;
  std::string CutBlockHash;
  std::vector<ExcludeTx> Exclude_Tx;  // ids decoded by Init
  // Custom next-block orders, by lower-case hexadecimal block hash
  // (`addCustomOrderBlockHash`).
  std::map<std::string, std::vector<std::string>> BlockHashsMap;
  std::map<uint64_t, TxRateConf> TxRateMap;       // entries added by Init
  std::map<std::string, LimitConf> ReqLimiterMap;  // entries added by Init
  std::vector<RoleReward> RoleRewardList = {
      {0.10, "team"}, {0.08, "ecology"}, {0.04, "operate"}, {0.04, "divvy"}, {0.12, "foundation"},
  };

  // Paths, joined by Init.
  std::string DB_path;
  std::string DB_path_temp;
  std::string SQLITE3DB_path;
  std::string KeystoreFileAbsPath;
  std::string KeystoreFileAbsOldPath;
  std::string Store_dir = "store";
  std::string Store_fileinfo_self = "self";
  std::string Store_fileinfo_local = "local";
  std::string Store_fileinfo_net = "net";
  std::string Store_fileinfo_cache = "cache";
  std::string Store_temp = "temp";
  std::string Store_files = "files";
};

// For tests and benchmarks only, which change a setting around a case and
// put it back. Nothing else writes the settings after `Init`. Inline so that
// the hot paths' reads are a load, not a call.
inline ChainSettings& SettingsForTests() {
  static auto* const settings = new ChainSettings();  // lives for the process: readers may outlive main
  return *settings;
}

// The settings in force: the built-in ones until `Init` installs a host's.
inline const ChainSettings& Settings() { return SettingsForTests(); }

}  // namespace zelb_chain::config
