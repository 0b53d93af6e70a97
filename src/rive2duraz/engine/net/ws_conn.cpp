#include "rive2duraz/engine/net/ws_conn.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "rive2duraz/engine/net/internal/await_on.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using internal::AcceptOn;
using internal::AwaitOn;
using internal::OpResult;
using Strand = TcpConn::Strand;

// The first chunk of a message read; later ones grow with the message.
constexpr size_t kReadChunk = 64 * 1024;
// A polite close waits this long at most for the peer's answering close.
constexpr auto kCloseWait = std::chrono::seconds(1);
// An upgrade request is small; anything larger is hostile.
constexpr uint32_t kMaxRequestHeader = 64 * 1024;
constexpr uint64_t kMaxRequestBody = 64 * 1024;

std::string EndpointText(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

Deadline Earlier(const Deadline& a, const Deadline& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool IsWebsocketError(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

// A peer that drops a TLS connection without its closing alert has simply
// gone away, as on a plain connection.
utils::Error NetError(const error_code& ec) {
  if (ec == ssl::error::stream_truncated) return kErrEOF;
  if (ec == beast::error::timeout) return kErrIOTimeout;
  return SocketError(ec);
}

template <bool kSecure>
class WsConnImpl final : public WsConnection {
 public:
  using Next = std::conditional_t<kSecure, ssl::stream<tcp::socket>, tcp::socket>;
  using Stream = websocket::stream<Next>;

  // tls is null on plain connections.
  WsConnImpl(Strand strand, tcp::socket socket, std::shared_ptr<ssl::context> tls, const WsSettings& settings)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(MakeStream(std::move(socket), tls_.get())) {
    error_code ec;
    auto ep = Lowest().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    Lowest().set_option(tcp::no_delay(true), ec);
    // One message is one frame; the write buffer is where a client masks
    // its payload, so it is the size of the chunks written to the socket.
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.read_message_max(kWsMaxMessage);
    ws_.write_buffer_bytes(std::max<size_t>(settings.write_buffer, 8));
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen_ = true;
    });
  }

  static utils::Result<std::shared_ptr<WsConnection>> Dial(const std::string& host, uint16_t port,
                                                           const WsSettings& settings, Deadline deadline);

  utils::Result<std::string> ReadMessage() override { return ReadBounded(kWsMaxMessage); }

  utils::Result<std::string> ReadMessageUpTo(size_t max) override {
    auto msg = ReadBounded(std::min(max, kWsMaxMessage));
    if (!msg && msg.error() == kErrWsMessageTooLong) (void)Close();
    return msg;
  }

  bool CanReadAsync() const override { return true; }

  bool ReadMessagesAsync(std::function<bool(std::string&)> on_message,
                         std::function<void(const utils::Error&)> on_end) override {
    auto loop = std::make_shared<ReadLoop>();
    loop->on_message = std::move(on_message);
    loop->on_end = std::move(on_end);
    asio::post(strand_, [self = Self(), loop] {
      std::optional<utils::Error> failed;
      {
        std::lock_guard lock(self->read_mu_);
        failed = self->read_err_;
      }
      if (failed) return loop->on_end(*failed);
      self->ReadNext(loop);
    });
    return true;
  }

  utils::Status WriteMessage(std::string_view bytes) override {
    std::lock_guard lock(write_mu_);
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    if (write_err_) return utils::Fail(*write_err_);
    bool timed_out = false;
    OpResult r = Run(
        [&](auto done) {
          ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [done](error_code ec, size_t n) { done(ec, n); });
        },
        Deadline(), timed_out);
    if (!r.ec) return {};
    return FailWrite(r.ec, timed_out);
  }

  utils::Status WriteClose(uint16_t code) override {
    // Codes the standard reserves for reports (1005, 1006, 1015) or for
    // future use never go on the wire; a peer would fail the connection.
    bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!sendable) return utils::Fail(kErrWsBadCloseCode);
    std::lock_guard lock(write_mu_);
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    if (write_err_) return utils::Fail(*write_err_);
    bool timed_out = false;
    // The closing handshake ends when the peer answers; one that does not
    // answer in time loses the connection.
    OpResult r = Run(
        [&](auto done) {
          ws_.async_close(websocket::close_reason(code), [done](error_code ec) { done(ec, 0); });
        },
        std::chrono::steady_clock::now() + kCloseWait, timed_out);
    if (timed_out) {
      asio::post(strand_, [self = Self()] { self->DropOnStrand(); });
    }
    if (r.ec) return FailWrite(r.ec, timed_out);
    // Nothing more can be written after a closing message.
    write_err_ = kErrUseOfClosedConn;
    return {};
  }

  utils::Status Close() override {
    if (closed_.exchange(true)) return utils::Fail(kErrUseOfClosedConn);
    asio::post(strand_, [self = Self()] { self->DropOnStrand(); });
    return {};
  }

  std::string RemoteAddr() const override { return remote_; }

  bool LastMessageBinary() const override { return last_binary_.load(); }

  void SetDeadline(Deadline deadline) override {
    std::lock_guard lock(deadline_mu_);
    deadline_ = deadline;
  }

  std::optional<uint16_t> CloseCode() const override {
    int code = close_code_.load();
    if (code < 0) return std::nullopt;
    return static_cast<uint16_t>(code);
  }

  // The members below are used on strand_ by the dial and the upgrade.
  tcp::socket& Lowest() { return beast::get_lowest_layer(ws_); }
  Stream& ws() { return ws_; }
  Strand& strand() { return strand_; }
  void SetRemote(std::string remote) { remote_ = std::move(remote); }

  // After the opening handshake: the closing one is bounded, as Beast
  // otherwise waits for ever for the peer to end the connection after it.
  void OpenedOnStrand() {
    ws_.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
  }

  void DropOnStrand() {
    error_code ig;
    Lowest().shutdown(tcp::socket::shutdown_both, ig);
    Lowest().close(ig);
  }

 private:
  static Stream MakeStream(tcp::socket socket, ssl::context* tls) {
    if constexpr (kSecure) {
      return Stream(std::move(socket), *tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  // The peer's closing message, when it sent one.
  struct PeerClose {
    int code = -1;
    std::string reason;
  };
  struct ReadLoop {
    std::function<bool(std::string&)> on_message;
    std::function<void(const utils::Error&)> on_end;
    std::string msg;
    std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> buf;
    PeerClose peer;
  };

  // On the strand: one message after the other until a read fails.
  void ReadNext(const std::shared_ptr<ReadLoop>& loop) {
    if (closed_.load() || !Lowest().is_open()) return EndLoop(loop, asio::error::bad_descriptor);
    close_code_.store(-1);
    loop->msg.clear();
    loop->buf.emplace(loop->msg, kWsMaxMessage);
    ReadSome(
        *loop->buf, kWsMaxMessage,
        [self = Self(), loop](error_code ec, size_t) {
          if (ec) return self->EndLoop(loop, ec);
          if (!loop->on_message(loop->msg)) return;
          self->ReadNext(loop);
        },
        [this, loop] { loop->peer = PeerCloseNow(); });
  }

  void EndLoop(const std::shared_ptr<ReadLoop>& loop, const error_code& ec) {
    utils::Error e = ReadError(ec, false, loop->peer);
    {
      std::lock_guard lock(read_mu_);
      read_err_ = e;
    }
    loop->on_end(e);
  }

  PeerClose PeerCloseNow() {
    const auto& why = ws_.reason().reason;
    return PeerClose{ws_.reason().code, std::string(why.data(), why.size())};
  }

  // One message of at most max bytes, waited for in the calling task.
  utils::Result<std::string> ReadBounded(size_t max) {
    std::lock_guard lock(read_mu_);
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    // A failed read leaves the stream in no state to go on.
    if (read_err_) return utils::Fail(*read_err_);
    close_code_.store(-1);
    std::string out;
    auto buf = asio::dynamic_buffer(out, kWsMaxMessage);
    PeerClose peer;
    bool timed_out = false;
    OpResult r = Run([&](auto done) { ReadSome(buf, max, done, [&] { peer = PeerCloseNow(); }); }, Deadline(),
                     timed_out);
    if (!r.ec) return out;
    read_err_ = ReadError(r.ec, timed_out, peer);
    return utils::Fail(*read_err_);
  }

  // What a failed read reports; sets the close code of a peer's closing
  // message.
  utils::Error ReadError(const error_code& ec, bool timed_out, const PeerClose& peer) {
    if (closed_.load()) return kErrUseOfClosedConn;
    if (ec == kTooLong) return kErrWsMessageTooLong;
    if (timed_out && (ec == asio::error::operation_aborted || ec == asio::error::timed_out)) return kErrIOTimeout;
    if (peer.code >= 0) {
      uint16_t code = peer.code == websocket::close_code::none ? kWsCloseNoStatus : static_cast<uint16_t>(peer.code);
      close_code_.store(code);
      std::string text = "websocket: close " + std::to_string(code);
      if (!peer.reason.empty()) text += ": " + peer.reason;
      return utils::Error(std::move(text));
    }
    return NetError(ec);
  }

  // Reads the message on in chunks until it is whole. Beast would prepare
  // room for all a frame header claims at once; chunks that grow with what
  // has arrived keep memory to about twice the bytes received.
  // A message longer than max fails with kTooLong once max + 1 bytes have
  // arrived.
  template <typename Buffer, typename Done, typename OnClose>
  void ReadSome(Buffer& buf, size_t max, Done done, OnClose on_close) {
    if (buf.size() > max) return done(kTooLong, 0);
    size_t limit = std::min(std::max(kReadChunk, buf.size()), max + 1 - buf.size());
    ws_.async_read_some(buf, limit, [this, &buf, max, done, on_close](error_code ec, size_t) {
      if (ec) {
        if (close_seen_) on_close();
        return done(ec, 0);
      }
      if (ws_.is_message_done()) {
        last_binary_.store(ws_.got_binary());
        if (buf.size() > max) return done(kTooLong, 0);
        return done(ec, buf.size());
      }
      ReadSome(buf, max, done, on_close);
    });
  }

  // Stands for a message over the reader's limit.
  static inline const error_code kTooLong = asio::error::message_size;

  std::shared_ptr<WsConnImpl> Self() { return std::static_pointer_cast<WsConnImpl>(shared_from_this()); }

  // Runs one operation on the strand within the connection's deadline (and
  // limit, when set), waiting for it in the calling task.
  template <typename Start>
  OpResult Run(Start start, Deadline limit, bool& timed_out) {
    Deadline deadline;
    {
      std::lock_guard lock(deadline_mu_);
      deadline = deadline_;
    }
    deadline = Earlier(deadline, limit);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      timed_out = true;
      return {asio::error::timed_out, 0};
    }
    return AwaitOn(
        strand_,
        [&](auto done) {
          if (!Lowest().is_open()) return done(asio::error::bad_descriptor, 0);
          start(std::move(done));
        },
        [self = Self()] {
          error_code ig;
          self->Lowest().cancel(ig);
        },
        deadline, timed_out);
  }

  utils::Status FailWrite(const error_code& ec, bool timed_out) {
    utils::Error e = kErrUseOfClosedConn;
    if (closed_.load()) {
      e = kErrUseOfClosedConn;
    } else if (timed_out && (ec == asio::error::operation_aborted || ec == asio::error::timed_out)) {
      e = kErrIOTimeout;
    } else if (ec == websocket::error::closed) {
      e = kErrUseOfClosedConn;
    } else {
      e = NetError(ec);
    }
    write_err_ = e;
    return utils::Fail(e);
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives ws_, which refers to it
  Stream ws_;                          // used only on strand_
  std::string remote_;
  std::atomic<bool> closed_{false};
  bool close_seen_ = false;           // used only on strand_: the peer's closing message has arrived
  std::atomic<int> close_code_{-1};  // -1: the last read did not end on a closing message
  std::atomic<bool> last_binary_{true};  // the type of the last whole message read
  std::mutex read_mu_;               // one reader at a time
  std::optional<utils::Error> read_err_;  // guarded by read_mu_
  std::mutex write_mu_;                   // one message on the stream at a time
  std::optional<utils::Error> write_err_;  // guarded by write_mu_
  mutable std::mutex deadline_mu_;
  Deadline deadline_;  // guarded by deadline_mu_
};

// The I/O threads are never joined, so OpenSSL must not tear its state
// down at exit under a handshake still running on one of them. Only the
// first initialisation counts, hence at load time.
void InitOpenSsl() {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}
[[maybe_unused]] const bool kOpenSslReady = (InitOpenSsl(), true);

utils::Result<std::shared_ptr<ssl::context>> ClientTlsContext(const std::string& ca_file) {
  InitOpenSsl();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (ca_file.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(ca_file, ec);
    }
  }
  if (ec) return utils::Fail("tls: loading the certificate authorities: " + ec.message());
  return ctx;
}

// Checks the server's certificate against the dialled host: its IP address
// when host is one, else its DNS name (also sent as the server name).
utils::Status SetPeerName(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  bool ok = true;
  if (!ec) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return utils::Fail("tls: cannot verify the host name " + host);
  return {};
}

template <bool kSecure>
utils::Result<std::shared_ptr<WsConnection>> WsConnImpl<kSecure>::Dial(const std::string& host, uint16_t port,
                                                                       const WsSettings& settings, Deadline deadline) {
  error_code ec;
  tcp::resolver resolver(IoContext());
  auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
  if (ec) return utils::Fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : found) endpoints.push_back(r.endpoint());

  std::shared_ptr<ssl::context> tls;
  if constexpr (kSecure) {
    auto ctx = ClientTlsContext(settings.ca_file);
    if (!ctx) return utils::Fail(ctx.error());
    tls = *ctx;
  }
  Strand strand = asio::make_strand(IoContext());
  auto conn = std::make_shared<WsConnImpl>(strand, tcp::socket(strand), tls, settings);
  if constexpr (kSecure) {
    if (auto st = SetPeerName(conn->ws_.next_layer().native_handle(), host); !st) return utils::Fail(st.error());
  }
  // Only the handshake's own headers go out.
  conn->ws_.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  const std::string host_header = host + ":" + std::to_string(port);

  enum class Stage { kConnect, kTls, kUpgrade };
  Stage stage = Stage::kConnect;  // written on the strand, read after the wait
  bool timed_out = false;
  OpResult r = AwaitOn(
      conn->strand_,
      [&](auto done) {
        asio::async_connect(conn->Lowest(), endpoints, [&, done](error_code ec, const tcp::endpoint& ep) {
          if (ec) return done(ec, 0);
          conn->remote_ = EndpointText(ep);
          error_code ig;
          conn->Lowest().set_option(tcp::no_delay(true), ig);
          auto upgrade = [&, done] {
            stage = Stage::kUpgrade;
            conn->ws_.async_handshake(host_header, "/", [&, done](error_code ec) {
              if (!ec) conn->OpenedOnStrand();
              done(ec, 0);
            });
          };
          if constexpr (kSecure) {
            stage = Stage::kTls;
            conn->ws_.next_layer().async_handshake(ssl::stream_base::client, [upgrade, done](error_code ec) {
              if (ec) return done(ec, 0);
              upgrade();
            });
          } else {
            upgrade();
          }
        });
      },
      [conn] { conn->DropOnStrand(); }, deadline, timed_out);
  // A handshake that finished as the deadline passed is being dropped.
  if (!r.ec && !timed_out) return conn;

  conn->Close();
  if (timed_out) return utils::Fail(kErrIOTimeout);
  switch (stage) {
    case Stage::kConnect:
      return utils::Fail(NetError(r.ec));
    case Stage::kTls:
      if constexpr (kSecure) {
        long verify = SSL_get_verify_result(conn->ws_.next_layer().native_handle());
        if (verify != X509_V_OK) {
          return utils::Fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
        }
      }
      if (r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated) return utils::Fail(kErrEOF);
      return utils::Fail("tls: " + r.ec.message());
    case Stage::kUpgrade:
      if (IsWebsocketError(r.ec) || r.ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        return utils::Fail("websocket: bad handshake: " + r.ec.message());
      }
      return utils::Fail(NetError(r.ec));
  }
  return utils::Fail(NetError(r.ec));
}

