// The message log store: the messages of one stream as an append-only log
// in one directory, each message a checksummed record in numbered block
// files ("msgs/%d.blk") under the next 64-bit sequence number. Opening
// recovers the state by walking the blocks, cutting a torn or corrupt tail
// and recording what was lost.
//
// With a key generator from the host every block file is enciphered under a
// key of its own, kept sealed in "msgs/%d.key", and the store's own files
// are sealed with the store key in "meta.key".
//
// FileStore is safe to share between threads. Lock order: the store lock
// before any block lock; a block lock is never held while taking the store
// lock.
#pragma once

#include "utils/error.h"
#include "utils/pool_timer.h"
#include "utils/task_group.h"
#include "utils/thread_annotations.h"
#include "zelbim/filestore/avl/seqset.h"
#include "zelbim/filestore/block.h"
#include "zelbim/filestore/cipher.h"
#include "zelbim/filestore/config.h"
#include "zelbim/filestore/errors.h"
#include "zelbim/filestore/record.h"
#include "zelbim/filestore/simple_state.h"
#include "zelbim/filestore/stree/subject_tree.h"
#include "zelbim/filestore/timers.h"
#include "zelbim/filestore/ttl.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelbim::filestore {

// Per-subject totals of the whole store. `fblk` may lag: it is at or below
// the first block that holds the subject.
struct psi {
  std::uint64_t total = 0;
  std::uint32_t fblk = 0;
  std::uint32_t lblk = 0;
};
std::ostream& operator<<(std::ostream& os, const psi& p);

// Whole-token wildcard test: "*" or ">" standing alone between separators.
bool subjectHasWildcard(std::string_view subject);
// The token rules of a subject; with check_runes also no byte 0, valid UTF-8
// and no U+FFFD.
bool isValidSubject(std::string_view subject, bool check_runes);
// Whether a literal subject is matched by a filter with whole-token wildcards.
bool subjectMatchesFilter(std::string_view subject, std::string_view filter);

// The tokens of a subject, with room for 32 of them before it allocates.
class TokenList {
 public:
  void push_back(std::string_view t) {
    if (n_ < fixed_.size())
      fixed_[n_] = t;
    else
      spill_.push_back(t);
    ++n_;
  }
  std::size_t size() const { return n_; }
  std::string_view operator[](std::size_t i) const { return i < fixed_.size() ? fixed_[i] : spill_[i - fixed_.size()]; }
  void clear() {
    n_ = 0;
    spill_.clear();
  }

 private:
  std::array<std::string_view, 32> fixed_{};
  std::vector<std::string_view> spill_;
  std::size_t n_ = 0;
};

// Appends the pieces between "." separators, empty ones kept.
void tokenizeSubjectIntoSlice(TokenList& tts, std::string_view subject);
// Whether every subject matched by `tokens` is also matched by `filter`.
bool isSubsetMatchTokenized(const TokenList& tokens, const TokenList& filter);

// What tests and tools may read of one block.
struct BlockInfo {
  std::uint32_t index = 0;
  std::uint64_t first = 0, last = 0;
  std::int64_t first_ts = 0, last_ts = 0;
  std::uint64_t msgs = 0, bytes = 0, rbytes = 0;
  std::vector<std::uint64_t> deleted;
  // Bytes of the block's cache buffer held in memory, and its capacity.
  std::uint64_t cache_bytes = 0, cache_capacity = 0;
  bool no_track = false;
  // The block's per-subject state in subject order; none while not loaded.
  std::optional<std::vector<std::pair<std::string, SimpleState>>> fss;
};

