/*
 * Frames data as a stream of typed chunks and reads such streams back, using the block codec for
 * compressed bodies. Writing emits an identifier chunk, then one data chunk per slice of input,
 * each with a masked CRC-32C of its decoded bytes. Reading first walks the chunk headers to size
 * the output, then decodes in one loop that serves both strict decoding and salvage. The two
 * differ only in what survives a fault: a strict decode returns just the error, a salvage returns
 * the bytes recovered along with it.
 */
#include "zelbim/filestore/s2/stream.h"

#include "zelbim/filestore/s2/block.h"

#include <crypto++/crc.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace zelbim::filestore::s2 {
namespace s2_stream_internal {

// A whole chunk in itself: type 0xff, the 3-byte little-endian length 6, then the six identifying
// bytes. The array also holds a terminating NUL, which the length of 10 leaves out.
constexpr char kIdentifier[] = "\xff\x06\x00\x00S2sTwO";
constexpr std::size_t kIdentifierLen = 10;
constexpr std::size_t kChunkHeader = 4;
constexpr std::size_t kCrcLen = 4;
constexpr unsigned char kCompressed = 0x00;
constexpr unsigned char kUncompressed = 0x01;
constexpr unsigned char kStreamId = 0xff;

// Little-endian, for n up to 4. There is no bounds check, so callers first make sure that at + n
// lies within s.
inline std::uint32_t Load(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

inline void Store(char* p, std::uint32_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace s2_stream_internal

std::uint32_t Crc32c(std::string_view data) {
  CryptoPP::CRC32C crc;
  crc.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  CryptoPP::byte digest[4];
  crc.Final(digest);
  // Crypto++ gives the value's bytes low first.
  return static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
         static_cast<std::uint32_t>(digest[2]) << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
}

// Rotates right by 15 bits and adds a constant modulo 2^32; the wraparound is intended. A crc of 0
// becomes 0xa282ead8.
std::uint32_t MaskedCrc(std::uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

void AppendStream(std::string& out, std::string_view src) {
  namespace in = s2_stream_internal;
  out.append(in::kIdentifier, in::kIdentifierLen);
  for (std::size_t at = 0; at < src.size(); at += kStreamBlockSize) {
    const std::string_view part = src.substr(at, kStreamBlockSize);
    // An index rather than a pointer, since the appends below may reallocate `out`.
    const std::size_t head = out.size();
    // Placeholder for header and checksum: the chunk's type and length are known only once the
    // block has been encoded.
    out.append(in::kChunkHeader + in::kCrcLen, '\0');
    AppendBlock(out, part);
    // Counts checksum plus block but not the 4-byte header, as the length field does.
    std::size_t body = out.size() - head - in::kChunkHeader;
    // For a part of 1600 bytes the limit is 1600 - 100 = 1500: a block of 1499 bytes is kept, one
    // of 1500 gives way to the raw bytes.
    unsigned char type = in::kCompressed;
    // A block that saves little is not worth its decoding.
    if (body - in::kCrcLen >= part.size() - part.size() / 16) {
      out.resize(head + in::kChunkHeader + in::kCrcLen);
      out.append(part);
      body = in::kCrcLen + part.size();
      type = in::kUncompressed;
    }
    out[head] = static_cast<char>(type);
    in::Store(&out[head + 1], static_cast<std::uint32_t>(body), 3);
    in::Store(&out[head + in::kChunkHeader], MaskedCrc(Crc32c(part)), in::kCrcLen);
  }
}

std::string EncodeStream(std::string_view src) {
  std::string out;
  out.reserve(32 + src.size() + src.size() / 8);
  AppendStream(out, src);
  return out;
}

namespace s2_stream_internal {

// The bytes the stream's data chunks announce: one allocation for the
// whole output. At most `max_len`, and at most 32 times the input, so a few
// hostile chunks announcing 4 MiB each do not reserve more than a real
// stream would need.
std::size_t AnnouncedLen(std::string_view stream, std::size_t max_len) {
  max_len = std::min(max_len, stream.size() * 32);
  std::size_t total = 0;
  // pos never passes stream.size(), so the unsigned subtraction can't wrap.
  for (std::size_t pos = 0; stream.size() - pos >= kChunkHeader;) {
    const auto type = static_cast<unsigned char>(stream[pos]);
    const std::size_t len = Load(stream, pos + 1, 3);
    pos += kChunkHeader;
    if (len > stream.size() - pos) break;
    std::size_t n = 0;
    if (type == kUncompressed && len >= kCrcLen) {
      n = len - kCrcLen;
    } else if (type == kCompressed && len >= kCrcLen) {
      // An unreadable or oversized length counts as 0 here; Decode is what reports it.
      n = DecodedLen(stream.substr(pos + kCrcLen, len - kCrcLen)).value_or(0);
    }
    // A 3-byte length can announce nearly 16 MiB of raw data, more than Decode accepts in one
    // chunk.
    total += std::min(n, kMaxBlockSize);
    if (total >= max_len) return max_len;
    pos += len;
  }
  return total;
}

}  // namespace s2_stream_internal

namespace s2_stream_internal {

// Decodes into `out`; the first fault is returned. A salvage keeps going
// past a checksum that does not match, and keeps the decoded start of the
// chunk it stops in; `whole` tells whether every chunk was read in full.
utils::Status Decode(std::string_view stream, std::size_t max_len, bool salvage, std::string& out, bool& whole) {
  whole = false;
  out.reserve(AnnouncedLen(stream, max_len));
  std::optional<utils::Error> mismatch;
  bool identified = false;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    if (stream.size() - pos < kChunkHeader) return utils::Fail(ErrCorrupt);
    const auto type = static_cast<unsigned char>(stream[pos]);
    std::size_t len = Load(stream, pos + 1, 3);
    pos += kChunkHeader;
    const bool cut = len > stream.size() - pos;
    // Only a salvage goes on with a cut chunk, and only for data after the identifier; it then
    // works on the bytes that are left.
    if (cut && !(salvage && identified && (type == kCompressed || type == kUncompressed)))
      return utils::Fail(ErrCorrupt);
    if (cut) len = stream.size() - pos;
    const std::string_view body = stream.substr(pos, len);
    pos += len;
    if (!identified && type != kStreamId) return utils::Fail(ErrCorrupt);
    // An identifier may come again later, so concatenated streams decode as one.
    if (type == kStreamId) {
      if (body != "S2sTwO" && body != "sNaPpY") return utils::Fail(ErrCorrupt);
      identified = true;
      continue;
    }
    if (type == kCompressed || type == kUncompressed) {
      if (len < kCrcLen) return utils::Fail(ErrCorrupt);
      const std::uint32_t want = Load(body, 0, kCrcLen);
      const std::string_view data = body.substr(kCrcLen);
      const std::size_t start = out.size();
      if (type == kCompressed) {
        auto n = DecodedLen(data);
        if (!n) return utils::Fail(n.error());
        // Each chunk is checked before it is appended, which keeps start within max_len and this
        // subtraction from wrapping.
        if (*n > max_len - start) return utils::Fail(ErrTooLarge);
        auto st = salvage ? AppendDecodedPrefix(out, data) : AppendDecodedBlock(out, data);
        if (!st) return utils::Fail(st.error());
      } else {
        if (data.size() > kMaxBlockSize || data.size() > max_len - start) return utils::Fail(ErrTooLarge);
        out.append(data);
      }
      // Must come before the checksum test, as the checksum covers the full chunk and a part of it
      // would be misreported as a mismatch.
      if (cut) return utils::Fail(ErrCorrupt);
      if (MaskedCrc(Crc32c(std::string_view(out).substr(start))) != want) {
        if (!salvage) return utils::Fail(ErrCRC);
        if (!mismatch) mismatch = ErrCRC;
      }
      continue;
    }
    // Types 0x02 to 0x7f end the decode, while 0x80 to 0xfe are passed over.
    if (type < 0x80) return utils::Fail(ErrUnsupported);
    // Padding and reserved skippable chunks carry nothing for us.
  }
  // Reached even after a checksum mismatch in a salvage, so `whole` can be true while an error is
  // returned.
  whole = true;
  if (mismatch) return utils::Fail(*mismatch);
  return {};
}

}  // namespace s2_stream_internal

utils::Result<std::string> DecodeStream(std::string_view stream, std::size_t max_len) {
  std::string out;
  bool whole = false;
  if (auto st = s2_stream_internal::Decode(stream, max_len, false, out, whole); !st) return utils::Fail(st.error());
  return out;
}

Salvaged SalvageStream(std::string_view stream, std::size_t max_len) {
  Salvaged s;
  if (auto st = s2_stream_internal::Decode(stream, max_len, true, s.data, s.whole); !st) s.fault = st.error();
  return s;
}

}  // namespace zelbim::filestore::s2
