// The process's I/O threads on Boost.Asio, shared by every connection and
// timer of the overlay, and the mapping of the system's socket errors to
// the overlay's kinds. The contexts are safe to share between threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "rive2duraz/engine/net/socket_error.h"
#include "utils/error.h"

namespace rive2duraz::engine {

// One of the process's I/O contexts, each run by a thread of its own, the
// next one on every call; never destroyed. What one object does on its
// socket or timer stays on the context it was made with.
boost::asio::io_context& IoContext();

// Whether the calling thread is the one that runs c: such a thread never
// waits for c's operations, which only it could complete.
bool RunsOnThisThread(const boost::asio::io_context& c);

utils::Error SocketError(const boost::system::error_code& ec);

}  // namespace rive2duraz::engine
