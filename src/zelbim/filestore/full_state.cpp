// The full-state file "index.db": the whole in-memory state of a store in
// one checksummed file, so a reopen after a clean stop walks no block. Also
// the periodic state flush, the periodic block sync, stopping and purging.
#include "zelbim/filestore/store.h"

#include "utils/pool_timer.h"
#include "utils/rand.h"
#include "utils/task_pool.h"
#include "zelbim/filestore/store_block.h"
#include "zelbim/filestore/varint.h"

#include <fmt/format.h>
#include <leveldb/env.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>

namespace zelbim::filestore {

namespace full_state_internal {

using namespace std::chrono_literals;

constexpr char kFullStateMagic = 11;
constexpr char kFullStateVersion = 2;
constexpr int kFullStateMinVersion = 1;
constexpr const char* kFullStateFile = "index.db";
// Above these an unforced write is refused: a huge state is written only when
// it must be (stop, purge).
constexpr std::uint64_t kMaxOptionalSubjects = 1'000'000;
constexpr std::uint64_t kMaxOptionalDeleted = 1'000'000;
constexpr Nanos kFlushPeriod = 120s;
constexpr Nanos kFlushJitter = 30s;
constexpr Nanos kCloseFDsIdle = 30s;

// Offsets from the base time wrap like the writer's subtraction, so a
// hostile file cannot overflow the reader.
std::int64_t AddTime(std::int64_t base, std::int64_t off) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(off));
}
std::int64_t SubTime(std::int64_t t, std::int64_t base) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(base));
}

// Zero time and the Unix epoch are both 0 here.
std::int64_t timestampNormalized(std::int64_t t) { return t; }

// Reads fields in order; after the first field that cannot be decoded every
// later read yields 0 and `bad` stays set.
struct FieldReader {
  std::string_view in;
  bool bad = false;
  std::uint64_t U() {
    std::uint64_t v = 0;
    if (!bad && !ReadUvarint(in, v)) bad = true;
    return bad ? 0 : v;
  }
  std::int64_t V() {
    std::int64_t v = 0;
    if (!bad && !ReadVarint(in, v)) bad = true;
    return bad ? 0 : v;
  }
};

struct Tracking {
  std::uint64_t first = 0, last = 0, msgs = 0, bytes = 0;
  void Fold(const store_internal::Block& b) REQUIRES_SHARED(b.mu) {
    const std::uint64_t f = b.first_seq, l = b.last_seq;
    if (first == 0 || f < first) first = f;
    last = std::max(last, l);
    msgs += b.msgs;
    bytes += b.bytes;
  }
  // The first sequence counts only past 1: a store that starts at 1 may
  // hold blocks that begin later.
  bool Matches(const StreamState& st) const {
    return st.Msgs == msgs && st.LastSeq == last && st.Bytes == bytes && (first <= 1 || st.FirstSeq == first);
  }
};

}  // namespace full_state_internal

using store_internal::Block;
using store_internal::NowNs;

// ---------------------------------------------------------------------------
// Writing

utils::Status FileStore::_writeFullState(bool force) {
  namespace fi = full_state_internal;
  utils::WriterLock lk(mu_);
  if (closed_ || logCut_ || dirty_ == 0) return {};
  const std::uint64_t span = state_.LastSeq - state_.FirstSeq + 1;
  const std::uint64_t deleted =
      state_.FirstSeq < state_.LastSeq && span > state_.Msgs ? span - state_.Msgs : 0;
  const auto subjects = static_cast<std::uint64_t>(psim_.Size());
  if (!force && (subjects > fi::kMaxOptionalSubjects || deleted > fi::kMaxOptionalDeleted))
    return utils::Fail(errStateTooBig);

  bool consistent = false;
  std::string buf = encodeFullState(state_, psim_, tsl_, blks_, lmb_, consistent);
  if (prf_) {
    bool made = false;
    if (auto r = setupAEK(&made); !r) return r;
    // A new store key: the metadata is sealed again under it.
    if (made)
      if (auto r = writeStreamMeta(); !r) return r;
    auto sealed = sealWithStoreKey(buf);
    if (!sealed) return utils::Fail(sealed.error());
    buf = std::move(*sealed);
  }
  char word[8];
  PutU64(word, hh_.Sum(buf));
  buf.append(word, 8);

  const std::int64_t prior = dirty_;
  lk.Unlock();

  if (!consistent) {
    utils::WriterLock relock(mu_);
    rebuildStateLocked(std::nullopt);
    return utils::Fail(errCorruptState);
  }
  errno = 0;
  auto written = writeFileWithOptionalSync((std::filesystem::path(msgs_dir_) / fi::kFullStateFile).string(), buf);
  if (!written) {
    if (errno == EACCES || errno == EPERM) return written;
    // The TTL state does not depend on this file, but the caller must hear
    // that the full state was not written.
    (void)writeTTLState();
    return written;
  }
  {
    utils::WriterLock relock(mu_);
    dirty_ -= prior;
  }
  return writeTTLState();
}

