/*
 * Checks the two byte forms in which a UserMessage can be signed, its protobuf conversion in both
 * directions, and the address derived from its key. VectorMessage builds one fixed message and the
 * hex constants hold the encoding and signatures that belong to it, so altering a signed field
 * there means regenerating them. kSignedForm is the encoding while Sign is still empty, which is
 * why tests set Sign only afterwards. SignProto and Verify_UserMsg work on the encoded form;
 * Serialize, GetSign and CheckSign work on the legacy concatenation.
 */
#include "zelbim/bean/user_message.h"

#include <gtest/gtest.h>

#include <functional>

#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/hex.h"

namespace zelbim::bean {
namespace {

std::string Hex(std::string_view h) { return utils::HexDecode(h).value(); }

// The message of user_message_vectors.py, with the fields the signing forms
// leave out set too.
UserMessage VectorMessage() {
  UserMessage m;
  // From becomes the bytes 1 to 32 and To the bytes 33 to 64, so swapping or shifting the two
  // would show in the expected hex.
  for (int i = 1; i <= 32; ++i) m.From.push_back(static_cast<char>(i));
  for (int i = 33; i <= 64; ++i) m.To.push_back(static_cast<char>(i));
  m.EDPuk = Hex("197f6b23e16c8532c6abc838facd5ea789be0c76b2920334039bfa8b3d368d61");
  m.CurPuk = std::string(32, '\x07');
  m.Version = 10001;
  m.Content = "hello";
  m.Time = 1700000000;
  m.EncryptToken = "tok";
  m.AdminCurPuk = "adm";
  m.MsgType = 44;
  // A negative number takes the full ten-byte varint, here fd, eight times ff, then 01; Hash below
  // also needs ten bytes.
  m.MemberVersion = -3;
  m.ProxyId = "proxy";
  m.Hash = 0xFFFFFFFFFFFFFFFFull;
  m.IsNotSign = true;
  m.GsVer = 7;
  m.ClientTime = 99;
  m.MachineId = "machine";
  m.GroupId = "group";
  m.Cmd = "10";
  m.Data = "data";
  m.GroupVersion = 3;
  return m;
}

// Fields follow in tag order: 0a20 opens From with its 32 bytes, 30914e is Version 10001 (0x11
// plus the continuation bit, then 78), and c00107 ends the form with GsVer 7.
constexpr std::string_view kSignedForm =
    "0a200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2012202122232425262728292a2b2c2d2e2f303132333435"
    "363738393a3b3c3d3e3f401a20197f6b23e16c8532c6abc838facd5ea789be0c76b2920334039bfa8b3d368d6122200707070707070707070707"
    "07070707070707070707070707070707070707070730914e3a0568656c6c6f4080e2cfaa064a03746f6b520361646d582c60fdffffffffffffff"
    "ff016a0570726f787978ffffffffffffffffff01900101c00107";
constexpr std::string_view kSig =
    "bb71b0228c2b7fd0b144a53ddead82a6e6b0cbb7c31b98cecf288e97657c3b9130454c4c36eea901285d75667c94dff6261a64247aa1a649ef3d"
    "ad4586b46a0b";
constexpr std::string_view kLegacySig =
    "80c1ad62e82329e22cfcdee6c2483c0a5b161cb26ba69d5874eb5efe5762ce7082dbd1fc66ab84d8d326ac2d4947ad2443b6ff08d871fecb8c"
    "56c0b1df299703";

TEST(UserMessageTest, SignedFormMatchesIndependentEncoder) {
  UserMessage m = VectorMessage();
  EXPECT_EQ(utils::HexEncode(m.SignProto()), kSignedForm);
  m.Sign = Hex(kSig);
  // With a signature held, the form carries it as field 5 in its place.
  const std::string with_sign = m.SignProto();
  // 2a is the tag of field 5 with a length prefix, and 40 is that length, 64 bytes.
  EXPECT_NE(with_sign.find(Hex("2a40" + std::string(kSig))), std::string::npos);
  // One tag byte, one length byte and 64 signature bytes make the 66.
  EXPECT_EQ(with_sign.size(), Hex(kSignedForm).size() + 66);
}

TEST(UserMessageTest, VerifyUserMsgCoversExactlyTheSignedFields) {
  struct Case {
    const char* name;
    std::function<void(UserMessage&)> change;
    bool still_valid;
  };
  // Each row makes at most one change to a validly signed message. Fields absent from kSignedForm
  // must leave the signature valid, so adding one of them to the signed form means turning its row
  // to false. A key or signature one byte short has to come back as a plain false.
  const Case cases[] = {
      {"unchanged", [](UserMessage&) {}, true},
      {"Content", [](UserMessage& m) { m.Content = "hellO"; }, false},
      {"GsVer", [](UserMessage& m) { m.GsVer = 8; }, false},
      {"From", [](UserMessage& m) { m.From[0] ^= 1; }, false},
      {"To", [](UserMessage& m) { m.To[31] ^= 1; }, false},
      {"CurPuk", [](UserMessage& m) { m.CurPuk.clear(); }, false},
      {"Version", [](UserMessage& m) { m.Version++; }, false},
      {"Time", [](UserMessage& m) { m.Time++; }, false},
      {"EncryptToken", [](UserMessage& m) { m.EncryptToken = "tok2"; }, false},
      {"AdminCurPuk", [](UserMessage& m) { m.AdminCurPuk.clear(); }, false},
      {"MsgType", [](UserMessage& m) { m.MsgType = 1; }, false},
      {"MemberVersion", [](UserMessage& m) { m.MemberVersion = 0; }, false},
      {"ProxyId", [](UserMessage& m) { m.ProxyId = "other"; }, false},
      {"Hash", [](UserMessage& m) { m.Hash = 1; }, false},
      {"IsNotSign", [](UserMessage& m) { m.IsNotSign = false; }, false},
      {"signature bit", [](UserMessage& m) { m.Sign[10] ^= 4; }, false},
      {"short key", [](UserMessage& m) { m.EDPuk.pop_back(); }, false},
      {"short signature", [](UserMessage& m) { m.Sign.pop_back(); }, false},
      {"GroupId", [](UserMessage& m) { m.GroupId = "other"; }, true},
      {"Cmd", [](UserMessage& m) { m.Cmd = "11"; }, true},
      {"ClientTime", [](UserMessage& m) { m.ClientTime = 1; }, true},
      {"MachineId", [](UserMessage& m) { m.MachineId = "m2"; }, true},
      {"RawContent", [](UserMessage& m) { m.RawContent = "raw"; }, true},
      {"Data", [](UserMessage& m) { m.Data.clear(); }, true},
      {"GroupVersion", [](UserMessage& m) { m.GroupVersion = 9; }, true},
      {"GsModel", [](UserMessage& m) { m.GsModel = GsModel{{}, "keep", 1}; }, true},
  };
  for (const Case& c : cases) {
    UserMessage m = VectorMessage();
    // Sign has to be in place before the change runs, because two rows alter the signature itself
    // and one of them indexes Sign[10].
    m.Sign = Hex(kSig);
    c.change(m);
    EXPECT_EQ(m.Verify_UserMsg(), c.still_valid) << c.name;
  }
}

TEST(UserMessageTest, LegacyFormAndCheckSign) {
  UserMessage m = VectorMessage();
  const std::string legacy = m.GetSign();
  EXPECT_EQ(legacy, m.Serialize());
  // With Sign empty the form is four 32-byte fields, 8 bytes of Version, 5 of Content and 8 of
  // Time, 149 in all.
  EXPECT_EQ(legacy.size(), 32u * 4 + 8 + 5 + 8);
  EXPECT_EQ(legacy.substr(128, 8), Hex("1127000000000000"));  // 10001 little-endian
  m.Sign = Hex(kLegacySig);
  // A signature cannot cover bytes that already contain it, so this passes only if the check works
  // on the form without Sign, although Serialize now includes it.
  EXPECT_TRUE(m.CheckSign());
  // Sign sits inside the concatenation, after CurPuk.
  EXPECT_EQ(m.Serialize().substr(128, 64), m.Sign);
  m.Content = "x";
  EXPECT_FALSE(m.CheckSign());
  // The legacy and the encoded forms are different signatures.
  UserMessage n = VectorMessage();
  // kSig passes Verify_UserMsg for this same message, so the refusal below comes from the form and
  // not from a damaged signature.
  n.Sign = Hex(kSig);
  EXPECT_FALSE(n.CheckSign());
}

TEST(UserMessageTest, ProtoCarriesContentAsRawContent) {
  UserMessage m = VectorMessage();
  m.RawContent = "ignored on the wire";
  m.MsgContent = "never carried";
  auto dl = std::make_shared<go_protos::BindDomainList>();
  dl->DomainList.emplace_back().Domain = "a.zelb";
  m.DomainList = dl;
  auto ext = std::make_shared<go_protos::Extend>();
  ext->PushMinVer = 12;
  m.Ext = ext;
  // Ver 55 differs from the message's GsVer 7, so the checks can tell which of the two reached the
  // wire.
  m.GsModel = GsModel{{{"a1", "u1", "p1"}, {"a2", "u2", "p2"}}, "keep", 55};

  const go_protos::UserMessage w = ParseGoUserMessage(m);
  EXPECT_EQ(w.GetRawContent(), "hello");
  EXPECT_FALSE(w.MsgContent.has_value());
  ASSERT_TRUE(w.GsModel);
  EXPECT_EQ(w.GsModel->Ver, 7);  // the message's GsVer, not the model's
  EXPECT_EQ(w.GsModel->KeepGs, "keep");
  ASSERT_EQ(w.GsModel->Updates.size(), 2u);
  EXPECT_EQ(w.GsModel->Updates[1].ToPuk, "p2");

  auto bytes = m.Proto();
  ASSERT_TRUE(bytes);
  auto back = ParseUserMessage(*bytes);
  ASSERT_TRUE(back) << back.error();
  // One wire field fills both members on parsing, so a round trip does not bring back the
  // RawContent set above.
  EXPECT_EQ(back->RawContent, m.Content);
  EXPECT_EQ(back->Content, m.Content);
  EXPECT_TRUE(back->MsgContent.empty());
  EXPECT_EQ(back->From, m.From);
  EXPECT_EQ(back->AdminCurPuk, "adm");
  EXPECT_EQ(back->Hash, m.Hash);
  EXPECT_EQ(back->MachineId, "machine");
  EXPECT_EQ(back->GroupVersion, 3);
  ASSERT_TRUE(back->GsModel);
  EXPECT_EQ(back->GsModel->Ver, 7);
  EXPECT_EQ(back->GsModel->Updates, m.GsModel->Updates);
  ASSERT_TRUE(back->DomainList);
  EXPECT_EQ(*back->DomainList, *dl);
  ASSERT_TRUE(back->Ext);
  EXPECT_EQ(back->Ext->PushMinVer, 12);

  // Without a model the wire has none.
  m.GsModel.reset();
  // GsVer is still 7 at this point; the version alone does not create a model.
  EXPECT_FALSE(ParseGoUserMessage(m).GsModel);
}

TEST(UserMessageTest, ParseErrors) {
  auto nil = ParseUserMessage(std::nullopt);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error(), kErrUserNil);
  EXPECT_EQ(nil.error().message(), " user is nil");

