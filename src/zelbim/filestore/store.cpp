#include "zelbim/filestore/store.h"

#include "utils/json_log.h"
#include "utils/task_pool.h"
#include "zelbim/filestore/buffers.h"
#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/store_block.h"
#include "zelbim/filestore/varint.h"

#include <fmt/format.h>
#include <unistd.h>
#include <leveldb/env.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace zelbim::filestore {

namespace fs = std::filesystem;

namespace store_internal {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

utils::Error EnvError(const leveldb::Status& s) { return utils::Error(s.ToString()); }

namespace {
// Taken when the program is loaded, before it can fork.
const pid_t kLoadedPid = ::getpid();
}  // namespace

bool InForkedChild() { return ::getpid() != kLoadedPid; }

void SetMode(const std::string& path, fs::perms p) {
  std::error_code ec;
  fs::permissions(path, p, fs::perm_options::replace, ec);
}


bool ParseBlockName(const std::string& name, std::uint32_t& index) {
  static constexpr std::string_view kSuffix = ".blk";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
  const std::string_view digits(name.data(), name.size() - kSuffix.size());
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffull) return false;
  }
  index = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace store_internal

using store_internal::Block;
using store_internal::Cache;
using store_internal::NowNs;

std::ostream& operator<<(std::ostream& os, const psi& p) {
  return os << "{total:" << p.total << " fblk:" << p.fblk << " lblk:" << p.lblk << "}";
}

namespace store_internal {
Block::~Block() { WipeBytes(seed); }
}  // namespace store_internal

std::ostream& operator<<(std::ostream& os, const SimpleState& ss) {
  return os << "{msgs:" << ss.Msgs << " first:" << ss.First << " last:" << ss.Last << "}";
}

void tokenizeSubjectIntoSlice(TokenList& tts, std::string_view subject) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = subject.find('.', start);
    if (dot == std::string_view::npos) {
      tts.push_back(subject.substr(start));
      return;
    }
    tts.push_back(subject.substr(start, dot - start));
    start = dot + 1;
  }
}

bool isSubsetMatchTokenized(const TokenList& tokens, const TokenList& filter) {
  for (std::size_t i = 0; i < filter.size(); ++i) {
    if (i >= tokens.size()) return false;
    const std::string_view f = filter[i];
    if (f.empty()) return false;
    if (f == ">") return true;
    const std::string_view t = tokens[i];
    if (t.empty() || t == ">") return false;
    if (t == "*") {
      if (f != "*") return false;
      continue;
    }
    if (f != "*" && f != t) return false;
  }
  return tokens.size() == filter.size();
}

bool subjectHasWildcard(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '*' && s[i] != '>') continue;
    if ((i == 0 || s[i - 1] == '.') && (i + 1 == s.size() || s[i + 1] == '.')) return true;
  }
  return false;
}

namespace subject_internal {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes UTF-8 strictly; false on an invalid sequence or U+FFFD.
bool ValidRunes(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffd) return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

}  // namespace subject_internal

