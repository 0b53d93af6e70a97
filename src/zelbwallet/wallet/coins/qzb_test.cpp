/*
 * Checks the coin against a loopback server and its signing against fixed vectors. QzbTest points
 * the global settings at a server with a canned reply, calls one operation and compares both the
 * decoded result and the request that was sent; its teardown also searches the captured log for
 * the credentials. QzbSignTest needs no server: it derives a key and a recipient from a fixed
 * phrase, then tests the plan, the signed bytes, the order of failures and the recipient's check
 * bytes. Both fixtures change global configuration, so each puts it back or clears it after a
 * test.
 */
#include "zelbwallet/wallet/coins/qzb.h"

#include <gtest/gtest.h>

#include "keystore/v2/coin_address/address_coin.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "utils/testing/loopback_http.h"
#include "utils/testing/want_error.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/common/coin_addres.h"

namespace zelbwallet::wallet::coins {
namespace {

using utils::testutil::LoopbackServer;

// A complete HTTP response. Content-Length is computed from the body, so a case can change its
// JSON freely without breaking the framing.
std::string Http(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// BuildTx reads no other field of the request, so the rest can stay at its defaults.
common::BuildTxReq From(std::string address) {
  common::BuildTxReq r;
  r.FromAddress = std::move(address);
  return r;
}

// The body starts after the blank line that ends the headers; 4 is the length of that separator.
std::string Body(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Points the coin's settings at a loopback server for one test.
class QzbTest : public ::testing::Test {
 protected:
  // The sink is swapped before the test body runs, so that everything logged during the calls
  // lands in sink_. The two credentials are distinctive texts that would not turn up in a log line
  // by chance.
  void SetUp() override {
    config::L1RpcUser = "alice";
    config::L1RpcPassword = "s3cret-pw";
    old_ = &utils::LogZero().SetSink(sink_);
  }
  // The earlier sink goes back first, because sink_ dies with the fixture and the logger must not
  // keep pointing at it.
  void TearDown() override {
    utils::LogZero().SetSink(*old_);
    for (const auto& l : sink_.lines()) {
      EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
      EXPECT_EQ(l.find("alice"), std::string::npos) << l;
    }
    // These settings are globals shared by the whole test program, so a value left here would
    // reach the next test.
    config::L1RpcUrl.clear();
    config::L1RpcUser.clear();
    config::L1RpcPassword.clear();
    config::L1RpcAllowHttp = false;
  }
  // The default is the production limit of 30 seconds; tests that wait for a timeout pass a short
  // one.
  qzb Coin(std::chrono::milliseconds timeout = qzb::kRpcTimeout) {
    return qzb(std::make_shared<common::coinAddres>("QZBChain", "QZB"), timeout);
  }

  utils::CaptureSink sink_;
  // Borrowed from the logger, not owned; valid from SetUp to TearDown.
  utils::LogSink* old_ = nullptr;
};

// Runs each RPC operation with a canned reply and checks the exact JSON it sends and the value it
// decodes. Results of different types are turned into text, so one table can hold them all.
TEST_F(QzbTest, EachMethodsBodyAndHeaders) {
  struct Case {
    const char* reply;
    std::function<std::string(qzb&)> call;
    // Null when the case is only about decoding and its request body was already covered by
    // another row.
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"result":{"Balance":150000000,"BalanceFrozen":3}})", [](qzb& c) { return *c.GetBalance("QZBx"); },
       R"({"Method":"getaccount","Params":{"address":"QZBx"}})", "1.5"},
      {R"({"result":{"Balance":100000000}})", [](qzb& c) { return *c.GetBalance("a"); }, nullptr, "1"},
      {R"({"result":{"Balance":12345}})", [](qzb& c) { return *c.GetBalance("a"); }, nullptr, "0.00012345"},
      {R"({"result":{"Balance":1}})", [](qzb& c) { return *c.GetBalance("a"); }, nullptr, "0.00000001"},
      {R"({"result":{"Balance":0}})", [](qzb& c) { return *c.GetBalance("a"); }, nullptr, "0"},
      {R"({"code":1,"result":{"nonce":7}})", [](qzb& c) { return std::to_string(*c.GetNonce("QZBy")); },
       R"({"Method":"getnonce","Params":{"address":"QZBy"}})", "7"},
      {R"({"code":5,"result":{"CurrentBlock":1200}})", [](qzb& c) { return std::to_string(*c.GetInfo()); },
       R"({"Method":"getinfo","Params":{}})", "1200"},
      {R"({"jsonrpc":"2.0","code":0,"result":{"upchaincode":2}})",
       [](qzb& c) { return std::string(*c.TransactionSuccess("ab01") ? "true" : "false"); },
       R"({"Method":"findtx","Params":{"txid":"ab01"}})", "true"},
      {R"({"result":{"upchaincode":1}})",
       [](qzb& c) { return std::string(*c.TransactionSuccess("x") ? "true" : "false"); }, nullptr, "false"},
      {R"({"code":2000,"message":"ok"})",
       [](qzb& c) { return std::string(c.SendRawTransaction("AAEC").has_value() ? "ok" : "err"); },
       R"({"Method":"pushtx","Params":{"tx":"AAEC"}})", "ok"},
      {R"({"code":2000})",
       [](qzb& c) { return std::string(c.SendRawTransactionV1("AAEC").has_value() ? "ok" : "err"); },
       R"({"Method":"pushtx","Params":{"tx":"AAEC"}})", "ok"},
      {R"({"code":3001,"message":"nonce too low"})",
       [](qzb& c) { return c.SendRawTransaction("t").error().message(); }, nullptr, "nonce too low"},
      {R"({"code":3001})", [](qzb& c) { return c.SendRawTransaction("t").error().message(); }, nullptr, ""},
      // Missing members decode to zero values.
      {"{}", [](qzb& c) { return *c.GetBalance("a"); }, nullptr, "0"},
      {"{}", [](qzb& c) { return std::to_string(*c.GetNonce("a")); }, nullptr, "0"},
      {"{}", [](qzb& c) { return std::to_string(*c.GetInfo()); }, nullptr, "0"},
      {"{}", [](qzb& c) { return std::string(*c.TransactionSuccess("x") ? "true" : "false"); }, nullptr, "false"},
      {R"({"result":null})", [](qzb& c) { return std::to_string(*c.GetNonce("a")); }, nullptr, "0"},
      {"{}", [](qzb& c) { return std::string(c.SendRawTransaction("t").has_value() ? "ok" : "err"); }, nullptr,
       "err"},
      {R"({"result":{"nonce":7},"extra":[1,2]})",
       [](qzb& c) { return *c.BuildTx(From("QZBz")); }, nullptr, R"({"nonce":7,"height":0})"},
  };
  // Each case gets its own server, so the request read back can only come from that case. The
  // "/rpc" suffix shows that the path of the setting is kept in the request line.
  for (const auto& c : cases) {
    LoopbackServer server(Http("200 OK", c.reply));
    config::L1RpcUrl = server.Url() + "/rpc";
    qzb coin = Coin();
    EXPECT_EQ(c.call(coin), c.want) << c.reply;
    const std::string req = server.Request();
    if (c.body) EXPECT_EQ(Body(req), c.body);
    EXPECT_TRUE(req.starts_with("POST /rpc HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nUser: alice\r\n"), std::string::npos) << req;
    // The credentials travel as headers of their own, so they are expected here in the request but
    // never in the log that TearDown searches.
    EXPECT_NE(req.find("\r\nPassword: s3cret-pw\r\n"), std::string::npos) << req;
  }
}

TEST_F(QzbTest, BuildTxAsksNonceThenHeight) {
  // One reply serves both calls: nonce 7 and height 7 would hide a swap, so
  // the server answers with both members set apart.
  LoopbackServer server(Http("200 OK", R"({"result":{"nonce":7,"CurrentBlock":1200}})"));
  config::L1RpcUrl = server.Url();
  auto tx = Coin().BuildTx(From("QZBfrom"));
  ASSERT_TRUE(tx.has_value()) << tx.error();
  // The nonce is passed on as 7, not 8; the step to the next nonce belongs to signing.
  EXPECT_EQ(*tx, R"({"nonce":7,"height":1200})");
  // One request for each value and no retry or extra call.
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(server.Count(R"({"Method":"getnonce","Params":{"address":"QZBfrom"}})"), 1);
  EXPECT_EQ(server.Count(R"({"Method":"getinfo","Params":{}})"), 1);
}

TEST_F(QzbTest, BodiesThatDoNotDecodeAndStatusIgnored) {
  {
    // An HTML page, as a proxy might answer, is not JSON, so each operation has to fail in Decode
    // instead of giving a zero value. BuildTx already fails at its first request.
    LoopbackServer server(Http("200 OK", "<html>busy</html>"));
    config::L1RpcUrl = server.Url();
    EXPECT_FALSE(Coin().GetBalance("a").has_value());
    EXPECT_FALSE(Coin().GetNonce("a").has_value());
    EXPECT_FALSE(Coin().TransactionSuccess("a").has_value());
    EXPECT_FALSE(Coin().SendRawTransaction("a").has_value());
    EXPECT_FALSE(Coin().BuildTx({}).has_value());
  }
  {
    // A number in quotes is a type error and is not converted; otherwise a changed reply format
    // could pass unnoticed.
    LoopbackServer server(Http("200 OK", R"({"result":{"Balance":"12"}})"));
    config::L1RpcUrl = server.Url();
    EXPECT_FALSE(Coin().GetBalance("a").has_value());
  }
  {
    // A negative nonce must not wrap into a large unsigned one.
    LoopbackServer server(Http("200 OK", R"({"result":{"nonce":-1}})"));
    config::L1RpcUrl = server.Url();
    EXPECT_FALSE(Coin().GetNonce("a").has_value());
  }
  {
    // The status is 500 but the body decodes, so the call succeeds with 9.
    LoopbackServer server(Http("500 Internal Server Error", R"({"result":{"nonce":9}})"));
    config::L1RpcUrl = server.Url();
    EXPECT_EQ(Coin().GetNonce("a").value(), 9u);
  }
}

TEST_F(QzbTest, SilentServerEndsWithinTheLimit) {
  // With nothing to send back, only the coin's own timeout can end the call.
  LoopbackServer server("");
  config::L1RpcUrl = server.Url();
  auto start = std::chrono::steady_clock::now();
  auto r = Coin(std::chrono::milliseconds(300)).GetInfo();
  EXPECT_FALSE(r.has_value());
  // Five seconds leaves room for a slow machine above the 300 ms limit, yet stays well under the
  // 30 second default, so a timeout that was not passed on would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The clone keeps the limit.
  ICoinPtr clone = Coin(std::chrono::milliseconds(300)).Clone();
  EXPECT_FALSE(clone->GetNonce("a").has_value());
}

// Walks through the URL rules of CheckUrl. The refused cases need no server, since the check comes
// before the request.
TEST_F(QzbTest, EndpointSettings) {
  config::L1RpcUrl.clear();
  auto r = Coin().GetNonce("a");
  ASSERT_FALSE(r.has_value());
  // The message names the setting, so that an operator can tell what to configure.
  EXPECT_EQ(r.error().message(), "L1RpcUrl is not set");
  EXPECT_EQ(Coin().GetBalance("a").error().message(), "L1RpcUrl is not set");
  // The credentials would travel in the clear.
  config::L1RpcUrl = "http://192.0.2.1:1/";
  EXPECT_EQ(Coin().GetNonce("a").error(), kErrL1RpcPlainHttp);
  config::L1RpcUrl = "http://user@[2001:db8::1]:80";
  // The user part, the brackets and the port must all be cut away before the host is compared.
  EXPECT_EQ(Coin().GetNonce("a").error(), kErrL1RpcPlainHttp);
  config::L1RpcUrl = "ftp://127.0.0.1/";
  // The scheme is judged before the host, so a loopback address does not help here.
  EXPECT_EQ(Coin().GetNonce("a").error(), kErrL1RpcScheme);
  // Allowed over plain http to loopback, or when the setting says so.
  LoopbackServer server(Http("200 OK", R"({"result":{"nonce":3}})"));
  // Only the port is taken from the server's URL; the host is written as a name to reach the
  // "localhost" branch.
  config::L1RpcUrl = "http://localhost:" + server.Url().substr(server.Url().rfind(':') + 1);
  EXPECT_EQ(Coin().GetNonce("a").value(), 3u);
  config::L1RpcAllowHttp = true;
  config::L1RpcUrl = server.Url();
  EXPECT_EQ(Coin().GetNonce("a").value(), 3u);
}

// Pins the constants, since callers show them as they are. The arguments are empty because GetFee
// does not read them.
TEST_F(QzbTest, ConstantFees) {
  qzb c = Coin();
  auto f = c.GetFee("", "", "");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CoinType, config::Vorlk);
  EXPECT_EQ(f->Chain, "QZBChain");
  EXPECT_EQ(f->FeeUnit, config::Vorlk);
  EXPECT_EQ(f->Slow, "500");
  EXPECT_EQ(f->SlowView, "500");
  EXPECT_EQ(f->Base, "550");
  EXPECT_EQ(f->Fast, "600");
  EXPECT_EQ(f->FastView, "600");
  EXPECT_EQ(f->SlowTimeView, 2);
  EXPECT_EQ(f->BaseTimeView, 1);
  EXPECT_EQ(f->FastTimeView, 1);
  EXPECT_EQ(f->GasLimit, 20000);
  // GetFee leaves this field alone, so it keeps its empty default.
  EXPECT_EQ(f->MaxFee, "");
  EXPECT_EQ(c.EstimateGasLimit({}).value(), 21000);
  EXPECT_EQ(c.EstimateFee({})->Json(), R"({"estimateTotalFee":"","maxTotalFee":""})");
  // The keys go in as b, a and come out as a, b, and the quote inside a value is escaped.
  EXPECT_EQ(L1RpcBody("m", {{"b", "2"}, {"a", "1\"x"}}), R"({"Method":"m","Params":{"a":"1\"x","b":"2"}})");
}

}  // namespace
}  // namespace zelbwallet::wallet::coins

