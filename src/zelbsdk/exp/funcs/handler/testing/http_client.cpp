#include "zelbsdk/exp/funcs/handler/testing/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zelbsdk::exp::funcs::handler::testing {

std::optional<HttpReply> HttpCall(const std::string& host, uint16_t port, boost::beast::http::verb method,
                                  const std::string& target, const std::string& body) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({net::ip::make_address(host), port}, ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "localhost");
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req, ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (method == boost::beast::http::verb::head) parser.skip(true);
  http::read(sock, buf, parser, ec);
  if (ec) return std::nullopt;
  auto res = parser.release();
  return HttpReply{res.result_int(), std::string(res[http::field::content_type]), res.body(),
                   std::string(res[http::field::content_length])};
}

}  // namespace zelbsdk::exp::funcs::handler::testing
