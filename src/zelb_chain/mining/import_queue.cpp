#include "zelb_chain/mining/import_queue.h"

#include <iostream>
#include <mutex>

#include "utils/task_pool.h"

namespace zelb_chain::mining {

ImportQueue::ImportQueue(Options options) : options_(std::move(options)), queue_(options_.Capacity) {
  utils::RunGuarded([this, stop = stop_.get_token()] { Drain(stop); });
}

ImportQueue::~ImportQueue() { Close(); }

ImportQueue::Offered ImportQueue::Offer(const std::string& neighbour, BlockHeadVO b) {
  // Keyed by the hash of what was sent: a carried hash that is not the
  // head's names another block, which this one must not shut out.
  std::string carried = std::move(b.BH.Hash);
  b.BH.Hash.clear();
  b.BH.BuildBlockHash();
  if (!carried.empty() && carried != b.BH.Hash) return Offered::kForged;
  std::string hash = b.BH.Hash;
  // Copies of a queued block are dropped before the store is read.
  {
    utils::MutexLock lock(mu_);
    if (closed_) return Offered::kClosed;
    if (pending_.contains(hash)) return Offered::kQueuedAlready;
  }
  if (options_.Stored && options_.Stored(hash)) return Offered::kStored;
  // Lock order: mu_, then the queue's own.
  utils::MutexLock lock(mu_);
  if (closed_) return Offered::kClosed;
  if (pending_.contains(hash)) return Offered::kQueuedAlready;
  const auto it = perNeighbour_.find(neighbour);
  if ((it == perNeighbour_.end() ? 0 : it->second) >= options_.PerNeighbour) return Offered::kNeighbourFull;
  switch (queue_.TryPush(Item{neighbour, hash, std::move(b)})) {
    case utils::BoundedQueue<Item>::PushResult::kOk:
      break;
    case utils::BoundedQueue<Item>::PushResult::kFull:
      return Offered::kFull;
    case utils::BoundedQueue<Item>::PushResult::kClosed:
      return Offered::kClosed;
  }
  pending_.insert(std::move(hash));
  ++perNeighbour_[neighbour];
  return Offered::kQueued;
}

void ImportQueue::Close() {
  {
    utils::MutexLock lock(mu_);
    closed_ = true;
  }
  stop_.request_stop();
  queue_.Close();
  drained_.Wait();
}

size_t ImportQueue::Pending() const {
  utils::MutexLock lock(mu_);
  return pending_.size();
}

void ImportQueue::Drain(std::stop_token stop) {
  while (auto item = queue_.Pop(stop)) {
    // A queued block is handed over even once stop is asked.
    if (stop.stop_requested()) break;
    // Stored meanwhile (the synchronisation fetches blocks too): nothing
    // left for this copy to do.
    if (!options_.Stored || !options_.Stored(item->hash)) {
      try {
        options_.Import(std::move(item->block));
      } catch (...) {
        // One failed import must not end the drain: the queue would fill
        // and refuse every later block.
        utils::PrintPanicStack(std::cout);
      }
    }
    Done(*item);
  }
  drained_.Set();
}

void ImportQueue::Done(const Item& item) {
  utils::MutexLock lock(mu_);
  pending_.erase(item.hash);
  if (auto it = perNeighbour_.find(item.neighbour); it != perNeighbour_.end() && --it->second == 0) {
    perNeighbour_.erase(it);
  }
}

}  // namespace zelb_chain::mining
