// In-memory QUIC and WebSocket transports for tests: byte-stream pipes,
// QUIC connections with streams and close codes, WebSocket connections with
// closing messages, and "networks" whose dial and listen functions stand in
// for the real ones. Every type is safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/net/quic_conn.h"
#include "rive2duraz/engine/quic_session.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine::testing {

// Waits on cv until pred, the deadline (false) or forever.
template <typename Pred>
bool WaitDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Deadline& d, Pred pred) {
  if (!d) {
    cv.wait(lock, pred);
    return true;
  }
  // With a predicate, wait_until returns the predicate's last value, so data that arrives just as
  // the time runs out still counts as true. A deadline already in the past still tests pred once.
  return cv.wait_until(lock, *d, pred);
}

// One direction of a pipe.
struct PipeBuf {
  std::mutex mu;
  std::condition_variable cv;
  // Grows without limit, so a writer does not wait for the reader to catch up.
  std::string data;     // guarded by mu
  bool ended = false;   // guarded by mu: the writer's side has closed
};

// One end of a two-way byte stream. It reads from one PipeBuf and writes to the other, while the
// peer holds the same two buffers the other way round.
class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeBuf> in, std::shared_ptr<PipeBuf> out, std::string remote)
      : in_(std::move(in)), out_(std::move(out)), remote_(std::move(remote)) {}
  ~PipeConn() override { Close(); }

  // The names give the direction: a writes into ab and b reads from it, and ba runs the other way.
  // Each end reports the address passed for it, so a_remote is what a sees as its peer.
  static std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pair(std::string a_remote,
                                                                              std::string b_remote) {
    auto ab = std::make_shared<PipeBuf>();
    auto ba = std::make_shared<PipeBuf>();
    return {std::make_shared<PipeConn>(ba, ab, std::move(a_remote)), std::make_shared<PipeConn>(ab, ba, std::move(b_remote))};
  }

  // Blocks until there are bytes, an end, a local close or the deadline. The checks after the wait
  // are in order of priority: a local close beats unread bytes, bytes beat the peer's end, and the
  // end beats a timeout.
  utils::Result<size_t> Read(std::span<char> buf) override {
    Deadline d;
    {
      // The deadline is copied before the wait, so a SetDeadline call made while a read is blocked
      // takes effect with the next read.
      std::lock_guard lock(dmu_);
      d = deadline_;
    }
    std::unique_lock lock(in_->mu);
    bool ok = WaitDeadline(in_->cv, lock, d, [&] { return closed_.load() || !in_->data.empty() || in_->ended; });
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    if (!in_->data.empty()) {
      // Takes what fits and leaves the rest: with 10 bytes waiting and room for 4, it returns 4
      // and the next read starts at the fifth byte.
      size_t n = std::min(buf.size(), in_->data.size());
      std::memcpy(buf.data(), in_->data.data(), n);
      in_->data.erase(0, n);
      return n;
    }
    // Zero bytes mean end of stream, while a timeout is an error, so callers can tell the two
    // apart.
    if (in_->ended) return size_t{0};
    if (!ok) return utils::Fail(kErrIOTimeout);
    return size_t{0};
  }
  // Does not block for room and does not look at the deadline. Once either end has closed, the
  // write fails: with kErrUseOfClosedConn on the closing side, with kErrConnReset on the other.
  utils::Status Write(std::string_view bytes) override {
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    std::lock_guard lock(out_->mu);
    if (out_->ended) return utils::Fail(kErrConnReset);
    out_->data.append(bytes);
    out_->cv.notify_all();
    return {};
  }
  void Close() override {
    // The exchange makes a second close do nothing, which the destructor relies on after an
    // explicit Close. The flag is set before the buffer locks are taken, so a waiting reader
    // either sees it in its predicate or gets the notify below.
    if (closed_.exchange(true)) return;
    // Ends both directions, one lock at a time, so two ends closing at once cannot deadlock. The
    // peer's own closed_ stays false, which lets it drain the bytes still in its buffer.
    for (auto* b : {in_.get(), out_.get()}) {
      std::lock_guard lock(b->mu);
      b->ended = true;
      b->cv.notify_all();
    }
  }
  std::string RemoteAddr() const override { return remote_; }
  void SetDeadline(Deadline deadline) override {
    std::lock_guard lock(dmu_);
    deadline_ = deadline;
  }

 private:
  const std::shared_ptr<PipeBuf> in_;
  const std::shared_ptr<PipeBuf> out_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex dmu_;
  Deadline deadline_;  // guarded by dmu_
};

