// The server nodes of an address's virtual cluster as this node finds them:
// through its god node (message 9996) once it has a proxy, through the
// cluster manager otherwise; and the one-way send to a server node.
//
// Safe from any task; the god-node lookup blocks its caller up to its wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace rive2duraz {
class Area;
}

namespace zelbim::clustermgr {

inline constexpr uint64_t MSGID_CLUSTER_GET_SERVER_NODES_FOR_ADDR = 9996;
inline constexpr std::chrono::seconds kGodNodeWait{10};

inline const utils::Error& kErrAreaIsNil = ::utils::ErrorConstant("area is nil");
inline const utils::Error& kErrGodNodeAreaNil = ::utils::ErrorConstant("GetServerNodesForAddrByGodNode area is nil, area: <nil>");

// The god node's answer limit (a setting; tests lower it).
void SetGodNodeWait(std::chrono::nanoseconds wait);
std::chrono::nanoseconds GodNodeWait();

// Go's default text of a byte string: "[1 2 3]".
std::string BytesValueText(std::string_view bytes);

// The server nodes (raw addresses, in the god node's order) that the god node
// names for addr; an empty or missing answer gives an empty list.
utils::Result<std::vector<std::string>> GetServerNodesForAddrByGodNode(std::optional<std::string_view> addr);

// One server node for addr (raw), or none; failures are logged, never
// returned. The token is used only without a proxy.
std::optional<std::string> GetOneServerNodeAddressNet(std::optional<std::string_view> addr, std::string_view token);

// A one-way routed message to a server node.
utils::Status SendSeverP2pMsg(const std::shared_ptr<rive2duraz::Area>& area, uint64_t msgId,
                              const std::string& recv, std::string_view content);
// The same, waiting only for the message's queueing, not its write.
utils::Status PostSeverP2pMsg(const std::shared_ptr<rive2duraz::Area>& area, uint64_t msgId,
                              const std::string& recv, std::string_view content);

// Confirms a forwarded task to its sender (raw address) under 24023 with
// {"TaskHash":…,"ClusterId":…} (and "CreateTime" unless 0), posted: the
// handler does not wait for the write. A failure to queue is logged and
// returned, a later one logged by the link's queue; a lost confirmation
// only lets the sender resend, which is confirmed again.
utils::Status ConfirmForwardedTask(const std::shared_ptr<rive2duraz::Area>& area, const std::string& sender,
                                   std::string_view taskHash, int64_t clusterId, int64_t createTime = 0);

}  // namespace zelbim::clustermgr
