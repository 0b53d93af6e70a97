#include "zelbsdk/exp/funcs/handler/server.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/json_log.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/exp/funcs/handler/routes.h"

namespace zelbsdk::exp::funcs::handler {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view kNotFound = "404 page not found\n";

bool Temporary(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

// A request the parser could not read (a bad start line, field or length),
// as against a connection that ended or timed out before it was whole.
bool Malformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::short_read &&
         ec != http::error::need_more;
}
}  // namespace

struct ApiServer::State {
  explicit State(RouteTable routes, ServerSettings s) : settings(std::move(s)) {
    for (auto& r : routes) table.emplace(r.path, std::move(r));  // the first registration of a path holds
  }

  struct Conn;

  void BeginTask() {
    std::lock_guard lock(mu);
    ++tasks;
  }
  // Notifies under the lock: once Stop sees no task running, the state may
  // go away, so nothing may touch it after the unlock.
  void EndTask() {
    std::lock_guard lock(mu);
    --tasks;
    cv.notify_all();
  }

  // Serving ended on the I/O thread with an error.
  void ServeFailed(std::string text) {
    {
      std::lock_guard lock(mu);
      if (!serveError) serveError = std::move(text);
    }
    cv.notify_all();
  }

  void Accept();

  const ServerSettings settings;
  std::unordered_map<std::string, Route> table;

  mutable std::mutex mu;
  std::condition_variable cv;
  size_t tasks = 0;                       // guarded by mu: routes running
  bool stopped = false;                   // guarded by mu
  std::optional<std::string> serveError;  // guarded by mu
  uint16_t port = 0;                      // guarded by mu

  // Touched on the I/O thread only.
  std::optional<tcp::acceptor> acceptor;
  uint64_t nextConnId = 0;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  std::map<uint64_t, std::weak_ptr<Upgraded>> upgraded;
  std::optional<net::steady_timer> retryTimer;

  // Last, so it goes first: pending handlers (and their connections) are
  // destroyed while the rest of the state is still there.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io;
};

struct ApiServer::State::Conn : std::enable_shared_from_this<Conn> {
  Conn(State* s, tcp::socket sock, uint64_t id) : st(s), stream(std::move(sock)), id(id) {}
  ~Conn() { st->conns.erase(id); }

  void Read() {
    parser.emplace();
    parser->body_limit(st->settings.bodyLimit);
    parser->header_limit(st->settings.headerLimit);
    stream.expires_after(st->settings.headerTimeout);
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Clients that ask first whether a large body is welcome get the go-ahead
  // at once rather than after their own wait.
  void OnHeader(beast::error_code ec) {
    if (ec) return OnRead(ec);
    stream.expires_after(st->settings.bodyTimeout);
    if (!beast::iequals(parser->get()[http::field::expect], "100-continue")) return ReadBody();
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser->get().version());
    http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code e, size_t) {
      if (e) return self->OnRead(e);
      self->ReadBody();
    });
  }

  void ReadBody() {
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return WriteError(http::status::payload_too_large, "request body too large\n");
    if (ec == http::error::header_limit) {
      return WriteError(http::status::request_header_fields_too_large, "request header too large\n");
    }
    if (Malformed(ec)) return WriteError(http::status::bad_request, "malformed request\n");
    if (ec) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    // The request is whole: a route may take as long as it needs.
    stream.expires_never();
    auto msg = parser->release();
    version = msg.version();
    keepAlive = msg.keep_alive();
    head = msg.method() == http::verb::head;
    std::string target(msg.target());
    std::string path = target.substr(0, target.find('?'));
    auto it = st->table.find(path);
    if (it == st->table.end()) {
      response::Reply r;
      r.status = 404;
      r.body = std::string(kNotFound);
      return Write(std::move(r));
    }
    if (it->second.upgrade) return TakeOver(it->second.upgrade, std::move(msg));
    Request req{std::string(msg.method_string()), std::move(target), std::move(msg.body())};
    State* s = st;
    s->BeginTask();
    ::utils::RunGuarded([conn = shared_from_this(), handler = &it->second.handler, req = std::move(req), s]() mutable {
      response::Reply w;
      std::exception_ptr failure;
      try {
        (*handler)(req, w);
      } catch (...) {
        failure = std::current_exception();
        w = response::Reply{500, std::string(response::kContentType), ""};
      }
      auto exec = conn->stream.get_executor();
      net::post(exec, [c = std::move(conn), w = std::move(w)]() mutable { c->Write(std::move(w)); });
      s->EndTask();
      if (failure) std::rethrow_exception(failure);
    });
  }

  // The upgrade route owns the socket from here; this connection ends.
  void TakeOver(const UpgradeHandler& upgrade, http::request<http::string_body> msg) {
    State* s = st;
    Upgrade up{std::move(stream), std::move(msg), std::move(buffer), [s] { s->BeginTask(); }, [s] { s->EndTask(); }};
    auto kept = upgrade(std::move(up));
    if (!kept) return;
    std::erase_if(s->upgraded, [](const auto& e) { return e.second.expired(); });
    s->upgraded.emplace(s->nextConnId++, std::move(kept));
  }

  void WriteError(http::status status, std::string_view text) {
    keepAlive = false;
    response::Reply r;
    r.status = static_cast<unsigned>(status);
    r.body = std::string(text);
    Write(std::move(r));
  }

  void Write(response::Reply r) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    res->set(http::field::content_type, r.contentType);
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(keepAlive);
    if (head) {
      res->content_length(r.body.size());  // the length only: a HEAD reply has no body
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (!ec && self->keepAlive) return self->Read();
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  State* st;
  beast::tcp_stream stream;
  uint64_t id;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  unsigned version = 11;
  bool keepAlive = false;
  bool head = false;
};