// What both ends of a fake QUIC connection share.
struct QuicShared {
  std::mutex mu;
  std::condition_variable cv;
  // Both arrays are indexed by side, 0 or 1, and 1 - side is the peer.
  std::deque<std::shared_ptr<Conn>> pending[2];  // guarded by mu: streams the other side opened
  // These references keep the stream ends alive as long as the connection state. Dropping a stream
  // elsewhere therefore does not run its destructor and does not close it; that takes an explicit
  // Close.
  std::vector<std::shared_ptr<Conn>> streams[2];  // guarded by mu: each side's ends
  bool closed = false;                           // guarded by mu
  // Stays -1 while open, then holds the side that closed first.
  int closer = -1;                               // guarded by mu
  uint64_t code = 0;                             // guarded by mu
  std::string reason;                            // guarded by mu
};

// One side of a connection. Both sides work on the same QuicShared under its single mutex, so a
// close by one is seen at once by the other.
class FakeQuicConnection : public QuicConnection {
 public:
  FakeQuicConnection(std::shared_ptr<QuicShared> sh, int side, std::string remote)
      : sh_(std::move(sh)), side_(side), remote_(std::move(remote)) {}

  static std::pair<std::shared_ptr<FakeQuicConnection>, std::shared_ptr<FakeQuicConnection>> Pair(
      std::string a_remote, std::string b_remote) {
    auto sh = std::make_shared<QuicShared>();
    return {std::make_shared<FakeQuicConnection>(sh, 0, std::move(a_remote)),
            std::make_shared<FakeQuicConnection>(sh, 1, std::move(b_remote))};
  }

  // Does not wait for the peer: the other end is queued for its AcceptStream before this returns,
  // and bytes may be written before the peer accepts.
  utils::Result<std::shared_ptr<Conn>> OpenStreamSync() override {
    std::lock_guard lock(sh_->mu);
    if (sh_->closed) return utils::Fail(kErrUseOfClosedConn);
    // The opener's end reports the connection's remote address, while the accepted end reports the
    // fixed text "stream".
    auto [mine, theirs] = PipeConn::Pair(remote_, "stream");
    sh_->streams[side_].push_back(mine);
    sh_->streams[1 - side_].push_back(theirs);
    sh_->pending[1 - side_].push_back(theirs);
    sh_->cv.notify_all();
    return std::shared_ptr<Conn>(mine);
  }
  // Waits without a deadline, so a stream or a close from either side is needed to end it. Streams
  // still pending when the connection closes are not handed out.
  utils::Result<std::shared_ptr<Conn>> AcceptStream() override {
    std::unique_lock lock(sh_->mu);
    sh_->cv.wait(lock, [&] { return sh_->closed || !sh_->pending[side_].empty(); });
    if (sh_->closed) return utils::Fail(kErrUseOfClosedConn);
    auto s = sh_->pending[side_].front();
    sh_->pending[side_].pop_front();
    return s;
  }
  // The first close wins: a later call from either side returns early and leaves the stored
  // closer, code and reason as they were.
  void CloseWithError(uint64_t code, std::string_view reason) override {
    std::vector<std::shared_ptr<Conn>> streams;
    {
      std::lock_guard lock(sh_->mu);
      if (sh_->closed) return;
      sh_->closed = true;
      sh_->closer = side_;
      sh_->code = code;
      sh_->reason = std::string(reason);
      // Just this side's ends are closed. Closing the peer's ends as well would set their closed_
      // flag, and its reads would then fail instead of returning the bytes already sent. The list
      // is copied so that the stream locks are taken after sh_->mu is released.
      streams = sh_->streams[side_];
      sh_->cv.notify_all();
    }
    // The peer reads what was sent before the close, then the end.
    for (auto& s : streams) s->Close();
  }
  std::string RemoteAddr() const override { return remote_; }
  // The side that closed gets nothing here, since the code is its own. After side 0 closes with
  // code 5, side 1 reads 5 and side 0 reads nullopt.
  std::optional<uint64_t> PeerCloseCode() const override {
    std::lock_guard lock(sh_->mu);
    if (sh_->closed && sh_->closer != side_) return sh_->code;
    return std::nullopt;
  }
  bool Closed() const override {
    std::lock_guard lock(sh_->mu);
    return sh_->closed;
  }
  // Who closed, with which code and reason (-1: open).
  int Closer() const {
    std::lock_guard lock(sh_->mu);
    return sh_->closer;
  }
  std::string Reason() const {
    std::lock_guard lock(sh_->mu);
    return sh_->reason;
  }
  int side() const { return side_; }

