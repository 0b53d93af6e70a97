// MurmurHash3, the 128-bit x64 variant (Austin Appleby's public-domain
// design): the hash of the super-node sets, compared between nodes as one
// number. Pure function: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace rive2duraz::nodestore {

// (h1, h2), the two 64-bit output words.
std::pair<uint64_t, uint64_t> MurmurHash3_x64_128(std::string_view data, uint32_t seed);

}  // namespace rive2duraz::nodestore