// The request must be a WebSocket opening handshake that Beast accepts as
// it stands, so every refusal is ours and is answered the same way.
utils::Status CheckUpgrade(const http::request<http::string_body>& req) {
  if (req.version() != 11 || req.method() != http::verb::get) return utils::Fail(kErrWsBadMethod);
  if (req.find(http::field::host) == req.end()) return utils::Fail(kErrWsNoHost);
  if (!http::token_list{req[http::field::connection]}.exists("upgrade")) {
    return utils::Fail(kErrWsNoConnectionUpgrade);
  }
  if (!http::token_list{req[http::field::upgrade]}.exists("websocket")) return utils::Fail(kErrWsNoUpgradeWebsocket);
  if (req[http::field::sec_websocket_version] != "13") return utils::Fail(kErrWsBadVersion);
  // 16 bytes in Base64: 22 characters and "==".
  auto key = req[http::field::sec_websocket_key];
  auto b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (key.size() != 24 || !key.ends_with("==") || !std::all_of(key.begin(), key.begin() + 22, b64)) {
    return utils::Fail(kErrWsBadKey);
  }
  return {};
}

class PendingUpgrade {
 public:
  virtual ~PendingUpgrade() = default;
  virtual void Abort() = 0;
};

class WsServerImpl final : public WsServer, public std::enable_shared_from_this<WsServerImpl> {
 public:
  WsServerImpl(Strand strand, WsServerOptions options, std::shared_ptr<ssl::context> tls)
      : strand_(std::move(strand)), acceptor_(strand_), options_(std::move(options)), tls_(std::move(tls)) {}

