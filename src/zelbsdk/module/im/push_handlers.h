// The handlers of the proxy node's pushes (message 14000, by command): five
// wrap the push body in a result record for the client queue; message data
// (command 8) drops repeats, renews group secrets, opens the bundle and
// hands it to the client or the local client store.
//
// Filed once at process start; the handlers are safe to run concurrently
// (the repeat filter's test-and-add is one locked step).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "utils/error.h"
#include "utils/expire_cache.h"
#include "zelbsdk/module/im/common_data.h"

namespace zelbsdk::module::im {

inline constexpr uint64_t kPushOtherClientLogin = 4;
inline constexpr uint64_t kPushMessageData = 8;
inline constexpr uint64_t kPushP2pMsgData = 9;
inline constexpr uint64_t kPushAreaVersion = 82;

struct PushDeps : CommonDataDeps {
  // Message-data bodies seen in the last 10 s, by the decimal CRC-64 text.
  ::utils::ExpireCache* repeats = &::utils::Expire_10_Sec_StrK_Lru();
};

// Files the six handlers (4, 9, 82, 8, 90, 91) in the push-command table;
// the process's start calls it before the overlay starts. Filing again
// replaces them (tests file their own node).
void RegisterPushHandlers(const PushDeps& deps = {});

// The repeat key of a message-data body: its CRC-64/XZ in decimal.
std::string PushRepeatKey(std::span<const uint8_t> body);

}  // namespace zelbsdk::module::im
