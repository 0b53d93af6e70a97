#include "zelbim/chat/common/placeholders.h"

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"

namespace zelbim::chat::common::placeholder {
namespace {

void Dropped(const char* name, const Message& m) {
  rive2duraz::engine::Log().Info("{}", DroppedLine(name, m.Body ? m.Body->MessageId : 0));
}

}  // namespace

std::string DroppedLine(const char* name, uint64_t msgId) {
  return fmt::format("{}: not served on this node yet, message {} dropped", name, msgId);
}

#define ZELB_IM_DEFINE_PLACEHOLDER(name) \
  void name(Controller*, const Packet&, Message& m) { Dropped(#name, m); }
ZELB_IM_PLACEHOLDERS(ZELB_IM_DEFINE_PLACEHOLDER)
#undef ZELB_IM_DEFINE_PLACEHOLDER

void OffConnectProxy(const std::string&, const std::string& machineID, const std::string&, int64_t) {
  rive2duraz::engine::Log().Info("OffConnectProxy: not served on this node yet, machine {}", machineID);
}

}  // namespace zelbim::chat::common::placeholder
