// What the store's source files share beyond store.h: small helpers and the
// periodic writer. Internal to the store. The blocks' records are in block.h.
#pragma once

#include "utils/error.h"
#include "zelbim/filestore/avl/seqset.h"
#include "zelbim/filestore/cipher.h"
#include "zelbim/filestore/record.h"
#include "zelbim/filestore/stree/subject_tree.h"
#include "utils/pool_timer.h"
#include "utils/thread_annotations.h"
#include "zelbim/filestore/store.h"

#include <leveldb/env.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelbim::filestore::store_internal {

std::int64_t NowNs();
// The child of a fork has none of the pool's threads, and the pool's lock
// may have been held when it was copied: no pool work there.
bool InForkedChild();
utils::Error EnvError(const leveldb::Status& s);
void SetMode(const std::string& path, std::filesystem::perms p);
// "%d.blk" with a 32-bit block number.
bool ParseBlockName(const std::string& name, std::uint32_t& index);

inline constexpr std::filesystem::perms kDirPerms = std::filesystem::perms::owner_all;
inline constexpr std::filesystem::perms kFilePerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::uint64_t kMaxBufReuse = 2 * 1024 * 1024;
// Pool threads that read and walk blocks at a slow open; 0 takes the usable
// processors, at most kMaxRecoveryWorkers. Tests set it to compare a
// recovery in turn with one in parallel.
inline std::atomic<int> recovery_workers{0};
inline constexpr int kMaxRecoveryWorkers = 8;

}  // namespace zelbim::filestore::store_internal

namespace zelbim::filestore {

// The periodic writer: a ticker on the shared timers. `running` covers a
// write in progress, so a stop waits for it before its own final write.
struct FileStore::FlushLoop {
  utils::Mutex mu;
  std::condition_variable cv;
  bool quit GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  std::shared_ptr<utils::PoolTimer> ticker GUARDED_BY(mu);
  Nanos period{0};

  void Quit() {
    utils::MutexLock lk(mu);
    quit = true;
    if (ticker) ticker->Stop();
  }
  void WaitDone() {
    utils::MutexLock lk(mu);
    cv.wait(lk.Native(), [&]() REQUIRES(mu) { return !running; });
  }
};

}  // namespace zelbim::filestore
