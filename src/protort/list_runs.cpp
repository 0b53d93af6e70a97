#include "protort/list_runs.h"

#include <memory>

namespace protort {

namespace {

// Room for a page of records of some hundred bytes each; longer lists move
// into their vector one area-full at a time.
constexpr size_t kScratchBytes = 64 * 1024;

struct ThreadArea {
  ThreadArea() = default;
  ThreadArea(const ThreadArea&) = delete;
  ThreadArea& operator=(const ThreadArea&) = delete;
  // The block goes back to the allocator readable again.
  ~ThreadArea() {
    if (block) PROTORT_SCRATCH_UNPOISON(block.get(), kScratchBytes);
  }
  std::unique_ptr<char[]> block;
  ListScratch scratch;
};

}  // namespace

ListScratch& ThreadListScratch() {
  thread_local ThreadArea area;
  if (!area.block) {
    area.block.reset(new char[kScratchBytes]);
    area.scratch.base = area.block.get();
    area.scratch.cap = kScratchBytes;
    PROTORT_SCRATCH_POISON(area.block.get(), kScratchBytes);
  }
  return area.scratch;
}

void ListRuns::Open(void* list, size_t align, MoveFn move) {
  if (!scratch_) scratch_ = &ThreadListScratch();
  saved_top_ = scratch_->top;
  const size_t at = (saved_top_ + align - 1) & ~(align - 1);
  first_ = scratch_->base + at;
  room_ = at < scratch_->cap ? scratch_->cap - at : 0;
  count_ = 0;
  list_ = list;
  move_ = move;
}

void ListRuns::Flush(bool keep) {
  if (count_ == 0) return;
  const size_t n = count_;
  const size_t bytes = scratch_->top - static_cast<size_t>(first_ - scratch_->base);
  count_ = 0;
  scratch_->top = static_cast<size_t>(first_ - scratch_->base);
  move_(list_, first_, n, keep);
  PROTORT_SCRATCH_POISON(first_, bytes);
}

void ListRuns::End(bool keep) {
  Flush(keep);
  scratch_->top = saved_top_;
  list_ = nullptr;
}

}  // namespace protort
