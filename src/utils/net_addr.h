// A rough test whether an IPv4 text names a public address, used by the
// overlay to decide which addresses are worth announcing.
//
// Stateless: safe to call from any thread.
#pragma once

#include <string_view>

namespace utils {

// False for "0.0.0.0", "255.255.255.255", "127.0.0.1", "localhost", the empty
// text and the private ranges 192.168/16, 10/8 and 172.16/12; true for
// everything else, including texts that are no IPv4 address at all (and
// other loopback or link-local addresses such as 127.0.0.2). Every node must
// reach the same verdict on the same text, so the checks are kept exactly,
// in their fixed order, odd cases included.
bool IsOnlyIp(std::string_view ip);

}  // namespace utils
