#include "zelb_chain/rpc/limiter/limiter.h"

#include <algorithm>

#include "utils/shared_slot.h"

namespace zelb_chain::rpc::limiter {

namespace {
constexpr unsigned __int128 kNanosPerSecond = 1'000'000'000;
}  // namespace

TokenBucket::TokenBucket(uint64_t limit, uint64_t burst, Clock clock)
    : limit_(limit), burst_(burst), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      tokens_(burst), last_(clock_()) {}

void TokenBucket::RefillLocked() {
  auto now = clock_();
  if (now <= last_) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
  last_ = now;
  if (tokens_ >= burst_) {
    partial_ = 0;
    return;
  }
  partial_ += static_cast<unsigned __int128>(ns) * limit_;
  unsigned __int128 whole = partial_ / kNanosPerSecond;
  partial_ %= kNanosPerSecond;
  unsigned __int128 room = burst_ - tokens_;
  if (whole >= room) {
    tokens_ = burst_;
    partial_ = 0;
  } else {
    tokens_ += static_cast<uint64_t>(whole);
  }
}

bool TokenBucket::AllowN(uint64_t n) {
  std::lock_guard lock(mu_);
  RefillLocked();
  if (n > tokens_) return false;
  tokens_ -= n;
  return true;
}

bool TokenBucket::RecoverN(uint64_t n) {
  std::lock_guard lock(mu_);
  RefillLocked();
  tokens_ = burst_ - tokens_ <= n ? burst_ : tokens_ + n;
  return true;
}

uint64_t TokenBucket::Len() {
  std::lock_guard lock(mu_);
  RefillLocked();
  return burst_ - tokens_;
}

uint64_t TokenBucket::Surplus() {
  std::lock_guard lock(mu_);
  RefillLocked();
  return tokens_;
}

ReqLimiter::ReqLimiter(const std::map<std::string, config::LimitConf>& conf, TokenBucket::Clock clock) {
  for (const auto& [key, c] : conf) {
    conf_.emplace(key, c);
    table_.emplace(key, RpcLimiter{std::make_shared<RpcMethod>(RpcMethod{key, c.Limit}),
                                   std::make_shared<TokenBucket>(c.Limit, c.Burst, clock)});
  }
}

std::shared_ptr<Limiter> ReqLimiter::Find(std::string_view method) {
  std::lock_guard lock(mu_);
  std::string_view key = conf_.contains(method) ? method : std::string_view("default");
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second.Limiter;
}

bool ReqLimiter::AllowN(std::string_view method, uint64_t n) {
  if (n == 0) return false;
  auto l = Find(method);
  return l && l->AllowN(n);
}

bool ReqLimiter::RecoverN(std::string_view method, uint64_t n) {
  if (n == 0) return false;
  auto l = Find(method);
  return l && l->RecoverN(n);
}

uint64_t ReqLimiter::Len(std::string_view method) {
  auto l = Find(method);
  return l ? l->Len() : 0;
}

uint64_t ReqLimiter::Surplus(std::string_view method) {
  auto l = Find(method);
  return l ? l->Surplus() : 0;
}

namespace {
::utils::SharedSlot<ReqLimiter>& Slot() {
  static auto* const slot = new ::utils::SharedSlot<ReqLimiter>();  // lives for the process
  return *slot;
}
}  // namespace

std::shared_ptr<ReqLimiter> RpcReqLimiter() { return Slot().Get(); }

void SetRpcReqLimiter(std::shared_ptr<ReqLimiter> l) { Slot().Set(std::move(l)); }

std::shared_ptr<ReqLimiter> EnsureRpcReqLimiter() {
  return Slot().GetOrMake([] { return std::make_shared<ReqLimiter>(config::Settings().ReqLimiterMap); });
}

}  // namespace zelb_chain::rpc::limiter
