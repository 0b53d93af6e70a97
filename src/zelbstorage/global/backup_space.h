// The per-user table of used backup space: bytes by a user's space key,
// emptied when more than five hours have passed since its last reset.
//
// `BackupSpaceInfo` is safe to share between threads (one read-write lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/clock.h"

namespace zelbstorage::global {

class BackupSpaceInfo {
 public:
  using Table = std::unordered_map<std::string, int64_t>;

  explicit BackupSpaceInfo(const utils::Clock& clock = utils::RealClock());

  // Adds num to the key's bytes; a result below zero is kept as zero.
  void Store(std::string_view key, int64_t num);
  // 0 when the key was never stored.
  int64_t GetUserSpace(std::string_view key) const;
  // Replaces the table by a fresh one when more than five hours passed since
  // the last reset; the first call always does (no reset yet).
  void InitData();

  static constexpr std::chrono::hours kResetAge{5};

 private:
  const utils::Clock& clock_;
  mutable std::shared_mutex lock_;
  std::optional<std::chrono::system_clock::time_point> lastTime_;  // guarded by lock_; none: never reset
  Table data_;                                                     // guarded by lock_
  std::function<Table()> getDataFuc_ = [] { return Table{}; };
};

// The process-wide table.
BackupSpaceInfo& BackupInfo();

}  // namespace zelbstorage::global
