// Address checks the listen operations make before they open a socket.
// Stateless; safe to call from any thread.
#pragma once

#include <string>

#include "utils/error.h"

namespace rive2duraz::engine {

// Whether ip is an IPv4 address in dotted form; a failure carries the
// system's text.
utils::Status CheckIPv4(const std::string& ip);

}  // namespace rive2duraz::engine