  // A store read that found nothing passes straight in.
  const std::optional<std::string> not_found;
  EXPECT_FALSE(ParseUserMessage(not_found));

  // Present but empty bytes are a valid protobuf message without fields, so they parse to a
  // default record, unlike the missing value above.
  auto empty = ParseUserMessage(std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->From.empty());

  // The capture has to exist before the parse, or the log line would be written unseen.
  rive2duraz::engine::testing::LogCapture log;
  // Field 1 announces 5 bytes but only 2 follow. The literal is split because a and b are hex
  // digits and would otherwise be read as part of the \x05 escape.
  auto bad = ParseUserMessage(std::string_view("\x0a\x05""ab", 4));  // length past the end
  ASSERT_FALSE(bad);
  EXPECT_EQ(log.Count("ParseUserMessage Unmarshal =======> error: " + bad.error().message()), 1) << log.Text();
}

TEST(UserMessageTest, FromAddrIsTheKeysAddress) {
  const UserMessage m = VectorMessage();
  // From holds 1 to 32 here and not the hash of the key, so a match shows that the address is
  // derived from EDPuk.
  EXPECT_EQ(m.GetFromAddr(), keystore::v1::crypto::Sha256d(m.EDPuk));
  EXPECT_EQ(m.GetFromAddr().size(), 32u);
}

}  // namespace
}  // namespace zelbim::bean
