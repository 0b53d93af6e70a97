/*
 * Checks the Solana coin as the registry hands it out: its constants, offline signing against
 * fixed vectors, and its RPC calls against a loopback server. The fixture swaps the global log
 * sink for a capturing one and, after each test, searches the captured lines for the private key.
 * The endpoint setting is global too, so it is cleared at the end and a test that needs a node
 * sets it itself.
 */
#include "zelbwallet/wallet/coins/sol.h"

#include <gtest/gtest.h>

#include <atomic>

#include "protort/json_read.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/evm/testing/rpc_server.h"
#include "zelbwallet/wallet/sol/sign.h"

namespace zelbwallet::wallet::coins {
namespace sol_coin_test {

using evm::testing::Reply;
using evm::testing::RpcServer;
using nlohmann::json;

// From sol_vectors.py.
constexpr std::string_view kKey = "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdZd8hbDHTd21as7EAsg7ypityqfsw2pMQKJcVDVcAEsd";
constexpr std::string_view kTo = "4ahfaxgYLok1PoFu7qHhRPuRwR9fhNPTcdKn69Nkbf6U";
constexpr std::string_view kBlockhash = "Bp3BbhbyBNoTt3LgewDgCf2ckx5pHoUyPxdEMC6KHgyL";
constexpr std::string_view kTx =
    "AWCHyUElspWhqC63HOd34e3fzprsb/CqhgryF0QMWf9MXQJgOe2/MbRQSkAbMKPsEoUaoqRT9ANeH//gh8xYoAUBAAEDebVWLo/mVPlAeLES6KmLp5Af"
    "hTrmlb7X4OORC60ElmQ1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAoKGio6SlpqeoqaqrrK2u"
    "r7CxsrO0tba3uLm6u7y9vr8BAgIAAQwCAAAAAGXNHQAAAAA=";
constexpr std::string_view kId = "2vwMq2mut9HHFJ37GyixfQDam2Vc8Bzb3UbdYJsbDe9tfgg5tipGetN1wqwntTkMaa7wJwy6BeMWbN9vVHx92QWp";

class SolCoinTest : public ::testing::Test {
 protected:
  // SetSink returns the sink it replaces; its address is kept so that TearDown can put it back.
  void SetUp() override { old_ = &utils::LogZero().SetSink(sink_); }
  void TearDown() override {
    // Restored first, since sink_ dies with the fixture and the logger must not go on pointing at
    // it.
    utils::LogZero().SetSink(*old_);
    for (const auto& l : sink_.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    // RegisteredAndConstants expects the endpoint to be unset, so no test may leave its server's
    // URL behind, whatever order they run in.
    config::SolanaMainnet.clear();
  }
  // The padded lower-case name makes the registry lookup cope with blanks and case before a test
  // gets its coin.
  static ICoinPtr Coin() { return GetCoinWithType("Solana", " sol ").value(); }
  // A request that signs successfully; the refusal rows start from a fresh copy, so a failure
  // comes from the fields a row edits.
  static common::SignTxReq Req() {
    common::SignTxReq r;
    r.UnSignTx = std::string(kBlockhash);
    r.ToAddress = std::string(kTo);
    r.PriKey = std::string(kKey);
    r.Amount = "0.5";
    r.Fee = "5000";
    return r;
  }

  utils::CaptureSink sink_;
  utils::LogSink* old_ = nullptr;
};

TEST_F(SolCoinTest, RegisteredAndConstants) {
  ICoinPtr c = Coin();
  // A registry entry that led to another coin class would fail here rather than in some later
  // value.
  ASSERT_NE(dynamic_cast<sol*>(c.get()), nullptr);
  EXPECT_EQ(c->GetBalance("anything").value(), "0");
  EXPECT_EQ(c->EstimateGasLimit({}).value(), -1);
  EXPECT_EQ(c->EstimateFee({}).value().Json(), R"({"estimateTotalFee":"","maxTotalFee":""})");
  // The sol class does not declare GetNonce or SwitchChain, so these two lines test what it
  // inherits.
  EXPECT_EQ(c->GetNonce("x").value(), 0u);
  EXPECT_TRUE(c->Clone()->SwitchChain("whatever").has_value());
  auto f = c->GetFee("", "", "");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CoinType + "/" + f->Chain + "/" + f->FeeUnit, "SOL/Solana/lamports");
  EXPECT_EQ(f->BaseFee + "/" + f->UnitPrice + "/" + f->EstimateTotalFee, "5000/5000000/5005000");
  // Joined, the four fields are empty only if none of them was filled.
  EXPECT_EQ(f->Base + f->Slow + f->Fast + f->MaxFee, "");
  // Every call needs the endpoint.
  EXPECT_EQ(c->BuildTx({}).error().message(), "SolanaMainnet is not set");
  // "x" is no transaction, yet the missing endpoint is what gets reported: the client is made
  // before the argument is used.
  EXPECT_EQ(c->SendRawTransaction("x").error().message(), "SolanaMainnet is not set");
  EXPECT_EQ(c->TransactionSuccess("x").error().message(), "SolanaMainnet is not set");
}

TEST_F(SolCoinTest, SignAmountsAndRefusals) {
  ICoinPtr c = Coin();
  auto s = c->SignTx(Req());
  ASSERT_TRUE(s.has_value()) << s.error();
  // Whole outputs can be compared because Ed25519 signatures are deterministic: the same key and
  // message give the same bytes.
  EXPECT_EQ(s->tx, kTx);  // 500000000 lamports, independent bytes
  EXPECT_EQ(s->id, kId);

  auto lamportsOf = [&](std::string amount) {
    auto r = Req();
    r.Amount = std::move(amount);
    auto t = c->SignTx(r);
    EXPECT_TRUE(t.has_value()) << t.error();
    std::string raw = protort::FromBase64(t->tx).value();
    uint64_t v = 0;
    // The amount is the last eight bytes of the transaction, lowest byte first, so the loop runs
    // from byte 7 down. 500000000 is 0x1DCD6500 and is stored as 00 65 CD 1D 00 00 00 00.
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(raw[raw.size() - 8 + i]);
    return v;
  };
  EXPECT_EQ(lamportsOf("0.5"), 500000000u);
  // A tenth of a lamport is cut to 0 and still signed; only a negative amount of that size is
  // refused, as a row below shows.
  EXPECT_EQ(lamportsOf("0.0000000001"), 0u);
  EXPECT_EQ(lamportsOf("1.9999999999"), 1999999999u);
  // Exactly 2^64 - 1 lamports, the largest amount that fits; the "beyond u64" row is one lamport
  // more.
  EXPECT_EQ(lamportsOf("18446744073.709551615"), UINT64_MAX);

  // The wanted text is that of the first check to fail, so the rows also fix the order of checks:
  // with both numbers bad, the amount is named. The "cut to 0" rows need the sign judged before
  // the fraction is dropped, and the 2^256 row would pass as 0 if the value wrapped at 256 bits.
  struct Case {
    const char* name;
    std::function<void(common::SignTxReq&)> edit;
    std::string want;
  } cases[] = {
      {"amount before fee", [](auto& r) { r.Amount = "abc"; r.Fee = "abc"; }, "amount should be a number"},
      {"fee", [](auto& r) { r.Fee = "abc"; }, "fee should be a number"},
      {"empty fee", [](auto& r) { r.Fee = ""; }, "fee should be a number"},
      {"negative", [](auto& r) { r.Amount = "-1"; }, kErrAmountRange.message()},
      {"beyond u64", [](auto& r) { r.Amount = "18446744073.709551616"; }, kErrAmountRange.message()},
      {"negative cut to 0", [](auto& r) { r.Amount = "-0.0000000001"; }, kErrAmountRange.message()},
      {"2^256 - 1 lamports",
       [](auto& r) { r.Amount = "115792089237316195423570985008687907853269984665640564039457584007913.129639935"; },
       kErrAmountRange.message()},
      {"2^256 lamports",
       [](auto& r) { r.Amount = "115792089237316195423570985008687907853269984665640564039457584007913.129639936"; },
       kErrAmountRange.message()},
      {"negative fee", [](auto& r) { r.Fee = "-1"; }, kErrAmountRange.message()},
      {"negative fee cut to 0", [](auto& r) { r.Fee = "-0.5"; }, kErrAmountRange.message()},
      {"fee beyond u64", [](auto& r) { r.Fee = "18446744073709551616"; }, kErrAmountRange.message()},
      {"key", [](auto& r) { r.PriKey = "abc"; }, wallet::sol::kErrBadKey.message()},
      {"blockhash", [](auto& r) { r.UnSignTx = "0"; }, wallet::sol::kErrBadBlockhash.message()},
      {"recipient", [](auto& r) { r.ToAddress = "0"; }, wallet::sol::kErrBadRecipient.message()},
  };
  for (const auto& k : cases) {
    auto r = Req();
    k.edit(r);
    auto t = c->SignTx(r);
    // ASSERT, not EXPECT, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(t.has_value()) << k.name;
    EXPECT_EQ(t.error().message(), k.want) << k.name;
  }
  // SolSign's failures are logged at error level.
  bool logged = false;
  // The recipient row above is the one that puts this text in the log.
  for (const auto& l : sink_.lines()) logged |= l.find("invalid recipient address") != std::string::npos;
  EXPECT_TRUE(logged);
}

// One row per reply of the node: what the call sends and what it makes of it.
TEST_F(SolCoinTest, RpcCallsOverLoopback) {
  // Selects the node's answer for the next call; atomic because the handler may run on another
  // thread than the test.
  std::atomic<int> mode{0};
  RpcServer node([&](const json& req) -> std::pair<int, std::string> {
    const std::string method = req["method"];
    // Tested before the method, so in mode 9 every call meets an HTTP 500.
    if (mode == 9) return {500, "down"};
    if (method == "getLatestBlockhash") {
      return {200, Reply(req, {{"context", {{"slot", 7}}}, {"value", {{"blockhash", kBlockhash}, {"lastValidBlockHeight", 9}}}})};
    }
    if (method == "sendTransaction") {
      if (mode == 1) {
        return {200, json{{"jsonrpc", "2.0"}, {"id", req["id"]},
                          {"error", {{"code", -32002}, {"message", "Transaction simulation failed: Blockhash not found"}}}}
                         .dump()};
      }
      return {200, Reply(req, kId)};
    }
    // getTransaction
    switch (mode.load()) {
      case 0: return {200, Reply(req, {{"slot", 5}, {"meta", {{"err", nullptr}, {"fee", 5000}}}})};
      case 2: return {200, Reply(req, nullptr)};
      case 3: return {200, Reply(req, json::parse(R"({"slot":5,"meta":{"err":{"InstructionError":[0,{"Custom":1}]}}})"))};
      case 4: return {200, Reply(req, {{"slot", 0}, {"meta", {{"err", nullptr}}}})};
      case 5: return {200, Reply(req, {{"slot", 5}})};
      // Takes the modes not listed above; the "error member" row gets here with 6.
      default:
        return {200, json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"error", {{"code", -32602}, {"message", "Invalid param"}}}}
                         .dump()};
    }
  });
  // Must be set before the first call, as the coin reads the setting each time it makes a client.
  config::SolanaMainnet = node.Url();
  ICoinPtr c = Coin();

