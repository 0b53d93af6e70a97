// The chain's transaction records: worked encodings and decodings of every
// file, the reader's failures with each file's own error values (for the
// records of every file of the package), merges and retained unknown fields,
// random records encoded by python3-protobuf (all_records.inc,
// chain_vectors.py), and the registration of the whole package.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
#include "zelb_chain/protos/go_protos/payload.pb.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_account.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_balancehistory.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_contract.pb.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"
#include "zelb_chain/protos/go_protos/state_object.pb.h"
#include "zelb_chain/protos/go_protos/storepeer.pb.h"
#include "zelb_chain/protos/go_protos/subscribe.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_bind.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_frozen.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_transfer.pb.h"
#include "zelb_chain/protos/go_protos/tx_contract.pb.h"
#include "zelb_chain/protos/go_protos/tx_depos.pb.h"
#include "zelb_chain/protos/go_protos/tx_deposit_free_gas.pb.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"
#include "zelb_chain/protos/go_protos/tx_name.pb.h"
#include "zelb_chain/protos/go_protos/tx_nft.pb.h"
#include "zelb_chain/protos/go_protos/tx_nft_destroy.pb.h"
#include "zelb_chain/protos/go_protos/tx_nft_exchange.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_reward.pb.h"
#include "zelb_chain/protos/go_protos/tx_swap.pb.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"
#include "zelb_chain/protos/go_protos/tx_token_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_token_publish.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote_reward.pb.h"
#include "zelb_chain/protos/go_protos/txbase.pb.h"
#include "zelb_chain/protos/go_protos/while_list_info.pb.h"

