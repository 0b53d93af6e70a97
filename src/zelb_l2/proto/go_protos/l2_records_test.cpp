// The L2 records: worked encodings and decodings, each file's failures with
// its own error values, merges and kept unknown fields, the transaction
// reader by class, random records encoded by python3-protobuf
// (l2_records.inc, l2_vectors.py), and the registration of the package with
// its descriptors.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "protort/testing/record_tables.h"
#include "protort/wire.h"
#include "utils/hex.h"
#include "zelb_chain/protos/go_protos/testing/vector_rows.h"
#include "zelb_l2/proto/go_protos/tx_read.h"
#include "zelb_l2/proto/go_protos/L2blockforwitness.pb.h"
#include "zelb_l2/proto/go_protos/L2blockhead.pb.h"
#include "zelb_l2/proto/go_protos/L2blockheadandtxs.pb.h"
#include "zelb_l2/proto/go_protos/L2blockheadandtxs_repeated.pb.h"
#include "zelb_l2/proto/go_protos/L2blocksign.pb.h"
#include "zelb_l2/proto/go_protos/L2chaininfo.pb.h"
#include "zelb_l2/proto/go_protos/L2erc20.pb.h"
#include "zelb_l2/proto/go_protos/L2getblockheadvomorerequest.pb.h"
#include "zelb_l2/proto/go_protos/L2history_item.pb.h"
#include "zelb_l2/proto/go_protos/L2nameinfo.pb.h"
#include "zelb_l2/proto/go_protos/L2payload.pb.h"
#include "zelb_l2/proto/go_protos/L2repeated_bytes.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_account.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_balancehistory.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshotchain.pb.h"
#include "zelb_l2/proto/go_protos/L2state_object.pb.h"
#include "zelb_l2/proto/go_protos/L2storepeer.pb.h"
#include "zelb_l2/proto/go_protos/L2subscribe.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_depos.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_name.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft_destroy.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft_exchange.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_reward.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_token_pay.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_token_publish.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_vote.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_vote_reward.pb.h"
#include "zelb_l2/proto/go_protos/L2txbase.pb.h"
#include "zelb_l2/proto/go_protos/L2while_list_info.pb.h"

