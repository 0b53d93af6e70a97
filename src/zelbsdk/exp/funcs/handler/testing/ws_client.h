// A websocket client on loopback for the front's tests. Every read has a
// time limit, so a missing message fails the test instead of hanging it.
// Compiled once (ws_client.cpp): Beast's websocket stream costs tens of
// seconds in every file that would instantiate it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace zelbsdk::exp::funcs::handler::testing {

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The upgrade; the error of a refused one.
  boost::system::error_code Open(uint16_t port, std::optional<std::string> origin = std::nullopt,
                                 boost::beast::http::response<boost::beast::http::string_body>* res = nullptr);
  void Send(const std::string& text);
  // The next message, or nothing once the connection has ended.
  std::optional<std::string> Read(std::chrono::seconds limit = std::chrono::seconds(10));
  std::optional<std::string> Call(const std::string& text,
                                  std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbsdk::exp::funcs::handler::testing
