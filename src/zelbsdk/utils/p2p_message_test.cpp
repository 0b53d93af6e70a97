/*
 * Pins the exact JSON text of the records and checks that parsing brings the same values back. The
 * byte-for-byte comparisons matter because signatures cover that text: one test signs a record,
 * sends it through JSON and verifies it from the parsed fields. The remaining tests cover tolerant
 * key matching, refused input, the Base64 form of queue items and the two ways of building a
 * synchronous result.
 */
#include "zelbsdk/utils/p2p_message.h"

#include <gtest/gtest.h>

#include "keystore/v1/crypto/curve25519.h"
#include "utils/hex.h"

namespace zelbsdk::utils {
namespace {

// testdata/p2p_message_vectors.py
TEST(P2PMessageJson, BytesAsTheIndependentEncoderWritesThem) {
  struct Case {
    const char* name;
    P2PMessage msg;
    std::string want;
  };
  // Builds a default record with one change applied, so the other keys in the expected text show
  // their default values.
  auto with = [](auto set) {
    P2PMessage m;
    set(m);
    return m;
  };
  const Case cases[] = {
      {"empty", {}, R"({"id":0,"type":0,"from":"","to":"","reach":"","edpuk":"","curpuk":"","sign":"","message":"","time":0,"protobuf":false,"groupId":""})"},
      {"angle and ampersand", with([](P2PMessage& m) { m.Message = "<a&b>"; }),
       R"({"id":0,"type":0,"from":"","to":"","reach":"","edpuk":"","curpuk":"","sign":"","message":"\u003ca\u0026b\u003e","time":0,"protobuf":false,"groupId":""})"},
      {"line separator", with([](P2PMessage& m) { m.From = "x\u2028y\u2029"; }),
       R"({"id":0,"type":0,"from":"x\u2028y\u2029","to":"","reach":"","edpuk":"","curpuk":"","sign":"","message":"","time":0,"protobuf":false,"groupId":""})"},
      {"lone ff byte", with([](P2PMessage& m) { m.To = "a\xff" "b"; }),
       R"({"id":0,"type":0,"from":"","to":"a\ufffdb","reach":"","edpuk":"","curpuk":"","sign":"","message":"","time":0,"protobuf":false,"groupId":""})"},
      {"control characters", with([](P2PMessage& m) { m.GroupId = "\x01\x1f\n\t\x7f\"\\"; }),
       "{\"id\":0,\"type\":0,\"from\":\"\",\"to\":\"\",\"reach\":\"\",\"edpuk\":\"\",\"curpuk\":\"\",\"sign\":\"\",\"message\":\"\",\"time\":0,\"protobuf\":false,\"groupId\":\"\\u0001\\u001f\\n\\t\x7f""\\\"\\\\\"}"},
      {"numbers and flag", with([](P2PMessage& m) {
         // The lowest 64-bit value shows that the number is written in full, with its sign.
         m.Id = INT64_MIN;
         m.Type = 820;
         m.Time = 1700000000;
         m.Protobuf = true;
         m.Reach = "true";
       }),
       R"({"id":-9223372036854775808,"type":820,"from":"","to":"","reach":"true","edpuk":"","curpuk":"","sign":"","message":"","time":1700000000,"protobuf":true,"groupId":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg.Json(), c.want) << c.name;
}

// The signature covers the JSON with "sign" empty; the expected signature is
// the independent signer's (testdata/p2p_message_vectors.py).
TEST(P2PMessageJson, SignatureOverTheUnsignedJsonVerifies) {
  std::string seed;
  // The seed is the bytes 0 to 31, so the key pair and the signature are the same on every run.
  // The public key is checked first, which tells a key fault from a signing fault.
  for (int i = 0; i < 32; ++i) seed.push_back(static_cast<char>(i));
  auto keys = keystore::v1::crypto::Ed25519FromSeed(seed);
  ASSERT_TRUE(keys);
  ASSERT_EQ(::utils::HexEncode(keys->public_key), "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  P2PMessage m;
  m.Id = 1700000000123;
  m.Type = 5;
  m.From = "F1";
  m.To = "T2";
  m.Reach = "true";
  m.EDPuk = ::utils::HexEncode(keys->public_key);
  m.Message = "CgRib2R5";
  m.Time = 1700000000;
  // `Sign` is still empty here; once it is filled, `SigningJson` clears it in its copy and yields
  // the same bytes again.
  auto sig = keystore::v1::crypto::Ed25519Sign(keys->private_key, m.SigningJson());
  ASSERT_TRUE(sig);
  m.Sign = ::utils::HexEncode(*sig);
  EXPECT_EQ(m.Sign,
            "3b44d378f111ed775841756e977aea74dddd8bc995e11062f670d9035d8f2b36"
            "e681df5ac95d9b9d1e6eba8ce287a582d09a120ac72c5513d3b388cf10f7d403");
  // What a receiver does: parse, blank the signature, verify the bytes.
  auto parsed = ParseP2PMessage(m.Json());
  ASSERT_TRUE(parsed);
  P2PMessage back = *parsed;
  EXPECT_EQ(back, m);
  EXPECT_TRUE(keystore::v1::crypto::Ed25519Verify(keys->public_key, back.SigningJson(), *sig));
  // `Reach` is part of the signed text, so changing it from "true" to "false" must break the
  // signature.
  back.Reach = "false";
  EXPECT_FALSE(keystore::v1::crypto::Ed25519Verify(keys->public_key, back.SigningJson(), *sig));
}

TEST(P2PMessageParse, KeysWithoutCaseUnknownKeysAndNull) {
  auto parsed = ParseP2PMessage(
      R"({"ID":7,"Type":80,"FROM":"a","groupid":"g","Protobuf":true,"extra":[1],"sign":null,"reach":"true"})");
  // "ID", "FROM" and "groupid" find their fields despite the letter case, "extra" is passed over,
  // and the null leaves `Sign` at its empty default.
  ASSERT_TRUE(parsed);
  const P2PMessage& m = *parsed;
  EXPECT_EQ(m.Id, 7);
  EXPECT_EQ(m.Type, 80);
  EXPECT_EQ(m.From, "a");
  EXPECT_EQ(m.GroupId, "g");
  EXPECT_TRUE(m.Protobuf);
  EXPECT_EQ(m.Sign, "");
  EXPECT_EQ(m.Reach, "true");
}

// The cases fail at different steps: the parser throws on the unclosed object, the object check
// refuses the array, and `JsonRead` refuses the rest. One bad field drops the whole record, even
// when "id" itself is valid.
TEST(P2PMessageParse, FaultsGiveNothing) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"not json", "{\"id\":1"},
      {"an array", "[1]"},
      {"text for a number", R"({"id":3,"type":"x"})"},
      {"number for a text", R"({"id":4,"from":5})"},
      {"fraction for an integer", R"({"id":1.5})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseP2PMessage(c.text)) << c.name;
}

TEST(CHMsgJson, KeysAndBase64Message) {
  // The text is nine bytes, so its Base64 is twelve characters without padding. The ff byte shows
  // that arbitrary bytes survive the round trip; the single byte "m" further down needs two
  // padding signs.
  const CHMsg c = NewChMsgWithMsgType(3, "{\"id\":1}\xff", 80);
  EXPECT_EQ(c.Json(), R"({"Type":3,"Msg":"eyJpZCI6MX3/","MsgType":80})");
  auto back = ParseCHMsg(c.Json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(NewChMsg(1, "m").Json(), R"({"Type":1,"Msg":"bQ==","MsgType":0})");
  // "***" is a JSON string but not Base64, so the failure comes from reading the bytes and not
  // from the parser.
  EXPECT_FALSE(ParseCHMsg(R"({"Msg":"***"})"));
}

TEST(DataInfoJson, OutTexts) {
  EXPECT_EQ(Out(500, "fail"), R"({"code":500,"data":"fail"})");
  EXPECT_EQ(Out(200, "ok"), R"({"code":200,"data":"ok"})");
  // A text is escaped by the writer's rules, while `OutJson` below leaves the nested object as it
  // is.
  EXPECT_EQ(Out(200, "<&>"), R"({"code":200,"data":"\u003c\u0026\u003e"})");
  EXPECT_EQ(OutJson(200, R"({"a":[1]})"), R"({"code":200,"data":{"a":[1]}})");
  EXPECT_EQ(DataInfo{}.Json(), R"({"code":0,"data":null})");
}

}  // namespace
}  // namespace zelbsdk::utils
