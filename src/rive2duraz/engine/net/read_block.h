// Read buffers that the messages cut from them share: once the last holder
// lets one go it is kept for the next reader (up to a few MiB for the
// process), as a fresh buffer's pages fault in on the first read into it
// and a freed one's go back to the system, which together cost more than
// the copies the buffers save.
//
// Safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace rive2duraz::engine {

// A block of at least n bytes and, when a kept one serves, at most twice
// that; its size in size. Throws std::bad_alloc.
char* TakeReadBlock(size_t n, size_t& size);
// Gives a block taken above back (kept or freed).
void GiveReadBlock(char* p, size_t size);
// Shares a block taken above; it is given back when the last holder goes.
std::shared_ptr<char[]> ShareReadBlock(char* p, size_t size);
// A shared block of at least n bytes.
std::shared_ptr<char[]> TakeReadBlock(size_t n);

}  // namespace rive2duraz::engine
