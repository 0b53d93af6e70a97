/*
 * Checks the Tron wallet against fixed vectors and against test gRPC nodes. The first two tests
 * need no node: they decode, sign and recover one recorded transfer, and convert addresses. The
 * client tests start a Node whose handler returns marshaled replies, point a client at it, and
 * compare what was sent and returned with expected values. The last test also changes the global
 * endpoint setting, which GetTronGrpcClient follows, and leaves it empty at the end.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "utils/hex.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/evm/erc20.h"
#include "zelbwallet/wallet/tron/grpc_client.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/tron/sign.h"
#include "zelbwallet/wallet/tron/testing/node.h"

namespace zelbwallet::wallet::tron {
namespace {

std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }
std::string X(std::string_view b) { return utils::HexEncode(b); }

// From tron_vectors.py: a TRC-20 transfer of 1.5 USDT as a node builds it
// (fee limit 30,000,000), its id and its signed encoding.
constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kRaw =
    "0a028c3a2208112233445566778840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069732e636f6d2f70726f746f63"
    "6f6c2e54726967676572536d617274436f6e747261637412740a15412c7536e3605d9c16a7a3d7b1898e529396a65c23121541a614f803b6fd"
    "780986a42c78ec9c7f77e6ded13c2244a9059cbb000000000000000000000000353535353535353535353535353535353535353500000000000"
    "0000000000000000000000000000000000000000000000016e3607080d095ffbc3190018087a70e";
constexpr std::string_view kTxId = "f18db500fc2a0236a41c1322fb462ad91705ee937034f7c4e33f6a0f0db66c32";
// The signed form wraps kRaw unchanged: 0a d301 opens field 1 with 0x53 + 1 * 128 = 211 bytes, and
// 12 41 opens field 2 with the 65-byte signature.
constexpr std::string_view kSigned =
    "0ad3010a028c3a2208112233445566778840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069732e636f6d2f70726f"
    "746f636f6c2e54726967676572536d617274436f6e747261637412740a15412c7536e3605d9c16a7a3d7b1898e529396a65c23121541a614f8"
    "03b6fd780986a42c78ec9c7f77e6ded13c2244a9059cbb0000000000000000000000003535353535353535353535353535353535353535000000"
    "000000000000000000000000000000000000000000000000000016e3607080d095ffbc3190018087a70e1241e53740273f48734a6bd4c6c4ff7d"
    "ece677e248b6b5f989fe173b4c9029c84e5444cc9ba9a1979d4ec8ceb183414628cbec8a63b8c8df9f23c2d0d0ee837afe0300";

TEST(Tron, RecordsKeepTheNodesBytesAndSign) {
  protocol::TransactionRaw raw;
  ASSERT_TRUE(raw.Unmarshal(H(kRaw)).has_value());
  // Writing the record back must give the node's exact bytes: the id and the signature depend on
  // them, so a field lost or reordered in decoding would change both.
  EXPECT_EQ(X(raw.Marshal()), kRaw);
  EXPECT_EQ(raw.FeeLimit, 30000000);
  ASSERT_EQ(raw.Contract.size(), 1u);
  EXPECT_EQ(raw.Contract[0].Type, kTriggerSmartContract);
  protocol::TriggerSmartContract call;
  // The parameter is an envelope: its value holds the marshaled inner message, which needs an
  // Unmarshal of its own.
  ASSERT_TRUE(call.Unmarshal(raw.Contract[0].GetParameter().GetValue()).has_value());
  EXPECT_EQ(EncodeAddress(call.GetContractAddress()), "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
  EXPECT_EQ(EncodeAddress(call.GetOwnerAddress()), "TE2H9hWjzYdwzDFRJfx9BFhr4MmjH1CHaz");

  protocol::Transaction tx;
  tx.RawData = raw;
  EXPECT_EQ(X(TxId(tx)), kTxId);
  ASSERT_TRUE(TrxSignTransaction(&tx, kKey).has_value());
  EXPECT_EQ(X(tx.Marshal()), kSigned);
  // The signature recovers to the owner.
  const std::string& sig = tx.Signature[0];
  ASSERT_EQ(sig.size(), 65u);
  // The 65 bytes are r (32), s (32) and the recovery id at index 64. Recovery gives an address
  // without Tron's leading 41, so that byte is put in front before comparing with the owner.
  auto who = evm::RecoverAddress(TxId(tx), {sig.substr(0, 32), sig.substr(32, 32), sig[64]});
  EXPECT_EQ("41" + X(who.value()), X(call.GetOwnerAddress()));

  // Three refusals in turn: no transaction, text that is not hex, and 64 zero digits, which are
  // valid hex but no valid private key. The count after them shows that a refused call adds no
  // signature to the one already there.
  EXPECT_EQ(TrxSignTransaction(nullptr, kKey).error(), kErrNoTransaction);
  EXPECT_EQ(TrxSignTransaction(&tx, "xyz").error(), kErrKeyHex);
  EXPECT_EQ(TrxSignTransaction(&tx, std::string(64, '0')).error(), evm::kErrBadPrivateKey);
  EXPECT_EQ(tx.Signature.size(), 1u);
}

TEST(Tron, Addresses) {
  EXPECT_EQ(X(DecodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t").value()), "41a614f803b6fd780986a42c78ec9c7f77e6ded13c");
  EXPECT_FALSE(DecodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u").has_value());  // check bytes
  EXPECT_FALSE(DecodeAddress("1BoatSLRHtKNngkdXEeobR76b53LETtpyT").has_value());  // version 0
  // Encoding reports a bad length by an empty string, not by an error, so a caller has to test for
  // it.
  EXPECT_EQ(EncodeAddress("short"), "");
}

using testing::Node;

constexpr std::string_view kOwner = "TE2H9hWjzYdwzDFRJfx9BFhr4MmjH1CHaz";
constexpr std::string_view kUsdt = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
constexpr std::string_view kTo = "TEpYZAv4zzwchQvzCNAS7t9PdGSGZgbhUa";

TEST(TronClient, TransferBalanceBroadcastAccount) {
  ZELB_SKIP_GRPC_UNDER_TSAN();
  // Atomic because the handler can run on a server thread while the test body sets it.
  std::atomic<int> refuse{0};
  Node node([&](const std::string& method, const std::string&) -> std::pair<grpc::Status, std::string> {
    protocol::TransactionExtention ext;
    if (method == "/protocol.Wallet/TriggerContract") {
      if (refuse) {
        // A refusal arrives with gRPC status OK and its code inside the reply, so the client has
        // to look at Result as well as at the status.
        ext.Result.Mutable().Code = 2;
        ext.Result->Message = "contract validate error";
        return {grpc::Status::OK, ext.Marshal()};
      }
      protocol::TransactionRaw raw;
      EXPECT_TRUE(raw.Unmarshal(H(kRaw)).has_value());
      raw.FeeLimit = 0;  // the node's, before the wallet sets its own
      ext.Transaction.Mutable().RawData = raw;
      // A deliberately wrong id: the check against kTxId below passes only if the client replaces
      // it after setting the fee limit, which is part of the hashed bytes.
      ext.Txid = std::string(32, '\x01');
      ext.Result.Mutable().Result = true;
      return {grpc::Status::OK, ext.Marshal()};
    }
    if (method == "/protocol.Wallet/TriggerConstantContract") {
      // One 32-byte big-endian word: 29 zero bytes and the three bytes 16e360, which is 1,500,000.
      ext.ConstantResult.push_back(std::string(29, '\0') + H("16e360"));
      return {grpc::Status::OK, ext.Marshal()};
    }
    if (method == "/protocol.Wallet/BroadcastTransaction") {
      protocol::Return r;
      r.Result = true;
      return {grpc::Status::OK, r.Marshal()};
    }
    // An empty body is a valid message with no field set. The client must turn that into
    // kErrAccountNotFound, although the call itself succeeds.
    if (method == "/protocol.Wallet/GetAccount") return {grpc::Status::OK, ""};
    return {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown"), ""};
  });
  TronClient c(node.Target());
  auto ext = TransferV1(c, kUsdt, kOwner, kTo, 1500000);
  ASSERT_TRUE(ext.has_value()) << ext.error();
  EXPECT_EQ(X(ext->Transaction->GetRawData().Marshal()), kRaw);  // fee limit 30,000,000
  EXPECT_EQ(X(ext->GetTxid()), kTxId);                          // recomputed
  // Taken before the later calls so that it holds the transfer alone; a size of 1 also shows that
  // setting the fee limit and the id costs no second request.
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 1u);
  protocol::TriggerSmartContract sent;
  ASSERT_TRUE(sent.Unmarshal(calls[0].second).has_value());
  EXPECT_EQ(EncodeAddress(sent.GetOwnerAddress()), kOwner);
  EXPECT_EQ(EncodeAddress(sent.GetContractAddress()), kUsdt);
  // 128 hex digits of parameters after the selector, the receiver without its 41.
  EXPECT_EQ(X(sent.GetData()), "a9059cbb" + std::string(24, '0') + std::string("3535353535353535353535353535353535353535") +
                                   std::string(58, '0') + "16e360");

  EXPECT_EQ(Trc20Balance(c, kUsdt, kOwner).value(), 1500000);
  EXPECT_TRUE(c.BroadcastTransaction(*ext->Transaction)->Result);
  EXPECT_EQ(c.GetAccount(H("41" + std::string(40, '3'))).error(), kErrAccountNotFound);
  // From here on TriggerContract is refused, and the node's own message must reach the caller as
  // the error text.
  refuse = 1;
  EXPECT_EQ(TransferV1(c, kUsdt, kOwner, kTo, 1).error().message(), "contract validate error");
  EXPECT_FALSE(TransferV1(c, kUsdt, "Tnot-an-address", kTo, 1).has_value());
  EXPECT_FALSE(c.Call("Nope", "").has_value());
}

// The endpoint changes while 8 calls run on the old client: none fails, and
// the next caller gets a client for the new endpoint.
TEST(TronClient, EndpointSwapKeepsCallsInFlight) {
  ZELB_SKIP_GRPC_UNDER_TSAN();
  std::atomic<int> inCall{0};
  std::atomic<bool> release{false};
  // The handler counts a call, then the second callback holds it until release is set. The count
  // has to come first: the wait for 8 calls below happens before the release and would otherwise
  // never end.
  Node a(
      [&](const std::string&, const std::string&) -> std::pair<grpc::Status, std::string> {
        ++inCall;
        return {grpc::Status::OK, protocol::Return{}.Marshal()};
      },
      [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
  Node b([](const std::string&, const std::string&) -> std::pair<grpc::Status, std::string> {
    return {grpc::Status::OK, protocol::Return{}.Marshal()};
  });
  config::TronGrpcMainNetWorkAddr = a.Target();
  auto first = GetTronGrpcClient().value();
  // While the setting stays the same, callers share one client.
  EXPECT_EQ(GetTronGrpcClient().value(), first);
  std::atomic<int> failed{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 8; ++i) {
    // Each thread captures its own copy of the pointer, which keeps the old client alive after
    // first is reset.
    calls.emplace_back([client = first, &failed] {
      // Only a call error counts as a failure; the reply's Result flag is unset here and is not
      // looked at.
      if (!client->BroadcastTransaction({})) ++failed;
    });
  }
  while (inCall < 8) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Changed only once all 8 calls are inside the first node, so that each of them really spans the
  // swap.
  config::TronGrpcMainNetWorkAddr = b.Target();
  auto second = GetTronGrpcClient().value();
  first.reset();  // only the calls hold the old client now
  EXPECT_EQ(second->Target(), b.Target());
  EXPECT_TRUE(second->BroadcastTransaction({}).has_value());
  // Must come before the joins: the held calls return only after it.
  release = true;
  for (auto& t : calls) t.join();
  EXPECT_EQ(failed, 0);
  config::TronGrpcMainNetWorkAddr.clear();
  EXPECT_EQ(GetTronGrpcClient().error().message(), "TronGrpcMainNetWorkAddr is not set");
}

}  // namespace
}  // namespace zelbwallet::wallet::tron
