/*
 * Turns TTL texts and header blocks into whole seconds, and keeps expiry times in a wheel that can
 * be saved and restored. A header goes through sliceHeader to parseMessageTTL, which tries
 * ParseDuration before a plain count of seconds; TTLExpiry then turns seconds into an absolute
 * time of the kind HashWheel::Add takes. The wheel relies on `lowest_` being no later than the
 * `lowest` of any slot, because ExpireTasks starts its walk there.
 */
#include "zelbim/filestore/ttl.h"

#include "zelbim/filestore/record.h"
#include "zelbim/filestore/varint.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace zelbim::filestore {

namespace ttl_internal {

// The magnitude of the smallest signed 64-bit value, one more than the largest. Totals are kept
// unsigned up to this bound so that the full negative range can be parsed.
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits off the front; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so the product cannot wrap. The check after the addition catches
    // the last digit: 922337203685477580 passes here, and a following 9 takes it past 2^63.
    if (x > kHalf / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kHalf) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits off the front; digits past the precision are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Further digits are still consumed so that the unit after them is found, but x and scale stay
    // as they are and keep their ratio.
    if (overflow) continue;
    if (x > (kHalf - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kHalf) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit; the match is exact and case-sensitive.
std::optional<std::uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  // U+00B5 (micro sign) and U+03BC (Greek mu).
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace ttl_internal

std::optional<std::int64_t> ParseDuration(std::string_view s) {
  using namespace ttl_internal;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit. The sign is already gone, so "+0" and "-0" end here
  // too, while "00" goes on and fails for lack of a unit.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    // The change in length shows whether digits were read; the value cannot, since "0s" and ".s"
    // both leave v at 0.
    const std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return std::nullopt;
    const bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or point, so "1m30s" yields "m" first, and "1 h" yields "
    // h", which is no unit.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return std::nullopt;
    const auto unit = UnitOf(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;
    // Divides rather than multiplies, so the test itself cannot wrap. For hours the limit is
    // 2562047, hence "2562048h" is refused.
    if (v > kHalf / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // For "1.9s", f is 9 and scale is 10, so this adds 9 * (1e9 / 10) = 900,000,000. Anything
      // below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kHalf) return std::nullopt;
    }
    d += v;
    if (d > kHalf) return std::nullopt;
  }
  // Negated while unsigned, since a total of 2^63 has no positive signed form; it becomes the
  // smallest signed value. Without a minus sign that total is refused below.
  if (neg) return static_cast<std::int64_t>(0 - d);
  if (d > kHalf - 1) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string DurationText(std::int64_t seconds) {
  const std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  // Once a larger unit is shown, the smaller ones are printed even when zero. ParseDuration
  // accepts the result, so a delete marker's TTL can be read back.
  if (h != 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m != 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

const ApiError* NewLSMessageTTLInvalidError(std::initializer_list<ErrOpt> opts) {
  // The options run in order on one record, so the last one to set `err` decides.
  errOpts o;
  for (const auto& opt : opts) opt(o);
  if (o.err) return o.err;
  return ApiErrors().at(LSMessageTTLInvalidErr);
}

std::optional<std::string_view> sliceHeader(std::string_view key, std::string_view hdr) {
  if (hdr.empty()) return std::nullopt;
  const std::size_t i = hdr.find(key);
  if (i == std::string_view::npos) return std::nullopt;
  const std::size_t j = i + key.size();  // the colon
  // The test for i < 2 comes first, so the two bytes before the key are read only when they exist.
  if (i < 2 || i >= hdr.size() - 1 || hdr[i - 2] != '\r' || hdr[i - 1] != '\n') return std::nullopt;
  // At least one byte must follow the colon: "Log-TTL:" at the very end gives no value, while the
  // same text before CR LF gives an empty one.
  if (j + 1 >= hdr.size() || hdr[j] != ':') return std::nullopt;
  std::size_t v = j + 1;
  while (v < hdr.size() && hdr[v] == ' ') ++v;
  // A CR without LF after it belongs to the value, and so do trailing spaces. The result is a view
  // into `hdr`, valid only as long as those bytes are.
  std::size_t end = v;
  while (end < hdr.size() && !(hdr[end] == '\r' && end + 1 < hdr.size() && hdr[end + 1] == '\n')) ++end;
  return hdr.substr(v, end - v);
}

MessageTTL parseMessageTTL(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  if (lower == "never") return {-1, nullptr};
  // Durations go before plain counts, which makes "0" an error, being a duration under one second.
  // "00" is no duration and reaches the digit loop, which gives 0 without an error.
  if (auto d = ParseDuration(text)) {
    if (*d < tickDuration) return {0, NewLSMessageTTLInvalidError()};
    // Drops the part of a second: "1.9s" becomes 1.
    return {*d / tickDuration, nullptr};
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), ttl_internal::IsDigit))
    return {0, NewLSMessageTTLInvalidError()};
  // A count past the signed 64-bit range is refused, not wrapped.
  std::int64_t v = 0;
  for (char c : text) {
    const int digit = c - '0';
    // Tests the next step before taking it. At v = 922337203685477580 a digit 7 gives the largest
    // value and passes, while for 8 the limit drops to 922337203685477579.
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return {0, NewLSMessageTTLInvalidError()};
    v = v * 10 + digit;
  }
  return {v, nullptr};
}

MessageTTL getMessageTTL(std::string_view hdr) {
  const auto v = sliceHeader(LogMessageTTL, hdr);
  if (!v || v->empty()) return {};
  return parseMessageTTL(std::string(*v));
}

std::optional<std::int64_t> TTLExpiry(std::int64_t ts, std::int64_t ttl) {
  std::int64_t ns = 0, at = 0;
  // Gives -1 and 0 no special meaning, so a ttl of 0 returns `ts` itself.
  if (__builtin_mul_overflow(ttl, tickDuration, &ns) || __builtin_add_overflow(ts, ns, &at)) return std::nullopt;
  return at;
}

std::string SubjectDeleteMarkerHeader(std::string_view reason, std::int64_t ttl) {
  return fmt::format("LOG/1.0\r\n{}: {}\r\n{}: {}\r\n\r\n", LogMarkerReason, reason, LogMessageTTL, DurationText(ttl));
}

void HashWheel::Add(std::uint64_t seq, std::int64_t expires) {
  // Times a multiple of 4,096 s apart share a slot, which is why an entry stores its full expiry.
  auto& slot = wheel_[getPosition(expires)];
  if (!slot) slot = std::make_unique<Slot>();
  auto [it, fresh] = slot->entries.try_emplace(seq, expires);
  if (fresh) ++count_;
  it->second = expires;
  // `lowest_` is never later than a slot's own lowest, so it can only need lowering when the
  // slot's does.
  if (expires < slot->lowest) {
    slot->lowest = expires;
    if (expires < lowest_) lowest_ = expires;
  }
}

void HashWheel::ExpireTasks(std::int64_t now,
                            const std::function<void(std::uint64_t seq, std::int64_t expires)>& cb) {
  if (lowest_ > now) return;
  const std::uint64_t start = getPosition(lowest_);
  // now + 1 s stays in range: now is a wall-clock time.
  const std::uint64_t exit = getPosition(now + tickDuration);
  bool updated = false;
  std::vector<std::pair<std::uint64_t, std::int64_t>> due;
  for (std::uint64_t off = 0;; ++off) {
    const std::uint64_t pos = (start + off) & wheelMask;
    if (pos == exit) break;
    auto& slot = wheel_[pos];
    // The slot may hold only entries for a later turn of the wheel, or for later within the
    // current second.
    if (!slot || slot->lowest > now) continue;
    due.clear();
    std::int64_t lowest = kNone;
    for (auto it = slot->entries.begin(); it != slot->entries.end();) {
      if (it->second <= now) {
        due.emplace_back(it->first, it->second);
        it = slot->entries.erase(it);
        --count_;
        updated = true;
      } else {
        lowest = std::min(lowest, it->second);
        ++it;
      }
    }
    if (slot->entries.empty())
      slot.reset();
    else
      slot->lowest = lowest;
    // Works from the copy in `due` and no longer touches the slot, so a callback's Add may rehash
    // the map or create the slot anew. What it adds to this position waits for a later call.
    for (auto [seq, exp] : due) cb(seq, exp);
  }
  // Scans all 4,096 positions, so it runs only when an entry has left; it also takes in whatever
  // the callbacks added.
  if (updated) updateLowestExpires();
}

void HashWheel::updateLowestExpires() {
  lowest_ = kNone;
  for (const auto& s : wheel_)
    if (s && s->lowest < lowest_) lowest_ = s->lowest;
}

std::string HashWheel::Encode(std::uint64_t highSeq) const {
  std::string b;
  // A 64-bit varint takes at most 10 bytes and an entry has two, so the string does not grow
  // again.
  b.reserve(headerLen + 20 * count_);
  b.resize(headerLen);
  b[0] = 1;
  PutU64(b.data() + 1, count_);
  PutU64(b.data() + 9, highSeq);
  for (const auto& s : wheel_) {
    if (!s) continue;
    for (auto [seq, exp] : s->entries) {
      PutVarint(b, exp);
      PutUvarint(b, seq);
    }
  }
  return b;
}

utils::Result<std::uint64_t> HashWheel::Decode(std::string_view b) {
  if (b.size() < headerLen) return utils::Fail(errThwShortBuffer);
  if (b[0] != 1) return utils::Fail(ErrInvalidVersion);
  // Reached only after the length and version checks, so those two refusals leave the wheel as it
  // was.
  for (auto& s : wheel_) s.reset();
  lowest_ = kNone;
  const std::uint64_t n = GetU64(b.data() + 1);
  const std::uint64_t high = GetU64(b.data() + 9);
  std::string_view in = b.substr(headerLen);
  // The count from the file only bounds the loop and reserves no memory; a count that is too large
  // ends at the first failed read.
  for (std::uint64_t i = 0; i < n; ++i) {
    std::int64_t exp = 0;
    std::uint64_t seq = 0;
    if (!ReadVarint(in, exp) || !ReadUvarint(in, seq)) return utils::Fail(errThwUnexpectedEOF);
    Add(seq, exp);
  }
  return high;
}

}  // namespace zelbim::filestore
