#include "zelbim/bean/codecs.h"

#include <fmt/format.h>

#include "utils/decimal.h"
#include "zelbim/protos/checksums.h"

namespace zelbim::bean {

uint32_t EncodeAreaVersion(std::string_view text) {
  uint32_t r = 0;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
    const int64_t v = utils::ParseDecimalInt64(part).value_or(0);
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
