/*
 * Checks the ERC-20 and TRC-20 token coins from chain binding to the signed bytes, with loopback
 * JSON-RPC and gRPC servers standing in for the nodes. A test sets node and contract addresses in
 * the global config, takes a token by name, binds it with SwitchChain and then builds, prices,
 * signs or sends. Signing results are compared with fixed vectors, and request bodies recorded by
 * the servers show what was asked and in which order. Config, the token registry and the log sink
 * are process-wide, so the fixture sets them up before a test and restores the sink and clears its
 * addresses afterwards.
 */
#include "zelbwallet/wallet/coins/token_erc20.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "utils/testing/want_error.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/catch_global_error.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/coins/trc20_fee.h"
#include "zelbwallet/wallet/evm/dynamic_fee_tx.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/evm/testing/rpc_server.h"
#include "zelbwallet/wallet/tron/protos/tron.pb.h"
#include "zelbwallet/wallet/tron/testing/node.h"

namespace zelbwallet::wallet::coins {
namespace {

using evm::testing::Reply;
using evm::testing::RpcServer;

// The address SetUp registers in mixed case, written in lower case. SwitchChainRows expects this
// form, so the address is lower-cased somewhere between config and the bound token.
constexpr std::string_view kUsdt = "0xdac17f958d2ee523a2206206994597c13d831ec7";
// The first row of evm_vectors.py: 1.5 USDT to 0x35…35, nonce 7, tip 2 and
// cap 30 gwei, gas 60000 on chain 1.
constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// Hex without a 0x prefix, as HexEncode gives it; the check on the sent request adds the prefix
// itself.
constexpr std::string_view kRaw =
    "02f8b0010784773594008506fc23ac0082ea6094dac17f958d2ee523a2206206994597c13d831ec780b844a9059cbb00000000000000000000"
    "00003535353535353535353535353535353535353535000000000000000000000000000000000000000000000000000000000016e360c080a0b9"
    "c9c1f802b5b00a7567e0ef9735ce411b34873ec4f58933f8d1af0ff57b5164a0662e5db50ef6caa961895f20ff48a43f4e8df8ed673f14b785"
    "9044bc492b2c72";
// EVM ids carry the 0x prefix, while the TRON ids further down are bare hex.
constexpr std::string_view kHash = "0x21be280fe77308e5e663fc4c0bfa5d74750fb97654ff2cf2aed5116a2f355b07";
// The fee test cuts the first two characters off to find this address inside call data, so the 0x
// has to stay.
constexpr std::string_view kTo = "0x3535353535353535353535353535353535353535";
// 2^256 smallest units of USDT (six places) and 2^256 wei as gwei.
constexpr std::string_view k2To256Usdt =
    "115792089237316195423570985008687907853269984665640564039457584007913129.639936";
constexpr std::string_view k2To256Gwei =
    "115792089237316195423570985008687907853269984665640564039457584007913.129639936";

// Gives the tests one known config, a registry filled from it and a captured log. The config
// values are globals, so an address left behind by one test would change which chains a token can
// bind to in the next.
class TokenTest : public ::testing::Test {
 protected:
  // The sink goes in first so that log lines from registration are captured too. The addresses are
  // set before InitErc20 so that registration sees them; a test that adds a contract may have to
  // call InitErc20 again.
  void SetUp() override {
    // SetSink hands back the sink it replaces. Its address is kept because sink_ dies with the
    // fixture, and the logger must not be left pointing at it.
    old_ = &utils::LogZero().SetSink(sink_);
    config::SetContractAddress(config::EthUsdtAddr, "0xDAC17F958D2EE523A2206206994597C13D831EC7");
    config::SetContractAddress(config::EthBNBAddr, "0x" + std::string(40, 'b'));
    config::SetContractAddress(config::MaticUsdtAddr, "0x" + std::string(40, 'c'));
    // Assigned directly, since Base58 text is case-sensitive: SwitchChainRows expects this address
    // back letter for letter, unlike the Ethereum one, which comes back in lower case.
    config::TrxUsdtAddr = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
    InitErc20();
  }
  // Puts the old sink back before sink_ is read and destroyed. The addresses set in SetUp are
  // cleared here together with the two EVM node addresses; tests that set further ones clear those
  // themselves.
  void TearDown() override {
    utils::LogZero().SetSink(*old_);
    // Runs after each test of the fixture, so a log line holding the signing key fails whichever
    // test caused it. The key is searched without 0x, which also finds the prefixed form.
    for (const auto& l : sink_.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    config::EthMainNetWorkAddr.clear();
    config::MaticMainNetWorkAddr.clear();
    config::EthUsdtAddr.clear();
    config::EthBNBAddr.clear();
    config::MaticUsdtAddr.clear();
    config::TrxUsdtAddr.clear();
  }
  // The empty chain name asks for an unbound token, so the caller still has to call SwitchChain. A
  // coin bound earlier does not affect the next one: FeeTiersAndTotals binds USDT and then gets a
  // second, unbound USDT here.
  static std::shared_ptr<TokenCoin> Token(std::string_view name) {
    auto c = GetCoinWithType("", name);
    EXPECT_TRUE(c.has_value()) << name;
    return std::dynamic_pointer_cast<TokenCoin>(*c);
  }
  // A valid request for the transfer in kRaw, which tests copy and then spoil in one or two
  // fields. Amount is in whole tokens and the two caps are in gwei: 1.5 USDT becomes 1500000
  // units, and 30 gwei becomes 30000000000 wei.
  common::SignTxReq Req() const {
    common::SignTxReq r;
    // On the EVM chains this field carries the nonce as decimal text, and the fraction is cut: 7.9
    // signs as nonce 7. The TRON tests overwrite it with the hex of the transaction the node
    // built.
    r.UnSignTx = "7.9";
    r.ToAddress = std::string(kTo);
    r.PriKey = kKey;
    r.Amount = "1.5";
    r.MaxFee = "30";
    r.MaxPriority = "2";
    r.GasLimit = 60000;
    return r;
  }

  // Declared in the fixture so that it outlives the body of the test and TearDown can still read
  // the lines.
  utils::CaptureSink sink_;
  // Not owned: it points at the sink that was active before SetUp.
  utils::LogSink* old_ = nullptr;
};

// Pins down what binding leaves in the token, on failure as well as on success. A failed call is
// not rolled back: IBTC on Ethereum reports InitCoinErr and still holds the chain name and id 1,
// whereas an unknown chain name leaves the token unbound.
TEST_F(TokenTest, SwitchChainRows) {
  struct Row {
    const char* name;
    const char* token;
    const char* chain;
    utils::testutil::WantError err;  // none: success
    const char* chainAfter;
    // Chain id after the call. TRON and the empty chain give -1. The failing rows with 0 show the
    // value a new TokenERC20 starts with, and the failing IBTC row shows 1 because the chain was
    // already known.
    int64_t id;
    std::string contract;
  } rows[] = {
      {"empty", "USDT", "", "", "", -1, ""},
      {"ethereum", "USDT", "Ethereum", "", "Ethereum", 1, std::string(kUsdt)},
      {"known but unlisted chain", "USDT", "Ethereum Classic", InitCoinErr.message(), "Ethereum Classic", 0, ""},
      {"unknown chain", "USDT", "Foo", kErrInvalidChain, "", 0, ""},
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
    // The same wrapper type serves all rows, BNBI and WBTC included, because the contract is
    // chosen by the token's Name and the wrapper adds just a display name.
    auto coin = std::make_shared<usdt>(token);
    auto st = coin->SwitchChain(r.chain);
    if (r.err.none()) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      EXPECT_TRUE(!st && r.err.Matches(st.error()))
          << (st ? std::string("accepted") : st.error().message()) << " want " << r.err;
    }
    // These three checks run for failing rows too, which is how the partly bound state is covered.
    EXPECT_EQ(coin->token().Chain, r.chainAfter);
    EXPECT_EQ(coin->token().ChainID, r.id);
    EXPECT_EQ(coin->token().ContractAddress, r.contract);
  }
}

// An unbound token has no chain to pick a client layer, so balance, build, sign and both send
// calls return InvalidChainNameErr. After binding, the same test reaches the next obstacle, the
// node address that is not set.
TEST_F(TokenTest, UnboundTokenFails) {
  auto t = Token("USDT");
  EXPECT_EQ(t->GetBalance("0x00").error(), InvalidChainNameErr);
  EXPECT_EQ(t->BuildTx({}).error(), InvalidChainNameErr);
  EXPECT_EQ(t->SignTx(Req()).error(), InvalidChainNameErr);
  EXPECT_EQ(t->SendRawTransaction("00").error(), InvalidChainNameErr);
  EXPECT_EQ(t->SendRawTransactionV1("00").error(), InvalidChainNameErr);
  // GetNonce and TransactionSuccess do not report the missing chain: they return 0 and false as
  // successful results, so a caller cannot read either value as an answer from a node.
  EXPECT_EQ(t->GetNonce("x").value(), 0u);
  EXPECT_FALSE(t->TransactionSuccess("x").value());
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());
  EXPECT_EQ(t->GetChildCoin(0, true).error(), common::ErrNoSupportCoin);  // "ETHEREUM" is no coin
  // The request is empty, yet the error is about the node address, so the endpoint is looked up
  // before the sender is examined.
  EXPECT_EQ(t->BuildTx({}).error().message(), "EthMainNetWorkAddr is not set");
}

// Takes one transfer through nonce, balance, signing and sending against a JSON-RPC stub, and then
// reads the recorded requests in order. The nonce, hash and balance the stub gives out are those
// of the kRaw vector.
TEST_F(TokenTest, EthereumTransferOverLoopback) {
  RpcServer server([](const nlohmann::json& q) -> std::pair<int, std::string> {
    const std::string m = q["method"];
    if (m == "eth_getTransactionCount") return {200, Reply(q, "0x7")};
    if (m == "eth_sendRawTransaction") return {200, Reply(q, kHash)};
    if (m == "eth_call") {
      const std::string input = q["params"][0]["input"];
      // This selector is decimals(), answered with 6 as a full 64-digit word. Any other call
      // counts as the balance query and gets 0x16e360, which is 1500000 units, so the balance
      // reads 1500000 / 10^6 = 1.5.
      if (input == "0x313ce567") return {200, Reply(q, "0x" + std::string(63, '0') + "6")};
      return {200, Reply(q, "0x" + std::string(58, '0') + "16e360")};
    }
    // A method the stub does not know comes back as a JSON-RPC error under status 200, so an
    // unexpected request shows up as a failed result.
    return {200, R"({"jsonrpc":"2.0","id":0,"error":{"message":"unknown method"}})"};
  });
  config::EthMainNetWorkAddr = server.Url();
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());

