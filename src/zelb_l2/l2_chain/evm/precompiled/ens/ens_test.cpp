/*
 * Runs the resolver lookup against a small hand-made contract deployed at the resolver's address.
 * ResolverCode compares the name hash in the call data with one fixed node and returns an
 * ABI-encoded answer, whatever the coin type; the rows then check matching, the coin type limit
 * and empty answers.
 */
#include "zelb_l2/l2_chain/evm/precompiled/ens/ens.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/stores_testing.h"

namespace zelb_l2::l2_chain::evm::precompiled::ens {
namespace {

using vm::testutil::Addr;
using vm::testutil::Emit;
using vm::testutil::H;

// The name hash of "abc.zelb" (pycryptodome Keccak, EIP-137).
const char* kAbcNode = "67cc437cd1d3f8f001552743600f8aee94b107830394b4dd5d25ef5e16899d97";

// ABI form of one bytes output.
std::string BytesAnswer(std::string_view b) {
  // Two words come first: the offset 0x20 and the length, held in its last byte, so b must stay
  // under 256 bytes. The bytes follow, padded to whole words: 34 bytes take 64.
  std::string w(64, '\0');
  w[31] = 0x20;
  w[63] = static_cast<char>(b.size());
  std::string tail(b);
  tail.resize((b.size() + 31) / 32 * 32, '\0');
  return w + tail;
}

// Answers dst for the node of "abc.zelb" and no bytes for any other.
std::string ResolverCode(std::string_view dst) {
  const std::string miss = Emit(BytesAnswer(""), 0xf3);
  const std::string head = "\x60\x04\x35\x7f" + H(kAbcNode) + "\x14\x61";
  // The jump target is the 0x5b after miss; the 3 counts the two target bytes and the 0x57.
  const size_t dest = head.size() + 3 + miss.size();
  return head + static_cast<char>(dest >> 8) + static_cast<char>(dest & 0xff) + "\x57" + miss + "\x5b" +
         Emit(BytesAnswer(dst), 0xf3);
}

class L2Resolver : public testutil::L2Stores {};

TEST_F(L2Resolver, CheckDomainRows) {
  const std::string from = Addr(0xCC).B58String();
  const std::string dst = Addr(0x77).B58String();
  ASSERT_GT(dst.size(), 32u);
  EXPECT_EQ(utils::HexEncode(common::evmutils::NameHash("abc.zelb").Bytes()), kAbcNode);
  // No resolver yet: the call finds no code.
  EXPECT_FALSE(CheckDomainResolve(from, "abc.zelb", dst, 0));
  Deploy(ResolverAddress(), ResolverCode(dst));
  EXPECT_EQ(common::evmutils::AddressCoinToAddress(ResolverAddress()).Bytes(), std::string(19, '\0') + '\x05');

  struct Row {
    const char* name;
    std::string dst;
    int64_t coinType;
    bool want;
  };
  // The contract ignores the coin type, so the refusal at 11 comes from CheckDomainResolve's own
  // limit. The row of other.zelb with an empty dst shows that an empty answer is no match even for
  // empty text.
  const Row rows[] = {
      {"abc.zelb", dst, 0, true},
      {"abc.zelb", dst, 10, true},
      {"abc.zelb", dst, 11, false},
      {"abc.zelb", Addr(0x78).B58String(), 0, false},
      {"abc.zelb", "", 0, false},
      {"other.zelb", dst, 0, false},
      {"other.zelb", "", 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CheckDomainResolve(from, r.name, r.dst, r.coinType), r.want) << r.name << " " << r.coinType;
  }
  EXPECT_EQ(getDomainResolver(from, "abc.zelb", 3), dst);
  EXPECT_EQ(getDomainResolver(from, "other.zelb", 3), "");
  // Resolutions are read-only: nothing of theirs is stored.
  const auto before = Records(*state_);
  (void)CheckDomainResolve(from, "abc.zelb", dst, 0);
  EXPECT_EQ(Records(*state_), before);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::precompiled::ens
