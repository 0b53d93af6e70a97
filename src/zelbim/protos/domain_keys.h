// Store keys under which the domain lookups find their data in the shared
// messaging store: the domain sets by node and version, and the lookup hash
// by domain name and version.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace go_protos {

// 0x2B, the node's raw address bytes, version as 8 bytes big-endian.
std::string DomainSetKey(std::string_view node_addr, int64_t version);

// 0x2A, the domain name, version in decimal digits. The writers of this
// store use this form, so it is kept as it is although it is ambiguous for
// names that end in a digit ("a1" with 2 and "a" with 12 give one key):
// such a lookup can only return another name's public binding data.
std::string DomainLookupKey(std::string_view domain, int64_t version);

}  // namespace go_protos