std::string FileStore::encodeFullState(const StreamState& st, stree::SubjectTree<psi>& psim, std::int64_t tsl,
                                       const std::vector<BlockPtr>& blks, const BlockPtr& lmb, bool& consistent) {
  namespace fi = full_state_internal;
  const std::uint64_t span = st.LastSeq - st.FirstSeq + 1;
  const auto subjects = static_cast<std::uint64_t>(psim.Size());
  const std::int64_t avg = adml_ != 0 ? adml_ : (span - st.Msgs != 0 ? 1024 : 0);
  const std::uint64_t estimate = 108 + static_cast<std::uint64_t>(tsl) + 40 * subjects +
                                 blks.size() * (80 + static_cast<std::uint64_t>(avg));
  std::string buf;
  buf.reserve(estimate <= 4096 ? 4096 : estimate);
  buf.push_back(fi::kFullStateMagic);
  buf.push_back(fi::kFullStateVersion);
  PutUvarint(buf, st.Msgs);
  PutUvarint(buf, st.Bytes);
  PutUvarint(buf, st.FirstSeq);
  const std::int64_t base = fi::timestampNormalized(st.FirstTime);
  PutVarint(buf, base);
  PutUvarint(buf, st.LastSeq);
  PutVarint(buf, fi::timestampNormalized(st.LastTime));

  // The count written is the count walked, whatever the tree reports.
  std::string entries;
  std::uint64_t walked = 0;
  if (subjects > 0) {
    psim.Match(">", [&](std::string_view subj, psi& p) {
      ++walked;
      PutUvarint(entries, subj.size());
      entries.append(subj);
      PutUvarint(entries, p.total);
      PutUvarint(entries, p.fblk);
      if (p.total > 1) PutUvarint(entries, p.lblk);
    });
  }
  PutUvarint(buf, walked);
  buf.append(entries);

  PutUvarint(buf, blks.size());
  fi::Tracking track;
  std::uint32_t lbi = 0;
  std::uint64_t lchk = 0, dlen = 0;
  std::string scratch;
  scratch.reserve(8 * 1024);
  for (const auto& b : blks) {
    utils::WriterLock bl(b->mu);
    PutUvarint(buf, b->index);
    PutUvarint(buf, b->bytes);
    PutUvarint(buf, b->first_seq);
    PutVarint(buf, fi::SubTime(b->first_ts, base));
    PutUvarint(buf, b->last_seq);
    PutVarint(buf, fi::SubTime(b->last_ts, base));
    const auto ndel = static_cast<std::uint64_t>(b->dmap.Size());
    PutUvarint(buf, ndel);
    PutUvarint(buf, b->ttls);
    if (ndel > 0) {
      const std::string_view enc = b->dmap.Encode(scratch);
      buf.append(enc);
      dlen += enc.size();
    }
    if (b == lmb) {
      lbi = b->index;
      if (b->lchk == 0)
        if (auto c = lastChecksum(*b)) b->lchk = *c;
      lchk = b->lchk;
    }
    track.Fold(*b);
  }
  if (dlen > 0) adml_ = static_cast<std::int64_t>(dlen / blks.size());
  PutUvarint(buf, lbi);
  char word[8];
  PutU64(word, lchk);
  buf.append(word, 8);
  consistent = track.Matches(st);
  return buf;
}

std::optional<std::uint64_t> FileStore::lastChecksum(Block& b) {
  std::uint64_t size = 0;
  {
    DiskOpToken tok;
    if (b.mfn.empty() || !env_->GetFileSize(b.mfn, &size).ok()) return std::nullopt;
  }
  b.rbytes = size;
  if (size < 8) return std::uint64_t{0};
  if (!ensureBlockKeys(b)) return std::nullopt;
  return readLastSum(b, size);
}

