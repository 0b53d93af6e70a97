#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/tron/sign.h"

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
constexpr std::string_view kSigned =
    "0ad3010a028c3a2208112233445566778840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069732e636f6d2f70726f"
    "746f636f6c2e54726967676572536d617274436f6e747261637412740a15412c7536e3605d9c16a7a3d7b1898e529396a65c23121541a614f8"
    "03b6fd780986a42c78ec9c7f77e6ded13c2244a9059cbb0000000000000000000000003535353535353535353535353535353535353535000000"
    "000000000000000000000000000000000000000000000000000016e3607080d095ffbc3190018087a70e1241e53740273f48734a6bd4c6c4ff7d"
    "ece677e248b6b5f989fe173b4c9029c84e5444cc9ba9a1979d4ec8ceb183414628cbec8a63b8c8df9f23c2d0d0ee837afe0300";

TEST(Tron, RecordsKeepTheNodesBytesAndSign) {
  protocol::TransactionRaw raw;
  ASSERT_TRUE(raw.Unmarshal(H(kRaw)).has_value());
  EXPECT_EQ(X(raw.Marshal()), kRaw);
  EXPECT_EQ(raw.FeeLimit, 30000000);
  ASSERT_EQ(raw.Contract.size(), 1u);
  EXPECT_EQ(raw.Contract[0].Type, kTriggerSmartContract);
  protocol::TriggerSmartContract call;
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
  auto who = evm::RecoverAddress(TxId(tx), {sig.substr(0, 32), sig.substr(32, 32), sig[64]});
  EXPECT_EQ("41" + X(who.value()), X(call.GetOwnerAddress()));

  EXPECT_EQ(TrxSignTransaction(nullptr, kKey).error(), kErrNoTransaction);
  EXPECT_EQ(TrxSignTransaction(&tx, "xyz").error().message(), "hex decode private key error: encoding/hex: invalid byte");
  EXPECT_EQ(TrxSignTransaction(&tx, std::string(64, '0')).error(), evm::kErrBadPrivateKey);
  EXPECT_EQ(tx.Signature.size(), 1u);
}

TEST(Tron, Addresses) {
  EXPECT_EQ(X(DecodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t").value()), "41a614f803b6fd780986a42c78ec9c7f77e6ded13c");
  EXPECT_FALSE(DecodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u").has_value());  // check bytes
  EXPECT_FALSE(DecodeAddress("1BoatSLRHtKNngkdXEeobR76b53LETtpyT").has_value());  // version 0
  EXPECT_EQ(EncodeAddress("short"), "");
}

}  // namespace
}  // namespace zelbwallet::wallet::tron
