// Removing single messages, rewriting a block without its removed records,
// erasing a record in place, and cutting the log's tail.
#include "zelbim/filestore/store_block.h"
#include "zelbim/filestore/buffers.h"
#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/ttl.h"
#include "zelbim/filestore/store.h"

#include <fmt/format.h>
#include <leveldb/env.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace zelbim::filestore {

namespace remove_internal {

namespace fs = std::filesystem;
using store_internal::Block;
using store_internal::Cache;

constexpr std::uint64_t kCompactMinimum = 2 * 1024 * 1024;
// An empty file named for the sequence a cut starts at stands until the cut
// is complete: a name appears whole or not at all, so one directory sync
// makes it durable and no content needs a sync of its own.
constexpr std::string_view kCutPrefix = "cut.";
// The same record as a file's content, as cuts wrote it before.
constexpr const char* kCutFile = "cut.db";

std::string CutName(std::uint64_t seq) { return fmt::format("{}{}", kCutPrefix, seq); }

// The sequence a cut's name holds; 0 for any other name.
std::uint64_t CutSeq(std::string_view name) {
  if (!name.starts_with(kCutPrefix)) return 0;
  name.remove_prefix(kCutPrefix.size());
  if (name.empty() || name.front() == '0') return 0;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return v;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

utils::Error FromEnv(const leveldb::Status& s) { return utils::Error(s.ToString()); }

void OwnerOnly(const std::string& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

// A removal or rename is durable only once its directory is synced.
utils::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return utils::Fail(fmt::format("open {}: {}", dir, std::strerror(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return utils::Fail(fmt::format("sync {}: {}", dir, std::strerror(err)));
  return {};
}

// Where a cut falls in a block's content: before the first message or
// erased record at or after seq, stepping over tombstones. A damaged length
// ends the walk, keeping the whole records before it. `kept_last` takes the
// highest sequence kept, `ts` the timestamp of the record at the cut.
std::size_t CutOffset(std::string_view buf, std::uint64_t seq, std::uint64_t& kept_last, std::int64_t& ts) {
  std::size_t at = 0;
  while (at < buf.size() && buf.size() - at >= msgHdrSize) {
    const std::uint32_t rl = GetU32(buf.data() + at) & ~hbit;
    const std::uint64_t word = GetU64(buf.data() + at + 4);
    if (!(word & tbit) && (word & ~xbit) >= seq) {
      ts = static_cast<std::int64_t>(GetU64(buf.data() + at + 12));
      break;
    }
    if (rl < msgHdrSize || rl > buf.size() - at) break;
    if (!(word & tbit)) kept_last = std::max(kept_last, word & ~xbit);
    at += rl;
  }
  return at;
}

// The messages of buf[from, to) from `first` on (earlier ones were removed
// from the log's front), each once to `each(record)`; false when a record
// does not parse.
template <class Each>
bool ForEachMessage(std::string_view buf, std::size_t from, std::size_t to, std::uint64_t first, Each&& each) {
  for (std::size_t at = from; at < to;) {
    auto rec = ParseRecord(buf.substr(at, to - at));
    if (!rec || rec->rl > to - at) return false;
    if (!(rec->seq & (tbit | xbit)) && rec->seq >= first) each(*rec);
    at += rec->rl;
  }
  return true;
}

// Shortens a file to its first `size` bytes, synced.
utils::Status TruncateSynced(const std::string& path, std::uint64_t size) {
  DiskOpToken tok;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return utils::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  int rc = ::ftruncate(fd, static_cast<off_t>(size));
  if (rc == 0) rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return utils::Fail(fmt::format("truncate {}: {}", path, std::strerror(err)));
  return {};
}

// A block file's bytes seen through the file layer's read-only mapping, so
// that a walk over them copies nothing; a layer that does not map reads into
// a pooled buffer instead.
// Linux's "map these pages now"; an older kernel refuses it and the walk
// faults them in instead.
#ifdef MADV_POPULATE_READ
constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
constexpr int kPopulateRead = 22;
#endif

struct FileView {
  std::unique_ptr<leveldb::RandomAccessFile> file;
  std::string scratch;
  bool pooled = false;
  std::string_view data;
  FileView() = default;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView() {
    if (pooled) recycleMsgBlockBuf(std::move(scratch));
  }
};

bool ViewFile(leveldb::Env* env, const std::string& path, FileView& out) {
  DiskOpToken tok;
  std::uint64_t size = 0;
  if (!env->GetFileSize(path, &size).ok() || size == 0) return false;
  leveldb::RandomAccessFile* raw = nullptr;
  if (!env->NewRandomAccessFile(path, &raw).ok()) return false;
  out.file.reset(raw);
  out.scratch = getMsgBlockBuf(size);
  out.pooled = true;
  out.scratch.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  leveldb::Slice got;
  if (!out.file->Read(0, size, &got, out.scratch.data()).ok() || got.size() != size) return false;
  if (got.data() != out.scratch.data()) {
    // Mapped: the pooled buffer was never touched. The walk reads every
    // page: mapping them in one call costs less than a fault on each.
    out.pooled = false;
    recycleMsgBlockBuf(std::exchange(out.scratch, std::string()));
    const auto at = reinterpret_cast<std::uintptr_t>(got.data());
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = at & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(start), at + got.size() - start, kPopulateRead);
  }
  out.data = std::string_view(got.data(), got.size());
  return true;
}

bool ShouldCompactInline(const Block& b) REQUIRES_SHARED(b.mu) {
  return b.rbytes > kCompactMinimum && b.bytes * 2 < b.rbytes && (b.cbytes == 0 || b.cbytes > 2 * b.bytes);
}

}  // namespace remove_internal

using store_internal::Block;

// ---------------------------------------------------------------------------
// Removing one message

utils::Result<bool> FileStore::removeMsg(std::uint64_t seq, bool secure, bool viaLimits) {
  if (seq == 0) return utils::Fail(ErrStoreMsgNotFound);
  if (closed_ || logCut_) return utils::Fail(ErrStoreClosed);
  // An enciphered record holds nothing readable once its key is gone, and
  // a plain overwrite in place would break the block's key stream.
  if (prf_) secure = false;
  const BlockPtr mb = selectMsgBlockWithIndex(seq).second;
  if (!mb) return utils::Fail(seq > state_.LastSeq ? ErrStoreEOF : ErrStoreMsgNotFound);

  utils::WriterLock bl(mb->mu);
  if (mb->closed || seq < mb->first_seq || mb->dmap.Exists(seq)) return false;
  if (!cacheAlreadyLoaded(*mb))
    if (auto r = loadMsgsWithLock(*mb); !r) return utils::Fail(r.error());
  filestore::StoreMsg sm;
  if (auto m = cacheLookup(*mb, seq, &sm); !m) {
    if (m.error() == errDeletedMsg) return false;
    return utils::Fail(m.error());
  }
  const std::uint64_t msz = RecordLen(sm.Subj.size(), sm.hdr.size(), sm.Msg.size());
  mb->lrts = remove_internal::Now();
  // Counts never fall below 0, even after a rebuild that lowered them.
  if (state_.Msgs > 0) --state_.Msgs;
  state_.Bytes = msz < state_.Bytes ? state_.Bytes - msz : 0;
  if (mb->msgs > 0) --mb->msgs;
  mb->bytes = msz < mb->bytes ? mb->bytes - msz : 0;
  mb->noCompact = false;
  ++dirty_;

  (void)ensurePerSubjectInfoLoaded(*mb);
  removeSeqPerSubject(*mb, sm.Subj, seq);
  const bool subjectGone = removePerSubject(sm.Subj);

  if (secure) {
    // Where the record lies: its cache slot holds the file offset, its
    // length word the length.
    const store_internal::Cache* c = mb->cache.get();
    if (!c || seq < c->fseq || seq - c->fseq >= c->idx.size()) return utils::Fail(errNoCache);
    const std::uint64_t ri = c->idx[seq - c->fseq] & ~cbit;
    if (ri < c->off || ri - c->off + msgHdrSize > c->buf.size()) return utils::Fail(errPartialCache);
    const std::uint64_t rl = GetU32(c->buf.data() + (ri - c->off)) & ~hbit;
    if (auto r = eraseMsg(*mb, seq, ri, rl); !r) return utils::Fail(r.error());
  }

  if (seq == mb->first_seq) {
    selectNextFirst(*mb);
    if (mb->msgs > 0 && seq == state_.FirstSeq) {
      state_.FirstSeq = mb->first_seq;
      state_.FirstTime = mb->first_ts;
    }
  } else if (mb->msgs > 0) {
    mb->dmap.Insert(seq);
    // The last block is still written to: it is never rewritten here.
    if (mb != lmb_ && remove_internal::ShouldCompactInline(*mb)) compactWithFloor(*mb, 0);
  }

  if (secure && mb->Pending() > 0) {
    std::optional<LostStreamData> lost;
    (void)flushPendingMsgsLocked(*mb, lost);
    if (lost) rebuildStateInBackground(lost);
  }

  bool first_went = false;
  if (mb->msgs == 0) {
    first_went = seq == state_.FirstSeq;
    if (auto m = removeMsgBlock(mb)) {
      bl.Unlock();
      keepLastSeq(mb, *m);
      bl.Lock();
    }
  }
  const bool holds_msgs = mb->msgs > 0;
  bl.Unlock();

  if (first_went) selectNextFirst();
  // The limits took a subject's last message: its delete marker, unless the
  // message was a marker itself.
  std::function<void()> marker;
  if (viaLimits && subjectGone && sliceHeader(LogMarkerReason, sm.hdr).value_or("").empty())
    marker = subjectDeleteMarkerIfNeeded(sm.Subj, MarkerReasonMaxAge);
  // A removal the limits did not make survives a restart through its
  // tombstone; one that emptied its block is gone with the block file.
  if (!viaLimits && holds_msgs) (void)writeTombstone(seq, sm.ts);
  // The hooks run once the store's lock is released: the caller's lock is
  // not dropped in the middle of its work.
  if (scb_)
    notes_.push_back([cb = scb_, n = -static_cast<std::int64_t>(msz), seq, s = std::string(sm.Subj)] {
      cb(-1, n, seq, s);
    });
  if (marker) notes_.push_back(std::move(marker));
  return true;
}

void FileStore::selectNextFirst(Block& b) {
  std::uint64_t seq = b.first_seq + 1;
  const std::uint64_t last = b.last_seq;
  for (; seq <= last; ++seq) {
    if (!b.dmap.Exists(seq)) break;
    b.dmap.Delete(seq);
  }
  b.first_seq = seq;
  if (seq > last) {
    b.first_ts = 0;
    return;
  }
  filestore::StoreMsg sm;
  if (auto m = cacheLookup(b, seq, &sm); m) {
    b.first_ts = m->ts;
    return;
  }
  auto f = fetchMsg(b, seq, &sm);
  b.first_ts = f ? f->sm.ts : 0;
}

void FileStore::selectNextFirst() {
  if (!blks_.empty()) {
    utils::ReaderLock bl(blks_.front()->mu);
    state_.FirstSeq = blks_.front()->first_seq;
    state_.FirstTime = blks_.front()->first_ts;
  } else {
    state_.FirstSeq = state_.LastSeq + 1;
    state_.FirstTime = 0;
  }
}

void FileStore::removeSeqPerSubject(Block& b, std::string_view subj, std::uint64_t seq) {
  (void)ensurePerSubjectInfoLoaded(b);
  if (!b.fss) return;
  SimpleState* ss = b.fss->Find(subj);
  if (!ss) return;
  if (ss->Msgs <= 1) {
    b.fss->Delete(subj);
    return;
  }
  --ss->Msgs;
  // Recomputed by the next reader.
  if (seq == ss->First) ss->firstNeedsUpdate = true;
  if (seq == ss->Last) ss->lastNeedsUpdate = true;
}

bool FileStore::removeMsgViaLimits(std::uint64_t seq) {
  auto r = removeMsg(seq, false, true);
  return r && *r;
}

bool FileStore::removePerSubject(std::string_view subj, bool marker) {
  if (subj.empty()) return false;
  psi* p = psim_.Find(subj);
  if (!p) return false;
  if (p->total > 0) --p->total;
  if (p->total == 1) {
    p->fblk = p->lblk;
  } else if (p->total == 0) {
    const std::string s(subj);  // `subj` may point into the entry
    psim_.Delete(s);
    tsl_ -= static_cast<std::int64_t>(s.size());
    if (marker) markers_.push_back(s);
    return true;
  }
  return false;
}

std::optional<FileStore::LastMark> FileStore::removeMsgBlock(const BlockPtr& b) {
  dirtyCloseWithRemove(*b, true);
  const bool was_last = lmb_ == b;
  removeMsgBlockFromList(b);
  if (!was_last) return std::nullopt;
  return LastMark{b->last_seq, b->last_ts};
}

void FileStore::keepLastSeq(const BlockPtr& b, LastMark m) {
  lmb_ = b;
  const bool made = newMsgBlockForWrite().has_value();
  if (made)
    (void)writeTombstone(m.seq, m.ts);
  else
    lmb_ = blks_.empty() ? nullptr : blks_.back();
}

void FileStore::rebuildFirst() {
  if (blks_.empty()) return;
  const BlockPtr fmb = blks_.front();
  Lost lost;
  {
    utils::WriterLock bl(fmb->mu);
    lost = rebuildBlockLocked(*fmb, nullptr);
    if (fmb->msgs == 0) {
      if (auto m = removeMsgBlock(fmb)) {
        bl.Unlock();
        keepLastSeq(fmb, *m);
      }
    }
  }
  selectNextFirst();
  rebuildStateLocked(lost.ld);
}

std::uint64_t FileStore::sizeForSeq(std::uint64_t seq) {
  if (seq == 0) return 0;
  const BlockPtr mb = selectMsgBlockWithIndex(seq).second;
  if (!mb) return 0;
  utils::WriterLock bl(mb->mu);
  auto f = fetchMsg(*mb, seq, nullptr);
  if (!f) return 0;
  return RecordLen(f->sm.Subj.size(), f->sm.hdr.size(), f->sm.Msg.size());
}

// ---------------------------------------------------------------------------
// Compaction and erasure

void FileStore::syncCompactBlock(const BlockPtr& b, std::uint64_t floor) {
  utils::WriterLock lk(mu_);
  if (closed_ || closing_ || logCut_) return;
  utils::WriterLock bl(b->mu);
  if (b->closed || b == lmb_) return;
  compactWithFloor(*b, floor);
  // Nothing left but removed records: the block goes.
  if (b->msgs == 0) {
    if (auto m = removeMsgBlock(b)) {
      bl.Unlock();
      keepLastSeq(b, *m);
    }
  }
}

void FileStore::compactWithFloor(Block& b, std::uint64_t floor) {
  const bool was_loaded = cacheAlreadyLoaded(b);
  if (!was_loaded)
    if (!loadMsgsWithLock(b) || !cacheAlreadyLoaded(b)) return;
  const std::string& buf = b.cache->buf;
  std::string nbuf = getMsgBlockBuf(buf.size());
  struct Give {
    std::string& s;
    ~Give() { recycleMsgBlockBuf(std::move(s)); }
  } give{nbuf};

  const std::uint64_t fseq = b.first_seq;
  std::uint64_t nfirst = 0;
  for (std::size_t at = 0; at < buf.size();) {
    if (buf.size() - at < msgHdrSize) return;
    const std::uint32_t rl = GetU32(buf.data() + at) & ~hbit;
    const std::uint32_t slen =
        static_cast<unsigned char>(buf[at + 20]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(buf[at + 21])) << 8);
    if (rl < msgHdrSize || slen + 30 > rl || at + rl > buf.size() || rl > rlBadThresh) return;
    const std::uint64_t word = GetU64(buf.data() + at + 4);
    bool keep;
    if (word == 0 || (word & xbit) || b.dmap.Exists(word) || word < fseq) {
      keep = false;
    } else if (word & tbit) {
      // Tombstones of earlier blocks' messages stay, down to the floor.
      const std::uint64_t s = word & ~tbit;
      keep = s < fseq && s >= floor;
    } else {
      keep = true;
      if (nfirst == 0) nfirst = word;
    }
    if (keep) nbuf.append(buf, at, rl);
    at += rl;
  }

  if (b.cmp != StoreCompression::NoCompression && !nbuf.empty()) {
    auto packed = Compress(b.cmp, nbuf);
    if (!packed) return;
    std::string out;
    CompressionInfo{b.cmp, nbuf.size()}.MarshalMetadata(out);
    out.append(*packed);
    nbuf.swap(out);
    recycleMsgBlockBuf(std::move(out));
  }
  // Bytes still pending are in buf and so in the rewritten file; a file left open is closed when idle.
  (void)closeFDsLocked(b);
  // Synced before the rename, so a power loss leaves the old file or the
  // whole new one.
  if (!writeBlockFile(b, nbuf)) return;
  b.need_sync = true;
  if (nbuf.size() == b.rbytes)
    b.noCompact = true;
  else
    b.rbytes = nbuf.size();
  b.cbytes = b.bytes;
  if (nbuf.size() >= 8) b.lchk = GetU64(nbuf.data() + nbuf.size() - 8);
  if (nfirst != 0) {
    b.first_seq = nfirst;
    for (std::uint64_t s = fseq; s < nfirst; ++s) b.dmap.Delete(s);
  }
  b.llseq = 0;
  b.cache.reset();
  if (was_loaded) (void)loadMsgsWithLock(b);
}

utils::Status FileStore::eraseMsg(Block& b, std::uint64_t seq, std::uint64_t ri, std::uint64_t rl) {
  if (rl < emptyRecordLen) return utils::Fail(errBadMsg);
  std::string rep(rl, '\0');
  PutU32(rep.data(), static_cast<std::uint32_t>(rl));
  PutU64(rep.data() + 4, seq | xbit);
  const std::size_t n = rl - emptyRecordLen;
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(rep.data() + msgHdrSize), static_cast<int>(n)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return utils::Fail(std::string(text));
  }
  const std::string_view rv(rep);
  PutU64(rep.data() + rl - checksumSize, b.hh.Record(rv.substr(4, 16), "", "", rv.substr(msgHdrSize, n)));

  if (b.cache && ri >= b.cache->off && ri - b.cache->off + rl <= b.cache->buf.size())
    std::memcpy(b.cache->buf.data() + (ri - b.cache->off), rep.data(), rl);
  const std::uint64_t on_disk = b.cache ? b.cache->off + b.cache->wp : b.rbytes;
  if (ri >= on_disk) return {};
  // Offsets are those of the content: a compressed file is written anew
  // from the patched content, compressed again.
  if (fileLooksCompressed(b)) {
    StoreCompression stored = StoreCompression::NoCompression;
    auto content = loadBlockContent(b, &stored);
    if (!content) return utils::Fail(content.error());
    if (ri + rl > content->size()) return utils::Fail(errBadMsg);
    std::memcpy(content->data() + ri, rep.data(), rl);
    auto written = rewriteBlockFile(b, *content, stored);
    recycleMsgBlockBuf(std::move(*content));
    if (!written) return utils::Fail(written.error());
    b.rbytes = *written;
    return {};
  }
  int fd;
  {
    DiskOpToken tok;
    fd = ::open(b.mfn.c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) return utils::Fail(fmt::format("open {}: {}", b.mfn, std::strerror(errno)));
  std::size_t done = 0;
  int err = 0;
  while (done < rl) {
    const ssize_t w = ::pwrite(fd, rep.data() + done, rl - done, static_cast<off_t>(ri + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return utils::Fail(fmt::format("write {}: {}", b.mfn, std::strerror(err)));
  return {};
}

// ---------------------------------------------------------------------------
// Cutting the log

utils::Status FileStore::writeFileSynced(const std::string& path, std::string_view data) {
  DiskOpToken tok;
  leveldb::WritableFile* raw = nullptr;
  auto s = env_->NewWritableFile(path, &raw);
  if (!s.ok()) return utils::Fail(remove_internal::FromEnv(s));
  std::unique_ptr<leveldb::WritableFile> f(raw);
  remove_internal::OwnerOnly(path);
  s = f->Append(leveldb::Slice(data.data(), data.size()));
  if (s.ok()) s = f->Sync();
  auto c = f->Close();
  if (!s.ok()) return utils::Fail(remove_internal::FromEnv(s));
  if (!c.ok()) return utils::Fail(remove_internal::FromEnv(c));
  return remove_internal::SyncDir(remove_internal::fs::path(path).parent_path().string());
}

utils::Result<std::uint64_t> FileStore::rewriteBlockFile(Block& b, std::string_view content, StoreCompression alg) {
  std::string packed;
  if (alg != StoreCompression::NoCompression && !content.empty()) {
    auto c = Compress(alg, content);
    if (!c) return utils::Fail(c.error());
    CompressionInfo{alg, content.size()}.MarshalMetadata(packed);
    packed.append(*c);
    content = packed;
  }
  return writeBlockFile(b, content);
}

utils::Result<std::uint64_t> FileStore::writeBlockFile(Block& b, std::string_view bytes, bool* placed) {
  if (placed) *placed = false;
  std::string enc;
  struct Give {
    std::string& s;
    ~Give() { recycleMsgBlockBuf(std::move(s)); }
  } give{enc};
  if (b.bek && !bytes.empty()) {
    // A whole file is enciphered from offset 0 by a fresh stream, which
    // then stands at the file's end for later appends.
    auto fresh = genBlockEncryptionKey(fcfg_.Cipher, b.seed, b.nonce);
    if (!fresh) return utils::Fail(fresh.error());
    enc = getMsgBlockBuf(bytes.size());
    enc.resize_and_overwrite(bytes.size(), [want = bytes.size()](char*, std::size_t) { return want; });
    (*fresh)->XORKeyStream(enc.data(), bytes.data(), bytes.size());
    b.bek = std::move(*fresh);
    bytes = enc;
  } else if (b.bek) {
    b.bek->Seek(0);
  }
  if (b.mfd) {
    b.mfd->Close();
    b.mfd.reset();
  }
  const std::string tmp = (remove_internal::fs::path(msgs_dir_) / fmt::format("{}.new", b.index)).string();
  if (auto r = writeFileSynced(tmp, bytes); !r) {
    env_->RemoveFile(tmp);
    return utils::Fail(r.error());
  }
  DiskOpToken tok;
  if (auto s = env_->RenameFile(tmp, b.mfn); !s.ok()) {
    // A rename that took effect though it reported a failure left no ".new".
    if (!env_->FileExists(tmp)) {
      if (placed) *placed = true;
    } else {
      env_->RemoveFile(tmp);
    }
    return utils::Fail(remove_internal::FromEnv(s));
  }
  if (placed) *placed = true;
  if (auto r = remove_internal::SyncDir(msgs_dir_); !r) return utils::Fail(r.error());
  return bytes.size();
}

utils::Status FileStore::renameSynced(const std::string& from, const std::string& to) {
  {
    DiskOpToken tok;
    if (auto s = env_->RenameFile(from, to); !s.ok()) return utils::Fail(remove_internal::FromEnv(s));
  }
  return remove_internal::SyncDir(remove_internal::fs::path(to).parent_path().string());
}

utils::Status FileStore::removeFileSynced(const std::string& path) {
  DiskOpToken tok;
  if (!env_->FileExists(path)) return {};
  if (auto s = env_->RemoveFile(path); !s.ok() && env_->FileExists(path)) return utils::Fail(remove_internal::FromEnv(s));
  return remove_internal::SyncDir(remove_internal::fs::path(path).parent_path().string());
}

utils::Status FileStore::RemoveLastBatch(std::uint64_t seq) {
  utils::WriterLock lk(mu_);
  if (closed_ || logCut_) return utils::Fail(ErrStoreClosed);
  if (seq > state_.LastSeq || seq < state_.FirstSeq) return utils::Fail(ErrInvalidSequence);
  const auto [bi, mb] = selectMsgBlockWithIndex(seq);
  if (!mb) return utils::Fail(errNotLastMsg);
  {
    utils::WriterLock bl(mb->mu);
    if (mb == lmb_ && mb->mfd && mb->Pending() > 0) {
      std::optional<LostStreamData> lost;
      auto r = flushPendingMsgsLocked(*mb, lost);
      if (lost) rebuildStateInBackground(lost);
      if (!r) return r;
    }
    if (mb->msgs == 0 || mb->last_seq < seq) return utils::Fail(errNotLastMsg);
  }
  for (std::size_t i = static_cast<std::size_t>(bi) + 1; i < blks_.size(); ++i) {
    Block& b = *blks_[i];
    utils::WriterLock bl(b.mu);
    if (b.Pending() == 0) continue;
    std::optional<LostStreamData> lost;
    auto r = flushPendingMsgsLocked(b, lost);
    if (lost) rebuildStateInBackground(lost);
    if (!r) return r;
  }

  // From here on the files no longer match the in-memory state: no full
  // state describing the old log may survive or be written again, or a
  // reopen would take it for the truth and find the cut entries lost.
  // The sync of the directory that makes the cut's name durable below makes
  // these removals durable too, before any block changes; a crash before it
  // leaves the old blocks, which the old files describe.
  const std::string msgs = msgs_dir_;
  const auto remove = [&](const char* name) -> utils::Status {
    const std::string path = (remove_internal::fs::path(msgs) / name).string();
    DiskOpToken tok;
    if (!env_->FileExists(path)) return {};
    if (auto st = env_->RemoveFile(path); !st.ok() && env_->FileExists(path))
      return utils::Fail(remove_internal::FromEnv(st));
    return {};
  };
  if (auto r = remove("index.db"); !r) return r;
  // Nor may the TTL wheel's file: the sequences the cut frees are handed out
  // again, and an entry left for one would expire its new message. Without
  // the file the reopen finds the TTLs in the messages.
  if (ttls_)
    if (auto r = remove("thw.db"); !r) return r;
  logCut_ = true;

  std::uint32_t next_index = lmb_ ? lmb_->index + 1 : 1;
  // Removed messages before the cut keep their tombstones, which may lie in
  // the blocks about to go. Written first: harmless to the old log.
  std::string tombs;
  {
    const BlockHash hh(HashKeyForBlock(cfg_.Config.Name, next_index));
    const std::int64_t last_time = state_.LastTime;
    for (int i = 0; i <= bi; ++i) {
      Block& b = *blks_[static_cast<std::size_t>(i)];
      utils::ReaderLock bl(b.mu);
      b.dmap.Range([&](std::uint64_t s) {
        if (s < seq) AppendRecord(tombs, hh, s | tbit, last_time, "", "", "");
        return true;
      });
    }
  }
  if (!tombs.empty()) {
    if (auto r = writeNewBlockFile(next_index, tombs); !r) return r;
    ++next_index;
  }

  // The cut log's full state, told before anything changes, so that its
  // reopen reads no block.
  std::string content;
  struct Give {
    std::string& s;
    ~Give() { recycleMsgBlockBuf(std::move(s)); }
  } give{content};
  CutPoint point;
  std::optional<CutState> next = tombs.empty() ? planCutState(seq, bi, mb, content, point) : std::nullopt;

  // The cut starts once its sequence is on disk: a reopen after a crash
  // completes it, so the log is either the old one or the cut one. The one
  // directory sync also makes the removals above durable.
  const std::string intent = (remove_internal::fs::path(msgs) / remove_internal::CutName(seq)).string();
  {
    DiskOpToken tok;
    leveldb::WritableFile* raw = nullptr;
    if (auto st = env_->NewWritableFile(intent, &raw); !st.ok()) return utils::Fail(remove_internal::FromEnv(st));
    std::unique_ptr<leveldb::WritableFile> f(raw);
    remove_internal::OwnerOnly(intent);
    if (auto st = f->Close(); !st.ok()) return utils::Fail(remove_internal::FromEnv(st));
  }
  if (auto r = remove_internal::SyncDir(msgs); !r) return r;
  if (auto r = cutFiles(seq, next_index, &content, next ? &point : nullptr); !r) return r;
  if (next) {
    // Written while the cut's name still stands: a crash before its removal makes
    // the reopen finish the cut again, which discards this file first. The
    // old file was removed for good before the cut began, so what a crash
    // leaves here is this state whole or a torn file that fails its
    // checksum: it is synced only as the store's full state always is. A
    // failed write costs only the walk.
    bool consistent = false;
    std::string state = encodeFullState(next->st, next->psim, next->tsl, next->blks, next->blks.back(), consistent);
    char word[8];
    PutU64(word, hh_.Sum(state));
    state.append(word, 8);
    const std::string path = (remove_internal::fs::path(msgs) / "index.db").string();
    if (!consistent || !writeFileWithOptionalSync(path, state)) {
      if (auto r = removeFileSynced(path); !r) return r;
    }
  }
  return removeFileSynced(intent);
}

std::optional<FileStore::CutState> FileStore::planCutState(std::uint64_t seq, int bi, const BlockPtr& mb,
                                                           std::string& content, CutPoint& point) {
  // A log without a hole: every sequence from FirstSeq to LastSeq is a
  // message, so no removal's tombstone can be lost with the cut blocks and
  // the kept blocks hold what the state says.
  if (prf_ || ttls_ || ld_ || state_.Msgs == 0 || state_.LastSeq - state_.FirstSeq + 1 != state_.Msgs) return {};
  const auto cut = static_cast<std::size_t>(bi);
  std::uint64_t mb_first = 0;
  {
    utils::ReaderLock bl(mb->mu);
    mb_first = mb->first_seq;
  }
  const bool whole = seq <= mb_first;
  const std::size_t kept = whole ? cut : cut + 1;
  if (kept == 0) return {};

  // Live messages per subject of the part that goes, and of the cut
  // block's kept prefix.
  std::map<std::string, std::uint64_t, std::less<>> gone;
  std::set<std::string, std::less<>> in_prefix;
  CutState out;
  for (std::size_t i = cut; i < blks_.size(); ++i) {
    Block& b = *blks_[i];
    utils::WriterLock bl(b.mu);
    const bool partial = i == cut && !whole;
    if (!partial && b.fss && !b.fssStale) {
      // A block that goes whole: its subject counts are known.
      b.fss->IterFast([&](std::string_view subj, SimpleState& ss) {
        if (ss.Msgs > 0) gone[std::string(subj)] += ss.Msgs;
        return true;
      });
      continue;
    }
    // A plain file is walked where it lies; any other is loaded.
    remove_internal::FileView view;
    std::string loaded;
    struct GiveBack {
      std::string& s;
      bool keep = false;
      ~GiveBack() {
        if (!keep && s.capacity() > 0) recycleMsgBlockBuf(std::move(s));
      }
    } give{loaded};
    std::string_view buf;
    CompressionInfo meta;
    bool on_file = false;
    if (remove_internal::ViewFile(env_, b.mfn, view) && meta.UnmarshalMetadata(view.data).value_or(1) == 0) {
      buf = view.data;
      on_file = true;
    } else {
      auto l = loadBlockContent(b);
      if (!l) return {};
      loaded = std::move(*l);
      buf = loaded;
    }
    std::size_t from = 0;
    if (partial) {
      std::uint64_t kept_last = 0;
      std::int64_t ts = b.first_ts;
      from = remove_internal::CutOffset(buf, seq, kept_last, ts);
      if (from < msgHdrSize + checksumSize) return {};
      BlockPtr nb = initMsgBlock(b.index);
      {
        utils::WriterLock nl(nb->mu);
        nb->first_seq = b.first_seq.load();
        nb->first_ts = b.first_ts;
        std::string_view seen;
        const bool parsed = remove_internal::ForEachMessage(buf, 0, from, b.first_seq, [&](const RecordView& r) {
          nb->mu.AssertHeld();  // the walk runs under nl
          ++nb->msgs;
          nb->bytes += r.rl;
          nb->last_seq = r.seq;
          nb->last_ts = r.ts;
          // Runs of one subject are the common case.
          if (!r.subj.empty() && r.subj != seen) {
            seen = r.subj;
            if (!in_prefix.contains(seen)) in_prefix.emplace(seen);
          }
        });
        if (!parsed || nb->msgs == 0) return {};
        nb->lchk = GetU64(buf.data() + from - checksumSize);
        nb->rbytes = from;
      }
      out.blks.push_back(std::move(nb));
      if (on_file) point = CutPoint{from, kept_last, ts, true};
    }
    std::string_view seen;
    std::uint64_t* count = nullptr;
    const bool parsed = remove_internal::ForEachMessage(buf, from, buf.size(), b.first_seq, [&](const RecordView& r) {
      if (r.subj.empty()) return;
      if (r.subj != seen) {
        seen = r.subj;
        auto it = gone.find(seen);
        if (it == gone.end()) it = gone.emplace(std::string(seen), 0).first;
        count = &it->second;
      }
      ++*count;
    });
    if (!parsed) return {};
    if (partial && !loaded.empty()) {
      // A file that is not plain is rewritten from its content.
      give.keep = true;
      content = std::move(loaded);
    }
  }

  // The kept blocks before the cut block keep their state.
  std::vector<BlockPtr> before;
  before.reserve(cut);
  for (std::size_t i = 0; i < cut; ++i) {
    Block& b = *blks_[i];
    utils::ReaderLock bl(b.mu);
    if (b.dmap.Size() > 0) return {};
    // The cut leaves these blocks as they are: their state is written from
    // them. Only a new last block is told apart, by its checksum.
    if (!(whole && i + 1 == cut)) {
      before.push_back(blks_[i]);
      continue;
    }
    BlockPtr nb = initMsgBlock(b.index);
    utils::WriterLock nl(nb->mu);
    nb->first_seq = b.first_seq.load();
    nb->last_seq = b.last_seq.load();
    nb->first_ts = b.first_ts;
    nb->last_ts = b.last_ts;
    nb->msgs = b.msgs;
    nb->bytes = b.bytes;
    nb->rbytes = b.rbytes;
    nb->ttls = b.ttls;
    // The new last block's checksum is read from its file by the writer, as
    // the reopen compares it: a filled block may be compressed.
    nb->lchk = whole && i + 1 == cut ? 0 : b.lchk;
    before.push_back(std::move(nb));
  }
  out.blks.insert(out.blks.begin(), before.begin(), before.end());

  // Subject totals less what goes. A subject whose last block went ends in
  // the cut block's prefix, or else in the nearest kept block that holds it.
  const std::uint32_t cut_index = mb->index;
  std::map<std::string, psi, std::less<>> subjects;
  std::set<std::string, std::less<>> search;
  bool bad = false;
  psim_.Match(">", [&](std::string_view subj, psi& p) {
    const auto g = gone.find(subj);
    const std::uint64_t n = g == gone.end() ? 0 : g->second;
    if (n > p.total) bad = true;
    if (n >= p.total) return;
    psi q{p.total - n, p.fblk, p.lblk};
    if (q.lblk >= cut_index) {
      if (in_prefix.contains(subj))
        q.lblk = cut_index;
      else
        search.emplace(subj);
    }
    subjects.emplace(std::string(subj), q);
  });
  if (bad) return {};
  for (std::size_t i = cut; i-- > 0 && !search.empty();) {
    Block& b = *blks_[i];
    utils::WriterLock bl(b.mu);
    if (b.fss && !b.fssStale) {
      for (auto it = search.begin(); it != search.end();) {
        const SimpleState* ss = b.fss->Find(*it);
        if (ss && ss->Msgs > 0) {
          subjects.find(*it)->second.lblk = b.index;
          it = search.erase(it);
        } else {
          ++it;
        }
      }
      continue;
    }
    auto loaded = loadBlockContent(b);
    if (!loaded) return {};
    std::string& buf = *loaded;
    const bool parsed = remove_internal::ForEachMessage(buf, 0, buf.size(), b.first_seq, [&](const RecordView& r) {
      b.mu.AssertHeld();  // the walk runs under bl
      if (auto it = search.find(r.subj); it != search.end()) {
        subjects.find(r.subj)->second.lblk = b.index;
        search.erase(it);
      }
    });
    recycleMsgBlockBuf(std::move(buf));
    if (!parsed) return {};
  }
  if (!search.empty()) return {};
  for (auto& [subj, p] : subjects) {
    // One message left: it lies in its last block.
    if (p.total == 1) p.fblk = p.lblk;
    out.psim.Insert(subj, p);
    out.tsl += static_cast<std::int64_t>(subj.size());
  }

  Block& last = *out.blks.back();
  out.st.FirstSeq = state_.FirstSeq;
  out.st.FirstTime = state_.FirstTime;
  out.st.LastSeq = last.last_seq;
  {
    utils::ReaderLock ll(last.mu);
    out.st.LastTime = last.last_ts;
  }
  for (const auto& b : out.blks) {
    utils::ReaderLock bl(b->mu);
    out.st.Msgs += b->msgs;
    out.st.Bytes += b->bytes;
  }
  if (out.st.LastSeq + 1 != seq || out.st.Msgs != seq - out.st.FirstSeq) return {};
  return out;
}

utils::Status FileStore::cutFiles(std::uint64_t seq, std::uint32_t next_index, std::string* content,
                                  const CutPoint* point) {
  const auto [bi, mb] = selectMsgBlockWithIndex(seq);
  const std::size_t keep = mb ? static_cast<std::size_t>(bi) : blks_.size();
  std::uint64_t kept_last = 0;
  std::int64_t ts = state_.LastTime;
  for (std::size_t i = 0; i < keep; ++i) kept_last = std::max<std::uint64_t>(kept_last, blks_[i]->last_seq);
  const auto drop = [&](Block& b) -> utils::Status {
    utils::WriterLock bl(b.mu);
    b.mfd.reset();
    DiskOpToken tok;
    if (!env_->FileExists(b.mfn)) return {};
    // A block file left behind would bring its entries back.
    if (auto s = env_->RemoveFile(b.mfn); !s.ok() && env_->FileExists(b.mfn))
      return utils::Fail(remove_internal::FromEnv(s));
    return {};
  };
  if (mb) {
    // From the end backward: a crash midway leaves a shorter log without a
    // gap, which the reopen cuts on.
    for (std::size_t i = blks_.size(); i-- > keep + 1;)
      if (auto r = drop(*blks_[i]); !r) return r;
    utils::WriterLock bl(mb->mu);
    ts = mb->first_ts;
    if (seq <= mb->first_seq) {
      bl.Unlock();
      if (auto r = drop(*mb); !r) return r;
    } else if (point && point->known && !mb->bek && (!content || content->empty())) {
      // The plan walked this file where it lies, so it is plain and keeps
      // its prefix as it is.
      kept_last = std::max(kept_last, point->kept_last);
      ts = point->ts;
      mb->mfd.reset();
      if (auto r = remove_internal::TruncateSynced(mb->mfn, point->at); !r) return r;
    } else {
      // The cut block is rewritten plain; the walk runs on its content.
      utils::Result<std::string> loaded =
          content && !content->empty() ? utils::Result<std::string>(std::move(*content)) : loadBlockContent(*mb);
      if (!loaded) return utils::Fail(loaded.error());
      struct Give {
        std::string& s;
        ~Give() { recycleMsgBlockBuf(std::move(s)); }
      } give{*loaded};
      const std::string& buf = *loaded;
      if (buf.empty()) return utils::Fail(errNoBlkData);
      const std::size_t at = remove_internal::CutOffset(buf, seq, kept_last, ts);
      mb->mfd.reset();
      if (!mb->bek && !fileLooksCompressed(*mb)) {
        // A plain file keeps its prefix as it is: shortened in place, it
        // holds either length after a crash, and no kept byte is written.
        if (auto r = remove_internal::TruncateSynced(mb->mfn, at); !r) return r;
      } else if (auto r = writeBlockFile(*mb, std::string_view(buf).substr(0, at)); !r) {
        // Plain records, enciphered afresh from offset 0 when the block is.
        return utils::Fail(r.error());
      }
    }
  }
  // With nothing left at seq - 1 the reopened log would start over below
  // seq: a tombstone keeps the sequence, so none is used twice.
  if (seq > 1 && kept_last < seq - 1) {
    std::string tomb;
    AppendRecord(tomb, BlockHash(HashKeyForBlock(cfg_.Config.Name, next_index)), (seq - 1) | tbit, ts, "", "", "");
    if (auto r = writeNewBlockFile(next_index, tomb); !r) return r;
  }
  return {};
}

utils::Result<bool> FileStore::finishInterruptedCut() {
  namespace ri = remove_internal;
  std::vector<std::string> names;
  {
    DiskOpToken tok;
    if (!env_->GetChildren(msgs_dir_, &names).ok()) names.clear();
  }
  std::vector<std::string> intents;
  std::uint64_t seq = 0;
  const auto take = [&](std::uint64_t q) { seq = seq == 0 ? q : std::min(seq, q); };
  for (const auto& n : names) {
    if (const std::uint64_t q = ri::CutSeq(n)) {
      intents.push_back((ri::fs::path(msgs_dir_) / n).string());
      take(q);
    }
  }
  const std::string legacy = (ri::fs::path(msgs_dir_) / ri::kCutFile).string();
  {
    std::string rec;
    DiskOpToken tok;
    if (env_->FileExists(legacy)) {
      intents.push_back(legacy);
      if (!leveldb::ReadFileToString(env_, legacy, &rec).ok()) rec.clear();
      // A torn record: the crash came before that cut began.
      if (rec.size() == 16 && GetU64(rec.data() + 8) == hh_.Sum(std::string_view(rec.data(), 8)) &&
          GetU64(rec.data()) > 0)
        take(GetU64(rec.data()));
    }
  }
  if (intents.empty()) return false;
  utils::WriterLock lk(mu_);
  if (seq != 0) {
    for (const char* name : {"index.db", "thw.db"})
      if (auto r = removeFileSynced((ri::fs::path(msgs_dir_) / name).string()); !r) return utils::Fail(r.error());
    logCut_ = true;
    if (auto r = cutFiles(seq, lmb_ ? lmb_->index + 1 : 1); !r) return utils::Fail(r.error());
  }
  for (const auto& path : intents)
    if (auto r = removeFileSynced(path); !r) return utils::Fail(r.error());
  return seq != 0;
}

}  // namespace zelbim::filestore
