/*
 * Answers whether a name resolves to a destination: it packs an addr call, runs it against the
 * contract at 19 zero bytes and 05, and compares the decoded text. CheckDomainResolve filters the
 * coin type first, then relies on getDomainResolver, which turns a failure to pack, run or decode,
 * and a revert, into the same empty string.
 */
#include "zelb_chain/evm/precompiled/ens/ens.h"

#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm_run.h"

namespace zelb_chain::evm::precompiled::ens {
namespace {

namespace evmutils = common::evmutils;
using abi::AbiValue;

constexpr uint64_t kResolveGas = 9'000'000;

}  // namespace

const abi::ABI& ResolverAbi() {
  static const abi::ABI a = [] {
    auto r = abi::JSON(kResolverAbiText);
    return r ? std::move(*r) : abi::ABI{};
  }();
  return a;
}

std::string getDomainResolver(const db::Stores& stores, std::string_view from, std::string_view name,
                              const BigInt& coinType) {
  auto data = ResolverAbi().Pack("addr", {AbiValue::FromHash(evmutils::NameHash(name)), AbiValue::Big(coinType)});
  if (!data) return {};
  VmRun run;
  run.stores = stores;
  run.from = keystore::v2::coin_address::AddressFromB58String(from);
  run.to = evmutils::AddressToAddressCoin(std::string(19, '\0') + '\x05');
  run.txHash = "0x1";
  auto r = run.Run(*data, kResolveGas, 1, 0, false);
  if (!r || r->result.ExitOpCode == vm::opcodes::REVERT) return {};
  auto v = ResolverAbi().Unpack("addr", r->result.ResultData);
  if (!v || v->empty() || !v->front().holds_bytes()) return {};
  return v->front().str();
}

bool CheckDomainResolve(const db::Stores& stores, std::string_view from, std::string_view name, std::string_view dst,
                        const BigInt& coinType) {
  static const BigInt kMod = BigInt(1) << 64;
  BigInt low = coinType % kMod;
  // The remainder takes the sign of the dividend, so a coin type of -1 becomes 2^64 - 1 here and
  // is refused below.
  if (low < 0) low += kMod;
  if (low > 10) return false;
  // The call carries the coin type unreduced; the low bits serve the range test alone.
  const std::string got = getDomainResolver(stores, from, name, coinType);
  return !got.empty() && got == dst;
}

}  // namespace zelb_chain::evm::precompiled::ens
