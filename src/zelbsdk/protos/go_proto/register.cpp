// The client records' registration order as peers' runtimes see it: the
// files in the order of their names, each with its enumeration, its records
// in declaration order and then the file itself. Runs once, from whichever
// file is initialised first; naming every file here also links every file
// in, whichever records a program uses.
#include "protort/registry.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"

namespace go_proto {

void RegisterClientProtos() {
  static const bool done = [] {
    auto& r = protort::GlobalRegistry();
    RegisterGroupOperation(r);
    RegisterSdkMessage(r);
    return true;
  }();
  (void)done;
}

}  // namespace go_proto
