/*
 * Checks CallerKeysMatch with one valid identity and variations that each break a particular link
 * between its texts. The table runs twice in one process: the first pass fills the memory of
 * matched key sets, and the second, in reverse, shows that remembered sets do not change the
 * answer for the others. Node ids are compared as text, so a malformed one is simply a mismatch.
 */
#include "zelbsdk/exp/funcs/handler/caller_keys.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace zelbsdk::exp::funcs::handler {
namespace {

// Independent vectors (python3 cryptography + hashlib): the Ed25519 key of
// seed 01..20, the Base58 of SHA-256(SHA-256(public key)), and the X25519
// public key of the scalar 65..84.
constexpr const char* kSeed = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr const char* kPub = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
// Base58 is case-sensitive, so the upper-case row below changes the hexadecimal texts but leaves
// this one as it is.
constexpr const char* kNodeId = "6wUv9e1nFRKKfe844S2JDEBjByRyMMjt64qX5AVyHpgD";
constexpr const char* kXPri = "65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384";
constexpr const char* kXPub = "5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36";
// Another identity: seed 21..40.
constexpr const char* kOtherSeed = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";

std::string Upper(std::string s) {
  // The cast matters because std::toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CallerKeysTest, KeysOfOneIdentityOnly) {
  const std::string pri = std::string(kSeed) + kPub;
  // Passes the comparison of the stated public half, so only deriving the public key from the seed
  // can refuse it.
  const std::string otherPri = std::string(kOtherSeed) + kPub;  // stated public half is ours, seed is not
  // The reverse case: the seed is right, but the stated half is 32 zero bytes, which is refused
  // before any derivation.
  const std::string mixedPri = std::string(kSeed) + std::string(64, '0');
  std::string flippedId = kNodeId;
  // Changes the last character whatever it is, so the id always differs from the real one while
  // its length stays the same.
  flippedId.back() = flippedId.back() == 'D' ? 'E' : 'D';
  std::string otherXPub = kXPub;
  // The first byte goes from 57 to 67, still valid hexadecimal of the right length, so the refusal
  // comes from the final comparison with the derived key.
  otherXPub[0] = '6';
  struct Case {
    const char* name;
    std::string nodeID, priKey, pubKey, changePri, curPub;
    bool want;
  };
  const Case cases[] = {
      {"all keys of one identity", kNodeId, pri, kPub, kXPri, kXPub, true},
      {"no key-agreement key given", kNodeId, pri, kPub, "", "", true},
      {"no key-agreement key, any curPub", kNodeId, pri, kPub, "", "zz", true},
      {"upper-case hex", kNodeId, Upper(pri), Upper(kPub), Upper(kXPri), Upper(kXPub), true},
      {"node id of another key", flippedId, pri, kPub, kXPri, kXPub, false},
      {"non-Base58 node id", "0OIl" + std::string(kNodeId).substr(4), pri, kPub, kXPri, kXPub, false},
      {"empty node id", "", pri, kPub, kXPri, kXPub, false},
      {"seed of another key", kNodeId, otherPri, kPub, kXPri, kXPub, false},
      {"public half not the public key", kNodeId, mixedPri, kPub, kXPri, kXPub, false},
      {"seed only", kNodeId, kSeed, kPub, kXPri, kXPub, false},
      {"private key not hex", kNodeId, "x" + pri.substr(1), kPub, kXPri, kXPub, false},
      {"public key not hex", kNodeId, pri, "g" + std::string(kPub).substr(1), kXPri, kXPub, false},
      {"public key too short", kNodeId, pri, std::string(kPub).substr(2), kXPri, kXPub, false},
      {"empty keys", kNodeId, "", "", "", "", false},
      {"X25519 public of another key", kNodeId, pri, kPub, kXPri, otherXPub, false},
      {"key-agreement key without public", kNodeId, pri, kPub, kXPri, "", false},
      {"key-agreement key not hex", kNodeId, pri, kPub, "q" + std::string(kXPri).substr(1), kXPub, false},
      {"key-agreement key too long", kNodeId, pri, kPub, std::string(kXPri) + "00", kXPub, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallerKeysMatch({c.nodeID, c.priKey, c.pubKey, c.changePri, c.curPub}), c.want);
  }
  // Again in reverse, after every matching set was seen: a set that matched
  // vouches for nothing but its own texts.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    SCOPED_TRACE(std::string("again: ") + it->name);
    // The four matching sets can now be answered from their digests. Mismatches were never noted,
    // so they go through the derivation check again.
    EXPECT_EQ(CallerKeysMatch({it->nodeID, it->priKey, it->pubKey, it->changePri, it->curPub}), it->want);
  }
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
