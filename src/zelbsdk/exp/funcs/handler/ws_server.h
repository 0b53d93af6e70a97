// The websocket of the local interface ("/ws"): the upgrade with its Origin
// rule, one session per connection made the current one at once, and the
// read loop that answers each request with a `WsResponse` on the connection
// it came on. A message that is not a JSON request closes the connection
// without a reply; a refused method never does.
//
// Deadlines: none before the first valid request; each valid request moves
// the read and write deadlines to an idle limit after it, measured on the
// settings' monotonic clock.
//
// The upgraded socket is served by the engine's websocket on its I/O
// threads; each request runs as a pool task, one at a time per connection,
// in the order received.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "zelbsdk/exp/funcs/handler/server.h"

namespace zelbsdk::exp::funcs::handler {

struct WsSettings {
  // The upgrade reply must be written within it.
  std::chrono::seconds handshakeLimit{30};
  std::chrono::seconds idleLimit{3600};
  // Admits the largest request: a 5 MiB command envelope as Base64 in JSON.
  uint64_t messageLimit = 16 * 1024 * 1024;
  // Bytes queued for a connection that does not read; writes past it fail.
  uint64_t outboxLimit = 64 * 1024 * 1024;
  // How often the deadlines are compared with the clock.
  std::chrono::milliseconds deadlineCheck{1000};
  const ::utils::MonoClock* clock = &::utils::RealMonoClock();
};

inline const ::utils::Error kErrWsClosed{"websocket: close sent"};
inline const ::utils::Error kErrWsOutboxFull{"websocket: write queue full"};
inline const ::utils::Error kErrWsWriteDeadline{"i/o timeout"};

// The Origin rule: no Origin, or one whose URL names the Host header's
// host:port (ASCII letters compared without case).
bool SameOrigin(std::string_view origin, std::string_view host);

// The upgrade handler of "/ws".
UpgradeHandler WsRoute(WsSettings settings = {});

}  // namespace zelbsdk::exp::funcs::handler
