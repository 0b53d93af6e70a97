// The chain's snapshot and contract-state records: table entries (keys
// always written, values by kind, entries of length 0, duplicates, extra and
// misplaced entry fields), the packed gas ring, worked encodings of every
// record, faults with the file's values, nesting past the depth limit, a
// chain snapshot of full size read and written by python3-protobuf, and
// random records it encoded (state_records.inc, chain_vectors.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "protort/testing/record_tables.h"
#include "protort/wire.h"
#include "utils/hex.h"
#include "zelb_chain/protos/go_protos/testing/vector_rows.h"
#include "zelb_chain/protos/go_protos/snapshot_account.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_balancehistory.pb.h"
#include "zelb_chain/protos/go_protos/snapshot_contract.pb.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"
#include "zelb_chain/protos/go_protos/state_object.pb.h"

namespace go_protos {
namespace {
// Its own names: the package's test files may be compiled as one.
namespace state_records {

using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

// Turns the spaced hex of the tables, such as "1a07 0a026162 10ac02", into the bytes it stands
// for. The decoder's result is taken without a check, so the argument has to be well-formed hex
// with whole bytes.
std::string Unhex(std::string_view h) { return utils::HexDecode(protort::testing::Hex(h)).value(); }

// Writes a number in base 128, lowest seven bits first, with the top bit set on each byte but the
// last. 300 gives ac 02, and the largest 64-bit number gives ten bytes. The tests use it to build
// inputs apart from the encoder they check.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    // The cast keeps the low eight bits alone: for 300 the expression is 1ac in hex and the byte
    // is ac, leaving 2 for the next round.
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  // The last group goes out without the top bit. Zero skips the loop and still gives one byte, 00.
  out += static_cast<char>(v);
  return out;
}

// Builds one length-prefixed field from its tag, the length of the body and the body. The tag is
// given as hex since it takes two bytes from field 16 on: field 19 is 9a01. Calls nest from the
// inside out, so each length counts a body that is already complete, and an empty body gives the
// tag and 00.
std::string Field(std::string_view tag_hex, const std::string& body) { return Unhex(tag_hex) + Varint(body.size()) + body; }

// Table entries on the real records.
TEST(StateRecords, MapEncodings) {
  // Each row holds a type, its JSON and the bytes expected. In the first row 1a is field 3 with a
  // length, 07 counts the entry, 0a026162 is the key "ab" and 10ac02 the value 300. Inside an
  // entry a zero number or a false flag is still written as 1000, whereas a plain field holding
  // its default is left out. Signed keys are widened to 64 bits, so -1 takes ten bytes and its
  // entry eleven.
  const AllFieldsCase cases[] = {
      {"SnapshotBalanceManager", R"({"WitnessVote":{"ab":300}})", "1a07 0a026162 10ac02"},
      {"SnapshotBalanceManager", R"({"WitnessVote":{"":0}})", "1a04 0a00 1000"},
      {"SnapshotBalanceManager", R"({"WitnessVote":{"a":1,"b":0}})", "1a05 0a0161 1001 1a05 0a0162 1000"},
      {"ContractSnapshot", R"({"Contracts":{"x":false}})", "2205 0a0178 1000"},
      {"ContractSnapshot", R"({"Contracts":{"":false}})", "2204 0a00 1000"},
      {"ContractSnapshot", R"({"DestructContracts":{"ab":true}})", "2a06 0a026162 1001"},
      {"SnapshotBalanceManager", R"({"otherDeposit":{"-1":""}})", "c2010b 08ffffffffffffffffff01"},
      {"SnapshotBalanceManager", R"({"otherDeposit":{"5":""}})", "c20102 0805"},
      {"SnapshotBalanceManager", R"({"otherDeposit":{"0":"e30="}})", "c20106 0800 1202 7b7d"},
      // Negative keys first: the keys are signed.
      {"SnapshotBalanceManager", R"({"otherDeposit":{"-2":"","3":""}})", "c2010b 08feffffffffffffffff01 c20102 0803"},
      // Record values: null gives the key alone, a present empty one 12 00.
      {"SnapshotWitnessBackup", R"({"WitnessesMap":{"k":null}})", "1203 0a016b"},
      {"SnapshotWitnessBackup", R"({"WitnessesMap":{"k":{}}})", "1205 0a016b 1200"},
      {"SnapshotWitnessBackup", R"({"VoteCommunity":{"k":{"VoteScoreArr":[{}]}}})", "1a07 0a016b 1202 0a00"},
      {"SnapshotWitnessChain", R"({"AllWitnessNotGroup":{"k":null}})", "1203 0a016b"},
      {"SnapshotWitnessChain", R"({"AllWitnessNotGroup":{"k":{}}})", "1205 0a016b 1200"},
      {"SnapshotBalanceManager", R"({"DepositCommunity":{"k":null}})", "2203 0a016b"},
      // Byte values: an empty one is left out.
      {"SnapshotBalanceManager", R"({"WitnessRewardPool":{"k":""}})", "7203 0a016b"},
      {"StateObject", R"({"cacheStorage":{"":""}})", "1202 0a00"},
      {"StateObject", R"({"cacheStorage":{"01":"BQ=="}})", "1207 0a023031 120105"},
      {"SnapshotBalanceManager", R"({"LastVoteOp":{"k":0}})", "a20105 0a016b 1000"},
      {"SnapshotBalanceManager", R"({"DepositFreeGas":{"k":{"owner":"AQ=="}}})", "ca0108 0a016b 1203 0a0101"},
  };
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
}

// Inputs here are mostly valid but not in the form the encoder would choose, so each row gives
// both what is read and what is written afterwards.
TEST(StateRecords, MapDecodings) {
  // The columns are the type, the input, the JSON expected, the error text expected and the bytes
  // expected on writing again; nullptr marks a column with nothing to expect. In the first row the
  // entry of nine bytes loses its two-byte field 3 (1805), so the length written again is 07.
  const DecodeCase cases[] = {
      // An extra entry field is skipped and not written again.
      {"SnapshotBalanceManager", "1a09 0a026162 1805 10ac02", R"({"WitnessVote":{"ab":300}})", nullptr, "1a07 0a026162 10ac02"},
      {"SnapshotBalanceManager", "1a0a 0a026162 22020102 1001", R"({"WitnessVote":{"ab":1}})", nullptr, "1a06 0a026162 1001"},
      {"SnapshotBalanceManager", "1a07 0001 0a0161 1001", R"({"WitnessVote":{"a":1}})", nullptr, "1a05 0a0161 1001"},
      {"SnapshotBalanceManager", "1a07 1b 0801 1c 0a0161", R"({"WitnessVote":{"a":0}})", nullptr, "1a05 0a0161 1000"},
      // An entry of length 0: the empty key (or 0) with the default value.
      {"SnapshotBalanceManager", "1a00", R"({"WitnessVote":{"":0}})", nullptr, "1a04 0a00 1000"},
      {"SnapshotBalanceManager", "c20100", R"({"otherDeposit":{"0":""}})", nullptr, "c20102 0800"},
      {"SnapshotWitnessBackup", "1200", R"({"WitnessesMap":{"":null}})", nullptr, "1202 0a00"},
      {"StateObject", "1200", R"({"cacheStorage":{"":""}})", nullptr, "1202 0a00"},
      // A value without its key, a key met twice in one entry.
      {"SnapshotBalanceManager", "1a02 1007", R"({"WitnessVote":{"":7}})", nullptr, "1a04 0a00 1007"},
      {"SnapshotBalanceManager", "1a08 0a0161 0a0162 1003", R"({"WitnessVote":{"b":3}})", nullptr, "1a05 0a0162 1003"},
      // The later of two entries with one key wins; a record value is
      // decoded fresh, not merged into the earlier one.
      {"SnapshotBalanceManager", "1a05 0a0161 1001 1a05 0a0161 1002", R"({"WitnessVote":{"a":2}})", nullptr,
       "1a05 0a0161 1002"},
      {"SnapshotWitnessBackup", "1207 0a016b 1202 1801 1207 0a016b 1202 2002", R"({"WitnessesMap":{"k":{"VoteNum":2}}})", nullptr,
       "1207 0a016b 1202 2002"},
      // Entry order on the wire does not matter; keys go out ascending.
      {"SnapshotBalanceManager", "1a05 0a0162 1001 1a05 0a0161 1002", R"({"WitnessVote":{"a":2,"b":1}})", nullptr,
       "1a05 0a0161 1002 1a05 0a0162 1001"},
      // A flag carried as 02 is true, written as 01.
      {"ContractSnapshot", "2205 0a0178 1002", R"({"Contracts":{"x":true}})", nullptr, "2205 0a0178 1001"},
      // The wire types of entry fields 1 and 2 are not checked.
      {"SnapshotBalanceManager", "1a06 0d0161 15ac02", R"({"WitnessVote":{"a":300}})", nullptr, "1a06 0a0161 10ac02"},
      {"SnapshotBalanceManager", "c20104 0905 1200", R"({"otherDeposit":{"5":""}})", nullptr, "c20102 0805"},
      // Bytes of any value make a key.
      {"SnapshotWitnessBackup", "4206 0a02ff00 1001", nullptr, nullptr, "4206 0a02ff00 1001"},
      {"SnapshotBalanceManager", "ca0107 0a016b 1202 1801", nullptr, nullptr, "ca0107 0a016b 1202 1801"},
  };
  protort::testing::CheckDecodings("go_protos", cases);

  // The row with the key ff 00 above gives no JSON, so the getters are used here to see the key as
  // it is held in memory.
  SnapshotWitnessBackup b;
  // Two tables of one record in a single input: a blacklist entry with the key ff 00 and the value
  // 1, then a witness entry that has a key but no value.
  ASSERT_TRUE(b.Unmarshal(Unhex("4206 0a02ff00 1001 1203 0a016b")));
  ASSERT_EQ(b.GetBlacklist().size(), 1u);
  // The length 2 is passed because the key holds a zero byte; built from the pointer alone, the
  // string would end after ff.
  EXPECT_EQ(b.GetBlacklist().begin()->first, std::string("\xff\x00", 2));
  ASSERT_TRUE(b.GetWitnessesMap().contains("k"));
  // The key is in the table while its value is unset, which is a different state from a missing
  // key and from a present empty record.
  EXPECT_FALSE(b.GetWitnessesMap().at("k").has_value());
  StateObject s;
  // The first entry has an empty key and no value and is read as a pair of empty strings. The
  // second key is the text "01", bytes 30 31, with the single byte 05 as its value.
  ASSERT_TRUE(s.Unmarshal(Unhex("1202 0a00 1207 0a023031 120105")));
  EXPECT_EQ(s.GetCacheStorage(), (std::map<std::string, std::string>{{"", ""}, {"01", "\x05"}}));
}

// Checks faults in three ways: by their text, by the error value that belongs to the record's own
// file, and by what a record still holds after a failed decode.
TEST(StateRecords, MapFaults) {
  // An entry's length bounds its contents even when the input goes on. In "1a04 0a0161 10 1001"
  // the four bytes end right after the value's tag 10, and the byte that follows belongs to the
  // next field, so the result is an unexpected EOF instead of a borrowed value.
  const DecodeCase cases[] = {
      {"SnapshotBalanceManager", "1800", nullptr, "proto: wrong wireType = 0 for field WitnessVote", nullptr},
      {"SnapshotBalanceManager", "c00100", nullptr, "proto: wrong wireType = 0 for field OtherDeposit", nullptr},
      // The entry runs past the input, its key or value past the entry.
      {"SnapshotBalanceManager", "1a09 0a0161", nullptr, "unexpected EOF", nullptr},
      {"SnapshotBalanceManager", "1a03 0a0561 1001", nullptr, "unexpected EOF", nullptr},
      {"SnapshotBalanceManager", "1a04 0a0161 10 1001", nullptr, "unexpected EOF", nullptr},
      {"SnapshotBalanceManager", "1a04 0a0161 18 1001", nullptr, "unexpected EOF", nullptr},
      {"SnapshotBalanceManager", "1a05 0a0161 1a05 0a0161 1001", nullptr, "unexpected EOF", nullptr},
      {"StateObject", "1204 0a00 1205 0a00", nullptr, "unexpected EOF", nullptr},
      {"SnapshotBalanceManager", "1a04 0a0161 1e", nullptr, "proto: illegal wireType 6", nullptr},
      {"SnapshotBalanceManager", "1a0b 0a ffffffffffffffffff01", nullptr, "proto: negative length found during unmarshaling",
       nullptr},
      // A failing record value names the value's record.
      {"SnapshotBalanceManager", "2206 0a016b 120100", nullptr, "proto: DepositInfo: illegal tag 0 (wire type 0)", nullptr},
      {"SnapshotBalanceManager", "2207 0a016b 12020800", nullptr, "proto: wrong wireType = 0 for field WitnessAddr", nullptr},
  };
  protort::testing::CheckDecodings("go_protos", cases);

  // Rows whose result is compared with a named error value instead of a text. A varint of eleven
  // bytes is one longer than 64 bits can need and gives the overflow value. A length of nine bytes
  // 80 and then 01 is 2 to the power 63, negative as a signed number, and gives the invalid length
  // value.
  struct IdCase {
    const char* type;
    // Holds bytes, not hex text as in DecodeCase, so that nested rows can be put together with
    // Field and have their lengths worked out.
    std::string in;
    const utils::Error* want;
  } ids[] = {
      // An end-group tag of field 3 inside an entry: the skip routine's value.
      {"SnapshotBalanceManager", Unhex("1a01 1c"), &ErrUnexpectedEndOfGroupSnapshotchain},
      {"SnapshotBalanceManager", Unhex("1a0c 18ffffffffffffffffffff01"), &ErrIntOverflowSnapshotchain},
      {"SnapshotBalanceManager", Unhex("1a0b ffffffffffffffffffff01"), &ErrIntOverflowSnapshotchain},
      {"AccountSnapshot", Unhex("0a01 1c"), &ErrUnexpectedEndOfGroupSnapshotAccount},
      {"SnapshotBalanceHistory", Unhex("1201 1c"), &ErrUnexpectedEndOfGroupSnapshotBalancehistory},
      {"ContractSnapshot", Unhex("2201 1c"), &ErrUnexpectedEndOfGroupSnapshotContract},
      {"ContractSnapshotInfo", Unhex("1a0c 10ffffffffffffffffffff01"), &ErrIntOverflowSnapshotContract},
      {"StateObject", Unhex("1201 1c"), &ErrUnexpectedEndOfGroupStateObject},
      // A failing deposit inside the balance manager inside the snapshot.
      {"SnapshotChain", Field("52", Field("22", Unhex("0a016b") + Field("12", Unhex("18ffffffffffffffffffff01")))),
       &ErrIntOverflowSnapshotchain},
      {"SnapshotChain", Field("52", Field("9a01", Unhex("0a 80808080808080808001"))), &ErrInvalidLengthSnapshotchain},
  };
  for (const IdCase& c : ids) {
    SCOPED_TRACE(std::string(c.type) + " " + utils::HexEncode(c.in));
    // A fresh record for each row, made by its full name, so that nothing read for one row can
    // affect the next. The lookup gives null for a name the registry does not hold, hence the
    // check before the pointer is used.
    auto m = protort::GlobalRegistry().New("go_protos." + std::string(c.type));
    ASSERT_NE(m, nullptr);
    auto st = m->Unmarshal(c.in);
    // Has to stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *c.want);
  }

  // A failing entry stores nothing; the earlier ones stay.
  SnapshotBalanceManager b;
  // The second entry is four bytes long and ends after the tag of its value, so "b" is not stored
  // although its key was read in full.
  ASSERT_FALSE(b.Unmarshal(Unhex("1a05 0a0161 1001 1a04 0a0162 10")));
  EXPECT_EQ(b.GetWitnessVote(), (std::map<std::string, uint64_t>{{"a", 1}}));
  // Decodes into the same record again. The entry for "c" holds a present empty deposit and is
  // stored; the one for "d" holds a deposit of one byte 00, an illegal tag, and is dropped,
  // leaving a table of size one.
  ASSERT_FALSE(b.Unmarshal(Unhex("2205 0a0163 1200 2206 0a0164 120100")));
  EXPECT_EQ(b.GetDepositCommunity().size(), 1u);
  EXPECT_TRUE(b.GetDepositCommunity().contains("c"));
}

// Tables take entries in the order they arrive and are put in key order
// when the reader returns, on every path: a failing decode, a decode merged
// into a record that holds entries, JSON objects and record merges.
TEST(StateRecords, TablesInKeyOrderAfterEveryReader) {
  // The bytes that the first four readers below must arrive at: a is 3, b is 2 and c is 1. Keys
  // rise while values fall, so a sort by value would give other bytes.
  const std::string ascending = Unhex("1a05 0a0161 1003 1a05 0a0162 1002 1a05 0a0163 1001");
  SnapshotBalanceManager failed;
  // Arrives as c, a, b, a and then a cut entry for d. The sort has to keep the later a, which is 3
  // and not 9, and the failure on d must not leave the table unsorted.
  ASSERT_FALSE(failed.Unmarshal(Unhex("1a05 0a0163 1001 1a05 0a0161 1009 1a05 0a0162 1002 1a05 0a0161 1003 1a04 0a0164 10")));
  EXPECT_EQ(failed.GetWitnessVote(), (std::map<std::string, uint64_t>{{"a", 3}, {"b", 2}, {"c", 1}}));
  EXPECT_EQ(failed.Marshal(), ascending);

  SnapshotBalanceManager merged;
  ASSERT_TRUE(merged.Unmarshal(Unhex("1a05 0a0162 1007 1a05 0a0163 1001")));
  // Decoding adds to what the record holds and does not clear it first. The stored b changes from
  // 7 to 2, a is new and c stays from the first input.
  ASSERT_TRUE(merged.Unmarshal(Unhex("1a05 0a0162 1002 1a05 0a0161 1003")));
  EXPECT_EQ(merged.Marshal(), ascending);

  SnapshotBalanceManager json;
  ASSERT_TRUE(json.FromJson(R"({"WitnessVote":{"c":1,"a":3,"b":2}})"));
  EXPECT_EQ(json.Marshal(), ascending);
  // Fails on "f", whose value is a text where a number is needed. By then e and d have been taken,
  // so the table holds them next to a, b and c, five in all.
  ASSERT_FALSE(json.FromJson(R"({"WitnessVote":{"e":5,"d":6,"f":"x"}})"));
  // Compares whole pairs, which comes down to comparing keys as long as no key is there twice; the
  // size check after it would show a leftover duplicate.
  EXPECT_TRUE(std::is_sorted(json.GetWitnessVote().begin(), json.GetWitnessVote().end()));
  EXPECT_EQ(json.GetWitnessVote().size(), 5u);

  SnapshotBalanceManager to;
  ASSERT_TRUE(to.Unmarshal(Unhex("1a05 0a0161 1009 1a05 0a0163 1001")));
  SnapshotBalanceManager from;
  ASSERT_TRUE(from.Unmarshal(Unhex("1a05 0a0161 1003 1a05 0a0162 1002")));
  // The source wins where both tables hold a key, so a goes from 9 to 3; b is added and c is kept.
  to.XXX_Merge(from);
  EXPECT_EQ(to.Marshal(), ascending);

  // Many entries in falling order with every key twice: one sort, the later
  // of each pair kept.
  std::string falling;
  // The test compares before it decrements, so the body sees 1999 down to 0, which makes 2000
  // entries.
  for (int i = 2000; i-- > 0;) {
    // Halving gives each key twice: 1999 and 1998 both become 100999. Starting from 100000 keeps
    // every key at six digits, so that text order and number order agree.
    const std::string key = std::to_string(100000 + i / 2);
    // 10 is the tag of the entry's value, field 2 as a varint.
    falling += Field("1a", Field("0a", key) + "\x10" + Varint(static_cast<uint64_t>(i)));
  }
  SnapshotBalanceManager big;
  ASSERT_TRUE(big.Unmarshal(falling));
  // 2000 entries with each key twice leave 1000.
  ASSERT_EQ(big.GetWitnessVote().size(), 1000u);
  uint64_t i = 0;
  for (const auto& [k, v] : big.GetWitnessVote()) {
    EXPECT_EQ(k, std::to_string(100000 + i));
    // Of the pair 2i + 1 and 2i the even number arrives last, so it is the one kept: key 100999
    // holds 1998.
    EXPECT_EQ(v, 2 * i);
    ++i;
  }
}

// Covers plain fields, lists, nested records and packed numbers, where the rules for leaving
// things out differ from those for table entries.
TEST(StateRecords, WorkedEncodings) {
  // A number, flag or byte field at its default is not written, so "Puk":"" adds nothing. A
  // present empty record is written with length 00, and so is an empty element of a list, because
  // dropping it would change the count: ["","qw=="] gives 0a00 0a01ab. Packed numbers share one
  // tag and length, as in 0a 03 01ac02 for 1 and 300. A negative 32-bit number is widened to 64
  // bits and takes ten bytes.
  const AllFieldsCase cases[] = {
      // Backup witnesses and votes.
      {"BackupWitness", R"({"Addr":"AQI=","Score":300})", "0a020102 18ac02"},
      {"BackupWitness", R"({"Addr":"AQI=","Puk":"","Score":300})", "0a020102 18ac02"},
      {"VoteScore", R"({"Witness":"dw==","Vote":1})", "0a0177 2001"},
      {"VoteScoreArr", R"({"VoteScoreArr":[{}]})", "0a00"},
      {"SnapshotWitnessBackup", R"({"Blacklist":{"a":0}})", "4205 0a0161 1000"},
      {"SnapshotWitnessBackup", R"({"Witnesses":[{"Score":1}],"Blacklist":{"x":2}})", "0a021801 4205 0a0178 1002"},
      // Deposits and gas.
      {"TxItem", R"({"Value":1})", "1001"},
      {"TxItem", R"({"Addr":"q80=","Name":"w"})", "0a02abcd 2a0177"},
      {"DepositInfo", R"({"SelfAddr":"AQ==","Value":5,"Height":300})", "120101 1805 28ac02"},
      {"Addresses", R"({"Addresses":["","qw=="]})", "0a00 0a01ab"},
      {"TxAveGas", R"({"AllGas":[1,300],"Index":2})", "0a03 01ac02 1002"},
      {"TxAveGas", R"({"AllGas":[0]})", "0a0100"},
      {"TxAveGas", R"({"AllGas":[18446744073709551615,0]})", "0a0b ffffffffffffffffff01 00"},
      {"DepositFreeGas", R"({"owner":"AQ==","deposit":1000,"deposit_height":7,"limit_count":5})", "0a0101 18e807 2007 3005"},
      {"DepositFreeGas", R"({"contract_addresses":"Ag==","limit_height":1})", "120102 2801"},
      // The balance manager: two-byte tags from field 16 on.
      {"SnapshotBalanceManager", R"({"CountTotal":1})", "0801"},
      {"SnapshotBalanceManager", R"({"TxAveGas":{}})", "9a0100"},
      {"SnapshotBalanceManager", R"({"NodeWitness":{},"WitnessBackup":{},"LastDistributeHeight":9})", "1200 4200 6809"},
      {"SnapshotBalanceManager", R"({"NameNetRewardPool":{"a":"AQ=="},"WitnessMapCommunitys":{"b":{}},"CommunityMapLights":{"c":null}})",
       "8201 06 0a0161 120101 8a01 05 0a0162 1200 9201 03 0a0163"},
      {"SnapshotBalanceManager", R"({"DepositWitness":{"w":{}},"AddrReward":{"r":"AQ=="}})", "b201 05 0a0177 1200 ba01 06 0a0172 120101"},
      // The witness chain.
      {"SnapshotBlock", R"({"Id":"AQI=","Height":5,"IsCount":true})", "0a020102 1805 2001"},
      {"SnapshotBlock", R"({"Id":"AQI=","PreBlockID":"","Height":5,"IsCount":true})", "0a020102 1805 2001"},
      {"SnapshotWitnessChain", R"({"CurrentSmallGroupIndex":-1})", "48ffffffffffffffffff01"},
      {"SnapshotWitness", R"({"CreateTime":-1})", "68ffffffffffffffffff01"},
      {"SnapshotWitness", R"({"PtrAddr":"ab"})", "820102 6162"},
      {"SnapshotWitness", R"({"Block":{},"CheckIsMining":true})", "1a00 5801"},
      {"SnapshotWitness", R"({"CreateBlockTime":-2,"SleepTime":1000000000,"SmallGroupHeight":3})",
       "48feffffffffffffffff01 708094ebdc03 7803"},
      {"SnapshotWitness", R"({"CommunityVotes":[{}],"Votes":[{"Vote":1}],"WitnessBigGroup":{},"SignExist":true})",
       "2a00 32022001 5200 6001"},
      {"SnapshotWitnessChain", R"({"BigGroupNotGroup":{}})", "1a00"},
      {"SnapshotWitnessChain", R"({"Witness":[{"Score":1}]})", "3a022001"},
      {"SnapshotWitnessChain", R"({"WitnessNotGroup":[{}],"BigGroup":[{}],"SmallGroup":[{}],"Group":[{}],"Block":[{}]})",
       "0a00 2200 2a00 3200 4200"},
      {"SnapshotWitnessBigGroup", R"({"Keys":["","a"]})", "1a00 1a0161"},
      {"SnapshotWitnessBigGroup", R"({"Witnesses":[{}],"WitnessBackup":[{"SleepTime":1}]})", "0a00 12027001"},
      {"SnapshotWitnessSmallGroup", R"({"Task":true,"Height":300})", "0801 10ac02"},
      {"SnapshotWitnessSmallGroup", R"({"Task":true,"Height":300,"BlockGroup":{}})", "0801 10ac02 2200"},
      {"SnapshotWitnessSmallGroup", R"({"Witness":[{}],"IsBuildGroup":true,"Tag":true,"IsCount":true})", "1a00 2801 3001 3801"},
      {"SnapshotGroup", R"({"Height":1,"Blocks":[{},{"Height":2}]})", "0801 1200 12021802"},
      // The chain snapshot.
      {"SnapshotChain", R"({"StopSyncBlock":1})", "5801"},
      {"SnapshotChain", R"({"StopSyncBlock":4294967295})", "58ffffffff0f"},
      {"SnapshotChain", R"({"SyncBlockFinish":true})", "3801"},
      {"SnapshotChain", R"({"SyncBlockFinish":false})", ""},
      {"SnapshotChain", R"({"WitnessBackup":{},"WitnessChain":{},"Balance":{}})", "4200 4a00 5200"},
      {"SnapshotChain", R"({"No":1,"CurrentBlock":300,"CurrentBlockHash":"qqo="})", "0801 20ac02 6a02aaaa"},
      {"SnapshotChain", R"({"StartingBlock":2,"StartBlockTime":3,"PulledStates":5,"HighestBlock":6})", "1002 1803 2805 3006"},
      // Account, balance-history and contract snapshots, contract state.
      {"AccountSnapshot", R"({"Balance":{"a":0}})", "0a05 0a0161 1000"},
      {"AccountSnapshot", R"({"Balance":{"a":0},"nonce":{"a":3}})", "0a05 0a0161 1000 1205 0a0161 1003"},
      {"SnapshotBalanceHistory", R"({"GenerateMaxId":"AQ==","GenerateMaxIdForAccount":{"x":2}})", "0a0101 1205 0a0178 1002"},
      {"SnapshotBalanceHistory", R"({"GenerateMaxId":"AQA=","ForkNo":1})", "0a020100 1801"},
      {"SnapshotBalanceHistory", R"({"GenerateMaxId":"","ForkNo":0})", ""},
      {"ContractSnapshot", R"({"Origin":{}})", "0a00"},
      {"ContractSnapshot", R"({"Current":{"BlockHeight":1},"BlockHeight":2})", "12020801 1802"},
      {"ContractSnapshotInfo", R"({"BlockHeight":300})", "08ac02"},
      {"ContractSnapshotInfo", R"({"ContractAccountList":["","eA=="]})", "1200 120178"},
      {"ContractSnapshotInfo", R"({"ContractAccountData":{"a":"","b":"AQ=="},"DestructSet":{"c":true}})",
       "1a03 0a0161 1a06 0a0162 120101 2205 0a0163 1001"},
      {"StateObject", R"({"suicide":true})", "4801"},
      {"StateObject",
       R"({"address":"AQ==","code":"YA==","codeHash":"qw==","balance":5,"balanceChange":true,"nonce":2,"nonceChange":true})",
       "0a0101 1a0160 2201ab 2805 3001 3802 4001"},
  };
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
}

// Covers inputs in which fields repeat, come out of order, are unknown or are too wide, together
// with the form they are written back in.
TEST(StateRecords, WorkedDecodings) {
  // A repeated plain field keeps its last value: 1001 1002 reads as 2, and 5801 5800 ends as
  // false. A repeated single record is merged instead, so 1a021801 1a022001 becomes one block with
  // both fields and a length of 4; this differs from table values, which are decoded fresh. For
  // the 32-bit rows, 8080808010 is 2 to the power 32, whose low half is zero, so the field counts
  // as unset and is not written.
  const DecodeCase cases[] = {
      {"VoteScoreArr", "0a00", R"({"VoteScoreArr":[{}]})", nullptr, "0a00"},
      {"Addresses", "0a00 0a01ab", R"({"Addresses":["","qw=="]})", nullptr, "0a00 0a01ab"},
      // Unknown fields after the known ones: 9 of the backup table, 21 of
      // the balance manager (after 25), 12 of the snapshot (after 13).
      {"SnapshotWitnessBackup", "4801 4205 0a0178 1002", R"({"Blacklist":{"x":2}})", nullptr, "4205 0a0178 1002 4801"},
      {"SnapshotBalanceManager", "a80105 ca0103 0a0161", R"({"DepositFreeGas":{"a":null}})", nullptr, "ca0103 0a0161 a80105"},
      {"SnapshotChain", "6005 6a01aa", R"({"CurrentBlockHash":"qg=="})", nullptr, "6a01aa 6005"},
      {"SnapshotChain", "7001 0801", R"({"No":1})", nullptr, "0801 7001"},
      // The packed ring: single varints and runs mixed, in input order.
      {"TxAveGas", "0807 0a020102", R"({"AllGas":[7,1,2]})", nullptr, "0a03 070102"},
      {"TxAveGas", "0a020102 0803 0a0104 0a00", R"({"AllGas":[1,2,3,4]})", nullptr, "0a04 01020304"},
      {"TxAveGas", "0a00", "{}", nullptr, ""},
      {"TxAveGas", "1001 1002", R"({"Index":2})", nullptr, "1002"},
      // 32-bit fields keep the low 32 bits.
      {"SnapshotWitnessChain", "48ffffffff0f", R"({"CurrentSmallGroupIndex":-1})", nullptr, "48ffffffffffffffffff01"},
      {"SnapshotWitnessChain", "488080808010", "{}", nullptr, ""},
      {"SnapshotWitnessChain", "48ffffffffffffffffff01", R"({"CurrentSmallGroupIndex":-1})", nullptr, nullptr},
      {"SnapshotChain", "58ffffffffffffffffff01", R"({"StopSyncBlock":4294967295})", nullptr, "58ffffffff0f"},
      {"SnapshotChain", "588080808010", "{}", nullptr, ""},
      {"SnapshotChain", "3802", R"({"SyncBlockFinish":true})", nullptr, "3801"},
      {"SnapshotChain", "4200 4a00 5200", R"({"WitnessBackup":{},"WitnessChain":{},"Balance":{}})", nullptr, "4200 4a00 5200"},
      // Two backup tables merge into one.
      {"SnapshotChain", "4204 0a021801 4207 4205 0a0178 1002", R"({"WitnessBackup":{"Witnesses":[{"Score":1}],"Blacklist":{"x":2}}})",
       nullptr, "420b 0a021801 4205 0a0178 1002"},
      {"SnapshotChain", "6a00", "{}", nullptr, ""},
      {"SnapshotWitnessChain", "1a00", R"({"BigGroupNotGroup":{}})", nullptr, "1a00"},
      {"SnapshotWitness", "5801 5800", "{}", nullptr, ""},
      {"SnapshotWitness", "1a021801 1a022001", R"({"Block":{"Height":1,"IsCount":true}})", nullptr, "1a04 1801 2001"},
      {"ContractSnapshot", "0a00", R"({"Origin":{}})", nullptr, "0a00"},
      {"ContractSnapshot", "0a020801 0a021201 78", nullptr, "unexpected EOF", nullptr},
      {"ContractSnapshot", "0a020801 0a03120178", R"({"Origin":{"BlockHeight":1,"ContractAccountList":["eA=="]}})", nullptr,
       "0a05 0801 120178"},
      {"SnapshotBalanceHistory", "0a00", "{}", nullptr, ""},
      {"StateObject", "3002 4002 4803", R"({"balanceChange":true,"nonceChange":true,"suicide":true})", nullptr, "3001 4001 4801"},
  };
  protort::testing::CheckDecodings("go_protos", cases);

  // The ledger's fresh ring: 100 zero slots in one run of 102 bytes; read
  // into an empty list, the room is reserved once.
  TxAveGas ring;
  ring.AllGas.assign(100, 0);
  const std::string fresh = ring.Marshal();
  // One byte of tag, one of length and 100 of elements.
  ASSERT_EQ(fresh.size(), 102u);
  EXPECT_EQ(ring.Size(), 102u);
  // 0a is field 1 with a length, and 64 is 100 in hex, still below 80 and so a single byte.
  EXPECT_EQ(fresh.substr(0, 2), Unhex("0a64"));
  // Zeros inside a packed list are written, one byte each; leaving out defaults applies to whole
  // fields and not to elements, or the ring would lose its slots.
  EXPECT_EQ(fresh.substr(2), std::string(100, '\0'));
  TxAveGas back;
  ASSERT_TRUE(back.Unmarshal(fresh));
  EXPECT_EQ(back.GetAllGas().size(), 100u);
  // A capacity equal to the size shows that room was made before the elements went in. A vector
  // grown by doubling would have ended at 128.
  EXPECT_EQ(back.GetAllGas().capacity(), 100u);

  SnapshotBalanceHistory h;
  // A byte field met with length 0 becomes present and empty. Writing the record again gives no
  // bytes, as the row for this type above shows, so that state does not outlast a round trip.
  ASSERT_TRUE(h.Unmarshal(Unhex("0a00")));
  ASSERT_TRUE(h.GenerateMaxId.has_value());
  EXPECT_TRUE(h.GenerateMaxId->empty());
  // Present but empty tables and records with nothing set write nothing.
  SnapshotBalanceManager empty;
  EXPECT_EQ(empty.Marshal(), "");
  EXPECT_EQ(SnapshotChain().Size(), 0u);
  EXPECT_EQ(StateObject().GetCacheStorage().size(), 0u);
  // Neither the balance nor the ring is set. The getters stand in a default record at each step,
  // so a chain of them can be followed without checking presence.
  EXPECT_EQ(SnapshotChain().GetBalance().GetTxAveGas().GetIndex(), 0u);
}

// Pins the texts themselves. A wrong wire type is reported with the field's name, an illegal tag
// or a stray end group with the record's name.
TEST(StateRecords, FaultTexts) {
  // Rows also fix which check comes first. In "5800 5a" the input ends right after a tag of the
  // wrong type, and the wire type is reported, not the missing length; "2a" has the right type for
  // its field and gives an EOF. For nested records the length is checked before the content:
  // 4a020c claims two bytes and has one, an EOF, while 4a010c is complete and fails inside
  // SnapshotWitnessChain.
  const DecodeCase cases[] = {
      {"TxAveGas", "0a0180", nullptr, "unexpected EOF", nullptr},
      {"TxAveGas", "0a018001", nullptr, "unexpected EOF", nullptr},
      {"TxAveGas", "0a05 01", nullptr, "unexpected EOF", nullptr},
      {"TxAveGas", "09 0102030405060708", nullptr, "proto: wrong wireType = 1 for field AllGas", nullptr},
      {"TxAveGas", "0d 01020304", nullptr, "proto: wrong wireType = 5 for field AllGas", nullptr},
      {"TxAveGas", "1200", nullptr, "proto: wrong wireType = 2 for field Index", nullptr},
      {"TxAveGas", "0a0b ffffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
      {"DepositFreeGas", "0800", nullptr, "proto: wrong wireType = 0 for field Owner", nullptr},
      {"DepositFreeGas", "1000", nullptr, "proto: wrong wireType = 0 for field ContractAddresses", nullptr},
      {"DepositFreeGas", "1a00", nullptr, "proto: wrong wireType = 2 for field Deposit", nullptr},
      {"DepositFreeGas", "2200", nullptr, "proto: wrong wireType = 2 for field DepositHeight", nullptr},
      {"DepositFreeGas", "2a00", nullptr, "proto: wrong wireType = 2 for field LimitHeight", nullptr},
      {"DepositFreeGas", "3200", nullptr, "proto: wrong wireType = 2 for field LimitCount", nullptr},
      {"DepositFreeGas", "00", nullptr, "proto: DepositFreeGas: illegal tag 0 (wire type 0)", nullptr},
      {"TxItem", "2200", nullptr, "proto: wrong wireType = 2 for field LockupHeight", nullptr},
      {"TxItem", "2800", nullptr, "proto: wrong wireType = 0 for field Name", nullptr},
      {"DepositInfo", "0800", nullptr, "proto: wrong wireType = 0 for field WitnessAddr", nullptr},
      {"Addresses", "0800", nullptr, "proto: wrong wireType = 0 for field Addresses", nullptr},
      {"VoteScoreArr", "0800", nullptr, "proto: wrong wireType = 0 for field VoteScoreArr", nullptr},
      {"VoteScore", "1a00", nullptr, "proto: wrong wireType = 2 for field Scores", nullptr},
      {"BackupWitness", "2200", nullptr, "proto: wrong wireType = 2 for field VoteNum", nullptr},
      {"SnapshotWitnessBackup", "2000", nullptr, "proto: wrong wireType = 0 for field VoteCommunityList", nullptr},
      {"SnapshotWitnessBackup", "4000", nullptr, "proto: wrong wireType = 0 for field Blacklist", nullptr},
      {"SnapshotWitnessBackup", "0c", nullptr, "proto: SnapshotWitnessBackup: wiretype end group for non-group", nullptr},
      {"SnapshotBalanceManager", "9801 00", nullptr, "proto: wrong wireType = 0 for field TxAveGas", nullptr},
      {"SnapshotBalanceManager", "c801 00", nullptr, "proto: wrong wireType = 0 for field DepositFreeGas", nullptr},
      {"SnapshotBalanceManager", "6a00", nullptr, "proto: wrong wireType = 2 for field LastDistributeHeight", nullptr},
      {"SnapshotBalanceManager", "00", nullptr, "proto: SnapshotBalanceManager: illegal tag 0 (wire type 0)", nullptr},
      {"SnapshotWitnessChain", "4a00", nullptr, "proto: wrong wireType = 2 for field CurrentSmallGroupIndex", nullptr},
      {"SnapshotWitnessChain", "1000", nullptr, "proto: wrong wireType = 0 for field AllWitnessNotGroup", nullptr},
      {"SnapshotWitnessBigGroup", "1800", nullptr, "proto: wrong wireType = 0 for field Keys", nullptr},
      {"SnapshotWitnessSmallGroup", "0a00", nullptr, "proto: wrong wireType = 2 for field Task", nullptr},
      {"SnapshotGroup", "1000", nullptr, "proto: wrong wireType = 0 for field Blocks", nullptr},
      {"SnapshotWitness", "8001 00", nullptr, "proto: wrong wireType = 0 for field PtrAddr", nullptr},
      {"SnapshotWitness", "5000", nullptr, "proto: wrong wireType = 0 for field WitnessBigGroup", nullptr},
      {"SnapshotBlock", "1000", nullptr, "proto: wrong wireType = 0 for field PreBlockID", nullptr},
      {"SnapshotBlock", "04", nullptr, "proto: SnapshotBlock: wiretype end group for non-group", nullptr},
      {"SnapshotChain", "5a00", nullptr, "proto: wrong wireType = 2 for field StopSyncBlock", nullptr},
      {"SnapshotChain", "5800 5a", nullptr, "proto: wrong wireType = 2 for field StopSyncBlock", nullptr},
      {"SnapshotChain", "58ffffffffffffffffffff01", nullptr, "proto: integer overflow", nullptr},
      {"SnapshotChain", "5000", nullptr, "proto: wrong wireType = 0 for field Balance", nullptr},
      {"SnapshotChain", "4a020c", nullptr, "unexpected EOF", nullptr},
      {"SnapshotChain", "4a010c", nullptr, "proto: SnapshotWitnessChain: wiretype end group for non-group", nullptr},
      {"AccountSnapshot", "1000", nullptr, "proto: wrong wireType = 0 for field Nonce", nullptr},
      {"AccountSnapshot", "0800", nullptr, "proto: wrong wireType = 0 for field Balance", nullptr},
      {"AccountSnapshot", "00", nullptr, "proto: AccountSnapshot: illegal tag 0 (wire type 0)", nullptr},
      {"SnapshotBalanceHistory", "0800", nullptr, "proto: wrong wireType = 0 for field GenerateMaxId", nullptr},
      {"SnapshotBalanceHistory", "1000", nullptr, "proto: wrong wireType = 0 for field GenerateMaxIdForAccount", nullptr},
      {"SnapshotBalanceHistory", "1a00", nullptr, "proto: wrong wireType = 2 for field ForkNo", nullptr},
      {"SnapshotBalanceHistory", "0c", nullptr, "proto: SnapshotBalanceHistory: wiretype end group for non-group", nullptr},
      {"ContractSnapshot", "0800", nullptr, "proto: wrong wireType = 0 for field Origin", nullptr},
      {"ContractSnapshot", "2a", nullptr, "unexpected EOF", nullptr},
      {"ContractSnapshot", "2800", nullptr, "proto: wrong wireType = 0 for field DestructContracts", nullptr},
      {"ContractSnapshot", "0a0100", nullptr, "proto: ContractSnapshotInfo: illegal tag 0 (wire type 0)", nullptr},
      {"ContractSnapshotInfo", "1a", nullptr, "unexpected EOF", nullptr},
      {"ContractSnapshotInfo", "1800", nullptr, "proto: wrong wireType = 0 for field ContractAccountData", nullptr},
      {"ContractSnapshotInfo", "2000", nullptr, "proto: wrong wireType = 0 for field DestructSet", nullptr},
      {"StateObject", "0800", nullptr, "proto: wrong wireType = 0 for field Address", nullptr},
      {"StateObject", "1000", nullptr, "proto: wrong wireType = 0 for field CacheStorage", nullptr},
      {"StateObject", "1800", nullptr, "proto: wrong wireType = 0 for field Code", nullptr},
      {"StateObject", "2000", nullptr, "proto: wrong wireType = 0 for field CodeHash", nullptr},
      {"StateObject", "2a00", nullptr, "proto: wrong wireType = 2 for field Balance", nullptr},
      {"StateObject", "3200", nullptr, "proto: wrong wireType = 2 for field BalanceChange", nullptr},
      {"StateObject", "3a00", nullptr, "proto: wrong wireType = 2 for field Nonce", nullptr},
      {"StateObject", "4200", nullptr, "proto: wrong wireType = 2 for field NonceChange", nullptr},
      {"StateObject", "4a00", nullptr, "proto: wrong wireType = 2 for field Suicide", nullptr},
      {"StateObject", "0c", nullptr, "proto: StateObject: wiretype end group for non-group", nullptr},
  };
  protort::testing::CheckDecodings("go_protos", cases);
}

// SnapshotWitness and SnapshotWitnessBigGroup hold each other: hostile input
// nesting them without end meets the depth limit; an unknown group nested
// deep is skipped by counting, without recursion.
TEST(StateRecords, NestingLimits) {
  // Each pair adds two levels: a witness inside a big group (0a), and that group inside another
  // witness (52). No pairs give an empty string, which is a witness with nothing set.
  auto nest = [](int pairs) {
    std::string w;  // a SnapshotWitness
    // Works from the innermost record outwards, since every length must count all that lies within
    // it.
    for (int i = 0; i < pairs; ++i) w = Field("52", Field("0a", w));
    return w;
  };
  SnapshotWitness shallow;
  // 40 pairs are 80 levels and still pass; 60 pairs are 120 levels and fail below. A change of the
  // depth limit to a value outside that span breaks one of the two checks.
  ASSERT_TRUE(shallow.Unmarshal(nest(40)));
  EXPECT_EQ(shallow.Marshal(), nest(40));
  SnapshotWitness deep;
  auto st = deep.Unmarshal(nest(60));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrTooDeep);
  SnapshotChain chain;
  // The same nesting reached through the snapshot and its witness chain, to show that the limit
  // also holds when the decode starts from another record.
  st = chain.Unmarshal(Field("4a", Field("3a", nest(60))));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), protort::kErrTooDeep);