bool isValidSubject(std::string_view subject, bool check_runes) {
  if (subject.empty()) return false;
  if (check_runes && !subject_internal::ValidRunes(subject)) return false;
  bool sfwc = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = subject.find('.', start);
    const std::string_view t = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (t.empty() || sfwc) return false;
    if (t.size() == 1) {
      const auto c = static_cast<unsigned char>(t[0]);
      if (subject_internal::IsBlank(c)) return false;
      if (c == '>') sfwc = true;
    } else {
      for (unsigned char c : t)
        if (subject_internal::IsBlank(c)) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool subjectMatchesFilter(std::string_view subject, std::string_view filter) {
  if (filter.empty() || filter == ">") return true;
  std::size_t si = 0, fi = 0;
  for (;;) {
    const std::size_t fd = filter.find('.', fi);
    const std::string_view ft = filter.substr(fi, fd == std::string_view::npos ? std::string_view::npos : fd - fi);
    if (si > subject.size()) return false;
    if (ft == ">" && fd == std::string_view::npos) return si < subject.size() || si == 0;
    const std::size_t sd = subject.find('.', si);
    const std::string_view st = subject.substr(si, sd == std::string_view::npos ? std::string_view::npos : sd - si);
    if (ft != "*" && ft != st) return false;
    if (fd == std::string_view::npos) return sd == std::string_view::npos;
    if (sd == std::string_view::npos) return false;
    fi = fd + 1;
    si = sd + 1;
  }
}

// ---------------------------------------------------------------------------
// Opening

utils::Result<std::shared_ptr<FileStore>> FileStore::NewFileStoreWithCreated(FileStoreConfig fcfg, StreamConfig cfg,
                                                                           CreatedTime created, KeyGen prf,
                                                                           KeyGen oldprf) {
  using store_internal::SetMode;
  if (cfg.Name.empty()) return utils::Fail(kErrNameRequired);
  if (cfg.Storage != StorageType::FileStorage) return utils::Fail(kErrNotFileStorage);
  if (fcfg.BlockSize == 0) fcfg.BlockSize = DynBlkSize(cfg.Retention, cfg.MaxBytes, prf != nullptr);
  if (fcfg.BlockSize > FileStoreMaxBlkSize)
    return utils::Fail("filestore max block size is " + friendlyBytes(static_cast<std::int64_t>(FileStoreMaxBlkSize)));
  if (fcfg.CacheExpire.count() == 0) fcfg.CacheExpire = defaultCacheBufferExpiration;
  if (fcfg.SubjectStateExpire.count() == 0) fcfg.SubjectStateExpire = defaultFssExpiration;
  if (fcfg.SyncInterval.count() == 0) fcfg.SyncInterval = defaultSyncInterval;

  std::error_code ec;
  const auto st = fs::status(fcfg.StoreDir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return utils::Fail(kErrStoreDirNotDir);
  if (!fs::exists(st)) {
    fs::create_directories(fcfg.StoreDir, ec);
    if (ec) return utils::Fail("could not create storage directory - " + ec.message());
    SetMode(fcfg.StoreDir, store_internal::kDirPerms);
  } else if (!fs::is_directory(st)) {
    return utils::Fail(kErrStoreDirNotDir);
  }

  leveldb::Env* env = fcfg.env ? fcfg.env : leveldb::Env::Default();
  {
    // A file with a fresh random name, made through the file layer.
    std::random_device rd;
    const std::string probe = (fs::path(fcfg.StoreDir) / fmt::format("_test_{:08x}{:08x}", rd(), rd())).string();
    leveldb::WritableFile* f = nullptr;
    auto s = env->NewWritableFile(probe, &f);
    std::unique_ptr<leveldb::WritableFile> probe_file(f);
    if (!s.ok()) return utils::Fail(kErrStoreDirNotWritable);
    probe_file->Close();
    probe_file.reset();
    DiskOpToken tok;
    env->RemoveFile(probe);
  }

  std::shared_ptr<FileStore> fs_(new FileStore());
  FileStore& s = *fs_;
  s.fcfg_ = fcfg;
  s.cfg_ = FileStreamInfo{created, cfg};
  s.env_ = env;
  s.fip_ = !fcfg.AsyncFlush;
  s.msgs_dir_ = (fs::path(fcfg.StoreDir) / "msgs").string();
  s.clock_ = fcfg.clock;
  s.prf_ = prf;
  s.oldprf_ = oldprf;
  s.random_ = SystemRandom();
  s.timers_ = fcfg.timers ? fcfg.timers : &SharedStoreTimers();
  if (cfg.AllowMsgTTL) {
    utils::WriterLock lk(s.mu_);  // nobody shares the store yet: for the checks
    s.ttls_ = std::make_unique<HashWheel>();
  }

  for (auto [name, text] : {std::pair<const char*, const char*>{"msgs", "could not create message storage directory - "},
                            std::pair<const char*, const char*>{"obs", "could not create consumer storage directory - "}}) {
    const auto dir = fs::path(fcfg.StoreDir) / name;
    if (!fs::is_directory(dir, ec)) {
      fs::create_directory(dir, ec);
      if (ec) return utils::Fail(text + ec.message());
      SetMode(dir.string(), store_internal::kDirPerms);
    }
  }
  s.hh_ = BlockHash(HashKey(cfg.Name));
  const auto meta_key = fs::path(fcfg.StoreDir) / "meta.key";
  if (!prf && fs::exists(meta_key, ec)) return utils::Fail(errNoMainKey);

  // A failed open closes what it opened and records no state.
  struct FailedOpen {
    FileStore& s;
    bool opened = false;
    ~FailedOpen() {
      if (!opened) (void)s.stop(false, false);
    }
  } failed_open{s};
  if (auto r = s.recoverFullState(); !r)
    if (auto slow = s.recoverFromBlocks(); !slow) return utils::Fail(slow.error());

  // Legacy per-block files of an older layout go in the background; the
  // listing of the recovery tells whether there are any.
  if (s.legacy_files_) s.dir_tasks_.Go([dir = s.msgs_dir_] {
    std::error_code e;
    for (const auto& ent : fs::directory_iterator(dir, e)) {
      const auto ext = ent.path().extension();
      if (ext == ".idx" || ext == ".fss") fs::remove(ent.path(), e);
    }
  });

  std::uint64_t first_seq = 0;
  {
    utils::WriterLock lk(s.mu_);
    for (auto seq : s.tombs_) {
      (void)s.removeMsg(seq, false, true);
      s.removeFromLostData(seq);
    }
    s.tombs_.clear();
    first_seq = s.state_.FirstSeq;
  }
  // A cut of the log that a crash interrupted is completed first; the store
  // then opens again from the cut blocks.
  auto cut = s.finishInterruptedCut();
  if (!cut) return utils::Fail(cut.error());
  if (*cut) {
    failed_open.opened = true;  // stopped here, before the store goes
    (void)s.Stop();
    fs_.reset();
    return NewFileStoreWithCreated(std::move(fcfg), std::move(cfg), created, std::move(prf), std::move(oldprf));
  }
  if (cfg.FirstSeq > 0 && cfg.FirstSeq > first_seq)
    if (auto r = s.purge(cfg.FirstSeq); !r) return utils::Fail(r.error());
  {
    utils::WriterLock lk(s.mu_);
    if (s.ttls_) (void)s.recoverTTLState();
    if (auto r = s.applyLimitsAtOpen(); !r) return utils::Fail(r.error());
  }

  const auto meta = fs::path(fcfg.StoreDir) / "meta.inf";
  const auto size = fs::file_size(meta, ec);
  // An encrypted store without its key file gets one with the metadata
  // sealed under it, and metadata that does not open under its key is
  // sealed again.
  {
    utils::WriterLock lk(s.mu_);
    if (ec || size == 0 || (prf && !s.streamMetaOpens())) {
      if (auto r = s.writeStreamMeta(); !r) return utils::Fail(r.error());
    }
  }
  s.startBackground();
  failed_open.opened = true;
  return fs_;
}

FileStore::~FileStore() {
  (void)Stop();
  cmp_tasks_.Wait();
  dir_tasks_.Wait();
}

utils::Status FileStore::writeFileWithOptionalSync(const std::string& path, std::string_view data) {
  DiskOpToken tok;
  leveldb::WritableFile* f = nullptr;
  auto s = env_->NewWritableFile(path, &f);
  if (!s.ok()) return utils::Fail(store_internal::EnvError(s));
  std::unique_ptr<leveldb::WritableFile> file(f);
  store_internal::SetMode(path, store_internal::kFilePerms);
  s = file->Append(leveldb::Slice(data.data(), data.size()));
  if (s.ok() && fcfg_.SyncAlways) s = file->Sync();
  auto c = file->Close();
  if (!s.ok()) return utils::Fail(store_internal::EnvError(s));
  if (!c.ok()) return utils::Fail(store_internal::EnvError(c));
  return {};
}

utils::Result<std::optional<std::string>> FileStore::readFileIfExists(const std::string& path) {
  DiskOpToken tok;
  std::string data;
  auto s = leveldb::ReadFileToString(env_, path, &data);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return utils::Fail(store_internal::EnvError(s));
  return std::optional<std::string>(std::move(data));
}

void FileStore::removeFileQuietly(const std::string& path) {
  DiskOpToken tok;
  env_->RemoveFile(path);
}

utils::Status FileStore::writeStreamMeta() {
  if (auto r = setupAEK(); !r) return r;
  const auto dir = fs::path(fcfg_.StoreDir);
  {
    std::error_code ec;
    (void)fs::status(dir / "meta.inf", ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return utils::Fail(ec.message());
  }
  std::string data = EncodeStreamMeta(cfg_);
  if (aek_) {
    auto sealed = sealWithStoreKey(data);
    if (!sealed) return utils::Fail(sealed.error());
    data = std::move(*sealed);
  }
  if (auto r = writeFileWithOptionalSync((dir / "meta.inf").string(), data); !r) return r;
  char digest[8];
  PutU64(digest, hh_.Sum(data));
  std::string hex;
  for (char c : digest) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return writeFileWithOptionalSync((dir / "meta.sum").string(), hex);
}

FileStore::BlockPtr FileStore::initMsgBlock(std::uint32_t index) {
  auto b = std::make_shared<Block>();
  b->index = index;
  b->mfn = (fs::path(msgs_dir_) / fmt::format("{}.blk", index)).string();
  // Not shared yet: its lock is free, and taken for the fields' rule.
  utils::WriterLock bl(b->mu);
  b->hh = BlockHash(HashKeyForBlock(cfg_.Config.Name, index));
  b->noTrack = noTrackSubjects();
  return b;
}

bool FileStore::noTrackSubjects() {
  const StreamConfig& c = cfg_.Config;
  return psim_.Size() == 0 && c.Subjects.empty() && !c.Mirror && c.Sources.empty();
}

void FileStore::addMsgBlock(const BlockPtr& b) {
  blks_.push_back(b);
  lmb_ = b;
  bim_[b->index] = b;
}

void FileStore::removeMsgBlockFromList(const BlockPtr& b) {
  auto it = std::find(blks_.begin(), blks_.end(), b);
  if (it == blks_.end()) return;
  ++dirty_;
  std::vector<BlockPtr> fresh;
  fresh.reserve(blks_.size() - 1);
  for (auto& x : blks_)
    if (x != b) fresh.push_back(x);
  blks_.swap(fresh);
  bim_.erase(b->index);
  if (lmb_ == b) lmb_ = blks_.empty() ? nullptr : blks_.back();
}

utils::Status FileStore::recoverMsgs() {
  utils::WriterLock lk(mu_);
  std::vector<std::string> names;
  {
    DiskOpToken tok;
    std::error_code ec;
    const auto purge = fs::path(fcfg_.StoreDir) / "__msgs__";
    if (fs::exists(purge, ec)) fs::remove_all(purge, ec);
    if (!env_->GetChildren(msgs_dir_, &names).ok()) return utils::Fail(errNotReadable);
  }
  std::vector<std::uint32_t> indexes;
  std::set<std::string> idx_files;
  for (const auto& n : names) {
    std::uint32_t i;
    if (store_internal::ParseBlockName(n, i)) indexes.push_back(i);
    if (n.ends_with(".idx") || n.ends_with(".fss")) legacy_files_ = true;
    if (n.ends_with(".idx")) idx_files.insert(n);
  }
  std::sort(indexes.begin(), indexes.end());

  // Reading and checking every record is most of a slow open: plain blocks
  // without an index file of the older layout are read and walked on pool
  // threads first, then taken in, in order, as if each were recovered in
  // turn. A block whose walk found damage, or that needs keys, is recovered
  // in turn from the start, so what is cut or rewritten, and which error
  // ends the open, stays as it was.
  std::vector<Prewalked> pre(indexes.size());
  {
    const int want = store_internal::recovery_workers.load();
    const int workers = static_cast<int>(std::min<std::size_t>(
        indexes.size(), want > 0 ? want : std::clamp(UsableProcessors(), 1, store_internal::kMaxRecoveryWorkers)));
    if (workers > 1 && !prf_ && !store_internal::InForkedChild()) {
      for (std::size_t k = 0; k < indexes.size(); ++k)
        if (!idx_files.contains(fmt::format("{}.idx", indexes[k]))) pre[k].b = initMsgBlock(indexes[k]);
      // The opening thread walks too, and waits only for helpers that
      // started: where no pool thread comes (a pool at its cap) it walks
      // every block itself. A helper starting after the walk ended touches
      // nothing.
      struct Walkers {
        utils::Mutex mu;
        std::condition_variable cv;
        int active GUARDED_BY(mu) = 0;
        bool closed GUARDED_BY(mu) = false;
        std::atomic<std::size_t> next{0};
      };
      auto shared = std::make_shared<Walkers>();
      const auto walk = [this, &pre](Walkers& w) {
        std::string scratch;
        for (std::size_t k; (k = w.next.fetch_add(1)) < pre.size();) {
          if (!pre[k].b) continue;
          // A block that failed here is recovered in turn.
          try {
            prewalkBlock(pre[k], scratch);
          } catch (...) {
            pre[k].ok = false;
          }
        }
      };
      for (int i = 1; i < workers; ++i)
        utils::RunGuarded([shared, walk] {
          {
            utils::MutexLock lk(shared->mu);
            if (shared->closed) return;
            ++shared->active;
          }
          struct Leave {
            Walkers& w;
            ~Leave() {
              utils::MutexLock lk(w.mu);
              if (--w.active == 0) w.cv.notify_all();
            }
          } leave{*shared};
          walk(*shared);
        });
      walk(*shared);
      utils::MutexLock lk(shared->mu);
      shared->closed = true;
      shared->cv.wait(lk.Native(), [&]() REQUIRES(shared->mu) { return shared->active == 0; });
    }
  }
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    const std::uint32_t i = indexes[k];
    auto r = recoverMsgBlock(i, i == indexes.back(), &pre[k]);
    pre[k] = Prewalked{};
    if (!r) return utils::Fail(r.error());
    BlockPtr b = *r;
    utils::WriterLock bl(b->mu);
    if (b->first_seq == 0) {
      dirtyCloseWithRemove(*b, true);
      bl.Unlock();
      removeMsgBlockFromList(b);
      ++dirty_;
      continue;
    }
    if (state_.FirstSeq == 0 || b->first_seq < state_.FirstSeq) {
      state_.FirstSeq = b->first_seq;
      state_.FirstTime = b->first_ts;
    }
    if (b->last_seq > state_.LastSeq) {
      state_.LastSeq = b->last_seq;
      state_.LastTime = b->last_ts;
    }
    state_.Msgs += b->msgs;
    state_.Bytes += b->bytes;
  }
  // The sequences a damaged block lost lie between what it kept (or the
  // blocks before it hold) and the first of the blocks after it.
  for (const auto& [index, d] : open_damage_) {
    std::uint64_t first = d.kept_last + 1;
    std::optional<std::uint64_t> last;
    for (const BlockPtr& b : blks_) {
      utils::ReaderLock bl(b->mu);
      if (b->index < index && b->msgs > 0) first = std::max(first, b->last_seq + 1);
      if (b->index > index && b->first_seq > 0 && (!last || b->first_seq - 1 < *last)) last = b->first_seq - 1;
    }
    reportDamage(index, d, first, last);
  }
  open_damage_.clear();
  std::optional<utils::Error> first_err;
  if (!blks_.empty()) {
    lmb_ = blks_.back();
  } else if (auto r = newMsgBlockForWrite(); !r) {
    first_err = r.error();
  }
  if (ld_) {
    for (auto b : std::vector<BlockPtr>(blks_)) {
      utils::WriterLock bl(b->mu);
      if (b->msgs != 0 || b->rbytes != 0 || b == lmb_) continue;
      dirtyCloseWithRemove(*b, true);
      bl.Unlock();
      removeMsgBlockFromList(b);
    }
  }
  if (first_err) return utils::Fail(*first_err);
  // Key files of blocks that are gone, also those a conversion left.
  std::error_code ec;
  for (const auto& ent : fs::directory_iterator(msgs_dir_, ec)) {
    std::string name = ent.path().filename().string();
    if (name.ends_with(".key.tmp")) name.resize(name.size() - 4);
    if (!name.ends_with(".key")) continue;
    std::uint32_t i = 0;
    const bool numbered = store_internal::ParseBlockName(name.substr(0, name.size() - 4) + ".blk", i);
    if (!numbered || !bim_.contains(i)) fs::remove(ent.path(), ec);
  }
  return {};
}

void FileStore::prewalkBlock(Prewalked& p, std::string& scratch) {
  Block& b = *p.b;
  utils::WriterLock bl(b.mu);
  std::uint64_t size = 0;
  {
    DiskOpToken tok;
    if (!env_->GetFileSize(b.mfn, &size).ok() || size == 0) return;
  }
  b.rbytes = size;
  b.fssStale = true;
  if (const auto walked = walkFileInPieces(b, size, p, scratch)) {
    if (!*walked) return;
    settleWalk(b, p.walk);
    p.ok = true;
    return;
  }
  p.walk = BlockWalk{};
  p.subjects.clear();
  auto loaded = loadBlockContent(b);
  if (!loaded) return;
  struct Give {
    std::string& s;
    ~Give() { recycleMsgBlockBuf(std::move(s)); }
  } give{*loaded};
  if (loaded->empty()) return;
  p.walk = walkRecords(b, *loaded, &p.subjects);
  if (!p.walk.whole) return;
  settleWalk(b, p.walk);
  p.ok = true;
}

std::optional<bool> FileStore::walkFileInPieces(Block& b, std::uint64_t size, Prewalked& p, std::string& buf) {
  // Small enough to stay in a core's cache between the read and the walk.
  constexpr std::size_t kPiece = 256 * 1024;
  std::unique_ptr<leveldb::SequentialFile> f;
  {
    DiskOpToken tok;
    leveldb::SequentialFile* raw = nullptr;
    if (!env_->NewSequentialFile(b.mfn, &raw).ok()) return false;
    f.reset(raw);
  }
  startWalk(b, size);
  WalkCursor c;
  std::size_t have = 0;  // bytes of buf not walked yet
  std::uint64_t done = 0;  // bytes read
  bool first = true;
  for (;;) {
    // What is left over is the start of the record the next piece ends.
    const std::size_t room = std::max({kPiece, c.need, have + 1});
    if (buf.size() < room) buf.resize(room);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room - have, size - done));
    {
      DiskOpToken tok;
      for (std::size_t got_n = 0; got_n < want;) {
        leveldb::Slice got;
        if (!f->Read(want - got_n, &got, buf.data() + have + got_n).ok() || got.empty()) return false;
        if (got.data() != buf.data() + have + got_n) std::memcpy(buf.data() + have + got_n, got.data(), got.size());
        got_n += got.size();
      }
    }
    have += want;
    done += want;
    if (first) {
      first = false;
      CompressionInfo meta;
      auto n = meta.UnmarshalMetadata(std::string_view(buf.data(), have));
      if (!n || *n != 0) return std::nullopt;
      block_loads_.fetch_add(1, std::memory_order_relaxed);
    }
    const bool final = done == size;
    const std::size_t used = walkPiece(b, std::string_view(buf.data(), have), final, p.walk, c, &p.subjects);
    if (!p.walk.whole) return false;
    if (final) return true;
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    c.base += used;
  }
}

utils::Result<FileStore::BlockPtr> FileStore::recoverMsgBlock(std::uint32_t index, bool newest, Prewalked* pre) {
  if (pre && pre->ok) {
    BlockPtr b = std::move(pre->b);
    tombs_.insert(tombs_.end(), pre->walk.tombs.begin(), pre->walk.tombs.end());
    if (ttls_)
      for (const auto& [seq, at] : pre->walk.ttls) ttls_->Add(seq, at);
    return takeInRecoveredBlock(b, pre->subjects);
  }
  BlockPtr b = initMsgBlock(index);
  std::uint64_t size = 0;
  {
    DiskOpToken tok;
    auto s = env_->GetFileSize(b->mfn, &size);
    if (!s.ok()) return utils::Fail(store_internal::EnvError(s));
  }
  std::map<std::string, std::uint64_t> subjects;
  {
    utils::WriterLock bl(b->mu);
    b->rbytes = size;
    // A block whose keys do not load ends the open: rebuilt without them its
    // file would read as damage and be cut, though the right generator could
    // still read it. An empty file needs no key. The newest block's bytes
    // beside a key file that is short, or missing while they are no plain
    // records, reached the disk without their key: a torn tail, which the
    // open drops like any other.
    if (auto r = size > 0 ? ensureBlockKeys(*b) : utils::Status(); !r) {
      if (!newest || (r.error() != errBadKeySize && r.error() != errCorruptState)) return utils::Fail(r.error());
      addLostData(LostStreamData{{}, size});
      addMsgBlock(b);
      return b;
    }
    const std::uint64_t last_sum = readLastSum(*b, size).value_or(0);
    const bool trusted = readIndexInfo(*b).has_value() && ((size == 0 && b->msgs == 0) || last_sum == b->lchk);
    if (trusted) {
      // The subjects still come from the records.
      if (b->msgs > 0 && loadMsgsWithLock(*b).has_value()) {
        const Cache& c = *b->cache;
        for (std::size_t i = 0; i < c.idx.size(); ++i) {
          const std::uint64_t seq = c.fseq + i;
          if (c.idx[i] == dbit || b->dmap.Exists(seq)) continue;
          auto rec = ParseRecord(std::string_view(c.buf).substr(c.idx[i] & ~cbit));
          if (rec && !rec->subj.empty() && !(rec->seq & xbit)) ++subjects[std::string(rec->subj)];
        }
      }
    } else {
      b->msgs = b->bytes = 0;
      b->first_seq = b->last_seq = 0;
      b->first_ts = b->last_ts = 0;
      b->dmap.Empty();
      Lost lost = rebuildBlockLocked(*b, &subjects);
      // Not read for want of the key it is under, or a damaged file that
      // could not be kept: the open ends, and the file stays as it is.
      if (lost.unread) return utils::Fail(*lost.err);
      if (lost.damage) open_damage_.emplace_back(index, std::move(*lost.damage));
      addLostData(lost.ld);
      tombs_.insert(tombs_.end(), lost.tombs.begin(), lost.tombs.end());
    }
  }
  return takeInRecoveredBlock(b, subjects);
}

FileStore::BlockPtr FileStore::takeInRecoveredBlock(const BlockPtr& b,
                                                    const std::map<std::string, std::uint64_t>& subjects) {
  {
    utils::WriterLock bl(b->mu);
    // A block read back at open has nothing pending, so its file closes.
    (void)closeFDsLocked(*b);
    b->cache.reset();
    if (b->msgs > 0) {
      for (const auto& [subj, n] : subjects) {
        if (psi* p = psim_.Find(subj)) {
          p->total += n;
          p->lblk = b->index;
        } else {
          psim_.Insert(subj, psi{n, b->index, b->index});
          tsl_ += static_cast<std::int64_t>(subj.size());
        }
      }
    }
    // Decided once the block's own subjects are in the index, so that a
    // block holding subjects always tracks them.
    b->noTrack = noTrackSubjects();
    if (b->noTrack) b->fss.reset();
  }
  addMsgBlock(b);
  return b;
}

utils::Status FileStore::readIndexInfo(Block& b) {
  const std::string path = (fs::path(msgs_dir_) / fmt::format("{}.idx", b.index)).string();
  std::string data;
  {
    DiskOpToken tok;
    if (auto s = leveldb::ReadFileToString(env_, path, &data); !s.ok())
      return utils::Fail(store_internal::EnvError(s));
  }
  auto drop = [&](const char* text) {
    env_->RemoveFile(path);
    return utils::Fail(text);
  };
  if (b.aek) {
    auto opened = b.aek->Open(b.nonce, data);
    if (!opened) return utils::Fail(opened.error());
    data = std::move(*opened);
  }
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 22 || (data[1] != 1 && data[1] != 2))
    return drop("bad index file");
  const int version = data[1];
  std::string_view in(data);
  in.remove_prefix(2);
  constexpr std::uint64_t kLow63 = ~(std::uint64_t{1} << 63);
  std::uint64_t msgs, bytes, first, last, deleted;
  std::int64_t first_ts, last_ts;
  if (!ReadUvarint(in, msgs) || !ReadUvarint(in, bytes) || !ReadUvarint(in, first) || !ReadVarint(in, first_ts) ||
      !ReadUvarint(in, last) || !ReadVarint(in, last_ts) || !ReadUvarint(in, deleted) || in.size() < 8)
    return drop("short index file");
  msgs &= kLow63;
  bytes &= kLow63;
  first &= kLow63;
  last &= kLow63;
  deleted &= kLow63;
  if (msgs != (last - first + 1) - deleted) return drop("accounting inconsistent");
  b.lchk = GetU64(in.data());
  in.remove_prefix(8);
  avl::SequenceSet dmap;
  if (deleted > 0) {
    if (version == 2) {
      auto d = avl::SequenceSet::Decode(in);
      if (!d) return utils::Fail("could not decode avl dmap: " + d.error().message());
      dmap = std::move(d->set);
    } else {
      for (std::uint64_t i = 0; i < deleted; ++i) {
        std::uint64_t off;
        if (!ReadUvarint(in, off) || off == 0) break;
        dmap.Insert(first + (off & kLow63));
      }
    }
  }
  b.msgs = msgs;
  b.bytes = bytes;
  b.first_seq = first;
  b.first_ts = first_ts;
  b.last_seq = last;
  b.last_ts = last_ts;
  b.dmap = std::move(dmap);
  return {};
}