namespace go_protos {
namespace {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

// The hex literals in the tables are grouped with spaces for reading, so they pass through Hex
// before HexDecode. The result is unwrapped at once: a mistyped literal is a broken test, not a
// case to be reported as a decoding failure.
std::string Unhex(std::string_view h) { return utils::HexDecode(protort::testing::Hex(h)).value(); }

// The tables name records without their package, and the registry knows them only by full name, so
// the prefix is added here: "TxPayL2" is looked up as "go_protos.TxPayL2". The caller owns the new
// record. Since the lookup goes by name, a record that is linked but not registered cannot be made
// this way.
std::unique_ptr<protort::Message> New(std::string_view record) {
  return protort::GlobalRegistry().New("go_protos." + std::string(record));
}

// The JSON form encodes to the bytes (Size agreeing), the bytes decode back.
TEST(L2Records, WorkedEncodings) {
  // Each row is a record, its JSON form and its bytes. Take 08ac02: key 08 is field 1 as a varint,
  // and ac 02 is 0x2c + (2 << 7) = 300. A negative number takes ten bytes, being sign-extended to
  // 64 bits. A present but empty nested record is written as a key with length 0 ("1200"), while
  // an absent one writes nothing, and empty elements of a list are kept so that its length
  // survives. JSON keys use the schema's spelling, such as Token_Vin_total.
  const AllFieldsCase cases[] = {
      {"BlockForWitnessL2", R"({"GroupHeight":300,"Addr":"AQI="})", "08ac02 12020102"},
      {"BlockForWitnessL2", "{}", ""},
      {"BlockHeadL2", R"({"Time":-1})", "50ffffffffffffffffff01"},
      {"BlockHeadL2", R"({"Tx":["","qw=="]})", "4a00 4a01ab"},
      {"BlockHeadAndTxsL2", R"({"Bh":{}})", "1200"},
      {"BlockHeadAndTxsL2", "{}", ""},
      {"RepeatedBlockHeadAndTxsL2", R"({"bhat":[{},{"Bh":{}}]})", "0a00 0a021200"},
      {"ChainInfoL2", R"({"StartBlockHash":"qrs=","HightBlock":1})", "0a02aabb 1001"},
      {"GetBlockHeadVOMoreRequestL2", R"({"Height":1,"Length":128})", "0801 108001"},
      {"RepeatedBytesL2", R"({"bss":["","qw=="]})", "0a00 0a01ab"},
      {"StorePeerL2", R"({"FlashTime":-2})", "20feffffffffffffffff01"},
      {"Erc20L2", R"({"Decimals":18})", "2012"},
      {"HistoryItemL2", R"({"IsIn":true})", "1001"},
      {"HistoryItemL2", R"({"InAddr":["","Cg=="]})", "2200 22010a"},
      {"TxContractL2", R"({"ContractClass":300})", "20ac02"},
      {"TxContractL2", R"({"TxBase":{}})", "0a00"},
      {"TxNFTL2", R"({"ID":"AQI="})", "12020102"},
      {"SubscriberReqL2", R"({"header":{}})", "0a00"},
      {"ReqHeaderL2", R"({"req_type":-1})", "10ffffffffffffffffff01"},
      {"ContractEventInfoL2", R"({"block_height":-1})", "08ffffffffffffffffff01"},
      {"ContractEventL2", R"({"event_data":["","ab"]})", "2200 22026162"},
      {"ContractEventInfoListL2", R"({"contract_events":[{},{}]})", "0a00 0a00"},
      {"TxDepositOutL2", R"({"TxBase":{}})", "0a00"},
      {"TxDepositInL2", R"({"Rate":1})", "1801"},
      {"TxDepositInL2", R"({"Rate":300})", "18ac02"},
      {"TxNameInL2", R"({"NetIds":["","YWI="]})", "1a00 1a026162"},
      {"TxBaseL2", R"({"Type":4})", "1004"},
      {"TxPayL2", R"({"TxBase":{"Type":4}})", "0a021004"},
      {"TxPayL2", R"({"TxBase":{"Type":1}})", "0a021001"},
      {"TxBaseL2", R"({"Vin":[{}]})", "2200"},
      {"VinL2", R"({"Nonce":"AQA="})", "1a020100"},
      {"VoutL2", R"({"Value":1000,"Address":"AQIDBAU="})", "08e807 12050102030405"},
      {"WhileListInfoL2", R"({"TCPPort":8080})", "10903f"},
      {"TxNFTDestroyL2", R"({"TxBase":{},"ID":"AQI="})", "0a00 12020102"},
      {"TxTokenPublishL2", R"({"Token_name":"ab","Token_supply":1000})", "12026162 20e807"},
      {"TxTokenPublishL2", R"({"Token_supply":18446744073709551615})", "20ffffffffffffffffff01"},
      {"TxTokenPayL2", R"({"Token_Vout":[{},{}]})", "3200 3200"},
      {"TxTokenPayL2", R"({"Token_Vin_total":5,"Token_Vin":[{}]})", "1805 2200"},
      {"TxVoteInL2", R"({"VoteType":3,"Rate":100})", "1803 2864"},
      {"TxVoteRewardL2", R"({"StartHeight":1,"EndHeight":300})", "1001 18ac02"},
  };
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
}

// Decoding accepts more byte forms than encoding produces, so these rows pair an input with the
// JSON form it must give and with the bytes it is written back as, which often differ. Rows that
// fail give the fault text instead, and nullptr stands where a row states nothing for that column.
TEST(L2Records, WorkedDecodings) {
  // In 208580808010 the key 20 is field 4, and the varint is 5 + (0x10 << 28) = 2^32 + 5, of which
  // a 32-bit member keeps 5. In the ten-byte rows the last byte supplies only bit 63, so 7f there
  // counts as 01. Keys are cut the same way: 908080808001 is 2^35 + 16, field number 2^32 + 2,
  // hence field 2. A scalar sent with its zero value, like 1a00, vanishes on writing, and a bool
  // sent as 2 is written as 1.
  const DecodeCase cases[] = {
      // Ten bytes whose excess bits are dropped; 32-bit members keep the low 32 bits.
      {"BlockForWitnessL2", "08ffffffffffffffffff7f", R"({"GroupHeight":18446744073709551615})", nullptr,
       "08ffffffffffffffffff01"},
      {"TxBaseL2", "10ffffffffffffffffff7f", R"({"Type":18446744073709551615})", nullptr, nullptr},
      {"Erc20L2", "208580808010", R"({"Decimals":5})", nullptr, "2005"},
      {"Erc20L2", "20ffffffff1f", R"({"Decimals":4294967295})", nullptr, "20ffffffff0f"},
      {"WhileListInfoL2", "108580808010", R"({"TCPPort":5})", nullptr, "1005"},
      {"WhileListInfoL2", "08ffffffff0f", R"({"TCPHost":4294967295})", nullptr, "08ffffffff0f"},
      {"WhileListInfoL2", "1a00", "{}", nullptr, ""},
      {"TxDepositInL2", "188580808010", R"({"Rate":5})", nullptr, "1805"},
      {"TxVoteInL2", "18ffffffff7f", R"({"VoteType":4294967295})", nullptr, "18ffffffff0f"},
      {"ReqHeaderL2", "108580808010", R"({"req_type":5})", nullptr, "1005"},
      {"ReqHeaderL2", "10ffffffffffffffffff01", R"({"req_type":-1})", nullptr, "10ffffffffffffffffff01"},
      {"HistoryItemL2", "1002", R"({"IsIn":true})", nullptr, "1001"},
      // Field numbers 2^32 + 2 and 2^32 + 1 are fields 2 and 1; 2^29 + 1 is unknown.
      {"TxBaseL2", "908080808001 04", R"({"Type":4})", nullptr, "1004"},
      {"BlockForWitnessL2", "888080808001 05", R"({"GroupHeight":5})", nullptr, "0805"},
      {"BlockForWitnessL2", "8880808010 05", "{}", nullptr, "888080801005"},
      // Merges: nested records merge, lists grow, last scalar wins.
      {"BlockHeadAndTxsL2", "12021005 12021807", R"({"Bh":{"Height":5,"GroupHeight":7}})", nullptr, "12041005 1807"},
      {"TxPayL2", "0a021004 0a023805", R"({"TxBase":{"Type":4,"Gas":5}})", nullptr, "0a0410043805"},
      {"TxNFTDestroyL2", "1201aa 1201bb", R"({"ID":"uw=="})", nullptr, "1201bb"},
      {"TxBaseL2", "1001 1004", R"({"Type":4})", nullptr, "1004"},
      {"TxBaseL2", "2203 0a0101 2200", R"({"Vin":[{"Puk":"AQ=="},{}]})", nullptr, "22030a0101 2200"},
      {"TxNFTL2", "1200", "{}", nullptr, ""},
      // Unknown fields and whole groups go after the known ones.
      {"BlockSignL2", "78 05 0a0101", R"({"Sign":"AQ=="})", nullptr, "0a0101 7805"},
      {"BlockSignL2", "a301 0801 a401 1a0102", R"({"Puk":"Ag=="})", nullptr, "1a0102 a3010801a401"},
      {"TxBaseL2", "6203616263 1001", R"({"Type":1})", nullptr, "1001 6203616263"},
      {"TxBaseL2", "7b 0801 7c", "{}", nullptr, "7b08017c"},
      {"StorePeerL2", "2805 0a0101", R"({"AddrNet":"AQ=="})", nullptr, "0a0101 2805"},
      {"NameinfoL2", "4801", "{}", nullptr, "4801"},
      {"TxDepositInL2", "4805", "{}", nullptr, "4805"},
      {"SubscriberRespL2", "1007", "{}", nullptr, "1007"},
      {"TxVoteOutL2", "2864 1803", R"({"VoteType":3})", nullptr, "1803 2864"},
      {"TxNFTExchangeL2", "3a0101 1201aa", R"({"NFT_ID_Sponsor":"qg=="})", nullptr, "1201aa 3a0101"},
      {"TxTokenPublishL2", "3801 2001", R"({"Token_supply":1})", nullptr, "2001 3801"},
      // Tokens read each other where the kinds agree.
      {"Erc1155L2", "0a0141 1a0142 220131", R"({"From":"A","Address":"B","TotalSupply":"1"})", nullptr,
       "0a0141 1a0142 220131"},
      {"Erc721L2", "2012", nullptr, "proto: wrong wireType = 0 for field TotalSupply", nullptr},
      // Texts are not checked: FF FE round-trips.
      {"TxTokenPublishL2", "1202fffe", nullptr, nullptr, "1202fffe"},
      {"ContractEventL2", "0a01ff", nullptr, nullptr, "0a01ff"},
  };
  protort::testing::CheckDecodings("go_protos", cases);
  // A vote in, read as a vote out, keeps its rate as unknown bytes.
  TxVoteInL2 in;
  in.Rate = 100;
  in.VoteType = 3;
  TxVoteOutL2 out;
  ASSERT_TRUE(out.Unmarshal(in.Marshal()));
  // Key 28 is field 5 as a varint and 64 is 100, the rate. TxVoteOutL2 has no field 5, so the pair
  // lands in the unknown bytes exactly as it was read.
  EXPECT_EQ(utils::HexEncode(*out.XXX_unrecognized), "2864");
  // The two encodings agree only because the unknown field has a higher number than the known one:
  // known fields are written first and unknown bytes after them, giving 1803 2864 in both cases.
  EXPECT_EQ(out.Marshal(), in.Marshal());
}

// The texts are part of what callers can see, so they are compared whole. Names in them follow the
// accessors and not the schema: bhat is reported as Bhat, Token_supply as TokenSupply and
// Token_Vin_total as Token_VinTotal. A fault in a nested record names the nested record, as with
// TxPayL2 reporting TxBaseL2.
TEST(L2Records, FaultTexts) {
  // The order of the checks shows in the rows. Key 0b is field 1 with wire type 3: the field is
  // known, so its wrong wire type is reported, while 7e is the unknown field 15 and reports wire
  // type 6 as illegal. The wire type is checked before any length is read, so 1a01 on a varint
  // field is not an early end of input. Ten bytes with the continuation bit set overflow, and a
  // length of 2^63 is negative as a signed 64-bit number.
  const DecodeCase cases[] = {
      {"BlockSignL2", "02", nullptr, "proto: BlockSignL2: illegal tag 0 (wire type 2)", nullptr},
      {"BlockSignL2", "0c", nullptr, "proto: BlockSignL2: wiretype end group for non-group", nullptr},
      {"BlockSignL2", "0b", nullptr, "proto: wrong wireType = 3 for field Sign", nullptr},
      {"BlockSignL2", "7e", nullptr, "proto: illegal wireType 6", nullptr},
      {"BlockSignL2", "0affffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
      {"BlockSignL2", "0a80808080808080808001", nullptr, "proto: negative length found during unmarshaling", nullptr},
      {"BlockSignL2", "0a0501", nullptr, "unexpected EOF", nullptr},
      {"BlockSignL2", "0a", nullptr, "unexpected EOF", nullptr},
      {"BlockSignL2", "0a80", nullptr, "unexpected EOF", nullptr},
      {"BlockSignL2", "7b0801", nullptr, "unexpected EOF", nullptr},
      {"BlockHeadL2", "5200", nullptr, "proto: wrong wireType = 2 for field Time", nullptr},
      {"BlockHeadL2", "6800", nullptr, "proto: wrong wireType = 0 for field ExtSign", nullptr},
      {"BlockHeadAndTxsL2", "0800", nullptr, "proto: wrong wireType = 0 for field StaretBlockHash", nullptr},
      {"BlockHeadAndTxsL2", "120100", nullptr, "proto: BlockHeadL2: illegal tag 0 (wire type 0)", nullptr},
      {"RepeatedBlockHeadAndTxsL2", "08", nullptr, "proto: wrong wireType = 0 for field Bhat", nullptr},
      {"ChainInfoL2", "1200", nullptr, "proto: wrong wireType = 2 for field HightBlock", nullptr},
      {"StorePeerL2", "21", nullptr, "proto: wrong wireType = 1 for field FlashTime", nullptr},
      {"RepeatedBytesL2", "08", nullptr, "proto: wrong wireType = 0 for field Bss", nullptr},
      {"Erc20L2", "2200", nullptr, "proto: wrong wireType = 2 for field Decimals", nullptr},
      {"HistoryItemL2", "2000", nullptr, "proto: wrong wireType = 0 for field InAddr", nullptr},
      {"NameinfoL2", "3200", nullptr, "proto: wrong wireType = 2 for field NameOfValidity", nullptr},
      {"CommunitySignL2", "0a00", nullptr, "proto: wrong wireType = 2 for field Type", nullptr},
      {"TxContractL2", "22ac02", nullptr, "proto: wrong wireType = 2 for field ContractClass", nullptr},
      {"TxContractL2", "2a00", nullptr, "proto: wrong wireType = 2 for field GasPrice", nullptr},
      {"TxNFTL2", "3000", nullptr, "proto: wrong wireType = 0 for field Resources", nullptr},
      {"ReqHeaderL2", "1200", nullptr, "proto: wrong wireType = 2 for field ReqType", nullptr},
      {"ContractEventInfoListL2", "0c", nullptr, "proto: ContractEventInfoListL2: wiretype end group for non-group", nullptr},
      {"ContractEventInfoListL2", "0b", nullptr, "proto: wrong wireType = 3 for field ContractEvents", nullptr},
      {"TxNameOutL2", "1001", nullptr, "proto: wrong wireType = 0 for field Account", nullptr},
      {"TxDepositInL2", "0c", nullptr, "proto: TxDepositInL2: wiretype end group for non-group", nullptr},
      {"TxNameInL2", "0200", nullptr, "proto: TxNameInL2: illegal tag 0 (wire type 2)", nullptr},
      {"TxBaseL2", "0c", nullptr, "proto: TxBaseL2: wiretype end group for non-group", nullptr},
      {"TxBaseL2", "0200", nullptr, "proto: TxBaseL2: illegal tag 0 (wire type 2)", nullptr},
      {"TxBaseL2", "1200", nullptr, "proto: wrong wireType = 2 for field Type", nullptr},
      {"TxBaseL2", "1a01", nullptr, "proto: wrong wireType = 2 for field VinTotal", nullptr},
      {"TxBaseL2", "66", nullptr, "proto: illegal wireType 6", nullptr},
      {"TxBaseL2", "10 80808080808080808080 01", nullptr, "proto: integer overflow", nullptr},
      {"TxBaseL2", "4a 80808080808080808001", nullptr, "proto: negative length found during unmarshaling", nullptr},
      {"TxBaseL2", "22050a01", nullptr, "unexpected EOF", nullptr},
      {"TxPayL2", "0a0100", nullptr, "proto: TxBaseL2: illegal tag 0 (wire type 0)", nullptr},
      {"TxPayL2", "0a0322010c", nullptr, "proto: VinL2: wiretype end group for non-group", nullptr},
      {"TxPayL2", "0a0432020a00", nullptr, "proto: wrong wireType = 2 for field Value", nullptr},
      {"WhileListInfoL2", "0a00", nullptr, "proto: wrong wireType = 2 for field TCPHost", nullptr},
      {"TxNFTDestroyL2", "1001", nullptr, "proto: wrong wireType = 0 for field ID", nullptr},
      {"TxNFTDestroyL2", "120501", nullptr, "unexpected EOF", nullptr},
      {"TxNFTExchangeL2", "2000", nullptr, "proto: wrong wireType = 0 for field NFT_RecipientAddr", nullptr},
      {"TxTokenPublishL2", "220105", nullptr, "proto: wrong wireType = 2 for field TokenSupply", nullptr},
      {"TxTokenPayL2", "1a00", nullptr, "proto: wrong wireType = 2 for field Token_VinTotal", nullptr},
      {"TxVoteRewardL2", "120100", nullptr, "proto: wrong wireType = 2 for field StartHeight", nullptr},
      {"TxVoteInL2", "2001", nullptr, "proto: wrong wireType = 0 for field VoteAddr", nullptr},
  };
  protort::testing::CheckDecodings("go_protos", cases);
}

// One record of every file, its first field, and the file's values.
struct FileCase {
  // Name without the package. It also appears in the expected texts for illegal tags and stray end
  // groups, so it must match the record's own spelling.
  const char* record;
  // Name of field number 1 as the fault texts spell it, which is not always the schema's spelling:
  // Bhat here, bhat in the JSON form.
  const char* field1;
  // Wire type of field 1, either 0 for a varint or 2 for length-delimited. It decides which wrong
  // wire type is sent and whether the length faults apply to the field.
  int field1_wire;
  // Compared by address: records of one schema file point to the same object, and that is how the
  // test tells the file's own values from those of another file.
  const protort::FileErrors* errors;
};

// Files with several records have a row for each, since every record has its own decoder and each
// of them must return the values of its file. Every record listed must have a field 1 and must not
// know field 30, because the test below uses field 30 as its unknown field.
const FileCase kFileCases[] = {
    {"BlockForWitnessL2", "GroupHeight", 0, &kErrorsL2Blockforwitness},
    {"BlockHeadL2", "Hash", 2, &kErrorsL2Blockhead},
    {"BlockHeadAndTxsL2", "StaretBlockHash", 2, &kErrorsL2Blockheadandtxs},
    {"RepeatedBlockHeadAndTxsL2", "Bhat", 2, &kErrorsL2BlockheadandtxsRepeated},
    {"BlockSignL2", "Sign", 2, &kErrorsL2Blocksign},
    {"ChainInfoL2", "StartBlockHash", 2, &kErrorsL2Chaininfo},
    {"Erc20L2", "From", 2, &kErrorsL2Erc20},
    {"Erc721L2", "From", 2, &kErrorsL2Erc20},
    {"Erc1155L2", "From", 2, &kErrorsL2Erc20},
    {"GetBlockHeadVOMoreRequestL2", "Height", 0, &kErrorsL2Getblockheadvomorerequest},
    {"HistoryItemL2", "GenerateId", 2, &kErrorsL2HistoryItem},
    {"NameinfoL2", "Name", 2, &kErrorsL2Nameinfo},
    {"CommunitySignL2", "Type", 0, &kErrorsL2Payload},
    {"RepeatedBytesL2", "Bss", 2, &kErrorsL2RepeatedBytes},
    {"AccountSnapshotL2", "Balance", 2, &kErrorsL2SnapshotAccount},
    {"SnapshotBalanceHistoryL2", "GenerateMaxId", 2, &kErrorsL2SnapshotBalancehistory},
    {"ContractSnapshotL2", "Origin", 2, &kErrorsL2SnapshotContract},
    {"ContractSnapshotInfoL2", "BlockHeight", 0, &kErrorsL2SnapshotContract},
    {"SnapshotChainL2", "No", 0, &kErrorsL2Snapshotchain},
    {"SnapshotWitnessBackupL2", "Witnesses", 2, &kErrorsL2Snapshotchain},
    {"BackupWitnessL2", "Addr", 2, &kErrorsL2Snapshotchain},
    {"VoteScoreArrL2", "VoteScoreArr", 2, &kErrorsL2Snapshotchain},
    {"VoteScoreL2", "Witness", 2, &kErrorsL2Snapshotchain},
    {"SnapshotBalanceManagerL2", "CountTotal", 0, &kErrorsL2Snapshotchain},
    {"AddressesL2", "Addresses", 2, &kErrorsL2Snapshotchain},
    // TxAveGasL2 reads its field 1 in both wire types: its own rows.
    {"TxItemL2", "Addr", 2, &kErrorsL2Snapshotchain},
    {"DepositInfoL2", "WitnessAddr", 2, &kErrorsL2Snapshotchain},
    {"SnapshotWitnessChainL2", "WitnessNotGroup", 2, &kErrorsL2Snapshotchain},
    {"SnapshotWitnessBigGroupL2", "Witnesses", 2, &kErrorsL2Snapshotchain},
    {"SnapshotWitnessSmallGroupL2", "Task", 0, &kErrorsL2Snapshotchain},
    {"SnapshotGroupL2", "Height", 0, &kErrorsL2Snapshotchain},
    {"SnapshotWitnessL2", "Addr", 2, &kErrorsL2Snapshotchain},
    {"SnapshotBlockL2", "Id", 2, &kErrorsL2Snapshotchain},
    {"StateObjectL2", "Address", 2, &kErrorsL2StateObject},
    {"StorePeerL2", "AddrNet", 2, &kErrorsL2Storepeer},
    {"SubscriberReqL2", "Header", 2, &kErrorsL2Subscribe},
    {"ReqHeaderL2", "TxId", 2, &kErrorsL2Subscribe},
    {"SubscribeContractEventPayloadL2", "Topic", 2, &kErrorsL2Subscribe},
    {"SubscriberRespL2", "Data", 2, &kErrorsL2Subscribe},
    {"ContractEventL2", "Topic", 2, &kErrorsL2Subscribe},
    {"ContractEventInfoL2", "BlockHeight", 0, &kErrorsL2Subscribe},
    {"ContractEventInfoListL2", "ContractEvents", 2, &kErrorsL2Subscribe},
    {"TxContractL2", "TxBase", 2, &kErrorsL2TxContract},
    {"TxDepositInL2", "TxBase", 2, &kErrorsL2TxDepos},
    {"TxDepositOutL2", "TxBase", 2, &kErrorsL2TxDepos},
    {"TxNameInL2", "TxBase", 2, &kErrorsL2TxName},
    {"TxNameOutL2", "TxBase", 2, &kErrorsL2TxName},
    {"TxNFTL2", "TxBase", 2, &kErrorsL2TxNft},
    {"TxNFTDestroyL2", "TxBase", 2, &kErrorsL2TxNftDestroy},
    {"TxNFTExchangeL2", "TxBase", 2, &kErrorsL2TxNftExchange},
    {"TxPayL2", "TxBase", 2, &kErrorsL2TxPay},
    {"TxRewardL2", "TxBase", 2, &kErrorsL2TxReward},
    {"TxTokenPayL2", "TxBase", 2, &kErrorsL2TxTokenPay},
    {"TxTokenPublishL2", "TxBase", 2, &kErrorsL2TxTokenPublish},
    {"TxVoteInL2", "TxBase", 2, &kErrorsL2TxVote},
    {"TxVoteOutL2", "TxBase", 2, &kErrorsL2TxVote},
    {"TxVoteRewardL2", "TxBase", 2, &kErrorsL2TxVoteReward},
    {"TxBaseL2", "Hash", 2, &kErrorsL2Txbase},
    {"VinL2", "Puk", 2, &kErrorsL2Txbase},
    {"VoutL2", "Value", 0, &kErrorsL2Txbase},
    {"WhileListInfoL2", "TCPHost", 0, &kErrorsL2WhileListInfo},
};

// Sends the same set of malformed inputs to each record, so that a decoder wired to another file's
// error values, or checking in another order, shows up by name in the trace.
TEST(L2Records, ErrorsPerFile) {
  // Twenty hex digits, that is ten bytes of ff. Each has its continuation bit set, so a varint
  // that starts with them has not ended within the ten bytes allowed, and the 01 appended later
  // comes too late.
  const std::string ten_ff(20, 'f');
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.record);
    const std::string r = c.record;
    auto fails = [&](std::string_view hex) {
      auto m = New(r);
      auto st = m->Unmarshal(Unhex(hex));
      EXPECT_FALSE(st) << hex;
      return st ? utils::Error("no failure") : st.error();
    };
    // The number of the field is checked before the wire type matters, so keys 00 and 02 both
    // report tag 0 and differ only in the wire type they quote.
    EXPECT_EQ(fails("00").message(), "proto: " + r + ": illegal tag 0 (wire type 0)");
    EXPECT_EQ(fails("02").message(), "proto: " + r + ": illegal tag 0 (wire type 2)");
    // Key 2^35 + 2: field number 2^32 is 0 as 32 bits; the wire type alone follows.
    EXPECT_EQ(fails("828080808001").message(), "proto: " + r + ": illegal tag 0 (wire type 2)");
    // Key 2^34 + 1: field number 2^31 is negative as 32 bits.
    EXPECT_EQ(fails("8180808040").message(), "proto: " + r + ": illegal tag -2147483648 (wire type 1)");
    // Key 0c is field 1 with wire type 4. Although field 1 is known, the end of a group is
    // reported first, and not as a wrong wire type for that field.
    EXPECT_EQ(fails("0c").message(), "proto: " + r + ": wiretype end group for non-group");
    // f6 01 is 0x76 + 128 = 246 = 30 * 8 + 6, so field 30 with wire type 6, and f7 01 is the same
    // field with wire type 7. The field must be unknown to reach the skipping code, where these
    // wire types are refused.
    EXPECT_EQ(fails("f601").message(), "proto: illegal wireType 6");
    EXPECT_EQ(fails("f701").message(), "proto: illegal wireType 7");
    // 0e carries wire type 6 as well, but on field 1. A known field compares the wire type with
    // its own before anything is skipped, so the text names the field.
    EXPECT_EQ(fails("0e").message(), "proto: wrong wireType = 6 for field " + std::string(c.field1));
    // Picks the wire type that field 1 does not use. A varint field gets 0a00, a length-delimited
    // one gets 0800. Both are well formed apart from the type, so no other fault can be reported
    // instead.
    const int other = c.field1_wire == 0 ? 2 : 0;
    EXPECT_EQ(fails(other == 0 ? "0800" : "0a00").message(),
              "proto: wrong wireType = " + std::to_string(other) + " for field " + c.field1);
    // Three places can overflow or run short. Here it is the key itself; with f001 (field 30 as a
    // varint) it is a skipped value; with f201 (field 30, length-delimited) it is a skipped
    // length, first 2^63, which is negative when signed, then 5 with a single byte following.
    EXPECT_EQ(fails(ten_ff + "01"), c.errors->int_overflow);
    EXPECT_EQ(fails("f001" + ten_ff + "01"), c.errors->int_overflow);
    EXPECT_EQ(fails("f201 80808080808080808001"), c.errors->invalid_length);
    EXPECT_EQ(fails("f201 0501"), protort::kErrUnexpectedEOF);
    // f0 has its continuation bit set and nothing after it, so the input ends inside the key.
    // Running out of input gives the runtime's shared value, not one of the file's own.
    EXPECT_EQ(fails("f0"), protort::kErrUnexpectedEOF);
    // An end-group key closes the innermost unknown group whatever its number.
    EXPECT_EQ(fails("f301 0c 0c").message(), "proto: " + r + ": wiretype end group for non-group");
    // Decoding a record reports a stray end group with the record's name, as checked above, and
    // does not hand it to Skip. The file's unexpected_end_of_group is therefore checked by calling
    // Skip directly on a lone end-group key.
    const std::string end_group = Unhex("0c");
    auto skipped = protort::Skip(protort::Bytes(end_group), end_group.size(), *c.errors);
    EXPECT_FALSE(skipped);
    if (!skipped) {
      EXPECT_EQ(skipped.error(), c.errors->unexpected_end_of_group);
    }
    // Only a length-delimited field 1 has a length that could be negative or run past the end. For
    // a varint field the key 0a would already fail on its wire type.
    if (c.field1_wire == 2) {
      EXPECT_EQ(fails("0a 80808080808080808001"), c.errors->invalid_length);
      EXPECT_EQ(fails("0a 0501"), protort::kErrUnexpectedEOF);
    }
    // The overflow text is the same in every file, so comparing messages could not tell them
    // apart. The values themselves must differ, which lets a caller match a failure to one schema
    // file. Rows with the same errors pointer belong to the same file and are passed over.
    for (const FileCase& o : kFileCases) {
      if (o.errors != c.errors) {
        EXPECT_NE(fails(ten_ff + "01"), o.errors->int_overflow);
      }
    }
  }
}

// A fault inside a nested record carries the nested file's value.
TEST(L2Records, NestedFaultsCarryTheNestedFilesValues) {
  struct Case {
    // The outer record that is decoded. The fault sits in it directly or in a record nested inside
    // it.
    const char* type;
    const char* in;
    // The value that must come back, and beside it one with the same text from another file.
    // Checking both rules out an equality that looks at the message alone.
    const utils::Error* want;
    const utils::Error* not_want;
  } cases[] = {
      {"TxContractL2", "0a0c 10ffffffffffffffffffff01", &ErrIntOverflowL2Txbase, &ErrIntOverflowL2TxContract},
      {"TxContractL2", "20ffffffffffffffffffff01", &ErrIntOverflowL2TxContract, &ErrIntOverflowL2Txbase},
      {"TxPayL2", "0a0b 4a80808080808080808001", &ErrInvalidLengthL2Txbase, &ErrInvalidLengthL2TxPay},
      {"TxNFTL2", "0a0c 10ffffffffffffffffffff01", &ErrIntOverflowL2Txbase, &ErrIntOverflowL2TxNft},
      {"TxTokenPayL2", "220b 0a80808080808080808001", &ErrInvalidLengthL2Txbase, &ErrInvalidLengthL2TxTokenPay},
      {"BlockHeadAndTxsL2", "120c 10ffffffffffffffffffff01", &ErrIntOverflowL2Blockhead, &ErrIntOverflowL2Blockheadandtxs},
      {"RepeatedBlockHeadAndTxsL2", "0a0e 120c 10ffffffffffffffffffff01", &ErrIntOverflowL2Blockhead,
       &ErrIntOverflowL2BlockheadandtxsRepeated},
      {"SubscriberReqL2", "0a0c 18ffffffffffffffffffff01", &ErrIntOverflowL2Subscribe, &ErrIntOverflowL2Blockhead},
  };
  // In the first row 0a0c opens TxBase with 12 bytes: key 10, ten ff and 01, so the overflow
  // happens while TxBaseL2 is decoding and its file's value passes through unchanged. The second
  // row overflows in TxContractL2's own field 4 and gives that file's value. With 0a0e 120c the
  // fault is two levels down, and the innermost file still wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(Unhex(c.in));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *c.want);
    EXPECT_NE(st.error(), *c.not_want);
  }
}

