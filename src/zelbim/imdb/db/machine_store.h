// A user's machines: one record per device the user logged in from, in the
// hash 0x14 + address of the all-nodes database. Online and offline reports
// of single machines (SaveUserProxy), device-role batches under the rules of
// the main device (SetProxyDevInfo), and the machine lookup with its
// one-hour table cache.
//
// Safe from any thread. The writers of one user's records (reports and role
// batches) run one after the other; callers get their own table copies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/bean/machine.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::imdb::db {

inline const utils::Error& kErrProxyEmpty = ::utils::ErrorConstant("proxy 為空");
inline const utils::Error& kErrOfflineVersionLow = ::utils::ErrorConstant("下线设备版本过低");

// Machine id -> machine record.
using MachineTable = std::map<std::string, bean::DisConnectProxyMsg>;

// The stored machine records of a raw address; undecodable ones are logged
// and deleted from the hash.
utils::Result<MachineTable> GetUserProxyAll(std::string_view addr);

// Applies one online or offline report and returns it as stored; store
// failures are returned, as is kErrOfflineVersionLow. A stale online report
// and an offline report of an unknown machine change nothing.
utils::Result<bean::DisConnectProxyMsg> SaveUserProxy(std::string_view addr, std::string_view machineId,
                                                      std::optional<bean::DisConnectProxyMsg> record);

// Checks a batch of device-role operations of the user (Base58 text) asked
// by the machine opMachineId against the user's current records, read again
// under the user's lock, and writes it: {0, "ok"} or {1002, refusal text};
// a failed write answers {1002, the store's text} and ends the batch.
go_protos::RespBase SetProxyDevInfo(std::string_view addrText, std::string_view opMachineId,
                                    std::span<const go_protos::ActionMachine> actions);

// The user's machine table through the one-hour cache (a copy).
utils::Result<MachineTable> GetMachineIdByAddr(std::string_view addr);
// The same, with every device proxy record of the user entered as a record
// holding only its Addr, MachineId and ProxyId.
utils::Result<MachineTable> GetMachineIdByAddrV2(std::string_view addr);

// The cache entry of a user (Base58 text): for the handlers that change
// machine records elsewhere.
void CacheMachineTable(const std::string& addrText, MachineTable table);
void DropMachineTable(const std::string& addrText);

}  // namespace zelbim::imdb::db