// ---------------------------------------------------------------------------
// Rebuilding a block from its file

utils::Result<std::string> FileStore::loadBlock(Block& b) {
  std::uint64_t size = 0;
  block_loads_.fetch_add(1, std::memory_order_relaxed);
  DiskOpToken tok;
  if (!env_->FileExists(b.mfn)) return utils::Fail(errNoBlkData);
  if (!env_->GetFileSize(b.mfn, &size).ok()) size = 0;
  // One sequential read into the buffer: no mapping of the file to fault in.
  leveldb::SequentialFile* raw = nullptr;
  auto s = env_->NewSequentialFile(b.mfn, &raw);
  if (!s.ok()) return utils::Fail(s.IsNotFound() ? errNoBlkData : store_internal::EnvError(s));
  std::unique_ptr<leveldb::SequentialFile> f(raw);
  std::string buf = getMsgBlockBuf(size);
  if (buf.capacity() < size) {
    recycleMsgBlockBuf(std::move(buf));
    buf = std::string();
  }
  // No zero fill: the reads below write every byte, and a failed read
  // drops the buffer.
  // The length asked for, not the callback's: libstdc++ 12 hands it the grown capacity.
  buf.resize_and_overwrite(size, [size](char*, std::size_t) { return static_cast<std::size_t>(size); });
  std::size_t have = 0;
  while (have < size) {
    leveldb::Slice got;
    s = f->Read(size - have, &got, buf.data() + have);
    if (!s.ok()) return utils::Fail(store_internal::EnvError(s));
    if (got.empty()) return utils::Fail(kErrShortBlockRead);
    if (got.data() != buf.data() + have) std::memcpy(buf.data() + have, got.data(), got.size());
    have += got.size();
  }
  b.rbytes = size;
  return buf;
}

void FileStore::cutBlock(Block& b, const std::string& content, std::size_t at) {
  // The write handle appends; the kept prefix is rewritten through a
  // truncating open and forced to disk.
  b.mfd.reset();
  DiskOpToken tok;
  leveldb::WritableFile* raw = nullptr;
  if (!env_->NewWritableFile(b.mfn, &raw).ok()) return;
  std::unique_ptr<leveldb::WritableFile> f(raw);
  auto s = f->Append(leveldb::Slice(content.data(), at));
  if (s.ok()) s = f->Sync();
  f->Close();
  if (!s.ok()) return;
  b.rbytes = at;
  if (at >= 8) b.lchk = GetU64(content.data() + at - 8);
}

FileStore::Lost FileStore::rebuildBlockLocked(Block& b, std::map<std::string, std::uint64_t>* subjects,
                                              bool conversion_checked) {
  Lost out;
  const std::uint64_t start_last = b.last_seq;
  b.fssStale = true;
  b.cache.reset();
  b.llseq = 0;
  // A compressed file is walked in its content. One that does not
  // decompress is walked in what its chunks still give, and written anew
  // from its good records like any damaged compressed file; the damaged
  // bytes are kept beside it first, so nothing the file held is deleted.
  StoreCompression stored = StoreCompression::NoCompression;
  Undecoded undecoded;
  auto loaded = loadBlockContent(b, &stored, &undecoded);
  struct Recycle {
    utils::Result<std::string>& r;
    ~Recycle() {
      if (r) recycleMsgBlockBuf(std::move(*r));
    }
  } recycle{loaded};
  std::string kept_at;
  if (undecoded.err) {
    auto k = keepDamagedFile(b);
    // Not kept: the file stays as it is, unread, rather than be replaced.
    if (!k) {
      out.err = k.error();
      out.unread = true;
      return out;
    }
    kept_at = std::move(*k);
  }
  if (undecoded.err && loaded->empty()) {
    // Nothing readable is left of it: the block holds no record now.
    const std::uint64_t gone = std::max<std::uint64_t>(undecoded.size, b.bytes);
    LostStreamData ld;
    for (std::uint64_t s = b.first_seq; b.msgs > 0 && s <= b.last_seq && s != 0; ++s)
      if (!b.dmap.Exists(s)) ld.Msgs.push_back(s);
    ld.Bytes = gone;
    out.ld = std::move(ld);
    out.damage = Lost::Damage{0, gone, undecoded.err->message(), kept_at};
    if (b.msgs > 0) {
      const std::uint64_t first = b.first_seq, last = b.last_seq;
      b.msgs = b.bytes = 0;
      b.dmap.Empty();
      b.first_seq = b.last_seq + 1;
      reportDamage(b.index, *out.damage, first, last);
    }
    b.fss.reset();
    if (auto w = rewriteBlockFile(b, {}, StoreCompression::NoCompression)) b.rbytes = 0;
    return out;
  }
  if (!loaded || loaded->empty()) {
    if (!loaded && b.msgs == 0 && loaded.error() != errNoBlkData && fileLooksCompressed(b)) {
      // Walked at open with nothing counted yet: what the file held is lost,
      // though its sequences are unknown.
      out.ld = LostStreamData{{}, b.rbytes};
    }
    if (b.msgs > 0) {
      LostStreamData ld;
      for (std::uint64_t s = b.first_seq; s <= b.last_seq && s != 0; ++s)
        if (!b.dmap.Exists(s)) ld.Msgs.push_back(s);
      ld.Bytes = b.bytes;
      out.ld = std::move(ld);
      b.msgs = b.bytes = b.rbytes = 0;
      b.dmap.Empty();
      b.first_seq = b.last_seq + 1;
    }
    if (!loaded) out.err = loaded.error();
    return out;
  }
  const std::string& buf = *loaded;
  if (b.bek && !conversion_checked) {
    // Not even the first record reads under the block's key: a conversion
    // may have been interrupted, and is finished before anything is cut.
    const auto first = ParseRecord(buf);
    if (!first || !VerifyRecord(*first, std::string_view(buf).substr(0, first->rl), b.hh)) {
      auto done = finishInterruptedConversion(b, true);
      if (!done) {
        out.err = done.error();
        out.unread = true;
        return out;
      }
      if (*done) return rebuildBlockLocked(b, subjects, true);
    }
  }
  auto cut = [&](std::size_t at, std::optional<utils::Error> err) {
    b.mu.AssertHeld();  // runs here, under the caller's lock
    // The walk's offsets are those of the content: a compressed file is
    // written anew from the good records, compressed as it was, the
    // damaged one kept beside it (its later chunks may still read).
    // So is an enciphered one, whose stream starts again at offset 0.
    if (stored == StoreCompression::NoCompression && !b.bek) {
      cutBlock(b, buf, at);
    } else {
      if (stored != StoreCompression::NoCompression && kept_at.empty()) {
        // It decompressed, so its records up to the damage read again from
        // the rewritten file even when no copy could be made.
        auto k = keepDamagedFile(b);
        kept_at = k ? std::move(*k) : "nowhere (" + k.error().message() + ")";
      }
      const std::string_view kept = std::string_view(buf).substr(0, at);
      if (rewriteBlockFile(b, kept, kept.size() >= 8 ? stored : StoreCompression::NoCompression)) {
        b.rbytes = at;
        if (at >= 8) b.lchk = GetU64(buf.data() + at - 8);
      }
    }
    const std::uint64_t gone = std::max<std::uint64_t>(undecoded.size, buf.size()) - at;
    LostStreamData ld;
    for (std::uint64_t s = b.last_seq + 1; s <= start_last; ++s) ld.Msgs.push_back(s);
    ld.Bytes = gone;
    // Only checksums of the compressed stream were wrong: nothing is lost.
    if (gone > 0 || !ld.Msgs.empty()) out.ld = std::move(ld);
    const std::string why = err ? err->message() : undecoded.err ? undecoded.err->message() : "record cut short";
    out.damage = Lost::Damage{b.last_seq, gone, why, kept_at};
    if (start_last > 0) reportDamage(b.index, *out.damage, b.last_seq + 1, start_last);
    out.err = std::move(err);
  };

  BlockWalk w = walkRecords(b, buf, subjects);
  out.tombs = std::move(w.tombs);
  // The wheel takes the TTL only at open (`subjects`), where the store lock
  // is held; later rebuilds only count it.
  if (subjects && ttls_) {
    mu_.AssertHeld();  // the open passes `subjects`, under the store lock
    for (const auto& [seq, at] : w.ttls) ttls_->Add(seq, at);
  }
  // A file that did not decompress is rewritten even when every record
  // read, or every later load would fail on it again.
  if (!w.whole || undecoded.err) {
    cut(w.at, std::move(w.err));
    if (w.whole) settleWalk(b, w);
    return out;
  }
  settleWalk(b, w);
  return out;
}

