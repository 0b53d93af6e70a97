// protoc plugin: writes <file>.pb.h and <file>.pb.cpp for the protort runtime.
#include <google/protobuf/compiler/plugin.h>

#include "generator.h"

int main(int argc, char* argv[]) {
  protogen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
