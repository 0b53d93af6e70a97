#include "zelbsdk/exp/funcs/handler/ws_server.h"

#include <deque>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/io_context.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "utils/task_pool.h"
#include "zelbsdk/exp/funcs/handler/session.h"
#include "zelbsdk/exp/funcs/handler/ws_methods.h"

namespace zelbsdk::exp::funcs::handler {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using rive2duraz::engine::Log;

bool SameOrigin(std::string_view origin, std::string_view host) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  auto rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return !rest.empty() && beast::iequals(rest, host);
}

namespace {

std::string AddrText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// What a connection and its session share: the queue of messages to write,
// written one at a time, and the deadline.
struct Outbox {
  std::mutex mu;
  bool closed = false;                                           // guarded by mu
  bool writing = false;                                          // guarded by mu: a writer is running
  std::deque<std::string> queue;                                 // guarded by mu
  uint64_t bytes = 0;                                            // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> deadline;  // guarded by mu
};

class WsConn;

class WsSession final : public Session {
 public:
  WsSession(std::shared_ptr<Outbox> out, std::weak_ptr<WsConn> conn, std::string ip, uint64_t limit)
      : out_(std::move(out)), conn_(std::move(conn)), ip_(std::move(ip)), limit_(limit) {}

  ::utils::Status WsWriteMessage(std::string_view text) override;
  const std::string& Ip() const { return ip_; }

 private:
  std::shared_ptr<Outbox> out_;
  std::weak_ptr<WsConn> conn_;
  std::string ip_;
  uint64_t limit_;
};

// The socket goes to the engine's websocket (the one WebSocket code of the
// tree), whose I/O threads call back here; the state below is shared with
// the request tasks and the HTTP server's Close, so it is guarded.
class WsConn final : public Upgraded, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Upgrade& up, const WsSettings& settings)
      : settings_(settings), begin_(std::move(up.BeginTask)), end_(std::move(up.EndTask)) {}

  ~WsConn() override {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
  }

  // On the HTTP server's I/O thread: the request as received and what the
  // client sent behind it go to the engine, which answers the upgrade.
  void Start(Upgrade& up) {
    beast::error_code ec;
    const auto ep = up.stream.socket().remote_endpoint(ec);
    if (!ec) ip_ = AddrText(ep);
    std::ostringstream head;
    head << up.request;
    std::string bytes = head.str() + beast::buffers_to_string(up.buffer.data());
    const int fd = up.stream.release_socket().release(ec);
    if (ec) {
      Log().Error("socket conn failed: {}", ec.message());
      return;
    }
    rive2duraz::engine::WsAdoptOptions options;
    options.text = true;
    options.message_max = settings_.messageLimit;
    options.handshake_timeout = settings_.handshakeLimit;
    // Held until conn_ is set: the answer may be written before Adopt returns.
    std::lock_guard lock(mu_);
    auto conn = rive2duraz::engine::WsConnection::Adopt(
        fd, std::move(bytes), options, [self = shared_from_this()](const ::utils::Status& st) { self->OnAccept(st); });
    if (!conn) {
      Log().Error("socket conn failed: {}", conn.error().message());
      finished_ = true;
      return;
    }
    conn_ = std::move(*conn);
  }

  void Close() override { Finish(); }

  // Writes the queued messages, one after the other, from the thread that
  // found the queue idle and then from the I/O threads.
  void WriteNext() {
    for (;;) {
      {
        std::lock_guard lock(out_->mu);
        for (;;) {
          if (out_->closed || out_->queue.empty()) {
            out_->writing = false;
            return;
          }
          writing_ = std::move(out_->queue.front());
          out_->queue.pop_front();
          out_->bytes -= writing_.size();
          // Past the write deadline a write fails, and write failures are not reported.
          if (!out_->deadline || settings_.clock->Now() < *out_->deadline) break;
        }
      }
      const std::string_view text = writing_;
      if (conn_->TryWriteMessages(std::span<const std::string_view>(&text, 1))) continue;
      conn_->WriteRestAsync([self = shared_from_this()](const ::utils::Status&) { self->WriteNext(); });
      return;
    }
  }

 private:
  void OnAccept(const ::utils::Status& st) {
    if (!st) {
      Log().Error("socket conn failed: {}", st.error().message());
      Finish();
      return;
    }
    std::lock_guard lock(mu_);
    if (finished_) return;
    session_ = std::make_shared<WsSession>(out_, weak_from_this(), ip_, settings_.outboxLimit);
    SetCurrentSession(session_);
    Tick(std::make_shared<net::steady_timer>(rive2duraz::engine::IoContext()), weak_from_this(),
         settings_.deadlineCheck);
    ReadNext();
  }

  // Compares the deadline with the clock now and then, on a timer of the
  // engine's I/O threads (which outlive every server), until the
  // connection has ended.
  static void Tick(std::shared_ptr<net::steady_timer> timer, std::weak_ptr<WsConn> weak,
                   std::chrono::milliseconds every) {
    timer->expires_after(every);
    timer->async_wait([timer, weak, every](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      bool passed = false;
      {
        std::lock_guard lock(self->mu_);
        if (self->finished_) return;
        std::lock_guard out(self->out_->mu);
        passed = self->out_->deadline && self->settings_.clock->Now() >= *self->out_->deadline;
        self->timedOut_ = passed;
      }
      // Ends the pending read, which reports the timeout.
      if (passed) return (void)self->conn_->Close();
      Tick(timer, weak, every);
    });
  }

  // mu_ held.
  void ReadNext() {
    if (finished_) return;
    conn_->ReadMessageAsync([self = shared_from_this()](::utils::Result<std::string> text) { self->OnRead(text); });
  }

  void OnRead(::utils::Result<std::string>& text) {
    if (!text) {
      bool timedOut = false;
      {
        std::lock_guard lock(mu_);
        timedOut = timedOut_;
      }
      const std::string why = timedOut ? std::string(kErrWsWriteDeadline.message()) : text.error().message();
      Log().Error("read message from socket, ip: {}, err: {}", ip_, why);
      Finish();
      return;
    }
    {
      // A task begun after the server's Close would outlive its Stop.
      std::lock_guard lock(mu_);
      if (finished_) return;
      begin_();
    }
    ::utils::RunGuarded([self = shared_from_this(), end = end_, text = std::move(*text)]() mutable {
      struct Ended {
        std::function<void()>& end;
        ~Ended() { end(); }
      } ended{end};
      bool keep = false;
      {
        // The next read is started also when the method throws.
        struct Next {
          std::shared_ptr<WsConn>& self;
          bool& keep;
          ~Next() {
            if (!keep) {
              self->Finish();
              return;
            }
            std::lock_guard lock(self->mu_);
            self->ReadNext();
          }
        } next{self, keep};
        keep = self->Handle(text);
      }
    });
  }

  // Pool task: one request. False ends the connection.
  bool Handle(const std::string& text) {
    auto req = ParseWsRequest(text);
    if (!req) {
      Log().Error("解析请求参数失败: {}", req.error().message());
      return false;
    }
    {
      std::lock_guard lock(out_->mu);
      out_->deadline = settings_.clock->Now() + settings_.idleLimit;
    }
    WsResponse reply{req->Method, 0, "OK"};
    if (auto st = handlerTcpMessage(*session_, req->Method, req->NodeID, req->Param); !st) {
      reply.Code = -1;
      reply.Msg = st.error().message();
    }
    (void)session_->WsWriteMessage(reply.Json());
    return true;
  }

  // The loop has ended; the current session stays as it is.
  void Finish() {
    std::shared_ptr<rive2duraz::engine::WsConnection> conn;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      conn = conn_;
    }
    {
      std::lock_guard lock(out_->mu);
      out_->closed = true;
      out_->queue.clear();
      out_->bytes = 0;
    }
    if (conn) (void)conn->Close();
  }

  const WsSettings settings_;
  std::function<void()> begin_;
  std::function<void()> end_;
  std::string ip_;  // set by Start
  std::shared_ptr<Outbox> out_ = std::make_shared<Outbox>();
  std::string writing_;  // the message on its way: touched only by the one writer
  std::mutex mu_;
  std::shared_ptr<rive2duraz::engine::WsConnection> conn_;  // set by Start under mu_, then fixed
  std::shared_ptr<WsSession> session_;                      // set before the first read
  bool finished_ = false;                                   // guarded by mu_
  bool timedOut_ = false;                                   // guarded by mu_
};

