// Compression of block files: a compressed block file is the metadata
// ("cmp", the algorithm byte, the content's length as uvarint), the S2
// stream of the content without its last 8 bytes, then those 8 bytes as
// they are, so the last record's checksum reads straight off the file's end.
//
// Plain functions and values: safe from any thread.
#pragma once

#include "utils/error.h"
#include "zelbim/filestore/config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelbim::filestore {

inline const utils::Error& errUncompressedTooShort = ::utils::ErrorConstant("uncompressed buffer is too short");
inline const utils::Error& errCompressedTooShort = ::utils::ErrorConstant("compressed buffer is too short");
inline const utils::Error& errUnknownCompression = ::utils::ErrorConstant("compression algorithm not known");
inline const utils::Error& errMetadataIncomplete = ::utils::ErrorConstant("metadata incomplete");

// "cmp", algorithm byte, uvarint of up to 10 bytes.
inline constexpr std::size_t kMaxMetadataLen = 14;

struct CompressionInfo {
  StoreCompression Algorithm = StoreCompression::NoCompression;
  std::uint64_t OriginalSize = 0;

  // The metadata's length at the front of `b`, 0 when `b` carries none.
  utils::Result<std::size_t> UnmarshalMetadata(std::string_view b);
  // Appends the metadata to `out`.
  void MarshalMetadata(std::string& out) const;
};

utils::Result<std::string> Compress(StoreCompression alg, std::string_view buf);
utils::Result<std::string> Decompress(StoreCompression alg, std::string_view buf);

// The block content of deciphered file bytes, compressed or not. The
// metadata's size is not checked against what the stream holds.
utils::Result<std::string> decompressIfNeeded(std::string_view buf);
// The same, also telling how the bytes were stored.
utils::Result<std::string> decompressIfNeeded(std::string_view buf, StoreCompression& stored);

// What a compressed block file that does not decompress still holds: a
// start of its content, whose records the caller checks, and the content's
// length the metadata states. The whole content only when the stream reads
// in full to that length; none for broken metadata or an unknown algorithm.
struct SalvagedContent {
  std::string content;
  std::uint64_t size = 0;
};
SalvagedContent salvageCompressed(std::string_view buf);

}  // namespace zelbim::filestore
