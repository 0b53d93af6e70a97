// Random bytes into the decoders (binary and JSON) of a record with every
// field kind (nested in itself, lists, maps, unknown fields) and of the
// messaging records peers send most (UserMessage, the signed envelope).
// Whatever decodes must re-encode to bytes that decode again to the same
// record and the same bytes; signature checks must hold up on anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protort/test_protos/everything.pb.h"
#include "zelbim/protos/envelope_sign.h"
#include "zelbim/protos/user_message_sign.h"
#include "zelbim/protos/usermessage.pb.h"

namespace {

template <typename R>
const R* RoundTrip(std::string_view input, R& first, R& second) {
  // The same bytes as JSON text: the reader must refuse or accept, nothing else.
  R from_json;
  (void)from_json.FromJson(input);
  if (!first.Unmarshal(input)) return nullptr;
  std::string once = first.Marshal();
  if (once.size() != first.Size()) __builtin_trap();
  if (!second.Unmarshal(once)) __builtin_trap();
  std::string twice = second.Marshal();
  if (twice != once) __builtin_trap();
  // The printable forms and the record operations must hold up on anything.
  (void)second.String();
  (void)second.ToJson();
  R merged = second;
  merged.XXX_Merge(first);
  merged.XXX_DiscardUnknown();
  (void)merged.Marshal();
  return &second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    prototest::all::Everything a, b;
    RoundTrip(input, a, b);
  }
  {
    go_protos::UserMessage a, b;
    if (const auto* m = RoundTrip(input, a, b)) (void)go_protos::VerifyUserMessage(*m);
  }
  {
    go_protos::NewUserMessageBase a, b;
    if (const auto* m = RoundTrip(input, a, b)) (void)go_protos::VerifySign(*m);
  }
  return 0;
}
