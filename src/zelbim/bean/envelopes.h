// Parsers of the address-data envelopes: a signed record around one body,
// and a list of them.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "utils/error.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::bean {

inline const utils::Error& kErrAddrDataNil = ::utils::ErrorConstant(" AddrData is nil");
inline const utils::Error& kErrNewAddressDataListNil = ::utils::ErrorConstant(" NewAddressDataList is nil");

// The record and how its decoding went: undecodable bytes keep the fields
// read before the fault, beside the decode error.
struct ParsedUserMessageBase {
  go_protos::NewUserMessageBase base;
  utils::Status err;
};

// Absent input (std::nullopt) is kErrAddrDataNil, also written to the debug
// log; an empty byte string is an empty record.
ParsedUserMessageBase ParseNewUserMessageBase(std::optional<std::string_view> bs);

// Absent input is kErrNewAddressDataListNil.
utils::Result<go_protos::NewUserMessageListBase> ParseNewUserMessageListBase(std::optional<std::string_view> bs);

}  // namespace zelbim::bean
