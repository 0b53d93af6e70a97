/*
 * Checks the amount conversion against tables of expected strings, the byte layout of a packed
 * transfer call, and UnpackLog on an event that went through the machine. For the last, hand-made
 * code emits the log, the run stores it, and the test reads the stored record back and decodes it;
 * altered copies of that record then reach the refusals in turn.
 */
#include "zelb_l2/l2_chain/evm/precompiled/precompiled.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/stores_testing.h"

namespace zelb_l2::l2_chain::evm::precompiled {
namespace {

using vm::testutil::Addr;
using vm::testutil::H;
using vm::testutil::Push;
namespace evu = common::evmutils;

// Keccak-256 of "LogRewardHistory(address,address,uint256,string,uint8)"
// and of "transfer(address,uint256)" (pycryptodome).
const char* kRewardHistoryId = "900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983";
const char* kTransferSelector = "a9059cbb";

// The rows near ten digits pin the rounding. 9999999999.5 is an exact tie with an odd last digit
// and carries to 10000000000; 0.99999999995 has a 64-bit value just under the tie, so its digits
// stay 9999999999 and the integer part is 0.
TEST(L2Amount, StringToValueRows) {
  struct Row {
    const char* s;
    uint8_t d;
    const char* want;
  };
  // Rows of amount_vectors.py (mpmath at 64 bits).
  const Row rows[] = {
      {"1.5", 18, "1500000000000000000"},
      {"1.23456789012", 18, "1234567890000000000"},
      {"abc", 6, "0"},
      {"0.0000001", 6, "0"},
      {"0x10", 0, "16"},
      {"1e30", 18, "1000000000000000000000000000000000000000000000000"},
      {"9999999999.5", 0, "10000000000"},
      {"0.99999999995", 0, "0"},
      {"0.1", 18, "100000000000000000"},
      {"123.456", 2, "12345"},
      {"-2.5", 1, "-25"},
      {"12345678901234", 0, "12345678900000"},
      {"1.0000000005", 9, "1000000000"},
  };
  for (const auto& r : rows) EXPECT_EQ(StringToValue(r.s, r.d).str(), r.want) << r.s << " " << int(r.d);
}

TEST(L2Amount, StringToValueForms) {
  struct Row {
    const char* s;
    uint8_t d;
    const char* want;
  };
  // A digit on one side of the point is enough, so .5 and 5. parse and a lone point does not. A p
  // exponent is binary after a decimal mantissa too: 1.5p1 is 1.5 * 2 = 3. An exponent letter
  // without digits refuses the whole text.
  const Row rows[] = {
      // An exact tie at the tenth digit goes to the even digit.
      {"8888888888.5", 0, "8888888888"},
      {"0x1.8p1", 0, "3"},
      {"0b101", 0, "5"},
      {"0o17", 0, "15"},
      {"0X10", 1, "160"},
      {"1.5p1", 0, "3"},
      {".5", 1, "5"},
      {"5.", 0, "5"},
      {"+7", 0, "7"},
      {"0", 18, "0"},
      {"", 0, "0"},
      {".", 0, "0"},
      {"1e", 0, "0"},
      {"1e+", 0, "0"},
      {"1x", 0, "0"},
      {"0x", 0, "0"},
      {"0xg", 0, "0"},
      {"Inf", 0, "0"},
      {"1e999999999", 0, "0"},
      {"1.5", 0, "1"},
  };
  for (const auto& r : rows) EXPECT_EQ(StringToValue(r.s, r.d).str(), r.want) << r.s << " " << int(r.d);
}

TEST(L2Amount, Erc20TransferInput) {
  const AddressCoin to = Addr(0x42);
  const std::string in = BuildErc20TransferBigInput(to.B58String(), BigInt(1000));
  ASSERT_EQ(in.size(), 68u);
  EXPECT_EQ(utils::HexEncode(in.substr(0, 4)), kTransferSelector);
  // The address fills the low 20 bytes of its word, hence 12 zero bytes ahead of it.
  EXPECT_EQ(in.substr(4, 12), std::string(12, '\0'));
  EXPECT_EQ(in.substr(16, 20), evu::AddressCoinToAddress(to).Bytes());
  // 1000 is 0x3e8; 61 zeros and 3 digits make up the 64 of a word.
  EXPECT_EQ(utils::HexEncode(in.substr(36)), std::string(61, '0') + "3e8");
  // Text that names no address: 20 zero bytes.
  const std::string none = BuildErc20TransferBigInput("", BigInt(1));
  ASSERT_EQ(none.size(), 68u);
  EXPECT_EQ(none.substr(16, 20), std::string(20, '\0'));
}

class L2RewardLog : public testutil::L2Stores {};

std::string Word(const BigInt& v) {
  // v must be non-negative and below 2^256, or the padding length would go wrong.
  std::string hex = v.str(0, std::ios_base::hex);
  return H(std::string(64 - hex.size(), '0') + hex);
}

TEST_F(L2RewardLog, UnpackLogOfARunnersEvent) {
  const std::string into(20, '\x11'), from(20, '\x22');
  const std::string name = "light";
  // Three head words, then the name's length and its padded bytes. The name's head word holds the
  // offset 0x60 = 96, the size of the head.
  std::string data = Word(BigInt(123456789)) + Word(BigInt(0x60)) + Word(BigInt(3)) + Word(BigInt(name.size()));
  std::string tail = name;
  tail.resize(32, '\0');
  data += tail;
  // Init code: the data into memory, LOG3 (id, into, from), STOP.
  std::string code;
  for (size_t o = 0; o < data.size(); o += 32) code += '\x7f' + data.substr(o, 32) + Push(o) + "\x52";
  // LOG3 takes offset, size, id, into and from off the stack in that order, so they are pushed the
  // other way round.
  code += '\x7f' + std::string(12, '\0') + from + '\x7f' + std::string(12, '\0') + into + '\x7f' +
          H(kRewardHistoryId) + Push(data.size()) + Push(0) + "\xa3\x00";
  VmRun r = Runner(Addr(0x30));
  auto got = r.Run(code, 1'000'000, 1, 0, true);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->events.size(), 1u);

