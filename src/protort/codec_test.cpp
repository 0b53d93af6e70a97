// Golden encodings, decoder error texts and decoding behaviour of the
// generated records. Hex marked "python" comes from golden_vectors.py
// (python3-protobuf as an independent encoder); the rest are the worked
// values of the rules where that encoder differs from them.
#include <gtest/gtest.h>

// GCC 12 at -O2 warns falsely on short literals assigned to std::string
// (-Wrestrict inside libstdc++'s replace).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "protort/test_protos/chain.pb.h"
#include "protort/test_protos/client.pb.h"
#include "protort/test_protos/everything.pb.h"
#include "protort/test_protos/group_info.pb.h"
#include "protort/test_protos/l2.pb.h"
#include "protort/test_protos/media.pb.h"
#include "protort/test_protos/node.pb.h"
#include "protort/test_protos/socialfi.pb.h"
#include "protort/test_protos/usermessage.pb.h"
#include "protort/test_protos_import/wrapper.pb.h"

namespace protort {
namespace {

namespace all = prototest::all;
namespace chain = prototest::chain;
namespace client = prototest::client;
namespace group = prototest::group;
namespace l2 = prototest::l2;
namespace media = prototest::media;
namespace msg = prototest::msg;
namespace overlay = prototest::overlay;
namespace socialfi = prototest::socialfi;

// Turns hex text into bytes, two digits at a time, so "1a02" gives the bytes 0x1a and 0x02. Spaces
// may stand between pairs. The digits are not checked, so callers must pass whole pairs of hex
// digits. Adjacent string literals are joined before this runs, so a table row may be split
// anywhere, even inside a byte.
std::string Unhex(std::string_view hex) {
  std::string out;
  // Setting bit 0x20 turns an upper-case letter into lower case, so both 'A' and 'a' give 10.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // The bound i + 1 < size keeps the second digit of a pair inside the text; an empty string gives
  // an empty result.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // Stepping back one and then taking the loop's += 2 moves on by exactly one character. At i
      // = 0 the unsigned index wraps around and the += 2 brings it to 1, which is well defined for
      // size_t.
      --i;
      continue;
    }
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

// The inverse of Unhex for comparisons. It writes lower-case digits without spaces, so the
// expected strings in the tables must be lower case too.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast comes before the shift because char may be signed: byte 0xab would otherwise be
    // negative and index in front of kDigits. With it, 0xab >> 4 is 10, giving 'a', and the low
    // half 11 gives 'b'.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Builds a record of type T, lets the callback fill it and returns it as the base type, so one
// table can hold different records. T must be named by the caller: it cannot be deduced from a
// lambda that is still to be converted to std::function.
template <typename T>
std::unique_ptr<Message> Make(std::function<void(T&)> fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

// One row of the encoding table. The record is made by a function, not stored, so it is built
// inside the loop after the label has been put on the trace.
struct EncodeCase {
  const char* label;
  std::function<std::unique_ptr<Message>()> make;
  const char* want;  // hex
};

// Checks each row in three ways: the bytes written, the size computed for them, and a decode
// followed by a second encode. To work out a row by hand, split the key: in "d801ac02" the key d8
// 01 is 0x58 + 128 = 216 = 27 * 8 + 0, so field 27 as a varint, and ac 02 is 44 + 2 * 128 = 300.
TEST(Codec, GoldenEncodings) {
  // Negative 32-bit numbers take ten bytes on the wire because they are widened to 64 bits first,
  // which is why -1 ends in a long run of ff and 01. The rows that expect "" show that zero values
  // are left out altogether.
  const EncodeCase cases[] = {
      // python
      {"RespBase msg ok", [] { return Make<msg::RespBase>([](auto& m) { m.Msg = "ok"; }); }, "1a026f6b"},
      {"UserMessage Version 1 is_not_sign",
       [] { return Make<msg::UserMessage>([](auto& m) { m.Version = 1; m.IsNotSign = true; }); }, "3001900101"},
      {"UserMessage msg_type -1", [] { return Make<msg::UserMessage>([](auto& m) { m.MsgType = -1; }); },
       "58ffffffffffffffffff01"},
      {"UserMessage raw_content abc", [] { return Make<msg::UserMessage>([](auto& m) { m.RawContent = "abc"; }); },
       "820103616263"},
      {"UserMessage empty ext", [] { return Make<msg::UserMessage>([](auto& m) { m.Ext.Emplace(); }); }, "d20100"},
      {"UserMessage group_version 300", [] { return Make<msg::UserMessage>([](auto& m) { m.GroupVersion = 300; }); },
       "d801ac02"},
      {"Extend backupType -2", [] { return Make<msg::Extend>([](auto& m) { m.BackupType = -2; }); },
       "20feffffffffffffffff01"},
      {"MsgDelReq del_ids 1 300", [] { return Make<msg::MsgDelReq>([](auto& m) { m.DelIds = {1, 300}; }); },
       "220301ac02"},
      {"MsgDelReq del_ids -1", [] { return Make<msg::MsgDelReq>([](auto& m) { m.DelIds = {-1}; }); },
       "220affffffffffffffffff01"},
      {"GlobalBusinessReq msg_id 700", [] { return Make<overlay::GlobalBusinessReq>([](auto& m) { m.MsgId = 700; }); },
       "08bc05"},
      {"NodeRepeated Hash 1 IsSame",
       [] { return Make<overlay::NodeRepeated>([](auto& m) { m.Hash = 1; m.IsSame = true; }); }, "10011801"},
      {"Node TcpPort 5000", [] { return Make<overlay::Node>([](auto& m) { m.TcpPort = 5000; }); }, "208827"},
      {"Node empty IdInfo", [] { return Make<overlay::Node>([](auto& m) { m.IdInfo.Emplace(); }); }, "0a00"},
      {"Node MachineID -5 ConnVer 7 Addr h",
       [] { return Make<overlay::Node>([](auto& m) { m.MachineID = -5; m.ConnVer = 7; m.Addr = "h"; }); },
       "1a016830fbffffffffffffffff016807"},
      {"ResultMsg code -1", [] { return Make<group::ResultMsg>([](auto& m) { m.Code = -1; }); },
       "08ffffffffffffffffff01"},
      {"GroupBufMsg empty ext", [] { return Make<group::GroupBufMsg>([](auto& m) { m.Ext.Emplace(); }); }, "4a00"},
      {"GroupBufMsg cmd 10", [] { return Make<group::GroupBufMsg>([](auto& m) { m.Cmd = "10"; }); }, "12023130"},
      {"GroupEntity group_list empty a",
       [] { return Make<group::GroupEntity>([](auto& m) { m.GroupList = {"", "a"}; }); }, "0a000a0161"},
      {"GroupSyncInfo group_members -1 x",
       [] { return Make<group::GroupSyncInfo>([](auto& m) { m.GroupMembers[-1] = "x"; }); },
       "220e08ffffffffffffffffff01120178"},
      {"GroupSyncInfo read_ver empty empty",
       [] { return Make<group::GroupSyncInfo>([](auto& m) { m.GroupMemberReadVer[""] = ""; }); }, "2a040a001200"},
      {"GroupSyncCountList g empty record",
       [] { return Make<group::GroupSyncCountList>([](auto& m) { m.GroupCountList["g"].Emplace(); }); },
       "0a050a01671200"},
      {"GroupSyncCountList g record",
       [] {
         // Lengths nest here. The inner record is 0a0167 1002, 5 bytes; with its key and length it
         // takes 7, and the map key 0a0167 adds 3, so the entry's length is 10, or 0a.
         return Make<group::GroupSyncCountList>([](auto& m) {
           auto& v = m.GroupCountList["g"].Emplace();
           v.GroupId = "g";
           v.GroupVerCount = 2;
         });
       },
       "0a0a0a016712050a01671002"},
      {"GroupSyncAllMsg m x", [] { return Make<group::GroupSyncAllMsg>([](auto& m) { m.GroupMsgList["m"] = "x"; }); },
       "22060a016d120178"},
      {"TxPay empty TxBase", [] { return Make<chain::TxPay>([](auto& m) { m.TxBase.Emplace(); }); }, "0a00"},
      {"TxBase Type 4", [] { return Make<chain::TxBase>([](auto& m) { m.Type = 4; }); }, "1004"},
      {"TxPay TxBase Type 4", [] { return Make<chain::TxPay>([](auto& m) { m.TxBase.Emplace().Type = 4; }); },
       "0a021004"},
      {"Vin Nonce 256", [] { return Make<chain::Vin>([](auto& m) { m.Nonce = std::string("\x01\x00", 2); }); },
       "1a020100"},
      {"BlockForWitness 300 abcd",
       [] { return Make<chain::BlockForWitness>([](auto& m) { m.GroupHeight = 300; m.Addr = "\xab\xcd"; }); },
       "08ac021202abcd"},
      {"Price Rate NaN",
       [] { return Make<chain::Price>([](auto& m) { m.Rate = std::numeric_limits<double>::quiet_NaN(); }); },
       "09000000000000f87f"},
      {"Price Rate 1.5 Count 2", [] { return Make<chain::Price>([](auto& m) { m.Rate = 1.5; m.Count = 2; }); },
       "09000000000000f83f1002"},
      {"StateTables votes ab 300", [] { return Make<chain::StateTables>([](auto& m) { m.Votes["ab"] = 300; }); },
       "1a070a02616210ac02"},
      {"StateTables votes empty 0", [] { return Make<chain::StateTables>([](auto& m) { m.Votes[""] = 0; }); },
       "1a040a001000"},
      {"StateTables flags x false", [] { return Make<chain::StateTables>([](auto& m) { m.Flags["x"] = false; }); },
       "22050a01781000"},
      {"BlockHeadL2 Time -1", [] { return Make<l2::BlockHeadL2>([](auto& m) { m.Time = -1; }); },
       "50ffffffffffffffffff01"},
      {"BlockHeadL2 Tx empty AB", [] { return Make<l2::BlockHeadL2>([](auto& m) { m.Tx = {"", "\xab"}; }); },
       "4a004a01ab"},
      {"BlockHeadAndTxsL2 empty Bh", [] { return Make<l2::BlockHeadAndTxsL2>([](auto& m) { m.Bh.Emplace(); }); },
       "1200"},
      {"Like all five",
       [] {
         // RelayTw_Id is assigned last but comes out third, as 1a0172: the output follows the
         // field numbers, not the order of assignment.
         return Make<socialfi::Like>([](auto& m) {
           m.TwId = "t";
           m.UId = "u";
           m.IsLike = true;
           m.Time = 5;
           m.RelayTw_Id = "r";
         });
       },
       "0a01741201751a017220012805"},
      {"NodeData addr a status 1", [] { return Make<media::NodeData>([](auto& m) { m.Addr = "a"; m.Status = 1; }); },
       "0a01612001"},
      {"NodeData status -1", [] { return Make<media::NodeData>([](auto& m) { m.Status = -1; }); },
       "20ffffffffffffffffff01"},
      {"RoomInfo one empty NodeData", [] { return Make<media::RoomInfo>([](auto& m) { m.NodeDataList.emplace_back(); }); },
       "4200"},
      {"NodeData extra empty x", [] { return Make<media::NodeData>([](auto& m) { m.Extra = {"", "x"}; }); },
       "3200320178"},
      {"Everything far_away 1", [] { return Make<all::Everything>([](auto& m) { m.FarAway = 1; }); }, "f87f01"},
      {"Everything rreal rflag small",
       [] {
         // Small is assigned last but written first, since its key 45 is field 8 with a four-byte
         // value. Rflag follows as field 17 with a run of 2 bytes, then Rreal as field 19 with a
         // run of 16 bytes, two little-endian doubles.
         return Make<all::Everything>([](auto& m) {
           m.Rreal = {1.0, -2.5};
           m.Rflag = {true, false};
           m.Small = 0.5F;
         });
       },
       "450000003f8a010201009a0110000000000000f03f00000000000004c0"},
      // Our rules where python3-protobuf differs (it writes -0.0 and empty
      // byte strings inside map entries).
      {"all zero", [] { return Make<all::Everything>([](auto&) {}); }, ""},
      {"-0.0 left out", [] { return Make<chain::Price>([](auto& m) { m.Rate = -0.0; }); }, ""},
      {"present empty bytes left out", [] { return Make<group::GroupBufMsg>([](auto& m) { m.Body = ""; }); }, ""},
      {"false flag left out", [] { return Make<overlay::NodeRepeated>([](auto& m) { m.IsSame = false; }); }, ""},
      {"empty packed list left out", [] { return Make<msg::CompareSingle>([](auto& m) { m.Hashes.clear(); }); }, ""},
      {"map key 0 empty bytes", [] { return Make<group::GroupSyncInfo>([](auto& m) { m.GroupMembers[0] = ""; }); },
       "22020800"},
      {"map key 7 empty bytes", [] { return Make<group::GroupSyncInfo>([](auto& m) { m.GroupMsgList[7] = ""; }); },
       "3a020807"},
      {"map text key empty bytes",
       [] { return Make<group::GroupSyncInfo>([](auto& m) { m.MemberGroupList["a"] = ""; }); }, "32030a0161"},
      {"map absent record value",
       [] { return Make<group::GroupSyncCountList>([](auto& m) { m.GroupCountList["g"] = nullptr; }); },
       "0a030a0167"},
      {"map two-byte tag, key -1, empty bytes",
       [] { return Make<chain::StateTables>([](auto& m) { m.OtherDeposit[-1] = ""; }); },
       "c2010b08ffffffffffffffffff01"},
      {"fields in number order, unknown last",
       [] {
         return Make<group::GroupBufMsg>([](auto& m) {
           // 7805 is a varint 5 under field number 15. The fields are filled back to front on
           // purpose of the check: Body, Cmd and Ext must still come out as 1, 2 and 9, with these
           // raw bytes behind them.
           m.XXX_unrecognized = Unhex("7805");
           m.Ext.Emplace();
           m.Cmd = "1";
           m.Body = "b";
         });
       },
       "0a0162120131" "4a00" "7805"},
  };
  for (const auto& c : cases) {
    // Puts the row's label on any failure reported inside this pass of the loop, including those
    // that come from helpers.
    SCOPED_TRACE(c.label);
    auto m = c.make();
    std::string bytes = m->Marshal();
    EXPECT_EQ(Hex(bytes), c.want);
    // Size must agree with Marshal to the byte, because callers use it to size buffers and nested
    // records need it for their length prefix.
    EXPECT_EQ(m->Size(), bytes.size());
    // Decoding the bytes gives a record that encodes the same way.
    auto back = m->New();
    // ASSERT leaves the whole test, so a row that does not decode also stops the rows behind it.
    ASSERT_TRUE(back->Unmarshal(bytes)) << c.label;
    // The second encoding is compared, not the records, because some rows do not come back equal:
    // a Body that is present but empty writes nothing and returns as absent, and a NaN is unequal
    // to itself. Their bytes still have to match.
    EXPECT_EQ(Hex(back->Marshal()), c.want);
  }
}

// One row of the error table: the record to decode into, the input, and the exact text expected.
struct ErrorCase {
  const char* label;
  std::function<std::unique_ptr<Message>()> make;
  const char* input;  // hex
  const char* want;
  // Null means that just the text is compared. When set, it points to the error value that the
  // result must also be equal to, which is stricter, since values of different schemas can share
  // one text.
  const utils::Error* identity = nullptr;  // the file's value, when the text is one
};

// Makes an empty record of type T behind the base pointer. Its instantiations, such as
// New<overlay::Node>, serve as the make functions in the tables.
template <typename T>
std::unique_ptr<Message> New() {
  return std::make_unique<T>();
}

// Fixes the error texts and which error wins when several would fit. An end-group key is refused
// first: 04 is both field 0 and wire type 4 and gives the end-group text. A declared field with a
// bad wire type names the field, so 0e (field 1, type 6) gives "wrong wireType", while 7e (field
// 15, undeclared) gives "illegal wireType".
TEST(Codec, DecoderErrors) {
  // Lengths are read as signed 64-bit numbers: nine bytes of 80 and a final 01 set bit 63 alone,
  // so 2^63 counts as negative, not as too long. A length that is merely larger than the rest of
  // the input, such as 5 with one byte left, gives "unexpected EOF". An error inside a nested
  // record names that record, not the outer one.
  const ErrorCase cases[] = {
      {"Node: field 0", New<overlay::Node>, "02", "proto: Node: illegal tag 0 (wire type 2)"},
      {"Node: end group", New<overlay::Node>, "0c", "proto: Node: wiretype end group for non-group"},
      {"Node: record field as number", New<overlay::Node>, "08", "proto: wrong wireType = 0 for field IdInfo"},
      {"Node: length past the end", New<overlay::Node>, "1a0561", "unexpected EOF", &kErrUnexpectedEOF},
      {"Node: length 2^63", New<overlay::Node>, "1a80808080808080808001",
       "proto: negative length found during unmarshaling", &overlay::ErrInvalidLengthNode},
      {"Node: 11-byte tag", New<overlay::Node>, "ffffffffffffffffffff01", "proto: integer overflow",
       &overlay::ErrIntOverflowNode},
      {"Node: unknown wire type 6", New<overlay::Node>, "7e", "proto: illegal wireType 6"},
      {"Node: unknown group cut short", New<overlay::Node>, "7b0801", "unexpected EOF", &kErrUnexpectedEOF},
      {"Node: nested error names the nested record", New<overlay::Node>, "0a0102",
       "proto: IdInfo: illegal tag 0 (wire type 2)"},
      {"GroupBufMsg: byte 00", New<group::GroupBufMsg>, "00", "proto: GroupBufMsg: illegal tag 0 (wire type 0)"},
      {"GroupBufMsg: end group", New<group::GroupBufMsg>, "0c", "proto: GroupBufMsg: wiretype end group for non-group"},
      {"GroupBufMsg: bytes as number", New<group::GroupBufMsg>, "0801", "proto: wrong wireType = 0 for field Body"},
      {"GroupBufMsg: length 5, two bytes", New<group::GroupBufMsg>, "12053130", "unexpected EOF"},
      {"GroupBufMsg: negative length", New<group::GroupBufMsg>, "0affffffffffffffffff01",
       "proto: negative length found during unmarshaling", &group::ErrInvalidLengthGroupInfo},
      {"GroupBufMsg: unknown wire type 6", New<group::GroupBufMsg>, "7e", "proto: illegal wireType 6"},
      {"GroupBufMsg: known field wire type 6", New<group::GroupBufMsg>, "0e", "proto: wrong wireType = 6 for field Body"},
            {"GroupBufMsg: tag cut short", New<group::GroupBufMsg>, "80", "unexpected EOF"},
      {"GroupBufMsg: ten continuation bytes at the end", New<group::GroupBufMsg>, "80808080808080808080",
       "proto: integer overflow", &group::ErrIntOverflowGroupInfo},
      {"TxBase: byte 00", New<chain::TxBase>, "00", "proto: TxBase: illegal tag 0 (wire type 0)"},
      {"TxPay: end group", New<chain::TxPay>, "0c", "proto: TxPay: wiretype end group for non-group"},
      {"TxBase: Type as bytes", New<chain::TxBase>, "12", "proto: wrong wireType = 2 for field Type"},
      {"TxBase: Vin_total as bytes", New<chain::TxBase>, "1a", "proto: wrong wireType = 2 for field VinTotal"},
      {"TxBase: undeclared wire type 6", New<chain::TxBase>, "6e", "proto: illegal wireType 6"},
      {"Price: double cut short", New<chain::Price>, "09000000", "unexpected EOF"},
      {"Price: double as varint", New<chain::Price>, "0800", "proto: wrong wireType = 0 for field Rate"},
      {"BlockHead: tag 00", New<chain::BlockHead>, "00", "proto: BlockHead: illegal tag 0 (wire type 0)"},
      {"BlockHead: tag 0e", New<chain::BlockHead>, "0e", "proto: wrong wireType = 6 for field Hash"},
      {"BlockHead: tag 76", New<chain::BlockHead>, "76", "proto: illegal wireType 6"},
      {"TxAveGas: packed element past its run", New<chain::TxAveGas>, "0a0180", "unexpected EOF"},
      {"TxAveGas: packed list as fixed64", New<chain::TxAveGas>, "09", "proto: wrong wireType = 1 for field AllGas"},
      {"BlockSignL2: key 02", New<l2::BlockSignL2>, "02", "proto: BlockSignL2: illegal tag 0 (wire type 2)"},
      {"BlockSignL2: key 0c", New<l2::BlockSignL2>, "0c", "proto: BlockSignL2: wiretype end group for non-group"},
      {"BlockSignL2: key 0b", New<l2::BlockSignL2>, "0b", "proto: wrong wireType = 3 for field Sign"},
      {"BlockSignL2: key 7e", New<l2::BlockSignL2>, "7e", "proto: illegal wireType 6"},
      {"BlockHeadAndTxsL2: error inside Bh", New<l2::BlockHeadAndTxsL2>, "120100",
       "proto: BlockHeadL2: illegal tag 0 (wire type 0)"},
      {"Like: byte 04", New<socialfi::Like>, "04", "proto: Like: wiretype end group for non-group"},
      {"Like: text as varint", New<socialfi::Like>, "1800", "proto: wrong wireType = 0 for field RelayTw_Id"},
      {"Like: undeclared wire type 7", New<socialfi::Like>, "7f", "proto: illegal wireType 7"},
      {"deviceProxy: schema name in texts", New<socialfi::DeviceProxy>, "04",
       "proto: deviceProxy: wiretype end group for non-group"},
      {"NodeData: 02", New<media::NodeData>, "02", "proto: NodeData: illegal tag 0 (wire type 2)"},
      {"NodeData: 0c", New<media::NodeData>, "0c", "proto: NodeData: wiretype end group for non-group"},
      {"NodeData: 08 01", New<media::NodeData>, "0801", "proto: wrong wireType = 0 for field Addr"},
      {"NodeData: 3e", New<media::NodeData>, "3e", "proto: illegal wireType 6"},
      {"NodeData: 80 x10 then more", New<media::NodeData>, "8080808080808080808001", "proto: integer overflow",
       &media::ErrIntOverflowMedia},
      {"NodeData: group without end", New<media::NodeData>, "3b0801", "unexpected EOF"},
      {"P2pRespBase: 02", New<client::P2PRespBase>, "02", "proto: P2pRespBase: illegal tag 0 (wire type 2)"},
      {"P2pRespBase: 0a", New<client::P2PRespBase>, "0a", "proto: wrong wireType = 2 for field Code"},
      {"UserMessage: error inside ext", New<msg::UserMessage>, "d2010102", "proto: Extend: illegal tag 0 (wire type 2)"},
      {"member renamed in C++ only, not in the text", New<overlay::Addr>, "08",
       "proto: wrong wireType = 0 for field Addr"},
      {"ShareKey: underscores kept in the field name", New<overlay::ShareKey>, "10",
       "proto: wrong wireType = 0 for field A_DH_PUK"},
      {"map entry: value outside the entry", New<group::GroupSyncInfo>, "2204080112027878", "unexpected EOF"},
      {"map field as number", New<group::GroupSyncInfo>, "20", "proto: wrong wireType = 0 for field GroupMembers"},
      {"map field name keeps its record's rule", New<group::GroupSyncAllMsg>, "20",
       "proto: wrong wireType = 0 for field GroupMsgList"},
      {"map entry: stray end of group", New<group::GroupSyncInfo>, "22011c", "proto: unexpected end of group",
       &group::ErrUnexpectedEndOfGroupGroupInfo},
      {"map entry: length past the input", New<group::GroupSyncInfo>, "220508", "unexpected EOF"},
      {"map record value error", New<group::GroupSyncCountList>, "0a0412020000", "proto: GroupSyncCount: illegal tag 0 (wire type 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = c.make();
    auto st = m->Unmarshal(Unhex(c.input));
    // Must hold before the error is read below, as a successful result has no error to look at.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    if (c.identity) {
      // Compares the error values themselves; the text alone could not tell the overflow error of
      // one schema from that of another.
      EXPECT_TRUE(st.error() == *c.identity);
    }
  }
}

// Backs up the identity column of the table above: two schemas' overflow errors read the same but
// are not equal, so a caller can tell which one it got.
TEST(Codec, FileErrorValuesAreDistinct) {
  EXPECT_FALSE(overlay::ErrIntOverflowNode == group::ErrIntOverflowGroupInfo);
  EXPECT_TRUE(overlay::ErrIntOverflowNode.SameText(group::ErrIntOverflowGroupInfo));
  EXPECT_EQ(group::ErrUnexpectedEndOfGroupGroupInfo.message(), "proto: unexpected end of group");
}

// A failed decode is not rolled back. Fields completed before the error keep their new values, and
// the field that failed keeps its old one, so callers must not treat the record as untouched after
// an error.
TEST(Codec, FailedDecodeKeepsWhatCameBefore) {
  media::NodeData d;
  d.Addr = "z";
  // Field 1 announces 5 bytes and one follows. The length is refused before Addr is assigned, so
  // the old "z" stays.
  ASSERT_FALSE(d.Unmarshal(Unhex("0a0561")));
  EXPECT_EQ(d.Addr, "z");
  l2::BlockHeadL2 h;
  // Height 5 and one Tx element decode, then the byte 00 is refused as a key with field number 0.
  // Both earlier values must remain.
  ASSERT_FALSE(h.Unmarshal(Unhex("1005" "4a01ab" "00")));
  EXPECT_EQ(h.Height, 5U);
  EXPECT_EQ(h.Tx, std::vector<std::string>{"\xab"});
  // A list element that fails stays in the list, partly decoded.
  media::RoomInfo r;
  // The element's 4 bytes hold Addr "a" and then the key 02, which has field number 0. The outer
  // list still gains the element, with Addr set.
  ASSERT_FALSE(r.Unmarshal(Unhex("4204" "0a016102")));
  ASSERT_EQ(r.NodeDataList.size(), 1U);
  EXPECT_EQ(r.NodeDataList[0].Addr, "a");
}

// Lists of records are built aside and moved into their vector when a run
// of their field ends: runs of two lists that alternate, lists inside list
// elements down to the depth limit (more than the thread's scratch area
// holds at once), lists longer than that area, and a failure deep inside
// must all leave what a plain append would.
TEST(Codec, ListsOfRecordsDecodeAsAppended) {
  // Vin, Vout, Vin: each list in arrival order.
  chain::TxBase t;
  // Key 22 is a Vin element and 32 a Vout element, so the run of Vin is broken once and taken up
  // again. The last 2200 has length 0 and must still count as an element, which makes three.
  ASSERT_TRUE(t.Unmarshal(Unhex("2203" "0a0161" "3202" "0805" "2203" "0a0162" "2200")));
  ASSERT_EQ(t.Vin.size(), 3U);
  EXPECT_EQ(*t.Vin[0].Puk, "a");
  EXPECT_EQ(*t.Vin[1].Puk, "b");
  EXPECT_FALSE(t.Vin[2].Puk.has_value());
  ASSERT_EQ(t.Vout.size(), 1U);
  EXPECT_EQ(t.Vout[0].Value, 5U);
  // A second decode appends behind what the lists hold.
  ASSERT_TRUE(t.Unmarshal(Unhex("2203" "0a0163")));
  // The three elements of the first decode plus the new one: the member Unmarshal adds to a record
  // and does not clear it.
  ASSERT_EQ(t.Vin.size(), 4U);
  EXPECT_EQ(*t.Vin[3].Puk, "c");

  // Here make returns the record by value, since the check below needs the concrete type for ==.
  struct Case {
    const char* label;
    std::function<all::Everything()> make;
  };
  // The two rows strain different limits: the first nests deeply with short lists, the second is
  // shallow but long.
  const Case cases[] = {
      {"a chain of lists to the depth limit",
       [] {
         all::Everything e;
         all::Everything* at = &e;
         // Each level gets two children; the first carries the chain on and the second is a
         // sibling that must survive the descent. The deepest record lies kMaxDepth levels below
         // e, which must still decode; DeepNestingIsRefused goes one level further.
         for (int i = 0; i < kMaxDepth; ++i) {
           at->Children.resize(2);
           at->Children[0].I32 = i;
           at->Children[1].Text = "sibling " + std::to_string(i);
           // The list has its final size before this address is taken. Growing it later could move
           // the elements and leave the pointer dangling.
           at = &at->Children[0];
         }
         return e;
       }},
      {"a list longer than the scratch area, each element with its own list",
       [] {
         all::Everything e;
         // The elements differ in text length, from 0 to 39, and every seventh has a list of its
         // own with 1 to 5 empty records. Element 14, for example, has 14 letters and 14 % 5 + 1 =
         // 5 children, so a mix-up between neighbours shows.
         for (int i = 0; i < 3000; ++i) {
           // The reference stays valid for the rest of this pass because nothing is added to
           // e.Children until the next one.
           all::Everything& c = e.Children.emplace_back();
           c.I64 = i;
           c.Text = std::string(static_cast<size_t>(i % 40), 'x');
           if (i % 7 == 0) c.Children.resize(static_cast<size_t>(i % 5 + 1));
         }
         return e;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const all::Everything want = c.make();
    const std::string bytes = want.Marshal();
    all::Everything got;
    ASSERT_TRUE(got.Unmarshal(bytes));
    // Compared both as a record and, below, as bytes, so that a lost, doubled or reordered element
    // cannot pass.
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got.Marshal(), bytes);
  }

  // A failure three lists down: every element read so far stays, the
  // failing ones partly decoded, and the next decode starts clean.
  all::Everything bad;
  // Key 62 is an element of Children. The first is I32 = 1. The second has 9 bytes, 6207 and 7
  // more: an element with I64 = 2 and, inside it, one with 0a0161. That last one gives I32 a
  // length-delimited wire type, which fails.
  ASSERT_FALSE(bad.Unmarshal(Unhex("6202" "0801" "6209" "6207" "1002" "6203" "0a0161")));
  ASSERT_EQ(bad.Children.size(), 2U);
  EXPECT_EQ(bad.Children[0].I32, 1);
  ASSERT_EQ(bad.Children[1].Children.size(), 1U);
  EXPECT_EQ(bad.Children[1].Children[0].I64, 2);
  // The innermost element failed on its first key, yet it is in the list, holding default values.
  ASSERT_EQ(bad.Children[1].Children[0].Children.size(), 1U);
  all::Everything good;
  ASSERT_TRUE(good.Unmarshal(Unhex("6202" "0803" "6202" "0804")));
  // Exactly two: elements left over from the failed decode above would show up here as extra ones.
  ASSERT_EQ(good.Children.size(), 2U);
  EXPECT_EQ(good.Children[1].I32, 4);
}

// Numbers wider than their field are cut to its width, not refused, and the record writes them
// back in the normal form.
TEST(Codec, NumbersDecode) {
  group::ResultMsg r;
  // The five bytes 80 80 80 80 10 hold 16 * 2^28 = 2^32, whose low 32 bits are 0.
  ASSERT_TRUE(r.Unmarshal(Unhex("088080808010")));  // bits above 31 dropped
  EXPECT_EQ(r.Code, 0);
  // Minus one as a five-byte varint: 2^32 - 1 has the same 32 bits as -1. The ten-byte form below
  // must give the same value.
  ASSERT_TRUE(r.Unmarshal(Unhex("08ffffffff0f")));
  EXPECT_EQ(r.Code, -1);
  ASSERT_TRUE(r.Unmarshal(Unhex("08ffffffffffffffffff01")));
  EXPECT_EQ(r.Code, -1);
  media::NodeData d;
  // 5 + 2^32 on the wire leaves 5.
  ASSERT_TRUE(d.Unmarshal(Unhex("208580808010")));
  EXPECT_EQ(d.Status, 5);
  overlay::Node n;
  // A flag is true for any nonzero varint, here 2, and the port takes the low 32 bits of an
  // all-ones number. Encoding gives 1 for the flag and the five-byte form for the port, so the
  // bytes differ from the input.
  ASSERT_TRUE(n.Unmarshal(Unhex("1002" "20ffffffffffffffffff01")));
  EXPECT_TRUE(n.IsSuper);
  EXPECT_EQ(n.TcpPort, 4294967295U);
  EXPECT_EQ(Hex(n.Marshal()), "1001" "20ffffffff0f");
  chain::BlockHead h;
  // Nine bytes carry 63 bits: eight of ff and a final 7f give the largest value with bit 63 clear.
  ASSERT_TRUE(h.Unmarshal(Unhex("10ffffffffffffffff7f")));
  EXPECT_EQ(h.Height, 0x7fffffffffffffffULL);
  ASSERT_TRUE(h.Unmarshal(Unhex("10ffffffffffffffffff7f")));  // tenth byte: only its low bit counts
  EXPECT_EQ(h.Height, UINT64_MAX);
  // A key whose field number is 2^32 + 2 is field 2.
  group::GroupBufMsg g;
  // The key 92 80 80 80 80 01 is 2^35 + 18. Shifted right by 3 it is 2^32 + 2, cut to 32 bits it
  // is 2, and the low three bits give wire type 2.
  ASSERT_TRUE(g.Unmarshal(Unhex("928080808001" "023130")));
  EXPECT_EQ(g.Cmd, "10");
  chain::Price p;
  ASSERT_TRUE(p.Unmarshal(Unhex("090000000000000080")));
  // signbit is needed because -0.0 == 0.0 is true. The decoder keeps the sign, although the
  // encoder leaves such a value out.
  EXPECT_TRUE(std::signbit(p.Rate));
}

// A decoded field of length 0 is present and empty, unlike one that was not in the input. The
// encoder writes neither, so the difference is lost on a round trip, and GetBody returns empty
// text for an absent field.
TEST(Codec, BytesPresence) {
  group::GroupBufMsg g;
  ASSERT_TRUE(g.Unmarshal(Unhex("0a00")));
  ASSERT_TRUE(g.Body.has_value());
  EXPECT_TRUE(g.Body->empty());
  EXPECT_EQ(g.Marshal(), "");
  group::GroupBufMsg fresh;
  EXPECT_FALSE(fresh.Body.has_value());
  EXPECT_EQ(fresh.GetBody(), "");
}

// Fields the schema does not declare are kept as raw bytes and written behind the declared ones,
// in arrival order. Old and new programs can thus pass each other's records on without losing
// data, though the byte order may change.
TEST(Codec, UnknownFieldsSurviveAfterTheKnownOnes) {
  // unknown is the part of the input that must be kept aside, and reencoded the full output with
  // that part at its end.
  struct Case {
    const char* label;
    std::function<std::unique_ptr<Message>()> make;
    const char* input;
    const char* unknown;
    const char* reencoded;
  } cases[] = {
      {"between fields", New<group::GroupBufMsg>, "7805" "12023130", "7805", "12023130" "7805"},
      {"group kept whole", New<group::GroupBufMsg>, "7b08017c", "7b08017c", "7b08017c"},
      {"nested groups", New<group::GroupBufMsg>, "7b7b08017c7c" "12013a", "7b7b08017c7c", "12013a" "7b7b08017c7c"},
      {"group end number not compared", New<group::GroupBufMsg>, "7b080164", "7b080164", "7b080164"},
      {"field 15 and 16", New<overlay::Node>, "7801" "800102" "7001", "7801800102", "7001" "7801800102"},
      {"field 20 and a group", New<chain::BlockHead>, "a00105" "73080174" "1001", "a0010573080174",
       "1001" "a0010573080174"},
      {"fixed widths", New<media::NodeData>, "3901020304050607083d01020304" "0a0161", "39010203040506070" "83d01020304",
       "0a0161" "3901020304050607083d01020304"},
      {"moved behind", New<media::NodeData>, "3805" "0a0161", "3805", "0a0161" "3805"},
      {"undeclared number below declared ones", New<chain::TxPay>, "1004" "0a021004", "1004", "0a021004" "1004"},
  };
  // In the row whose group end is not compared, 7b opens group 15 and 64 closes group 12. Nesting
  // depth alone decides where a group ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = c.make();
    ASSERT_TRUE(m->Unmarshal(Unhex(c.input)));
    EXPECT_EQ(Hex(m->Marshal()), c.reencoded);
    EXPECT_EQ(m->Size(), Unhex(c.reencoded).size());
    m->XXX_DiscardUnknown();
    // After the discard just the declared fields count. In the first row 6 bytes were written, 2
    // of them unknown, so Size must now be 4.
    EXPECT_EQ(m->Size() + Unhex(c.unknown).size(), Unhex(c.reencoded).size());
  }
}

// Discarding must go down through a single record, a list element and a map value, as well as the
// outer record.
TEST(Codec, DiscardUnknownReachesNestedRecords) {
  all::Everything e;
  // f80101 is field 31, undeclared, with value 1. It is placed in Child (5a), in an element of
  // Children (62), in the map value under "a" (ca01) and at the top level.
  ASSERT_TRUE(e.Unmarshal(Unhex("5a03f80101" "6203f80101" "ca01080a01611203f80101" "f80101")));
  // Shows that the nested bytes were kept at first; without this, a decoder that dropped them
  // would pass the final check as well.
  ASSERT_TRUE(e.Child->XXX_unrecognized.has_value());
  e.XXX_DiscardUnknown();
  // The emptied records stay present with length 0, and the map entry shrinks from 8 bytes to 5.
  EXPECT_EQ(Hex(e.Marshal()), "5a00" "6200" "ca01050a01611200");
}

// The member Unmarshal merges into what the record holds: scalars are replaced, nested records
// merged, lists and unknown bytes extended. To start from an empty record, use the free function
// at the end.
TEST(Codec, DecodingMerges) {
  chain::TxPay p;
  // The same nested record arrives twice, first with Type 4 and then with Gas 10; the second must
  // not replace the first.
  ASSERT_TRUE(p.Unmarshal(Unhex("0a021004" "0a02380a")));
  EXPECT_EQ(p.TxBase->Type, 4U);
  EXPECT_EQ(p.TxBase->Gas, 10U);
  l2::BlockHeadAndTxsL2 b;
  ASSERT_TRUE(b.Unmarshal(Unhex("12021005" "12021807")));
  EXPECT_EQ(b.Bh->Height, 5U);
  EXPECT_EQ(b.Bh->GroupHeight, 7U);
  // Twice into one record: scalars as after one pass, lists and unknown bytes doubled.
  const std::string input = Unhex("0a0161" "3201" "78" "3805" "2002");
  media::NodeData d;
  ASSERT_TRUE(d.Unmarshal(input));
  ASSERT_TRUE(d.Unmarshal(input));
  EXPECT_EQ(d.Addr, "a");
  EXPECT_EQ(d.Status, 2);
  EXPECT_EQ(d.Extra, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(Hex(*d.XXX_unrecognized), "38053805");
  // Into a record that already holds values.
  media::NodeData e;
  e.Extra = {"first"};
  e.Status = 9;
  ASSERT_TRUE(e.Unmarshal(Unhex("320161")));
  EXPECT_EQ(e.Extra, (std::vector<std::string>{"first", "a"}));
  EXPECT_EQ(e.Status, 9);
  // Empty input is a valid record with nothing set; it succeeds and leaves the old values alone.
  ASSERT_TRUE(e.Unmarshal(Unhex("")));
  EXPECT_EQ(e.Status, 9);
  // The generic entry resets first.
  ASSERT_TRUE(protort::Unmarshal(Unhex("0a0162"), e));
  EXPECT_TRUE(e.Extra.empty());
  EXPECT_EQ(e.Addr, "b");
}

// The reader takes both forms of a number list, even mixed in one input, and keeps the arrival
// order. The writer puts everything in one packed run.
TEST(Codec, PackedAndUnpackedNumbers) {
  msg::MsgDelReq r;
  // One plain number, a packed run with 2 and 300, an empty run that adds nothing, and a plain -1.
  ASSERT_TRUE(r.Unmarshal(Unhex("2001" "220302ac02" "2200" "20ffffffffffffffffff01")));
  EXPECT_EQ(r.DelIds, (std::vector<int64_t>{1, 2, 300, -1}));
  // The run takes 1 + 1 + 2 + 10 = 14 bytes, hence the length 0e.
  EXPECT_EQ(Hex(r.Marshal()), "220e0102ac02ffffffffffffffffff01");
  all::Everything e;
  // Rreal comes first plain (9901, fixed 64-bit) and then packed (9a01, 8 bytes). Rflag does the
  // same, with 2 read as true.
  ASSERT_TRUE(e.Unmarshal(Unhex("9901000000000000f03f" "9a0108000000000000f0bf" "8801" "02" "8a010100")));
  EXPECT_EQ(e.Rreal, (std::vector<double>{1.0, -1.0}));
  EXPECT_EQ(e.Rflag, (std::vector<bool>{true, false}));
  ASSERT_FALSE(e.Unmarshal(Unhex("9a0103000000")));  // a fixed element past its run
}

// A map entry is read as a small record with the key in field 1 and the value in field 2. A
// missing half takes its default, and a later entry or key replaces an earlier one.
TEST(Codec, MapEntries) {
  group::GroupSyncInfo g;
  // An entry of length 0 still adds an element, under key 0 with an empty value.
  ASSERT_TRUE(g.Unmarshal(Unhex("2200")));
  EXPECT_EQ(g.GroupMembers, (std::map<int64_t, std::string>{{0, ""}}));
  // Key "a" comes twice, with "1" and then "2"; the last entry wins.
  ASSERT_TRUE(g.Unmarshal(Unhex("2a060a0161120131" "2a060a0161120132")));
  EXPECT_EQ(g.GroupMemberReadVer.at("a"), "2");
  group::GroupSyncInfo h;
  // 0a says length-delimited, yet the 05 behind it is taken as the varint key 5, not as a length.
  ASSERT_TRUE(h.Unmarshal(Unhex("22020a05")));  // key read by number alone
  EXPECT_EQ(h.GroupMembers, (std::map<int64_t, std::string>{{5, ""}}));
  group::GroupSyncInfo k;
  // Unlike in a record, an undeclared field in an entry is not kept: 1805 is gone from the output.
  ASSERT_TRUE(k.Unmarshal(Unhex("2204" "0801" "1805")));  // field 3 inside the entry dropped
  EXPECT_EQ(Hex(k.Marshal()), "22020801");
  group::GroupSyncInfo twice;
  ASSERT_TRUE(twice.Unmarshal(Unhex("22040801" "0802")));  // the later key wins
  EXPECT_EQ(twice.GroupMembers.count(2), 1U);
  group::GroupSyncCountList c;
  ASSERT_TRUE(c.Unmarshal(Unhex("0a00")));
  ASSERT_EQ(c.GroupCountList.size(), 1U);
  // The entry exists but its record value is absent, because no field 2 was read. Check the value
  // before using it; the entry with 1200 below has a present, empty record.
  EXPECT_FALSE(c.GroupCountList.at(""));
  ASSERT_TRUE(c.Unmarshal(Unhex("0a050a01671200")));
  ASSERT_TRUE(c.GroupCountList.at("g"));
  // A record value met twice in an entry is a new record, not a merge.
  group::GroupSyncCountList v;
  // The entry's 12 bytes are the key "g", a value with GroupId "x" and a second value with
  // GroupVerCount 2. The empty GroupId below shows that the first value was replaced, unlike a
  // plain record field met twice, which merges.
  ASSERT_TRUE(v.Unmarshal(Unhex("0a0c" "0a0167" "12030a0178" "12021002")));
  EXPECT_EQ(v.GroupCountList.at("g")->GroupId, "");
  EXPECT_EQ(v.GroupCountList.at("g")->GroupVerCount, 2);
  // Several entries come out in key order whatever the input order.
  group::GroupSyncInfo order;
  ASSERT_TRUE(order.Unmarshal(Unhex("22020802" "22020801")));
  EXPECT_EQ(Hex(order.Marshal()), "22020801" "22020802");
}

// The buffer calls differ in where they write: MarshalToSizedBuffer fills the end of the span and
// MarshalTo the front. Neither touches the other bytes.
TEST(Codec, MarshalIntoCallerBuffers) {
  msg::RespBase r;
  r.Msg = "ok";
  std::string buf(8, '.');
  auto n = r.MarshalToSizedBuffer(std::span<char>(buf));
  ASSERT_TRUE(n);
  // The result is the number of bytes written, so the record starts at 8 - 4 = 4 in this buffer.
  EXPECT_EQ(*n, 4U);
  EXPECT_EQ(buf, std::string("....") + Unhex("1a026f6b"));
  std::string front(8, '.');
  ASSERT_TRUE(r.MarshalTo(std::span<char>(front)));
  EXPECT_EQ(front, Unhex("1a026f6b") + "....");
  std::string small(3, '.');
  // Four bytes do not fit into three. The call must refuse before it writes anything, which the
  // unchanged dots below confirm.
  auto refused = r.MarshalTo(std::span<char>(small));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error() == kErrShortBuffer);
  EXPECT_EQ(small, "...");
  EXPECT_FALSE(r.MarshalToSizedBuffer(std::span<char>(small)));
  std::string appended = "x";
  // Adds behind what the string already holds instead of replacing it.
  r.XXX_Marshal(appended, true);
  EXPECT_EQ(appended, "x" + Unhex("1a026f6b"));
}

// Getters can be chained through records that are absent: each step yields an empty record or a
// zero value, so no null check is needed on the way.
TEST(Codec, NullSafeGetters) {
  const msg::UserMessage* absent = nullptr;
  // Or stands in for a null pointer with a record that reads as empty, and its size is 0.
  EXPECT_EQ(Or(absent).GetExt().GetBackupType(), 0);
  EXPECT_EQ(Or(absent).Size(), 0U);
  msg::UserMessage m;
  EXPECT_FALSE(m.Ext);
  EXPECT_EQ(m.GetExt().GetBackupType(), 0);
  EXPECT_EQ(m.GetFrom(), "");
  m.Ext.Emplace().BackupType = 3;
  EXPECT_EQ(m.GetExt().GetBackupType(), 3);
}

// The bytes ff and fe cannot occur in valid UTF-8. They are taken into the text field and written
// back unchanged, so code that needs valid text has to check it itself.
TEST(Codec, TextIsNotCheckedForUtf8) {
  client::P2PRespBase r;
  ASSERT_TRUE(r.Unmarshal(Unhex("1202fffe")));
  EXPECT_EQ(r.Msg, "\xff\xfe");
  EXPECT_EQ(Hex(r.Marshal()), "1202fffe");
}

// Bounds the recursion of the decoder, so that a short input with very deep nesting cannot exhaust
// the stack.
TEST(Codec, DeepNestingIsRefused) {
  std::string bytes;
  all::Everything e;
  all::Everything* at = &e;
  // One level more than the deepest chain accepted in ListsOfRecordsDecodeAsAppended. Marshal
  // still writes it; the refusal comes from reading.
  for (int i = 0; i < kMaxDepth + 1; ++i) at = &at->Child.Emplace();
  bytes = e.Marshal();
  all::Everything back;
  auto st = back.Unmarshal(bytes);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kErrTooDeep);
}

// XXX_Merge follows the rules of decoding b's bytes into a: set scalars replace, zero ones do not,
// lists are joined, map keys are overwritten and nested records merged.
TEST(Codec, Merge) {
  all::Everything a;
  a.I32 = 1;
  a.Text = "keep";
  a.Ri32 = {1};
  a.MSs["k"] = "a";
  a.Child.Emplace().U64 = 5;
  all::Everything b;
  b.I32 = 2;
  b.Blob = "";  // present but empty: does not replace
  b.Ri32 = {2};
  b.MSs["k"] = "b";
  b.MSs["l"] = "c";
  b.Child.Emplace().Flag = true;
  // A key without its value, so not a complete field: the merge takes unknown bytes over as they
  // are.
  b.XXX_unrecognized = Unhex("f801");
  a.Blob = "old";
  a.XXX_Merge(b);
  EXPECT_EQ(a.I32, 2);
  EXPECT_EQ(a.Text, "keep");
  EXPECT_EQ(*a.Blob, "old");
  EXPECT_EQ(a.Ri32, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(a.MSs, (std::map<std::string, std::string>{{"k", "b"}, {"l", "c"}}));
  // U64 comes from a and Flag from b, so Child was merged field by field.
  EXPECT_EQ(a.Child->U64, 5U);
  EXPECT_TRUE(a.Child->Flag);
  EXPECT_EQ(Hex(*a.XXX_unrecognized), "f801");
  // Source and target are the same record. The merge must not run over elements it has just added:
  // Ri32 goes from {1, 2} to exactly four.
  a.XXX_Merge(a);
  EXPECT_EQ(a.Ri32.size(), 4U);
  // The entry through the base type reports by its result whether the types match; a record of
  // another type is refused.
  EXPECT_TRUE(a.MergeFromMessage(b));
  EXPECT_FALSE(a.MergeFromMessage(chain::Price()));
}

// Records from another schema work as a field and as a list element. The inner bytes 1a026f6b are
// those of the first row in GoldenEncodings, with the wrapper's key and length 0a04 in front.
TEST(Codec, RecordsOfAnImportedSchema) {
  prototest::wrap::Wrapper w;
  w.Resp.Emplace().Msg = "ok";
  w.Exts.emplace_back().BackupType = 1;
  EXPECT_EQ(Hex(w.Marshal()), "0a041a026f6b" "12022001");
}

}  // namespace
}  // namespace protort