void ApiServer::State::Accept() {
  if (!acceptor) return;
  acceptor->async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !acceptor) return;
    if (ec) {
      if (!Temporary(ec)) {
        ServeFailed("accept tcp: " + ec.message());
        return;
      }
      // Out of descriptors or buffers for now: try again shortly.
      retryTimer.emplace(ioc, std::chrono::milliseconds(50));
      retryTimer->async_wait([this](boost::system::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    const uint64_t id = nextConnId++;
    auto conn = std::make_shared<Conn>(this, std::move(sock), id);
    conns.emplace(id, conn);
    conn->Read();
    Accept();
  });
}

ApiServer::ApiServer(RouteTable routes, ServerSettings settings)
    : state_(std::make_shared<State>(std::move(routes), std::move(settings))) {
  state_->work.emplace(state_->ioc.get_executor());
  state_->io = std::thread([s = state_.get()] { s->ioc.run(); });
}

ApiServer::~ApiServer() {
  Stop();
  state_->work.reset();
  state_->ioc.stop();
  if (state_->io.joinable()) state_->io.join();
}

namespace {
// Runs f on the I/O thread and waits for it.
template <typename F>
void OnIo(net::io_context& ioc, F f) {
  std::promise<void> done;
  net::post(ioc, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}
}  // namespace

::utils::Status ApiServer::Serve(int64_t port) {
  State& s = *state_;
  for (;; ++port) {
    {
      std::unique_lock lock(s.mu);
      if (s.stopped) return {};
      s.serveError.reset();
    }
    const std::string where = "listen tcp " + s.settings.listenAddress + ":" + std::to_string(port) + ": ";
    if (port > 65535) {
      ::utils::StdLog().Println(where + kErrNoPortLeft.message());
      return ::utils::Fail(kErrNoPortLeft);
    }
    std::optional<std::string> failed;
    if (port < 0) {
      failed = where + "invalid port";
    } else {
      OnIo(s.ioc, [&] {
        boost::system::error_code ec;
        auto addr = net::ip::make_address(s.settings.listenAddress, ec);
        if (ec) {
          failed = where + "invalid listen address";
          return;
        }
        tcp::endpoint ep(addr, static_cast<uint16_t>(port));
        tcp::acceptor a(s.ioc);
        const char* step = "socket";
        if (!a.open(ep.protocol(), ec)) {
          step = "setsockopt";
          if (!a.set_option(net::socket_base::reuse_address(true), ec)) {
            step = "bind";
            if (!a.bind(ep, ec)) {
              step = "listen";
              a.listen(net::socket_base::max_listen_connections, ec);
            }
          }
        }
        if (ec) {
          failed = where + step + ": " + ec.message();
          return;
        }
        const uint16_t bound = a.local_endpoint(ec).port();
        s.acceptor.emplace(std::move(a));
        {
          std::lock_guard lock(s.mu);
          s.port = bound;
        }
        s.Accept();
      });
    }
    if (!failed) {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.stopped || s.serveError; });
      if (s.stopped) return {};
      failed = where + *s.serveError;
      s.port = 0;
      lock.unlock();
      OnIo(s.ioc, [&] { s.acceptor.reset(); });
    }
    ::utils::StdLog().Println(*failed);
    std::unique_lock lock(s.mu);
    if (s.cv.wait_for(lock, s.settings.portRetryPause, [&] { return s.stopped; })) return {};
  }
}

uint16_t ApiServer::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

void ApiServer::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.port = 0;
  }
  s.cv.notify_all();
  OnIo(s.ioc, [&] {
    s.acceptor.reset();
    s.retryTimer.reset();
    for (auto& [id, weak] : s.conns) {
      if (auto c = weak.lock()) {
        beast::error_code ignored;
        c->stream.socket().close(ignored);
      }
    }
    for (auto& [id, weak] : s.upgraded) {
      if (auto u = weak.lock()) u->Close();
    }
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.tasks == 0; });
}

::utils::Status runApiSrv(Config config, ServerSettings settings) {
  PrintBlock(std::to_string(config.Port) + "\n");
  ::utils::StdLog().Println("local HTTP interface on " + settings.listenAddress +
                            ": no caller is checked, every route is open to whoever reaches the port");
  ApiServer server(ApiRoutes(), std::move(settings));
  return server.Serve(config.Port);
}

}  // namespace zelbsdk::exp::funcs::handler
