/*
 * Pins the bytes, ids, signatures, checks, JSON views and storage of chain transactions and block
 * heads against fixed vectors. Transactions are built unsigned by name, signed with a key derived
 * from the vector's seed, given their id, and then compared, decoded again or edited to provoke
 * one refusal at a time. Later tests reuse the same signed vectors for block records, caches,
 * balance changes, history entries and fee rules, so a change to the builders moves the expected
 * bytes of many tests. Some tests change process-wide settings and must put them back, because the
 * tests share one process. The last tests cover the helpers that split work between threads,
 * mainly that nothing outlives the call that started it.
 */
#include "zelb_chain/mining/tx/spread.h"
#include "zelb_chain/mining/tx/tx_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <optional>
#include <thread>
#include <string_view>
#include <variant>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/mining/tx/tx_nft.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "keystore/adapter/sign.h"
#include "keystore/adapter/testing/stub_keystore.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

// One expected transaction: the name picks the branch in Build, the seed gives the signing key,
// and the rest is lowercase hex apart from the Base64 text. sign0 to sign2 are what GetWaitSign
// answers for indexes 0 to 2, so the null in sign2 stands for an index beyond the inputs. Tests
// address the table by position (0 and 1 are pays, 3 the reward, 4 the NFT), so entries cannot be
// reordered freely.
struct TxVector {
  const char* name;
  const char* seed;
  const char* serialize;
  const char* id;
  const char* sign0;
  const char* sign1;
  const char* sign2;  // nullptr: no signed bytes
  const char* proto;
  const char* base64;
};
// Key, message and signature in hex for one verifier case. The expected answers live in the tests,
// in parallel arrays with the same order, so a new row here needs a matching answer in both
// verifier tests.
struct VerifierVector {
  const char* name;
  const char* puk;
  const char* msg;
  const char* sig;
  bool sodium;
};
// Expected forms of the head that VectorHead makes with this growth. The growth also indexes a
// two-element array in MatchIndependentVectors, so it must stay 0 or 1, and both values must occur
// for the size comparison there.
struct HeadVector {
  const char* name;
  uint64_t growth;
  const char* serialize;
  const char* hash;
  const char* sign;
  const char* proto;
};
// A stored record of one class and what decoding it must give. carried is the id written in the
// record and fresh the id computed from the content once the carried one is cleared; the two are
// kept apart because BuildHash leaves an id that is already set. back is the record after decoding
// and encoding again, held separately from the input record.
struct DecodeVector {
  const char* name;
  uint64_t cls;
  const char* record;
  const char* serialize;
  const char* carried;
  const char* fresh;
  const char* sign0;
  const char* sign1;
  const char* sign2;  // nullptr: no signed bytes
  const char* back;
  const char* view;
};
#include "zelb_chain/mining/tx/tx_vectors.inc"

// Dereferences the decoded value without a check, so it is for well-formed hex literals and vector
// fields only.
std::string Unhex(std::string_view h) { return *utils::HexDecode(h); }

// A local encoder, so that the expected Base64 of a record does not rest on the library under
// test. Three bytes form one 24-bit number that is cut into four 6-bit indexes: "abc" is 0x616263,
// which gives 24, 22, 9, 35 and so "YWJj".
std::string Base64(std::string_view b) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The test is i + 2 < size rather than i < size - 2, since the size is unsigned and the
  // subtraction would wrap for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlpha[(v >> k) & 63]);
  }
  // One or two bytes are left over. They are placed at the top of the 24 bits and the missing
  // characters become '=': "M" alone is 0x4d0000, indexes 19 and 16, so "TQ=="; "Ma" gives "TWE=".
  if (size_t rest = b.size() - i) {
    uint32_t v = uint8_t(b[i]) << 16;
    if (rest == 2) v |= uint8_t(b[i + 1]) << 8;
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlpha[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Takes the address as hex of its raw bytes, not as its text form. The value may be 0, which the
// merge and zero-amount tests rely on.
Vout Out(uint64_t value, std::string_view addrHex, uint64_t frozen = 0, std::string domain = {}, uint64_t dtype = 0) {
  Vout v;
  v.Value = value;
  v.Address = AddressCoin(Unhex(addrHex));
  v.FrozenHeight = frozen;
  v.Domain = std::move(domain);
  v.DomainType = dtype;
  return v;
}

// The transactions the python script builds, unsigned.
std::shared_ptr<TxBase> Build(std::string_view name) {
  std::shared_ptr<TxBase> t;
  if (name == "reward") {
    auto r = std::make_shared<Tx_reward>();
    // Equals the sum of the two outputs, 500 + 277. The input keeps nonce 0, because the reward
    // check refuses a reward whose input carries one. The first output has a domain on purpose: it
    // is part of the signed transaction but not of the reward's record.
    r->AllReward = 777;
    r->Vin.emplace_back();
    r->Vin_total = 1;
    r->Vout.push_back(Out(500, kVecAddrMe, 0, "x.im", 2));
    r->Vout.push_back(Out(277, kVecAddrOther));
    r->Vout_total = 2;
    return r;
  }
  if (name == "nft") {
    auto n = std::make_shared<Tx_nft>();
    // The nonce must not be 0 for this class's check to pass. No output is added and Vout_total
    // stays 0, since the same check refuses a declared output.
    n->Vin.emplace_back().Nonce = 3;
    n->Vin_total = 1;
    n->Gas = 20;
    n->LockHeight = 40;
    n->NFT_ID = std::string(8, '\x09');
    n->NFT_Owner = AddressCoin(Unhex(kVecAddrOther));
    n->NFT_name = "Name";
    n->NFT_symbol = "SYM";
    n->NFT_resources = "ipfs://r";
    return n;
  }
  auto tx = std::make_shared<Tx_Pay>();
  tx->Vin.emplace_back();
  if (name == "wallet") {
    tx->Vin_total = 1;
    tx->Vin[0].Nonce = 6 + 1;
    tx->Vout.push_back(Out(123456789, kVecAddrOther));
    tx->Vout_total = 1;
    tx->Gas = 500;
    tx->LockHeight = 1000 + cfg::Wallet_tx_lockHeight;
  } else if (name == "change") {
    tx->Vin_total = 1;
    // The smallest nonce whose magnitude takes two bytes, 01 00. It would expose a swapped byte
    // order, which a one-byte nonce cannot.
    tx->Vin[0].Nonce = 256;
    tx->Vout.push_back(Out(1000, kVecAddrOther, 1700000000, "bob.im", 3));
    tx->Vout.push_back(Out(250, kVecAddrMe));
    tx->Vout_total = 2;
    tx->Gas = 10;
    tx->LockHeight = 99;
    tx->Payload = "abc";
    tx->Comment = "memo";
  } else {
    // Reached by any name not handled above. The declared counts, 3 and 5, deliberately disagree
    // with the lists, which hold one input and no output, so the vector shows whether the bytes
    // carry the counts or the list sizes.
    tx->Vin_total = 3;
    tx->Vin[0].Nonce = 1;
    tx->Vout_total = 5;
  }
  return tx;
}

// Returns a copy that the caller can edit freely. The cast result is dereferenced unchecked, so
// the name must be one that Build turns into a Tx_Pay, not "reward" or "nft".
Tx_Pay BuildPay(std::string_view name) { return *std::dynamic_pointer_cast<Tx_Pay>(Build(name)); }

// The expanded Ed25519 key is the 32-byte seed followed by the 32-byte public key, which is why
// the tests take the public key as substr(32) of this string.
std::string PrivateKey(std::string_view seedHex) {
  return keystore::v1::crypto::Ed25519FromSeed(Unhex(seedHex))->private_key;
}

// Signs and identifies as the wallet's signer does.
std::shared_ptr<TxBase> SignedVector(const TxVector& v) {
  auto tx = Build(v.name);
  std::string prk = PrivateKey(v.seed);
  // The key goes into the input before signing, so the input is complete but for its signature
  // when its signed bytes are taken. Each vector has exactly one input to sign, at index 0.
  tx->Vin[0].Puk = prk.substr(32);
  auto sig = tx->GetSign(prk, 0);
  EXPECT_TRUE(sig.has_value());
  EXPECT_TRUE(tx->SetSign(0, *sig));
  // Comes last, because BuildHash does not replace an id once set: called before SetSign, it would
  // fix the id of the unsigned content and later calls would not correct it.
  tx->BuildHash();
  return tx;
}
Tx_Pay SignedPay(const TxVector& v) { return *std::dynamic_pointer_cast<Tx_Pay>(SignedVector(v)); }

TEST(ChainTxBytes, MatchIndependentVectors) {
  for (const auto& v : kTxVectors) {
    SCOPED_TRACE(v.name);
    auto txp = SignedVector(v);
    TxBase& tx = *txp;
    EXPECT_EQ(utils::HexEncode(tx.Serialize()), v.serialize);
    EXPECT_EQ(utils::HexEncode(tx.Hash), v.id);
    const char* want[] = {v.sign0, v.sign1, v.sign2};
    // Index 1 is already one past the single input, and bytes are still given there, as the rule
    // is "nothing for i > inputs". So the loop runs to 2 to reach the null entry, and presence is
    // asserted before the bytes are compared.
    for (uint64_t i = 0; i < 3; ++i) {
      auto got = tx.GetWaitSign(i);
      ASSERT_EQ(got.has_value(), want[i] != nullptr) << i;
      if (got) EXPECT_EQ(utils::HexEncode(*got), want[i]) << i;
    }
    auto proto = tx.Proto();
    ASSERT_TRUE(proto.has_value());
    EXPECT_EQ(utils::HexEncode(*proto), v.proto);
    EXPECT_EQ(Base64(*proto), v.base64);
    EXPECT_TRUE(tx.CheckSign({}).has_value());

    // Decoding the record, under its class and under 0, gives it back.
    for (uint64_t cls : {tx.Type, uint64_t{0}}) {
      // The record's own class takes the direct path; class 0 makes the decoder read the class
      // from the record's common part. Both must end in the same type, bytes and carried id. The
      // bytes are passed by pointer because a null pointer has its own meaning, no record at all.
      auto back = ParseTxBaseProto(cls, &*proto);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      ASSERT_TRUE(*back);
      EXPECT_EQ((*back)->Class(), tx.Type);
      // The reward's record carries no domain fields, so its domain output reads back without them.
      if (std::string_view(v.name) != "reward") EXPECT_EQ((*back)->Serialize(), tx.Serialize());
      EXPECT_EQ((*back)->GetHash(), tx.Hash);
      EXPECT_EQ(*(*back)->Proto(), *proto);
    }
  }
}

TEST(ChainTxBytes, NonceMagnitudes) {
  struct Case {
    uint64_t nonce;
    std::string_view bytes;
  } cases[] = {{0, ""}, {1, "01"}, {255, "ff"}, {256, "0100"}, {65536, "010000"}};
  for (const auto& c : cases) {
    Vin v;
    v.Puk = "P";
    v.Sign = "S";
    v.Nonce = c.nonce;
    // 0x50 and 0x53 are the "P" and "S" set above, and the nonce follows the signature directly,
    // with no length in between. Nonce 0 adds nothing and leaves just 5053, while 256 gives
    // 50530100. The round trip below needs NonceFromBytes to read the empty string as 0.
    EXPECT_EQ(utils::HexEncode(v.SerializeVin()), "5053" + std::string(c.bytes)) << c.nonce;
    EXPECT_EQ(NonceFromBytes(NonceBytes(v.Nonce)), v.Nonce);
  }
  // A nonce beyond 64 bits keeps every byte.
  BigNonce big = BigNonce(1) << 80;
  EXPECT_EQ(utils::HexEncode(NonceBytes(big)), "0100000000000000000000");
}

TEST(ChainTxBytes, IdIsSetOnceAndCarriesTheClass) {
  Tx_Pay tx = SignedPay(kTxVectors[0]);
  // 40 bytes are the class as 8 little-endian bytes, here 4 for a pay, and then 32 more. Loading a
  // transaction by its id depends on this prefix to learn the class.
  ASSERT_EQ(tx.Hash.size(), 40u);
  EXPECT_EQ(utils::HexEncode(tx.Hash.substr(0, 8)), "0400000000000000");
  std::string id = tx.Hash;
  // The content changes but the id does not: BuildHash acts only on an empty Hash. Code that edits
  // a transaction and wants the new id has to clear Hash first, as the NFT test does.
  tx.Gas = 1;
  tx.BuildHash();
  EXPECT_EQ(tx.Hash, id);
}

TEST(ChainTxBytes, OutputSignedBytes) {
  Tx_Pay tx = BuildPay("change");
  auto b = tx.GetVoutSignSerialize(1);
  ASSERT_TRUE(b.has_value());
  // The output's index goes in front as 8 little-endian bytes, so two equal outputs at different
  // positions still have different signed bytes.
  EXPECT_EQ(*b, std::string("\x01\0\0\0\0\0\0\0", 8) + tx.Vout[1].Serialize());
  EXPECT_FALSE(tx.GetVoutSignSerialize(2).has_value());
  // GetSign gives nothing for an empty key or for index 2, which lies beyond the bytes an input
  // list of one can offer. SetSign is stricter about the index: with one input, 1 is already
  // refused, because it has to write into an existing input.
  EXPECT_FALSE(tx.GetSign("", 0).has_value());
  EXPECT_FALSE(tx.GetSign(PrivateKey(kTxVectors[0].seed), 2).has_value());
  EXPECT_FALSE(tx.SetSign(1, "x"));
}

// The one verifier's answers, pinned: block and transaction acceptance
// depend on them. Where libsodium is stricter (small-order keys) the chain
// keeps RFC 8032's cofactorless check as the key store's verifier gives it.
TEST(ChainSignVerifier, PinnedAnswers) {
  struct Want {
    std::string_view name;
    bool ours;
  } want[] = {
      {"rfc8032 test 1", true},
      {"rfc8032 test 2", true},
      {"rfc8032 test 3", true},
      {"S + L (non-canonical S)", false},
      {"S = L", false},
      {"flipped signature bit", false},
      {"other message", false},
      {"small-order key, identity R, S 0", true},
      {"non-canonical small-order key", true},
      {"31-byte key", false},
      {"33-byte key", false},
      {"63-byte signature", false},
  };
  // The answers are matched to the vectors by position, so the counts must agree before the loop
  // indexes either array. The name check inside the loop then stops the test if the two lists are
  // merely in a different order.
  ASSERT_EQ(std::size(want), std::size(kVerifierVectors));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& v = kVerifierVectors[i];
    ASSERT_EQ(want[i].name, v.name);
    EXPECT_EQ(VerifyChainSign(Unhex(v.puk), Unhex(v.msg), Unhex(v.sig)), want[i].ours) << v.name;
  }
}

// The memory of verified signatures changes no answer: warm, after the
// side-by-side verification of all of them (the refused ones among them),
// after it is emptied, and outside any scope; a valid triple with any part
// changed is still refused once the triple is remembered.
TEST(ChainSignVerifier, RememberedAnswersStayThePinnedOnes) {
  const bool pinned[] = {true, true, true, false, false, false, false, true, true, false, false, false};
  ASSERT_EQ(std::size(pinned), std::size(kVerifierVectors));
  std::vector<ChainSignCheck> all;
  for (const auto& v : kVerifierVectors) all.push_back({Unhex(v.puk), Unhex(v.msg), Unhex(v.sig)});
  // Eight copies of the twelve triples, 96 in all, so that the side-by-side verification meets
  // duplicates as well as triples that must fail. This is far below half of kVerifiedSignMemory,
  // so none is left out for lack of room.
  std::vector<ChainSignCheck> repeated;
  for (int k = 0; k < 8; ++k) repeated.insert(repeated.end(), all.begin(), all.end());
  // What happens before each round: 0 starts empty, 1 finds what round 0 remembered, 2 has
  // everything verified ahead on several threads, 3 starts empty again. A fifth round follows the
  // list and runs with no scope at all.
  const std::function<void()> before[] = {
      [] { ForgetVerifiedChainSigns(); },
      [] {},
      [&] { PreverifyChainSigns(repeated); },
      [] { ForgetVerifiedChainSigns(); },
  };
  for (size_t round = 0; round <= std::size(before); ++round) {
    // Declared inside the loop so that it closes at the end of each round. In the last round it
    // stays empty, and VerifyChainSign then has to answer without the memory.
    std::optional<ChainSignMemoScope> scope;
    if (round < std::size(before)) {
      scope.emplace();
      before[round]();
    }
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(VerifyChainSign(all[i].puk, all[i].message, all[i].sign), pinned[i])
          << kVerifierVectors[i].name << " round " << round;
    }
  }
  ChainSignMemoScope scope;
  // Round 3 emptied the memory and then verified this triple inside a scope, which put it back.
  // The scope opened just above is needed too, since lookups happen only while one lives on this
  // thread.
  const auto& good = all[1];  // remembered now
  ASSERT_TRUE(VerifyChainSign(good.puk, good.message, good.sign));
  std::string sign = good.sign, message = good.message + "x", puk = all[0].puk;
  // One flipped bit, one extra message byte, another vector's valid key, and a zero byte added to
  // the signature. Each changes a single part of a remembered triple, so a lookup that left a part
  // out, or ignored a part's length, would wrongly accept one of them.
  sign[5] ^= 1;
  EXPECT_FALSE(VerifyChainSign(good.puk, good.message, sign));
  EXPECT_FALSE(VerifyChainSign(good.puk, message, good.sign));
  EXPECT_FALSE(VerifyChainSign(puk, good.message, good.sign));
  EXPECT_FALSE(VerifyChainSign(good.puk, good.message, good.sign + std::string(1, '\0')));
}