namespace zelbwallet::wallet::coins {
namespace {

namespace ca = keystore::v2::coin_address;

// A widely published BIP-39 test phrase; being fixed, it gives the same key and addresses on each
// run.
constexpr std::string_view kQzbMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Prepares a sender key and a recipient address for the signing tests.
class QzbSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PrepareQzbPay looks up the key decoder and the address builder by this global name, so it
    // must be "QZB" during the test. It is saved because FailureOrder also changes it.
    saved_ = config::Vorlk;
    config::Vorlk = "QZB";
    common::coinAddres a("QZBChain", "QZB");
    auto from = a.GetCoinWithMnemonic(kQzbMnemonic, "QZB", 0);
    ASSERT_TRUE(from.has_value()) << from.error();
    prk_ = from->PriKey;
    fromAddr_ = from->Address;
    // The recipient is another address of the same phrase, so its check bytes are valid and differ
    // from the sender's.
    to_ = a.GetChildCoin(1, false)->Address;
  }
  void TearDown() override { config::Vorlk = saved_; }

  // A request that succeeds as it stands; tests change single fields of it. Amount and Fee carry
  // more digits than the chain can hold, so that the cut toward zero is visible in the plan.
  common::SignTxReq Req() const {
    common::SignTxReq r;
    r.UnSignTx = R"({"nonce":7,"height":1200})";
    r.ToAddress = to_;
    r.PriKey = prk_;
    r.Amount = "0.000000019";
    r.FrozenTime = 9;
    r.Fee = "550.9";
    return r;
  }

