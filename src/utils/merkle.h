// The merkle root over a list of byte strings, which the chain computes over
// a block's transaction ids and stores in the block head.
//
// Stateless: safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace utils {

// Runs fn(i) for every i below n, maybe on several threads, and returns
// once every call has returned.
using MerkleSpread = std::function<void(std::size_t n, const std::function<void(std::size_t)>& fn)>;

// Empty for no items, 32 bytes for one, 40 bytes (8-byte little-endian
// level count, then the top node) for two or more. Every byte is part of
// stored and exchanged blocks: the layout must never change. A level's
// nodes are independent: spread, when given, hashes runs of them side by
// side (each i a run of consecutive nodes).
std::string BuildMerkleRoot(std::span<const std::string> items, const MerkleSpread& spread = {});

}  // namespace utils
