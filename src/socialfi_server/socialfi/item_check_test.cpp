// The batch checks against vectors made by item_vectors.py (python3-protobuf
// encodings, python3-cryptography signatures, the sender's address computed
// there): the signed bytes, each kind's passing and refused items, the
// binding of signers to the sender and the batch look-ups.
#include "socialfi_server/socialfi/item_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "protort/forms.h"
#include "socialfi_server/protos/go_proto_server/socialfi_data.pb.h"
#include "utils/hex.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"
#include "protort/json_read.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/proto/go_protos/tx_read.h"

namespace socialfi {
namespace {

using go_proto_server::OriginalData;
using go_proto_server::SDKData;

// Printed by item_vectors.py.
constexpr const char* kFrom = "EJzud9sXcrAEVxdH86qM5RZVWo6LLCy4ZSSJHPCXBnon";
// The address of kOtherPubHex: the cloud test accepts the record signed by that key under this
// address and refuses it under kFrom.
constexpr const char* kOtherFrom = "2WTxyfweBxjmaKrm9DHC4KMn8Lm6QiUScrwvQZdH6MLv";
// The sender's Ed25519 public key, 32 bytes as 64 hex digits. Data items carry the key in this hex
// form, cloud records in base64 and L2 inputs as raw bytes, so the L2 test decodes it first.
constexpr const char* kPubHex = "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c";
constexpr const char* kOtherPubHex = "fd1724385aa0c75b64fb78cd602fa1d991fdebf76b13c58ed702eac835e9f618";
// The whole signed record, that is, the bytes of kItemMHex with SignData and Edpuk put in at their
// field positions. The two vectors must be changed together, since the signature holds only for
// the bytes of kItemMHex.
constexpr const char* kItemHex =
    "0a04646174611208614756736247383d1a8001393837373839386562303766303466663634306530363565643464636133623030"
    "32613833623632306566393865353663656531303563393932373833643036346531363137636639306632376230656266376138"
    "3962623936666363313765643932326665643766626231653334313061323033316637353130376234303720032a406561346136"
    "63363365323963353230616265663535303762313332656335663939353437373661656265626537623932343231656561363931"
    "34343664323263300238fbd095ffbc314a0448534554520b0a05706f737473120270315a06557064617465620574776565747a01"
    "78";
constexpr const char* kItemMHex =
    "0a04646174611208614756736247383d2003300238fbd095ffbc314a0448534554520b0a05706f737473120270315a0655706461"
    "7465620574776565747a0178";
constexpr const char* kItemSigHex =
    "9877898eb07f04ff640e065ed4dca3b002a83b620ef98e56cee105c992783d064e1617cf90f27b0ebf7a89bb96fcc17ed922fed7"
    "fbb1e3410a2031f75107b407";
// The other key's signature over the bytes of kItemMHex. It verifies only beside kOtherPubHex;
// beside kPubHex it serves as a well-formed but wrong signature.
constexpr const char* kOtherSigHex =
    "9ee23dad0583e3d3d577fd136b061ffeed222e52c213ac149519580d5fad4f263137b58afcfcff7b37c45dfbbdb7615aad236078"
    "ffd5044db50b726d160abb08";
constexpr const char* kCloudJson =
    R"({"category":"c","key":"k","content":"Y2xvdWQgY29udGVudCAAAQ==","name":"n","sort_fd":1,"hash":"h","time_stamp":1700000000,"sign":"ma/M9mjK+YHxpM5nhtYS4qSmBFXcqb8GFds1U0U5Aw5UFatsrLvBGS1SANgZLrE4m5ep/v9o8QsSxUn4ReIhDQ==","pub_key":"6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=","pub_keys":["6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw="]})";
// Signed by the other key, which is in pub_key, while pub_keys still lists the sender's key. Its
// refusal under kFrom shows that being listed in pub_keys does not make the sender the signer.
constexpr const char* kCloudOtherJson =
    R"({"category":"c","key":"k","content":"Y2xvdWQgY29udGVudCAAAQ==","name":"n","sort_fd":1,"hash":"h","time_stamp":1700000000,"sign":"icfe8bGRoe0s1JB53YVSGu4W9kKvpFI2R2qoCvvdeXvgG62vdShtkoWCqNr2QzfHFIhpsvbyN41yqKJrfZVoAA==","pub_key":"/RckOFqgx1tk+3jNYC+h2ZH96/drE8WO1wLqyDXp9hg=","pub_keys":["6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw="]})";

// Returns a new item on each call, so a test can change its copy freely. A parse failure is
// reported with EXPECT because gtest's ASSERT macros need a function that returns void.
OriginalData SignedItem() {
  OriginalData item;
  EXPECT_TRUE(item.Unmarshal(*utils::HexDecode(kItemHex)));
  return item;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SocialfiItemCheck, SignedBytes) {
  OriginalData bare;
  bare.Index = "data";
  bare.SignData = "00";
  bare.Edpuk = "11";
  // Only Index is left: 0a is the tag of field 1, 04 the length and 64617461 the text "data".
  // SignData and Edpuk leave no trace, not even as empty fields.
  EXPECT_EQ(utils::HexEncode(SignedBytes(bare)), "0a0464617461");
  // python3-protobuf's encoding without the two fields, the unknown field last.
  OriginalData item = SignedItem();
  EXPECT_EQ(utils::HexEncode(SignedBytes(item)), kItemMHex);
  // Parsing and writing must give back every byte, the unknown field included, because that field
  // is under the signature too, as the "unknown field dropped" row below shows.
  EXPECT_EQ(utils::HexEncode(item.Marshal()), kItemHex);
  OriginalData upper = item;
  upper.Edpuk = Upper(upper.Edpuk);
  upper.SignData = Upper(upper.SignData);
  EXPECT_EQ(SignedBytes(upper), SignedBytes(item));
  // Ver and Op are part of the signed bytes, so neither can be altered after signing. Setting Op
  // to 0 counts as a change like any other value.
  OriginalData ver = item;
  ver.Ver = 4;
  EXPECT_NE(SignedBytes(ver), SignedBytes(item));
  OriginalData op = item;
  op.Op = 0;
  EXPECT_NE(SignedBytes(op), SignedBytes(item));
}

// Each row spoils one thing in a valid item, so the expected error tells which check caught it.
// The rows use the default config, in which the signer has to be the sender.
TEST(SocialfiItemCheck, DataItems) {
  const OriginalData good = SignedItem();
  EXPECT_TRUE(CheckDataItem(good, kFrom));
  // Upper-case hex decodes to the same key and signature bytes, so the item still passes.
  OriginalData upper = good;
  upper.Edpuk = Upper(upper.Edpuk);
  upper.SignData = Upper(upper.SignData);
  EXPECT_TRUE(CheckDataItem(upper, kFrom));

  struct Row {
    const char* what;
    // A plain function pointer, so the lambdas in the rows cannot capture anything from the test.
    void (*change)(OriginalData&);
    const char* from;
    const utils::Error* want;
  };
  // Sizes are set in hex digits, two to a byte: a key has 64 and a signature 128. So resize(62)
  // leaves 31 bytes, resize(126) leaves 63, and pop_back leaves 63 digits, which is no whole
  // number of bytes. A malformed key or signature has its own error, while a well-formed item
  // whose content changed ends in kErrItemSignature.
  const Row rows[] = {
      {"foreign sender", [](OriginalData&) {}, kOtherFrom, &kErrSignerNotSender},
      {"bad hex key", [](OriginalData& i) { i.Edpuk[0] = 'g'; }, kFrom, &kErrItemKey},
      {"odd hex key", [](OriginalData& i) { i.Edpuk.pop_back(); }, kFrom, &kErrItemKey},
      {"31-byte key", [](OriginalData& i) { i.Edpuk.resize(62); }, kFrom, &kErrItemKey},
      {"33-byte key", [](OriginalData& i) { i.Edpuk += "00"; }, kFrom, &kErrItemKey},
      {"no key", [](OriginalData& i) { i.Edpuk.clear(); }, kFrom, &kErrItemKey},
      {"bad hex signature", [](OriginalData& i) { i.SignData[5] = 'x'; }, kFrom, &kErrItemSignData},
      {"63-byte signature", [](OriginalData& i) { i.SignData.resize(126); }, kFrom, &kErrItemSignData},
      {"changed ver", [](OriginalData& i) { i.Ver = 9; }, kFrom, &kErrItemSignature},
      {"changed op", [](OriginalData& i) { i.Op = 1; }, kFrom, &kErrItemSignature},
      {"changed key2", [](OriginalData& i) { i.Keys->Key2 = "p2"; }, kFrom, &kErrItemSignature},
      {"unknown field dropped", [](OriginalData& i) { i.XXX_unrecognized.reset(); }, kFrom, &kErrItemSignature},
      {"other key's signature", [](OriginalData& i) { i.SignData = kOtherSigHex; }, kFrom, &kErrItemSignature},
      // The other key signed the same bytes: a valid signature, but not the sender's.
      {"other signer", [](OriginalData& i) { i.SignData = kOtherSigHex; i.Edpuk = kOtherPubHex; }, kFrom,
       &kErrSignerNotSender},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh copy for each row keeps one row's damage out of the next.
    OriginalData item = good;
    r.change(item);
    auto st = CheckDataItem(item, r.from);
    // Leaves the test if the check passed, since there would be no error to read in the next line.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *r.want);
  }
  // The binding turned off: the other signer's own signature passes; a
  // wrong signature still fails.
  ItemCheckConfig loose;
  loose.BindSignerToSender = false;
  OriginalData other = good;
  other.SignData = kOtherSigHex;
  other.Edpuk = kOtherPubHex;
  EXPECT_TRUE(CheckDataItem(other, kFrom, loose));
  EXPECT_TRUE(CheckDataItem(good, kOtherFrom, loose));
  // The other key's signature now stands beside the sender's key. Turning the binding off drops
  // only the comparison with the sender, not the verification.
  other.Edpuk = kPubHex;
  EXPECT_EQ(CheckDataItem(other, kFrom, loose).error(), kErrItemSignature);
}

// A cloud item carries a JSON record in SignData, with the signature and key inside it; the item's
// own Edpuk stays unset here and is not asked for.
TEST(SocialfiItemCheck, CloudItems) {
  OriginalData item;
  item.Index = "cloud";
  item.SignData = kCloudJson;
  EXPECT_TRUE(CheckCloudItem(item, kFrom));
  item.SignData = kCloudOtherJson;
  EXPECT_EQ(CheckCloudItem(item, kFrom).error(), kErrSignerNotSender);
  EXPECT_TRUE(CheckCloudItem(item, kOtherFrom));
  ItemCheckConfig loose;
  loose.BindSignerToSender = false;
  EXPECT_TRUE(CheckCloudItem(item, kFrom, loose));

  // Swaps the first match of a fragment in the valid record. When the fragment is absent, EXPECT
  // names it before replace throws std::out_of_range for npos, so a changed vector is easy to
  // trace.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s = kCloudJson;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  struct Row {
    std::string json;
    const utils::Error* want;
  };
  // Three errors are told apart. Text that does not parse, has a wrong JSON type or holds bad
  // base64 is kErrCloudRecord, even when the bad base64 is in pub_key. A key that is absent, null
  // or of the wrong size is kErrCloudKey: cutting the last four characters leaves 40, valid base64
  // for 30 bytes instead of 32. A record that parses but does not verify is kErrItemSignature, as
  // with content ending in "Ag==" (byte 2) instead of "AQ==" (byte 1), or with no sign at all.
  const Row rows[] = {
      {"", &kErrCloudRecord},
      {"[]", &kErrCloudRecord},
      {"null", &kErrCloudRecord},
      {"{\"content\":", &kErrCloudRecord},
      {with(R"("pub_key":"6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=",)", ""), &kErrCloudKey},
      {with(R"("pub_key":"6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=")", R"("pub_key":null)"), &kErrCloudKey},
      {with(R"("pub_key":"6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=")", R"("pub_key":"6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG")"),
       &kErrCloudKey},
      {with(R"("pub_key":"6kpsY+)", R"("pub_key":"6kpsY-)"), &kErrCloudRecord},
      {with(R"("content":"Y2xvdWQgY29udGVudCAAAQ==")", R"("content":"Y2xvdWQgY29udGVudCAAAg==")"), &kErrItemSignature},
      {with(R"("content":"Y2xvdWQgY29udGVudCAAAQ==")", R"("content":"Y2xvdWQgY29udGVudCAAAQ")"), &kErrCloudRecord},
      {with(R"("sort_fd":1)", R"("sort_fd":"1")"), &kErrCloudRecord},
      {with(R"("sort_fd":1)", R"("sort_fd":1.5)"), &kErrCloudRecord},
      {with(R"("name":"n")", R"("name":7)"), &kErrCloudRecord},
      {with(R"("pub_keys":[)", R"("pub_keys":[1,)"), &kErrCloudRecord},
      {with(R"("sign":"ma/M9mjK)", R"("sign":"na/M9mjK)"), &kErrItemSignature},
      {with(R"("sign":"ma/M9mjK+YHxpM5nhtYS4qSmBFXcqb8GFds1U0U5Aw5UFatsrLvBGS1SANgZLrE4m5ep/v9o8QsSxUn4ReIhDQ==",)", ""),
       &kErrItemSignature},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    item.SignData = r.json;
    auto st = CheckCloudItem(item, kFrom);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *r.want);
  }
  // Keys without regard to case, unknown keys and nulls ignored.
  item.SignData = with(R"("pub_key")", R"("extra":[{}],"category":null,"PUB_KEY")");
  // The search text includes the closing quote, so it matches "pub_key" and not "pub_keys".
  EXPECT_TRUE(CheckCloudItem(item, kFrom));
}

