#include "zelb_chain/evm/vm/environment/environment.h"

namespace zelb_chain::evm::vm::environment {
namespace {

constexpr uint8_t kPush1 = 0x60, kPush32 = 0x7F, kJumpDest = 0x5B;

}  // namespace

void Contract::markCodeData() {
  // A PUSH cut short at the end marks past the code; the set is sized for it.
  std::vector<bool> flags(Code.size() + 32, false);
  for (size_t i = 0; i < Code.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(Code[i]);
    if (b >= kPush1 && b <= kPush32) {
      const size_t n = b - kPush1 + 1;
      for (size_t k = 1; k <= n; ++k) flags[i + k] = true;
      i += n;
    }
  }
  codeDataFlag = std::move(flags);
}

utils::Status Contract::CheckJump(uint64_t dest) {
  if (dest >= Code.size()) return utils::Fail(ErrJumpOutOfBounds);
  if (!codeDataFlag) markCodeData();
  if (static_cast<uint8_t>(Code[dest]) != kJumpDest) return utils::Fail(ErrInvalidJumpDest);
  if ((*codeDataFlag)[dest]) return utils::Fail(ErrJumpToNoneOpCode);
  return {};
}

}  // namespace zelb_chain::evm::vm::environment
