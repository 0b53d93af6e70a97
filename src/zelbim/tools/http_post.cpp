#include "zelbim/tools/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"

namespace zelbim::tools {
namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Keeps the reason of the last status line ("404 Not Found").
std::size_t StatusLine(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(out) = std::string(rest);
  }
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

utils::Result<std::string> HttpPost(const CenterSettings& settings, std::string_view addr, std::string_view path,
                                    std::string_view json_body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string timestamp = std::to_string(utils::UnixSeconds(*settings.clock));
  const std::string sign = utils::HexEncode(std::string(addr) + "_" + timestamp);
  const std::string url = settings.host + std::string(path);
  rive2duraz::engine::Log().Error("ReportData url: {}, body: {}", url, json_body);

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return utils::Fail("curl_easy_init failed");
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const std::string& h : {std::string("Content-Type: application/json"), "addr: " + std::string(addr),
                               "timestamp: " + timestamp, "sign: " + sign, std::string("Expect:")}) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  }
  std::string body, status;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, StatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) return utils::Fail(curl_easy_strerror(rc));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 400) return utils::Fail(fmt::format("response errCode: {}, errMsg: <nil>", status));
  return body;
}

}  // namespace zelbim::tools