 private:
  const std::shared_ptr<QuicShared> sh_;
  const int side_;
  const std::string remote_;
};

// One direction of a fake WebSocket connection.
struct WsBuf {
  std::mutex mu;
  std::condition_variable cv;
  // One entry per message, so message boundaries survive, unlike in PipeBuf.
  std::deque<std::string> msgs;          // guarded by mu
  bool ended = false;                    // guarded by mu
  std::optional<uint16_t> closing_code;  // guarded by mu: a closing message is waiting
};

// One end of a message connection, built on two crossed buffers like PipeConn. It adds a closing
// code that travels apart from the messages, and switches that make writes fail or hang.
class FakeWsConnection : public WsConnection {
 public:
  FakeWsConnection(std::shared_ptr<WsBuf> in, std::shared_ptr<WsBuf> out, std::string remote)
      : in_(std::move(in)), out_(std::move(out)), remote_(std::move(remote)) {}
  // A close fails only when already closed.
  ~FakeWsConnection() override { (void)Close(); }

  static std::pair<std::shared_ptr<FakeWsConnection>, std::shared_ptr<FakeWsConnection>> Pair(
      std::string a_remote, std::string b_remote) {
    auto ab = std::make_shared<WsBuf>();
    auto ba = std::make_shared<WsBuf>();
    return {std::make_shared<FakeWsConnection>(ba, ab, std::move(a_remote)),
            std::make_shared<FakeWsConnection>(ab, ba, std::move(b_remote))};
  }

