#include "zelb_l2/l2_chain/config/config.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_l2/cmd/genericconf/genericconf.h"
#include "zelb_l2/l2_chain/config/addr_pre.h"
#include "zelb_l2/l2_chain/config/msgid.h"

namespace zelb_l2::l2_chain::config {
namespace {

TEST(L2Config, StartUpValues) {
  Init();
  EXPECT_EQ(utils::HexEncode(AreaName), "e8f57f3be2d3db299336a93ef8ea5a341bb26b569c04e91c347e237d2d1cd142");
  EXPECT_EQ(AddrPre(), "XDD");
  EXPECT_TRUE(RpcServer);
  EXPECT_EQ(RPCUser, RPCPassword);
  EXPECT_EQ(RPCUser, cmd::genericconf::NodeConfConfigDefault.RpcUser);
  EXPECT_GE(CPUNUM, 1);
  const std::string sep(1, std::filesystem::path::preferred_separator);
  EXPECT_EQ(Store_dir, "store");
  EXPECT_EQ(Store_fileinfo_self, "store" + sep + "self");
  EXPECT_EQ(Store_fileinfo_local, "store" + sep + "local");
  EXPECT_EQ(Store_fileinfo_net, "store" + sep + "net");
  EXPECT_EQ(Store_fileinfo_cache, "store" + sep + "cache");
  EXPECT_EQ(Store_temp, "store" + sep + "temp");
  EXPECT_EQ(Store_files, "store" + sep + "files");
  EXPECT_EQ(SQLITE3DB_path, "conf" + sep + "sqlite3.db");
  ASSERT_EQ(TxRateMap.size(), 1u);
  EXPECT_EQ(TxRateMap.at(20).N, "TIMETOKEN_ContractTx_Create");
  EXPECT_EQ(TxRateMap.at(20).R, std::chrono::nanoseconds(3'333'333));
  EXPECT_FALSE(TxRateMap.contains(Wallet_tx_type_pay));
  EXPECT_EQ(NextHash.Size(), 0u);
  EXPECT_TRUE(BlockHashs.empty() && RpcRateMap.empty() && Exclude_Tx.empty());
  EXPECT_TRUE(EnableCache);
  EXPECT_FALSE(Wallet_print_serialize_hex);
}

TEST(L2Config, Texts) {
  Init();
  EXPECT_EQ(ERROR_deposit_witness.message(), "deposit shoud be:10000000000000");
  EXPECT_EQ(ERROR_name_deposit.message(), "Domain name deposit is required at least1");
  EXPECT_EQ(ERROR_fail, 5005u);
  EXPECT_EQ(ERROR_db_not_exist.message(), "db key not find");
  EXPECT_EQ(ERROR_amount_zero.message(), "Transfer amount cannot be 0");
  EXPECT_EQ(ERROR_tx_lockheight.message(), "Lock height error");
  EXPECT_EQ(ERROR_sign_fail.message(), "Signature error");
  EXPECT_EQ(ERROR_pay_vin_too_much.message(), "vin too much");
  EXPECT_EQ(ERROR_pay_vout_too_much.message(), "vout too much");
  EXPECT_EQ(ERROR_pay_nonce_is_nil.message(), "nonce is nil");
  EXPECT_NE(ERROR_db_not_exist, utils::Error("db key not find"));  // identity, not text
}

TEST(L2Config, ConstantsAndKinds) {
  EXPECT_EQ(Wallet_tx_type_end, 100u);
  EXPECT_EQ(Wallet_tx_type_deposit, 100u);
  EXPECT_EQ(Wallet_tx_type_delayed, 102u);
  EXPECT_EQ(仅用于交易记录判断展示, 102u);
  EXPECT_EQ(Wallet_tx_type_contract, 20u);
  EXPECT_EQ(Wallet_tx_type_subdomain_withdraw, 34u);
  const std::pair<std::string_view, const char*> kinds[] = {
      {DBKEY_BlockHead, "0001"},           {DBKEY_Block_tx, "0002"},
      {Block_Highest, "0003"},             {BlockHeight, "0004"},
      {EFFECTIVE_contract_count, "0006"},  {DBKEY_BLOCK_EVENT, "0008"},
      {DBKEY_TxCONTRACT_GASUSED, "0009"},  {DBKEY_tx_bloom, "0012"},
      {LEVELDB_Head_history_balance, "0103"}, {DBKEY_tx_blockhash, "010b"},
      {DBKEY_addr_value, "010c"},          {DBKEY_addr_nonce, "0114"},
      {DBKEY_CONTRACT_OBJECT, "0116"},     {Address_history_tx, "0117"},
      {DBKEY_addr_value_big, "0122"},      {DBKEY_CONTRACT_DATA_OBJECT, "012c"},
  };
  for (const auto& [k, hex] : kinds) EXPECT_EQ(utils::HexEncode(k), hex);
  EXPECT_EQ(Mining_pay_vout_max, 10000u);
  EXPECT_EQ(EVM_GAS_MAX, 2560000u);
  EXPECT_EQ(BLOCK_TOTAL_GAS, TransactonGasTop);
  EXPECT_EQ(Wallet_not_build_block_max, std::chrono::seconds(259200));
  EXPECT_EQ(END_CONTRACT, 2);
  // Message ids: a reply one above its request, under the request's suffix.
  EXPECT_EQ(MSGID_heightBlock_recv, 10203u);
  EXPECT_EQ(MSGID_getBlockHeadVOMore_recv, 10235u);
  EXPECT_EQ(MSGID_p2p_node_get_addrnonce_rev, 20004u);
  EXPECT_EQ(MSGID_GET_FULL_NODE_REV, 20315u);
  EXPECT_EQ(MSGID_GETSTARTBLOCKHEAD_RECV, 20321u);
  EXPECT_EQ(MSGID_LIGHT_NODE_GET_ACCOUNT_INFO, 20100u);
  EXPECT_EQ(MSGID_LIGHT_NODE_FIND_NAME, 20150u);
  EXPECT_EQ(MSGID_LIGHT_NODE_CREATEOFFLINETXV1, 20308u);
  EXPECT_EQ(MSGID_LIGHT_NODE_CREATEOFFLINETXV1_REV, 20309u);
  EXPECT_EQ(MSGID_multicast_return, 10211u);
}

// The start-up runs once per process: each case runs in a fresh child.
class L2ConfigStart : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void StartWithBadExclusion() {
  Exclude_Tx = {{1, "00ff", ""}, {2, "0g", ""}};
  Init();
  std::exit(0);
}

void StartWithGoodExclusion() {
  Exclude_Tx = {{1, "00ff", ""}};
  Init();
  const bool ok = Exclude_Tx[0].TxByte == std::string("\x00\xff", 2) && Exclude_Tx[0].TxStr.empty();
  std::exit(ok ? 0 : 3);
}

TEST_F(L2ConfigStart, BadExclusionStopsTheStart) {
  EXPECT_EXIT(StartWithBadExclusion(), ::testing::ExitedWithCode(1), "交易hash不规范:invalid hex byte at 1");
}

TEST_F(L2ConfigStart, GoodExclusionsAreDecoded) {
  EXPECT_EXIT(StartWithGoodExclusion(), ::testing::ExitedWithCode(0), "");
}

// Nothing that start-up writes to the log holds the RPC login.
void StartWithLogCapture() {
  std::ostringstream lines;
  auto& log = rive2duraz::engine::Log();
  log.AddCapture(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  log.SetLevel(rive2duraz::engine::kLevelDebug);
  Init();
  log.Debug("start-up done");
  const std::string text = lines.str();
  const bool ok = text.find("start-up done") != std::string::npos &&
                  text.find(cmd::genericconf::NodeConfConfigDefault.RpcPasswd) == std::string::npos;
  std::exit(ok ? 0 : 3);
}

TEST_F(L2ConfigStart, LogNeverHoldsTheRpcLogin) {
  EXPECT_EXIT(StartWithLogCapture(), ::testing::ExitedWithCode(0), "");
}

// The login the start-up passes (the node's settings) is the one kept.
void StartWithTheSettingsLogin() {
  std::ostringstream lines;
  auto& log = rive2duraz::engine::Log();
  log.AddCapture(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  log.SetLevel(rive2duraz::engine::kLevelDebug);
  auto conf = cmd::genericconf::NodeConfConfigDefault;
  conf.RpcUser = "deploy-user";
  conf.RpcPasswd = "deploy-secret";
  Init(conf);
  Init();  // once per process: the defaults do not come back
  log.Debug("start-up done");
  const std::string text = lines.str();
  const bool ok = RPCUser == "deploy-user" && RPCPassword == "deploy-secret" && RpcServer &&
                  AddrPre() == "XDD" && text.find("start-up done") != std::string::npos &&
                  text.find("deploy-user") == std::string::npos && text.find("deploy-secret") == std::string::npos;
  std::exit(ok ? 0 : 3);
}

TEST_F(L2ConfigStart, TheLoginComesFromTheStartUpsRecord) {
  EXPECT_EXIT(StartWithTheSettingsLogin(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelb_l2::l2_chain::config
