// Per-class rate tokens: `GetTimeToken` asks whether work of a class may go
// ahead now, optionally waiting for a token. A class without a token channel
// is never limited; the process-wide table starts empty.
//
// `TokenChan`, `TimeTokenTable` and `GetTimeToken` are safe to use from any
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace utils {

// A bounded pool of tokens of one class.
class TokenChan {
 public:
  // Holds up to capacity tokens (at least one); starts empty.
  explicit TokenChan(size_t capacity);

  // Adds a token unless the pool is full.
  bool TryPut();
  // Takes a token if one is there.
  bool TryTake();
  // Waits for a token and takes it.
  void Take();

 private:
  const size_t capacity_;
  std::mutex mu_;
  size_t tokens_ = 0;  // guarded by mu_
  std::condition_variable cv_;
};

class TimeTokenTable {
 public:
  // Files (or replaces) the token channel of a class.
  void Set(const std::string& cls, std::shared_ptr<TokenChan> chan);

  // True when the class has no channel or a token was taken; with wait, a
  // class whose pool is empty waits for its next token.
  bool Get(std::string_view cls, bool wait);

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TokenChan>> chans_;  // guarded by mu_
};

// Asks the process-wide table.
bool GetTimeToken(std::string_view cls, bool wait);

}  // namespace utils
