// Reply waits: a sender opens a slot under a tag (for routed requests the
// request's 32 hash bytes), sends, and waits; the handler that gets the
// answer puts it into the slot under the same tag. `WaitResponse` takes the
// first answer; later ones are dropped. A second table groups slots by
// connection (its index in decimal) so that a closed connection ends every
// wait of its group at once.
//
// Everything here is safe to share between threads. A slot is a shared
// object with a closed flag: an answer racing with a timed-out wait writes
// into a closed slot (or finds none) and is dropped; nothing blocks the
// answering side. No table lock is held while waiting.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rive2duraz/engine/engine.h"
#include "utils/error.h"

namespace rive2duraz::message_center::flood {

// The answer of a node that could not route the request.
inline constexpr std::string_view RouterErrMarker = "CLASS_router_err";
inline const utils::Error& kErrRouterErr = ::utils::ErrorConstant("Routing message to recv node err");

// One answer: bytes (possibly absent), any value, or an error (groups).
struct Answer {
  std::optional<std::string> bytes;
  std::any value;
  std::optional<utils::Error> err;
};

// A one-place slot.
class Slot {
 public:
  // False when closed or already answered; never blocks.
  bool Put(Answer a);
  // The answer, or none when the limit passed first; the slot is closed
  // either way.
  std::optional<Answer> Take(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

// Slots by tag.
class WaitRecvOne {
 public:
  // Opens a slot unless one exists.
  void RegisterRequest(const std::string& tag);
  void RemoveRequest(const std::string& tag);
  bool FindRequest(const std::string& tag) const;
  size_t Length() const;
  std::vector<std::shared_ptr<Slot>> GetAllChan() const;

  // False when the tag has no slot; a second answer is dropped (true).
  bool ResponseBytes(const std::string& tag, std::optional<std::string> bytes);
  bool ResponseItr(const std::string& tag, std::any value);
  bool ResponseErr(const std::string& tag, const utils::Error& err);

  // Bytes or none; "wait message timeout" without a slot or an answer in
  // time, "Routing message to recv node err" for the routing-failure
  // marker, an error answer as itself.
  utils::Result<std::optional<std::string>> WaitResponse(const std::string& tag, std::chrono::nanoseconds timeout);
  utils::Result<std::any> WaitResponseItr(const std::string& tag, std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<Slot> Find(const std::string& tag) const;
  bool Respond(const std::string& tag, Answer a);
  // The slot's answer; its entry is removed whatever happens.
  std::optional<Answer> Wait(const std::string& tag, std::chrono::nanoseconds timeout, const char* shortLine);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> waitRequest_;  // guarded by mu_
};

// Groups of slots, one per connection.
class WaitRecvGroup {
 public:
  std::shared_ptr<WaitRecvOne> GetGroup(const std::string& group) const;
  // The group the slot went into: a wait holds it, so a connection that
  // closes between the send and the wait still ends that wait with its error.
  std::shared_ptr<WaitRecvOne> RegisterRequest(const std::string& group, const std::string& tag);
  void RemoveRequest(const std::string& group, const std::string& tag);
  bool ResponseBytes(const std::string& group, const std::string& tag, std::optional<std::string> bytes);
  // Removes the group, then ends each of its waits with err.
  void ResponseItrGroup(const std::string& group, const utils::Error& err);
  utils::Result<std::optional<std::string>> WaitResponse(const std::string& group, const std::string& tag,
                                                         std::chrono::nanoseconds timeout);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<WaitRecvOne>> groups_;  // guarded by mu_
};

// The group of a connection's waits: its index is unique only within its
// engine, and the table is shared by every engine of the process.
inline std::string ConnGroup(const engine::Engine& e, const engine::Session& s) {
  return std::to_string(e.Serial()) + "/" + std::to_string(s.GetIndex());
}

// The process-wide tables, shared by every area.
WaitRecvOne& GlobalWaits();
WaitRecvGroup& GroupWaitRecv();

// The global table's operations.
inline void RegisterRequest(const std::string& tag) { GlobalWaits().RegisterRequest(tag); }
inline void RemoveRequest(const std::string& tag) { GlobalWaits().RemoveRequest(tag); }
inline bool ResponseBytes(const std::string& tag, std::optional<std::string> bytes) {
  return GlobalWaits().ResponseBytes(tag, std::move(bytes));
}
inline bool ResponseItr(const std::string& tag, std::any value) {
  return GlobalWaits().ResponseItr(tag, std::move(value));
}
inline utils::Result<std::optional<std::string>> WaitResponse(const std::string& tag,
                                                              std::chrono::nanoseconds timeout) {
  return GlobalWaits().WaitResponse(tag, timeout);
}
inline utils::Result<std::any> WaitResponseItr(const std::string& tag, std::chrono::nanoseconds timeout) {
  return GlobalWaits().WaitResponseItr(tag, timeout);
}

}  // namespace rive2duraz::message_center::flood
