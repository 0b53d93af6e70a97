#include "zelbstorage/global/pull_chunk.h"

#include <utility>

#include "utils/task_pool.h"

namespace zelbstorage::global {

void Manager::Add(const std::string& fileHash, PullChunkChan c) {
  std::lock_guard lock(lock_);
  m_[fileHash].push_back(std::move(c));
}

void Manager::AddEmpty(const std::string& fileHash) {
  std::lock_guard lock(lock_);
  m_[fileHash];
}

bool Manager::Has(const std::string& fileHash) const {
  std::lock_guard lock(lock_);
  return m_.contains(fileHash);
}

utils::Result<PullChunkChan> Manager::Load() {
  std::lock_guard lock(lock_);
  for (auto it = m_.begin(); it != m_.end();) {
    if (!it->second.empty()) {
      PullChunkChan c = std::move(it->second.back());
      it->second.pop_back();
      return c;
    }
    const auto now = clock_.Now();
    if (!check_) check_ = now;
    if (now - *check_ > kEmptyAge) {
      check_ = now;
      it = m_.erase(it);
      continue;
    }
    ++it;
  }
  return utils::Fail(kErrNoPullChunk);
}

PullDispatcher::PullDispatcher(Load load, int tokens) : load_(std::move(load)), capacity_(tokens) {}

void PullDispatcher::Start() {
  std::lock_guard lock(mu_);
  tokens_ = capacity_;
  Schedule();
}

bool PullDispatcher::Goon() {
  std::lock_guard lock(mu_);
  if (resting_) {
    resting_ = false;
    if (tokens_ < capacity_) ++tokens_;
    Schedule();
    return true;
  }
  if (goon_) return false;
  goon_ = true;
  return true;
}

bool PullDispatcher::ReturnToken() {
  std::lock_guard lock(mu_);
  if (tokens_ >= capacity_) return false;
  ++tokens_;
  Schedule();
  return true;
}

void PullDispatcher::SetSink(Sink sink) {
  std::optional<PullChunkChan> c;
  Sink s;
  {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    if (!sink_ || !pending_) return;
    c = std::move(pending_);
    pending_.reset();
    s = sink_;
  }
  s(std::move(*c));
  std::lock_guard lock(mu_);
  Schedule();
}

void PullDispatcher::Schedule() {
  if (running_ || resting_ || pending_) return;
  running_ = true;
  utils::RunGuarded([this] { Run(); });
}

void PullDispatcher::Run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (tokens_ == 0) {
        running_ = false;
        return;
      }
      --tokens_;
    }
    auto c = load_();
    loads_.fetch_add(1);
    Sink s;
    {
      std::lock_guard lock(mu_);
      if (!c) {
        // The token stays out until a signal arrives on GoonChan.
        if (goon_) {
          goon_ = false;
          ++tokens_;
          continue;
        }
        resting_ = true;
        running_ = false;
        return;
      }
      if (!sink_) {
        pending_ = std::move(*c);
        running_ = false;
        return;
      }
      s = sink_;
    }
    s(std::move(*c));
  }
}

Manager& UserM() {
  static Manager* m = new Manager;
  return *m;
}

PullDispatcher& Dispatcher() {
  static PullDispatcher* d = new PullDispatcher([] { return UserM().Load(); }, 4);
  return *d;
}

}  // namespace zelbstorage::global
