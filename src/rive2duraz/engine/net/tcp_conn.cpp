#include "rive2duraz/engine/net/tcp_conn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include "rive2duraz/engine/net/internal/await_on.h"
#include "rive2duraz/engine/net/internal/endpoint_text.h"

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

using internal::EndpointText;

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;
using internal::AcceptOn;
using internal::AwaitOn;
using internal::OpResult;

namespace {


}  // namespace

TcpConn::TcpConn(Strand strand, tcp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)), pause_timer_(strand_) {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
}

TcpConn::~TcpConn() {
  error_code ec;
  socket_.close(ec);
}

utils::Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const std::string& host, uint16_t port,
                                                      std::chrono::nanoseconds timeout) {
  Deadline deadline;
  if (timeout > std::chrono::nanoseconds::zero()) {
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  }
  error_code ec;
  tcp::resolver resolver(IoContext());
  auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
  if (ec) return utils::Fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : found) endpoints.push_back(r.endpoint());

  Strand strand = asio::make_strand(IoContext());
  auto conn = std::make_shared<TcpConn>(strand, tcp::socket(strand));
  bool timed_out = false;
  OpResult r = AwaitOn(
      conn->strand_,
      [&](auto done) {
        asio::async_connect(conn->socket_, endpoints, [done](error_code ec, const tcp::endpoint&) { done(ec, 0); });
      },
      [conn] {
        error_code ig;
        conn->socket_.close(ig);
      },
      deadline, timed_out);
  if (r.ec) return utils::Fail(timed_out ? kErrIOTimeout : SocketError(r.ec));
  auto ep = conn->socket_.remote_endpoint(ec);
  if (ec) return utils::Fail(SocketError(ec));
  conn->remote_ = EndpointText(ep);
  conn->socket_.set_option(tcp::no_delay(true), ec);
  return conn;
}

template <typename Start>
utils::Result<size_t> TcpConn::Await(Start start) {
  Deadline deadline;
  {
    utils::MutexLock lock(deadline_mu_);
    deadline = deadline_;
  }
  bool timed_out = false;
  OpResult r = AwaitOn(
      strand_,
      [&](auto done) {
        if (!socket_.is_open()) return done(asio::error::bad_descriptor, 0);
        start(std::move(done));
      },
      [self = shared_from_this()] {
        error_code ig;
        self->socket_.cancel(ig);
      },
      deadline, timed_out);
  if (!r.ec) return r.n;
  if (timed_out && r.ec == asio::error::operation_aborted && !closed_.load()) return utils::Fail(kErrIOTimeout);
  if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
  return utils::Fail(SocketError(r.ec));
}

utils::Result<size_t> TcpConn::Read(std::span<char> buf) {
  constexpr size_t kReadAhead = 64 * 1024;
  if (buf.empty()) return 0;
  if (rpos_ == rend_) {
    // Large reads go straight into the caller's buffer.
    bool direct = buf.size() >= kReadAhead;
    if (!direct && rbuf_.size() != kReadAhead) rbuf_.resize(kReadAhead);
    char* into = direct ? buf.data() : rbuf_.data();
    size_t room = direct ? buf.size() : rbuf_.size();
    auto r = Await([&](auto done) {
      socket_.async_read_some(asio::buffer(into, room), [done](error_code ec, size_t n) { done(ec, n); });
    });
    if (!r) {
      if (r.error() == kErrEOF) return 0;
      return r;
    }
    if (direct) return r;
    rpos_ = 0;
    rend_ = *r;
  }
  size_t n = std::min(buf.size(), rend_ - rpos_);
  std::copy_n(rbuf_.data() + rpos_, n, buf.data());
  rpos_ += n;
  return n;
}

utils::Status TcpConn::Write(std::string_view bytes) {
  std::lock_guard lock(write_mu_);
  auto r = Await([&](auto done) {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), [done](error_code ec, size_t n) { done(ec, n); });
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

void TcpConn::Close() {
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    error_code ig;
    self->socket_.shutdown(tcp::socket::shutdown_both, ig);
    {
      std::lock_guard lock(self->fd_mu_);
      self->socket_.close(ig);
    }
    if (auto sink = std::move(self->paused_)) {
      self->pause_timer_.cancel();
      sink->Ended(kErrUseOfClosedConn);
    }
  });
}

void TcpConn::StartReadLoop(std::shared_ptr<ReadSink> sink) {
  asio::post(strand_, [self = shared_from_this(), sink = std::move(sink)] { self->ReadNext(sink); });
}

void TcpConn::AwaitReadable(std::chrono::nanoseconds limit, std::function<void(utils::Status)> done) {
  asio::post(strand_, [self = shared_from_this(), limit, done = std::move(done)]() mutable {
    if (!self->socket_.is_open() || self->closed_.load()) return done(utils::Fail(kErrUseOfClosedConn));
    struct Wait {
      explicit Wait(Strand& s) : timer(s) {}
      asio::steady_timer timer;
      bool timed_out = false;
    };
    auto wait = std::make_shared<Wait>(self->strand_);
    wait->timer.expires_after(limit);
    wait->timer.async_wait([self, wait](error_code ec) {
      if (ec) return;
      wait->timed_out = true;
      error_code ig;
      self->socket_.cancel(ig);
    });
    self->socket_.async_wait(tcp::socket::wait_read, [self, wait, done = std::move(done)](error_code ec) {
      wait->timer.cancel();
      if (!ec) return done({});
      if (self->closed_.load()) return done(utils::Fail(kErrUseOfClosedConn));
      if (wait->timed_out) return done(utils::Fail(kErrIOTimeout));
      done(utils::Fail(SocketError(ec)));
    });
  });
}