TEST(ChainTxChecks, CheckBaseOrder) {
  const std::string prk = PrivateKey(kTxVectors[0].seed);
  // Builds a pay with the given outputs and inputs whose declared counts match the lists. Only
  // input 0 is ever signed, which is enough because a second input is refused for the count alone.
  auto make = [&](std::vector<uint64_t> values, int inputs, bool sign) {
    Tx_Pay tx;
    tx.Vin_total = inputs;
    for (int k = 0; k < inputs; ++k) {
      auto& in = tx.Vin.emplace_back();
      in.Puk = prk.substr(32);
      in.Nonce = 1;
    }
    for (auto v : values) tx.Vout.push_back(Out(v, kVecAddrOther));
    tx.Vout_total = values.size();
    if (sign && inputs > 0) tx.SetSign(0, *tx.GetSign(prk, 0));
    return tx;
  };
  // The cases fix the order as well as the outcome. The two inputs are unsigned and yet the count
  // error comes back, so the count is tested before signatures. A zero amount passes in the first
  // output and fails in a later one; refusing a single zero output is left to the pay class's own
  // check.
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    int inputs;
    bool sign;
    const Error* want;  // nullptr: passes
  } cases[] = {
      {"zero first output", {0, 5}, 1, true, nullptr},
      {"zero later output", {5, 0}, 1, true, &cfg::ERROR_amount_zero},
      {"two inputs before signatures", {5}, 2, false, &cfg::ERROR_pay_vin_too_much},
      {"no input, nothing to verify", {5}, 0, false, nullptr},
      {"unsigned input", {5}, 1, false, &cfg::ERROR_sign_fail},
  };
  for (auto& c : cases) {
    Tx_Pay tx = make(c.values, c.inputs, c.sign);
    auto s = tx.CheckBase();
    if (!c.want) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), *c.want) << c.name;
    }
  }
  // A public key that is not 32 bytes fails as a signature error.
  Tx_Pay tx = make({5}, 1, true);
  // Leaves 31 bytes under a signature that was good a moment before. The wrong key length has to
  // surface as the ordinary signature error, not as an error of its own.
  tx.Vin[0].Puk.pop_back();
  EXPECT_EQ(tx.CheckBase().error(), cfg::ERROR_sign_fail);
}

TEST(ChainTxChecks, PayCheckSignOrder) {
  const std::string prk = PrivateKey(kTxVectors[0].seed);
  struct Case {
    const char* name;
    // Edits run on a copy of the "wallet" pay, whose nonce is 7 and whose single output is not
    // zero, so the edited field alone decides the result. Because signing follows, cases marked as
    // signed cannot fail merely from a stale signature.
    std::function<void(Tx_Pay&)> edit;  // applied before signing
    bool sign;
    const Error* want;
  } cases[] = {
      {"valid", [](Tx_Pay&) {}, true, nullptr},
      {"no input", [](Tx_Pay& t) { t.Vin.clear(); }, false, &cfg::ERROR_pay_vin_too_much},
      {"two inputs", [](Tx_Pay& t) { t.Vin.push_back(t.Vin[0]); }, true, &cfg::ERROR_pay_vin_too_much},
      {"nonce 0, valid signature", [](Tx_Pay& t) { t.Vin[0].Nonce = 0; }, true, &cfg::ERROR_pay_nonce_is_nil},
      {"declared 10000 outputs", [](Tx_Pay& t) { t.Vout_total = 10000; }, true, nullptr},
      {"declared 10001 outputs", [](Tx_Pay& t) { t.Vout_total = 10001; }, false, &cfg::ERROR_pay_vout_too_much},
      {"bad signature", [](Tx_Pay&) {}, false, &cfg::ERROR_sign_fail},
      {"single zero output", [](Tx_Pay& t) { t.Vout[0].Value = 0; }, true, &cfg::ERROR_amount_zero},
  };
  // The output cases change Vout_total while the list keeps its one output, so it is the declared
  // count that is limited: 10000 passes and 10001 does not. The 10001 case is unsigned and still
  // reports the count, which places that test before the signature check.
  for (auto& c : cases) {
    Tx_Pay tx = BuildPay("wallet");
    tx.Vin[0].Puk = prk.substr(32);
    c.edit(tx);
    if (c.sign) tx.SetSign(0, *tx.GetSign(prk, 0));
    auto s = tx.CheckSign({});
    if (!c.want) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), *c.want) << c.name;
    }
  }
}

TEST(ChainTxChecks, LockHeight) {
  Tx_Pay tx;
  // The lock height is the last height at which the transaction is accepted: 100 passes, 101 is
  // refused.
  tx.LockHeight = 100;
  EXPECT_TRUE(tx.CheckLockHeight(0, NoTxContext()).has_value());
  EXPECT_TRUE(tx.CheckLockHeight(100, NoTxContext()).has_value());
  EXPECT_EQ(tx.CheckLockHeight(101, NoTxContext()).error(), cfg::ERROR_tx_lockheight);
}

TEST(ChainTxOutputs, MergeAndClean) {
  const std::string a(kVecAddrMe), b(kVecAddrOther);
  // The merge key is the address together with the frozen height. 5 and 7 share both and become
  // 12; the 3 has the same address but is frozen to 10 and stays apart; the zero output vanishes,
  // so its address does not appear at all.
  auto merged = MergeVouts({Out(5, a), Out(7, a), Out(3, a, 10), Out(0, b)});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Value, 12u);
  EXPECT_EQ(merged[0].FrozenHeight, 0u);
  EXPECT_EQ(merged[1].Value, 3u);
  EXPECT_EQ(merged[1].FrozenHeight, 10u);

  Tx_Pay tx;
  tx.Vout = {Out(5, a), Out(0, a), Out(7, b)};
  tx.Vout_total = 3;
  // Unlike the merge, this keeps each remaining output as it was and in its order. It must also
  // lower Vout_total, here from 3 to 2, or the declared count would no longer fit the list.
  tx.CleanZeroVout();
  ASSERT_EQ(tx.Vout.size(), 2u);
  EXPECT_EQ(tx.Vout[0].Value, 5u);
  EXPECT_EQ(tx.Vout[1].Value, 7u);
  EXPECT_EQ(tx.Vout_total, 2u);
}