// No schema of the package nests itself (a run of blocks, a block, a head
// is the deepest), so deep input can only be unknown groups: kept whole,
// measured without recursion.
TEST(L2Records, DeepUnknownGroupsKept) {
  // 7b opens a group for field 15 and 7c closes it. All the openings come before the closings, so
  // the nesting really reaches 200000 levels; alternating pairs would only ever be one deep. A
  // skipper that called itself for each level could exhaust the stack on these 400000 bytes.
  std::string groups;
  for (int i = 0; i < 200000; ++i) groups += Unhex("7b");
  for (int i = 0; i < 200000; ++i) groups += Unhex("7c");
  TxBaseL2 base;
  ASSERT_TRUE(base.Unmarshal(groups));
  EXPECT_EQ(base.Marshal(), groups);
}

// A failed decode does not roll back. Whatever was read before the fault stays in the record,
// including the nested record that was being filled, so after a failure the contents are partial
// and must not be taken for a decoded message.
TEST(L2Records, FailedDecodingKeepsWhatItMade) {
  TxBaseL2 b;
  // Type 4 and one complete Vin are read first. The second Vin has 3 bytes, 0a 05 01, where a
  // 5-byte value has only one byte left. The element is added to the list before its contents are
  // decoded, hence two entries afterwards.
  ASSERT_FALSE(b.Unmarshal(Unhex("1004 22020a00 2203 0a0501")));
  EXPECT_EQ(b.GetType(), 4u);
  ASSERT_EQ(b.GetVin().size(), 2u);
  BlockHeadAndTxsL2 h;
  // The nested head takes 3 bytes: 10 05 sets Height to 5, then a lone key 10 has no value. Bh is
  // present from the moment its decoding starts, and keeps the height that was already read.
  ASSERT_FALSE(h.Unmarshal(Unhex("0a0101 1203 1005 10")));
  ASSERT_TRUE(h.Bh.has_value());
  EXPECT_EQ(h.GetBh().GetHeight(), 5u);
  ContractEventInfoListL2 l;
  // The second element consists of a zero byte, an illegal tag. It still counts in the list, as
  // the broken Vin does above.
  ASSERT_FALSE(l.Unmarshal(Unhex("0a00 0a01 00")));
  EXPECT_EQ(l.GetContractEvents().size(), 2u);
}