  common::BuildTxReq b;
  b.FromAddress = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
  // For an EVM token the unsigned transaction is just the nonce in decimal: the node's 0x7 becomes
  // 7. Amount and recipient are left out here and are first given to SignTx.
  EXPECT_EQ(t->BuildTx(b).value(), "7");
  EXPECT_EQ(t->GetBalance(b.FromAddress).value(), "1.5");

  // Nonce 7.9 signs as 7; the python3 row's raw bytes and hash.
  auto s = t->SignTx(Req());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->id, kHash);
  // The signed text is a form of its own and not the raw hex, so it is read back with
  // FromSignedText before its bytes are compared.
  auto tx = evm::FromSignedText(s->tx);
  ASSERT_TRUE(tx.has_value()) << tx.error();
  EXPECT_EQ(utils::HexEncode(tx->Raw()), kRaw);
  // The sender is recovered from the signature, which ties the signed bytes to the key: it has to
  // equal the address used for the balance query above.
  EXPECT_EQ(utils::HexEncode(tx->Sender().value()), "2c7536e3605d9c16a7a3d7b1898e529396a65c23");

  // A second request with a fractional tip and a key prefixed with 0x. Both must be accepted, and
  // 1.5 gwei must arrive as 1500000000 wei with no rounding to whole gwei.
  auto r = Req();
  r.MaxPriority = "1.5";
  r.PriKey = "0x" + std::string(kKey);
  auto tip = evm::FromSignedText(t->SignTx(r)->tx);
  EXPECT_EQ(tip->maxPriorityFeePerGas, 1500000000);
  EXPECT_EQ(tip->maxFeePerGas, evm::BigInt("30000000000"));

  ASSERT_TRUE(t->SendRawTransactionV1(s->tx).has_value());
  ASSERT_TRUE(t->SendRawTransaction("0x02abc").has_value());
  auto bodies = server.Bodies();
  // Five requests: one for the nonce, two calls for the balance and its decimals, and two sends.
  ASSERT_EQ(bodies.size(), 5u);  // signing asks the node nothing
  EXPECT_NE(bodies[0].find(R"("params":["0x2c7536e3605d9c16a7a3d7b1898e529396a65c23","latest"])"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"({"to":"0xdac17f958d2ee523a2206206994597c13d831ec7","input":"0x70a08231)"),
            std::string::npos)
      << bodies[1];
  // The first send got the signed text, and the node must receive the raw bytes taken out of it,
  // in hex with 0x. The second send got plain hex, which is not unpacked.
  EXPECT_NE(bodies[bodies.size() - 2].find(R"("params":["0x)" + std::string(kRaw) + R"("])"), std::string::npos);
  EXPECT_NE(bodies.back().find(R"("params":["0x02abc"])"), std::string::npos);  // passed on unchanged
}