TEST(ChainTxPay, SpendAndBalanceChanges) {
  Tx_Pay tx = SignedPay(kTxVectors[1]);  // 1000 frozen to other, 250 back to the sender, gas 10
  // 1000 + 250 + 10: the spend counts every output, the one going back to the sender included,
  // plus the gas. The amount that returns is credited separately in the balance changes.
  EXPECT_EQ(tx.GetSpend(), 1260u);
  auto m = tx.CountTxItemsNew(7);
  const std::string me = Unhex(kVecAddrMe), other = Unhex(kVecAddrOther);
  // Changes are kept per address and then per frozen height. The sender's entry at height 0 gets
  // both the 250 coming back and the whole charge, 250 - 1260 = -1010, and the frozen 1000 sits
  // under its own height for the receiver.
  EXPECT_EQ(m.AddItems[other][1700000000], 1000);
  EXPECT_EQ(m.AddItems[me][0], 250 - 1260);
  EXPECT_EQ(m.Nonce[me], 256);

  Tx_Pay self;
  // Unsigned, which is enough here because counting does not verify. Paying 100 to itself with gas
  // 10 charges 110 and credits 100, so just the gas, -10, remains.
  self.Vin.emplace_back().Puk = tx.Vin[0].Puk;
  self.Vin[0].Nonce = 1;
  self.Vout.push_back(Out(100, kVecAddrMe));
  self.Gas = 10;
  EXPECT_EQ(self.CountTxItemsNew(0).AddItems[me][0], -10);

  // A spend past 64 bits is all there is, never a wrapped small one.
  self.Vout.push_back(Out(UINT64_MAX, kVecAddrOther));
  EXPECT_EQ(self.GetSpend(), UINT64_MAX);
}

TEST(ChainTxAmounts, SumStopsAtItsLimit) {
  auto outs = [](std::vector<uint64_t> values) {
    std::vector<Vout> v(values.size());
    for (size_t i = 0; i < values.size(); ++i) v[i].Value = values[i];
    return v;
  };
  // 62 of these and a gas of 1,000 are 2^64 + 1,046 (python3:
  // 62 * 297528130221121801 + 1000 - 2**64 == 1046).
  constexpr uint64_t kBig = 297'528'130'221'121'801ULL, kGas = 1000;
  const uint64_t kMax64 = UINT64_MAX, kMax63 = INT64_MAX;
  static_assert(kMaxTxAmount == 9'223'372'036'854'775'807ULL);
  // The limit itself is allowed and one more is not. The start is tested too, so a start above the
  // limit gives nothing even with no outputs. With kBig, 30 outputs and the gas make
  // 8,925,843,906,633,655,030, which is under kMaxTxAmount; 31 and the gas exceed it by 1,024.
  struct Case {
    const char* name;
    uint64_t start;
    std::vector<uint64_t> values;
    uint64_t limit;
    std::optional<uint64_t> want;
  } cases[] = {
      {"nothing", 0, {}, kMaxTxAmount, 0},
      {"the start alone", 7, {}, kMaxTxAmount, 7},
      {"62 big outputs and the gas wrap 64 bits", kGas, std::vector<uint64_t>(62, kBig), kMax64, std::nullopt},
      {"all of 64 bits", kMax64 - 1, {1}, kMax64, kMax64},
      {"one past 64 bits", kMax64, {1}, kMax64, std::nullopt},
      {"a start past the limit", kMax63 + 1, {}, kMax63, std::nullopt},
      {"all a balance change carries", 1, {kMax63 - 1}, kMaxTxAmount, kMax63},
      {"one past it", 1, {kMax63}, kMaxTxAmount, std::nullopt},
      {"30 big outputs fit", kGas, std::vector<uint64_t>(30, kBig), kMaxTxAmount, 30 * kBig + kGas},
      {"31 do not", kGas, std::vector<uint64_t>(31, kBig), kMaxTxAmount, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SumAmounts(c.start, outs(c.values), c.limit), c.want) << c.name;
}

// The entries a pay hands the ledger's sink, summed per address and frozen
// height, are its maps.
TEST(ChainTxPay, BalanceChangesAsEntriesAreTheMaps) {
  // A stand-alone ledger sink that folds the entries back into the map form. The pay may hand
  // several entries for one address and height, for example a credit and the charge, so Change has
  // to add to what is there instead of storing it.
  struct Sums final : TxItemSink {
    TxItemCountMap m;
    void Change(const std::string& addr, uint64_t h, int64_t change) override {
      auto& v = m.AddItems[addr][h];
      // Adds as unsigned and converts back, since the case with an output of UINT64_MAX can leave
      // the signed 64-bit range, and signed overflow is undefined while unsigned arithmetic wraps.
      // The sums then stay comparable with the maps.
      v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(change));
    }
    void Nonce(const std::string& addr, const BigNonce& nonce) override { m.Nonce[addr] = nonce; }
  };
  const Tx_Pay signed1 = SignedPay(kTxVectors[1]);
  const std::string puk = signed1.Vin[0].Puk;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string_view>> outs;  // value, address
    std::vector<uint64_t> frozen;                         // per output
    bool noInput;
  } cases[] = {
      {"to another, frozen, and back", {{1000, kVecAddrOther}, {250, kVecAddrMe}}, {1700000000, 0}, false},
      {"to itself", {{100, kVecAddrMe}}, {0}, false},
      {"twice to one address", {{7, kVecAddrOther}, {9, kVecAddrOther}}, {0, 0}, false},
      {"a wrapping spend", {{100, kVecAddrMe}, {UINT64_MAX, kVecAddrOther}}, {0, 0}, false},
      {"no input", {{5, kVecAddrOther}}, {0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tx_Pay tx;
    if (!c.noInput) {
      tx.Vin.emplace_back().Puk = puk;
      tx.Vin[0].Nonce = 300;
    }
    // frozen runs parallel to outs, so a case needs one height per output.
    for (size_t i = 0; i < c.outs.size(); ++i) {
      tx.Vout.push_back(Out(c.outs[i].first, c.outs[i].second));
      tx.Vout.back().FrozenHeight = c.frozen[i];
    }
    tx.Gas = 10;
    Sums got;
    ASSERT_TRUE(tx.CountTxItemsInto(3, got));
    const TxItemCountMap want = tx.CountTxItemsNew(3);
    EXPECT_EQ(got.m.AddItems, want.AddItems);
    EXPECT_EQ(got.m.Nonce, want.Nonce);
  }
  // A class that only has the maps hands nothing.
  Tx_reward reward;
  Sums none;
  // False means that the sink received nothing and that the caller must use CountTxItemsNew
  // instead. A class returning false after handing over some entries would have them counted
  // twice.
  EXPECT_FALSE(reward.CountTxItemsInto(3, none));
  EXPECT_TRUE(none.m.AddItems.empty());
}

TEST(ChainTxJson, ViewOfAPayment) {
  Tx_Pay tx = SignedPay(kTxVectors[1]);
  tx.Payload = "abc\xff";
  std::string want = std::string(R"({"hash":")") + kTxVectors[1].id + R"(","type":4,"vin_total":1,"vin":[{"addr":")" +
                     std::string(kVecAddrMeText) + R"(","puk":")" + utils::HexEncode(tx.Vin[0].Puk) +
                     R"(","n":"256","sign":")" + utils::HexEncode(tx.Vin[0].Sign) +
                     R"("}],"vout_total":2,"vout":[{"value":1000,"address":")" + tx.Vout[0].Address.B58String() +
                     R"(","frozen_height":1700000000},{"value":250,"address":")" + std::string(kVecAddrMeText) +
                     R"(","frozen_height":0}],"gas":10,"lock_height":99,"payload":"abc\ufffd)" +
                     R"(","blockhash":"","timestamp":0,"reward":0,"comment":"memo"})";
  // The nonce is a decimal string because it may exceed 64 bits, keys and signatures are hex, and
  // addresses use their text form. The first output has a domain, but this view leaves it out.
  EXPECT_EQ(tx.GetVOJSON(), want);

  Tx_Pay empty;
  // Without inputs the key is still present and holds an empty array, not null.
  EXPECT_NE(empty.GetVOJSON().find(R"("vin":[],)"), std::string::npos);
}

TEST(ChainTxPay, FreeGasRule) {
  Tx_Pay base = SignedPay(kTxVectors[0]);
  const AddressCoin sender = base.Vin[0].GetPukToAddr();
  TxServices s;
  // The context holds a pointer to s, so entries replaced in s below take effect without making a
  // new context. s has to outlive ctx.
  const TxContext ctx{.Services = &s};
  struct Case {
    const char* name;
    uint64_t cls;
    uint64_t gas;
    std::optional<uint64_t> left;  // the sender's free-gas count, none: not in the set
    // The expected result: a bool is the successful answer, true when the transaction goes free
    // and false when it passes by paying its gas; a pointer names the refusal. An allowance of 0
    // is worth no more than no entry in the set: gas 0 is then refused.
    std::variant<bool, const Error*> want;
  } cases[] = {
      {"gas 499 outside the set", 4, 499, std::nullopt, &cfg::ERROR_tx_gas_too_little},
      {"gas 500 outside the set", 4, 500, std::nullopt, false},
      {"gas 0 in the set", 4, 0, 1, true},
      {"gas 0, allowance used up", 4, 0, 0, &cfg::ERROR_tx_gas_too_little},
      {"multi-signature pay in the set", 45, 0, 1, true},
      {"address transfer in the set", 42, 0, 1, true},
      {"deposit class is never free", 2, 0, 1, &cfg::ERROR_tx_gas_too_little},
      {"contract create is never free", 20, 600, 1, false},
  };
  for (const auto& c : cases) {
    s.FreeGasLimitCount = [&](const AddressCoin& a) -> std::optional<uint64_t> {
      return a == sender ? c.left : std::nullopt;
    };
    s.ContractAction = [](TxItr&) { return std::string("create"); };
    // Type and gas are changed without signing again, as the fee rule reads the fields and does
    // not verify the signature.
    Tx_Pay tx = base;
    tx.Type = c.cls;
    tx.Gas = c.gas;
    auto r = CheckTxFreeGas(tx, ctx);
    if (std::holds_alternative<bool>(c.want)) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, std::get<bool>(c.want)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *std::get<const Error*>(c.want)) << c.name;
    }
  }
  // An ERC-20 transfer call is free only when its first output pays the free-gas address.
  Tx_Pay call = base;
  call.Type = 20;
  call.Gas = 0;
  s.FreeGasLimitCount = [](const AddressCoin&) -> std::optional<uint64_t> { return 1; };
  s.ContractAction = [](TxItr&) { return std::string("call"); };
  s.IsErc20Transfer = [](std::string_view) { return true; };
  // Answers with the call's own first output address, so the free case holds by construction. The
  // entry is then replaced by another address, and the same call with gas 0 is refused although
  // the sender still has an allowance.
  s.GetFreeGasAddr = [&] { return call.Vout[0].Address; };
  EXPECT_EQ(CheckTxFreeGas(call, ctx).value_or(false), true);
  s.GetFreeGasAddr = [] { return AddressCoin(Unhex(kVecAddrMe)); };
  EXPECT_EQ(CheckTxFreeGas(call, ctx).error(), cfg::ERROR_tx_gas_too_little);
}

// A controller that decodes pay records under its own class.
class PayAsController : public TxController {
 public:
  Result<TxItrPtr> BuildTx(OtherDeposit*, const AddressCoin&, const AddressCoin&, uint64_t, uint64_t, uint64_t,
                           std::string_view, std::string_view, const std::vector<std::any>&,
                           const TxContext&) override {
    return TxItrPtr{};
  }
  Status CheckMultiplePayments(TxItr&, const TxContext&) override { return {}; }
  Status CountBalance(OtherDeposit*, const BlockHeadVO&, const db::Stores&, const TxContext&) override { return {}; }
  TxItrPtr Factory() override { return std::make_shared<Tx_Pay>(); }
  // Takes the class from the record and does not set the one it is registered under, so a pay
  // record decoded as class 142 still says class 4; the table below expects exactly that. A record
  // without a common part yields an empty transaction instead of an error.
  Result<TxItrPtr> ParseProto(std::string_view bs) override {
    go_protos::TxPay rec;
    if (auto st = rec.Unmarshal(bs); !st) return std::unexpected(st.error());
    auto tx = std::make_shared<Tx_Pay>();
    if (rec.TxBase) TxBaseFromProto(*rec.TxBase, *tx);
    return tx;
  }
};

