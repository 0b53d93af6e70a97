/*
 * Appends readable forms of values to a string the caller owns: labelled fields, quoted text,
 * numbers, redaction marks, unknown wire fields and base64. The Text helpers write the label as
 * given, then the value, then one space, so consecutive calls need no separator logic. Existing
 * content of the string is kept; only Base64 starts a fresh one.
 */
#include "protort/forms.h"

#include <charconv>
#include <cmath>

#include "protort/wire.h"

namespace protort {

void AppendTextString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and break the range test and the
    // shifts below.
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b < 0x20 || b > 0x7E) {
          // Always three octal digits, so a digit that follows in the text cannot be read as part
          // of the escape: byte 0xE9 becomes \351, and byte 1 before a "2" becomes \0012.
          out += '\\';
          out += static_cast<char>('0' + (b >> 6));
          out += static_cast<char>('0' + ((b >> 3) & 7));
          out += static_cast<char>('0' + (b & 7));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void TextInt(std::string& out, std::string_view label, int64_t v) {
  out += label;
  out += std::to_string(v);
  out += ' ';
}

void TextUint(std::string& out, std::string_view label, uint64_t v) {
  out += label;
  out += std::to_string(v);
  out += ' ';
}

void TextBool(std::string& out, std::string_view label, bool v) {
  out += label;
  out += v ? "true" : "false";
  out += ' ';
}

void TextDouble(std::string& out, std::string_view label, double v) {
  out += label;
  AppendTextDouble(out, v);
  out += ' ';
}

void TextQuoted(std::string& out, std::string_view label, std::string_view v) {
  out += label;
  AppendTextString(out, v);
  out += ' ';
}

// The value goes out as it is, without quotes or escapes, unlike in TextQuoted.
void TextWord(std::string& out, std::string_view label, std::string_view v) {
  out += label;
  out += v;
  out += ' ';
}

void TextRedactedItem(std::string& out, std::string_view label, size_t n) {
  out += label;
  AppendRedacted(out, n);
  out += ' ';
}

void AppendTextDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, at most 24 characters. It adds no terminator, so res.ptr marks the end.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

namespace {

void AppendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Without a schema the wire type alone picks the form: bytes 18 05 (hex) give "3:5 ", and
// length-delimited data prints as a quoted string. The loop relies on the readers to advance pos.
// Text written before an early return stays in the string.
void AppendUnknownText(std::string& out, std::string_view unknown) {
  const uint8_t* d = Bytes(unknown);
  size_t len = unknown.size();
  size_t pos = 0;
  // The bytes passed the skip routine when they were kept, so they parse;
  // stop quietly at anything odd all the same.
  while (pos < len) {
    uint64_t tag;
    if (ReadVarint(d, len, pos, tag) != WireFail::kNone) return;
    uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {
        uint64_t v;
        if (ReadVarint(d, len, pos, v) != WireFail::kNone) return;
        AppendUnsigned(out, field);
        out += ':';
        AppendUnsigned(out, v);
        out += ' ';
        break;
      }
      case 1: {
        uint64_t v;
        if (ReadFixed64(d, len, pos, v) != WireFail::kNone) return;
        AppendUnsigned(out, field);
        out += ':';
        AppendUnsigned(out, v);
        out += ' ';
        break;
      }
      case 5: {
        uint32_t v;
        if (ReadFixed32(d, len, pos, v) != WireFail::kNone) return;
        AppendUnsigned(out, field);
        out += ':';
        AppendUnsigned(out, v);
        out += ' ';
        break;
      }
      case 2: {
        std::string_view s;
        if (ReadView(d, len, pos, s) != WireFail::kNone) return;
        AppendUnsigned(out, field);
        out += ':';
        AppendTextString(out, s);
        out += ' ';
        break;
      }
      // Groups need no recursion: the members are read by the same loop, and the end tag writes
      // the closing brace.
      case 3:
        AppendUnsigned(out, field);
        out += ":{ ";
        break;
      case 4: out += "} "; break;
      default: return;
    }
  }
}

void AppendRedacted(std::string& out, size_t n) {
  out += "[redacted ";
  out += std::to_string(n);
  out += " bytes]";
}

void AppendBase64(std::string& out, std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* d = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes: "abc" is 0x616263, giving
    // 24, 22, 9, 35 and so "YWJj".
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Leftover bytes are padded with zero bits and "=" up to four characters: "a" gives "YQ==", "ab"
  // gives "YWI=". With nothing left over, or empty input, neither branch runs.
  if (n - i == 1) {
    uint32_t v = d[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

std::string Base64(std::string_view s) {
  std::string out;
  AppendBase64(out, s);
  return out;
}

}  // namespace protort
