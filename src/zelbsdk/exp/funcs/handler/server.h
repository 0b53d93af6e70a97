// The local HTTP interface: the route table (28 exact paths, any method;
// anything else "404 page not found") and the server that keeps it
// listening, moving to the next port when one cannot be served.
//
// Every route and the websocket can act for the node's identities and no
// caller is checked, so the server binds the loopback address unless the
// listen-address setting names another.
//
// ApiServer is safe to share between threads: Stop and Port may be called
// while Serve runs. Sockets are served on the server's own I/O thread;
// routes run as pool tasks, each request in a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "utils/error.h"
#include "zelbsdk/exp/funcs/handler/query.h"
#include "zelbsdk/exp/funcs/response/response.h"

namespace zelbsdk::exp::funcs::handler {

using RouteHandler = std::function<void(const Request& req, response::Reply& w)>;

// A connection taken over by an upgrade route, with the request read on it
// and whatever was read past that request.
struct Upgrade {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;
  // Counts a pool task of the connection: the server's Stop waits for it.
  // Call BeginTask before the task is started; EndTask last in it.
  std::function<void()> BeginTask;
  std::function<void()> EndTask;
};

// What the server keeps of a taken-over connection: Close ends it at Stop
// (called on the I/O thread).
class Upgraded {
 public:
  virtual ~Upgraded() = default;
  virtual void Close() = 0;
};

// Runs on the I/O thread: it must not block.
using UpgradeHandler = std::function<std::shared_ptr<Upgraded>(Upgrade up)>;

struct Route {
  std::string path;
  RouteHandler handler;
  // When set, the route takes the connection over instead of answering.
  UpgradeHandler upgrade = {};
};

// In the order of registration.
using RouteTable = std::vector<Route>;

struct ServerSettings {
  // Loopback only by default: the interface has no authentication.
  std::string listenAddress = "127.0.0.1";
  // Pause before the next port is tried, so a failing interface does not spin.
  std::chrono::milliseconds portRetryPause{100};
  // Room for a 5 MiB command envelope as Base64 inside a JSON body.
  uint64_t bodyLimit = 16 * 1024 * 1024;
  uint32_t headerLimit = 64 * 1024;
  // A client that stops halfway through a request would otherwise hold its
  // connection for good. The header must be in within headerTimeout of the
  // moment the connection waits for it (so it also ends an idle kept-alive
  // connection), the body within bodyTimeout of the end of the header; past
  // either the connection is closed.
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{60'000};
};

inline const ::utils::Error kErrNoPortLeft{"no port left to listen on"};

class ApiServer {
 public:
  explicit ApiServer(RouteTable routes, ServerSettings settings = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The port loop from `port` upwards: serves one port at a time; a listen
  // or serving error goes to the standard log and the next port is tried
  // after the pause. Returns kErrNoPortLeft once the port passes 65535,
  // nothing after Stop.
  ::utils::Status Serve(int64_t port);
  // The port being served; 0 while none.
  uint16_t Port() const;
  // Ends Serve, closes the connections and waits for running routes.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The node configuration as the HTTP interface gets it (its own copy).
struct Config {
  std::string Conf;
  std::string AddrPre;
  std::string Pwd;
  std::string ImPwd;
  std::string MinerPwd;
  std::string RemoteAddr;
  std::string AreaName;
  std::string NodeId;
  int64_t Port = 0;
};

// Prints the configured port, then serves the routes of ApiRoutes() from it;
// returns only when no port is left.
::utils::Status runApiSrv(Config config, ServerSettings settings = {});

}  // namespace zelbsdk::exp::funcs::handler
