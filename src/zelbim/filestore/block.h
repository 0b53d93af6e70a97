// The in-memory record of one block of a log store and its cache, for the
// store's own files (store.h names it in its lock annotations). Internal to
// the store: every field is guarded as its comment says, by the block lock
// unless noted.
#pragma once

#include "utils/error.h"
#include "utils/thread_annotations.h"
#include "zelbim/filestore/avl/seqset.h"
#include "zelbim/filestore/cipher.h"
#include "zelbim/filestore/config.h"
#include "zelbim/filestore/record.h"
#include "zelbim/filestore/simple_state.h"
#include "zelbim/filestore/stree/subject_tree.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace leveldb {
class WritableFile;
}  // namespace leveldb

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
  utils::SharedMutex mu;  // the block lock
  std::uint32_t index = 0;
  std::string mfn;
  // Written under mu, read without it when a block is picked by sequence.
  std::atomic<std::uint64_t> first_seq{0};
  std::atomic<std::uint64_t> last_seq{0};
  std::int64_t first_ts GUARDED_BY(mu) = 0;
  std::int64_t last_ts GUARDED_BY(mu) = 0;
  std::uint64_t bytes GUARDED_BY(mu) = 0;
  std::uint64_t rbytes GUARDED_BY(mu) = 0;
  std::uint64_t msgs GUARDED_BY(mu) = 0;
  BlockHash hh GUARDED_BY(mu);
  std::unique_ptr<leveldb::WritableFile> mfd GUARDED_BY(mu);
  std::unique_ptr<Cache> cache GUARDED_BY(mu);
  avl::SequenceSet dmap GUARDED_BY(mu);
  std::int64_t lwts GUARDED_BY(mu) = 0;
  std::int64_t llts GUARDED_BY(mu) = 0;
  std::int64_t lrts GUARDED_BY(mu) = 0;
  std::int64_t lsts GUARDED_BY(mu) = 0;
  std::uint64_t llseq GUARDED_BY(mu) = 0;
  // Per-subject state; absent while not loaded, never with noTrack.
  std::unique_ptr<Fss> fss GUARDED_BY(mu);
  // Set when the block was rebuilt from its file: `fss` may count records
  // the file lost. Dropped at the next use that holds no entry of it.
  bool fssStale GUARDED_BY(mu) = false;
  bool noTrack GUARDED_BY(mu) = false;
  std::optional<utils::Error> werr GUARDED_BY(mu);
  std::uint64_t lchk GUARDED_BY(mu) = 0;
  bool loading GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  bool need_sync GUARDED_BY(mu) = false;
  // `bytes` at the last compaction.
  std::uint64_t cbytes GUARDED_BY(mu) = 0;
  // A compaction did not shrink the block; the next removal from it, or a
  // sync after the store's first sequence moved, clears it.
  bool noCompact GUARDED_BY(mu) = false;
  // Messages of the block that may carry a TTL; 0: none does.
  std::uint64_t ttls GUARDED_BY(mu) = 0;
  // How this process last rewrote the file compressed; none until then,
  // also after a reopen. Compaction compresses again only when set.
  StoreCompression cmp GUARDED_BY(mu) = StoreCompression::NoCompression;
  // An encrypted block: its key cipher and the stream of its file, which
  // stands at the file's end whenever bytes are appended; the seed and nonce
  // they are made of, and the key file holding the seed sealed.
  std::unique_ptr<AuthCipher> aek GUARDED_BY(mu);
  std::unique_ptr<StreamCipher> bek GUARDED_BY(mu);
  std::string seed GUARDED_BY(mu);
  std::string nonce GUARDED_BY(mu);
  std::string kfn GUARDED_BY(mu);

  ~Block();  // in store.cpp, where the file type is whole

  std::uint64_t Pending() const REQUIRES_SHARED(mu) {
    return cache && cache->buf.size() > cache->wp ? cache->buf.size() - cache->wp : 0;
  }
};

}  // namespace zelbim::filestore::store_internal
