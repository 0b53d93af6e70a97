// The listener port rule of an area's start-up: a listener that cannot open
// on its port tries the ports after it, 100 ports in all and never past
// 65535. The engine's listen operations open exactly the port they are
// given, so the rule lives here, once, for every listener family.
#pragma once

#include <cstdint>
#include <functional>

#include "utils/error.h"

namespace rive2duraz::engine {

inline constexpr uint32_t kListenPortTries = 100;

// Opens one listener on the port given (logging its own failure if it
// should).
using ListenOnPort = std::function<utils::Status(uint16_t port)>;

// Calls listen with port, port + 1, ... until one opens: the port that
// opened, or the last failure. Port 0 (the system chooses) is tried once.
utils::Result<uint16_t> ListenFromPort(uint16_t port, const ListenOnPort& listen);

}  // namespace rive2duraz::engine
