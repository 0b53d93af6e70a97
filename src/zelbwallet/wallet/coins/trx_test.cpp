/*
 * Drives the TRX coin, fetched from the registry, against scripted servers in the same process: a
 * gRPC node for build, broadcast, status and balance, and an HTTP server for the JSON broadcast. A
 * test points a process-wide address setting at its server, calls the coin, then checks both the
 * answer and the request the server received. Signing needs no server and is checked against fixed
 * ids and encodings. The fixture captures the log throughout, so tests can look for expected lines
 * and teardown can prove the private key was not written.
 */
#include "zelbwallet/wallet/coins/trx.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "utils/testing/loopback_http.h"
#include "utils/testing/want_error.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/tron/grpc_client.h"
#include "zelbwallet/wallet/tron/sign.h"
#include "zelbwallet/wallet/tron/testing/node.h"

namespace zelbwallet::wallet::coins {
namespace trx_coin_test {

namespace tron = zelbwallet::wallet::tron;

constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kOwner = "TE2H9hWjzYdwzDFRJfx9BFhr4MmjH1CHaz";  // the key's address
constexpr std::string_view kTo = "TEpYZAv4zzwchQvzCNAS7t9PdGSGZgbhUa";
constexpr std::string_view kStranger = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";

// From tron_vectors.py: 1.5 TRX from the key's address to kTo as the node of
// the test builds it, its id and its signed encoding.
constexpr std::string_view kTrxRaw =
    "0a028c3a2208112233445566778840e0a499ffbc315a67080112630a2d747970652e676f6f676c65617069732e636f6d2f70726f746f636f"
    "6c2e5472616e73666572436f6e747261637412320a15412c7536e3605d9c16a7a3d7b1898e529396a65c2312154135353535353535353535"
    "3535353535353535353518e0c65b7080d095ffbc31";
constexpr std::string_view kTrxTxId = "2ab43e8983cc979c4ed3e32ced9b05be9b7f6a3ec98d28051e697557e3280e62";
constexpr std::string_view kTrxSigned =
    "0a85010a028c3a2208112233445566778840e0a499ffbc315a67080112630a2d747970652e676f6f676c65617069732e636f6d2f70726f74"
    "6f636f6c2e5472616e73666572436f6e747261637412320a15412c7536e3605d9c16a7a3d7b1898e529396a65c2312154135353535353535"
    "3535353535353535353535353518e0c65b7080d095ffbc3112414d5881fb3533f8f3ca37dc4e7a4dd13ae79b18d94a061795b096ad991c19"
    "b92a128898148fa99616d12f63635986aab1fb007298d3fe86f97ed39446d883b6dd01";

// For hex the tests write or have already checked; there is no path for input that does not
// decode.
std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }

// A transfer as a node builds it: no ref_block_num, the contract's
// parameter as it came, the id over the raw part.
protocol::TransactionExtention NodeTransfer(const std::string& contract) {
  protocol::TransactionExtention ext;
  auto& raw = ext.Transaction.Mutable().RawData.Mutable();
  raw.RefBlockBytes = H("8c3a");
  raw.RefBlockHash = H("1122334455667788");
  // Both times are in milliseconds, so the transfer expires 60 seconds after its timestamp.
  raw.Expiration = 1700000060000;
  raw.Timestamp = 1700000000000;
  auto& c = raw.Contract.emplace_back();
  c.Type = tron::kTransferContract;
  c.Parameter.Mutable().TypeUrl = "type.googleapis.com/protocol.TransferContract";
  // The bytes go in unchecked and unchanged, so a caller can pass any marshalled contract; the
  // type and type URL still say transfer until the caller edits them.
  c.Parameter->Value = contract;
  // The id is taken once the raw part is complete. A test that edits the raw part afterwards must
  // compute it again, or leave it stale on purpose.
  ext.Txid = tron::TxId(*ext.Transaction);
  ext.Result.Mutable().Result = true;
  return ext;
}

// Shared setup: swaps the process log sink for a capturing one and undoes every global change
// afterwards, so the tests do not depend on their order.
class TrxCoinTest : public ::testing::Test {
 protected:
  // SetSink hands back the sink it replaces; its address is kept so that TearDown can restore it.
  void SetUp() override { old_ = &utils::LogZero().SetSink(sink_); }
  void TearDown() override {
    // Restored first, because sink_ dies with the fixture and the logger must not keep referring
    // to it.
    utils::LogZero().SetSink(*old_);
    // Runs after each test of the fixture, so a log line holding the hex key fails whichever test
    // caused it.
    for (const auto& l : sink_.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    // Cleared because the settings outlive the test: the next one would call a server that is
    // gone, and RegisteredAndConstants relies on no node being set.
    config::TronGrpcMainNetWorkAddr.clear();
    config::TronMainNetWorkAddr.clear();
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : sink_.lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Goes through the registry instead of constructing trx, so the registration is exercised by
  // every test here.
  static ICoinPtr Coin() { return GetCoinWithType("TRON", "trx").value(); }

  utils::CaptureSink sink_;
  utils::LogSink* old_ = nullptr;
};

TEST_F(TrxCoinTest, RegisteredAndConstants) {
  ICoinPtr c = Coin();
  ASSERT_NE(dynamic_cast<trx*>(c.get()), nullptr);
  EXPECT_EQ(c->EstimateGasLimit({}).value(), -1);
  EXPECT_EQ(c->EstimateFee({}).value().Json(), R"({"estimateTotalFee":"","maxTotalFee":""})");
  EXPECT_EQ(c->GetNonce("x").value(), 0u);
  // No node is configured, yet the error is about the sender: the empty address is refused before
  // a client is needed.
  EXPECT_EQ(c->GetFee("", kTo, "1").error().message(), R"(from is "", from is needed to estimate fee)");
  // Without a node: the first fee members, no error.
  auto f = c->GetFee(kOwner, kTo, "1");
  // A missing client is only logged. GetFee still succeeds with the members it fills in before
  // asking the node.
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CoinType + "/" + f->Chain + "/" + f->FeeUnit + "/" + f->Base + "/" + f->BaseView, "TRX/TRON/sun/0/0");
  EXPECT_EQ(f->BaseTimeView, 6);
  EXPECT_TRUE(Logged("GetTronGrpcClient fail"));
  EXPECT_EQ(c->SendRawTransaction("{}").error().message(), "TronMainNetWorkAddr is not set");
}

TEST_F(TrxCoinTest, BuildSignBroadcastOverLoopback) {
  ZELB_SKIP_GRPC_UNDER_TSAN();
  // Atomic because the node's handler reads it on a server thread while the test body changes it.
  std::atomic<int> refuse{0};
  tron::testing::Node node([&](const std::string& method, const std::string& req) -> std::pair<grpc::Status, std::string> {
    if (method == "/protocol.Wallet/CreateTransaction2") {
      // The refusal travels inside an OK gRPC status, so the coin has to read the code in the
      // reply; the transport alone would look like success.
      if (refuse) {
        protocol::TransactionExtention ext;
        ext.Result.Mutable().Code = 2;
        ext.Result->Message = "Validate TransferContract error, balance is not sufficient.";
        return {grpc::Status::OK, ext.Marshal()};
      }
      // The request's own bytes become the contract parameter, so the transfer that comes back is
      // exactly the one BuildTx asked for.
      return {grpc::Status::OK, NodeTransfer(req).Marshal()};
    }
    // Every other method gets this broadcast reply, which is enough because the test only builds
    // and broadcasts.
    protocol::Return r;
    r.Result = refuse == 0;
    if (refuse) {
      r.Code = 3;
      r.Message = "SIGERROR";
    }
    return {grpc::Status::OK, r.Marshal()};
  });
  config::TronGrpcMainNetWorkAddr = node.Target();
  ICoinPtr c = Coin();

  // Builds a transfer of the given amount and returns the sun the node was asked for, read from
  // the last recorded request and not from the coin's reply.
  auto sunAsked = [&](std::string amount) -> int64_t {
    common::BuildTxReq b;
    b.FromAddress = std::string(kOwner);
    b.ToAddress = std::string(kTo);
    b.Amount = std::move(amount);
    auto u = c->BuildTx(b);
    EXPECT_TRUE(u.has_value()) << u.error();
    protocol::TransferContract t;
    EXPECT_TRUE(t.Unmarshal(node.Calls().back().second).has_value());
    EXPECT_EQ(tron::EncodeAddress(t.GetOwnerAddress()), kOwner);
    EXPECT_EQ(tron::EncodeAddress(t.GetToAddress()), kTo);
    return t.Amount;
  };
  EXPECT_EQ(sunAsked("1.5"), 1500000);
  // 0.0000001 TRX is 0.1 sun, which is cut to 0; the build still succeeds.
  EXPECT_EQ(sunAsked("0.0000001"), 0);
  // 2000001.9 sun becomes 2000001: the fraction is cut, not rounded.
  EXPECT_EQ(sunAsked("2.0000019"), 2000001);

  common::BuildTxReq b;
  b.FromAddress = std::string(kOwner);
  b.ToAddress = std::string(kTo);
  b.Amount = "1.5";
  auto unsignedTx = c->BuildTx(b);
  ASSERT_TRUE(unsignedTx.has_value());
  protocol::TransactionExtention ext;
  ASSERT_TRUE(ext.Unmarshal(H(*unsignedTx)).has_value());
  // Decoding and encoding again must reproduce the same bytes, since the id is a hash over the
  // encoded raw part.
  EXPECT_EQ(utils::HexEncode(ext.Marshal()), *unsignedTx);

  common::SignTxReq r;
  r.UnSignTx = *unsignedTx;
  r.ToAddress = std::string(kTo);
  r.PriKey = std::string(kKey);
  r.Amount = "1.5";
  auto s = c->SignTx(r);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->id, utils::HexEncode(ext.GetTxid()));
  EXPECT_EQ(utils::HexEncode(ext.Transaction->GetRawData().Marshal()), kTrxRaw);
  EXPECT_EQ(s->id, kTrxTxId);
  EXPECT_EQ(s->tx, kTrxSigned);
  protocol::Transaction signedTx;
  ASSERT_TRUE(signedTx.Unmarshal(H(s->tx)).has_value());
  // Signing must carry the raw part over untouched; a changed byte would give another id and void
  // the signature.
  EXPECT_EQ(signedTx.GetRawData().Marshal(), ext.Transaction->GetRawData().Marshal());
  ASSERT_EQ(signedTx.Signature.size(), 1u);
  const std::string& sig = signedTx.Signature[0];
  // The 65 signature bytes are split into r (0 to 31), s (32 to 63) and the recovery id (64).
  // Recovering the signer from the id proves the signature without relying on the fixed vector.
  auto who = evm::RecoverAddress(ext.GetTxid(), {sig.substr(0, 32), sig.substr(32, 32), sig[64]});
  // A TRON address is the byte 0x41 followed by the same 20 bytes an EVM address has, hence the
  // prefix.
  EXPECT_EQ(tron::EncodeAddress("\x41" + who.value()), kOwner);

