// The package's registration order, file by file, as peers' runtimes see it:
// message, message_multicast, multicastmsg, node, proxyinfo, searchnodeinfo,
// vnode. Runs once, from whichever file is initialised first.
#include "protort/registry.h"
#include "rive2duraz/protos/message.pb.h"
#include "rive2duraz/protos/message_multicast.pb.h"
#include "rive2duraz/protos/multicastmsg.pb.h"
#include "rive2duraz/protos/node.pb.h"
#include "rive2duraz/protos/proxyinfo.pb.h"
#include "rive2duraz/protos/searchnodeinfo.pb.h"
#include "rive2duraz/protos/vnode.pb.h"

namespace go_protos {

void RegisterGoProtos() {
  static const bool done = [] {
    auto& r = protort::GlobalRegistry();
    RegisterMessage(r);
    RegisterMessageMulticast(r);
    RegisterMulticastmsg(r);
    RegisterNode(r);
    RegisterProxyinfo(r);
    RegisterSearchnodeinfo(r);
    RegisterVnode(r);
    return true;
  }();
  (void)done;
}

}  // namespace go_protos