TEST(ChainTxDecode, Table) {
  // A static initialiser, so the registration runs once even when the test is repeated in one
  // process; a second registration of a class is refused and would turn the result false. 143 is
  // registered before 142 so that the ascending order seen below cannot come from the order of
  // registration.
  static const bool registered = [] {
    RegisterTransaction(143, std::make_shared<PayAsController>());
    return RegisterTransaction(142, std::make_shared<PayAsController>());
  }();
  ASSERT_TRUE(registered);
  EXPECT_FALSE(RegisterTransaction(142, std::make_shared<PayAsController>()));
  // Other packages of this binary register their own classes too.
  std::vector<uint64_t> order;
  ForEachTransactionCtrl([&](uint64_t c, TxController&) {
    if (c >= 142) order.push_back(c);
  });
  EXPECT_EQ(order, (std::vector<uint64_t>{142, 143}));

  const std::string pay = *SignedVector(kTxVectors[0])->Proto();
  auto rewardTx = SignedVector(kTxVectors[3]);
  rewardTx->Vin[0].Nonce = 9;  // a nonce on a reward input is dropped by decoding
  const std::string reward = *rewardTx->Proto();
  const std::string noBase;  // a record without its common part
  const std::string garbage = "\x0a\x05\x01";
  const std::string empty;
  struct Case {
    const char* name;
    uint64_t cls;
    // A pointer, to tell three inputs apart: null is no record and decodes to a null transaction
    // without an error, an empty string is a record lacking its common part, and anything else is
    // decoded.
    const std::string* bs;
    const Error* want;    // nullptr: decodes
    uint64_t wantClass;   // of the decoded transaction; 0: none
    bool decoderError;    // the protobuf decoder's own error
  } cases[] = {
      {"no bytes", 4, nullptr, nullptr, 0, false},
      {"class 0 reads the record's class", 0, &pay, nullptr, 4, false},
      {"pay bytes as a reward", 1, &pay, &kErrTxTypeError, 0, false},
      {"reward bytes as a pay", 4, &reward, &kErrTxTypeError, 0, false},
      {"class 1, nonces dropped", 1, &reward, nullptr, 1, false},
      {"class 5 is unknown", 5, &pay, &kErrUnknownTxType, 0, false},
      {"class 142 by its controller", 142, &pay, nullptr, 4, false},
      {"class 142, empty bytes", 142, &empty, &kErrUnknownTxType, 0, false},
      {"class 0 without a common part", 0, &noBase, &kErrUnknownTxType, 0, false},
      {"class 4 without a common part", 4, &noBase, &kErrTxTypeError, 0, false},
      {"undecodable bytes", 0, &garbage, nullptr, 0, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of the log line below covers this case alone.
    rive2duraz::engine::testing::LogCapture logs;
    auto r = ParseTxBaseProto(c.cls, c.bs);
    if (c.decoderError) {
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
      // The log line names the class that was asked for, not the one in the record: pay bytes
      // asked for as class 5 log 5.
      if (*c.want == kErrUnknownTxType) {
        EXPECT_EQ(logs.Count("Unknown transaction type:" + std::to_string(c.cls)), 1) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    if (c.wantClass == 0) {
      EXPECT_FALSE(*r) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name;
    EXPECT_EQ((*r)->Class(), c.wantClass) << c.name;
    if (c.wantClass == 1) {
      for (auto& v : (*r)->GetVin()) EXPECT_EQ(v.Nonce, 0) << c.name;
    }
  }
  // The three outcomes of the lookup: nothing for an unknown class, the controller when a
  // registered class comes with bytes, even empty ones, and a new transaction when the bytes
  // pointer is null.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(GetNewTransaction(5, &pay)));
  EXPECT_TRUE(std::holds_alternative<TxController*>(GetNewTransaction(142, &empty)));
  EXPECT_TRUE(std::holds_alternative<TxItrPtr>(GetNewTransaction(142, nullptr)));
}

TEST(ChainTxDecode, OtherClassesMatchIndependentVectors) {
  for (const auto& v : kDecodeVectors) {
    SCOPED_TRACE(v.name);
    const std::string rec = Unhex(v.record);
    for (uint64_t cls : {v.cls, uint64_t{0}}) {
      auto r = ParseTxBaseProto(cls, &rec);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(*r);
      TxItr& tx = **r;
      EXPECT_EQ(tx.Class(), v.cls);
      EXPECT_EQ(utils::HexEncode(tx.Serialize()), v.serialize);
      EXPECT_EQ(utils::HexEncode(tx.GetHash()), v.carried);
      const char* want[] = {v.sign0, v.sign1, v.sign2};
      auto* base = dynamic_cast<TxBase*>(&tx);
      ASSERT_NE(base, nullptr);
      // The base class pointer is needed because GetWaitSign is not reached through TxItr here. As
      // with the pays, index 2 must give nothing wherever the vector holds a null.
      for (uint64_t i = 0; i < 3; ++i) {
        auto got = base->GetWaitSign(i);
        ASSERT_EQ(got.has_value(), want[i] != nullptr) << i;
        if (got) EXPECT_EQ(utils::HexEncode(*got), want[i]) << i;
      }
      auto back = tx.Proto();
      ASSERT_TRUE(back.has_value());
      // Compared with its own vector field, not with the input record, because encoding a decoded
      // transaction need not restore the same bytes; some classes leave fields out.
      EXPECT_EQ(utils::HexEncode(*back), v.back);
      EXPECT_EQ(tx.GetVOJSON(), v.view);
      // Until the class's own package lands, nothing of it is accepted; the
      // classes with their checks refuse this record for their own reasons
      // (its signature is not real; no set is stored for the pay and name;
      // the deposit and vote classes take one output, not this record's two).
      auto ownRefusal = [](uint64_t cls) -> const Error& {
        // Maps a class to the first refusal its check reaches for these records. When a class's
        // check gains a step or changes its order, its entry here has to follow.
        switch (cls) {
          case cfg::Wallet_tx_type_contract:
          case cfg::Wallet_tx_type_multsign_addr:
          case cfg::Wallet_tx_type_voting_reward:
          case cfg::Wallet_tx_type_deposit_free_gas:
            return cfg::ERROR_sign_fail;
          case cfg::Wallet_tx_type_multsign_pay:
          case cfg::Wallet_tx_type_multsign_name:
            return cfg::ERROR_tx_multaddr_not_found;
          case 2:
          case 3:
          case 7:
          case 8:
            return cfg::ERROR_pay_vout_too_much;
          default:
            return kErrClassChecksUnavailable;
        }
      };
      EXPECT_EQ(tx.CheckSign({}).error(), ownRefusal(v.cls));
      // The carried id stays; computed afresh it is the content's.
      tx.BuildHash();
      EXPECT_EQ(utils::HexEncode(tx.GetHash()), v.carried);
      // The id must be emptied before BuildHash will compute one. The result shows that the id in
      // the record was not derived from its content, and therefore that decoding carried it over
      // unchanged.
      base->Hash.clear();
      tx.BuildHash();
      EXPECT_EQ(utils::HexEncode(tx.GetHash()), v.fresh);
      EXPECT_EQ(base->GasUsed, 77u);
      EXPECT_EQ(base->Vin.at(0).Nonce, 5);
      EXPECT_EQ(base->Vout.at(0).Domain, "dom.im");  // decoding keeps domains, even where the record drops them
    }
  }

  // Looks a vector up by name and decodes it under the given class; null stands for an unknown
  // name as well as for a refusal, and the callers assert on it. The record string ends with this
  // call, so the returned transaction has to own its fields.
  auto decode = [](uint64_t cls, std::string_view name) -> TxItrPtr {
    for (const auto& v : kDecodeVectors) {
      if (v.name != name) continue;
      const std::string rec = Unhex(v.record);
      auto r = ParseTxBaseProto(cls, &rec);
      if (!r) return nullptr;
      return *r;
    }
    return nullptr;
  };
  auto in = std::dynamic_pointer_cast<Tx_deposit_in>(decode(2, "deposit in"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Rate, 4464);
  EXPECT_EQ(in->Puk, std::string(32, '\x41'));
  auto vin = std::dynamic_pointer_cast<Tx_vote_in>(decode(7, "vote in"));
  ASSERT_TRUE(vin);
  EXPECT_EQ(vin->Rate, 4464);
  EXPECT_EQ(vin->VoteType, 1);
  EXPECT_EQ(vin->Vote, Unhex(kVecAddrOther));
  auto vout = std::dynamic_pointer_cast<Tx_vote_out>(decode(8, "vote out"));
  ASSERT_TRUE(vout);
  EXPECT_EQ(vout->VoteType, 2);
  auto reward = std::dynamic_pointer_cast<Tx_Vote_Reward>(decode(16, "vote reward"));
  ASSERT_TRUE(reward);
  EXPECT_EQ(reward->StartHeight, 100u);
  EXPECT_EQ(reward->EndHeight, 200u);
  auto contract = std::dynamic_pointer_cast<Tx_Contract>(decode(20, "contract"));
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->Action, "call");
  EXPECT_EQ(contract->GzipAbi, "[abi]");
  EXPECT_EQ(contract->ContractClass, 1u);
  EXPECT_EQ(contract->GetGas(), 27u);     // 9 x 3
  EXPECT_EQ(contract->GetSpend(), 1047u);  // 27 + 1000 + 20
  auto maddr = std::dynamic_pointer_cast<Tx_Multsign_Addr>(decode(44, "multsign addr"));
  ASSERT_TRUE(maddr);
  EXPECT_EQ(maddr->RandNum, 258);
  ASSERT_EQ(maddr->MultVins.size(), 2u);
  EXPECT_EQ(maddr->MultVins[0].Sign, std::string(64, '\x52'));  // kept though not in the id
  EXPECT_EQ(maddr->MultVins[0].Nonce, 4);
  EXPECT_TRUE(maddr->MultVins[1].Sign.empty());
  auto name = std::dynamic_pointer_cast<Tx_Multsign_Name>(decode(46, "multsign name, negative action"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->NameActionType, -2);
  EXPECT_EQ(name->Account, "alice");
  ASSERT_EQ(name->AddrCoins.size(), 1u);
  EXPECT_EQ(name->AddrCoins[0].Bytes(), Unhex(kVecAddrMe));
  auto gas = std::dynamic_pointer_cast<Tx_DepositFreeGas>(decode(47, "free gas deposit"));
  ASSERT_TRUE(gas);
  EXPECT_EQ(gas->Deposit, 5000000000u);
  EXPECT_EQ(gas->DepositAddress.Bytes(), Unhex(kVecAddrMe));
  EXPECT_EQ(gas->GetSpend(), 1029u);  // gas and outputs, not the deposit

  // A record under another class: the record test, or the class's own test
  // in its `ConvertFrom`.
  struct Wrong {
    const char* name;
    uint64_t cls;
  } wrong[] = {{"deposit in", 3},     {"deposit out", 2},   {"vote in", 8},       {"vote out", 7},
               {"vote reward", 4},    {"contract", 4},      {"multsign pay", 44}, {"multsign name", 45},
               {"multsign pay", 46},  {"free gas deposit", 4}};
  for (const auto& w : wrong) {
    for (const auto& v : kDecodeVectors) {
      if (v.name != std::string_view(w.name)) continue;
      const std::string rec = Unhex(v.record);
      auto r = ParseTxBaseProto(w.cls, &rec);
      ASSERT_FALSE(r.has_value()) << w.name << " as " << w.cls;
      EXPECT_EQ(r.error(), kErrTxTypeError) << w.name << " as " << w.cls;
    }
  }
  // The python pay record as a reward and the python reward record as a pay.
  for (auto [idx, cls] : {std::pair{0, 1}, std::pair{3, 4}}) {
    const std::string rec = Unhex(kTxVectors[idx].proto);
    auto r = ParseTxBaseProto(cls, &rec);
    ASSERT_FALSE(r.has_value()) << kTxVectors[idx].name;
    EXPECT_EQ(r.error(), kErrTxTypeError);
  }
  // A class record without its common part.
  const std::string noBase;
  // With an explicit class a missing common part is a class mismatch. Class 0 has no class to
  // compare with and reports an unknown type for the same bytes, as the table test shows.
  for (uint64_t cls : {2, 3, 7, 8, 16, 20, 44, 45, 46, 47}) {
    auto r = ParseTxBaseProto(cls, &noBase);
    ASSERT_FALSE(r.has_value()) << cls;
    EXPECT_EQ(r.error(), kErrTxTypeError) << cls;
  }
}

class ChainTxLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    s_ = {.main = main_.get()};
    // The setting is process-wide. It is switched off so that loads really go to the store, and
    // TearDown switches it on again for the tests that follow.
    cfg::SettingsForTests().EnableCache = false;
  }
  void TearDown() override { cfg::SettingsForTests().EnableCache = true; }
  // Writes under the prefix directly followed by the raw id, the key that the loaders read. A
  // failed assertion here leaves only this helper, not the test that called it.
  void Store(std::string_view prefix, std::string_view id, std::string value) {
    std::string key(prefix);
    key.append(id);
    ASSERT_TRUE(s_.main->Save(key, std::move(value)));
  }
  // The order of these members matters: they are destroyed in reverse, so the database is closed
  // before its directory is removed, and s_, which merely points at main_, goes first.
  utils::testutil::TempDir dir_{"chain_tx_load"};
  std::unique_ptr<db::leveldb::LevelDB> main_;
  db::Stores s_;
};

TEST_F(ChainTxLoad, StoredTransactionsAndBlocks) {
  const std::string payId = Unhex(kTxVectors[0].id);
  Store(cfg::DBKEY_Block_tx, payId, Unhex(kTxVectors[0].proto));
  const DecodeVector& dep = kDecodeVectors[0];
  ASSERT_EQ(dep.cls, 2u);
  const std::string depId = Unhex(dep.carried);
  Store(cfg::DBKEY_Block_tx, depId, Unhex(dep.record));
  // These ids are made up, but their first 8 bytes still matter: the loader takes the class to
  // decode from there. That is how a valid pay record gives an unknown class under a prefix of 5
  // and a class mismatch under 1. The differing last 32 bytes keep the keys distinct.
  const std::string emptyId = utils::Uint64ToBytes(4) + std::string(32, '\x01');
  Store(cfg::DBKEY_Block_tx, emptyId, "");
  const std::string garbageId = utils::Uint64ToBytes(4) + std::string(32, '\x02');
  Store(cfg::DBKEY_Block_tx, garbageId, "\x0a\x05\x01");
  const std::string unknownId = utils::Uint64ToBytes(5) + std::string(32, '\x03');
  Store(cfg::DBKEY_Block_tx, unknownId, Unhex(kTxVectors[0].proto));
  const std::string otherClassId = utils::Uint64ToBytes(1) + std::string(32, '\x04');
  Store(cfg::DBKEY_Block_tx, otherClassId, Unhex(kTxVectors[0].proto));
  const std::string missingId = utils::Uint64ToBytes(4) + std::string(32, '\x05');

  TxCache cache;
  auto pay = LoadTxBase(s_, &cache, payId);
  ASSERT_TRUE(pay.has_value()) << pay.error().message();
  EXPECT_EQ((*pay)->Class(), 4u);
  EXPECT_EQ(utils::HexEncode((*pay)->Serialize()), kTxVectors[0].serialize);
  EXPECT_EQ((*pay)->GetHash(), payId);
  auto depTx = LoadTxBase(s_, &cache, depId);
  ASSERT_TRUE(depTx.has_value()) << depTx.error().message();
  auto in = std::dynamic_pointer_cast<Tx_deposit_in>(*depTx);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Rate, 4464);
  EXPECT_EQ(in->Hash, depId);  // the carried id, not the content's

  struct Refused {
    const char* name;
    std::string id;
    const Error* want;  // nullptr: the decoder's own error
  } refused[] = {
      {"missing", missingId, &cfg::ERROR_db_not_exist},
      {"empty value", emptyId, &cfg::ERROR_db_not_exist},
      {"undecodable", garbageId, nullptr},
      {"unknown class", unknownId, &kErrUnknownTxType},
      {"other class", otherClassId, &kErrTxTypeError},
  };
  for (const auto& r : refused) {
    rive2duraz::engine::testing::LogCapture logs;
    auto got = LoadTxBase(s_, &cache, r.id);
    ASSERT_FALSE(got.has_value()) << r.name;
    if (r.want) {
      EXPECT_EQ(got.error(), *r.want) << r.name;
    } else {
      // The decoder has its own error, so the test only requires that damaged bytes are not
      // reported as a missing transaction.
      EXPECT_NE(got.error(), cfg::ERROR_db_not_exist) << r.name;
    }
  }

  // Blocks: the head, then each transaction in the head's order.
  BlockHead head;
  head.Height = 9;
  // The deposit comes first although it was stored second, so the order checked below can only
  // come from the head.
  head.Tx = {depId, payId};
  head.NTx = 2;
  head.Hash = std::string(32, '\x61');
  Store(cfg::DBKEY_BlockHead, head.Hash, *head.Proto());
  auto block = loadBlockForDB(s_, &cache, head.Hash);
  ASSERT_TRUE(block.has_value()) << block.error().message();
  EXPECT_EQ(block->BH.Height, 9u);
  ASSERT_EQ(block->Txs.size(), 2u);
  EXPECT_EQ(block->Txs[0]->Class(), 2u);
  EXPECT_EQ(block->Txs[1]->Class(), 4u);

  BlockHead broken = head;
  broken.Hash = std::string(32, '\x62');
  // The missing id stands between two that exist. One transaction that cannot be loaded fails the
  // whole block, and a shortened block is never returned.
  broken.Tx = {payId, missingId, depId};
  Store(cfg::DBKEY_BlockHead, broken.Hash, *broken.Proto());
  auto failed = loadBlockForDB(s_, &cache, broken.Hash);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), cfg::ERROR_db_not_exist);
  auto noHead = loadBlockForDB(s_, &cache, std::string(32, '\x63'));
  ASSERT_FALSE(noHead.has_value());
  EXPECT_EQ(noHead.error(), cfg::ERROR_db_not_exist);

  // With the cache enabled a cached transaction is returned as it is, store or not.
  const std::string cachedId = utils::Uint64ToBytes(4) + std::string(32, '\x06');
  auto cached = std::make_shared<Tx_Pay>();
  // The cache key is the same as the store key, prefix included; with the bare id the lookup below
  // would find nothing.
  cache.AddTxInCache(std::string(cfg::DBKEY_Block_tx) + cachedId, cached);
  EXPECT_EQ(LoadTxBase(s_, &cache, cachedId).error(), cfg::ERROR_db_not_exist);  // cache disabled
  cfg::SettingsForTests().EnableCache = true;
  auto hit = LoadTxBase(s_, &cache, cachedId);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->get(), cached.get());
  // No store is set from here on. The cached transaction is still found, but payId is not, though
  // it was loaded above: the cache was switched off at the time, so that load left nothing in it.
  // A cached transaction does not help a block either, as its head has to come from the store.
  s_ = {};
  EXPECT_EQ(LoadTxBase(s_, &cache, cachedId)->get(), cached.get());
  EXPECT_EQ(LoadTxBase(s_, &cache, payId).error(), db::kErrStoreNotOpen);
  EXPECT_EQ(loadBlockForDB(s_, &cache, head.Hash).error(), db::kErrStoreNotOpen);
}

