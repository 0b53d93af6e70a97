/*
 * Checks the channel's cryptographic steps against fixed byte strings, then the session manager's
 * bookkeeping of send and receive pipes. The first test follows one message through a whole
 * set-up: both sides derive the three pipe keys, the asker seals with them, and the partner parses
 * and opens the result. Because expected values are fixed, a change made alike on both sides still
 * fails here, though a round trip alone would pass. The other tests use placeholder keys and
 * compare pipe pointers, since which pipe is returned matters there, not what it encrypts.
 */
#include "rive2duraz/message_center/channel.h"

#include <gtest/gtest.h>

#include "keystore/adapter/crypto/dh/dh.h"
#include "rive2duraz/message_center/testing/channel_node.h"
#include "utils/hex.h"

namespace rive2duraz::message_center {
namespace {

// Known answers come from channel_vectors.py (python3-cryptography).
Key Pattern(uint8_t start) {
  // Bytes count up from start, so 0x01 gives 01 to 20 hex and 0x21 gives 21 to 40; the four
  // private keys below share no byte.
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}
std::string Hex(const Key& k) { return utils::HexEncode(std::string(reinterpret_cast<const char*>(k.data()), k.size())); }
Key KeyOf(std::string_view hex) {
  // The hex must decode to at least k.size() bytes, because copy_n reads that many without
  // checking.
  Key k{};
  const std::string raw = utils::HexDecode(hex).value();
  std::copy_n(raw.begin(), k.size(), k.begin());
  return k;
}

TEST(ChannelVectors, SetUpKeysShareKeyAndSealedContent) {
  namespace dh = keystore::adapter::crypto::dh;
  const auto key = [](uint8_t start) {
    const Key p = Pattern(start);
    return *dh::GenerateKeyPair(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  };
  const dh::KeyPair asker = key(0x01), partner = key(0x21), a = key(0x41), b = key(0x61);
  EXPECT_EQ(Hex(asker.PublicKey), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_EQ(Hex(partner.PublicKey), "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  const PipeKeys want{KeyOf("a84dc7c3c8f058b1b2dc4cd1e9b5dc0a7987f88b6a9564cde3391fc421159e77"),
                      KeyOf("b6ddcb217f2edb78fe01f0d967925f1e3fda132789e4566ddc2abcd3e2fd9526"),
                      KeyOf("c84ff380f2f65070b8b9abbc433814d11a6f6614a045d86785a9dbb608fc9848")};
  // Each side mixes its own private keys with the other's public ones, so both must reach the same
  // three secrets.
  for (const PipeKeys& got : {AskerPipeKeys(asker.PrivateKey, a.PrivateKey, b.PrivateKey, partner.PublicKey),
                              PartnerPipeKeys(partner.PrivateKey, asker.PublicKey, a.PublicKey, b.PublicKey)}) {
    EXPECT_EQ(got.sk, want.sk);
    EXPECT_EQ(got.hka, want.hka);
    EXPECT_EQ(got.nhkb, want.nhkb);
  }
  // Idinfo stays unset, so the encoding holds just the keys: 12 20 opens field 2 with 32 bytes, 1a
  // 20 opens field 3.
  ShareKey share;
  share.A_DH_PUK = a.PublicKey;
  share.B_DH_PUK = b.PublicKey;
  EXPECT_EQ(utils::HexEncode(share.Proto()),
            "122064b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484661a20244fe3b963e899dd295baffce248d353"
            "0f3a9a7479ba063002680ebfe7adad49");

  // 58 hex announces an 88-byte header and 3d hex a 61-byte body: 8 + 88 + 8 + 61 = 165 bytes in
  // all.
  const std::string sealedHex =
      "5800000000000000fdd6a501ddb0a27fa873a0cc05c60f3c069c69ca65b9b3b205be35a03dc65c6fc04765c3154139d25b04928eb062"
      "28b78c8ca0bb784c9e1243e7a11158d52ef4eac4407cb1476a22852d1e2dec70b67503b9df6d57a79c8e3d000000000000003a5ca830"
      "c7ca215a9b6872e99e85a3e93feed91d051a669cf1f14e24e9862a9d871c7caf9e919bcf7f80f33b62374054386d16167889fddec427"
      "d57361";
  auto send = dr::NewHE(want.sk, want.hka, want.nhkb, asker);
  ASSERT_TRUE(send);
  auto sealed = send->RatchetEncrypt("hello channel", "");
  ASSERT_TRUE(sealed);
  // An exact match requires that sealing the first message draws nothing random.
  EXPECT_EQ(utils::HexEncode(SealedContent(*sealed)), sealedHex);
  auto parsed = ParseSealedContent(utils::HexDecode(sealedHex).value());
  ASSERT_TRUE(parsed);
  auto recv = dr::NewHEWithRemoteKey(want.sk, want.hka, want.nhkb, asker.PublicKey);
  ASSERT_TRUE(recv);
  EXPECT_EQ(recv->RatchetDecrypt(*parsed, "").value(), "hello channel");
  // Too short for its header length.
  EXPECT_FALSE(ParseSealedContent(utils::HexDecode(sealedHex.substr(0, 2 * 90)).value()));
  EXPECT_FALSE(ParseSealedContent("short"));
}

// Only the first byte is set, which keeps the three keys distinct and not all-zero.
const Key kSk{1};
const Key kHka{2};
const Key kNhkb{3};

TEST(SessionManager, SendPipesByMachine) {
  testing::Identity id('s');
  testing::DHKeystore keys(id.dh);
  SessionManager sm;
  const std::string node(32, 'n');
  EXPECT_EQ(sm.AddSendPipe(node, "m1", Key{}, kHka, kNhkb, keys).error(), dr::kErrEmptySharedKey);
  // The refused add must leave no pipe behind.
  EXPECT_FALSE(sm.GetSendRatchet(node, ""));
  // Added before m1 so that the empty-machine lookup below tells map order from insertion order.
  ASSERT_TRUE(sm.AddSendPipe(node, "m2", kSk, kHka, kNhkb, keys));
  ASSERT_TRUE(sm.AddSendPipe(node, "m1", kSk, kHka, kNhkb, keys));
  PipePtr m1 = sm.GetSendRatchet(node, "m1");
  PipePtr m2 = sm.GetSendRatchet(node, "m2");
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1, m2);
  EXPECT_EQ(sm.GetSendRatchet(node, ""), m1);  // the first machine in order
  EXPECT_FALSE(sm.GetSendRatchet(node, "m3"));
  EXPECT_FALSE(sm.GetRecvRatchet(node, ""));
  sm.RemoveSendPipe(node, "m1");
  // The lookup moves on to the next machine that still has a send pipe.
  EXPECT_EQ(sm.GetSendRatchet(node, ""), m2);
  sm.RemoveSendPipe(node, "");
  EXPECT_FALSE(sm.GetSendRatchet(node, "m2"));
}

TEST(SessionManager, LaterReceivePipeWaitsUntilPromoted) {
  testing::Identity sender('t');
  SessionManager sm;
  const std::string node(32, 'n');
  ASSERT_TRUE(sm.AddRecvPipe(node, "m", kSk, kHka, kNhkb, sender.dh.PublicKey));
  PipePtr first = sm.GetRecvRatchet(node, "m");
  ASSERT_TRUE(first);
  // The keys are the same, yet this makes a separate pipe, which waits as pending because a
  // current one exists.
  ASSERT_TRUE(sm.AddRecvPipe(node, "m", kSk, kHka, kNhkb, sender.dh.PublicKey));
  RecvPipes pipes = sm.GetRecvRatchets(node, "m");
  EXPECT_EQ(pipes.current, first);
  ASSERT_TRUE(pipes.pending);
  EXPECT_EQ(sm.GetRecvRatchet(node, ""), first);
  // A still newer one replaces the pending one; promoting the older one
  // then changes nothing.
  ASSERT_TRUE(sm.AddRecvPipe(node, "m", kSk, kHka, kNhkb, sender.dh.PublicKey));
  PipePtr newest = sm.GetRecvRatchets(node, "m").pending;
  // The local copy keeps the replaced pipe alive, as a decryption still under way would; promotion
  // goes by pipe identity.
  sm.PromoteRecvPipe(node, "m", pipes.pending);
  EXPECT_EQ(sm.GetRecvRatchet(node, "m"), first);
  sm.PromoteRecvPipe(node, "m", newest);
  pipes = sm.GetRecvRatchets(node, "m");
  EXPECT_EQ(pipes.current, newest);
  EXPECT_FALSE(pipes.pending);
}

}  // namespace
}  // namespace rive2duraz::message_center
