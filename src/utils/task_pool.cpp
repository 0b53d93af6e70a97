#include "utils/task_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <boost/stacktrace/frame.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "utils/error.h"
#include "utils/json_log.h"
#include "utils/thread_annotations.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELB_ASAN 1
#endif
#endif
#ifdef ZELB_ASAN
extern "C" void __asan_handle_no_return();
#endif

namespace utils {
namespace {

constexpr int kPanicFrames = 10;

// The call stack of a recent throw on this thread, keyed by the thrown
// object. A catch runs after the stack has unwound, so the throw itself is
// the last moment the failing code's frames can be seen. Plain data only:
// the hook runs inside every throw of the process.
struct ThrowTrace {
  const void* object;
  int depth;
  void* pcs[kPanicFrames];
};
constexpr int kThrowTraces = 4;
thread_local ThrowTrace throw_traces[kThrowTraces];
thread_local unsigned next_throw_trace;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow NextCxaThrow() {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

// Return addresses of the calling thread's stack, the caller of this
// function first, after skipping `skip` frames. The unwinder itself, not
// backtrace(3), which sanitizers replace with versions of their own.
struct UnwindState {
  void** pcs;
  int max;
  int skip;
  int n;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  const uintptr_t pc = _Unwind_GetIP(ctx);
  if (pc == 0) return _URC_END_OF_STACK;
  if (st->skip > 0) {
    --st->skip;
    return _URC_NO_REASON;
  }
  st->pcs[st->n++] = reinterpret_cast<void*>(pc);
  return st->n == st->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

[[gnu::noinline]] int CollectStack(void** pcs, int max, int skip) {
  UnwindState st{pcs, max, skip + 1, 0};  // + this function's own frame
  _Unwind_Backtrace(CollectFrame, &st);
  return st.n;
}

[[maybe_unused]] const bool next_throw_found = NextCxaThrow() != nullptr;

const ThrowTrace* FindThrowTrace(const void* object) {
  if (object == nullptr) return nullptr;
  for (const ThrowTrace& t : throw_traces) {
    if (t.object == object) return &t;
  }
  return nullptr;
}

// The thrown object of the failure being handled: a std::exception_ptr
// holds exactly the pointer to it.
const void* CurrentThrownObject() {
  std::exception_ptr p = std::current_exception();
  static_assert(sizeof(p) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

std::vector<std::string> FrameLines(void* const* pcs, int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n && i < kPanicFrames; ++i) {
    // A return address points after the call; the call itself lies one byte
    // before it, which keeps the line at the call's line.
    const boost::stacktrace::frame f(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(pcs[i]) - 1));
    lines.push_back(FormatPanicFrame(i, f.name(), f.source_file(), static_cast<unsigned>(f.source_line())));
  }
  return lines;
}

}  // namespace
}  // namespace utils

namespace __cxxabiv1 {
// Every throw passes here first: record the thrower's frames, then throw as
// the runtime would.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using namespace utils;
  // An address seen before belongs to an exception that is gone.
  for (ThrowTrace& old : throw_traces) {
    if (old.object == object) old.object = nullptr;
  }
  ThrowTrace& t = throw_traces[next_throw_trace++ % kThrowTraces];
  t.object = object;
  t.depth = CollectStack(t.pcs, kPanicFrames, 1);  // from the thrower on
#ifdef ZELB_ASAN
  // What the sanitizer's own hook of this call does; it may be bypassed.
  __asan_handle_no_return();
#endif
  const CxaThrow next = NextCxaThrow();
  if (next == nullptr) std::abort();  // a runtime linked in statically: nothing to forward to
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace utils {

std::string FormatPanicFrame(int depth, std::string_view func, std::string_view file, unsigned line) {
  std::string s = std::to_string(depth);
  s += " frame :[func:";
  s += func;
  s += ",file:";
  s += file;
  s += ",line:";
  s += std::to_string(line);
  s += "]\n";
  return s;
}

std::vector<std::string> PanicStackLines() {
  if (!std::current_exception()) return {};
  if (const ThrowTrace* t = FindThrowTrace(CurrentThrownObject())) return FrameLines(t->pcs, t->depth);
  void* pcs[kPanicFrames];
  return FrameLines(pcs, CollectStack(pcs, kPanicFrames, 0));
}

void PrintPanicStack(std::ostream& out) {
  PrintPanicStack(out, [](std::string_view line) { LogZero().Error().Msg(line); });
}

void PrintPanicStack(std::ostream& out, const std::function<void(std::string_view)>& log_error) {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return;
  std::string text = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const Error& e) {
    text = e.message();
  } catch (const std::string& s) {
    text = s;
  } catch (const char* s) {
    text = s != nullptr ? s : "null";
  } catch (int v) {
    text = std::to_string(v);
  } catch (long v) {
    text = std::to_string(v);
  } catch (long long v) {
    text = std::to_string(v);
  } catch (unsigned v) {
    text = std::to_string(v);
  } catch (unsigned long v) {
    text = std::to_string(v);
  } catch (unsigned long long v) {
    text = std::to_string(v);
  } catch (...) {
  }
  // One failure, one line, whatever the text holds.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  try {
    out << text << '\n' << std::flush;
    for (const std::string& line : PanicStackLines()) log_error(line);
  } catch (...) {
    // A stream or log set to throw must not take the worker thread down.
  }
}

namespace {

// How long an idle thread looks for new work before it sleeps: long enough
// that tasks queued back to back (the packets of one read, a handler's
// follow-up) cost the thread that queues them no wake and the worker no
// context switch, short because on a process's few shared cores the looker
// takes a core from the very threads (I/O, handlers) that would queue the
// work: 20 us cost a replicating master a sixth of its CPU.
constexpr auto kLookFor = std::chrono::microseconds(5);
// One looker per pool: more would take cores from the work itself.
constexpr size_t kMaxLooking = 1;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct TaskPool::State {
  explicit State(Options o) : options(o) {}

  const Options options;

  // An idle thread's own wake-up. Each sleeps on a condition of its own:
  // a notify then wakes the one thread it claimed, with no other waiter in
  // the way, and that thread is the one idle the shortest, whose stack and
  // caches are still warm.
  struct Sleeper {
    std::condition_variable cv;
    bool claimed = false;  // under mu
    bool looking = false;  // under mu
    std::atomic<bool> seen{false};  // claimed, read without mu by the looking thread
  };

  Mutex mu;
  std::condition_variable done_cv;  // the pool went idle or a thread ended
  std::condition_variable watch_cv;  // the pool is stopping, or a task waits (wakes the growth watcher)
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;
  // Threads waiting for work that no Run has claimed yet, the latest idle
  // last. Run claims one by taking it off under the lock, so two tasks
  // queued back to back never count on the same idle thread.
  std::vector<std::shared_ptr<Sleeper>> idle GUARDED_BY(mu);
  // Claimed threads not yet back at the queue.
  size_t claimed GUARDED_BY(mu) = 0;
  // Idle threads still looking for a wake-up before they sleep (in `idle`
  // too). A claim they will see costs no notify.
  size_t looking GUARDED_BY(mu) = 0;
  size_t running GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  uint64_t finished GUARDED_BY(mu) = 0;  // tasks ended so far
  bool watching GUARDED_BY(mu) = false;  // the growth watcher runs
  // The watcher sleeps untimed while no task waits, instead of looking
  // every few milliseconds for nothing; it is woken once one is left
  // waiting with no thread claimed for it.
  bool watcher_parked GUARDED_BY(mu) = false;

  // Takes the latest idle thread for queued work (mu held): a looking one
  // sees the claim by itself; a sleeping one is returned, to be notified
  // after the caller lets mu go (woken under mu, it would block on it at
  // once). The returned hold keeps its condition alive for that notify.
  [[nodiscard]] std::shared_ptr<Sleeper> ClaimIdle() REQUIRES(mu) {
    std::shared_ptr<Sleeper> t = std::move(idle.back());
    idle.pop_back();
    t->claimed = true;
    ++claimed;
    if (t->looking) {
      t->seen.store(true, std::memory_order_release);
      return nullptr;
    }
    return t;
  }
  static void Notify(const std::shared_ptr<Sleeper>& t) {
    if (t) t->cv.notify_one();
  }
  // After queued work was added or taken (mu held): true when tasks wait
  // that no claimed thread will take next while the watcher is parked; the
  // caller then notifies watch_cv (after it lets mu go).
  [[nodiscard]] bool UnparkWatcher() REQUIRES(mu) {
    if (!watcher_parked || queue.empty() || claimed != 0) return false;
    watcher_parked = false;
    return true;
  }

  Mutex out_mu;  // keeps the guard's lines whole
  std::ostream* panic_out GUARDED_BY(out_mu) = nullptr;
};

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>(options)) {}

TaskPool::~TaskPool() {
  MutexLock lock(state_->mu);
  state_->stopping = true;
  for (const auto& t : state_->idle) t->cv.notify_all();
  state_->watch_cv.notify_all();
  state_->done_cv.wait(lock.Native(), [&]() REQUIRES(state_->mu) { return state_->threads == 0; });
}

void TaskPool::Run(std::function<void()> f) {
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    s.queue.push_back(std::move(f));
    if (!s.idle.empty()) {
      // Once the lock is let go the task may run on another thread and its
      // waiter destroy the pool: the notify touches only the claimed thread.
      const std::shared_ptr<State::Sleeper> t = s.ClaimIdle();
      lock.Unlock();
      State::Notify(t);
      return;
    }
    if (s.threads >= s.options.max_threads) {
      // A running thread will take it.
      if (s.UnparkWatcher()) s.watch_cv.notify_one();
      return;
    }
    ++s.threads;
  }
  try {
    std::thread(Work, state_).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task stays queued for the next thread that frees
    // up or starts.
    MutexLock lock(s.mu);
    --s.threads;
    s.done_cv.notify_all();
  }
}

bool TaskPool::StartThread(const std::shared_ptr<State>& sp) {
  try {
    std::thread(Work, sp).detach();
    return true;
  } catch (const std::system_error&) {
    MutexLock lock(sp->mu);
    --sp->threads;
    sp->done_cv.notify_all();
    return false;
  }
}

void TaskPool::RunBatch(std::vector<std::function<void()>> tasks) { RunBatchFrom(tasks); }

void TaskPool::RunBatchFrom(std::span<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  State& s = *state_;
  bool start = false;
  bool watch = false;
  std::shared_ptr<State::Sleeper> wake;
  bool unpark = false;
  // Taken under the lock: once it is let go the tasks may run and their
  // waiter destroy the pool, which waits neither for this notify nor for the
  // watcher that is not yet started.
  std::shared_ptr<State> keep;
  {
    MutexLock lock(s.mu);
    for (auto& t : tasks) s.queue.push_back(std::move(t));
    if (!s.idle.empty() && s.claimed == 0) {
      wake = s.ClaimIdle();
    } else if (s.threads == 0) {
      ++s.threads;
      start = true;
    }
    if (!s.watching) watch = s.watching = true;
    unpark = s.UnparkWatcher();
    if (watch || unpark) keep = state_;
  }
  State::Notify(wake);
  if (unpark) keep->watch_cv.notify_one();
  if (start) StartThread(state_);  // the new thread's count holds the destructor
  if (watch) {
    try {
      std::thread(Watch, keep).detach();
    } catch (const std::system_error&) {
      MutexLock lock(keep->mu);
      keep->watching = false;
    }
  }
}

void TaskPool::Watch(std::shared_ptr<State> sp) {
  State& s = *sp;
  constexpr auto kLook = std::chrono::milliseconds(2);
  constexpr auto kQuiet = std::chrono::seconds(10);  // parked this long, the watcher ends
  // A few at a time: a thread stalled for a moment must not start hundreds.
  constexpr size_t kGrowthPerLook = 8;
  MutexLock lock(s.mu);
  uint64_t seen = s.finished;
  while (!s.stopping) {
    if (s.queue.empty()) {
      s.watcher_parked = true;
      const bool woken = s.watch_cv.wait_for(lock.Native(), kQuiet, [&]() REQUIRES(s.mu) { return s.stopping || !s.watcher_parked; });
      s.watcher_parked = false;
      if (!woken || s.stopping) break;
      seen = s.finished;
    }
    s.watch_cv.wait_for(lock.Native(), kLook, [&]() REQUIRES(s.mu) { return s.stopping; });
    if (s.stopping) break;
    if (s.queue.empty()) continue;
    if (!s.idle.empty() && s.claimed == 0) {
      // A wake went missing between two looks: hand the work over.
      State::Notify(s.ClaimIdle());
    } else if (s.idle.empty() && s.claimed == 0 && s.finished == seen && s.threads < s.options.max_threads) {
      // Work waits, nobody is free and nothing ended: every thread blocks.
      size_t add = std::min({s.queue.size(), kGrowthPerLook, s.options.max_threads - s.threads});
      s.threads += add;
      lock.Unlock();
      for (size_t i = 0; i < add; ++i) {
        if (!StartThread(sp)) break;
      }
      lock.Lock();
    }
    seen = s.finished;
  }
  s.watching = false;
}

void TaskPool::Work(std::shared_ptr<State> sp) {
  State& s = *sp;
  const auto me = std::make_shared<State::Sleeper>();
  MutexLock lock(s.mu);
  for (;;) {
    if (!s.queue.empty()) {
      std::function<void()> task = std::move(s.queue.front());
      s.queue.pop_front();
      ++s.running;
      // Work left behind: pass it to one more idle thread, so a burst
      // spreads without each task waking a thread of its own.
      std::shared_ptr<State::Sleeper> wake;
      if (!s.queue.empty() && !s.idle.empty() && s.claimed == 0) wake = s.ClaimIdle();
      // Left waiting with nobody to pass it to: the watcher looks again.
      const bool unpark = s.UnparkWatcher();
      lock.Unlock();
      State::Notify(wake);
      wake = nullptr;
      if (unpark) s.watch_cv.notify_one();
      try {
        task();
      } catch (...) {
        MutexLock out_lock(s.out_mu);
        PrintPanicStack(s.panic_out != nullptr ? *s.panic_out : std::cout);
      }
      task = nullptr;  // captured state goes before the pool counts the task done
      lock.Lock();
      --s.running;
      ++s.finished;
      if (s.running == 0 && s.queue.empty()) s.done_cv.notify_all();
      continue;
    }
    if (s.stopping) break;
    me->claimed = false;
    me->seen.store(false, std::memory_order_relaxed);
    s.idle.push_back(me);
    if (s.claimed == 0 && s.looking < kMaxLooking) {
      me->looking = true;
      ++s.looking;
      lock.Unlock();
      const auto until = std::chrono::steady_clock::now() + kLookFor;
      bool seen = false;
      do {
        for (int i = 0; i < 32 && !seen; ++i) {
          Relax();
          seen = me->seen.load(std::memory_order_acquire);
        }
      } while (!seen && std::chrono::steady_clock::now() < until);
      lock.Lock();
      me->looking = false;  // a claim made while looking is seen just below
      --s.looking;
    }
    me->cv.wait_for(lock.Native(), s.options.idle_timeout, [&]() REQUIRES(s.mu) { return me->claimed || s.stopping; });
    if (me->claimed) {
      --s.claimed;  // the claim already took this thread off `idle`
      continue;
    }
    s.idle.erase(std::find(s.idle.begin(), s.idle.end(), me));
    if (!s.stopping) break;  // idle too long
  }
  --s.threads;
  s.done_cv.notify_all();
}

void TaskPool::WaitIdle() {
  MutexLock lock(state_->mu);
  state_->done_cv.wait(lock.Native(), [&]() REQUIRES(state_->mu) { return state_->queue.empty() && state_->running == 0; });
}

void TaskPool::SetPanicOutput(std::ostream* out) {
  MutexLock lock(state_->out_mu);
  state_->panic_out = out;
}

size_t TaskPool::ThreadCount() const {
  MutexLock lock(state_->mu);
  return state_->threads;
}

TaskPool& DefaultTaskPool() {
  // Never destroyed: tasks may still run while static objects go away.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void RunGuarded(std::function<void()> f) { DefaultTaskPool().Run(std::move(f)); }

void RunGuardedBatch(std::vector<std::function<void()>> tasks) { DefaultTaskPool().RunBatch(std::move(tasks)); }

void RunGuardedBatchFrom(std::span<std::function<void()>> tasks) { DefaultTaskPool().RunBatchFrom(tasks); }

namespace {

struct HeldReleases {
  Mutex mu;
  size_t open GUARDED_BY(mu) = 0;  // holds open now
  std::vector<std::shared_ptr<const void>> held GUARDED_BY(mu);
};

HeldReleases& Held() {
  // Never destroyed, like the pool that frees what it holds.
  static HeldReleases* h = new HeldReleases();
  return *h;
}

void DropOnPool(std::vector<std::shared_ptr<const void>> doomed) {
  if (!doomed.empty()) RunGuarded([held = std::move(doomed)] {});
}

}  // namespace

void ReleaseOnPool(std::shared_ptr<const void> doomed) {
  if (!doomed) return;
  auto& h = Held();
  std::vector<std::shared_ptr<const void>> now;
  {
    MutexLock lock(h.mu);
    if (h.open > 0 && h.held.size() < kMaxHeldReleases) {
      h.held.push_back(std::move(doomed));
      return;
    }
    now.swap(h.held);
  }
  now.push_back(std::move(doomed));
  DropOnPool(std::move(now));
}

ReleaseHold::ReleaseHold() {
  auto& h = Held();
  MutexLock lock(h.mu);
  ++h.open;
}

ReleaseHold::~ReleaseHold() {
  auto& h = Held();
  std::vector<std::shared_ptr<const void>> now;
  {
    MutexLock lock(h.mu);
    if (--h.open == 0) now.swap(h.held);
  }
  // Never throws out of a destructor: a task that cannot be started
  // drops them here instead.
  try {
    DropOnPool(std::move(now));
  } catch (...) {
  }
}

}  // namespace utils