utils::Status FileStore::ensureRawBytesLoaded(Block& b) {
  if (b.rbytes > 0) return {};
  DiskOpToken tok;
  std::uint64_t size = 0;
  if (b.mfn.empty()) return utils::Fail(errNoMsgBlk);
  if (auto s = env_->GetFileSize(b.mfn, &size); !s.ok()) return utils::Fail(store_internal::EnvError(s));
  b.rbytes = size;
  return {};
}

// ---------------------------------------------------------------------------
// Reading

utils::Status FileStore::recoverFullState() {
  namespace fi = full_state_internal;
  utils::WriterLock lk(mu_);
  const std::string path = (std::filesystem::path(msgs_dir_) / fi::kFullStateFile).string();
  std::string data;
  {
    DiskOpToken tok;
    std::error_code ec;
    const auto purged = std::filesystem::path(fcfg_.StoreDir) / "__msgs__";
    if (std::filesystem::exists(purged, ec)) std::filesystem::remove_all(purged, ec);
    if (auto s = leveldb::ReadFileToString(env_, path, &data); !s.ok())
      return utils::Fail(store_internal::EnvError(s));
  }
  const auto corrupt = [&] {
    DiskOpToken tok;
    env_->RemoveFile(path);
    return utils::Fail(errCorruptState);
  };
  if (data.size() < 32) return corrupt();
  std::string_view content(data.data(), data.size() - 8);
  if (hh_.Sum(content) != GetU64(data.data() + content.size())) return corrupt();
  // Without the store key the content is taken as it is: a sealed one then
  // fails the checks below and the blocks are walked instead.
  std::string opened;
  if (prf_ && recoverAEK()) {
    const std::size_t ns = aek_->NonceSize();
    auto o = aek_->Open(content.substr(0, std::min(ns, content.size())), content.substr(std::min(ns, content.size())));
    if (!o) return utils::Fail(o.error());
    opened = std::move(*o);
    content = opened;
  }
  if (content.size() < 2) return corrupt();
  const int version = static_cast<unsigned char>(content[1]);
  if (content[0] != fi::kFullStateMagic || version < fi::kFullStateMinVersion || version > fi::kFullStateVersion)
    return corrupt();

  fi::FieldReader r{content.substr(2)};
  StreamState st;
  st.Msgs = r.U();
  st.Bytes = r.U();
  st.FirstSeq = r.U();
  st.FirstTime = r.V();
  st.LastSeq = r.U();
  st.LastTime = r.V();
  const std::int64_t base = st.FirstTime;
  const std::uint64_t nsubjects = r.U();
  if (r.bad) return corrupt();
  if (nsubjects > 0) {
    psim_.Empty();
    tsl_ = 0;
    // Each entry takes at least one byte, so a count past the data ends
    // with the data.
    for (std::uint64_t i = 0; i < nsubjects; ++i) {
      const std::uint64_t len = r.U();
      if (r.bad) return corrupt();
      if (len == 0) continue;
      if (len > r.in.size()) return corrupt();
      const std::string_view subj = r.in.substr(0, len);
      r.in.remove_prefix(len);
      if (!isValidSubject(subj, true)) return corrupt();
      const std::uint64_t total = r.U();
      const std::uint64_t fblk = r.U();
      const std::uint64_t lblk = total > 1 ? r.U() : fblk;
      if (r.bad || fblk > 0xffffffffull || lblk > 0xffffffffull) return corrupt();
      psim_.Insert(subj, psi{total, static_cast<std::uint32_t>(fblk), static_cast<std::uint32_t>(lblk)});
      tsl_ += static_cast<std::int64_t>(len);
    }
  }

  fi::Tracking track;
  const std::uint64_t nblocks = r.U();
  for (std::uint64_t i = 0; i < nblocks; ++i) {
    const std::uint64_t index = r.U();
    const std::uint64_t bytes = r.U();
    const std::uint64_t first = r.U();
    const std::int64_t first_ts = r.V();
    const std::uint64_t last = r.U();
    const std::int64_t last_ts = r.V();
    const std::uint64_t ndel = r.U();
    const std::uint64_t ttls = version >= 2 ? r.U() : 0;
    if (r.bad || index > 0xffffffffull) return corrupt();
    BlockPtr b = initMsgBlock(static_cast<std::uint32_t>(index));
    // Not shared before addMsgBlock: its lock is free, taken for the
    // fields' rule.
    utils::WriterLock bl(b->mu);
    const std::uint64_t span = last + 1 > first ? last + 1 - first : 0;
    b->first_seq = first;
    b->last_seq = last;
    b->msgs = span;
    b->bytes = bytes;
    b->first_ts = fi::AddTime(base, first_ts);
    b->last_ts = fi::AddTime(base, last_ts);
    b->ttls = ttls;
    if (ndel > 0) {
      auto d = avl::SequenceSet::Decode(r.in);
      if (!d) return corrupt();
      b->dmap = std::move(d->set);
      r.in.remove_prefix(d->consumed);
      b->msgs = b->msgs > ndel ? b->msgs - ndel : 0;
    }
    if (b->msgs > 0 || i + 1 == nblocks) {
      addMsgBlock(b);
      track.Fold(*b);
    } else {
      ++dirty_;
    }
  }
  const std::uint64_t lbi = r.U();
  if (r.bad || r.in.size() < 8) return corrupt();
  const std::uint64_t lchk = GetU64(r.in.data());

  // Kept even when refused below: the slow open must not reuse the
  // sequences the file recorded.
  state_.Msgs = st.Msgs;
  state_.Bytes = st.Bytes;
  state_.FirstSeq = st.FirstSeq;
  state_.FirstTime = st.FirstTime;
  state_.LastSeq = st.LastSeq;
  state_.LastTime = st.LastTime;

  if (!lmb_ || lmb_->index != lbi) return corrupt();
  {
    utils::WriterLock bl(lmb_->mu);
    bool exists;
    {
      DiskOpToken tok;
      exists = env_->FileExists(lmb_->mfn);
    }
    if (!exists) {
      Lost lost = rebuildBlockLocked(*lmb_, nullptr);
      bl.Unlock();
      addLostData(lost.ld);
      return utils::Fail(errPriorState);
    }
    // Appends after the file was written changed the last record.
    const auto on_disk = lastChecksum(*lmb_);
    if (!on_disk || *on_disk != lchk) return utils::Fail(errPriorState);
    lmb_->lchk = lchk;
  }
  std::vector<std::string> names;
  {
    DiskOpToken tok;
    if (!env_->GetChildren(msgs_dir_, &names).ok()) names.clear();
  }
  for (const auto& n : names) {
    std::uint32_t i = 0;
    // Blocks added after the file was written.
    if (store_internal::ParseBlockName(n, i) && i > lbi) return utils::Fail(errPriorState);
    if (n.ends_with(".idx") || n.ends_with(".fss")) legacy_files_ = true;
  }
  if (!track.Matches(state_)) return corrupt();
  // A plain file read by an encrypted store is written again, sealed.
  if (prf_ && opened.empty()) ++dirty_;
  return {};
}

