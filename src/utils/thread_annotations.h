// Lock annotations that clang checks at compile time (-Wthread-safety), and
// the annotated mutex and lock types they need: libstdc++'s std::mutex and
// std::shared_mutex carry no capability attributes, so the analysis cannot
// see them taken. Under GCC every macro is empty and the types are thin
// wrappers over the standard ones.
//
// `Mutex` and `SharedMutex` are safe to share between threads; a lock object
// belongs to the thread that made it.
//
// Condition variables wait on a std::unique_lock: a lock object hands its own
// out through `Native()`. A wait's predicate is a lambda the analysis checks
// on its own, so it says what it needs: `[&]() REQUIRES(mu_) { return ready_; }`.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZELB_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZELB_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ZELB_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ZELB_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ZELB_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ZELB_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZELB_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZELB_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZELB_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZELB_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZELB_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZELB_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZELB_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZELB_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZELB_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELB_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZELB_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELB_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZELB_THREAD_ATTRIBUTE(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZELB_THREAD_ATTRIBUTE(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ZELB_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELB_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace utils {

template <typename Raw>
class BasicMutex;
template <typename Raw>
class BasicSharedMutex;
template <typename M>
class SharedLock;

// Holds M (a BasicMutex or BasicSharedMutex) exclusively for a scope; it
// can be let go and taken again inside it. Named MutexLock and WriterLock
// below.
template <typename M>
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  using UniqueLock = std::unique_lock<typename M::Underlying>;

  explicit ExclusiveLock(M& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  // Not taken yet: Lock() takes it.
  ExclusiveLock(M& mu, std::defer_lock_t) EXCLUDES(mu) : lock_(mu.mu_, std::defer_lock) {}
  // Taken already (by a successful try_lock): let go at the scope's end.
  ExclusiveLock(M& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
  ~ExclusiveLock() RELEASE() {}
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  // For condition variable waits, which let the lock go and take it back.
  UniqueLock& Native() { return lock_; }

 private:
  UniqueLock lock_;
};

// A plain lock Raw (std::mutex, or one of sync.h's) with capability
// attributes. Meets Lockable, so std::lock_guard,
// std::condition_variable_any and the queues in sync.h take it as it is
// (though only the lock types here let the analysis see the lock held).
// Raw itself is what the scoped locks and condition variable waits hold.
template <typename Raw>
class CAPABILITY("mutex") BasicMutex {
 public:
  using Underlying = Raw;

  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

  // Tells the analysis the lock is held where it cannot follow (a callback
  // that its caller runs under the lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class ExclusiveLock<BasicMutex>;
  Raw mu_;
};

// std::mutex with capability attributes.
using Mutex = BasicMutex<std::mutex>;
using MutexLock = ExclusiveLock<Mutex>;

// A plain reader-writer lock Raw (std::shared_mutex, or one of sync.h's)
// with capability attributes: one writer or many readers.
template <typename Raw>
class CAPABILITY("mutex") BasicSharedMutex {
 public:
  using Underlying = Raw;

  BasicSharedMutex() = default;
  BasicSharedMutex(const BasicSharedMutex&) = delete;
  BasicSharedMutex& operator=(const BasicSharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  friend class ExclusiveLock<BasicSharedMutex>;
  friend class SharedLock<BasicSharedMutex>;
  Raw mu_;
};

// std::shared_mutex with capability attributes.
using SharedMutex = BasicSharedMutex<std::shared_mutex>;

// Holds a SharedMutex exclusively for a scope.
using WriterLock = ExclusiveLock<SharedMutex>;

// Holds M (a BasicSharedMutex) shared for a scope. Named ReaderLock below.
template <typename M>
class SCOPED_CAPABILITY SharedLock {
 public:
  using Native_t = std::shared_lock<typename M::Underlying>;

  explicit SharedLock(M& mu) ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~SharedLock() RELEASE() {}
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void Lock() ACQUIRE_SHARED() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  Native_t& Native() { return lock_; }

 private:
  Native_t lock_;
};

// Holds a SharedMutex shared for a scope.
using ReaderLock = SharedLock<SharedMutex>;

}  // namespace utils