void FileStore::reportDamage(std::uint32_t index, const Lost::Damage& d, std::uint64_t first,
                             std::optional<std::uint64_t> last) const {
  std::string seqs;
  if (!last) {
    seqs = fmt::format("{} and later", first);
  } else if (*last >= first) {
    seqs = first == *last ? fmt::format("{}", first) : fmt::format("{}-{}", first, *last);
  } else {
    seqs = "none";
  }
  auto e = utils::LogZero().Error();
  e.Str("dir", fcfg_.StoreDir).Uint("block", index).Str("lost", seqs).Uint("lost_bytes", d.bytes);
  if (d.kept_last > 0) e.Uint("kept_through", d.kept_last);
  if (!d.kept_at.empty()) e.Str("damaged_file", d.kept_at);
  e.Str("why", d.why).Msg("damaged message block: rewritten from its records before the damage");
}

FileStore::BlockWalk FileStore::walkRecords(Block& b, std::string_view buf,
                                            std::map<std::string, std::uint64_t>* subjects) const {
  BlockWalk w;
  startWalk(b, buf.size());
  WalkCursor c;
  (void)walkPiece(b, buf, true, w, c, subjects);
  return w;
}

void FileStore::startWalk(Block& b, std::size_t size) {
  b.msgs = b.bytes = 0;
  b.last_seq = 0;
  b.last_ts = 0;
  b.rbytes = size;
}

std::size_t FileStore::walkPiece(Block& b, std::string_view buf, bool final, BlockWalk& w, WalkCursor& c,
                                 std::map<std::string, std::uint64_t>* subjects) const {
  bool& first_set = c.first_set;
  std::uint64_t& last = c.last;
  std::size_t at = 0;
  c.need = 0;
  while (at < buf.size()) {
    w.at = c.base + at;
    if (buf.size() - at < msgHdrSize) {
      if (final) {
        w.whole = false;
      } else {
        c.need = msgHdrSize;
      }
      return at;
    }
    if (!final) {
      // A record the piece cuts waits for the next piece, unless its length
      // is one no record has: that fails as it would in one buffer.
      const std::uint64_t rl = GetU32(buf.data() + at) & ~hbit;
      if (rl > buf.size() - at && rl >= 22 && rl <= rlBadThresh) {
        c.need = static_cast<std::size_t>(rl);
        return at;
      }
    }
    auto rec = ParseRecord(buf.substr(at));
    if (!rec || !VerifyRecord(*rec, buf.substr(at, rec->rl), b.hh)) {
      w.whole = false;
      w.err = errBadMsg;
      return at;
    }
    b.lchk = rec->checksum;
    std::uint64_t seq = rec->seq;
    const std::int64_t ts = rec->ts;
    const std::uint64_t rl = rec->rl;
    if (seq & tbit) {
      seq &= ~tbit;
      w.tombs.push_back(seq);
      if (!w.lowest_tomb || seq < w.lowest_tomb->first) w.lowest_tomb = {seq, ts};
    } else if (seq == 0 || (seq & xbit) || seq < b.first_seq) {
      seq &= ~xbit;
      if (seq >= b.first_seq) {
        b.last_seq = seq;
        b.last_ts = ts;
        if (b.msgs == 0) {
          b.first_seq = seq + 1;
          b.first_ts = 0;
        } else if (seq != 0) {
          b.dmap.Insert(seq);
        }
      }
    } else {
      if (!first_set) {
        b.first_seq = seq;
        b.first_ts = ts;
        first_set = true;
      }
      if (!b.dmap.Exists(seq)) {
        ++b.msgs;
        b.bytes += rl;
        if (subjects && !rec->subj.empty()) ++(*subjects)[std::string(rec->subj)];
        if (ttls_ && !rec->hdr.empty()) {
          const MessageTTL t = getMessageTTL(rec->hdr);
          if (auto exp = t.ttl > 0 ? TTLExpiry(ts, t.ttl) : std::nullopt) {
            ++b.ttls;
            if (subjects) w.ttls.emplace_back(seq, *exp);
          }
        }
      }
      if (last > 0 && seq > last + 1)
        for (std::uint64_t s = last + 1; s < seq; ++s) b.dmap.Insert(s);
      last = seq;
      b.last_seq = seq;
      b.last_ts = ts;
    }
    at += rl;
  }
  w.at = c.base + at;
  return at;
}

void FileStore::settleWalk(Block& b, const BlockWalk& w) {
  if (b.msgs != 0) return;
  if (b.first_seq > 0) {
    b.last_seq = b.first_seq - 1;
  } else if (w.lowest_tomb) {
    b.first_seq = w.lowest_tomb->first + 1;
    b.first_ts = 0;
    if (b.last_seq == 0) {
      b.last_seq = w.lowest_tomb->first;
      b.last_ts = w.lowest_tomb->second;
    }
  }
}

// ---------------------------------------------------------------------------
// Store totals and lost data

void FileStore::addLostData(const std::optional<LostStreamData>& ld) {
  if (!ld) return;
  if (!ld_) {
    ld_ = ld;
    SortSeqs(ld_->Msgs);
    ld_->Msgs.erase(std::unique(ld_->Msgs.begin(), ld_->Msgs.end()), ld_->Msgs.end());
    return;
  }
  bool added = false;
  for (auto s : ld->Msgs) {
    if (std::find(ld_->Msgs.begin(), ld_->Msgs.end(), s) == ld_->Msgs.end()) {
      ld_->Msgs.push_back(s);
      added = true;
    }
  }
  if (added) {
    SortSeqs(ld_->Msgs);
    ld_->Bytes += ld->Bytes;
  }
}

void FileStore::removeFromLostData(std::uint64_t seq) {
  if (!ld_) return;
  auto it = std::find(ld_->Msgs.begin(), ld_->Msgs.end(), seq);
  if (it != ld_->Msgs.end()) ld_->Msgs.erase(it);
  if (ld_->Msgs.empty()) ld_.reset();
}

std::optional<LostStreamData> FileStore::lostData() {
  utils::ReaderLock lk(mu_);
  return ld_;
}

void FileStore::rebuildStateLocked(const std::optional<LostStreamData>& ld) {
  addLostData(ld);
  state_.Msgs = state_.Bytes = state_.FirstSeq = state_.LastSeq = 0;
  for (auto& b : blks_) {
    utils::ReaderLock bl(b->mu);
    state_.Msgs += b->msgs;
    state_.Bytes += b->bytes;
    if (state_.FirstSeq == 0 || b->first_seq < state_.FirstSeq) {
      state_.FirstSeq = b->first_seq;
      state_.FirstTime = b->first_ts;
    }
    state_.LastSeq = b->last_seq;
    state_.LastTime = b->last_ts;
  }
}

void FileStore::rebuildStateInBackground(std::optional<LostStreamData> ld) {
  // Found under a block lock: the store lock comes after it, on a task.
  std::weak_ptr<FileStore> weak = weak_from_this();
  utils::RunGuarded([weak, ld = std::move(ld)] {
    if (auto s = weak.lock()) {
      utils::WriterLock lk(s->mu_);
      s->rebuildStateLocked(ld);
    }
  });
}

// ---------------------------------------------------------------------------
// Writing

utils::Status FileStore::newMsgBlockForWrite() {
  const std::uint32_t index = lmb_ ? lmb_->index + 1 : 1;
  std::optional<std::string> reuse;
  if (lmb_) {
    utils::WriterLock bl(lmb_->mu);
    // With bytes still pending the old block keeps its file open for the flusher, which closes it when idle.
    (void)closeFDsLocked(*lmb_);
    if (fip_) reuse = tryExpireWriteCache(*lmb_);
  }
  BlockPtr b = initMsgBlock(index);
  {
    utils::WriterLock bl(b->mu);
    b->cache = std::make_unique<Cache>();
    if (reuse) b->cache->buf = std::move(*reuse);
    if (!b->noTrack) b->fss = std::make_unique<store_internal::Fss>();
    b->lwts = NowNs();
    b->llts = 0;
    b->first_seq = state_.LastSeq + 1;
    b->last_seq = state_.LastSeq;
    leveldb::WritableFile* raw = nullptr;
    leveldb::Status s;
    int err_no = 0;
    {
      DiskOpToken tok;
      s = env_->NewAppendableFile(b->mfn, &raw);
      err_no = errno;
    }
    if (!s.ok()) {
      const utils::Error err = store_internal::EnvError(s);
      dirtyCloseWithRemove(*b, true);
      if (err_no == EACCES || err_no == EPERM) return utils::Fail(err);
      return utils::Fail("Error creating msg block file: " + err.message());
    }
    b->mfd.reset(raw);
    store_internal::SetMode(b->mfn, store_internal::kFilePerms);
    // Outside the permit above: the key file's write takes its own.
    if (prf_) {
      if (auto r = genEncryptionKeysForBlock(*b); !r) {
        dirtyCloseWithRemove(*b, true);
        return r;
      }
    }
  }
  addMsgBlock(b);
  return {};
}

utils::Status FileStore::enableForWriting(Block& b) {
  if (b.mfd) return {};
  // Nothing is appended to an encrypted block without its stream.
  if (auto r = ensureBlockKeys(b); !r) return r;
  if (auto r = ensurePlainForAppend(b); !r) return r;
  DiskOpToken tok;
  leveldb::WritableFile* raw = nullptr;
  auto s = env_->NewAppendableFile(b.mfn, &raw);
  if (!s.ok()) return utils::Fail(fmt::format("error opening msg block file [\"{}\"]: {}", b.mfn, s.ToString()));
  b.mfd.reset(raw);
  return {};
}

utils::Status FileStore::closeFDsLocked(Block& b) {
  if (b.mfd && b.Pending() > 0) return utils::Fail(errPendingData);
  if (b.mfd) {
    b.mfd->Close();
    b.mfd.reset();
  }
  return {};
}

