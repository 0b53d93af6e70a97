#include "zelbwallet/wallet/coins/token_erc20.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/evm/dynamic_fee_tx.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/evm/testing/rpc_server.h"

namespace zelbwallet::wallet::coins {
namespace {

using evm::testing::Reply;
using evm::testing::RpcServer;

constexpr std::string_view kUsdt = "0xdac17f958d2ee523a2206206994597c13d831ec7";
// The first row of evm_vectors.py: 1.5 USDT to 0x35…35, nonce 7, tip 2 and
// cap 30 gwei, gas 60000 on chain 1.
constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kRaw =
    "02f8b0010784773594008506fc23ac0082ea6094dac17f958d2ee523a2206206994597c13d831ec780b844a9059cbb00000000000000000000"
    "00003535353535353535353535353535353535353535000000000000000000000000000000000000000000000000000000000016e360c080a0b9"
    "c9c1f802b5b00a7567e0ef9735ce411b34873ec4f58933f8d1af0ff57b5164a0662e5db50ef6caa961895f20ff48a43f4e8df8ed673f14b785"
    "9044bc492b2c72";
constexpr std::string_view kHash = "0x21be280fe77308e5e663fc4c0bfa5d74750fb97654ff2cf2aed5116a2f355b07";
constexpr std::string_view kTo = "0x3535353535353535353535353535353535353535";

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = &utils::LogZero().SetSink(sink_);
    config::SetContractAddress(config::EthUsdtAddr, "0xDAC17F958D2EE523A2206206994597C13D831EC7");
    config::SetContractAddress(config::EthBNBAddr, "0x" + std::string(40, 'b'));
    config::SetContractAddress(config::MaticUsdtAddr, "0x" + std::string(40, 'c'));
    config::TrxUsdtAddr = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
    InitErc20();
  }
  void TearDown() override {
    utils::LogZero().SetSink(*old_);
    for (const auto& l : sink_.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    config::EthMainNetWorkAddr.clear();
    config::MaticMainNetWorkAddr.clear();
    config::EthUsdtAddr.clear();
    config::EthBNBAddr.clear();
    config::MaticUsdtAddr.clear();
    config::TrxUsdtAddr.clear();
  }
  static std::shared_ptr<TokenCoin> Token(std::string_view name) {
    auto c = GetCoinWithType("", name);
    EXPECT_TRUE(c.has_value()) << name;
    return std::dynamic_pointer_cast<TokenCoin>(*c);
  }
  common::SignTxReq Req() const {
    common::SignTxReq r;
    r.UnSignTx = "7.9";
    r.ToAddress = std::string(kTo);
    r.PriKey = kKey;
    r.Amount = "1.5";
    r.MaxFee = "30";
    r.MaxPriority = "2";
    r.GasLimit = 60000;
    return r;
  }

  utils::CaptureSink sink_;
  utils::LogSink* old_ = nullptr;
};

TEST_F(TokenTest, SwitchChainRows) {
  struct Row {
    const char* name;
    const char* token;
    const char* chain;
    std::string err;  // empty: success
    const char* chainAfter;
    int64_t id;
    std::string contract;
  } rows[] = {
      {"empty", "USDT", "", "", "", -1, ""},
      {"ethereum", "USDT", "Ethereum", "", "Ethereum", 1, std::string(kUsdt)},
      {"known but unlisted chain", "USDT", "Ethereum Classic", InitCoinErr.message(), "Ethereum Classic", 0, ""},
      {"unknown chain", "USDT", "Foo", "invalid chain", "", 0, ""},
      {"IBTC on Ethereum", "IBTC", "Ethereum", InitCoinErr.message(), "Ethereum", 1, ""},
      {"BNBI on Ethereum", "BNBI", "Ethereum", "", "Ethereum", 1, "0x" + std::string(40, 'b')},
      {"USDT on Polygon", "USDT", "Polygon", "", "Polygon", 137, "0x" + std::string(40, 'c')},
      {"USDT on TRON", "USDT", "TRON", "", "TRON", -1, "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"},
      {"another token on TRON", "WBTC", "TRON", InitCoinErr.message(), "TRON", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto token = std::make_shared<TokenERC20>();
    token->Name = r.token;
    auto coin = std::make_shared<usdt>(token);
    auto st = coin->SwitchChain(r.chain);
    EXPECT_EQ(st ? std::string() : st.error().message(), r.err);
    EXPECT_EQ(coin->token().Chain, r.chainAfter);
    EXPECT_EQ(coin->token().ChainID, r.id);
    EXPECT_EQ(coin->token().ContractAddress, r.contract);
  }
}

TEST_F(TokenTest, UnboundTokenFails) {
  auto t = Token("USDT");
  EXPECT_EQ(t->GetBalance("0x00").error().message(), "invalid chain name");
  EXPECT_EQ(t->BuildTx({}).error().message(), "invalid chain name");
  EXPECT_EQ(t->SignTx(Req()).error().message(), "invalid chain name");
  EXPECT_EQ(t->SendRawTransaction("00").error(), InvalidChainNameErr);
  EXPECT_EQ(t->SendRawTransactionV1("00").error(), InvalidChainNameErr);
  EXPECT_EQ(t->GetNonce("x").value(), 0u);
  EXPECT_FALSE(t->TransactionSuccess("x").value());
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());
  EXPECT_EQ(t->GetChildCoin(0, true).error(), ErrNoSupportCoin);  // "ETHEREUM" is no coin
  EXPECT_EQ(t->BuildTx({}).error().message(), "EthMainNetWorkAddr is not set");
}

TEST_F(TokenTest, EthereumTransferOverLoopback) {
  RpcServer server([](const nlohmann::json& q) -> std::pair<int, std::string> {
    const std::string m = q["method"];
    if (m == "eth_getTransactionCount") return {200, Reply(q, "0x7")};
    if (m == "eth_sendRawTransaction") return {200, Reply(q, kHash)};
    if (m == "eth_call") {
      const std::string input = q["params"][0]["input"];
      if (input == "0x313ce567") return {200, Reply(q, "0x" + std::string(63, '0') + "6")};
      return {200, Reply(q, "0x" + std::string(58, '0') + "16e360")};
    }
    return {200, R"({"jsonrpc":"2.0","id":0,"error":{"message":"unknown method"}})"};
  });
  config::EthMainNetWorkAddr = server.Url();
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());