  std::string saved_, prk_, fromAddr_, to_;
};

TEST_F(QzbSignTest, PlanValues) {
  auto p = PrepareQzbPay(Req());
  ASSERT_TRUE(p.has_value()) << p.error();
  // 7 from the text plus 1, and below it 1200 plus 300.
  EXPECT_EQ(p->nonce, 8u);
  EXPECT_EQ(p->lockHeight, 1500u);
  // 0.000000019 coins are 1.9 units; rounding would give 2. The fee of 550.9 is likewise cut to
  // 550, not raised to 551.
  EXPECT_EQ(p->value, 1u);
  EXPECT_EQ(p->gas, 550u);
  EXPECT_EQ(p->frozenHeight, 9u);
  EXPECT_EQ(p->puk.size(), 32u);
  EXPECT_EQ(p->prk.size(), 64u);
  // The 64-byte form of an Ed25519 private key is the 32-byte seed followed by the public key.
  EXPECT_EQ(p->prk.substr(32), p->puk);
  EXPECT_EQ(p->from, fromAddr_);
  EXPECT_EQ(p->to, ca::AddressFromB58String(to_).Bytes());
  auto r = Req();
  r.Amount = "2";
  // 2 times 10^8 units.
  EXPECT_EQ(PrepareQzbPay(r)->value, 200000000u);
  // The uint64 fields at their largest.
  r.Amount = "184467440737.09551615";
  r.Fee = "18446744073709551615";
  // 184467440737.09551615 times 10^8 is exactly 2^64 - 1, the last value that fits; FailureOrder
  // tests the next one.
  EXPECT_EQ(PrepareQzbPay(r)->value, UINT64_MAX);
  EXPECT_EQ(PrepareQzbPay(r)->gas, UINT64_MAX);
}