TEST(ChainTxReward, ChecksAndCounts) {
  auto tx = std::dynamic_pointer_cast<Tx_reward>(SignedVector(kTxVectors[3]));
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->CheckSign({}).has_value());
  Tx_reward withNonce = *tx;
  // The opposite of the pay's rule, under the same error: a reward must have nonce 0, and a pay
  // must not.
  withNonce.Vin[0].Nonce = 1;
  EXPECT_EQ(withNonce.CheckSign({}).error(), cfg::ERROR_pay_nonce_is_nil);
  Tx_reward other = *tx;
  // The total lies within the signed bytes, so raising it from 777 to 778 changes them and the old
  // signature no longer fits.
  other.AllReward = 778;
  EXPECT_NE(other.GetWaitSign(0), tx->GetWaitSign(0));
  EXPECT_EQ(other.CheckSign({}).error(), cfg::ERROR_sign_fail);

  // The outputs are credited when the argument is 1 and not when it is 2, and no nonce is recorded
  // in either case.
  auto first = tx->CountTxItemsNew(1);
  EXPECT_EQ(first.AddItems[Unhex(kVecAddrMe)][0], 500);
  EXPECT_EQ(first.AddItems[Unhex(kVecAddrOther)][0], 277);
  EXPECT_TRUE(first.Nonce.empty());
  auto later = tx->CountTxItemsNew(2);
  EXPECT_TRUE(later.AddItems.empty());
  EXPECT_TRUE(later.Nonce.empty());

  tx->GasUsed = 5;
  const std::string rec = *tx->Proto();
  auto back = ParseTxBaseProto(1, &rec);
  ASSERT_TRUE(back.has_value());
  // The reward's record has no place for the used gas or an output's domain, so the 5 set above
  // and the first output's domain are gone after a round trip.
  EXPECT_EQ((*back)->GetGasUsed(), 0u);
  EXPECT_TRUE((*back)->GetVout()[0].Domain.empty());

  std::string json = tx->GetVOJSON();
  EXPECT_NE(json.find(R"("reward":777,)"), std::string::npos);
  // The final 17 characters are exactly this key, its value and the closing brace, so it must be
  // the last key. The total therefore appears twice, once as the common "reward" and once under
  // the class's own name.
  EXPECT_EQ(json.substr(json.size() - 17), R"(,"AllReward":777})");
  EXPECT_TRUE(tx->GetBloom(db::Stores{}).empty());  // no store
}

TEST(ChainTxNft, ChecksClashesAndCounts) {
  auto tx = std::dynamic_pointer_cast<Tx_nft>(SignedVector(kTxVectors[4]));
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->CheckSign({}).has_value());
  {
    Tx_nft t = *tx;
    // Raises the declared count alone. Each following edit begins again from the signed original,
    // so the errors cannot mask one another.
    t.Vout_total = 1;
    EXPECT_EQ(t.CheckSign({}).error(), cfg::ERROR_pay_vout_too_much);
    t = *tx;
    t.Vin[0].Nonce = 0;
    EXPECT_EQ(t.CheckSign({}).error(), cfg::ERROR_pay_nonce_is_nil);
    t = *tx;
    t.NFT_symbol = "SYN";
    EXPECT_EQ(t.CheckSign({}).error(), cfg::ERROR_sign_fail);
    // The copy still carries the original's id, which BuildHash would keep. Cleared first, the id
    // is computed from the changed symbol and must differ.
    t.Hash.clear();
    t.BuildHash();
    EXPECT_NE(t.Hash, tx->Hash);
  }
  // With no outputs, the spend is the gas alone.
  EXPECT_EQ(tx->GetSpend(), 20u);
  auto m = tx->CountTxItemsNew(0);
  const std::string me = Unhex(kVecAddrMe);
  EXPECT_EQ(m.AddItems[me][0], -20);
  EXPECT_EQ(m.Nonce[me], 3);

  auto sameId = std::make_shared<Tx_nft>(*tx);
  auto exchange = std::make_shared<Tx_nft_exchange>();
  exchange->NFT_ID_Recipient = tx->NFT_ID;
  auto destroy = std::make_shared<Tx_nft_destroy>();
  destroy->NFT_ID = tx->NFT_ID;
  auto unrelated = std::make_shared<Tx_nft_destroy>();
  unrelated->NFT_ID = "other";
  auto pay = std::make_shared<Tx_Pay>();
  struct Case {
    const char* name;
    std::vector<TxItrPtr> pending;
    // True when no pending transaction uses the same NFT id. The id is looked for in mints, in an
    // exchange's recipient id and in destroys, and other classes such as a pay are passed over.
    bool free;
  } cases[] = {
      {"same id", {pay, sameId}, false},
      {"exchange's recipient id", {exchange}, false},
      {"destroyed id", {destroy}, false},
      {"unrelated", {pay, unrelated}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(tx->CheckRepeatedTx(c.pending, {}), c.free) << c.name;
  // An empty id names no token yet, so two transactions with empty ids do not clash.
  Tx_nft noId = *tx;
  noId.NFT_ID.clear();
  auto noIdToo = std::make_shared<Tx_nft>(noId);
  EXPECT_TRUE(noId.CheckRepeatedTx({noIdToo}, {}));

  std::string json = tx->GetVOJSON();
  EXPECT_NE(json.find(R"("NFT_ID":"0909090909090909","NFT_Owner":")" + tx->NFT_Owner.B58String() +
                      R"(","NFT_name":"Name","NFT_symbol":"SYM","NFT_resources":"ipfs://r"})"),
            std::string::npos);
}

