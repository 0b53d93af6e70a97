// The S2 block format: a superset of Snappy's raw block format, the body of
// every compressed chunk of an S2 stream (stream.h).
//
// A block is the decoded length as an unsigned varint, then elements, each
// led by a tag byte whose low two bits give its kind:
//   00 literal: length-1 in the upper six bits when below 60; 60..63 say
//      that 1..4 little-endian bytes hold length-1;
//   01 copy of 4..11 bytes (length-4 in bits 2-4) at an 11-bit offset (bits
//      5-7 high, one byte low); offset 0 is S2's repeat: copy again from the
//      last offset, its length from bits 2-4 as 4..8, or 8 + one byte,
//      260 + two bytes, 65540 + three bytes;
//   10 copy of 1..64 bytes (length-1 in the upper six bits), 2-byte offset;
//   11 the same with a 4-byte offset.
// Offsets count back from the end of the output written so far; they must
// be 1..that length, and a repeat needs an earlier copy in the same block.
//
// The functions are pure: safe to call from any thread.
#pragma once

#include "utils/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelbim::filestore::s2 {

inline const utils::Error& ErrCorrupt = ::utils::ErrorConstant("s2: corrupt input");
inline const utils::Error& ErrCRC = ::utils::ErrorConstant("s2: corrupt input, crc mismatch");
inline const utils::Error& ErrTooLarge = ::utils::ErrorConstant("s2: decoded block is too large");
inline const utils::Error& ErrUnsupported = ::utils::ErrorConstant("s2: unsupported input");

// The largest decoded block a stream chunk may carry.
inline constexpr std::size_t kMaxBlockSize = 4 << 20;

// The most bytes AppendBlock writes for `n` input bytes.
std::size_t MaxEncodedLen(std::size_t n);

// Appends the block form of `src` to `out`. It uses only Snappy's element
// kinds (no repeats), so every Snappy block reader takes it as well; copies
// reach back over the whole block, and a copy at an offset above 65535 is
// at least 8 bytes long, so the output never exceeds MaxEncodedLen. `src`
// must be shorter than 4 GiB, the format's limit.
void AppendBlock(std::string& out, std::string_view src);

// The decoded length a block announces: ErrCorrupt for a broken varint,
// ErrTooLarge above `max_len`.
utils::Result<std::size_t> DecodedLen(std::string_view block, std::size_t max_len = kMaxBlockSize);

// Decodes a whole block and appends it to `out`; on an error `out` keeps
// its old length. Every element is checked against the input's and the
// announced output's ends before it is copied.
utils::Status AppendDecodedBlock(std::string& out, std::string_view block, std::size_t max_len = kMaxBlockSize);

// The same, but on an error past the length header `out` keeps what the
// block decoded to before the fault: a cut or damaged block's start.
utils::Status AppendDecodedPrefix(std::string& out, std::string_view block, std::size_t max_len = kMaxBlockSize);

// The decoded block as a new string.
utils::Result<std::string> DecodeBlock(std::string_view block, std::size_t max_len = kMaxBlockSize);

}  // namespace zelbim::filestore::s2
