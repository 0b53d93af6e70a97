// The socket failures every connection of the overlay reports, by kind, so
// the sessions above can tell a peer that went away from a fault. Constants;
// safe to share between threads.
#pragma once

#include "rive2duraz/engine/net/conn.h"
#include "utils/error.h"

namespace rive2duraz::engine {

// Socket failures by kind; every other failure carries the system's text.
// End of stream is kErrEOF. Never destroyed: I/O threads may still copy them
// while the process exits.
inline const utils::Error& kErrUseOfClosedConn = *new utils::Error("use of closed network connection");
inline const utils::Error& kErrConnReset = *new utils::Error("connection reset by peer");
inline const utils::Error& kErrConnAborted = *new utils::Error("connection aborted");
inline const utils::Error& kErrIOTimeout = *new utils::Error("i/o timeout");

// Failures that mean the connection simply went away; the sessions do not
// log them.
bool IsQuietNetError(const utils::Error& e);

// Write failures that only mean the connection is gone.
inline bool IsGoneWriteError(const utils::Error& e) { return e == kErrUseOfClosedConn || e == kErrConnReset; }

}  // namespace rive2duraz::engine
