/*
 * Probes contracts for token interfaces, builds and decodes transfer calls, and reads amounts from
 * text. Each probe goes through ReadOnlyCall, which copies the context of vmRun into a new VmRun,
 * so the caller's object is not run itself. CheckErc20 asks several methods through multiCallFunc,
 * while the other two checks put one supportsInterface question. Bad input gives a false flag, an
 * empty string, a zero or an empty payload, so callers have to test for those.
 */
#include "zelb_chain/evm/precompiled/token/token.h"

#include <optional>

#include "utils/hex.h"
#include "zelb_chain/evm/common/evmutils/tools.h"

namespace zelb_chain::evm::precompiled::token {
namespace {

namespace evmutils = common::evmutils;
using abi::AbiValue;
using abi::Cat;

// Our own texts: a failure here is a broken build, which the tests see.
abi::ABI Parse(std::string_view text) {
  auto r = abi::JSON(text);
  return r ? std::move(*r) : abi::ABI{};
}

constexpr std::string_view kTransfer{"\xa9\x05\x9c\xbb", 4};
constexpr std::string_view kTransferFrom{"\x23\xb8\x72\xdd", 4};

// The result data of one read-only call of vmRun.to, on a fresh store; a
// failed run and a revert give nothing.
std::optional<std::string> ReadOnlyCall(const VmRun& vmRun, std::string_view data, uint64_t gas) {
  VmRun run;
  run.stores = vmRun.stores;
  run.from = vmRun.from;
  run.to = vmRun.to;
  run.txHash = vmRun.txHash;
  run.timestamp = vmRun.timestamp;
  run.height = vmRun.height;
  // When a block is set, its time and number take the place of the copied fields.
  if (vmRun.block) {
    // The probe sees the block it was asked in, without committing to it.
    run.timestamp = vmRun.block->Timestamp.Int64();
    run.height = vmRun.block->Number.Uint64();
  }
  auto r = run.Run(data, gas, 1, 0, false);
  if (!r || r->result.ExitOpCode == vm::opcodes::REVERT) return std::nullopt;
  return std::move(r->result.ResultData);
}

// Puts the supportsInterface question with ready-made call data and fills in From and Address
// alone; the other fields of Info keep their defaults. callHex must begin with "0x", as its first
// two characters are dropped without a look.
template <typename Info>
std::pair<Info, bool> CheckInterface(const VmRun& vmRun, const AddressCoin& from, const AddressCoin& contractAddr,
                                     std::string_view callHex) {
  auto data = utils::HexDecode(callHex.substr(2));
  if (!data) return {Info{}, false};
  auto out = ReadOnlyCall(vmRun, *data, kProbeGas);
  if (!out) return {Info{}, false};
  auto v = Erc165Abi().Unpack("supportsInterface", *out);
  // A decoded answer is not enough: it must be a bool and true, so a contract that says no fails
  // like one that gives no answer.
  if (!v || v->empty() || v->front().cat() != Cat::Bool || !v->front().bool_value()) return {Info{}, false};
  Info info;
  info.From = from.B58String();
  info.Address = contractAddr.B58String();
  return {std::move(info), true};
}

}  // namespace

const abi::ABI& Erc20Abi() {
  static const abi::ABI a = Parse(kErc20AbiText);
  return a;
}

const abi::ABI& Erc165Abi() {
  static const abi::ABI a = Parse(kErc165AbiText);
  return a;
}

// Makes the calls in order and keeps entries[i] matched to calls[i]. With isAll false the first
// failure ends the batch with an empty list; with isAll true the failed slot stays empty, the
// remaining calls still run and the flag turns false. A call whose isResult is false must also
// succeed, but its values are dropped.
std::pair<std::vector<abi::ValueList>, bool> multiCallFunc(const VmRun& vmRun, const abi::ABI& abi,
                                                           const std::vector<MethodCall>& calls, bool isAll) {
  std::vector<abi::ValueList> entries(calls.size());
  bool ok = true;
  for (size_t i = 0; i < calls.size(); ++i) {
    const MethodCall& c = calls[i];
    auto data = abi.Pack(c.method, c.args);
    // When packing fails the call still runs, with empty data, and its output still has to decode.
    auto out = ReadOnlyCall(vmRun, data ? *data : std::string(), c.gas);
    std::optional<abi::ValueList> values;
    if (out) {
      auto v = abi.Unpack(c.method, *out);
      if (v) values = std::move(*v);
    }
    if (!values) {
      if (!isAll) return {{}, false};
      ok = false;
      continue;
    }
    if (c.isResult) entries[i] = std::move(*values);
  }
  return {std::move(entries), ok};
}

std::pair<db::Erc20Info, bool> CheckErc20(const VmRun& vmRun, const AddressCoin& from,
                                          const AddressCoin& contractAddr) {
  const evmutils::Address from20 = evmutils::AddressCoinToAddress(from);
  // The index lookups below depend on this order. balanceOf is last and keeps no result: it has to
  // answer, but its value is not used.
  const std::vector<MethodCall> calls = {
      {"name", kProbeGas, true, {}},
      {"symbol", kProbeGas, true, {}},
      {"decimals", kProbeGas, true, {}},
      {"totalSupply", kProbeGas, true, {}},
      {"balanceOf", kProbeGas, false, {AbiValue::FromAddress(from20)}},
  };
  auto [entries, ok] = multiCallFunc(vmRun, Erc20Abi(), calls, false);
  // A failed batch returns no entries, so this test also keeps the indexes below in range.
  if (!ok || entries.size() != calls.size()) return {db::Erc20Info{}, false};
  // Gives a call's first output if it has the wanted kind, else null. The pointer leads into
  // entries, so entries must stay unchanged while it is used.
  auto first = [&](size_t i, Cat cat) -> const AbiValue* {
    if (entries[i].empty() || entries[i].front().cat() != cat) return nullptr;
    return &entries[i].front();
  };
  const AbiValue* name = first(0, Cat::String);
  const AbiValue* symbol = first(1, Cat::String);
  const AbiValue* decimals = first(2, Cat::Uint8);
  const AbiValue* supply = first(3, Cat::Big);
  if (!name || !symbol || !decimals || !supply || !supply->big()) return {db::Erc20Info{}, false};
  db::Erc20Info info;
  info.From = from.B58String();
  info.Address = contractAddr.B58String();
  info.Name = name->str();
  info.Symbol = symbol->str();
  info.Decimals = static_cast<uint8_t>(decimals->uint_value());
  info.TotalSupply = *supply->big();
  info.Sort = 0;
  return {std::move(info), true};
}

std::pair<db::Erc721Info, bool> CheckErc721(const VmRun& vmRun, const AddressCoin& from,
                                            const AddressCoin& contractAddr) {
  // The data is the supportsInterface selector 01ffc9a7, then the interface id 80ac58cd, padded on
  // the right because a bytes4 argument is left-aligned in its word.
  return CheckInterface<db::Erc721Info>(vmRun, from, contractAddr,
                                        "0x01ffc9a780ac58cd00000000000000000000000000000000000000000000000000000000");
}

std::pair<db::Erc1155Info, bool> CheckErc1155(const VmRun& vmRun, const AddressCoin& from,
                                              const AddressCoin& contractAddr) {
  return CheckInterface<db::Erc1155Info>(vmRun, from, contractAddr,
                                         "0x01ffc9a7d9b67a2600000000000000000000000000000000000000000000000000000000");
}

// The amount is packed at full width, while UnpackErc20Payload reads back its low 64 bits.
std::string BuildErc20TransferBigInput(std::string_view to, const BigInt& amount) {
  const AddressCoin a = keystore::v2::coin_address::AddressFromB58String(to);
  auto r = Erc20Abi().Pack("transfer", {AbiValue::FromAddress(evmutils::AddressCoinToAddress(a)), AbiValue::Big(amount)});
  return r ? std::move(*r) : std::string();
}

// Gives the decimal text s times 10^d, cut toward zero. Malformed text and magnitudes of 2^256 or
// more give 0, so a caller cannot tell them from a true zero. For "1.5e-3" with d = 18 the digits
// are 15 with one after the point, so scale is -3 + 18 - 1 = 14 and the result is 15 * 10^14.
BigInt StringToValue(std::string_view s, uint8_t d) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    digits.push_back(s[i++]);
    ++intDigits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits.push_back(s[i++]);
      ++fracDigits;
    }
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." and "-" do not.
  if (intDigits + fracDigits == 0) return 0;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Saturates: past a billion the answer is 0 either way.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) return 0;
    if (expNegative) exponent = -exponent;
  }
  // Leftover characters void the whole text, so "12x" gives 0 and not 12.
  if (i != s.size()) return 0;

  // Leading zeros carry nothing and would only lengthen the arithmetic.
  const size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return 0;
  digits.erase(0, nz);
  // The exponent stays below 10^10 after saturating, so this sum cannot overflow.
  const int64_t scale = exponent + d - static_cast<int64_t>(fracDigits);
  const int64_t len = static_cast<int64_t>(digits.size());
  // At least 10^(len - 1 + scale); 10^78 is past 2^256.
  if (len - 1 + scale >= 78) return 0;
  // Past this test len + scale is at least 1, which the substr below needs.
  if (scale <= -len) return 0;  // below 1 in magnitude
  BigInt v;
  if (scale >= 0) {
    v = BigInt(digits);
    // The magnitude test above keeps this below 78 rounds, whatever exponent the text names.
    for (int64_t k = 0; k < scale; ++k) v *= 10;
  } else {
    // Dropping digits from the end replaces a division: 12345 with scale -2 leaves 123, unrounded.
    v = BigInt(digits.substr(0, static_cast<size_t>(len + scale)));
  }
  static const BigInt kLimit = BigInt(1) << 256;
  // The estimate above lets values from 10^77 up to 10^78 through, and 2^256 is about 1.16 *
  // 10^77, so the exact comparison is still needed.
  if (v >= kLimit) return 0;
  return negative ? BigInt(-v) : v;
}