class FileStore : public std::enable_shared_from_this<FileStore> {
 public:
  // `prf` enciphers the store; `oldprf`, the generator it had before, only
  // serves to re-key the blocks made under it. Both are called from any
  // thread, also at once.
  static utils::Result<std::shared_ptr<FileStore>> NewFileStoreWithCreated(FileStoreConfig fcfg, StreamConfig cfg,
                                                                           CreatedTime created, KeyGen prf = {},
                                                                           KeyGen oldprf = {});
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  struct Stored {
    std::uint64_t seq = 0;
    std::int64_t ts = 0;
  };
  // Told of each message stored (+1 and its record's size) and removed (-1
  // and minus its size), with its sequence and subject, once the store's
  // lock is released, so it may call the store. Nothing in this system
  // registers one.
  using StorageUpdates =
      std::function<void(std::int64_t msgs, std::int64_t bytes, std::uint64_t seq, std::string_view subj)>;
  void RegisterStorageUpdates(StorageUpdates cb);
  // Returns once the record is written to its block file (and synced with
  // SyncAlways).
  utils::Result<Stored> StoreMsg(std::string_view subj, std::string_view hdr, std::string_view msg,
                                 std::int64_t ttl = 0);
  // seq 0 is the first message. `sm` is reused when given.
  utils::Result<filestore::StoreMsg> LoadMsg(std::uint64_t seq, filestore::StoreMsg* sm = nullptr);
  // Every failure answers ErrStoreMsgNotFound.
  utils::Result<filestore::StoreMsg> LoadLastMsg(std::string_view subject);
  struct NextMsg {
    utils::Result<filestore::StoreMsg> msg;
    std::uint64_t seq = 0;  // the message's, LastSeq with ErrStoreEOF, else 0
  };
  // The first message at or after `start` whose subject matches `filter`;
  // `wc` tells whether the filter holds a wildcard. Nothing matching gives
  // ErrStoreEOF.
  NextMsg LoadNextMsg(std::string_view filter, bool wc, std::uint64_t start, filestore::StoreMsg* sm = nullptr);
  StreamState State();
  // Removes every message from `seq` on. The store must be stopped and
  // opened again before its next use; until then it stores nothing and
  // State still shows the old log.
  utils::Status RemoveLastBatch(std::uint64_t seq);
  std::optional<LostStreamData> lostData();
  // Writes what is pending, closes the files and writes the full state;
  // later calls, a second Stop included, fail with ErrStoreClosed.
  utils::Status Stop();

  std::vector<BlockInfo> Blocks();
  std::int64_t Dirty();
  std::uint64_t BlockSize() const { return fcfg_.BlockSize; }
  // Drops every idle cache (and idle per-subject state) now, as the lazy
  // expiry would at the next access.
  void ExpireIdleCaches();

 private:
  friend struct FileStoreTestPeer;
  using Block = store_internal::Block;
  using BlockPtr = std::shared_ptr<Block>;
  struct Lost {
    std::optional<LostStreamData> ld;
    std::vector<std::uint64_t> tombs;
    std::optional<utils::Error> err;
    // The file was neither walked nor changed: no key it could be under
    // was found (`err` says why).
    bool unread = false;
    // Records were dropped for damage (a cut, or a compressed file that
    // did not decompress): what the report of it needs.
    struct Damage {
      std::uint64_t kept_last = 0;  // the block's last sequence after it
      std::uint64_t bytes = 0;      // content bytes dropped
      std::string why;
      std::string kept_at;  // where the damaged file was kept, if it was
    };
    std::optional<Damage> damage;
  };
  // Logs a block's damage: its lost sequences are `first`..`last`, `last`
  // none when unknown (the newest block at an open).
  void reportDamage(std::uint32_t index, const Lost::Damage& d, std::uint64_t first,
                    std::optional<std::uint64_t> last) const;

  FileStore() = default;

