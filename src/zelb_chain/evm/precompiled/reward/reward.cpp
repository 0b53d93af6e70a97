/*
 * Turns reward contract calls into bytes and back through one shared interface. Builders pack
 * arguments; queries pack the same way, run the call and filter the decoded tuples into Light and
 * Community lists. The payload readers go in the other direction: they match the first four bytes,
 * as hex, against known method ids and decode an argument only where the answer needs it. A failed
 * parse leaves that interface empty, and LoadRewardAbi is the function that reports it.
 */
#include "zelb_chain/evm/precompiled/reward/reward.h"

#include <optional>

#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/vm_run.h"

namespace zelb_chain::evm::precompiled::reward {
namespace {

namespace evmutils = common::evmutils;
using abi::AbiValue;
using abi::Cat;

// The parsed interface and what is derived from it. When err is set, abi and both ids are still
// empty.
struct Loaded {
  abi::ABI abi;
  std::optional<utils::Error> err;
  std::string rewardHistoryId;
  std::string communityRewardPoolId;
};

// A function-local static is initialised once even when several threads arrive together, so
// readers need no lock afterwards. A failed parse is kept as well and is not tried again.
const Loaded& Parsed() {
  static const Loaded loaded = [] {
    Loaded l;
    auto r = abi::JSON(kRewardAbiText);
    if (!r) {
      l.err = r.error();
      return l;
    }
    l.abi = std::move(*r);
    auto id = [&](const char* name) {
      auto it = l.abi.Events.find(name);
      // An event missing from the interface gives an empty id, not an error.
      return it == l.abi.Events.end() ? std::string() : utils::HexEncode(it->second.ID.Bytes());
    };
    l.rewardHistoryId = id("LogRewardHistory");
    l.communityRewardPoolId = id("LogCommunityRewardPool");
    return l;
  }();
  return loaded;
}

AbiValue Addr20(const AddressCoin& a) { return AbiValue::FromAddress(evmutils::AddressCoinToAddress(a)); }

std::string PackOrEmpty(std::string_view method, const abi::ValueList& args) {
  auto r = RewardAbi().Pack(method, args);
  return r ? std::move(*r) : std::string();
}

// The method's first output, from a read-only run of the call.
std::optional<AbiValue> Query(const db::Stores& stores, const AddressCoin& caller, std::string_view method,
                              const abi::ValueList& args) {
  auto data = RewardAbi().Pack(method, args);
  if (!data) return std::nullopt;
  VmRun run;
  run.stores = stores;
  run.from = caller;
  run.to = RewardContract();
  run.txHash = "0x1";
  auto r = run.Run(*data, kQueryGas, 1, 0, false);
  // A revert also comes back as a result, so the exit code must be tested before the data is
  // decoded as the method's answer.
  if (!r || r->result.ExitOpCode == vm::opcodes::REVERT) return std::nullopt;
  auto values = RewardAbi().Unpack(method, r->result.ResultData);
  if (!values || values->empty()) return std::nullopt;
  return std::move(values->front());
}

// Readers of decoded tuple components; a component of another kind reads
// as zero, so a decoder never throws.
Address AddrOf(const AbiValue& v) { return v.holds_bytes() ? v.AsAddress() : Address(); }
// big() is tested before it is dereferenced, so a Big value without a number reads as zero.
BigInt BigOf(const AbiValue& v) { return v.cat() == Cat::Big && v.big() ? *v.big() : BigInt(0); }
std::string TextOf(const AbiValue& v) { return v.cat() == Cat::String ? v.str() : std::string(); }

bool IsZero(const Address& a) { return a == Address(); }

// Gives the elements of a decoded slice or array, and null for other kinds or for a sequence held
// as raw bytes. The pointer leads into list, which must outlive it.
const abi::ValueList* Entries(const AbiValue& list) {
  if (list.cat() != Cat::Slice && list.cat() != Cat::Array) return nullptr;
  if (list.holds_bytes()) return nullptr;
  return &list.elems();
}

// Reads each tuple by position: components 0 to 6 fill Light in its declared order, so changing
// the order of its fields changes what they receive. Ratio has no component and is set to 0.
// Entries that are not records or are too short for f[6] are skipped, so the result can be shorter
// than the contract's list.
std::vector<Light> Lights(const std::optional<AbiValue>& list) {
  std::vector<Light> out;
  if (!list) return out;
  const abi::ValueList* entries = Entries(*list);
  if (entries == nullptr) return out;
  for (const AbiValue& e : *entries) {
    if (e.cat() != Cat::Record || e.elems().size() < 7) continue;
    const abi::ValueList& f = e.elems();
    Light l{AddrOf(f[0]), AddrOf(f[1]), BigOf(f[2]), BigOf(f[3]), TextOf(f[4]), BigOf(f[5]), TextOf(f[6]), 0};
    if (!IsZero(l.Addr)) out.push_back(std::move(l));
  }
  return out;
}

// The same walk as Lights, with six components in the declared order of Community.
std::vector<Community> Communities(const std::optional<AbiValue>& list) {
  std::vector<Community> out;
  if (!list) return out;
  const abi::ValueList* entries = Entries(*list);
  if (entries == nullptr) return out;
  for (const AbiValue& e : *entries) {
    if (e.cat() != Cat::Record || e.elems().size() < 6) continue;
    const abi::ValueList& f = e.elems();
    Community c{AddrOf(f[0]), AddrOf(f[1]), BigOf(f[2]), TextOf(f[3]), BigOf(f[4]), BigOf(f[5]), 0};
    if (!IsZero(c.Addr)) out.push_back(std::move(c));
  }
  return out;
}

// The payload's method id (8 hex digits, empty for fewer than 4 bytes).
std::string IdOf(std::string_view payload) {
  return payload.size() < 4 ? std::string() : utils::HexEncode(payload.substr(0, 4));
}

// The first input of the payload's method, when its arguments decode.
std::optional<AbiValue> FirstArg(std::string_view payload) {
  auto m = RewardAbi().MethodById(payload);
  if (!m) return std::nullopt;
  // Callers match an 8-digit id first, so the payload has at least 4 bytes here and substr(4)
  // cannot throw.
  auto v = m->Inputs.Unpack(payload.substr(4));
  if (!v || v->empty()) return std::nullopt;
  return std::move(v->front());
}

// A value that does not hold bytes becomes the chain form of the zero address, not an empty
// address.
AddressCoin ChainAddr(const AbiValue& v) { return evmutils::AddressToAddressCoin(AddrOf(v).Bytes()); }

}  // namespace

const abi::ABI& RewardAbi() { return Parsed().abi; }

utils::Status LoadRewardAbi() {
  const Loaded& l = Parsed();
  if (l.err) return utils::Fail(*l.err);
  return {};
}

const std::string& LogRewardHistoryId() { return Parsed().rewardHistoryId; }
const std::string& LogCommunityRewardPoolId() { return Parsed().communityRewardPoolId; }

std::string BuildDistributeInput(const std::vector<AddressCoin>& list, uint64_t index, uint64_t totalReward) {
  abi::ValueList addrs;
  addrs.reserve(list.size());
  for (const auto& a : list) addrs.push_back(Addr20(a));
  return PackOrEmpty("distribute", {AbiValue::Seq(abi::types::Slice(abi::types::Address()), std::move(addrs)),
                                    AbiValue::Big(BigInt(index)), AbiValue::Big(BigInt(totalReward))});
}

// A rate of 300 goes out as 44, which is 300 - 256.
std::string BuildAddCommunityInput(const AddressCoin& witness, uint16_t rate, std::string_view name) {
  return PackOrEmpty("addCommunity",
                     {Addr20(witness), AbiValue::U8(static_cast<uint8_t>(rate & 0xff)), AbiValue::String(std::string(name))});
}

std::string BuildAddVoteInput(const AddressCoin& community) { return PackOrEmpty("addVote", {Addr20(community)}); }
std::string BuildAddLightInput(std::string_view name) {
  return PackOrEmpty("addLight", {AbiValue::String(std::string(name))});
}
std::string BuildDelCommunity() { return PackOrEmpty("delCommunity", {}); }
std::string BuildDelVote(const BigInt& vote) { return PackOrEmpty("delVote", {AbiValue::Big(vote)}); }
std::string BuildDelLight() { return PackOrEmpty("delLight", {}); }

std::vector<Light> GetLightList(const db::Stores& stores, const std::vector<AddressCoin>& list) {
  // The first address also serves as the caller, so an empty list has to leave before front() is
  // used.
  if (list.empty()) return {};
  abi::ValueList addrs;
  addrs.reserve(list.size());
  for (const auto& a : list) addrs.push_back(Addr20(a));
  return Lights(Query(stores, list.front(), "getLightList",
                      {AbiValue::Seq(abi::types::Slice(abi::types::Address()), std::move(addrs))}));
}

std::vector<Community> GetCommunityListByWit(const db::Stores& stores, const AddressCoin& addr) {
  return Communities(Query(stores, addr, "getCommunityListByWit", {Addr20(addr)}));
}

std::vector<Light> GetLightListByC(const db::Stores& stores, const AddressCoin& addr) {
  return Lights(Query(stores, addr, "getLightListByC", {Addr20(addr)}));
}

// Ids that carry an address give kind 0 when it does not decode. The others are matched on four
// bytes alone, so 9351f4f2 without its argument is still kind 2 here, while UnpackPayloadForCheck
// gives 0 for it.
PayloadV1 UnpackPayloadV1(std::string_view payload) {
  const std::string id = IdOf(payload);
  if (id == "5d7871ba" || id == "6cea0e46") {
    auto w = FirstArg(payload);
    if (!w) return {};
    return {static_cast<uint16_t>(id == "5d7871ba" ? 1 : 2), ChainAddr(*w), true};
  }
  if (id == "c9fd650d") return {3, {}, true};
  if (id == "d8593433") return {1, {}, false};
  if (id == "9351f4f2") return {2, {}, false};
  if (id == "9fe8326a") return {3, {}, false};
  return {};
}

// The amount comes from the configuration for kinds 1 and 3. For kind 2 it is the decoded argument
// when removing, and 0 when adding, where the argument read is an address.
PayloadForCheck UnpackPayloadForCheck(std::string_view payload) {
  const std::string id = IdOf(payload);
  const BigInt vote(config::Mining_vote);
  const BigInt light(config::Mining_light_min);
  if (id == "5d7871ba" || id == "6cea0e46") {
    auto w = FirstArg(payload);
    if (!w) return {};
    if (id == "5d7871ba") return {1, ChainAddr(*w), vote, true};
    return {2, ChainAddr(*w), 0, true};
  }
  if (id == "9351f4f2") {
    auto v = FirstArg(payload);
    if (!v) return {};
    // The amount keeps its full width here, unlike the 64-bit value from UnpackReward.
    return {2, {}, BigOf(*v), false};
  }
  if (id == "c9fd650d") return {3, {}, light, true};
  if (id == "d8593433") return {1, {}, vote, false};
  if (id == "9fe8326a") return {3, {}, light, false};
  return {};
}

RewardCall UnpackReward(std::string_view payload) {
  const std::string id = IdOf(payload);
  if (id == "4afe2f80" || id == "9351f4f2") {
    if (auto v = FirstArg(payload)) {
      // An argument of another kind falls through to the empty answer at the end.
      if (id == "4afe2f80" && v->cat() == Cat::Uint8) return {id, AbiValue::U8(static_cast<uint8_t>(v->uint_value()))};
      if (id == "9351f4f2") {
        // The mask makes the conversion exact: a vote of 2^64 + 3 comes out as 3.
        const BigInt low = BigOf(*v) & BigInt(UINT64_MAX);
        return {id, AbiValue::U64(low.convert_to<uint64_t>())};
      }
    }
  }
  return {"", AbiValue::I64(0)};
}

}  // namespace zelb_chain::evm::precompiled::reward
