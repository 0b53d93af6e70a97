// The media records' codec: worked encodings (with Size), decodings with
// their re-encoding, the error texts and identities of each file, merges
// and unknown-field order, partial decodes, the command envelope, and the
// text forms with the TURN passwords redacted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_test_rows.h"
#include "protort/registry.h"
#include "protort/testing/record_tables.h"
#include "utils/hex.h"
#include "zelb_media/protos/media_agent.pb.h"
#include "zelb_media/protos/media_live.pb.h"
#include "zelb_media/protos/media_negotiation.pb.h"
#include "zelbim/protos/media.pb.h"

namespace go_protos {
namespace {

using media_test::kDecoded;
using media_test::kWorked;
using protort::testing::Hex;

// Makes an empty record from its short type name by looking up the full name in the global
// registry. Registration comes first on each call, so a test works alone or in any order. The
// table-driven tests assert that the result is not null before using it, so a mistyped row fails
// there and does not crash.
std::unique_ptr<protort::Message> New(std::string_view type) {
  RegisterMediaProtos();
  return protort::GlobalRegistry().New("go_protos." + std::string(type));
}

// Turns the spaced hex of the tables into raw bytes. Bad hex is reported with EXPECT_TRUE, since
// ASSERT_TRUE cannot be used in a function that returns a value. The caller then goes on with an
// empty string, which is itself a valid encoding, so look at this failure first when a row reports
// several.
std::string Bytes(std::string_view spaced_hex) {
  auto b = utils::HexDecode(Hex(spaced_hex));
  EXPECT_TRUE(b) << spaced_hex;
  return b ? *b : std::string();
}

// Each record built from its JSON form encodes to the worked bytes, Size is
// their length, and the bytes decode to a record that encodes them again.
TEST(MediaRecords, WorkedEncodings) {
  for (const auto& c : kWorked) {
    // Names the row in each failure message below, as all rows share the same lines.
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->FromJson(c.json));
    const std::string hex = Hex(c.hex);
    EXPECT_EQ(utils::HexEncode(m->Marshal()), hex);
    // Two hex digits make one byte, so the expected size is half the length of the hex text.
    EXPECT_EQ(m->Size(), hex.size() / 2);
    auto back = New(c.type);
    ASSERT_TRUE(back->Unmarshal(Bytes(c.hex)));
    EXPECT_EQ(utils::HexEncode(back->Marshal()), hex);
    EXPECT_EQ(back->Size(), hex.size() / 2);
    // Compared with the first record's JSON and not with the row's text, so a row need not match
    // the writer's spacing or field order.
    EXPECT_EQ(back->ToJson(), m->ToJson());
  }
}

// Input and expected output are separate columns, because decoding accepts forms that the encoder
// does not write, such as fields out of order or a nested record split in two. Size is checked
// against the output column.
TEST(MediaRecords, Decodings) {
  for (const auto& c : kDecoded) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->Unmarshal(Bytes(c.in)));
    EXPECT_EQ(utils::HexEncode(m->Marshal()), Hex(c.out));
    EXPECT_EQ(m->Size(), Hex(c.out).size() / 2);
  }
}