  ~WsServerImpl() override {
    error_code ig;
    acceptor_.close(ig);
  }

  utils::Status Bind(const std::string& ip, uint16_t port) {
    error_code ec;
    auto addr = asio::ip::make_address_v4(ip.empty() ? "0.0.0.0" : ip, ec);
    if (ec) return utils::Fail(ec.message());
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return utils::Fail(ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  utils::Status Serve() override;

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      error_code ig;
      self->acceptor_.close(ig);
    });
    std::vector<std::weak_ptr<PendingUpgrade>> pending;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, p] : pending_) pending.push_back(p);
    }
    cv_.notify_all();
    // Connections not yet upgraded belong to the server; upgraded ones do not.
    for (auto& w : pending) {
      if (auto p = w.lock()) p->Abort();
    }
  }

  uint16_t Port() const override { return port_; }

  const WsServerOptions& options() const { return options_; }
  bool Suspended() const { return options_.suspended && options_.suspended(); }

  // 0 once closed: Close sets closed_ before it collects the pending
  // upgrades under mu_, so an upgrade is either collected or refused here.
  uint64_t Track(std::weak_ptr<PendingUpgrade> p) {
    std::lock_guard lock(mu_);
    if (closed_.load()) return 0;
    uint64_t id = ++next_id_;
    pending_.emplace(id, std::move(p));
    return id;
  }
  void Forget(uint64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }

  void ReportError(const utils::Error& e) {
    if (!options_.on_upgrade_error) return;
    utils::RunGuarded([self = shared_from_this(), e] { self->options_.on_upgrade_error(e); });
  }

 private:
  template <bool kSecure>
  void StartUpgrade(Strand strand, tcp::socket socket);

  Strand strand_;
  tcp::acceptor acceptor_;  // used only on strand_
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  const WsServerOptions options_;
  std::shared_ptr<ssl::context> tls_;  // null: plain
  std::mutex mu_;
  std::condition_variable cv_;  // wakes Serve's pause after an accept error
  // Connections still being upgraded, so Close can drop them.
  std::unordered_map<uint64_t, std::weak_ptr<PendingUpgrade>> pending_;  // guarded by mu_
  uint64_t next_id_ = 0;                                                 // guarded by mu_
};

