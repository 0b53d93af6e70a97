// Random bytes into the node store's readers of peer records: an identity,
// a node record and a node list. The first byte picks the reader. Whatever
// is read goes through the trust check, and its own encoding must read back
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rive2duraz/nodestore/node.h"

namespace {

using namespace rive2duraz::nodestore;

void Check(const Node& n) {
  (void)CheckIdInfo(n.Idinfo);
  auto back = ParseNodeProto(n.Proto());
  if (!back || back->Proto() != n.Proto()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto id = ParseIdInfo(in);
      if (!id) return 0;
      (void)CheckIdInfo(*id);
      auto back = ParseIdInfo(id->Proto());
      if (!back || !(*back == *id)) std::abort();
      break;
    }
    case 1:
      if (auto n = ParseNodeProto(in)) Check(*n);
      break;
    default:
      if (auto list = ParseNodesProto(in)) {
        for (const Node& n : *list) Check(n);
      }
      break;
  }
  return 0;
}
