// The process's I/O threads on Boost.Asio, shared by every connection and
// timer of the overlay, and the mapping of the system's socket errors to
// the overlay's kinds. The context is safe to share between threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "rive2duraz/engine/net/socket_error.h"
#include "utils/error.h"

namespace rive2duraz::engine {

// The I/O threads of the process; never destroyed.
boost::asio::io_context& IoContext();

utils::Error SocketError(const boost::system::error_code& ec);

}  // namespace rive2duraz::engine