// Fixes the order in which SignTx examines its input: amount, key, nonce, tip, then cap. Cases
// that spoil two fields at once prove a step of that order, because the error must belong to the
// earlier field. Callers see these messages, so moving a check changes which one they get.
TEST_F(TokenTest, SignFailuresInOrder) {
  config::EthMainNetWorkAddr = "http://127.0.0.1:1";
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());
  // Range cases in numbers: 1e72 USDT is 1e78 units, above 2^256, which is about 1.16e77. An
  // amount of -0.0000001 USDT is -0.1 unit and would be cut to 0, so the sign has to be tested
  // before the cut; the same holds for -0.0000000001 gwei, which is -0.1 wei.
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
      // Past the 256-bit word, or negative though the cut makes it 0.
      {"2^256 units", [](auto& r) { r.Amount = std::string(k2To256Usdt); }, kErrAmountRange.message()},
      {"1e72 USDT", [](auto& r) { r.Amount = "1e72"; }, kErrAmountRange.message()},
      {"negative amount cut to 0", [](auto& r) { r.Amount = "-0.0000001"; }, kErrAmountRange.message()},
      {"cap of 2^256 wei", [](auto& r) { r.MaxFee = std::string(k2To256Gwei); }, kErrAmountRange.message()},
      {"cap 1e80 gwei", [](auto& r) { r.MaxFee = "1e80"; }, kErrAmountRange.message()},
      {"tip 1e80 gwei", [](auto& r) { r.MaxPriority = "1e80"; }, kErrAmountRange.message()},
      {"negative cap cut to 0", [](auto& r) { r.MaxFee = "-0.0000000001"; }, kErrAmountRange.message()},
      {"negative tip cut to 0", [](auto& r) { r.MaxPriority = "-0.0000000001"; }, kErrAmountRange.message()},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so an edit does not carry over into the next one.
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
  // The request itself is valid, so the error comes from converting the amount: without a known
  // number of decimals there is no factor from tokens to units.
  EXPECT_EQ((*own)->SignTx(Req()).error(), TransformAmountErr);
  config::EthVorlkAddr.clear();
}

// A node of the test: fee history with base fee `base` gwei, rewards of
// 1, 2 and 3 gwei, suggested tip `tip` gwei; estimates answer `estimate`
// or fail when it is 0.
struct FeeNode {
  // These stand before the server so that they are initialised before its thread can read them and
  // destroyed after it has gone. The handler captures this, so a FeeNode must stay where it was
  // created.
  std::atomic<uint64_t> base{10}, tip{2}, estimate{0};  // read by the server thread
  RpcServer server{[this](const nlohmann::json& q) -> std::pair<int, std::string> {
    const std::string m = q["method"];
    // Turns whole gwei into the hex quantity of wei that the node methods return, so that the
    // tests can state their numbers in gwei.
    const auto gwei = [](uint64_t g) { return evm::Quantity(g * 1000000000); };
    if (m == "eth_blockNumber") return {200, Reply(q, "0x64")};
    if (m == "eth_maxPriorityFeePerGas") return {200, Reply(q, gwei(tip))};
    if (m == "eth_feeHistory") {
      nlohmann::json reward = nlohmann::json::array();
      // The three rows are equal, so averaging over blocks gives 1, 2 and 3 again and the expected
      // tiers stay whole numbers.
      for (int k = 0; k < 3; ++k) reward.push_back({gwei(1), gwei(2), gwei(3)});
      return {200, Reply(q, {{"oldestBlock", "0x51"}, {"baseFeePerGas", {gwei(base), gwei(base)}}, {"reward", reward}})};
    }
    if (m == "eth_estimateGas" && estimate != 0) return {200, Reply(q, evm::Quantity(estimate))};
    // Reached for a gas estimate while estimate is 0, and for methods not listed above. The
    // message is the one that the fee tests look for in the log and in the returned error.
    return {200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", q["id"]}, {"error", {{"message", "execution reverted"}}}}.dump()};
  }};
};

// Follows GetFee through three cases: no sender, a working estimate and a failed one. A tier's cap
// is twice the base fee plus its tip: with base 10 and tips 1, 2 and 3 that gives 21, 22 and 23
// gwei.
TEST_F(TokenTest, FeeTiersAndTotals) {
  FeeNode node;
  config::EthMainNetWorkAddr = node.server.Url();
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());