  std::string groups;
  // a301 opens a group of field 20 and a401 closes it, so the two loops give 100,000 groups inside
  // one another, 400,000 bytes in all. A skip that called itself for each level would need as many
  // stack frames.
  for (int i = 0; i < 100000; ++i) groups += Unhex("a301");
  for (int i = 0; i < 100000; ++i) groups += Unhex("a401");
  SnapshotWitness kept;
  // The known field in front, a score of 1, must be read as usual before the unknown run begins.
  ASSERT_TRUE(kept.Unmarshal(Unhex("2001") + groups));
  ASSERT_TRUE(kept.XXX_unrecognized.has_value());
  // The whole run is kept byte for byte, which is why the record writes back exactly what it read.
  EXPECT_EQ(*kept.XXX_unrecognized, groups);
  EXPECT_EQ(kept.Marshal(), Unhex("2001") + groups);
  SnapshotWitness open;
  // Cutting two bytes removes the last end tag, so the outermost group is still open when the
  // input runs out.
  EXPECT_EQ(open.Unmarshal(groups.substr(0, groups.size() - 2)).error(), protort::kErrUnexpectedEOF);
}

// A chain snapshot of full size: 781 witness slots, the balance manager's 19
// tables with 1,000 entries each. Keys are address bytes, or their hex text
// for the copy that python3-protobuf reads (it takes text keys only).
SnapshotChain Synthetic(bool text_keys) {
  // The fixed seed gives the same data on each run, as the standard fixes this generator's output.
  // Every value depends on the number of draws before it, so adding a call to bytes or key changes
  // all that is made after it.
  std::mt19937_64 rng(781);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    // Spends one draw per byte and keeps its low eight bits.
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto key = [&](size_t i) {
    // Draws new bytes on each call, so two calls with the same i agree in their leading bytes but
    // not in the rest. Tables below therefore do not share keys, even where they are filled with
    // the same i.
    std::string k = bytes(25);
    // The index in the first two bytes keeps the keys of one table apart for any i below 65536;
    // random bytes alone would make that merely likely.
    k[0] = static_cast<char>(i >> 8);  // distinct
    k[1] = static_cast<char>(i);
    // Puts zero bytes into some keys and, on the next line, ff bytes, which are not valid UTF-8,
    // so that keys have to be handled by length and as plain bytes.
    if (i % 7 == 0) k[2] = '\0';
    if (i % 5 == 0) k[3] = '\xff';
    // The hex text is twice as long, 50 characters, and keeps the keys distinct.
    return text_keys ? utils::HexEncode(k) : k;
  };
  auto slot = [&](uint64_t i) {
    SnapshotWitness w;
    w.Addr = bytes(25);
    w.Puk = bytes(32);
    // Slots with an even index get a block and the others leave it unset. The loop that fills the
    // chain's Block list relies on this, as it reads the block of each even slot without a check.
    if (i % 2 == 0) {
      auto& b = w.Block.Emplace();
      b.Id = bytes(32);
      b.PreBlockID = bytes(32);
      b.Height = 8000000 + i;
      b.IsCount = i % 4 == 0;
    }
    w.Score = 1000000 * i;
    // The second vote stays empty and is written as an element of length 0.
    w.CommunityVotes.resize(2);
    // Reads the address through its optional, so it has to come after the address is set above.
    w.CommunityVotes[0].Witness = *w.Addr;
    w.CommunityVotes[0].Scores = i;
    w.VoteNum = 3 * i;
    w.BlockHeight = 8000000 + i;
    w.CreateBlockTime = 1700000000 + static_cast<int64_t>(i);
    w.CheckIsMining = i % 3 == 0;
    w.SignExist = i % 5 == 0;
    w.CreateTime = 1700000000 - static_cast<int64_t>(i);
    // Negative from slot 1 on, which makes the ten-byte form of a varint common in the data; slot
    // 0 has zero and leaves the field out.
    w.SleepTime = -static_cast<int64_t>(i);
    // Runs from 0 to 70 for the 781 slots and matches the groups of eleven built later.
    w.SmallGroupHeight = i / 11;
    char ptr[32];
    // The prefix, at most sixteen hex digits and the closing zero need 19 bytes, which fit the
    // buffer.
    std::snprintf(ptr, sizeof ptr, "0x%llx", static_cast<unsigned long long>(0xc000100000 + i * 0x180));
    w.PtrAddr = ptr;
    return w;
  };

  SnapshotChain c;
  c.No = 1;
  c.StartingBlock = 1;
  c.StartBlockTime = 1600000000;
  c.CurrentBlock = 8000780;
  c.PulledStates = 8000780;
  c.HighestBlock = 8000781;
  c.SyncBlockFinish = true;
  c.StopSyncBlock = 1;
  c.CurrentBlockHash = bytes(32);
  // Emplace makes the record present and gives a reference into the snapshot, so what follows
  // fills it in place.
  auto& backup = c.WitnessBackup.Emplace();
  for (size_t i = 0; i < 50; ++i) {
    auto& b = backup.Witnesses.emplace_back();
    b.Addr = key(i);
    b.Score = i;
    // The key is drawn anew, so it is not the address stored in the record it leads to.
    backup.WitnessesMap[key(i)] = b;
    // Every third value is 0, which a table entry writes out all the same.
    backup.Blacklist[key(i)] = i % 3;
  }
  backup.VoteCommunity[key(1)].Emplace().VoteScoreArr_.resize(3);
  // Indexing without assigning stores the key with an unset value. The text-keyed copy goes
  // without it, since its comparison after the trip through Python could not hold.
  if (!text_keys) backup.LightNode[key(2)];  // null
  auto& chain = c.WitnessChain.Emplace();
  for (uint64_t i = 0; i < 781; ++i) chain.Witness.push_back(slot(i));
  // A copy of the last slot, so it has to follow the loop that fills the list.
  chain.WitnessNotGroup.push_back(chain.Witness.back());
  chain.BigGroupNotGroup.Emplace();
  auto& big = chain.BigGroup.emplace_back();
  for (size_t i = 0; i < 21; ++i) {
    big.Witnesses.push_back(chain.Witness[i]);
    big.Keys.push_back("key_" + std::to_string(i));
  }
  // 71 groups of 11 slots use each of the 781 slots once, and the last range ends exactly at the
  // end of the list. The three numbers have to change together, or the ranges would leave slots
  // over or run past the end.
  for (uint64_t g = 0; g < 71; ++g) {
    auto& small = chain.SmallGroup.emplace_back();
    small.Task = true;
    small.Height = g;
    small.Witness.assign(chain.Witness.begin() + static_cast<long>(g * 11), chain.Witness.begin() + static_cast<long>(g * 11 + 11));
    auto& group = small.BlockGroup.Emplace();
    group.Height = g;
    group.Blocks.resize(5);
    // Copies the group as it stands, so it must come after its height and blocks are set.
    chain.Group.push_back(group);
  }
  // Steps by two to meet only the slots that hold a block: 0 to 780 gives 391, the number the
  // Python summary expects.
  for (size_t i = 0; i < 781; i += 2) chain.Block.push_back(*chain.Witness[i].Block);
  chain.CurrentSmallGroupIndex = 3;

  auto& bm = c.Balance.Emplace();
  bm.CountTotal = 8000780;
  bm.NodeWitness.Emplace().Name = "w";
  // Copies the finished backup table, null entry included, so the same content appears twice in
  // the snapshot at different depths.
  bm.WitnessBackup = backup;
  bm.LastDistributeHeight = 8000700;
  auto& gas = bm.TxAveGas.Emplace();
  gas.AllGas.assign(100, 0);
  // The first 60 slots hold numbers above 16383, which take three bytes each, and the other 40
  // stay zero at one byte, so the packed run is 220 bytes long.
  for (size_t i = 0; i < 60; ++i) gas.AllGas[i] = 21000 + i;
  gas.Index = 60;
  for (size_t i = 0; i < 1000; ++i) {
    // One draw per round serves as the large number in several tables, shifted down in some of
    // them so that varints of different lengths occur.
    const uint64_t n = rng();
    bm.WitnessVote[key(i)] = n;
    bm.CommunityVote[key(i)] = i;
    bm.AddBlockNum[key(i)] = n >> 40;
    bm.AddBlockReward[key(i)] = n >> 10;
    bm.BlockIndex[key(i)] = i;
    // Runs through 0 to 100 and starts over, so zero values are among them.
    bm.WitnessRatio[key(i)] = i % 101;
    bm.LastVoteOp[key(i)] = 8000000 + i;
    // One deposit is built per round and copied into up to four tables under different keys.
    DepositInfo d;
    d.SelfAddr = key(i);
    d.Value = n;
    d.Name = "n" + std::to_string(i);
    d.Height = i;
    bm.DepositCommunity[key(i)] = d;
    bm.DepositLight[key(i)] = d;
    // Some null values; python3-protobuf has none (it writes them empty).
    if (i % 10 != 0 || text_keys) bm.DepositVote[key(i)] = d;
    else bm.DepositVote[key(i)];
    bm.DepositWitness[key(i)] = d;
    // Zero amounts are empty byte strings.
    bm.WitnessRewardPool[key(i)] = i % 9 == 0 ? std::string() : bytes(8);
    // Amounts have a fixed width per table here, and unlike the pool before it this one has no
    // empty values.
    bm.CommunityRewardPool[key(i)] = bytes(6);
    bm.NameNetRewardPool[key(i)] = bytes(4);
    bm.AddrReward[key(i)] = bytes(9);
    // The draw is taken as a signed number, so about half the keys are negative. Nothing forces
    // these keys to be distinct; the size check in the round-trip test confirms that they are.
    bm.OtherDeposit[static_cast<int64_t>(n)] = "{}";
    auto& a = bm.WitnessMapCommunitys[key(i)].Emplace();
    // Addresses are fresh keys too and do not match keys of the other tables, although their index
    // is i + 1 or i + 2.
    a.Addresses_ = {key(i + 1), key(i + 2)};
    bm.CommunityMapLights[key(i)].Emplace().Addresses_.push_back(key(i + 3));
    auto& f = bm.DepositFreeGas[key(i)].Emplace();
    f.Owner = key(i);
    f.Deposit = 1000;
    f.DepositHeight = i;
    f.LimitCount = 5;
  }
  return c;
}