// The head behind the head vectors, so a change to any field moves their bytes. The witness
// address is derived from the key passed in, and one extra signature is present because the list
// is part of the serialised bytes. Both transaction ids have the full 40-byte form with a class
// prefix.
BlockHead VectorHead(uint64_t growth, std::string_view puk) {
  BlockHead h;
  h.Height = 7;
  h.GroupHeight = 3;
  h.GroupHeightGrowth = growth;
  h.Previousblockhash = std::string(32, '\x21');
  h.Nextblockhash = std::string(32, '\x23');
  h.MerkleRoot = std::string(32, '\x22');
  h.Tx = {std::string("\x04\0\0\0\0\0\0\0", 8) + std::string(32, '\x31'),
          std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(32, '\x32')};
  h.NTx = 2;
  h.Time = 1700000001;
  h.Witness = keystore::adapter::crypto::BuildAddr("IM", puk);
  h.ExtSign = {std::string(64, '\x55')};
  return h;
}

TEST(ChainBlockHead, MatchIndependentVectors) {
  const std::string prk = PrivateKey(kTxVectors[0].seed);
  const std::string puk = prk.substr(32);
  size_t sizes[2] = {};
  for (const auto& v : kHeadVectors) {
    SCOPED_TRACE(v.name);
    BlockHead h = VectorHead(v.growth, puk);
    EXPECT_EQ(utils::HexEncode(h.Serialize()), v.serialize);
    // Kept per growth for the comparison after the loop.
    sizes[v.growth] = h.Serialize().size();
    h.BuildBlockHash();
    EXPECT_EQ(utils::HexEncode(h.Hash), v.hash);
    h.Sign = keystore::adapter::Sign(prk, h.Serialize());
    EXPECT_EQ(utils::HexEncode(h.Sign), v.sign);
    EXPECT_EQ(utils::HexEncode(*h.Proto()), v.proto);
    EXPECT_TRUE(h.CheckBlockHead(puk));
    const std::string rec = *h.Proto();
    auto back = ParseBlockHeadProto(&rec);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back->Proto(), rec);

    // Hash, Sign and the next block's hash are not in the bytes.
    BlockHead other = h;
    other.Nextblockhash = "x";
    other.Sign = "y";
    other.Hash = "z";
    EXPECT_EQ(other.Serialize(), h.Serialize());
    other.BuildBlockHash();
    EXPECT_EQ(other.Hash, "z");
    EXPECT_FALSE(other.CheckBlockHead(puk));  // valid signature, wrong hash
    other.Hash.clear();
    other.Sign = h.Sign;
    EXPECT_FALSE(other.CheckBlockHead(puk));  // no hash
  }
  // A growth of 0 is left out of the bytes altogether, and any other value adds 8. Writing the
  // zero as well would change the hash of every head that has none.
  EXPECT_EQ(sizes[1], sizes[0] + 8);
  // A null record is not an error.
  EXPECT_TRUE(ParseBlockHeadProto(nullptr).has_value());
}

TEST(ChainBlockHead, JsonForms) {
  const std::string rec = Unhex(kHeadVectors[1].proto);
  auto head = ParseBlockHeadProto(&rec);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->JSON(), kHeadJson);
  EXPECT_EQ(BlockHead{}.JSON(),
            R"({"H":"","Ht":0,"GH":0,"GHG":0,"Pbh":"","Nbh":"","NTx":0,"M":"","Tx":[],"T":0,"W":"","s":"","Es":[]})");

  BlockHeadVO vo;
  vo.FromBroadcast = true;  // never shown
  vo.StaretBlockHash = "abc";
  vo.BH = *head;
  auto pay = SignedVector(kTxVectors[0]);
  // The null transaction is skipped in the output and does not show up as null in the list.
  vo.Txs = {pay, nullptr};
  // "abc" in Base64 is "YWJj": the start block hash is shown in Base64, while the head and the
  // transactions are embedded as their own JSON.
  EXPECT_EQ(vo.JSON(), std::string(R"({"sbh":"YWJj","bh":)") + std::string(kHeadJson) + R"(,"txs":[)" +
                           pay->GetVOJSON() + "]}");
  EXPECT_EQ(BlockHeadVO{}.JSON(), std::string(R"({"sbh":"","bh":)") + BlockHead{}.JSON() + R"(,"txs":[]})");
}

TEST(ChainBlockHead, ExtraSignatures) {
  std::vector<std::string> prks, puks;
  for (int i = 0; i < 21; ++i) {
    // Seeds of 32 equal bytes, from 'A' for witness 0 to 'U' for witness 20, give 21 distinct and
    // repeatable keys.
    prks.push_back(keystore::v1::crypto::Ed25519FromSeed(std::string(32, static_cast<char>('A' + i)))->private_key);
    puks.push_back(prks.back().substr(32));
  }
  BlockHead base = VectorHead(0, puks[0]);
  base.ExtSign.clear();
  // Taken while the list is empty. Extra signatures are part of Serialize, so each witness has to
  // sign these bytes and not those of a head that already holds earlier signatures; otherwise its
  // signature would depend on who signed before.
  const std::string msg = base.Serialize();
  auto signedBy = [&](std::vector<int> who) {
    BlockHead h = base;
    for (int w : who) {
      // A negative number stands for 64 bytes that are no valid signature. SetExtSign accepts
      // them, as it does not verify; CheckExtSign is what must refuse to count them.
      EXPECT_TRUE(h.SetExtSign(w < 0 ? std::string(64, '\x77') : keystore::adapter::Sign(prks[w], msg)));
    }
    return h;
  };
  auto range = [](int from, int to) {
    std::vector<int> r;
    for (int i = from; i < to; ++i) r.push_back(i);
    return r;
  };
  std::vector<int> thirteenAndGarbage = range(0, 13);
  thirteenAndGarbage.push_back(-1);
  std::vector<int> outOfOrder = range(1, 15);
  // Gives 1, 2, 3, 4, 5, 0, 6 and so on up to 14. All fifteen signatures are valid, one more than
  // the 14 needed, but the list must follow the witness order and is refused.
  outOfOrder.insert(outOfOrder.begin() + 5, 0);  // witness 0 signed after witness 5
  std::span<const std::string> all(puks);
  // Of 21 witnesses 14 must have signed, and of 3 witnesses 2; with 0, 1 or 2 witnesses an empty
  // list is enough. Witnesses may be missing anywhere as long as those present keep their order.
  struct Case {
    const char* name;
    std::vector<int> signers;
    size_t n;
    bool want;
  } cases[] = {
      {"21: 14 valid in order", range(0, 14), 21, true},
      {"21: 13 valid", range(0, 13), 21, false},
      {"21: 13 valid and one garbage", thirteenAndGarbage, 21, false},
      {"21: 15 with one out of order", outOfOrder, 21, false},
      {"21: 14 skipping absent witnesses", {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20}, 21, true},
      {"1: none", {}, 1, true},
      {"2: none", {}, 2, true},
      {"0: none", {}, 0, true},
      {"3: none", {}, 3, false},
      {"3: two", {0, 1}, 3, true},
  };
  for (const auto& c : cases) {
    BlockHead h = signedBy(c.signers);
    EXPECT_EQ(h.CheckExtSign(all.first(c.n)), c.want) << c.name;
  }
  BlockHead h = signedBy({3});
  // The same signature again is refused and the list stays at one entry, so a repeated signature
  // cannot raise the count.
  EXPECT_FALSE(h.SetExtSign(h.ExtSign[0]));
  EXPECT_EQ(h.ExtSign.size(), 1u);
  // One signature checked over the head as it stands, its list included.
  EXPECT_TRUE(h.CheckExtSignOne(puks[4], keystore::adapter::Sign(prks[4], h.Serialize())));
  EXPECT_FALSE(h.CheckExtSignOne(puks[4], keystore::adapter::Sign(prks[4], msg)));
}

TEST(ChainBlockHead, RecordsAndVerify) {
  auto pay = SignedVector(kTxVectors[0]);
  auto nft = SignedVector(kTxVectors[4]);
  BlockHeadVO vo;
  vo.StaretBlockHash = "start-block";
  vo.BH = VectorHead(0, pay->Vin[0].Puk);
  vo.BH.Tx = {pay->Hash, nft->Hash};
  vo.Txs = {pay, nft};
  const std::string rec = *vo.Proto();
  // The start block hash is a process-wide setting, so it is kept and put back further down.
  const std::string saved = cfg::Settings().StartBlockHash;
  cfg::SettingsForTests().StartBlockHash = "start-block";
  // Records from storage keep their carried ids, while those from a peer have them computed again.
  // A correct block passes both ways, because the computed ids equal those in the head.
  for (bool fromPeer : {false, true}) {
    auto back = ParseBlockHeadVOProto(&rec, fromPeer);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->Txs[1]->Class(), 17u);
    EXPECT_TRUE((*back)->Verify("start-block"));
  }
  {
    rive2duraz::engine::testing::LogCapture logs;
    EXPECT_FALSE(vo.Verify("short"));
    EXPECT_FALSE(vo.Verify("other-block"));
    // Two different refusals: the five-byte value is reported without its content, the other with
    // the hex of its first six bytes, "other-".
    EXPECT_EQ(logs.Count("Illegal block start block hash\n"), 1);
    EXPECT_EQ(logs.Count("Illegal block start block hash " + utils::HexEncode("other-")), 1);
  }
  // Other content under the head's ids: a stored record keeps the carried
  // id and passes; from a peer the id is rebuilt and the block is refused.
  go_protos::BlockHeadAndTxs forged;
  ASSERT_TRUE(forged.Unmarshal(rec).has_value());
  {
    go_protos::TxPay p;
    ASSERT_TRUE(p.Unmarshal(forged.TxBs[0]).has_value());
    p.TxBase->Gas += 1;
    forged.TxBs[0] = p.Marshal();
  }
  const std::string forgedBytes = forged.Marshal();
  EXPECT_TRUE((*ParseBlockHeadVOProto(&forgedBytes, false))->Verify("start-block"));
  {
    rive2duraz::engine::testing::LogCapture logs;
    EXPECT_FALSE((*ParseBlockHeadVOProto(&forgedBytes, true))->Verify("start-block"));
    EXPECT_EQ(logs.Count("Illegal block\n"), 1);
  }
  cfg::SettingsForTests().StartBlockHash = saved;

  // Refusals: no head, more transactions than ids, an id under 8 bytes.
  go_protos::BlockHeadAndTxs bad = forged;
  bad.Bh = nullptr;
  std::string b = bad.Marshal();
  EXPECT_EQ(ParseBlockHeadVOProto(&b, false).error(), kErrBlockRecord);
  bad = forged;
  // The record still holds two transactions, but the head now names one.
  bad.Bh->Tx.pop_back();
  b = bad.Marshal();
  EXPECT_EQ(ParseBlockHeadVOProto(&b, false).error(), kErrBlockRecord);
  bad = forged;
  // An id begins with the 8 bytes of its class, and five bytes cannot hold them.
  bad.Bh->Tx[0] = "short";
  b = bad.Marshal();
  EXPECT_EQ(ParseBlockHeadVOProto(&b, false).error(), kErrBlockRecord);
  // Decoding no record succeeds and yields no block, so callers have to test both the result and
  // the optional inside it.
  EXPECT_FALSE(ParseBlockHeadVOProto(nullptr, false)->has_value());

  go_protos::RepeatedBlockHeadAndTxs more;
  more.Bhat = {forged, forged};
  // The forged blocks decode without an error even as coming from a peer. The mismatch of ids is
  // found by Verify, so a caller must not take a decoded list for a verified one.
  auto list = ParseBlockHeadVOProtoMore(more.Marshal(), true);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
}

