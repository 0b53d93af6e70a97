// The code generator behind protoc-gen-zelb.
//
// Parameters (comma-separated): "prefix=<dir>/", the include prefix of the
// generated headers (e.g. "utils/protos/"); "import=<file>=<dir>/", the prefix
// of an imported schema's header when it lies in another folder (default: the
// same prefix); "gogo_options", which adds the options 63017, 63018, 63020
// (true) and 63027 (false) to the descriptor's file options;
// "secret=<package>.<Record>.<field>" (repeatable), which gives every record
// of the file the redacted text form (AppendRedactedText) showing the named
// texts and byte strings by their length only; "redact" gives that form
// without naming a secret of the file; "namespace=<ns>", the C++ namespace
// of schemas without a package (default: the global namespace);
// "illegal_tag_key", which makes the illegal-tag text give the whole key
// value in place of the wire type.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

namespace protogen {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
};

}  // namespace protogen
