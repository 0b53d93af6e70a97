/*
 * Turns bytes into hex text and back. Encoding cannot fail; decoding gives up at the first bad
 * digit and returns no partial result.
 */
#include "utils/hex.h"

namespace utils {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  // Unsigned, so that 0xa5 indexes 10 and then 5; a signed char could shift to a negative index.
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = DigitValue(text[i]);
    int lo = DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a5", 10 << 4 | 5 gives 0xa5.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace utils