  // What a walk over a block's records found.
  struct BlockWalk {
    std::size_t at = 0;  // where the walk stopped
    bool whole = true;   // it reached the end: every byte is in a verified record
    std::optional<utils::Error> err;  // errBadMsg when a record failed its checks
    std::vector<std::uint64_t> tombs;
    std::optional<std::pair<std::uint64_t, std::int64_t>> lowest_tomb;
    // Sequence and expiry of the messages with a TTL; only with `subjects`.
    std::vector<std::pair<std::uint64_t, std::int64_t>> ttls;
  };
  // Counts the records of `buf` into the block (block lock held); touches
  // nothing of the store.
  BlockWalk walkRecords(Block& b, std::string_view buf, std::map<std::string, std::uint64_t>* subjects) const
      REQUIRES(b.mu);
  // Where a walk in pieces stands between two pieces of one block.
  struct WalkCursor {
    std::size_t base = 0;  // content offset of the piece's first byte
    bool first_set = false;
    std::uint64_t last = 0;
    std::size_t need = 0;  // bytes the record at the piece's end needs
  };
  // The block's counts cleared for a walk over `size` content bytes.
  static void startWalk(Block& b, std::size_t size) REQUIRES(b.mu);
  // Walks the whole records of `piece` and returns the bytes they take.
  // Only the `final` piece ends the walk at a short tail; before it a
  // record the piece cuts is left for the next one (`need`).
  std::size_t walkPiece(Block& b, std::string_view piece, bool final, BlockWalk& w, WalkCursor& c,
                        std::map<std::string, std::uint64_t>* subjects) const REQUIRES(b.mu);
  // The bounds of a block that holds no message, after a whole walk.
  static void settleWalk(Block& b, const BlockWalk& w) REQUIRES(b.mu);
  // A block read and walked on a pool thread before the open takes it in:
  // `ok` only when the walk needed nothing of the store and changed nothing
  // on disk, so taking it in equals recovering it in turn.
  struct Prewalked {
    bool ok = false;
    BlockPtr b;
    std::map<std::string, std::uint64_t> subjects;
    BlockWalk walk;
  };
  // A plain block file read and walked piece by piece into `buf`, so the
  // bytes are checked while still in the processor's cache: true when the
  // walk was whole, false when it or a read failed, none when the file is
  // compressed and must be read whole.
  std::optional<bool> walkFileInPieces(Block& b, std::uint64_t size, Prewalked& p, std::string& buf) REQUIRES(b.mu);
  // `scratch`: the walking thread's buffer for a walk in pieces.
  void prewalkBlock(Prewalked& p, std::string& scratch);
  utils::Status recoverMsgs();
  // `newest`: no block of a higher index is on disk. A block walked ahead
  // (`pre`, ok) is taken in as it is.
  utils::Result<BlockPtr> recoverMsgBlock(std::uint32_t index, bool newest = false, Prewalked* pre = nullptr) REQUIRES(mu_);
  // The block's totals into the store (store lock held).
  BlockPtr takeInRecoveredBlock(const BlockPtr& b, const std::map<std::string, std::uint64_t>& subjects) REQUIRES(mu_);
  utils::Status readIndexInfo(Block& b) REQUIRES(b.mu);
  BlockPtr initMsgBlock(std::uint32_t index) REQUIRES_SHARED(mu_);
  utils::Status newMsgBlockForWrite() REQUIRES(mu_);
  void addMsgBlock(const BlockPtr& b) REQUIRES(mu_);
  void removeMsgBlockFromList(const BlockPtr& b) REQUIRES(mu_);
  utils::Status writeStreamMeta() REQUIRES(mu_);
  utils::Status writeFileWithOptionalSync(const std::string& path, std::string_view data);

  utils::Result<Stored> storeRawMsg(std::string_view subj, std::string_view hdr, std::string_view msg,
                                    std::uint64_t seq, std::int64_t ts, std::int64_t ttl = 0) REQUIRES(mu_);
  utils::Result<std::uint64_t> writeMsgRecord(std::uint64_t seq, std::int64_t ts, std::string_view subj,
                                              std::string_view hdr, std::string_view msg) REQUIRES(mu_);
  utils::Status writeTombstone(std::uint64_t seq, std::int64_t ts) REQUIRES(mu_);
  void checkAndFlushAllBlocks() REQUIRES(mu_);

