#include "zelbsdk/exp/funcs/handler/testing/ws_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace zelbsdk::exp::funcs::handler::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

beast::error_code WsClient::Open(uint16_t port, std::optional<std::string> origin, websocket::response_type* res) {
  beast::error_code ec;
  auto& ws = impl_->ws;
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return ec;
  if (origin) {
    ws.set_option(websocket::stream_base::decorator(
        [o = *origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
  }
  websocket::response_type local;
  ws.handshake(res ? *res : local, "127.0.0.1:" + std::to_string(port), "/ws", ec);
  return ec;
}

void WsClient::Send(const std::string& text) { impl_->ws.write(net::buffer(text)); }

std::optional<std::string> WsClient::Read(std::chrono::seconds limit) {
  auto& ws = impl_->ws;
  auto& ioc = impl_->ioc;
  beast::flat_buffer b;
  std::optional<beast::error_code> done;
  ws.async_read(b, [&](beast::error_code ec, size_t) { done = ec; });
  ioc.restart();
  ioc.run_for(limit);
  if (!done) {
    ADD_FAILURE() << "no message within the limit";
    ws.next_layer().close();
    ioc.restart();
    ioc.run();
    return std::nullopt;
  }
  if (*done) return std::nullopt;
  return beast::buffers_to_string(b.data());
}

std::optional<std::string> WsClient::Call(const std::string& text, std::chrono::seconds limit) {
  Send(text);
  return Read(limit);
}

}  // namespace zelbsdk::exp::funcs::handler::testing
