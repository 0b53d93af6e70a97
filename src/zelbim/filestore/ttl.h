// Per-message time to live: the "Log-TTL" header and its grammar, the
// duration texts it accepts, the timing wheel `HashWheel` that holds the
// expiry of every message with a TTL, and its state file "thw.db"; the
// header block of a subject delete marker.
//
// The parsers are plain functions, safe from any thread. A HashWheel is not
// safe for concurrent use: its store guards it with the store lock.
#pragma once

#include "utils/error.h"
#include "zelbim/filestore/errors.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelbim::filestore {

inline constexpr std::string_view LogMessageTTL = "Log-TTL";
inline constexpr std::string_view LogMarkerReason = "Log-Marker-Reason";
inline constexpr std::string_view MarkerReasonMaxAge = "MaxAge";
inline constexpr std::string_view MarkerReasonPurge = "Purge";

inline constexpr std::int64_t tickDuration = 1'000'000'000;  // ns
inline constexpr int wheelBits = 12;
inline constexpr std::uint64_t wheelSize = 1u << wheelBits;
inline constexpr std::uint64_t wheelMask = wheelSize - 1;
inline constexpr std::size_t headerLen = 17;

inline const utils::Error& errThwShortBuffer = ::utils::ErrorConstant("short buffer");
inline const utils::Error& errThwUnexpectedEOF = ::utils::ErrorConstant("unexpected EOF");
// An append whose TTL puts its expiry past the signed 64-bit nanosecond
// range: the wheel could not hold it.
inline const utils::Error& errMsgTTLInvalid = ::utils::ErrorConstant("invalid per-message TTL");

// A duration text as signed nanoseconds: an optional sign, then terms of a
// decimal number (an optional fraction, one side of the point may be empty)
// followed at once by ns, us, µs, ms, s, m or h; "0" alone is zero. None
// when the text is no duration or its total leaves the signed 64-bit range.
std::optional<std::int64_t> ParseDuration(std::string_view text);

// Whole seconds as hours, minutes and seconds with leading zero units left
// out: 45 -> "45s", 90 -> "1m30s", 7200 -> "2h0m0s".
std::string DurationText(std::int64_t seconds);

struct errOpts {
  const ApiError* err = nullptr;
};
using ErrOpt = std::function<void(errOpts&)>;
// The table's invalid-TTL record, or the record an option leaves in `err`.
const ApiError* NewLSMessageTTLInvalidError(std::initializer_list<ErrOpt> opts = {});

// The value of the first occurrence of `key` in a header block, when that
// occurrence starts a line (after CR LF) and is followed by ":"; spaces
// after the colon skipped, up to the next CR LF or the end. A first
// occurrence that does not qualify means no value, whatever follows.
std::optional<std::string_view> sliceHeader(std::string_view key, std::string_view hdr);

// A TTL in whole seconds: -1 never expires, 0 none. With `err` set the TTL
// is 0.
struct MessageTTL {
  std::int64_t ttl = 0;
  const ApiError* err = nullptr;
  bool operator==(const MessageTTL&) const = default;
};
MessageTTL parseMessageTTL(std::string_view text);
// No header, or an empty value: TTL 0 without error.
MessageTTL getMessageTTL(std::string_view hdr);

// ts + ttl seconds in ns; none when it leaves the signed 64-bit range.
std::optional<std::int64_t> TTLExpiry(std::int64_t ts, std::int64_t ttl);

// "LOG/1.0\r\nLog-Marker-Reason: <reason>\r\nLog-TTL: <ttl as text>\r\n\r\n"
std::string SubjectDeleteMarkerHeader(std::string_view reason, std::int64_t ttl);

// Expiry times of sequences in 4,096 positions of one whole second each
// (wrapping), so that an expiry pass visits only the positions between the
// earliest expiry and now.
class HashWheel {
 public:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  HashWheel() = default;

  static std::uint64_t getPosition(std::int64_t expires) {
    return static_cast<std::uint64_t>(expires / tickDuration) & wheelMask;
  }
  void Add(std::uint64_t seq, std::int64_t expires);
  // Hands every entry due at `now` (Unix ns) to `cb` and drops it. The walk
  // runs from the earliest expiry's position up to, not including, the
  // position of now + 1 s: when both fall on one position it expires
  // nothing that call. A slot's due entries leave it before their calls, so
  // a callback may add to the wheel.
  void ExpireTasks(std::int64_t now, const std::function<void(std::uint64_t seq, std::int64_t expires)>& cb);
  std::int64_t GetNextExpiration(std::int64_t before) const { return lowest_ < before ? lowest_ : kNone; }
  // The "thw.db" bytes: version 1, the entry count, `highSeq` (each 8 bytes
  // little-endian), then per entry a zigzag varint expiry and a varint
  // sequence, positions in order.
  std::string Encode(std::uint64_t highSeq) const;
  // Empties the positions (the count stays) and adds the file's entries;
  // entries read before a cut-off one stay. Returns the high sequence.
  utils::Result<std::uint64_t> Decode(std::string_view b);

  std::uint64_t Count() const { return count_; }
  std::int64_t Lowest() const { return lowest_; }

 private:
  struct Slot {
    std::unordered_map<std::uint64_t, std::int64_t> entries;
    std::int64_t lowest = kNone;
  };
  void updateLowestExpires();

  std::array<std::unique_ptr<Slot>, wheelSize> wheel_{};
  std::int64_t lowest_ = kNone;
  std::uint64_t count_ = 0;
};

}  // namespace zelbim::filestore