utils::Status FileStore::recoverFromBlocks() {
  StreamState kept;
  {
    utils::WriterLock lk(mu_);
    kept = state_;
    state_ = StreamState{};
    psim_.Empty();
    tsl_ = 0;
    bim_.clear();
    blks_.clear();
    lmb_.reset();
    tombs_.clear();
  }
  if (auto r = recoverMsgs(); !r) return r;
  utils::WriterLock lk(mu_);
  // Data was lost past the surviving blocks: a tombstone keeps the recorded
  // last sequence, so no sequence is handed out twice.
  if (ld_ && kept.LastSeq > state_.LastSeq) {
    state_.LastSeq = kept.LastSeq;
    state_.LastTime = kept.LastTime;
    if (auto r = newMsgBlockForWrite(); !r) return r;
    if (auto r = writeTombstone(kept.LastSeq, kept.LastTime); !r) return r;
  }
  ++dirty_;
  return {};
}

// ---------------------------------------------------------------------------
// Background work

void FileStore::startBackground() {
  namespace fi = full_state_internal;
  utils::WriterLock lk(mu_);
  setSyncTimer();
  auto loop = std::make_shared<FlushLoop>();
  loop->period = fi::kFlushPeriod + Nanos(utils::GetRandNum(fi::kFlushJitter.count()));
  std::weak_ptr<FileStore> store = weak_from_this();
  std::weak_ptr<FlushLoop> weak_loop = loop;
  {
    utils::MutexLock ll(loop->mu);
    loop->ticker = utils::PoolTimer::After(loop->period, [store, weak_loop] { flushStreamStateTick(store, weak_loop); });
  }
  fsl_ = std::move(loop);
}