void FileStore::dirtyCloseWithRemove(Block& b, bool remove) {
  b.llseq = 0;
  b.cache.reset();
  if (remove) b.fss.reset();
  if (b.mfd) {
    b.mfd->Close();
    b.mfd.reset();
  }
  if (remove && !b.mfn.empty()) {
    env_->RemoveFile(b.mfn);
    b.mfn.clear();
  }
  // Also when the keys were never loaded: a block taken from the full state.
  if (remove && (prf_ || !b.kfn.empty())) {
    env_->RemoveFile(b.kfn.empty() ? keyFileName(b.index) : b.kfn);
    b.kfn.clear();
  }
}

utils::Status FileStore::flushPendingMsgsLocked(Block& b, std::optional<LostStreamData>& lost) {
  if (!b.cache || !b.mfd) return {};
  Cache& c = *b.cache;
  if (c.buf.size() <= c.wp) return {};
  std::string_view pending = std::string_view(c.buf).substr(c.wp);
  // The cache keeps the plain bytes; the file gets them enciphered at their
  // own offset, wherever the last flush ended inside a key-stream block.
  std::string enc;
  struct Give {
    std::string& s;
    ~Give() { recycleMsgBlockBuf(std::move(s)); }
  } give{enc};
  if (b.bek) {
    const std::uint64_t at = c.off + c.wp;
    if (b.bek->Position() != at) b.bek->Seek(at);
    enc = getMsgBlockBuf(pending.size());
    enc.resize_and_overwrite(pending.size(), [want = pending.size()](char*, std::size_t) { return want; });
    b.bek->XORKeyStream(enc.data(), pending.data(), pending.size());
    pending = enc;
  }
  leveldb::Status s;
  {
    DiskOpToken tok;
    s = b.mfd->Append(leveldb::Slice(pending.data(), pending.size()));
    if (s.ok()) s = b.mfd->Flush();
    // An acknowledged record must survive a power loss with SyncAlways, so a
    // failed sync counts as a failed write.
    if (s.ok() && fcfg_.SyncAlways) s = b.mfd->Sync();
  }
  if (!s.ok()) {
    const utils::Error err = store_internal::EnvError(s);
    dirtyCloseWithRemove(b, false);
    Lost rebuilt = rebuildBlockLocked(b, nullptr);
    // What the file does not hold is lost: the sequences the block counted
    // beyond what its file still has.
    lost = rebuilt.ld;
    b.werr = err;
    return utils::Fail(err);
  }
  b.werr.reset();
  b.need_sync = !fcfg_.SyncAlways;
  const std::int64_t now = NowNs();
  if (now - b.llts <= fcfg_.CacheExpire.count() || b.llts > now) {
    c.wp = c.buf.size();
  } else {
    c.off += c.buf.size();
    c.wp = 0;
    c.fseq = 0;
    if (c.buf.capacity() <= store_internal::kMaxBufReuse)
      c.buf.clear();
    else
      recycleMsgBlockBuf(std::exchange(c.buf, std::string()));
  }
  return {};
}

utils::Status FileStore::blockWriteRecord(Block& b, std::uint64_t rl, std::uint64_t seqword, std::string_view subj,
                                          std::string_view hdr, std::string_view msg, std::int64_t ts, bool flush,
                                          std::optional<LostStreamData>& lost) {
  if (auto r = enableForWriting(b); !r) return r;
  if (!subj.empty() && !(seqword & tbit)) {
    if (b.noTrack) {
      // Until now the block held only messages without a subject.
      b.noTrack = false;
      b.fss = std::make_unique<store_internal::Fss>();
    }
    if (auto r = ensurePerSubjectInfoLoaded(b); !r) return r;
    if (!b.fss) b.fss = std::make_unique<store_internal::Fss>();
    b.lsts = NowNs();
    if (SimpleState* ss = b.fss->Find(subj)) {
      ++ss->Msgs;
      ss->Last = seqword;
      ss->lastNeedsUpdate = false;
    } else {
      b.fss->Insert(subj, SimpleState{1, seqword, seqword});
    }
  }
  if (!b.cache) {
    b.cache = std::make_unique<Cache>();
    b.cache->off = b.rbytes;
  }
  Cache& c = *b.cache;
  const std::uint64_t offset = c.buf.size() + c.off;
  b.lchk = AppendRecord(c.buf, b.hh, seqword, ts, subj, hdr, msg);
  b.lwts = ts;
  if (seqword & tbit) {
    b.rbytes += rl;
  } else {
    if (b.first_seq == 0 || (b.first_ts == 0 && seqword >= b.first_seq)) {
      b.first_seq = seqword;
      b.first_ts = ts;
    }
    b.last_seq = seqword;
    b.last_ts = ts;
    b.rbytes += rl;
    b.bytes += rl;
    ++b.msgs;
    if (c.fseq == 0) c.fseq = seqword;
    c.idx.push_back(static_cast<std::uint32_t>(offset) | cbit);
  }
  if (flush || b.werr) return flushPendingMsgsLocked(b, lost);
  return {};
}

utils::Result<std::uint64_t> FileStore::writeMsgRecord(std::uint64_t seq, std::int64_t ts, std::string_view subj,
                                                       std::string_view hdr, std::string_view msg) {
  const std::uint64_t rl = RecordLen(subj.size(), hdr.size(), msg.size());
  // Readers treat anything above rlBadThresh as corruption and would drop
  // the rest of the block with it, so the writer refuses it too.
  if ((rl & hbit) || rl > rlBadThresh) return utils::Fail(ErrMsgTooLarge);
  ++dirty_;
  bool need_new = !lmb_;
  if (lmb_) {
    utils::ReaderLock bl(lmb_->mu);
    need_new = lmb_->msgs > 0 && lmb_->rbytes + rl > fcfg_.BlockSize;
  }
  if (need_new && lmb_ && fcfg_.Compression != StoreCompression::NoCompression) startRecompression(lmb_);
  if (need_new)
    if (auto r = newMsgBlockForWrite(); !r) return utils::Fail(r.error());
  std::optional<LostStreamData> lost;
  utils::Status st;
  {
    utils::WriterLock bl(lmb_->mu);
    st = blockWriteRecord(*lmb_, rl, seq, subj, hdr, msg, ts, fip_, lost);
  }
  if (lost || !st) rebuildStateLocked(lost);
  if (!st) return utils::Fail(st.error());
  return rl;
}

utils::Status FileStore::writeTombstone(std::uint64_t seq, std::int64_t ts) {
  bool need_new = !lmb_;
  if (lmb_) {
    utils::ReaderLock bl(lmb_->mu);
    need_new = lmb_->rbytes + emptyRecordLen > fcfg_.BlockSize;
  }
  if (need_new && lmb_ && fcfg_.Compression != StoreCompression::NoCompression) startRecompression(lmb_);
  if (need_new)
    if (auto r = newMsgBlockForWrite(); !r) return r;
  std::optional<LostStreamData> lost;
  utils::Status st;
  {
    utils::WriterLock bl(lmb_->mu);
    st = blockWriteRecord(*lmb_, emptyRecordLen, seq | tbit, "", "", "", ts, true, lost);
  }
  if (lost) rebuildStateLocked(lost);
  return st;
}

void FileStore::checkAndFlushAllBlocks() {
  // Only the newest blocks can hold pending bytes: appends go to the newest.
  const std::size_t n = blks_.size();
  for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) {
    std::optional<LostStreamData> lost;
    utils::Status st;
    {
      utils::WriterLock bl(blks_[i]->mu);
      if (blks_[i]->Pending() == 0) continue;
      st = flushPendingMsgsLocked(*blks_[i], lost);
    }
    // A failed flush rebuilt the block from its file: the totals follow.
    if (lost || !st) rebuildStateLocked(lost);
  }
}

utils::Result<FileStore::Stored> FileStore::storeRawMsg(std::string_view subj, std::string_view hdr,
                                                        std::string_view msg, std::uint64_t seq, std::int64_t ts,
                                                        std::int64_t ttl) {
  // Nothing is appended once a stop began (its blocks are closed already) or
  // after a cut of the log, until the store is reopened.
  if (closed_ || closing_ || logCut_) return utils::Fail(ErrStoreClosed);
  AppendLimits al;
  if (auto r = checkAppendLimits(subj, RecordLen(subj.size(), hdr.size(), msg.size()), ts, ttl, al); !r)
    return utils::Fail(r.error());
  if (seq != 0 && seq != state_.LastSeq + 1) return utils::Fail(ErrSequenceMismatch);
  seq = state_.LastSeq + 1;
  auto rl = writeMsgRecord(seq, ts, subj, hdr, msg);
  if (!rl) return utils::Fail(rl.error());
  if (!subj.empty()) {
    if (psi* p = psim_.Find(subj)) {
      ++p->total;
      p->lblk = std::max(p->lblk, lmb_->index);
    } else {
      psim_.Insert(subj, psi{1, lmb_->index, lmb_->index});
      tsl_ += static_cast<std::int64_t>(subj.size());
    }
  }
  if (state_.Msgs == 0) {
    state_.FirstSeq = seq;
    state_.FirstTime = ts;
  }
  ++state_.Msgs;
  state_.Bytes += *rl;
  state_.LastSeq = seq;
  state_.LastTime = ts;
  applyAppendLimits(subj, seq, ts, ttl, al);
  return Stored{seq, ts};
}

void FileStore::RegisterStorageUpdates(StorageUpdates cb) {
  utils::WriterLock lk(mu_);
  scb_ = std::move(cb);
}

void FileStore::runNotes() {
  std::vector<std::function<void()>> due;
  {
    utils::WriterLock lk(mu_);
    if (notes_.empty()) return;
    due.swap(notes_);
  }
  for (const auto& n : due) n();
}

utils::Result<FileStore::Stored> FileStore::StoreMsg(std::string_view subj, std::string_view hdr,
                                                     std::string_view msg, std::int64_t ttl) {
  // A subject the index cannot hold (byte 127) or that the strict reader of
  // the state file would reject would be stored yet never found by subject.
  if (!subj.empty() && (!isValidSubject(subj, true) || subj.find('\x7f') != std::string_view::npos))
    return utils::Fail(ErrInvalidSubject);
  bool notes = false;
  auto r = [&]() -> utils::Result<Stored> {
    utils::WriterLock lk(mu_);
    auto r = storeRawMsg(subj, hdr, msg, 0, nowNs(), ttl);
    checkAndFlushAllBlocks();
    notes = !notes_.empty();
    if (!r) return r;
    // A failed flush rebuilt the state without this record: not acknowledged.
    if (state_.LastSeq < r->seq) {
      utils::ReaderLock bl(lmb_->mu);
      return utils::Fail(lmb_->werr ? *lmb_->werr : errBadMsg);
    }
    if (scb_)
      notes_.push_back([cb = scb_, n = static_cast<std::int64_t>(RecordLen(subj.size(), hdr.size(), msg.size())),
                        seq = r->seq, s = std::string(subj)] { cb(1, n, seq, s); });
    notes = !notes_.empty();
    return r;
  }();
  if (notes) runNotes();
  maybeExpireCaches();
  return r;
}

// ---------------------------------------------------------------------------
// The block cache

bool FileStore::cacheAlreadyLoaded(const Block& b) const {
  if (!b.cache) return false;
  const Cache& c = *b.cache;
  if (c.off != 0 || c.fseq == 0 || c.buf.empty()) return false;
  return c.idx.size() == b.msgs + static_cast<std::uint64_t>(b.dmap.Size()) + (b.first_seq - c.fseq);
}

