#include "zelbsdk/exp/funcs/handler/session.h"

#include <atomic>

namespace zelbsdk::exp::funcs::handler {
namespace {
std::atomic<std::shared_ptr<Session>>& Current() {
  static auto* const current = new std::atomic<std::shared_ptr<Session>>();  // lives for the process
  return *current;
}
}  // namespace

std::shared_ptr<Session> CurrentSession() { return Current().load(); }
void SetCurrentSession(std::shared_ptr<Session> s) { Current().store(std::move(s)); }

void WriteToSession(std::string_view json) {
  if (auto s = CurrentSession()) (void)s->WsWriteMessage(json);
}

}  // namespace zelbsdk::exp::funcs::handler