  // Results come in a fixed order: a local close, queued messages, a closing code, the end, a
  // timeout. Messages sent before a WriteClose are thus delivered before its code is reported.
  utils::Result<std::string> ReadMessage() override {
    Deadline d;
    {
      std::lock_guard lock(dmu_);
      d = deadline_;
    }
    std::unique_lock lock(in_->mu);
    bool ok = WaitDeadline(in_->cv, lock, d, [&] {
      return closed_.load() || !in_->msgs.empty() || in_->ended || in_->closing_code.has_value();
    });
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    if (!in_->msgs.empty()) {
      std::string m = std::move(in_->msgs.front());
      in_->msgs.pop_front();
      return m;
    }
    if (in_->closing_code) {
      // CloseCode starts to report the code once a read gets this far, not when the peer sends it.
      // The waiting code is not cleared, so further reads fail in the same way.
      close_code_.store(*in_->closing_code);
      return utils::Fail("websocket: close " + std::to_string(*in_->closing_code));
    }
    if (in_->ended) return utils::Fail(kErrEOF);
    if (!ok) return utils::Fail(kErrIOTimeout);
    return utils::Fail(kErrEOF);
  }
  // The read runs on a thread of its own, standing in for the I/O threads;
  // the connection is kept until it ends.
  void ReadMessageAsync(std::function<void(utils::Result<std::string>)> done) override {
    // The connection must be owned by a shared_ptr. Since the thread holds a reference, the
    // destructor cannot end a blocked read; without a deadline, that takes a message, a closing
    // code or an explicit Close from either end. done runs on the new thread, so what it captures
    // must live until then.
    std::thread([self = std::static_pointer_cast<FakeWsConnection>(shared_from_this()),
                 done = std::move(done)] { done(self->ReadMessage()); })
        .detach();
  }
  utils::Status WriteMessage(std::string_view bytes) override {
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    bool hold = false;
    {
      // The switches are read once at the start, so setting them does not affect a write already
      // past this point. dmu_ is released before out_->mu is taken, which keeps SetDeadline and
      // FailWrites usable while a held write waits.
      std::lock_guard lock(dmu_);
      if (write_error_) return utils::Fail(*write_error_);
      hold = hold_writes_;
    }
    std::unique_lock lock(out_->mu);
    // Closing either end sets ended on this buffer, so both release a held write, which then fails
    // with the reset error below.
    if (hold) out_->cv.wait(lock, [&] { return out_->ended; });
    if (out_->ended) return utils::Fail(kErrConnReset);
    out_->msgs.emplace_back(bytes);
    out_->cv.notify_all();
    return {};
  }
  // Leaves both directions open: the peer can still answer, and Close is a separate step.
  utils::Status WriteClose(uint16_t code) override {
    std::lock_guard lock(out_->mu);
    out_->closing_code = code;
    out_->cv.notify_all();
    return {};
  }
  utils::Status Close() override {
    // A second close reports an error, where PipeConn::Close ignores it.
    if (closed_.exchange(true)) return utils::Fail(kErrUseOfClosedConn);
    for (auto* b : {in_.get(), out_.get()}) {
      std::lock_guard lock(b->mu);
      b->ended = true;
      b->cv.notify_all();
    }
    return {};
  }
  std::string RemoteAddr() const override { return remote_; }
  void SetDeadline(Deadline deadline) override {
    std::lock_guard lock(dmu_);
    deadline_ = deadline;
  }
  std::optional<uint16_t> CloseCode() const override {
    int c = close_code_.load();
    // A code is 16 bits wide and cannot be negative, so -1 can mark that none has been read.
    if (c < 0) return std::nullopt;
    return static_cast<uint16_t>(c);
  }
  bool closed() const { return closed_.load(); }
  // Later writes fail with e; reads go on.
  void FailWrites(utils::Error e) {
    std::lock_guard lock(dmu_);
    write_error_ = std::move(e);
  }
  // Later writes never end until the connection closes, then fail: a peer
  // gone silent behind a full send buffer. Reads go on.
  void HoldWrites() {
    std::lock_guard lock(dmu_);
    hold_writes_ = true;
  }

 private:
  const std::shared_ptr<WsBuf> in_;
  const std::shared_ptr<WsBuf> out_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int> close_code_{-1};
  std::mutex dmu_;
  Deadline deadline_;  // guarded by dmu_
  std::optional<utils::Error> write_error_;  // guarded by dmu_
  bool hold_writes_ = false;                 // guarded by dmu_
};

// The first two are results of dialling in FakeQuicNet, the other three of dialling in FakeWsNet.
inline const utils::Error& kErrFakeNoAnswer = ::utils::ErrorConstant("timeout: no recent network activity");
inline const utils::Error& kErrFakeAlpn = ::utils::ErrorConstant("CRYPTO_ERROR 0x178: tls: no application protocol");
inline const utils::Error& kErrFakeRefused = ::utils::ErrorConstant("connection refused");
inline const utils::Error& kErrFakeMalformedResponse = ::utils::ErrorConstant("malformed HTTP response");
inline const utils::Error& kErrFakeBadHandshake = ::utils::ErrorConstant("websocket: bad handshake");