// Builds an L2 record with one input and one output per value, encoded as an item carries it. The
// input gets no signature, so a record that passes all earlier checks still ends in
// ERROR_sign_fail.
std::string PayItem(uint64_t type, const std::string& puk, uint64_t nonce = 0, std::vector<uint64_t> values = {}) {
  go_protos::TxPayL2 pay;
  auto& base = pay.TxBase.Mutable();
  base.Type = type;
  auto& vin = base.Vin.emplace_back();
  vin.Puk = puk;
  // The nonce becomes a single byte, so use 1 to 255. With 0 the field stays unset, which the rows
  // "pay without nonce" and "contract without nonce" rely on.
  if (nonce != 0) vin.Nonce = std::string(1, static_cast<char>(nonce));
  for (uint64_t v : values) base.Vout.emplace_back().Value = v;
  // The gas of 1 counts in the overflow rows: one output of UINT64_MAX fits in 64 bits by itself,
  // but with the gas the sum is 2^64.
  base.Gas = 1;
  return protort::Base64(pay.Marshal());
}

// A pay signed by the sender's key (seed 07 x 32), printed by the L2
// transaction vectors (zelb_l2/l2_chain/mining/tx_vectors.py, row "pay":
// hashlib SHA3-256, python3-nacl Ed25519, the record written by hand).
constexpr const char* kSignedPay =
    "CvEBCigEAAAAAAAAAIV1PZ8swg127ow0Xpyf3y06YkXzFETGsVo54VqAc5eSEAQYASJnCiDqSmxj4pxSCr71UHsTLsX5lUd2rr6+e5JCHuppFEbS"
    "LBJA+1Hpu7dErUTrYeUWM5BLqYQSplno8jpiM0z+wIN8lfMAXjoetJgs8+jhsKdhY3IsMCbBuTTEMU0QeUWkPTA6CRoBBSgCMiEI6AcSHFhERBkR"
    "9//lRkBeZGKtQDq/w0KypkWcpIgzpwMyKggHEhxYREQFenm74Q4fdy7Hp4OnBg0w7f1TruO3T4cDGAMiBGQuaW0oAjgKQPQDSgJoaQ==";