  ASSERT_TRUE(c->SendRawTransactionV1(s->tx).has_value());
  protocol::Transaction sent;
  ASSERT_TRUE(sent.Unmarshal(node.Calls().back().second).has_value());
  EXPECT_EQ(sent.Marshal(), signedTx.Marshal());

  // A transaction the request did not ask for is not signed.
  protocol::TriggerSmartContract call;
  // The call names the key's own address as owner, so a wrong owner cannot be the reason it is
  // refused.
  call.OwnerAddress = tron::DecodeAddress(kOwner).value();
  auto trigger = NodeTransfer(call.Marshal());
  trigger.Transaction->RawData->Contract[0].Type = tron::kTriggerSmartContract;
  // The type changed inside the raw part, so the id is renewed; the row then tests the contract
  // check and not a stale id.
  trigger.Txid = tron::TxId(*trigger.Transaction);
  auto changed = ext;
  // Here the id is deliberately left as it was: it no longer matches the raw part, which must be
  // noticed even though the transfer itself is unchanged.
  changed.Transaction->RawData->Timestamp += 1;
  // Each row edits one field of a request that was signed successfully above, so the expected
  // error can only come from that edit. For example, 1.500001 TRX is 1500001 sun against the
  // node's 1500000, and the key ending in 1 is usable but belongs to another address.
  struct Case {
    const char* name;
    std::function<void(common::SignTxReq&)> edit;
    utils::Error want;  // a constant: copies share its identity
  } cases[] = {
      {"other amount", [](auto& q) { q.Amount = "1.500001"; }, kErrTrxMismatch},
      {"other recipient", [](auto& q) { q.ToAddress = std::string(kStranger); }, kErrTrxMismatch},
      {"recipient that does not decode", [](auto& q) { q.ToAddress = "T"; }, kErrTrxMismatch},
      {"other key", [](auto& q) { q.PriKey = std::string(63, '0') + "1"; }, kErrTrxMismatch},
      {"raw part changed", [&](auto& q) { q.UnSignTx = utils::HexEncode(changed.Marshal()); }, kErrTrxMismatch},
      {"a contract call", [&](auto& q) { q.UnSignTx = utils::HexEncode(trigger.Marshal()); }, kErrTrxMismatch},
      {"no transaction", [](auto& q) { q.UnSignTx = ""; }, kErrTrxMismatch},
      {"unsigned not hex", [](auto& q) { q.UnSignTx = "zz"; }, kErrUnsignedHex},
      {"key not hex", [](auto& q) { q.PriKey = "xyz"; }, tron::kErrKeyHex},
      {"key zero", [](auto& q) { q.PriKey = std::string(64, '0'); }, evm::kErrBadPrivateKey},
      {"amount", [](auto& q) { q.Amount = "abc"; }, common::kErrDecimalSyntax},
  };
  for (const auto& k : cases) {
    // Edits go to a copy, so no row inherits the change of the one before.
    auto q = r;
    k.edit(q);
    auto t = c->SignTx(q);
    ASSERT_FALSE(t.has_value()) << k.name;
    EXPECT_EQ(t.error(), k.want) << k.name << ": " << t.error();
  }

