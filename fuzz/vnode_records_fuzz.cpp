// Random bytes into the readers of virtual-node records: the wire record, the
// neighbour request, and the JSON forms of the record and of the ring record.
// The first byte picks the reader. Whatever is read goes through the id
// check, and its own encoding must read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rive2duraz/virtual_node/vnodeinfo.h"

namespace {

using namespace rive2duraz::virtual_node;

template <typename Parse, typename Encode>
void RoundTrip(std::string_view in, Parse parse, Encode encode) {
  auto first = parse(in);
  if (!first) return;
  auto back = parse(encode(*first));
  if (!back || !(*back == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto v = ParseVnodeinfo(in)) (void)v->Check();
      RoundTrip(in, ParseVnodeinfo, [](const Vnodeinfo& v) { return v.Proto(); });
      break;
    case 1:
      RoundTrip(in, ParseFindVnodeVO, [](const FindVnodeVO& f) { return f.Proto(); });
      break;
    case 2:
      if (auto v = ParseVnodeinfoJson(in)) (void)v->Check();
      RoundTrip(in, ParseVnodeinfoJson, [](const Vnodeinfo& v) { return v.Json(); });
      break;
    default:
      RoundTrip(in, ParseVnodeinfoSJson, [](const VnodeinfoS& s) { return s.Json(); });
      break;
  }
  return 0;
}
