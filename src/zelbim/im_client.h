// The messaging service's start on an overlay area: it keeps the area for
// the whole service, waits until the area has started, binds every
// messaging id and the node callbacks, and connects the database stores to
// the overlay (device-record query, online check, official-id announce).
// The program's load sets the service's debug-log show set and the overlay
// log level 6.
//
// RegisterIMClient runs in the start-up's background task; a second call
// for the same area does nothing. keys and imPwd are the node's key store and
// the password the node started with: a closed device's offline record is
// signed with its network key (without keys, no offline record is signed).
// The password is never logged.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace rive2duraz {
class Area;
}
namespace keystore::adapter {
class KeystoreInterface;
}

namespace zelbim {

// The 29 "file.function" entries shown by the filtered debug log.
extern const std::array<std::string_view, 29> kServiceShowSet;

void RegisterIMClient(const std::shared_ptr<rive2duraz::Area>& area,
                      std::shared_ptr<keystore::adapter::KeystoreInterface> keys = nullptr, std::string imPwd = "");

}  // namespace zelbim
