// The L2 snapshot and contract-state records: table entries (keys always
// written, values by kind, absent and present-empty record values, entry
// fields told apart by number, parts that run past their entry), the packed
// gas ring, worked encodings of every record, faults with their files'
// values, the stored state object without its slots, a snapshot of full
// size, nesting past the depth limit, and random records encoded by
// python3-protobuf (l2_state_records.inc, l2_vectors.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "protort/testing/record_tables.h"
#include "protort/wire.h"
#include "utils/hex.h"
#include "zelb_chain/protos/go_protos/testing/vector_rows.h"
#include "zelb_l2/proto/go_protos/L2snapshot_account.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_balancehistory.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshot_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshotchain.pb.h"
#include "zelb_l2/proto/go_protos/L2state_object.pb.h"
#include "zelb_l2/proto/go_protos/stored_state.h"

namespace go_protos {
namespace {
// Its own names: the package's test files may be compiled as one.
namespace l2_state_records {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

// Turns the hex literals of this test into raw bytes. The literals are split by spaces to show
// tag, length and body, so they pass through Hex before decoding. The result is unwrapped at once,
// so a badly typed literal fails right here and not in the decode under test.
std::string Unhex(std::string_view h) { return utils::HexDecode(protort::testing::Hex(h)).value(); }

// Base-128 encoding, low seven bits first, with the high bit set on each byte but the last. The
// cast keeps the low eight bits: for 300 the loop writes ac and leaves 2, giving ac 02. Zero skips
// the loop and still gives one byte, 00, which an empty body needs as its length.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// Builds one length-delimited field, so tag_hex has to carry wire type 2. The length comes from
// the finished body, which lets calls nest from the inside out: Field("42", 1c) is 42 01 1c, and
// Field("3a", ...) around it is 3a 03 42 01 1c.
std::string Field(std::string_view tag_hex, const std::string& body) { return Unhex(tag_hex) + Varint(body.size()) + body; }

// Looks a record up by its package-qualified name, so that one loop can run over records of
// different types. Callers check the result for null before they use it.
std::unique_ptr<protort::Message> New(std::string_view record) {
  return protort::GlobalRegistry().New("go_protos." + std::string(record));
}

// The JSON form encodes to the bytes (Size agreeing), the bytes decode back.
TEST(L2StateRecords, WorkedEncodings) {
  // Each row is record, JSON form, wire bytes. A tag is the field number times eight plus the wire
  // type: 28 ac02 is field 5 as a varint, 300. Inside a table entry 0a is the key and 10 or 12 the
  // value. A zero number or false is still written there (1000), an empty byte value is left out,
  // an absent record leaves only the key, and an empty record is written as 1200.
  const AllFieldsCase cases[] = {
      // Accounts, balance history, contracts.
      {"AccountSnapshotL2", "{}", ""},
      {"AccountSnapshotL2", R"({"Balance":{"a":0}})", "0a05 0a0161 1000"},
      {"AccountSnapshotL2", R"({"nonce":{"":7}})", "1204 0a00 1007"},
      {"AccountSnapshotL2", R"({"Balance":{"a":1,"b":2},"nonce":{"a":3}})", "0a05 0a0161 1001 0a05 0a0162 1002 1205 0a0161 1003"},
      {"SnapshotBalanceHistoryL2", "{}", ""},
      {"SnapshotBalanceHistoryL2", R"({"GenerateMaxId":"AQA=","ForkNo":2})", "0a020100 1802"},
      {"SnapshotBalanceHistoryL2", R"({"GenerateMaxIdForAccount":{"abc":300}})", "1208 0a03616263 10ac02"},
      {"ContractSnapshotL2", "{}", ""},
      {"ContractSnapshotL2", R"({"Contracts":{"c":false}})", "2205 0a0163 1000"},
      {"ContractSnapshotL2", R"({"Contracts":{"c":true}})", "2205 0a0163 1001"},
      {"ContractSnapshotL2", R"({"DestructContracts":{"":true}})", "2a04 0a00 1001"},
      {"ContractSnapshotL2", R"({"Origin":{}})", "0a00"},
      {"ContractSnapshotL2", R"({"Origin":{},"Current":{"BlockHeight":1},"BlockHeight":300})", "0a00 12020801 18ac02"},
      {"ContractSnapshotInfoL2", "{}", ""},
      {"ContractSnapshotInfoL2", R"({"ContractAccountList":["","YWI="]})", "1200 12026162"},
      {"ContractSnapshotInfoL2", R"({"ContractAccountData":{"k":""}})", "1a03 0a016b"},
      {"ContractSnapshotInfoL2", R"({"ContractAccountData":{"k":"AQ=="}})", "1a06 0a016b 120101"},
      {"ContractSnapshotInfoL2", R"({"DestructSet":{"d":false}})", "2205 0a0164 1000"},
      // The contract state object.
      {"StateObjectL2", "{}", ""},
      {"StateObjectL2", R"({"balance":300})", "28ac02"},
      {"StateObjectL2", R"({"balance":18446744073709551615})", "28ffffffffffffffffff01"},
      {"StateObjectL2", R"({"suicide":true})", "4801"},
      {"StateObjectL2", R"({"suicide":false})", ""},
      {"StateObjectL2", R"({"cacheStorage":{"01":""}})", "1204 0a023031"},
      {"StateObjectL2", R"({"cacheStorage":{"01":"Kg=="}})", "1207 0a023031 12012a"},
      {"StateObjectL2", R"({"cacheStorage":{"":""}})", "1202 0a00"},
      {"StateObjectL2",
       R"({"address":"AQI=","code":"YA==","codeHash":"qg==","balance":1,"balanceChange":true,"nonce":2,"nonceChange":true,"suicide":true})",
       "0a020102 1a0160 2201aa 2801 3001 3802 4001 4801"},
      // The chain snapshot.
      {"SnapshotChainL2", "{}", ""},
      {"SnapshotChainL2", R"({"No":1,"SyncBlockFinish":true})", "0801 3801"},
      {"SnapshotChainL2", R"({"StopSyncBlock":4294967295})", "58ffffffff0f"},
      {"SnapshotChainL2", R"({"CurrentBlock":18446744073709551615})", "20ffffffffffffffffff01"},
      {"SnapshotChainL2", R"({"WitnessBackup":{}})", "4200"},
      {"SnapshotChainL2", R"({"WitnessBackup":{},"WitnessChain":{},"Balance":{}})", "4200 4a00 5200"},
      // Backup witnesses and votes.
      {"SnapshotWitnessBackupL2", "{}", ""},
      {"SnapshotWitnessBackupL2", R"({"WitnessesMap":{"":null}})", "1202 0a00"},
      {"SnapshotWitnessBackupL2", R"({"WitnessesMap":{"x":{}}})", "1205 0a0178 1200"},
      {"SnapshotWitnessBackupL2", R"({"Blacklist":{"x":0}})", "4205 0a0178 1000"},
      {"SnapshotWitnessBackupL2", R"({"Witnesses":[{},{}]})", "0a00 0a00"},
      {"SnapshotWitnessBackupL2", R"({"VoteCommunity":{"k":{"VoteScoreArr":[{}]}}})", "1a07 0a016b 1202 0a00"},
      {"SnapshotWitnessBackupL2", R"({"VoteCommunityList":{"a":null},"Vote":{"b":{}},"VoteList":{"c":{"Vote":1}},"LightNode":{"d":null}})",
       "2203 0a0161 2a05 0a0162 1200 3207 0a0163 12022001 3a03 0a0164"},
      {"BackupWitnessL2", R"({"Score":300})", "18ac02"},
      {"BackupWitnessL2", R"({"Addr":"AQ==","Puk":"Ag==","Score":1,"VoteNum":2})", "0a0101 120102 1801 2002"},
      {"VoteScoreArrL2", R"({"VoteScoreArr":[{},{"Scores":5}]})", "0a00 0a021805"},
      {"VoteScoreL2", R"({"Vote":1})", "2001"},
      {"VoteScoreL2", R"({"Witness":"dw==","Addr":"YQ==","Scores":3})", "0a0177 120161 1803"},
      // The balance manager: two-byte tags from field 16 on.
      {"SnapshotBalanceManagerL2", "{}", ""},
      {"SnapshotBalanceManagerL2", R"({"CountTotal":1})", "0801"},
      {"SnapshotBalanceManagerL2", R"({"LastDistributeHeight":1000})", "68e807"},
      {"SnapshotBalanceManagerL2", R"({"DepositWitness":{}})", "1200"},
      {"SnapshotBalanceManagerL2", R"({"WitnessBackup":{}})", "3a00"},
      {"SnapshotBalanceManagerL2", R"({"TxAveGas":{}})", "920100"},
      {"SnapshotBalanceManagerL2", R"({"CommunityVote":{"x":0}})", "3205 0a0178 1000"},
      {"SnapshotBalanceManagerL2", R"({"AddBlockNum":{"x":5}})", "4205 0a0178 1005"},
      {"SnapshotBalanceManagerL2", R"({"WitnessMapCommunitys":{"x":null}})", "8201 03 0a0178"},
      {"SnapshotBalanceManagerL2", R"({"WitnessMapCommunitys":{"x":{}}})", "8201 05 0a0178 1200"},
      {"SnapshotBalanceManagerL2", R"({"CommunityMapLights":{"y":{"Addresses":["AQ=="]}}})", "8a01 08 0a0179 1203 0a0101"},
      {"SnapshotBalanceManagerL2", R"({"WitnessBackup":{"Witnesses":[{},{}]}})", "3a04 0a00 0a00"},
      {"SnapshotBalanceManagerL2", R"({"DepositCommunity":{"a":null},"DepositLight":{"b":{}},"DepositVote":{"c":{"Name":"x"}}})",
       "1a03 0a0161 2205 0a0162 1200 2a08 0a0163 1203 220178"},
      {"SnapshotBalanceManagerL2",
       R"({"AddBlockReward":{"a":1},"BlockIndex":{"b":2},"WitnessRatio":{"c":3},"WitnessVote":{"d":4},"WitnessRewardPool":{"e":5},"CommunityRewardPool":{"f":6}})",
       "4a05 0a0161 1001 5205 0a0162 1002 5a05 0a0163 1003 6205 0a0164 1004 7205 0a0165 1005 7a05 0a0166 1006"},
      // Items of the balance manager.
      {"TxAveGasL2", R"({"AllGas":[1,300],"Index":2})", "0a03 01ac02 1002"},
      {"TxAveGasL2", R"({"AllGas":[0]})", "0a0100"},
      {"AddressesL2", R"({"Addresses":[""]})", "0a00"},
      {"AddressesL2", R"({"Addresses":[]})", ""},
      {"DepositInfoL2", R"({"Name":"x"})", "220178"},
      {"DepositInfoL2", R"({"WitnessAddr":"AQ==","SelfAddr":"Ag==","Value":3})", "0a0101 120102 1803"},
      {"TxItemL2", R"({"Value":1,"LockupHeight":128})", "1001 208001"},
      {"TxItemL2", R"({"Addr":"AQ==","VoteType":2})", "0a0101 1802"},
      // The witness chain.
      {"SnapshotWitnessChainL2", "{}", ""},
      {"SnapshotWitnessChainL2", R"({"CurrentSmallGroupIndex":-1})", "48ffffffffffffffffff01"},
      {"SnapshotWitnessChainL2", R"({"CurrentSmallGroupIndex":1})", "4801"},
      {"SnapshotWitnessChainL2", R"({"BigGroupNotGroup":{}})", "1a00"},
      {"SnapshotWitnessChainL2", R"({"AllWitnessNotGroup":{"a":null}})", "1203 0a0161"},
      {"SnapshotWitnessChainL2", R"({"AllWitnessNotGroup":{"a":{}}})", "1205 0a0161 1200"},
      {"SnapshotWitnessChainL2",
       R"({"WitnessNotGroup":[{}],"BigGroup":[{}],"SmallGroup":[{}],"Group":[{}],"Witness":[{}],"Block":[{}]})",
       "0a00 2200 2a00 3200 3a00 4200"},
      {"SnapshotBlockL2", R"({"Height":5,"IsCount":true})", "1805 2001"},
      {"SnapshotBlockL2", R"({"Id":"AQ==","PreBlockID":"Ag=="})", "0a0101 120102"},
      {"SnapshotWitnessL2", R"({"PtrAddr":"p"})", "820101 70"},
      {"SnapshotWitnessL2", R"({"CreateBlockTime":-1})", "48ffffffffffffffffff01"},
      {"SnapshotWitnessL2", R"({"Block":{},"WitnessBigGroup":{}})", "1a00 5200"},
      {"SnapshotWitnessL2",
       R"({"Score":1,"CommunityVotes":[{}],"Votes":[{}],"VoteNum":2,"BlockHeight":3,"CheckIsMining":true,"SignExist":true,"CreateTime":4,"SleepTime":-5,"SmallGroupHeight":6})",
       "2001 2a00 3200 3802 4003 5801 6001 6804 70fbffffffffffffffff01 7806"},
      {"SnapshotWitnessBigGroupL2", R"({"Keys":[""]})", "1a00"},
      {"SnapshotWitnessBigGroupL2", R"({"Witnesses":[{}],"WitnessBackup":[{}],"Keys":["a_1"]})", "0a00 1200 1a03615f31"},
      {"SnapshotWitnessSmallGroupL2", R"({"Task":true,"Height":1,"Witness":[{}],"BlockGroup":{},"IsBuildGroup":true,"Tag":true,"IsCount":true})",
       "0801 1001 1a00 2200 2801 3001 3801"},
      {"SnapshotGroupL2", R"({"Height":1,"Blocks":[{},{"Height":2}]})", "0801 1200 12021802"},
  };
  // Takes the rows in both directions, so the bytes in a row must be the canonical form: fields by
  // ascending number, table keys ascending. Input that decodes but is spelled another way belongs
  // in WorkedDecodings.
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
}

TEST(L2StateRecords, WorkedDecodings) {
  // Each row is record, input, expected JSON, expected error, expected re-encoding; a null leaves
  // that column out. Worked case: 58 8580808010 holds 5 plus 16 times 2^28, that is 2^32 + 5, and
  // a uint32 keeps the low 32 bits, so StopSyncBlock is 5 and goes out as 5805. In 0d0161 15ac02
  // both keys carry wire type 5, yet the number alone picks the parser, so they read as key "a"
  // and value 300.
  const DecodeCase cases[] = {
      // The value field twice in one entry: the last counts.
      {"AccountSnapshotL2", "0a07 0a0161 1001 1002", R"({"Balance":{"a":2}})", nullptr, "0a05 0a0161 1002"},
      // A flag read as 2 is true and goes out as 01.
      {"ContractSnapshotL2", "2205 0a0163 1002", R"({"Contracts":{"c":true}})", nullptr, "2205 0a0163 1001"},
      {"ContractSnapshotInfoL2", "2206 0a0164 10ff01", nullptr, nullptr, "2205 0a0164 1001"},
      {"StateObjectL2", "3002", R"({"balanceChange":true})", nullptr, "3001"},
      {"SnapshotWitnessSmallGroupL2", "0802", R"({"Task":true})", nullptr, "0801"},
      {"ContractSnapshotL2", "0a00", R"({"Origin":{}})", nullptr, "0a00"},
      {"ContractSnapshotInfoL2", "1200 12026162", R"({"ContractAccountList":["","YWI="]})", nullptr, "1200 12026162"},
      {"ContractSnapshotInfoL2", "1a03 0a016b", R"({"ContractAccountData":{"k":""}})", nullptr, "1a03 0a016b"},
      // Entries holding only a value, or only a key.
      {"StateObjectL2", "1203 12012a", R"({"cacheStorage":{"":"Kg=="}})", nullptr, "1205 0a00 12012a"},
      {"StateObjectL2", "1204 0a023031", R"({"cacheStorage":{"01":""}})", nullptr, "1204 0a023031"},
      {"StateObjectL2", "1200", R"({"cacheStorage":{"":""}})", nullptr, "1202 0a00"},
      {"SnapshotWitnessBackupL2", "1200", R"({"WitnessesMap":{"":null}})", nullptr, "1202 0a00"},
      {"SnapshotWitnessChainL2", "1202 1200", R"({"AllWitnessNotGroup":{"":{}}})", nullptr, "1204 0a00 1200"},
      // A later entry with the same key replaces the earlier one; a record
      // value is decoded fresh, not merged.
      {"StateObjectL2", "1207 0a023031 120101 1207 0a023031 120102", R"({"cacheStorage":{"01":"Ag=="}})", nullptr,
       "1207 0a023031 120102"},
      {"SnapshotWitnessBackupL2", "1207 0a016b 1202 1801 1207 0a016b 1202 2002", R"({"WitnessesMap":{"k":{"VoteNum":2}}})",
       nullptr, "1207 0a016b 1202 2002"},
      {"SnapshotWitnessBackupL2", "120b 0a016b 1202 1801 1202 2002", R"({"WitnessesMap":{"k":{"VoteNum":2}}})", nullptr,
       "1207 0a016b 1202 2002"},
      // Entry fields are told apart by number alone; others are dropped.
      {"AccountSnapshotL2", "0a06 0d0161 15ac02", R"({"Balance":{"a":300}})", nullptr, "0a06 0a0161 10ac02"},
      {"AccountSnapshotL2", "0a0a 0a0161 1805 2201ff 1001", R"({"Balance":{"a":1}})", nullptr, "0a05 0a0161 1001"},
      {"SnapshotBalanceManagerL2", "1a09 0a0161 1b 0801 1c 1200", R"({"DepositCommunity":{"a":{}}})", nullptr, "1a05 0a0161 1200"},
      // Entries in any order; keys go out ascending.
      {"SnapshotBalanceManagerL2", "6205 0a0162 1001 6205 0a0161 1002", R"({"WitnessVote":{"a":2,"b":1}})", nullptr,
       "6205 0a0161 1002 6205 0a0162 1001"},
      // Numbers: the low 32 bits of a uint32, 5-byte and 10-byte int32.
      {"SnapshotChainL2", "58 8580808010", R"({"StopSyncBlock":5})", nullptr, "5805"},
      {"SnapshotChainL2", "58 ffffffffffffffffff01", R"({"StopSyncBlock":4294967295})", nullptr, "58ffffffff0f"},
      {"SnapshotWitnessChainL2", "48 ffffffff0f", R"({"CurrentSmallGroupIndex":-1})", nullptr, "48ffffffffffffffffff01"},
      {"SnapshotWitnessChainL2", "48 ffffffffffffffffff01", R"({"CurrentSmallGroupIndex":-1})", nullptr,
       "48ffffffffffffffffff01"},
      // Nested records merge on repeat.
      {"SnapshotChainL2", "5202 0801 5202 6805 5200", R"({"Balance":{"CountTotal":1,"LastDistributeHeight":5}})", nullptr,
       "5204 0801 6805"},
      {"SnapshotBalanceManagerL2", "3a02 0a00 3a02 0a00", R"({"WitnessBackup":{"Witnesses":[{},{}]}})", nullptr, "3a04 0a00 0a00"},
      {"SnapshotWitnessChainL2", "1a04 0a022001 1a04 0a022002", R"({"BigGroupNotGroup":{"Witnesses":[{"Score":1},{"Score":2}]}})",
       nullptr, "1a08 0a022001 0a022002"},
      {"SnapshotWitnessL2", "1a02 1805 1a02 2001", R"({"Block":{"Height":5,"IsCount":true}})", nullptr, "1a04 1805 2001"},
      // Last occurrence of a single field wins.
      {"TxItemL2", "1001 1002", R"({"Value":2})", nullptr, "1002"},
      {"BackupWitnessL2", "0a00", "{}", nullptr, ""},
      // The packed gas ring: both forms, alternating, in input order.
      {"TxAveGasL2", "0805 0a01 07 0809", R"({"AllGas":[5,7,9]})", nullptr, "0a03 050709"},
      {"TxAveGasL2", "0a02 0102 0803 0a00 0a02 0405", R"({"AllGas":[1,2,3,4,5]})", nullptr, "0a05 0102030405"},
      // Unknown fields and whole groups go after the known ones.
      {"StateObjectL2", "5005 4801", R"({"suicide":true})", nullptr, "4801 5005"},
      {"SnapshotChainL2", "6001 5801", R"({"StopSyncBlock":1})", nullptr, "5801 6001"},
      {"SnapshotChainL2", "63 64 0801", R"({"No":1})", nullptr, "0801 6364"},
      {"SnapshotBalanceManagerL2", "980101 0801", R"({"CountTotal":1})", nullptr, "0801 980101"},
      {"SnapshotWitnessBackupL2", "4805", "{}", nullptr, "4805"},
      // Texts are taken as they stand.
      {"DepositInfoL2", "2202 fffe", nullptr, nullptr, "2202fffe"},
      {"SnapshotWitnessL2", "8201 02 fffe", nullptr, nullptr, "820102fffe"},
      {"SnapshotWitnessBigGroupL2", "1a01 ff", nullptr, nullptr, "1a01ff"},
  };
  // The re-encoding column matters as much as the JSON: it shows what the decoder kept. Unknown
  // bytes reappear after the known fields, while an unknown part inside a table entry is gone.
  protort::testing::CheckDecodings("go_protos", cases);

  // Absent and present-empty values come back as they were.
  SnapshotWitnessChainL2 chain;
  // The first entry is three bytes long and holds a key alone; the second also holds 1200, a value
  // of length zero. The decoder has to keep these two apart, since they encode differently.
  ASSERT_TRUE(chain.Unmarshal(Unhex("1203 0a0161 1205 0a0162 1200")));
  ASSERT_EQ(chain.GetAllWitnessNotGroup().size(), 2u);
  EXPECT_FALSE(chain.GetAllWitnessNotGroup().at("a").has_value());
  ASSERT_TRUE(chain.GetAllWitnessNotGroup().at("b").has_value());
  EXPECT_EQ(chain.GetAllWitnessNotGroup().at("b")->Size(), 0u);
  SnapshotBalanceManagerL2 bm;
  // The entry for "x" ends after its three bytes, so the 1200 that follows is not its value. It is
  // field 2 of the outer record, DepositWitness, given twice with no content. Reading past the
  // entry's end would make "x" present and hide the mistake behind a successful decode.
  ASSERT_TRUE(bm.Unmarshal(Unhex("8201 03 0a0178 1200 1200 920100")));
  EXPECT_FALSE(bm.GetWitnessMapCommunitys().at("x").has_value());
  EXPECT_TRUE(bm.DepositWitness.has_value());
  EXPECT_TRUE(bm.TxAveGas.has_value());
  EXPECT_FALSE(bm.WitnessBackup.has_value());
  // An empty input makes no table and no nested record.
  StateObjectL2 empty;
  ASSERT_TRUE(empty.Unmarshal(""));
  EXPECT_TRUE(empty.GetCacheStorage().empty());
  SnapshotChainL2 none;
  ASSERT_TRUE(none.Unmarshal(""));
  // Nested records count as present only once their tag has been seen, even with length zero. Here
  // there was no tag, so the three stay absent and would not be written.
  EXPECT_FALSE(none.WitnessBackup || none.WitnessChain || none.Balance);
  // Keys are bytes: no UTF-8 check, NUL included.
  SnapshotWitnessBackupL2 backup;
  ASSERT_TRUE(backup.Unmarshal(Unhex("4206 0a02ff00 1001 1206 0a02fffe 1200")));
  // The length is passed because the key holds a NUL; built from the bare literal, the string
  // would stop after ff and the lookup would miss the entry.
  EXPECT_EQ(backup.GetBlacklist().at(std::string("\xff\x00", 2)), 1u);
  EXPECT_TRUE(backup.GetWitnessesMap().at("\xff\xfe").has_value());
  // The input had field 8 before field 2. Output follows field numbers, so the WitnessesMap entry
  // comes first, and the key bytes go out unchanged.
  EXPECT_EQ(utils::HexEncode(backup.Marshal()), "12060a02fffe1200" "42060a02ff001001");
  AccountSnapshotL2 accounts;
  // The mirror case for writing: a key that starts with NUL must keep both bytes. The entry is 0a
  // 02 00 80 for the key and 10 01 for the value, six bytes in all.
  accounts.Balance[std::string("\x00\x80", 2)] = 1;
  EXPECT_EQ(utils::HexEncode(accounts.Marshal()), "0a060a0200801001");
  // A byte field of length 0 is present and empty, and is left out.
  BackupWitnessL2 candidate;
  ASSERT_TRUE(candidate.Unmarshal(Unhex("0a00")));
  // Presence is visible in memory only. Encoding drops the empty field, so a round trip through
  // bytes turns present-empty into absent, unlike nested records, which are written with length
  // zero.
  EXPECT_TRUE(candidate.Addr.has_value());
  EXPECT_EQ(candidate.Marshal(), "");
  // Merging records sets table entries and merges nested records; the
  // unknown bytes of nested table values can be dropped.
  SnapshotBalanceManagerL2 to, from;
  // Both sides hold "b" and both hold DepositWitness, each with a different field set, so that
  // replacing and merging give different results. The value of "d" in the second input carries
  // 5005, an unknown field 10, for the discard step below.
  ASSERT_TRUE(to.Unmarshal(Unhex("6205 0a0161 1001 6205 0a0162 1002 1202 1001")));
  ASSERT_TRUE(from.Unmarshal(Unhex("6205 0a0162 1007 6205 0a0163 1003 1202 1805 1a07 0a0164 1202 5005")));
  to.XXX_Merge(from);
  // "b" takes the incoming 7, while "a" and "c" survive from their own sides. DepositWitness ends
  // up with 1001 from the target and 1805 from the source, because nested records are combined
  // field by field.
  EXPECT_EQ(utils::HexEncode(to.Marshal()), "120410011805" "1a070a016412025005" "62050a01611001" "62050a01621007" "62050a01631003");
  to.XXX_DiscardUnknown();
  // The entry for "d" shrinks from 1a07 to 1a05 as its value loses the two unknown bytes. The
  // value itself stays present, as 1200, so discarding must not turn an emptied record into an
  // absent one.
  EXPECT_EQ(utils::HexEncode(to.Marshal()), "120410011805" "1a050a01641200" "62050a01611001" "62050a01621007" "62050a01631003");
  // Getters of absent nested records give empty values.
  const SnapshotChainL2 chain_none;
  // Readers may chain getters without testing presence at each step: an absent record reads as one
  // with empty tables and zero numbers, at two levels of nesting as well.
  EXPECT_TRUE(chain_none.GetBalance().GetWitnessVote().empty());
  EXPECT_EQ(chain_none.GetWitnessChain().GetCurrentSmallGroupIndex(), 0);
  EXPECT_EQ(chain_none.GetBalance().GetTxAveGas().GetIndex(), 0u);
}

TEST(L2StateRecords, FaultTexts) {
  // JSON and re-encoding are null in these rows, as the decode is expected to fail with the given
  // text. 0a00 is field 1 with wire type 2, while CountTotal is a varint, hence "wrong wireType =
  // 2". The names in the texts are the record's member names, not the JSON keys: tag 2a of
  // StateObjectL2 reports Balance where the JSON form says balance. In 1202 0a05 6162636465 the
  // entry is two bytes long and its key claims five; the five bytes exist, but beyond the entry,
  // so the result is an EOF.
  const DecodeCase cases[] = {
      // A known field with another wire type.
      {"SnapshotBalanceManagerL2", "0a00", nullptr, "proto: wrong wireType = 2 for field CountTotal", nullptr},
      {"TxAveGasL2", "09 0000000000000000", nullptr, "proto: wrong wireType = 1 for field AllGas", nullptr},
      {"TxAveGasL2", "0d 00000000", nullptr, "proto: wrong wireType = 5 for field AllGas", nullptr},
      {"StateObjectL2", "2a00", nullptr, "proto: wrong wireType = 2 for field Balance", nullptr},
      {"SnapshotChainL2", "5000", nullptr, "proto: wrong wireType = 0 for field Balance", nullptr},
      {"SnapshotChainL2", "4000", nullptr, "proto: wrong wireType = 0 for field WitnessBackup", nullptr},
      {"SnapshotChainL2", "5a00", nullptr, "proto: wrong wireType = 2 for field StopSyncBlock", nullptr},
      {"SnapshotWitnessChainL2", "4a00", nullptr, "proto: wrong wireType = 2 for field CurrentSmallGroupIndex", nullptr},
      {"ContractSnapshotL2", "1a00", nullptr, "proto: wrong wireType = 2 for field BlockHeight", nullptr},
      {"ContractSnapshotL2", "2800", nullptr, "proto: wrong wireType = 0 for field DestructContracts", nullptr},
      {"ContractSnapshotInfoL2", "1800", nullptr, "proto: wrong wireType = 0 for field ContractAccountData", nullptr},
      {"ContractSnapshotInfoL2", "2000", nullptr, "proto: wrong wireType = 0 for field DestructSet", nullptr},
      {"AccountSnapshotL2", "1000", nullptr, "proto: wrong wireType = 0 for field Nonce", nullptr},
      {"SnapshotBalanceHistoryL2", "1000", nullptr, "proto: wrong wireType = 0 for field GenerateMaxIdForAccount", nullptr},
      {"SnapshotBalanceHistoryL2", "1a00", nullptr, "proto: wrong wireType = 2 for field ForkNo", nullptr},
      {"StateObjectL2", "1000", nullptr, "proto: wrong wireType = 0 for field CacheStorage", nullptr},
      {"StateObjectL2", "2000", nullptr, "proto: wrong wireType = 0 for field CodeHash", nullptr},
      {"StateObjectL2", "3200", nullptr, "proto: wrong wireType = 2 for field BalanceChange", nullptr},
      {"StateObjectL2", "3a00", nullptr, "proto: wrong wireType = 2 for field Nonce", nullptr},
      {"StateObjectL2", "4200", nullptr, "proto: wrong wireType = 2 for field NonceChange", nullptr},
      {"StateObjectL2", "4a00", nullptr, "proto: wrong wireType = 2 for field Suicide", nullptr},
      {"SnapshotWitnessBackupL2", "0800", nullptr, "proto: wrong wireType = 0 for field Witnesses", nullptr},
      {"SnapshotWitnessBackupL2", "4000", nullptr, "proto: wrong wireType = 0 for field Blacklist", nullptr},
      {"VoteScoreL2", "1a00", nullptr, "proto: wrong wireType = 2 for field Scores", nullptr},
      {"SnapshotBalanceManagerL2", "9001 00", nullptr, "proto: wrong wireType = 0 for field TxAveGas", nullptr},
      {"SnapshotBalanceManagerL2", "8001 00", nullptr, "proto: wrong wireType = 0 for field WitnessMapCommunitys", nullptr},
      {"SnapshotBalanceManagerL2", "6a00", nullptr, "proto: wrong wireType = 2 for field LastDistributeHeight", nullptr},
      {"DepositInfoL2", "2000", nullptr, "proto: wrong wireType = 0 for field Name", nullptr},
      {"TxItemL2", "2200", nullptr, "proto: wrong wireType = 2 for field LockupHeight", nullptr},
      {"AddressesL2", "0800", nullptr, "proto: wrong wireType = 0 for field Addresses", nullptr},
      {"SnapshotWitnessL2", "8001 00", nullptr, "proto: wrong wireType = 0 for field PtrAddr", nullptr},
      {"SnapshotWitnessL2", "5000", nullptr, "proto: wrong wireType = 0 for field WitnessBigGroup", nullptr},
      {"SnapshotWitnessBigGroupL2", "1800", nullptr, "proto: wrong wireType = 0 for field Keys", nullptr},
      {"SnapshotGroupL2", "1000", nullptr, "proto: wrong wireType = 0 for field Blocks", nullptr},
      {"SnapshotBlockL2", "1000", nullptr, "proto: wrong wireType = 0 for field PreBlockID", nullptr},
      // Illegal tags and end-group keys name the record.
      {"StateObjectL2", "00", nullptr, "proto: StateObjectL2: illegal tag 0 (wire type 0)", nullptr},
      {"SnapshotBlockL2", "00", nullptr, "proto: SnapshotBlockL2: illegal tag 0 (wire type 0)", nullptr},
      {"SnapshotWitnessBackupL2", "00", nullptr, "proto: SnapshotWitnessBackupL2: illegal tag 0 (wire type 0)", nullptr},
      {"SnapshotWitnessBackupL2", "02", nullptr, "proto: SnapshotWitnessBackupL2: illegal tag 0 (wire type 2)", nullptr},
      {"SnapshotWitnessBackupL2", "0c", nullptr, "proto: SnapshotWitnessBackupL2: wiretype end group for non-group", nullptr},
      {"DepositInfoL2", "0c", nullptr, "proto: DepositInfoL2: wiretype end group for non-group", nullptr},
      {"SnapshotChainL2", "66", nullptr, "proto: illegal wireType 6", nullptr},
      // An error inside a nested record names the inner record.
      {"SnapshotChainL2", "4a01 0c", nullptr, "proto: SnapshotWitnessChainL2: wiretype end group for non-group", nullptr},
      {"SnapshotChainL2", "5203 920105", nullptr, "unexpected EOF", nullptr},
      {"SnapshotBalanceManagerL2", "1a06 0a016b 120100", nullptr, "proto: DepositInfoL2: illegal tag 0 (wire type 0)", nullptr},
      {"SnapshotBalanceManagerL2", "9201 02 0901", nullptr, "proto: wrong wireType = 1 for field AllGas", nullptr},
      // An entry part that runs past its entry, although the input goes on.
      {"SnapshotWitnessChainL2", "1202 0a05 6162636465", nullptr, "unexpected EOF", nullptr},
      {"StateObjectL2", "1202 0a05 6162636465", nullptr, "unexpected EOF", nullptr},
      {"SnapshotWitnessBackupL2", "1202 0a05 6162636465", nullptr, "unexpected EOF", nullptr},
      {"ContractSnapshotInfoL2", "2202 0a05 6162636465", nullptr, "unexpected EOF", nullptr},
      {"SnapshotBalanceManagerL2", "1a05 0a0161 1205 0a00 0a0000", nullptr, "unexpected EOF", nullptr},
      {"StateObjectL2", "1204 0a00 1205 0a00", nullptr, "unexpected EOF", nullptr},
      {"AccountSnapshotL2", "0a04 0a0161 10 1001", nullptr, "unexpected EOF", nullptr},
      {"AccountSnapshotL2", "0a04 0a0161 18 1001", nullptr, "unexpected EOF", nullptr},
      {"AccountSnapshotL2", "0a05 0a0161 1a05 0a0161 1001", nullptr, "unexpected EOF", nullptr},
      {"AccountSnapshotL2", "0a09 0a0161", nullptr, "unexpected EOF", nullptr},
      // A wire-type-4 key inside an entry: the skip routine's end of group.
      {"SnapshotBalanceManagerL2", "1a01 1c", nullptr, "proto: unexpected end of group", nullptr},
      {"SnapshotWitnessChainL2", "1204 0a0161 1c", nullptr, "proto: unexpected end of group", nullptr},
      {"StateObjectL2", "1201 1c", nullptr, "proto: unexpected end of group", nullptr},
      {"AccountSnapshotL2", "0a01 1c", nullptr, "proto: unexpected end of group", nullptr},
      {"AccountSnapshotL2", "0a04 0a0161 1e", nullptr, "proto: illegal wireType 6", nullptr},
  };
  // An end-group key gives two different texts depending on where it stands. At the top of a
  // record it is refused with the record's name, as for 0c; inside a table entry the skip routine
  // meets it and reports a text without a name, as for 1c.
  protort::testing::CheckDecodings("go_protos", cases);
}

// The 16 records of the chain snapshot's file share its values; each other
// file has its own, also in a value nested three deep.
TEST(L2StateRecords, ErrorIdentities) {
  // Compares error values, not texts. Records of different files report the same words, such as
  // "proto: unexpected end of group", so a text check could not tell whose value came back. The
  // overlong varints are ten ff bytes and 01, one byte more than 64 bits can need. The invalid
  // lengths are nine 80 bytes and 01, which is 2^63 and does not fit a signed 64-bit length.
  struct Case {
    const char* type;
    std::string in;
    // A pointer, so that the loop below can recognise the expected object by its address among the
    // values of the listed files.
    const utils::Error* want;
  } cases[] = {
      {"SnapshotBalanceManagerL2", Unhex("1a01 1c"), &ErrUnexpectedEndOfGroupL2Snapshotchain},
      {"SnapshotWitnessChainL2", Unhex("1201 1c"), &ErrUnexpectedEndOfGroupL2Snapshotchain},
      {"SnapshotWitnessBackupL2", Unhex("4201 1c"), &ErrUnexpectedEndOfGroupL2Snapshotchain},
      {"SnapshotBalanceManagerL2", Unhex("620c 10ffffffffffffffffffff01"), &ErrIntOverflowL2Snapshotchain},
      {"SnapshotBalanceManagerL2", Unhex("620b 0a80808080808080808001"), &ErrInvalidLengthL2Snapshotchain},
      {"AccountSnapshotL2", Unhex("0a01 1c"), &ErrUnexpectedEndOfGroupL2SnapshotAccount},
      {"AccountSnapshotL2", Unhex("120c 10ffffffffffffffffffff01"), &ErrIntOverflowL2SnapshotAccount},
      {"SnapshotBalanceHistoryL2", Unhex("1201 1c"), &ErrUnexpectedEndOfGroupL2SnapshotBalancehistory},
      {"SnapshotBalanceHistoryL2", Unhex("18ffffffffffffffffffff01"), &ErrIntOverflowL2SnapshotBalancehistory},
      {"ContractSnapshotL2", Unhex("2201 1c"), &ErrUnexpectedEndOfGroupL2SnapshotContract},
      {"ContractSnapshotL2", Unhex("0a0d 1a0b 0a80808080808080808001"), &ErrInvalidLengthL2SnapshotContract},
      {"ContractSnapshotInfoL2", Unhex("1a0c 10ffffffffffffffffffff01"), &ErrIntOverflowL2SnapshotContract},
      {"StateObjectL2", Unhex("1201 1c"), &ErrUnexpectedEndOfGroupL2StateObject},
      {"StateObjectL2", Unhex("28ffffffffffffffffffff01"), &ErrIntOverflowL2StateObject},
      {"StateObjectL2", Unhex("0a80808080808080808001"), &ErrInvalidLengthL2StateObject},
      {"SnapshotChainL2", Field("52", Field("1a", Unhex("0a016b") + Field("12", Unhex("18ffffffffffffffffffff01")))),
       &ErrIntOverflowL2Snapshotchain},
      {"SnapshotChainL2", Field("52", Field("9201", Unhex("0a 80808080808080808001"))), &ErrInvalidLengthL2Snapshotchain},
      {"SnapshotChainL2", Field("52", Field("3a", Field("42", Unhex("1c")))), &ErrUnexpectedEndOfGroupL2Snapshotchain},
  };
  // Rows with nested input check that the error travels outward unchanged. The row with tags 52,
  // 3a and 42 puts 1c inside a Blacklist entry, inside WitnessBackup, inside Balance, and the same
  // file value has to arrive at the top.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + utils::HexEncode(c.in));
    auto m = New(c.type);
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *c.want);
    // No row above expects a value of kErrorsL2Txbase; it is listed so that its values are also
    // shown to differ from the ones returned here. A new file with its own errors should be added
    // to this list.
    for (const protort::FileErrors* other : {&kErrorsL2Snapshotchain, &kErrorsL2SnapshotAccount, &kErrorsL2SnapshotBalancehistory,
                                             &kErrorsL2SnapshotContract, &kErrorsL2StateObject, &kErrorsL2Txbase}) {
      for (const utils::Error* e : {&other->int_overflow, &other->invalid_length, &other->unexpected_end_of_group}) {
        // The skip goes by address, so the named Err value and the member of the FileErrors table
        // have to be one object. If the name stood for a copy, the addresses would differ while
        // the values agreed, and this check would fail.
        if (e != c.want) EXPECT_NE(st.error(), *e);
      }
    }
  }
  // Every record of the chain snapshot's file fails with the same value.
  for (const char* r : {"SnapshotChainL2", "SnapshotWitnessBackupL2", "BackupWitnessL2", "VoteScoreArrL2", "VoteScoreL2",
                        "SnapshotBalanceManagerL2", "AddressesL2", "TxAveGasL2", "TxItemL2", "DepositInfoL2",
                        "SnapshotWitnessChainL2", "SnapshotWitnessBigGroupL2", "SnapshotWitnessSmallGroupL2", "SnapshotGroupL2",
                        "SnapshotWitnessL2", "SnapshotBlockL2"}) {
    SCOPED_TRACE(r);
    auto m = New(r);
    ASSERT_NE(m, nullptr);
    // f801 is field 31 with wire type 0, a number these records do not know, so the overlong value
    // is met while an unknown field is being skipped. That path has to use the file's value too,
    // not just the parsers of known fields.
    auto st = m->Unmarshal(Unhex("f801 ffffffffffffffffffff01"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrIntOverflowL2Snapshotchain);
    // fb01 and fc01 open and close a group of field 31, which is skipped as a whole. The second
    // fc01 then has no open group and stands at the top of the record, so the text must carry the
    // record's own name.
    st = m->Unmarshal(Unhex("fb01 fc01 fc01"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "proto: " + std::string(r) + ": wiretype end group for non-group");
    auto [gz, path] = m->Descriptor();
    // Shows that the 16 names really belong to one file: they return the same compressed
    // descriptor. The path, which tells the records apart within it, plays no part here.
    EXPECT_EQ(gz, FileDescriptorL2Snapshotchain());
  }
  const std::string end_group = Unhex("0c");
  for (const protort::FileErrors* e : {&kErrorsL2Snapshotchain, &kErrorsL2SnapshotAccount, &kErrorsL2SnapshotBalancehistory,
                                       &kErrorsL2SnapshotContract, &kErrorsL2StateObject}) {
    // Skip takes the error table as an argument, which is how one shared routine can return a
    // different value for each file. Calling it directly with a lone end-group key, field 1 with
    // wire type 4, shows that the value is taken from the table passed in.
    auto skipped = protort::Skip(protort::Bytes(end_group), end_group.size(), *e);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), e->unexpected_end_of_group);
  }
}

// What a failing decode leaves: fields before it, entries read whole.
TEST(L2StateRecords, FailedDecodingKeepsWhatItMade) {
  SnapshotBalanceManagerL2 b;
  // The last entry is four bytes: key "b" and the tag 10 with no number after it. An entry goes
  // into its table only after it has been read to its end, so "a" is kept and "b" never appears,
  // not even with a zero value.
  ASSERT_FALSE(b.Unmarshal(Unhex("0805 6205 0a0161 1001 6204 0a0162 10")));
  EXPECT_EQ(b.GetCountTotal(), 5u);
  ASSERT_EQ(b.GetWitnessVote().size(), 1u);
  EXPECT_EQ(b.GetWitnessVote().at("a"), 1u);
  SnapshotChainL2 c;
  // Balance holds CountTotal 7 and then 6a00, field 13 with the wrong wire type. Nested records
  // are decoded in place, so the part read before the fault remains visible in the outer record.
  ASSERT_FALSE(c.Unmarshal(Unhex("5204 0807 6a00")));
  ASSERT_TRUE(c.Balance.has_value());
  EXPECT_EQ(c.GetBalance().GetCountTotal(), 7u);
  SnapshotWitnessBackupL2 w;
  // The second element reads Score 1 and then hits the illegal tag 00. It joins the list before
  // its content is decoded, so it stays there half filled. Callers that see a failure must not
  // take the list's size as the number of complete records.
  ASSERT_FALSE(w.Unmarshal(Unhex("0a00 0a03 1801 00")));
  ASSERT_EQ(w.GetWitnesses().size(), 2u);
  EXPECT_EQ(w.GetWitnesses()[1].GetScore(), 1u);
}

// The state store keeps an object without its slots: every other field and
// the unknown bytes stay, and no field 2 goes out.
TEST(L2StateRecords, StoredStateObjectWithoutSlots) {
  StateObjectL2 o;
  // Sets the other known fields, two slots (one with an empty key and value) and 5005, an unknown
  // field 10. A field added to the record needs a value here as well, or the copy could lose it
  // without this test noticing.
  ASSERT_TRUE(o.Unmarshal(Unhex("0a020102 1207 0a023031 12012a 1202 0a00 1a0160 2201aa 2801 3001 3802 4001 4801 5005")));
  ASSERT_EQ(o.GetCacheStorage().size(), 2u);
  const StateObjectL2 stored = CopyWithoutCacheStorage(o);
  EXPECT_TRUE(stored.GetCacheStorage().empty());
  // The copy must leave its source alone: the object given in still has both slots afterwards.
  EXPECT_EQ(o.GetCacheStorage().size(), 2u);
  EXPECT_EQ(utils::HexEncode(stored.Marshal()), "0a020102" "1a0160" "2201aa" "2801" "3001" "3802" "4001" "4801" "5005");
  StateObjectL2 cleared = o;
  cleared.CacheStorage.clear();
  // Fixes the meaning of the helper: the result equals a full copy whose table is then emptied.
  // Comparing the records also covers what the bytes cannot show, such as the presence of empty
  // byte fields.
  EXPECT_TRUE(stored == cleared);
  // Present-empty byte fields stay present.
  StateObjectL2 bare;
  bare.Code = "";
  bare.CacheStorage["k"] = "v";
  const StateObjectL2 bare_copy = CopyWithoutCacheStorage(bare);
  // The encoding is empty whether Code is absent or present and empty, so the check on the bytes
  // below could not catch a lost presence. It has to be asked of the member directly.
  EXPECT_TRUE(bare_copy.Code.has_value());
  EXPECT_EQ(bare_copy.Marshal(), "");
}

// Maps iterate in key order: one content, one encoding, whatever order
// the entries arrived in.
TEST(L2StateRecords, TableOrder) {
  SnapshotBalanceManagerL2 a, b;
  // The first input gives the keys as c, a, b and then y, x; the second mixes the two tables and
  // uses another order. Entries of one table need not be adjacent, and entries with absent values
  // are part of the comparison.
  ASSERT_TRUE(a.Unmarshal(Unhex("6205 0a0163 1003 6205 0a0161 1001 6205 0a0162 1002 8201 03 0a0179 8201 03 0a0178")));
  ASSERT_TRUE(b.Unmarshal(Unhex("8201 03 0a0178 6205 0a0161 1001 8201 03 0a0179 6205 0a0162 1002 6205 0a0163 1003")));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.Marshal(), b.Marshal());
  EXPECT_EQ(utils::HexEncode(a.Marshal()), "62050a0161100162050a0162100262050a01631003" "8201030a0178" "8201030a0179");
}