TEST(StateRecords, FullSnapshotRoundTrips) {
  const SnapshotChain c = Synthetic(false);
  // The table sizes are checked before anything is encoded, because a repeated key would quietly
  // make a table smaller and the test weaker.
  ASSERT_EQ(c.GetBalance().GetDepositFreeGas().size(), 1000u);
  ASSERT_EQ(c.GetBalance().GetOtherDeposit().size(), 1000u);
  const std::string bytes = c.Marshal();
  // Size is worked out apart from the writing, and the lengths of nested records depend on such
  // sizes, so the two have to agree to the byte.
  EXPECT_EQ(bytes.size(), c.Size());
  SnapshotChain back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  // Compares content, and the line after it compares bytes; together they cover null entries,
  // negative keys and keys with zero bytes.
  EXPECT_TRUE(back == c);
  EXPECT_EQ(back.Marshal(), bytes);
}

// python3-protobuf, on the registered descriptors, reads our bytes of the
// text-keyed copy and writes them again; we read its bytes back to the same
// content. It writes empty byte values (12 00), which we read as empty.
TEST(StateRecords, FullSnapshotReadByPython) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("chain_snapshot_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* file : {"snapshotchain.proto"}) {
    // The registry holds the descriptor compressed, and it is unpacked here so the script gets the
    // raw bytes. The name must be that of a registered file, as the result of the lookup is used
    // directly.
    const auto raw = protort::test_support::Gunzip(protort::GlobalRegistry().FindFile(file)->gz_descriptor);
    ASSERT_TRUE(raw);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the script starts. The same holds for ours.bin below.
    std::ofstream(dir / (std::string(file) + ".pb"), std::ios::binary) << *raw;
  }
  const SnapshotChain c = Synthetic(true);
  const std::string ours = c.Marshal();
  std::ofstream(dir / "ours.bin", std::ios::binary) << ours;
  // The script gets the directory as its argument; its printed counts go to summary.txt, and the
  // bytes it writes again are picked up from theirs.bin.
  const std::string cmd = "/usr/bin/python3 " CHAIN_PROTOS_DIR "/snapshot_check.py " + dir.string() + " > " +
                          (dir / "summary.txt").string();
  // Stops here on any non-zero status, since without the script's output the comparisons below
  // would mean nothing.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream summary_in(dir / "summary.txt");
  std::stringstream summary;
  summary << summary_in.rdbuf();
  std::ifstream theirs_in(dir / "theirs.bin", std::ios::binary);
  std::stringstream theirs;
  theirs << theirs_in.rdbuf();
  // Both files have been read into memory by now. A failed ASSERT further up leaves the directory
  // behind with its contents.
  std::filesystem::remove_all(dir);

  // Counts per list and table as the script saw them, in the order it prints them. They follow
  // from the numbers in Synthetic and have to be changed along with those.
  EXPECT_EQ(summary.str(),
            "Witness 781\nSmallGroup 71\nBlock 391\nWitnessVote 1000\nDepositCommunity 1000\nDepositLight 1000\n"
            "DepositVote 1000\nCommunityVote 1000\nAddBlockNum 1000\nAddBlockReward 1000\nBlockIndex 1000\n"
            "WitnessRatio 1000\nWitnessRewardPool 1000\nCommunityRewardPool 1000\nNameNetRewardPool 1000\n"
            "WitnessMapCommunitys 1000\nCommunityMapLights 1000\nLastVoteOp 1000\nDepositWitness 1000\n"
            "AddrReward 1000\notherDeposit 1000\nDepositFreeGas 1000\nAllGas 100\n");
  SnapshotChain back;
  ASSERT_TRUE(back.Unmarshal(theirs.str()));
  // Holds for the text-keyed copy because it has no null values, which would have come back as
  // empty records.
  EXPECT_TRUE(back == c);
  // 112 empty reward amounts, two bytes more each.
  EXPECT_GT(theirs.str().size(), ours.size() + 2 * 100);
  // Empty values sent as 12 00 are dropped on writing, so the longer input comes back to our own
  // bytes exactly.
  EXPECT_EQ(back.Marshal(), ours);
}

TEST(StateRecords, IndependentVectors) {
  // The rows come from the included file, which is read twice in this test: here without the macro
  // for the JSON rows, and below with CHAIN_RAW_ROWS defined for the raw ones.
  const AllFieldsCase cases[] = {
#include "state_records.inc"
  };
  // Fixes the number of rows at 88, so an included file that lost rows, or came out empty, cannot
  // pass unnoticed. Adding rows means changing this number.
  ASSERT_EQ(std::size(cases), 22u * 4u);
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
  // Texts holding bytes that are no UTF-8 decode and encode unchanged.
  const vector_rows::RawRow raw[] = {
#define CHAIN_RAW_ROWS
#include "state_records.inc"
#undef CHAIN_RAW_ROWS
  };
  // These rows go through a check of their own instead of the JSON one, as their texts are not
  // valid UTF-8.
  vector_rows::CheckRawRows(raw);
}

}  // namespace state_records
}  // namespace
}  // namespace go_protos