void FileStore::flushStreamStateTick(const std::weak_ptr<FileStore>& store, const std::weak_ptr<FlushLoop>& weak_loop) {
  auto loop = weak_loop.lock();
  if (!loop) return;
  // Held until the end: should this be the last reference, the store's
  // stop runs after `running` was cleared.
  auto s = store.lock();
  {
    utils::MutexLock lk(loop->mu);
    if (loop->quit || !s) return;
    loop->running = true;
  }
  // Refusals (a state too big for an unforced write) wait for the next tick.
  (void)s->writeFullState();
  {
    utils::MutexLock lk(loop->mu);
    loop->running = false;
    if (!loop->quit) loop->ticker->Reset(loop->period);
  }
  loop->cv.notify_all();
}

void FileStore::setSyncTimer() {
  if (syncTmr_) {
    syncTmr_->Reset(fcfg_.SyncInterval);
    return;
  }
  // A random first delay spreads the syncs of many stores opened together.
  const Nanos half = fcfg_.SyncInterval / 2;
  const Nanos first = half + Nanos(utils::GetRandNum(half.count()));
  std::weak_ptr<FileStore> weak = weak_from_this();
  syncTmr_ = utils::PoolTimer::After(first, [weak] {
    if (auto s = weak.lock()) s->syncBlocks();
  });
}