// A chain snapshot with n witnesses and tables of n entries. Keys are
// address bytes, or their hex text for the copy that python3-protobuf reads
// (it takes text keys only, and has no absent table values).
SnapshotChainL2 Synthetic(size_t n, bool text_keys) {
  // Seeded with n, so equal arguments give equal snapshots from run to run. The lambdas below
  // share this generator, which makes the content depend on the order of their calls: adding or
  // moving a draw changes the values that come after it.
  std::mt19937_64 rng(n);
  auto bytes = [&](size_t len) {
    std::string s(len, '\0');
    // One draw fills eight bytes, lowest first, and the inner bound cuts the last one short. For
    // 25 bytes that is four draws, of which the last gives a single byte.
    for (size_t i = 0; i < len; i += 8) {
      const uint64_t r = rng();
      for (size_t j = i; j < len && j < i + 8; ++j) s[j] = static_cast<char>(r >> (8 * (j - i)));
    }
    return s;
  };
  // The first three bytes are the index, high byte first: 9999 is 27 0f in hex and gives 00 27 0f.
  // This keeps keys distinct up to 2^24 entries. The tail is random, so two calls with the same
  // index return different keys.
  auto key = [&](size_t i) {
    std::string k = bytes(25);
    // Distinct and ascending in i, so each table is built by appends.
    k[0] = static_cast<char>(i >> 16);
    k[1] = static_cast<char>(i >> 8);
    k[2] = static_cast<char>(i);
    // Puts a NUL into some keys and, below, ff into others, a byte that cannot occur in UTF-8.
    // Both sit behind the index bytes, so they disturb neither order nor uniqueness.
    if (i % 7 == 0) k[3] = '\0';
    if (i % 5 == 0) k[4] = '\xff';
    // Hex text sorts like the bytes it stands for, since the digits come before the letters in
    // ASCII. The tables are therefore filled in ascending order in both forms.
    return text_keys ? utils::HexEncode(k) : k;
  };
  SnapshotChainL2 c;
  c.No = 2;
  c.StartingBlock = 1;
  c.StartBlockTime = 1600000000;
  c.CurrentBlock = 900000;
  c.HighestBlock = 900001;
  c.SyncBlockFinish = true;
  c.StopSyncBlock = 4294967295u;
  auto& chain = c.WitnessChain.Emplace();
  for (uint64_t i = 0; i < n; ++i) {
    // The reference points into the list and holds only until the next emplace_back, which may
    // move the elements. Its uses stay within this round, and the table below stores a copy.
    auto& w = chain.Witness.emplace_back();
    w.Addr = bytes(25);
    w.Puk = bytes(32);
    // Witnesses with an odd index keep no block, and of the blocks made every second one has
    // IsCount false, so absent records and unset flags occur throughout the list.
    if (i % 2 == 0) {
      auto& blk = w.Block.Emplace();
      blk.Id = bytes(32);
      blk.Height = 800000 + i;
      blk.IsCount = i % 4 == 0;
    }
    w.Score = 1000 * i;
    w.CreateBlockTime = 1700000000 + static_cast<int64_t>(i);
    // Negative from the second witness on. Negative numbers take ten bytes on the wire, so this
    // stresses the size computation as well as the sign.
    w.SleepTime = -static_cast<int64_t>(i);
    char ptr[32];
    // Pointer-like text, different for each witness: index 1 gives 0xc000100180. The cast matches
    // the argument to %llx, whose type need not be that of a uint64_t.
    std::snprintf(ptr, sizeof ptr, "0x%llx", static_cast<unsigned long long>(0xc000100000 + i * 0x180));
    w.PtrAddr = ptr;
    // Splits the witnesses three ways: a copy as value, an entry with an absent value, and no
    // entry. With 1000 text-keyed witnesses that leaves indexes 0, 3, ... 999, or 334 entries, the
    // number the Python summary must show. The copy is taken last, when w is complete.
    if (i % 3 == 0) chain.AllWitnessNotGroup[key(i)] = w;
    else if (i % 3 == 1 && !text_keys) chain.AllWitnessNotGroup[key(i)];  // absent value
  }
  chain.CurrentSmallGroupIndex = -1;
  auto& bm = c.Balance.Emplace();
  bm.CountTotal = 900000;
  bm.DepositWitness.Emplace().Value = 5;
  // 21000 needs three varint bytes, so the packed field is 300 bytes long and its length prefix
  // itself takes two, ac 02.
  bm.TxAveGas.Emplace().AllGas.assign(100, 21000);
  auto& backup = bm.WitnessBackup.Emplace();
  for (size_t i = 0; i < n; ++i) {
    // One draw feeds several tables, shifted by different amounts to vary the encoded width: r may
    // take the full ten bytes, while r >> 40 is below 2^24 and takes at most four.
    const uint64_t r = rng();
    // Calls key anew for each table, so tables share the index bytes of a key but not its tail.
    // The values run through 0, 1 and 2; the zeros must still be written.
    backup.Blacklist[key(i)] = i % 3;
    backup.VoteList[key(i)].Emplace().Scores = r;
    DepositInfoL2 d;
    d.SelfAddr = key(i);
    d.Value = r;
    d.Name = "n" + std::to_string(i);
    bm.DepositCommunity[key(i)] = d;
    bm.DepositLight[key(i)] = d;
    // Every tenth entry has a key without a value. The text-keyed form stores the record instead,
    // which keeps the table at n entries in both forms.
    if (i % 10 == 0 && !text_keys) bm.DepositVote[key(i)];
    else bm.DepositVote[key(i)] = d;
    // Zero throughout: these entries survive a round trip only because table values are written
    // even when they are zero.
    bm.CommunityVote[key(i)] = 0;
    bm.AddBlockNum[key(i)] = r >> 40;
    bm.AddBlockReward[key(i)] = r >> 10;
    bm.BlockIndex[key(i)] = i;
    bm.WitnessRatio[key(i)] = i % 101;
    bm.WitnessVote[key(i)] = r;
    bm.WitnessRewardPool[key(i)] = r >> 20;
    bm.CommunityRewardPool[key(i)] = r >> 30;
    // The second address is empty and is still an element. It goes out as 0a00, so the list has to
    // come back with two items, not one.
    bm.WitnessMapCommunitys[key(i)].Emplace().Addresses = {key(i + 1), ""};
    // Every fifth entry has no address. It becomes an absent value with byte keys and a present,
    // empty record with text keys, so the large snapshots exercise both forms of an empty entry.
    if (i % 5 != 0) bm.CommunityMapLights[key(i)].Emplace().Addresses.push_back(key(i + 2));
    else if (!text_keys) bm.CommunityMapLights[key(i)];
    else bm.CommunityMapLights[key(i)].Emplace();
  }
  return c;
}

