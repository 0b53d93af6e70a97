// The store of skipped message keys: keys of messages that have not arrived
// yet, filed under the header key their header is expected under and their
// message number, each with the session id and the sequence number that
// decide truncation and ageing.
//
// KeysStorageInMemory is safe to share between threads; All hands out a copy.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/message_center/security_signal/doubleratchet/crypto.h"
#include "utils/error.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {

// header key -> message number -> message key
using SkippedKeys = std::map<Key, std::map<uint64_t, Key>>;

class KeysStorage {
 public:
  virtual ~KeysStorage() = default;

  virtual utils::Result<SkippedKeys> All() = 0;
  // The header keys under which at least one key is stored: what an incoming
  // header is tried against, without copying every message key.
  virtual utils::Result<std::vector<Key>> HeaderKeys() = 0;
  // Keys stored under the header key; 0 when it is absent.
  virtual utils::Result<size_t> Count(const Key& hk) = 0;
  // Also drops the header key once nothing is left under it.
  virtual utils::Status DeleteMk(const Key& hk, uint64_t nr) = 0;
  // Deletes every key of the session whose sequence number is at most `seqLimit`.
  virtual utils::Status DeleteOldMks(std::string_view sessionId, uint64_t seqLimit) = 0;
  virtual utils::Result<std::optional<Key>> Get(const Key& hk, uint64_t nr) = 0;
  // Replaces an earlier key under the same header key and number.
  virtual utils::Status Put(std::string_view sessionId, const Key& hk, uint64_t nr, const Key& mk, uint64_t seqNum) = 0;
  // Keeps the `maxKeys` keys of the session with the highest sequence numbers.
  virtual utils::Status TruncateMks(std::string_view sessionId, int64_t maxKeys) = 0;
};

// Never fails.
class KeysStorageInMemory final : public KeysStorage {
 public:
  utils::Result<SkippedKeys> All() override;
  utils::Result<std::vector<Key>> HeaderKeys() override;
  utils::Result<size_t> Count(const Key& hk) override;
  utils::Status DeleteMk(const Key& hk, uint64_t nr) override;
  utils::Status DeleteOldMks(std::string_view sessionId, uint64_t seqLimit) override;
  utils::Result<std::optional<Key>> Get(const Key& hk, uint64_t nr) override;
  utils::Status Put(std::string_view sessionId, const Key& hk, uint64_t nr, const Key& mk, uint64_t seqNum) override;
  utils::Status TruncateMks(std::string_view sessionId, int64_t maxKeys) override;

 private:
  struct InMemoryKey {
    Key messageKey{};
    uint64_t seqNum = 0;
    std::string sessionID;
  };

  std::mutex mu_;
  // Truncation and ageing leave empty inner maps behind; only DeleteMk drops them.
  std::map<Key, std::map<uint64_t, InMemoryKey>> keys_;  // guarded by mu_
};

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
