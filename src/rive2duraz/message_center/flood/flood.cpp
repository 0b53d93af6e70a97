/*
 * Matches replies to waiting senders by tag. A sender registers a Slot, a response call finds the
 * slot and fills it, and a wait call takes the answer and erases the entry. Registration has to
 * come before the request is sent, or a quick reply finds no slot. Table locks cover just the map
 * access; blocking happens on the slot's own mutex, through a shared_ptr that keeps the slot alive
 * after its entry is gone. The group table puts one such tag table under each group name.
 */
#include "rive2duraz/message_center/flood/flood.h"

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/log.h"

namespace rive2duraz::message_center::flood {
namespace {

const utils::Error& kErrWaitTimeout = config::ERROR_wait_msg_timeout;

Answer OfBytes(std::optional<std::string> bytes) {
  Answer a;
  a.bytes = std::move(bytes);
  return a;
}
Answer OfValue(std::any value) {
  Answer a;
  a.value = std::move(value);
  return a;
}
Answer OfErr(const utils::Error& err) {
  Answer a;
  a.err = err;
  return a;
}

}  // namespace

bool Slot::Put(Answer a) {
  {
    std::lock_guard lock(mu_);
    // answer_ refuses a second answer before Take has run, closed_ refuses one that comes after
    // it.
    if (closed_ || answer_) return false;
    answer_ = std::move(a);
  }
  // Notified after unlocking, so the woken waiter does not run straight into a held mutex.
  cv_.notify_one();
  return true;
}

std::optional<Answer> Slot::Take(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so an answer put before the wait began is taken at
  // once, even with a zero limit.
  cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
  // Closed under the same lock that reads the answer: a racing Put either gets in first and is
  // returned, or is refused. A slot therefore serves one Take.
  closed_ = true;
  std::optional<Answer> out = std::move(answer_);
  // A moved-from optional still counts as holding a value, hence the reset.
  answer_.reset();
  return out;
}

void WaitRecvOne::RegisterRequest(const std::string& tag) {
  std::lock_guard lock(mu_);
  // An existing slot is kept together with any answer in it, so registering a tag twice does not
  // cut off a waiter.
  waitRequest_.try_emplace(tag, std::make_shared<Slot>());
}

void WaitRecvOne::RemoveRequest(const std::string& tag) {
  std::lock_guard lock(mu_);
  // This does not wake a wait that already holds the slot; that wait runs on to its limit.
  waitRequest_.erase(tag);
}

bool WaitRecvOne::FindRequest(const std::string& tag) const { return Find(tag) != nullptr; }

size_t WaitRecvOne::Length() const {
  std::lock_guard lock(mu_);
  return waitRequest_.size();
}

std::vector<std::shared_ptr<Slot>> WaitRecvOne::GetAllChan() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Slot>> out;
  out.reserve(waitRequest_.size());
  // Copying the pointers lets the caller fill the slots without the table lock.
  for (const auto& [_, s] : waitRequest_) out.push_back(s);
  return out;
}

std::shared_ptr<Slot> WaitRecvOne::Find(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = waitRequest_.find(tag);
  return it == waitRequest_.end() ? nullptr : it->second;
}

bool WaitRecvOne::Respond(const std::string& tag, Answer a) {
  std::shared_ptr<Slot> slot = Find(tag);
  if (!slot) return false;
  // A full or closed slot drops the answer.
  (void)slot->Put(std::move(a));
  return true;
}

bool WaitRecvOne::ResponseBytes(const std::string& tag, std::optional<std::string> bytes) {
  return Respond(tag, OfBytes(std::move(bytes)));
}

bool WaitRecvOne::ResponseItr(const std::string& tag, std::any value) {
  return Respond(tag, OfValue(std::move(value)));
}

bool WaitRecvOne::ResponseErr(const std::string& tag, const utils::Error& err) {
  return Respond(tag, OfErr(err));
}

