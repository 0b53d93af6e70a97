// One HTTP request with a time limit: the client under the service's posts
// to the data centre, the push server and the cloud service. A fresh client
// per call; only http and https; loopback is never sent through a proxy
// unless the request names one.
//
// Safe to call from any thread; it blocks the caller up to the time limit.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace utils {

// The request could not be made: a method that is not an HTTP token, or an
// address with blanks or control characters.
inline const utils::Error& kErrBadMethod = ::utils::ErrorConstant("net/http: invalid method");
inline const utils::Error& kErrBadUrl = ::utils::ErrorConstant("net/url: invalid control character in URL");
inline const utils::Error& kErrCurlInit = ::utils::ErrorConstant("curl_easy_init failed");

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Name and value, sent as given after the client's own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
  // False: the answer's status is taken and the connection closed without
  // reading the body.
  bool read_body = true;
  // "http://host:port" of an HTTP proxy for every address, loopback too;
  // empty: the environment's proxy variables, loopback never proxied.
  std::string proxy;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line after the version, "404 Not Found"
  std::string body;    // empty unless read_body
};

// Check the request can be made (method and address) without sending it.
utils::Status CheckHttpRequest(const HttpRequest& req);
// Sends the request: kErrBadMethod or kErrBadUrl before anything is sent;
// transport failures and the time limit with the client's text.
utils::Result<HttpResponse> HttpDo(const HttpRequest& req);

}  // namespace utils
