// The elastic thread pool on which every background task of the process
// runs, each task under a guard that turns a failure into one printed line.
//
// TaskPool is safe to share between threads: every member may be called
// from any thread, tasks included. RunGuarded and PrintPanicStack too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The guard: call it inside a catch block. Prints the text of the failure
// being handled (what() of an exception, the text of an Error or string,
// "unknown failure" otherwise) as one line on out, then logs at error level
// one line per frame of the failing code, depths 0 to 9 (PanicStackLines).
// The two-argument form hands the frame lines to log_error instead of the
// process's JSON-line logger.
void PrintPanicStack(std::ostream& out);
void PrintPanicStack(std::ostream& out, const std::function<void(std::string_view)>& log_error);

// "<depth> frame :[func:<name>,file:<file>,line:<line>]" and a line feed.
std::string FormatPanicFrame(int depth, std::string_view func, std::string_view file, unsigned line);

// The frame lines of the failure being handled: from the function that
// threw it outwards, at most ten, names and files as the symbolizer gives
// them (empty file and line 0 where it knows none). A failure without a
// recorded throw (one made by make_exception_ptr) gets the frames of the
// caller instead. Empty outside a catch block.
std::vector<std::string> PanicStackLines();

class TaskPool {
 public:
  struct Options {
    // A thread with nothing to do for this long ends.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // A guard against runaway thread creation only; at the cap new tasks
    // wait for a running one to end.
    size_t max_threads = 10000;
  };

  TaskPool() : TaskPool(Options{}) {}
  explicit TaskPool(Options options);
  // Runs the tasks still queued, then waits for every thread to end; a task
  // that never returns makes this wait forever.
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues f and returns. f starts at once: when no thread is idle a new
  // one is started, so a task that blocks never holds up another.
  void Run(std::function<void()> f);

  // Queues every task under one lock, for work that arrives in bursts (the
  // packets of one read). At most one idle thread is woken, and each thread
  // that takes a task wakes the next while work waits. New threads start
  // only when tasks have waited a few milliseconds with no thread idle and
  // none finishing, so a burst of short tasks does not start a thread
  // each, yet a task that blocks holds up the others only that long.
  void RunBatch(std::vector<std::function<void()>> tasks);
  // As RunBatch, moving each task out of tasks, whose storage the caller
  // keeps for its next burst.
  void RunBatchFrom(std::span<std::function<void()>> tasks);

  // Blocks until no task is queued or running.
  void WaitIdle();

  // Where the guard prints; nullptr means standard output.
  void SetPanicOutput(std::ostream* out);

  size_t ThreadCount() const;

 private:
  struct State;
  static void Work(std::shared_ptr<State> s);
  static void Watch(std::shared_ptr<State> s);
  static bool StartThread(const std::shared_ptr<State>& s);  // s.mu not held

  // Shared with the threads, which may outlive the wait in the destructor
  // by the few instructions that follow their last unlock.
  std::shared_ptr<State> state_;
};

// The process-wide pool; never destroyed.
TaskPool& DefaultTaskPool();

// Starts f on the process-wide pool under the guard and returns at once.
void RunGuarded(std::function<void()> f);
// Starts a burst of tasks on the process-wide pool (TaskPool::RunBatch).
void RunGuardedBatch(std::vector<std::function<void()>> tasks);
void RunGuardedBatchFrom(std::span<std::function<void()>> tasks);

// Drops the caller's hold of doomed on the process-wide pool, so that
// freeing a large structure need not hold up the caller. While a
// ReleaseHold is open anywhere in the process, the drop waits until the
// last one has closed (or until kMaxHeldReleases wait), so that a burst
// of frees does not run against the allocations of the work it covers.
void ReleaseOnPool(std::shared_ptr<const void> doomed);
inline constexpr size_t kMaxHeldReleases = 64;

// Scoped; may nest and overlap across threads. The drops it held start
// on the pool, in one task, when the last open hold closes.
class ReleaseHold {
 public:
  ReleaseHold();
  ~ReleaseHold();
  ReleaseHold(const ReleaseHold&) = delete;
  ReleaseHold& operator=(const ReleaseHold&) = delete;
};

}  // namespace utils
