#include "zelbsdk/module/im/group_info_fetch.h"

#include <atomic>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "utils/clock.h"
#include "utils/task_pool.h"
#include "zelbim/bean/group.h"
#include "zelbim/group/api/api.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/group_message.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;

std::atomic<int64_t> running{0};

void Queue(const go_protos::GroupBufMsg& env, bool reach) {
  utils::P2PMessage rec;
  rec.Type = config::MsgTypeGetGroupInfo;
  rec.Message = groupBufMsgToBase64(env);
  rec.Reach = reach ? "true" : "false";
  rec.Time = ::utils::UnixSeconds(::utils::RealClock());
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, utils::ToByte(rec), 0));
}

}  // namespace

int64_t GroupInfoFetchesRunning() { return running.load(); }

std::string GetGroupInfo(std::string_view content) {
  if (content.empty()) return utils::Out(500, "content is empty");
  auto env = utils::ParseContentProto(content);
  if (!env) return utils::Out(500, env.error().message());
  auto info = ::zelbim::bean::ParseGroupInfo(env->Body ? ::zelbim::bean::MaybeBytes(*env->Body) : std::nullopt);
  if (!info) {
    Log().Error("GetGroupInfo parse body: {}", info.error().message());
    return utils::Out(500, info.error().message());
  }
  // The cluster lookup takes the address itself.
  const std::string group = ::keystore::adapter::base58::Decode(info->GroupId);
  if (group.empty()) {
    Log().Error("GetGroupInfo invalid group id: {}", info->GroupId);
    return utils::Out(500, "invalid group id");
  }
  running.fetch_add(1);
  ::utils::RunGuarded([env = std::move(*env), group] {
    struct Count {
      ~Count() { running.fetch_sub(1); }
    } count;
    go_protos::GroupBufMsg out = env;
    auto got = ::zelbim::group::api::GetGroupInfoMsg(group, env.GetBody());
    if (!got) {
      Queue(out, false);
      return;
    }
    out.Body.reset();
    if (*got) {
      if (auto bytes = (*got)->Proto(); bytes) out.Body = std::move(*bytes);
    }
    Queue(out, true);
  });
  return utils::Out(200, "ok");
}

}  // namespace zelbsdk::module::im