  // No sender: the table's 41309, × 1.2 = 49570.8.
  auto f = t->GetFee("", kTo, "1");
  ASSERT_TRUE(f.has_value()) << f.error();
  // The limit is cut to a whole number, but the totals are computed from the uncut 49570.8, so
  // SlowView below keeps its fraction. Using the cut limit would give 1040970 instead.
  EXPECT_EQ(f->GasLimit, 49570);
  EXPECT_EQ(f->CoinType, "USDT");
  EXPECT_EQ(f->Chain, "Ethereum");
  EXPECT_EQ(f->FeeUnit, "gwei");
  EXPECT_EQ(f->Slow + " " + f->SlowMaxFee + " " + f->Base + " " + f->BaseMaxFee + " " + f->Fast + " " + f->FastMaxFee,
            "1 21 2 22 3 23");
  EXPECT_EQ(f->SlowView, "1040986.8");  // 21 × 49570.8
  // Three values in one comparison, kept apart by their weights: 10 for slow, 5 for base and 2 for
  // fast.
  EXPECT_EQ(f->SlowTimeView + f->BaseTimeView * 100 + f->FastTimeView * 10000, 10 + 500 + 20000);
  // The suggested tip and cap are those of the fast tier.
  EXPECT_EQ(f->MaxPriority, "3");
  EXPECT_EQ(f->MaxFee, "23");
  EXPECT_EQ(f->BaseFee, "");
  // The three requests are the block number, the suggested tip and the fee history.
  EXPECT_EQ(node.server.Bodies().size(), 3u);  // no estimate asked

  // Base 20, tip 2, estimate 50000: 3, 43, 60000, 2580000, 1380000; the
  // estimate carries the cap 43 gwei and the tip in wei; amount 0 counts as
  // 0.000001, one unit of USDT.
  node.base = 20;
  node.estimate = 50000;
  f = t->GetFee("0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", kTo, "0");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->MaxPriority, "3");
  EXPECT_EQ(f->MaxFee, "43");
  EXPECT_EQ(f->GasLimit, 60000);
  // The upper total takes the full cap, 43 × 60000 = 2580000. The estimate takes base fee plus
  // tip, (20 + 3) × 60000 = 1380000. Both are in gwei.
  EXPECT_EQ(f->MaxTotalFee, "2580000");
  EXPECT_EQ(f->EstimateTotalFee, "1380000");
  const std::string est = node.server.Bodies().back();
  // The estimate request carries the node's suggested tip of 2 gwei, while the fee returned to the
  // caller carries the fast tier's 3.
  EXPECT_NE(est.find(R"("maxFeePerGas":"0xa02ffee00","maxPriorityFeePerGas":"0x77359400")"), std::string::npos) << est;
  EXPECT_NE(est.find(std::string(kTo.substr(2)) + std::string(63, '0') + "1\""), std::string::npos) << est;

  // A failed estimate falls back to the table: DAI on Polygon, 40210.
  node.estimate = 0;
  config::MaticMainNetWorkAddr = node.server.Url();
  // Set after SetUp has registered the tokens and without another InitErc20, and the binding below
  // still succeeds with it.
  config::SetContractAddress(config::MaticDaiAddr, "0x" + std::string(40, 'e'));
  auto dai = Token("DAI");
  ASSERT_TRUE(dai->SwitchChain("Polygon").has_value());
  f = dai->GetFee("0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", kTo, "1");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->GasLimit, 48252);  // 40210 × 1.2
  config::MaticDaiAddr.clear();
  const auto lines = sink_.lines();
  // The caller gets a normal fee after a failed estimate, so the log line is the trace that the
  // table was used.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("estimate gasLimit of contract transfer err:execution reverted") != std::string::npos;
  }));

  // Call data past the 256-bit word is not estimated.
  EXPECT_EQ(t->GetFee("0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", kTo, "1e72").error(), kErrAmountRange);
  // A token without decimals on the chain.
  auto ibtc = Token("IBTC");
  (void)ibtc->SwitchChain("Ethereum");
  // The SwitchChain above fails, since IBTC has no contract on Ethereum, but it leaves the chain
  // name set. GetFee therefore gets past the chain check and stops at the missing decimals; a
  // token never bound stops earlier, as the next line shows.
  EXPECT_EQ(ibtc->GetFee("", "", "1").error(), TransformAmountErr);
  EXPECT_EQ(Token("USDT")->GetFee("", "", "1").error(), InvalidChainNameErr);
}

// EstimateFee prices a limit and caps chosen by the caller, and EstimateGasLimit asks the node for
// a limit. Both take the caps in gwei.
TEST_F(TokenTest, EstimateFeeAndGasLimit) {
  FeeNode node;
  config::EthMainNetWorkAddr = node.server.Url();
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("Ethereum").has_value());
  common::EstimateFeeReq e;
  e.GasLimit = 21000;
  e.MaxFee = "30";
  e.MaxPriority = "2";
  auto r = t->EstimateFee(e);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The cap gives 21000 × 30 = 630000 gwei. The expected cost uses the node's base fee of 10 plus
  // the tip: 21000 × 12 = 252000.
  EXPECT_EQ(r->MaxTotalFee, "630000");
  EXPECT_EQ(r->EstimateTotalFee, "252000");
  e.MaxFee = "1e80";  // past the 256-bit field in wei
  EXPECT_EQ(t->EstimateFee(e).error(), kErrAmountRange);
  e.MaxFee = "x";
  EXPECT_EQ(t->EstimateFee(e).error().message(), "maxFee should be a number");
  e.GasLimit = 0;
  // MaxFee still holds text that is no number, so this error shows that missing inputs are looked
  // for before the caps are parsed.
  EXPECT_EQ(t->EstimateFee(e).error(), kErrFeeInputsNeeded);

  node.estimate = 50001;
  common::GasLimitReq g;
  g.FromAddress = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
  g.ToAddress = std::string(kTo);
  g.Amount = "1.5";
  g.MaxFee = "30";
  g.MaxPriority = "2";
  // The node's 50001 is raised by a fifth to 60001.2 and then cut.
  EXPECT_EQ(t->EstimateGasLimit(g).value(), 60001);
  // The caps go out in wei: 30·10^9 and 2·10^9.
  const std::string est = node.server.Bodies().back();
  EXPECT_NE(est.find(R"("maxFeePerGas":"0x6fc23ac00","maxPriorityFeePerGas":"0x77359400")"), std::string::npos) << est;
  // Taken before the bad requests so that the count afterwards can prove that none of them reached
  // the node.
  const size_t asked = node.server.Bodies().size();
  for (auto edit : std::initializer_list<std::function<void(common::GasLimitReq&)>>{
           [](auto& q) { q.Amount = std::string(k2To256Usdt); }, [](auto& q) { q.Amount = "-0.0000001"; },
           [](auto& q) { q.MaxFee = "1e80"; }, [](auto& q) { q.MaxPriority = "-0.0000000001"; }}) {
    auto q = g;
    edit(q);
    EXPECT_EQ(t->EstimateGasLimit(q).error(), kErrAmountRange);
  }
  EXPECT_EQ(node.server.Bodies().size(), asked);  // refused before the node is asked
  node.estimate = 0;
  // GetFee falls back to its table when an estimate fails, but here the node's error goes to the
  // caller, who asked for the estimate itself.
  EXPECT_EQ(t->EstimateGasLimit(g).error().message(), "execution reverted");
  g.MaxFee.clear();
  // The node would still answer with a revert, so this different error shows that an empty cap is
  // refused first.
  EXPECT_EQ(t->EstimateGasLimit(g).error(), kErrGasInputsNeeded);
}

