#include "rive2duraz/engine/net/read_block.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace rive2duraz::engine {

namespace {

// Blocks kept for reuse once their packets are gone: a fresh block's pages
// fault in on the first read into it, and a freed one's go back to the
// system, which together cost more than the copies the blocks save.
constexpr size_t kKeptBytes = 8 << 20;
constexpr size_t kKeptBlockMost = 1 << 20;

class KeptBlocks {
 public:
  // A block of at least n bytes and, when a kept one serves, at most
  // twice that; its size in size.
  char* Take(size_t n, size_t& size) {
    {
      std::lock_guard lock(mu_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second >= n && it->second / 2 <= n) {
          char* p = it->first;
          size = it->second;
          bytes_ -= size;
          *it = kept_.back();
          kept_.pop_back();
          return p;
        }
      }
    }
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) throw std::bad_alloc();
    size = n;
    return p;
  }
  void Give(char* p, size_t size) {
    if (size <= kKeptBlockMost) {
      std::lock_guard lock(mu_);
      if (bytes_ + size <= kKeptBytes) {
        kept_.emplace_back(p, size);
        bytes_ += size;
        return;
      }
    }
    std::free(p);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<char*, size_t>> kept_;  // guarded by mu_
  size_t bytes_ = 0;                            // guarded by mu_
};

// Never destroyed: packets may outlive everything else at exit.
KeptBlocks& Kept() {
  static auto* kept = new KeptBlocks();
  return *kept;
}

struct GiveBack {
  size_t size;
  void operator()(char* p) const { Kept().Give(p, size); }
};

}  // namespace

char* TakeReadBlock(size_t n, size_t& size) { return Kept().Take(n, size); }

void GiveReadBlock(char* p, size_t size) { Kept().Give(p, size); }

std::shared_ptr<char[]> ShareReadBlock(char* p, size_t size) { return std::shared_ptr<char[]>(p, GiveBack{size}); }

std::shared_ptr<char[]> TakeReadBlock(size_t n) {
  size_t size = 0;
  char* p = TakeReadBlock(n, size);
  return ShareReadBlock(p, size);
}

}  // namespace rive2duraz::engine
