#include "zelb_chain/evm/vm/revert.h"

#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"

namespace zelb_chain::evm::vm {
namespace {

// Until the ABI codec's UnpackRevert is wired here: the standard reason
// layout only (offset word, length word, bytes).
utils::Result<std::string> DecodeReason(std::string_view args) {
  using common::evmutils::Int;
  static const utils::Error kShort{"abi: cannot marshal in to go type: length insufficient"};
  static const utils::Error kEmpty{"abi: attempting to unmarshall an empty string while arguments are expected"};
  if (args.empty()) return utils::Fail(kEmpty);
  if (args.size() < 32) return utils::Fail(kShort);
  Int off = Int::FromBytes(args.substr(0, 32));
  if (!off.IsUint64() || off.Uint64() > args.size() - 32) return utils::Fail(kShort);
  const uint64_t o = off.Uint64();
  Int len = Int::FromBytes(args.substr(o, 32));
  if (!len.IsUint64() || len.Uint64() > args.size() - o - 32) return utils::Fail(kShort);
  return std::string(args.substr(o + 32, len.Uint64()));
}

}  // namespace

utils::Result<std::string> RevertReason(std::string_view data) {
  static const utils::Error kInvalid{"invalid data for unpacking"};
  if (data.size() < 4) return utils::Fail(kInvalid);
  if (data.substr(0, 4) == std::string_view("\x08\xc3\x79\xa0", 4)) return DecodeReason(data.substr(4));
  return common::Bytes2Hex(data);
}

}  // namespace zelb_chain::evm::vm