// The member Unmarshal adds to what the record holds, while the free protort::Unmarshal starts
// from an empty record. Reusing a record with the member needs a Reset first unless merging is
// wanted.
TEST(L2Records, MergesResetsAndGetters) {
  RepeatedBytesL2 r;
  // One element from the first call and two from the second make three. The empty element counts,
  // and equal elements are not folded together.
  ASSERT_TRUE(r.Unmarshal(Unhex("0a01ab")));
  ASSERT_TRUE(r.Unmarshal(Unhex("0a00 0a01ab")));
  EXPECT_EQ(r.GetBss().size(), 3u);
  TxTokenPayL2 t;
  ASSERT_TRUE(t.Unmarshal(Unhex("2200")));
  ASSERT_TRUE(t.Unmarshal(Unhex("2203 0a0101")));
  EXPECT_EQ(t.GetToken_Vin().size(), 2u);
  // The runtime's decode resets first.
  ASSERT_TRUE(protort::Unmarshal(Unhex("1805"), t));
  EXPECT_EQ(utils::HexEncode(t.Marshal()), "1805");
  EXPECT_EQ(t.GetToken_VinTotal(), 5u);
  t.Reset();
  EXPECT_EQ(t.Marshal(), "");
  // Getters of absent nested records give zero values.
  const TxContractL2 c;
  EXPECT_EQ(c.GetTxBase().GetType(), 0u);
  EXPECT_TRUE(c.GetTxBase().GetVin().empty());
  EXPECT_EQ(c.GetAction(), "");
  const SubscriberReqL2 req;
  // The only named request type has the value 0, so a request without a header reads as that type.
  EXPECT_EQ(req.GetHeader().GetReqType(), ReqTypeL2::SUBSCRIBE_CONTRACT_EVENT_INFOL2);
  // Merge and discard of unknown bytes, nested too.
  TxPayL2 a, b;
  // Inside TxBase, 1004 is Type 4 and 7805 is the unknown field 15; the trailing 1001 is field 2,
  // which is unknown to TxPayL2 itself. The other record brings 3805, Gas 5. After merging, the
  // discard has to remove unknown bytes at both levels, leaving 0a04 with 1004 and 3805.
  ASSERT_TRUE(a.Unmarshal(Unhex("0a04 1004 7805 1001")));
  ASSERT_TRUE(b.Unmarshal(Unhex("0a02 3805")));
  a.XXX_Merge(b);
  a.XXX_DiscardUnknown();
  EXPECT_EQ(utils::HexEncode(a.Marshal()), "0a0410043805");
}

