#include "zelbim/bean/codecs.h"

#include <charconv>

#include <fmt/format.h>

#include "zelbim/protos/checksums.h"

namespace zelbim::bean {

uint32_t EncodeAreaVersion(std::string_view text) {
  uint32_t r = 0;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
    // A decimal text of any width: the low 8 bits of its value survive.
    std::string_view digits = part;
    if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);  // a sign is allowed, "+" included
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) v = 0;
    r = (r << 8) | (static_cast<uint32_t>(v) & 0xff);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return r;
}

std::string DecodeAreaVersion(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

uint64_t Crc64(std::string_view data) { return go_protos::Crc64Ecma(data); }

tools::ConcurrencyMap<std::string, AreaVer>& ChacheAreaContent() {
  static auto* table = new tools::ConcurrencyMap<std::string, AreaVer>();
  return *table;
}

}  // namespace zelbim::bean