// One accepted connection from the first byte to its upgrade (or answer),
// all on the connection's strand and within the handshake limit.
template <bool kSecure>
class Upgrade final : public PendingUpgrade, public std::enable_shared_from_this<Upgrade<kSecure>> {
 public:
  Upgrade(std::shared_ptr<WsServerImpl> server, std::shared_ptr<WsConnImpl<kSecure>> conn)
      : server_(std::move(server)), conn_(std::move(conn)), timer_(conn_->strand()) {}

  void Start() {
    id_ = server_->Track(this->weak_from_this());
    if (id_ == 0) return Abort();  // the server closed meanwhile
    asio::post(conn_->strand(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void Abort() override {
    asio::post(conn_->strand(), [self = this->shared_from_this()] { self->End(); });
  }

 private:
  void Begin() {
    if (ended_) return;
    timer_.expires_after(server_->options().settings.handshake_timeout);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->End();
    });
    if constexpr (kSecure) {
      conn_->ws().next_layer().async_handshake(ssl::stream_base::server,
                                               [self = this->shared_from_this()](error_code ec) {
                                                 if (self->ended_) return;
                                                 if (ec) return self->End();
                                                 self->ReadRequest();
                                               });
    } else {
      ReadRequest();
    }
  }

  void ReadRequest() {
    parser_.header_limit(kMaxRequestHeader);
    parser_.body_limit(kMaxRequestBody);
    http::async_read(conn_->ws().next_layer(), buf_, parser_,
                     [self = this->shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(const error_code& ec) {
    if (ended_) return;
    if (ec) {
      // A request that is not HTTP gets the plain refusal; a peer that went
      // away gets nothing.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return Answer(http::status::bad_request, false);
      }
      return End();
    }
    // Suspended: the answer of a handler that writes nothing.
    if (server_->Suspended()) return Answer(http::status::ok, false);
    const auto& req = parser_.get();
    auto st = CheckUpgrade(req);
    if (st && buf_.size() > 0) st = utils::Fail(kErrWsEarlyData);
    if (!st) {
      server_->ReportError(st.error());
      return Answer(http::status::bad_request, true);
    }
    conn_->ws().async_accept(req, [self = this->shared_from_this()](error_code ec) { self->OnAccepted(ec); });
  }

  void OnAccepted(const error_code& ec) {
    if (ended_) return;
    if (ec) {
      server_->ReportError(utils::Error("websocket: " + ec.message()));
      return End();
    }
    ended_ = true;
    timer_.cancel();
    server_->Forget(id_);
    conn_->OpenedOnStrand();
    if (const auto& on_conn = server_->options().on_conn) {
      utils::RunGuarded([server = server_, conn = conn_] { server->options().on_conn(conn); });
    } else {
      conn_->Close();
    }
  }

  void Answer(http::status status, bool upgrade_refused) {
    res_.version(11);
    res_.result(status);
    res_.keep_alive(false);
    if (status != http::status::ok) {
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = std::string(http::obsolete_reason(status));
    }
    if (upgrade_refused) res_.set(http::field::sec_websocket_version, "13");
    res_.prepare_payload();
    http::async_write(conn_->ws().next_layer(), res_,
                      [self = this->shared_from_this()](error_code, size_t) { self->End(); });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    conn_->DropOnStrand();
    server_->Forget(id_);
  }

  std::shared_ptr<WsServerImpl> server_;
  std::shared_ptr<WsConnImpl<kSecure>> conn_;
  // All below are used only on the connection's strand.
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
  bool ended_ = false;
  uint64_t id_ = 0;
};

template <bool kSecure>
void WsServerImpl::StartUpgrade(Strand strand, tcp::socket socket) {
  auto conn = std::make_shared<WsConnImpl<kSecure>>(std::move(strand), std::move(socket), tls_, options_.settings);
  std::make_shared<Upgrade<kSecure>>(shared_from_this(), std::move(conn))->Start();
}

utils::Status WsServerImpl::Serve() {
  constexpr auto kMinPause = std::chrono::milliseconds(5);
  constexpr auto kMaxPause = std::chrono::seconds(1);
  std::chrono::milliseconds pause = kMinPause;
  while (!closed_.load()) {
    Strand conn_strand = asio::make_strand(IoContext());
    tcp::socket socket(conn_strand);
    OpResult r = AcceptOn(strand_, acceptor_, socket);
    if (closed_.load()) break;
    if (r.ec) {
      // Out of descriptors and the like: pause, growing, then try again.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, pause, [&] { return closed_.load(); });
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxPause);
      continue;
    }
    pause = kMinPause;
    try {
      if (tls_) {
        StartUpgrade<true>(conn_strand, std::move(socket));
      } else {
        StartUpgrade<false>(conn_strand, std::move(socket));
      }
    } catch (const std::exception&) {
      // Out of memory for one connection: it is dropped with its socket.
    }
  }
  return utils::Fail(kErrWsServerClosed);
}

utils::Result<std::shared_ptr<ssl::context>> ServerTlsContext(const std::string& cert_file, const std::string& key_file) {
  InitOpenSsl();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression | ssl::context::single_dh_use, ec);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return utils::Fail("tls: loading the certificate file " + cert_file + ": " + ec.message());
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return utils::Fail("tls: loading the key file " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return utils::Fail("tls: the private key does not match the certificate");
  }
  return ctx;
}

}  // namespace