  // From here on the node refuses everything; the signed transaction and the build request from
  // above are used again.
  refuse = 1;
  // A refused broadcast reports code and message together, while a refused build, checked below,
  // passes on the node's message alone.
  EXPECT_EQ(c->SendRawTransactionV1(s->tx).error().message(), "result error(3): SIGERROR");
  EXPECT_TRUE(Logged("BroadcastTransaction  fail"));
  EXPECT_EQ(c->BuildTx(b).error().message(), "Validate TransferContract error, balance is not sufficient.");
  EXPECT_TRUE(Logged("sign SignTransaction fail"));
  b.ToAddress = "nope";
  EXPECT_FALSE(c->BuildTx(b).has_value());
  b.ToAddress = std::string(kTo);
  b.Amount = "-1";
  // The node would still answer with its balance message, so getting the range error shows that
  // the amount is judged on this side.
  EXPECT_EQ(c->BuildTx(b).error(), kErrAmountRange);
  EXPECT_FALSE(c->SendRawTransactionV1("zz").has_value());
}

// TRX moves int64 sun. From amount_vectors.py: 2^63 - 1 sun to kTo, its
// id and its signed encoding; the node's transaction is NodeTransfer's.
constexpr std::string_view kTrxMaxTxId = "0c22deb349b8c2fe95b1d925e1ee7d0e1c735b9be1d617b6fe8360be2ae4d7f3";
constexpr std::string_view kTrxMaxSigned =
    "0a8b010a028c3a2208112233445566778840e0a499ffbc315a6d080112690a2d747970652e676f6f676c65617069732e636f6d2f70726f74"
    "6f636f6c2e5472616e73666572436f6e747261637412380a15412c7536e3605d9c16a7a3d7b1898e529396a65c2312154135353535353535"
    "3535353535353535353535353518ffffffffffffffff7f7080d095ffbc31124178c147ede1a8520ec98ef533cf39a093348407b509d2ee67"
    "7070c131891d6ae47f5e10fddf74da1ce21125a528f5dd83901a96e6d42b929ba03b0a93cc471d4d01";

TEST_F(TrxCoinTest, AmountsAtTheEdgeOfTheirField) {
  ICoinPtr c = Coin();
  // Stands in for the node's build reply, so SignTx can be tested at amounts of choice without a
  // gRPC server.
  auto transferOf = [](int64_t sun) {
    protocol::TransferContract t;
    t.OwnerAddress = tron::DecodeAddress(kOwner).value();
    t.ToAddress = tron::DecodeAddress(kTo).value();
    t.Amount = sun;
    return utils::HexEncode(NodeTransfer(t.Marshal()).Marshal());
  };
  common::SignTxReq r;
  r.ToAddress = std::string(kTo);
  r.PriKey = std::string(kKey);
  // Times 10^6 this is 9223372036854775807, the largest int64, and the last amount that may be
  // signed.
  r.Amount = "9223372036854.775807";
  r.UnSignTx = transferOf(INT64_MAX);
  auto s = c->SignTx(r);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->tx, kTrxMaxSigned);
  EXPECT_EQ(s->id, kTrxMaxTxId);

