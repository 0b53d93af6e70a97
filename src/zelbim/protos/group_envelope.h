// Text form of the command envelope GroupBufMsg: standard Base64 (with "+",
// "/" and "=" padding) of its encoding, read strictly, and the size bound of
// the envelopes handed to the messaging network.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/protos/group_info.pb.h"

namespace go_protos {

// Envelope texts of this many characters or more are not sent.
inline constexpr size_t kMaxGroupBufMsgText = 5 * 1024 * 1024;

inline const utils::Error& kErrGroupBufMsgBase64 = ::utils::ErrorConstant("group envelope: illegal base64 text");
inline const utils::Error& kErrGroupBufMsgTooLarge = ::utils::ErrorConstant("group envelope: text of 5 MiB or more");

// Base64 text of the envelope's encoding.
std::string GroupBufMsgText(const GroupBufMsg& msg);

// Reads an envelope text. Only canonical standard Base64 is taken (padding
// required, no white space, unused low bits zero), so one envelope has one
// text; the envelope decoder runs only on text that passes.
utils::Result<GroupBufMsg> ParseGroupBufMsgText(std::string_view text);

// The bound of the private send: texts of kMaxGroupBufMsgText characters or
// more are refused.
utils::Status CheckGroupBufMsgSendSize(std::string_view text);

}  // namespace go_protos
