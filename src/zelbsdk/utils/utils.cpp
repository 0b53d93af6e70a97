/*
 * Implements the hex decoder, the gzip decompressor and the envelope decoder. The first two have
 * no error result: the hex decoder returns what it had decoded before a fault, and the
 * decompressor returns its input. Envelope errors are logged and also passed to the caller.
 */
#include "zelbsdk/utils/utils.h"

#include <zlib.h>

#include <cstdio>

#include "rive2duraz/engine/log.h"
#include "zelbim/protos/group_envelope.h"

namespace zelbsdk::utils {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexFromString(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    if (hi < 0) {
      std::fprintf(stderr, "HexFromString: invalid byte: %#04x at offset %zu\n",
                   static_cast<unsigned char>(text[i]), i);
      return out;
    }
    // The first digit is checked before this, so "0a1" yields the byte 0a and then the odd-length
    // message, while a final "g" is reported as an invalid byte.
    if (i + 1 == text.size()) {
      std::fprintf(stderr, "HexFromString: odd length hex string\n");
      return out;
    }
    const int lo = HexDigit(text[i + 1]);
    if (lo < 0) {
      std::fprintf(stderr, "HexFromString: invalid byte: %#04x at offset %zu\n",
                   static_cast<unsigned char>(text[i + 1]), i + 1);
      return out;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string UnGZipBytes(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip format, so a plain zlib stream
  // also comes back unchanged.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::string(data);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // `Z_OK` means progress with the stream still open. Input that runs out early gives
    // `Z_BUF_ERROR`, which ends the loop.
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Frees zlib's state before the checks, so both returns below are covered; bytes left after the
  // stream also count as a fault.
  inflateEnd(&z);
  // Only a whole stream counts; a truncated or damaged one is not gzip.
  if (rc != Z_STREAM_END || z.avail_in != 0) return std::string(data);
  return out;
}

::utils::Result<go_protos::GroupBufMsg> ParseContentProto(std::string_view text) {
  auto msg = go_protos::ParseGroupBufMsgText(text);
  if (!msg) {
    if (msg.error() == go_protos::kErrGroupBufMsgBase64) {
      rive2duraz::engine::Log().Error("base64 data error: {}", msg.error().message());
    } else {
      rive2duraz::engine::Log().Error("ParseContentProto proto data error: {} , data = {}", msg.error().message(),
                                      text);
    }
  }
  return msg;
}

}  // namespace zelbsdk::utils
