#include "zelbsdk/exp/funcs/handler/session.h"

#include <utility>

#include "utils/shared_slot.h"

namespace zelbsdk::exp::funcs::handler {
namespace {
::utils::SharedSlot<Session>& Cur() {
  static auto* const current = new ::utils::SharedSlot<Session>();  // lives for the process
  return *current;
}
}  // namespace

std::shared_ptr<Session> CurrentSession() { return Cur().Get(); }

void SetCurrentSession(std::shared_ptr<Session> s) { Cur().Set(std::move(s)); }

void WriteToSession(std::string_view json) {
  if (auto s = CurrentSession()) (void)s->WsWriteMessage(json);
}

}  // namespace zelbsdk::exp::funcs::handler
