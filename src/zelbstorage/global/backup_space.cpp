/*
 * Keeps a byte count per key under a read-write lock; the age check runs only when InitData is
 * called.
 */
#include "zelbstorage/global/backup_space.h"

#include <mutex>

namespace zelbstorage::global {

BackupSpaceInfo::BackupSpaceInfo(const utils::Clock& clock) : clock_(clock) {}

void BackupSpaceInfo::Store(std::string_view key, int64_t num) {
  std::unique_lock lock(lock_);
  int64_t& v = data_[std::string(key)];
  v += num;
  // A key at 100 given -150 ends at 0, so a later +30 reads 30, not -20.
  if (v < 0) v = 0;
}

int64_t BackupSpaceInfo::GetUserSpace(std::string_view key) const {
  std::shared_lock lock(lock_);
  auto it = data_.find(std::string(key));
  return it == data_.end() ? 0 : it->second;
}

void BackupSpaceInfo::InitData() {
  std::unique_lock lock(lock_);
  const auto now = clock_.Now();
  // An age of exactly five hours still keeps the table.
  if (lastTime_ && now - *lastTime_ <= kResetAge) return;
  data_ = getDataFuc_();
  lastTime_ = now;
}

BackupSpaceInfo& BackupInfo() {
  static BackupSpaceInfo* info = new BackupSpaceInfo;
  return *info;
}

}  // namespace zelbstorage::global
