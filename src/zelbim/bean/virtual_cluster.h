// The virtual cluster of an address: a pure function of the address text that
// every node of the network computes alike, so users, owners and stores are
// partitioned the same way everywhere. It sits below the records so they
// can use it; the lookups that read the cluster manager live in clustermgr.
//
// Pure functions: safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelbim::bean {

inline constexpr int64_t VIRTUAL_CLUSTER_CNT = 1000;

// h = h * 65599 + c over the characters of text (a byte below 0x80 as itself,
// otherwise the decoded UTF-8 code point; each byte that does not start a
// well-formed sequence counts as U+FFFD and consumes one byte), wrapping in
// signed 64-bit arithmetic.
int64_t AddressTextHash(std::string_view text);

// |h| in wrapping arithmetic: the one value -2^63 stays negative.
int64_t WrappingAbs(int64_t h);

// 1 to 1000 for a non-empty text, 0 for the empty one, and -807 for the one
// hash -2^63, whose absolute value stays negative; peers compute the same.
int64_t GetVirtualClusterIdByAddr(std::string_view text);

// The id of token followed by the Base58 text of addr; -1 when addr is
// missing or empty.
int64_t GetVirtualClusterIdByAddrAndToken(std::optional<std::string_view> addr, std::string_view token);

}  // namespace zelbim::bean