// True does not promise arguments that decode: 8 bytes are enough here, while the two words of
// transfer take 64 after the selector.
bool IsErc20Transfer(std::string_view payload) {
  if (payload.size() < 8) return false;
  const std::string_view id = payload.substr(0, 4);
  return id == kTransfer || id == kTransferFrom;
}

// Takes the destination and value by position: inputs 0 and 1 of transfer, or 1 and 2 of
// transferFrom, whose first input is ignored. Kind is 20 when both were read.
Erc20Payload UnpackErc20Payload(std::string_view payload) {
  if (!IsErc20Transfer(payload)) return {};
  const bool from = payload.substr(0, 4) == kTransferFrom;
  auto m = Erc20Abi().Methods.find(from ? "transferFrom" : "transfer");
  if (m == Erc20Abi().Methods.end()) return {};
  auto v = m->second.Inputs.Unpack(payload.substr(4));
  const size_t toAt = from ? 1 : 0;
  // Both indexes below must exist, which takes 2 values for transfer and 3 for transferFrom.
  if (!v || v->size() < toAt + 2) return {};
  const AbiValue& to = (*v)[toAt];
  const AbiValue& value = (*v)[toAt + 1];
  if (!to.holds_bytes() || value.cat() != Cat::Big || !value.big()) return {};
  // Larger amounts lose their high bits: 2^64 + 5 is reported as 5.
  const BigInt low = *value.big() & BigInt(UINT64_MAX);
  return {20, evmutils::AddressToAddressCoin(to.AsAddress().Bytes()), low.convert_to<uint64_t>()};
}

}  // namespace zelb_chain::evm::precompiled::token