  // Block operations; the block lock is held by the caller.
  utils::Status blockWriteRecord(Block& b, std::uint64_t rl, std::uint64_t seqword, std::string_view subj,
                                 std::string_view hdr, std::string_view msg, std::int64_t ts, bool flush,
                                 std::optional<LostStreamData>& lost) REQUIRES(b.mu);
  utils::Status enableForWriting(Block& b) REQUIRES(b.mu);
  utils::Status flushPendingMsgsLocked(Block& b, std::optional<LostStreamData>& lost) REQUIRES(b.mu);
  utils::Status closeFDsLocked(Block& b) REQUIRES(b.mu);
  void dirtyCloseWithRemove(Block& b, bool remove) REQUIRES(b.mu);
  Lost rebuildBlockLocked(Block& b, std::map<std::string, std::uint64_t>* subjects, bool conversion_checked = false)
      REQUIRES(b.mu);
  void cutBlock(Block& b, const std::string& content, std::size_t at) REQUIRES(b.mu);
  utils::Result<std::string> loadBlock(Block& b) REQUIRES(b.mu);
  utils::Status loadMsgsWithLock(Block& b) REQUIRES(b.mu);
  utils::Status indexCacheBuf(Block& b, std::string buf) REQUIRES(b.mu);
  bool cacheAlreadyLoaded(const Block& b) const REQUIRES_SHARED(b.mu);
  utils::Result<filestore::StoreMsg> cacheLookup(Block& b, std::uint64_t seq, filestore::StoreMsg* sm) REQUIRES(b.mu);
  struct Fetched {
    filestore::StoreMsg sm;
    bool expire_ok = false;
  };
  utils::Result<Fetched> fetchMsg(Block& b, std::uint64_t seq, filestore::StoreMsg* sm) REQUIRES(b.mu);
  // The dropped buffer when the cache was marked for hand-over (nra).
  std::string expireCacheLocked(Block& b, bool ignore_reads) REQUIRES(b.mu);
  void clearCache(Block& b) REQUIRES(b.mu);
  void tryForceExpireCache(Block& b) EXCLUDES(b.mu);  // takes the block lock
  std::optional<std::string> tryExpireWriteCache(Block& b) REQUIRES(b.mu);
  void maybeExpireCaches();

  // Per-subject state; the block lock is held unless said otherwise.
  bool noTrackSubjects() REQUIRES_SHARED(mu_);
  utils::Status ensurePerSubjectInfoLoaded(Block& b) REQUIRES(b.mu);
  utils::Status generatePerSubjectInfo(Block& b) REQUIRES(b.mu);
  utils::Status loadFssForQuery(Block& b, bool& did_load) REQUIRES(b.mu);
  void recalculateForSubj(Block& b, std::string_view subj, SimpleState& ss) REQUIRES(b.mu);
  struct Pending {
    std::uint64_t total = 0, first = 0, last = 0;
  };
  Pending filteredPendingLocked(Block& b, std::string_view filter, bool wc, std::uint64_t sseq) REQUIRES(b.mu);
  // Takes the block lock.
  Pending filteredPending(Block& b, std::string_view filter, bool wc, std::uint64_t sseq) EXCLUDES(b.mu);
  struct FirstMatch {
    utils::Result<filestore::StoreMsg> msg;
    bool hint = false;  // the caller may drop the block's cache
  };
  FirstMatch firstMatching(Block& b, std::string_view filter, bool wc, std::uint64_t start,
                           filestore::StoreMsg* sm) EXCLUDES(b.mu);  // takes the block lock
  // Store lock held for writing; released while each block is worked on.
  utils::Result<std::uint64_t> firstSeqForSubj(std::string_view subj) REQUIRES(mu_);
  // Store lock held, at least for reading.
  void numFilteredPendingWithLast(std::string_view filter, bool last, SimpleState& ss) REQUIRES_SHARED(mu_);
  utils::Result<int> checkSkipFirstBlock(std::string_view filter, bool wc, int bi) REQUIRES_SHARED(mu_);

  void rebuildStateLocked(const std::optional<LostStreamData>& ld) REQUIRES(mu_);
  void rebuildStateInBackground(std::optional<LostStreamData> ld);
  void addLostData(const std::optional<LostStreamData>& ld) REQUIRES(mu_);
  void removeFromLostData(std::uint64_t seq) REQUIRES(mu_);
  std::pair<int, BlockPtr> selectMsgBlockWithIndex(std::uint64_t seq) REQUIRES_SHARED(mu_);
  utils::Result<filestore::StoreMsg> loadLast(std::string_view subj);

