/*
 * Decodes stored reward events and packs token transfer calls, both driven by interface texts that
 * are parsed once on first use. UnpackLog gathers the plain values from the last data item and the
 * indexed ones from the items before it into one map by argument name, and then copies them into
 * the record, so an error on the way leaves the caller's record as it was.
 */
#include "zelb_l2/l2_chain/evm/precompiled/precompiled.h"

#include <map>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"

namespace zelb_l2::l2_chain::evm::precompiled {
namespace {

namespace evmutils = common::evmutils;
using abi::AbiValue;

// Our own texts: a parse failure is a broken build, which the tests see.
abi::ABI ParseAbi(std::string_view text) {
  // A failed parse yields an empty ABI, in which UnpackLog finds no event.
  auto r = abi::JSON(text);
  return r ? std::move(*r) : abi::ABI{};
}

}  // namespace

const std::string_view kRewardAbiText = R"([
{"anonymous":false,"inputs":[{"indexed":true,"internalType":"address","name":"into","type":"address"},{"indexed":true,"internalType":"address","name":"from","type":"address"},{"indexed":false,"internalType":"uint256","name":"reward","type":"uint256"},{"indexed":false,"internalType":"string","name":"name","type":"string"},{"indexed":false,"internalType":"uint8","name":"utype","type":"uint8"}],"name":"LogRewardHistory","type":"event"}
])";

const std::string_view kTokenAbiText = R"([
{"constant":false,"inputs":[{"name":"_to","type":"address"},{"name":"_value","type":"uint256"}],"name":"transfer","outputs":[],"payable":false,"stateMutability":"nonpayable","type":"function"}
])";

const abi::ABI& RewardAbi() {
  static const abi::ABI a = ParseAbi(kRewardAbiText);
  return a;
}

const abi::ABI& TokenAbi() {
  static const abi::ABI a = ParseAbi(kTokenAbiText);
  return a;
}

utils::Status UnpackLog(LogRewardHistory& out, std::string_view event, const go_protos::ContractEventInfoL2& info) {
  const abi::ABI& a = RewardAbi();
  auto it = a.Events.find(std::string(event));
  // Used for a name the interface lacks; it has to outlive ev and idRaw, which may refer to it.
  const abi::Event none;
  const abi::Event& ev = it == a.Events.end() ? none : it->second;
  const std::string& idRaw = ev.ID.Bytes();
  if (info.Topic != utils::HexEncode(idRaw)) return utils::Fail(ErrEventSignature);
  if (info.EventData.empty()) return utils::Fail(ErrNoEventData);

  std::map<std::string, AbiValue> fields;
  // An empty last item is no error: the values that are not indexed are then absent from the map.
  if (const std::string& dataHex = info.EventData.back(); !dataHex.empty()) {
    auto data = utils::HexDecode(dataHex);
    if (!data) return utils::Fail(kErrEventDataHex);
    if (auto st = a.UnpackIntoMap(&fields, event, *data); !st) return st;
  }
  abi::Arguments indexed;
  // Topics carry no names, so the indexed arguments must keep their declared order to pair with
  // them.
  for (const auto& arg : ev.Inputs) {
    if (arg.Indexed) indexed.push_back(arg);
  }
  std::vector<::zelb_chain::evm::common::Hash> topics;
  // Stops short of the last item, the log data: of three items, 0 and 1 are topics.
  for (size_t i = 0; i + 1 < info.EventData.size(); ++i) {
    auto t = utils::HexDecode(info.EventData[i]);
    if (!t) return utils::Fail(kErrEventTopicHex);
    topics.push_back(::zelb_chain::evm::common::BytesToHash(*t));
  }
  if (auto st = abi::parseTopicWithSetter(indexed, topics,
                                          [&](const abi::Argument& arg, const AbiValue& v) { fields[arg.Name] = v; });
      !st) {
    return st;
  }
  // The record's fields by the arguments' camel-case names.
  for (const auto& [name, v] : fields) {
    // An argument that is absent or of another kind is passed over, and out keeps the value it
    // had.
    const std::string field = abi::ToCamelCase(name);
    if (field == "Into" && v.holds_bytes()) out.Into = v.AsAddress();
    if (field == "From" && v.holds_bytes()) out.From = v.AsAddress();
    if (field == "Reward" && v.cat() == abi::Cat::Big && v.big()) out.Reward = *v.big();
    if (field == "Name" && v.cat() == abi::Cat::String) out.Name = v.str();
    if (field == "Utype" && v.cat() == abi::Cat::Uint8) out.Utype = static_cast<uint8_t>(v.uint_value());
  }
  return {};
}

std::string BuildErc20TransferBigInput(std::string_view to, const BigInt& amount) {
  const auto a = keystore::v2::coin_address::AddressFromB58String(to);
  auto r = TokenAbi().Pack("transfer",
                           {AbiValue::FromAddress(evmutils::AddressCoinToAddress(a)), AbiValue::Big(amount)});
  return r ? std::move(*r) : std::string();
}

}  // namespace zelb_l2::l2_chain::evm::precompiled
