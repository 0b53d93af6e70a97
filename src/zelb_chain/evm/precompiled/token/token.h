// Talking to token contracts through their well-known interfaces: the
// ERC-20, ERC-721 and ERC-1155 probes of a new contract, the ERC-20
// transfer call data and its reader, and decimal amounts in base units.
//
// Probe calls are read-only runs, each on a fresh host store: a probe
// never writes to the chain's stores. No state of its own: safe from any
// thread, as long as a VmRun is not shared during a call. The interfaces
// are parsed once, at first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/vm_run.h"

namespace zelb_chain::evm::precompiled::token {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using common::BigInt;

extern const std::string_view kErc20AbiText;
extern const std::string_view kErc165AbiText;

const abi::ABI& Erc20Abi();
const abi::ABI& Erc165Abi();

inline constexpr uint64_t kProbeGas = 9'000'000;

struct MethodCall {
  std::string method;
  uint64_t gas = kProbeGas;
  bool isResult = false;
  abi::ValueList args;
};

// Runs each call in order against vmRun.to, read-only (gas price 1, value
// 0). A failed run, a revert or an undecodable result is a failure: with
// isAll the rest still run, else the answer is (nothing, false). An entry
// holds the decoded outputs when its call asked for them.
std::pair<std::vector<abi::ValueList>, bool> multiCallFunc(const VmRun& vmRun, const abi::ABI& abi,
                                                           const std::vector<MethodCall>& calls, bool isAll);

// vmRun.to is the contract probed, over vmRun.stores; contractAddr names it
// in the record.
std::pair<db::Erc20Info, bool> CheckErc20(const VmRun& vmRun, const AddressCoin& from,
                                          const AddressCoin& contractAddr);
std::pair<db::Erc721Info, bool> CheckErc721(const VmRun& vmRun, const AddressCoin& from,
                                            const AddressCoin& contractAddr);
std::pair<db::Erc1155Info, bool> CheckErc1155(const VmRun& vmRun, const AddressCoin& from,
                                              const AddressCoin& contractAddr);

// transfer(the 20 machine bytes of the address text, amount); empty when
// packing fails.
std::string BuildErc20TransferBigInput(std::string_view to, const BigInt& amount);

// s as an exact decimal (sign, digits, fraction, exponent) times 10^d, the
// fraction cut toward zero; 0 for text that does not parse and for a result
// of 2^256 or more in magnitude.
BigInt StringToValue(std::string_view s, uint8_t d);

// At least 8 bytes beginning with transfer's or transferFrom's selector.
bool IsErc20Transfer(std::string_view payload);

struct Erc20Payload {
  uint64_t kind = 0;  // 20 for both transfer forms, else 0
  AddressCoin to;
  uint64_t amount = 0;  // the value's low 64 bits
};
Erc20Payload UnpackErc20Payload(std::string_view payload);

}  // namespace zelb_chain::evm::precompiled::token
