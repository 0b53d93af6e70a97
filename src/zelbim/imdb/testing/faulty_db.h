// Test doubles around a real store: `FaultyDB` forwards every call to an
// `IDB`, counts them by operation, and fails the calls a test picks by
// operation name and key. `TestDB` gives the process's test stores.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/testing/default_root.h"

namespace zelbim::imdb::testing {

// An inline variable is one object for the whole program, so a test in one source file can compare
// an error with the constant that a FaultyDB used in another returned.
inline const utils::Error& kInjected = ::utils::ErrorConstant("injected failure");

// A 32-byte address of its own per call, so tests share no records.
inline std::string NewTestAddr() {
  // The static of an inline function is shared by the test files linked into one binary, so the
  // numbering runs on across them instead of starting again in each.
  static std::atomic<int> n{0};
  std::string a(32, '\x11');
  // The atomic increment hands each caller its own number, even from parallel threads; the first
  // call gets 1.
  const int v = ++n;
  // Bytes 0 and 1 hold the low 16 bits of the number, low byte first: call 258 (0x102) gives 02
  // 01. Two addresses from one process therefore differ here for 65536 calls, whatever the random
  // byte is.
  a[0] = static_cast<char>(v & 0xff);
  a[1] = static_cast<char>((v >> 8) & 0xff);
  // The top bit is set, so this byte lies in 0x80 to 0xff; a random 5 gives 0x85. The other 29
  // bytes keep the fill value 0x11.
  a[2] = static_cast<char>(0x80 | (std::rand() & 0x7f));
  return a;
}

// The default registry in a directory of its own, made once per process
// and shared with the handle's own test helper.
inline void UseTestRegistry() { db::testing::UseTempDefaultRoot(); }

// Each override has the same two steps: Hit counts the call and asks the test's rule, then the
// call either ends with kInjected or goes on to the inner store with its arguments unchanged. The
// operation name is the method's name spelled exactly, so a rule or a Calls lookup must say
// "HMset" and not "HMSet". A new override needs its own name there, or its calls are counted under
// another operation.
class FaultyDB final : public db::IDB {
 public:
  // The inner store must not be null, because the overrides call through it without a check.
  // Shared ownership lets the test keep its own handle and look at the store behind the faults.
  explicit FaultyDB(std::shared_ptr<db::IDB> inner) : inner_(std::move(inner)) {}