utils::Status FileStore::indexCacheBuf(Block& b, std::string buf) {
  const std::uint64_t f = b.first_seq, l = b.last_seq;
  if (f > l + 1) return utils::Fail(errCorruptState);
  const bool rebuild_dmap = b.dmap.Size() == 0;
  auto c = std::make_unique<Cache>();
  c->idx.reserve(l - f + 1);
  c->fseq = f;
  std::unique_ptr<store_internal::Fss> fss;
  if (!b.fss && !b.noTrack) fss = std::make_unique<store_internal::Fss>();
  std::uint64_t last_seen = 0;
  std::uint64_t ttls = 0;  // records whose headers may hold a TTL
  const std::size_t walked = WalkRecords(buf, nullptr, [&](std::size_t at, std::uint32_t) {
    b.mu.AssertHeld();  // the walk runs under the caller's lock
    const std::uint64_t word = GetU64(buf.data() + at + 4);
    const std::int64_t slen = static_cast<unsigned char>(buf[at + 20]) | (static_cast<unsigned char>(buf[at + 21]) << 8);
    last_seen = (word & tbit) ? word : (word & ~xbit);
    if (!(word & tbit)) {
      const std::uint64_t s = word & ~xbit;
      const bool erased = (word & xbit) != 0;
      if (s >= f) {
        while (c->idx.size() < s - f) {
          if (rebuild_dmap) b.dmap.Insert(f + c->idx.size());
          c->idx.push_back(dbit);
        }
        c->idx.push_back(static_cast<std::uint32_t>(at));
        if (s != 0 && s < c->fseq) c->fseq = s;
        if (erased && rebuild_dmap) b.dmap.Insert(s);
        if ((GetU32(buf.data() + at) & hbit) && !erased)
          if (auto rec = ParseRecord(std::string_view(buf).substr(at)); rec && !rec->hdr.empty())
            if (!getMessageTTL(rec->hdr).err) ++ttls;
        if (fss && slen > 0 && !erased && !b.dmap.Exists(s)) {
          const std::string_view subj(buf.data() + at + msgHdrSize, static_cast<std::size_t>(slen));
          if (SimpleState* ss = fss->Find(subj)) {
            ++ss->Msgs;
            ss->Last = s;
            ss->lastNeedsUpdate = false;
          } else {
            fss->Insert(subj, SimpleState{1, s, s});
          }
        }
      }
    }
  });
  if (walked != buf.size()) return utils::Fail(errCorruptState);
  if (last_seen > 0 && last_seen < l) {
    for (std::uint64_t s = last_seen + 1; s <= l; ++s) {
      if (rebuild_dmap) b.dmap.Insert(s);
      c->idx.push_back(dbit);
    }
  }
  c->buf = std::move(buf);
  c->wp = c->buf.size();
  b.cache = std::move(c);
  b.ttls = ttls;
  if (fss) {
    b.fss = std::move(fss);
    b.fssStale = false;
    b.lsts = NowNs();
  }
  return {};
}

utils::Status FileStore::loadMsgsWithLock(Block& b) {
  if (auto r = ensureBlockKeys(b); !r) return r;
  if (b.loading) return {};
  b.loading = true;
  struct Clear {
    bool& f;
    ~Clear() { f = false; }
  } clear{b.loading};
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (cacheAlreadyLoaded(b)) return {};
    b.llts = NowNs();
    if (b.mfd && b.Pending() > 0) {
      std::optional<LostStreamData> lost;
      auto r = flushPendingMsgsLocked(b, lost);
      if (lost) rebuildStateInBackground(lost);
      if (!r) return r;
      continue;
    }
    Undecoded undecoded;
    auto buf = loadBlockContent(b, nullptr, &undecoded);
    if (undecoded.err) {
      // Rebuilt from what it still holds, then loaded again.
      recycleMsgBlockBuf(std::move(*buf));
      Lost lost = rebuildBlockLocked(b, nullptr);
      if (lost.ld) rebuildStateInBackground(lost.ld);
      if (lost.unread) return utils::Fail(*lost.err);
      continue;
    }
    if (!buf) {
      if (buf.error() == errNoBlkData) {
        Lost lost = rebuildBlockLocked(b, nullptr);
        if (lost.ld && lost.err) rebuildStateInBackground(lost.ld);
      }
      return utils::Fail(buf.error());
    }
    b.llseq = 0;
    b.cache.reset();
    auto r = indexCacheBuf(b, std::move(*buf));
    if (r) return {};
    if (r.error() != errCorruptState) return r;
    Lost lost = rebuildBlockLocked(b, nullptr);
    if (lost.ld) rebuildStateInBackground(lost.ld);
    if (lost.err) return utils::Fail(*lost.err);
  }
  return utils::Fail(errCorruptState);
}

namespace cache_internal {

void NoteScan(std::uint64_t& llseq, std::uint64_t seq) {
  if (llseq == 0 || seq < llseq || seq == llseq + 1 || seq + 1 == llseq) llseq = seq;
}

}  // namespace cache_internal

utils::Result<filestore::StoreMsg> FileStore::cacheLookup(Block& b, std::uint64_t seq, filestore::StoreMsg* sm) {
  if (seq < b.first_seq || seq > b.last_seq) return utils::Fail(ErrStoreMsgNotFound);
  cache_internal::NoteScan(b.llseq, seq);
  if (b.dmap.Exists(seq)) {
    b.llts = NowNs();
    return utils::Fail(errDeletedMsg);
  }
  if (!b.cache || b.cache->fseq == 0 || b.cache->idx.empty() || b.cache->buf.empty())
    return utils::Fail(errNoCache);
  Cache& c = *b.cache;
  if (seq < c.fseq) return utils::Fail(errPartialCache);
  const std::uint64_t slot = seq - c.fseq;
  if (slot >= c.idx.size()) return utils::Fail(errPartialCache);
  const std::uint32_t entry = c.idx[slot];
  if (entry == dbit) return utils::Fail(errDeletedMsg);
  const std::uint64_t off = entry & ~cbit;
  const bool verified = (entry & cbit) != 0;
  std::uint64_t len = c.off + c.buf.size() - off;
  for (std::uint64_t j = slot + 1; j < c.idx.size(); ++j) {
    if (c.idx[j] == dbit) continue;
    len = (c.idx[j] & ~cbit) - off;
    break;
  }
  if (len < msgHdrSize) return utils::Fail(errBadMsg);
  b.llts = NowNs();
  if (off < c.off || off - c.off >= c.buf.size()) return utils::Fail(errPartialCache);
  const std::string_view raw = std::string_view(c.buf).substr(off - c.off);
  auto rec = ParseRecord(raw);
  if (!rec) return utils::Fail(rec.error());
  if (!verified && !VerifyRecord(*rec, raw, b.hh)) return utils::Fail(errBadMsg);
  const std::uint64_t got = (rec->seq & xbit) ? 0 : rec->seq;
  if (got == 0) return utils::Fail(errDeletedMsg);
  if (got != seq) {
    recycleMsgBlockBuf(std::exchange(c.buf, std::string()));
    return utils::Fail(fmt::format("sequence numbers for cache load did not match, {} vs {}", seq, got));
  }
  if (!verified) c.idx[slot] = entry | cbit;
  filestore::StoreMsg out;
  filestore::StoreMsg& m = sm ? *sm : out;
  m.Subj.assign(rec->subj);
  m.hdr.assign(rec->hdr);
  m.Msg.assign(rec->msg);
  m.Seq = got;
  m.ts = rec->ts;
  return sm ? *sm : out;
}

utils::Result<FileStore::Fetched> FileStore::fetchMsg(Block& b, std::uint64_t seq, filestore::StoreMsg* sm) {
  if (seq < b.first_seq || seq > b.last_seq) return utils::Fail(ErrStoreMsgNotFound);
  const std::uint64_t prev = b.llseq;
  const bool expire_ok = (seq == b.last_seq && prev == seq - 1) || (seq == b.first_seq && prev == seq + 1);
  if (b.dmap.Exists(seq)) {
    cache_internal::NoteScan(b.llseq, seq);
    return utils::Fail(errDeletedMsg);
  }
  if (!cacheAlreadyLoaded(b))
    if (auto r = loadMsgsWithLock(b); !r) return utils::Fail(r.error());
  auto m = cacheLookup(b, seq, sm);
  if (!m) return utils::Fail(m.error());
  return Fetched{std::move(*m), expire_ok};
}

std::string FileStore::expireCacheLocked(Block& b, bool ignore_reads) {
  if (!b.cache && !b.fss) return {};
  if (b.Pending() > 0) return {};
  const std::int64_t last = std::max(ignore_reads ? 0 : b.llts, b.lwts);
  if (NowNs() - last <= fcfg_.CacheExpire.count()) return {};
  std::string kept;
  if (b.cache) {
    Cache& c = *b.cache;
    // Later appends must keep their file offsets.
    c.off += c.buf.size();
    if (c.nra)
      kept = std::exchange(c.buf, std::string());
    else
      recycleMsgBlockBuf(std::exchange(c.buf, std::string()));
    c.wp = 0;
  }
  clearCache(b);
  return kept;
}

void FileStore::clearCache(Block& b) {
  // The per-subject state outlives the message cache: it goes only once the
  // block has been idle for SubjectStateExpire.
  if (b.fss) {
    const std::int64_t last = std::max({b.lwts, b.lrts, b.llts, b.lsts});
    if (NowNs() - last > fcfg_.SubjectStateExpire.count()) b.fss.reset();
  }
  if (!b.cache) return;
  Cache& c = *b.cache;
  if (c.off == 0) {
    b.cache.reset();
    return;
  }
  recycleMsgBlockBuf(std::exchange(c.buf, std::string()));
  c.wp = 0;
  c.idx.clear();
  c.idx.shrink_to_fit();
}

void FileStore::tryForceExpireCache(Block& b) {
  utils::WriterLock bl(b.mu);
  expireCacheLocked(b, true);
}

std::optional<std::string> FileStore::tryExpireWriteCache(Block& b) {
  if (!b.cache) return std::nullopt;
  const std::int64_t lwts = b.lwts, llts = b.llts;
  const bool nra = b.cache->nra;
  b.lwts = 0;
  b.cache->nra = true;
  std::string buf = expireCacheLocked(b, false);
  b.lwts = lwts;
  if (b.cache) b.cache->nra = nra;
  // Only a buffer nobody read from is handed on: a read block keeps its
  // cache for its readers.
  if (llts == 0 && (!b.cache || b.cache->buf.empty())) {
    b.lwts = 0;
    buf.clear();
    return buf;
  }
  recycleMsgBlockBuf(std::move(buf));
  return std::nullopt;
}

void FileStore::maybeExpireCaches() {
  // Expiry runs lazily on the store's own calls instead of a timer per
  // block, so open stores cost no threads; at most twice per expiry time.
  const std::int64_t now = NowNs();
  const std::int64_t every = std::min(fcfg_.CacheExpire, fcfg_.SubjectStateExpire).count() / 2;
  std::int64_t due = next_sweep_.load(std::memory_order_relaxed);
  if (now < due || !next_sweep_.compare_exchange_strong(due, now + every)) return;
  ExpireIdleCaches();
}

void FileStore::ExpireIdleCaches() {
  utils::ReaderLock lk(mu_);
  for (auto& b : blks_) {
    if (!b->mu.try_lock()) continue;
    utils::WriterLock bl(b->mu, std::adopt_lock);
    expireCacheLocked(*b, false);
  }
}

// ---------------------------------------------------------------------------
// Per-subject state and filtered queries

utils::Status FileStore::ensurePerSubjectInfoLoaded(Block& b) {
  if (b.fssStale) {
    b.fssStale = false;
    b.fss.reset();
  }
  if (b.fss) {
    b.lsts = NowNs();
    return {};
  }
  if (b.noTrack) return {};
  if (b.msgs == 0) {
    b.fss = std::make_unique<store_internal::Fss>();
    return {};
  }
  return generatePerSubjectInfo(b);
}

