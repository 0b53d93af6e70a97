/*
 * Builds JSON text by appending to one string, without a tree in between. The free functions
 * encode single strings and floating point numbers; JsonWriter puts commas, colons and brackets
 * around them with the help of a stack of flags for the open containers. Key and the value methods
 * call BeforeValue first, so the separator is out before the value. The caller keeps Begin and End
 * calls paired and gives each Key one value.
 */
#include "utils/json_writer.h"

#include <charconv>
#include <cmath>

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 16 bits as four hex digits, so code must be at most 0xFFFF. For '<' (0x3c) the
// digits are 0, 0, 3, c.
void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Bytes written as they are: printable ASCII but the quote, the backslash
// and the three HTML characters.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above
// U+10FFFF are invalid). Sets *code to the decoded code point.
size_t Utf8Sequence(std::string_view s, size_t i, unsigned* code) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t need;
  unsigned min;
  unsigned cp;
  if (b0 < 0xC2) return 0;  // continuation bytes and overlong two-byte leads
  if (b0 < 0xE0) { need = 2; min = 0x80; cp = b0 & 0x1F; }
  else if (b0 < 0xF0) { need = 3; min = 0x800; cp = b0 & 0x0F; }
  else if (b0 < 0xF5) { need = 4; min = 0x10000; cp = b0 & 0x07; }
  else return 0;
  // Tested before the loop, which would otherwise read past the end of s.
  if (i + need > s.size()) return 0;
  for (size_t k = 1; k < need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches the overlong forms that the lead byte let through: E0 80 80 decodes to 0, below
  // 0x800. ED A0 80 decodes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code = cp;
  return need;
}

template <typename F>
bool AppendFloating(std::string& out, F v, F low, F high) {
  if (!std::isfinite(v)) return false;
  F abs = std::fabs(v);
  // Zero is below low too, but is kept in plain notation: 0, not 0e+00.
  bool exponent = abs != 0 && (abs < low || abs >= high);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = text.size();
  // Exponents carry no leading zero: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
  } else {
    out.append(text);
  }
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of plain bytes goes in one append, not a byte at a time.
    size_t end = i;
    while (end < s.size() && Plain(static_cast<unsigned char>(s[end]))) ++end;
    if (end != i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) AppendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t len = Utf8Sequence(s, i, &code);
    if (len == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right behind a bad byte is kept: C3 28
      // gives the escape and then an opening parenthesis.
      ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (code == 0x2028 || code == 0x2029) {
      AppendUnicodeEscape(out, code);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t len = Utf8Sequence(s, i, &code);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string JsonString(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping: the two extra bytes are the quotes.
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

bool AppendJsonDouble(std::string& out, double v) { return AppendFloating<double>(out, v, 1e-6, 1e21); }

bool AppendJsonFloat(std::string& out, float v) { return AppendFloating<float>(out, v, 1e-6f, 1e21f); }

void JsonWriter::BeforeValue() {
  // This value belongs to the key just written, whose own BeforeValue call has already placed the
  // comma and marked the container.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Runs before the push, so that the comma and the mark go to the enclosing container and not to
  // the new one.
  BeforeValue();
  out_ += '{';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  if (!has_element_.empty()) has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  if (!has_element_.empty()) has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  // An int64_t takes at most 20 characters, sign included, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonDouble(out_, v)) {
    // The comma or the key is already out, so null fills the place and keeps the text well formed.
    // ok_ stays false from then on.
    out_ += "null";
    ok_ = false;
  }
  return *this;
}

JsonWriter& JsonWriter::Float(float v) {
  BeforeValue();
  if (!AppendJsonFloat(out_, v)) {
    out_ += "null";
    ok_ = false;
  }
  return *this;
}

JsonWriter& JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace utils