// A number without a name is printed in decimal, negative ones included, so values sent by a peer
// that knows more types can still be shown.
TEST(L2Records, RequestType) {
  EXPECT_EQ(String(ReqTypeL2::SUBSCRIBE_CONTRACT_EVENT_INFOL2), "SUBSCRIBE_CONTRACT_EVENT_INFOL2");
  EXPECT_EQ(String(static_cast<ReqTypeL2>(7)), "7");
  EXPECT_EQ(String(static_cast<ReqTypeL2>(-1)), "-1");
  EXPECT_EQ(ReqTypeL2_name, (std::map<int32_t, std::string>{{0, "SUBSCRIBE_CONTRACT_EVENT_INFOL2"}}));
  EXPECT_EQ(ReqTypeL2_value, (std::map<std::string, int32_t>{{"SUBSCRIBE_CONTRACT_EVENT_INFOL2", 0}}));
  // An enum is located by its file's compressed descriptor and the path to it. Path 0 is the first
  // enum of the file.
  auto [gz, path] = EnumDescriptor(ReqTypeL2::SUBSCRIBE_CONTRACT_EVENT_INFOL2);
  EXPECT_EQ(gz, FileDescriptorL2Subscribe());
  EXPECT_EQ(path, std::vector<int>{0});
}

// The live road: any transaction's bytes read as a pay, writing them back
// byte for byte; then the class's own record.
TEST(L2Records, TransactionsReadByClass) {
  // The fields hold awkward content on purpose: Name is ff fe, which is not valid UTF-8, and must
  // come through the reading as a pay unchanged.
  TxNFTL2 nft;
  nft.TxBase.Emplace().Type = 17;
  nft.ID = Unhex("0102");
  nft.Owner = Unhex("03");
  nft.Name = Unhex("fffe");
  nft.Symbol = Unhex("61");
  nft.Resources = Unhex("62");
  TxContractL2 contract;
  contract.TxBase.Emplace().Type = 20;
  contract.Action = "create";
  contract.GzipSource = Unhex("1f8b");
  contract.ContractClass = 300;
  contract.GasPrice = 1;
  contract.GzipAbi = Unhex("1f8b00");
  for (const std::string& bytes : {nft.Marshal(), contract.Marshal()}) {
    SCOPED_TRACE(utils::HexEncode(bytes));
    TxPayL2 pay;
    // TxPayL2 knows only TxBase, so every other field of either class ends up in its unknown
    // bytes.
    ASSERT_TRUE(pay.Unmarshal(bytes));
    ASSERT_TRUE(pay.XXX_unrecognized.has_value());
    // Writes a copy and not the record itself, which shows that copying carries the unknown bytes
    // along.
    EXPECT_EQ(TxPayL2(pay).Marshal(), bytes);
    TxPayL2 base_only;
    base_only.TxBase = pay.TxBase;
    // TxBase is field 1 and so comes first in the original bytes. The base written alone, followed
    // by the kept remainder, therefore gives the transaction back without any reordering.
    EXPECT_EQ(base_only.Marshal() + *pay.XXX_unrecognized, bytes);
  }

  struct Case {
    // The transaction in base64 with padding. For example CgIQBA== is 0a 02 10 04: TxBase with 2
    // bytes, holding Type 4.
    const char* base64;
    // Taken from TxBase, and 0 both for empty input and for an empty TxBase ("CgA=").
    uint64_t type;
    size_t kind;  // index into the record's alternatives
    // Bytes after reading and writing once more. Empty input stays empty and 0a00 stays 0a00, so
    // the presence of TxBase is not lost.
    const char* reencode;
  } cases[] = {
      {"CgIQBA==", 4, 0, "0a021004"},
      {"CgIQAQ==", 1, 1, "0a021001"},
      {"CgIQZA==", 100, 0, "0a021064"},
      {"CgIQZg==", 102, 0, "0a021066"},
      {"CgIQEQ==", 17, 2, "0a021011"},
      {"CgIQFA==", 20, 3, "0a021014"},
      {"", 0, 0, ""},
      {"CgA=", 0, 0, "0a00"},
      {"CgIQBQ==", 5, 0, "0a021005"},
  };
  // Type 1 selects alternative 1, type 17 the NFT record and type 20 the contract. The other types
  // in the table, 0, 4, 5, 100 and 102, all give alternative 0, so a type without a record of its
  // own is no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base64);
    auto tx = ReadL2TxBase64(c.base64);
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(tx->type, c.type);
    EXPECT_EQ(tx->record.index(), c.kind);
    // The alternatives are unrelated types to the variant, so a visitor is used to encode
    // whichever one was chosen.
    EXPECT_EQ(utils::HexEncode(std::visit([](const auto& r) { return r.Marshal(); }, tx->record)), c.reencode);
  }
  auto read = ReadL2Tx(nft.Marshal());
  ASSERT_TRUE(read);
  // Asserted, because the std::get that follows throws if another alternative is held.
  ASSERT_EQ(read->record.index(), 2u);
  EXPECT_EQ(std::get<TxNFTL2>(read->record), nft);
  read = ReadL2Tx(contract.Marshal());
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<TxContractL2>(read->record), contract);

  // Padding is required in full: seven characters with one sign and six with none are both refused
  // although the data would be clear. The third input has a character outside the alphabet. All
  // give the same value.
  EXPECT_EQ(ReadL2TxBase64("CgIQBA=").error(), kErrL2TxBase64);
  EXPECT_EQ(ReadL2TxBase64("CgIQBA").error(), kErrL2TxBase64);
  EXPECT_EQ(ReadL2TxBase64("Cg*QBA==").error(), kErrL2TxBase64);
  // A fault of the first reading names the base's file.
  EXPECT_EQ(ReadL2Tx(Unhex("0a0c 10ffffffffffffffffffff01")).error(), ErrIntOverflowL2Txbase);
  // A class's own field with another wire type fails in the second reading.
  EXPECT_EQ(ReadL2Tx(Unhex("0a021014 2200")).error().message(), "proto: wrong wireType = 2 for field ContractClass");
  EXPECT_EQ(ReadL2Tx(Unhex("0a021011 1000")).error().message(), "proto: wrong wireType = 0 for field ID");
  // The same stray field 2 with type 4 is accepted, since no second record is involved that would
  // give the field a meaning.
  EXPECT_TRUE(ReadL2Tx(Unhex("0a021004 1000")));
}

