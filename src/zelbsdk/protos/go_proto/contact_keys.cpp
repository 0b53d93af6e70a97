#include "zelbsdk/protos/go_proto/contact_keys.h"

#include "zelbim/protos/checksums.h"

namespace go_proto {

std::string ContactPairKey(std::string_view a, std::string_view b) {
  const uint32_t ca = go_protos::Crc32Ieee(a);
  const uint32_t cb = go_protos::Crc32Ieee(b);
  const bool a_first = ca != cb ? ca < cb : a <= b;
  std::string_view first = a_first ? a : b;
  std::string_view second = a_first ? b : a;
  std::string key;
  key.reserve(first.size() + 1 + second.size());
  key.append(first).append("_").append(second);
  return key;
}

std::string NewBlockId() { return go_protos::NewUuidHex(); }

}  // namespace go_proto