// Guarded turns a thrown exception into an error result with the same message and writes one log
// entry at error level. The second half checks the text of that entry: a starred heading followed
// by the stack frames.
TEST_F(TokenTest, FaultGuard) {
  const size_t before = sink_.lines().size();
  auto r = Guarded([]() -> utils::Result<std::string> { throw std::runtime_error("index out of range"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "index out of range");
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), before + 1);
  const std::string& entry = lines.back();
  EXPECT_NE(entry.find(R"("l":"error")"), std::string::npos) << entry;
  const std::string text = GlobalErrorEntry("boom");
  const std::string stars = "//" + std::string(68, '*') + "\n";
  // The 4 counts the newline, two spaces and newline that stand before the first row of stars.
  EXPECT_EQ(text.substr(0, 4 + stars.size()), "\n  \n" + stars);
  EXPECT_NE(text.find(stars + "//程序捕获全局异常boom\n" + stars + "frame 0:[func:"), std::string::npos) << text;
  EXPECT_NE(text.find(",file:"), std::string::npos);
  size_t frames = 0;
  // After the first hit the search wants a newline before the word, so a function name containing
  // it is not counted as a frame. Starting at p + 1 moves past the current hit and ends the loop.
  for (size_t p = text.find("frame "); p != std::string::npos; p = text.find("\nframe ", p + 1)) ++frames;
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, 20u);
  // Without a fault the guard passes the result through.
  EXPECT_EQ(Guarded([]() -> utils::Result<int> { return 7; }).value(), 7);
}

// From tron_vectors.py: 1.5 USDT from the key's address to kTronTo, as the
// node builds it, its id and its signed encoding.
constexpr std::string_view kTronRaw =
    "0a028c3a2208112233445566778840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069732e636f6d2f70726f746f63"
    "6f6c2e54726967676572536d617274436f6e747261637412740a15412c7536e3605d9c16a7a3d7b1898e529396a65c23121541a614f803b6fd"
    "780986a42c78ec9c7f77e6ded13c2244a9059cbb000000000000000000000000353535353535353535353535353535353535353500000000000"
    "0000000000000000000000000000000000000000000000016e3607080d095ffbc3190018087a70e";
// Bare hex without 0x, the form in which TRON ids are compared here.
constexpr std::string_view kTronTxId = "f18db500fc2a0236a41c1322fb462ad91705ee937034f7c4e33f6a0f0db66c32";
constexpr std::string_view kTronSigned =
    "0ad3010a028c3a2208112233445566778840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069732e636f6d2f70726f"
    "746f636f6c2e54726967676572536d617274436f6e747261637412740a15412c7536e3605d9c16a7a3d7b1898e529396a65c23121541a614f8"
    "03b6fd780986a42c78ec9c7f77e6ded13c2244a9059cbb0000000000000000000000003535353535353535353535353535353535353535000000"
    "000000000000000000000000000000000000000000000000000016e3607080d095ffbc3190018087a70e1241e53740273f48734a6bd4c6c4ff7d"
    "ece677e248b6b5f989fe173b4c9029c84e5444cc9ba9a1979d4ec8ceb183414628cbec8a63b8c8df9f23c2d0d0ee837afe0300";
// The address of the same key as in the Ethereum tests: its 20 bytes are the ones recovered there,
// here with TRON's 41 in front and in Base58.
constexpr std::string_view kTronOwner = "TE2H9hWjzYdwzDFRJfx9BFhr4MmjH1CHaz";
// The same 20 bytes as kTo in TRON form, so the call data of both chains names the same recipient.
constexpr std::string_view kTronTo = "TEpYZAv4zzwchQvzCNAS7t9PdGSGZgbhUa";