  // Removal, compaction and the cut of the log's tail (remove.cpp).
  friend struct FileStoreRemovePeer;
  // Store lock held; true when a message went. The hooks it queues run once
  // the caller lets the lock go (runNotes).
  utils::Result<bool> removeMsg(std::uint64_t seq, bool secure, bool viaLimits) REQUIRES(mu_);
  void rebuildFirst() REQUIRES(mu_);
  std::uint64_t sizeForSeq(std::uint64_t seq) REQUIRES_SHARED(mu_);
  void selectNextFirst() REQUIRES(mu_);  // the store's
  void selectNextFirst(Block& b) REQUIRES(b.mu);  // the block's; block lock held
  // True when the subject's last message went; `marker` then queues the
  // subject for a delete marker.
  bool removePerSubject(std::string_view subj, bool marker = false) REQUIRES(mu_);
  void removeSeqPerSubject(Block& b, std::string_view subj, std::uint64_t seq) REQUIRES(b.mu);
  // Store lock and the block's lock held. A removed last block gives its
  // last sequence and time, which must survive a restart: the caller lets
  // the block lock go and hands them to keepLastSeq.
  struct LastMark {
    std::uint64_t seq = 0;
    std::int64_t ts = 0;
  };
  std::optional<LastMark> removeMsgBlock(const BlockPtr& b) REQUIRES(mu_, b->mu);
  // A tombstone for the mark in a fresh last block, numbered after the
  // removed one `b`; store lock held, not the block's.
  void keepLastSeq(const BlockPtr& b, LastMark m) REQUIRES(mu_) EXCLUDES(b->mu);
  void compactWithFloor(Block& b, std::uint64_t floor) REQUIRES(b.mu);
  utils::Status eraseMsg(Block& b, std::uint64_t seq, std::uint64_t ri, std::uint64_t rl) REQUIRES(b.mu);
  // The file side of a cut, from `seq` on; store lock held, blocks flushed.
  // `content`: the cut block's content when it was read already.
  // Where the cut falls in the cut block, when the plan walked its plain
  // file already.
  struct CutPoint {
    std::size_t at = 0;
    std::uint64_t kept_last = 0;
    std::int64_t ts = 0;
    bool known = false;
  };
  utils::Status cutFiles(std::uint64_t seq, std::uint32_t next_index, std::string* content = nullptr,
                         const CutPoint* point = nullptr) REQUIRES(mu_);
  // The full state of the log a cut leaves, told from the old one before any
  // file changes.
  struct CutState {
    StreamState st;
    stree::SubjectTree<psi> psim;
    std::int64_t tsl = 0;
    std::vector<BlockPtr> blks;
  };
  // None when the cut log cannot be told from the old state without walking
  // it (messages removed inside the log, lost data, an encrypted store,
  // per-message TTLs, no message kept): its reopen then recovers it from the
  // blocks. Store lock held, blocks flushed; `content` takes the cut block's
  // content when its file is not plain, `point` the place of the cut in it.
  std::optional<CutState> planCutState(std::uint64_t seq, int bi, const BlockPtr& mb, std::string& content,
                                       CutPoint& point) REQUIRES(mu_);
  // Completes a cut that a crash interrupted; true when one was found.
  utils::Result<bool> finishInterruptedCut();
  utils::Status writeFileSynced(const std::string& path, std::string_view data);
  // Replaces the block file with `content` through "%d.new", synced, then
  // renamed; compressed with `alg` unless none, and enciphered when the
  // block is. The bytes now on disk.
  utils::Result<std::uint64_t> rewriteBlockFile(Block& b, std::string_view content, StoreCompression alg)
      REQUIRES(b.mu);