TEST(ChainBlockHead, EventBloom) {
  go_protos::ContractEventInfo ev;
  ev.ContractAddress = std::string(kBloomAddrText);
  ev.Topic = "Transfer";
  ev.EventData = {"d1"};
  Bloom one = CreateBloom({ev});
  EXPECT_EQ(utils::HexEncode(std::string_view(reinterpret_cast<const char*>(one.data()), one.size())), kBloomOne);
  ev.EventData = {"d1", "last"};
  Bloom two = CreateBloom({ev});
  EXPECT_EQ(utils::HexEncode(std::string_view(reinterpret_cast<const char*>(two.data()), two.size())), kBloomTwo);
}

TEST(ChainTxCache, LookupsAndHeadRefresh) {
  TxCache c;
  auto a = std::make_shared<Tx_Pay>();
  auto b = std::make_shared<Tx_Pay>();
  c.AddTxItem("item", a);
  EXPECT_EQ(c.FindTxInCache("item"), a);  // found in the item cache
  c.AddTxInCache("k", a);
  c.AddTxInCache("k", b);  // the first stays
  c.AddTxInCache("n", nullptr);
  EXPECT_EQ(c.FindTxInCache("k"), a);
  EXPECT_EQ(c.FindTxInCache("n"), nullptr);

  auto head = std::make_shared<BlockHead>();
  head->Height = 5;
  c.AddBlockHeadCache("h", head);
  BlockHeadPtr held = c.FindBlockHeadCache("h");
  auto next = std::make_shared<BlockHead>();
  next->Nextblockhash = "next";
  // next has height 0 and a next hash. Only the hash is taken over: the cache puts a changed copy
  // of its head in place, which is why the new head keeps height 5 and the pointer fetched before
  // still shows an empty next hash.
  c.FlashBlockHeadCache("h", next);
  EXPECT_TRUE(held->Nextblockhash.empty());  // a head already handed out never changes
  BlockHeadPtr now = c.FindBlockHeadCache("h");
  EXPECT_EQ(now->Nextblockhash, "next");
  EXPECT_EQ(now->Height, 5u);
  // With no head cached under the key there is nothing to merge into, and the given head itself is
  // stored.
  c.FlashBlockHeadCache("other", next);
  EXPECT_EQ(c.FindBlockHeadCache("other"), next);

  // One insertion more than the cache holds, enough to push out "h", although it was read just
  // before.
  for (int i = 0; i < 101; ++i) c.AddBlockHeadCache("x" + std::to_string(i), head);
  EXPECT_EQ(c.FindBlockHeadCache("h"), nullptr);  // 100 heads at most
}

TEST(ChainTxCache, HeadRefreshFromTheCachedCopy) {
  struct Row {
    const char* name;
    bool fromCached;  // from is the cached head, else it was replaced meanwhile
    bool cached;      // else the key is not cached at all
    bool swapped;     // head itself is what the cache holds after
  };
  const Row rows[] = {
      {"the copy of the cached head takes its place", true, true, true},
      {"a head cached meanwhile keeps its fields", false, true, false},
      {"an uncached key takes the head", false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TxCache c;
    auto first = std::make_shared<BlockHead>();
    first->Height = 5;
    auto meanwhile = std::make_shared<BlockHead>();
    meanwhile->Height = 6;
    BlockHeadPtr from = first;
    // Chooses whether the cache holds the head that the copy was made from or another one. The
    // heights, 5 and 6, tell afterwards whose fields survived.
    if (r.cached) c.AddBlockHeadCache("h", r.fromCached ? BlockHeadPtr(first) : BlockHeadPtr(meanwhile));
    auto head = std::make_shared<BlockHead>(*first);
    head->Nextblockhash = "next";
    c.FlashBlockHeadCacheFrom("h", head, from);
    BlockHeadPtr now = c.FindBlockHeadCache("h");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now == head, r.swapped);
    EXPECT_EQ(now->Nextblockhash, "next");
    // Height 6 is expected only where another head had been cached in the meantime: that head then
    // receives the next hash in a copy of its own. In the other rows the new head itself, made
    // from the one with height 5, is in the cache.
    EXPECT_EQ(now->Height, r.cached && !r.fromCached ? 6u : 5u);
    EXPECT_TRUE(first->Nextblockhash.empty());
    EXPECT_TRUE(meanwhile->Nextblockhash.empty());
  }
}

// Pool and ledger share transactions across threads: the derived addresses
// are filled once whoever asks first, and the caches take concurrent use.
TEST(ChainTxShared, CachesFillOnceAcrossThreads) {
  auto tx = SignedVector(kTxVectors[1]);
  TxCache cache;
  // Sized before the threads start, so each writes its own element and the vector never moves its
  // storage.
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        got[t] = tx->Vin[0].GetPukToAddr().Bytes() + tx->Vout[1].GetAddrStr();
        // The ten keys are shared by all threads, so insertions and lookups of the same entries
        // overlap. All insert the same transaction, so the lookup result does not depend on which
        // thread came first.
        cache.AddTxInCache("k" + std::to_string(i % 10), tx);
        EXPECT_EQ(cache.FindTxInCache("k" + std::to_string(i % 10)), tx);
      }
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, Unhex(kVecAddrMe) + std::string(kVecAddrMeText));
}

// Holds one key pair: the vectors' sender.
class OneKeyStore : public keystore::adapter::testutil::StubKeystore {
 public:
  // Both the address and the public key come from the one private key, so lookups by either agree.
  // prk_ is declared before info_ and is already set when the body reads it.
  explicit OneKeyStore(std::string prk) : prk_(std::move(prk)) {
    info_.Addr = keystore::adapter::crypto::BuildAddr("IM", prk_.substr(32));
    info_.Puk = prk_.substr(32);
  }
  std::optional<keystore::adapter::AddressInfo> FindAddress(const AddressCoin& a) override {
    return a == info_.Addr ? std::optional(info_) : std::nullopt;
  }
  std::optional<keystore::adapter::AddressInfo> FindPuk(std::string_view puk) override {
    return puk == info_.Puk ? std::optional(info_) : std::nullopt;
  }
  // Refuses another address as well as any password but the configured one, so a signing path that
  // passed a wrong password would fail in these tests.
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin& a, std::string_view pwd) override {
    if (!(a == info_.Addr) || pwd != cfg::Settings().Wallet_keystore_default_pwd) return std::unexpected(Error("refused"));
    return keystore::adapter::KeysByAddr{"", prk_, info_.Puk};
  }

 private:
  std::string prk_;
  keystore::adapter::AddressInfo info_;
};

TEST(ChainBlockHead, BuildSignReportsRefusals) {
  const std::string prk = PrivateKey(kTxVectors[0].seed);
  OneKeyStore ks(prk);
  keystore::adapter::testutil::StubKeystore emptyKeys;
  BlockHead h = VectorHead(0, prk.substr(32));
  h.Sign = "old";
  EXPECT_EQ(h.BuildSign(h.Witness, emptyKeys).error(), kErrBlockSignNoKey);
  // A refused signing must leave the old signature in place; clearing it first would leave the
  // head without any.
  EXPECT_EQ(h.Sign, "old");
  EXPECT_FALSE(h.BuildSign(AddressCoin(Unhex(kVecAddrOther)), ks).has_value());
  EXPECT_EQ(h.Sign, "old");
  {
    // A host that set no key-store password: the keys are not even asked for.
    const std::string saved = cfg::Settings().Wallet_keystore_default_pwd;
    cfg::SettingsForTests().Wallet_keystore_default_pwd.clear();
    auto unset = h.BuildSign(h.Witness, ks);
    auto unsetBoth = h.BuildSignAndHash(h.Witness, ks);
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the password empty for the tests after it.
    cfg::SettingsForTests().Wallet_keystore_default_pwd = saved;
    ASSERT_FALSE(unset.has_value());
    EXPECT_EQ(unset.error(), cfg::kErrKeystorePwdUnset);
    ASSERT_FALSE(unsetBoth.has_value());
    EXPECT_EQ(unsetBoth.error(), cfg::kErrKeystorePwdUnset);
    EXPECT_EQ(h.Sign, "old");
  }
  ASSERT_TRUE(h.BuildSign(h.Witness, ks).has_value());
  h.BuildBlockHash();
  EXPECT_TRUE(h.CheckBlockHead(prk.substr(32)));
}

// Signing and hashing from one serialisation (a head of a full block's ids
// hashed beside its signature): the same signature and hash as the two
// steps, a refusal sets neither, and a hash already set stays, as
// BuildBlockHash keeps it.
TEST(ChainBlockHead, BuildSignAndHashIsTheTwoSteps) {
  struct Row {
    const char* name;
    int ids;
  };
  const Row rows[] = {{"a head of few ids", 0}, {"a head of a full block's ids", 3000}};
  const std::string prk = PrivateKey(kTxVectors[0].seed);
  OneKeyStore ks(prk);
  keystore::adapter::testutil::StubKeystore emptyKeys;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BlockHead h = VectorHead(0, prk.substr(32));
    for (int i = 0; i < r.ids; ++i) h.Tx.push_back(std::string(8, '\0') + std::string(32, static_cast<char>(i)));
    h.NTx = h.Tx.size();
    // 3000 ids of 40 bytes are 120,000 bytes, beyond 64 KiB. Asserted, so that the row keeps
    // standing for a large head even if the serialised form changes.
    if (r.ids > 0) ASSERT_GE(h.Serialize().size(), size_t{64} << 10);
    // Copied before the first signing, so both ways start from the same unsigned head with an
    // empty hash.
    BlockHead both = h;
    ASSERT_TRUE(h.BuildSign(h.Witness, ks).has_value());
    h.BuildBlockHash();
    both.Sign = "old";
    EXPECT_EQ(both.BuildSignAndHash(both.Witness, emptyKeys).error(), kErrBlockSignNoKey);
    EXPECT_FALSE(both.BuildSignAndHash(AddressCoin(Unhex(kVecAddrOther)), ks).has_value());
    EXPECT_EQ(both.Sign, "old");
    EXPECT_TRUE(both.Hash.empty());
    ASSERT_TRUE(both.BuildSignAndHash(both.Witness, ks).has_value());
    EXPECT_EQ(both.Sign, h.Sign);
    EXPECT_EQ(both.Hash, h.Hash);
    EXPECT_TRUE(both.CheckBlockHead(prk.substr(32)));
    both.Hash = "kept";
    ASSERT_TRUE(both.BuildSignAndHash(both.Witness, ks).has_value());
    EXPECT_EQ(both.Hash, "kept");
  }
}

TEST(ChainBlockHead, ProtoLendingIdsGivesTheRecordAndKeepsTheIds) {
  for (uint64_t growth : {uint64_t{0}, uint64_t{5}}) {
    BlockHead h = VectorHead(growth, std::string(32, '\x41'));
    h.Hash = std::string(32, '\x42');
    h.Sign = "sig";
    h.ExtSign = {"e1", "e2"};
    // Copied before the call, since the ids must still be complete, and in the same order, once
    // the record has been made from them.
    const std::vector<std::string> ids = h.Tx;
    auto want = h.Proto();
    ASSERT_TRUE(want.has_value());
    auto got = h.ProtoLendingIds();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(h.Tx, ids);
  }
}

