// Fuzz target: outside text (a contract transaction's hex comment, JSON and
// query-language values) through the hex readers and the Hash and Address
// text decoders. A decoded value must print back as what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/common/types.h"

using namespace zelb_chain::evm::common;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Hex2Bytes(text).size() > size / 2) std::abort();
  if (FromHex(text).size() > size / 2 + 1) std::abort();
  Hash h;
  if (h.UnmarshalText(text) && Lower(text) != "0x" + h.HexString()) std::abort();
  Address a;
  if (a.UnmarshalText(text) && Lower(text) != a.MarshalText()) std::abort();
  (void)h.UnmarshalJSON(text);
  (void)a.UnmarshalJSON(text);
  (void)HexToAddress(text);
  return 0;
}
