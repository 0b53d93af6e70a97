/*
 * Keeps skipped message keys in a two-level map, header key first and message number second, with
 * one mutex held for the whole of each call. Put fills it, Get and DeleteMk address one key by
 * that pair, and the two bulk deletions instead pick entries by session id and sequence number.
 */
#include "rive2duraz/message_center/security_signal/doubleratchet/keys_storage.h"

#include <algorithm>

namespace rive2duraz::message_center::security_signal::doubleratchet {

utils::Result<SkippedKeys> KeysStorageInMemory::All() {
  std::lock_guard lock(mu_);
  SkippedKeys out;
  for (const auto& [hk, inner] : keys_) {
    // Taking the reference before the inner loop creates the outer entry even for an emptied inner
    // map, so All can list header keys that HeaderKeys leaves out.
    auto& copy = out[hk];
    for (const auto& [nr, k] : inner) copy.emplace(nr, k.messageKey);
  }
  return out;
}

utils::Result<std::vector<Key>> KeysStorageInMemory::HeaderKeys() {
  std::lock_guard lock(mu_);
  std::vector<Key> out;
  for (const auto& [hk, inner] : keys_) {
    if (!inner.empty()) out.push_back(hk);
  }
  return out;
}

utils::Result<size_t> KeysStorageInMemory::Count(const Key& hk) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(hk);
  return it == keys_.end() ? 0 : it->second.size();
}

utils::Status KeysStorageInMemory::DeleteMk(const Key& hk, uint64_t nr) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(hk);
  if (it == keys_.end()) return {};
  it->second.erase(nr);
  if (it->second.empty()) keys_.erase(it);
  return {};
}

utils::Status KeysStorageInMemory::DeleteOldMks(std::string_view sessionId, uint64_t seqLimit) {
  std::lock_guard lock(mu_);
  for (auto& [hk, inner] : keys_) {
    // The limit is inclusive: with 2, sequence numbers 0, 1 and 2 go and 3 stays.
    std::erase_if(inner, [&](const auto& e) { return e.second.sessionID == sessionId && e.second.seqNum <= seqLimit; });
  }
  return {};
}

utils::Result<std::optional<Key>> KeysStorageInMemory::Get(const Key& hk, uint64_t nr) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(hk);
  if (it == keys_.end()) return std::nullopt;
  auto k = it->second.find(nr);
  if (k == it->second.end()) return std::nullopt;
  return k->second.messageKey;
}

utils::Status KeysStorageInMemory::Put(std::string_view sessionId, const Key& hk, uint64_t nr, const Key& mk,
                                       uint64_t seqNum) {
  std::lock_guard lock(mu_);
  keys_[hk][nr] = InMemoryKey{mk, seqNum, std::string(sessionId)};
  return {};
}

utils::Status KeysStorageInMemory::TruncateMks(std::string_view sessionId, int64_t maxKeys) {
  std::lock_guard lock(mu_);
  struct Entry {
    uint64_t seq;
    // Points at the key inside the outer map. Map nodes do not move, but erasing an outer entry
    // during the deletion below would leave this dangling, so only inner entries are erased there.
    const Key* hk;
    uint64_t nr;
  };
  std::vector<Entry> entries;
  for (const auto& [hk, inner] : keys_) {
    for (const auto& [nr, k] : inner) {
      if (k.sessionID == sessionId) entries.push_back({k.seqNum, &hk, nr});
    }
  }
  // The sign is tested before the cast, since -1 cast to unsigned would be a huge limit and keep
  // everything.
  if (maxKeys >= 0 && entries.size() <= static_cast<uint64_t>(maxKeys)) return {};
  // A negative maximum keeps nothing.
  size_t drop = maxKeys < 0 ? entries.size() : entries.size() - static_cast<size_t>(maxKeys);
  auto bySeq = [](const Entry& a, const Entry& b) { return a.seq < b.seq; };
  std::nth_element(entries.begin(), entries.begin() + (drop - 1), entries.end(), bySeq);
  for (size_t i = 0; i < drop; ++i) keys_.find(*entries[i].hk)->second.erase(entries[i].nr);
  return {};
}

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
