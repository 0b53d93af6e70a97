/*
 * Holds the XRP address, key and Payment code to bytes made independently of it. Each Vector is
 * turned into an unsigned Payment, signed, and compared as text with the expected blob and hash.
 * Since SignPayment shares one table of public keys across the process, further tests sign in
 * mixed order, with more keys than the table holds, and from several threads. The rest covers
 * refused input and the placing of the decimal point.
 */
#include "zelbwallet/wallet/xrp/codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>
#include <vector>

#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"
#include "zelbwallet/wallet/xrp/client.h"

namespace zelbwallet::wallet::xrp {
namespace codec_test {
namespace {

std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }

// The ledger's published genesis pair.
constexpr std::string_view kGenesisKey = "1ACAAEDECE405B2A958212629E16F2EB46B153EEE94CDD350FDEFF52795525B7";
constexpr std::string_view kGenesisPub = "0330E7FC9D56BB25D6893BA3F317AE5BCF33B3291BD63DB32654A313222F7FD020";
constexpr std::string_view kGenesis = "rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh";

TEST(XrpCodec, GenesisPairAndAddresses) {
  auto pub = PublicKeyOf(H(kGenesisKey));
  ASSERT_TRUE(pub.has_value());
  // Both sides go through HexEncode so that the upper-case constant and the encoder's own letter
  // case cannot differ.
  EXPECT_EQ(utils::HexEncode(*pub), utils::HexEncode(H(kGenesisPub)));
  EXPECT_EQ(EncodeAddress(AccountIdOf(*pub)), kGenesis);
  EXPECT_EQ(DecodeAddress(kGenesis).value(), AccountIdOf(*pub));
  // From xrp_vectors.py.
  EXPECT_EQ(EncodeAddress(std::string(20, '\x35')), "rniLZfYLiGFCYN1McaW5bjTE57gxLVtups");
  EXPECT_EQ(EncodeAddress(H("000102030405060708090a0b0c0d0e0f10111213")), "rrpDp2dLMs7KyhZhg5RbReRagjWuvH7qB");

  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"check character changed", "rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTj"},
      {"inner character changed", "rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh"},
      {"Bitcoin alphabet", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"},
      {"character outside the alphabet", "rHb9CJAWyB4rj91VRWn96DkukG4bwdty0h"},
      {"too short", "rHb9CJAWyB4rj91VRWn96Dkuk"},
      {"empty", ""},
  };
  // Entry 1 starts as the valid genesis address and becomes bad only here, where its J at index 5
  // turns into B. An entry inserted ahead of it would shift the index and leave a valid address in
  // the table.
  bad[1].text[5] = 'B';
  for (const auto& c : bad) EXPECT_EQ(DecodeAddress(c.text).error(), kErrBadAddress) << c.name;