  // The node's transfer of 0 is not signed for a negative amount, not even
  // one the cut makes 0; an amount past int64 sun is refused too.
  struct Case {
    // The rows pair a bad amount with a transfer of 0 sun, the value a careless conversion could
    // arrive at. -0.0000009 TRX is -0.9 sun and cuts to 0, and 2^256 sun wraps to 0 in 256 bits;
    // both would then match the transfer, so sign and range must be checked on the amount itself.
    const char* name;
    const char* amount;
  } cases[] = {
      {"-5", "-5"},
      {"negative cut to 0", "-0.0000009"},
      {"2^63 sun", "9223372036854.775808"},
      {"2^256 - 1 sun", "115792089237316195423570985008687907853269984665640564039457584007913129.639935"},
      {"2^256 sun", "115792089237316195423570985008687907853269984665640564039457584007913129.639936"},
  };
  for (const auto& k : cases) {
    auto q = r;
    q.Amount = k.amount;
    q.UnSignTx = transferOf(0);
    auto t = c->SignTx(q);
    ASSERT_FALSE(t.has_value()) << k.name;
    // The range error, not kErrTrxMismatch, is required: the amount is rejected for itself and not
    // because it differs from the transfer.
    EXPECT_EQ(t.error(), kErrAmountRange) << k.name;
  }
}

