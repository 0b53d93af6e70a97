#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"

#include <gtest/gtest.h>

#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/common/math/big.h"
#include "zelb_l2/l2_chain/evm/common/types.h"
#include "zelb_l2/l2_chain/evm/vm/environment/environment.h"
#include "zelb_l2/l2_chain/evm/vm/opcodes/opcodes.h"

namespace zelb_l2::l2_chain::evm::common::evmutils {
namespace {

const std::string kOne = std::string(19, '\0') + "\x01";

// Rows from the chain machine's testdata/tools_vectors.py.
TEST(L2EvmToolsTest, AddressesUnderTheL2Prefix) {
  EXPECT_EQ(config::AddrPre(), "XDD");
  EXPECT_EQ(utils::HexEncode(AddressToAddressCoin(kOne).Bytes()),
            "58444400000000000000000000000000000000000000011902b64703");
  config::SetAddrPre("");
  const auto bare = AddressToAddressCoin(kOne);
  EXPECT_EQ(utils::HexEncode(bare.Bytes()), "00000000000000000000000000000000000000017ed5c53900");
  EXPECT_EQ(config::AddrPre(), "");  // no default is written
  EXPECT_EQ(AddressCoinToAddress(bare).Bytes(), kOne);
  config::SetAddrPre("XDD");
  EXPECT_EQ(AddressToAddressCoin(kOne).Bytes().size(), 28u);
  EXPECT_EQ(AddressCoinToAddress(std::string(22, '\x01')).Bytes(), std::string(20, '\0'));
  EXPECT_EQ(AddressCoinToAddress(AddressToAddressCoin(kOne)).Bytes(), kOne);
}

TEST(L2EvmToolsTest, SharedWithTheChainMachine) {
  EXPECT_EQ(utils::HexEncode(common::Sha256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(utils::HexEncode(common::Sha256({"ab", "c"})),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(common::HexToAddress("0x5").Bytes(), std::string(19, '\0') + "\x05");
  EXPECT_EQ(common::Hex2Bytes("0x12zz34"), "\x12");
  EXPECT_EQ(vm::opcodes::String(vm::opcodes::SHA3), "SHA3");
  EXPECT_EQ(vm::opcodes::String(vm::opcodes::unusedX46), "");
  vm::environment::Contract c;
  c.Code = "\x60\x5b\x5b";
  EXPECT_EQ(c.IsValidJump(1).error(), vm::environment::ErrJumpToNoneOpCode);
  math::BigInt m = -1;
  EXPECT_EQ(math::U256Bytes(m), std::string(32, '\xff'));
  EXPECT_EQ(Int::FromUint64(2).SDiv(Int::Max()), Int::NegV1(Int::FromUint64(2)));
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::common::evmutils
