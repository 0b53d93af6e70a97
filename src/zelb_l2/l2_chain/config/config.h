// The L2 chain's configuration: values fixed once at start (`Init`), the
// error values, transaction classes, the two-byte record kinds of the two
// stores, limits and settings. Message ids are in msgid.h.
//
// `Init` runs once before any task of the L2 chain; afterwards every value
// is only read, from any thread, without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/config/config.h"
#include "zelb_l2/cmd/genericconf/genericconf.h"

namespace zelb_l2::l2_chain::config {

using utils::Error;
using ::zelb_chain::config::ExcludeTx;
using ::zelb_chain::config::TxRateConf;

// Transaction classes.
inline constexpr uint64_t Wallet_tx_type_start = 0;
inline constexpr uint64_t Wallet_tx_type_mining = 1;
inline constexpr uint64_t Wallet_tx_type_pay = 4;
inline constexpr uint64_t Wallet_tx_type_account = 5;
inline constexpr uint64_t Wallet_tx_type_account_cancel = 6;
inline constexpr uint64_t Wallet_tx_type_token_publish = 10;
inline constexpr uint64_t Wallet_tx_type_token_payment = 11;
inline constexpr uint64_t Wallet_tx_type_nft = 17;
inline constexpr uint64_t Wallet_tx_type_nft_exchange = 18;
inline constexpr uint64_t Wallet_tx_type_nft_destroy = 19;
inline constexpr uint64_t Wallet_tx_type_contract = 20;
inline constexpr uint64_t Wallet_tx_type_community_in = 21;
inline constexpr uint64_t Wallet_tx_type_community_out = 22;
inline constexpr uint64_t Wallet_tx_type_light_in = 23;
inline constexpr uint64_t Wallet_tx_type_light_out = 24;
inline constexpr uint64_t Wallet_tx_type_reward_C = 25;
inline constexpr uint64_t Wallet_tx_type_reward_L = 26;
inline constexpr uint64_t Wallet_tx_type_reward_W = 27;
inline constexpr uint64_t Wallet_tx_type_domain_register = 28;
inline constexpr uint64_t Wallet_tx_type_domain_renew = 29;
inline constexpr uint64_t Wallet_tx_type_domain_withdraw = 30;
inline constexpr uint64_t Wallet_tx_type_community_distribute = 31;
inline constexpr uint64_t Wallet_tx_type_subdomain_register = 32;
inline constexpr uint64_t Wallet_tx_type_subdomain_renew = 33;
inline constexpr uint64_t Wallet_tx_type_subdomain_withdraw = 34;
inline constexpr uint64_t Wallet_tx_type_end = 100;
inline constexpr uint64_t Wallet_tx_type_deposit = 100;
inline constexpr uint64_t Wallet_tx_type_delayed = 102;
inline constexpr uint64_t 仅用于交易记录判断展示 = Wallet_tx_type_delayed;

// Record kinds: the two bytes in front of every key the chain builds.
// Main store (`Database`): 00 xx; state store (`LevelTempDB`): 01 xx.
inline constexpr std::string_view DBKEY_BlockHead{"\x00\x01", 2};
inline constexpr std::string_view DBKEY_Block_tx{"\x00\x02", 2};
inline constexpr std::string_view Block_Highest{"\x00\x03", 2};
inline constexpr std::string_view BlockHeight{"\x00\x04", 2};
inline constexpr std::string_view EFFECTIVE_contract_count{"\x00\x06", 2};
inline constexpr std::string_view DBKEY_BLOCK_EVENT{"\x00\x08", 2};
// Gas used per transaction: kept in `Database` by its writer and reader alike.
inline constexpr std::string_view DBKEY_TxCONTRACT_GASUSED{"\x00\x09", 2};
inline constexpr std::string_view DBKEY_tx_bloom{"\x00\x12", 2};
inline constexpr std::string_view LEVELDB_Head_history_balance{"\x01\x03", 2};
inline constexpr std::string_view DBKEY_tx_blockhash{"\x01\x0b", 2};
inline constexpr std::string_view DBKEY_addr_value{"\x01\x0c", 2};
inline constexpr std::string_view DBKEY_addr_nonce{"\x01\x14", 2};
inline constexpr std::string_view DBKEY_CONTRACT_OBJECT{"\x01\x16", 2};
inline constexpr std::string_view Address_history_tx{"\x01\x17", 2};
inline constexpr std::string_view DBKEY_addr_value_big{"\x01\x22", 2};
inline constexpr std::string_view DBKEY_CONTRACT_DATA_OBJECT{"\x01\x2c", 2};

// Limits and settings.
inline constexpr uint64_t Mining_block_start_height_jump = 0;
inline constexpr uint64_t RandomHashHeightMin = 0;
inline constexpr uint64_t NextHashHeightMax = 0;
inline constexpr uint64_t Mining_witness_average_height = 0;
inline constexpr uint64_t Reward_witness_height = 0;
inline constexpr uint64_t Reward_witness_height_new = 0;
inline constexpr uint64_t Version_0 = 0;
inline constexpr uint64_t Version_1 = 1;
inline constexpr uint64_t Mining_block_cycle = 180;
inline constexpr std::chrono::seconds Mining_block_time{1};
inline constexpr std::chrono::seconds Mining_sync_timeout{20};
inline constexpr uint64_t Mining_block_start_height = 1;
inline constexpr uint64_t Mining_group_max = 3;
inline constexpr uint64_t Mining_deposit = 10000000000000;
inline constexpr uint64_t Mining_vote = 100000000000;
inline constexpr uint64_t Mining_light_min = 1000000000;
inline constexpr uint64_t Mining_name_deposit_min = 100000000;
inline constexpr uint64_t Mining_pay_vin_max = 100;
inline constexpr uint64_t Mining_pay_vout_max = 10000;
inline constexpr uint64_t Block_size_max = 1048576;
inline constexpr uint64_t Wallet_balance_history = 10;
inline constexpr uint64_t Witness_token_supply_min = 1;
inline constexpr uint64_t Wallet_frozen_time_min = 1600000000;
inline constexpr std::chrono::seconds Wallet_not_build_block_max{259200};
inline constexpr uint64_t Wallet_Memory_percentage_max = 90;
inline constexpr uint64_t Wallet_addr_tx_count_max = 128;
inline constexpr uint64_t Wallet_tx_gas_min = 1;
inline constexpr uint64_t Send_L1_Tx_Gas_Min = 100000;
inline constexpr uint64_t BLOCK_TOTAL_GAS = 2560000;
inline constexpr uint64_t EVM_GAS_MAX = 2560000;
inline constexpr uint64_t TransactonGasTop = 2560000;
inline constexpr uint64_t DEFAULT_GAS_PRICE = 1;
inline constexpr uint64_t BLOCK_TOTAL_REWARD = 0;
inline constexpr uint64_t BLOCK_TRANSACTION_COUNT = 1000;
using ContractClass = int;
inline constexpr ContractClass NORMAL_CONTRACT = 0;
inline constexpr ContractClass FAUCET_CONTRACT = 1;
inline constexpr ContractClass END_CONTRACT = 2;
inline constexpr uint64_t L2GenesisBlockNumber = 0;

// Error values, compared by identity.
inline const Error& ERROR_db_not_exist = ::utils::ErrorConstant("db key not find");
inline const Error& ERROR_amount_zero = ::utils::ErrorConstant("Transfer amount cannot be 0");
inline const Error& ERROR_tx_lockheight = ::utils::ErrorConstant("Lock height error");
inline const Error& ERROR_sign_fail = ::utils::ErrorConstant("Signature error");
inline const Error& ERROR_pay_vin_too_much = ::utils::ErrorConstant("vin too much");
inline const Error& ERROR_pay_vout_too_much = ::utils::ErrorConstant("vout too much");
inline const Error& ERROR_pay_nonce_is_nil = ::utils::ErrorConstant("nonce is nil");
// Composed by Init.
inline Error ERROR_deposit_witness{"deposit shoud be:"};
inline Error ERROR_name_deposit{"Domain name deposit is required at least"};
inline constexpr uint64_t ERROR_fail = 5005;

// Start-up values.
inline std::string AreaName;  // SHA-256 of "zelb_l2/l2_chain"
inline bool RpcServer = false;
// The RPC login copied from the start-up's record: never logged or shown.
inline std::string RPCUser;
inline std::string RPCPassword;
inline int CPUNUM = 1;
inline std::string Store_dir = "store";
inline std::string Store_fileinfo_self;
inline std::string Store_fileinfo_local;
inline std::string Store_fileinfo_net;
inline std::string Store_fileinfo_cache;
inline std::string Store_temp;
inline std::string Store_files;
inline std::string SQLITE3DB_path;

// A map that tolerates use from several tasks.
template <class K, class V>
class ConcurrentMap {
 public:
  void Store(const K& k, V v) {
    std::lock_guard lock(mu_);
    m_.insert_or_assign(k, std::move(v));
  }
  bool Load(const K& k, V* out) const {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return false;
    if (out) *out = it->second;
    return true;
  }
  void Delete(const K& k) {
    std::lock_guard lock(mu_);
    m_.erase(k);
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return m_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<K, V> m_;
};
inline ConcurrentMap<std::string, std::string> NextHash;
inline ConcurrentMap<std::string, std::string> RandomMap;
inline std::vector<std::string> BlockHashs;
inline std::map<std::string, std::chrono::nanoseconds> RpcRateMap;
inline std::map<uint64_t, TxRateConf> TxRateMap;
inline std::vector<ExcludeTx> Exclude_Tx;
inline bool EnableCache = true;
inline bool Wallet_print_serialize_hex = false;

// The package start, once per process; later calls do nothing. Copies
// AddrPrefix (the contract machine's address prefix), EnableRpc, RpcUser and
// RpcPasswd from conf: the node's start-up passes the built-in record with
// the login of its settings. Stops the process with "交易hash不规范:" and
// the decoder's text when an Exclude_Tx entry is not hexadecimal.
void Init(const cmd::genericconf::ConfConfig& conf = cmd::genericconf::NodeConfConfigDefault);

}  // namespace zelb_l2::l2_chain::config
