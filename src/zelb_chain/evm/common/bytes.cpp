/*
 * Turns hex text into bytes and back, pads byte strings, and compresses them with zlib. FromHex
 * only evens out the digit count and leaves the decoding to Hex2Bytes, which returns whatever it
 * decoded before the first unreadable pair. ZipBytes is the one function here that reports a
 * failure to its caller.
 */
#include "zelb_chain/evm/common/bytes.h"

#include <zlib.h>

#include "utils/hex.h"

namespace zelb_chain::evm::common {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasHexPrefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

}  // namespace

std::string Hex2Bytes(std::string_view s) {
  if (HasHexPrefix(s)) s.remove_prefix(2);
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string FromHex(std::string_view s) {
  if (HasHexPrefix(s)) s.remove_prefix(2);
  // An odd count must be padded first, since Hex2Bytes ignores a lone last digit: "123" becomes
  // "0123" and gives 01 23, where decoding it directly would give just 12.
  if (s.size() % 2 == 0) return Hex2Bytes(s);
  std::string padded;
  padded.reserve(s.size() + 1);
  padded.push_back('0');
  padded.append(s);
  return Hex2Bytes(padded);
}

std::string Bytes2Hex(std::string_view b) { return utils::HexEncode(b); }

std::string LeftPadBytes(std::string_view b, size_t l) {
  if (l <= b.size()) return std::string(b);
  std::string out(l - b.size(), '\0');
  out.append(b);
  return out;
}

std::string RightPadBytes(std::string_view b, size_t l) {
  if (l <= b.size()) return std::string(b);
  std::string out(b);
  out.resize(l, '\0');
  return out;
}

utils::Result<std::string> ZipBytes(std::string_view b) {
  // Zeroed allocator fields make zlib use its default allocator; deflateInit2 reads them.
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return utils::Fail(std::string("gzip: ") + (zs.msg ? zs.msg : "init failed"));
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(b.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
  zs.avail_in = static_cast<uInt>(b.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc;
  // deflateBound covers the whole stream, so one call finishes unless the
  // input is larger than one call takes.
  while ((rc = deflate(&zs, Z_FINISH)) == Z_OK || rc == Z_BUF_ERROR) {
    // Z_BUF_ERROR with output room left means no progress is possible, so a larger buffer would
    // not help.
    if (zs.avail_out != 0 && rc == Z_BUF_ERROR) break;
    // Taken before the resize, which may move the buffer; next_out is then aimed again past the
    // bytes already written.
    size_t used = out.size() - zs.avail_out;
    out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
  }
  if (rc != Z_STREAM_END) {
    std::string msg = std::string("gzip: ") + (zs.msg ? zs.msg : "deflate failed");
    deflateEnd(&zs);
    return utils::Fail(msg);
  }
  // Cuts off the unused tail of the estimate.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace zelb_chain::evm::common
