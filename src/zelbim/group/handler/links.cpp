/*
 * Holds two replaceable callbacks, one that sends replies and one that calls the image repair API.
 * The setters swap a shared pointer under one lock; callers copy it with Take and run the callback
 * outside the lock, so a slow call holds up no other and a replaced callback lives until its
 * running calls end.
 */
#include "zelbim/group/handler/links.h"

#include <memory>
#include <mutex>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/log.h"

namespace zelbim::group::handler {
namespace {

namespace log = rive2duraz::engine;

struct Hooks {
  std::mutex mu;
  std::shared_ptr<const ReplySender> reply;   // guarded by mu
  std::shared_ptr<const ImageRepairApi> repair;  // guarded by mu
};
Hooks& TheHooks() {
  static auto* h = new Hooks();
  return *h;
}

template <typename F>
std::shared_ptr<const F> Take(std::shared_ptr<const F> Hooks::*slot) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  return h.*slot;
}

}  // namespace

void SetReplySender(ReplySender f) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  h.reply = f ? std::make_shared<const ReplySender>(std::move(f)) : nullptr;
}

void SendReply(const Message& request, uint64_t replyId, std::string_view content) {
  auto f = Take(&Hooks::reply);
  // With no sender set, the reply fails with ERROR_offline. Any failure is only logged; the caller
  // is not told.
  utils::Status st = f ? (*f)(request, replyId, content) : utils::Fail(rive2duraz::config::ERROR_offline);
  if (!st) log::Log().Error("SendP2pReplyMsg {}", st.error().message());
}

void SetImageRepairApi(ImageRepairApi f) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  h.repair = f ? std::make_shared<const ImageRepairApi>(std::move(f)) : nullptr;
}

go_protos::RespBase CallImageRepairApi(const go_protos::ImageRepairList& req) {
  auto f = Take(&Hooks::repair);
  // Without an API the caller gets a default RespBase, not an error.
  return f ? (*f)(req) : go_protos::RespBase{};
}

}  // namespace zelbim::group::handler
