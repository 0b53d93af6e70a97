#include "rive2duraz/message_center/area_messaging.h"

#include "rive2duraz/engine/log.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "utils/task_pool.h"

namespace rive2duraz::message_center {
namespace {

const utils::Error& kErrNoVnodeCentre = ::utils::ErrorConstant("virtual-node centre is not set up");

template <typename H>
void Append(std::mutex& mu, std::vector<H>& list, H h) {
  if (!h) return;
  std::lock_guard lock(mu);
  list.push_back(std::move(h));
}

}  // namespace

utils::Status AreaMessaging::SendMulticastMsg(uint64_t id, std::string_view content) {
  if (multicast_ == nullptr) return utils::Fail(kErrNoBroadcast);
  return multicast_->SendMulticastMsg(id, content);
}

utils::Status AreaMessaging::BroadcastsAll(uint64_t id, uint64_t p2pId, const std::vector<AddressNet>& white,
                                           const std::vector<AddressNet>& supers,
                                           const std::vector<AddressNet>& proxies, const std::string& hash) {
  if (multicast_ == nullptr) return utils::Fail(kErrNoBroadcast);
  return multicast_->BroadcastsAll(id, p2pId, white, supers, proxies, hash);
}

namespace {

// What an encrypted form gives while the area has no channel.
template <typename R>
R NoChannel() {
  R r;
  r.err = utils::Fail(kErrNoChannel);
  return r;
}

}  // namespace

SendResult AreaMessaging::SendP2pMsgHE(uint64_t id, const std::string& recv, std::optional<std::string_view> content) {
  if (channel_ == nullptr) return NoChannel<SendResult>();
  return channel_->SendP2pMsgHE(id, recv, content);
}

WaitResult AreaMessaging::SendP2pMsgHEWaitRequest(uint64_t id, const std::string& recv,
                                                  std::optional<std::string_view> content, nanoseconds t) {
  if (channel_ == nullptr) return NoChannel<WaitResult>();
  return channel_->SendP2pMsgHEWaitRequest(id, recv, content, t);
}

SendResult AreaMessaging::SendP2pMsgHEProxyMachineID(uint64_t id, const std::string& recv, const std::string& recvProxy,
                                                     const std::string& senderProxy, const std::string& machine,
                                                     std::optional<std::string_view> content) {
  if (channel_ == nullptr) return NoChannel<SendResult>();
  return channel_->SendP2pMsgHEProxy(id, recv, recvProxy, senderProxy, machine, content);
}

WaitResult AreaMessaging::SendP2pMsgHEProxyMachineIDWaitRequest(uint64_t id, const std::string& recv,
                                                                const std::string& recvProxy,
                                                                const std::string& senderProxy,
                                                                const std::string& machine,
                                                                std::optional<std::string_view> content,
                                                                nanoseconds t) {
  if (channel_ == nullptr) return NoChannel<WaitResult>();
  return channel_->SendP2pMsgHEProxyWaitRequest(id, recv, recvProxy, senderProxy, machine, content, t);
}

utils::Result<std::optional<std::string>> AreaMessaging::SearchVnodeIdProxy(const std::string& vid,
                                                                            const std::string& recvProxy,
                                                                            const std::string& senderProxy) {
  if (searcher_ == nullptr) return utils::Fail(kErrNoVnodeCentre);
  auto r = searcher_->SearchVnodeId(vid, recvProxy, senderProxy, false, 1);
  if (!r) return utils::Fail(r.error());
  if (!*r || (*r)->empty()) return std::optional<std::string>();
  return std::move(*r);
}

utils::Result<std::vector<virtual_node::Vnodeinfo>> AreaMessaging::Onebyone(const std::string& vid,
                                                                           const std::string& recvProxy,
                                                                           const std::string& senderProxy,
                                                                           uint16_t count, Form form) {
  if (searcher_ == nullptr) return utils::Fail(kErrNoVnodeCentre);
  auto r = searcher_->SearchVnodeId(vid, recvProxy, senderProxy, true, count);
  if (!r) return utils::Fail(r.error());
  if (!*r) return std::vector<virtual_node::Vnodeinfo>{};
  go_protos::VnodeinfoRepeated list;
  if (auto st = list.Unmarshal(**r); !st) {
    if (form == Form::kProxy) {
      engine::Log().Warn("SearchVnodeIdOnebyoneProxy can not parse proto:{}", st.error().message());
    } else if (form == Form::kAuto) {
      engine::Log().Warn("SearchVnodeIdOnebyoneAuto can not parse proto:{}", st.error().message());
    } else {
      engine::Log().Info("SearchVnodeIdOnebyone can not parse proto:{}", st.error().message());
    }
    return utils::Fail(st.error());
  }
  std::vector<virtual_node::Vnodeinfo> out;
  for (const auto& v : list.Vnodes) out.push_back({v.GetNid(), v.Index, v.GetVid()});
  return out;
}

void AreaMessaging::Register_nodeClosedCallback(NodeEventCallbackHandler h) {
  Append(callbacksMu_, closedCallbackFunc_, std::move(h));
}
void AreaMessaging::Register_nodeBeenGodAddrCallback(NodeEventCallbackHandler h) {
  Append(callbacksMu_, beenGodAddrCallbackFunc_, std::move(h));
}
void AreaMessaging::Register_nodeNewConnCallback(NodeEventCallbackHandler h) {
  Append(callbacksMu_, newConnCallbackFunc_, std::move(h));
}
void AreaMessaging::Register_nodeClosedCallback2(NodeEventCallbackHandler2 h) {
  Append(callbacksMu_, closedCallbackFunc2_, std::move(h));
}
void AreaMessaging::Register_nodeBeenGodAddrCallback2(NodeEventCallbackHandler2 h) {
  Append(callbacksMu_, beenGodAddrCallbackFunc2_, std::move(h));
}
void AreaMessaging::Register_nodeNewConnCallback2(NodeEventCallbackHandler2 h) {
  Append(callbacksMu_, newConnCallbackFunc2_, std::move(h));
}

void AreaMessaging::Register_versionCallback(engine::VersionCallback cb) {
  engine_.SetVersionCallback(areaName_, std::move(cb));
}

void AreaMessaging::Dispatch(NodeEvent event, const std::string& addr, const std::string& machineID,
                             const std::string& devName, int64_t connVer) {
  std::vector<NodeEventCallbackHandler> first;
  std::vector<NodeEventCallbackHandler2> second;
  {
    // Copies: handlers registered meanwhile are safe, and none runs under
    // the lock.
    std::lock_guard lock(callbacksMu_);
    switch (event) {
      case NodeEvent::kClosed:
        first = closedCallbackFunc_;
        second = closedCallbackFunc2_;
        break;
      case NodeEvent::kBeenGodAddr:
        first = beenGodAddrCallbackFunc_;
        second = beenGodAddrCallbackFunc2_;
        break;
      case NodeEvent::kNewConn:
        first = newConnCallbackFunc_;
        second = newConnCallbackFunc2_;
        break;
    }
  }
  for (auto& h : first) utils::RunGuarded([h, addr, machineID, devName] { h(addr, machineID, devName); });
  for (auto& h : second) {
    utils::RunGuarded([h, addr, machineID, devName, connVer] { h(addr, machineID, devName, connVer); });
  }
}

}  // namespace rive2duraz::message_center
