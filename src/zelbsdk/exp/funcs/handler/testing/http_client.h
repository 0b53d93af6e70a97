// A blocking HTTP/1.1 client on loopback for the front's tests: one request
// per connection, the whole reply read back. Compiled once
// (http_client.cpp): Beast's reader and writer cost seconds in every file
// that would instantiate them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/verb.hpp>

namespace zelbsdk::exp::funcs::handler::testing {

struct HttpReply {
  unsigned status = 0;
  std::string contentType;
  std::string body;
  std::string contentLength;
};

// Empty when the connection is refused or breaks.
std::optional<HttpReply> HttpCall(const std::string& host, uint16_t port, boost::beast::http::verb method,
                                  const std::string& target, const std::string& body);

}  // namespace zelbsdk::exp::funcs::handler::testing
