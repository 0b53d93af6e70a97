// WebSocket connections of the overlay on Boost.Beast: dialling "ws" and
// "wss", one binary message per frame, and `WsServer`, the HTTP server that
// upgrades every request path (plain, or TLS from PEM files). Socket I/O
// runs on the process's I/O threads; the blocking calls below wait in the
// calling task, and `ReadBatchesAsync` reads on the connection's strand
// instead, handing over the whole messages of each read at once. Writes of
// a plain connection are framed in the writing thread and go to the socket
// from there as far as it takes them (`TryWriteMessages` gathers a batch);
// only the rest waits for the I/O threads.
//
// `WsConnection` and `WsServer` are safe to share between threads: one
// reader and any number of writers (one message on the stream at a time),
// `Close` from anywhere.
#pragma once

#include <chrono>
#include <cstddef>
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

inline constexpr size_t kWsBufferSize = 10485760;  // WsReadBufferSize, WsWriteBufferSize

// The largest message read: one frame of the largest body and its 8-byte
// length. The read buffer does not limit a message; this bounds the memory
// a hostile peer can make us hold.
inline constexpr size_t kWsMaxMessage = (size_t{1} << 30) + 8;

// A closing message without a status code reports this one (no status
// received).
inline constexpr uint16_t kWsCloseNoStatus = 1005;

// WriteClose with a code that may not be sent.
inline const utils::Error& kErrWsBadCloseCode = ::utils::ErrorConstant("websocket: invalid close code");

// Serve's result once Close has ended it.
inline const utils::Error& kErrWsServerClosed = ::utils::ErrorConstant("http: Server closed");
// Open with only one of the two TLS files.
inline const utils::Error& kErrWsTlsFiles = ::utils::ErrorConstant("websocket: TLS needs both a certificate file and a key file");

// Why an upgrade request was refused (answered with 400).
inline const utils::Error& kErrWsBadMethod = ::utils::ErrorConstant("websocket: the upgrade request is not a GET of HTTP/1.1");
inline const utils::Error& kErrWsNoHost = ::utils::ErrorConstant("websocket: the upgrade request has no Host header");
inline const utils::Error& kErrWsNoConnectionUpgrade = ::utils::ErrorConstant(
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
inline const utils::Error& kErrWsNoUpgradeWebsocket = ::utils::ErrorConstant(
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
inline const utils::Error& kErrWsBadVersion = ::utils::ErrorConstant("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
inline const utils::Error& kErrWsBadKey = ::utils::ErrorConstant("websocket: 'Sec-WebSocket-Key' header is not 16 bytes in Base64");
inline const utils::Error& kErrWsEarlyData = ::utils::ErrorConstant("websocket: client sent data before the handshake was complete");
inline const utils::Error& kErrWsUnparsedRequest = ::utils::ErrorConstant("websocket: the upgrade request does not parse");
inline const utils::Error& kErrWsKeyMismatch = ::utils::ErrorConstant("tls: the private key does not match the certificate");

struct WsSettings {
  // Beast reads each message into a buffer that grows with it, so the read
  // buffer limits nothing; kWsMaxMessage bounds a message.
  size_t read_buffer = kWsBufferSize;
  // The chunks in which a dialled connection masks and writes a message;
  // a message is still one frame.
  size_t write_buffer = kWsBufferSize;
  // Limit on the server's upgrade of one connection, from its accept to the
  // answer: TLS handshake, request and answer.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(3);
  // Dialling "wss": the certificate authorities trusted, as a PEM file;
  // empty uses the system's.
  std::string ca_file;
};

// A connection taken over from an HTTP server that has read (and checked)
// its upgrade request: the WebSocket code of the whole tree is this one.
struct WsAdoptOptions {
  // Messages are written as text rather than binary.
  bool text = false;
  // A longer message fails the read, after a closing message (1009).
  size_t message_max = kWsMaxMessage;
  // Limit on writing the upgrade's answer, and on the closing handshake.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(30);
};

class WsConnection : public WsConn, public std::enable_shared_from_this<WsConnection> {
 public:
  ~WsConnection() override = default;

  // Dials "ws://host:port" ("wss://" when secure, with ordinary certificate
  // and host-name verification), empty path, no extra headers; timeout
  // bounds the dial and the upgrade together.
  static utils::Result<std::shared_ptr<WsConnection>> Dial(bool secure, const std::string& host, uint16_t port,
                                                           const WsSettings& settings,
                                                           std::chrono::nanoseconds timeout);

  // Takes over the TCP connection fd (given up by the caller, also on
  // failure): head holds the upgrade request as received and whatever
  // arrived after it, which is read as the connection's first bytes. The
  // upgrade is answered on the I/O threads; accepted gets its result there.
  // The connection may be closed before that.
  static utils::Result<std::shared_ptr<WsConnection>> Adopt(int fd, std::string head, const WsAdoptOptions& options,
                                                            std::function<void(utils::Status)> accepted);

  // Reads the next message on the I/O threads and gives it, or the failure
  // ReadMessage would return, to done there. One read at a time, and no
  // other reader beside it.
  virtual void ReadMessageAsync(std::function<void(utils::Result<std::string>)> done) = 0;

  // Closes the underlying connection; no closing message is sent.
  utils::Status Close() override = 0;
  // Sends a closing message with the code (for peers that end politely)
  // and waits, at most a second, for the peer's answering one; a peer that
  // does not answer in time loses the connection.
  virtual utils::Status WriteClose(uint16_t code) = 0;
};

struct WsServerOptions {
  WsSettings settings;
  // Both set: serve over TLS with this PEM certificate and key.
  std::string cert_file;
  std::string key_file;
  // Checked for every request: true answers it without upgrading (the
  // server's default empty answer). Runs on an I/O thread: must not block.
  std::function<bool()> suspended;
  // Every upgraded connection, called in a task of its own.
  std::function<void(std::shared_ptr<WsConnection>)> on_conn;
  // When set, asked first for every upgraded connection: null closes it at
  // once and starts no task; anything else is kept until on_conn returns.
  // Runs on an I/O thread: must not block.
  std::function<std::shared_ptr<void>(const std::shared_ptr<WsConnection>&)> admit;
  // When set, asked first for every accepted connection, with its remote
  // address and what ends its upgrade (from any thread, without blocking):
  // null closes it at once; anything else is kept until the upgrade ends.
  // Runs on an I/O thread: must not block.
  std::function<std::shared_ptr<void>(const std::string& remote, std::function<void()> end)> admit_upgrade;
  // A failed upgrade (the request has been answered with 400), called in a
  // task of its own.
  std::function<void(const utils::Error&)> on_upgrade_error;
};

class WsServer : public Listener {
 public:
  ~WsServer() override = default;

  // Opens the TCP listener on ip:port (IPv4; port 0 lets the system choose)
  // and loads the TLS files when given. Serving starts with Serve.
  static utils::Result<std::shared_ptr<WsServer>> Open(const std::string& ip, uint16_t port, WsServerOptions options);

  // Serves requests in the calling task until Close; returns the server's
  // result, kErrWsServerClosed once closed.
  virtual utils::Status Serve() = 0;
  // Stops accepting and drops the connections not yet upgraded; upgraded
  // ones are the caller's.
  void Close() override = 0;
  virtual uint16_t Port() const = 0;
};

}  // namespace rive2duraz::engine
