// The blocks neighbours send as new, waiting for their import in arrival
// order and imported by one task, so that a flood of them neither starts a
// task per block nor holds more than a bounded number. A block is dropped
// before it is queued when its head is stored, when it is queued or being
// imported already, when its carried hash is not its head's (no import
// could take it), when its neighbour already has its share queued, or when
// the queue is full.
//
// `ImportQueue` is safe to share between threads. Its drain runs on the
// process-wide pool from construction until `Close`.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "utils/sync.h"
#include "utils/thread_annotations.h"
#include "zelb_chain/mining/tx/block_head.h"

namespace zelb_chain::mining {

class ImportQueue {
 public:
  struct Options {
    // Blocks queued at once, of all neighbours.
    size_t Capacity = 128;
    // Blocks of one neighbour queued or being imported at once.
    size_t PerNeighbour = 16;
    // Whether a head is stored under the hash; a store that cannot tell
    // answers false.
    std::function<bool(const std::string& hash)> Stored;
    // Imports one block; runs on the drain, one block at a time.
    std::function<void(BlockHeadVO)> Import;
  };

  enum class Offered { kQueued, kStored, kQueuedAlready, kForged, kNeighbourFull, kFull, kClosed };

  explicit ImportQueue(Options options);
  // Closes.
  ~ImportQueue();
  ImportQueue(const ImportQueue&) = delete;
  ImportQueue& operator=(const ImportQueue&) = delete;

  // Queues b, sent by neighbour: the node its session proved, never a
  // field of the message (blocks without one share the empty name).
  Offered Offer(const std::string& neighbour, BlockHeadVO b);

  // Refuses new blocks and drops the queued ones; returns once the import
  // under way, if any, has ended, after which none starts.
  void Close();

  // Blocks queued or being imported.
  size_t Pending() const;

 private:
  struct Item {
    std::string neighbour, hash;
    BlockHeadVO block;
  };

  void Drain(std::stop_token stop);
  void Done(const Item& item);

  const Options options_;
  utils::BoundedQueue<Item> queue_;
  std::stop_source stop_;
  utils::Latch drained_;

  // Offers check and fill these and the queue as one step; the drain
  // empties them once an import has ended.
  mutable utils::Mutex mu_;
  std::unordered_set<std::string> pending_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> perNeighbour_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace zelb_chain::mining
