// The merkle root over a list of byte strings, which the chain computes over
// a block's transaction ids and stores in the block head.
//
// Stateless: safe to call from any thread.
#pragma once

#include <span>
#include <string>

namespace utils {

// Empty for no items, 32 bytes for one, 40 bytes (8-byte little-endian
// level count, then the top node) for two or more. Every byte is part of
// stored and exchanged blocks: the layout must never change.
std::string BuildMerkleRoot(std::span<const std::string> items);

}  // namespace utils