TEST_F(TokenTest, TronTransferOverLoopback) {
  ZELB_SKIP_GRPC_UNDER_TSAN();
  // Switched by the test while the server thread reads it, hence atomic. At 0 the node accepts a
  // broadcast.
  std::atomic<int> refuse{0};
  tron::testing::Node node([&](const std::string& method, const std::string&) -> std::pair<grpc::Status, std::string> {
    protocol::TransactionExtention ext;
    if (method == "/protocol.Wallet/TriggerContract") {
      protocol::TransactionRaw raw;
      EXPECT_TRUE(raw.Unmarshal(utils::HexDecode(kTronRaw).value()).has_value());
      // The fee limit is taken out of the node's answer while kTronRaw contains it. BuildTx can
      // match the vector just by setting the limit itself and then computing the id again, since
      // the id covers the raw part.
      raw.FeeLimit = 0;
      ext.Transaction.Mutable().RawData = raw;
      ext.Result.Mutable().Result = true;
      return {grpc::Status::OK, ext.Marshal()};
    }
    if (method == "/protocol.Wallet/TriggerConstantContract") {
      // 29 zero bytes and three value bytes make up the 32-byte word of a uint256 result: 1500000
      // units, read as 1.5.
      ext.ConstantResult.push_back(std::string(29, '\0') + utils::HexDecode("16e360").value());
      return {grpc::Status::OK, ext.Marshal()};
    }
    // Other methods get a broadcast reply, so a send succeeds or fails according to refuse.
    protocol::Return r;
    r.Result = refuse == 0;
    if (refuse) {
      r.Code = 3;
      r.Message = "contract exe error";
    }
    return {grpc::Status::OK, r.Marshal()};
  });
  config::TronGrpcMainNetWorkAddr = node.Target();
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("TRON").has_value());
  EXPECT_EQ(t->GetBalance(kTronOwner).value(), "1.5");

  common::BuildTxReq b;
  b.FromAddress = kTronOwner;
  b.ToAddress = kTronTo;
  b.Amount = "1.5";
  auto unsignedTx = t->BuildTx(b);
  ASSERT_TRUE(unsignedTx.has_value()) << unsignedTx.error();
  protocol::TransactionExtention ext;
  // On TRON the unsigned transaction is the hex of the node's whole reply, id included, and SignTx
  // takes it back in that form.
  ASSERT_TRUE(ext.Unmarshal(utils::HexDecode(*unsignedTx).value()).has_value());
  EXPECT_EQ(utils::HexEncode(ext.Transaction->GetRawData().Marshal()), kTronRaw);  // fee limit 30,000,000
  EXPECT_EQ(utils::HexEncode(ext.GetTxid()), kTronTxId);

  auto r = Req();
  // Here UnSignTx holds a transaction and not a nonce. The amount, recipient and key stay in the
  // request because SignTx compares them with what the transaction contains.
  r.UnSignTx = *unsignedTx;
  r.ToAddress = kTronTo;
  auto s = t->SignTx(r);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->tx, kTronSigned);
  EXPECT_EQ(s->id, kTronTxId);
  ASSERT_TRUE(t->SendRawTransactionV1(s->tx).has_value());
  refuse = 1;
  // The code and text of the node's refusal both reach the caller.
  EXPECT_EQ(t->SendRawTransaction(s->tx).error().message(), "result error(3): contract exe error");

  // A node that built another transfer is not signed for.
  struct Case {
    const char* name;
    std::function<void(common::SignTxReq&)> edit;
  } cases[] = {
      {"other amount", [](auto& q) { q.Amount = "2"; }},
      {"other recipient", [](auto& q) { q.ToAddress = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"; }},
      {"other key", [](auto& q) { q.PriKey = std::string(63, '0') + "1"; }},
  };
  // The transaction stays the same and one field of the request changes. The other key fails
  // because its address is not the owner named in the transaction.
  for (const auto& c : cases) {
    auto q = r;
    c.edit(q);
    EXPECT_EQ(t->SignTx(q).error().message(), "unsigned transaction does not match the request") << c.name;
  }
  // A changed raw part no longer has the id the node gave.
  ext.Transaction->RawData->Timestamp += 1;
  auto q = r;
  q.UnSignTx = utils::HexEncode(ext.Marshal());
  EXPECT_EQ(t->SignTx(q).error().message(), "unsigned transaction does not match the request");
  config::TronGrpcMainNetWorkAddr.clear();
}

// The TRC-20 cost: the node's simulated energy over its HTTP API, the
// sender's resources over gRPC, the chain's energy price.
TEST_F(TokenTest, TronTransferCost) {
  ZELB_SKIP_GRPC_UNDER_TSAN();
  // Read by the server threads. A price of 0 leaves the energy price out of the chain parameters,
  // which makes the fee fall back to 100 sun per unit.
  std::atomic<int64_t> energyLimit{0}, freeNet{0}, energyUsed{31895}, price{0};
  tron::testing::Node node([&](const std::string&, const std::string&) -> std::pair<grpc::Status, std::string> {
    protocol::AccountResourceMessage m;
    m.EnergyLimit = energyLimit;
    // With a limit of 25000 this leaves 20000 energy to spend. Without a limit nothing is used, so
    // the remainder does not go below zero.
    m.EnergyUsed = energyLimit ? 5000 : 0;
    m.FreeNetLimit = freeNet;
    return {grpc::Status::OK, m.Marshal()};
  });
  evm::testing::RpcServer http([&](const nlohmann::json& body) -> std::pair<int, std::string> {
    // A GET has no body to parse, which tells it apart from the POST that simulates the transfer.
    if (body.is_discarded()) {  // the GET of the chain parameters
      nlohmann::json p = nlohmann::json::array({{{"key", "getTransactionFee"}, {"value", 1000}}});
      if (price) p.push_back({{"key", "getEnergyFee"}, {"value", price.load()}});
      return {200, nlohmann::json{{"chainParameter", p}}.dump()};
    }
    return {200, nlohmann::json{{"energy_used", energyUsed.load()}}.dump()};
  });
  config::TronGrpcMainNetWorkAddr = node.Target();
  // The first 17 characters of the URL are the scheme, the host and the colon, so this takes the
  // port up to the next slash and drops the path, leaving a bare base address.
  config::TronMainNetWorkAddr = "http://127.0.0.1:" + http.Url().substr(17, http.Url().find('/', 17) - 17);
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("TRON").has_value());

  // No receiver, no resources, no price: 130285 × 100 + 345 × 1000.
  auto f = t->GetFee(kTronOwner, "", "1");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Base, "13373500");
  EXPECT_EQ(f->BaseView, "13373500");
  EXPECT_EQ(f->FeeUnit, "SUN");
  EXPECT_EQ(f->Chain, "TRON");
  EXPECT_EQ(f->BaseTimeView, 6);
  EXPECT_EQ(f->CostEnergy + "/" + f->CostBandwidth, "0/0");
  EXPECT_TRUE(http.Bodies().empty() || http.Bodies().back().empty());  // no energy asked without receiver

  // 20000 energy and 600 bandwidth at hand, 31895 needed at 420 sun.
  energyLimit = 25000;
  freeNet = 600;
  price = 420;
  f = t->GetFee(kTronOwner, kTronTo, "1.5");
  ASSERT_TRUE(f.has_value());
  // The energy still missing is 31895 - 20000 = 11895, and at 420 sun that costs 4995900. The free
  // bandwidth of 600 covers the 345 needed, so it adds nothing.
  EXPECT_EQ(f->Base, "4995900");
  EXPECT_EQ(f->CostEnergy, "20000");
  // The UseTrx values price what the sender's resources cover and are not part of Base: 20000 ×
  // 420 = 8400000 for energy and 345 × 1000 = 345000 for bandwidth.
  EXPECT_EQ(f->CostEnergyUseTrx, "8400000");
  EXPECT_EQ(f->CostBandwidth, "345");
  EXPECT_EQ(f->CostBandwidthUseTrx, "345000");
  auto bodies = http.Bodies();
  // The parameter requests have empty bodies, so the first body with content is the simulation.
  auto trig = std::find_if(bodies.begin(), bodies.end(), [](const std::string& b) { return !b.empty(); });
  ASSERT_NE(trig, bodies.end());
  // The addresses keep the 41 prefix in hex, but in the parameter the recipient is reduced to its
  // 20 bytes and padded to one word. The amount is the second word, 0x16e360 for 1.5 USDT.
  const std::string want = R"x({"owner_address":"412c7536e3605d9c16a7a3d7b1898e529396a65c23",)x"
                           R"x("contract_address":"41a614f803b6fd780986a42c78ec9c7f77e6ded13c",)x"
                           R"x("function_selector":"transfer(address,uint256)","parameter":")x" +
                           std::string(24, '0') + "3535353535353535353535353535353535353535" + std::string(58, '0') +
                           "16e360\"}";
  EXPECT_EQ(*trig, want);
  // More energy than needed: none of it is paid.
  energyLimit = 1000000;
  f = t->GetFee(kTronOwner, kTronTo, "1.5");
  // The covered energy is capped at what the transfer needs, although 995000 would be at hand.
  EXPECT_EQ(f->CostEnergy, "31895");
  EXPECT_EQ(f->Base, "0");
  // A receiver that does not decode gives 64 zeros.
  (void)GetGasUsed(kTronOwner, "nope", config::TrxUsdtAddr, "1");
  // The transfer is still simulated, with zeros in the recipient's word, and the call does not
  // stop at the bad address.
  EXPECT_NE(http.Bodies().back().find(R"("parameter":")" + std::string(64, '0')), std::string::npos);

  // An amount past the 256-bit word, or negative, is not simulated.
  const size_t simulated = http.Bodies().size();
  EXPECT_EQ(GetGasUsed(kTronOwner, kTronTo, config::TrxUsdtAddr, "1e72").error(), kErrAmountRange);
  EXPECT_EQ(GetGasUsed(kTronOwner, kTronTo, config::TrxUsdtAddr, "-0.0000001").error(), kErrAmountRange);
  EXPECT_EQ(http.Bodies().size(), simulated);
  // A failing node: 27 TRX, no error.
  config::TronGrpcMainNetWorkAddr.clear();
  f = t->GetFee(kTronOwner, kTronTo, "1");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Base + " " + f->BaseView + " " + f->FeeUnit, "27 27 TRX");
  EXPECT_EQ(f->BaseTimeView, 6);
  config::TronMainNetWorkAddr.clear();
}

