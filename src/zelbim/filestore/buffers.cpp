/*
 * Hands out and takes back string buffers through three free lists that share one mutex. A request
 * is rounded up to a class and a returned buffer is rounded down by its capacity, so a pooled
 * small or medium buffer covers any request of its class.
 */
#include "zelbim/filestore/buffers.h"

#include "zelbim/filestore/record.h"

#include "utils/thread_annotations.h"

#include <array>
#include <mutex>
#include <vector>

namespace zelbim::filestore {

namespace buffers_internal {

// A pool may drop what it holds: it keeps a few buffers per class.
constexpr std::size_t kKeep = 8;

struct Pools {
  utils::Mutex mu;
  std::array<std::vector<std::string>, 3> free GUARDED_BY(mu);
};

Pools& Get() {
  static auto* const p = new Pools();  // lives for the process
  return *p;
}

int ClassOfRequest(std::size_t size) {
  if (size <= defaultSmallBlockSize) return 0;
  if (size <= defaultMediumBlockSize) return 1;
  return 2;
}

}  // namespace buffers_internal

std::string getMsgBlockBuf(std::size_t size) {
  namespace bi = buffers_internal;
  const int k = bi::ClassOfRequest(size);
  {
    auto& p = bi::Get();
    utils::MutexLock lk(p.mu);
    if (!p.free[k].empty()) {
      std::string b = std::move(p.free[k].back());
      p.free[k].pop_back();
      b.clear();
      return b;
    }
  }
  static constexpr std::size_t kNew[] = {0, defaultMediumBlockSize, defaultLargeBlockSize};
  std::string b;
  // A small request gets just its own size, so such a buffer can be pooled later only if its
  // capacity reached the small size.
  b.reserve(k == 0 ? size : kNew[k]);
  return b;
}

void recycleMsgBlockBuf(std::string buf) {
  namespace bi = buffers_internal;
  const std::size_t cap = buf.capacity();
  if (cap < defaultSmallBlockSize) return;
  // A capacity of 3 MiB counts as small, because a medium request may need 4 MiB.
  const int k = cap < defaultMediumBlockSize ? 0 : (cap < defaultLargeBlockSize ? 1 : 2);
  buf.clear();
  auto& p = bi::Get();
  utils::MutexLock lk(p.mu);
  // With the list full, the buffer is freed when the call returns.
  if (p.free[k].size() < bi::kKeep) p.free[k].push_back(std::move(buf));
}

std::size_t PooledBuffers(int size_class) {
  auto& p = buffers_internal::Get();
  utils::MutexLock lk(p.mu);
  return p.free[static_cast<std::size_t>(size_class)].size();
}

}  // namespace zelbim::filestore