  // ---- Encryption at rest (encryption.cpp) ----
  friend struct EncryptionTestPeer;
  // The store key: store lock held (or the store not yet shared). With
  // `made` set, a new store key replaced "meta.key".
  utils::Status setupAEK(bool* made = nullptr) REQUIRES(mu_);
  utils::Status recoverAEK() REQUIRES(mu_);
  // Whether "meta.inf" opens under the store key and "meta.sum" is its
  // checksum. A new store key and the metadata sealed under it are separate
  // writes: a crash or a failure between them leaves metadata that does not.
  bool streamMetaOpens() REQUIRES(mu_);
  utils::Result<KeySet> genEncryptionKeys(std::string_view context);
  // Block keys and conversions; the block lock is held.
  // The key file is synced with its directory before the block holds a
  // byte under it. With `pending` it is written as "%d.key.tmp", for a
  // conversion to put in place (placeKeyFile).
  utils::Status genEncryptionKeysForBlock(Block& b, bool pending = false) REQUIRES(b.mu);
  utils::Status loadEncryptionForMsgBlock(Block& b) REQUIRES(b.mu);
  utils::Status convertToEncrypted(Block& b) REQUIRES(b.mu);
  utils::Status convertCipher(Block& b) REQUIRES(b.mu);
  // Writes `file` (the block file's bytes deciphered, still compressed when
  // they were) under new keys of the current generator and cipher. The key
  // file the bytes on disk are under stays until the new block file is in
  // place: a failure or a crash at any step leaves a block whose key can be
  // read back.
  utils::Status rekeyBlock(Block& b, std::string_view file) REQUIRES(b.mu);
  // A block file that does not read under the key it was found with, left
  // by an interrupted conversion: under the key of "%d.key.tmp", which is
  // then put in place, or (`try_plain`) still plain, which is then
  // enciphered. False when it reads neither way.
  utils::Result<bool> finishInterruptedConversion(Block& b, bool try_plain) REQUIRES(b.mu);
  utils::Status placeKeyFile(std::uint32_t index);
  void dropBlockKeys(Block& b) REQUIRES(b.mu);
  // The generators and ciphers a key file may be under, in the order they
  // are tried: the current generator with the store's cipher, then with the
  // other, then the old generator likewise.
  std::vector<std::pair<const KeyGen*, StoreCipher>> keyCandidates() const;
  // Loads the block's keys when the store is encrypted and they are not.
  utils::Status ensureBlockKeys(Block& b) REQUIRES(b.mu);
  // Whole-file bytes deciphered from offset 0 by a fresh stream, which the
  // block keeps: it then stands at the file's end.
  utils::Status decipherBlockBytes(Block& b, std::string& buf) REQUIRES(b.mu);
  // The last 8 content bytes of a block file of `size` bytes.
  std::optional<std::uint64_t> readLastSum(Block& b, std::uint64_t size) REQUIRES(b.mu);
  // A random nonce, then `plain` sealed with the store key.
  utils::Result<std::string> sealWithStoreKey(std::string_view plain) REQUIRES_SHARED(mu_);
  std::string keyFileName(std::uint32_t index) const;
  // A new block file of `records` (store lock held), under keys of its own
  // when the store is encrypted.
  utils::Status writeNewBlockFile(std::uint32_t index, std::string_view records) REQUIRES_SHARED(mu_);
  // Replaces the block file with `bytes` (its deciphered form), through
  // "%d.new", synced, then renamed; enciphered from offset 0 when the block
  // is. The bytes now on disk.
  // `placed` tells, also on a failure, whether the new file took the
  // block file's place.
  utils::Result<std::uint64_t> writeBlockFile(Block& b, std::string_view bytes, bool* placed = nullptr) REQUIRES(b.mu);
  // A rename made durable: the directory of `to` is synced.
  utils::Status renameSynced(const std::string& from, const std::string& to);

  KeyGen prf_;
  KeyGen oldprf_;
  RandomRead random_;
  std::unique_ptr<AuthCipher> aek_ GUARDED_BY(mu_);

  // ---- Compressed blocks (recompress.cpp) ----
  // A compressed file that did not decompress, read with `salvage`: why,
  // and the content's length its metadata states.
  struct Undecoded {
    std::optional<utils::Error> err;
    std::uint64_t size = 0;
  };
  // The block's content: the file's bytes with any compression undone;
  // `stored` tells how they were kept. Block lock held. With `salvage`, a
  // compressed file that does not decompress gives what it still holds
  // (salvageCompressed, maybe nothing) and sets `salvage->err`.
  utils::Result<std::string> loadBlockContent(Block& b, StoreCompression* stored = nullptr,
                                              Undecoded* salvage = nullptr) REQUIRES(b.mu);
  // Keeps a damaged block file's bytes beside it, under a name no block or
  // key file has, before the file is rewritten from what it still holds.
  // The path kept at, or why nothing was kept.
  utils::Result<std::string> keepDamagedFile(Block& b) REQUIRES(b.mu);
  // Starts the background rewrite of a filled block (store lock held).
  void startRecompression(const BlockPtr& b);
  // Takes the block lock itself.
  utils::Status recompressOnDiskIfNeeded(Block& b) EXCLUDES(b.mu);
  // A block about to take appends holds plain records; one left compressed
  // by an earlier run (its newer blocks cut away) is written plain first.
  utils::Status ensurePlainForAppend(Block& b) REQUIRES(b.mu);
  // The file starts with compression metadata (or a broken one).
  bool fileLooksCompressed(Block& b) REQUIRES(b.mu);
  // The background rewrites; stopping waits for them.
  utils::TaskGroup cmp_tasks_;
  utils::Status removeFileSynced(const std::string& path);
  // Set once a cut changed the block files under the in-memory state: no
  // full state may be written from it and nothing is stored any more; the
  // store is reopened from its blocks.
  bool logCut_ GUARDED_BY(mu_) = false;

