#include "utils/tick_task.h"

#include "utils/task_pool.h"

#include <iostream>
#include <exception>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace utils {
namespace {

constexpr int64_t kIdleWaitSeconds = 86'400;

}  // namespace

std::unique_ptr<Task> Task::NewTask(Handler handler, TaskTiming timing) {
  return std::unique_ptr<Task>(new Task(std::move(handler), timing));
}

Task::Task(Handler handler, TaskTiming timing) : handler_(std::move(handler)), timing_(timing) {
  RunGuarded([this] {
    // A failure of the handler ends only this loop. It is printed here rather
    // than by the pool's guard so that the line is out before the destructor,
    // which waits for done_, returns.
    try {
      Loop(stop_.get_token());
    } catch (...) {
      PrintPanicStack(std::cout);
    }
    std::lock_guard lock(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  });
}

Task::~Task() {
  Destroy();
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [this] { return done_; });
}

void Task::Add(int64_t tick, std::string_view cls, std::string_view params) {
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = ticks_.try_emplace(tick);
    if (inserted) it->second.tick = tick;
    it->second.list.push_back(Tick{tick, std::string(cls), std::string(params)});
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void Task::Remove(int64_t tick, std::string_view cls, std::string_view params) {
  {
    std::lock_guard lock(mu_);
    if (auto it = ticks_.find(tick); it != ticks_.end()) {
      auto& list = it->second.list;
      for (auto job = list.begin(); job != list.end(); ++job) {
        if (job->cls == cls && job->params == params) {
          list.erase(job);
          break;
        }
      }
    }
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void Task::Destroy() { stop_.request_stop(); }

size_t Task::Len() const {
  std::lock_guard lock(mu_);
  return ticks_.size();
}

void Task::Loop(std::stop_token stop) {
  auto woken = [this] { return wake_pending_; };
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Whatever a pending wake-up announced is already in the tables read
    // below, so it must not cut the coming wait short.
    wake_pending_ = false;
    if (ticks_.empty()) {
      wake_cv_.wait_for(lock, stop, kIdleWaitSeconds * timing_.second, woken);
      continue;
    }
    const int64_t earliest = ticks_.begin()->first;
    const int64_t now = UnixSeconds(*timing_.clock);
    if (now >= earliest) {
      if (!RunEarliest(lock, stop)) return;
      continue;
    }
    // Computed unsigned: the distance between any two int64 values fits.
    const uint64_t ahead = static_cast<uint64_t>(earliest) - static_cast<uint64_t>(now);
    // Very long waits are cut into day-long ones that look at the clock
    // again, which also keeps the deadline arithmetic from overflowing.
    const bool capped = ahead > static_cast<uint64_t>(kIdleWaitSeconds);
    const int64_t seconds = capped ? kIdleWaitSeconds : static_cast<int64_t>(ahead);
    if (wake_cv_.wait_for(lock, stop, seconds * timing_.second, woken)) continue;
    if (stop.stop_requested()) return;
    if (capped) continue;
    if (!RunEarliest(lock, stop)) return;
  }
}

bool Task::RunEarliest(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
  // Checked under the lock, so a job filed after Destroy returned never runs.
  if (stop.stop_requested()) return false;
  if (ticks_.empty()) return true;
  // The tick leaves the tables before its jobs run: the handler then reads a
  // list nobody else can reach, and a job filed for the same second while
  // they run goes into a fresh entry that the next pass picks up at once.
  auto node = ticks_.extract(ticks_.begin());
  lock.unlock();
  for (const Tick& job : node.mapped().list) handler_(job.cls, job.params);
  lock.lock();
  return true;
}

namespace {

struct ClassRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, Task::Handler> handlers;  // guarded by mu
};

// Never destroyed: the process-wide loop may still run while statics go.
ClassRegistry& TaskClasses() {
  static auto* registry = new ClassRegistry;
  return *registry;
}

}  // namespace

Task& ProcessTask() {
  static Task* task = Task::NewTask([](const std::string& cls, const std::string& params) {
                        Task::Handler handler;
                        {
                          ClassRegistry& r = TaskClasses();
                          std::shared_lock lock(r.mu);
                          auto it = r.handlers.find(cls);
                          if (it == r.handlers.end()) return;
                          handler = it->second;
                        }
                        handler(cls, params);
                      }).release();
  return *task;
}

void RegisterTaskClass(const std::string& cls, Task::Handler handler) {
  ClassRegistry& r = TaskClasses();
  std::unique_lock lock(r.mu);
  r.handlers[cls] = std::move(handler);
}

}  // namespace utils
