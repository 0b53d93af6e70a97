// The undoing of one block's count that is refused: the writes the counting
// thread made to both stores' overlays, and what the parts of the chain that
// counting changes in memory (the ledger's tables, the order book) noted of
// their state before. Costs what the count changed, never a copy of a store,
// a table or the book.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelb_chain/db/db.h"
#include "utils/thread_annotations.h"

namespace zelb_chain::mining {

class CountUndo {
 public:
  // Open on the calling thread until kept or undone; while one is open
  // there, a second takes no part. The writes noted are those to stores'
  // overlays.
  explicit CountUndo(const db::Stores& stores);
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
  // What may only happen once the count holds (it cannot be put back):
  // run when the open one of the calling thread is kept, dropped when it is
  // undone; at once when none is open.
  static void WhenKept(std::function<void()> then);
  // A failed read inside a step that has no error path of its own (a
  // transaction's hook, a task of a step): the open one of the calling
  // thread, or the one it joined, refuses the count with the first such
  // error; logged when there is none.
  static void Refuse(const utils::Error& e);
  // The first error given to Refuse, or success.
  utils::Status Refused() const;

  // A helper task of the count (its starter waits for it) refuses through
  // the starter's undo, given on the starter's thread, for the scope of a
  // Join; it notes nothing there. A null undo joins none.
  class Join {
   public:
    explicit Join(CountUndo* undo);
    ~Join();
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;

   private:
    CountUndo* was_;
  };

 private:
  void Close();

  db::OverlayUndo stores_;
  std::vector<std::function<void()>> backs_;
  std::vector<std::function<void()>> kept_;
  // Helpers refuse at the same time as each other.
  mutable utils::Mutex refusedMu_;
  std::optional<utils::Error> refused_ GUARDED_BY(refusedMu_);
  bool open_ = false;
};

// Notes how to put back the entry of key in table (a ShardedMap) as it is
// now, none meaning absent; nothing when no undo is open.
template <class Table>
void NoteEntry(Table& table, const std::string& key) {
  CountUndo* undo = CountUndo::Current();
  if (!undo) return;
  undo->Note([&table, key, was = table.Load(key)] {
    if (was) {
      table.Store(key, was);
    } else {
      table.Delete(key);
    }
  });
}

// The same for a plain or atomic value.
template <class T>
void NoteValue(std::atomic<T>& value) {
  if (CountUndo* undo = CountUndo::Current()) undo->Note([&value, was = value.load()] { value.store(was); });
}
template <class T>
void NoteValue(T& value) {
  if (CountUndo* undo = CountUndo::Current()) undo->Note([&value, was = value] { value = was; });
}

}  // namespace zelb_chain::mining
