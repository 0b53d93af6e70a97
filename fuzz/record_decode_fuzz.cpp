// Random bytes into the decoders (binary and JSON) of a record with every field kind (nested in
// itself, lists, maps, unknown fields). Whatever decodes must re-encode to
// bytes that decode again to the same record and the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protort/test_protos/everything.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The same bytes as JSON text: the reader must refuse or accept, nothing else.
  prototest::all::Everything from_json;
  (void)from_json.FromJson(input);
  prototest::all::Everything first;
  if (!first.Unmarshal(input)) return 0;
  std::string once = first.Marshal();
  if (once.size() != first.Size()) __builtin_trap();
  prototest::all::Everything second;
  if (!second.Unmarshal(once)) __builtin_trap();
  std::string twice = second.Marshal();
  if (twice != once) __builtin_trap();
  // The printable forms and the record operations must hold up on anything.
  (void)second.String();
  (void)second.ToJson();
  prototest::all::Everything merged = second;
  merged.XXX_Merge(first);
  merged.XXX_DiscardUnknown();
  (void)merged.Marshal();
  return 0;
}