TEST(L2StateRecords, FullSnapshotRoundTrips) {
  const SnapshotChainL2 c = Synthetic(10000, false);
  ASSERT_EQ(c.GetWitnessChain().GetWitness().size(), 10000u);
  ASSERT_EQ(c.GetBalance().GetCommunityMapLights().size(), 10000u);
  const std::string bytes = c.Marshal();
  // The size is computed apart from the writing, and nested lengths depend on it. A mismatch that
  // small rows miss can show here, where lengths need several varint bytes.
  EXPECT_EQ(bytes.size(), c.Size());
  SnapshotChainL2 back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  // Compared as records before the bytes are compared: entries with absent values must come back
  // absent and not as empty records.
  EXPECT_TRUE(back == c);
  EXPECT_EQ(back.Marshal(), bytes);
}

// python3-protobuf, on the registered descriptor, reads our bytes of a
// text-keyed snapshot and writes them again (keys ascending); we read its
// bytes back to the same content.
TEST(L2StateRecords, SnapshotReadByPython) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // The process id keeps test runs going on at the same time from writing into each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("l2_snapshot_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Called ahead of the lookup because the result of FindFile is dereferenced at once: the file
  // has to be in the registry by then.
  RegisterL2Protos();
  const auto raw = protort::test_support::Gunzip(protort::GlobalRegistry().FindFile("L2snapshotchain.proto")->gz_descriptor);
  ASSERT_TRUE(raw);
  // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
  // named stream the script could start before the bytes had reached the disk. The input below is
  // written the same way for the same reason.
  std::ofstream(dir / "L2snapshotchain.proto.pb", std::ios::binary) << *raw;
  const SnapshotChainL2 c = Synthetic(1000, true);
  const std::string ours = c.Marshal();
  std::ofstream(dir / "ours.bin", std::ios::binary) << ours;
  // The script gets the directory as its argument and finds its inputs there by name. Its printed
  // counts are redirected to summary.txt, and its own encoding is read from theirs.bin afterwards.
  const std::string cmd = "/usr/bin/python3 " L2_PROTOS_DIR "/l2_snapshot_check.py " + dir.string() + " > " +
                          (dir / "summary.txt").string();
  // A nonzero status ends the test here, before remove_all, so the directory and its files remain
  // for inspection.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream summary_in(dir / "summary.txt");
  std::stringstream summary;
  summary << summary_in.rdbuf();
  std::ifstream theirs_in(dir / "theirs.bin", std::ios::binary);
  std::stringstream theirs;
  theirs << theirs_in.rdbuf();
  // Both results are already in memory, so the directory can go before the comparisons; a mismatch
  // below then leaves nothing behind.
  std::filesystem::remove_all(dir);
  // The counts are those Synthetic makes for n = 1000. They show that the other reader found each
  // table under the expected name and size, which equal bytes alone would not prove, as unknown
  // fields can be copied through unread.
  EXPECT_EQ(summary.str(),
            "Witness 1000\nAllWitnessNotGroup 334\nDepositCommunity 1000\nDepositLight 1000\nDepositVote 1000\n"
            "CommunityVote 1000\nAddBlockNum 1000\nAddBlockReward 1000\nBlockIndex 1000\nWitnessRatio 1000\n"
            "WitnessVote 1000\nWitnessRewardPool 1000\nCommunityRewardPool 1000\nWitnessMapCommunitys 1000\n"
            "CommunityMapLights 1000\nBlacklist 1000\nVoteList 1000\nAllGas 100\n");
  // Byte equality holds only if both writers agree on field order, key order and the treatment of
  // zero values and empty records. A table written in another order would fail here although its
  // content is the same.
  EXPECT_EQ(theirs.str(), ours);
  SnapshotChainL2 back;
  ASSERT_TRUE(back.Unmarshal(theirs.str()));
  EXPECT_TRUE(back == c);
}