// The signed pay with one byte of its signature changed.
std::string BadlySignedPay() {
  // Flipping one bit leaves the signature's length and the other fields as they were, so the
  // record still parses and has the right signer, and only the verification can fail.
  go_protos::TxPayL2 pay;
  EXPECT_TRUE(pay.Unmarshal(*protort::FromBase64(kSignedPay)));
  (*pay.TxBase.Mutable().Vin[0].Sign)[3] ^= 1;
  return protort::Base64(pay.Marshal());
}

TEST(SocialfiItemCheck, L2Items) {
  const std::string pub = *utils::HexDecode(kPubHex);
  const std::string other = *utils::HexDecode(kOtherPubHex);
  OriginalData item;
  item.Index = "l2";
  // The python-built pay of the sender passes: parsed under its own class
  // and signature-checked by the L2 transaction model.
  item.SignData = kSignedPay;
  EXPECT_TRUE(CheckL2Item(item, kFrom));
  // A row sets either want or text. A null want selects the comparison by message, for errors that
  // have no shared value to point to.
  struct Row {
    const char* what;
    std::string sign_data;
    const char* from;
    const utils::Error* want;  // by identity
    const char* text;          // fresh parse errors: by text
  };
  namespace l2cfg = zelb_l2::l2_chain::config;
  // Many rows have more than one fault, which pins the order of the checks. PayItem(1, pub) is
  // unsigned too but fails on its class, PayItem(4, other) lacks a nonce but fails on its signer,
  // and the overflowing spends are unsigned but fail on the sum. A missing nonce is likewise
  // reported before the missing signature. In "no input", 0a021004 is a base record holding just
  // class 4; without an input there is no signer to match the sender.
  const Row rows[] = {
      {"not base64", "CgIQBA", kFrom, &go_protos::kErrL2TxBase64, nullptr},
      {"not base64 either", "CgIQ!A==", kFrom, &go_protos::kErrL2TxBase64, nullptr},
      {"not a record", protort::Base64("\x0c"), kFrom, nullptr, "proto: TxPayL2: wiretype end group for non-group"},
      {"no class", protort::Base64(""), kFrom, nullptr, "Unknown transaction type"},
      {"an unknown class", PayItem(18, pub), kFrom, nullptr, "Unknown transaction type"},
      {"self-crediting reward", PayItem(1, pub), kFrom, &kErrL2Class, nullptr},
      {"deposit", PayItem(100, pub), kFrom, &kErrL2Class, nullptr},
      {"delayed", PayItem(102, pub), kFrom, &kErrL2Class, nullptr},
      {"foreign signer", PayItem(4, other), kFrom, &kErrSignerNotSender, nullptr},
      {"the signed pay under another sender", kSignedPay, kOtherFrom, &kErrSignerNotSender, nullptr},
      {"no input", protort::Base64(*utils::HexDecode("0a021004")), kFrom, &kErrSignerNotSender, nullptr},
      {"spend past 2^64", PayItem(4, pub, 1, {UINT64_MAX}), kFrom, &kErrL2Spend, nullptr},
      {"contract spend past 2^64", PayItem(20, pub, 1, {UINT64_MAX, 1}), kFrom, &kErrL2Spend, nullptr},
      // The class's own check, its shared error values.
      {"pay without nonce", PayItem(4, pub), kFrom, &l2cfg::ERROR_pay_nonce_is_nil, nullptr},
      {"contract without nonce", PayItem(20, pub), kFrom, &l2cfg::ERROR_pay_nonce_is_nil, nullptr},
      {"unsigned pay", PayItem(4, pub, 1, {5}), kFrom, &l2cfg::ERROR_sign_fail, nullptr},
      {"bad signature", BadlySignedPay(), kFrom, &l2cfg::ERROR_sign_fail, nullptr},
      {"unsigned NFT", PayItem(17, pub, 1), kFrom, &l2cfg::ERROR_sign_fail, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    item.SignData = r.sign_data;
    auto st = CheckL2Item(item, r.from);
    ASSERT_FALSE(st);
    if (r.want) {
      EXPECT_EQ(st.error(), *r.want) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), r.text);
    }
  }
  // Admitted classes are a setting; a reward is then checked as a reward.
  ItemCheckConfig config;
  config.L2Classes = {1};
  item.SignData = PayItem(1, pub);
  EXPECT_EQ(CheckL2Item(item, kFrom, config).error(), l2cfg::ERROR_sign_fail);
  // With the binding off, a foreign key gets past the sender comparison, but the missing signature
  // is still found.
  config.BindSignerToSender = false;
  item.SignData = PayItem(1, other);
  EXPECT_EQ(CheckL2Item(item, kFrom, config).error(), l2cfg::ERROR_sign_fail);
  // The binding is still off here, so the signed pay passes under an address that is not its
  // signer's.
  config.L2Classes = {4};
  item.SignData = kSignedPay;
  EXPECT_TRUE(CheckL2Item(item, kOtherFrom, config));
  // A batch with the signed pay passes as a whole.
  SDKData batch;
  // CheckBatch gets no config, so the defaults apply again and From has to be the signer's
  // address.
  batch.From = kFrom;
  auto& l2 = batch.Data.emplace_back();
  l2.Index = "l2";
  l2.SignData = kSignedPay;
  EXPECT_TRUE(CheckBatch(batch));
}