utils::Result<std::shared_ptr<WsConnection>> WsConnection::Dial(bool secure, const std::string& host, uint16_t port,
                                                                const WsSettings& settings,
                                                                std::chrono::nanoseconds timeout) {
  Deadline deadline;
  if (timeout > std::chrono::nanoseconds::zero()) {
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  }
  try {
    if (secure) return WsConnImpl<true>::Dial(host, port, settings, deadline);
    return WsConnImpl<false>::Dial(host, port, settings, deadline);
  } catch (const std::exception& e) {
    return utils::Fail(std::string("websocket dial: ") + e.what());
  }
}

utils::Result<std::shared_ptr<WsServer>> WsServer::Open(const std::string& ip, uint16_t port, WsServerOptions options) {
  try {
    if (options.cert_file.empty() != options.key_file.empty()) return utils::Fail(kErrWsTlsFiles);
    std::shared_ptr<ssl::context> tls;
    if (!options.cert_file.empty()) {
      auto ctx = ServerTlsContext(options.cert_file, options.key_file);
      if (!ctx) return utils::Fail(ctx.error());
      tls = *ctx;
    }
    auto server = std::make_shared<WsServerImpl>(asio::make_strand(IoContext()), std::move(options), std::move(tls));
    if (auto st = server->Bind(ip, port); !st) return utils::Fail(st.error());
    return server;
  } catch (const std::exception& e) {
    return utils::Fail(std::string("websocket listen: ") + e.what());
  }
}

}  // namespace rive2duraz::engine
