// The messaging records' registration order, file by file, as peers'
// runtimes see it: the files in the order of their names (cluster_info,
// common_data, data, device, group_info, group_raft, media, sync_data,
// task_info, usermessage), each with its enumerations, its records in
// declaration order and then the file itself.
// Runs once, from whichever file is initialised first; naming every file
// here also links every file in, whichever records a program uses.
#include "protort/registry.h"
#include "zelbim/protos/cluster_info.pb.h"
#include "zelbim/protos/common_data.pb.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/group_raft.pb.h"
#include "zelbim/protos/media.pb.h"
#include "zelbim/protos/sync_data.pb.h"
#include "zelbim/protos/task_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"

namespace go_protos {

void RegisterMessagingProtos() {
  static const bool done = [] {
    auto& r = protort::GlobalRegistry();
    RegisterClusterInfo(r);
    RegisterCommonData(r);
    RegisterData(r);
    RegisterDevice(r);
    RegisterGroupInfo(r);
    RegisterGroupRaft(r);
    RegisterMedia(r);
    RegisterSyncData(r);
    RegisterTaskInfo(r);
    RegisterUsermessage(r);
    return true;
  }();
  (void)done;
}

}  // namespace go_protos
