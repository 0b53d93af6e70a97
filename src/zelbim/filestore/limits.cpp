// Limits on the append path and at open, the age timer and its expiry walk,
// the TTL wheel's state file and subject delete markers.
#include "zelbim/filestore/store_block.h"
#include "zelbim/filestore/store.h"

#include "utils/clock.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace zelbim::filestore {

namespace limits_internal {

// Also stands for "nothing pending": the age timer code passes it to the TTL wheel as the horizon
// and takes it back as the sign that no TTL expiry lies ahead.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
// The age timer never fires sooner than this after it is armed, so a burst
// of appends with TTLs cannot keep it firing.
constexpr std::int64_t kMinAgeFire = 250'000'000;

// Negative limits mean no limit, as 0 does.
std::int64_t NonNegative(std::int64_t v) { return v > 0 ? v : 0; }

}  // namespace limits_internal

using store_internal::Block;

std::int64_t FileStore::nowNs() const {
  const auto t = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Decides before an append whether to refuse it, and changes nothing in the store. What it learns
// goes into `al`, which applyAppendLimits needs once the message is stored: psmc is the subject's
// count before the append, and fseq the message to drop, or 0 if not looked up.
utils::Status FileStore::checkAppendLimits(std::string_view subj, std::uint64_t size, std::int64_t ts,
                                           std::int64_t ttl, AppendLimits& al) {
  const StreamConfig& c = cfg_.Config;
  // A MaxMsgsPer of -1 turns into the largest unsigned value here, a count no subject reaches, so
  // it acts as no limit.
  al.mmp = static_cast<std::uint64_t>(c.MaxMsgsPer);
  al.psmax = al.mmp != 0 && !subj.empty();
  if (al.psmax)
    if (const psi* p = psim_.Find(subj)) al.psmc = p->total;
  // The wheel keeps expiry times as signed 64-bit ns: one past that range
  // cannot expire as asked.
  if (ttls_ && ttl > 0 && !TTLExpiry(ts, ttl)) return utils::Fail(errMsgTTLInvalid);
  // Under the other discard policy the append is accepted and old messages are dropped afterwards,
  // so al.fseq stays 0 on that path.
  if (c.Discard != DiscardPolicy::DiscardNew) return {};
  bool asl = false;
  if (al.psmax && al.psmc >= al.mmp) {
    if (c.DiscardNewPer) return utils::Fail(ErrMaxMsgsPerSubject);
    al.fseq = firstSeqForSubjHeld(subj);
    asl = true;  // the append drops the subject's first message
  }
  if (c.Retention == RetentionPolicy::LimitsPolicy || c.Replicas == 1) {
    // A subject already at its own limit gives up one message for the new one, so the store's
    // count does not grow and MaxMsgs is waived.
    if (c.MaxMsgs > 0 && state_.Msgs >= static_cast<std::uint64_t>(c.MaxMsgs) && !asl) return utils::Fail(ErrMaxMsgs);
    // Reaching the limit exactly is refused: with MaxBytes 100 and 60 bytes stored, a record of 40
    // fails and one of 39 passes. An append that replaces the subject's first message gets by only
    // when that message is larger than the new one, since equal sizes free nothing.
    if (c.MaxBytes > 0 && state_.Bytes + size >= static_cast<std::uint64_t>(c.MaxBytes))
      if (!asl || sizeForSeq(al.fseq) <= size) return utils::Fail(ErrMaxBytes);
  }
  return {};
}

// Runs after the message is stored, with the `al` that checkAppendLimits filled for the same
// message. The subject's own limit comes first, because its removals may already bring the store
// under MaxMsgs and MaxBytes and so spare messages of other subjects.
void FileStore::applyAppendLimits(std::string_view subj, std::uint64_t seq, std::int64_t ts, std::int64_t ttl,
                                  const AppendLimits& al) {
  if (al.psmax && al.psmc >= al.mmp) {
    const std::uint64_t fseq = al.fseq != 0 ? al.fseq : firstSeqForSubjHeld(subj);
    // psmc was taken before the append, so at psmc == mmp the subject is now one over and this
    // single removal is enough. If the removal fails, the block's records and the store's totals
    // disagree, and both are rebuilt, the block under its own lock first.
    if (!removeMsgViaLimits(fseq)) {
      if (auto [bi, b] = selectMsgBlockWithIndex(fseq); b) {
        Lost lost;
        {
          utils::WriterLock bl(b->mu);
          lost = rebuildBlockLocked(*b, nullptr);
        }
        rebuildStateLocked(lost.ld);
      }
    } else if (al.psmc - 1 >= al.mmp) {
      // Already over its limit: trim the subject down to it.
      for (const psi* p = psim_.Find(subj); p && p->total > al.mmp; p = psim_.Find(subj)) {
        // The index entry is looked up again on each pass because a removal may change or erase
        // it. Stopping at sequence 0 or a failed removal keeps the loop from spinning on a count
        // that no longer falls.
        const std::uint64_t f = firstSeqForSubjHeld(subj);
        if (f == 0 || !removeMsgViaLimits(f)) break;
      }
    }
  }
  enforceMsgLimit();
  enforceBytesLimit();

  if (ttls_ && ttl > 0) {
    // The dereference relies on checkAppendLimits having refused a ttl whose expiry does not fit,
    // so it must have run with the same ts and ttl.
    ttls_->Add(seq, *TTLExpiry(ts, ttl));
    if (lmb_) {
      utils::WriterLock bl(lmb_->mu);
      // recoverTTLState skips a block whose count is 0, so a TTL message left uncounted here could
      // be missed by its scan.
      ++lmb_->ttls;
    }
    ttlseq_ = std::max(ttlseq_, seq);
  }
  if (ageChk_ == 0) {
    if (cfg_.Config.MaxAge.count() > 0 || ttls_) startAgeChk();
  } else if (ttls_ && ttl > 0) {
    // The new message may expire sooner than what the running timer waits for, so the delay is
    // worked out again.
    resetAgeChk(0);
  }
}

void FileStore::enforceMsgLimit() {
  const StreamConfig& c = cfg_.Config;
  if (c.Discard != DiscardPolicy::DiscardOld || c.MaxMsgs <= 0) return;
  const auto max = static_cast<std::uint64_t>(c.MaxMsgs);
  while (state_.Msgs > max) {
    // A failed delete would leave the count as it is and the loop without end, so the first
    // message is rebuilt and the trim given up.
    if (!deleteFirstMsg()) {
      rebuildFirst();
      return;
    }
  }
}

void FileStore::enforceBytesLimit() {
  const StreamConfig& c = cfg_.Config;
  if (c.Discard != DiscardPolicy::DiscardOld || c.MaxBytes <= 0) return;
  const auto max = static_cast<std::uint64_t>(c.MaxBytes);
  // A total equal to MaxBytes may stay, unlike in checkAppendLimits, where an append that would
  // reach the limit is refused.
  while (state_.Bytes > max) {
    if (!deleteFirstMsg()) {
      rebuildFirst();
      return;
    }
  }
}

// Trims each subject down to MaxMsgsPer, oldest message first. The index is checked against the
// store's message total before it is used, since a wrong count would remove too many messages or
// too few.
void FileStore::enforceMsgPerSubjectLimit(bool fireCallback) {
  // Without the callback the hook is out for the whole trim.
  struct Restore {
    StorageUpdates& hook;
    StorageUpdates kept;
    // With fireCallback set, nothing was taken out and `kept` is empty, so the hook must be left
    // alone rather than overwritten with an empty one.
    ~Restore() {
      if (kept) hook = std::move(kept);
    }
  } restore{scb_, fireCallback ? StorageUpdates{} : std::exchange(scb_, {})};
  const auto maxp = static_cast<std::uint64_t>(cfg_.Config.MaxMsgsPer);
  std::vector<std::pair<std::string, std::uint64_t>> over;
  std::uint64_t sum = 0;
  auto collect = [&]() REQUIRES(mu_) {
    over.clear();
    sum = 0;
    psim_.IterFast([&](std::string_view subj, psi& p) {
      sum += p.total;
      // The subject is copied because the removals that follow change the index it points into.
      if (p.total > maxp) over.emplace_back(std::string(subj), p.total);
      return true;
    });
  };
  collect();
  if (sum != state_.Msgs) {
    // The index disagrees with the totals: rebuild it from the blocks.
    psim_.Empty();
    tsl_ = 0;
    for (const BlockPtr& b : blks_) {
      std::map<std::string, std::uint64_t> subjects;
      Lost lost;
      {
        utils::WriterLock bl(b->mu);
        lost = rebuildBlockLocked(*b, &subjects);
      }
      addLostData(lost.ld);
      for (const auto& [subj, n] : subjects) {
        if (psi* p = psim_.Find(subj)) {
          // Blocks are visited in list order, so fblk keeps the first block holding the subject
          // and lblk moves on to the last. Three messages in block 2 and four in block 5 give a
          // total of 7 with fblk 2 and lblk 5.
          p->total += n;
          p->lblk = b->index;
        } else {
          psim_.Insert(subj, psi{n, b->index, b->index});
          tsl_ += static_cast<std::int64_t>(subj.size());
        }
      }
    }
    rebuildStateLocked(std::nullopt);
    // The first list was drawn from the index just thrown away.
    collect();
  }
  for (auto& [subj, total] : over) {
    while (total > maxp) {
      const std::uint64_t f = firstSeqForSubjHeld(subj);
      if (f == 0 || !removeMsgViaLimits(f)) break;
      --total;
    }
  }
}

// ---------------------------------------------------------------------------
// The age timer

void FileStore::clearTimer(StoreTimers::Id& t) {
  if (t != 0) timers_->Cancel(t);
  t = 0;
}

void FileStore::cancelAgeChk() { clearTimer(ageChk_); }

// Replaces a timer that is still armed. The callback holds a weak pointer, so a waiting timer does
// not keep the store alive; runNotes comes after expireMsgs has let go of the store's lock, so
// that the queued hooks may call back into the store.
void FileStore::armAgeChk(Nanos in) {
  if (closed_) return;
  clearTimer(ageChk_);
  std::weak_ptr<FileStore> weak = weak_from_this();
  ageChk_ = timers_->Arm(in, [weak] {
    if (auto s = weak.lock()) {
      s->expireMsgs();
      s->runNotes();
    }
  });
}

// With a TTL wheel but no MaxAge the delay is 0: the timer fires at once, and expireMsgs then
// works out the real delay through resetAgeChk.
void FileStore::startAgeChk() {
  if (ageChk_ != 0) return;
  const std::int64_t max_age = limits_internal::NonNegative(cfg_.Config.MaxAge.count());
  if (max_age == 0 && !ttls_) return;
  armAgeChk(Nanos(max_age));
}

// Arms the timer for the soonest of MaxAge, the wheel's next expiry and a positive `delta`, but
// not below kMinAgeFire. With MaxAge 10 s, a TTL due in 3 s and delta 0 it waits 3 s; a TTL
// already overdue gives a negative wait, which the floor raises to 250 ms.
void FileStore::resetAgeChk(std::int64_t delta) {
  using limits_internal::kMaxI64;
  const std::int64_t next = ttls_ ? ttls_->GetNextExpiration(kMaxI64) : kMaxI64;
  const std::int64_t max_age = limits_internal::NonNegative(cfg_.Config.MaxAge.count());
  if (max_age == 0 && next == kMaxI64) {
    clearTimer(ageChk_);
    return;
  }
  std::int64_t fire_in = max_age;
  if (next != kMaxI64) {
    const std::int64_t until = next - nowNs();
    if (fire_in == 0 || until < fire_in) fire_in = until;
  }
  if (delta > 0 && (fire_in == 0 || delta < fire_in)) fire_in = delta;
  armAgeChk(Nanos(std::max(fire_in, limits_internal::kMinAgeFire)));
}

// Takes the store's lock itself, so the caller must not hold it. The age walk locks anew for each
// removal, which lets appends in between, and therefore checks closed_ again every time.
void FileStore::expireMsgs() {
  using limits_internal::kMaxI64;
  std::int64_t max_age = 0, min_age = 0;
  {
    utils::ReaderLock lk(mu_);
    if (closed_) return;
    max_age = limits_internal::NonNegative(cfg_.Config.MaxAge.count());
    min_age = nowNs() - max_age;
  }
  std::optional<std::int64_t> ended_on;  // timestamp of the message that ended the walk
  if (max_age > 0) {
    filestore::StoreMsg buf;
    NextMsg nm = LoadNextMsg(">", true, 0, &buf);
    while (nm.msg && nm.msg->ts <= min_age) {
      const std::uint64_t seq = nm.msg->Seq;
      const bool has_hdr = !nm.msg->hdr.empty();
      // A TTL header that does not parse sets t.err and earns no exemption, so such a message ages
      // out like a plain one.
      const MessageTTL t = has_hdr ? getMessageTTL(nm.msg->hdr) : MessageTTL{};
      // A message that never expires outlives the age limit.
      if (!(has_hdr && t.err == nullptr && t.ttl < 0)) {
        utils::WriterLock lk(mu_);
        if (closed_) return;
        removeMsgViaLimits(seq);
      }
      min_age = nowNs() - max_age;
      // Going on from seq + 1 matters when the message was kept: a walk from the start would find
      // it again without end.
      nm = LoadNextMsg(">", true, seq + 1, &buf);
    }
    if (nm.msg) ended_on = nm.msg->ts;
  }

  utils::WriterLock lk(mu_);
  if (closed_) return;
  std::int64_t next_ttl = kMaxI64;
  if (ttls_) {
    ttls_->ExpireTasks(nowNs(), [this](std::uint64_t seq, std::int64_t) REQUIRES(mu_) { removeMsgViaLimits(seq); });
    next_ttl = ttls_->GetNextExpiration(max_age > 0 ? nowNs() + max_age : kMaxI64);
  }
  // Delete markers written by the removals are on disk before the timer rests.
  checkAndFlushAllBlocks();
  // The difference is the time until the message that ended the walk comes of age. With MaxAge 1
  // s, now at 1.2 s and that message from 0.5 s, min_age is 0.2 s and the timer waits 0.3 s
  // instead of a full second.
  if (state_.Msgs == 0 && next_ttl == kMaxI64)
    cancelAgeChk();
  else
    resetAgeChk(ended_on ? *ended_on - min_age : 0);
}

// ---------------------------------------------------------------------------
// Expiry at open

utils::Status FileStore::expireMsgsOnRecover() {
  // Must run only with MaxAge above 0, as applyLimitsAtOpen sees to: with 0 the cutoff would be
  // the present, and what is stored up to now would count as expired. Whole blocks go by their
  // timestamps alone, and at most one block is read.
  if (state_.Msgs == 0) return {};
  const std::int64_t min_age = nowNs() - limits_internal::NonNegative(cfg_.Config.MaxAge.count());
  const bool markers_on = cfg_.Config.SubjectDeleteMarkerTTL.count() > 0;
  std::uint64_t purged = 0, bytes = 0;
  std::int64_t nts = 0;
  std::uint64_t last_seq = 0;
  std::int64_t last_ts = 0;
  std::vector<BlockPtr> dropped;

  // Block lock held.
  auto drop_whole = [&](const BlockPtr& b) REQUIRES(mu_) {
    b->mu.AssertHeld();  // called under the loop's block lock
    // If the store's last block goes, its last sequence and timestamp are kept for the tombstone
    // written further down.
    if (b == lmb_) {
      last_seq = b->last_seq;
      last_ts = b->last_ts;
    }
    (void)ensurePerSubjectInfoLoaded(*b);
    if (b->fss) {
      b->fss->IterOrdered([&](std::string_view subj, SimpleState& ss) REQUIRES(mu_) {
        for (std::uint64_t i = 0; i < ss.Msgs; ++i) removePerSubject(subj, false);
        return true;
      });
    }
    dirtyCloseWithRemove(*b, true);
    dropped.push_back(b);
  };

  for (const BlockPtr& b : std::vector<BlockPtr>(blks_)) {
    utils::WriterLock bl(b->mu);
    if (b->first_ts > min_age) {
      nts = b->first_ts;
      break;
    }
    // Markers need every message's subject and header, so with them on a block is not dropped
    // unread.
    if (!markers_on && b->last_ts <= min_age) {
      purged += b->msgs;
      bytes += b->bytes;
      drop_whole(b);
      continue;
    }
    // The only block read message by message.
    if (!cacheAlreadyLoaded(*b))
      if (auto r = loadMsgsWithLock(*b); !r) break;
    bool need_next = false;
    filestore::StoreMsg sm;
    // The test against 0 stops the walk for an empty first sequence and for a counter that wraps.
    for (std::uint64_t seq = b->first_seq, last = b->last_seq; seq <= last && seq != 0; ++seq) {
      auto r = b->dmap.Exists(seq) ? utils::Result<filestore::StoreMsg>(utils::Fail(errDeletedMsg))
                                   : cacheLookup(*b, seq, &sm);
      if (!r && r.error() == errDeletedMsg) {
        b->dmap.Delete(seq);
        b->first_seq = seq;
        need_next = true;
        continue;
      }
      if (!r) {
        b->first_seq = seq;
        need_next = true;
        break;
      }
      // The first message young enough becomes the block's first. Both fields are set here, so
      // selectNextFirst is not needed.
      if (sm.ts > min_age) {
        b->first_seq = seq;
        b->first_ts = sm.ts;
        need_next = false;
        nts = sm.ts;
        break;
      }
      if (b->msgs > 0) {
        b->first_seq = seq;
        need_next = true;
        // Held to the block's byte count, because the unsigned subtraction would otherwise wrap.
        const std::uint64_t sz = std::min<std::uint64_t>(RecordLen(sm.Subj.size(), sm.hdr.size(), sm.Msg.size()), b->bytes);
        b->bytes -= sz;
        --b->msgs;
        bytes += sz;
        ++purged;
      }
      removeSeqPerSubject(*b, sm.Subj, seq);
      // A message that carries a marker reason is itself a delete marker; asking for another one
      // on its removal would keep a subject alive through endless markers.
      removePerSubject(sm.Subj, markers_on && sliceHeader(LogMarkerReason, sm.hdr).value_or("").empty());
    }
    if (need_next) selectNextFirst(*b);
    if (b->msgs == 0) drop_whole(b);
    break;
  }

  if (nts > 0) resetAgeChk(nts - min_age);
  // Done after the loop, when no block lock is held any more.
  for (const BlockPtr& b : dropped) removeMsgBlockFromList(b);
  state_.Msgs -= std::min(purged, state_.Msgs);
  state_.Bytes -= std::min(bytes, state_.Bytes);
  selectNextFirst();
  if (!lmb_ && last_seq != 0) {
    // The sequence of the dropped last message is never used again.
    if (newMsgBlockForWrite()) (void)writeTombstone(last_seq, last_ts);
    psim_.Empty();
    tsl_ = 0;
  }
  // The markers are stored now, but their hooks wait in notes_ until the store's lock is released.
  if (auto t = subjectDeleteMarkersAfterOperation(MarkerReasonMaxAge)) notes_.push_back(std::move(t));
  if (purged > 0) ++dirty_;
  return {};
}

utils::Status FileStore::applyLimitsAtOpen() {
  enforceMsgLimit();
  enforceBytesLimit();
  if (cfg_.Config.MaxAge.count() > 0) {
    if (auto r = expireMsgsOnRecover(); !r) return r;
    // Does nothing if the expiry pass has already armed the timer; it matters when that pass found
    // no message to wait for.
    startAgeChk();
  }
  if (cfg_.Config.MaxMsgsPer > 0) enforceMsgPerSubjectLimit(false);
  return {};
}

// ---------------------------------------------------------------------------
// The TTL wheel's state file

utils::Status FileStore::writeTTLState() {
  // The wheel is encoded under the lock and written after its release, so the disk does not hold
  // up appends. LastSeq goes in as the point from which recoverTTLState scans.
  if (!ttls_) return {};
  std::string path, bytes;
  {
    utils::ReaderLock lk(mu_);
    path = msgs_dir_ + "/thw.db";
    bytes = ttls_->Encode(state_.LastSeq);
  }
  return writeFileWithOptionalSync(path, bytes);
}

// Loads the wheel from its file, then scans the messages from the recorded sequence to LastSeq for
// TTLs stored after the file was written. The wheel must exist. A file that does not decode is
// removed and the scan covers all messages.
utils::Status FileStore::recoverTTLState() {
  const std::string path = msgs_dir_ + "/thw.db";
  auto content = readFileIfExists(path);
  if (!content) return utils::Fail(content.error());
  *ttls_ = HashWheel();
  if (*content) {
    if (auto high = ttls_->Decode(**content)) {
      ttlseq_ = *high;
    } else {
      ttlseq_ = 0;
      removeFileQuietly(path);
    }
  }
  if (ttlseq_ < state_.FirstSeq) ttlseq_ = state_.FirstSeq;
  // Re-arms the timer on every return below, the early ones included, since the loaded wheel may
  // hold expiries even when there is nothing to scan.
  struct Rearm {
    FileStore& s;
    ~Rearm() { s.resetAgeChk(0); }
  } rearm{*this};
  if (state_.Msgs == 0 || ttlseq_ > state_.LastSeq) return {};
  auto [bi, mb] = selectMsgBlockWithIndex(ttlseq_);
  if (!mb) return {};
  filestore::StoreMsg sm;
  for (std::uint64_t seq = ttlseq_, last = state_.LastSeq; seq <= last;) {
    utils::WriterLock bl(mb->mu);
    if (mb->ttls == 0) {
      seq = mb->last_seq + 1;
    }
    if (seq > mb->last_seq) {
      bl.Unlock();
      tryForceExpireCache(*mb);
      if (seq > last) break;
      auto [ni, nb] = selectMsgBlockWithIndex(seq);
      // Without a further block the scan would stay at the same sequence for good.
      if (!nb || nb == mb) break;
      mb = nb;
      continue;
    }
    auto f = fetchMsg(*mb, seq, &sm);
    bl.Unlock();
    // A sequence that cannot be fetched, such as a deleted one, is passed over.
    if (f && !sm.hdr.empty()) {
      const MessageTTL t = getMessageTTL(sm.hdr);
      if (t.err == nullptr && t.ttl > 0)
        if (auto at = TTLExpiry(sm.ts, t.ttl)) {
          ttls_->Add(seq, *at);
          ttlseq_ = std::max(ttlseq_, seq);
        }
    }
    ++seq;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Subject delete markers

std::function<void()> FileStore::subjectDeleteMarkerIfNeeded(std::string_view subj, std::string_view reason) {
  // Writes a marker only when the subject has no message left, and returns the hook calls for the
  // caller to run later. An empty function means that no marker was stored.
  const auto mttl = cfg_.Config.SubjectDeleteMarkerTTL;
  if (mttl.count() <= 0 || psim_.Find(subj)) return {};
  // Cut to whole seconds: 1500 ms gives 1, while 500 ms gives 0 and so no marker.
  const std::int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(mttl).count();
  if (ttl <= 0) return {};
  const std::string hdr = SubjectDeleteMarkerHeader(reason, ttl);
  const std::string subject(subj);  // `subj` may point into a removed entry
  auto stored = storeRawMsg(subject, hdr, "", state_.LastSeq + 1, nowNs(), ttl);
  if (!stored) return {};
  // The hooks as they are now, called once the store's lock is released.
  return [scb = scb_, sdm = sdmcb_, n = static_cast<std::int64_t>(subject.size() + hdr.size() + 34),
          seq = stored->seq, subject] {
    if (scb) scb(1, n, seq, subject);
    if (sdm) sdm(seq, subject);
  };
}

std::function<void()> FileStore::subjectDeleteMarkersAfterOperation(std::string_view reason) {
  if (cfg_.Config.SubjectDeleteMarkerTTL.count() <= 0 || markers_.empty()) return {};
  std::vector<std::function<void()>> tasks;
  // The list is taken out first, because storing a marker can push out further messages and queue
  // more subjects while the loop runs.
  for (const std::string& subj : std::exchange(markers_, {}))
    if (auto t = subjectDeleteMarkerIfNeeded(subj, reason)) tasks.push_back(std::move(t));
  return [tasks = std::move(tasks)] {
    for (const auto& t : tasks) t();
  };
}

// Returns the sequence of the subject's first message, or 0 if there is none. The index gives a
// range of block numbers, and the ordered map passes over numbers whose blocks are gone.
std::uint64_t FileStore::firstSeqForSubjHeld(std::string_view subj) {
  if (blks_.empty()) return 0;
  std::uint32_t lo = blks_.front()->index, hi = blks_.back()->index;
  if (const psi* p = psim_.Find(subj)) {
    lo = p->fblk;
    hi = p->lblk;
  } else {
    return 0;
  }
  for (auto it = bim_.lower_bound(lo); it != bim_.end() && it->first <= hi; ++it) {
    const BlockPtr b = it->second;
    FirstMatch fm = firstMatching(*b, subj, false, b->first_seq, nullptr);
    // A block within the range may hold no message of this subject, so the search goes on to the
    // next.
    if (fm.msg) return fm.msg->Seq;
  }
  return 0;
}

}  // namespace zelbim::filestore