utils::Status FileStore::generatePerSubjectInfo(Block& b) {
  if (b.msgs == 0) return {};
  if (!cacheAlreadyLoaded(b)) {
    if (auto r = loadMsgsWithLock(b); !r) return r;
    if (b.fss) return {};
  }
  auto fss = std::make_unique<store_internal::Fss>();
  filestore::StoreMsg sm;
  for (std::uint64_t seq = b.first_seq; seq <= b.last_seq && seq != 0; ++seq) {
    if (b.dmap.Exists(seq)) continue;
    auto m = cacheLookup(b, seq, &sm);
    if (!m) {
      if (m.error() == ErrStoreMsgNotFound || m.error() == errDeletedMsg) continue;
      if (m.error() == errNoCache) break;
      return utils::Fail(m.error());
    }
    if (sm.Subj.empty()) continue;
    if (SimpleState* ss = fss->Find(sm.Subj)) {
      ++ss->Msgs;
      ss->Last = seq;
      ss->lastNeedsUpdate = false;
    } else {
      fss->Insert(sm.Subj, SimpleState{1, seq, seq});
    }
  }
  const bool any = fss->Size() > 0;
  b.fss = std::move(fss);
  b.fssStale = false;
  if (any) b.llts = b.lsts = NowNs();
  return {};
}

utils::Status FileStore::loadFssForQuery(Block& b, bool& did_load) {
  did_load = false;
  if (b.fssStale) {
    b.fssStale = false;
    b.fss.reset();
  }
  if (b.fss || b.noTrack) return {};
  did_load = !cacheAlreadyLoaded(b);
  // The cache load builds the state; a cache that is loaded already while
  // the state was dropped builds it from the cache.
  if (did_load)
    if (auto r = loadMsgsWithLock(b); !r) return r;
  if (!b.fss) return ensurePerSubjectInfoLoaded(b);
  return {};
}

void FileStore::recalculateForSubj(Block& b, std::string_view subj, SimpleState& ss) {
  if (!cacheAlreadyLoaded(b))
    if (!loadMsgsWithLock(b)) return;
  if (!b.cache) return;
  const Cache& c = *b.cache;
  const auto slot_of = [&](std::uint64_t seq) -> std::int64_t {
    return seq >= c.fseq ? static_cast<std::int64_t>(seq - c.fseq) : 0;
  };
  const auto nslots = static_cast<std::int64_t>(c.idx.size());
  std::int64_t start_slot = slot_of(ss.First);
  if (start_slot >= nslots) {
    ss.First = ss.Last;
    ss.firstNeedsUpdate = ss.lastNeedsUpdate = false;
    return;
  }
  const std::int64_t end_slot = slot_of(ss.Last);
  if (end_slot >= nslots || start_slot > end_slot) return;
  // The record's subject and sequence word read in place; false past the
  // buffer's end.
  const auto read = [&](std::int64_t slot, std::string_view& s, std::uint64_t& word) {
    const std::uint64_t at = (c.idx[static_cast<std::size_t>(slot)] & ~cbit) - c.off;
    if (at + msgHdrSize > c.buf.size()) return false;
    const std::size_t slen = static_cast<unsigned char>(c.buf[at + 20]) | (static_cast<unsigned char>(c.buf[at + 21]) << 8);
    if (at + msgHdrSize + slen > c.buf.size()) return false;
    s = std::string_view(c.buf).substr(at + msgHdrSize, slen);
    word = GetU64(c.buf.data() + at + 4);
    return true;
  };
  if (ss.firstNeedsUpdate) {
    ss.firstNeedsUpdate = false;
    const std::uint64_t fseq = std::max(ss.First + 1, b.first_seq.load());
    for (std::int64_t slot = start_slot; slot < nslots; ++slot) {
      if (c.idx[static_cast<std::size_t>(slot)] == dbit) continue;
      std::string_view s;
      std::uint64_t word = 0;
      if (!read(slot, s, word)) {
        ss.First = ss.Last;
        ss.lastNeedsUpdate = false;
        return;
      }
      if (s != subj) continue;
      if (word < fseq || (word & xbit) || b.dmap.Exists(word)) continue;
      ss.First = word;
      start_slot = slot;
      if (ss.Msgs == 1) {
        ss.Last = word;
        ss.lastNeedsUpdate = false;
        return;
      }
      break;
    }
  }
  if (ss.lastNeedsUpdate) {
    ss.lastNeedsUpdate = false;
    const std::uint64_t lseq = std::min(ss.Last - 1, b.last_seq.load());
    for (std::int64_t slot = end_slot; slot >= start_slot; --slot) {
      if (c.idx[static_cast<std::size_t>(slot)] == dbit) continue;
      std::string_view s;
      std::uint64_t word = 0;
      if (!read(slot, s, word)) return;
      if (s != subj) continue;
      if (word > lseq || (word & xbit) || b.dmap.Exists(word)) continue;
      ss.Last = std::max(word, ss.First);
      if (ss.Msgs == 1) {
        ss.First = ss.Last;
        ss.firstNeedsUpdate = false;
      }
      return;
    }
  }
}

utils::Result<std::uint64_t> FileStore::firstSeqForSubj(std::string_view subj) {
  if (blks_.empty()) return std::uint64_t{0};
  std::uint64_t lo = blks_.front()->index, hi = blks_.back()->index;
  if (const psi* p = psim_.Find(subj)) {
    lo = p->fblk;
    hi = p->lblk;
  }
  for (std::uint64_t i = lo; i <= hi; ++i) {
    auto it = bim_.find(static_cast<std::uint32_t>(i));
    if (it == bim_.end()) continue;
    BlockPtr mb = it->second;
    // Loading a block must not stall the whole store.
    mu_.unlock();
    utils::WriterLock bl(mb->mu);
    bool loaded = false;
    if (auto r = loadFssForQuery(*mb, loaded); !r) {
      bl.Unlock();
      mu_.lock();
      return utils::Fail(r.error());
    }
    mb->lsts = NowNs();
    if (SimpleState* ss = mb->fss ? mb->fss->Find(subj) : nullptr) {
      if (ss->firstNeedsUpdate || ss->lastNeedsUpdate) recalculateForSubj(*mb, subj, *ss);
      const std::uint64_t first = ss->First;
      bl.Unlock();
      mu_.lock();
      if (i != lo)
        if (psi* p = psim_.Find(subj)) p->fblk = static_cast<std::uint32_t>(i);
      return first;
    }
    if (loaded) expireCacheLocked(*mb, true);
    bl.Unlock();
    mu_.lock();
  }
  return std::uint64_t{0};
}

FileStore::Pending FileStore::filteredPendingLocked(Block& b, std::string_view filter, bool wc, std::uint64_t sseq) {
  const bool is_all = filter.empty() || filter == ">";
  if (is_all && sseq <= b.first_seq) return {b.msgs, b.first_seq, b.last_seq};
  if (filter.empty()) {
    filter = ">";
    wc = true;
  }
  (void)ensurePerSubjectInfoLoaded(b);
  TokenList ftoks;
  tokenizeSubjectIntoSlice(ftoks, filter);
  Pending out;
  bool partial = false;
  if (b.fss) {
    b.fss->Match(filter, [&](std::string_view subj, SimpleState& ss) {
      b.mu.AssertHeld();  // the match runs under the caller's lock
      if (partial) return;
      if (ss.firstNeedsUpdate || ss.lastNeedsUpdate) recalculateForSubj(b, subj, ss);
      if (sseq <= ss.First) {
        out.total += ss.Msgs;
        if (out.first == 0 || ss.First < out.first) out.first = ss.First;
        out.last = std::max(out.last, ss.Last);
      } else if (sseq <= ss.Last) {
        partial = true;
      }
    });
  }
  if (!partial) return out;
  // The start falls inside a subject's range: count by scanning.
  out = {};
  bool loaded = false;
  if (!cacheAlreadyLoaded(b)) {
    (void)loadMsgsWithLock(b);
    loaded = true;
  }
  filestore::StoreMsg sm;
  TokenList stoks;
  for (std::uint64_t seq = sseq; seq <= b.last_seq; ++seq) {
    auto m = cacheLookup(b, seq, &sm);
    if (!m) continue;
    bool hit = is_all;
    if (!hit && wc) {
      stoks.clear();
      tokenizeSubjectIntoSlice(stoks, sm.Subj);
      hit = isSubsetMatchTokenized(stoks, ftoks);
    } else if (!hit) {
      hit = sm.Subj == filter;
    }
    if (!hit) continue;
    ++out.total;
    if (out.first == 0 || seq < out.first) out.first = seq;
    out.last = std::max(out.last, seq);
  }
  if (loaded) expireCacheLocked(b, true);
  return out;
}

FileStore::Pending FileStore::filteredPending(Block& b, std::string_view filter, bool wc, std::uint64_t sseq) {
  utils::WriterLock bl(b.mu);
  return filteredPendingLocked(b, filter, wc, sseq);
}

void FileStore::numFilteredPendingWithLast(std::string_view filter, bool last, SimpleState& ss) {
  if (filter.empty() || filter == ">") {
    ss.Msgs = state_.Msgs;
    ss.First = state_.FirstSeq;
    ss.Last = state_.LastSeq;
    return;
  }
  ss = SimpleState{};
  const bool wc = subjectHasWildcard(filter);
  std::uint32_t start = 0xffffffffu, stop = 0;
  if (wc) {
    psim_.Match(filter, [&](std::string_view, psi& p) {
      ss.Msgs += p.total;
      start = std::min(start, p.fblk);
      stop = std::max(stop, p.lblk);
    });
  } else if (const psi* p = psim_.Find(filter)) {
    ss.Msgs += p->total;
    start = p->fblk;
    stop = p->lblk;
  }
  if (stop == 0) return;
  if (auto it = bim_.find(start); it != bim_.end()) ss.First = filteredPending(*it->second, filter, wc, 0).first;
  if (ss.First == 0) {
    // The index's first block lagged: find the real one, and move the index
    // on in the background, as this runs under the read lock.
    std::uint64_t i = static_cast<std::uint64_t>(start) + 1;
    for (; i <= stop; ++i) {
      auto it = bim_.find(static_cast<std::uint32_t>(i));
      if (it == bim_.end()) continue;
      if (const auto f = filteredPending(*it->second, filter, wc, 0).first; f != 0) {
        ss.First = f;
        break;
      }
    }
    const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(i, 0xffffffffu));
    std::weak_ptr<FileStore> weak = weak_from_this();
    utils::RunGuarded([weak, subj = std::string(filter), wc, to] {
      auto s = weak.lock();
      if (!s) return;
      utils::WriterLock lk(s->mu_);
      if (wc) {
        s->psim_.Match(subj, [&](std::string_view, psi& p) {
          if (p.fblk < to) p.fblk = to;
        });
      } else if (psi* p = s->psim_.Find(subj); p && p->fblk < to) {
        p->fblk = to;
      }
    });
  }
  if (last)
    if (auto it = bim_.find(stop); it != bim_.end()) ss.Last = filteredPending(*it->second, filter, wc, 0).last;
}

