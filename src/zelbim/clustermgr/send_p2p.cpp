#include "zelbim/clustermgr/send_p2p.h"

#include <cstdlib>

#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::clustermgr {

TaskPump::Sender AreaSender() {
  return [](uint64_t msgId, const std::string& to, std::string_view content) -> utils::Status {
    return SendSeverP2pMsg(imconfig::GetArea(), msgId, to, content);
  };
}

TaskPump::Sender AreaPoster() {
  return [](uint64_t msgId, const std::string& to, std::string_view content) -> utils::Status {
    return PostSeverP2pMsg(imconfig::GetArea(), msgId, to, content);
  };
}

namespace send_p2p_internal {
TaskPump* pump = nullptr;
void StopDefaultPump() { pump->Stop(); }
}  // namespace send_p2p_internal

TaskPump& DefaultTaskPump() {
  static TaskPump* made = [] {
    // The ticker must end before the statics its passes read are destroyed:
    // the exit handler runs before anything constructed ahead of it goes.
    (void)utils::RealClock();
    send_p2p_internal::pump = new TaskPump(TaskPump::Options{.send = AreaSender(), .post = AreaPoster()});
    std::atexit(send_p2p_internal::StopDefaultPump);
    return send_p2p_internal::pump;
  }();
  return *made;
}

}  // namespace zelbim::clustermgr