// Queues connections that Dial pushes until Accept takes them.
class FakeQuicListener : public QuicListener {
 public:
  FakeQuicListener(uint16_t port, QuicSettings settings) : port_(port), settings_(std::move(settings)) {}
  utils::Result<std::shared_ptr<QuicConnection>> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // A close wins over queued connections, so those not yet accepted stay in the queue
    // unanswered.
    if (closed_) return utils::Fail(kErrUseOfClosedConn);
    auto c = queue_.front();
    queue_.pop_front();
    return c;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  uint16_t Port() const override { return port_; }
  const QuicSettings& settings() const { return settings_; }
  // Returns false once closed, so a dial that races with Close fails instead of leaving its
  // connection in a queue nobody reads.
  bool Push(std::shared_ptr<QuicConnection> c) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(c));
    cv_.notify_all();
    return true;
  }

 private:
  const uint16_t port_;
  const QuicSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<QuicConnection>> queue_;  // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
};

// Dial and listen functions over in-memory connections; a port without a
// listener answers nothing, a listener offering another protocol refuses.
class FakeQuicNet {
 public:
  struct DialRecord {
    std::string host;
    uint16_t port;
    QuicSettings settings;
    // Recorded for tests to check; the dial itself does not wait.
    std::chrono::nanoseconds timeout;
  };

  QuicListenFn Listen() {
    // The returned function captures this, as the one from Dial does, so the net must outlive
    // both.
    return [this](const std::string&, uint16_t port, const QuicSettings& s)
               -> utils::Result<std::shared_ptr<QuicListener>> {
      std::lock_guard lock(mu_);
      // Port 0 asks for a free one: the first such call gets 20000, the next 20001. Explicit ports
      // do not move the counter.
      if (port == 0) port = next_port_++;
      auto l = std::make_shared<FakeQuicListener>(port, s);
      // Held weakly, so the caller's reference alone decides how long the listener lives. A later
      // listener on the same port takes over the entry.
      listeners_[port] = l;
      return std::shared_ptr<QuicListener>(l);
    };
  }
  QuicDialFn Dial() {
    return [this](const std::string& host, uint16_t port, const QuicSettings& s,
                  std::chrono::nanoseconds timeout) -> utils::Result<std::shared_ptr<QuicConnection>> {
      std::shared_ptr<FakeQuicListener> l;
      {
        std::lock_guard lock(mu_);
        // Recorded before any check, so failed dials show up in Dials too.
        dials_.push_back({host, port, s, timeout});
        if (auto it = listeners_.find(port); it != listeners_.end()) l = it->second.lock();
      }
      // Covers both a port that was never opened and a listener that has since been destroyed.
      if (!l) return utils::Fail(kErrFakeNoAnswer);
      // The two lists must be equal, not merely overlap.
      if (l->settings().alpn != s.alpn) return utils::Fail(kErrFakeAlpn);
      auto [dialler, acceptor] = FakeQuicConnection::Pair(host + ":" + std::to_string(port), "127.0.0.1:40000");
      // The listener may have closed since the lookup. Its lock is taken while mu_ is free,
      // whereas CloseAll takes mu_ first and then the listener's lock, so the two cannot deadlock.
      if (!l->Push(acceptor)) return utils::Fail(kErrFakeNoAnswer);
      std::lock_guard lock(mu_);
      conns_.push_back(dialler);
      conns_.push_back(acceptor);
      return std::shared_ptr<QuicConnection>(dialler);
    };
  }
  std::vector<DialRecord> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // Ends every accept loop, also of listeners the engine no longer holds.
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& [port, l] : listeners_) {
      if (auto sp = l.lock()) sp->Close();
    }
  }
  // Every connection made, dialling side first.
  std::vector<std::shared_ptr<FakeQuicConnection>> Conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }

 private:
  std::mutex mu_;
  uint16_t next_port_ = 20000;                                       // guarded by mu_
  std::map<uint16_t, std::weak_ptr<FakeQuicListener>> listeners_;    // guarded by mu_
  std::vector<DialRecord> dials_;                                    // guarded by mu_
  // Strong references: a connection the engine has let go of stays open and can be inspected until
  // the net is destroyed.
  std::vector<std::shared_ptr<FakeQuicConnection>> conns_;           // guarded by mu_
};

