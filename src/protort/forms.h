// Pieces of the two printable forms of a record: the compact protobuf text
// form (logs) and the JSON form (standard Base64 for byte strings).
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protort {

// "..." with \n \r \t \" \\ escaped and other bytes outside 0x20-0x7E as
// three octal digits.
void AppendTextString(std::string& out, std::string_view s);
// Shortest form that reads back to the same value; inf, -inf, nan.
void AppendTextDouble(std::string& out, double v);
// The retained unknown bytes as number:value items, each followed by a space.
void AppendUnknownText(std::string& out, std::string_view unknown);
// A secret value in the redacted text form: its length only,
// "[redacted 12 bytes]".
void AppendRedacted(std::string& out, size_t n);
// One item of the text form: the label (field name and colon), the value,
// one space. The generated text forms call one of these per field.
void TextInt(std::string& out, std::string_view label, int64_t v);
void TextUint(std::string& out, std::string_view label, uint64_t v);
void TextBool(std::string& out, std::string_view label, bool v);
void TextDouble(std::string& out, std::string_view label, double v);
// A text or byte string, quoted and escaped as AppendTextString does.
void TextQuoted(std::string& out, std::string_view label, std::string_view v);
// A word as it stands (an enumeration constant's name).
void TextWord(std::string& out, std::string_view label, std::string_view v);
// A secret value by its length only.
void TextRedactedItem(std::string& out, std::string_view label, size_t n);
// Standard Base64 with padding.
void AppendBase64(std::string& out, std::string_view s);
std::string Base64(std::string_view s);

}  // namespace protort