  FileStoreConfig fcfg_;
  FileStreamInfo cfg_;
  leveldb::Env* env_ = nullptr;
  BlockHash hh_;
  bool fip_ = true;
  std::string msgs_dir_;
  bool legacy_files_ = false;  // set while opening
  // Removals of old files in the background; stopping waits for them, so
  // nothing touches the store directory once the store is stopped.
  utils::TaskGroup dir_tasks_;

  utils::SharedMutex mu_;  // the store lock
  StreamState state_ GUARDED_BY(mu_);
  std::vector<BlockPtr> blks_ GUARDED_BY(mu_);
  std::map<std::uint32_t, BlockPtr> bim_ GUARDED_BY(mu_);
  BlockPtr lmb_ GUARDED_BY(mu_);
  stree::SubjectTree<psi> psim_ GUARDED_BY(mu_);
  std::int64_t tsl_ GUARDED_BY(mu_) = 0;
  std::optional<LostStreamData> ld_ GUARDED_BY(mu_);
  std::vector<std::uint64_t> tombs_ GUARDED_BY(mu_);  // only while opening
  std::int64_t dirty_ GUARDED_BY(mu_) = 0;
  // Damage the blocks rebuilt at open found, reported once every block is
  // in: the lost sequences end where the next block starts.
  std::vector<std::pair<std::uint32_t, Lost::Damage>> open_damage_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<std::int64_t> next_sweep_{0};

  friend struct LimitsTestPeer;
  // ---- Limits, ageing and message TTL (limits.cpp); store lock held for
  // writing unless a line says otherwise.
  std::int64_t nowNs() const;  // Unix ns of the store's clock
  struct AppendLimits {
    std::uint64_t mmp = 0;  // MaxMsgsPer taken as unsigned
    bool psmax = false;
    std::uint64_t psmc = 0;
    std::uint64_t fseq = 0;
  };
  // Before the record is written: the discard-new admission and the TTL's
  // range; nothing changes when it refuses.
  utils::Status checkAppendLimits(std::string_view subj, std::uint64_t size, std::int64_t ts, std::int64_t ttl,
                                  AppendLimits& al) REQUIRES(mu_);
  // After it is written: per-subject trim, message and byte limits, TTL and
  // age timer.
  void applyAppendLimits(std::string_view subj, std::uint64_t seq, std::int64_t ts, std::int64_t ttl,
                         const AppendLimits& al) REQUIRES(mu_);
  void enforceMsgLimit() REQUIRES(mu_);
  void enforceBytesLimit() REQUIRES(mu_);
  void enforceMsgPerSubjectLimit(bool fireCallback) REQUIRES(mu_);
  void startAgeChk() REQUIRES(mu_);
  void resetAgeChk(std::int64_t delta) REQUIRES(mu_);
  void cancelAgeChk() REQUIRES(mu_);
  void clearTimer(StoreTimers::Id& t);
  void armAgeChk(Nanos in) REQUIRES(mu_);
  void expireMsgs();  // the age timer's action; takes the locks itself
  utils::Status expireMsgsOnRecover() REQUIRES(mu_);
  utils::Status writeTTLState();  // takes the read lock itself
  utils::Status recoverTTLState() REQUIRES(mu_);
  // Applied at open after the state is recovered (store lock held).
  utils::Status applyLimitsAtOpen() REQUIRES(mu_);
  std::function<void()> subjectDeleteMarkerIfNeeded(std::string_view subj, std::string_view reason) REQUIRES(mu_);
  std::function<void()> subjectDeleteMarkersAfterOperation(std::string_view reason) REQUIRES(mu_);
  // The subject's first sequence, 0 when none; keeps the store lock.
  std::uint64_t firstSeqForSubjHeld(std::string_view subj) REQUIRES(mu_);
  // The one way limits and expiry remove a message: removal via limits, no
  // secure erase, store lock held. Whether a message was removed.
  bool removeMsgViaLimits(std::uint64_t seq) REQUIRES(mu_);
  bool deleteFirstMsg() REQUIRES(mu_) { return removeMsgViaLimits(state_.FirstSeq); }
  // File access for "thw.db" through the store's file layer (store.cpp).
  utils::Result<std::optional<std::string>> readFileIfExists(const std::string& path);
  void removeFileQuietly(const std::string& path);

