#include "zelbsdk/exp/funcs/handler/session.h"

#include <mutex>
#include <utility>

namespace zelbsdk::exp::funcs::handler {
namespace {
// A lock rather than std::atomic<std::shared_ptr>: the library's lock-bit
// form of the latter is invisible to ThreadSanitizer.
struct Current {
  std::mutex mu;
  std::shared_ptr<Session> session;  // guarded by mu
};
Current& Cur() {
  static auto* const current = new Current();  // lives for the process
  return *current;
}
}  // namespace

std::shared_ptr<Session> CurrentSession() {
  std::lock_guard lock(Cur().mu);
  return Cur().session;
}

void SetCurrentSession(std::shared_ptr<Session> s) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(Cur().mu);
    old = std::exchange(Cur().session, std::move(s));
  }
  // The replaced session goes outside the lock.
}

void WriteToSession(std::string_view json) {
  if (auto s = CurrentSession()) (void)s->WsWriteMessage(json);
}

}  // namespace zelbsdk::exp::funcs::handler
