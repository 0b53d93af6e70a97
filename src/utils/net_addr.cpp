#include "utils/net_addr.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace utils {
namespace {

// A decimal integer with an optional sign, the whole text or nothing.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The part of ip at index i after splitting at every '.', if there is one.
std::optional<std::string_view> Part(std::string_view ip, int i) {
  for (; i > 0; --i) {
    const auto dot = ip.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    ip.remove_prefix(dot + 1);
  }
  return ip.substr(0, ip.find('.'));
}

}  // namespace

bool IsOnlyIp(std::string_view ip) {
  if (ip == "0.0.0.0" || ip == "255.255.255.255" || ip == "127.0.0.1" || ip == "localhost") {
    return false;
  }
  if (ip.empty()) return false;
  const std::string_view first = *Part(ip, 0);
  const std::optional<std::string_view> second = Part(ip, 1);
  if (first == "192" && second == "168") return false;
  if (first == "10") return false;
  if (first == "172") {
    if (!second) return false;
    const std::optional<int64_t> n = ParseDecimal(*second);
    return n && !(*n >= 16 && *n <= 31);
  }
  return true;
}

}  // namespace utils