TEST(ChainTxHistory, OneItemPerTransaction) {
  const std::string prk = PrivateKey(kTxVectors[0].seed);
  TxServices s;
  const TxContext ctx{.Services = &s};
  s.Keystore = std::make_shared<OneKeyStore>(prk);
  std::vector<go_protos::HistoryItem> got;
  // Collects the entries in place of the ledger's history. got is cleared before each further
  // check, so each sees the entries of one transaction.
  s.BalanceHistoryAdd = [&](go_protos::HistoryItem it) -> Status {
    got.push_back(std::move(it));
    return {};
  };
  const std::string me = Unhex(kVecAddrMe);
  auto payment = [&](std::string puk, std::string_view to) {
    Tx_Pay tx;
    tx.Vin.emplace_back().Puk = std::move(puk);
    tx.Vout.push_back(Out(9, to));
    tx.Payload = "p";
    tx.Hash = "id";
    return tx;
  };
  // The key store knows both sides, and still a single entry results, an outgoing one: an own
  // input decides the direction.
  payment(prk.substr(32), kVecAddrMe).CountTxHistory(3, ctx);  // own to own
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].IsIn);
  EXPECT_EQ(got[0].InAddr, std::vector<std::string>{me});
  EXPECT_EQ(got[0].Value, 9u);
  EXPECT_EQ(got[0].GetPayload(), "p");
  got.clear();
  payment(std::string(32, 'f'), kVecAddrMe).CountTxHistory(3, ctx);  // foreign to own
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].IsIn);
  // A foreign sender is recorded as an empty address, not left out, so the list keeps one element
  // per input.
  EXPECT_EQ(got[0].InAddr, std::vector<std::string>{""});
  EXPECT_EQ(got[0].OutAddr, std::vector<std::string>{me});
  got.clear();
  payment(std::string(32, 'f'), kVecAddrOther).CountTxHistory(3, ctx);  // none of ours
  EXPECT_TRUE(got.empty());

  // Several inputs and outputs: the outgoing entry lists every output and
  // sums them all, each own input once; the incoming one an empty address
  // per input and only the own outputs, each once, summed.
  const std::string other = Unhex(kVecAddrOther);
  struct Case {
    std::vector<std::string> puks;
    bool isIn;
    std::vector<std::string> inAddr, outAddr;
    uint64_t value;
  };
  // Both rows pay 9 and 3 to the own address and 5 to another. With an own input the entry is
  // outgoing and counts all, 9 + 5 + 3 = 17, and the own address is listed once though it has two
  // inputs. With foreign inputs alone it counts the own outputs, 9 + 3 = 12.
  const Case cases[] = {
      {{prk.substr(32), std::string(32, 'f'), prk.substr(32)}, false, {me}, {me, other, me}, 17},
      {{std::string(32, 'f'), std::string(32, 'e')}, true, {"", ""}, {me}, 12},
  };
  for (const auto& c : cases) {
    got.clear();
    Tx_Pay tx;
    for (const auto& p : c.puks) tx.Vin.emplace_back().Puk = p;
    tx.Vout = {Out(9, kVecAddrMe), Out(5, kVecAddrOther), Out(3, kVecAddrMe)};
    tx.Type = cfg::Wallet_tx_type_pay;
    tx.Payload = "q";
    tx.Hash = "id2";
    tx.CountTxHistory(8, ctx);
    ASSERT_EQ(got.size(), 1u) << c.isIn;
    EXPECT_EQ(got[0].IsIn, c.isIn);
    EXPECT_EQ(got[0].InAddr, c.inAddr) << c.isIn;
    EXPECT_EQ(got[0].OutAddr, c.outAddr) << c.isIn;
    EXPECT_EQ(got[0].Value, c.value) << c.isIn;
    EXPECT_EQ(got[0].GetTxid(), "id2");
    EXPECT_EQ(got[0].Height, 8u);
    EXPECT_EQ(got[0].Type, cfg::Wallet_tx_type_pay);
    EXPECT_EQ(got[0].GetPayload(), "q");
  }
  // Without a key store no entry is made.
  auto keys = std::exchange(s.Keystore, nullptr);
  got.clear();
  // A new transaction is needed here: an input keeps the first answer to whether its key is ours,
  // so one that was asked while the key store was present would still count as own.
  payment(prk.substr(32), kVecAddrMe).CountTxHistory(3, ctx);
  EXPECT_TRUE(got.empty());
  s.Keystore = keys;

  auto self = Tx_Pay();
  self.Vin.emplace_back().Puk = prk.substr(32);
  EXPECT_TRUE(self.Vin[0].CheckIsSelf(ctx));
  EXPECT_TRUE(self.Vin[0].ValidateAddr(ctx).second);
}

TEST(ChainTxChecks, DomainsFrozenAndGas) {
  TxServices s;
  const TxContext ctx{.Services = &s};
  int asked = 0;
  std::string dest;
  s.CheckDomainResolve = [&](std::string_view, std::string_view, std::string_view d, uint64_t) {
    ++asked;
    dest = d;
    return d != "refuse";
  };
  Tx_Pay tx = SignedPay(kTxVectors[0]);
  EXPECT_TRUE(tx.CheckDomain(db::Stores{}, ctx));  // no domain output: nobody asked
  EXPECT_EQ(asked, 0);
  // Edited after signing, which is harmless because CheckDomain does not verify signatures.
  tx.Vout[0].Domain = "bob.im";
  EXPECT_TRUE(tx.CheckDomain(db::Stores{}, ctx));  // no store: no ERC-20 record, the output's own address
  EXPECT_EQ(asked, 1);
  // The resolver receives the address in its text form, not its raw bytes.
  EXPECT_EQ(dest, tx.Vout[0].GetAddrStr());
  s.CheckDomainResolve = [](std::string_view, std::string_view, std::string_view, uint64_t) { return false; };
  EXPECT_FALSE(tx.CheckDomain(db::Stores{}, ctx));

  // No frozen check is set yet, and an unset entry counts as not frozen.
  EXPECT_FALSE(tx.CheckAddressFrozen(ctx));
  s.CheckAddressFrozenStatus = [&](const AddressCoin& a) { return a == tx.Vin[0].GetPukToAddr(); };
  EXPECT_TRUE(tx.CheckAddressFrozen(ctx));

  EXPECT_EQ(*GetTxGasUsed(tx, ctx), cfg::DefaultTxToken);
  // Contracts alone need the chain's machine to learn their gas. Without one the call reports an
  // error and does not fall back to the default count, which would understate the gas.
  tx.Type = cfg::Wallet_tx_type_contract;
  EXPECT_EQ(GetTxGasUsed(tx, ctx).error(), kErrNoContractExec);
  s.PreExecNew = [](TxItr&, const TxContext&) -> Result<uint64_t> { return 21000; };
  EXPECT_EQ(*GetTxGasUsed(tx, ctx), 21000u);
}

// A call on the calling thread that throws: the throw reaches the caller
// only after the calls running on other threads have returned, since they
// use the caller's frame.
TEST(SpreadOverCpus, AThrowOnTheCallingThreadWaitsForTheOthers) {
  if (ChainCpuCount() < 2) GTEST_SKIP() << "one processor: nothing runs beside the caller";
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> callerThrew{false};
  std::atomic<int> started{0}, finished{0};
  auto fn = [&](size_t) {
    if (std::this_thread::get_id() == caller) {
      callerThrew = true;
      throw std::runtime_error("share failed");
    }
    ++started;
    // Held until the caller's share has thrown, so the caller is sure to
    // take an item of its own, then slow enough for an early return to show.
    while (!callerThrew) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
  };
  // 64 items with the smallest share of 1, so there is work for other threads too. The lambda
  // refers to locals of this test, and a return before the others finish would leave them using a
  // dead frame.
  EXPECT_THROW(internal::SpreadOverCpus(64, 1, fn), std::runtime_error);
  EXPECT_TRUE(callerThrew);
  // A call still in its 50 ms sleep has counted as started but not as finished, so the two differ
  // if the exception gets out too early.
  EXPECT_EQ(finished.load(), started.load());
}

// Every item is called exactly once, however the counts fall against the
// runs the threads take (short lists, one over or under a run, many runs).
TEST(SpreadOverCpus, EveryItemOnceWhateverTheCount) {
  struct Case {
    size_t n, least;
  };
  // 0 items must cause no call at all. 31, 32 and 33 lie around a power of two, and 1025 with 256
  // is four times 256 with one left over, where a wrong rounding would lose or repeat the last
  // item.
  const Case cases[] = {{0, 1},  {1, 1},  {2, 1},   {3, 1},    {31, 1},    {32, 1},    {33, 1},
                        {63, 1}, {65, 4}, {1000, 1}, {1025, 256}, {10001, 256}, {10001, 1}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> calls(c.n);
    internal::SpreadOverCpus(c.n, c.least, [&](size_t i) {
      // Guards the array access below. The assertion ends only this call of the lambda, so the
      // other items still run.
      ASSERT_LT(i, c.n);
      ++calls[i];
    });
    size_t wrong = 0;
    for (const auto& k : calls) wrong += k.load() != 1;
    EXPECT_EQ(wrong, 0u) << "n " << c.n << " least " << c.least;
  }
}

// Both read-aheads look only at entries inside the list and skip empty
// slots and transactions without an input or output; they change nothing
// they read.
TEST(PrefetchTxsAhead, StaysInsideTheListAndSkipsEmptyOnes) {
  auto paying = [](char fill) {
    auto tx = std::make_shared<Tx_Pay>();
    tx->Type = cfg::Wallet_tx_type_pay;
    tx->Vin.emplace_back().Puk = std::string(32, fill);
    tx->Vin[0].Sign = std::string(64, fill);
    tx->Vout.push_back(Out(1, kVecAddrOther));
    tx->Hash = std::string(40, fill);
    return tx;
  };
  struct Case {
    const char* label;
    std::vector<TxItrPtr> txs;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one", {paying('a')}},
      {"shorter than the farthest look", {paying('a'), paying('b'), paying('c')}},
      {"empty slots", {paying('a'), nullptr, paying('c'), nullptr, nullptr, paying('f'), nullptr, paying('h'),
                       nullptr, paying('j')}},
      {"no input", {std::make_shared<Tx_Pay>(), std::make_shared<Tx_Pay>(), std::make_shared<Tx_Pay>(),
                    std::make_shared<Tx_Pay>(), std::make_shared<Tx_Pay>(), std::make_shared<Tx_Pay>(),
                    std::make_shared<Tx_Pay>(), std::make_shared<Tx_Pay>(), std::make_shared<Tx_Pay>()}},
  };
  for (const Case& c : cases) {
    // Runs to one past the end index, so positions at and after the end are tried; the empty list
    // is asked at 0 and 1.
    for (size_t i = 0; i < c.txs.size() + 2; ++i) {
      internal::PrefetchTxsAhead(c.txs, i);
      internal::PrefetchEncodeAhead(c.txs, i);
    }
    for (const auto& tx : c.txs) {
      if (!tx || tx->GetVin().empty()) continue;
      // Compares the address the input now gives with one built afresh from its key, which would
      // reveal a read-ahead that filled or disturbed the input's kept address wrongly.
      EXPECT_EQ(tx->GetVin()[0].GetPukToAddr(),
                keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), tx->GetVin()[0].Puk))
          << c.label;
      EXPECT_EQ(tx->GetHash().size(), 40u) << c.label;
      ASSERT_EQ(tx->GetVout().size(), 1u) << c.label;
      EXPECT_EQ(tx->GetVout()[0].Value, 1u) << c.label;
    }
  }
}

// Whichever thread takes which share, here() runs once on the calling thread,
// aside() once on any, and both have returned when the call does.
TEST(HereAndAside, HereOnTheCallerAsideOnceBothDoneOnReturn) {
  struct Case {
    const char* label;
    int hereWork, asideWork;  // rounds of busy work, to vary who comes first
  };
  const Case cases[] = {{"even", 0, 0}, {"here longer", 200'000, 0}, {"aside longer", 0, 200'000}};
  auto busy = [](int n) {
    // Volatile, because the compiler could otherwise drop a loop without effect and both sides
    // would take equally long.
    volatile int x = 0;
    for (int i = 0; i < n; ++i) x = x + 1;
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    // Which thread takes the second part depends on scheduling, so each case is repeated to meet
    // different interleavings.
    for (int round = 0; round < 50; ++round) {
      // Plain variables suffice for what runs on the calling thread. The aside part may run on
      // another thread and uses atomics; all of them belong to this round, so a late write would
      // hit variables that no longer exist.
      int hereCalls = 0;
      bool hereOnCaller = false, hereDone = false;
      std::atomic<int> asideCalls{0};
      std::atomic<bool> asideDone{false};
      internal::HereAndAside(
          [&] {
            ++hereCalls;
            hereOnCaller = std::this_thread::get_id() == caller;
            busy(c.hereWork);
            hereDone = true;
          },
          [&] {
            ++asideCalls;
            busy(c.asideWork);
            asideDone = true;
          });
      EXPECT_EQ(hereCalls, 1) << c.label;
      EXPECT_TRUE(hereOnCaller) << c.label;
      EXPECT_TRUE(hereDone) << c.label;
      EXPECT_EQ(asideCalls.load(), 1) << c.label;
      EXPECT_TRUE(asideDone.load()) << c.label;
    }
  }
}

}  // namespace
}  // namespace zelb_chain::mining
