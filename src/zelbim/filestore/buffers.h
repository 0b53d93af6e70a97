// Process-wide pools of spare block buffers in three size classes, shared by
// every store: whole-block reads take from them and expired caches give back.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>

namespace zelbim::filestore {

// An empty buffer for a block of `size` bytes: pooled, or new with the
// class's capacity (the request itself for the small class). A buffer of the
// big class may still be smaller than a request above 8 MiB.
std::string getMsgBlockBuf(std::size_t size);
// Keeps a buffer of at least 1 MiB capacity for reuse, emptied.
void recycleMsgBlockBuf(std::string buf);
// Buffers held by the pools now (small, medium, big), for tests.
std::size_t PooledBuffers(int size_class);

}  // namespace zelbim::filestore
