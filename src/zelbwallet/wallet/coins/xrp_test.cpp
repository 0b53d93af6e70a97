/*
 * Checks the XRP coin through the interface the registry hands out: its constants, signing against
 * a known vector, the JSON of the unsigned record, and the calls to a node. Signing needs no node
 * and is compared byte for byte. The network test runs against a loopback server whose replies are
 * chosen by a shared `mode`, so one handler serves the build, balance, send and status steps. The
 * fixture captures the log around each test, and the endpoint setting is global, so it is cleared
 * after each one.
 */
#include "zelbwallet/wallet/coins/xrp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "utils/testing/want_error.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/evm/testing/rpc_server.h"
#include "zelbwallet/wallet/xrp/client.h"
#include "zelbwallet/wallet/xrp/codec.h"

namespace zelbwallet::wallet::coins {
namespace xrp_coin_test {

using evm::testing::RpcServer;
using nlohmann::json;

// The private key in hex. TearDown searches the captured log for this exact text, so the tests
// sign with it in the same spelling.
constexpr std::string_view kKey = "1ACAAEDECE405B2A958212629E16F2EB46B153EEE94CDD350FDEFF52795525B7";
constexpr std::string_view kFrom = "rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh";
constexpr std::string_view kTo = "rniLZfYLiGFCYN1McaW5bjTE57gxLVtups";  // 20 bytes of 0x35
// xrp_vectors.py, row "genesis": 1500000 drops, fee 12, sequence 5, last ledger 1000.
constexpr std::string_view kBlob =
    "1200002400000005201B000003E861400000000016E36068400000000000000C73210330E7FC9D56BB25D6893BA3F317AE5BCF33B3291BD6"
    "3DB32654A313222F7FD0207446304402200BE27ED9192137F06D48DD745AA7ABD6E2652E8E8CD5D34F02B0B59244A14F8D02206DE876E8CE"
    "377BF9203CDDFA2A280C192B18879FB39A2A870D9FF4453AE6FF918114B5F762798A53D543A014CAF8B297CFF8F2F937E8831435353535353"
    "53535353535353535353535353535";
// The transaction id that belongs to kBlob. It is a hash over the signed bytes, so the two
// constants can only change together.
constexpr std::string_view kHash = "BF684851B3AA1BA09EC1E7CC60A0665E1E52FBE73F244C7D49A721ED85D8A0C8";

// Wraps a reply body the way the node does, under a single "result" member. The pair in double
// braces is read by the JSON library as an object member, not as an array of two.
std::string Result(const json& r) { return json{{"result", r}}.dump(); }

// Redirects the log into `sink_` for the length of a test and puts the earlier sink back
// afterwards.
class XrpCoinTest : public ::testing::Test {
 protected:
  // SetSink returns the sink that was active before, and its address is kept for TearDown.
  void SetUp() override { old_ = &utils::LogZero().SetSink(sink_); }
  void TearDown() override {
    // The old sink goes back first: `sink_` dies with the fixture, and the logger must not keep a
    // reference to it.
    utils::LogZero().SetSink(*old_);
    // Runs after every test of the fixture, so a log line holding the private key fails whichever
    // test wrote it.
    for (const auto& l : sink_.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    // RegisteredAndConstants expects the endpoint to be unset, so a server address from another
    // test must not survive in this global.
    config::XrpMainNet.clear();
  }
  static ICoinPtr Coin() { return GetCoinWithType("Ripple", "xrp").value(); }
  // A valid request that gives kBlob when signed. The unsigned transaction travels as hex of its
  // JSON record, here sequence 5 and last ledger 1000. Tests copy it and change single fields.
  static common::SignTxReq Req() {
    common::SignTxReq r;
    r.UnSignTx = utils::HexEncode(R"({"account_seq":5,"server_seq":1000})");
    r.ToAddress = std::string(kTo);
    r.PriKey = std::string(kKey);
    r.Amount = "1.5";
    r.Fee = "12.50";
    return r;
  }

  utils::CaptureSink sink_;
  utils::LogSink* old_ = nullptr;
};

TEST_F(XrpCoinTest, RegisteredAndConstants) {
  ICoinPtr c = Coin();
  ASSERT_NE(dynamic_cast<xrp*>(c.get()), nullptr);
  // -1 stands where a gas limit would be, and the fee estimate below is a record of empty texts.
  // Both are answered without an endpoint.
  EXPECT_EQ(c->EstimateGasLimit({}).value(), -1);
  EXPECT_EQ(c->EstimateFee({}).value().Json(), R"({"estimateTotalFee":"","maxTotalFee":""})");
  auto f = c->GetFee("", "", "");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CoinType + "/" + f->Chain + "/" + f->FeeUnit + "/" + f->Base + "/" + f->BaseView, "XRP/Ripple/drop/10/10");
  EXPECT_EQ(f->BaseTimeView, 6);
  // Joining the three texts checks in one comparison that all of them are empty.
  EXPECT_EQ(f->BaseFee + f->Slow + f->Fast, "");
  // With no endpoint configured, each call that needs the node reports the missing setting by
  // name.
  EXPECT_EQ(c->BuildTx({}).error().message(), "XrpMainNet is not set");
  EXPECT_EQ(c->GetBalance(kFrom).error().message(), "XrpMainNet is not set");
  EXPECT_EQ(c->GetNonce(kFrom).error().message(), "XrpMainNet is not set");
}

TEST_F(XrpCoinTest, SignAmountsAndRefusals) {
  ICoinPtr c = Coin();
  auto s = c->SignTx(Req());  // fee 12.50 → 12 whole drops
  ASSERT_TRUE(s.has_value()) << s.error();
  // Comparing the whole blob, signature included, works only because signing the same request
  // gives the same signature each time.
  EXPECT_EQ(s->tx, kBlob);
  EXPECT_EQ(s->id, kHash);

  // Signs with the given amount and fee and cuts both fields out of the blob. It finds the
  // last-ledger field 201B000003E8, skips its 12 characters and takes 36: two fields of 18, each a
  // 2-character field code and 16 characters of value.
  auto amountField = [&](std::string amount, std::string fee) {
    auto r = Req();
    r.Amount = std::move(amount);
    r.Fee = std::move(fee);
    auto t = c->SignTx(r);
    EXPECT_TRUE(t.has_value()) << t.error();
    return t ? t->tx.substr(t->tx.find("201B000003E8") + 12, 36) : std::string();
  };
  // 1.5 coins are 1500000 drops, hex 16E360, and the fee 10 is hex A. The leading 4 of each value
  // is the bit that marks a positive amount.
  EXPECT_EQ(amountField("1.5", "10"), "61400000000016E36068400000000000000A");
  EXPECT_EQ(amountField("0.0000015", "10"), "61400000000000000168400000000000000A");  // 1.5 drops → 1
  // The largest amount accepted: 10^11 coins are 10^17 drops, hex 16345785D8A0000, which with the
  // positive bit reads 416345785D8A0000. The fee 0.9 is cut to 0 drops and still signs.
  EXPECT_EQ(amountField("100000000000", "0.9"), "61416345785D8A0000684000000000000000");

  // Each row breaks a valid request and names the error it must give. Rows with two broken fields
  // fix the order of the checks: the unsigned hex before the key, the amount before the fee. The
  // rows cut to 0 show that the sign counts before truncation: -0.0000001 coins are -0.1 drops,
  // which would otherwise pass as 0.
  struct Case {
    const char* name;
    std::function<void(common::SignTxReq&)> edit;
    utils::testutil::WantError want;
  } cases[] = {
      {"unsigned not hex, before the key", [](auto& r) { r.UnSignTx = "zz"; r.PriKey = "zz"; },
       kErrUnsignedHex},
      {"unsigned not the record", [](auto& r) { r.UnSignTx = utils::HexEncode(R"({"account_seq":-1})"); },
       "json: the unsigned transaction is not account_seq and server_seq"},
      {"key not hex", [](auto& r) { r.PriKey = "xyz"; }, "invalid private key"},
      {"key zero", [](auto& r) { r.PriKey = std::string(64, '0'); }, "invalid private key"},
      {"amount before fee", [](auto& r) { r.Amount = "abc"; r.Fee = "abc"; }, "amount should be a number"},
      {"fee", [](auto& r) { r.Fee = "abc"; }, "fee should be a number"},
      {"negative amount", [](auto& r) { r.Amount = "-1"; }, kErrAmountRange},
      {"beyond 10^17 drops", [](auto& r) { r.Amount = "100000000000.000001"; }, kErrAmountRange},
      {"negative cut to 0", [](auto& r) { r.Amount = "-0.0000001"; }, kErrAmountRange},
      {"2^256 - 1 drops",
       [](auto& r) { r.Amount = "115792089237316195423570985008687907853269984665640564039457584007913129.639935"; },
       kErrAmountRange},
      {"2^256 drops",
       [](auto& r) { r.Amount = "115792089237316195423570985008687907853269984665640564039457584007913129.639936"; },
       kErrAmountRange},
      {"negative fee cut to 0", [](auto& r) { r.Fee = "-0.5"; }, kErrAmountRange},
      {"fee beyond 10^17 drops", [](auto& r) { r.Fee = "100000000000000001"; }, kErrAmountRange},
      {"check character changed", [](auto& r) { r.ToAddress.back() = 't'; }, kErrInvalidAddress},
      {"empty destination", [](auto& r) { r.ToAddress.clear(); }, kErrInvalidAddress},
  };
  for (const auto& k : cases) {
    // A fresh request per row, so that one row's damage does not reach the next.
    auto r = Req();
    k.edit(r);
    auto t = c->SignTx(r);
    ASSERT_FALSE(t.has_value()) << k.name;
    EXPECT_TRUE(k.want.Matches(t.error())) << k.name << ": " << t.error() << " want " << k.want;
  }
}

TEST_F(XrpCoinTest, TxParamsJson) {
  XrpTxParams p{5, 1000};
  EXPECT_EQ(p.Json(), R"({"account_seq":5,"server_seq":1000})");
  // The largest 32-bit value is accepted, and an absent account_seq reads as 0 instead of failing.
  auto q = XrpTxParams::FromJson(R"({"server_seq":4294967295})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->AccountSeq, 0u);
  EXPECT_EQ(q->ServerSeq, 4294967295u);
  // One past the 32-bit range is refused and not wrapped to 0. A number given as text and a record
  // that is not an object are refused too.
  EXPECT_FALSE(XrpTxParams::FromJson(R"({"server_seq":4294967296})").has_value());
  EXPECT_FALSE(XrpTxParams::FromJson(R"({"server_seq":"1"})").has_value());
  EXPECT_FALSE(XrpTxParams::FromJson("[1]").has_value());
}

// The node of the test answers per method; `mode` picks the row.
TEST_F(XrpCoinTest, RpcCallsOverLoopback) {
  // Declared before the server, so they outlive it: its handler holds references to them. They are
  // atomic because the handler may run on another thread than the test body.
  std::atomic<int> mode{0}, failFirst{0}, calls{0};
  RpcServer node([&](const json& req) -> std::pair<int, std::string> {
    ++calls;
    // The first `failFirst` requests are answered with 503 whatever their method, which makes
    // retries visible through `calls`.
    if (failFirst > 0) {
      --failFirst;
      return {503, "busy"};
    }
    const std::string method = req["method"];
    const json& p = req["params"][0];
    if (method == "account_info") {
      if (mode == 1) return {200, Result({{"error", "actNotFound"}, {"error_message", "Account not found."}, {"status", "error"}})};
      if (mode == 2) return {200, Result({{"account_data", {{"Balance", "12x"}, {"Sequence", 5}}}, {"status", "success"}})};
      if (mode == 3) return {200, Result({{"account_data", {{"Balance", "0"}, {"Sequence", 5}}}, {"status", "success"}})};
      // Any other mode, 4 included, gives a good account, so that in mode 4 BuildTx gets as far as
      // the ledger query.
      return {200, Result({{"account_data", {{"Account", p["account"]}, {"Balance", "1234567"}, {"Sequence", 5}}},
                           {"status", "success"}})};
    }
    if (method == "server_info") {
      return {200, Result({{"info", {{"validated_ledger", {{"seq", mode == 4 ? 4294967295u : 900u}}}}}, {"status", "success"}})};
    }
    if (method == "submit") {
      switch (mode.load()) {
        case 0: return {200, Result({{"engine_result", "tesSUCCESS"}, {"engine_result_message", "The transaction was applied."}})};
        case 1: return {200, Result({{"engine_result", "terQUEUED"}, {"engine_result_message", "Held until escalated fee drops."}})};
        case 2:
          return {200, Result({{"engine_result", "tecUNFUNDED_PAYMENT"},
                               {"engine_result_message", "Insufficient XRP balance to send."}})};
        case 3:
          return {200, Result({{"error", "invalidTransaction"}, {"error_exception", "Invalid signature."}, {"status", "error"}})};
        // A successful reply without an engine result, which the sender must not take for an
        // accepted transaction.
        default: return {200, Result({{"status", "success"}})};
      }
    }
    // tx
    switch (mode.load()) {
      case 0: return {200, Result({{"validated", true}, {"ledger_index", 901}, {"meta", {{"TransactionResult", "tesSUCCESS"}}}})};
      case 1: return {200, Result({{"validated", false}, {"ledger_index", 901}, {"meta", {{"TransactionResult", "tesSUCCESS"}}}})};
      case 2: return {200, Result({{"validated", true}, {"ledger_index", 901}, {"meta", {{"TransactionResult", "tecNO_DST_INSUF_XRP"}}}})};
      case 3: return {200, Result({{"error", "txnNotFound"}, {"error_message", "Transaction not found."}, {"status", "error"}})};
      // A reply without even a "result" member.
      case 4: return {200, "{}"};
      default: return {200, Result({{"error", "invalidParams"}, {"error_message", "Invalid parameters."}, {"status", "error"}})};
    }
  });
  config::XrpMainNet = node.Url();
  ICoinPtr c = Coin();

  // Sequence 5, validated ledger 900.
  common::BuildTxReq b;
  b.FromAddress = std::string(kFrom);
  // The account's sequence is taken as it is, and the last ledger is the validated one plus 100:
  // 900 + 100 = 1000.
  EXPECT_EQ(c->BuildTx(b).value(), utils::HexEncode(R"({"account_seq":5,"server_seq":1000})"));
  auto bodies = node.Bodies();
  // Exactly two requests, the account first and the ledger second.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"method":"account_info","params":[{"account":"rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh"}]})");
  EXPECT_EQ(bodies[1], R"({"method":"server_info","params":[{}]})");
  mode = 4;  // 32-bit arithmetic
  // 4294967295 + 100 wraps modulo 2^32 to 99.
  EXPECT_EQ(c->BuildTx(b).value(), utils::HexEncode(R"({"account_seq":5,"server_seq":99})"));
  mode = 1;
  EXPECT_EQ(c->BuildTx(b).error(), kErrXrpAccountNotFound);

  // Balance and nonce: one retry, then the failure.
  mode = 0;
  EXPECT_EQ(c->GetBalance(kFrom).value(), "1.234567");
  EXPECT_EQ(c->GetNonce(kFrom).value(), 5u);
  // One 503 and then a good reply: the second attempt succeeds, hence two calls.
  failFirst = 1;
  calls = 0;
  EXPECT_EQ(c->GetBalance(kFrom).value(), "1.234567");
  EXPECT_EQ(calls.load(), 2);
  // Two failures use up both attempts. The count stays at 2, so there is no third try.
  failFirst = 2;
  calls = 0;
  EXPECT_FALSE(c->GetBalance(kFrom).has_value());
  EXPECT_EQ(calls.load(), 2);
  failFirst = 1;
  EXPECT_FALSE(c->GetNonce(kFrom).has_value());  // no retry
  mode = 1;
  // An account the node does not know has a balance of zero, but no nonce: a made-up sequence
  // could not be told from a real one.
  EXPECT_EQ(c->GetBalance(kFrom).value(), "0.000000");
  EXPECT_EQ(c->GetNonce(kFrom).error(), wallet::xrp::kErrNoNonce);
  mode = 2;
  // The balance text "12x" is not a number and gives an error, not zero.
  EXPECT_FALSE(c->GetBalance(kFrom).has_value());
  mode = 3;
  // Zero drops are printed with all six decimal places, as for the unknown account above.
  EXPECT_EQ(c->GetBalance(kFrom).value(), "0.000000");

  // A null `error` means the send must succeed. A queued transaction counts as sent, while a tec
  // code is an error although the node did answer. The message is the code, a colon and the node's
  // text.
  struct Send {
    const char* name;
    int mode;
    const char* error;
  } sends[] = {
      {"applied", 0, nullptr},
      {"queued", 1, nullptr},
      {"engine code", 2, "tecUNFUNDED_PAYMENT: Insufficient XRP balance to send."},
      {"refused", 3, "invalidTransaction: Invalid signature."},
      {"no engine result", 4, "submit: the reply holds no engine result"},
  };
  for (const auto& s : sends) {
    mode = s.mode;
    auto st = c->SendRawTransaction(kBlob);
    if (s.error) {
      ASSERT_FALSE(st.has_value()) << s.name;
      EXPECT_EQ(st.error().message(), s.error) << s.name;
    } else {
      EXPECT_TRUE(st.has_value()) << s.name << ": " << st.error();
    }
  }
  EXPECT_EQ(node.Bodies().back(), R"({"method":"submit","params":[{"tx_blob":")" + std::string(kBlob) + R"("}]})");
  // `mode` is still 4 from the last row, so this variant fails as well. Its failure must also
  // leave "broad err" in the log, searched for below.
  EXPECT_FALSE(c->SendRawTransactionV1(kBlob).has_value());
  bool logged = false;
  for (const auto& l : sink_.lines()) logged |= l.find("broad err") != std::string::npos;
  EXPECT_TRUE(logged);

  // `want` is the answer expected when `error` is null. True needs both a validated ledger and
  // tesSUCCESS: mode 1 lacks the first, mode 2 the second. An unknown transaction or a reply
  // without a result is a plain false, while another error from the node is passed on.
  struct Status {
    const char* name;
    int mode;
    bool want;
    const char* error;
  } rows[] = {
      {"validated success", 0, true, nullptr},
      {"not validated", 1, false, nullptr},
      {"validated failure", 2, false, nullptr},
      {"not found", 3, false, nullptr},
      {"no result", 4, false, nullptr},
      {"refused", 5, false, "invalidParams: Invalid parameters."},
  };
  for (const auto& r : rows) {
    mode = r.mode;
    auto ok = c->TransactionSuccess(kHash);
    if (r.error) {
      ASSERT_FALSE(ok.has_value()) << r.name;
      EXPECT_EQ(ok.error().message(), r.error) << r.name;
    } else {
      ASSERT_TRUE(ok.has_value()) << r.name << ": " << ok.error();
      EXPECT_EQ(*ok, r.want) << r.name;
    }
  }
  EXPECT_EQ(node.Bodies().back(), R"({"method":"tx","params":[{"transaction":")" + std::string(kHash) + R"("}]})");
  failFirst = 1;
  EXPECT_FALSE(c->TransactionSuccess(kHash).has_value());
}

}  // namespace xrp_coin_test
}  // namespace zelbwallet::wallet::coins
