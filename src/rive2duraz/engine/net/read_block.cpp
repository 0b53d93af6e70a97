#include "rive2duraz/engine/net/read_block.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

namespace {

// Blocks kept for reuse once their packets are gone: a fresh block's pages
// fault in on the first read into it, and a freed one's go back to the
// system, which together cost more than the copies the blocks save.
constexpr size_t kKeptBytes = 8 << 20;
constexpr size_t kKeptBlockMost = 1 << 20;
// New blocks are whole pages, so readers asking for nearly the same size
// (TCP's and WebSocket's frames of one payload size) share kept ones.
constexpr size_t kBlockPage = 4096;

class KeptBlocks {
 public:
  // A block of at least n bytes and, when a kept one serves, at most
  // twice that; its size in size.
  char* Take(size_t n, size_t& size) {
    {
      utils::MutexLock lock(mu_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second >= n && it->second / 2 <= n) {
          char* p = it->first;
          size = it->second;
          bytes_ -= size;
          kept_.erase(it);
          return p;
        }
      }
    }
    const size_t whole = n >= kBlockPage ? (n + kBlockPage - 1) / kBlockPage * kBlockPage : n;
    char* p = static_cast<char*>(std::malloc(whole));
    if (!p) throw std::bad_alloc();
    size = whole;
    return p;
  }
  // The oldest kept blocks make room for this one, so what is kept follows
  // the sizes in use rather than the first ones seen.
  void Give(char* p, size_t size) {
    if (size > kKeptBlockMost) return std::free(p);
    utils::MutexLock lock(mu_);
    size_t drop = 0;
    while (bytes_ + size > kKeptBytes && drop < kept_.size()) {
      bytes_ -= kept_[drop].second;
      std::free(kept_[drop].first);
      ++drop;
    }
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    kept_.emplace_back(p, size);
    bytes_ += size;
  }

 private:
  utils::Mutex mu_;
  std::vector<std::pair<char*, size_t>> kept_ GUARDED_BY(mu_);  // oldest first
  size_t bytes_ GUARDED_BY(mu_) = 0;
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
