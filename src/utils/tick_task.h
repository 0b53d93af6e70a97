// Deferred jobs at whole Unix seconds: a `Task` files (class, params) jobs
// under a tick and one background loop hands them, tick by tick in ascending
// order, to the scheduler's single handler.
//
// `Task` is safe to share between threads: `Add`, `Remove` and `Destroy` may
// be called from any thread, also from inside the handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"

namespace utils {

// One job.
struct Tick {
  int64_t tick = 0;
  std::string cls;
  std::string params;
};

// All jobs of one second, in filing order.
struct Ticks {
  int64_t tick = 0;
  std::vector<Tick> list;
};

// Where the scheduler's notion of time comes from. `clock` gives "now" in
// Unix seconds; `second` is how long one second of waiting really lasts, so
// tests can run a many-second wait in milliseconds.
struct TaskTiming {
  const Clock* clock = &RealClock();
  std::chrono::nanoseconds second = std::chrono::seconds(1);
};

class Task {
 public:
  // Called with (class, params); runs on the scheduling loop, one job at a
  // time. It must not let an exception escape.
  using Handler = std::function<void(const std::string& cls, const std::string& params)>;

  // Creates a scheduler and starts its loop.
  static std::unique_ptr<Task> NewTask(Handler handler, TaskTiming timing = {});

  // Destroys the scheduler and waits for its loop to end. Must not run on the
  // loop itself (from inside the handler).
  ~Task();

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Files a job at the end of its tick's list and wakes the loop.
  void Add(int64_t tick, std::string_view cls, std::string_view params);

  // Takes away the first job of the tick equal to (class, params), if any,
  // and wakes the loop either way. A tick left without jobs stays filed and
  // fires without running anything.
  void Remove(int64_t tick, std::string_view cls, std::string_view params);

  // Ends the loop at its next wait; jobs still filed never run. Later `Add`
  // and `Remove` calls still change the tables but wake nobody.
  void Destroy();

  // Number of filed ticks.
  size_t Len() const;

 private:
  Task(Handler handler, TaskTiming timing);

  void Loop(std::stop_token stop);
  // Unlinks the earliest tick and runs its jobs; false when the loop must end.
  bool RunEarliest(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);

  const Handler handler_;
  const TaskTiming timing_;

  mutable std::mutex mu_;
  // Ascending by tick, so the first entry is the earliest. Guarded by mu_.
  std::map<int64_t, Ticks> ticks_;
  // The one pending wake-up; a second signal before the loop takes it is
  // dropped. Guarded by mu_.
  bool wake_pending_ = false;
  std::condition_variable_any wake_cv_;

  // The loop runs as a task on the process-wide pool; the destructor stops
  // it and waits for it to leave before the state it reads goes away.
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mu_
};

// The process-wide scheduler, created on first use, whose handler hands each
// job to the handler registered for its class; jobs of a class without a
// handler are skipped.
Task& ProcessTask();

// Registers (or replaces) the handler of a class of the process-wide
// scheduler. Safe from any thread.
void RegisterTaskClass(const std::string& cls, Task::Handler handler);

}  // namespace utils