void FileStore::syncBlocks() {
  namespace fi = full_state_internal;
  std::vector<BlockPtr> blks;
  BlockPtr lmb;
  std::uint64_t fseq = 0;
  bool moved = false;
  {
    utils::WriterLock lk(mu_);
    // After a cut the block files are no longer those of the blocks in
    // memory: nothing may rewrite them.
    if (closed_ || closing_ || logCut_) return;
    blks = blks_;
    lmb = lmb_;
    fseq = state_.FirstSeq;
    moved = std::exchange(firstMoved_, false);
  }
  bool mark_dirty = false;
  for (const auto& b : blks) {
    bool compact = false, need_sync = false;
    std::optional<LostStreamData> lost;
    {
      utils::WriterLock bl(b->mu);
      if (b->closed) continue;
      // Idle files are closed so that many stores keep few handles open.
      // Never with bytes still pending: a dirty close would drop them.
      if (b->mfd && b->Pending() == 0 && NowNs() - std::max(b->lwts, b->lrts) > fi::kCloseFDsIdle.count())
        dirtyCloseWithRemove(*b, false);
      if (moved) b->noCompact = false;
      if (b != lmb && ensureRawBytesLoaded(*b) && b->rbytes > 2 * b->bytes && !b->noCompact) {
        compact = true;
        mark_dirty = true;
      }
      need_sync = b->need_sync;
      if (need_sync) (void)flushPendingMsgsLocked(*b, lost);
    }
    if (lost) {
      utils::WriterLock lk(mu_);
      rebuildStateLocked(lost);
    }
    if (compact) syncCompactBlock(b, fseq);
    if (!need_sync) continue;
    utils::WriterLock bl(b->mu);
    // A block that compaction emptied and removed is not synced.
    if (b->closed || b->mfn.empty()) continue;
    leveldb::Status s;
    DiskOpToken tok;
    if (b->mfd) {
      s = b->mfd->Sync();
    } else if (env_->FileExists(b->mfn)) {
      leveldb::WritableFile* raw = nullptr;
      s = env_->NewAppendableFile(b->mfn, &raw);
      if (s.ok()) {
        std::unique_ptr<leveldb::WritableFile> f(raw);
        s = f->Sync();
        f->Close();
      }
    }
    if (s.ok()) b->need_sync = false;
  }
  utils::WriterLock lk(mu_);
  if (closed_ || closing_) return;
  setSyncTimer();
  if (mark_dirty) ++dirty_;
  if (!fcfg_.SyncAlways) {
    // With SyncAlways the file was written synchronously already.
    const std::string path = (std::filesystem::path(msgs_dir_) / fi::kFullStateFile).string();
    DiskOpToken tok;
    if (env_->FileExists(path)) {
      leveldb::WritableFile* raw = nullptr;
      if (env_->NewAppendableFile(path, &raw).ok()) {
        std::unique_ptr<leveldb::WritableFile> f(raw);
        (void)f->Sync();
        f->Close();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Stopping and purging

void FileStore::closeBlock(Block& b) {
  utils::WriterLock bl(b.mu);
  if (b.closed) return;
  b.fss.reset();
  b.llseq = 0;
  b.cache.reset();
  if (b.mfd) {
    b.mfd->Close();
    b.mfd.reset();
  }
  b.closed = true;
}

utils::Status FileStore::Stop() { return stop(false, true); }

utils::Status FileStore::stop(bool /*del*/, bool writeState) {
  utils::WriterLock lk(mu_);
  if (closed_ || closing_) return utils::Fail(ErrStoreClosed);
  closing_ = true;
  // Rewrites of filled blocks take only block locks: safe to wait for here.
  cmp_tasks_.Wait();
  cancelAgeChk();
  if (writeState) checkAndFlushAllBlocks();
  for (const auto& b : blks_) closeBlock(*b);
  if (syncTmr_) {
    syncTmr_->Stop();
    syncTmr_.reset();
  }
  std::shared_ptr<FlushLoop> loop = std::move(fsl_);
  if (loop) loop->Quit();
  if (writeState) {
    // After a cut the state in memory no longer matches the blocks.
    const bool record = !logCut_;
    lk.Unlock();
    // The final write must not overlap a periodic one.
    if (loop) loop->WaitDone();
    if (record) (void)forceWriteFullState();
    lk.Lock();
  }
  closed_ = true;
  lmb_.reset();
  lk.Unlock();
  dir_tasks_.Wait();
  // No consumer store is ever attached and no storage callback registered.
  return {};
}

utils::Result<std::uint64_t> FileStore::purge(std::uint64_t fseq) {
  namespace fs = std::filesystem;
  utils::WriterLock lk(mu_);
  if (closed_ || closing_) return utils::Fail(ErrStoreClosed);
  // A rewrite still running would find a new block under the same number.
  cmp_tasks_.Wait();
  const std::uint64_t purged = state_.Msgs;
  state_.FirstSeq = state_.LastSeq + 1;
  state_.FirstTime = 0;
  state_.Msgs = state_.Bytes = 0;
  for (const auto& b : blks_) {
    utils::WriterLock bl(b->mu);
    dirtyCloseWithRemove(*b, false);
  }
  lmb_.reset();
  blks_.clear();
  bim_.clear();
  psim_.Empty();
  tsl_ = 0;
  ++dirty_;

  // The old blocks leave in one rename and are deleted in the background.
  const fs::path old = fs::path(fcfg_.StoreDir) / "__msgs__";
  std::error_code ec;
  {
    DiskOpToken tok;
    if (fs::exists(old, ec)) fs::remove_all(old, ec);
  }
  {
    DiskOpToken tok;
    fs::rename(msgs_dir_, old, ec);
  }
  dir_tasks_.Go([old] {
    DiskOpToken tok;
    std::error_code e;
    fs::remove_all(old, e);
  });
  {
    DiskOpToken tok;
    fs::create_directory(msgs_dir_, ec);
    store_internal::SetMode(msgs_dir_, store_internal::kDirPerms);
  }

  if (auto r = newMsgBlockForWrite(); !r) return utils::Fail(r.error());
  if (state_.FirstSeq < fseq) {
    state_.FirstSeq = fseq;
    state_.LastSeq = fseq - 1;
  }
  {
    utils::WriterLock bl(lmb_->mu);
    lmb_->first_seq = state_.FirstSeq;
    lmb_->last_seq = state_.LastSeq;
    lmb_->last_ts = state_.LastTime;
  }
  // The last sequence survives the loss of the full-state file.
  if (state_.LastSeq > 1) (void)writeTombstone(state_.LastSeq, state_.LastTime);
  lk.Unlock();
  if (purged > 0) (void)forceWriteFullState();
  return purged;
}

}  // namespace zelbim::filestore