// Witness and big group hold each other without bound: input nested far
// past the depth limit is refused with its error, without a crash.
TEST(L2StateRecords, NestingLimits) {
  // Built from the inside out, reversed, so the input costs linear time.
  auto nest = [](int pairs) {
    std::string rev;
    // Wraps what has been built so far into one more field. In the reversed string the length goes
    // behind the body and the tag behind the length. One pair gives 00 0a 02 52, which turned
    // round reads 52 02 0a 00: a big group holding one empty witness.
    auto wrap = [&](char tag) {
      // Taken before anything is appended, since it must count the body alone. Its bytes are
      // appended in reverse because lengths from 128 on take more than one, and the final reversal
      // puts them right again.
      std::string len = Varint(rev.size());
      rev.append(len.rbegin(), len.rend());
      rev += tag;
    };
    for (int i = 0; i < pairs; ++i) {
      wrap('\x0a');  // a witness inside a big group's Witnesses
      wrap('\x52');  // the big group inside a witness's WitnessBigGroup
    }
    return std::string(rev.rbegin(), rev.rend());  // a SnapshotWitnessL2
  };
  SnapshotWitnessL2 shallow;
  // 40 pairs are 80 records nested below the outer one and must still pass, so the limit may not
  // be lowered beneath that. 60 pairs, or 120 levels, must be refused.
  ASSERT_TRUE(shallow.Unmarshal(nest(40)));
  EXPECT_EQ(shallow.Marshal(), nest(40));
  // 60 lies a little past the limit and shows that it is enforced; 100000 pairs would mean 200000
  // nested calls if the depth were not checked before descending.
  for (int pairs : {60, 100000}) {
    SCOPED_TRACE(pairs);
    const std::string in = nest(pairs);
    SnapshotWitnessL2 deep;
    auto st = deep.Unmarshal(in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), protort::kErrTooDeep);
    SnapshotChainL2 chain;
    // Starts from the chain snapshot instead: tag 4a is its WitnessChain and 3a the Witness list
    // inside that. The count has to carry on across record types and come back as the same error.
    st = chain.Unmarshal(Field("4a", Field("3a", in)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), protort::kErrTooDeep);
  }
  // The same through the table of witnesses not yet grouped.
  std::string rev_in = nest(100000);
  SnapshotWitnessChainL2 table;
  // Builds one AllWitnessNotGroup entry with key "a" and the deep witness as its value. Table
  // values are decoded by the entry code and not as plain nested fields, so that path has to pass
  // the depth on as well.
  auto st = table.Unmarshal(Field("12", Unhex("0a0161") + Field("12", rev_in)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrTooDeep);
}

// Records encoded by python3-protobuf: the JSON form encodes to its bytes,
// its bytes decode to the same record.
TEST(L2StateRecords, IndependentVectors) {
  const AllFieldsCase cases[] = {
#include "l2_state_records.inc"
  };
  // Guards against a shortened include file, which would otherwise pass with fewer rows. The 21
  // are the 16 records of the chain snapshot's file and the five of the others, with eight rows
  // per record; the product changes when a record is added.
  ASSERT_EQ(std::size(cases), 21u * 8u);
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
  // The same include file is read a second time with L2_RAW_ROWS defined, which makes it give the
  // raw rows instead of the JSON ones. The macro is undefined right after, so later includes are
  // not affected.
  const vector_rows::RawRow raw[] = {
#define L2_RAW_ROWS
#include "l2_state_records.inc"
#undef L2_RAW_ROWS
  };
  vector_rows::CheckRawRows(raw);
}

}  // namespace l2_state_records
}  // namespace
}  // namespace go_protos
