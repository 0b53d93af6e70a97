#include "zelbstorage/comm/compress/gzip/gzip.h"

#include <zlib.h>

#include <cstring>

namespace zelbstorage::comm::compress::gzip {

namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits plus 16: gzip framing

std::string ZlibError(const char* what, int code, const z_stream& z) {
  std::string s = std::string("gzip: ") + what + " (" + std::to_string(code) + ")";
  if (z.msg != nullptr) s += std::string(": ") + z.msg;
  return s;
}

}  // namespace

utils::Result<std::string> Compress(std::string_view data) {
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return utils::Fail(ZlibError("deflateInit2", rc, z));
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return utils::Fail(ZlibError("deflate", rc, z));
  out.resize(n);
  return out;
}

utils::Result<std::string> Uncompress(std::string_view data) {
  // The header is checked first so that bytes that are not gzip fail rather
  // than read as an empty cut stream.
  if (data.size() < 10 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b || data[2] != 8) {
    return utils::Fail(kErrGzipHeader);
  }
  std::string out;
  size_t at = 0;
  char buf[64 * 1024];
  while (at < data.size()) {
    z_stream z{};
    int rc = inflateInit2(&z, kGzipWindow);
    if (rc != Z_OK) return utils::Fail(ZlibError("inflateInit2", rc, z));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(data.size() - at);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof(buf) - z.avail_out);
    } while (rc == Z_OK && z.avail_in > 0);
    if (rc == Z_OK && z.avail_in == 0) {
      // Drain what inflate still holds for a stream that simply ended here.
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
      } while (rc == Z_OK && z.avail_out == 0);
    }
    const size_t used = (data.size() - at) - z.avail_in;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) {
      at += used;
      // A following member must be gzip too; trailing zero padding ends it.
      if (at < data.size() && static_cast<unsigned char>(data[at]) != 0x1f) break;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) return out;  // cut short: what was read
    return utils::Fail(ZlibError("inflate", rc, z));
  }
  return out;
}

}  // namespace zelbstorage::comm::compress::gzip
