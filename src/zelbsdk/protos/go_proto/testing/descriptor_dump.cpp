// Prints every registered schema file, in registration order, as its name and
// the hex of its gzip-compressed descriptor, one file a line: the input of
// check_descriptors.py, which reads them with python3-protobuf.
#include <cstdio>

#include "protort/registry.h"
#include "utils/hex.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

int main() {
  go_proto::RegisterClientProtos();
  const auto& r = protort::GlobalRegistry();
  for (const auto& name : r.FileNames()) {
    std::printf("%s %s\n", name.c_str(), utils::HexEncode(r.FindFile(name)->gz_descriptor).c_str());
  }
  return 0;
}
