// The skip routine of each schema file of the package: the length of the
// first field of the input, tag included, a group with all it holds counted
// as one field; its errors are the file's own values. The length may run
// past the input: the caller checks that.
#pragma once

#include <cstdint>
#include <string_view>

#include "protort/wire.h"
#include "utils/error.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/blacks.pb.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/contact_group_block_result.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/summary_message.pb.h"

namespace go_proto {

inline utils::Result<int64_t> skipAddressData(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsAddressData);
}
inline utils::Result<int64_t> skipBlacks(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsBlacks);
}
inline utils::Result<int64_t> skipBlocks(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsBlocks);
}
inline utils::Result<int64_t> skipContactGroupBlockResult(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsContactGroupBlockResult);
}
inline utils::Result<int64_t> skipFriends(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsFriends);
}
inline utils::Result<int64_t> skipGroupOperation(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsGroupOperation);
}
inline utils::Result<int64_t> skipLoginPwd(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsLoginPwd);
}
inline utils::Result<int64_t> skipSdkMessage(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsSdkMessage);
}
inline utils::Result<int64_t> skipSummaryMessage(std::string_view data) {
  return protort::Skip(protort::Bytes(data), data.size(), kErrorsSummaryMessage);
}

}  // namespace go_proto