  EXPECT_EQ(PublicKeyOf(std::string(32, '\0')).error(), kErrBadPrivateKey);
  EXPECT_EQ(PublicKeyOf("short").error(), kErrBadPrivateKey);
}

// Blobs and hashes rebuilt in xrp_vectors.py from the serialization rules,
// signed by python3-ecdsa (RFC 6979, low S, DER).
struct Vector {
  const char* name;
  std::string_view key;
  std::string destination;
  uint64_t amount, fee;
  uint32_t seq, last;
  // Lower-case, as HexEncode writes it, while blob and hash below are upper-case, as SignPayment
  // returns them; they are compared as plain text, so the case matters.
  const char* signingHash;
  const char* blob;
  const char* hash;
};

const std::vector<Vector>& Vectors() {
  // The genesis blob read by field: 12 0000 type, 24 00000005 sequence, 201B 000003E8 last ledger
  // 1000, 61 with 0x16E360 = 1,500,000 drops, 68 with 0x0C = 12 drops, 7321 and the 33-byte key,
  // 7446 and the 70-byte signature, 8114 and 8314 with the two 20-byte accounts. The second vector
  // sets both 32-bit fields to their maximum, FFFFFFFF.
  static const std::vector<Vector> cases = {
      {"genesis", kGenesisKey, std::string(20, '\x35'), 1500000, 12, 5, 1000,
       "9acd11bb4d1893a5478f5cc9bcf6687d3ae3effe706d611eefd46205e9f0d57d",
       "1200002400000005201B000003E861400000000016E36068400000000000000C73210330E7FC9D56BB25D6893BA3F317AE5BCF33B3291BD6"
       "3DB32654A313222F7FD0207446304402200BE27ED9192137F06D48DD745AA7ABD6E2652E8E8CD5D34F02B0B59244A14F8D02206DE876E8CE"
       "377BF9203CDDFA2A280C192B18879FB39A2A870D9FF4453AE6FF918114B5F762798A53D543A014CAF8B297CFF8F2F937E8831435353535353"
       "53535353535353535353535353535",
       "BF684851B3AA1BA09EC1E7CC60A0665E1E52FBE73F244C7D49A721ED85D8A0C8"},
      {"small", "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
       H("000102030405060708090a0b0c0d0e0f10111213"), 1, 10, 4294967295u, 4294967295u,
       "0b6fea8796edbe43a2b4eeb0da2b96cbd9d21c18a4e527a2544ca93bfc7c8fec",
       "12000024FFFFFFFF201BFFFFFFFF61400000000000000168400000000000000A7321024E3B81AF9C2234CAD09D679CE6035ED1392347CE64CE"
       "405F5DCD36228A25DE6E7446304402205813302E8EC4EEA40C8CF6F4C3B7F9703A81263838BDEAF0E64F85A69D739CB7022034995C8AB0CBEE"
       "77E26308581D4799A8E436D333CEFA337CCC3A56BD5B4B9CCD81149B78039087BD663F20ACE711F15BE0EAF7D07005831400010203040506"
       "0708090A0B0C0D0E0F10111213",
       "28BDFC8D26E0D7B02D78CF516F7470BFD640B1D68C753F3B5344DBB1ACDE7B06"},
  };
  return cases;
}

Payment Unsigned(const Vector& c) {
  // The account and the public key stay empty: SignPayment fills both from the private key.
  Payment p;
  p.destination = c.destination;
  p.amount = c.amount;
  p.fee = c.fee;
  p.sequence = c.seq;
  p.lastLedgerSequence = c.last;
  return p;
}

// Matches its python3 vector byte for byte.
void ExpectSignsAsVector(const Vector& c, const std::string& why) {
  auto s = SignPayment(Unsigned(c), H(c.key));
  // A fatal failure here leaves only this helper; the calling test goes on with its next vector or
  // step.
  ASSERT_TRUE(s.has_value()) << c.name << " " << why << ": " << s.error();
  EXPECT_EQ(s->tx, c.blob) << c.name << " " << why;
  EXPECT_EQ(s->id, c.hash) << c.name << " " << why;
}

TEST(XrpCodec, PaymentsMatchTheIndependentBytes) {
  for (const auto& c : Vectors()) {
    ExpectSignsAsVector(c, "");
    // The unsigned fields hash to the digest the signature covers.
    Payment p = Unsigned(c);
    // SigningHash takes the fields as they stand, so the key and account that SignPayment would
    // fill in have to be set by hand first.
    p.signingPubKey = PublicKeyOf(H(c.key)).value();
    p.account = AccountIdOf(p.signingPubKey);
    EXPECT_EQ(utils::HexEncode(SigningHash(p)), c.signingHash) << c.name;
    EXPECT_EQ(utils::HexEncode(TransactionHash(H(c.blob))), utils::HexEncode(H(c.hash))) << c.name;
  }
}

// SignPayment keeps the public keys it made: a kept one must be the key's
// own, whatever was signed in between and however many keys came since.
TEST(XrpCodec, KeptPublicKeysBelongToTheirKeys) {
  const Vector& genesis = Vectors()[0];
  const Vector& small = Vectors()[1];
  struct Step {
    const Vector* v;
    const char* why;
  } steps[] = {{&genesis, "first"}, {&small, "after genesis"}, {&genesis, "again"},
               {&small, "again"},   {&small, "twice in a row"}, {&genesis, "after small twice"}};
  for (const auto& st : steps) ExpectSignsAsVector(*st.v, st.why);

  // More keys than are kept, then both vectors again: whether dropped or
  // still held, each signs as its first time.
  Payment p = Unsigned(genesis);
  // The bound is inclusive: 1025 different keys against 1024 places, enough to push out both
  // vectors' keys and the first key of this loop.
  for (size_t i = 0; i <= kKeysRemembered; ++i) {
    const std::string key = keystore::v1::crypto::Sha256("key " + std::to_string(i));
    auto s = SignPayment(p, key);
    ASSERT_TRUE(s.has_value()) << i;
    // PublicKeyOf derives the key without the table, which makes it an independent check on what
    // SignPayment took from there.
    std::string pub = utils::HexEncode(PublicKeyOf(key).value());
    for (char& ch : pub) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // 73 is the field id (type 7, field 3) and 21 is the length, 33 bytes in hex.
    EXPECT_NE(s->tx.find("7321" + pub), std::string::npos) << i;
  }
  ExpectSignsAsVector(genesis, "after more keys than kept");
  ExpectSignsAsVector(small, "after more keys than kept");

  // Signers on several threads at once share the table.
  std::vector<std::thread> threads;
  // One counter per thread, sized beforehand: no two threads write the same element, and the
  // values are read only after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Neighbouring threads start on different vectors, thread 0 on genesis and thread 1 on
        // small, so both keys are in use at the same time.
        const Vector& c = Vectors()[(t + i) % 2];
        auto s = SignPayment(Unsigned(c), H(c.key));
        if (!s || s->tx != c.blob || s->id != c.hash) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(XrpCodec, SignRefusals) {
  Payment p;
  p.destination = std::string(20, '\x35');
  p.amount = kMaxDrops + 1;
  EXPECT_EQ(SignPayment(p, H(kGenesisKey)).error(), kErrDropsRange);
  // kMaxDrops itself is allowed, so the next refusal can come only from the fee; with the fee
  // lowered to 10 the same payment signs.
  p.amount = kMaxDrops;
  p.fee = kMaxDrops + 1;
  EXPECT_EQ(SignPayment(p, H(kGenesisKey)).error(), kErrDropsRange);
  p.fee = 10;
  EXPECT_TRUE(SignPayment(p, H(kGenesisKey)).has_value());
  EXPECT_EQ(SignPayment(p, std::string(32, '\xff')).error(), kErrBadPrivateKey);  // above the group order
  EXPECT_EQ(SignPayment(p, std::string(32, '\0')).error(), kErrBadPrivateKey);
  // 31 bytes: a short key is refused, not padded.
  EXPECT_EQ(SignPayment(p, H(kGenesisKey).substr(0, 31)).error(), kErrBadPrivateKey);
}

TEST(XrpCodec, CoinStringDiv) {
  struct Case {
    const char* digits;
    int power;
    const char* want;
  } cases[] = {{"1234567", 6, "1.234567"}, {"5", 6, "0.000005"}, {"0", 6, "0.000000"},
               {"1000000", 6, "1.000000"}, {"123456", 6, "0.123456"}, {"42", 0, "42"}};
  for (const auto& c : cases) EXPECT_EQ(CoinStringDiv(c.digits, c.power), c.want) << c.digits;
}

}  // namespace
}  // namespace codec_test
}  // namespace zelbwallet::wallet::xrp