// Rows from qzb_vectors.py: the whole record and the id, recomputed there
// from the chain's byte layout (SHA3-256, Ed25519, the record by hand).
TEST_F(QzbSignTest, SignedPayTransactions) {
  // The private key in hex, 64 bytes with the public key as the second half, so signing does not
  // depend on the phrase of the fixture.
  constexpr std::string_view kKey =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1"
      "ddc8664125531b8";
  constexpr std::string_view kTo = "QZB7sn5TD5EFMZWEpnPN5PVrKRip1C2ufaRp4";
  // One signed transaction: the inputs as a caller would give them and the exact texts expected
  // back.
  struct Row {
    const char* name;
    const char* unsignedTx;
    const char* amount;
    const char* fee;
    int64_t frozen;
    const char* tx;
    const char* id;
  } rows[] = {
      {"nonce 7 height 1200", R"({"nonce":7,"height":1200})", "0.000000019", "550.9", 9,
       "CsMBCigEAAAAAAAAAOslMHqfPZyOfjKyLk1Ty6e+fSSV0zCqyeMBHbXx3yMUEAQYASJnCiADoQe/884Qvh1w3RjnS8CZZ+TWMJulDV8d3IZkElUx"
       "uBJA2x3tHb0N53NfjGulfbJp/J5KeazAbicvzBkeqGgPtsdtKyLM12Z0agZXc2wtrpn+tsDQuo+juWPm0baTaC8XDRoBCCgBMiIIARIcUVpCS2su"
       "VETCY5zA+3vOpa+6Pzzc4jnQKDPTAxgJOKYEQNwL",
       "0400000000000000eb25307a9f3d9c8e7e32b22e4d53cba7be7d2495d330aac9e3011db5f1df2314"},
      {"two nonce bytes, no gas", R"({"nonce":255,"height":0})", "2", "0", 0,
       "CsIBCigEAAAAAAAAAAMXvaOPEDLWTzEOv1pBcOkbhEIIm8woTG1ikZdaqdx1EAQYASJoCiADoQe/884Qvh1w3RjnS8CZZ+TWMJulDV8d3IZkElUx"
       "uBJA7+My4SxlfzDfiYhXQLbGhTZRG+FUEHq0Z4srHL+Zap9I5riP7thBlQVuwH68MpYkmm7GDqcHDNt8yJES7CwTCxoCAQAoATIjCICEr18SHFFa"
       "QktrLlREwmOcwPt7zqWvuj883OI50Cgz0wNArAI=",
       "04000000000000000317bda38f1032d64f310ebf5a4170e91b8442089bcc284c6d6291975aa9dc75"},
      {"largest nonce", R"({"nonce":18446744073709551614,"height":5})", "123.45678901", "1e3", 1700000000,
       "CtIBCigEAAAAAAAAABcYPRwegLJFBKJJy52JIuzS+VyzHEQCW08INdTp+g6HEAQYASJuCiADoQe/884Qvh1w3RjnS8CZZ+TWMJulDV8d3IZkElUx"
       "uBJAQ76Qjq16abe7fMWgrVBD6b442QipeKi1h6X9QOAcfEI5caiBXTCpjoTAY+EtoGr4+wzwF01+tj7MC8R9U1nyDhoI//////////8oATIqCLW4"
       "8P4tEhxRWkJLay5URMJjnMD7e86lr7o/PNziOdAoM9MDGIDiz6oGOOgHQLEC",
       "040000000000000017183d1c1e80b24504a249cb9d8922ecd2f95cb31c44025b4f0835d4e9fa0e87"},
  };
  // One coin signs all rows, which also shows that nothing is carried from one signature to the
  // next.
  qzb coin(std::make_shared<common::coinAddres>("QZBChain", "QZB"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    common::SignTxReq q;
    q.UnSignTx = r.unsignedTx;
    q.ToAddress = kTo;
    q.PriKey = kKey;
    q.Amount = r.amount;
    q.Fee = r.fee;
    q.FrozenTime = r.frozen;
    // SignTx does not use these two fields, so senseless values must leave the result unchanged.
    q.MaxFee = "not read";
    q.GasLimit = -1;
    auto s = coin.SignTx(q);
    ASSERT_TRUE(s.has_value()) << s.error();
    // The whole record is compared, so a change in field order, encoding or signed content fails
    // here even if the transaction would still look plausible.
    EXPECT_EQ(s->tx, r.tx);
    EXPECT_EQ(s->id, r.id);
    q.PriKey = "0x" + std::string(kKey);  // the same key
    // The id covers the signatures and Ed25519 signs deterministically, so an equal id means that
    // the prefixed text gave the same key.
    EXPECT_EQ(coin.SignTx(q)->id, r.id);
  }
  // A failed step returns its error and no texts.
  auto bad = Req();
  // PrepareQzbPay fails on the fee, and SignTx has to pass that error on as it is.
  bad.Fee = "x";
  EXPECT_EQ(coin.SignTx(bad).error().message(), "can't convert to decimal");
  bad = Req();
  // Flipping one bit in the middle of the address stands for a mistyped character.
  bad.ToAddress[bad.ToAddress.size() / 2] ^= 1;
  EXPECT_FALSE(coin.SignTx(bad).has_value());
}

// Shows which check comes first by breaking two fields at once: the error has to belong to the
// earlier one. The remaining rows break one field and probe the edges of the ranges.
TEST_F(QzbSignTest, FailureOrder) {
  struct Case {
    const char* name;
    std::function<void(common::SignTxReq&)> edit;
    utils::testutil::WantError want;  // none: any error
  } cases[] = {
      {"json before key", [](auto& r) { r.UnSignTx = "nope"; r.PriKey = "zz"; },
       kErrUnsignedNotJson},
      {"key text", [](auto& r) { r.PriKey = "zz"; r.Amount = "x"; }, ""},
      {"short key", [](auto& r) { r.PriKey = "0x0102"; r.Amount = "x"; }, ""},
      {"amount before fee", [](auto& r) { r.Amount = "1,5"; r.Fee = "x"; }, "can't convert to decimal"},
      {"fee", [](auto& r) { r.Fee = "fee"; }, "can't convert to decimal"},
      {"negative amount", [](auto& r) { r.Amount = "-1"; }, kErrAmountRange},
      {"huge amount", [](auto& r) { r.Amount = "1e20"; }, kErrAmountRange},
      // Negative though the cut makes it 0; the uint64 field's edge.
      {"negative amount cut to 0", [](auto& r) { r.Amount = "-0.000000001"; }, kErrAmountRange},
      {"negative fee cut to 0", [](auto& r) { r.Fee = "-0.5"; }, kErrAmountRange},
      {"2^64 units", [](auto& r) { r.Amount = "184467440737.09551616"; }, kErrAmountRange},
      {"2^256 - 1 units",
       [](auto& r) { r.Amount = "1157920892373161954235709850086879078532699846656405640394575840079131.29639935"; },
       kErrAmountRange},
      {"2^256 units",
       [](auto& r) { r.Amount = "1157920892373161954235709850086879078532699846656405640394575840079131.29639936"; },
       kErrAmountRange},
      {"2^64 fee", [](auto& r) { r.Fee = "18446744073709551616"; }, kErrAmountRange},
      {"empty recipient", [](auto& r) { r.ToAddress = ""; }, "invalid address"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so edits do not add up.
    auto r = Req();
    c.edit(r);
    auto p = PrepareQzbPay(r);
    ASSERT_FALSE(p.has_value()) << c.name;
    // The exact error is compared where it is known; the two key cases only require that it is not
    // the one of the amount, which is also broken there.
    if (!c.want.none()) {
      EXPECT_TRUE(c.want.Matches(p.error())) << c.name << ": " << p.error() << " want " << c.want;
    } else {
      // A key failure comes before the amount is read.
      EXPECT_NE(p.error().message(), "can't convert to decimal") << c.name;
    }
  }
  // No key decoder is registered under this name, so the failure comes from the key step and not
  // from the later lookup of the address builder.
  config::Vorlk = "ABC";
  EXPECT_EQ(PrepareQzbPay(Req()).error().message(), "PrkStringToBytes 未找到实现");
}

// Takes one address in each layout, damages a check byte, and expects both CheckAddressCoin and
// PrepareQzbPay to refuse it.
TEST_F(QzbSignTest, RecipientCheckBytes) {
  // Any 32 bytes will do, since an address is only built from them and nothing is signed.
  std::string puk(32, '\x07');
  for (const auto& a : {ca::BuildAddr("QZB", puk), ca::BuildAddr_old("QZB", puk)}) {
    EXPECT_TRUE(CheckAddressCoin(a.Bytes()));
    std::string bad = a.Bytes();
    // The check bytes end one before the last byte, hence the offset of 2 from the size.
    bad[bad.size() - 2] ^= 1;  // the last check byte
    EXPECT_FALSE(CheckAddressCoin(bad));
    auto r = Req();
    // The damaged bytes are encoded again, so the text itself is well formed and only the check
    // bytes can cause the refusal.
    r.ToAddress = ca::AddressCoin(bad).String();
    EXPECT_EQ(PrepareQzbPay(r).error(), kErrInvalidAddress);
    r.ToAddress = a.String();
    // The undamaged address passes, which shows that the error above came from the flipped bit and
    // not from the layout.
    EXPECT_TRUE(PrepareQzbPay(r).has_value());
  }
  // Too short for check bytes at all.
  EXPECT_FALSE(CheckAddressCoin(""));
  // Eight bytes are long enough for the size test, but prefix, four check bytes and last byte
  // leave no data between them, so this is refused as well.
  EXPECT_FALSE(CheckAddressCoin("QZB\x01\x02\x03\x04\x03"));
}

}  // namespace
}  // namespace zelbwallet::wallet::coins