  auto stored = main_->HGet(std::string(config::DBKEY_BLOCK_EVENT) + "\x05", r.txHash);
  ASSERT_TRUE(stored && *stored);
  go_protos::ContractEventInfoListL2 list;
  ASSERT_TRUE(list.Unmarshal(**stored));
  ASSERT_EQ(list.ContractEvents.size(), 1u);
  const auto& info = list.ContractEvents[0];
  EXPECT_EQ(info.Topic, kRewardHistoryId);

  LogRewardHistory out;
  ASSERT_TRUE(UnpackLog(out, "LogRewardHistory", info));
  EXPECT_EQ(out.Into.Bytes(), into);
  EXPECT_EQ(out.From.Bytes(), from);
  EXPECT_EQ(out.Reward, BigInt(123456789));
  EXPECT_EQ(out.Name, name);
  EXPECT_EQ(out.Utype, 3);

  // The same id in upper case: the topic is compared as text, so it is refused.
  go_protos::ContractEventInfoL2 upper = info;
  for (auto& ch : upper.Topic) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  LogRewardHistory other;
  auto st = UnpackLog(other, "LogRewardHistory", upper);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrEventSignature);
  // A name the interface lacks: its id is all zero.
  go_protos::ContractEventInfoL2 zero = info;
  zero.Topic = std::string(64, '0');
  // The real topic differs from the zero id, so the unknown name is refused at the signature; the
  // zero topic passes that test and fails later, with another error.
  EXPECT_EQ(UnpackLog(other, "NoSuchEvent", info).error(), ErrEventSignature);
  auto unknown = UnpackLog(other, "NoSuchEvent", zero);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error(), ErrEventSignature);
  // Refused without data items.
  go_protos::ContractEventInfoL2 empty = info;
  empty.EventData.clear();
  EXPECT_EQ(UnpackLog(other, "LogRewardHistory", empty).error(), ErrNoEventData);
  // Bad data passes the codec's error on.
  go_protos::ContractEventInfoL2 cut = info;
  // 64 hex digits keep just the first word, the reward; the head words for name and utype are
  // gone.
  cut.EventData.back() = cut.EventData.back().substr(0, 64);
  EXPECT_FALSE(UnpackLog(other, "LogRewardHistory", cut));
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::precompiled