// The fields that the worked decodings set, read through the records' own
// members and getters.
TEST(MediaRecords, DecodedValues) {
  NodeData n;
  // Tag 0x20 is field 4 as a varint (4 << 3 | 0). The ten bytes hold 2^64 - 1, whose low 32 bits
  // are -1 as a signed number.
  ASSERT_TRUE(n.Unmarshal(Bytes("20 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(n.GetStatus(), -1);
  n.Reset();
  // These five bytes hold 2^32 + 5. The value is cut to its low 32 bits, giving 5, and is not
  // refused as out of range.
  ASSERT_TRUE(n.Unmarshal(Bytes("20 85 80 80 80 10")));
  EXPECT_EQ(n.GetStatus(), 5);
  n.Reset();
  // A zero-length element counts: the list gets an empty text first and then "x".
  ASSERT_TRUE(n.Unmarshal(Bytes("32 00 32 01 78")));
  EXPECT_EQ(n.GetExtra(), (std::vector<std::string>{"", "x"}));
  // There is no Reset before this decode, so it adds to the record: "a" goes behind the two
  // elements already there.
  ASSERT_TRUE(n.Unmarshal(Bytes("32 01 61")));
  EXPECT_EQ(n.GetExtra(), (std::vector<std::string>{"", "x", "a"}));
  n.Reset();
  // 0x38 is field 7 as a varint, which NodeData does not define. Its tag and value are kept
  // together as unknown bytes.
  ASSERT_TRUE(n.Unmarshal(Bytes("0a 01 61 38 05")));
  EXPECT_EQ(n.GetAddr(), "a");
  ASSERT_TRUE(n.XXX_unrecognized);
  EXPECT_EQ(utils::HexEncode(*n.XXX_unrecognized), "3805");
  n.Reset();
  // An unknown group is kept whole, from its start tag 3b to its end tag 3c, with the field inside
  // it.
  ASSERT_TRUE(n.Unmarshal(Bytes("3b 08 01 3c")));
  EXPECT_EQ(utils::HexEncode(n.XXX_unrecognized.value_or("")), "3b08013c");
  // No bytes change nothing.
  n.Addr = "z";
  ASSERT_TRUE(n.Unmarshal(""));
  EXPECT_EQ(n.Addr, "z");

  MediaMessage mm;
  // A field of length zero makes Body present but empty. The encoder writes nothing for it, so
  // that presence is lost when the record is written and read again.
  ASSERT_TRUE(mm.Unmarshal(Bytes("0a 00")));
  ASSERT_TRUE(mm.Body.has_value());
  EXPECT_TRUE(mm.Body->empty());
  EXPECT_EQ(mm.Marshal(), "");

  RoomInfo room;
  // Two elements of field 8, the second of length zero, then StartTime as a ten-byte varint and
  // Nickname. The empty element still becomes a node with default values.
  ASSERT_TRUE(room.Unmarshal(Bytes("0a 01 74 42 03 0a 01 61 42 00 48 ff ff ff ff ff ff ff ff ff 01 52 01 6e")));
  ASSERT_EQ(room.NodeDataList.size(), 2u);
  EXPECT_EQ(room.NodeDataList[0].Addr, "a");
  EXPECT_EQ(room.NodeDataList[1], NodeData());
  EXPECT_EQ(room.StartTime, -1);
  EXPECT_EQ(room.Nickname, "n");
  // Or stands in for a null pointer, so getters return defaults. Getters also chain through a
  // nested record that is not set, as the third check shows.
  EXPECT_TRUE(protort::Or<RoomInfo>(nullptr).GetNodeDataList().empty());
  EXPECT_EQ(protort::Or<NodeData>(nullptr).GetStatus(), 0);
  EXPECT_EQ(protort::Or<RequestOffer>(nullptr).GetRoomInfo().GetNodeDataList().size(), 0u);

  RequestOffer offer;
  // Presence of a nested record comes from its tag, not its content: length zero gives a From that
  // is set and equal to a default node.
  ASSERT_TRUE(offer.Unmarshal(Bytes("0a 00")));
  ASSERT_TRUE(offer.From);
  EXPECT_EQ(*offer.From, NodeData());
  offer.Reset();
  ASSERT_TRUE(offer.Unmarshal(Bytes("12 00 12 00 20 02")));
  EXPECT_FALSE(offer.From);
  EXPECT_EQ(offer.ToList.size(), 2u);
  EXPECT_EQ(offer.OfferState, 2);
  offer.Reset();
  // Elements of a list need not be adjacent. The state field between them neither ends the list
  // nor starts a new one.
  ASSERT_TRUE(offer.Unmarshal(Bytes("12 00 20 01 12 03 0a 01 61")));
  ASSERT_EQ(offer.ToList.size(), 2u);
  EXPECT_EQ(offer.ToList[1].Addr, "a");

  RequestCreateLive create;
  ASSERT_TRUE(create.Unmarshal(Bytes("12 00")));
  ASSERT_TRUE(create.LiveInfo);
  EXPECT_EQ(*create.LiveInfo, LiveInfo());

  LiveInfo live;
  // The varint holds 2^32 + 7, so the count is cut to 7 in the same way as the node status above.
  ASSERT_TRUE(live.Unmarshal(Bytes("50 87 80 80 80 10")));
  EXPECT_EQ(live.GetAudienceNum(), 7);

  RequestTransitV2 v2;
  // Command 24 has a name, message id 63 has none. The unnamed number is stored as it is and its
  // text is the decimal number.
  ASSERT_TRUE(v2.Unmarshal(Bytes("08 18 28 3f")));
  EXPECT_EQ(v2.GetCmd(), MediaProxyCmd::ReqTransitV2);
  EXPECT_EQ(static_cast<int32_t>(v2.GetMsgId()), 63);
  EXPECT_EQ(String(v2.GetMsgId()), "63");
  // An absent enumeration field reads as its zero value. That holds even for a ResponsePing, whose
  // default command is ReqPing.
  EXPECT_EQ(protort::Or<RequestTransitV2>(nullptr).GetMsgId(), MediaMsgCmd::noneId);
  EXPECT_EQ(protort::Or<ResponsePing>(nullptr).GetCmd(), MediaProxyCmd::ReqPing);

  RequestPushIos push;
  // Hash is unsigned, so the same ten bytes that give -1 elsewhere give the largest 32-bit number
  // here.
  ASSERT_TRUE(push.Unmarshal(Bytes("28 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(push.GetHash(), 4294967295u);
  push.Reset();
  ASSERT_TRUE(push.Unmarshal(Bytes("18 ff ff ff ff ff ff ff ff ff 01 20 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(push.GetCount(), -1);
  EXPECT_EQ(push.GetMsgType(), -1);

  RequestGetMediaData get;
  // Only field 3 is present, with length zero: RetNode is set while NodeData stays unset, so the
  // two can be told apart.
  ASSERT_TRUE(get.Unmarshal(Bytes("08 14 1a 00")));
  EXPECT_FALSE(get.NodeData);
  EXPECT_TRUE(get.RetNode);

  RequestSetMediaData set;
  ASSERT_TRUE(set.Unmarshal(Bytes("30 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(set.GetTtl(), -1);
  // A command of another kind travels unchanged.
  set.Cmd = MediaProxyCmd::ReqPushIos;
  // 0x17 is command 23. The negative Ttl is widened to 64 bits before it is written and takes ten
  // bytes, not five.
  EXPECT_EQ(utils::HexEncode(set.Marshal()), "081730ffffffffffffffffff01");

  ResponseTurnCfg turn;
  ASSERT_TRUE(turn.Unmarshal(Bytes("08 03 10 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(turn.GetCode(), -1);
  EXPECT_FALSE(turn.Credential);
}

// Decoded texts, byte strings, list elements and unknown bytes are copies:
// the input may go away after decoding.
TEST(MediaRecords, DecodedRecordsOwnTheirBytes) {
  // A node with an address and one extra, then a flag, two data bytes, a param and the unknown
  // field 7. Each kind of owned storage appears once.
  const char* hex = "12 06 0a 01 61 32 01 78 1a 01 66 22 02 01 02 2a 01 70 38 05";
  auto input = std::make_unique<std::string>(Bytes(hex));
  RequestSetMediaData set;
  ASSERT_TRUE(set.Unmarshal(*input));
  // Overwritten before it is freed: a field that still pointed into the input would have lost its
  // old text already, without relying on what freed memory holds.
  std::fill(input->begin(), input->end(), '\0');
  input.reset();
  ASSERT_TRUE(set.NodeData);
  EXPECT_EQ(set.NodeData->Addr, "a");
  EXPECT_EQ(set.NodeData->Extra, std::vector<std::string>{"x"});
  EXPECT_EQ(set.Flag, "f");
  EXPECT_EQ(set.GetData(), std::string("\x01\x02"));
  EXPECT_EQ(set.Param, "p");
  EXPECT_EQ(utils::HexEncode(set.XXX_unrecognized.value_or("")), "3805");
  // The input has its fields in ascending order with the unknown bytes last, which is how the
  // encoder writes them, so the bytes can be compared directly.
  EXPECT_EQ(utils::HexEncode(set.Marshal()), Hex(hex));
}

// What a failed decode leaves: fields already set and elements already
// appended stay; nothing of the failed occurrence is stored.
TEST(MediaRecords, PartialDecodes) {
  NodeData n;
  n.Addr = "z";
  // The length says five bytes and one is left. The check fails before Addr is assigned, so the
  // old "z" stays.
  auto st = n.Unmarshal(Bytes("0a 05 61"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrUnexpectedEOF);
  EXPECT_EQ(n.Addr, "z");

  RoomInfo room;
  // The second element's own length fits, but the text inside it claims five bytes that are not
  // there. The element was appended before its content was decoded, so a default node remains as
  // the second entry.
  st = room.Unmarshal(Bytes("42 03 0a 01 61 42 02 0a 05"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrUnexpectedEOF);
  ASSERT_EQ(room.NodeDataList.size(), 2u);
  EXPECT_EQ(room.NodeDataList[0].Addr, "a");
  EXPECT_EQ(room.NodeDataList[1], NodeData());

  room.Reset();
  // Here the element's own length runs past the input, and this is found before anything is
  // appended. The list stays empty, unlike the case above.
  st = room.Unmarshal(Bytes("42 05 0a 01 61"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrUnexpectedEOF);
  EXPECT_TRUE(room.NodeDataList.empty());

  RequestOffer offer;
  // Unknown field 9, one empty list element, then a stray end-group tag. The first two were stored
  // before the failure and are still there after it, so a caller that needs a clean record has to
  // Reset it.
  st = offer.Unmarshal(Bytes("4a 01 61 12 00 0c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: RequestOffer: wiretype end group for non-group");
  EXPECT_EQ(utils::HexEncode(offer.XXX_unrecognized.value_or("")), "4a0161");
  EXPECT_EQ(offer.ToList.size(), 1u);
}

// A failure, its text and, for the fixed values, its identity.
struct ErrorRow {
  const char* type;
  // Spaced hex. Some rows point into a std::string built in the test, which must live until
  // CheckErrors returns.
  const char* in;
  const utils::Error* value;  // null: a text made on the spot
  const char* text;
};

// Decodes each row into a new record and expects it to fail. The ASSERT lines return from this
// function only, so the first row that decodes without an error also ends the check of the rows
// after it.
void CheckErrors(std::span<const ErrorRow> rows) {
  for (const auto& c : rows) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(Bytes(c.in));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
    // Error equality is by identity, not by text. Several files share the same wording, so only
    // this line shows which file's constant came back. Rows without a value have texts that name a
    // record, field or wire type.
    if (c.value != nullptr) EXPECT_EQ(st.error(), *c.value);
  }
}

const utils::Error* const kEof = &protort::kErrUnexpectedEOF;
constexpr const char* kEofText = "unexpected EOF";
// Each byte has its continuation bit set. Ten groups of seven bits already cover 64 bits, so the
// reader reports overflow after the tenth byte, although the input ends there too; a shorter run
// such as "20 80" gives unexpected EOF.
constexpr const char* kTenContinuations = "80 80 80 80 80 80 80 80 80 80";
// Field 1 with a length of 2^64 - 1, which is -1 as a signed number. With its tag it is eleven
// bytes long, which is why the nested rows below use the length byte 0b.
constexpr const char* kLengthMinusOne = "0a ff ff ff ff ff ff ff ff ff 01";

// Joins two pieces of spaced hex. The result is a new string, so the tests keep it in a named
// local before taking its c_str().
std::string With(std::string_view a, std::string_view b) { return std::string(a) + " " + std::string(b); }

TEST(MediaRecords, NegotiationErrors) {
  // An eleventh byte that would end the varint does not help: the limit has been passed before it
  // is read.
  const std::string overflow_more = With(kTenContinuations, "01");
  // 0a 0a opens field 1 with length ten, so the overflowing varint is the whole content of the
  // nested node.
  const std::string nested_overflow = With("0a 0a", kTenContinuations);
  // A known field with the wrong wire type is an error and is not skipped as unknown. An end-group
  // tag is tested before the field number, so "04" reports the group while "02" reports tag 0.
  // Failures inside a nested record pass outward unchanged: "0a 02 08 01" in a RequestOffer names
  // Addr, and "0a 01 0c" in a RequestCandidate names NodeData.
  const ErrorRow rows[] = {
      {"NodeData", "02", nullptr, "proto: NodeData: illegal tag 0 (wire type 2)"},
      {"NodeData", "0c", nullptr, "proto: NodeData: wiretype end group for non-group"},
      {"NodeData", "08 01", nullptr, "proto: wrong wireType = 0 for field Addr"},
      {"NodeData", "3e", nullptr, "proto: illegal wireType 6"},
      {"NodeData", "3f", nullptr, "proto: illegal wireType 7"},
      {"NodeData", "0a 05 61", kEof, kEofText},
      {"NodeData", "3b 08 01", kEof, kEofText},
      {"NodeData", "20", kEof, kEofText},
      {"NodeData", "20 80", kEof, kEofText},
      {"NodeData", "39 01 02", kEof, kEofText},
      {"NodeData", kTenContinuations, &ErrIntOverflowMediaNegotiation, "proto: integer overflow"},
      {"NodeData", overflow_more.c_str(), &ErrIntOverflowMediaNegotiation, "proto: integer overflow"},
      {"NodeData", kLengthMinusOne, &ErrInvalidLengthMediaNegotiation, "proto: negative length found during unmarshaling"},
      {"NodeData", "3a ff ff ff ff ff ff ff ff ff 01", &ErrInvalidLengthMediaNegotiation,
       "proto: negative length found during unmarshaling"},
      {"NodeData", "12 01 62 22 00", nullptr, "proto: wrong wireType = 2 for field Status"},
      {"NodeData", "10 01", nullptr, "proto: wrong wireType = 0 for field CurPuk"},
      {"MediaMessage", "08 01", nullptr, "proto: wrong wireType = 0 for field Body"},
      {"RoomInfo", "40 01", nullptr, "proto: wrong wireType = 0 for field NodeDataList"},
      {"RoomInfo", "3d 00 00 00 00", nullptr, "proto: wrong wireType = 5 for field TurnPassword"},
      {"RoomInfo", "42 05 0a 01 61", kEof, kEofText},
      {"RoomInfo", "42 03 0a 01 61 42 02 0a 05", kEof, kEofText},
      {"RequestOffer", "0c", nullptr, "proto: RequestOffer: wiretype end group for non-group"},
      {"RequestOffer", "10 00", nullptr, "proto: wrong wireType = 0 for field ToList"},
      {"RequestOffer", "0a 02 08 01", nullptr, "proto: wrong wireType = 0 for field Addr"},
      {"RequestOffer", nested_overflow.c_str(), &ErrIntOverflowMediaNegotiation, "proto: integer overflow"},
      {"RequestAnswer", "28 01", nullptr, "proto: wrong wireType = 0 for field Rid"},
      {"RequestCandidate", "2a 00", nullptr, "proto: wrong wireType = 2 for field SdpMLineIndex"},
      {"RequestCandidate", "0a 01 0c", nullptr, "proto: NodeData: wiretype end group for non-group"},
      {"RequestCloseCall", "04", nullptr, "proto: RequestCloseCall: wiretype end group for non-group"},
      {"RequestInnerRoom", "1a 02 42 01", kEof, kEofText},
      {"RequestMediaInfo", "02", nullptr, "proto: RequestMediaInfo: illegal tag 0 (wire type 2)"},
      {"RequestMediaInfo", "18 80 80 80 80 80 80 80 80 80 80", &ErrIntOverflowMediaNegotiation, "proto: integer overflow"},
  };
  CheckErrors(rows);
}

TEST(MediaRecords, LiveErrors) {
  // This and the next string differ only in the first tag: field 1 of RequestCreateLive is a node,
  // field 2 a live record. The same bad bytes then give constants of two different files.
  const std::string nested_node = With("0a 0a", kTenContinuations);
  const std::string nested_live = With("12 0a", kTenContinuations);
  // The unknown-field rows use field 15 (7b, 7e), since the lower numbers they use in the node
  // tests belong to real fields here. The last row puts a negative length inside the node that a
  // LiveInfo carries in field 7, so the node's file supplies the error.
  const ErrorRow rows[] = {
      {"LiveInfo", "32 00", nullptr, "proto: wrong wireType = 2 for field StartTime"},
      {"RequestCreateLive", "12 02 32 00", nullptr, "proto: wrong wireType = 2 for field StartTime"},
      {"LiveInfo", "0c", nullptr, "proto: LiveInfo: wiretype end group for non-group"},
      {"LiveInfo", "52 00", nullptr, "proto: wrong wireType = 2 for field AudienceNum"},
      {"LiveInfo", "7e", nullptr, "proto: illegal wireType 6"},
      {"LiveInfo", kLengthMinusOne, &ErrInvalidLengthMediaLive, "proto: negative length found during unmarshaling"},
      {"LiveInfo", "0a 05 61", kEof, kEofText},
      {"LiveInfo", "7b 08 01", kEof, kEofText},
      {"LiveInfo", kTenContinuations, &ErrIntOverflowMediaLive, "proto: integer overflow"},
      {"RequestUpdateLiveData", "02", nullptr, "proto: RequestUpdateLiveData: illegal tag 0 (wire type 2)"},
      {"RequestOpLive", "18 00", nullptr, "proto: wrong wireType = 0 for field ToList"},
      {"ResponseLiveList", "0c", nullptr, "proto: ResponseLiveList: wiretype end group for non-group"},
      // Inside a node record the negotiation file's values; inside a live
      // record this file's.
      {"RequestCreateLive", nested_node.c_str(), &ErrIntOverflowMediaNegotiation, "proto: integer overflow"},
      {"RequestCreateLive", nested_live.c_str(), &ErrIntOverflowMediaLive, "proto: integer overflow"},
      {"LiveInfo", "3a 0b 0a ff ff ff ff ff ff ff ff ff 01", &ErrInvalidLengthMediaNegotiation,
       "proto: negative length found during unmarshaling"},
  };
  CheckErrors(rows);
}

TEST(MediaRecords, AgentErrors) {
  // Field 2 of RequestTurnCfg is a node, so its overflow is the negotiation file's constant.
  const std::string nested_node = With("12 0a", kTenContinuations);
  // Field 3 of ResponseTurnCfg is a credential, which belongs to the agent file, so the same
  // overflow gives the agent's constant.
  const std::string nested_credential = With("1a 0a", kTenContinuations);
  // The rows cover many record types because each one has its own name in the end-group and
  // illegal-tag texts, and its own field names in the wire type texts. A renamed field or record
  // has to be changed here as well.
  const ErrorRow rows[] = {
      // A credential's bytes are no envelope: its field 1 is a text.
      {"MediaAgentMsg", "0a 01 75", nullptr, "proto: wrong wireType = 2 for field Cmd"},
      {"ResponseDelRoomUser", "0a 00", nullptr, "proto: wrong wireType = 2 for field Cmd"},
      {"ResponseDelRoomUser", "04", nullptr, "proto: ResponseDelRoomUser: wiretype end group for non-group"},
      {"ResponseDelRoomUser", "00", nullptr, "proto: ResponseDelRoomUser: illegal tag 0 (wire type 0)"},
      {"RequestTransitV2", "2a 00", nullptr, "proto: wrong wireType = 2 for field MsgId"},
      {"RequestTransitMsg", "10 01", nullptr, "proto: wrong wireType = 0 for field ToId"},
      {"RequestSetMediaData", "32 00", nullptr, "proto: wrong wireType = 2 for field Ttl"},
      {"RequestPushIos", "2a 00", nullptr, "proto: wrong wireType = 2 for field Hash"},
      {"RequestDelMediaData", "0c", nullptr, "proto: RequestDelMediaData: wiretype end group for non-group"},
      {"RequestDelMediaData", "04", nullptr, "proto: RequestDelMediaData: wiretype end group for non-group"},
      {"RequestGetMediaData", "18 01", nullptr, "proto: wrong wireType = 0 for field RetNode"},
      {"RequestGetMediaData", "02", nullptr, "proto: RequestGetMediaData: illegal tag 0 (wire type 2)"},
      {"Credential", "1a 00", nullptr, "proto: wrong wireType = 2 for field TTL"},
      {"Credential", "20 01", nullptr, "proto: wrong wireType = 0 for field Uris"},
      {"RequestPing", "18 01", nullptr, "proto: wrong wireType = 0 for field ChatMsgData"},
      {"RequestTurnCfg", "02", nullptr, "proto: RequestTurnCfg: illegal tag 0 (wire type 2)"},
      {"ResponseTurnCfg", "0c", nullptr, "proto: ResponseTurnCfg: wiretype end group for non-group"},
      {"RequestCreateRoom", "18 01", nullptr, "proto: wrong wireType = 0 for field NodeDataList"},
      {"RequestCloseCallExceptMachine", "10 01", nullptr, "proto: wrong wireType = 0 for field ExceptNode"},
      {"RequestCloseCallExceptMachine", "14", nullptr,
       "proto: RequestCloseCallExceptMachine: wiretype end group for non-group"},
      {"RequestOfferCandidatePair", "0c", nullptr, "proto: RequestOfferCandidatePair: wiretype end group for non-group"},
      {"RequestTransitCancelV2", "02", nullptr, "proto: RequestTransitCancelV2: illegal tag 0 (wire type 2)"},
      {"RequestPushIos", "7f", nullptr, "proto: illegal wireType 7"},
      {"MediaAgentMsg", kTenContinuations, &ErrIntOverflowMediaAgent, "proto: integer overflow"},
      {"RequestPing", "12 ff ff ff ff ff ff ff ff ff 01", &ErrInvalidLengthMediaAgent, "proto: negative length found during unmarshaling"},
      {"MediaAgentMsg", "3b 08 01", kEof, kEofText},
      {"RequestPushIos", "12 05 61", kEof, kEofText},
      {"RequestTurnCfg", nested_node.c_str(), &ErrIntOverflowMediaNegotiation, "proto: integer overflow"},
      {"RequestTurnCfg", "12 02 08 01", nullptr, "proto: wrong wireType = 0 for field Addr"},
      {"RequestTurnCfg", "12 01 0c", nullptr, "proto: NodeData: wiretype end group for non-group"},
      {"ResponseTurnCfg", nested_credential.c_str(), &ErrIntOverflowMediaAgent, "proto: integer overflow"},
      {"ResponseTurnCfg", "1a 0b 0a ff ff ff ff ff ff ff ff ff 01", &ErrInvalidLengthMediaAgent,
       "proto: negative length found during unmarshaling"},
      {"RequestUserOffline", "12 0b 0a ff ff ff ff ff ff ff ff ff 01", &ErrInvalidLengthMediaNegotiation,
       "proto: negative length found during unmarshaling"},
  };
  CheckErrors(rows);
}

// Nine values: equal texts by row, nine identities, none of them the
// messaging files' values; the end-of-group ones come from the skip routine
// alone.
TEST(MediaRecords, ErrorValues) {
  const protort::FileErrors* files[] = {&kErrorsMediaAgent, &kErrorsMediaLive, &kErrorsMediaNegotiation};
  // Filled with three pointers per file in the order length, overflow, end of group. The remainder
  // of an index divided by 3 therefore tells the kind, which the text comparison below relies on.
  std::vector<const utils::Error*> values;
  for (const auto* f : files) {
    values.push_back(&f->invalid_length);
    values.push_back(&f->int_overflow);
    values.push_back(&f->unexpected_end_of_group);
    EXPECT_EQ(f->invalid_length.message(), "proto: negative length found during unmarshaling");
    EXPECT_EQ(f->int_overflow.message(), "proto: integer overflow");
    EXPECT_EQ(f->unexpected_end_of_group.message(), "proto: unexpected end of group");
  }
  // The messaging constants for the same failures, and the runtime's shared EOF value, which must
  // differ from all nine.
  const utils::Error* messaging[] = {&ErrInvalidLengthMedia, &ErrIntOverflowMedia, &ErrUnexpectedEndOfGroupMedia,
                                     &protort::kErrUnexpectedEOF};
  for (size_t i = 0; i < values.size(); ++i) {
    // Compares all 36 pairs. Values of one kind have equal texts and must still be unequal, so a
    // comparison by text would fail here.
    for (size_t j = i + 1; j < values.size(); ++j) EXPECT_NE(*values[i], *values[j]) << i << " " << j;
    for (const auto* e : messaging) EXPECT_NE(*values[i], *e);
    // The index comes to i % 3, the value of the same kind in the first file. For i = 7 that is 1,
    // the agent's overflow.
    EXPECT_TRUE(values[i]->SameText(*values[i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 2]));
  }
  // Addresses are compared, so the short names must refer to the members of the file's error set
  // and not to copies of them.
  EXPECT_EQ(&ErrInvalidLengthMediaAgent, &kErrorsMediaAgent.invalid_length);
  EXPECT_EQ(&ErrIntOverflowMediaLive, &kErrorsMediaLive.int_overflow);
  EXPECT_EQ(&ErrUnexpectedEndOfGroupMediaNegotiation, &kErrorsMediaNegotiation.unexpected_end_of_group);
  EXPECT_TRUE(ErrIntOverflowMediaAgent.SameText(ErrIntOverflowMedia));

  for (const auto* f : files) {
    const std::string end_group = Bytes("0c");
    // Skip is given the file's error set and returns its constants. It is called directly because
    // a record's own decode answers a stray end tag with the "wiretype end group for non-group"
    // text instead.
    auto r = protort::Skip(protort::Bytes(end_group), end_group.size(), *f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f->unexpected_end_of_group);
    // A group closed by an end tag of another number: the innermost closes.
    const std::string groups = Bytes("3b 43 08 01 3c 3c 08");
    // 3b opens group 7 and 43 opens group 8; 08 01 is a field inside. The first 3c closes group 8
    // despite its number, the second closes group 7. Only the depth counts, and the result is 6,
    // so the last 08 is not consumed.
    r = protort::Skip(protort::Bytes(groups), groups.size(), *f);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 6);
  }
}

// Merge rows: a second occurrence of a nested record merges into the first
// (fields it sets replace, lists append, what only the first set stays).
TEST(MediaRecords, RepeatedNestedOccurrencesMerge) {
  RequestTransitV2 v2;
  // The first node sets address, sdp and one extra, the second another address and extra. The
  // merged node has four entries of three bytes each, hence the single length 0c below.
  ASSERT_TRUE(v2.Unmarshal(Bytes("08 18 12 09 0a 01 61 1a 01 73 32 01 78 12 06 0a 01 62 32 01 79")));
  ASSERT_TRUE(v2.From);
  EXPECT_EQ(v2.From->Addr, "b");
  EXPECT_EQ(v2.From->Sdp, "s");
  EXPECT_EQ(v2.From->Extra, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(utils::HexEncode(v2.Marshal()), Hex("08 18 12 0c 0a 01 62 1a 01 73 32 01 78 32 01 79"));

  LiveInfo live;
  // The two nodes set different fields, so nothing is replaced: 3 + 3 + 2 bytes make length 08.
  // The empty extra is an element and is written again as 32 00.
  ASSERT_TRUE(live.Unmarshal(Bytes("3a 03 0a 01 61 3a 05 12 01 6b 32 00")));
  EXPECT_EQ(utils::HexEncode(live.Marshal()), Hex("3a 08 0a 01 61 12 01 6b 32 00"));

  ResponseTurnCfg turn;
  ASSERT_TRUE(turn.Unmarshal(Bytes("1a 06 0a 01 75 22 01 61 1a 06 0a 01 76 22 01 62")));
  ASSERT_TRUE(turn.Credential);
  EXPECT_EQ(turn.Credential->UserName, "v");
  EXPECT_EQ(turn.Credential->Uris, (std::vector<std::string>{"a", "b"}));

  RequestCloseCallExceptMachine except;
  // The address arrives in the second occurrence but is written first, since output follows field
  // numbers. The two extras keep the order in which they arrived.
  ASSERT_TRUE(except.Unmarshal(Bytes("12 06 2a 01 6d 32 01 70 12 06 0a 01 61 32 01 71")));
  EXPECT_EQ(utils::HexEncode(except.Marshal()), Hex("12 0c 0a 01 61 2a 01 6d 32 01 70 32 01 71"));

  RequestOffer offer;
  ASSERT_TRUE(offer.Unmarshal(Bytes("1a 03 0a 01 74 1a 03 12 01 72")));
  EXPECT_EQ(utils::HexEncode(offer.Marshal()), Hex("1a 06 0a 01 74 12 01 72"));

  // Texts and byte strings: the last occurrence holds.
  RequestAnswer answer;
  ASSERT_TRUE(answer.Unmarshal(Bytes("22 01 61 22 01 62")));
  EXPECT_EQ(answer.Reason, "b");
  RequestGotMediaData got;
  // Data comes before the node in this input and after it in the output. The data bytes are
  // replaced by the later occurrence while the two nodes merge.
  ASSERT_TRUE(got.Unmarshal(Bytes("22 01 aa 22 01 bb 12 03 0a 01 61 12 03 1a 01 73")));
  EXPECT_EQ(got.GetData(), "\xbb");
  EXPECT_EQ(utils::HexEncode(got.Marshal()), Hex("12 06 0a 01 61 1a 01 73 22 01 bb"));

  // The runtime's merge gives what decoding both encodings gives.
  RequestTransitV2 a, b;
  // Both records are decoded separately and then merged. The record b also carries unknown field
  // 11 (58 01), to show that a merge takes unknown bytes along.
  ASSERT_TRUE(a.Unmarshal(Bytes("12 09 0a 01 61 1a 01 73 32 01 78")));
  ASSERT_TRUE(b.Unmarshal(Bytes("08 18 12 06 0a 01 62 32 01 79 58 01")));
  a.XXX_Merge(b);
  EXPECT_EQ(utils::HexEncode(a.Marshal()), Hex("08 18 12 0c 0a 01 62 1a 01 73 32 01 78 32 01 79 58 01"));
  // Drops the trailing 58 01 and leaves the known fields as they were.
  a.XXX_DiscardUnknown();
  EXPECT_EQ(utils::HexEncode(a.Marshal()), Hex("08 18 12 0c 0a 01 62 1a 01 73 32 01 78 32 01 79"));
}

// Every agent record with a command, with its other fields set, decodes as
// the envelope, which writes the same bytes again.
TEST(MediaRecords, EnvelopeReadsEveryCommandRecord) {
  // Fixes the size of the table. A new command record needs a row there and a change of this
  // number and of the count below.
  ASSERT_EQ(std::size(media_test::kCommandRecords), 26u);
  std::set<std::string> kinds;
  for (const auto& c : media_test::kCommandRecords) {
    SCOPED_TRACE(c.type);
    // Collects the type names. With 26 rows, a set of 26 proves that no type is listed twice.
    kinds.insert(c.type);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->FromJson(c.json));
    const std::string bytes = m->Marshal();
    // An empty encoding would decode as anything, so a row that sets no field must not pass.
    ASSERT_FALSE(bytes.empty());
    MediaAgentMsg envelope;
    // This works only while each record uses the same field number and wire type as the envelope
    // for a shared field. A number reused with another wire type would fail here as a wrong wire
    // type.
    ASSERT_TRUE(envelope.Unmarshal(bytes));
    EXPECT_EQ(static_cast<int32_t>(envelope.GetCmd()), c.cmd);
    EXPECT_EQ(envelope.Marshal(), bytes);
    EXPECT_EQ(envelope.Size(), bytes.size());
    // The way back: the envelope's bytes are read again as the specific record, which must lose
    // nothing.
    auto again = New(c.type);
    ASSERT_TRUE(again->Unmarshal(envelope.Marshal()));
    EXPECT_EQ(again->Marshal(), bytes);
  }
  EXPECT_EQ(kinds.size(), 26u);
  // A credential has no command and travels only inside another record, so it must not be in the
  // table. The envelope itself is one of the 26.
  EXPECT_FALSE(kinds.contains("Credential"));
  EXPECT_TRUE(kinds.contains("MediaAgentMsg"));

  // The ping's command is the zero value: never written, read when absent.
  RequestPing ping;
  ping.Cmd = MediaProxyCmd::ReqPing;
  ping.Rid = "r";
  // Only field 2, the text "r", is written: tag 12, length 01, byte 72.
  EXPECT_EQ(utils::HexEncode(ping.Marshal()), "120172");
  MediaAgentMsg envelope;
  ASSERT_TRUE(envelope.Unmarshal(ping.Marshal()));
  // It follows that bytes without a command are taken for a ping by any reader of the envelope.
  EXPECT_EQ(envelope.GetCmd(), MediaProxyCmd::ReqPing);
  EXPECT_EQ(utils::HexEncode(envelope.Marshal()), "120172");
}

TEST(MediaRecords, EnumerationTexts) {
  // Called directly, because this test makes no record through New.
  RegisterMediaProtos();
  struct Row {
    int32_t v;
    const char* proxy;
    const char* msg;
  };
  // The numbers lie on both sides of each edge: 26 is the last proxy command and 27 has no name;
  // 73 is named as a message and 74 is not. One number can mean different things in the two
  // enumerations, as 57 and 70 show. The lowest 32-bit number checks that the decimal text copes
  // with a value that cannot be negated.
  const Row rows[] = {
      {0, "ReqPing", "noneId"},         {1, "ResPing", "1"},       {23, "ReqPushIos", "23"},
      {26, "ReqTransitCancelV2", "26"}, {27, "27", "27"},          {57, "57", "offerId"},
      {62, "62", "mediaInfoId"},        {63, "63", "63"},          {70, "70", "ReqCreateLive"},
      {73, "73", "RespOpLiveResp"},     {74, "74", "74"},          {-1, "-1", "-1"},
      {INT32_MIN, "-2147483648", "-2147483648"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(String(static_cast<MediaProxyCmd>(r.v)), r.proxy) << r.v;
    EXPECT_EQ(String(static_cast<MediaMsgCmd>(r.v)), r.msg) << r.v;
  }
  // The sizes catch a name added or removed, which the single lookups below would miss.
  EXPECT_EQ(MediaProxyCmd_name.size(), 27u);
  EXPECT_EQ(MediaMsgCmd_name.size(), 11u);
  EXPECT_EQ(MediaErrorCode_name.size(), 12u);
  EXPECT_EQ(OfferState_name.size(), 4u);
  EXPECT_EQ(AnswerState_name.size(), 4u);
  EXPECT_EQ(UserState_name.size(), 3u);
  EXPECT_EQ(MediaProxyCmd_value.at("ReqCloseExceptMachine"), 16);
  EXPECT_EQ(MediaProxyCmd_value.at("ResUpdateUser"), 15);
  EXPECT_EQ(MediaMsgCmd_value.at("RespOpLiveResp"), 73);
  EXPECT_EQ(MediaErrorCode_name.at(10), "turnAuthNotGet");
  EXPECT_EQ(MediaErrorCode_value.at("notSameTerminal"), 11);
  EXPECT_EQ(OfferState_value.at("joinGroupMedia"), 3);
  EXPECT_EQ(AnswerState_name.at(3), "reject");
  EXPECT_EQ(UserState_value.at("calling"), 2);
  // Checks that each pair of tables is the inverse of the other. Every number's name must map back
  // to it, and the equal sizes rule out a name that exists in the value table only, such as an
  // alias.
  for (const auto& tables : {std::pair(&MediaProxyCmd_name, &MediaProxyCmd_value),
                             std::pair(&MediaMsgCmd_name, &MediaMsgCmd_value),
                             std::pair(&MediaErrorCode_name, &MediaErrorCode_value),
                             std::pair(&OfferState_name, &OfferState_value),
                             std::pair(&AnswerState_name, &AnswerState_value),
                             std::pair(&UserState_name, &UserState_value)}) {
    ASSERT_EQ(tables.first->size(), tables.second->size());
    for (const auto& [number, name] : *tables.first) EXPECT_EQ(tables.second->at(name), number);
  }
  // The descriptor depends on the type and not on the value, so 99, which has no name, is as good
  // as any. The path holds the enumeration's position in the agent file: 0 for the proxy commands,
  // 1 for the message ids.
  const auto proxy = EnumDescriptor(static_cast<MediaProxyCmd>(99));
  const auto msg = EnumDescriptor(MediaMsgCmd::offerId);
  EXPECT_EQ(proxy.first, FileDescriptorMediaAgent());
  EXPECT_EQ(proxy.second, std::vector<int>{0});
  EXPECT_EQ(msg.first, FileDescriptorMediaAgent());
  EXPECT_EQ(msg.second, std::vector<int>{1});
  // The text form names the command, or shows its number.
  ResponseTurnCfg turn;
  turn.Cmd = MediaProxyCmd::ResCfg;
  turn.Code = 10;
  // Each field in the text form is followed by a space, the last one too, so the expected texts
  // end in one.
  EXPECT_EQ(turn.String(), "cmd:ResCfg code:10 ");
  turn.Cmd = static_cast<MediaProxyCmd>(99);
  EXPECT_EQ(turn.String(), "cmd:99 code:10 ");
}

// The TURN passwords: the text form shows them, the redacted form that logs
// print shows their length only, also inside the records that nest them.
TEST(MediaRecords, RedactedTextForm) {
  RoomInfo room;
  room.Rid = "r";
  room.TurnUserName = "u";
  room.TurnPassword = "hunter2";
  EXPECT_EQ(room.String(), R"(rid:"r" turnUserName:"u" turnPassword:"hunter2" )");
  // The 7 is the length of "hunter2". The user name stays readable; only the password's content is
  // replaced.
  EXPECT_EQ(room.RedactedString(), R"(rid:"r" turnUserName:"u" turnPassword:[redacted 7 bytes] )");
  RequestOffer offer;
  offer.RoomInfo = room;
  // The nested text must be exactly the room's own redacted text between angle brackets, so
  // redaction applies at depth as well as at the top.
  EXPECT_EQ(offer.RedactedString(), "roomInfo:<" + room.RedactedString() + "> ");
  // The free function takes the message by pointer and must hide the password too. Searching for
  // the password itself keeps this check independent of the layout.
  EXPECT_EQ(protort::RedactedText(&offer).find("hunter2"), std::string::npos);

  ResponseTurnCfg turn;
  turn.Cmd = MediaProxyCmd::ResCfg;
  // Mutable creates the credential, which is unset in a new record. The two lines after it reach
  // through the pointer and need it to exist.
  turn.Credential.Mutable().UserName = "u";
  turn.Credential->Password = "pw";
  turn.Credential->TTL = 600;
  EXPECT_EQ(turn.String(), R"(cmd:ResCfg credential:<userName:"u" password:"pw" TTL:600 > )");
  // Differs from the plain text above only at the password: two bytes, reported as a length.
  EXPECT_EQ(turn.RedactedString(), R"(cmd:ResCfg credential:<userName:"u" password:[redacted 2 bytes] TTL:600 > )");
  NodeData n;
  n.Addr = "a";
  // A record without a password prints the same in both forms.
  EXPECT_EQ(n.RedactedString(), n.String());
}

}  // namespace
}  // namespace go_protos