// Records encoded by python3-protobuf: the JSON form encodes to its bytes,
// its bytes decode to the same record.
TEST(L2Records, IndependentVectors) {
  // The .inc file is included twice. Without L2_RAW_ROWS defined it yields these JSON rows, and
  // with it defined the raw rows further down, so both sets stay in one generated file.
  const AllFieldsCase cases[] = {
#include "l2_records.inc"
  };
  // 164 rows. Fixing the count keeps a shortened or badly regenerated .inc from passing with fewer
  // cases.
  ASSERT_EQ(std::size(cases), 41u * 4u);
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
  const vector_rows::RawRow raw[] = {
#define L2_RAW_ROWS
#include "l2_records.inc"
#undef L2_RAW_ROWS
  };
  vector_rows::CheckRawRows(raw);
}

// The package's files in registration order with their records, imports,
// values and inflated descriptor sizes.
struct RegisteredFile {
  // Name under which the file is registered. It must equal the name stored inside the descriptor,
  // because imports refer to files by it.
  std::string file;
  // Names without the package, in the order of the schema. In the registry a file's enums come
  // before its records.
  std::vector<std::string> enums;
  // In schema order, which matters: a record's position here is compared with the path its
  // Descriptor returns.
  std::vector<std::string> records;
  // Direct imports only, in the order of the descriptor. The repeated block record lists
  // L2blockheadandtxs.proto but not the head file which that one imports.
  std::vector<std::string> imports;
  const protort::FileErrors* errors;
  // Length in bytes of the descriptor after inflating. The compressed length is not pinned.
  size_t size;
};

