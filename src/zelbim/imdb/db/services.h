// What the database stores ask of later layers, behind narrow interfaces so
// the stores stand without them: the request API's device-record query to a
// user's server node, and the overlay area's online check of a client
// device. Until a layer registers itself the query finds nothing and every
// device counts as offline, as on a node without an area.
//
// The setters are start-up calls; the getters are safe from any thread. A
// registered object must outlive every store call.
#pragma once

#include <optional>
#include <string_view>

#include "utils/error.h"
#include "zelbim/bean/machine.h"

namespace zelbim::imdb::db {

class DeviceRecordQuery {
 public:
  virtual ~DeviceRecordQuery() = default;
  // The machine record the user's server node holds for req's machine.
  virtual utils::Result<std::optional<bean::DisConnectProxyMsg>> GetUserInfoDev(
      const bean::DisConnectProxyMsg& req) = 0;
};

class OnlineCheck {
 public:
  virtual ~OnlineCheck() = default;
  // True when the client device has a live session or a proxy record here.
  virtual bool CheckProxyClientIsOnline(std::string_view addr, std::string_view machineId) = 0;
};

// Null unregisters.
void SetDeviceRecordQuery(DeviceRecordQuery* q);
void SetOnlineCheck(OnlineCheck* c);
DeviceRecordQuery* GetDeviceRecordQuery();
OnlineCheck* GetOnlineCheck();

}  // namespace zelbim::imdb::db