// The HTTP broadcast: the exact request, and only "result": true is success.
TEST_F(TrxCoinTest, HttpBroadcastRows) {
  // The handler runs on the server's side while the test body writes reply and reads seen, so both
  // are touched only under this lock.
  std::mutex mu;
  std::string seen;  // guarded by mu
  std::string reply;  // guarded by mu
  utils::testutil::LoopbackServer http([&](const std::string& req) {
    std::lock_guard lock(mu);
    seen = req;
    // Refusals are sent with status 200 too, so the coin can tell them apart only by the JSON
    // body.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
           "\r\nConnection: close\r\n\r\n" + reply;
  });
  config::TronMainNetWorkAddr = http.Url();
  ICoinPtr c = Coin();
  // The rows cover the forms a reply takes: a message in hex is expected back as readable text, a
  // plain one unchanged, and a reply without a code is reported as "no result", followed by its
  // Error text if there is one.
  struct Case {
    const char* name;
    std::string reply;
    utils::testutil::WantError error;  // none: accepted
  } rows[] = {
      {"accepted", R"({"result":true,"txid":"ab"})", {}},
      {"refused, hex message", R"({"code":"SIGERROR","txid":"ab","message":"76616c6964617465207369676e6174757265206572726f72"})",
       "SIGERROR: validate signature error"},
      {"refused, plain message", R"({"code":"DUP_TRANSACTION_ERROR","message":"dup transaction"})",
       "DUP_TRANSACTION_ERROR: dup transaction"},
      {"result false", R"({"result":false})", "no result"},
      {"unreadable request", R"({"Error":"class java.lang.NullPointerException : null"})",
       "no result: class java.lang.NullPointerException : null"},
      {"not JSON", "<html>", kErrBroadcastReply},
  };
  const std::string body = R"({"raw_data_hex":"0a02","signature":["ab"]})";
  for (const auto& r : rows) {
    {
      // The lock is released before the broadcast; held across it, the handler would wait for it
      // forever and the call could not finish.
      std::lock_guard lock(mu);
      reply = r.reply;
    }
    auto st = c->SendRawTransaction(body);
    if (!r.error.none()) {
      ASSERT_FALSE(st.has_value()) << r.name;
      EXPECT_TRUE(r.error.Matches(st.error())) << r.name << ": " << st.error() << " want " << r.error;
    } else {
      EXPECT_TRUE(st.has_value()) << r.name << ": " << st.error();
    }
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen.starts_with("POST /wallet/broadcasttransaction HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Content-Type: application/json"), std::string::npos);
  // The caller's JSON must arrive byte for byte as the whole body, right after the blank line that
  // ends the headers.
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + body));
  EXPECT_TRUE(Logged("DUP_TRANSACTION_ERROR"));  // the body at debug level
}