// Shared by the transaction files. It has to stand above kRegistered, whose initializer copies it:
// variables of one source file are initialized in the order they are written.
const std::vector<std::string> kBase = {"L2txbase.proto"};
// The order of the rows is itself checked against the registry, so a new file goes in at its place
// by byte value, with its counts below updated. One row per file holds all that the registration
// test compares.
const std::vector<RegisteredFile> kRegistered = {
    {"L2blockforwitness.proto", {}, {"BlockForWitnessL2"}, {}, &kErrorsL2Blockforwitness, 150},
    {"L2blockhead.proto", {}, {"BlockHeadL2"}, {}, &kErrorsL2Blockhead, 451},
    {"L2blockheadandtxs.proto", {}, {"BlockHeadAndTxsL2"}, {"L2blockhead.proto"}, &kErrorsL2Blockheadandtxs, 217},
    {"L2blockheadandtxs_repeated.proto", {}, {"RepeatedBlockHeadAndTxsL2"}, {"L2blockheadandtxs.proto"},
     &kErrorsL2BlockheadandtxsRepeated, 188},
    {"L2blocksign.proto", {}, {"BlockSignL2"}, {}, &kErrorsL2Blocksign, 148},
    {"L2chaininfo.proto", {}, {"ChainInfoL2"}, {}, &kErrorsL2Chaininfo, 156},
    {"L2erc20.proto", {}, {"Erc20L2", "Erc721L2", "Erc1155L2"}, {}, &kErrorsL2Erc20, 428},
    {"L2getblockheadvomorerequest.proto", {}, {"GetBlockHeadVOMoreRequestL2"}, {}, &kErrorsL2Getblockheadvomorerequest, 186},
    {"L2history_item.proto", {}, {"HistoryItemL2"}, {}, &kErrorsL2HistoryItem, 304},
    {"L2nameinfo.proto", {}, {"NameinfoL2"}, {}, &kErrorsL2Nameinfo, 289},
    {"L2payload.proto", {}, {"CommunitySignL2"}, {}, &kErrorsL2Payload, 229},
    {"L2repeated_bytes.proto", {}, {"RepeatedBytesL2"}, {}, &kErrorsL2RepeatedBytes, 111},
    {"L2snapshot_account.proto", {}, {"AccountSnapshotL2"}, {}, &kErrorsL2SnapshotAccount, 348},
    {"L2snapshot_balancehistory.proto", {}, {"SnapshotBalanceHistoryL2"}, {}, &kErrorsL2SnapshotBalancehistory, 374},
    {"L2snapshot_contract.proto", {}, {"ContractSnapshotL2", "ContractSnapshotInfoL2"}, {}, &kErrorsL2SnapshotContract, 1005},
    {"L2snapshotchain.proto",
     {},
     {"SnapshotChainL2", "SnapshotWitnessBackupL2", "BackupWitnessL2", "VoteScoreArrL2", "VoteScoreL2",
      "SnapshotBalanceManagerL2", "AddressesL2", "TxAveGasL2", "TxItemL2", "DepositInfoL2", "SnapshotWitnessChainL2",
      "SnapshotWitnessBigGroupL2", "SnapshotWitnessSmallGroupL2", "SnapshotGroupL2", "SnapshotWitnessL2", "SnapshotBlockL2"},
     {},
     &kErrorsL2Snapshotchain,
     7082},
    {"L2state_object.proto", {}, {"StateObjectL2"}, {}, &kErrorsL2StateObject, 455},
    {"L2storepeer.proto", {}, {"StorePeerL2"}, {}, &kErrorsL2Storepeer, 196},
    {"L2subscribe.proto",
     {"ReqTypeL2"},
     {"SubscriberReqL2", "ReqHeaderL2", "SubscribeContractEventPayloadL2", "SubscriberRespL2", "ContractEventL2",
      "ContractEventInfoL2", "ContractEventInfoListL2"},
     {},
     &kErrorsL2Subscribe,
     1118},
    {"L2tx_contract.proto", {}, {"TxContractL2"}, kBase, &kErrorsL2TxContract, 297},
    {"L2tx_depos.proto", {}, {"TxDepositInL2", "TxDepositOutL2"}, kBase, &kErrorsL2TxDepos, 247},
    {"L2tx_name.proto", {}, {"TxNameInL2", "TxNameOutL2"}, kBase, &kErrorsL2TxName, 403},
    {"L2tx_nft.proto", {}, {"TxNFTL2"}, kBase, &kErrorsL2TxNft, 251},
    {"L2tx_nft_destroy.proto", {}, {"TxNFTDestroyL2"}, kBase, &kErrorsL2TxNftDestroy, 169},
    {"L2tx_nft_exchange.proto", {}, {"TxNFTExchangeL2"}, kBase, &kErrorsL2TxNftExchange, 372},
    {"L2tx_pay.proto", {}, {"TxPayL2"}, kBase, &kErrorsL2TxPay, 138},
    {"L2tx_reward.proto", {}, {"TxRewardL2"}, kBase, &kErrorsL2TxReward, 144},
    {"L2tx_token_pay.proto", {}, {"TxTokenPayL2"}, kBase, &kErrorsL2TxTokenPay, 360},
    {"L2tx_token_publish.proto", {}, {"TxTokenPublishL2"}, kBase, &kErrorsL2TxTokenPublish, 351},
    {"L2tx_vote.proto", {}, {"TxVoteInL2", "TxVoteOutL2"}, kBase, &kErrorsL2TxVote, 376},
    {"L2tx_vote_reward.proto", {}, {"TxVoteRewardL2"}, kBase, &kErrorsL2TxVoteReward, 217},
    {"L2txbase.proto", {}, {"TxBaseL2", "VinL2", "VoutL2"}, {}, &kErrorsL2Txbase, 606},
    {"L2while_list_info.proto", {}, {"WhileListInfoL2"}, {}, &kErrorsL2WhileListInfo, 200},
};

// Map entry types, each record's in name order.
const std::map<std::string, std::vector<std::string>> kEntries = {
    {"AccountSnapshotL2", {"BalanceEntry", "NonceEntry"}},
    {"SnapshotBalanceHistoryL2", {"GenerateMaxIdForAccountEntry"}},
    {"ContractSnapshotL2", {"ContractsEntry", "DestructContractsEntry"}},
    {"ContractSnapshotInfoL2", {"ContractAccountDataEntry", "DestructSetEntry"}},
    {"SnapshotWitnessBackupL2",
     {"BlacklistEntry", "LightNodeEntry", "VoteCommunityEntry", "VoteCommunityListEntry", "VoteEntry", "VoteListEntry",
      "WitnessesMapEntry"}},
    {"SnapshotBalanceManagerL2",
     {"AddBlockNumEntry", "AddBlockRewardEntry", "BlockIndexEntry", "CommunityMapLightsEntry", "CommunityRewardPoolEntry",
      "CommunityVoteEntry", "DepositCommunityEntry", "DepositLightEntry", "DepositVoteEntry", "WitnessMapCommunitysEntry",
      "WitnessRatioEntry", "WitnessRewardPoolEntry", "WitnessVoteEntry"}},
    {"SnapshotWitnessChainL2", {"AllWitnessNotGroupEntry"}},
    {"StateObjectL2", {"CacheStorageEntry"}},
};

