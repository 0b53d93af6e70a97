#include "zelbsdk/exp/funcs/handler/collect.h"

#include <memory>
#include <mutex>

#include "protort/json_read.h"
#include "rive2duraz/engine/log.h"
#include "utils/json_log.h"
#include "utils/task_pool.h"
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/exp/funcs/handler/query.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/session.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/contact_keys.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using rive2duraz::engine::Log;

std::mutex servicesMu;
PushServices services;  // guarded by servicesMu

PushServices Services() {
  std::lock_guard lock(servicesMu);
  return services;
}

// Logs the chat messages of one list; false when an envelope, chat buffer
// or text does not decode, which ends the logging of the push.
bool LogChats(const std::vector<go_protos::UserMessage>& list, std::string_view kind) {
  for (const auto& m : list) {
    auto raw = protort::FromBase64(m.GetContent());
    if (!raw) {
      Log().Error("base64 decode string err: illegal base64 data");
      continue;
    }
    go_protos::GroupBufMsg env;
    if (auto st = protort::Unmarshal(*raw, env); !st) {
      ::utils::StdLog().Println("proto  unmarshal err: " + st.error().message());
      return false;
    }
    if (env.Cmd != "10") continue;
    protos_v8::ChatMsgBuffer buf;
    if (auto st = protort::Unmarshal(env.GetBody(), buf); !st) {
      ::utils::StdLog().Println("proto  unmarshal err: " + st.error().message());
      return false;
    }
    protos_v8::ContentText text;
    if (auto st = protort::Unmarshal(buf.GetMsgContent(), text); !st) {
      ::utils::StdLog().Println("proto  unmarshal err: " + st.error().message());
      return false;
    }
    // The text is the users' own: the log shows who and how long only.
    Log().Info("{}: [{}-{}] message: {} bytes", kind, m.GetFrom(), m.GetTo(), text.Text.size());
  }
  return true;
}

void Acknowledge(go_protos::MessageData data) {
  std::vector<go_protos::ToBeUploadData> receipts;
  for (auto& entry : data.ToBeUploadDataList) {
    if (entry.Cmd != 1) continue;
    go_proto::P2PAddressData item;
    if (auto st = protort::Unmarshal(entry.GetBody(), item); !st) {
      Log().Error("{}", st.error().message());
      continue;
    }
    item.IsAsync = false;
    go_proto::P2PSyncFriendInfo pair;
    if (auto st = protort::Unmarshal(item.GetContent(), pair); !st) {
      Log().Error("{}", st.error().message());
      continue;
    }
    std::swap(pair.To, pair.From);
    item.Content = pair.Marshal();
    entry.Body = item.Marshal();
    entry.IsDel = true;
    std::swap(entry.From, entry.To);
    receipts.push_back(std::move(entry));
  }
  if (data.RecvData) {
    data.RecvData->ToBeUploadDataList = std::move(receipts);
    MessageDataRecv(data.RecvData->Marshal());
  }
  if (data.OnlineMachine) {
    std::string machines;
    for (const auto& m : data.OnlineMachine->List) {
      if (!machines.empty()) machines += " ";
      machines += "{" + m.String() + "}";
    }
    Log().Info("所有在线设备: [{}]", machines);
    onlineMachineRcvWithApi(1, data.OnlineMachine->Hash);
  }
}

}  // namespace

void SetPushServices(PushServices s) {
  std::lock_guard lock(servicesMu);
  services = std::move(s);
}

void ParseCollectMsg(const std::string& content) {
  auto data = std::make_shared<go_protos::MessageData>();
  if (auto st = protort::Unmarshal(content, *data); !st) {
    ::utils::StdLog().Println("proto  unmarshal err: " + st.error().message());
    return;
  }
  // Pushes come back to the client on its websocket.
  WriteToSession(data->ToJson());
  // The acknowledgement changes its own copy; the logging reads this one.
  ::utils::RunGuarded([copy = *data]() mutable { Acknowledge(std::move(copy)); });
  if (!LogChats(data->UserMessageList, "单聊消息")) return;
  LogChats(data->GroupMessageList, "群聊消息");
}

void MessageDataRecv(const std::string& data) {
  go_protos::GroupBufMsg env;
  env.Cmd = "81";
  env.Hash = go_protos::NewUuidText();
  env.Body = data;
  auto content = EncodeContent(env);
  if (!content) {
    Log().Error("encode content err: {}", content.error().message());
    return;
  }
  auto call = Services().MessageDataRecv;
  const std::string result = call ? call(*content) : zelbsdk::utils::Out(500, kErrServiceNotStarted.message());
  if (!isok(result)) Log().Error("message data recv err");
}

void onlineMachineRcvWithApi(int64_t cmd, const std::string& hash) {
  go_protos::OnlineMachineRcv rcv;
  rcv.Hash = hash;
  rcv.Type = cmd;
  const std::string bytes = rcv.Marshal();
  auto s = Services();
  const std::string self = s.SelfId ? s.SelfId() : std::string();
  if (!s.OnlineMachineRcv) {
    Log().Error("onlineMachineRcv: {}", kErrServiceNotStarted.message());
    return;
  }
  (void)s.OnlineMachineRcv(self, bytes);
}

std::string FormatAddr(std::string_view a, std::string_view b) { return go_proto::ContactPairKey(a, b); }

}  // namespace zelbsdk::exp::funcs::handler
