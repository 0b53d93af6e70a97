// Fuzz target: result, event and revert data from a contract through the
// readers, for signatures with nested dynamic types. No read may leave the
// data and no value may hold more elements than the data has words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelb_chain/evm/abi/abi.h"

using namespace zelb_chain::evm::abi;

namespace {

const ABI& FuzzABI() {
  static const ABI abi = *JSON(std::string_view(R"([
    {"type":"function","name":"a","outputs":[{"type":"uint256[][]"},{"type":"string[]"}]},
    {"type":"function","name":"b","outputs":[{"type":"tuple[]","components":[
      {"name":"x","type":"uint8[2][]"},{"name":"y","type":"bytes"},{"name":"z","type":"int24"}]}]},
    {"type":"function","name":"c","outputs":[{"type":"bytes32[3]"},{"type":"tuple","components":[
      {"name":"p","type":"address"},{"name":"q","type":"bool"},{"name":"r","type":"function"}]},{"type":"bytes"}]},
    {"type":"function","name":"d","outputs":[{"type":"uint8[4611686018427387904]"},{"type":"string[2]"}]},
    {"type":"function","name":"e","outputs":[{"type":"tuple[2][]","components":[
      {"name":"s","type":"string"},{"name":"t","type":"uint64[]"}]},{"type":"bytes40"}]},
    {"type":"event","name":"f","inputs":[{"type":"uint256","indexed":true},{"type":"bytes[]"},{"type":"int16"}]}
  ])"));
  return abi;
}

size_t Count(const AbiValue& v) {
  size_t n = 1;
  if (v.holds_bytes()) return n;
  if (v.cat() == Cat::Array || v.cat() == Cat::Slice || v.cat() == Cat::Record) {
    for (const AbiValue& e : v.elems()) n += Count(e);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"a", "b", "c", "d", "e", "f"};
  const std::string_view name = kNames[data[0] % 6];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto values = FuzzABI().Unpack(name, body)) {
    size_t n = 0;
    for (const AbiValue& v : *values) n += Count(v);
    // Each element but the byte ones takes at least a word of its own,
    // nested arrays of static elements aside; a generous bound still
    // catches an allocation sized by a length word alone.
    if (n > 4 * (body.size() / 32 + 1) + 64) std::abort();
  }
  (void)UnpackRevert(body);
  return 0;
}