FileStore::FirstMatch FileStore::firstMatching(Block& b, std::string_view filter, bool wc, std::uint64_t start,
                                               filestore::StoreMsg* sm) {
  utils::WriterLock bl(b.mu);
  bool is_all = filter.empty() || filter == ">";
  std::vector<std::string> subs{std::string(filter)};
  std::uint64_t fseq = start;
  bool did_load = false;
  (void)loadFssForQuery(b, did_load);
  b.lsts = NowNs();
  if (filter.empty()) {
    filter = ">";
    wc = true;
  }
  TokenList ftoks, stoks;
  if (wc) tokenizeSubjectIntoSlice(ftoks, filter);
  const auto subject_matches = [&](std::string_view subj) {
    if (!wc) return subj == filter;
    stoks.clear();
    tokenizeSubjectIntoSlice(stoks, subj);
    return isSubsetMatchTokenized(stoks, ftoks);
  };
  if (!is_all && b.fss && b.fss->Size() == 1) {
    b.fss->IterFast([&](std::string_view subj, SimpleState&) {
      is_all = subject_matches(subj);
      return false;
    });
  }
  fseq = std::max(fseq, b.first_seq.load());
  const std::uint64_t lseq = b.last_seq;
  const auto span = [&] { return lseq >= fseq ? lseq - fseq : 0; };
  const auto& cfg_subjects = cfg_.Config.Subjects;
  bool linear = is_all || (wc && cfg_subjects.size() == 1 && cfg_subjects[0] == filter);
  if (!linear && wc && cacheAlreadyLoaded(b) && b.fss)
    linear = static_cast<std::uint64_t>(b.fss->Size()) * 4 > span();
  const FirstMatch not_found{utils::Fail(ErrStoreMsgNotFound), did_load};
  if (!linear) {
    if (wc) {
      subs.clear();
      if (b.fss) b.fss->Match(filter, [&](std::string_view subj, SimpleState&) { subs.emplace_back(subj); });
      if (subs.empty()) return not_found;
    }
    fseq = lseq + 1;
    for (const auto& subj : subs) {
      SimpleState* ss = b.fss ? b.fss->Find(subj) : nullptr;
      if (!ss) continue;
      if (ss->firstNeedsUpdate || ss->lastNeedsUpdate) recalculateForSubj(b, subj, *ss);
      if (start > ss->Last || ss->First >= fseq) continue;
      fseq = ss->First < start ? start : ss->First;
    }
  }
  if (fseq > lseq) return not_found;
  if (!linear && subs.size() > lseq - fseq) linear = true;
  if (!cacheAlreadyLoaded(b)) {
    if (auto r = loadMsgsWithLock(b); !r) return {utils::Fail(r.error()), false};
    did_load = true;
  }
  filestore::StoreMsg local;
  filestore::StoreMsg* out = sm ? sm : &local;
  bool update_llts = false;
  struct Touch {
    Block& b;
    bool& on;
    ~Touch() {
      if (on) b.llts = NowNs();
    }
  } touch{b, update_llts};
  for (std::uint64_t seq = fseq; seq <= lseq; ++seq) {
    if (b.dmap.Exists(seq)) {
      update_llts = true;
      continue;
    }
    const std::uint64_t llseq = b.llseq;
    auto m = cacheLookup(b, seq, out);
    if (!m) {
      if (m.error() == errPartialCache || m.error() == errNoCache) return {utils::Fail(m.error()), false};
      continue;
    }
    update_llts = false;
    const bool hint = seq == lseq && b.llseq == seq;
    bool hit = is_all;
    if (!hit && linear) hit = subject_matches(m->Subj);
    if (!hit && !linear) hit = std::find(subs.begin(), subs.end(), m->Subj) != subs.end();
    if (hit) return {std::move(*m), hint};
    b.llseq = llseq;
  }
  return not_found;
}

utils::Result<int> FileStore::checkSkipFirstBlock(std::string_view filter, bool wc, int bi) {
  if (filter.empty() || filter == ">") return bi + 1;
  std::uint32_t start = 0xffffffffu, stop = 0;
  if (wc) {
    psim_.Match(filter, [&](std::string_view, psi& p) {
      start = std::min(start, p.fblk);
      stop = std::max(stop, p.lblk);
    });
  } else if (const psi* p = psim_.Find(filter)) {
    start = p->fblk;
    stop = p->lblk;
  }
  if (start == 0xffffffffu) return utils::Fail(ErrStoreEOF);
  const std::uint32_t mbi = blks_[static_cast<std::size_t>(bi)]->index;
  // Every match lies at or behind this block.
  if (stop <= mbi) return utils::Fail(ErrStoreEOF);
  if (start > mbi)
    if (auto it = bim_.find(start); it != bim_.end()) return selectMsgBlockWithIndex(it->second->last_seq).first;
  return bi + 1;
}

FileStore::NextMsg FileStore::LoadNextMsg(std::string_view filter, bool wc, std::uint64_t start,
                                          filestore::StoreMsg* sm) {
  NextMsg out = [&]() -> NextMsg {
    utils::ReaderLock lk(mu_);
    if (closed_) return {utils::Fail(ErrStoreClosed), 0};
    const NextMsg eof{utils::Fail(ErrStoreEOF), state_.LastSeq};
    if (state_.Msgs == 0 || start > state_.LastSeq) return eof;
    start = std::max(start, state_.FirstSeq);
    if (start == state_.FirstSeq) {
      SimpleState ss;
      numFilteredPendingWithLast(filter, false, ss);
      if (ss.Msgs == 0) return eof;
      start = std::max(start, ss.First);
    }
    const int bi = selectMsgBlockWithIndex(start).first;
    if (bi < 0) return eof;
    for (int i = bi; i < static_cast<int>(blks_.size()); ++i) {
      const BlockPtr mb = blks_[static_cast<std::size_t>(i)];
      auto fm = firstMatching(*mb, filter, wc, start, sm);
      if (fm.msg) {
        if (fm.hint) tryForceExpireCache(*mb);
        const std::uint64_t seq = fm.msg->Seq;
        return {std::move(fm.msg), seq};
      }
      if (fm.msg.error() != ErrStoreMsgNotFound) return {utils::Fail(fm.msg.error()), 0};
      if (i == bi && i + 1 < static_cast<int>(blks_.size()) && (!wc || psim_.Size() < 65536)) {
        auto nbi = checkSkipFirstBlock(filter, wc, bi);
        if (!nbi) return eof;
        if (*nbi > i) i = *nbi - 1;
      }
      if (fm.hint) tryForceExpireCache(*mb);
    }
    return eof;
  }();
  maybeExpireCaches();
  return out;
}

// ---------------------------------------------------------------------------
// Loading

std::pair<int, FileStore::BlockPtr> FileStore::selectMsgBlockWithIndex(std::uint64_t seq) {
  if (seq < state_.FirstSeq || seq > state_.LastSeq || state_.Msgs == 0) return {-1, nullptr};
  const int n = static_cast<int>(blks_.size());
  if (n - 1 < 32) {
    for (int i = 0; i < n; ++i)
      if (blks_[i]->last_seq.load() >= seq) return {i, blks_[i]};
    return {-1, nullptr};
  }
  int low = 0, high = n - 1, mid = high / 2;
  while (low <= high) {
    const BlockPtr& b = blks_[mid];
    if (seq > b->last_seq.load()) {
      low = mid + 1;
    } else if (seq >= b->first_seq.load() || mid == 0) {
      return {mid, b};
    } else if (blks_[mid - 1]->last_seq.load() < seq) {
      return {mid, b};
    } else {
      high = mid - 1;
    }
    mid = (low + high) / 2;
  }
  return {-1, nullptr};
}

utils::Result<filestore::StoreMsg> FileStore::LoadMsg(std::uint64_t seq, filestore::StoreMsg* sm) {
  BlockPtr b;
  std::uint64_t last = 0;
  {
    utils::ReaderLock lk(mu_);
    if (closed_) return utils::Fail(ErrStoreClosed);
    if (seq == 0) seq = state_.FirstSeq;
    b = selectMsgBlockWithIndex(seq).second;
    last = state_.LastSeq;
  }
  if (!b) return utils::Fail(seq > last ? ErrStoreEOF : ErrStoreMsgNotFound);
  utils::Result<Fetched> f;
  {
    utils::WriterLock bl(b->mu);
    f = fetchMsg(*b, seq, sm);
    if (f && f->expire_ok) expireCacheLocked(*b, true);
  }
  maybeExpireCaches();
  if (!f) return utils::Fail(f.error());
  return std::move(f->sm);
}

utils::Result<filestore::StoreMsg> FileStore::loadLast(std::string_view subj) {
  utils::ReaderLock lk(mu_);
  if (closed_ || !lmb_) return utils::Fail(ErrStoreClosed);
  if (blks_.empty()) return utils::Fail(ErrStoreMsgNotFound);
  const bool wc = subjectHasWildcard(subj);
  std::uint32_t low, high;
  if (wc) {
    low = lmb_->index;
    high = 0;
    psim_.Match(subj, [&](std::string_view, psi& p) {
      low = std::min(low, p.fblk);
      high = std::max(high, p.lblk);
    });
    if (high == 0) return utils::Fail(ErrStoreMsgNotFound);
  } else {
    const psi* p = psim_.Find(subj);
    if (!p) return utils::Fail(ErrStoreMsgNotFound);
    low = p->fblk;
    high = p->lblk;
  }
  for (std::uint64_t n = high; n >= low && n > 0; --n) {
    auto it = bim_.find(static_cast<std::uint32_t>(n));
    if (it == bim_.end()) continue;
    Block& b = *it->second;
    utils::WriterLock bl(b.mu);
    if (auto r = ensurePerSubjectInfoLoaded(b); !r) return utils::Fail(r.error());
    b.lsts = NowNs();
    std::uint64_t l = 0;
    if (!wc && b.fss) {
      if (SimpleState* ss = b.fss->Find(subj)) {
        if (ss->firstNeedsUpdate || ss->lastNeedsUpdate) recalculateForSubj(b, subj, *ss);
        l = ss->Last;
      }
    }
    if (l == 0) l = filteredPendingLocked(b, subj, wc, b.first_seq).last;
    if (l == 0) continue;
    if (!cacheAlreadyLoaded(b))
      if (auto r = loadMsgsWithLock(b); !r) return utils::Fail(r.error());
    return cacheLookup(b, l, nullptr);
  }
  return utils::Fail(ErrStoreMsgNotFound);
}

utils::Result<filestore::StoreMsg> FileStore::LoadLastMsg(std::string_view subject) {
  utils::Result<filestore::StoreMsg> r = utils::Fail(ErrStoreMsgNotFound);
  if (subject.empty() || subject == ">") {
    std::uint64_t last;
    {
      utils::ReaderLock lk(mu_);
      last = state_.LastSeq;
    }
    r = LoadMsg(last);
  } else {
    r = loadLast(subject);
    maybeExpireCaches();
  }
  if (!r) return utils::Fail(ErrStoreMsgNotFound);
  return r;
}

StreamState FileStore::State() {
  StreamState st;
  {
    utils::ReaderLock lk(mu_);
    st = state_;
    st.Consumers = 0;
    st.NumSubjects = static_cast<int>(psim_.Size());
    st.Deleted.clear();
    const auto num_deleted = static_cast<std::int64_t>((state_.LastSeq - state_.FirstSeq + 1) - state_.Msgs);
    // A store that never held a message has FirstSeq 0: sequence 0 is no
    // message, so nothing is deleted.
    if (num_deleted > 0 && state_.FirstSeq > 0) {
      st.Deleted.reserve(static_cast<std::size_t>(num_deleted));
      std::uint64_t cur = state_.FirstSeq;
      for (auto& b : blks_) {
        utils::ReaderLock bl(b->mu);
        for (std::uint64_t s = cur; s < b->first_seq; ++s) st.Deleted.push_back(s);
        b->dmap.Range([&](std::uint64_t s) {
          st.Deleted.push_back(s);
          return true;
        });
        if (b->last_seq >= cur) cur = b->last_seq + 1;
      }
    }
    st.Lost = ld_;
  }
  if (!st.Deleted.empty()) {
    SortSeqs(st.Deleted);
    st.NumDeleted = static_cast<int>(st.Deleted.size());
  }
  return st;
}

std::vector<BlockInfo> FileStore::Blocks() {
  utils::ReaderLock lk(mu_);
  std::vector<BlockInfo> out;
  for (auto& b : blks_) {
    utils::ReaderLock bl(b->mu);
    BlockInfo i;
    i.index = b->index;
    i.first = b->first_seq;
    i.last = b->last_seq;
    i.first_ts = b->first_ts;
    i.last_ts = b->last_ts;
    i.msgs = b->msgs;
    i.bytes = b->bytes;
    i.rbytes = b->rbytes;
    b->dmap.Range([&](std::uint64_t s) {
      i.deleted.push_back(s);
      return true;
    });
    if (b->cache) {
      i.cache_bytes = b->cache->buf.size();
      i.cache_capacity = b->cache->buf.capacity();
    }
    i.no_track = b->noTrack;
    if (b->fss) {
      i.fss.emplace();
      b->fss->IterOrdered([&](std::string_view subj, SimpleState& ss) {
        i.fss->emplace_back(std::string(subj), ss);
        return true;
      });
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::int64_t FileStore::Dirty() {
  utils::ReaderLock lk(mu_);
  return dirty_;
}

}  // namespace zelbim::filestore
