// Fuzz target: payloads of transactions sent to the reward contract or to a
// token, through the readers that tell what they ask for, and amount texts
// through StringToValue. Every reader answers; none may fail or read past
// the payload, and answers stay in their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelb_chain/evm/precompiled/reward/reward.h"
#include "zelb_chain/evm/precompiled/token/token.h"

namespace reward = zelb_chain::evm::precompiled::reward;
namespace token = zelb_chain::evm::precompiled::token;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (reward::UnpackPayloadV1(in).kind > 3) std::abort();
  if (reward::UnpackPayloadForCheck(in).kind > 3) std::abort();
  (void)reward::UnpackReward(in);
  const token::Erc20Payload p = token::UnpackErc20Payload(in);
  if (p.kind != 0 && p.kind != 20) std::abort();
  if (p.kind == 20 && !token::IsErc20Transfer(in)) std::abort();
  if (!in.empty()) {
    const token::BigInt v = token::StringToValue(in.substr(1), static_cast<uint8_t>(in[0]));
    static const token::BigInt kLimit = token::BigInt(1) << 256;
    if (v >= kLimit || -v >= kLimit) std::abort();
  }
  return 0;
}
