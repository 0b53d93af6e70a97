// The undoing of one block's count that is refused: the writes the counting
// thread made to both stores' overlays, and what the parts of the chain that
// counting changes in memory (the order book) noted of their state before.
// Costs what the count changed, never a copy of a store or of the book.
#pragma once

#include <functional>
#include <vector>

#include "zelb_chain/db/db.h"

namespace zelb_chain::mining {

class CountUndo {
 public:
  // Open on the calling thread until kept or undone; while one is open
  // there, a second takes no part.
  CountUndo();
  ~CountUndo() { Undo(); }
  CountUndo(const CountUndo&) = delete;
  CountUndo& operator=(const CountUndo&) = delete;

  // Keeps what the count changed.
  void Keep();
  // Puts the overlays and the noted state back, the latest change first.
  void Undo();

  // The open one of the calling thread, or null: a changer notes through it
  // how to go back.
  static CountUndo* Current();
  void Note(std::function<void()> back) { backs_.push_back(std::move(back)); }

 private:
  void Close();

  db::OverlayUndo stores_;
  std::vector<std::function<void()>> backs_;
  bool open_ = false;
};

}  // namespace zelb_chain::mining
