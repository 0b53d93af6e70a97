// Reaches the store's removal, whose callers (limits, expiry, open) hold
// the store lock themselves, and leaves records unwritten in the last
// block's cache, as an asynchronous writer does between its flushes.
#pragma once

#include "zelbim/filestore/store.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace zelbim::filestore {

struct FileStoreRemovePeer {
  explicit FileStoreRemovePeer(FileStore& s) : s(s) {}
  FileStore& s;
  utils::Result<bool> Remove(std::uint64_t seq, bool secure = false, bool via_limits = false) {
    return s.removeMsg(seq, secure, via_limits, true);
  }
  std::optional<psi> Psi(std::string_view subj) {
    std::shared_lock lk(s.mu_);
    const psi* p = s.psim_.Find(subj);
    return p ? std::optional<psi>(*p) : std::nullopt;
  }
  void StoreUnflushed(std::string_view msg) {
    std::unique_lock lk(s.mu_);
    const bool fip = s.fip_;
    s.fip_ = false;
    (void)s.storeRawMsg("log.data", "", msg, 0, 1);
    s.fip_ = fip;
  }
};

}  // namespace zelbim::filestore