  EXPECT_EQ(c->BuildTx({}).value(), kBlockhash);
  EXPECT_TRUE(c->SendRawTransaction(kTx).has_value());
  EXPECT_TRUE(c->SendRawTransactionV1(kTx).has_value());
  // The bodies are in order of arrival: BuildTx, SendRawTransaction, then the V1 form. The size
  // check guards the indexing below.
  auto bodies = node.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(json::parse(bodies[0])["method"], "getLatestBlockhash");
  EXPECT_EQ(json::parse(bodies[0])["params"], json::array());
  EXPECT_EQ(json::parse(bodies[1])["method"], "sendTransaction");
  EXPECT_EQ(json::parse(bodies[1])["params"], json::parse(R"([")" + std::string(kTx) + R"(",{"encoding":"base64"}])"));
  EXPECT_EQ(json::parse(bodies[1])["jsonrpc"], "2.0");

  mode = 1;  // an error member is a refusal
  EXPECT_EQ(c->SendRawTransaction(kTx).error().message(), "Transaction simulation failed: Blockhash not found");

  // A null error means the call must succeed and return want; otherwise want is ignored and the
  // error must contain the text.
  struct Case {
    const char* name;
    int mode;
    bool want;
    const char* error;
  } rows[] = {
      {"executed", 0, true, nullptr},
      {"not seen yet", 2, false, nullptr},
      {"failed in its slot", 3, false, nullptr},
      {"slot 0", 4, false, nullptr},
      {"no meta", 5, false, nullptr},
      {"error member", 6, false, "Invalid param"},
      {"node down", 9, false, "down"},
  };
  for (const auto& r : rows) {
    mode = r.mode;
    auto ok = c->TransactionSuccess(kId);
    if (r.error) {
      ASSERT_FALSE(ok.has_value()) << r.name;
      // Only part of the message is compared, leaving the client free to add its own words around
      // it.
      EXPECT_NE(ok.error().message().find(r.error), std::string::npos) << r.name << ": " << ok.error();
    } else {
      ASSERT_TRUE(ok.has_value()) << r.name << ": " << ok.error();
      EXPECT_EQ(*ok, r.want) << r.name;
    }
  }
  // Fetched again because the earlier copy ends with the first three requests.
  bodies = node.Bodies();
  EXPECT_EQ(json::parse(bodies.back())["method"], "getTransaction");
  EXPECT_EQ(json::parse(bodies.back())["params"], json::array({kId}));
  mode = 9;
  EXPECT_FALSE(c->BuildTx({}).has_value());
  EXPECT_FALSE(c->SendRawTransaction(kTx).has_value());
}

}  // namespace sol_coin_test
}  // namespace zelbwallet::wallet::coins
