// The skip routine of each schema file of the package: the length of the
// first field of the input, tag included, a group with all it holds counted
// as one field; its errors are the file's own values. The length may run
// past the input: the caller checks that.
#pragma once

#include <cstdint>
#include <string_view>

#include "protort/wire.h"
#include "utils/error.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

namespace go_proto {

inline utils::Result<int64_t> skipGroupOperation(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsGroupOperation);
}
inline utils::Result<int64_t> skipSdkMessage(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsSdkMessage);
}

}  // namespace go_proto