// Rows of amount_vectors.py: transfers with every 256-bit field at its
// largest value, made independently; one unit more is refused above.
TEST_F(TokenTest, EvmTransfersAtTheEdgeOfTheirFields) {
  struct Row {
    const char* name;
    const char* token;
    const char* chain;
    const char* contract;
    const char* amount;
    const char* tip;
    const char* cap;
    const char* raw;
    const char* hash;
  } rows[] = {
      {"usdt, every field at 2^256 - 1", "USDT", "Ethereum", "0xdac17f958d2ee523a2206206994597c13d831ec7",
       "115792089237316195423570985008687907853269984665640564039457584007913129.639935",
       "115792089237316195423570985008687907853269984665640564039457584007913.129639935",
       "115792089237316195423570985008687907853269984665640564039457584007913.129639935",
       "02f8e70107a0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa0ffffffffffffffffffffffffffffff"
       "ffffffffffffffffffffffffffffffffff82ea6094dac17f958d2ee523a2206206994597c13d831ec780b844a9059cbb000000000000"
       "0000000000003535353535353535353535353535353535353535ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "ffffffffc080a0ae9228f4a2cf0e67fccee7760cbc17f3e9f459ee23c828d666eedd84087dc2a2a042906eca68dcb76246f96ed68279"
       "4e638b94d21a4194b7aaf504a72222973fc3",
       "0x63da420ce58b33a0b742eeff8c21be542bc9a0741d8515d72f09ece6e9db9514"},
      {"dai on polygon, 2^256 - 1 units", "DAI", "Polygon", "0xeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
       "115792089237316195423570985008687907853269984665640564039457.584007913129639935", "2", "30",
       "02f8b181890784773594008506fc23ac0082ea6094eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee80b844a9059cbb000000000000"
       "0000000000003535353535353535353535353535353535353535ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "ffffffffc080a09d00e4ff5911f72c02280f72b14d3e58268969e9e784854b36529b36767a3e68a00c951c260965244a70911b3d58bb"
       "3d6a814742b892fdcb76d744577e7c1bd1d8",
       "0xc8268a167a1ebb27d28154987ba5c8e32c4dbab126654659cdaf63e6b6976253"},
  };
  // An address is configured, but signing sends no request, so nothing has to listen there.
  config::EthMainNetWorkAddr = config::MaticMainNetWorkAddr = "http://127.0.0.1:1";  // signing dials nothing
  config::SetContractAddress(config::MaticDaiAddr, "0x" + std::string(40, 'e'));
  InitErc20();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = Token(r.token);
    ASSERT_TRUE(t->SwitchChain(r.chain).has_value());
    ASSERT_EQ(t->token().ContractAddress, r.contract);
    auto q = Req();
    q.Amount = r.amount;
    q.MaxPriority = r.tip;
    q.MaxFee = r.cap;
    auto s = t->SignTx(q);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->id, r.hash);
    // The project's own reader takes back what it signed.
    auto tx = evm::FromSignedText(s->tx);
    ASSERT_TRUE(tx.has_value()) << tx.error();
    EXPECT_EQ(utils::HexEncode(tx->Raw()), r.raw);
    // One unit more of the amount is refused.
    q.Amount = std::string(r.amount).substr(0, std::string(r.amount).size() - 1) + "6";
    // Both amounts end in 5, so changing the last digit to 6 adds exactly one unit and reaches
    // 2^256, the first value that does not fit into 32 bytes.
    EXPECT_EQ(t->SignTx(q).error(), kErrAmountRange);
  }
  config::MaticDaiAddr.clear();
}