::utils::Status WsSession::WsWriteMessage(std::string_view text) {
  {
    std::lock_guard lock(out_->mu);
    if (out_->closed) return ::utils::Fail(kErrWsClosed);
    if (out_->bytes + text.size() > limit_) return ::utils::Fail(kErrWsOutboxFull);
    out_->queue.emplace_back(text);
    out_->bytes += text.size();
    if (out_->writing) return {};
    out_->writing = true;
  }
  // The connection is alive while closed is unset; a connection gone since
  // leaves nothing to write to.
  if (auto c = conn_.lock()) c->WriteNext();
  return {};
}

// Answers a refused upgrade and ends the connection.
void Refuse(Upgrade& up, http::status status, std::string_view why) {
  Log().Error("socket conn failed: {}", why);
  struct Reply {
    beast::tcp_stream stream;
    http::response<http::string_body> res;
  };
  auto r = std::make_shared<Reply>(Reply{std::move(up.stream), {status, up.request.version()}});
  r->res.set(http::field::content_type, "text/plain; charset=utf-8");
  r->res.set("X-Content-Type-Options", "nosniff");
  r->res.set(http::field::sec_websocket_version, "13");
  r->res.body() = std::string(http::obsolete_reason(status)) + "\n";
  r->res.keep_alive(false);
  r->res.prepare_payload();
  http::async_write(r->stream, r->res, [r](beast::error_code, size_t) {
    beast::error_code ignored;
    r->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace

UpgradeHandler WsRoute(WsSettings settings) {
  return [settings](Upgrade up) -> std::shared_ptr<Upgraded> {
    const auto& req = up.request;
    if (!websocket::is_upgrade(req)) {
      Refuse(up, http::status::bad_request,
             "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
             "header");
      return nullptr;
    }
    if (const auto origin = req.find(http::field::origin);
        origin != req.end() && !SameOrigin(origin->value(), req[http::field::host])) {
      Refuse(up, http::status::forbidden, "websocket: request origin not allowed by Upgrader.CheckOrigin");
      return nullptr;
    }
    auto conn = std::make_shared<WsConn>(up, settings);
    conn->Start(up);
    return conn;
  };
}

}  // namespace zelbsdk::exp::funcs::handler