TEST(L2Records, Registration) {
  // The registry's name lists are compared whole further down, so after this call each name must
  // be there exactly once and in order.
  RegisterL2Protos();
  const protort::Registry& r = protort::GlobalRegistry();
  std::vector<std::string> want_files, want_types;
  for (const auto& f : kRegistered) {
    want_files.push_back(f.file);
    for (const auto& n : f.enums) want_types.push_back("go_protos." + n);
    for (const auto& n : f.records) want_types.push_back("go_protos." + n);
  }
  // 33 files. The 63 types are 62 records and the one enum.
  ASSERT_EQ(want_files.size(), 33u);
  EXPECT_EQ(want_types.size(), 63u);
  // Order by byte value places '.' before '_' and '_' before letters, so L2blockheadandtxs.proto
  // precedes L2blockheadandtxs_repeated.proto, and the L2tx_ files come before L2txbase.proto.
  // Sorting a copy proves the table is in that order before the registry is held against it.
  auto by_bytes = want_files;
  std::sort(by_bytes.begin(), by_bytes.end());
  EXPECT_EQ(by_bytes, want_files);
  std::vector<std::string> got_files, got_types;
  // The registry is global and may hold other packages' files and types too, so only names that
  // fit this package's pattern are taken. Map entry types end in Entry and so drop out of this
  // first comparison.
  for (const auto& f : r.FileNames()) {
    if (f.starts_with("L2")) got_files.push_back(f);
  }
  for (const auto& t : r.TypeNames()) {
    if (t.starts_with("go_protos.") && t.ends_with("L2")) got_types.push_back(t);
  }
  EXPECT_EQ(got_files, want_files);
  EXPECT_EQ(got_types, want_types);
  // Each record followed by its map entry types, file by file.
  std::vector<std::string> want_all, got_all;
  for (const auto& f : kRegistered) {
    for (const auto& n : f.enums) want_all.push_back("go_protos." + n);
    for (const auto& n : f.records) {
      want_all.push_back("go_protos." + n);
      // Most records have no map fields and are missing from kEntries, which simply means that no
      // entry types follow them.
      if (auto it = kEntries.find(n); it != kEntries.end()) {
        for (const auto& e : it->second) want_all.push_back("go_protos." + n + "." + e);
      }
    }
  }
  // 29 entry types, 13 of them from SnapshotBalanceManagerL2 and 7 from SnapshotWitnessBackupL2.
  EXPECT_EQ(want_all.size(), 63u + 29u);
  for (const auto& t : r.TypeNames()) {
    // An entry type is named after its record, as in go_protos.StateObjectL2.CacheStorageEntry, so
    // it does not end in L2 but contains "L2." and is caught by the second condition.
    if (t.starts_with("go_protos.") && (t.ends_with("L2") || t.find("L2.") != std::string::npos)) got_all.push_back(t);
  }
  EXPECT_EQ(got_all, want_all);
  const protort::MessageInfo* entry = r.FindMessage("go_protos.SnapshotBalanceManagerL2.WitnessVoteEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->file, "L2snapshotchain.proto");
  // Entry types are registered for lookup only and have no factory, as a map's entries are not
  // records that could be made on their own.
  EXPECT_EQ(entry->make, nullptr);
  // Record 5 of the file, nested type 8 in it. The path follows the descriptor, not the name order
  // of registration, in which WitnessVoteEntry would be number 12, the last.
  EXPECT_EQ(entry->path, (std::vector<int>{5, 8}));
  ASSERT_NE(r.FindFile("L2snapshotchain.proto"), nullptr);
  const protort::MessageInfo* slots = r.FindMessage("go_protos.StateObjectL2.CacheStorageEntry");
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(slots->file, "L2state_object.proto");
  EXPECT_EQ(slots->path, (std::vector<int>{0, 0}));
  auto head = r.New("go_protos.BlockHeadL2");
  ASSERT_NE(head, nullptr);
  // The registry returns the base type. The cast shows that the factory makes the generated class
  // and not some other message.
  EXPECT_NE(dynamic_cast<BlockHeadL2*>(head.get()), nullptr);
  const protort::EnumInfo* req_type = r.FindEnum("go_protos.ReqTypeL2");
  ASSERT_NE(req_type, nullptr);
  EXPECT_EQ(req_type->file, "L2subscribe.proto");
  // Compares addresses: the registry must refer to the enum's own maps and not to copies of them.
  EXPECT_EQ(req_type->names, &ReqTypeL2_name);
  EXPECT_EQ(req_type->values, &ReqTypeL2_value);

  // Collects addresses, so a value shared by two files or used for two faults would be counted
  // once and the total would fall short of 33 * 3 = 99.
  std::set<const utils::Error*> values;
  for (const auto& f : kRegistered) {
    values.insert(&f.errors->invalid_length);
    values.insert(&f.errors->int_overflow);
    values.insert(&f.errors->unexpected_end_of_group);
    EXPECT_EQ(f.errors->invalid_length.message(), "proto: negative length found during unmarshaling");
    EXPECT_EQ(f.errors->int_overflow.message(), "proto: integer overflow");
    EXPECT_EQ(f.errors->unexpected_end_of_group.message(), "proto: unexpected end of group");
  }
  EXPECT_EQ(values.size(), 99u);
  std::vector<const utils::Error*> list(values.begin(), values.end());
  // Distinct addresses are not enough, since callers compare values. All 4851 pairs must compare
  // unequal, even where the text is identical, as it is for the same fault in different files.
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(*list[i], *list[j]);
  }
  // The single names are other names for the members of the file's error object, not copies of
  // them. A sample of each of the three kinds is compared by address.
  EXPECT_EQ(&ErrIntOverflowL2TxContract, &kErrorsL2TxContract.int_overflow);
  EXPECT_EQ(&ErrInvalidLengthL2BlockheadandtxsRepeated, &kErrorsL2BlockheadandtxsRepeated.invalid_length);
  EXPECT_EQ(&ErrUnexpectedEndOfGroupL2WhileListInfo, &kErrorsL2WhileListInfo.unexpected_end_of_group);

  for (const auto& f : kRegistered) {
    SCOPED_TRACE(f.file);
    const protort::FileInfo* info = r.FindFile(f.file);
    ASSERT_NE(info, nullptr);
    // Inflated and then parsed with libprotobuf, so the embedded bytes are checked by code that
    // does not share the runtime under test.
    const auto raw = protort::test_support::Gunzip(info->gz_descriptor);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), f.size);
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(*raw));
    EXPECT_EQ(proto.name(), f.file);
    EXPECT_EQ(proto.package(), "go_protos");
    EXPECT_EQ(proto.syntax(), "proto3");
    EXPECT_EQ(proto.options().go_package(), "./go_protos");
    // These options are extensions that the linked FileOptions has no definition for, so
    // libprotobuf keeps them as unknown fields. They are gathered by number, which makes their
    // order irrelevant, while an additional or absent one still fails the comparison.
    const auto& opts = proto.options().unknown_fields();
    std::map<int, uint64_t> got_opts;
    for (int i = 0; i < opts.field_count(); ++i) got_opts[opts.field(i).number()] = opts.field(i).varint();
    EXPECT_EQ(got_opts, (std::map<int, uint64_t>{{63017, 1}, {63018, 1}, {63020, 1}, {63027, 0}}));
    EXPECT_EQ(std::vector<std::string>(proto.dependency().begin(), proto.dependency().end()), f.imports);
    // Both counts are asserted and not just expected, because the loop below indexes the
    // descriptor's records by the table's positions.
    ASSERT_EQ(proto.enum_type_size(), static_cast<int>(f.enums.size()));
    ASSERT_EQ(proto.message_type_size(), static_cast<int>(f.records.size()));
    for (size_t i = 0; i < f.records.size(); ++i) {
      EXPECT_EQ(proto.message_type(static_cast<int>(i)).name(), f.records[i]);
      auto m = New(f.records[i]);
      ASSERT_NE(m, nullptr) << f.records[i];
      auto [gz, path] = m->Descriptor();
      // A record reports the compressed descriptor of its file and its own index there. Third in
      // L2erc20.proto, for instance, is Erc1155L2 with path 2.
      EXPECT_EQ(gz, info->gz_descriptor);
      EXPECT_EQ(path, std::vector<int>{static_cast<int>(i)});
    }
    EXPECT_EQ(proto.service_size(), f.file == "L2subscribe.proto" ? 1 : 0);
  }
}

// The registered descriptors, inflated, load into python3-protobuf's pool
// and give protoc's JSON names.
TEST(L2Records, DescriptorsLoadInPython) {
  // A machine without this interpreter skips the test and does not fail it.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // The process number keeps runs that happen at the same time from writing into one another's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("l2_descriptors_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& f : kRegistered) {
    const auto raw = protort::test_support::Gunzip(protort::GlobalRegistry().FindFile(f.file)->gz_descriptor);
    ASSERT_TRUE(raw);
    // The stream is a temporary and is closed at the end of the statement, so each file is
    // complete on disk before the script starts. Binary mode keeps the bytes untouched.
    std::ofstream(dir / (f.file + ".pb"), std::ios::binary) << *raw;
  }
  const auto out = dir / "names.txt";
  // DESCRIPTOR_CHECK is a macro that must expand to a string literal, since it is joined to its
  // neighbours by the compiler. The script gets the directory as its argument, and its output is
  // sent to a file in the same place.
  const std::string cmd = "/usr/bin/python3 " DESCRIPTOR_CHECK " " + dir.string() + " > " + out.string();
  // A non-zero status ends the test here, before the directory is removed, so the descriptors and
  // any output remain for inspection.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.insert(line);
  std::filesystem::remove_all(dir);
  // A JSON name drops each underscore and raises the letter after it: Token_Vin_total gives
  // TokenVinTotal and tx_id gives txId. Names without an underscore stay as they are, first letter
  // included. The list is a sample, and further lines in the output are no failure.
  for (const char* want :
       {"TxBaseL2.Vin_total VinTotal", "TxTokenPayL2.Token_Vin_total TokenVinTotal", "TxTokenPublishL2.Token_name TokenName",
        "TxNFTExchangeL2.NFT_Recipient_addr NFTRecipientAddr", "RepeatedBytesL2.bss bss",
        "RepeatedBlockHeadAndTxsL2.bhat bhat", "BlockHeadAndTxsL2.StaretBlockHash StaretBlockHash",
        "ChainInfoL2.HightBlock HightBlock", "ReqHeaderL2.tx_id txId", "StateObjectL2.codeHash codeHash",
        "AccountSnapshotL2.nonce nonce", "SnapshotWitnessL2.PtrAddr PtrAddr", "SnapshotBalanceManagerL2.TxAveGas TxAveGas",
        "StateObjectL2.cacheStorage cacheStorage", "enum ReqTypeL2 SUBSCRIBE_CONTRACT_EVENT_INFOL2=0",
        "service SubscriberL2.EventSubL2 .go_protos.SubscriberReqL2 -> stream .go_protos.SubscriberRespL2"}) {
    EXPECT_TRUE(lines.contains(want)) << want;
  }
}

}  // namespace
}  // namespace go_protos
