#include "rive2duraz/engine/send_queue.h"

#include "rive2duraz/engine/guard.h"
#include "utils/sequence.h"
#include "rive2duraz/engine/log.h"

namespace rive2duraz::engine {

SendQueue::SendQueue(std::string name, Options options)
    : name_(std::move(name)),
      objct_id_(utils::GetAccNumber()),
      clock_(options.clock ? options.clock : &utils::RealClock()),
      default_timeout_(options.default_timeout),
      queue_(options.capacity) {}

void SendQueue::SetTargetName(std::string target) {
  std::lock_guard lock(lock_);
  target_name_ = std::move(target);
}

std::string SendQueue::targetName() const {
  std::lock_guard lock(lock_);
  return target_name_;
}

size_t SendQueue::Waiting() const {
  std::lock_guard lock(map_mu_);
  return packet_map_.size();
}

utils::Status SendQueue::AddAndWaitTimeout(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout) {
  try {
    return AddAndWait(std::move(bs), timeout);
  } catch (...) {
    ReportCaughtFailure();
    return utils::Fail(CurrentFailureText());
  }
}

utils::Status SendQueue::AddAndWait(std::shared_ptr<const std::string> bs, std::chrono::nanoseconds timeout) {
  uint64_t id;
  std::string target;
  {
    std::lock_guard lock(lock_);
    id = ++cursor_id_;
    target = target_name_;
  }
  if (timeout == std::chrono::nanoseconds::zero()) timeout = default_timeout_;
  if (id % 500 == 0) {
    Log().Warn("[P2pSendRecs] objctID:{} target:{} totalCnt:{} leftCnt:{}", objct_id_, target, id, queue_.Size());
  }

  auto packet = std::make_shared<SendPacket>();
  packet->ID = id;
  packet->timeout = clock_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  packet->bs = std::move(bs);
  {
    std::lock_guard lock(map_mu_);
    packet_map_[id] = packet;
  }
  struct Unmap {
    SendQueue* q;
    uint64_t id;
    ~Unmap() {
      std::lock_guard lock(q->map_mu_);
      q->packet_map_.erase(id);
    }
  } unmap{this, id};

  switch (queue_.TryPush(packet)) {
    case Queue::PushResult::kClosed:
      return utils::Fail(ERROR_send_cache_close);
    case Queue::PushResult::kFull:
      return utils::Fail(ERROR_send_cache_full);
    case Queue::PushResult::kOk:
      break;
  }

  utils::WaitResult why{};
  std::optional<utils::Status> result = packet->resultErr.TakeFor(timeout, context_root_.get_token(), &why);
  if (result) return *result;
  if (why == utils::WaitResult::kStopped) return utils::Fail(ERROR_send_cache_close);
  return utils::Fail(ERROR_send_timeout);
}

void SendQueue::SetResult(uint64_t id, utils::Status err) {
  std::shared_ptr<SendPacket> packet;
  {
    std::lock_guard lock(map_mu_);
    auto it = packet_map_.find(id);
    if (it == packet_map_.end()) return;
    packet = it->second;
  }
  packet->resultErr.TryPut(std::move(err));
}

void SendQueue::Destroy() {
  queue_.Close();
  context_root_.request_stop();
}

}  // namespace rive2duraz::engine
