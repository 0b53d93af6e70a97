/*
 * Performs one blocking HTTP request with libcurl. HttpDo checks the method and address, builds a
 * handle and header list for this call alone, and lets curl feed two callbacks: StatusLine fills
 * the reason, and Collect fills the body or refuses it. A refusal comes back from curl as a write
 * error, which HttpDo tells from a real failure by the flag in Sink.
 */
#include "utils/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace utils {
namespace {

struct Sink {
  std::string* body;
  bool read;
  bool stopped = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  if (!sink->read) {
    // Refusing the first body bytes makes the client close the connection.
    sink->stopped = true;
    return 0;
  }
  sink->body->append(data, size * n);
  return size * n;
}

// Keeps the reason of the last status line ("404 Not Found").
std::size_t StatusLine(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  // Other header lines pass through unused. "HTTP/1.1 404 Not Found" gives "404 Not Found"; a
  // status line without a space gives an empty reason.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(out) = std::string(rest);
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

utils::Status CheckHttpRequest(const HttpRequest& req) {
  if (req.method.empty()) return utils::Fail(kErrBadMethod);
  for (unsigned char c : req.method) {
    if (!IsTokenChar(c)) return utils::Fail(kErrBadMethod);
  }
  // Unsigned, so bytes from 0x80 up pass instead of comparing as negative. An empty address passes
  // too and is left for curl to reject.
  for (unsigned char c : req.url) {
    if (c <= ' ' || c == 0x7f) return utils::Fail(kErrBadUrl);
  }
  return {};
}

utils::Result<HttpResponse> HttpDo(const HttpRequest& req) {
  if (auto st = CheckHttpRequest(req); !st) return utils::Fail(st.error());
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return utils::Fail(kErrCurlInit);
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& [name, value] : req.headers) {
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  // A name with nothing after the colon removes curl's own Expect header, so a large body does not
  // wait for a "100 Continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  HttpResponse resp;
  Sink sink{&resp.body, req.read_body};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
    // An empty list overrides a no_proxy variable in the environment, so the named proxy serves
    // every host.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  // To curl, 0 means no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy the body; req outlives the transfer. The explicit size below lets it
  // contain NUL bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, StatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.reason);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped)) return utils::Fail(curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace utils
