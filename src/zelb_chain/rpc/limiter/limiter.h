// The request limiter: a token limiter per configured key, found by method
// name ("default" serves every method without a key of its own). The pool
// meters the work it takes on through it.
//
// TokenBucket, ReqLimiter and the process-wide RpcReqLimiter are safe to use
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zelb_chain/config/config.h"

namespace zelb_chain::rpc::limiter {

// Extra tokens the pool charges deposit and contract transactions.
inline constexpr uint64_t ContractExtraUsed = 20'000;

class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual bool Allow() = 0;
  virtual bool AllowN(uint64_t n) = 0;
  // Tokens in use.
  virtual uint64_t Len() = 0;
  virtual bool Recover() = 0;
  virtual bool RecoverN(uint64_t n) = 0;
  // Tokens left.
  virtual uint64_t Surplus() = 0;
};

// A bucket of `burst` tokens that starts full and refills at `limit` tokens
// a second; taking n needs n tokens there, giving back never overfills.
class TokenBucket : public Limiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  TokenBucket(uint64_t limit, uint64_t burst, Clock clock = {});

  bool Allow() override { return AllowN(1); }
  bool AllowN(uint64_t n) override;
  uint64_t Len() override;
  bool Recover() override { return RecoverN(1); }
  bool RecoverN(uint64_t n) override;
  uint64_t Surplus() override;

 private:
  void RefillLocked();

  const uint64_t limit_;
  const uint64_t burst_;
  Clock clock_;
  std::mutex mu_;
  // Whole tokens and the nanosecond-tokens not yet a whole one.
  uint64_t tokens_;                                  // guarded by mu_
  unsigned __int128 partial_ = 0;                    // guarded by mu_
  std::chrono::steady_clock::time_point last_;       // guarded by mu_
};

struct RpcMethod {
  std::string Method;
  uint64_t Limit = 0;
};

struct RpcLimiter {
  std::shared_ptr<RpcMethod> Method;
  std::shared_ptr<limiter::Limiter> Limiter;
};

class ReqLimiter {
 public:
  // One limiter per key of the table given.
  explicit ReqLimiter(const std::map<std::string, config::LimitConf>& conf, TokenBucket::Clock clock = {});
  ReqLimiter() = default;

  bool AllowN(std::string_view method, uint64_t n);
  bool RecoverN(std::string_view method, uint64_t n);
  uint64_t Len(std::string_view method);
  uint64_t Surplus(std::string_view method);

 private:
  std::shared_ptr<Limiter> Find(std::string_view method);

  std::mutex mu_;
  std::map<std::string, RpcLimiter, std::less<>> table_;  // guarded by mu_
  std::map<std::string, config::LimitConf, std::less<>> conf_;  // guarded by mu_
};

// The limiter the pool uses; the pool's construction builds it from
// ReqLimiterMap when it is not set yet.
std::shared_ptr<ReqLimiter> RpcReqLimiter();
void SetRpcReqLimiter(std::shared_ptr<ReqLimiter> l);
// Builds RpcReqLimiter from the configuration unless it is set.
std::shared_ptr<ReqLimiter> EnsureRpcReqLimiter();

}  // namespace zelb_chain::rpc::limiter
