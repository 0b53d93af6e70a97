// Chunks waiting to be pulled, by file hash (`Manager`, the process-wide
// `UserM`), and the dispatcher that hands them on with at most four in
// flight. The dispatcher owns no thread: each step runs as a pool task and,
// when nothing is left to pull, ends until a signal on `GoonChan` (room for
// one) starts the next.
//
// `Manager` and `PullDispatcher` are safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"

namespace zelbstorage::global {

inline const utils::Error& kErrNoPullChunk = ::utils::ErrorConstant("没有待拉取的块了");

struct GNode {
  std::string RealId;
  std::string Vid;
  bool operator==(const GNode&) const = default;
};

// One chunk to fetch.
struct PullChunkChan {
  std::string FileHash;
  std::string Hash;
  uint64_t Size = 0;
  uint64_t No = 0;
  uint8_t Type = 0;
  std::string Proxy;
  GNode QuickNode;
  std::string Mid;
  std::string Target;
  uint64_t Index = 0;
  bool operator==(const PullChunkChan&) const = default;
};

class Manager {
 public:
  explicit Manager(const utils::Clock& clock = utils::RealClock()) : clock_(clock) {}

  void Add(const std::string& fileHash, PullChunkChan c);
  // A file hash with an empty list (its chunks all taken).
  void AddEmpty(const std::string& fileHash);
  bool Has(const std::string& fileHash) const;

  // The last chunk of the first file hash with chunks (map order free), or
  // kErrNoPullChunk. File hashes with empty lists are dropped once more
  // than a minute has passed since the first empty one was seen.
  utils::Result<PullChunkChan> Load();

  static constexpr std::chrono::seconds kEmptyAge{60};

 private:
  const utils::Clock& clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::vector<PullChunkChan>> m_;  // guarded by lock_
  std::optional<std::chrono::system_clock::time_point> check_;     // guarded by lock_; none: zero time
};

// Takes a token, loads one chunk and hands it on (the token goes with it
// and comes back through ReturnToken); when nothing is left it keeps the
// token and rests until Goon.
class PullDispatcher {
 public:
  using Load = std::function<utils::Result<PullChunkChan>()>;
  using Sink = std::function<void(PullChunkChan)>;

  PullDispatcher(Load load, int tokens);

  // Puts the tokens in and runs the first step in a pool task.
  void Start();
  // The signal on GoonChan: false when one is already waiting (the channel
  // holds one).
  bool Goon();
  // A token given back into UserChan; false when all are in.
  bool ReturnToken();
  // Where loaded chunks go (AsyncUploadPullChunkChan). Until one is set a
  // loaded chunk waits here and the dispatcher rests, as a send on a missing
  // channel would; setting it delivers that chunk and goes on.
  void SetSink(Sink sink);

  int64_t Loads() const { return loads_.load(); }

 private:
  void Schedule();  // mu_ held
  void Run();

  const Load load_;
  const int capacity_;
  std::atomic<int64_t> loads_{0};
  std::mutex mu_;
  int tokens_ = 0;                         // guarded by mu_: tokens in UserChan
  bool goon_ = false;                      // guarded by mu_: a signal in GoonChan
  bool resting_ = false;                   // guarded by mu_: waiting for GoonChan
  bool running_ = false;                   // guarded by mu_: a step is scheduled or running
  std::optional<PullChunkChan> pending_;   // guarded by mu_: loaded, no sink yet
  Sink sink_;                              // guarded by mu_
};

// The process-wide state and its counters.
Manager& UserM();
PullDispatcher& Dispatcher();
inline std::atomic<int64_t> ChunksOfDownloaded{0};
inline std::atomic<int64_t> ChunksOfReceived{0};

}  // namespace zelbstorage::global