// amount_vectors.py: 2^256 - 1 units of USDT on TRON as a node builds the
// call, its id and its signed encoding.
constexpr std::string_view kTronMaxAmount =
    "115792089237316195423570985008687907853269984665640564039457584007913129.639935";
constexpr std::string_view kTronMaxRaw =
    "0a028c3a2208112233445566778840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069732e636f6d2f70726f746f63"
    "6f6c2e54726967676572536d617274436f6e747261637412740a15412c7536e3605d9c16a7a3d7b1898e529396a65c23121541a614f803b6fd"
    "780986a42c78ec9c7f77e6ded13c2244a9059cbb0000000000000000000000003535353535353535353535353535353535353535ffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffff7080d095ffbc3190018087a70e";
constexpr std::string_view kTronMaxTxId = "fa2f88c5b349b3439fdecf7314a95134f96c19f504cab1b0797dca6a61e1d4d4";
constexpr std::string_view kTronMaxSigned =
    "0ad3010a028c3a2208112233445566778840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069732e636f6d2f70726f"
    "746f636f6c2e54726967676572536d617274436f6e747261637412740a15412c7536e3605d9c16a7a3d7b1898e529396a65c23121541a614f8"
    "03b6fd780986a42c78ec9c7f77e6ded13c2244a9059cbb0000000000000000000000003535353535353535353535353535353535353535ffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7080d095ffbc3190018087a70e1241fa09be89cda2433ff078165f"
    "f5c4bfbbbcaca33a6984d001d90afbd9798ee2da5da4fbbcc1fe2d8a2ce913e3cadd562ccc5c08dfe462d2664cd590e6ed9d9c7800";

// The node's transaction of kTronMaxRaw with the call's amount word replaced.
protocol::TransactionExtention TronTransferOf(std::string_view word32) {
  protocol::TransactionExtention ext;
  protocol::TransactionRaw raw;
  EXPECT_TRUE(raw.Unmarshal(utils::HexDecode(kTronMaxRaw).value()).has_value());
  protocol::TriggerSmartContract call;
  // The call is a message encoded inside the contract parameter, so it has to be decoded, changed
  // and encoded back into Value before the raw part shows the new amount.
  EXPECT_TRUE(call.Unmarshal(raw.Contract[0].GetParameter().GetValue()));
  // The first 36 bytes are the 4-byte selector and the 32-byte recipient word, and the amount
  // fills the rest. word32 must be 32 bytes long to keep the call at 68.
  call.Data = call.GetData().substr(0, 36) + std::string(word32);
  raw.Contract[0].Parameter->Value = call.Marshal();
  ext.Transaction.Mutable().RawData = raw;
  // Computed after the raw part is in place. With the id of the unchanged transaction SignTx would
  // report a mismatch, and the tests below would not reach the amount.
  ext.Txid = tron::TxId(*ext.Transaction);
  return ext;
}

TEST_F(TokenTest, TronAmountsAtTheEdgeOfTheirField) {
  auto t = Token("USDT");
  ASSERT_TRUE(t->SwitchChain("TRON").has_value());
  auto r = Req();
  r.ToAddress = kTronTo;
  r.Amount = kTronMaxAmount;
  // 32 bytes of 0xff are 2^256 - 1, the same number as kTronMaxAmount in units.
  r.UnSignTx = utils::HexEncode(TronTransferOf(std::string(32, '\xff')).Marshal());
  auto s = t->SignTx(r);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->tx, kTronMaxSigned);
  EXPECT_EQ(s->id, kTronMaxTxId);

  // A node's transfer of 0 is not signed for an amount that is negative, or
  // negative though the cut makes it 0; nor is anything past the word.
  const std::string zero = utils::HexEncode(TronTransferOf(std::string(32, '\0')).Marshal());
  struct Case {
    const char* name;
    std::string amount;
  } cases[] = {{"-5", "-5"},
               {"negative cut to 0", "-0.0000001"},
               {"2^256 units", std::string(kTronMaxAmount.substr(0, kTronMaxAmount.size() - 1)) + "6"},
               {"1e72", "1e72"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = r;
    q.Amount = c.amount;
    q.UnSignTx = zero;
    // The error is about the range and not about a mismatch, so the amount is checked before it is
    // compared with the transaction. Cut first, -0.0000001 would become 0 and agree with the
    // node's transfer of 0.
    EXPECT_EQ(t->SignTx(q).error(), kErrAmountRange);
    // Nor is the node asked to build it (no node is set: it would fail otherwise).
    common::BuildTxReq b;
    b.FromAddress = kTronOwner;
    b.ToAddress = kTronTo;
    b.Amount = c.amount;
    EXPECT_EQ(t->BuildTx(b).error(), kErrAmountRange);
  }
}

}  // namespace
}  // namespace zelbwallet::wallet::coins
