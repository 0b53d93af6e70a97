// The JSON form of a routed message, by its field tags: what a cluster log
// entry and a forward carry. Every field is written; byte strings are
// standard Base64 and an absent one is null.
//
// Plain functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "rive2duraz/message_center/message.h"
#include "utils/error.h"

namespace zelbim::common {

inline const utils::Error& kErrMessageJson = ::utils::ErrorConstant("message json does not decode");

std::string MarshalMessageJson(const rive2duraz::message_center::Message& m);
// The reverse; a missing key leaves its field unset, a wrong type or bad
// Base64 fails.
utils::Result<rive2duraz::message_center::Message> UnmarshalMessageJson(std::string_view json);

}  // namespace zelbim::common
