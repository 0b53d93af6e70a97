// Waiting in the calling task for one asynchronous socket operation run on a
// strand of the I/O threads, with an optional deadline. Private to the
// connections of net/; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <future>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/net/io_context.h"

namespace rive2duraz::engine::internal {

// Says on standard error, once, that an I/O thread asked to wait for its
// own context.
void ReportWaitOnOwnIoThread();

struct OpResult {
  boost::system::error_code ec;
  size_t n = 0;
};

// Starts an operation on the strand and waits for it in the calling task.
// When the deadline passes first, cancel runs on the strand and the wait
// goes on until the operation has completed (aborted), so nothing the
// operation uses is released early. cancel must keep its object alive.
//
// On the I/O thread of the strand's own context the operation could never
// run while it waits: it fails at once instead (would_block).
template <typename Strand, typename Start, typename Cancel>
OpResult AwaitOn(Strand& strand, Start start, Cancel cancel, const Deadline& deadline, bool& timed_out) {
  if (RunsOnThisThread(strand.get_inner_executor().context())) {
    ReportWaitOnOwnIoThread();
    return {boost::asio::error::would_block, 0};
  }
  std::promise<OpResult> done;
  auto fut = done.get_future();
  boost::asio::post(strand, [&] {
    start([&done](boost::system::error_code ec, size_t n) { done.set_value({ec, n}); });
  });
  if (deadline && fut.wait_until(*deadline) == std::future_status::timeout) {
    timed_out = true;
    boost::asio::post(strand, std::move(cancel));
  }
  return fut.get();
}

// Waits in the calling task for the next connection of an acceptor run on
// strand; a closed acceptor gives bad_descriptor.
template <typename Strand, typename Acceptor, typename Socket>
OpResult AcceptOn(Strand& strand, Acceptor& acceptor, Socket& socket) {
  bool timed_out = false;
  return AwaitOn(
      strand,
      [&](auto done) {
        if (!acceptor.is_open()) return done(boost::asio::error::bad_descriptor, 0);
        acceptor.async_accept(socket, [done](boost::system::error_code ec) { done(ec, 0); });
      },
      [] {}, Deadline{}, timed_out);
}

}  // namespace rive2duraz::engine::internal
