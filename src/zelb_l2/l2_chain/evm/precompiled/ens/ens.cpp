/*
 * Looks a name up by packing an addr call, running it against the resolver contract and unpacking
 * the one bytes value it returns. Failures inside getDomainResolver come back as an empty string,
 * so a failed lookup and an empty answer look the same to its callers; CheckDomainResolve refuses
 * both.
 */
#include "zelb_l2/l2_chain/evm/precompiled/ens/ens.h"

#include "keystore/v2/coin_address/address_coin.h"
#include "zelb_l2/l2_chain/evm/vm_run.h"

namespace zelb_l2::l2_chain::evm::precompiled::ens {

using abi::AbiValue;
namespace evmutils = common::evmutils;

const std::string_view kResolverAbiText = R"([
{"inputs":[{"internalType":"bytes32","name":"node","type":"bytes32"},{"internalType":"uint256","name":"coinType","type":"uint256"}],"name":"addr","outputs":[{"internalType":"bytes","name":"","type":"bytes"}],"stateMutability":"view","type":"function"}
])";

const abi::ABI& ResolverAbi() {
  static const abi::ABI a = [] {
    auto r = abi::JSON(kResolverAbiText);
    return r ? std::move(*r) : abi::ABI{};
  }();
  return a;
}

evmutils::AddressCoin ResolverAddress() { return evmutils::AddressToAddressCoin(std::string(19, '\0') + '\x05'); }

std::string getDomainResolver(std::string_view from, std::string_view name, int64_t coinType) {
  auto data = ResolverAbi().Pack("addr", {AbiValue::FromHash(evmutils::NameHash(name)), AbiValue::Big(coinType)});
  if (!data) return {};
  VmRun run;
  run.from = keystore::v2::coin_address::AddressFromB58String(from);
  run.to = ResolverAddress();
  run.txHash = "0x1";
  auto r = run.Run(*data, kResolveGas, 1, 0, false);
  // A revert's data is read like an answer.
  if (!r) return {};
  auto v = ResolverAbi().Unpack("addr", r->result.ResultData);
  // The empty test must come before front(), which is undefined on an empty list.
  if (!v || v->empty() || !v->front().holds_bytes()) return {};
  return v->front().str();
}

bool CheckDomainResolve(std::string_view from, std::string_view name, std::string_view dst, int64_t coinType) {
  if (coinType > kMaxCoinType) return false;
  const std::string got = getDomainResolver(from, name, coinType);
  // Without the emptiness test an empty dst would match a failed lookup.
  return !got.empty() && got == dst;
}

}  // namespace zelb_l2::l2_chain::evm::precompiled::ens