  common::BuildTxReq b;
  b.FromAddress = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
  EXPECT_EQ(t->BuildTx(b).value(), "7");
  EXPECT_EQ(t->GetBalance(b.FromAddress).value(), "1.5");

  // Nonce 7.9 signs as 7; the python3 row's raw bytes and hash.
  auto s = t->SignTx(Req());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->id, kHash);
  auto tx = evm::FromSignedText(s->tx);
  ASSERT_TRUE(tx.has_value()) << tx.error();
  EXPECT_EQ(utils::HexEncode(tx->Raw()), kRaw);
  EXPECT_EQ(utils::HexEncode(tx->Sender().value()), "2c7536e3605d9c16a7a3d7b1898e529396a65c23");

  auto r = Req();
  r.MaxPriority = "1.5";
  r.PriKey = "0x" + std::string(kKey);
  auto tip = evm::FromSignedText(t->SignTx(r)->tx);
  EXPECT_EQ(tip->maxPriorityFeePerGas, 1500000000);
  EXPECT_EQ(tip->maxFeePerGas, evm::BigInt("30000000000"));

  ASSERT_TRUE(t->SendRawTransactionV1(s->tx).has_value());
  ASSERT_TRUE(t->SendRawTransaction("0x02abc").has_value());
  auto bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 5u);  // signing asks the node nothing
  EXPECT_NE(bodies[0].find(R"("params":["0x2c7536e3605d9c16a7a3d7b1898e529396a65c23","latest"])"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"({"to":"0xdac17f958d2ee523a2206206994597c13d831ec7","input":"0x70a08231)"),
            std::string::npos)
      << bodies[1];
  EXPECT_NE(bodies[bodies.size() - 2].find(R"("params":["0x)" + std::string(kRaw) + R"("])"), std::string::npos);
  EXPECT_NE(bodies.back().find(R"("params":["0x02abc"])"), std::string::npos);  // passed on unchanged
}

TEST_F(TokenTest, SignFailuresInOrder) {
  config::EthMainNetWorkAddr = "http://127.0.0.1:1";
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());
  struct Case {
    const char* name;
    std::function<void(common::SignTxReq&)> edit;
    std::string want;
  } cases[] = {
      {"amount before key", [](auto& r) { r.Amount = "x"; r.PriKey = "zz"; }, "can't convert to decimal"},
      {"key text", [](auto& r) { r.PriKey = "zz"; r.UnSignTx = "x"; }, evm::kErrBadPrivateKey.message()},
      {"zero key", [](auto& r) { r.PriKey = std::string(64, '0'); }, evm::kErrBadPrivateKey.message()},
      {"nonce", [](auto& r) { r.UnSignTx = "seven"; r.MaxPriority = "x"; }, "can't convert to decimal"},
      {"tip before cap", [](auto& r) { r.MaxPriority = "x"; r.MaxFee = "y"; }, "maxPriority should be a number"},
      {"cap", [](auto& r) { r.MaxFee = "y"; }, "maxFee should be a number"},
      {"negative cap", [](auto& r) { r.MaxFee = "-1"; }, kErrAmountRange.message()},
      {"recipient", [](auto& r) { r.ToAddress = "0x1234"; }, "invalid address"},
      {"negative gas", [](auto& r) { r.GasLimit = -1; }, kErrAmountRange.message()},
      {"negative amount", [](auto& r) { r.Amount = "-1"; }, kErrAmountRange.message()},
  };
  for (const auto& c : cases) {
    auto r = Req();
    c.edit(r);
    auto s = t->SignTx(r);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // The chain coin's token has no unit on Ethereum.
  config::SetContractAddress(config::EthVorlkAddr, "0x" + std::string(40, 'd'));
  InitErc20();  // again, now with the contract set
  auto own = GetCoinWithType("Ethereum", config::Vorlk);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE((*own)->SwitchChain("Ethereum").has_value());
  EXPECT_EQ((*own)->SignTx(Req()).error(), TransformAmountErr);
  config::EthVorlkAddr.clear();
}

}  // namespace
}  // namespace zelbwallet::wallet::coins
