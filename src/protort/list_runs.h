// Decoding lists of records: the elements of a run of one list field are
// built in a per-thread scratch area and moved into the list's vector when
// the run ends, so the vector's one large block is requested after the
// elements' many small ones. Glibc's malloc merges every freed small chunk
// when a large block is asked for; asked for first, that merge sends each
// small allocation of the elements down malloc's slow path, and decoding a
// page of records costs twice its allocations.
//
// The scratch area belongs to the calling thread; a decoder's runs nest as
// its calls do (a nested record's runs end before its parent's next element).
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PROTORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROTORT_ASAN 1
#endif
#endif
#ifdef PROTORT_ASAN
#include <sanitizer/asan_interface.h>
// Scratch bytes that hold no element are poisoned: a reference kept to an
// element after it moved out is caught.
#define PROTORT_SCRATCH_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define PROTORT_SCRATCH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define PROTORT_SCRATCH_POISON(p, n) ((void)(p), (void)(n))
#define PROTORT_SCRATCH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace protort {

// The calling thread's scratch area: a fixed block made on first use, with
// the used part [0, top).
struct ListScratch {
  char* base = nullptr;
  size_t cap = 0;
  size_t top = 0;
};
ListScratch& ThreadListScratch();

// The runs of one decoder call: at most one run is open, the one of the list
// field read last; it ends when another list field comes and when the
// decoder returns, on every path (a failing decode keeps the elements read,
// the failing one included).
class ListRuns {
 public:
  ListRuns() = default;
  ListRuns(const ListRuns&) = delete;
  ListRuns& operator=(const ListRuns&) = delete;
  ~ListRuns() {
    if (list_) End(std::uncaught_exceptions() == 0);
  }

  // A new empty element at the end of `to`, valid until the next call.
  template <typename T>
  T& Next(std::vector<T>& to) {
    if (list_ != &to) {
      if (list_) End(true);
      Open(&to, alignof(T), &MoveOut<T>);
    }
    if ((count_ + 1) * sizeof(T) > room_) {
      // No room left: what the run holds goes to the list, and the run
      // starts again empty; an element larger than the whole room is made
      // in the list itself.
      Flush(true);
      if (sizeof(T) > room_) return to.emplace_back();
    }
    char* at = first_ + count_ * sizeof(T);
    PROTORT_SCRATCH_UNPOISON(at, sizeof(T));
    T* e = ::new (static_cast<void*>(at)) T;
    ++count_;
    scratch_->top = static_cast<size_t>(first_ - scratch_->base) + count_ * sizeof(T);
    return *e;
  }

 private:
  using MoveFn = void (*)(void* list, char* first, size_t n, bool keep);

  // Appends the n elements at `first` to the list (or drops them when
  // unwinding) and destroys them where they were made.
  template <typename T>
  static void MoveOut(void* list, char* first, size_t n, bool keep) {
    T* from = reinterpret_cast<T*>(first);
    if (keep) {
      auto& v = *static_cast<std::vector<T>*>(list);
      const size_t need = v.size() + n;
      if (need > v.capacity()) v.reserve(need > 2 * v.capacity() ? need : 2 * v.capacity());
      // Made empty and assigned: the only growth a record list's vector
      // instantiates is the one its JSON reader uses too.
      for (size_t i = 0; i < n; ++i) v.emplace_back() = std::move(from[i]);
    }
    for (size_t i = 0; i < n; ++i) from[i].~T();
  }

  void Open(void* list, size_t align, MoveFn move);
  void Flush(bool keep);
  void End(bool keep);

  ListScratch* scratch_ = nullptr;
  void* list_ = nullptr;
  MoveFn move_ = nullptr;
  size_t saved_top_ = 0;  // the scratch area's top when the run opened
  char* first_ = nullptr;
  size_t room_ = 0;  // bytes from first_ to the end of the area
  size_t count_ = 0;
};

}  // namespace protort