namespace go_protos {
namespace {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

// Turns the tables' hex spelling, in which spaces may set the fields apart, into raw bytes. The
// decoded result is unwrapped on the spot, because a literal that is not hex is a mistake in the
// test itself and not a case under test.
std::string Unhex(std::string_view h) { return utils::HexDecode(protort::testing::Hex(h)).value(); }

// Builds an empty record from its name without the package prefix, so "TxPay" asks the registry
// for "go_protos.TxPay". The caller owns the result. A name that stands for no record gives null,
// as Registration shows for the enumeration ReqType, so pass registered record names here.
std::unique_ptr<protort::Message> New(std::string_view record) {
  return protort::GlobalRegistry().New("go_protos." + std::string(record));
}

// The JSON form encodes to the bytes (Size agreeing), the bytes decode back.
TEST(ChainRecords, WorkedEncodings) {
  // A row is a record name, its JSON form and its bytes. A key is the field number times 8 plus
  // the wire type, so 32020801 is field 6 holding 2 bytes, which are field 1 with value 1. Zero,
  // false and empty single values are left out, so Price 0 with Buy false gives no bytes. List
  // elements and a present nested record are written even when empty: OrderIds of 01, empty and 02
  // gives 1a0101 1a00 1a0102, and an empty base gives 0a00.
  const AllFieldsCase cases[] = {
      // Base and pay.
      {"TxPay", "{}", ""},
      {"TxPay", R"({"TxBase":{}})", "0a00"},
      {"TxBase", R"({"Type":4})", "1004"},
      {"TxPay", R"({"TxBase":{"Type":4}})", "0a021004"},
      {"Vin", R"({"Puk":"AQ=="})", "0a0101"},
      {"Vin", R"({"Nonce":"AQA="})", "1a020100"},
      {"TxBase", R"({"Vin_total":1,"Vin":[{}],"Vout_total":2,"Vout":[{"Value":1},{}]})", "1801 2200 2802 32020801 3200"},
      // Rewards.
      {"TxReward", R"({"AllReward":1})", "1001"},
      {"TxVoteReward", R"({"StartHeight":1,"EndHeight":2})", "10011802"},
      {"CustomTxEvent", R"({"Type":-1})", "18ffffffffffffffffff01"},
      {"CustomTxEvents", R"({"RewardPools":[{}]})", "1a00"},
      {"CustomTxEvents", R"({"TxId":"AQ==","CustomTxEvents":[{"Addr":"a"}],"RewardPools":[{"Value":2}]})",
       "0a0101 1203 0a0161 1a02 1002"},
      // Orders and swaps.
      {"OrderInfo", R"({"OrderId":"AQI=","Buy":true,"state":1,"Price":2.0,"TxIds":["AQI=",""]})",
       "0a020102 3801 4001 490000000000000040 52020102 5200"},
      {"TxTokenNewOrder", R"({"TokenAAmount":"A+g=","Price":1.5,"Buy":true})", "1a0203e8 39000000000000f83f 4001"},
      {"OrderInfo", R"({"state":-1})", "40ffffffffffffffffff01"},
      {"TxSwap", R"({"LockhightPromoter":300})", "30ac02"},
      {"TxTokenCancelOrder", R"({"OrderIds":["AQ==","","Ag=="]})", "1a0101 1a00 1a0102"},
      {"TxTokenNewOrder", R"({"Price":0,"Buy":false})", ""},
      // Multi-signature and addresses.
      {"TxAddressBind", R"({"BindType":1,"BindAddr":"AQID"})", "1001 1a03010203"},
      {"MultsignSet", R"({"Puks":["","QUI="]})", "1200 12024142"},
      {"TxMultsignName", R"({"NameActionType":-1})", "48ffffffffffffffffff01"},
      {"TxMultsignName", R"({"NameActionType":-2147483648})", "4880808080f8ffffffff01"},
      {"TxMultsignName", R"({"NameActionType":46})", "482e"},
      {"TxMultsignAddr", R"({"MultVins":[{}]})", "2200"},
      {"TxMultsignPay", R"({"MultVins":[{}]})", "1a00"},
      {"TxMultsignName", R"({"MultVins":[{}]})", "1a00"},
      {"TxAddressFrozen", R"({"FrozenType":1,"FrozenAddr":"AQ=="})", "1001 1a0101"},
      {"TxAddressTransfer", R"({"PayAddress":"AQ=="})", "120101"},
      // Tokens and contracts.
      {"TxContract", "{}", ""},
      {"TxContract", R"({"TxBase":{}})", "0a00"},
      {"TokenInfo", R"({"token_id":"AQ==","token_name":"n","owner":"Ag=="})", "0a0101 12016e 320102"},
      {"TxTokenPay", R"({"Token_Vout_total":3,"Token_Vout":[{"Value":1}]})", "2803 32020801"},
      {"TxTokenPay", R"({"Token_Txid":"AQ==","Token_Vin_total":1,"Token_Vin":[{}]})", "120101 1801 2200"},
      {"TxTokenPublish", R"({"Token_name":"ab","Token_Vout":[{"Value":1},{"Value":2}]})", "12026162 3a020801 3a020802"},
      // Deposits.
      {"TxDepositIn", R"({"Rate":100})", "1864"},
      {"TxDepositIn", R"({"Rate":70000})", "18f0a204"},
      {"TxDepositFreeGas", R"({"deposit":5000000000})", "1080e497d012"},
      {"TxDepositFreeGas", R"({"deposit_address":"AQ=="})", "1a0101"},
      {"TxDepositOut", R"({"TxBase":{}})", "0a00"},
      // Votes and names.
      {"TxVoteIn", R"({"Vote":"AQID","VoteType":1,"Rate":100})", "1203010203 1801 2864"},
      {"TxVoteIn", R"({"VoteType":300})", "18ac02"},
      {"TxVoteIn", R"({"TxBase":{}})", "0a00"},
      {"TxNameIn", R"({"NetIds":["","YWI="]})", "1a00 1a026162"},
      {"TxNameOut", R"({"Account":"YQ=="})", "120161"},
      // NFTs and the community signature.
      {"TxNFT", R"({"Owner":"AQI=","Name":"QQ==","Symbol":"Qg==","Resources":"Qw=="})", "1a020102 220141 2a0142 320143"},
      {"TxNFTDestroy", R"({"TxBase":{},"ID":"qrs="})", "0a00 1202aabb"},
      {"TxNFTExchange",
       R"({"NFT_ID_Sponsor":"AQ==","NFT_ID_Recipient":"Ag==","NFT_Recipient_addr":"Aw==","NFT_Recipient_puk":"BA==","NFT_Recipient_sign":"BQ=="})",
       "120101 1a0102 220103 2a0104 320105"},
      {"CommunitySign", R"({"Type":1,"EndHeight":4294967296,"Puk":"aw=="})", "0801 188080808010 2a016b"},
      {"CommunitySign", R"({"Rand":18446744073709551615})", "20ffffffffffffffffff01"},
  };
  // The number rows pin the width of varints. 300 is ac02, that is 44 plus 2 times 128. A negative
  // 32-bit number is first widened to 64 bits, so -1 takes the ten bytes ffffffffffffffffff01 and
  // not the five that 32 bits would need.
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
}

// Decodings with their record (JSON) and, where they differ from the input,
// their re-encoding.
TEST(ChainRecords, WorkedDecodings) {
  // The columns are record, input bytes, JSON form, failure text and re-encoding. The failure text
  // is null throughout because these inputs must be accepted. A null JSON form leaves the row to
  // its bytes alone, and a null re-encoding means that the input comes back unchanged.
  const DecodeCase cases[] = {
      {"TxPay", "", "{}", nullptr, ""},
      {"TxPay", "0a00", R"({"TxBase":{}})", nullptr, "0a00"},
      // A present empty byte string is not written again.
      {"Vin", "0a00", "{}", nullptr, ""},
      {"CustomTxEvent", "188580808010", R"({"Type":5})", nullptr, "1805"},
      // Pool element first on the wire, written after the event element.
      {"CustomTxEvents", "1a021802 12021801", R"({"CustomTxEvents":[{"Type":1}],"RewardPools":[{"Type":2}]})", nullptr,
       "12021801 1a021802"},
      {"CustomTxEvents", "1a00", R"({"RewardPools":[{}]})", nullptr, "1a00"},
      {"OrderInfo", "408580808010", R"({"state":5})", nullptr, "4005"},
      {"TxTokenNewOrder", "4002", R"({"Buy":true})", nullptr, "4001"},
      {"OrderInfo", "3802", R"({"Buy":true})", nullptr, "3801"},
      {"TxTokenSwapOrder", "120101 120102", R"({"OrderID1":"Ag=="})", nullptr, "120102"},
      {"TxTokenNewOrder", "32030a0101 3203120102", R"({"TokenVin":{"Puk":"AQ==","Sign":"Ag=="}})", nullptr,
       "32060a0101120102"},
      {"TxTokenCancelOrder", "1a0101 1a00 1a0102", R"({"OrderIds":["AQ==","","Ag=="]})", nullptr, "1a0101 1a00 1a0102"},
      {"TxMultsignName", "488580808010", R"({"NameActionType":5})", nullptr, "4805"},
      {"MultsignSet", "1200 12024142", R"({"Puks":["","QUI="]})", nullptr, "1200 12024142"},
      {"TxMultsignAddr", "2200", R"({"MultVins":[{}]})", nullptr, "2200"},
      // An unknown field is kept and written after the declared ones.
      {"TxMultsignPay", "5001 120101", nullptr, nullptr, "120101 5001"},
      {"TxAddressBind", "", "{}", nullptr, ""},
      {"TxContract", "120161 120162", R"({"Action":"b"})", nullptr, "120162"},
      {"TxContract", "0a021004 0a023805", R"({"TxBase":{"Type":4,"Gas":5}})", nullptr, "0a0410043805"},
      {"TxTokenPublish", "3a020801 3a020802", R"({"Token_Vout":[{"Value":1},{"Value":2}]})", nullptr, nullptr},
      {"TxTokenPublish", "4001 120161", R"({"Token_name":"a"})", nullptr, "120161 4001"},
      {"TxDepositIn", "188580808010", R"({"Rate":5})", nullptr, "1805"},
      {"TxDepositIn", "18f0a204", R"({"Rate":70000})", nullptr, "18f0a204"},
      {"TxDepositOut", "0a00 120101", R"({"TxBase":{}})", nullptr, "0a00 120101"},
      {"TxDepositIn", "0a00 120101", R"({"TxBase":{},"Puk":"AQ=="})", nullptr, "0a00 120101"},
      {"TxVoteIn", "188080808010", "{}", nullptr, ""},
      {"TxNameIn", "1a00 1a026162", R"({"NetIds":["","YWI="]})", nullptr, "1a00 1a026162"},
      // A vote-in read as a vote-out keeps field 5.
      {"TxVoteOut", "0a00 120101 1801 220102 2801", R"({"TxBase":{},"Vote":"AQ==","VoteType":1,"VoteAddr":"Ag=="})", nullptr,
       "0a00 120101 1801 220102 2801"},
      {"TxNFTDestroy", "0a00 120101 1a0102 220103", R"({"TxBase":{},"ID":"AQ=="})", nullptr, "0a00 120101 1a0102 220103"},
      // An unknown group is kept whole, keys included; the closing field
      // number is not compared with the opening one.
      {"TxPay", "0a00 6b 0801 7a0161 6c", R"({"TxBase":{}})", nullptr, "0a00 6b 0801 7a0161 6c"},
      {"TxPay", "6b 0801 7c", "{}", nullptr, "6b 0801 7c"},
      // Two bases merge: a later value replaces, inputs append.
      {"TxPay", "0a021004 0a02380a", R"({"TxBase":{"Type":4,"Gas":10}})", nullptr, "0a041004380a"},
      {"TxPay", "0a021004 0a02380a 0a021005", R"({"TxBase":{"Type":5,"Gas":10}})", nullptr, "0a041005380a"},
      {"TxPay", "0a023200 0a0432020801", nullptr, nullptr, "0a06 3200 32020801"},
      {"TxPay", "0a021004 0a02 3803", nullptr, nullptr, "0a04 1004 3803"},
  };
  // Varints wider than their field are cut, not refused: 8580808010 is 2^32 + 5, so a 32-bit field
  // reads 5 and writes 05, while 8080808010 is 2^32, reads as 0 and is not written at all. A bool
  // sent as 2 is true and is written as 1. In the group rows 6b is field 13 opening (13 * 8 + 3),
  // 6c closes field 13 and 7c closes field 15.
  protort::testing::CheckDecodings("go_protos", cases);
}

// Two bases in one pay merge: Type from the first, Gas from the second;
// Unmarshal by itself merges into what the record holds.
TEST(ChainRecords, BasesMerge) {
  // The first input holds field 1 twice: 1004 sets Type to 4 and 380a sets Gas to 10. The second
  // occurrence must be read into the base that the first one made; a fresh base for each
  // occurrence would lose Type.
  TxPay p;
  ASSERT_TRUE(p.Unmarshal(Unhex("0a021004 0a02380a")));
  ASSERT_TRUE(p.TxBase.has_value());
  EXPECT_EQ(p.GetTxBase().GetType(), 4u);
  EXPECT_EQ(p.GetTxBase().GetGas(), 10u);
  // This second call has no Reset before it, so LockHeight 5 joins the Type and Gas already held.
  // Code that reuses one record for unrelated inputs has to Reset in between, or values of the
  // earlier input show through.
  ASSERT_TRUE(p.Unmarshal(Unhex("0a024005")));
  EXPECT_EQ(p.GetTxBase().GetType(), 4u);
  EXPECT_EQ(p.GetTxBase().GetLockHeight(), 5u);
  // Reset must drop the nested base itself and not just clear its fields: a base that is present
  // but empty would still be written as 0a00, and the encoding would not be empty.
  p.Reset();
  EXPECT_FALSE(p.TxBase.has_value());
  EXPECT_EQ(p.Marshal(), "");
}

// Doubles: NaN is written with its bits, negative zero is not; a failed
// list entry stays appended; fields before a failure stay decoded.
TEST(ChainRecords, EdgeValues) {
  TxTokenNewOrder nan;
  // The lowest bit is set besides the usual quiet NaN pattern, so a writer or reader that swaps in
  // a standard NaN is noticed. The key 39 is field 7 as a 64-bit value, followed by the eight
  // bytes with the lowest first.
  nan.Price = std::bit_cast<double>(uint64_t{0x7ff8000000000001});
  EXPECT_EQ(utils::HexEncode(nan.Marshal()), "39010000000000f87f");
  TxTokenNewOrder nan_back;
  ASSERT_TRUE(nan_back.Unmarshal(nan.Marshal()));
  // The bits are compared because a NaN is not equal to itself, so comparing the doubles would
  // fail even after a perfect round trip.
  EXPECT_EQ(std::bit_cast<uint64_t>(nan_back.GetPrice()), 0x7ff8000000000001u);
  OrderInfo zero;
  // Negative zero compares equal to zero, so it counts as the default and is left out. Its sign is
  // thereby lost on the way through the bytes, and Size has to apply the same test as Marshal or
  // the two would disagree by the nine bytes of key and value.
  zero.Price = -0.0;
  EXPECT_EQ(zero.Marshal(), "");
  EXPECT_EQ(zero.Size(), 0u);
  OrderInfo zero_back;
  ASSERT_TRUE(zero_back.Unmarshal(zero.Marshal()));
  EXPECT_EQ(zero_back.GetPrice(), 0.0);
  // The sign is asked for separately, since 0.0 == -0.0 holds and the comparison above could not
  // tell the two apart.
  EXPECT_FALSE(std::signbit(zero_back.GetPrice()));

  TxMultsignPay pay;
  // Field 3 announces 2 bytes, and these hold field 1 with a length of 5 and nothing after it. The
  // outer length is in order and the fault lies inside the element, which has already been
  // appended when its own decoding fails, hence the list size of 1 afterwards.
  auto st = pay.Unmarshal(Unhex("1a020a05"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrUnexpectedEOF);
  EXPECT_EQ(pay.GetMultVins().size(), 1u);

  TxContract c;
  // The first field is complete and sets Action to "a". The second claims ten bytes (0a) while
  // only four follow. A failed Unmarshal does not roll back, so a caller must not take a filled
  // field as a sign of success.
  st = c.Unmarshal(Unhex("120161 1a0a01020304"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrUnexpectedEOF);
  EXPECT_EQ(c.GetAction(), "a");

  // Getters of absent records give zero values.
  const TxSwap none;
  // The record is const, so asking for a base that is absent cannot create one on the side; the
  // getter has to answer with an empty base whose own getters can be chained without a check for
  // presence.
  EXPECT_EQ(none.GetTxBase().GetType(), 0u);
  EXPECT_TRUE(none.GetTokenVinRecv().empty());
  EXPECT_EQ(TxNFTExchange().GetNFT_RecipientAddr(), "");
  EXPECT_EQ(TokenInfo().GetTokenId(), "");
  EXPECT_EQ(TxDepositFreeGas().GetDepositAddress(), "");
  EXPECT_EQ(TxTokenPay().GetToken_VinTotal(), 0u);
  EXPECT_EQ(OrderInfo().GetState(), 0);

  // Marshal gives exactly Size bytes; the sized-buffer writer fills the end.
  TxSwap s;
  // Emplace makes the optional base present before its field is set. The record mixes a nested
  // base, a plain number and two lists, so Size has to add up nested lengths as well as plain
  // values.
  s.TxBase.Emplace().Type = 37;
  s.LockhightPromoter = 300;
  s.TokenVinRecv.emplace_back().Puk = std::string(32, '\x01');
  s.TokenVoutRecv.emplace_back().Value = 5;
  const std::string enc = s.Marshal();
  EXPECT_EQ(enc.size(), s.Size());
  // The buffer is 3 bytes longer than the encoding. The writer works towards the front from the
  // end of the buffer, so the record occupies the last bytes and starts at offset 3. The result is
  // the number of bytes written, not the offset where they start.
  std::string buf(enc.size() + 3, '\0');
  auto n = s.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, enc.size());
  EXPECT_EQ(buf.substr(3), enc);
}

// Per-file failures: the same faults given to one record of each file fail
// with that record's texts and that file's own error values.
struct FileCase {
  const char* file;
  const char* record;
  // The address also identifies the file: rows of one file share it, and ErrorsPerFile compares
  // these pointers to decide whether two rows must have different error values.
  const protort::FileErrors* errors;
  // Spelled as in the reader's error texts, which can differ from the JSON name: TokenInfo has
  // "TokenId" here, while its JSON form uses token_id.
  const char* field1;  // record field name of field 1
  // Either 0 (varint) or 2 (length-delimited) in the table below. ErrorsPerFile sends the other of
  // the two as the wrong type and runs its length faults on field 1 when this is 2.
  int field1_wire;     // its wire type
};

// Each of the package's 40 files has at least one row, and a file with several records may have
// more, such as the three of erc20.proto, which then share one error set. A new file needs a row
// here as well as one in kRegistered. The table stores addresses of the error sets, so building it
// does not read them and does not depend on which static object is initialized first.
const FileCase kFileCases[] = {
    {"blockforwitness.proto", "BlockForWitness", &kErrorsBlockforwitness, "GroupHeight", 0},
    {"blockhead.proto", "BlockHead", &kErrorsBlockhead, "Hash", 2},
    {"blockheadandtxs.proto", "BlockHeadAndTxs", &kErrorsBlockheadandtxs, "StaretBlockHash", 2},
    {"blockheadandtxs_repeated.proto", "RepeatedBlockHeadAndTxs", &kErrorsBlockheadandtxsRepeated, "Bhat", 2},
    {"blocksign.proto", "BlockSign", &kErrorsBlocksign, "Sign", 2},
    {"chaininfo.proto", "ChainInfo", &kErrorsChaininfo, "StartBlockHash", 2},
    {"erc20.proto", "Erc20", &kErrorsErc20, "From", 2},
    {"erc20.proto", "Erc721", &kErrorsErc20, "From", 2},
    {"erc20.proto", "Erc1155", &kErrorsErc20, "From", 2},
    {"getblockheadvomorerequest.proto", "GetBlockHeadVOMoreRequest", &kErrorsGetblockheadvomorerequest, "Height", 0},
    {"history_item.proto", "HistoryItem", &kErrorsHistoryItem, "GenerateId", 2},
    {"nameinfo.proto", "Nameinfo", &kErrorsNameinfo, "Name", 2},
    {"payload.proto", "CommunitySign", &kErrorsPayload, "Type", 0},
    {"repeated_bytes.proto", "RepeatedBytes", &kErrorsRepeatedBytes, "Bss", 2},
    {"snapshot_account.proto", "AccountSnapshot", &kErrorsSnapshotAccount, "Balance", 2},
    {"snapshot_balancehistory.proto", "SnapshotBalanceHistory", &kErrorsSnapshotBalancehistory, "GenerateMaxId", 2},
    {"snapshot_contract.proto", "ContractSnapshot", &kErrorsSnapshotContract, "Origin", 2},
    {"snapshot_contract.proto", "ContractSnapshotInfo", &kErrorsSnapshotContract, "BlockHeight", 0},
    {"snapshotchain.proto", "SnapshotChain", &kErrorsSnapshotchain, "No", 0},
    {"snapshotchain.proto", "SnapshotWitnessBackup", &kErrorsSnapshotchain, "Witnesses", 2},
    {"snapshotchain.proto", "BackupWitness", &kErrorsSnapshotchain, "Addr", 2},
    {"snapshotchain.proto", "VoteScoreArr", &kErrorsSnapshotchain, "VoteScoreArr", 2},
    {"snapshotchain.proto", "VoteScore", &kErrorsSnapshotchain, "Witness", 2},
    {"snapshotchain.proto", "SnapshotBalanceManager", &kErrorsSnapshotchain, "CountTotal", 0},
    {"snapshotchain.proto", "Addresses", &kErrorsSnapshotchain, "Addresses", 2},
    {"snapshotchain.proto", "DepositFreeGas", &kErrorsSnapshotchain, "Owner", 2},
    {"snapshotchain.proto", "TxItem", &kErrorsSnapshotchain, "Addr", 2},
    {"snapshotchain.proto", "DepositInfo", &kErrorsSnapshotchain, "WitnessAddr", 2},
    {"snapshotchain.proto", "SnapshotWitnessChain", &kErrorsSnapshotchain, "WitnessNotGroup", 2},
    {"snapshotchain.proto", "SnapshotWitnessBigGroup", &kErrorsSnapshotchain, "Witnesses", 2},
    {"snapshotchain.proto", "SnapshotWitnessSmallGroup", &kErrorsSnapshotchain, "Task", 0},
    {"snapshotchain.proto", "SnapshotGroup", &kErrorsSnapshotchain, "Height", 0},
    {"snapshotchain.proto", "SnapshotWitness", &kErrorsSnapshotchain, "Addr", 2},
    {"snapshotchain.proto", "SnapshotBlock", &kErrorsSnapshotchain, "Id", 2},
    {"state_object.proto", "StateObject", &kErrorsStateObject, "Address", 2},
    {"storepeer.proto", "StorePeer", &kErrorsStorepeer, "AddrNet", 2},
    {"subscribe.proto", "SubscriberReq", &kErrorsSubscribe, "Header", 2},
    {"subscribe.proto", "ReqHeader", &kErrorsSubscribe, "TxId", 2},
    {"subscribe.proto", "SubscribeContractEventPayload", &kErrorsSubscribe, "Topic", 2},
    {"subscribe.proto", "SubscriberResp", &kErrorsSubscribe, "Data", 2},
    {"subscribe.proto", "ContractEvent", &kErrorsSubscribe, "Topic", 2},
    {"subscribe.proto", "ContractEventInfo", &kErrorsSubscribe, "BlockHeight", 0},
    {"subscribe.proto", "ContractEventInfoList", &kErrorsSubscribe, "ContractEvents", 2},
    {"tx_address_bind.proto", "TxAddressBind", &kErrorsTxAddressBind, "TxBase", 2},
    {"tx_address_frozen.proto", "TxAddressFrozen", &kErrorsTxAddressFrozen, "TxBase", 2},
    {"tx_address_transfer.proto", "TxAddressTransfer", &kErrorsTxAddressTransfer, "TxBase", 2},
    {"tx_contract.proto", "TxContract", &kErrorsTxContract, "TxBase", 2},
    {"tx_depos.proto", "TxDepositIn", &kErrorsTxDepos, "TxBase", 2},
    {"tx_depos.proto", "TxDepositOut", &kErrorsTxDepos, "TxBase", 2},
    {"tx_deposit_free_gas.proto", "TxDepositFreeGas", &kErrorsTxDepositFreeGas, "TxBase", 2},
    {"tx_multsign.proto", "MultsignSet", &kErrorsTxMultsign, "MultAddress", 2},
    {"tx_multsign.proto", "TxMultsignName", &kErrorsTxMultsign, "TxBase", 2},
    {"tx_name.proto", "TxNameIn", &kErrorsTxName, "TxBase", 2},
    {"tx_nft.proto", "TxNFT", &kErrorsTxNft, "TxBase", 2},
    {"tx_nft_destroy.proto", "TxNFTDestroy", &kErrorsTxNftDestroy, "TxBase", 2},
    {"tx_nft_exchange.proto", "TxNFTExchange", &kErrorsTxNftExchange, "TxBase", 2},
    {"tx_pay.proto", "TxPay", &kErrorsTxPay, "TxBase", 2},
    {"tx_reward.proto", "TxReward", &kErrorsTxReward, "TxBase", 2},
    {"tx_reward.proto", "CustomTxEvents", &kErrorsTxReward, "TxId", 2},
    {"tx_reward.proto", "CustomTxEvent", &kErrorsTxReward, "Addr", 2},
    {"tx_swap.proto", "TxSwap", &kErrorsTxSwap, "TxBase", 2},
    {"tx_token_order.proto", "TxTokenNewOrder", &kErrorsTxTokenOrder, "TxBase", 2},
    {"tx_token_order.proto", "OrderInfo", &kErrorsTxTokenOrder, "OrderId", 2},
    {"tx_token_pay.proto", "TxTokenPay", &kErrorsTxTokenPay, "TxBase", 2},
    {"tx_token_publish.proto", "TxTokenPublish", &kErrorsTxTokenPublish, "TxBase", 2},
    {"tx_token_publish.proto", "TokenInfo", &kErrorsTxTokenPublish, "TokenId", 2},
    {"tx_vote.proto", "TxVoteIn", &kErrorsTxVote, "TxBase", 2},
    {"tx_vote_reward.proto", "TxVoteReward", &kErrorsTxVoteReward, "TxBase", 2},
    {"txbase.proto", "TxBase", &kErrorsTxbase, "Hash", 2},
    {"txbase.proto", "Vin", &kErrorsTxbase, "Puk", 2},
    {"txbase.proto", "Vout", &kErrorsTxbase, "Value", 0},
    {"while_list_info.proto", "WhileListInfo", &kErrorsWhileListInfo, "TCPHost", 0},
};

TEST(ChainRecords, ErrorsPerFile) {
  // Twenty hex digits, so ten bytes ff. Each has its continuation bit set, and a 64-bit varint
  // ends by its tenth byte, so the 01 added below makes an eleventh and the number overflows.
  const std::string ten_ff(20, 'f');
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.record);
    const std::string r = c.record;
    // Decodes into a new record on each call, so nothing left by one failed input reaches the
    // next. If an input is accepted after all, the expectation reports its hex and a stand-alone
    // error is returned, which then fails the caller's comparison too instead of reading an error
    // that is not there.
    auto fails = [&](std::string_view hex) {
      auto m = New(r);
      auto st = m->Unmarshal(Unhex(hex));
      EXPECT_FALSE(st) << hex;
      return st ? utils::Error("no failure") : st.error();
    };
    // A key of 00 is field 0 with wire type 0, and 02 is field 0 with wire type 2. No field has
    // the number 0, and the text names the record that was being read.
    EXPECT_EQ(fails("00").message(), "proto: " + r + ": illegal tag 0 (wire type 0)");
    EXPECT_EQ(fails("02").message(), "proto: " + r + ": illegal tag 0 (wire type 2)");
    // Key 2^35: field number 2^32 taken as 32 bits is 0; the whole key printed.
    EXPECT_EQ(fails("808080808001").message(), "proto: " + r + ": illegal tag 0 (wire type 34359738368)");
    // 0c is field 1 with wire type 4, the end of a group. 04 on the next check is field 0 with the
    // same wire type and gets the same answer, which fixes the order of the reader's checks: the
    // end of a group is looked for before field number 0.
    EXPECT_EQ(fails("0c").message(), "proto: " + r + ": wiretype end group for non-group");
    EXPECT_EQ(fails("04").message(), "proto: " + r + ": wiretype end group for non-group");
    // Field 30 is declared by none of them (the package's largest is 25).
    EXPECT_EQ(fails("f601").message(), "proto: illegal wireType 6");
    // 0e is field 1 with wire type 6. A declared field compares the type with its own and names
    // itself in the text, while the unknown field 30 above reaches the skip routine, which calls
    // the type itself illegal. The same bad type thus has two texts, depending on whether the
    // field is declared.
    EXPECT_EQ(fails("0e").message(), "proto: wrong wireType = 6 for field " + std::string(c.field1));
    // Picks a type that is valid on the wire but wrong for this field. For a varint field the
    // input is 0a00, a length-delimited value of no bytes; otherwise it is 0800, the varint 0.
    const int other = c.field1_wire == 0 ? 2 : 0;
    EXPECT_EQ(fails(other == 0 ? "0800" : "0a00").message(),
              "proto: wrong wireType = " + std::to_string(other) + " for field " + c.field1);
    // Here the overlong varint is the key itself. On the next line f001 is a valid key for field
    // 30 as a varint (30 * 8 + 0 = 240) and the overlong number is its value, so the overflow
    // arises while an unknown field is skipped.
    EXPECT_EQ(fails(ten_ff + "01"), c.errors->int_overflow);
    EXPECT_EQ(fails("f001" + ten_ff + "01"), c.errors->int_overflow);
    // f201 is field 30 as length-delimited. The length 80808080808080808001 is 2^63, which is
    // negative as a signed 64-bit number, and the all-ones length below is -1. Both must be
    // refused as lengths before they are added to a position.
    EXPECT_EQ(fails("f201 80808080808080808001"), c.errors->invalid_length);
    EXPECT_EQ(fails("f201 ffffffffffffffffff01"), c.errors->invalid_length);
    // The length 5 is valid but just one byte follows; on the next line the length itself is
    // missing. Both count as input that ends too early, and this error is shared by all files,
    // unlike the three values in FileErrors.
    EXPECT_EQ(fails("f201 0501"), protort::kErrUnexpectedEOF);
    EXPECT_EQ(fails("f201"), protort::kErrUnexpectedEOF);
    // The file's skip routine refuses an end-group tag met first.
    const std::string end_group = Unhex("0c");
    // Skip is called directly because a record's reader answers the tag 0c with its own text, as
    // checked above, before it would skip anything. The file's error set is passed in, and that is
    // how one shared routine can fail with values that belong to the file.
    auto skipped = protort::Skip(protort::Bytes(end_group), end_group.size(), *c.errors);
    EXPECT_FALSE(skipped);
    if (!skipped) {
      EXPECT_EQ(skipped.error(), c.errors->unexpected_end_of_group);
    }
    // The same two length faults on a declared field, which takes the field's own path and not the
    // skipping one. Records whose field 1 is a varint are left out, since the key 0a would already
    // fail there for its wire type.
    if (c.field1_wire == 2) {
      EXPECT_EQ(fails("0a 80808080808080808001"), c.errors->invalid_length);
      EXPECT_EQ(fails("0a 0501"), protort::kErrUnexpectedEOF);
    }
    // Not another file's value, though the text is the same.
    for (const FileCase& o : kFileCases) {
      // Rows of the same file share their errors and must not be compared: Erc20 and Erc721 fail
      // with the same value. For other files the texts are equal, so the inequality shows that
      // errors compare by identity and not by message.
      if (o.errors != c.errors) {
        EXPECT_NE(fails(ten_ff + "01"), o.errors->int_overflow);
      }
    }
  }
}

// Failures listed by record. Field names in these texts have a spelling of their own: an
// underscore before a small letter goes and the letter is raised, while one before a capital
// stays, so Token_Vin_total appears as Token_VinTotal and NFT_Recipient_addr as NFT_RecipientAddr.
TEST(ChainRecords, RecordTexts) {
  // Only the failure text is filled in, as a refused input has neither a record nor a re-encoding
  // to compare. The wire type is checked before the value is read, so a lone 1a given to TxVoteIn
  // reports the type and not the missing length. A fault inside a base names the base: 0a0100
  // given to TxPay is an illegal tag of TxBase.
  const DecodeCase cases[] = {
      {"TxBase", "1200", nullptr, "proto: wrong wireType = 2 for field Type", nullptr},
      {"TxBase", "1a00", nullptr, "proto: wrong wireType = 2 for field VinTotal", nullptr},
      {"TxBase", "2a00", nullptr, "proto: wrong wireType = 2 for field VoutTotal", nullptr},
      {"TxPay", "0c", nullptr, "proto: TxPay: wiretype end group for non-group", nullptr},
      {"TxPay", "0a0100", nullptr, "proto: TxBase: illegal tag 0 (wire type 0)", nullptr},
      {"TxPay", "0a021a00", nullptr, "proto: wrong wireType = 2 for field VinTotal", nullptr},
      {"TxReward", "1200", nullptr, "proto: wrong wireType = 2 for field AllReward", nullptr},
      {"TxTokenNewOrder", "3800", nullptr, "proto: wrong wireType = 0 for field Price", nullptr},
      {"TxTokenNewOrder", "39 01020304050607", nullptr, "unexpected EOF", nullptr},
      {"OrderInfo", "4200", nullptr, "proto: wrong wireType = 2 for field State", nullptr},
      {"TxAddressTransfer", "1000", nullptr, "proto: wrong wireType = 0 for field PayAddress", nullptr},
      {"TxMultsignName", "4a00", nullptr, "proto: wrong wireType = 2 for field NameActionType", nullptr},
      {"TxMultsignPay", "1800", nullptr, "proto: wrong wireType = 0 for field MultVins", nullptr},
      {"TxMultsignName", "48ffffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
      {"TxContract", "2a00", nullptr, "proto: wrong wireType = 2 for field GasPrice", nullptr},
      {"TxTokenPay", "1a00", nullptr, "proto: wrong wireType = 2 for field Token_VinTotal", nullptr},
      {"TxTokenPublish", "3200", nullptr, "proto: wrong wireType = 2 for field Token_VoutTotal", nullptr},
      {"TxDepositFreeGas", "1200", nullptr, "proto: wrong wireType = 2 for field Deposit", nullptr},
      {"TxDepositFreeGas", "1800", nullptr, "proto: wrong wireType = 0 for field DepositAddress", nullptr},
      {"TxVoteIn", "1a", nullptr, "proto: wrong wireType = 2 for field VoteType", nullptr},
      {"TxVoteIn", "02", nullptr, "proto: TxVoteIn: illegal tag 0 (wire type 2)", nullptr},
      {"TxVoteIn", "04", nullptr, "proto: TxVoteIn: wiretype end group for non-group", nullptr},
      {"TxVoteIn", "12050102", nullptr, "unexpected EOF", nullptr},
      {"TxNFTExchange", "2000", nullptr, "proto: wrong wireType = 0 for field NFT_RecipientAddr", nullptr},
      {"TxNFTExchange", "2800", nullptr, "proto: wrong wireType = 0 for field NFT_RecipientPuk", nullptr},
      {"TxNFTExchange", "3000", nullptr, "proto: wrong wireType = 0 for field NFT_RecipientSign", nullptr},
      {"CommunitySign", "0a00", nullptr, "proto: wrong wireType = 2 for field Type", nullptr},
      {"TxSwap", "3200", nullptr, "proto: wrong wireType = 2 for field LockhightPromoter", nullptr},
      {"CustomTxEvent", "1a00", nullptr, "proto: wrong wireType = 2 for field Type", nullptr},
      {"CustomTxEvents", "1000", nullptr, "proto: wrong wireType = 0 for field CustomTxEvents", nullptr},
  };
  protort::testing::CheckDecodings("go_protos", cases);

  // A fault inside a nested base carries the base file's values.
  TxContract c;
  // The base is 12 bytes long (0c): the key 10 for Type, ten bytes ff and 01. The outer record
  // passes the nested error on as it is, so a caller who tests for one file's overflow has to
  // expect the value of the imported file as well.
  auto st = c.Unmarshal(Unhex("0a0c 10ffffffffffffffffffff01"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrIntOverflowTxbase);
  EXPECT_NE(st.error(), ErrIntOverflowTxContract);
  TxSwap s;
  // Field 10 holds three bytes: the key 1a and a length, 8080, whose last byte still asks for
  // another. The nested reader sees just these three bytes, so it runs out of input.
  st = s.Unmarshal(Unhex("5203 1a8080"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrUnexpectedEOF);
  // The same record is used again after its failure, and each call is judged by its own error.
  // Field 11 holds 11 bytes (0b): the key 22 and the ten-byte length 2^63. The negative length is
  // found inside the element, so the value is that of txbase.proto.
  st = s.Unmarshal(Unhex("5a0b 22 80808080808080808001"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInvalidLengthTxbase);
}

// Records encoded by python3-protobuf: the JSON form encodes to its bytes,
// its bytes decode to the same record.
TEST(ChainRecords, IndependentVectors) {
  const AllFieldsCase cases[] = {
#include "all_records.inc"
  };
  // Guards against an include that lost rows, which would otherwise pass unnoticed. The 35 agrees
  // with the test below, where 26 transaction types and the nine excluded ones add up to it. A
  // record type added to the vectors changes both counts.
  ASSERT_EQ(std::size(cases), 35u * 4u);
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
  // Texts holding bytes that are no UTF-8 decode and encode unchanged.
  const vector_rows::RawRow raw[] = {
#define CHAIN_RAW_ROWS
#include "all_records.inc"
#undef CHAIN_RAW_ROWS
  };
  // These rows come from the same include, which yields another kind of row while CHAIN_RAW_ROWS
  // is defined. The macro is undefined again at once because EveryTransactionReadsAsPay includes
  // the file once more and needs the plain rows.
  vector_rows::CheckRawRows(raw);
}

// The bytes of every transaction record decode as a pay and encode again
// unchanged, the class's own fields kept as unknown bytes.
TEST(ChainRecords, EveryTransactionReadsAsPay) {
  const AllFieldsCase cases[] = {
#include "all_records.inc"
  };
  // Types that do not carry a TxBase in field 1, so reading them as a pay makes no sense: field 1
  // of Vout is a varint and would be refused, and the Puk bytes of Vin would be parsed as a base.
  // A new record type of this kind has to be listed here, or the loop below treats it as a
  // transaction.
  const std::set<std::string> not_transactions = {"TxBase",    "Vin",         "Vout",      "CustomTxEvents", "CustomTxEvent",
                                                  "OrderInfo", "MultsignSet", "TokenInfo", "CommunitySign"};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    if (not_transactions.contains(c.type)) continue;
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    // Collects the types that were really tried, so that the count after the loop notices vectors
    // that went missing or were filtered out by mistake.
    seen.insert(c.type);
    TxPay p;
    ASSERT_TRUE(p.Unmarshal(Unhex(c.hex)));
    // This holds because the base, field 1, comes first in the vectors: the pay writes its
    // declared field first and then the unknown bytes in the order they arrived. The row's text is
    // compared directly, so the vectors have to be in the form HexEncode gives.
    EXPECT_EQ(utils::HexEncode(p.Marshal()), c.hex);
    // The class's record sees the same base.
    auto full = New(c.type);
    ASSERT_TRUE(full->Unmarshal(Unhex(c.hex)));
    // A pay with nothing but the base copied in has no unknown bytes, so its encoding must be the
    // beginning of the whole record's. If a row has no base, this encoding is empty, and every
    // string starts with the empty one.
    TxPay base_only;
    if (p.TxBase) base_only.TxBase = p.TxBase;
    EXPECT_TRUE(protort::testing::Hex(c.hex).starts_with(utils::HexEncode(base_only.Marshal())));
  }
  EXPECT_EQ(seen.size(), 26u);
}

// The package's files in registration order, each with its enumerations,
// its records in declaration order and its imports.
struct RegisteredFile {
  std::string file;
  // Names without the package prefix, which Registration adds. They are expected ahead of the
  // file's records in the list of type names.
  std::vector<std::string> enums;
  // The order counts: the position of a name is the index its descriptor path must have, so Vin,
  // second in txbase.proto, has the path {1}.
  std::vector<std::string> records;
  // Compared with the dependency list inside the file's descriptor, element by element, so the
  // order matters here too.
  std::vector<std::string> imports;
  const protort::FileErrors* errors;
  // Table entry types, after their record, in byte order of their names.
  std::map<std::string, std::vector<std::string>> entries = {};
};

// Rows must stay in byte order of the file names, which is not plain dictionary order: '.' sorts
// before '_' and '_' before the small letters, so blockheadandtxs.proto precedes
// blockheadandtxs_repeated.proto, and tx_vote_reward.proto precedes txbase.proto. Registration
// checks this order and takes the expected list of types from it.
const std::vector<RegisteredFile> kRegistered = {
    {"blockforwitness.proto", {}, {"BlockForWitness"}, {}, &kErrorsBlockforwitness},
    {"blockhead.proto", {}, {"BlockHead"}, {}, &kErrorsBlockhead},
    {"blockheadandtxs.proto", {}, {"BlockHeadAndTxs"}, {"blockhead.proto"}, &kErrorsBlockheadandtxs},
    {"blockheadandtxs_repeated.proto", {}, {"RepeatedBlockHeadAndTxs"}, {"blockheadandtxs.proto"},
     &kErrorsBlockheadandtxsRepeated},
    {"blocksign.proto", {}, {"BlockSign"}, {}, &kErrorsBlocksign},
    {"chaininfo.proto", {}, {"ChainInfo"}, {}, &kErrorsChaininfo},
    {"erc20.proto", {}, {"Erc20", "Erc721", "Erc1155"}, {}, &kErrorsErc20},
    {"getblockheadvomorerequest.proto", {}, {"GetBlockHeadVOMoreRequest"}, {}, &kErrorsGetblockheadvomorerequest},
    {"history_item.proto", {}, {"HistoryItem"}, {}, &kErrorsHistoryItem},
    {"nameinfo.proto", {}, {"Nameinfo"}, {}, &kErrorsNameinfo},
    {"payload.proto", {}, {"CommunitySign"}, {}, &kErrorsPayload},
    {"repeated_bytes.proto", {}, {"RepeatedBytes"}, {}, &kErrorsRepeatedBytes},
    {"snapshot_account.proto",
     {},
     {"AccountSnapshot"},
     {},
     &kErrorsSnapshotAccount,
     {{"AccountSnapshot", {"BalanceEntry", "NonceEntry"}}}},
    {"snapshot_balancehistory.proto",
     {},
     {"SnapshotBalanceHistory"},
     {},
     &kErrorsSnapshotBalancehistory,
     {{"SnapshotBalanceHistory", {"GenerateMaxIdForAccountEntry"}}}},
    {"snapshot_contract.proto",
     {},
     {"ContractSnapshot", "ContractSnapshotInfo"},
     {},
     &kErrorsSnapshotContract,
     {{"ContractSnapshot", {"ContractsEntry", "DestructContractsEntry"}},
      {"ContractSnapshotInfo", {"ContractAccountDataEntry", "DestructSetEntry"}}}},
    {"snapshotchain.proto",
     {},
     {"SnapshotChain", "SnapshotWitnessBackup", "BackupWitness", "VoteScoreArr", "VoteScore", "SnapshotBalanceManager",
      "Addresses", "TxAveGas", "DepositFreeGas", "TxItem", "DepositInfo", "SnapshotWitnessChain", "SnapshotWitnessBigGroup",
      "SnapshotWitnessSmallGroup", "SnapshotGroup", "SnapshotWitness", "SnapshotBlock"},
     {},
     &kErrorsSnapshotchain,
     {{"SnapshotWitnessBackup",
       {"BlacklistEntry", "LightNodeEntry", "VoteCommunityEntry", "VoteCommunityListEntry", "VoteEntry", "VoteListEntry",
        "WitnessesMapEntry"}},
      {"SnapshotBalanceManager",
       {"AddBlockNumEntry", "AddBlockRewardEntry", "AddrRewardEntry", "BlockIndexEntry", "CommunityMapLightsEntry",
        "CommunityRewardPoolEntry", "CommunityVoteEntry", "DepositCommunityEntry", "DepositFreeGasEntry", "DepositLightEntry",
        "DepositVoteEntry", "DepositWitnessEntry", "LastVoteOpEntry", "NameNetRewardPoolEntry", "OtherDepositEntry",
        "WitnessMapCommunitysEntry", "WitnessRatioEntry", "WitnessRewardPoolEntry", "WitnessVoteEntry"}},
      {"SnapshotWitnessChain", {"AllWitnessNotGroupEntry"}}}},
    {"state_object.proto", {}, {"StateObject"}, {}, &kErrorsStateObject, {{"StateObject", {"CacheStorageEntry"}}}},
    {"storepeer.proto", {}, {"StorePeer"}, {}, &kErrorsStorepeer},
    {"subscribe.proto",
     {"ReqType"},
     {"SubscriberReq", "ReqHeader", "SubscribeContractEventPayload", "SubscriberResp", "ContractEvent", "ContractEventInfo",
      "ContractEventInfoList"},
     {},
     &kErrorsSubscribe},
    {"tx_address_bind.proto", {}, {"TxAddressBind"}, {"txbase.proto"}, &kErrorsTxAddressBind},
    {"tx_address_frozen.proto", {}, {"TxAddressFrozen"}, {"txbase.proto"}, &kErrorsTxAddressFrozen},
    {"tx_address_transfer.proto", {}, {"TxAddressTransfer"}, {"txbase.proto"}, &kErrorsTxAddressTransfer},
    {"tx_contract.proto", {}, {"TxContract"}, {"txbase.proto"}, &kErrorsTxContract},
    {"tx_depos.proto", {}, {"TxDepositIn", "TxDepositOut"}, {"txbase.proto"}, &kErrorsTxDepos},
    {"tx_deposit_free_gas.proto", {}, {"TxDepositFreeGas"}, {"txbase.proto"}, &kErrorsTxDepositFreeGas},
    {"tx_multsign.proto", {}, {"MultsignSet", "TxMultsignAddr", "TxMultsignPay", "TxMultsignName"}, {"txbase.proto"},
     &kErrorsTxMultsign},
    {"tx_name.proto", {}, {"TxNameIn", "TxNameOut"}, {"txbase.proto"}, &kErrorsTxName},
    {"tx_nft.proto", {}, {"TxNFT"}, {"txbase.proto"}, &kErrorsTxNft},
    {"tx_nft_destroy.proto", {}, {"TxNFTDestroy"}, {"txbase.proto"}, &kErrorsTxNftDestroy},
    {"tx_nft_exchange.proto", {}, {"TxNFTExchange"}, {"txbase.proto"}, &kErrorsTxNftExchange},
    {"tx_pay.proto", {}, {"TxPay"}, {"txbase.proto"}, &kErrorsTxPay},
    {"tx_reward.proto", {}, {"TxReward", "CustomTxEvents", "CustomTxEvent"}, {"txbase.proto"}, &kErrorsTxReward},
    {"tx_swap.proto", {}, {"TxSwap"}, {"txbase.proto"}, &kErrorsTxSwap},
    {"tx_token_order.proto", {}, {"TxTokenNewOrder", "TxTokenSwapOrder", "TxTokenCancelOrder", "OrderInfo"}, {"txbase.proto"},
     &kErrorsTxTokenOrder},
    {"tx_token_pay.proto", {}, {"TxTokenPay"}, {"txbase.proto"}, &kErrorsTxTokenPay},
    {"tx_token_publish.proto", {}, {"TxTokenPublish", "TokenInfo"}, {"txbase.proto"}, &kErrorsTxTokenPublish},
    {"tx_vote.proto", {}, {"TxVoteIn", "TxVoteOut"}, {"txbase.proto"}, &kErrorsTxVote},
    {"tx_vote_reward.proto", {}, {"TxVoteReward"}, {"txbase.proto"}, &kErrorsTxVoteReward},
    {"txbase.proto", {}, {"TxBase", "Vin", "Vout"}, {}, &kErrorsTxbase},
    {"while_list_info.proto", {}, {"WhileListInfo"}, {}, &kErrorsWhileListInfo},
};

// Compares the global registry with kRegistered in several passes: first the names and their
// order, then the error values, then each file's descriptor with the records and map entries it
// declares.
TEST(ChainRecords, Registration) {
  RegisterChainProtos();
  const protort::Registry& r = protort::GlobalRegistry();
  // The wanted types are gathered in the registry's order: for each file its enumerations, then
  // each record followed directly by its map entries. An entry's name includes its record, as in
  // go_protos.AccountSnapshot.BalanceEntry.
  std::vector<std::string> want_files, want_types;
  size_t records = 0, entries = 0;
  for (const auto& f : kRegistered) {
    want_files.push_back(f.file);
    for (const auto& n : f.enums) want_types.push_back("go_protos." + n);
    for (const auto& n : f.records) {
      want_types.push_back("go_protos." + n);
      if (auto it = f.entries.find(n); it != f.entries.end()) {
        for (const auto& e : it->second) want_types.push_back("go_protos." + n + "." + e);
        entries += it->second.size();
      }
    }
    records += f.records.size();
  }
  // Fixed totals, so that a row dropped from kRegistered by accident does not simply shrink the
  // expectation along with the table. Adding a file, record or map field means updating them.
  EXPECT_EQ(records, 79u);
  EXPECT_EQ(entries, 35u);
  EXPECT_EQ(want_files.size(), 40u);
  // The files and names in byte order of the file names.
  auto by_bytes = want_files;
  // Checks the table itself and not the registry: if the rows were out of order, the comparison
  // with the registry below would fail for a reason that is hard to see.
  std::sort(by_bytes.begin(), by_bytes.end());
  EXPECT_EQ(by_bytes, want_files);
  std::vector<std::string> got_files, got_types;
  for (const auto& f : r.FileNames()) {
    // The registry is shared by the whole process and can hold files of other packages, so names
    // not in the table are passed over. The registry's own order is kept, which lets the
    // comparison below check order as well as presence.
    if (std::find(want_files.begin(), want_files.end(), f) != want_files.end()) got_files.push_back(f);
  }
  for (const auto& t : r.TypeNames()) {
    if (std::find(want_types.begin(), want_types.end(), t) != want_types.end()) got_types.push_back(t);
  }
  EXPECT_EQ(got_files, want_files);
  EXPECT_EQ(got_types, want_types);
  auto base = r.New("go_protos.TxBase");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->TypeName(), "go_protos.TxBase");
  // The name alone is no proof of the type, so the cast checks that the registry built the C++
  // class for it.
  EXPECT_NE(dynamic_cast<TxBase*>(base.get()), nullptr);
  const protort::EnumInfo* req_type = r.FindEnum("go_protos.ReqType");
  ASSERT_NE(req_type, nullptr);
  EXPECT_EQ(req_type->file, "subscribe.proto");
  // The path {0} is the first enumeration at the top level of its file. The name and value tables
  // on the next lines are compared by address: the registry must point to the ones declared with
  // the enumeration, not to copies.
  EXPECT_EQ(req_type->path, std::vector<int>{0});
  EXPECT_EQ(req_type->names, &ReqType_name);
  EXPECT_EQ(req_type->values, &ReqType_value);
  // An enumeration shares the name space with the records but cannot be built as one, so asking
  // for it gives null.
  EXPECT_FALSE(r.New("go_protos.ReqType"));

  // Three distinct values per file.
  std::set<const utils::Error*> values;
  // The set holds addresses, so it counts separate objects even though the three texts are the
  // same in each file. 40 files with three values each must give 120; an error set shared by two
  // files would lower the number.
  for (const auto& f : kRegistered) {
    const protort::FileErrors* e = f.errors;
    values.insert(&e->invalid_length);
    values.insert(&e->int_overflow);
    values.insert(&e->unexpected_end_of_group);
    EXPECT_EQ(e->invalid_length.message(), "proto: negative length found during unmarshaling");
    EXPECT_EQ(e->int_overflow.message(), "proto: integer overflow");
    EXPECT_EQ(e->unexpected_end_of_group.message(), "proto: unexpected end of group");
  }
  EXPECT_EQ(values.size(), 120u);
  std::vector<const utils::Error*> list(values.begin(), values.end());
  // Compares each pair of the 120 values once, 7140 pairs in all. Equality has to separate values
  // with the same text, since callers use it to learn which file's reader failed.
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(*list[i], *list[j]);
  }
  // The named errors must be the very members of their file's set, so that comparing with either
  // spelling gives the same answer. Each line samples one file, and together they cover all three
  // kinds.
  EXPECT_EQ(&ErrIntOverflowTxDepos, &kErrorsTxDepos.int_overflow);
  EXPECT_EQ(&ErrInvalidLengthTxbase, &kErrorsTxbase.invalid_length);
  EXPECT_EQ(&ErrUnexpectedEndOfGroupPayload, &kErrorsPayload.unexpected_end_of_group);
  EXPECT_EQ(&ErrIntOverflowBlockheadandtxsRepeated, &kErrorsBlockheadandtxsRepeated.int_overflow);
  EXPECT_EQ(&ErrInvalidLengthGetblockheadvomorerequest, &kErrorsGetblockheadvomorerequest.invalid_length);
  EXPECT_EQ(&ErrUnexpectedEndOfGroupWhileListInfo, &kErrorsWhileListInfo.unexpected_end_of_group);
  EXPECT_EQ(&ErrIntOverflowSnapshotchain, &kErrorsSnapshotchain.int_overflow);
  EXPECT_EQ(&ErrInvalidLengthSnapshotBalancehistory, &kErrorsSnapshotBalancehistory.invalid_length);

  // Each record names its registered file and its place there.
  for (const auto& f : kRegistered) {
    const std::string& file = f.file;
    const protort::FileInfo* info = r.FindFile(file);
    // The checks that assert, here and below, stop the test because the next steps depend on them:
    // info is dereferenced, the inflated bytes are parsed, and the counts are compared before the
    // lists are indexed.
    ASSERT_NE(info, nullptr) << file;
    google::protobuf::FileDescriptorProto proto;
    const auto raw = protort::test_support::Gunzip(info->gz_descriptor);
    ASSERT_TRUE(raw) << file;
    ASSERT_TRUE(proto.ParseFromString(*raw)) << file;
    EXPECT_EQ(proto.name(), file);
    EXPECT_EQ(proto.package(), "go_protos");
    EXPECT_EQ(proto.syntax(), "proto3");
    // Options this program has no definition for are kept by the parser as unknown fields, so
    // counting them shows that the file options came through whole without interpreting them.
    EXPECT_EQ(proto.options().unknown_fields().field_count(), 4) << file;
    EXPECT_EQ(std::vector<std::string>(proto.dependency().begin(), proto.dependency().end()), f.imports) << file;
    ASSERT_EQ(proto.enum_type_size(), static_cast<int>(f.enums.size())) << file;
    for (size_t i = 0; i < f.enums.size(); ++i) EXPECT_EQ(proto.enum_type(static_cast<int>(i)).name(), f.enums[i]);
    ASSERT_EQ(proto.message_type_size(), static_cast<int>(f.records.size())) << file;
    for (size_t i = 0; i < f.records.size(); ++i) {
      EXPECT_EQ(proto.message_type(static_cast<int>(i)).name(), f.records[i]);
      auto m = New(f.records[i]);
      ASSERT_NE(m, nullptr) << f.records[i];
      auto [gz, path] = m->Descriptor();
      // A record reports its file's compressed descriptor together with a path into it. The bytes
      // must be those registered for the file, and for a top-level record the path is just its
      // index.
      EXPECT_EQ(gz, info->gz_descriptor);
      EXPECT_EQ(path, std::vector<int>{static_cast<int>(i)});
      // The entry types: nested in the record's descriptor, no record of
      // their own, their path the record's and their own index.
      const auto& nested = proto.message_type(static_cast<int>(i)).nested_type();
      std::vector<std::string> want_entries;
      // Records without map fields have no key in entries, so they expect an empty list, and a
      // nested type they should not have makes the comparison below fail.
      if (auto it = f.entries.find(f.records[i]); it != f.entries.end()) want_entries = it->second;
      std::vector<std::string> got_entries;
      for (int j = 0; j < nested.size(); ++j) {
        got_entries.push_back(nested.Get(j).name());
        EXPECT_TRUE(nested.Get(j).options().map_entry());
        const protort::MessageInfo* entry =
            r.FindMessage("go_protos." + f.records[i] + "." + nested.Get(j).name());
        ASSERT_NE(entry, nullptr) << nested.Get(j).name();
        // An entry type is known to the registry by name, file and path but has no maker, so it
        // can be looked up and not built.
        EXPECT_EQ(entry->make, nullptr);
        EXPECT_EQ(entry->file, file);
        // The second index is the entry's place in the descriptor, which follows the declarations,
        // and so it is taken from j and not from the sorted list in kRegistered.
        EXPECT_EQ(entry->path, (std::vector<int>{static_cast<int>(i), j}));
      }
      // Sorted because kRegistered lists the entries by name, while the descriptor lists them as
      // declared.
      std::sort(got_entries.begin(), got_entries.end());
      EXPECT_EQ(got_entries, want_entries) << f.records[i];
    }
    EXPECT_EQ(proto.service_size(), file == "subscribe.proto" ? 1 : 0) << file;
  }
}

// The registered descriptors, inflated, load into python3-protobuf's pool
// (every file, imports resolved) and give protoc's JSON names.
TEST(ChainRecords, DescriptorsLoadInPython) {
  // Only the interpreter is looked for here. Once it is found, the script has to succeed, and a
  // failure there fails the test instead of skipping it.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // The process number in the name keeps test runs at the same time on one machine from writing
  // into each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("chain_descriptors_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& f : kRegistered) {
    const auto raw = protort::test_support::Gunzip(protort::GlobalRegistry().FindFile(f.file)->gz_descriptor);
    ASSERT_TRUE(raw);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the script starts. Binary mode keeps the bytes as they are.
    std::ofstream(dir / (f.file + ".pb"), std::ios::binary) << *raw;
  }
  const auto out = dir / "names.txt";
  const std::string cmd = "/usr/bin/python3 " CHAIN_PROTOS_DIR "/descriptor_check.py " + dir.string() + " > " + out.string();
  // Any status other than zero fails the test and leaves it before remove_all, so the written
  // descriptors are still there to look at.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  std::set<std::string> lines;
  // Kept as a set, so the order of the script's output does not matter and the total below counts
  // distinct lines.
  for (std::string line; std::getline(in, line);) lines.insert(line);
  std::filesystem::remove_all(dir);
  // 393 fields, the enumeration and the service.
  EXPECT_EQ(lines.size(), 395u);
  // A sample of lines, each with a field and its JSON name. The name drops an underscore and
  // raises the letter after it, leaving the first letter alone: Vin_total gives VinTotal and
  // token_id gives tokenId. This is neither the spelling used in the JSON rows above, which keep
  // Vin_total, nor that of the error texts, where Token_Vin_total is Token_VinTotal and not
  // TokenVinTotal.
  for (const char* want :
       {"TxBase.Vin_total VinTotal", "TxBase.Vout_total VoutTotal", "TxBase.Hash Hash", "TxTokenPublish.Token_Vout_total TokenVoutTotal",
        "TxTokenPublish.Token_name TokenName", "TxTokenPay.Token_Vin_total TokenVinTotal", "TxTokenPay.Token_Txid TokenTxid",
        "TokenInfo.token_id tokenId", "TokenInfo.owner owner", "OrderInfo.state state",
        "TxDepositFreeGas.deposit_address depositAddress", "TxDepositFreeGas.deposit deposit",
        "TxNFTExchange.NFT_Recipient_addr NFTRecipientAddr", "TxNFTExchange.NFT_ID_Sponsor NFTIDSponsor",
        "TxSwap.LockhightPromoter LockhightPromoter", "CommunitySign.Rand Rand",
        "RepeatedBlockHeadAndTxs.bhat bhat", "BlockHeadAndTxs.StaretBlockHash StaretBlockHash", "BlockHeadAndTxs.Bh Bh",
        "RepeatedBytes.bss bss", "ChainInfo.HightBlock HightBlock", "WhileListInfo.TCPHost TCPHost",
        "ReqHeader.tx_id txId", "ReqHeader.req_type reqType", "ContractEventInfo.block_height blockHeight",
        "ContractEventInfoList.contract_events contractEvents", "ContractEvent.event_data eventData",
        "enum ReqType SUBSCRIBE_CONTRACT_EVENT_INFO=0", "SnapshotBalanceManager.otherDeposit otherDeposit",
        "DepositFreeGas.deposit_height depositHeight", "StateObject.cacheStorage cacheStorage", "AccountSnapshot.nonce nonce",
        "SnapshotBlock.PreBlockID PreBlockID",
        "service Subscriber.EventSub .go_protos.SubscriberReq -> stream .go_protos.SubscriberResp"}) {
    EXPECT_TRUE(lines.contains(want)) << want;
  }
}

}  // namespace
}  // namespace go_protos
