/*
 * Packs and unpacks block content, keeping its last 8 bytes outside the S2 stream. Compress and
 * Decompress deal only with the stream and those bytes; the metadata in front goes through
 * CompressionInfo, and a writer must put it before Compress's output. decompressIfNeeded joins
 * both steps for reading, while salvageCompressed walks the same layout but returns what it can
 * recover instead of an error.
 */
#include "zelbim/filestore/compress.h"

#include "zelbim/filestore/s2/stream.h"
#include "zelbim/filestore/varint.h"

namespace zelbim::filestore {
namespace {

constexpr std::size_t kTail = 8;  // the last record's checksum, kept raw
constexpr std::string_view kMagic = "cmp";

}  // namespace

utils::Result<std::size_t> CompressionInfo::UnmarshalMetadata(std::string_view b) {
  Algorithm = StoreCompression::NoCompression;
  OriginalSize = 0;
  // Five bytes is the least that holds the magic, the algorithm and a one-byte size. Returning 0
  // means plain content, not failure.
  if (b.size() < 5 || b.substr(0, 3) != kMagic) return 0;
  // An unknown algorithm passes here; Decompress rejects it.
  Algorithm = static_cast<StoreCompression>(static_cast<unsigned char>(b[3]));
  std::string_view in = b.substr(4);
  const std::size_t before = in.size();
  if (!ReadUvarint(in, OriginalSize)) return utils::Fail(errMetadataIncomplete);
  // ReadUvarint moves `in` past the size: for 300, stored as AC 02, this gives 4 + 2 = 6.
  return 4 + (before - in.size());
}

void CompressionInfo::MarshalMetadata(std::string& out) const {
  out.append(kMagic);
  out.push_back(static_cast<char>(Algorithm));
  PutUvarint(out, OriginalSize);
}

utils::Result<std::string> Compress(StoreCompression alg, std::string_view buf) {
  // Checked before the switch, so plain content under 8 bytes fails too and the subtractions below
  // cannot wrap.
  if (buf.size() < kTail) return utils::Fail(errUncompressedTooShort);
  switch (alg) {
    case StoreCompression::NoCompression:
      return std::string(buf);
    case StoreCompression::S2Compression: {
      // The encoder writes to memory and cannot fail or take less than given.
      std::string out;
      s2::AppendStream(out, buf.substr(0, buf.size() - kTail));
      out.append(buf.substr(buf.size() - kTail));
      return out;
    }
  }
  return utils::Fail(errUnknownCompression);
}

utils::Result<std::string> Decompress(StoreCompression alg, std::string_view buf) {
  if (buf.size() < kTail) return utils::Fail(errCompressedTooShort);
  switch (alg) {
    case StoreCompression::NoCompression:
      return std::string(buf);
    case StoreCompression::S2Compression: {
      auto out = s2::DecodeStream(buf.substr(0, buf.size() - kTail));
      if (!out) return utils::Fail(utils::Error("error reading compression reader: " + out.error().message(), out.error()));
      out->append(buf.substr(buf.size() - kTail));
      return std::move(*out);
    }
  }
  return utils::Fail(errUnknownCompression);
}

utils::Result<std::string> decompressIfNeeded(std::string_view buf, StoreCompression& stored) {
  CompressionInfo meta;
  auto n = meta.UnmarshalMetadata(buf);
  if (!n) return utils::Fail(n.error());
  // Broken metadata leaves `stored` untouched; a failed decompression leaves it NoCompression.
  stored = StoreCompression::NoCompression;
  if (*n == 0) return std::string(buf);
  auto out = Decompress(meta.Algorithm, buf.substr(*n));
  if (out) stored = meta.Algorithm;
  return out;
}

SalvagedContent salvageCompressed(std::string_view buf) {
  SalvagedContent out;
  CompressionInfo meta;
  auto n = meta.UnmarshalMetadata(buf);
  if (!n || *n == 0 || meta.Algorithm != StoreCompression::S2Compression) return out;
  out.size = meta.OriginalSize;
  const std::string_view body = buf.substr(*n);
  if (body.size() >= kTail) {
    // Only checksums wrong: the kept last 8 bytes still end the content.
    auto s = s2::SalvageStream(body.substr(0, body.size() - kTail));
    // The raw tail belongs right after the stream's data, so it is joined only if nothing is
    // missing: for size 300, exactly 292 bytes.
    if (s.whole && s.data.size() + kTail == meta.OriginalSize) {
      out.content = std::move(s.data);
      out.content.append(body.substr(body.size() - kTail));
      return out;
    }
  }
  // Cut or damaged: the file's last bytes may be the stream's own.
  auto s = s2::SalvageStream(body);
  out.content = std::move(s.data);
  // The stream never held the last 8 bytes, so anything beyond size - 8 is not content.
  if (meta.OriginalSize >= kTail && out.content.size() > meta.OriginalSize - kTail)
    out.content.resize(meta.OriginalSize - kTail);
  return out;
}

utils::Result<std::string> decompressIfNeeded(std::string_view buf) {
  StoreCompression stored;
  return decompressIfNeeded(buf, stored);
}

}  // namespace zelbim::filestore
