// The package's registration order: second.proto before first.proto, the
// reverse of the order the files are listed and linked in.
#include "protort/registry.h"
#include "protort/test_protos_order/first.pb.h"
#include "protort/test_protos_order/second.pb.h"

namespace prototest::order {

void RegisterOrder() {
  static const bool done = [] {
    auto& r = protort::GlobalRegistry();
    RegisterSecond(r);
    RegisterFirst(r);
    return true;
  }();
  (void)done;
}

}  // namespace prototest::order
