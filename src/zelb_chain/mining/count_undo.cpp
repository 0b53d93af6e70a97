/*
 * Collects undo callbacks for one count through a thread-local pointer, then either drops them or
 * runs them, last noted first, after the stores' own undo.
 */
#include "zelb_chain/mining/count_undo.h"

#include "rive2duraz/engine/log.h"

namespace zelb_chain::mining {
namespace {

thread_local CountUndo* current = nullptr;

}  // namespace

CountUndo::CountUndo() {
  if (current) return;
  current = this;
  open_ = true;
}

CountUndo* CountUndo::Current() { return current; }

void CountUndo::Close() {
  if (open_ && current == this) current = nullptr;
  open_ = false;
  backs_.clear();
}

void CountUndo::Keep() {
  stores_.Keep();
  Close();
}

void CountUndo::Undo() {
  if (auto st = stores_.Undo(); !st) rive2duraz::engine::Log().Error("count undo failed: {}", st.error().message());
  if (open_) {
    // Closed first: going back notes nothing.
    if (current == this) current = nullptr;
    // A callback that reached Note here would grow backs_ and invalidate these iterators, hence
    // current is cleared first.
    for (auto it = backs_.rbegin(); it != backs_.rend(); ++it) (*it)();
  }
  Close();
}

}  // namespace zelb_chain::mining
