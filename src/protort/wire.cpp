#include "protort/wire.h"

#include <fmt/format.h>

namespace protort {

const utils::Error& ToError(WireFail f, const FileErrors& e) {
  switch (f) {
    case WireFail::kOverflow: return e.int_overflow;
    case WireFail::kNegativeLength: return e.invalid_length;
    default: return kErrUnexpectedEOF;
  }
}

utils::Error ErrEndGroup(std::string_view record) {
  return utils::Error(fmt::format("proto: {}: wiretype end group for non-group", record));
}

utils::Error ErrIllegalTag(std::string_view record, int32_t field, int wire_type) {
  return utils::Error(fmt::format("proto: {}: illegal tag {} (wire type {})", record, field, wire_type));
}

utils::Error ErrIllegalTagKey(std::string_view record, int32_t field, uint64_t key) {
  return utils::Error(fmt::format("proto: {}: illegal tag {} (wire type {})", record, field, key));
}

utils::Error ErrWrongWireType(int wire_type, std::string_view field) {
  return utils::Error(fmt::format("proto: wrong wireType = {} for field {}", wire_type, field));
}

utils::Error ErrIllegalWireType(int wire_type) {
  return utils::Error(fmt::format("proto: illegal wireType {}", wire_type));
}

utils::Status FailWire(WireFail f, const FileErrors& e) { return utils::Fail(ToError(f, e)); }
utils::Status FailTooDeep() { return utils::Fail(kErrTooDeep); }
utils::Status FailEndGroup(std::string_view record) { return utils::Fail(ErrEndGroup(record)); }
utils::Status FailIllegalTag(std::string_view record, int32_t field, int wire_type) {
  return utils::Fail(ErrIllegalTag(record, field, wire_type));
}
utils::Status FailIllegalTagKey(std::string_view record, int32_t field, uint64_t key) {
  return utils::Fail(ErrIllegalTagKey(record, field, key));
}
utils::Status FailWrongWireType(int wire_type, std::string_view field) {
  return utils::Fail(ErrWrongWireType(wire_type, field));
}

WireFail ReadVarintSlow(const uint8_t* d, size_t len, size_t& pos, uint64_t& out) {
  // Ten bytes left: the longest varint cannot run past the end, so no byte
  // needs its own end check (lengths and large numbers of every record).
  if (pos < len && len - pos >= 10) {
    const uint8_t* p = d + pos;
    if (p[0] < 0x80) {
      out = p[0];
      ++pos;
      return WireFail::kNone;
    }
    uint64_t r = p[0] & 0x7F;
    for (unsigned i = 1; i < 10; ++i) {
      r |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
      if (p[i] < 0x80) {
        pos += i + 1;
        out = r;
        return WireFail::kNone;
      }
    }
    return WireFail::kOverflow;
  }
  uint64_t v = 0;
  size_t i = pos;
  // Overflow is checked before the end of input, so ten continuation bytes at
  // the very end are an overflow, not an EOF.
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return WireFail::kOverflow;
    if (i >= len) return WireFail::kEof;
    uint8_t b = d[i++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  pos = i;
  out = v;
  return WireFail::kNone;
}

utils::Result<int64_t> Skip(const uint8_t* d, size_t len, const FileErrors& e) {
  const auto end = static_cast<int64_t>(len);
  int64_t i = 0;
  int depth = 0;
  while (i < end) {
    auto pos = static_cast<size_t>(i);
    uint64_t tag;
    if (WireFail f = ReadVarint(d, len, pos, tag); f != WireFail::kNone) return utils::Fail(ToError(f, e));
    i = static_cast<int64_t>(pos);
    int wire_type = static_cast<int>(tag & 7);
    switch (wire_type) {
      case 0: {
        uint64_t ignored;
        if (WireFail f = ReadVarint(d, len, pos, ignored); f != WireFail::kNone) return utils::Fail(ToError(f, e));
        i = static_cast<int64_t>(pos);
        break;
      }
      case 1: i += 8; break;
      case 2: {
        uint64_t n;
        if (WireFail f = ReadVarint(d, len, pos, n); f != WireFail::kNone) return utils::Fail(ToError(f, e));
        i = static_cast<int64_t>(pos);
        if (static_cast<int64_t>(n) < 0) return utils::Fail(e.invalid_length);
        if (__builtin_add_overflow(i, static_cast<int64_t>(n), &i)) return utils::Fail(e.invalid_length);
        break;
      }
      case 3: ++depth; break;
      case 4:
        if (depth == 0) return utils::Fail(e.unexpected_end_of_group);
        --depth;
        break;
      case 5: i += 4; break;
      default: return utils::Fail(ErrIllegalWireType(wire_type));
    }
    if (i < 0) return utils::Fail(e.invalid_length);
    if (depth == 0) return i;
  }
  return utils::Fail(kErrUnexpectedEOF);
}

utils::Status KeepUnknown(const uint8_t* d, size_t len, size_t& pos, const FileErrors& e,
                          std::optional<std::string>& unknown) {
  auto n = Skip(d + pos, len - pos, e);
  if (!n) return utils::Fail(n.error());
  if (*n < 0 || static_cast<uint64_t>(*n) > static_cast<uint64_t>(INT64_MAX) - pos) return utils::Fail(e.invalid_length);
  if (static_cast<uint64_t>(*n) > len - pos) return utils::Fail(kErrUnexpectedEOF);
  if (!unknown) unknown.emplace();
  unknown->append(reinterpret_cast<const char*>(d + pos), static_cast<size_t>(*n));
  pos += static_cast<size_t>(*n);
  return {};
}

}  // namespace protort
