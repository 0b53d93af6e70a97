// The code generator behind protoc-gen-zelb.
//
// Parameter: "prefix=<dir>/" is the include prefix under which the generated
// headers are found (e.g. "utils/protos/"); imports are included with the
// same prefix.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

namespace protogen {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
};

}  // namespace protogen