TEST_F(TrxCoinTest, StatusBalanceAndFeeOverLoopback) {
  ZELB_SKIP_GRPC_UNDER_TSAN();
  std::mutex mu;
  protocol::Transaction found;           // guarded by mu
  protocol::AccountResourceMessage res;  // guarded by mu
  bool toKnown = true;                   // guarded by mu
  bool fail = false;                     // guarded by mu
  tron::testing::Node node([&](const std::string& method, const std::string& req) -> std::pair<grpc::Status, std::string> {
    std::lock_guard lock(mu);
    // Tested before the method, so one flag makes every query fail at transport level.
    if (fail) return {grpc::Status(grpc::StatusCode::UNAVAILABLE, "node down"), ""};
    if (method == "/protocol.Wallet/GetTransactionById") return {grpc::Status::OK, found.Marshal()};
    if (method == "/protocol.Wallet/GetAccountResource") return {grpc::Status::OK, res.Marshal()};
    // What remains is the account query, whose request is itself an Account holding just the
    // address; filling it in and sending it back makes the reply.
    protocol::Account asked;
    EXPECT_TRUE(asked.Unmarshal(req).has_value());
    if (tron::EncodeAddress(asked.GetAddress()) == kOwner) {
      asked.Balance = 1500000;
      return {grpc::Status::OK, asked.Marshal()};
    }
    // An empty message is a valid encoding with every field unset, which is how this node says
    // that it does not know the account.
    if (!toKnown) return {grpc::Status::OK, ""};
    return {grpc::Status::OK, asked.Marshal()};
  });
  config::TronGrpcMainNetWorkAddr = node.Target();
  ICoinPtr c = Coin();
  const std::string id(64, 'a');

  // A null error means the call succeeds with want; otherwise the message must match and want is
  // ignored. Rows that create RawData count as found, even without a result, while "unknown"
  // leaves the message empty and must give an error instead of false.
  struct Status {
    const char* name;
    std::function<void(protocol::Transaction&)> make;
    bool want;
    const char* error;
  } rows[] = {
      {"contract SUCCESS", [](auto& t) { t.RawData.Mutable(); t.Ret.emplace_back().ContractRet = 1; }, true, nullptr},
      {"contract DEFAULT", [](auto& t) { t.RawData.Mutable(); t.Ret.emplace_back(); }, true, nullptr},
      {"contract REVERT", [](auto& t) { t.RawData.Mutable(); t.Ret.emplace_back().ContractRet = 2; }, false, nullptr},
      {"ret FAILED", [](auto& t) { t.RawData.Mutable(); t.Ret.emplace_back().Ret = 1; }, false, nullptr},
      {"no results", [](auto& t) { t.RawData.Mutable().Timestamp = 5; }, false, nullptr},
      {"unknown", [](auto&) {}, false, "transaction info not found"},
  };
  for (const auto& r : rows) {
    {
      std::lock_guard lock(mu);
      // Starts from a fresh message, since the rows append to Ret and would otherwise pile up
      // results.
      found = protocol::Transaction();
      r.make(found);
    }
    auto ok = c->TransactionSuccess(id);
    if (r.error) {
      ASSERT_FALSE(ok.has_value()) << r.name;
      EXPECT_EQ(ok.error().message(), r.error) << r.name;
    } else {
      ASSERT_TRUE(ok.has_value()) << r.name << ": " << ok.error();
      EXPECT_EQ(*ok, r.want) << r.name;
    }
  }
  protocol::BytesMessage asked;
  ASSERT_TRUE(asked.Unmarshal(node.Calls().back().second).has_value());
  // The id goes to the node as 32 raw bytes, not as its 64 hex characters.
  EXPECT_EQ(utils::HexEncode(asked.GetValue()), id);
  EXPECT_FALSE(c->TransactionSuccess("zz").has_value());

  EXPECT_EQ(c->GetBalance(kOwner).value(), "1.5");
  {
    std::lock_guard lock(mu);
    toKnown = false;
  }
  EXPECT_EQ(c->GetBalance(kTo).value(), "0");  // the node knows no such account

  // The bandwidth left is (freeLimit - freeUsed) + (netLimit - netUsed), and a transfer needs 268
  // bytes. In the second row 50 + 50 = 100 are left, so 168 missing bytes cost 168000 sun and the
  // unknown recipient adds 1000000, giving a Base of 1168000; the 100 bytes used are worth 100000
  // sun. With no recipient, no activation is charged.
  struct FeeRow {
    const char* name;
    int64_t freeLimit, freeUsed, netLimit, netUsed;
    bool known;
    std::string to;
    const char* want;  // Base/CostBandwidth/CostBandwidthUseTrx
  } fees[] = {
      {"600 bytes, activated", 600, 0, 0, 0, true, std::string(kTo), "0/268/268000"},
      {"100 bytes, unknown recipient", 1500, 1450, 100, 50, false, std::string(kTo), "1168000/100/100000"},
      {"0 bytes, no recipient", 0, 0, 0, 0, true, "", "268000/0/0"},
      {"exactly 268", 268, 0, 0, 0, true, std::string(kTo), "0/268/268000"},
  };
  for (const auto& r : fees) {
    {
      std::lock_guard lock(mu);
      res = protocol::AccountResourceMessage();
      res.FreeNetLimit = r.freeLimit;
      res.FreeNetUsed = r.freeUsed;
      res.NetLimit = r.netLimit;
      res.NetUsed = r.netUsed;
      toKnown = r.known;
    }
    auto f = c->GetFee(kOwner, r.to, "1");
    ASSERT_TRUE(f.has_value()) << r.name << ": " << f.error();
    EXPECT_EQ(f->Base + "/" + f->CostBandwidth + "/" + f->CostBandwidthUseTrx, r.want) << r.name;
    EXPECT_EQ(f->BaseView, f->Base) << r.name;
    // Joining the three strings checks at once that each is empty.
    EXPECT_EQ(f->CostEnergy + f->Slow + f->Fast, "") << r.name;
  }
  // A recipient the node cannot be asked about fails the query.
  auto f = c->GetFee(kOwner, "Tbad", "1");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().message().starts_with("get acount info for Tbad err: ")) << f.error();

  {
    std::lock_guard lock(mu);
    // Set only now, because the rows above need a node that answers.
    fail = true;
  }
  EXPECT_FALSE(c->GetBalance(kOwner).has_value());
  EXPECT_TRUE(Logged("get address summary err:rpc error"));
  f = c->GetFee(kOwner, kTo, "1");
  // Unlike the bad recipient above, a failed resource query does not fail GetFee, so callers get a
  // Base of 0 while the node is down.
  ASSERT_TRUE(f.has_value());  // logged, the first members returned
  EXPECT_EQ(f->Base, "0");
  EXPECT_TRUE(Logged("GetAccountResource address:TE2H9hWjzYdwzDFRJfx9BFhr4MmjH1CHaz err:rpc error"));
  EXPECT_FALSE(c->TransactionSuccess(id).has_value());
}

}  // namespace trx_coin_test
}  // namespace zelbwallet::wallet::coins