TEST(SocialfiItemCheck, KindsAndBatches) {
  OriginalData item;
  // Index is matched exactly: another case or a trailing space makes the item kOther.
  const std::pair<const char*, ItemKind> kinds[] = {
      {"l2", ItemKind::kL2},       {"cloud", ItemKind::kCloud}, {"data", ItemKind::kData}, {"L2", ItemKind::kOther},
      {"Data", ItemKind::kOther}, {"CLOUD", ItemKind::kOther}, {"", ItemKind::kOther},    {"data ", ItemKind::kOther},
  };
  for (const auto& [index, kind] : kinds) {
    item.Index = index;
    EXPECT_EQ(KindOf(item), kind) << index;
  }

  SDKData batch;
  batch.From = kFrom;
  // TxHash is the index followed by the item's position counted from 1, so the fourth item, an
  // "l2", gets "l24" and can be told from the other "l2" items.
  auto add = [&](const char* index, const char* data64, const char* sign) {
    auto& i = batch.Data.emplace_back();
    i.Index = index;
    i.Data64 = data64;
    i.SignData = sign;
    i.TxHash = std::string(index) + std::to_string(batch.Data.size());
  };
  add("l2", "", "a");
  add("cloud", "x", "b");
  add("Data", "", "c");
  add("l2", "", "d");
  add("l2", "", "");
  add("data", "d1", "e");
  add("cloud", "", "f");
  add("cloud", "", "");
  add("data", "d2", "g");
  // For l2 and cloud the last item with a non-empty SignData is found: "d" is taken over the
  // earlier "a" and the later empty one, and "f" over "b" in the same way. For data it is the
  // first: "e" and not "g".
  const BatchItems found = FindItems(batch);
  ASSERT_TRUE(found.l2 && found.cloud && found.data);
  EXPECT_EQ(found.l2->SignData, "d");
  EXPECT_EQ(found.l2->TxHash, "l24");
  EXPECT_EQ(found.cloud->SignData, "f");
  EXPECT_EQ(found.data->SignData, "e");
  EXPECT_EQ(FindItems(SDKData()).data, nullptr);

  // Every item is checked: one good data item passes, an unsigned item of
  // another kind that the look-up could store does not.
  SDKData one;
  one.From = kFrom;
  one.Data.push_back(SignedItem());
  EXPECT_TRUE(CheckBatch(one));
  // The item is unchanged; only the address its signer is compared with differs.
  one.From = kOtherFrom;
  EXPECT_EQ(CheckBatch(one).error(), kErrSignerNotSender);
  one.From = kFrom;
  auto& stray = one.Data.emplace_back();
  stray.Index = "Data";
  stray.Data64 = "x";
  // An item of kind kOther goes through the data item's checks, so without an Edpuk it fails on
  // the key.
  EXPECT_EQ(CheckBatch(one).error(), kErrItemKey);
  // Index is under the signature, so an item signed as "data" no longer verifies once it is
  // renamed "Data".
  stray = SignedItem();
  stray.Index = "Data";
  EXPECT_EQ(CheckBatch(one).error(), kErrItemSignature);
  // The reference stray is dead after this line. In the same way, adding the l2 item below may
  // move the vector's elements, so cloud must not be used after that.
  one.Data.pop_back();
  auto& cloud = one.Data.emplace_back();
  cloud.Index = "cloud";
  cloud.SignData = kCloudJson;
  EXPECT_TRUE(CheckBatch(one));
  auto& l2 = one.Data.emplace_back();
  l2.Index = "l2";
  l2.SignData = PayItem(102, *utils::HexDecode(kPubHex));
  // The data and cloud items still pass; one refused item is enough to refuse the whole batch.
  EXPECT_EQ(CheckBatch(one).error(), kErrL2Class);
}

}  // namespace
}  // namespace socialfi
