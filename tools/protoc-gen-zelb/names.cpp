#include "names.h"

#include <set>

namespace protogen {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string CamelCase(std::string_view s) {
  std::string t;
  size_t i = 0;
  if (!s.empty() && s[0] == '_') {
    t += 'X';
    i = 1;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) continue;
    if (IsDigit(c)) {
      t += c;
      continue;
    }
    if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    t += c;
    while (i + 1 < s.size() && IsLower(s[i + 1])) t += s[++i];
  }
  return t;
}

std::string CodeName(std::string_view field_name) {
  static const std::set<std::string, std::less<>> kTaken = {
      "Reset", "String", "ProtoMessage", "Marshal", "MarshalTo", "MarshalToSizedBuffer", "Unmarshal",
      "Descriptor", "Size", "ExtensionRangeArray", "ExtensionMap"};
  std::string name = CamelCase(field_name);
  if (kTaken.contains(name)) name += '_';
  return name;
}

std::string MemberName(std::string_view field_name, std::string_view class_name) {
  static const std::set<std::string, std::less<>> kTaken = {
      "TypeName", "New", "WriteBackward", "UnmarshalAt", "AppendText", "WriteJson", "ReadJson", "ToJson",
      "FromJson", "MergeFromMessage", "XXX_Merge", "XXX_Size", "XXX_Marshal", "XXX_Unmarshal",
      "XXX_DiscardUnknown", "XXX_unrecognized", "default_instance", "AppendRedactedText", "RedactedString"};
  std::string name = CodeName(field_name);
  if (kTaken.contains(name) || name == class_name) name += '_';
  return name;
}

std::string EnumValueName(std::string_view name) {
  static const std::set<std::string, std::less<>> kReserved = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
      "catch", "char", "class", "compl", "concept", "const", "consteval", "constexpr", "constinit",
      "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete", "do",
      "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not",
      "not_eq", "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static", "static_assert",
      "static_cast", "struct", "switch", "template", "this", "thread_local", "throw", "true", "try",
      "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
      "wchar_t", "while", "xor", "xor_eq", "EOF", "NULL", "TRUE", "FALSE", "DOMAIN", "OVERFLOW",
      "UNDERFLOW", "stdin", "stdout", "stderr", "errno", "assert", "unix", "linux"};
  std::string out(name);
  if (kReserved.contains(out)) out += '_';
  return out;
}

std::string Namespace(std::string_view package) {
  std::string out;
  for (char c : package) {
    if (c == '.') out += "::";
    else out += c;
  }
  return out;
}

std::string OutputBase(std::string_view file_name) {
  std::string base(file_name);
  if (base.size() > 6 && base.ends_with(".proto")) base.resize(base.size() - 6);
  return base;
}

std::string FileStem(std::string_view file_name) {
  std::string base = OutputBase(file_name);
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  return CamelCase(base);
}

}  // namespace protogen
