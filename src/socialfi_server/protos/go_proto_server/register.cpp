// The social-finance records' registration: the file's 53 records in
// declaration order, then the file. Its error values are constants, made
// before any code runs. Runs once, from the start-up or whichever use of
// the file comes first.
#include "socialfi_server/protos/go_proto_server/register.h"

#include "protort/registry.h"
#include "socialfi_server/protos/go_proto_server/socialfi_data.pb.h"

namespace go_proto_server {

void RegisterSocialfiProtos() {
  static const bool done = [] {
    RegisterSocialfiData(protort::GlobalRegistry());
    return true;
  }();
  (void)done;
}

}  // namespace go_proto_server
