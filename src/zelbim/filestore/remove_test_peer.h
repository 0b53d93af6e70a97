// Reaches the store's removal, whose callers (limits, expiry, open) hold
// the store lock themselves, and leaves records unwritten in the last
// block's cache, as an asynchronous writer does between its flushes.
#pragma once

#include "zelbim/filestore/store.h"
#include "zelbim/filestore/store_block.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace zelbim::filestore {

struct FileStoreRemovePeer {
  static inline const utils::Error& kErrNoBlock = ::utils::ErrorConstant("no block");
  explicit FileStoreRemovePeer(FileStore& s) : s(s) {}
  FileStore& s;
  utils::Result<bool> Remove(std::uint64_t seq, bool secure = false, bool via_limits = false) {
    utils::Result<bool> r;
    {
      utils::WriterLock lk(s.mu_);
      r = s.removeMsg(seq, secure, via_limits);
    }
    s.runNotes();
    return r;
  }
  std::optional<psi> Psi(std::string_view subj) {
    utils::ReaderLock lk(s.mu_);
    const psi* p = s.psim_.Find(subj);
    return p ? std::optional<psi>(*p) : std::nullopt;
  }
  void StoreUnflushed(std::string_view msg) {
    utils::WriterLock lk(s.mu_);
    const bool fip = s.fip_;
    s.fip_ = false;
    (void)s.storeRawMsg("log.data", "", msg, 0, 1);
    s.fip_ = fip;
  }
  // Compacts block `index` as the periodic sync would (floor 0).
  void Compact(std::uint32_t index) {
    utils::WriterLock lk(s.mu_);
    auto it = s.bim_.find(index);
    if (it == s.bim_.end()) return;
    utils::WriterLock bl(it->second->mu);
    s.compactWithFloor(*it->second, 0);
  }
  // Runs the rewrite of a filled block in place of its background task.
  utils::Status Recompress(std::uint32_t index) {
    std::shared_ptr<store_internal::Block> b;
    {
      utils::WriterLock lk(s.mu_);
      auto it = s.bim_.find(index);
      if (it == s.bim_.end()) return utils::Fail(kErrNoBlock);
      b = it->second;
    }
    return s.recompressOnDiskIfNeeded(*b);
  }
  void WaitRecompressions() { s.cmp_tasks_.Wait(); }
  // Whole-block reads since the store was made.
  std::uint64_t BlockLoads() { return s.block_loads_.load(); }
};

}  // namespace zelbim::filestore
