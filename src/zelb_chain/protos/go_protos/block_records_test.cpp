// The chain's block, sync, token, name, peer and contract-event records:
// worked encodings and decodings, faults inside nested records reported with
// the nested file's values, the request-type enumeration, and random records
// encoded by python3-protobuf (block_records.inc, chain_vectors.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "protort/registry.h"
#include "protort/testing/record_tables.h"
#include "protort/wire.h"
#include "utils/hex.h"
#include "zelb_chain/protos/go_protos/testing/vector_rows.h"
#include "zelb_chain/protos/go_protos/blockforwitness.pb.h"
#include "zelb_chain/protos/go_protos/blockhead.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"
#include "zelb_chain/protos/go_protos/blocksign.pb.h"
#include "zelb_chain/protos/go_protos/chaininfo.pb.h"
#include "zelb_chain/protos/go_protos/erc20.pb.h"
#include "zelb_chain/protos/go_protos/getblockheadvomorerequest.pb.h"
#include "zelb_chain/protos/go_protos/history_item.pb.h"
#include "zelb_chain/protos/go_protos/nameinfo.pb.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"
#include "zelb_chain/protos/go_protos/storepeer.pb.h"
#include "zelb_chain/protos/go_protos/subscribe.pb.h"
#include "zelb_chain/protos/go_protos/txbase.pb.h"
#include "zelb_chain/protos/go_protos/while_list_info.pb.h"