  const utils::Clock* clock_ = nullptr;
  StoreTimers* timers_ = nullptr;
  // Made at creation, before the store is shared, and kept: none without
  // AllowMsgTTL. The wheel is guarded by mu_.
  std::unique_ptr<HashWheel> ttls_ PT_GUARDED_BY(mu_);
  std::uint64_t ttlseq_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> markers_ GUARDED_BY(mu_);
  StorageUpdates scb_ GUARDED_BY(mu_);
  std::function<void(std::uint64_t seq, std::string_view subj)> sdmcb_ GUARDED_BY(mu_);  // delete markers
  // Hook calls waiting for the store's lock to be released, in order.
  std::vector<std::function<void()>> notes_ GUARDED_BY(mu_);
  // Runs the waiting hook calls; store lock not held.
  void runNotes() EXCLUDES(mu_);
  StoreTimers::Id ageChk_ GUARDED_BY(mu_) = 0;  // 0: no age timer
  // ---- end of limits, ageing and message TTL

  // --- The full-state file, sync, stop and purge (full_state.cpp) ---
  friend struct FullStateTestPeer;
  struct FlushLoop;
  utils::Status _writeFullState(bool force);
  utils::Status writeFullState() { return _writeFullState(false); }
  utils::Status forceWriteFullState() { return _writeFullState(true); }
  // The full-state bytes of a log, before sealing and the checksum;
  // `consistent` tells whether the blocks add up to `st`. Store lock held;
  // takes each block's lock.
  std::string encodeFullState(const StreamState& st, stree::SubjectTree<psi>& psim, std::int64_t tsl,
                              const std::vector<BlockPtr>& blks, const BlockPtr& lmb, bool& consistent) REQUIRES(mu_);
  utils::Status recoverFullState();
  // The slow open when the full-state file was refused: every block walked.
  utils::Status recoverFromBlocks();
  // The sync timer and the flush loop, once the open succeeded.
  void startBackground();
  static void flushStreamStateTick(const std::weak_ptr<FileStore>& store, const std::weak_ptr<FlushLoop>& loop);
  void setSyncTimer() REQUIRES(mu_);  // store lock held
  void syncBlocks();
  utils::Status stop(bool del, bool writeState);
  utils::Result<std::uint64_t> purge(std::uint64_t fseq);
  utils::Status ensureRawBytesLoaded(Block& b) REQUIRES(b.mu);     // block lock held
  std::optional<std::uint64_t> lastChecksum(Block& b) REQUIRES(b.mu);  // block lock held
  void closeBlock(Block& b) EXCLUDES(b.mu);                          // takes the block lock
  // Compacts a block for the sync, removing it when nothing is left.
  void syncCompactBlock(const BlockPtr& b, std::uint64_t floor);

  std::int64_t adml_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  bool firstMoved_ GUARDED_BY(mu_) = false;
  std::shared_ptr<utils::PoolTimer> syncTmr_ GUARDED_BY(mu_);
  std::shared_ptr<FlushLoop> fsl_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> block_loads_{0};  // whole-block reads, for tests
  // --- end of the full-state block ---
};

}  // namespace zelbim::filestore
