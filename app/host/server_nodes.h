// The host's answer to a node asking which server nodes serve an address
// (9996): the nodes of the address's virtual cluster, master first, as a
// NodeAddrRepeated under 9997.
//
// Plain functions; safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rive2duraz/message_center/message.h"

namespace rive2duraz {
class Area;
}

namespace overlay_host {

inline constexpr uint64_t kServerNodesReplyId = 9997;

// The answer's content for a request's content: the encoded node list for
// a 32-byte address whose cluster has nodes, else empty.
std::string ServerNodesAnswer(std::string_view content);

// Binds 9996 on the area: every request is answered under 9997, empty when
// there is nothing to name. The handler holds the area weakly.
void RegisterServerNodesHandler(const std::shared_ptr<rive2duraz::Area>& area);

}  // namespace overlay_host
