// The device proxy store: per user, one record per device saying which proxy
// node serves it, whether it is online and under which connection version it
// registered; temporary bindings of devices to other addresses; delete tags;
// and readers of records other services write (device data lists, a
// device's sync versions, the black-address list).
//
// Safe from any thread. A user's device map is read and changed only under
// the user's stripe of bean::AllDeviceProxyDataLock(); the temporary
// bindings have a mutex of their own. Operations that combine several steps
// (DelDevice, GetDeviceProxyAndTempListMap) are not atomic as a whole.
//
// Memory: users whose devices are all offline may leave the in-memory table
// once it holds more than the limit (100,000 users by default) and are read
// again from the store on their next use; users with an online device stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbim/bean/tables.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"

namespace zelbim::imdb::db {

inline const utils::Error& Err_Rec_Param_Invalid = ::utils::ErrorConstant("参数错误");
inline const utils::Error& Err_Rec_Not_Exist = ::utils::ErrorConstant("记录信息不存在");
inline const utils::Error& versionErr = ::utils::ErrorConstant("写入版本错误");

// Key of the black-address hash in the local-node database.
inline constexpr std::string_view DB_KEY_BLACK_ADDR = "black_addr";

// Device key -> record: a record's device key is its Addr followed by its
// MachineId.
using DeviceKeyMap = std::map<std::string, go_protos::DeviceProxy>;

// Writes a record under the version rules: an online record older than the
// stored one is dropped with success; an offline record of another version
// fails with versionErr; write errors are returned with memory unchanged.
utils::Status SetDeviceProxy(go_protos::DeviceProxy p);
// Deletes the record of (Addr, MachineId) when the user's map holds it.
void DelDeviceProxy(const go_protos::DeviceProxy& p);

// The user's live map, loading it first and settling unchecked online flags
// with the area. The caller holds the address's stripe.
std::shared_ptr<bean::DeviceMap> GetDeviceProxyMap(const std::string& addr);
// The user's map as stored (every record offline); undecodable fields are
// deleted from the store.
bean::DeviceMap GetDeviceProxyListByDb(const std::string& addr);
// A copy of the user's map.
bean::DeviceMap GetDeviceProxyListMap(const std::string& addr);
// Stored records and temporary bindings by device key; a binding whose
// device has a stored record is removed.
DeviceKeyMap GetDeviceProxyAndTempListMap(const std::string& addr);
// The values of GetDeviceProxyAndTempListMap, in no defined order.
std::vector<go_protos::DeviceProxy> GetDeviceProxyList(const std::string& addr);

void SetTempDeviceProxy(const std::string& addr, const go_protos::DeviceProxy& p);
void DelTempDeviceProxy(const go_protos::DeviceProxy& p);
std::optional<DeviceKeyMap> GetTempDeviceProxy(const std::string& addr);

utils::Status SetDelDeviceTag(const std::string& addr, const std::string& machineId);
bool GetDelDeviceTag(const std::string& addr, const std::string& machineId);

// Removes the devices whose machine ids are not keys of keep: online ones are
// tagged, offline ones deleted.
void DelDevice(const std::string& addr, const std::map<std::string, std::string>& keep);

// The user's stored device data list; min, max and count are not used.
utils::Result<go_protos::DeviceDataList> GetDeviceDataList(const std::string& addr, int64_t min, int64_t max,
                                                           int count);

// A device's sync versions under "<Base58 addr>|<machine id>" in db, through
// the 30-minute cache.
utils::Result<go_protos::AddrMidRec> GetAddrMidRec(IDB& db, std::string_view addr, std::string_view machineId);

bool CheckIsBlackAddr(const std::string& addr);
void GetBlackAddrList();

// Users the in-memory device table keeps before idle ones may go.
void SetDeviceTableLimit(std::size_t users);

}  // namespace zelbim::imdb::db
