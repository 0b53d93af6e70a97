#include "zelb_l2/l2_chain/evm/abi/abi.h"

#include <gtest/gtest.h>

#include "zelb_l2/l2_chain/evm/abi/bind/bind.h"

namespace zelb_l2::l2_chain::evm::abi {
namespace l2_abi_test {

// The L2 machine's built-in calls: the name resolver's "addr" with a hash
// and a big integer, and an ERC-20 "transfer".
TEST(L2Abi, ResolverAndTokenCalls) {
  auto parsed = JSON(std::string_view(R"([
    {"type":"function","name":"addr","inputs":[{"name":"node","type":"bytes32"},{"name":"coinType","type":"uint256"}],
     "outputs":[{"name":"","type":"bytes"}],"stateMutability":"view"},
    {"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"value","type":"uint256"}],
     "outputs":[{"name":"","type":"bool"}]}])"));
  ASSERT_TRUE(parsed) << parsed.error();
  common::Hash node;
  node.raw().fill(0x42);
  auto call = parsed->Pack("addr", {AbiValue::FromHash(node), AbiValue::Big(60)});
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->size(), 68u);
  EXPECT_EQ(call->substr(0, 4), parsed->Methods.at("addr").ID);

  // The resolver's result lands in the caller's byte list through ConvertType.
  std::string result(31, '\0');
  result += '\x20';
  result += std::string(31, '\0') + '\x03' + "xyz" + std::string(29, '\0');
  auto out = parsed->Unpack("addr", result);
  ASSERT_TRUE(out) << out.error();
  auto var = std::make_shared<AbiValue>(AbiValue::Bytes(""));
  ASSERT_TRUE(ConvertType((*out)[0], AbiValue::RefTo(var)));
  EXPECT_EQ(var->str(), "xyz");

  auto transfer = parsed->Pack("transfer", {AbiValue::FromAddress(common::Address()), AbiValue::Big(1)});
  ASSERT_TRUE(transfer);
  EXPECT_EQ(common::Bytes2Hex(transfer->substr(0, 4)), "a9059cbb");
  bind::StructMap structs;
  EXPECT_EQ(bind::bindType.at(bind::Lang::kDefault)(parsed->Methods.at("addr").Inputs[0].Type, structs), "[32]byte");
}

}  // namespace l2_abi_test
}  // namespace zelb_l2::l2_chain::evm::abi
