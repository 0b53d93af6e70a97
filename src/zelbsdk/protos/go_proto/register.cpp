// The client records' registration order as peers' runtimes see it: the
// files in the order of their names, each with its enumeration, its records
// in declaration order and then the file itself. Runs once, from whichever
// file is initialised first; naming every file here also links every file
// in, whichever records a program uses.
#include "protort/registry.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/blacks.pb.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/contact_group_block_result.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/summary_message.pb.h"

namespace go_proto {

void RegisterClientProtos() {
  static const bool done = [] {
    auto& r = protort::GlobalRegistry();
    RegisterAddressData(r);
    RegisterBlacks(r);
    RegisterBlocks(r);
    RegisterContactGroupBlockResult(r);
    RegisterFriends(r);
    RegisterGroupOperation(r);
    RegisterLoginPwd(r);
    RegisterSdkMessage(r);
    RegisterSummaryMessage(r);
    return true;
  }();
  (void)done;
}

}  // namespace go_proto
