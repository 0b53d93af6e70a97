// QUIC connections of the overlay: TLS 1.3 with one application protocol,
// one bidirectional stream per connection carrying the same frames as TCP,
// an idle time-out and keep-alives. `QuicConnection` dials or is accepted by
// a `QuicListener`; its streams are `Conn`s. UDP I/O and timers run on the
// process's I/O threads; the blocking calls below wait in the calling task,
// and a stream's `ReadAsync` hands what arrives to its reader on the
// connection's strand instead.
//
// A listener past a few handshakes in progress asks new clients to prove
// their address (Retry) before it spends a slot on them. It counts
// handshakes per host (IPv4 address, IPv6 /64), not per port, with a cap per
// host and in total; when all slots are taken, a proven client of a less
// busy host takes the place of the busiest host's oldest handshake.
//
// `QuicConnection`, its streams and `QuicListener` are safe to share between
// threads: one reader per stream, any number of writers (each write goes out
// whole and in order) and `Close`/`CloseWithError` from anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/net/listener.h"
#include "utils/error.h"

namespace rive2duraz::engine {

inline constexpr char kQuicAlpn[] = "quic-p2p-project";

struct QuicSettings {
  // The transport ends a connection whose peer has sent nothing this long,
  // or three probe time-outs when they are longer (see silence_limit).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(10);
  // Pings sent while the connection is otherwise quiet.
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(3);
  // The transport waits at least three probe time-outs before it ends a
  // silent connection, and one round trip stalled by a busy process makes
  // that minutes: however far the wait stretches, a connection whose peer
  // has sent nothing this long since its handshake ends as idle. 0: no limit.
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(30);
  std::string alpn = kQuicAlpn;
  // Sends a turn's datagrams of equal size as one segmented send where the
  // kernel offers it; false sends one message per datagram (still one
  // system call per turn).
  bool udp_gso = true;
};

class QuicConnection : public QuicConn, public std::enable_shared_from_this<QuicConnection> {
 public:
  ~QuicConnection() override = default;

  // Dials host:port (IPv4) and completes the TLS handshake within timeout.
  // The server's certificate is not checked: peers authenticate each other
  // by their signed identity records afterwards, and every node presents a
  // self-signed certificate.
  static utils::Result<std::shared_ptr<QuicConnection>> Dial(const std::string& host, uint16_t port,
                                                             const QuicSettings& settings,
                                                             std::chrono::nanoseconds timeout);

  // Streams: Write returns once its bytes are queued behind the earlier
  // ones (a stream queues at most 8 MiB not yet acknowledged; a writer
  // waits for room), Close ends the stream after the queued bytes and
  // stops reading.
  //
  // Dialling side: opens a bidirectional stream, waiting for the peer to
  // allow it at most the idle time (then kErrQuicIdleTimeout, and the
  // connection closes); fails when the connection ends first.
  virtual utils::Result<std::shared_ptr<Conn>> OpenStreamSync() = 0;
  // Accepting side: the first stream the peer opens, waited for as long as
  // OpenStreamSync waits; fails when the connection ends first.
  virtual utils::Result<std::shared_ptr<Conn>> AcceptStream() = 0;
  // The same without a waiting task: waits, for at most limit, until the
  // peer's first stream has bytes to read (or has ended), then gives done
  // the stream (kErrIOTimeout after limit, or why the connection ended
  // first). done runs on the connection's I/O thread and must not block.
  // Once per connection, instead of AcceptStream. Here it waits in a task
  // for AcceptStream; the QUIC connections below override it.
  using StreamFn = std::function<void(utils::Result<std::shared_ptr<Conn>>)>;
  virtual void AwaitFirstBytes(std::chrono::nanoseconds limit, StreamFn done);

  // Sends the close with the application error code and reason and
  // returns once it is on its way; later stream reads and writes fail with
  // kErrUseOfClosedConn.
  void CloseWithError(uint64_t code, std::string_view reason) override = 0;
  std::string RemoteAddr() const override = 0;

  // Once the connection has ended: the application error code the peer
  // closed it with, if it did.
  virtual std::optional<uint64_t> PeerCloseCode() const = 0;
  virtual bool Closed() const = 0;
};

// The QUIC connection ended because the peer was silent for the idle time.
inline const utils::Error& kErrQuicIdleTimeout = ::utils::ErrorConstant("timeout: no recent network activity");
// The dial's TLS handshake did not finish within its time limit.
inline const utils::Error& kErrQuicHandshakeTimeout = ::utils::ErrorConstant("timeout: handshake did not complete in time");
// The peer closed the connection with an application error code (see
// `PeerCloseCode`).
inline const utils::Error& kErrQuicPeerClosed = ::utils::ErrorConstant("connection closed by peer");
// A connection carries one stream in each direction of opening.
inline const utils::Error& kErrQuicStreamTaken = ::utils::ErrorConstant("the connection's stream is already open");
inline const utils::Error& kErrQuicTlsSession = ::utils::ErrorConstant("quic tls: cannot set up the session");

// Flow-control windows offered to the peer: bytes it may send before we
// have read them.
inline constexpr uint64_t kQuicConnectionWindow = 16 << 20;
inline constexpr uint64_t kQuicStreamWindow = 8 << 20;

class QuicListener : public Listener {
 public:
  ~QuicListener() override = default;

  // Binds ip:port over UDP (IPv4; port 0 lets the system choose) with a new
  // RSA-2048 key and self-signed certificate made for this listener.
  // Failing to make them is an error, not a crash.
  static utils::Result<std::shared_ptr<QuicListener>> Open(const std::string& ip, uint16_t port,
                                                           const QuicSettings& settings);

  // The next connection whose handshake completed; fails once closed.
  virtual utils::Result<std::shared_ptr<QuicConnection>> Accept() = 0;
  // Ends the listener and every connection it accepted (they share its
  // socket); their peers see an application close with code 0.
  void Close() override = 0;
  virtual uint16_t Port() const = 0;
};

}  // namespace rive2duraz::engine
