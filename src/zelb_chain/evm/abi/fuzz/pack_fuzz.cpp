// Fuzz target: values read from contract data for signatures of tuples
// nested in tuples, arrays and lists are packed again. Packing what was
// read must succeed and read back to the same values, and its bytes are
// the canonical ones: packing them again gives them unchanged. The values
// are also packed under every other signature, which may refuse them but
// must not fail otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelb_chain/evm/abi/abi.h"

using namespace zelb_chain::evm::abi;

namespace {

// Built on the first call and reused for later inputs. Unpack reads a method's outputs and Pack
// writes its inputs, so both lists of a method must stay identical or the round trip compares
// different types. The parse result is dereferenced unchecked, so the JSON must be valid.
const ABI& FuzzABI() {
  // Each method's outputs are its inputs: what is read is packed again.
  static const ABI abi = *JSON(std::string_view(R"([
    {"type":"function","name":"a","inputs":[{"name":"t","type":"tuple","components":[
      {"name":"inner","type":"tuple","components":[{"name":"v","type":"uint256"}]},{"name":"w","type":"uint256"}]}],
     "outputs":[{"name":"t","type":"tuple","components":[
      {"name":"inner","type":"tuple","components":[{"name":"v","type":"uint256"}]},{"name":"w","type":"uint256"}]}]},
    {"type":"function","name":"b","inputs":[{"name":"t","type":"tuple","components":[{"name":"n","type":"uint256"},
      {"name":"flag","type":"tuple","components":[{"name":"b","type":"bool"}]},{"name":"s","type":"string"}]},
      {"name":"k","type":"uint8"}],
     "outputs":[{"name":"t","type":"tuple","components":[{"name":"n","type":"uint256"},
      {"name":"flag","type":"tuple","components":[{"name":"b","type":"bool"}]},{"name":"s","type":"string"}]},
      {"name":"k","type":"uint8"}]},
    {"type":"function","name":"c","inputs":[{"name":"r","type":"tuple[]","components":[
      {"name":"inner","type":"tuple","components":[{"name":"v","type":"int24"}]},{"name":"w","type":"address"}]}],
     "outputs":[{"name":"r","type":"tuple[]","components":[
      {"name":"inner","type":"tuple","components":[{"name":"v","type":"int24"}]},{"name":"w","type":"address"}]}]},
    {"type":"function","name":"d","inputs":[{"name":"d","type":"tuple","components":[
      {"name":"pairs","type":"tuple[2]","components":[{"name":"a","type":"uint8"},{"name":"s","type":"string"}]},
      {"name":"ok","type":"bool"},{"name":"box","type":"tuple","components":[
        {"name":"raw","type":"tuple","components":[{"name":"data","type":"bytes"}]},{"name":"c","type":"uint16"}]}]},
      {"name":"z","type":"bytes32"}],
     "outputs":[{"name":"d","type":"tuple","components":[
      {"name":"pairs","type":"tuple[2]","components":[{"name":"a","type":"uint8"},{"name":"s","type":"string"}]},
      {"name":"ok","type":"bool"},{"name":"box","type":"tuple","components":[
        {"name":"raw","type":"tuple","components":[{"name":"data","type":"bytes"}]},{"name":"c","type":"uint16"}]}]},
      {"name":"z","type":"bytes32"}]},
    {"type":"function","name":"e","inputs":[{"name":"f","type":"tuple[2]","components":[{"name":"id","type":"uint64"},
      {"name":"tags","type":"tuple[]","components":[{"name":"s","type":"string"},{"name":"n","type":"int8"}]}]},
      {"name":"e","type":"uint32[][]"}],
     "outputs":[{"name":"f","type":"tuple[2]","components":[{"name":"id","type":"uint64"},
      {"name":"tags","type":"tuple[]","components":[{"name":"s","type":"string"},{"name":"n","type":"int8"}]}]},
      {"name":"e","type":"uint32[][]"}]},
    {"type":"function","name":"f","inputs":[{"name":"s","type":"tuple[]","components":[
      {"name":"cells","type":"tuple[2]","components":[{"name":"a","type":"uint8"},
        {"name":"p","type":"tuple","components":[{"name":"b","type":"bool"},{"name":"c","type":"bytes3"}]}]},
      {"name":"n","type":"uint32"}]}],
     "outputs":[{"name":"s","type":"tuple[]","components":[
      {"name":"cells","type":"tuple[2]","components":[{"name":"a","type":"uint8"},
        {"name":"p","type":"tuple","components":[{"name":"b","type":"bool"},{"name":"c","type":"bytes3"}]}]},
      {"name":"n","type":"uint32"}]}]}
  ])"));
  return abi;
}

// The order fixes which first byte selects which method, and the seeds of the standalone run rely
// on it. A new name also needs the modulus in the target changed.
constexpr const char* kNames[] = {"a", "b", "c", "d", "e", "f"};

}  // namespace

// The first byte picks the method and the rest is its result data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ABI& abi = FuzzABI();
  // A first byte of 7 gives 7 % 6 = 1, method "b".
  const std::string_view name = kNames[data[0] % 6];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Drops a trailing partial word: a body of 70 bytes is cut to 64, and one shorter than 32 bytes
  // becomes empty.
  body = body.substr(0, body.size() - body.size() % 32);
  auto values = abi.Unpack(name, body);
  // Data that cannot be read is an ordinary outcome for random input and ends the run without a
  // finding.
  if (!values) return 0;
  auto packed = abi.Pack(name, *values);
  // Aborting is how the target reports a broken rule to the fuzzer. Values that were just read
  // under this signature must be accepted by it.
  if (!packed) std::abort();
  // Pack puts the four-byte method ID in front, which Unpack does not expect. The view points into
  // the packed string, so that string must stay alive while it is used.
  const std::string_view args = std::string_view(*packed).substr(4);
  auto again = abi.Unpack(name, args);
  if (!again || *again != *values) std::abort();
  auto repacked = abi.Pack(name, *again);
  // The first packing is compared with the second, not with the input: input may place its dynamic
  // parts at other offsets and still read to the same values, while packing has one layout for
  // them.
  if (!repacked || *repacked != *packed) std::abort();
  // A refusal is fine here because argument counts or types often differ, so the result is
  // dropped; a crash or a sanitizer report is what would count.
  for (const char* other : kNames) (void)abi.Pack(other, *values);
  return 0;
}
