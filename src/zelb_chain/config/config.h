// The chain's constants: transaction classes, limits, deposits and rewards,
// the block-reward schedule, the command-line option table and the
// process-wide error values. Every node must agree on them, so none is a
// setting; what a node may choose for itself is `ChainSettings`
// (settings.h), installed once by `Init` (the package start). `IsRoleReward`
// and the address prefix are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "utils/error.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/config/settings.h"

namespace zelb_chain::config {

using utils::Error;

// Transaction classes: the first 8 bytes, little-endian, of every id.
inline constexpr uint64_t Wallet_tx_type_start = 0;
inline constexpr uint64_t Wallet_tx_type_mining = 1;
inline constexpr uint64_t Wallet_tx_type_deposit_in = 2;
inline constexpr uint64_t Wallet_tx_type_deposit_out = 3;
inline constexpr uint64_t Wallet_tx_type_pay = 4;
inline constexpr uint64_t Wallet_tx_type_account = 5;
inline constexpr uint64_t Wallet_tx_type_account_cancel = 6;
inline constexpr uint64_t Wallet_tx_type_vote_in = 7;
inline constexpr uint64_t Wallet_tx_type_vote_out = 8;
inline constexpr uint64_t Wallet_tx_type_token_publish = 10;
inline constexpr uint64_t Wallet_tx_type_token_payment = 11;
inline constexpr uint64_t Wallet_tx_type_spaces_mining_in = 12;
inline constexpr uint64_t Wallet_tx_type_spaces_mining_out = 13;
inline constexpr uint64_t Wallet_tx_type_spaces_use_in = 14;
inline constexpr uint64_t Wallet_tx_type_spaces_use_out = 15;
inline constexpr uint64_t Wallet_tx_type_voting_reward = 16;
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
inline constexpr uint64_t Wallet_tx_type_l1_l2_transfer = 35;
inline constexpr uint64_t Wallet_tx_type_l2_l1_withdraw = 36;
inline constexpr uint64_t Wallet_tx_type_swap = 37;
inline constexpr uint64_t Wallet_tx_type_token_new_order = 38;
inline constexpr uint64_t Wallet_tx_type_token_swap_order = 39;
inline constexpr uint64_t Wallet_tx_type_token_cancel_order = 40;
inline constexpr uint64_t Wallet_tx_type_address_bind = 41;
inline constexpr uint64_t Wallet_tx_type_address_transfer = 42;
inline constexpr uint64_t Wallet_tx_type_address_frozen = 43;
inline constexpr uint64_t Wallet_tx_type_multsign_addr = 44;
inline constexpr uint64_t Wallet_tx_type_multsign_pay = 45;
inline constexpr uint64_t Wallet_tx_type_multsign_name = 46;
inline constexpr uint64_t Wallet_tx_type_deposit_free_gas = 47;
inline constexpr uint64_t Wallet_tx_type_end = 100;

inline constexpr uint64_t Mining_block_start_height = 1;
inline constexpr uint64_t Mining_group_start_height = 1;
inline constexpr uint64_t Mining_block_hash_count = 100;
inline constexpr uint64_t Mining_group_min = 1;
inline constexpr uint64_t Mining_group_max = 3;
inline constexpr uint64_t Witness_backup_min = 1;
inline constexpr std::chrono::seconds Mining_sync_timeout{20};
inline constexpr uint64_t Mining_name_deposit_min = 100'000'000;
inline constexpr std::chrono::seconds Mining_community_reward_time{60};
inline constexpr uint64_t Wallet_community_reward_max = 500;
inline constexpr uint64_t Mining_pay_vin_max = 100;
inline constexpr uint64_t Mining_pay_vout_max = 10'000;
inline constexpr uint64_t Block_size_max = 2 * 1024 * 1024;
inline constexpr uint64_t Wallet_tx_lockHeight = 300;
inline constexpr uint64_t Wallet_multsign_tx_lockHeight = 3600;
inline constexpr uint64_t MultsignSet_addrs_puk_min = 2;
inline constexpr uint64_t MultsignSet_addrs_puk_max = 100;
inline constexpr uint64_t Block_confirm = 6;
inline constexpr uint64_t Wallet_balance_history = 10;
inline constexpr std::chrono::nanoseconds Wallet_sync_block_interval_time{33'333'333};
inline constexpr std::chrono::nanoseconds Wallet_sync_block_interval_time_relax{1'000'000};
// A frozen height from this value up is a Unix time, below it a block height.
inline constexpr uint64_t Wallet_frozen_time_min = 1'600'000'000;
inline constexpr uint64_t Wallet_vote_start_height = 0;
inline constexpr std::chrono::nanoseconds Wallet_not_build_block_max{259'200'000'000'000};
inline constexpr uint64_t Wallet_sync_block_timeout = 10;
inline constexpr uint64_t Wallet_multicas_block_time = 20;
inline constexpr uint64_t Wallet_Memory_percentage_max = 90;
inline constexpr uint64_t Wallet_addr_tx_count_max = 64;
inline constexpr uint64_t EVM_GAS_MAX = 1'200'000'000;
inline constexpr uint64_t DEFAULT_GAS_PRICE = 1;
inline constexpr uint64_t BLOCK_TOTAL_GAS = 10'000'000'000;
inline constexpr uint64_t Deep_Cycle_Sync_Block_More_Length_client = 100;
inline constexpr uint64_t Deep_Cycle_Sync_Block_More_Length_server = 100;
inline constexpr uint64_t CloudStorage_Reward_Interval = 10;
inline constexpr uint64_t NORMAL_CONTRACT = 0;
inline constexpr uint64_t FAUCET_CONTRACT = 1;
inline constexpr uint64_t CLOUD_STORAGE_PROXY_CONTRACT = 2;
inline constexpr uint64_t END_CONTRACT = 3;
inline constexpr uint64_t Version_0 = 0;
inline constexpr uint64_t Version_1 = 1;
inline constexpr int HashCode = 22;
inline constexpr int NodeIDLevel = 256;
inline constexpr uint64_t ERROR_fail = 5005;
// Switch-over heights.
inline constexpr uint64_t Mining_block_start_height_jump = 0;
inline constexpr uint64_t RandomHashHeightMin = 0;
inline constexpr uint64_t NextHashHeightMax = 0;
inline constexpr uint64_t ChainGCModeHeight = 0;
inline constexpr uint64_t Mining_witness_average_height = 0;
inline constexpr uint64_t Reward_witness_height = 0;
inline constexpr uint64_t Reward_witness_height_new = 0;
inline constexpr uint64_t Store_name_new_height = 0;

// Parameters every node shares.
inline constexpr int Witness_backup_max = 21;
inline constexpr int Witness_backup_reward_max = 40;
inline constexpr int Witness_Ave_Ratio = 30;
inline constexpr uint64_t Mining_Reward_Interval = 600;
inline constexpr uint64_t Mining_deposit = 100'000'000'000'000;
inline constexpr uint64_t Mining_vote = 10'000'000'000'000;
inline constexpr uint64_t Mining_light_min = 100'000'000'000;
inline constexpr uint64_t CancelVote_Interval = 100'000;
inline constexpr int Max_Community_Count = 1000;
inline constexpr int Max_Light_Count = 1000;
inline constexpr uint64_t FreeGasDeposit = 5'000'000'000;
inline constexpr uint64_t DepositFreeGasLimitCount = 5;
inline constexpr uint64_t ResetFreeGasLimitCountInterval = 86400;
inline constexpr uint64_t CancelDepositFreeGasInterval = 1'209'600;
inline constexpr std::string_view Name_store = "store";
inline constexpr uint64_t DefaultTxToken = 1000;
inline constexpr uint64_t Mining_coin_total = 300'000'000'000'000'000;
inline constexpr uint64_t Wallet_tx_gas_min = 500;
inline constexpr int Witness_backup_group = 60;
inline constexpr int Witness_backup_group_new = 60;
inline const boost::multiprecision::cpp_int Witness_token_supply_min = 1;

// The block-reward schedule: reward per block by height, in bands of
// 31,104,000 blocks (360 days at one block a second).
uint64_t ClacRewardForBlockHeightV2(uint64_t height);
inline constexpr uint64_t (*ClacRewardForBlockHeightFun)(uint64_t) = &ClacRewardForBlockHeightV2;

// The address prefix of chain addresses, set by the contract machine's
// start-up. Safe from any thread: each value is published whole and never
// freed, so a reader holds a complete prefix even while another thread sets
// one.
void SetAddrPre(std::string_view addrPre);
// The prefix as set; empty before the start-up sets it.
const std::string& AddrPre();
// The prefix, first set to "IM" if it is still empty: the default is written
// once however many threads race for it.
const std::string& AddrPreOrDefault();

// Error values, compared by identity.
inline const Error& kErrKeystorePwdUnset = ::utils::ErrorConstant(
    "the key-store password setting \"pwd\" is not set: the witness keys stay locked");
inline const Error& ERROR_db_not_exist = ::utils::ErrorConstant("db key not find");
inline const Error& ERROR_chain_sysn_block_fail = ::utils::ErrorConstant("sync fail,not find block");
inline const Error& ERROR_chain_sync_block_timeout = ::utils::ErrorConstant("sync block timeout");
inline const Error& ERROR_wait_msg_timeout = ::utils::ErrorConstant("wait message timeout");
inline const Error& ERROR_not_font_witness = ::utils::ErrorConstant("not font witness");
inline const Error& ERROR_advanced_by_build_block = ::utils::ErrorConstant("advanced by build block");
// The deposit texts carry the deposits, which are constants.
inline const Error& ERROR_deposit_witness = ::utils::ErrorConstant("deposit shoud be:" + std::to_string(Mining_deposit));
inline const Error& ERROR_deposit_free_gas = ::utils::ErrorConstant("deposit shoud be:" + std::to_string(FreeGasDeposit));
inline const Error& ERROR_name_deposit = ::utils::ErrorConstant("Domain name deposit is required at least1");
inline const Error& ERROR_deposit_not_exist = ::utils::ErrorConstant("deposit not exist");
inline const Error& ERROR_deposit_light_vote = ::utils::ErrorConstant("tx vote feild error");
inline const Error& ERROR_vote_amount_error = ::utils::ErrorConstant("tx vote amount error");
inline const Error& ERROR_rate_error = ::utils::ErrorConstant("reward rate error");
inline const Error& ERROR_cancel_vote_too_often = ::utils::ErrorConstant("cancel vote too often");
inline const Error& ERROR_role_type = ::utils::ErrorConstant("error role type");
inline const Error& ERROR_not_enough = ::utils::ErrorConstant("balance is not enough");
inline const Error& ERROR_token_not_enough = ::utils::ErrorConstant("token balance is not enough");
inline const Error& ERROR_public_key_not_exist = ::utils::ErrorConstant("not find public key");
inline const Error& ERROR_amount_zero = ::utils::ErrorConstant("Transfer amount cannot be 0");
inline const Error& ERROR_tx_not_exist = ::utils::ErrorConstant("Transaction not found");
inline const Error& ERROR_tx_lockheight = ::utils::ErrorConstant("Lock height error");
inline const Error& ERROR_sign_fail = ::utils::ErrorConstant("Signature error");
inline const Error& ERROR_check_sign_not_pass = ::utils::ErrorConstant("check signature not pass");
inline const Error& ERROR_pay_vin_too_much = ::utils::ErrorConstant("vin too much");
inline const Error& ERROR_pay_vout_too_much = ::utils::ErrorConstant("vout too much");
inline const Error& ERROR_get_sign_data_fail = ::utils::ErrorConstant("Error getting signed data");
inline const Error& ERROR_params_not_enough = ::utils::ErrorConstant("params not enough");
inline const Error& ERROR_params_fail = ::utils::ErrorConstant("params fail");
inline const Error& ERROR_token_min_fail = ::utils::ErrorConstant("params token min fail");
inline const Error& ERROR_vote_reward_addr_disunity = ::utils::ErrorConstant("vote reward address disunity");
inline const Error& ERROR_pay_nonce_is_nil = ::utils::ErrorConstant("nonce is nil");
inline const Error& ERROR_addr_value_big = ::utils::ErrorConstant("The balance of the address is too large");
inline const Error& ERROR_tx_nft_not_our_own = ::utils::ErrorConstant("The NFT not our own");
inline const Error& ERROR_tx_check_fail = ::utils::ErrorConstant("tx check fail");
inline const Error& ERROR_token_invalid_order_id = ::utils::ErrorConstant("token invalid order id");
inline const Error& ERROR_tx_multaddr_not_found = ::utils::ErrorConstant("mult addr not found");
inline const Error& ERROR_tx_multaddr_pending = ::utils::ErrorConstant("mult tx pending");
inline const Error& ERROR_tx_gas_too_little = ::utils::ErrorConstant("tx gas too little");
inline const Error& ERROR_tx_repeated_deposit = ::utils::ErrorConstant("repeated deposit");
inline const Error& ERROR_tx_cancel_deposit_too_often = ::utils::ErrorConstant("cancel deposit too often");

// The start-up failures; Init stops the process with these texts.
inline const Error& kErrRoleRatioAccuracy = ::utils::ErrorConstant("role reward ratio accuracy");
inline const Error& kErrRoleRatioSum = ::utils::ErrorConstant("role reward ratio sum");

// One command-line option of the chain. Nothing here parses them: a host
// that wants them reads the table.
struct OptionSpec {
  enum class Type { Text, Integer, Bool };
  std::string_view name;
  Type type;
  std::string_view default_value;
  std::string_view help;
};
extern const std::vector<OptionSpec> kOptions;

// The package start, once per process; later calls of either do nothing.
// Installs the host's settings as `Settings()` (the first form keeps the
// settings in force), completes the values marked "made by Init" and fills
// the role names. Stops the process with the texts above when Exclude_Tx or
// RoleRewardList is malformed.
void Init();
void Init(ChainSettings settings);

// The steps of Init that can fail, for hosts and tests that check a list
// before they install it. Role shares are summed exactly as integers of
// 10^-8; a share with more than 8 decimal places or a sum above 1 fails.
utils::Status CheckRoleRewards(const std::vector<RoleReward>& list);
// Decodes every TxStr into TxByte and empties TxStr; the message to stop
// with ("交易hash不规范:" and the cause) when a text is not hexadecimal.
utils::Status DecodeExcludeTx(std::vector<ExcludeTx>& list);

bool IsRoleReward(std::string_view name);

// The password that unlocks the witness keys, or kErrKeystorePwdUnset while
// the host has set none.
inline utils::Result<std::string_view> WitnessKeystorePassword() {
  const std::string& pwd = Settings().Wallet_keystore_default_pwd;
  if (pwd.empty()) return std::unexpected(kErrKeystorePwdUnset);
  return std::string_view(pwd);
}

// A custom next-block order, added to the settings a host is filling:
// ignored below 2 entries; otherwise the first text, lower-cased, maps to
// the decoded hashes (a text decodes as far as it is hexadecimal).
void addCustomOrderBlockHash(ChainSettings& settings, const std::vector<std::string>& hashes);

}  // namespace zelb_chain::config