  // fail(op, key) true: the call fails with kInjected and changes nothing.
  void FailWhen(std::function<bool(std::string_view op, std::string_view key)> fail) {
    // The rule is swapped under the lock Hit takes, so it may change while other threads use the
    // store. Passing an empty function ends the failures; the counts run on either way.
    std::lock_guard lock(mu_);
    fail_ = std::move(fail);
  }
  int Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    // Uses find because operator[] would insert, which a const method cannot do; an operation not
    // called yet, or a misspelled one, gives 0. Injected failures count too: one failed and one
    // forwarded Get make 2.
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  utils::Status Set(std::string_view key, std::string_view value) override {
    // Hit has released the lock by the time the inner store runs, so a slow store call does not
    // hold up other threads here.
    if (Hit("Set", key)) return utils::Fail(kInjected);
    return inner_->Set(key, value);
  }
  // An injected failure is an error, which differs from a successful result holding no value.
  utils::Result<std::optional<std::string>> Get(std::string_view key) override {
    if (Hit("Get", key)) return utils::Fail(kInjected);
    return inner_->Get(key);
  }
  utils::Result<int64_t> Del(std::string_view key) override {
    if (Hit("Del", key)) return utils::Fail(kInjected);
    return inner_->Del(key);
  }
  utils::Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value) override {
    if (Hit("HSet", key)) return utils::Fail(kInjected);
    return inner_->HSet(key, field, value);
  }
  utils::Result<std::vector<db::FVPair>> HGetAll(std::string_view key) override {
    if (Hit("HGetAll", key)) return utils::Fail(kInjected);
    return inner_->HGetAll(key);
  }
  utils::Result<std::optional<std::string>> HGet(std::string_view key, std::string_view field) override {
    if (Hit("HGet", key)) return utils::Fail(kInjected);
    return inner_->HGet(key, field);
  }
  utils::Status HMset(std::string_view key, std::span<const db::FVPair> pairs) override {
    if (Hit("HMset", key)) return utils::Fail(kInjected);
    return inner_->HMset(key, pairs);
  }
  // The rule sees the key but not the fields, and the call counts once however many fields it
  // names.
  utils::Result<int64_t> HDel(std::string_view key, std::span<const std::string> fields) override {
    if (Hit("HDel", key)) return utils::Fail(kInjected);
    return inner_->HDel(key, fields);
  }
  utils::Result<int64_t> HMclear(std::string_view key) override {
    if (Hit("HMclear", key)) return utils::Fail(kInjected);
    return inner_->HMclear(key);
  }
  utils::Result<int64_t> HClear(std::string_view key) override {
    if (Hit("HClear", key)) return utils::Fail(kInjected);
    return inner_->HClear(key);
  }
  utils::Result<int64_t> HLen(std::string_view key) override {
    if (Hit("HLen", key)) return utils::Fail(kInjected);
    return inner_->HLen(key);
  }
  utils::Result<int64_t> ZAdd(std::string_view key, std::span<const db::ScorePair> pairs) override {
    if (Hit("ZAdd", key)) return utils::Fail(kInjected);
    return inner_->ZAdd(key, pairs);
  }
  // The bounds go min first, then max, as in ZRangeByScore, although the Redis command of this
  // name takes max first.
  utils::Result<std::vector<db::ScorePair>> ZRevRangeByScore(std::string_view key, int64_t min, int64_t max,
                                                             int offset, int count) override {
    if (Hit("ZRevRangeByScore", key)) return utils::Fail(kInjected);
    return inner_->ZRevRangeByScore(key, min, max, offset, count);
  }
  utils::Result<std::vector<db::ScorePair>> ZRangeByScore(std::string_view key, int64_t min, int64_t max, int offset,
                                                          int count) override {
    if (Hit("ZRangeByScore", key)) return utils::Fail(kInjected);
    return inner_->ZRangeByScore(key, min, max, offset, count);
  }
  utils::Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) override {
    if (Hit("ZRemRangeByScore", key)) return utils::Fail(kInjected);
    return inner_->ZRemRangeByScore(key, min, max);
  }
  utils::Result<int64_t> ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop) override {
    if (Hit("ZRemRangeByRank", key)) return utils::Fail(kInjected);
    return inner_->ZRemRangeByRank(key, start, stop);
  }
  utils::Result<int64_t> ZRem(std::string_view key, std::span<const std::string> members) override {
    if (Hit("ZRem", key)) return utils::Fail(kInjected);
    return inner_->ZRem(key, members);
  }
  utils::Result<int64_t> ZClear(std::string_view key) override {
    if (Hit("ZClear", key)) return utils::Fail(kInjected);
    return inner_->ZClear(key);
  }
  utils::Result<int64_t> ZCard(std::string_view key) override {
    if (Hit("ZCard", key)) return utils::Fail(kInjected);
    return inner_->ZCard(key);
  }
  utils::Result<int64_t> SAdd(std::string_view key, std::span<const std::string> members) override {
    if (Hit("SAdd", key)) return utils::Fail(kInjected);
    return inner_->SAdd(key, members);
  }
  utils::Result<std::vector<std::string>> SMembers(std::string_view key) override {
    if (Hit("SMembers", key)) return utils::Fail(kInjected);
    return inner_->SMembers(key);
  }
  utils::Result<int64_t> SRem(std::string_view key, std::span<const std::string> members) override {
    if (Hit("SRem", key)) return utils::Fail(kInjected);
    return inner_->SRem(key, members);
  }
  utils::Result<int64_t> SIsMember(std::string_view key, std::string_view member) override {
    if (Hit("SIsMember", key)) return utils::Fail(kInjected);
    return inner_->SIsMember(key, member);
  }
  utils::Result<int64_t> SClear(std::string_view key) override {
    if (Hit("SClear", key)) return utils::Fail(kInjected);
    return inner_->SClear(key);
  }
  utils::Result<int64_t> LPush(std::string_view key, std::span<const std::string> values) override {
    if (Hit("LPush", key)) return utils::Fail(kInjected);
    return inner_->LPush(key, values);
  }
  utils::Result<int64_t> Expire(std::string_view key, int64_t seconds) override {
    if (Hit("Expire", key)) return utils::Fail(kInjected);
    return inner_->Expire(key, seconds);
  }
  // Both scores have the same type, so exchanging them would still compile; the old one comes
  // first.
  utils::Result<int64_t> ZAddExt(std::string_view key, int64_t oldScore, int64_t score,
                                 std::string_view member) override {
    if (Hit("ZAddExt", key)) return utils::Fail(kInjected);
    return inner_->ZAddExt(key, oldScore, score, member);
  }

 private:
  // The test's rule runs while mu_ is held. It must not call this object, since the mutex is not
  // recursive, but it may keep plain state such as a countdown without a lock of its own, because
  // its calls come one at a time.
  bool Hit(const char* op, std::string_view key) {
    std::lock_guard lock(mu_);
    // Counted before the rule is asked, so Calls includes the failed calls; a new entry starts at
    // 0.
    ++calls_[op];
    // The test for an empty function comes first, since calling one would throw bad_function_call;
    // with no rule set nothing fails.
    return fail_ && fail_(op, key);
  }

  std::shared_ptr<db::IDB> inner_;
  // Mutable so that the const Calls can lock it.
  mutable std::mutex mu_;
  std::function<bool(std::string_view, std::string_view)> fail_;  // guarded by mu_
  std::map<std::string, int> calls_;                              // guarded by mu_
};

}  // namespace zelbim::imdb::testing
