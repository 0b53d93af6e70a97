// Keys and ids the client builds for its address book and blocks.
//
// Pure functions (the block id draws from the system's random source): safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace go_proto {

// The item key of a contact pair (`inner_key`): the two ids joined by "_",
// the id with the smaller CRC-32 (zlib) first. Ids whose checksums are equal
// go in the order of their bytes, so both sides of a pair build the same key
// whichever id they hold first.
std::string ContactPairKey(std::string_view a, std::string_view b);

// A new block id: 32 lower-case hexadecimal digits (a random UUID without
// its dashes).
std::string NewBlockId();

}  // namespace go_proto
