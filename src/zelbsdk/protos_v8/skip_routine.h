// The skip routine of "chat_message.proto": the length of the first field of
// the input, tag included, a group with all it holds counted as one field;
// its errors are the file's own values. The length may run past the input:
// the caller checks that.
#pragma once

#include <cstdint>
#include <string_view>

#include "protort/wire.h"
#include "utils/error.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"

namespace protos_v8 {

inline utils::Result<int64_t> skipChatMessage(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsChatMessage);
}

}  // namespace protos_v8
