// Name rules of the generated code: schema names to names in code, file
// stems, C++ namespaces and identifiers that must not clash.
#pragma once

#include <string>
#include <string_view>

namespace protogen {

// Words start at the beginning, at an upper-case letter, after a digit and
// after an underscore followed by a lower-case letter (that underscore is
// dropped); every word's first letter is upper case; other underscores and
// digits stay; a leading underscore becomes X. "P2pMsg" -> "P2PMsg",
// "encrypt_token" -> "EncryptToken", "A_DH_PUK" stays.
std::string CamelCase(std::string_view s);

// Name in code of a field, as the decoder's texts show it: CamelCase, with a
// trailing underscore where it would clash with a record operation.
std::string CodeName(std::string_view field_name);

// C++ member of a field: the name in code, with a trailing underscore where it
// would clash with a C++-only operation or with the record's class name.
std::string MemberName(std::string_view field_name, std::string_view class_name);

// Enumeration constant names that are C++ keywords or common macros get a
// trailing underscore.
std::string EnumValueName(std::string_view name);

// "go_protos" -> "go_protos", "a.b" -> "a::b".
std::string Namespace(std::string_view package);

// File name without directories and ".proto", CamelCased: "group_info.proto"
// -> "GroupInfo". Names the file's error values.
std::string FileStem(std::string_view file_name);

// The file name without ".proto", directories kept: base of the outputs.
std::string OutputBase(std::string_view file_name);

}  // namespace protogen
