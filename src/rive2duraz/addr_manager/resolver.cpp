/*
 * Turns an address text into an open-or-not answer: the text is split into host and port, a name
 * is looked up in a pool task, and each resulting IP is tried by a non-blocking connect. One
 * deadline, taken on entry to the dial, bounds the lookup and all connects together. The text
 * tests keep no state. The one static object here is the process-wide resolver, which callers
 * share by pointer.
 */
#include "rive2duraz/addr_manager/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "utils/sync.h"
#include "utils/task_pool.h"

namespace rive2duraz::addr_manager {

namespace {

class SystemResolverImpl final : public Resolver {
 public:
  utils::Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return utils::Fail("lookup " + host + ": " + gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = nullptr;
      if (ai->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
      if (ai->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      // Entries of other address families leave src null and are skipped, as are addresses that
      // cannot be written as text.
      if (!src || !inet_ntop(ai->ai_family, src, buf, sizeof buf)) continue;
      // Drops repeats while keeping the order of the first occurrences, which is the order they
      // are dialled in.
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    // The texts in out are copies, so the list can be freed before the result is judged.
    freeaddrinfo(res);
    if (out.empty()) return utils::Fail("lookup " + host + ": no such host");
    return out;
  }
};

// ASCII only, whatever the locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

bool InnerLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  if (!IsAlnum(l.front()) || !IsAlnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

// Connects fd to addr before deadline; false on refusal or time out.
bool ConnectBefore(int family, const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so connect returns at once and the wait happens in poll, where the deadline can
  // end it.
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, addr, len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than one millisecond left already counts as timed out.
      // This also keeps a negative value from poll, which would wait without limit.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      // A signal only interrupts the wait; the next round computes the time left afresh, so
      // interruptions do not extend the deadline.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int err = 0;
      socklen_t el = sizeof err;
      // A socket also becomes writable when its connect failed, so only a pending error of zero
      // means the connection opened.
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  // Lives for the process: tasks may still use it while it exits.
  static const auto* const r = new std::shared_ptr<Resolver>(std::make_shared<SystemResolverImpl>());
  return *r;
}

utils::Result<std::vector<std::string>> LookupHostWithin(const std::shared_ptr<Resolver>& resolver,
                                                         const std::string& host, std::chrono::milliseconds timeout) {
  // A lookup cannot be cut short, so it reports into a slot of its own that
  // outlives this call when the time limit passes first.
  using Answer = utils::Result<std::vector<std::string>>;
  auto slot = std::make_shared<utils::OneSlot<Answer>>();
  // The task holds its own copies of the slot, the resolver pointer and the host, since the
  // caller's references may be gone when the lookup ends.
  utils::RunGuarded([slot, resolver, host] { slot->TryPut(resolver->LookupHost(host)); });
  auto got = slot->TakeFor(timeout);
  if (!got) return utils::Fail(kErrLookupTimeout);
  return std::move(*got);
}

bool IsHostName(std::string_view text) {
  size_t last_dot = text.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view tld = text.substr(last_dot + 1);
  if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), IsAlpha)) return false;
  std::string_view rest = text.substr(0, last_dot);
  for (;;) {
    size_t dot = rest.find('.');
    if (!InnerLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// The in6_addr buffer is large enough for either family, and its contents are discarded. The copy
// into a string supplies the terminating null that inet_pton needs.
bool CheckIsIP(std::string_view text) {
  std::string s(text);
  in6_addr buf;
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

// Leaves host and port untouched on false. The port text is not checked here, so "host:" succeeds
// with an empty port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // an IPv6 host needs brackets
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

bool DialWithin(const std::string& address, std::chrono::milliseconds timeout,
                const std::shared_ptr<Resolver>& resolver) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string host, port_text;
  if (!SplitHostPort(address, host, port_text)) return false;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits 16 bits: an empty port, "80x" and "70000" all fail.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return false;
  std::vector<std::string> ips;
  if (host.empty()) {
    ips = {"127.0.0.1"};  // an empty host means this machine
  } else if (CheckIsIP(host)) {
    ips = {host};
  } else {
    // The lookup gets only what remains, and the connects get what it leaves: of 500 ms, a lookup
    // of 200 ms leaves 300 ms for all addresses together.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto r = LookupHostWithin(resolver, host, left);
    if (!r) return false;
    ips = std::move(*r);
  }
  // The addresses are tried one after another; a refusal moves on to the next, while a passed
  // deadline ends the whole attempt.
  for (const std::string& ip : ips) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      if (ConnectBefore(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, deadline)) return true;
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      if (ConnectBefore(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, deadline)) return true;
    }
  }
  return false;
}

}  // namespace rive2duraz::addr_manager
