#include "rive2duraz/engine/net/io_context.h"

#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace rive2duraz::engine {

namespace asio = boost::asio;
using boost::system::error_code;

bool IsQuietNetError(const utils::Error& e) {
  return e == kErrEOF || e == kErrUseOfClosedConn || e == kErrConnReset || e == kErrConnAborted;
}

asio::io_context& IoContext() {
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context();
    // Kept alive by the guard; the threads only complete operations.
    static auto guard = asio::make_work_guard(*c);
    for (int i = 0; i < 2; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

utils::Error SocketError(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::eof) return kErrEOF;
  if (ec == e::connection_reset || ec == e::broken_pipe) return kErrConnReset;
  if (ec == e::connection_aborted) return kErrConnAborted;
  if (ec == e::operation_aborted || ec == e::bad_descriptor || ec == e::not_connected || ec == e::shut_down) {
    return kErrUseOfClosedConn;
  }
  return utils::Error(ec.message());
}

}  // namespace rive2duraz::engine
