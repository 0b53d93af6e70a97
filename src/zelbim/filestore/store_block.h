// The in-memory records of a log store's blocks and their caches, shared by
// the store's source files. Internal to the store: every field is guarded as
// its comment says, by the block lock unless noted.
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

struct Cache {
  std::string buf;          // block bytes from file offset `off` on
  std::uint64_t off = 0;
  std::uint64_t wp = 0;     // buf[wp:] is not on disk yet
  std::vector<std::uint32_t> idx;
  std::uint64_t fseq = 0;   // sequence of idx[0]; 0: the index serves nothing
  bool nra = false;         // expiry keeps the buffer: it goes to a new block
};

using Fss = stree::SubjectTree<SimpleState>;

struct Block {
  std::shared_mutex mu;  // the block lock
  std::uint32_t index = 0;
  std::string mfn;
  // Written under mu, read without it when a block is picked by sequence.
  std::atomic<std::uint64_t> first_seq{0};
  std::atomic<std::uint64_t> last_seq{0};
  std::int64_t first_ts = 0;  // guarded by mu, as is everything below
  std::int64_t last_ts = 0;
  std::uint64_t bytes = 0;
  std::uint64_t rbytes = 0;
  std::uint64_t msgs = 0;
  BlockHash hh;
  std::unique_ptr<leveldb::WritableFile> mfd;
  std::unique_ptr<Cache> cache;
  avl::SequenceSet dmap;
  std::int64_t lwts = 0;
  std::int64_t llts = 0;
  std::int64_t lrts = 0;
  std::int64_t lsts = 0;
  std::uint64_t llseq = 0;
  // Per-subject state; absent while not loaded, never with noTrack.
  std::unique_ptr<Fss> fss;
  // Set when the block was rebuilt from its file: `fss` may count records
  // the file lost. Dropped at the next use that holds no entry of it.
  bool fssStale = false;
  bool noTrack = false;
  std::optional<utils::Error> werr;
  std::uint64_t lchk = 0;
  bool loading = false;
  bool closed = false;
  bool need_sync = false;
  // `bytes` at the last compaction.
  std::uint64_t cbytes = 0;
  // A compaction did not shrink the block; the next removal from it, or a
  // sync after the store's first sequence moved, clears it.
  bool noCompact = false;
  // Messages of the block that may carry a TTL; 0: none does.
  std::uint64_t ttls = 0;
  // How this process last rewrote the file compressed; none until then,
  // also after a reopen. Compaction compresses again only when set.
  StoreCompression cmp = StoreCompression::NoCompression;
  // An encrypted block: its key cipher and the stream of its file, which
  // stands at the file's end whenever bytes are appended; the seed and nonce
  // they are made of, and the key file holding the seed sealed.
  std::unique_ptr<AuthCipher> aek;
  std::unique_ptr<StreamCipher> bek;
  std::string seed;
  std::string nonce;
  std::string kfn;

  ~Block() { WipeBytes(seed); }

  std::uint64_t Pending() const { return cache && cache->buf.size() > cache->wp ? cache->buf.size() - cache->wp : 0; }
};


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
