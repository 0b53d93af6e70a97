#include "zelbim/chat/api/api.h"

#include <atomic>
#include <mutex>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::chat::api {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::message_center::WaitResult;

struct WaitSetting {
  std::mutex mu;
  Waits w;  // guarded by mu
};
WaitSetting& WaitSlot() {
  static WaitSetting s;
  return s;
}

// The elapsed-time line, written when the operation returns.
class Ttl {
 public:
  explicit Ttl(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {}
  ~Ttl() {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
    Log().Error("api ttl {}: {} s", name_, spent.count());
  }
  Ttl(const Ttl&) = delete;
  Ttl& operator=(const Ttl&) = delete;

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

// A request to a server node of addr's cluster; without one the receiver
// is empty and the send refuses it ("params fail").
WaitResult Direct(rive2duraz::Area& area, uint64_t msgId, std::string_view addr, std::string_view content,
                  std::chrono::nanoseconds wait) {
  const std::string server = clustermgr::GetOneServerNodeAddressNet(addr, "").value_or("");
  return area.Messaging().SendP2pMsgProxyWaitRequest(msgId, server, "", imconfig::ProxyId(), content, wait);
}

go_protos::RespBase Refusal(const utils::Error& e) {
  go_protos::RespBase r;
  r.Code = 500;
  r.Msg = e.message();
  return r;
}

}  // namespace

void SetWaits(Waits w) {
  std::lock_guard lock(WaitSlot().mu);
  WaitSlot().w = w;
}

Waits GetWaits() {
  std::lock_guard lock(WaitSlot().mu);
  return WaitSlot().w;
}

utils::Result<std::optional<std::string>> SendBusinessRequest(const go_protos::GlobalBusinessReq& req) {
  Ttl ttl("SendBusinessRequest");
  auto area = imconfig::GetArea();
  if (!area) return utils::Fail(kErrAreaNil);
  const std::string god = area->GodID();
  auto r = area->Messaging().SendP2pMsgProxyWaitRequest(req.GetMsgId(), god, "", god, req.Marshal(),
                                                        GetWaits().business);
  if (!r.err) return utils::Fail(r.err.error());
  if (!r.reply || r.reply->empty()) return std::optional<std::string>();
  return std::move(r.reply);
}

utils::Result<std::optional<bean::UserMessage>> GetUserInfoRemote(std::string_view addr) {
  Ttl ttl("GetUserInfoRemote");
  auto area = imconfig::GetArea();
  if (!area) {
    Log().Error("GetUserInfoRemote is nil");
    return utils::Fail(kErrAreaNil);
  }
  const std::string text = rive2duraz::nodestore::address::B58String(std::string(addr));
  auto r = Direct(*area, MSGID_imnew_get_userinfo, addr, addr, GetWaits().direct);
  if (!r.err) {
    tools::Info("  MSGID_imnew_get_userinfo :{} addr:{}", r.err.error().message(), text);
    return utils::Fail(r.err.error());
  }
  if (!r.reply || r.reply->empty()) {
    tools::Info(" nil 没有找到用户 {}", text);
    return std::optional<bean::UserMessage>();
  }
  auto user = bean::ParseUserMessage(*r.reply);
  if (!user) {
    tools::Info("解析个人信息失败:{}", user.error().message());
    return utils::Fail(user.error());
  }
  return std::optional<bean::UserMessage>(std::move(*user));
}

utils::Result<std::optional<bean::DisConnectProxyMsg>> GetUserInfoDev(const bean::DisConnectProxyMsg& req) {
  Ttl ttl("GetUserInfoDev");
  auto area = imconfig::GetArea();
  if (!area) {
    Log().Error("GetUserInfoDev is nil");
    return utils::Fail(kErrAreaNil);
  }
  const std::string addr = keystore::adapter::base58::Decode(req.Addr);
  auto r = Direct(*area, MSGID_imnew_get_user_dev, addr, req.Proto().value_or(""), GetWaits().direct);
  if (!r.err) {
    tools::Info("  MSGID_imnew_get_user_dev :{} addr:{}", r.err.error().message(), req.Addr);
    return utils::Fail(r.err.error());
  }
  if (!r.reply || r.reply->empty()) {
    tools::Info(" nil 没有找到用户 {}", req.Addr);
    return std::optional<bean::DisConnectProxyMsg>();
  }
  auto rec = bean::ParseDisConnectProxyMsg(*r.reply);
  if (!rec) {
    tools::Info("解析个人信息失败:{}", rec.error().message());
    return utils::Fail(rec.error());
  }
  return std::optional<bean::DisConnectProxyMsg>(std::move(*rec));
}

go_protos::RespBase ImageRepirApi(const go_protos::ImageRepairList& list) {
  Ttl ttl("ImageRepirApi");
  auto area = imconfig::GetArea();
  if (!area) return Refusal(kErrAreaNil);
  const std::string node = keystore::adapter::base58::Decode(list.GetNodeId());
  auto r = Direct(*area, MSGID_ImageRepir_List, node, list.Marshal(), GetWaits().direct);
  if (!r.err) {
    Log().Error("Set MSGID_ImageRepir_List error {}", r.err.error().message());
    return Refusal(r.err.error());
  }
  go_protos::RespBase resp;
  if (r.reply && !r.reply->empty()) {
    if (auto st = resp.Unmarshal(*r.reply); !st) {
      Log().Error("ImageRepirApi resp.Unmarshal err: {}", st.error().message());
      return Refusal(st.error());
    }
  }
  return resp;
}

}  // namespace zelbim::chat::api
