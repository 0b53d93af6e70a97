// The name of the session a packet came in on, empty for a local one.
#pragma once

#include <string>

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/engine/session.h"

namespace rive2duraz::message_center::internal {

inline std::string PeerOf(const engine::Packet& p) { return p.Session ? p.Session->GetName() : std::string(); }

}  // namespace rive2duraz::message_center::internal