void TcpConn::ResumeReading() {
  asio::post(strand_, [self = shared_from_this()] {
    auto sink = std::move(self->paused_);
    if (!sink) return;
    self->pause_timer_.cancel();
    self->ReadNext(std::move(sink));
  });
}

void TcpConn::ReadNext(std::shared_ptr<ReadSink> sink) {
  std::span<char> into;
  for (;;) {
    if (!socket_.is_open()) {
      sink->Ended(kErrUseOfClosedConn);
      return;
    }
    into = sink->Buffer();
    if (into.empty()) {
      // No room now: the sink calls ResumeReading once there may be some.
      paused_ = sink;
      pause_timer_.expires_after(sink->WaitLimit());
      pause_timer_.async_wait([self = shared_from_this(), sink](error_code ec) {
        if (ec || self->paused_ != sink) return;
        self->paused_.reset();
        sink->Ended(kErrIOTimeout);
      });
      return;
    }
    if (rpos_ == rend_) break;
    // What earlier Read calls read ahead comes first.
    const size_t n = std::min(into.size(), rend_ - rpos_);
    std::copy_n(rbuf_.data() + rpos_, n, into.data());
    rpos_ += n;
    if (!sink->Filled(n)) return;
  }
  socket_.async_read_some(asio::buffer(into.data(), into.size()),
                          [self = shared_from_this(), sink](error_code ec, size_t n) {
                            if (ec) {
                              sink->Ended(self->closed_.load() && ec != asio::error::eof ? kErrUseOfClosedConn
                                                                                        : SocketError(ec));
                              return;
                            }
                            if (!sink->Filled(n)) return;
                            self->ReadNext(sink);
                          });
}

utils::Result<size_t> TcpConn::TryWriteSome(std::span<const iovec> bufs) {
  std::lock_guard lock(fd_mu_);
  if (closed_.load() || !socket_.is_open()) return utils::Fail(kErrUseOfClosedConn);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(bufs.data());
  msg.msg_iovlen = std::min<size_t>(bufs.size(), IOV_MAX);
  for (;;) {
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return utils::Fail(SocketError(error_code(errno, boost::system::system_category())));
  }
}

void TcpConn::WriteAsync(std::vector<std::string_view> pieces, std::function<void(utils::Status)> done) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(pieces.size());
  for (auto p : pieces) bufs.emplace_back(p.data(), p.size());
  asio::post(strand_, [self = shared_from_this(), bufs = std::move(bufs), done = std::move(done)]() mutable {
    if (!self->socket_.is_open()) {
      done(utils::Fail(kErrUseOfClosedConn));
      return;
    }
    // The operation keeps its own copy of the buffer list.
    asio::async_write(self->socket_, bufs, [self, done = std::move(done)](error_code ec, size_t) {
      if (!ec) return done({});
      done(utils::Fail(self->closed_.load() ? kErrUseOfClosedConn : SocketError(ec)));
    });
  });
}

void TcpConn::SetDeadline(Deadline deadline) {
  utils::MutexLock lock(deadline_mu_);
  deadline_ = deadline;
}

TcpListener::TcpListener(TcpConn::Strand strand) : strand_(std::move(strand)), acceptor_(strand_) {}

TcpListener::~TcpListener() {
  error_code ec;
  acceptor_.close(ec);
}

utils::Result<std::shared_ptr<TcpListener>> TcpListener::Open(const std::string& ip, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address_v4(ip.empty() ? "0.0.0.0" : ip, ec);
  if (ec) return utils::Fail(ec.message());
  auto lis = std::make_shared<TcpListener>(asio::make_strand(IoContext()));
  tcp::endpoint ep(addr, port);
  lis->acceptor_.open(ep.protocol(), ec);
  if (!ec) lis->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) lis->acceptor_.bind(ep, ec);
  if (!ec) lis->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Fail(ec.message());
  lis->port_ = lis->acceptor_.local_endpoint(ec).port();
  lis->ip_ = ip;
  return lis;
}

utils::Result<std::shared_ptr<TcpConn>> TcpListener::Accept() {
  auto some = AcceptSome(1);
  if (!some) return utils::Fail(some.error());
  return std::move(some->front());
}

utils::Result<std::vector<std::shared_ptr<TcpConn>>> TcpListener::AcceptSome(size_t max) {
  std::vector<std::shared_ptr<TcpConn>> out;
  auto adopt = [&out](TcpConn::Strand strand, tcp::socket socket) {
    error_code ig;
    socket.set_option(tcp::no_delay(true), ig);
    out.push_back(std::make_shared<TcpConn>(std::move(strand), std::move(socket)));
  };
  TcpConn::Strand first_strand = asio::make_strand(IoContext());
  tcp::socket first(first_strand);
  bool timed_out = false;
  OpResult r = AwaitOn(
      strand_,
      [&](auto done) {
        if (!acceptor_.is_open()) return done(asio::error::bad_descriptor, 0);
        acceptor_.async_accept(first, [&, done](error_code ec) {
          if (!ec) {
            adopt(first_strand, std::move(first));
            // Those queued behind it are taken without waiting.
            error_code nb;
            acceptor_.non_blocking(true, nb);
            while (!nb && out.size() < max) {
              TcpConn::Strand strand = asio::make_strand(IoContext());
              tcp::socket next(strand);
              acceptor_.accept(next, nb);
              if (!nb) adopt(strand, std::move(next));
            }
          }
          done(ec, 0);
        });
      },
      [] {}, Deadline{}, timed_out);
  if (r.ec) return utils::Fail(closed_.load() ? kErrUseOfClosedConn : SocketError(r.ec));
  return out;
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    error_code ig;
    self->acceptor_.close(ig);
  });
}

}  // namespace rive2duraz::engine
