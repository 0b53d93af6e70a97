/*
 * Holds the Solana transfer signer to fixed vectors. Whole transactions are compared as texts,
 * which works because Ed25519 is deterministic: the same key and message give the same signature.
 * OpenSSL then verifies each signature over the hand-written message, and TransferMessage is run
 * alone against those same bytes, so a mismatch can be placed in the message or in the signing.
 * The last test spoils one input at a time and expects the error that belongs to it.
 */
#include "zelbwallet/wallet/sol/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "keystore/adapter/base58/base58.h"
#include "utils/hex.h"

namespace zelbwallet::wallet::sol {
namespace sign_test {
namespace {

// From sol_vectors.py (python3-nacl signs; the message is written out by hand).
constexpr std::string_view kKey = "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdZd8hbDHTd21as7EAsg7ypityqfsw2pMQKJcVDVcAEsd";
// The public half of kKey as text: the paying account, and the key its signatures must verify
// under.
constexpr std::string_view kPayer = "9C6hybhQ6Aycep9jaUnP6uL9ZYvDjUp1aSkFWPUFJtpj";
// Decodes to 32 bytes of 0x35, easy to spot in the expected messages.
constexpr std::string_view kTo = "4ahfaxgYLok1PoFu7qHhRPuRwR9fhNPTcdKn69Nkbf6U";
// Decodes to the bytes 0xa0 to 0xbf in order, the same 32 that a loop further down builds by hand.
constexpr std::string_view kBlockhash = "Bp3BbhbyBNoTt3LgewDgCf2ckx5pHoUyPxdEMC6KHgyL";

bool VerifiesUnderPayer(std::string_view messageHex, std::string_view id) {
  const std::string pub = keystore::adapter::base58::Decode(kPayer);
  const std::string sig = keystore::adapter::base58::Decode(id);
  const std::string msg = utils::HexDecode(messageHex).value();
  // Null when the bytes are not a 32-byte key; the chain below tests it before use, so a bad
  // kPayer gives false.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
  // through the one-shot verify.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(SolSign, CompactU16) {
  struct Case {
    uint16_t v;
    const char* want;
  } cases[] = {{0, "00"}, {1, "01"}, {0x7f, "7f"}, {0x80, "8001"}, {0x3fff, "ff7f"}, {0x4000, "808001"}, {0xffff, "ffff03"}};
  // The values sit on both sides of each length step: 0x7f is the last of one byte, 0x3fff the
  // last of two. 0x4000 gives 7 zero bits with the continue bit (80), 7 more (80), then the
  // remaining 1 (01): 808001.
  for (const auto& c : cases) {
    std::string out;
    AppendCompactU16(out, c.v);
    EXPECT_EQ(utils::HexEncode(out), c.want) << c.v;
  }
}

// In the first case 500000000 is 0x1dcd6500, so the message ends in 0065cd1d00000000, low byte
// first. With the instruction number 02000000 before it that makes 12 bytes, the length 0c. The
// last case has a blockhash of 32 ones, each a zero byte in Base58, and an amount that fills all 8
// bytes with ff.
TEST(SolSign, TransfersMatchTheIndependentBytes) {
  struct Case {
    const char* name;
    std::string_view to, blockhash;
    uint64_t lamports;
    const char* message;
    const char* tx;
    const char* id;
  } cases[] = {
      {"transfer", kTo, kBlockhash, 500000000,
       "0100010379b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664353535353535353535353535353535353535353535"
       "35353535353535353535350000000000000000000000000000000000000000000000000000000000000000a0a1a2a3a4a5a6a7a8a9aaabacad"
       "aeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf01020200010c020000000065cd1d00000000",
       "AWCHyUElspWhqC63HOd34e3fzprsb/CqhgryF0QMWf9MXQJgOe2/MbRQSkAbMKPsEoUaoqRT9ANeH//gh8xYoAUBAAEDebVWLo/mVPlAeLES6KmLp5Af"
       "hTrmlb7X4OORC60ElmQ1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAoKGio6SlpqeoqaqrrK2u"
       "r7CxsrO0tba3uLm6u7y9vr8BAgIAAQwCAAAAAGXNHQAAAAA=",
       "2vwMq2mut9HHFJ37GyixfQDam2Vc8Bzb3UbdYJsbDe9tfgg5tipGetN1wqwntTkMaa7wJwy6BeMWbN9vVHx92QWp"},
      // To oneself: the key is listed once, the program moves to index 1.
      {"self", kPayer, kBlockhash, 0,
       "0100010279b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad0496640000000000000000000000000000000000000000"
       "000000000000000000000000a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf01010200000c0200000000000"
       "00000000000",
       "AQFUsZJLRKPHKQulJZ62vxN+rmfnh6XwQLwvw8MKOFXwNeNjJ7nSGK2FXY7FIHrCCEcyYYegl3ZL/iEpIw0DWQsBAAECebVWLo/mVPlAeLES6KmLp5Af"
       "hTrmlb7X4OORC60ElmQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAKChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/AQECAAAMAgAA"
       "AAAAAAAAAAAA",
       "2YWUJj5YDiUDgjfKy85W8aMuAhFDikVugt4LJ74CLd4TagBsnd7tzsti23LdP4gLm9h7PXVz7sttNAMQ91Tf8m8"},
      {"max", kTo, "11111111111111111111111111111111", UINT64_MAX,
       "0100010379b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad0496643535353535353535353535353535353535353535"
       "3535353535353535353535350000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000001020200010c02000000ffffffffffffffff",
       "ASLfLc1l4SdMk9Lsx91/I2JxMYAKhgWAmXFkj8xSR0hs8V34FGqG3tDv7UGbY1UufFUAZMlMkXj+/9jC5gerNQkBAAEDebVWLo/mVPlAeLES6KmL"
       "p5AfhTrmlb7X4OORC60ElmQ1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABAgIAAQwCAAAA//////////8=",
       "hSNrkCkMcUz1z2ZmZo6QYvsfcfLLinKBHGhVx8TpE2NwkXnan9rdr27Z7sDCWGkZbYtmas3Cxs3seRmYgyMDWME"},
  };
  for (const auto& c : cases) {
    // The fee of 5000 must leave no trace in the expected bytes.
    auto s = SolSign(c.blockhash, c.to, kKey, c.lamports, 5000);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
    EXPECT_EQ(s->tx, c.tx) << c.name;
    EXPECT_EQ(s->id, c.id) << c.name;
    // A second Ed25519, OpenSSL's, accepts the signature under the payer.
    EXPECT_TRUE(VerifiesUnderPayer(c.message, s->id)) << c.name;
  }
  // The message alone, from the keys' bytes.
  std::string payer = utils::HexDecode("79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664").value();
  std::string hash;
  for (int i = 0xa0; i < 0xc0; ++i) hash.push_back(static_cast<char>(i));
  // TransferMessage takes raw bytes, not Base58. The indexes follow the order of the table above,
  // so a case put in between shifts them.
  EXPECT_EQ(utils::HexEncode(TransferMessage(payer, std::string(32, '\x35'), hash, 500000000)), cases[0].message);
  // Passing the payer twice makes the self-transfer: the key count drops from 3 to 2, and the
  // instruction names account 0 as both ends.
  EXPECT_EQ(utils::HexEncode(TransferMessage(payer, payer, hash, 0)), cases[1].message);
  EXPECT_EQ(utils::HexEncode(TransferMessage(payer, std::string(32, '\x35'), std::string(32, '\0'), UINT64_MAX)),
            cases[2].message);
}

// SolSign checks the key, then the blockhash, then the recipient, so each case leaves the other
// inputs good; an earlier error would hide the one wanted. The 33-byte blockhash comes from one
// more Base58 digit, which multiplies the number by 58: the top byte 0xa0 (160) grows to at least
// 9280 and spills into another byte.
TEST(SolSign, RefusesWhatDoesNotDecode) {
  // "halves disagree": the seed 1..32 with 32 bytes of 0x35 as its public half.
  struct Case {
    const char* name;
    // Owned strings, because some cases are joined from temporaries that a view would outlive.
    std::string blockhash, to, key;
    utils::Error want;
  } cases[] = {
      {"key not Base58", std::string(kBlockhash), std::string(kTo), "0OIl", kErrBadKey},
      {"key of 32 bytes", std::string(kBlockhash), std::string(kTo), std::string(kPayer), kErrBadKey},
      {"halves disagree", std::string(kBlockhash), std::string(kTo),
       "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSYxE6JxCRiFnQKrDPiEBSJKJBMhuKtvPoSVt94yQ7T19N", kErrBadKey},
      // From sol_vectors.py: a real public key, or the right one with one bit changed.
      {"public half of another seed", std::string(kBlockhash), std::string(kTo),
       "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSZwCi7aZwUvevWySxQFaH4mXQ6zoY8fds9h5REgfy1CbL", kErrBadKey},
      {"last bit of the public half flipped", std::string(kBlockhash), std::string(kTo),
       "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdZd8hbDHTd21as7EAsg7ypityqfsw2pMQKJcVDVcAEuq", kErrBadKey},
      {"first bit of the public half flipped", std::string(kBlockhash), std::string(kTo),
       "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdVij46VCZnXJBAzFfNQg5tyfiq77E5iSpSziz2BcSSDH", kErrBadKey},
      {"halves swapped", std::string(kBlockhash), std::string(kTo),
       "3S8kmdTYS9T9XUwwqFvTzjLczDew9wa72sTPL1s3xzXQUejBAc7fm57nCAZJehpNzyMh3XthhtLSTNYtiVQCCMzX", kErrBadKey},
      {"blockhash not Base58", "0" + std::string(kBlockhash.substr(1)), std::string(kTo), std::string(kKey),
       kErrBadBlockhash},
      {"blockhash of 33 bytes", std::string(kBlockhash) + "2", std::string(kTo), std::string(kKey), kErrBadBlockhash},
      {"recipient empty", std::string(kBlockhash), "", std::string(kKey), kErrBadRecipient},
      {"recipient not Base58", std::string(kBlockhash), "l" + std::string(kTo.substr(1)), std::string(kKey),
       kErrBadRecipient},
  };
  for (const auto& c : cases) {
    auto s = SolSign(c.blockhash, c.to, c.key, 1, 0);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sign_test
}  // namespace zelbwallet::wallet::sol
