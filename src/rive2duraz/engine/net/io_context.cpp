#include "rive2duraz/engine/net/io_context.h"

#include "rive2duraz/engine/net/internal/await_on.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace rive2duraz::engine {

namespace asio = boost::asio;
using boost::system::error_code;

bool IsQuietNetError(const utils::Error& e) {
  return e == kErrEOF || e == kErrUseOfClosedConn || e == kErrConnReset || e == kErrConnAborted;
}

namespace {
// The context the calling thread runs, if it is an I/O thread.
thread_local const asio::io_context* tRunning = nullptr;
}  // namespace

bool RunsOnThisThread(const asio::io_context& c) { return tRunning == &c; }

namespace internal {
void ReportWaitOnOwnIoThread() {
  // The caller's fault: an I/O thread never waits. Said once, as each such
  // wait fails at once rather than holding the thread for good.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    std::fputs("an I/O thread waited for an operation of its own context: refused\n", stderr);
  }
}
}  // namespace internal

asio::io_context& IoContext() {
  // One context per I/O thread: on a context that two threads run, the one
  // that takes a completion first wakes the other to go on polling, a wake
  // per frame. Each caller's objects go to the next context in turn.
  constexpr int kThreads = 2;
  static asio::io_context* const* const contexts = [] {
    static asio::io_context* cs[kThreads];
    for (asio::io_context*& c : cs) {
      c = new asio::io_context(1);  // run by its one thread
      // Kept alive by the guard; the thread only completes operations.
      std::thread([c, guard = asio::make_work_guard(*c)] {
        tRunning = c;
        c->run();
      }).detach();
    }
    return cs;
  }();
  static std::atomic<unsigned> next{0};
  return *contexts[next.fetch_add(1, std::memory_order_relaxed) % kThreads];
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
