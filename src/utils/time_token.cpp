#include "utils/time_token.h"

#include <utility>

namespace utils {

TokenChan::TokenChan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool TokenChan::TryPut() {
  {
    std::lock_guard lock(mu_);
    if (tokens_ >= capacity_) return false;
    ++tokens_;
  }
  cv_.notify_one();
  return true;
}

bool TokenChan::TryTake() {
  std::lock_guard lock(mu_);
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

void TokenChan::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return tokens_ > 0; });
  --tokens_;
}

void TimeTokenTable::Set(const std::string& cls, std::shared_ptr<TokenChan> chan) {
  std::unique_lock lock(mu_);
  chans_[cls] = std::move(chan);
}

bool TimeTokenTable::Get(std::string_view cls, bool wait) {
  std::shared_ptr<TokenChan> chan;
  {
    std::shared_lock lock(mu_);
    auto it = chans_.find(std::string(cls));
    if (it == chans_.end() || !it->second) return true;
    chan = it->second;
  }
  // The table lock is not held while waiting, so filing other classes
  // never stalls behind a class that has run dry.
  if (chan->TryTake()) return true;
  if (!wait) return false;
  chan->Take();
  return true;
}

bool GetTimeToken(std::string_view cls, bool wait) {
  // Never destroyed: callers on other threads may still ask during exit.
  static auto* table = new TimeTokenTable;
  return table->Get(cls, wait);
}

}  // namespace utils
