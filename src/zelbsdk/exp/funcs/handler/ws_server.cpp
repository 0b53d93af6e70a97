#include "zelbsdk/exp/funcs/handler/ws_server.h"

#include <deque>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "rive2duraz/engine/log.h"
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
// written one at a time on the I/O thread, and the deadline.
struct Outbox {
  std::mutex mu;
  bool closed = false;                                           // guarded by mu
  bool writing = false;                                          // guarded by mu: a write is posted or running
  std::deque<std::string> queue;                                 // guarded by mu
  uint64_t bytes = 0;                                            // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> deadline;  // guarded by mu
};

class WsConn;

class WsSession final : public Session {
 public:
  WsSession(std::shared_ptr<Outbox> out, std::weak_ptr<WsConn> conn, net::any_io_executor exec, std::string ip,
            uint64_t limit)
      : out_(std::move(out)), conn_(std::move(conn)), exec_(std::move(exec)), ip_(std::move(ip)), limit_(limit) {}

  ::utils::Status WsWriteMessage(std::string_view text) override;
  const std::string& Ip() const { return ip_; }

 private:
  std::shared_ptr<Outbox> out_;
  std::weak_ptr<WsConn> conn_;
  net::any_io_executor exec_;
  std::string ip_;
  uint64_t limit_;
};

class WsConn final : public Upgraded, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Upgrade up, const WsSettings& settings)
      : settings_(settings),
        ws_(std::move(up.stream)),
        request_(std::move(up.request)),
        early_(beast::buffers_to_string(up.buffer.data())),
        begin_(std::move(up.BeginTask)),
        end_(std::move(up.EndTask)),
        timer_(ws_.get_executor()) {
    beast::error_code ec;
    const auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) ip_ = AddrText(ep);
  }

  ~WsConn() override {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
  }

  void Start() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = settings_.handshakeLimit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(settings_.messageLimit);
    if (early_.empty()) {
      ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
      return;
    }
    // The client sent frames behind its request before our answer; the
    // request's bytes and those frames go to the stream together, which
    // keeps the frames for its first reads.
    std::ostringstream head;
    head << request_;
    early_.insert(0, head.str());
    ws_.async_accept(net::buffer(early_), [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void Close() override { Finish(); }

  // I/O thread: writes the next queued message, if any.
  void WriteNext() {
    std::string msg;
    {
      std::lock_guard lock(out_->mu);
      for (;;) {
        if (out_->closed || out_->queue.empty()) {
          out_->writing = false;
          return;
        }
        msg = std::move(out_->queue.front());
        out_->queue.pop_front();
        out_->bytes -= msg.size();
        // Past the write deadline a write fails, and write failures are not reported.
        if (!out_->deadline || settings_.clock->Now() < *out_->deadline) break;
      }
    }
    auto text = std::make_shared<std::string>(std::move(msg));
    ws_.text(true);
    ws_.async_write(net::buffer(*text), [self = shared_from_this(), text](beast::error_code, size_t) {
      self->WriteNext();
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      Log().Error("socket conn failed: {}", ec.message());
      Finish();
      return;
    }
    session_ = std::make_shared<WsSession>(out_, weak_from_this(), ws_.get_executor(), ip_, settings_.outboxLimit);
    SetCurrentSession(session_);
    ArmTimer();
    ReadNext();
  }

  void ArmTimer() {
    timer_.expires_after(settings_.deadlineCheck);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_) return;
      bool passed = false;
      {
        std::lock_guard lock(self->out_->mu);
        passed = self->out_->deadline && self->settings_.clock->Now() >= *self->out_->deadline;
      }
      if (passed) {
        // Ends the pending read, which reports the timeout.
        self->timedOut_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      self->ArmTimer();
    });
  }

  void ReadNext() {
    if (finished_) return;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      const std::string why = timedOut_ ? std::string(kErrWsWriteDeadline.message()) : ec.message();
      Log().Error("read message from socket, ip: {}, err: {}", ip_, why);
      Finish();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    begin_();
    ::utils::RunGuarded([self = shared_from_this(), end = end_, text = std::move(text)]() mutable {
      struct Ended {
        std::function<void()>& end;
        ~Ended() { end(); }
      } ended{end};
      bool keep = false;
      {
        // Back to the I/O thread also when the method throws.
        struct Next {
          std::shared_ptr<WsConn>& self;
          bool& keep;
          ~Next() {
            auto exec = self->ws_.get_executor();
            net::post(exec, [self = std::move(self), keep = keep]() {
              if (keep) return self->ReadNext();
              self->Finish();
            });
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

  // I/O thread: the loop has ended; the current session stays as it is.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(out_->mu);
      out_->closed = true;
      out_->queue.clear();
      out_->bytes = 0;
    }
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  const WsSettings settings_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> request_;
  std::string early_;  // bytes read past the request by the HTTP server
  std::function<void()> begin_;
  std::function<void()> end_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string ip_;
  std::shared_ptr<Outbox> out_ = std::make_shared<Outbox>();
  std::shared_ptr<WsSession> session_;  // set on the I/O thread before the first read
  bool finished_ = false;               // I/O thread
  bool timedOut_ = false;               // I/O thread
};

::utils::Status WsSession::WsWriteMessage(std::string_view text) {
  std::lock_guard lock(out_->mu);
  if (out_->closed) return ::utils::Fail(kErrWsClosed);
  if (out_->bytes + text.size() > limit_) return ::utils::Fail(kErrWsOutboxFull);
  out_->queue.emplace_back(text);
  out_->bytes += text.size();
  if (!out_->writing) {
    out_->writing = true;
    // Posted under the lock: the connection is alive while closed is unset.
    net::post(exec_, [c = conn_.lock()] {
      if (c) c->WriteNext();
    });
  }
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
    auto conn = std::make_shared<WsConn>(std::move(up), settings);
    conn->Start();
    return conn;
  };
}

}  // namespace zelbsdk::exp::funcs::handler
