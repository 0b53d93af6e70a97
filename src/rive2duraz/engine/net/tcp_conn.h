// TCP connections of the overlay on Boost.Asio: `TcpConn` (a `Conn` over one
// socket), dialling with a time limit, and `TcpListener`. Socket I/O runs on
// the process's I/O threads, which only complete operations; the blocking
// calls below wait in the calling task.
//
// `TcpConn` and `TcpListener` are safe to share between threads: one reader,
// any number of writers (each write goes out whole) and `Close` from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/net/io_context.h"
#include "rive2duraz/engine/net/listener.h"
#include "rive2duraz/engine/net/socket_error.h"
#include "utils/error.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

// What a read loop reads into and hands its reads to; called on the
// connection's strand only, and must not block.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // Where the next read goes. Empty: the loop waits until ResumeReading,
  // then asks again; after WaitLimit it ends with kErrIOTimeout.
  virtual std::span<char> Buffer() = 0;
  virtual std::chrono::nanoseconds WaitLimit() const = 0;
  // n bytes were read into the last Buffer; false stops the loop.
  virtual bool Filled(size_t n) = 0;
  // The failure that ended the loop (kErrEOF at the end of the stream).
  virtual void Ended(const utils::Error& e) = 0;
};

class TcpConn : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  TcpConn(Strand strand, boost::asio::ip::tcp::socket socket);
  ~TcpConn() override;

  // Dials host:port; timeout 0 waits as long as the system does.
  static utils::Result<std::shared_ptr<TcpConn>> Dial(const std::string& host, uint16_t port,
                                                      std::chrono::nanoseconds timeout);

  utils::Result<size_t> Read(std::span<char> buf) override;
  utils::Status Write(std::string_view bytes) override;
  void Close() override;
  std::string RemoteAddr() const override { return remote_; }
  void SetDeadline(Deadline deadline) override;

  bool closed() const { return closed_.load(); }

  // A session's reading without a waiting task: each read goes straight
  // into the buffer the sink gives, on the strand. Bytes read ahead by
  // earlier Read calls come first. Once, after the last Read. Close ends a
  // loop that waits for a buffer.
  void StartReadLoop(std::shared_ptr<ReadSink> sink);
  // Waits without a task until the stream has something to read (bytes or
  // its end), for at most limit; done gets the result on the strand
  // (kErrIOTimeout after limit) and must not block. Nothing is read, so a
  // waiting connection holds no buffer. Before the first Read.
  void AwaitReadable(std::chrono::nanoseconds limit, std::function<void(utils::Status)> done);
  // Lets a loop waiting for a buffer ask its sink again; from any thread.
  void ResumeReading();
  // Writes what the socket takes now without waiting, from any thread;
  // returns the bytes written (0 when the socket is full). One such writer
  // at a time, and none while a WriteAsync is under way.
  utils::Result<size_t> TryWriteSome(std::span<const iovec> bufs);
  // Writes the pieces whole, back to back, on the strand; done gets the
  // result there. The bytes must stay valid until then.
  void WriteAsync(std::vector<std::string_view> pieces, std::function<void(utils::Status)> done);

 private:
  template <typename Start>
  utils::Result<size_t> Await(Start start);
  void ReadNext(std::shared_ptr<ReadSink> sink);

  Strand strand_;
  boost::asio::ip::tcp::socket socket_;  // used only on strand_
  std::string remote_;
  std::atomic<bool> closed_{false};
  // Read ahead, so small frames cost one trip to the I/O threads per batch
  // rather than two per frame. Only the one reader touches them.
  std::string rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  // The loop's sink while it waits for a buffer, and the wait's limit; on
  // strand_ only.
  std::shared_ptr<ReadSink> paused_;
  boost::asio::steady_timer pause_timer_;
  std::mutex write_mu_;  // one whole frame on the socket at a time
  // The descriptor as TryWriteSome uses it off the strand: the strand closes
  // it only under this lock, so a write never reaches a reused descriptor.
  std::mutex fd_mu_;
  mutable utils::Mutex deadline_mu_;
  Deadline deadline_ GUARDED_BY(deadline_mu_);
};

class TcpListener : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  // IPv4 only; port 0 lets the system choose.
  static utils::Result<std::shared_ptr<TcpListener>> Open(const std::string& ip, uint16_t port);

  explicit TcpListener(TcpConn::Strand strand);
  ~TcpListener() override;

  utils::Result<std::shared_ptr<TcpConn>> Accept();
  // Waits for the next connection, then takes the ones already queued
  // behind it without waiting, at most max in all: a burst of dials costs
  // one hand-over, not one each.
  utils::Result<std::vector<std::shared_ptr<TcpConn>>> AcceptSome(size_t max);
  void Close() override;
  bool closed() const { return closed_.load(); }
  uint16_t Port() const { return port_; }
  const std::string& Ip() const { return ip_; }  // as given to Open

 private:
  TcpConn::Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;  // used only on strand_
  std::string ip_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace rive2duraz::engine