namespace go_protos {
namespace {
// Its own names: the package's test files may be compiled as one.
namespace block_records {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

// The tables put spaces between fields for reading, as in "0a0101 1203 1005 10", so the text goes
// through the table helper Hex before it is decoded. The result is unwrapped with value() and no
// check of its own, so h has to be well-formed hex.
std::string Unhex(std::string_view h) { return utils::HexDecode(protort::testing::Hex(h)).value(); }

// Gives n bytes that count up from the value from: Pattern(64, 1) is 01, 02 up to 40 in hex.
// Neighbouring bytes differ, so a shifted or cut copy does not compare equal, which a run of one
// repeated byte could hide. With n = 0 the result is the empty string, which SizedRecords uses for
// its first transaction.
std::string Pattern(size_t n, int from) {
  std::string s(n, '\0');
  // The sum is formed as int and then narrowed, so starts such as 0xa0 give bytes with the high
  // bit set (a0 to bf for 32 bytes), whether char is signed or not.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + static_cast<int>(i));
  return s;
}

// Each row gives a record name, its JSON form and the bytes it must encode to. In the first row
// 300 is split into seven-bit groups, low group first: 0x2c with the continuation bit is ac, then
// 02. The tag 08 before it is field 1 with wire type 0, and 12 is field 2 with wire type 2,
// followed by the length 02 and the bytes abcd.
TEST(BlockRecords, WorkedEncodings) {
  // The rows fix what is left out and what is kept. A zero number or empty single value writes
  // nothing ("req_type":0, "GenerateId":""), but an empty element of a list is written, as 4a00,
  // and so is a present but empty nested record: "Bh":{} gives 1200 while an absent Bh gives no
  // bytes. Negative numbers are extended to 64 bits, so -1 takes ten bytes even for the
  // enumeration req_type, whereas the largest uint32 takes five.
  const AllFieldsCase cases[] = {
      {"BlockForWitness", R"({"GroupHeight":300,"Addr":"q80="})", "08ac02 1202abcd"},
      {"BlockForWitness", "{}", ""},
      {"BlockHead", R"({"Height":5,"Time":1700000000})", "1005 5080e2cfaa06"},
      {"BlockHead", R"({"Height":5,"Time":-1})", "1005 50ffffffffffffffffff01"},
      {"BlockHead", R"({"Tx":["","qw=="]})", "4a00 4a01ab"},
      {"BlockHead", R"({"Sign":"AQ==","ExtSign":["","Ag=="]})", "620101 6a00 6a0102"},
      {"BlockHeadAndTxs", R"({"Bh":{}})", "1200"},
      {"BlockHeadAndTxs", "{}", ""},
      {"BlockHeadAndTxs", R"({"StaretBlockHash":"AQ==","Bh":{"Height":1},"TxBs":["","Ag=="]})", "0a0101 12021001 1a00 1a0102"},
      {"RepeatedBlockHeadAndTxs", R"({"bhat":[{}]})", "0a00"},
      {"RepeatedBlockHeadAndTxs", R"({"bhat":[{},{"Bh":{}}]})", "0a00 0a021200"},
      {"ChainInfo", R"({"HightBlock":18446744073709551615})", "10ffffffffffffffffff01"},
      {"ChainInfo", R"({"StartBlockHash":"AQ==","HightBlock":1})", "0a0101 1001"},
      {"Erc20", R"({"Decimals":18})", "2012"},
      {"Erc20", R"({"From":"F","Name":"N","Symbol":"S","Decimals":18,"TotalSupply":"1000"})",
       "0a0146 12014e 1a0153 2012 2a0431303030"},
      {"Erc20", R"({"TotalSupply":"<nil>"})", "2a053c6e696c3e"},
      {"Erc20", R"({"Decimals":4294967295})", "20ffffffff0f"},
      {"Erc721", R"({"From":"A","Address":"B","TotalSupply":"<nil>"})", "0a0141 1a0142 22053c6e696c3e"},
      {"Erc1155", R"({"From":"A","Address":"B","TotalSupply":"<nil>"})", "0a0141 1a0142 22053c6e696c3e"},
      {"Nameinfo", R"({"Name":"ab","Height":5,"Deposit":100,"IsMultName":true})", "0a026162 2805 3864 4801"},
      {"Nameinfo", R"({"NetIds":["",""],"NameOfValidity":1,"Owner":"AQ=="})", "1a00 1a00 3001 420101"},
      {"HistoryItem",
       R"({"GenerateId":"AQ==","IsIn":true,"Type":4,"InAddr":["AQ=="],"OutAddr":["Ag==",""],"Value":300,"Height":7})",
       "0a0101 1001 1804 220101 2a0102 2a00 30ac02 4007"},
      {"HistoryItem", R"({"GenerateId":"AQA="})", "0a020100"},
      {"HistoryItem", R"({"GenerateId":"","Txid":"AQ==","Payload":"Ag=="})", "3a0101 4a0102"},
      {"RepeatedBytes", R"({"bss":["","AQI="]})", "0a00 0a020102"},
      {"RepeatedBytes", R"({"bss":[]})", ""},
      {"StorePeer", R"({"FlashTime":-1})", "20ffffffffffffffffff01"},
      {"StorePeer", R"({"AddrNet":"AQ==","SpaceNum":2,"AddrCoin":"Aw=="})", "0a0101 1002 1a0103"},
      {"WhileListInfo", R"({"TCPHost":4294967295})", "08ffffffff0f"},
      {"WhileListInfo", R"({"TCPPort":8080})", "10903f"},
      {"WhileListInfo", R"({"AddrCoin":"AQ==","AddrNet":"Ag=="})", "1a0101 220102"},
      {"ReqHeader", R"({"req_type":-1})", "10ffffffffffffffffff01"},
      {"ReqHeader", R"({"tx_id":"u","req_type":0,"timestamp":1700000000,"exp_time":-2})",
       "0a0175 1880e2cfaa06 20feffffffffffffffff01"},
      {"ContractEventInfo", R"({"block_height":-1})", "08ffffffffffffffffff01"},
      {"ContractEventInfo", R"({"chain_id":"c","block_hash":"ab","event_data":["x",""]})", "120163 1a026162 3a0178 3a00"},
      {"ContractEvent", R"({"event_data":["","ab"]})", "2200 22026162"},
      {"ContractEvent", R"({"topic":"t","tx_id":"i","contract_address":"a"})", "0a0174 120169 1a0161"},
      {"SubscriberReq", R"({"header":{}})", "0a00"},
      {"SubscriberReq", "{}", ""},
      {"SubscriberReq", R"({"header":{"req_type":1},"payload":"AQ=="})", "0a021001 120101"},
      {"SubscribeContractEventPayload", R"({"topic":"t","start_block":-1,"end_block":5})",
       "0a0174 18ffffffffffffffffff01 2005"},
      {"SubscriberResp", R"({"data":"AQ=="})", "0a0101"},
      {"ContractEventInfoList", R"({"contract_events":[{},{"block_height":1}]})", "0a00 0a020801"},
  };
  // The rows carry bare record names, so the package is handed over beside them; a row of another
  // package would not fit in this table.
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
}

// Columns are the record, the input, the JSON wanted, the fault text wanted and the bytes wanted
// when the record is encoded again. A row that must decode has nullptr for the fault; a row that
// must fail has nullptr for both the JSON and the bytes. The last column often differs from the
// input, because encoding writes one canonical form: a bool read from 02 is written as 01, and a
// zero that was on the wire is dropped.
TEST(BlockRecords, WorkedDecodings) {
  // Worked values: 8580808010 is 5 plus 16 shifted left by 28, that is 2^32 + 5, and a 32-bit
  // field keeps 5. In a ten-byte number the last byte is shifted by 63, so just its lowest bit
  // counts and 7f acts as 01. Heads 1005 and 1807 merge to four bytes, hence the new length in
  // 12041005 1807. The tag a001 is 160, field 20 with wire type 0, which BlockHead does not know
  // and therefore carries along behind its own fields.
  const DecodeCase cases[] = {
      // Ten bytes whose excess bits are dropped.
      {"BlockForWitness", "08ffffffffffffffffff7f", R"({"GroupHeight":18446744073709551615})", nullptr, "08ffffffffffffffffff01"},
      // A 32-bit field keeps the low 32 bits: -1 read as uint32.
      {"WhileListInfo", "08ffffffffffffffffff01", R"({"TCPHost":4294967295})", nullptr, "08ffffffff0f"},
      {"WhileListInfo", "088580808010", R"({"TCPHost":5})", nullptr, "0805"},
      {"Erc20", "209280808010", R"({"Decimals":18})", nullptr, "2012"},
      {"Erc20", "208080808010", "{}", nullptr, ""},
      {"Erc20", "2000", "{}", nullptr, ""},
      {"ReqHeader", "10ffffffffffffffffff01", R"({"req_type":-1})", nullptr, "10ffffffffffffffffff01"},
      {"ReqHeader", "108180808010", R"({"req_type":1})", nullptr, "1001"},
      {"BlockHeadAndTxs", "1200", R"({"Bh":{}})", nullptr, "1200"},
      // Two heads merge into one.
      {"BlockHeadAndTxs", "12021005 12021807", R"({"Bh":{"Height":5,"GroupHeight":7}})", nullptr, "12041005 1807"},
      {"BlockHeadAndTxs", "12021005 12021006", R"({"Bh":{"Height":6}})", nullptr, "12021006"},
      {"BlockHeadAndTxs", "12024a00 12024a01", nullptr, "unexpected EOF", nullptr},
      {"RepeatedBlockHeadAndTxs", "0a00 0a00", R"({"bhat":[{},{}]})", nullptr, "0a00 0a00"},
      {"BlockHead", "4a00 4a01ab", R"({"Tx":["","qw=="]})", nullptr, "4a00 4a01ab"},
      // Unknown fields after the known ones, a group kept whole.
      {"BlockHead", "a00105 1005", R"({"Height":5})", nullptr, "1005 a00105"},
      {"BlockHead", "73080174 1005", R"({"Height":5})", nullptr, "1005 73080174"},
      {"BlockHead", "1005 73 7b 0801 7c 74 6a00", R"({"Height":5,"ExtSign":[""]})", nullptr, "1005 6a00 737b08017c74"},
      {"GetBlockHeadVOMoreRequest", "0865 2005 1a01aa", R"({"Height":101,"BHash":"qg=="})", nullptr, "0865 1a01aa 2005"},
      {"Erc20", "3001 2a0131", R"({"TotalSupply":"1"})", nullptr, "2a0131 3001"},
      // The token encodings do not mix, except Erc721 and Erc1155.
      {"Erc1155", "0a0141 1a0142 22053c6e696c3e", R"({"From":"A","Address":"B","TotalSupply":"\u003cnil\u003e"})", nullptr,
       "0a0141 1a0142 22053c6e696c3e"},
      {"Erc20", "0a0141 1a0142 22053c6e696c3e", nullptr, "proto: wrong wireType = 2 for field Decimals", nullptr},
      // Elements keep the order met, fields are written in number order.
      {"Nameinfo", "2201aa 1a01bb 2201cc", R"({"NetIds":["uw=="],"AddrCoins":["qg==","zA=="]})", nullptr,
       "1a01bb 2201aa 2201cc"},
      {"Nameinfo", "1200", "{}", nullptr, ""},
      {"Nameinfo", "4802", R"({"IsMultName":true})", nullptr, "4801"},
      {"HistoryItem", "1002", R"({"IsIn":true})", nullptr, "1001"},
      {"HistoryItem", "1000", "{}", nullptr, ""},
      {"RepeatedBytes", "0a00 0a00", R"({"bss":["",""]})", nullptr, "0a00 0a00"},
      {"StorePeer", "20ffffffffffffffffff01", R"({"FlashTime":-1})", nullptr, "20ffffffffffffffffff01"},
      {"ContractEvent", "2200 22026162", R"({"event_data":["","ab"]})", nullptr, "2200 22026162"},
      {"SubscriberReq", "0a00", R"({"header":{}})", nullptr, "0a00"},
      {"SubscriberReq", "0a021001 0a021801", R"({"header":{"req_type":1,"timestamp":1}})", nullptr, "0a0410011801"},
  };
  protort::testing::CheckDecodings("go_protos", cases);
}

// Texts of the faults; a nested record's fault names the nested record.
TEST(BlockRecords, FaultTexts) {
  // The rows also pin the order of the checks. Tag 04 has field number 0 and wire type 4, and the
  // end-group fault wins over the illegal tag. Tag 0e is field 1 with wire type 6 and is blamed on
  // the known field Hash, while 76 is field 14, unknown here, so the fault is the general one for
  // an illegal wire type. A lone 22 for Erc20 reports the wrong wire type and not a short input,
  // so the type is checked before anything after the tag is read.
  const DecodeCase cases[] = {
      {"BlockHead", "00", nullptr, "proto: BlockHead: illegal tag 0 (wire type 0)", nullptr},
      {"BlockHead", "0c", nullptr, "proto: BlockHead: wiretype end group for non-group", nullptr},
      {"BlockHead", "0e", nullptr, "proto: wrong wireType = 6 for field Hash", nullptr},
      {"BlockHead", "76", nullptr, "proto: illegal wireType 6", nullptr},
      {"BlockHead", "77", nullptr, "proto: illegal wireType 7", nullptr},
      {"BlockHead", "5200", nullptr, "proto: wrong wireType = 2 for field Time", nullptr},
      {"BlockHead", "6800", nullptr, "proto: wrong wireType = 0 for field ExtSign", nullptr},
      {"BlockHead", "3a00", nullptr, "proto: wrong wireType = 2 for field NTx", nullptr},
      {"BlockHead", "10ffffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
      {"BlockHead", "0affffffffffffffffff01", nullptr, "proto: negative length found during unmarshaling", nullptr},
      {"BlockHead", "4a05abcd", nullptr, "unexpected EOF", nullptr},
      {"BlockHead", "73 0801", nullptr, "unexpected EOF", nullptr},
      {"RepeatedBlockHeadAndTxs", "08", nullptr, "proto: wrong wireType = 0 for field Bhat", nullptr},
      {"RepeatedBlockHeadAndTxs", "0a0100", nullptr, "proto: BlockHeadAndTxs: illegal tag 0 (wire type 0)", nullptr},
      {"RepeatedBlockHeadAndTxs", "0a03120100", nullptr, "proto: BlockHead: illegal tag 0 (wire type 0)", nullptr},
      {"BlockHeadAndTxs", "120110", nullptr, "unexpected EOF", nullptr},
      {"BlockHeadAndTxs", "120100", nullptr, "proto: BlockHead: illegal tag 0 (wire type 0)", nullptr},
      {"BlockHeadAndTxs", "12010c", nullptr, "proto: BlockHead: wiretype end group for non-group", nullptr},
      {"BlockHeadAndTxs", "1000", nullptr, "proto: wrong wireType = 0 for field Bh", nullptr},
      {"BlockHeadAndTxs", "1800", nullptr, "proto: wrong wireType = 0 for field TxBs", nullptr},
      {"BlockSign", "1800", nullptr, "proto: wrong wireType = 0 for field Puk", nullptr},
      {"BlockSign", "04", nullptr, "proto: BlockSign: wiretype end group for non-group", nullptr},
      {"BlockForWitness", "1000", nullptr, "proto: wrong wireType = 0 for field Addr", nullptr},
      {"GetBlockHeadVOMoreRequest", "0a00", nullptr, "proto: wrong wireType = 2 for field Height", nullptr},
      {"GetBlockHeadVOMoreRequest", "1200", nullptr, "proto: wrong wireType = 2 for field Length", nullptr},
      {"GetBlockHeadVOMoreRequest", "1800", nullptr, "proto: wrong wireType = 0 for field BHash", nullptr},
      {"ChainInfo", "1200", nullptr, "proto: wrong wireType = 2 for field HightBlock", nullptr},
      {"Erc20", "22", nullptr, "proto: wrong wireType = 2 for field Decimals", nullptr},
      {"Erc20", "2800", nullptr, "proto: wrong wireType = 0 for field TotalSupply", nullptr},
      {"Erc721", "1800", nullptr, "proto: wrong wireType = 0 for field Address", nullptr},
      {"Erc1155", "00", nullptr, "proto: Erc1155: illegal tag 0 (wire type 0)", nullptr},
      {"Erc721", "0c", nullptr, "proto: Erc721: wiretype end group for non-group", nullptr},
      {"Nameinfo", "3200", nullptr, "proto: wrong wireType = 2 for field NameOfValidity", nullptr},
      {"Nameinfo", "4a00", nullptr, "proto: wrong wireType = 2 for field IsMultName", nullptr},
      {"Nameinfo", "2000", nullptr, "proto: wrong wireType = 0 for field AddrCoins", nullptr},
      {"HistoryItem", "1200", nullptr, "proto: wrong wireType = 2 for field IsIn", nullptr},
      {"HistoryItem", "4800", nullptr, "proto: wrong wireType = 0 for field Payload", nullptr},
      {"RepeatedBytes", "0800", nullptr, "proto: wrong wireType = 0 for field Bss", nullptr},
      {"RepeatedBytes", "00", nullptr, "proto: RepeatedBytes: illegal tag 0 (wire type 0)", nullptr},
      {"StorePeer", "2200", nullptr, "proto: wrong wireType = 2 for field FlashTime", nullptr},
      {"StorePeer", "0800", nullptr, "proto: wrong wireType = 0 for field AddrNet", nullptr},
      {"WhileListInfo", "1200", nullptr, "proto: wrong wireType = 2 for field TCPPort", nullptr},
      {"WhileListInfo", "2000", nullptr, "proto: wrong wireType = 0 for field AddrNet", nullptr},
      {"WhileListInfo", "1800", nullptr, "proto: wrong wireType = 0 for field AddrCoin", nullptr},
      {"SubscriberReq", "0800", nullptr, "proto: wrong wireType = 0 for field Header", nullptr},
      {"SubscriberReq", "1000", nullptr, "proto: wrong wireType = 0 for field Payload", nullptr},
      {"SubscriberReq", "0a0100", nullptr, "proto: ReqHeader: illegal tag 0 (wire type 0)", nullptr},
      {"ReqHeader", "0800", nullptr, "proto: wrong wireType = 0 for field TxId", nullptr},
      {"ReqHeader", "1200", nullptr, "proto: wrong wireType = 2 for field ReqType", nullptr},
      {"ReqHeader", "1a00", nullptr, "proto: wrong wireType = 2 for field Timestamp", nullptr},
      {"ReqHeader", "2200", nullptr, "proto: wrong wireType = 2 for field ExpTime", nullptr},
      {"ReqHeader", "0c", nullptr, "proto: ReqHeader: wiretype end group for non-group", nullptr},
      {"SubscribeContractEventPayload", "1000", nullptr, "proto: wrong wireType = 0 for field ContractAddress", nullptr},
      {"SubscribeContractEventPayload", "1a00", nullptr, "proto: wrong wireType = 2 for field StartBlock", nullptr},
      {"SubscribeContractEventPayload", "2200", nullptr, "proto: wrong wireType = 2 for field EndBlock", nullptr},
      {"SubscriberResp", "0800", nullptr, "proto: wrong wireType = 0 for field Data", nullptr},
      {"ContractEvent", "2000", nullptr, "proto: wrong wireType = 0 for field EventData", nullptr},
      {"ContractEventInfo", "0a00", nullptr, "proto: wrong wireType = 2 for field BlockHeight", nullptr},
      {"ContractEventInfo", "1000", nullptr, "proto: wrong wireType = 0 for field ChainId", nullptr},
      {"ContractEventInfo", "1800", nullptr, "proto: wrong wireType = 0 for field BlockHash", nullptr},
      {"ContractEventInfo", "2800", nullptr, "proto: wrong wireType = 0 for field TxId", nullptr},
      {"ContractEventInfoList", "0800", nullptr, "proto: wrong wireType = 0 for field ContractEvents", nullptr},
      {"ContractEventInfoList", "0a020a00", nullptr, "proto: wrong wireType = 2 for field BlockHeight", nullptr},
  };
  protort::testing::CheckDecodings("go_protos", cases);
}

// A fault carries the error value of the file whose record met it.
TEST(BlockRecords, NestedFaultsCarryTheNestedFilesValues) {
  // The text "proto: integer overflow" names no record, so FaultTexts cannot tell whose fault it
  // was; these rows compare the error values themselves. In the first row 120c opens a nested head
  // of twelve bytes: tag 10 and a number whose first ten bytes all have the continuation bit, too
  // long for 64 bits. The head meets the fault, so its file's value must come out through the
  // outer record unchanged.
  struct Case {
    const char* type;
    // The lengths in front must cover the nested bytes exactly: 0e is 14, the two bytes 120c plus
    // the twelve they announce. A wrong length would give a fault of the outer record and test
    // something else.
    const char* in;
    const utils::Error* want;
    // A value of some other file that must compare unequal. Where the nested record lives in
    // another file this is mostly the outer or the inner neighbour's value; SubscriberReq and its
    // header share one file, so a value from the block head's file stands there.
    const utils::Error* not_want;
  } cases[] = {
      {"BlockHeadAndTxs", "120c 10ffffffffffffffffffff01", &ErrIntOverflowBlockhead, &ErrIntOverflowBlockheadandtxs},
      {"BlockHeadAndTxs", "120b 0affffffffffffffffff01", &ErrInvalidLengthBlockhead, &ErrInvalidLengthBlockheadandtxs},
      {"BlockHeadAndTxs", "20ffffffffffffffffffff01", &ErrIntOverflowBlockheadandtxs, &ErrIntOverflowBlockhead},
      {"RepeatedBlockHeadAndTxs", "0a0b 0affffffffffffffffff01", &ErrInvalidLengthBlockheadandtxs,
       &ErrInvalidLengthBlockheadandtxsRepeated},
      {"RepeatedBlockHeadAndTxs", "0a0e 120c 10ffffffffffffffffffff01", &ErrIntOverflowBlockhead,
       &ErrIntOverflowBlockheadandtxs},
      {"RepeatedBlockHeadAndTxs", "0affffffffffffffffff01", &ErrInvalidLengthBlockheadandtxsRepeated,
       &ErrInvalidLengthBlockheadandtxs},
      {"SubscriberReq", "0a0c 18ffffffffffffffffffff01", &ErrIntOverflowSubscribe, &ErrIntOverflowBlockhead},
      {"BlockHead", "10ffffffffffffffffffff01", &ErrIntOverflowBlockhead, &ErrIntOverflowTxbase},
      {"BlockHead", "0affffffffffffffffff01", &ErrInvalidLengthBlockhead, &ErrInvalidLengthTxbase},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source lines, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    // The registry is asked for the full name, such as "go_protos.BlockHead". A null result means
    // that no such record is registered, and the check after it stops the test before the pointer
    // is used.
    auto m = protort::GlobalRegistry().New("go_protos." + std::string(c.type));
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(Unhex(c.in));
    // The error is read just below, which makes sense only after a failed decoding; ASSERT ends
    // the test here if the input was accepted.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *c.want);
    EXPECT_NE(st.error(), *c.not_want);
  }
  // The skip routine meets an end-group tag first: the file's own value.
  const std::string end_group = Unhex("0c");
  // Skip is called directly because a record's own decoder reports 0c (field 1, wire type 4) with
  // another text, "wiretype end group for non-group", as FaultTexts shows. The error set passed as
  // the last argument decides which file's value comes back.
  auto skipped = protort::Skip(protort::Bytes(end_group), end_group.size(), kErrorsBlockhead);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), ErrUnexpectedEndOfGroupBlockhead);
  EXPECT_NE(skipped.error(), ErrUnexpectedEndOfGroupBlockheadandtxs);
  EXPECT_EQ(skipped.error().message(), "proto: unexpected end of group");
}

// What a failed decoding leaves: a nested head made for the failing field.
TEST(BlockRecords, FailedDecodingKeepsWhatItMade) {
  BlockHeadAndTxs b;
  // After StaretBlockHash comes a head of three bytes: 1005 sets Height to 5, then the tag 10
  // stands without its number and the decoding fails.
  ASSERT_FALSE(b.Unmarshal(Unhex("0a0101 1203 1005 10")));
  EXPECT_EQ(b.GetStaretBlockHash(), "\x01");
  // Presence is checked on the member itself, since a getter of an absent nested record gives zero
  // values and could not show the difference.
  ASSERT_TRUE(b.Bh.has_value());
  EXPECT_EQ(b.GetBh().GetHeight(), 5u);
  RepeatedBlockHeadAndTxs r;
  // The first element is empty and good, the second holds the single byte 00, an illegal tag. The
  // count of 2 below shows that an element joins the list before its bytes are decoded, so the
  // failed one stays in it.
  ASSERT_FALSE(r.Unmarshal(Unhex("0a00 0a01 00")));
  EXPECT_EQ(r.GetBhat().size(), 2u);
}

// Checks Size against the real length of the encoding, at lengths that can be worked out by hand
// and then for a larger nested block.
TEST(BlockRecords, SizedRecords) {
  BlockSign s;
  s.Sign = Pattern(64, 1);
  const std::string enc = s.Marshal();
  // 64 bytes of data plus the tag 0a and the length 40, which is 64 in hex; lengths up to 127 fit
  // in one byte.
  ASSERT_EQ(enc.size(), 66u);
  EXPECT_EQ(s.Size(), 66u);
  EXPECT_EQ(enc.substr(0, 2), Unhex("0a40"));
  EXPECT_EQ(enc.substr(2), *s.Sign);
  BlockSign back;
  ASSERT_TRUE(back.Unmarshal(enc));
  EXPECT_EQ(back, s);

  GetBlockHeadVOMoreRequest q;
  q.Height = 101;
  q.Length = 100;
  q.BHash = Pattern(32, 0xa0);
  const std::string req = q.Marshal();
  // 38 is 2 for Height (08 65), 2 for Length (10 64), 2 for the tag and length of BHash (1a 20)
  // and its 32 bytes. Both numbers are below 128, so each takes one byte.
  ASSERT_EQ(req.size(), 38u);
  EXPECT_EQ(q.Size(), 38u);
  EXPECT_EQ(req, Unhex("0865 1064 1a20") + *q.BHash);
  GetBlockHeadVOMoreRequest req_back;
  ASSERT_TRUE(req_back.Unmarshal(req));
  EXPECT_EQ(req_back, q);

  ChainInfo top;
  top.HightBlock = std::numeric_limits<uint64_t>::max();
  // One byte for the tag and ten for the number: 64 bits in groups of seven need ten groups.
  EXPECT_EQ(top.Marshal().size(), 11u);
  EXPECT_EQ(top.Size(), 11u);

  // A block as the chain core sends it: head with ids, the transactions.
  BlockHeadAndTxs block;
  block.StaretBlockHash = Pattern(32, 3);
  // Emplace makes the head present and gives a reference into block, so the lines below fill block
  // itself. They have to run before block is copied into the run.
  auto& head = block.Bh.Emplace();
  head.Hash = Pattern(32, 4);
  head.Height = 8123456;
  head.Time = 1700000000;
  // The ids have 40 bytes each, the transactions 0, 100 and 200. That covers an empty element,
  // which must survive, and a length above 127, which needs two bytes. The head also grows past
  // 127 bytes, so the two-byte case occurs for a nested record as well.
  for (int i = 0; i < 3; ++i) {
    head.Tx.push_back(Pattern(40, i));
    block.TxBs.push_back(Pattern(static_cast<size_t>(100 * i), i));
  }
  RepeatedBlockHeadAndTxs run;
  // The empty block in the middle is encoded as 0a00. If it were dropped, the third element would
  // move to index 1 and the comparisons below would fail.
  run.Bhat = {block, BlockHeadAndTxs(), block};
  const std::string bytes = run.Marshal();
  // Size has to count the nested lengths the same way as Marshal writes them; an error in one
  // level would show here as a differing total.
  EXPECT_EQ(bytes.size(), run.Size());
  RepeatedBlockHeadAndTxs run_back;
  ASSERT_TRUE(run_back.Unmarshal(bytes));
  EXPECT_EQ(run_back, run);
  // The chain core's reading: each element encoded again reads as one block.
  BlockHeadAndTxs one;
  ASSERT_TRUE(one.Unmarshal(run_back.GetBhat()[2].Marshal()));
  EXPECT_EQ(one, block);
}

// Covers the two ways of decoding into a record already in use: the member Unmarshal adds to what
// is there, the runtime's function starts from an empty record.
TEST(BlockRecords, MergesAndResets) {
  Nameinfo n;
  ASSERT_TRUE(n.Unmarshal(Unhex("4801")));
  EXPECT_TRUE(n.GetIsMultName());
  // A zero that is present on the wire overwrites the earlier true. It is not the same as a
  // missing field, which would leave the old value alone.
  ASSERT_TRUE(n.Unmarshal(Unhex("4800")));
  EXPECT_FALSE(n.GetIsMultName());

  // The same list decoded twice into one record holds it twice; so do the
  // unknown bytes, while numbers stay as after the first time.
  const std::string list = Unhex("0a05 0801 220174 0a02 0802");
  ContractEventInfoList events;
  ASSERT_TRUE(events.Unmarshal(list));
  ASSERT_TRUE(events.Unmarshal(list));
  ASSERT_EQ(events.GetContractEvents().size(), 4u);
  // Index 2 is the first event of the second pass, so its height is 1 again: new elements go
  // behind the old ones and are not merged into them.
  EXPECT_EQ(events.GetContractEvents()[2].GetBlockHeight(), 1);
  const std::string head = Unhex("1005 4a01ab a00105");
  BlockHead h;
  ASSERT_TRUE(h.Unmarshal(head));
  ASSERT_TRUE(h.Unmarshal(head));
  EXPECT_EQ(h.GetHeight(), 5u);
  EXPECT_EQ(h.GetTx().size(), 2u);
  // Height appears once because the second 5 replaced the first, Tx appears twice, and both copies
  // of the unknown field a00105 stand at the end.
  EXPECT_EQ(utils::HexEncode(h.Marshal()), "10054a01ab4a01aba00105a00105");
  // The runtime's decode entry resets first: nothing of before is left.
  ASSERT_TRUE(protort::Unmarshal(Unhex("1807"), h));
  EXPECT_EQ(utils::HexEncode(h.Marshal()), "1807");
  EXPECT_FALSE(h.XXX_unrecognized.has_value());
  ASSERT_TRUE(protort::Unmarshal(list, events));
  EXPECT_EQ(events.GetContractEvents().size(), 2u);
  // Reset has to clear the unknown bytes too; otherwise they would still be written and the
  // encoding would not be empty.
  h.Reset();
  EXPECT_EQ(h.Marshal(), "");
  EXPECT_FALSE(h.XXX_unrecognized.has_value());
}

TEST(BlockRecords, RequestType) {
  EXPECT_EQ(String(ReqType::SUBSCRIBE_CONTRACT_EVENT_INFO), "SUBSCRIBE_CONTRACT_EVENT_INFO");
  // Numbers without a name are legal values here and print as decimal text, negative ones
  // included. They can arrive from the wire, as the req_type rows with -1 show.
  EXPECT_EQ(String(static_cast<ReqType>(7)), "7");
  EXPECT_EQ(String(static_cast<ReqType>(-1)), "-1");
  EXPECT_EQ(ReqType_name, (std::map<int32_t, std::string>{{0, "SUBSCRIBE_CONTRACT_EVENT_INFO"}}));
  EXPECT_EQ(ReqType_value, (std::map<std::string, int32_t>{{"SUBSCRIBE_CONTRACT_EVENT_INFO", 0}}));
  // The pair is the descriptor data of the file that declares the enumeration and the index path
  // inside it; {0} stands for the first enumeration at the top level.
  auto [gz, path] = EnumDescriptor(ReqType::SUBSCRIBE_CONTRACT_EVENT_INFO);
  EXPECT_EQ(gz, FileDescriptorSubscribe());
  EXPECT_EQ(path, std::vector<int>{0});
  // Getters of an absent header give the zero values.
  const SubscriberReq req;
  EXPECT_EQ(req.GetHeader().GetReqType(), ReqType::SUBSCRIBE_CONTRACT_EVENT_INFO);
  EXPECT_EQ(req.GetHeader().GetTxId(), "");
  EXPECT_EQ(req.GetPayload(), "");
  ReqHeader h;
  h.ReqType = static_cast<ReqType>(7);
  h.TxId = "id";
  // The text form lists fields in number order under their proto names, each followed by a space,
  // also the last one. Fields at zero are left out, so req_type disappears below once it is set
  // back to 0, while the timestamp of -1 is printed.
  EXPECT_EQ(h.String(), "tx_id:\"id\" req_type:7 ");
  h.ReqType = ReqType::SUBSCRIBE_CONTRACT_EVENT_INFO;
  h.Timestamp = -1;
  EXPECT_EQ(h.String(), "tx_id:\"id\" timestamp:-1 ");
}

// Records encoded by python3-protobuf: the JSON form encodes to its bytes,
// its bytes decode to the same record.
TEST(BlockRecords, IndependentVectors) {
  const AllFieldsCase cases[] = {
#include "block_records.inc"
  };
  // 88 rows are expected. A block_records.inc with more or fewer rows stops the test here, so rows
  // lost from it do not pass unnoticed; change the product together with the included rows.
  ASSERT_EQ(std::size(cases), 22u * 4u);
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
  // Texts holding bytes that are no UTF-8 decode and encode unchanged.
  const vector_rows::RawRow raw[] = {
#define CHAIN_RAW_ROWS
#include "block_records.inc"
#undef CHAIN_RAW_ROWS
  };
  vector_rows::CheckRawRows(raw);
}

}  // namespace block_records
}  // namespace
}  // namespace go_protos
