// The S2 stream format: Snappy's framing format with S2's identifier and
// blocks of up to 4 MiB.
//
// A stream is a run of chunks, each a type byte, a 3-byte little-endian
// body length and the body:
//   0xff stream identifier, body "S2sTwO" (or Snappy's "sNaPpY"); first in
//        the stream, and it may come again (streams concatenate);
//   0x00 compressed data: the masked CRC-32C of the decoded data (4 bytes,
//        little-endian), then one block (block.h);
//   0x01 uncompressed data: the masked CRC-32C, then the data;
//   0xfe padding and 0x80..0xfd reserved: skipped;
//   0x02..0x7f reserved: the stream cannot be read (ErrUnsupported).
// The mask is ((crc >> 15) | (crc << 17)) + 0xa282ead8.
//
// The functions are pure: safe to call from any thread.
#pragma once

#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zelbim::filestore::s2 {

// The stream block our encoder writes: each chunk carries this much input.
inline constexpr std::size_t kStreamBlockSize = 1 << 20;

// CRC-32C (Castagnoli) of `data`, and its masked form as chunks carry it.
std::uint32_t Crc32c(std::string_view data);
std::uint32_t MaskedCrc(std::uint32_t crc);

// Appends the stream form of `src` to `out`: the "S2sTwO" identifier, then
// one chunk per kStreamBlockSize bytes of input (the last one shorter), a
// compressed chunk when its block saves at least 1/16 of the input, an
// uncompressed one otherwise. No input gives the identifier alone.
void AppendStream(std::string& out, std::string_view src);
std::string EncodeStream(std::string_view src);

// Decodes a whole stream. An empty input is an empty stream. Refused, with
// nothing read outside `stream`: a first chunk other than the identifier, a
// wrong identifier, a cut chunk or block, a corrupt block, a chunk holding
// more than kMaxBlockSize bytes (ErrTooLarge), a checksum that does not
// match (ErrCRC), a reserved unskippable chunk (ErrUnsupported), and output
// beyond `max_len` (ErrTooLarge).
utils::Result<std::string> DecodeStream(std::string_view stream,
                                        std::size_t max_len = std::numeric_limits<std::size_t>::max());

// What a damaged stream still holds. `data` is what its chunks decode to,
// up to the first chunk that cannot be framed or decoded, with the start
// that chunk decodes to (a cut chunk's kept bytes); a chunk whose checksum
// does not match is kept and the reading goes on, so what is taken from
// `data` must be checked by other means. `whole`: every chunk was read in
// full. `fault`: the first thing wrong (ErrCRC alone when only checksums
// failed); none for a sound stream, whose `data` is that of DecodeStream.
struct Salvaged {
  std::string data;
  bool whole = false;
  std::optional<utils::Error> fault;
};
Salvaged SalvageStream(std::string_view stream, std::size_t max_len = std::numeric_limits<std::size_t>::max());

}  // namespace zelbim::filestore::s2
