// What the messaging database keeps about a user apart from messages: the
// stored profile, the typed address book with its per-type local version,
// and the records waiting to be uploaded to the user's devices.
//
// Functions over the process's stores (GetDB): safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::imdb::db {

inline const utils::Error& kErrNoData = ::utils::ErrorConstant("暂无数据");

// The stored profile (an encoded user message) of a raw address; nothing for
// an absent key or an address shorter than 32 bytes.
utils::Result<std::optional<std::string>> GetUserInfo(IDB& db, std::string_view addr);

// The address-book records of one type newer than the device has: the
// request's body names the type and the device's local version. Returns the
// encoded NewUserMessageListBase {list, local_version}.
utils::Result<std::string> GetAddrData1(IDB& db, const go_protos::NewUserMessageBase& req);

// One address-book record; kErrNoData when absent or unreadable.
utils::Result<go_protos::NewAddressData> GetOneAddrData(IDB& db, std::string_view owner, std::string_view type,
                                                        std::string_view innerKey);

// The local version of an address-book type, read in the database of the
// address text; 0 when absent, unreadable or not a number.
int64_t getLocalVersion(std::string_view addrText, std::string_view type);

// The records of one command waiting for the user's devices, those that
// decode, in stored order; empty on a store failure.
std::vector<go_protos::ToBeUploadData> GetToBeUploadData(std::string_view addrText, int32_t cmd);

}  // namespace zelbim::imdb::db
