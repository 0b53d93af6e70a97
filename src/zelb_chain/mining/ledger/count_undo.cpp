/*
 * Ties a count's rollback to its thread through a thread-local pointer, so changers deep in the
 * steps reach the open undo without being handed it. Keep drops the way back and runs the deferred
 * actions; Undo does the reverse. Both end in Close, which empties the object.
 */
#include "zelb_chain/mining/ledger/count_undo.h"

#include <utility>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/mining/tx/count_refusal.h"

namespace zelb_chain::mining {
namespace {

thread_local CountUndo* current = nullptr;
// The undo a helper task refuses through.
thread_local CountUndo* joined = nullptr;

}  // namespace

CountUndo::CountUndo(const db::Stores& stores) : stores_(stores) {
  // The model's rules refuse through it (a count is open or joined only
  // after one was made).
  InstallCountRefusal(&CountUndo::Refuse);
  if (current) return;
  current = this;
  open_ = true;
}

CountUndo* CountUndo::Current() { return current; }

void CountUndo::Close() {
  // A nested undo never became current, so closing it leaves the outer one open.
  if (open_ && current == this) current = nullptr;
  open_ = false;
  backs_.clear();
  kept_.clear();
  utils::MutexLock l(refusedMu_);
  refused_.reset();
}

void CountUndo::Refuse(const utils::Error& e) {
  rive2duraz::engine::Log().Error("count read failed: {}", e.message());
  CountUndo* u = current ? current : joined;
  if (!u) return;
  utils::MutexLock l(u->refusedMu_);
  if (!u->refused_) u->refused_ = e;
}

utils::Status CountUndo::Refused() const {
  utils::MutexLock l(refusedMu_);
  if (refused_) return utils::Fail(*refused_);
  return {};
}

CountUndo::Join::Join(CountUndo* undo) : was_(std::exchange(joined, undo)) {}

CountUndo::Join::~Join() { joined = was_; }

void CountUndo::Keep() {
  stores_.Keep();
  // Moved out first because Close clears the list.
  auto then = std::move(kept_);
  Close();
  for (auto& f : then) f();
}

void CountUndo::WhenKept(std::function<void()> then) {
  if (current) {
    current->kept_.push_back(std::move(then));
  } else {
    then();
  }
}

void CountUndo::Undo() {
  if (auto st = stores_.Undo(); !st) rive2duraz::engine::Log().Error("count undo failed: {}", st.error().message());
  if (open_) {
    // Closed first: going back notes nothing.
    if (current == this) current = nullptr;
    // The oldest note must win: a value going 5, 7, 9 noted 5, then 7, and is set to 7, then 5.
    for (auto it = backs_.rbegin(); it != backs_.rend(); ++it) (*it)();
  }
  Close();
}

}  // namespace zelb_chain::mining
