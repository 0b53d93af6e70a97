/*
 * Checks the wallet's EVM code against known bytes, and its RPC client and fee lookup against a
 * local server. H and X turn hex into bytes and back. The rows of kTxRows become transactions
 * through Unsigned; the first row is also the base of the width and JSON tests, so a change to it
 * changes what they expect. In the RPC tests a handler picks each reply from the request, and the
 * server's record of the bodies shows what the client sent and in which order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"
#include "utils/testing/want_error.h"
#include "zelbwallet/wallet/evm/dynamic_fee_tx.h"
#include "zelbwallet/wallet/evm/erc20.h"
#include "zelbwallet/wallet/evm/fee_for_eth.h"
#include "zelbwallet/wallet/evm/rlp.h"
#include "zelbwallet/wallet/evm/rpc_client.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/evm/testing/rpc_server.h"

namespace zelbwallet::wallet::evm {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::RpcServer;

std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }
std::string X(std::string_view bytes) { return utils::HexEncode(bytes); }

// Published RLP examples (the "dog", "cat" and set-theoretic ones) and the
// length boundaries: 55 and 56 bytes, a 1024-byte string, scalars.
TEST(Rlp, Encodings) {
  // 56 bytes long, the shortest string that needs a separate length byte; its first 55 bytes are
  // the longest that do not.
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";
  // The number zero and the byte 0x00 encode differently: the number is an empty string, 80, while
  // the byte stands for itself, 00. From 0x80 on, a single byte needs a length in front, giving
  // 8180.
  struct Row {
    const char* name;
    std::string enc;
    const char* hex;
  } rows[] = {
      {"dog", RlpBytes("dog"), "83646f67"},
      {"cat dog", RlpList(RlpBytes("cat") + RlpBytes("dog")), "c88363617483646f67"},
      {"empty string", RlpBytes(""), "80"},
      {"empty list", RlpList(""), "c0"},
      {"zero", RlpUint(uint64_t{0}), "80"},
      {"byte 0x00", RlpBytes(std::string(1, '\0')), "00"},
      {"byte 0x0f", RlpBytes("\x0f"), "0f"},
      {"byte 0x7f", RlpUint(uint64_t{0x7f}), "7f"},
      {"byte 0x80", RlpUint(uint64_t{0x80}), "8180"},
      {"1024", RlpUint(BigInt(1024)), "820400"},
      {"set of three", RlpList(RlpList("") + RlpList(RlpList("")) + RlpList(RlpList("") + RlpList(RlpList("")))),
       "c7c0c1c0c3c0c1c0"},
      {"56 bytes", RlpBytes(lorem), nullptr},
      {"55 bytes", RlpBytes(lorem.substr(0, 55)), nullptr},
      {"largest u64", RlpUint(~uint64_t{0}), "88ffffffffffffffff"},
  };
  for (const auto& r : rows) {
    // Rows without a hex text are compared below, where the expected bytes are built from lorem.
    if (r.hex) EXPECT_EQ(X(r.enc), r.hex) << r.name;
  }
  // 11 and 12 are positions in the table, so a row inserted before them means changing these
  // indices. The prefix b8 is b7 plus one length byte, and 38 is 56.
  EXPECT_EQ(X(rows[11].enc), "b838" + X(lorem));
  // The short form puts the length into the prefix itself: 80 + 37 in hex is b7, for 55 bytes.
  EXPECT_EQ(X(rows[12].enc), "b7" + X(lorem.substr(0, 55)));
  // 1024 needs two length bytes, so the prefix is b7 + 2 = b9, followed by 0400.
  EXPECT_EQ(X(RlpBytes(std::string(1024, 'a')).substr(0, 3)), "b90400");
  // Lists follow the same pattern from f7: one length byte gives f8, and 3c is 60.
  EXPECT_EQ(X(RlpList(std::string(60, '\x01')).substr(0, 2)), "f83c");
}

// The published EIP-155 example: the signing payload's RLP, its Keccak-256
// and the signature (RFC 6979 nonce) under key 0x46…46, v 37 = 35 + 2·1 + 0.
TEST(Signer, PublishedLegacyExample) {
  // The last three items are the chain id 1 and two zeros, in the places where the signed form has
  // v, r and s.
  std::string items = RlpUint(uint64_t{9}) + RlpUint(uint64_t{20000000000}) + RlpUint(uint64_t{21000}) +
                      RlpBytes(std::string(20, '\x35')) + RlpUint(BigInt("1000000000000000000")) + RlpBytes("") +
                      RlpUint(uint64_t{1}) + RlpUint(uint64_t{0}) + RlpUint(uint64_t{0});
  std::string payload = RlpList(items);
  // The items take 44 bytes, so the list prefix is c0 + 2c = ec.
  EXPECT_EQ(X(payload), "ec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
  std::string digest = keystore::v1::crypto::Keccak256(payload);
  EXPECT_EQ(X(digest), "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  auto sig = Sign(digest, std::string(32, '\x46'));
  // Stops the test here on failure, since the lines below read the signature.
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_EQ(sig->recid, 0);
  // Converted through hex text, because the expected r and s are written in decimal.
  EXPECT_EQ(BigInt(("0x" + X(sig->r)).c_str()).str(), "18515461264373351373200002665853028612451056578545711640558177340181847433846");
  EXPECT_EQ(BigInt(("0x" + X(sig->s)).c_str()).str(), "46948507304638947509940763649030358759909902576025900602547168820602576006531");
  // Two ways to one address: recovered from digest and signature, and derived from the key. The
  // next line pins the address itself.
  EXPECT_EQ(X(*RecoverAddress(digest, *sig)), X(*AddressOfKey(std::string(32, '\x46'))));
  EXPECT_EQ(X(*AddressOfKey(std::string(32, '\x46'))), "9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f");

  // A key must be 32 bytes long and lie from 1 to one below the group order. Zero, a 31-byte key
  // and the order itself all give the same error.
  EXPECT_EQ(Sign(digest, std::string(32, '\0')).error(), kErrBadPrivateKey);
  EXPECT_EQ(Sign(digest, std::string(31, '\x46')).error(), kErrBadPrivateKey);
  EXPECT_EQ(Sign(digest, H("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")).error(),
            kErrBadPrivateKey);  // the group order itself
  // The digest must have its full length too; five bytes are refused even with a good key.
  EXPECT_FALSE(Sign("short", std::string(32, '\x46')).has_value());
}

// Rows from evm_vectors.py (its RLP from the yellow paper, pycryptodome's
// Keccak, integer secp256k1 with RFC 6979 and low S).
struct TxRow {
  const char* name;
  const char* key;
  uint64_t chainId, nonce;
  // Tip, cap and value are decimal texts, since they may not fit 64 bits. The other texts, apart
  // from the name, are hex without "0x".
  const char* tip;
  const char* cap;
  uint64_t gas;
  const char* to;
  const char* value;
  const char* data;
  const char* sender;
  const char* signingHash;
  int yParity;
  const char* raw;
  const char* hash;
};

// The rows cover both parities and the ends of the fields. Nonce 0 is encoded as 80 and chain id
// 137 as 8189. The last row has the largest 64-bit nonce, a value of 2^256 - 1, empty data and the
// smallest valid key, 1.
const TxRow kTxRows[] = {
    {"usdt transfer", "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", 1, 7u, "2000000000",
     "30000000000", 60000u, "dac17f958d2ee523a2206206994597c13d831ec7", "0",
     "a9059cbb0000000000000000000000003535353535353535353535353535353535353535000000000000000000000000000000000000000000"
     "000000000000000016e360",
     "2c7536e3605d9c16a7a3d7b1898e529396a65c23", "3b9991509e036fae247390a258073000452a7fdaa94a9ea5fc4a6dbfcbdae9fa", 0,
     "02f8b0010784773594008506fc23ac0082ea6094dac17f958d2ee523a2206206994597c13d831ec780b844a9059cbb000000000000000000"
     "0000003535353535353535353535353535353535353535000000000000000000000000000000000000000000000000000000000016e360c080"
     "a0b9c9c1f802b5b00a7567e0ef9735ce411b34873ec4f58933f8d1af0ff57b5164a0662e5db50ef6caa961895f20ff48a43f4e8df8ed673f"
     "14b7859044bc492b2c72",
     "21be280fe77308e5e663fc4c0bfa5d74750fb97654ff2cf2aed5116a2f355b07"},
    {"polygon, nonce 0", "4646464646464646464646464646464646464646464646464646464646464646", 137, 0u, "30000000000",
     "250000000000", 65000u, "8f3cf7ad23cd3cadbd9735aff958023239c6a063", "0",
     "a9059cbb00000000000000000000000000000000000000000000000000000000000000ff000000000000000000000000000000000000000000"
     "0000000de0b6b3a7640000",
     "9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f", "e41f385da639105df09e2fb0f6e8b2594dd13275968a60f2441b901bb5f5c709", 0,
     "02f8b28189808506fc23ac00853a3529440082fde8948f3cf7ad23cd3cadbd9735aff958023239c6a06380b844a9059cbb00000000000000"
     "000000000000000000000000000000000000000000000000ff0000000000000000000000000000000000000000000000000de0b6b3a764000"
     "0c080a092fbe469b7ee72b9425518b2a8140a0b4fc45e41c9b7f254130a4c94379a33a6a07afaebb37e82ebc4a2ef12bfd83bdb0747b6142c"
     "f389dffa97e609f760de6d5f",
     "f38f8119030058a3c9627332187dc72089aedc71b8e9e6f099c8ee10641edb46"},
    {"plain value, long fields", "0000000000000000000000000000000000000000000000000000000000000001", 1,
     18446744073709551615u, "1", "1000000000000000000000000000000", 21000u, "ffffffffffffffffffffffffffffffffffffffff",
     "115792089237316195423570985008687907853269984665640564039457584007913129639935", "",
     "7e5f4552091a69125d5dfcb7b8c2659029395bdf", "c019dc29edea7c6fdad58e426d50272403fad045a4a0393c730931ab2c6c5a2d", 1,
     "02f8970188ffffffffffffffff018d0c9f2c9cd04674edea4000000082520894ffffffffffffffffffffffffffffffffffffffffa0ffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffff80c001a0d31819cde43b4492a92ee50043e81fe12d656976453c4f"
     "decab9007b32c84b38a018f86ed022cb9cfb3fa952629a828fd0c238ed12117330abd659c9003444f1eb",
     "0c2ae4496f56112d6046cb389df6de7cc04af00b1fc3ec66c5599dfa8282618b"},
};

// Leaves yParity, r and s at zero, so the result has to go through Sign before its raw bytes or
// sender mean anything.
DynamicFeeTx Unsigned(const TxRow& r) {
  DynamicFeeTx tx;
  tx.chainId = r.chainId;
  tx.nonce = r.nonce;
  tx.maxPriorityFeePerGas = BigInt(r.tip);
  tx.maxFeePerGas = BigInt(r.cap);
  tx.gas = r.gas;
  tx.to = H(r.to);
  tx.value = BigInt(r.value);
  tx.data = H(r.data);
  return tx;
}

TEST(DynamicFeeTx, IndependentVectors) {
  for (const auto& r : kTxRows) {
    SCOPED_TRACE(r.name);
    DynamicFeeTx tx = Unsigned(r);
    // Checked before signing: the signing hash depends on the unsigned fields alone.
    EXPECT_EQ(X(tx.SigningHash()), r.signingHash);
    // What follows reads the signature, so a failure ends the test.
    ASSERT_TRUE(tx.Sign(H(r.key)).has_value());
    EXPECT_EQ(tx.yParity, r.yParity);
    EXPECT_EQ(X(tx.Raw()), r.raw);
    EXPECT_EQ(X(tx.Hash()), r.hash);
    // The sender is recovered from the signature here and derived from the key on the next line;
    // both must give the row's address.
    EXPECT_EQ(X(tx.Sender().value()), r.sender);
    EXPECT_EQ(X(AddressOfKey(H(r.key)).value()), r.sender);
  }
  // The transfer's call data is the first row's input.
  EXPECT_EQ(X(Erc20Transfer(H("3535353535353535353535353535353535353535"), 1500000).value()), kTxRows[0].data);
  // After the selector come 12 zero bytes, which pad the 20-byte owner to a full word.
  EXPECT_EQ(X(Erc20BalanceOf(std::string(20, '\x11'))), "70a08231000000000000000000000000" + std::string(40, '1'));
  EXPECT_EQ(X(Erc20Decimals()), "313ce567");
  // 62 zeros and "12" make one 32-byte word with the value 0x12, which is 18.
  EXPECT_EQ(AbiUint(H(std::string(62, '0') + "12")).value(), 18);
  // An empty answer must be an error and not pass as 0.
  EXPECT_FALSE(AbiUint("").has_value());
}

// A value past its field would be written longer and read as another.
TEST(DynamicFeeTx, FieldsPastTheirWidthAreRefused) {
  // Worked out here rather than taken from MaxUint256, so a wrong limit there would show up.
  const BigInt max = (BigInt(1) << 256) - 1;
  const std::string to(20, '\x35');
  struct Case {
    const char* name;
    BigInt amount;
    bool ok;
  } cases[] = {{"2^256 - 1", max, true}, {"2^256", max + 1, false}, {"-1", -1, false}, {"0", 0, true}};
  for (const auto& c : cases) {
    auto d = Erc20Transfer(to, c.amount);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (d) {
      // 4 selector bytes and two words of 32.
      EXPECT_EQ(d->size(), 68u) << c.name;
    } else {
      EXPECT_EQ(d.error(), common::kErrAmountRange) << c.name;
    }
  }
  struct Field {
    const char* name;
    // A pointer to member lets one loop put every amount into each of the four big fields.
    BigInt DynamicFeeTx::* field;
  } fields[] = {{"chain id", &DynamicFeeTx::chainId},
                {"tip cap", &DynamicFeeTx::maxPriorityFeePerGas},
                {"fee cap", &DynamicFeeTx::maxFeePerGas},
                {"value", &DynamicFeeTx::value}};
  for (const auto& f : fields) {
    for (const auto& c : cases) {
      // Starts from a fresh transaction each time, so the field under test is the only one that
      // can be out of range.
      DynamicFeeTx tx = Unsigned(kTxRows[0]);
      tx.*f.field = c.amount;
      auto st = tx.Sign(H(kTxRows[0].key));
      EXPECT_EQ(st.has_value(), c.ok) << f.name << " " << c.name;
      if (!st) EXPECT_EQ(st.error(), common::kErrAmountRange) << f.name << " " << c.name;
      // What is signed is read back whole.
      if (st) EXPECT_TRUE(FromSignedText(SignedText(tx)).has_value()) << f.name << " " << c.name;
    }
  }
}

TEST(DynamicFeeTx, JsonForm) {
  DynamicFeeTx tx = Unsigned(kTxRows[0]);
  ASSERT_TRUE(tx.Sign(H(kTxRows[0].key)).has_value());
  const std::string want =
      R"({"type":"0x2","chainId":"0x1","nonce":"0x7","to":"0xdac17f958d2ee523a2206206994597c13d831ec7","gas":"0xea60",)"
      R"("maxPriorityFeePerGas":"0x77359400","maxFeePerGas":"0x6fc23ac00","value":"0x0","input":"0x)" +
      std::string(kTxRows[0].data) +
      R"(","accessList":[],"v":"0x0","r":"0xb9c9c1f802b5b00a7567e0ef9735ce411b34873ec4f58933f8d1af0ff57b5164",)"
      R"("s":"0x662e5db50ef6caa961895f20ff48a43f4e8df8ed673f14b7859044bc492b2c72","yParity":"0x0",)"
      R"("hash":"0x21be280fe77308e5e663fc4c0bfa5d74750fb97654ff2cf2aed5116a2f355b07"})";
  // Compares the whole text, so the order of the keys and the absence of blanks are fixed as well.
  EXPECT_EQ(TxJson(tx), want);
  EXPECT_EQ(SignedText(tx), X(want));
  auto back = FromSignedText(SignedText(tx));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Equal raw bytes mean that every field and the signature came through the text unchanged.
  EXPECT_EQ(X(back->Raw()), kTxRows[0].raw);

  // Another key order, other keys and upper-case hex digits read alike.
  nlohmann::json j = nlohmann::json::parse(want);
  nlohmann::json shuffled = j;  // dumped with its keys sorted
  // An unknown key, even with a null value, must not disturb the reading.
  shuffled["blockHash"] = nullptr;
  // The same 60000 as "0xea60"; the hash is taken over the number, not its spelling, so it still
  // matches.
  shuffled["gas"] = "0xEA60";
  auto other = TxFromJson(shuffled.dump());
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(X(other->Raw()), kTxRows[0].raw);

  struct Bad {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    utils::testutil::WantError want;  // none: any error
  } bad[] = {
      {"changed value", [](auto& j) { j["value"] = "0x1"; }, kErrTxHashMismatch},
      {"changed signature", [](auto& j) { j["s"] = "0x1"; }, kErrTxHashMismatch},
      {"legacy type", [](auto& j) { j["type"] = "0x0"; }, kErrTxType},
      {"missing nonce", [](auto& j) { j.erase("nonce"); }, "json: nonce: missing"},
      {"leading zero", [](auto& j) { j["nonce"] = "0x07"; }, "json: nonce: hex number with leading zero digits"},
      {"no digits", [](auto& j) { j["gas"] = "0x"; }, ""},
      {"no prefix", [](auto& j) { j["gas"] = "60000"; }, ""},
      {"number", [](auto& j) { j["gas"] = 60000; }, "json: gas: not a string"},
      {"nonce over 64 bits", [](auto& j) { j["nonce"] = "0x10000000000000000"; }, ""},
      {"odd input", [](auto& j) { j["input"] = "0xa"; }, ""},
      {"short to", [](auto& j) { j["to"] = "0x1234"; }, "json: to: not a 20-byte address"},
      {"access list entry", [](auto& j) { j["accessList"] = nlohmann::json::array({nlohmann::json::object()}); }, ""},
      {"v and yParity differ", [](auto& j) { j["yParity"] = "0x1"; }, "json: yParity: differs from v"},
      {"v of 27", [](auto& j) { j["v"] = "0x1b"; j.erase("yParity"); }, "json: v: not 0 or 1"},
  };
  for (const auto& b : bad) {
    // Each edit works on its own copy, so a row has just its own defect. The row with v of 27 also
    // removes yParity; otherwise the comparison of the two would fail first and hide the range
    // check.
    nlohmann::json e = j;
    b.edit(e);
    auto r = TxFromJson(e.dump());
    ASSERT_FALSE(r.has_value()) << b.name;
    if (!b.want.none()) EXPECT_TRUE(b.want.Matches(r.error())) << b.name << ": " << r.error() << " want " << b.want;
  }
  EXPECT_EQ(FromSignedText("zz").error(), kErrSignedNotHex);
  // Valid JSON, but a list instead of an object.
  EXPECT_FALSE(TxFromJson("[1]").has_value());
  // Without a hash the fields alone are taken.
  nlohmann::json nohash = j;
  nohash.erase("hash");
  // The hash rebuilt from the fields must still be the row's, although the text did not state it.
  EXPECT_EQ(X(TxFromJson(nohash.dump())->Hash()), kTxRows[0].hash);
}

TEST(Quantity, Forms) {
  EXPECT_EQ(Quantity(uint64_t{0}), "0x0");
  // One byte gives "0f", whose leading zero has to go.
  EXPECT_EQ(Quantity(uint64_t{15}), "0xf");
  EXPECT_EQ(Quantity(uint64_t{256}), "0x100");
  // A negative number has no form as a quantity and prints as zero.
  EXPECT_EQ(Quantity(BigInt(-5)), "0x0");
  EXPECT_EQ(ParseQuantity("0x0").value(), 0);
  EXPECT_EQ(ParseQuantity("0xfFf").value(), 4095);
  // 64 digits are the most allowed. The first row of the table below has 65 digits, is exactly
  // 2^256 and is refused.
  EXPECT_EQ(ParseQuantity("0x" + std::string(64, 'f')).value(), (BigInt(1) << 256) - 1);
  struct BadQuantity {
    std::string text;
    const utils::Error* want;
  };
  const BadQuantity badQuantities[] = {
      {"0x1" + std::string(64, '0'), &kErrUint256Range},
      {"0xg", &kErrHexSyntax},
      {"12", &kErrNoHexPrefix},
      {"0x", &kErrEmptyNumber},
      {"0x01", &kErrLeadingZero},
  };
  for (const auto& q : badQuantities) {
    auto r = ParseQuantity(q.text);
    ASSERT_FALSE(r.has_value()) << q.text;
    EXPECT_EQ(r.error(), *q.want) << q.text << ": " << r.error();
  }
  // 2^64 is a good 256-bit quantity, so the error must come from the narrower check.
  EXPECT_EQ(ParseQuantity64("0x10000000000000000").error(), kErrUint64Range);
  EXPECT_EQ(ParseHexBytes("0xabc").error(), kErrOddLength);
  EXPECT_EQ(ParseHexBytes("0xzz").error(), kErrHexSyntax);
  // "0x" is a valid empty byte string here, while ParseQuantity refuses it as a number without
  // digits.
  EXPECT_EQ(ParseHexBytes("0x").value(), "");
}

TEST(RpcClient, EachMethodsRequestAndAnswer) {
  // Answers by method name. A method not listed gets an object without a result.
  RpcServer server([](const nlohmann::json& q) -> std::pair<int, std::string> {
    const std::string m = q["method"];
    if (m == "eth_blockNumber") return {200, Reply(q, "0x10d4f")};
    if (m == "eth_getTransactionCount") return {200, Reply(q, "0x7")};
    if (m == "eth_call") return {200, Reply(q, "0x" + std::string(62, '0') + "12")};
    if (m == "eth_estimateGas") return {200, Reply(q, "0xc351")};
    if (m == "eth_maxPriorityFeePerGas") return {200, Reply(q, "0x77359400")};
    if (m == "eth_sendRawTransaction") return {200, Reply(q, "0x" + std::string(64, 'a'))};
    // Four base fees come with three blocks, because the node adds the fee of the block after the
    // range. The reward rows have three, one and no entries on purpose.
    if (m == "eth_feeHistory") {
      return {200, Reply(q, {{"oldestBlock", "0x10d4c"},
                             {"baseFeePerGas", {"0x1", "0x2", "0x3", "0x4"}},
                             {"gasUsedRatio", {0.5, 0.5, 0.5}},
                             {"reward", nlohmann::json::array({nlohmann::json::array({"0xa", "0xb", "0xc"}),
                                                               nlohmann::json::array({"0x1"}), nlohmann::json::array()})}})};
    }
    return {200, "{}"};
  });
  // One client serves the whole test and numbers its requests from 1. A call added or moved below
  // shifts the ids in the expected bodies.
  RpcClient c(server.Url());
  const std::string from(20, '\x11'), to(20, '\x22');
  EXPECT_EQ(c.BlockNumber().value(), 0x10d4fu);
  EXPECT_EQ(c.NonceAt(from).value(), 7u);
  // Only `to` and `data` are set; the expected body shows that unset members are left out rather
  // than sent as null or zero.
  CallMsg call;
  call.to = to;
  call.data = Erc20Decimals();
  EXPECT_EQ(AbiUint(c.CallContract(call).value()).value(), 18);
  CallMsg est;
  est.from = from;
  est.to = to;
  // 30 gwei in wei, sent as 0x6fc23ac00.
  est.maxFeePerGas = BigInt(30) * 1000000000;
  est.maxPriorityFeePerGas = BigInt(2) * 1000000000;
  est.data = Erc20Transfer(to, 5).value();
  // 0xc351 is 50001.
  EXPECT_EQ(c.EstimateGas(est).value(), 50001u);
  auto h = c.FeeHistoryOf(20, 0x10d4f, {25, 50, 90});
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(h->oldestBlock, 0x10d4cu);
  // The last entry, 0x4, belongs to the block after the range.
  EXPECT_EQ(h->baseFeePerGas.back(), 4);
  // Short reward rows are kept as they came, neither padded nor dropped, so a reader has to check
  // a row's size before picking a percentile.
  ASSERT_EQ(h->reward.size(), 3u);
  EXPECT_EQ(h->reward[0][2], 12);
  EXPECT_EQ(h->reward[1].size(), 1u);
  EXPECT_EQ(c.SuggestGasTipCap().value(), 2000000000);
  EXPECT_EQ(X(c.SendRawTransaction(H("02c0")).value()), std::string(64, 'a'));

  const std::string a11 = "0x" + std::string(40, '1'), a22 = "0x" + std::string(40, '2');
  // The exact bodies in call order. The nonce and the call are asked for at "latest", while the
  // gas estimate names no block; the block count 20 goes out as "0x14", but the percentiles stay
  // plain numbers.
  const std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})",
      R"({"jsonrpc":"2.0","id":2,"method":"eth_getTransactionCount","params":[")" + a11 + R"(","latest"]})",
      R"({"jsonrpc":"2.0","id":3,"method":"eth_call","params":[{"to":")" + a22 + R"(","input":"0x313ce567"},"latest"]})",
      R"({"jsonrpc":"2.0","id":4,"method":"eth_estimateGas","params":[{"from":")" + a11 + R"(","to":")" + a22 +
          R"(","maxFeePerGas":"0x6fc23ac00","maxPriorityFeePerGas":"0x77359400","input":"0xa9059cbb000000000000000000000000)" +
          std::string(40, '2') + std::string(63, '0') + R"(5"}]})",
      R"({"jsonrpc":"2.0","id":5,"method":"eth_feeHistory","params":["0x14","0x10d4f",[25,50,90]]})",
      R"({"jsonrpc":"2.0","id":6,"method":"eth_maxPriorityFeePerGas","params":[]})",
      R"({"jsonrpc":"2.0","id":7,"method":"eth_sendRawTransaction","params":["0x02c0"]})",
  };
  // Comparing the whole list also shows that no call sent a second request.
  EXPECT_EQ(server.Bodies(), want);
}

TEST(RpcClient, Failures) {
  // The status comes before the body: the row with status 500 carries a good result and must still
  // fail. An error member without a message is reported as its JSON text.
  struct Case {
    const char* name;
    int status;
    std::string body;  // "{id}" stands for the request's id
    utils::testutil::WantError want;  // none: any error
  } cases[] = {
      {"error member", 200, R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32000,"message":"nonce too low"}})",
       "nonce too low"},
      {"error without message", 200, R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32000}})",
       R"(JSON-RPC error: {"code":-32000})"},
      {"status 500 with a result", 500, R"({"jsonrpc":"2.0","id":{id},"result":"0x1"})",
       R"(500 Bad: {"jsonrpc":"2.0","id":1,"result":"0x1"})"},
      {"not JSON", 200, "<html>", kErrReplyNotObject},
      {"no result", 200, R"({"jsonrpc":"2.0","id":{id}})", kErrReplyNoResult},
      {"another id", 200, R"({"jsonrpc":"2.0","id":99,"result":"0x1"})", kErrReplyId},
      {"result not a quantity", 200, R"({"jsonrpc":"2.0","id":{id},"result":12})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server([&](const nlohmann::json& q) -> std::pair<int, std::string> {
      std::string b = c.body;
      // Echoes the request's id where the row asks for it. The row with id 99 has no placeholder
      // and so answers with the wrong id.
      if (auto p = b.find("{id}"); p != std::string::npos) b.replace(p, 4, q["id"].dump());
      return {c.status, b};
    });
    // A new client for each row starts its ids at 1, which is why the row with status 500 expects
    // "id":1 in its message.
    auto r = RpcClient(server.Url()).BlockNumber();
    ASSERT_FALSE(r.has_value());
    if (!c.want.none()) EXPECT_TRUE(c.want.Matches(r.error())) << r.error() << " want " << c.want;
  }
  // Nobody listening.
  RpcClient closed("http://127.0.0.1:1");
  EXPECT_FALSE(closed.BlockNumber().has_value());
  // Only host and port remain. User name, password, path and query are dropped, so a key carried
  // in the URL is not in the result.
  EXPECT_EQ(HostOfUrl("https://user:pw@polygon.example:8545/v3/secret?x=1"), "polygon.example:8545");
}

TEST(GetFeeForEth, MediansOfTheBlocksWithAllThreeRewards) {
  // Each inner list is one block, its columns the 25th, 50th and 90th percentile. The columns are
  // not in ascending order, so a median taken without sorting would be wrong: the first reads 1,
  // 3, 2 once the short row is left out.
  nlohmann::json reward = nlohmann::json::array({nlohmann::json::array({"0x1", "0x5", "0x9"}),
                                                 nlohmann::json::array({"0x2"}),  // missing two: left out
                                                 nlohmann::json::array({"0x3", "0x6", "0xa"}),
                                                 nlohmann::json::array({"0x2", "0x4", "0xb"})});
  // Switched by the test while the server is up; atomic because the handler need not run on the
  // test's thread.
  std::atomic<bool> empty{false};
  RpcServer server([&](const nlohmann::json& q) -> std::pair<int, std::string> {
    const std::string m = q["method"];
    if (m == "eth_blockNumber") return {200, Reply(q, "0x64")};
    if (m == "eth_maxPriorityFeePerGas") return {200, Reply(q, "0x2")};
    // Any other method gets the fee history. Its oldest block 0x51 is 81, the first of the 20
    // blocks that end at 0x64, which is 100.
    return {200, Reply(q, {{"oldestBlock", "0x51"},
                           {"baseFeePerGas", {"0x9", "0xa"}},
                           {"reward", empty ? nlohmann::json::array() : reward}})};
  });
  auto f = GetFeeForEth(server.Url());
  ASSERT_TRUE(f.has_value()) << f.error();
  // The last base fee of the list, 0xa, not the first.
  EXPECT_EQ(f->baseFee, 10);
  EXPECT_EQ(f->suggestedTip, 2);
  EXPECT_EQ(f->p25, 2);  // [1, 2, 3]
  EXPECT_EQ(f->p50, 5);  // [4, 5, 6]
  EXPECT_EQ(f->p90, 10);  // [9, 10, 11]
  auto bodies = server.Bodies();
  // Three requests in a fixed order: the latest block, the history up to that block, then the tip.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].find(R"("params":["0x14","0x64",[25,50,90]])"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find("eth_maxPriorityFeePerGas"), std::string::npos);

  empty = true;
  // Without a single full reward row there is no median to take, so the lookup fails instead of
  // returning zeros.
  EXPECT_EQ(GetFeeForEth(server.Url()).error(), kErrPriorityFeeData);
  // The three requests from before plus two: the block number and the history.
  EXPECT_EQ(server.Bodies().size(), 5u);  // no tip asked
  // An empty URL fails before any request, while an address that does not answer fails at the
  // first one, the block number. Each has its own error.
  EXPECT_EQ(GetFeeForEth("").error(), kErrFeeClient);
  EXPECT_EQ(GetFeeForEth("http://127.0.0.1:1").error(), kErrLatestBlock);
}

}  // namespace
}  // namespace zelbwallet::wallet::evm
