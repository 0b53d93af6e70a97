#include <gtest/gtest.h>

#include <string>

#include "zelbstorage/config/codes.h"
#include "zelbstorage/config/eth_net_id.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/config/storage_config.h"

namespace zelbstorage::config {
namespace {

TEST(Settings, Values) {
  EXPECT_EQ(Chunk_size, 10485760);
  EXPECT_EQ(UploadDir, "upload");
  EXPECT_EQ(ImpawnNodeSuffix, "filerecord");
  EXPECT_EQ(TimeShareFile, 5);
  EXPECT_EQ(TimeShareUserOfflineClear, 601);
  EXPECT_EQ(NodeOfflineTime, 2592000);
  EXPECT_EQ(TypeBackup, 2);
  EXPECT_EQ(PullChunkTokens, 4);
  EXPECT_EQ(UserPwdSubffixLen, 4u);
  EXPECT_EQ(UserPwdShaLen, 16u);
  EXPECT_FALSE(HttpRequest);
  EXPECT_EQ(EthMainNetNetId, 1);
  EXPECT_EQ(Cfi, StorageConfig{});
  // The start-up's three settings are the storage log's own.
  EXPECT_EQ(&ImPwd, &global::ImPwd);
  EXPECT_EQ(&Wallet_keystore_default_pwd, &global::DefaultKeystorePwd);
  EXPECT_EQ(&Path_configDir, &global::ConfDir);
  EXPECT_EQ(Path_configDir, "conf");
}

TEST(Codes, TextsByteForByte) {
  struct Case {
    int code;
    const char* text;  // null: none registered
  } cases[] = {
      {3000, "\xe5\x88\x86\xe4\xba\xab\xe7\xb4\xa2\xe5\xbc\x95\xe4\xbf\xa1\xe6\x81\xaf\xe5\xa4\xb1\xe8\xb4\xa5"},
      {3001, "\xe6\x96\x87\xe4\xbb\xb6\xe5\x9d\x97\xe4\xb8\x8d\xe5\xad\x98\xe5\x9c\xa8"},
      {3002, "\xe4\xb8\x8a\xe4\xbc\xa0\xe8\xb6\x85\xe6\x97\xb6"},
      {3003, "\xe8\x8e\xb7\xe5\x8f\x96\xe5\xad\x98\xe5\x82\xa8\xe8\x8a\x82\xe7\x82\xb9\xe5\xa4\xb1\xe8\xb4\xa5"},
      {3004, "\xe5\xad\x98\xe5\x82\xa8\xe7\xa9\xba\xe9\x97\xb4\xe5\xb7\xb2\xe6\xbb\xa1"},
      {3005, "\xe7\xbd\x91\xe7\xbb\x9c\xe5\xbc\x82\xe5\xb8\xb8"},
      {3006, "\xe5\x88\x87\xe7\x89\x87\xe5\xbc\x82\xe5\xb8\xb8"},
      {3007, "\xe6\x89\x80\xe5\xb1\x9e\xe8\x80\x85\xe4\xbf\x9d\xe5\xad\x98\xe5\xa4\xb1\xe8\xb4\xa5"},
      {3008, "\xe6\x96\x87\xe4\xbb\xb6\xe4\xbf\xa1\xe6\x81\xaf\xe4\xbf\x9d\xe5\xad\x98\xe5\xa4\xb1\xe8\xb4\xa5"},
      {3009, nullptr}, {3010, nullptr}, {3011, nullptr}, {3012, nullptr},
      {3100, nullptr}, {3101, nullptr}, {3102, nullptr}, {3103, nullptr},
  };
  for (const Case& c : cases) {
    auto t = message().Load(c.code);
    if (c.text == nullptr) {
      EXPECT_FALSE(t) << c.code;
    } else {
      ASSERT_TRUE(t) << c.code;
      EXPECT_EQ(*t, c.text) << c.code;
    }
  }
  EXPECT_EQ(message().Size(), 9u);
  const int names[] = {ProcessCodeShareFileIndexFail, ProcessCodeFileChunkNoExist, ProcessCodeUploadTimeOut,
                       ProcessCodeGetStorageFail,     ProcessCodeStorageSpaceFull, ProcessCodeNetExceptional,
                       ProcessCodeDicedStreamFail,    ProcessCodeOwnerSaveFail,    ProcessCodeFileInfoSaveFail,
                       ProcessCodeNetEnoughSpace,     ProcessCodeMaxFileUploadLimit, ProcessCodeCreateDirFail,
                       ProcessCodeFileNoExist,        SpaceCodeCreateFileFail,     SpaceCodeConnectionFail,
                       SpaceCodeCreateTableFail,      SpaceCodeAlreadyExists};
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(names[i], cases[i].code);

  EXPECT_EQ(ErrNetWorkAnomaly.message(), "network anomaly");
  EXPECT_EQ(ConnectErr.message(), "cloud storage not connected");
  // Identity, not text.
  EXPECT_FALSE(ErrNetWorkAnomaly == utils::Error("network anomaly"));
  EXPECT_TRUE(ErrNetWorkAnomaly == utils::Error(ErrNetWorkAnomaly));
}

TEST(StorageConfigJson, KeysInOrderAndBack) {
  EXPECT_EQ(StorageConfigJson({}),
            R"({"p2p_listen":"","chain_proxy_contract_addr":"","chain_proxy_contract_height":0,)"
            R"("withdrawEth_contract_addr":"","inbox_contract_addr":"","outbox_contract_addr":"",)"
            R"("yarvex_contract_addr":"","download_dir":"","max_download_file":0,"area_name":"","remote_addr":"",)"
            R"("proxy_addr":null,"swap_contract_addr":"","wallet_rpc":"","receive_usdt_eth_addr":"",)"
            R"("receive_usdt_trx_addr":"","eth_miner_addr":"","trx_miner_addr":""})");
  StorageConfig c;
  c.P2PListen = "0.0.0.0:1";
  c.ChainProxyContractHeight = 77;
  c.MaxDownloadFile = 3;
  c.AreaName = "zelb";
  c.TRXMinerAddr = "T";
  c.ProxyAddr = {NodeSlice{1, "cn", "h:1", "n1", true}, NodeSlice{2, "", "", "", false}};
  const std::string json = StorageConfigJson(c);
  EXPECT_NE(json.find(R"("proxy_addr":[{"id":1,"code":"cn","host":"h:1","nodeId":"n1","isDefault":true},)"
                      R"({"id":2,"code":"","host":"","nodeId":"","isDefault":false}])"),
            std::string::npos);
  EXPECT_EQ(ParseStorageConfig(json).value(), c);
  EXPECT_EQ(ParseStorageConfig("{}").value(), StorageConfig{});
  EXPECT_FALSE(ParseStorageConfig(R"({"max_download_file":"3"})"));
  EXPECT_FALSE(ParseStorageConfig(R"({"proxy_addr":[1]})"));
  EXPECT_FALSE(ParseStorageConfig("[]"));
}

}  // namespace
}  // namespace zelbstorage::config
