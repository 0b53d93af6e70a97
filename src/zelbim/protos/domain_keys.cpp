#include "zelbim/protos/domain_keys.h"

namespace go_protos {

std::string DomainSetKey(std::string_view node_addr, int64_t version) {
  std::string key(1, '\x2b');
  key.append(node_addr);
  const auto v = static_cast<uint64_t>(version);
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>((v >> shift) & 0xFF));
  return key;
}

std::string DomainLookupKey(std::string_view domain, int64_t version) {
  std::string key(1, '\x2a');
  key.append(domain);
  key.append(std::to_string(version));
  return key;
}

}  // namespace go_protos
