#include "zelbsdk/module/im/push_handlers.h"

#include <memory>
#include <mutex>
#include <string_view>

#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/hex.h"
#include "zelbim/bean/codecs.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/module/base/push_table.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;

std::string_view AsText(std::span<const uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The push record from and to the node itself, queued under its type.
::utils::Status QueuePush(const PushDeps& deps, int64_t type, std::string message) {
  auto id = deps.node->Identity();
  if (!id) return ::utils::Fail(id.error());
  utils::P2PMessage rec;
  rec.Type = type;
  rec.From = rec.To = rive2duraz::nodestore::address::B58String(id->Id);
  rec.EDPuk = ::utils::HexEncode(id->EPuk);
  rec.CurPuk = ::utils::HexEncode(internal::CPukBytes(*id));
  rec.Message = std::move(message);
  rec.Time = ::utils::UnixSeconds(*deps.clock);
  rec.Protobuf = true;
  base::PutCH(utils::NewChMsgWithMsgType(config::ChMsgSin, utils::ToByte(rec), type));
  return {};
}

::utils::Status Machines(const PushDeps& deps, int64_t cmd, std::span<const uint8_t> body, bool withBody) {
  go_protos::GroupBufMsg env;
  env.Cmd = std::to_string(cmd);
  if (withBody && !body.empty()) env.Body = std::string(AsText(body));
  return QueuePush(deps, cmd, protort::Base64(env.Marshal()));
}

std::mutex& RepeatMu() {
  static auto* const mu = new std::mutex();  // lives for the process
  return *mu;
}

::utils::Status MessageData(const PushDeps& deps, std::span<const uint8_t> body) {
  const std::string key = PushRepeatKey(body);
  {
    // Two copies arriving together must not both pass.
    std::lock_guard lock(RepeatMu());
    if (deps.repeats->Get(key)) {
      Log().Info("通用消息推送AddMsgToLocalDb--重复发送--{}", key);
      return {};
    }
    deps.repeats->Add(key, true);
  }
  go_protos::MessageData bundle;
  if (auto st = bundle.Unmarshal(AsText(body)); !st) {
    Log().Error("messageData Unmarshal err:{}", st.error().message());
    return st;
  }
  for (const auto& m : bundle.GroupSysMsg) {
    if (m.GsModel) deps.secrets->checkMemberPwd(m.GroupId, m.GsVer, m.GsModel.get());
  }
  parseCommonData(bundle, deps);
  formatCommonMsgAndToSdk(bundle, deps);
  return {};
}

}  // namespace

std::string PushRepeatKey(std::span<const uint8_t> body) { return std::to_string(::zelbim::bean::Crc64(AsText(body))); }

void RegisterPushHandlers(const PushDeps& given) {
  auto deps = std::make_shared<const PushDeps>(given);
  // Registering fails only for an empty handler, and none of these is.
  (void)base::RegisterRevMsgHandler(kPushOtherClientLogin, [deps](std::span<const uint8_t> body) {
    Log().Info("MsgTypeOtherClientLoginIn");
    return QueuePush(*deps, config::MsgTypeOtherClientLoginIn, std::string(AsText(body)));
  });
  (void)base::RegisterRevMsgHandler(kPushP2pMsgData, [deps](std::span<const uint8_t> body) {
    Log().Info("CmdP2pMsgData  data: {} bytes", body.size());  // the relayed data stays out of the log
    return QueuePush(*deps, config::MsgTypeOtherCmdP2pMsgData, std::string(AsText(body)));
  });
  (void)base::RegisterRevMsgHandler(kPushAreaVersion, [deps](std::span<const uint8_t> body) {
    Log().Info("MsgTypeAreaVersionContent");
    return QueuePush(*deps, config::MsgTypeAreaVersion, std::string(AsText(body)));
  });
  (void)base::RegisterRevMsgHandler(kPushMessageData,
                              [deps](std::span<const uint8_t> body) { return MessageData(*deps, body); });
  (void)base::RegisterRevMsgHandler(config::MsgTypeGetOnlineMachine, [deps](std::span<const uint8_t> body) {
    return Machines(*deps, config::MsgTypeGetOnlineMachine, body, true);
  });
  (void)base::RegisterRevMsgHandler(config::MsgTypeCloseOnlineMachine, [deps](std::span<const uint8_t> body) {
    return Machines(*deps, config::MsgTypeCloseOnlineMachine, body, false);
  });
}

}  // namespace zelbsdk::module::im