class FakeWsServer : public WsServer {
 public:
  FakeWsServer(uint16_t port, WsServerOptions o) : port_(port), options_(std::move(o)) {}
  // Blocks until Close and then returns an error, so even an orderly stop arrives as
  // kErrWsServerClosed. If Close came first, it returns at once.
  utils::Status Serve() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return utils::Fail(kErrWsServerClosed);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  uint16_t Port() const override { return port_; }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  const WsServerOptions& options() const { return options_; }

 private:
  const uint16_t port_;
  const WsServerOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

class FakeWsNet {
 public:
  struct DialRecord {
    bool secure;
    std::string host;
    uint16_t port;
    WsSettings settings;
    std::chrono::nanoseconds timeout;
  };

  std::function<utils::Result<std::shared_ptr<WsServer>>(const std::string&, uint16_t, WsServerOptions)> OpenFn() {
    return [this](const std::string&, uint16_t port, WsServerOptions o) -> utils::Result<std::shared_ptr<WsServer>> {
      std::lock_guard lock(mu_);
      // Counts up from 30000, apart from the QUIC net's range.
      if (port == 0) port = next_port_++;
      auto s = std::make_shared<FakeWsServer>(port, std::move(o));
      servers_[port] = s;
      return std::shared_ptr<WsServer>(s);
    };
  }
  std::function<utils::Result<std::shared_ptr<WsConnection>>(bool, const std::string&, uint16_t, const WsSettings&,
                                                              std::chrono::nanoseconds)>
  DialFn() {
    return [this](bool secure, const std::string& host, uint16_t port, const WsSettings& s,
                  std::chrono::nanoseconds timeout) -> utils::Result<std::shared_ptr<WsConnection>> {
      std::shared_ptr<FakeWsServer> srv;
      {
        std::lock_guard lock(mu_);
        dials_.push_back({secure, host, port, s, timeout});
        if (auto it = servers_.find(port); it != servers_.end()) srv = it->second.lock();
      }
      // Unlike FakeQuicNet, a closed server and a missing one give the same refusal.
      if (!srv || srv->closed()) return utils::Fail(kErrFakeRefused);
      // A server counts as TLS when it has a certificate file, and the dialler's secure flag must
      // match in both directions.
      const bool tls = !srv->options().cert_file.empty();
      if (tls != secure) return utils::Fail(kErrFakeMalformedResponse);
      // suspended may be unset, and calling an empty std::function throws, hence the first test.
      if (srv->options().suspended && srv->options().suspended()) return utils::Fail(kErrFakeBadHandshake);
      auto [dialler, acceptor] = FakeWsConnection::Pair(host + ":" + std::to_string(port), "127.0.0.1:40001");
      {
        std::lock_guard lock(mu_);
        // Stored before on_conn is handed over, so a test that reacts to the callback already
        // finds the pair in Conns.
        conns_.push_back(dialler);
        conns_.push_back(acceptor);
      }
      auto on_conn = srv->options().on_conn;
      std::shared_ptr<WsConnection> a = acceptor;
      // The task owns copies of the callback and the connection, so it depends on neither srv nor
      // this frame.
      if (on_conn) utils::RunGuarded([on_conn, a] { on_conn(a); });
      return std::shared_ptr<WsConnection>(dialler);
    };
  }
  std::vector<DialRecord> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::vector<std::shared_ptr<FakeWsConnection>> Conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  // Ends every serving task, also of servers the engine no longer holds.
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& [port, srv] : servers_) {
      if (auto sp = srv.lock()) sp->Close();
    }
  }
  // Null when no server was opened on the port or when it has been destroyed; a closed server that
  // is still held is returned.
  std::shared_ptr<FakeWsServer> Server(uint16_t port) {
    std::lock_guard lock(mu_);
    auto it = servers_.find(port);
    return it == servers_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  uint16_t next_port_ = 30000;                                     // guarded by mu_
  std::map<uint16_t, std::weak_ptr<FakeWsServer>> servers_;        // guarded by mu_
  std::vector<DialRecord> dials_;                                  // guarded by mu_
  std::vector<std::shared_ptr<FakeWsConnection>> conns_;           // guarded by mu_
};

}  // namespace rive2duraz::engine::testing