std::optional<Answer> WaitRecvOne::Wait(const std::string& tag, std::chrono::nanoseconds timeout,
                                        const char* shortLine) {
  if (timeout < std::chrono::seconds(1)) engine::Log().Warn("{}", shortLine);
  std::shared_ptr<Slot> slot = Find(tag);
  // An unknown tag returns at once; callers report it with the same error as a timeout.
  if (!slot) return std::nullopt;
  std::optional<Answer> a = slot->Take(timeout);
  std::lock_guard lock(mu_);
  // Only this wait's own slot: a new one under the same tag stays.
  if (auto it = waitRequest_.find(tag); it != waitRequest_.end() && it->second == slot) waitRequest_.erase(it);
  return a;
}

utils::Result<std::optional<std::string>> WaitRecvOne::WaitResponse(const std::string& tag,
                                                                    std::chrono::nanoseconds timeout) {
  std::optional<Answer> a = Wait(tag, timeout, "WaitResponse Timeout time is less than 1 second");
  if (!a) return utils::Fail(kErrWaitTimeout);
  if (a->err) return utils::Fail(*a->err);
  if (a->bytes && *a->bytes == RouterErrMarker) return utils::Fail(kErrRouterErr);
  // A value given through ResponseItr has no bytes, so here it becomes a success without bytes.
  return std::move(a->bytes);
}

utils::Result<std::any> WaitRecvOne::WaitResponseItr(const std::string& tag, std::chrono::nanoseconds timeout) {
  std::optional<Answer> a = Wait(tag, timeout, "WaitResponseItr Timeout time is less than 1 second");
  if (!a) return utils::Fail(kErrWaitTimeout);
  if (a->err) return utils::Fail(*a->err);
  if (a->bytes) {
    if (*a->bytes == RouterErrMarker) return utils::Fail(kErrRouterErr);
    // Bytes come out as an std::any holding a std::string; absent bytes fall through and give an
    // empty std::any.
    return std::any(std::move(*a->bytes));
  }
  return std::move(a->value);
}

std::shared_ptr<WaitRecvOne> WaitRecvGroup::GetGroup(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group);
  return it == groups_.end() ? nullptr : it->second;
}

std::shared_ptr<WaitRecvOne> WaitRecvGroup::RegisterRequest(const std::string& group, const std::string& tag) {
  std::shared_ptr<WaitRecvOne> g;
  {
    std::lock_guard lock(mu_);
    auto [it, _] = groups_.try_emplace(group, std::make_shared<WaitRecvOne>());
    g = it->second;
  }
  g->RegisterRequest(tag);
  return g;
}

void WaitRecvGroup::RemoveRequest(const std::string& group, const std::string& tag) {
  // The group stays in the table even when its last tag goes; ResponseItrGroup is what erases
  // groups.
  if (auto g = GetGroup(group)) g->RemoveRequest(tag);
}

bool WaitRecvGroup::ResponseBytes(const std::string& group, const std::string& tag, std::optional<std::string> bytes) {
  auto g = GetGroup(group);
  return g && g->ResponseBytes(tag, std::move(bytes));
}

void WaitRecvGroup::ResponseItrGroup(const std::string& group, const utils::Error& err) {
  std::shared_ptr<WaitRecvOne> g;
  {
    std::lock_guard lock(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return;
    // Taken out before the erase so the group outlives its entry; a later registration under the
    // same name starts a new group that err does not reach.
    g = std::move(it->second);
    groups_.erase(it);
  }
  // A slot whose wait has not begun keeps the error for it, and one already answered keeps its
  // answer.
  for (const auto& slot : g->GetAllChan()) (void)slot->Put(OfErr(err));
}

utils::Result<std::optional<std::string>> WaitRecvGroup::WaitResponse(const std::string& group, const std::string& tag,
                                                                      std::chrono::nanoseconds timeout) {
  auto g = GetGroup(group);
  if (!g) return utils::Fail(kErrWaitTimeout);
  return g->WaitResponse(tag, timeout);
}

WaitRecvOne& GlobalWaits() {
  // Never deleted, so threads still running at process exit can go on using the table.
  static WaitRecvOne* w = new WaitRecvOne();
  return *w;
}

WaitRecvGroup& GroupWaitRecv() {
  static WaitRecvGroup* g = new WaitRecvGroup();
  return *g;
}

}  // namespace rive2duraz::message_center::flood
