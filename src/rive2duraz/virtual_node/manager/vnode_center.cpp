#include "rive2duraz/virtual_node/manager/vnode_center.h"

#include <algorithm>
#include <any>
#include <unordered_set>
#include <utility>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/distance.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "utils/codec.h"
#include "utils/hex.h"

namespace rive2duraz::virtual_node::manager {

namespace {

using message_center::Message;

constexpr size_t NodeIdLevel = 256;

std::string Encode(const std::vector<Vnodeinfo>& list) {
  go_protos::VnodeinfoRepeated w;
  for (const Vnodeinfo& v : list) w.Vnodes.push_back(v.ToWire());
  return w.Marshal();
}

utils::Result<std::vector<Vnodeinfo>> Decode(std::string_view bytes) {
  go_protos::VnodeinfoRepeated w;
  if (auto st = protort::Unmarshal(bytes, w); !st) return std::unexpected(st.error());
  std::vector<Vnodeinfo> out;
  out.reserve(w.Vnodes.size());
  for (const auto& v : w.Vnodes) out.push_back(VnodeinfoFromWire(v));
  return out;
}

// A neighbour query's slot: both ids, or the asker's alone without a target.
std::string SlotKey(const AddressNetExtend& self, const AddressNetExtend& target) { return self + target; }

}  // namespace

std::vector<Vnodeinfo> OwnedValidRecords(const std::vector<Vnodeinfo>& list, const AddressNet& owner) {
  std::vector<Vnodeinfo> out;
  for (const Vnodeinfo& v : list) {
    if (!owner.empty() && v.Nid == owner && !v.Vid.empty() && v.Check()) out.push_back(v);
  }
  return out;
}

std::vector<VnodeinfoS> OnebyoneReplyOrder(const std::vector<VnodeinfoS>& sorted, size_t t, uint16_t count) {
  std::vector<VnodeinfoS> out;
  const size_t n = sorted.size();
  if (t >= n) return out;
  out.push_back(sorted[t]);
  for (size_t i = 1; i < n; ++i) {
    if (t >= i) out.push_back(sorted[t - i]);
    if (t + i < n) out.push_back(sorted[t + i]);
  }
  if (count > 0 && count < out.size()) out.resize(count);
  return out;
}

VnodeCenter::VnodeCenter(CenterDeps deps)
    : deps_(std::move(deps)), areaStop_(deps_.stop, std::function<void()>([this] { EndQueries(); })) {}

std::shared_ptr<VnodeCenter> VnodeCenter::NewVnodeCenter(CenterDeps deps) {
  std::shared_ptr<VnodeCenter> c(new VnodeCenter(std::move(deps)));
  c->Register(c);
  c->loops_.Go([p = c.get()] { p->LoopGetVnodeinfo(); });
  c->loops_.Go([p = c.get()] { p->FindNearVnode(); });
  c->loops_.Go([p = c.get()] { p->CloseVnodeDeal(); });
  c->loops_.Go([p = c.get()] { p->LoopSendVnodeInfo(); });
  return c;
}

VnodeCenter::~VnodeCenter() { Stop(); }

void VnodeCenter::Register(const std::shared_ptr<VnodeCenter>& self) {
  using Handler = void (VnodeCenter::*)(engine::Controller*, const engine::Packet&, Message&);
  const std::pair<uint64_t, Handler> table[] = {
      {MSGID_vnode_getstate, &VnodeCenter::GetVnodeOpenState},
      {MSGID_vnode_getstate_recv, &VnodeCenter::GetVnodeOpenState_recv},
      {MSGID_vnode_getNearSuperIP, &VnodeCenter::GetNearSuperAddr},
      {MSGID_vnode_getNearSuperIP_recv, &VnodeCenter::GetNearSuperAddr_recv},
      {MSGID_vnode_searchID, &VnodeCenter::searchVnodeLogicID},
      {MSGID_vnode_searchID_recv, &VnodeCenter::searchVnodeLogicID_recv},
  };
  std::weak_ptr<VnodeCenter> weak = self;
  for (const auto& [id, h] : table) {
    deps_.router->Register(
        id,
        [weak, h](engine::Controller* c, const engine::Packet& p, Message& m) {
          // The router outlives the centre; a message after it is gone is dropped.
          if (auto centre = weak.lock()) ((*centre).*h)(c, p, m);
        },
        true);
  }
}

void VnodeCenter::StartSendVnodeInfoLoop() {
  if (stop_.stop_requested()) return;
  loops_.Go([this] { LoopSendVnodeInfo(); });
}

void VnodeCenter::EndQueries() {
  stop_.request_stop();
  std::vector<std::string> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, nodes] : queries_) open.push_back(key);
  }
  for (const std::string& key : open) (void)message_center::flood::GlobalWaits().ResponseErr(key, kErrCenterStopped);
}

void VnodeCenter::Stop() {
  // The area's signal ends the waits at once; the loops are joined here.
  EndQueries();
  loops_.Wait();
}

int VnodeCenter::RunningLoops() const { return static_cast<int>(loops_.Running()); }

void VnodeCenter::Open() {
  isClose_.store(false);
  deps_.vm->IsOpen();
}

void VnodeCenter::Close() {
  isClose_.store(true);
  deps_.vm->IsClose();
}

// ---- loops ----

void VnodeCenter::LoopGetVnodeinfo() {
  const std::stop_token stop = stop_.get_token();
  // Ends with the area: a fetch loop left waiting would outlive it.
  while (getVnodeinfoChan_.Wait(stop)) {
    for (const AddressNet& a : deps_.nodes->GetLogicNodes()) {
      if (stop.stop_requested()) return;
      Vnodeinfo record{a, 0, a};
      if (CheckVnodeIsOnline(record)) deps_.vm->AddLogicVnodeinfo({record});
    }
  }
}

// Takes the queue's items until the signal; while closed they are dropped,
// not kept for a later opening.
template <typename Queue, typename Deal>
void VnodeCenter::Drain(Queue& queue, Deal deal) {
  const std::stop_token stop = stop_.get_token();
  while (auto item = queue.Pop(stop)) {
    if (stop.stop_requested()) return;
    if (!isClose_.load()) deal(*item);
  }
}

void VnodeCenter::FindNearVnode() {
  Drain(*deps_.vm->GetFindVnodeChan(), [this](const FindVnodeBatch& batch) { GetRemoteVnodeinfo(batch); });
}

void VnodeCenter::CloseVnodeDeal() {
  Drain(*deps_.vm->GetCloseVnodeChan(), [this](const Vnodeinfo& record) { BroadcastCloseVnode(record); });
}

void VnodeCenter::LoopSendVnodeInfo() {
  const std::stop_token stop = stop_.get_token();
  while (sendVnodeInfoChan_.Wait(stop)) {
    if (!isClose_.load()) BroadcastSelfVnodeInfo();
  }
}

// ---- announcements, node events, online check ----

void VnodeCenter::BroadcastSelfVnodeInfo() {
  std::vector<Vnodeinfo> records;
  deps_.vm->RLock();
  for (const auto& [index, v] : deps_.vm->VnodeMapLocked()) {
    if (index > 0) records.push_back(v->GetSelfVnodeinfo());
  }
  deps_.vm->RUnlock();
  if (records.empty()) return;
  const std::string bytes = Encode(records);
  utils::Status st = deps_.multicast != nullptr
                         ? deps_.multicast->SendMulticastMsg(MSGID_multicast_send_vnode_recv, bytes)
                         : utils::Fail(message_center::kErrNoBroadcast);
  if (!st) engine::Log().Info("failed to broadcast self all vnode info, err:{}", st.error().message());
}

void VnodeCenter::BroadcastCloseVnode(const std::optional<Vnodeinfo>& vnode) {
  if (!vnode || vnode->Nid.empty() || vnode->Vid.empty()) return;
  deps_.vm->GetVnodeDiscover()->DeleteVid(*vnode);
  deps_.vm->RLock();
  for (const auto& [index, v] : deps_.vm->VnodeMapLocked()) {
    if (v->GetSelfVnodeinfo().Vid != vnode->Vid) v->DeleteVid(*vnode);
  }
  deps_.vm->RUnlock();
  if (deps_.multicast != nullptr) (void)deps_.multicast->SendMulticastMsg(MSGID_multicast_vnode_offline_recv, vnode->Proto());
}

void VnodeCenter::NoticeAddNode(const AddressNet& addr) {
  if (auto record = BuildNodeinfo(0, addr)) deps_.vm->AddLogicVnodeinfo({*record});
}

void VnodeCenter::NoticeRemoveNode(const AddressNet& addr) {
  deps_.vm->GetVnodeDiscover()->DeleteNid(addr);
  deps_.vm->RLock();
  for (const auto& [index, v] : deps_.vm->VnodeMapLocked()) {
    if (index > 0) v->DeleteNid(addr);
  }
  deps_.vm->RUnlock();
}

bool VnodeCenter::CheckVnodeIsOnline(const std::optional<Vnodeinfo>& vnodeInfo) {
  if (!vnodeInfo || vnodeInfo->Vid.empty() || vnodeInfo->Nid.empty()) return false;
  message_center::WaitResult r =
      deps_.sends->SendP2pMsgWaitRequest(MSGID_checkVnodeAddrOnline, vnodeInfo->Nid, vnodeInfo->Vid,
                                         deps_.timing.onlineWait);
  return r.err && r.reply && !r.reply->empty() && static_cast<uint8_t>((*r.reply)[0]) == VNodeIdResult_online;
}

// ---- neighbour query ----

void VnodeCenter::OpenQuery(const std::string& key, std::vector<AddressNet> askedNodes) {
  std::lock_guard lock(mu_);
  queries_[key] = std::move(askedNodes);
}

void VnodeCenter::CloseQuery(const std::string& key) {
  std::lock_guard lock(mu_);
  queries_.erase(key);
}

void VnodeCenter::GetRemoteVnodeinfo(const FindVnodeBatch& vnodes) {
  if (vnodes.empty()) return;
  const std::stop_token stop = stop_.get_token();
  std::vector<Vnodeinfo> collected;
  for (const FindVnodeVO& entry : vnodes) {
    if (stop.stop_requested()) return;
    const std::string key = SlotKey(entry.Self.Vid, entry.Target.Vid);
    std::vector<AddressNet> asked;
    if (!entry.Target.Nid.empty()) {
      asked.push_back(entry.Target.Nid);
    } else {
      asked = deps_.nodes->GetLogicNodes();
    }
    message_center::flood::RegisterRequest(key);
    OpenQuery(key, asked);
    if (stop.stop_requested()) {
      // Stop may have looked at the open queries before this one was there.
      CloseQuery(key);
      message_center::flood::RemoveRequest(key);
      return;
    }
    const std::string bytes = entry.Proto();
    utils::Status st = utils::Fail(message_center::kErrNoNeighbor);
    for (const AddressNet& to : asked) {
      st = deps_.channel != nullptr ? deps_.channel->SendP2pMsgHE(MSGID_vnode_getNearSuperIP, to, bytes).err
                                    : utils::Fail(message_center::kErrNoChannel);
    }
    if (!st && !asked.empty()) {
      engine::Log().Info("send GetRemoteVnodeinfo error:{}", st.error().message());
      CloseQuery(key);
      message_center::flood::RemoveRequest(key);
      continue;
    }
    auto value = message_center::flood::WaitResponseItr(key, deps_.timing.queryWait);
    CloseQuery(key);
    if (!value) {
      engine::Log().Info("send GetRemoteVnodeinfo error:{} {}", value.error().message(), utils::HexEncode(key));
      continue;
    }
    const auto* list = std::any_cast<std::vector<Vnodeinfo>>(&*value);
    if (list == nullptr || list->size() < 2) continue;
    // A record that is not what its id claims cannot be any node's.
    for (size_t i = 2; i < list->size(); ++i) {
      if ((*list)[i].Check()) collected.push_back((*list)[i]);
    }
  }
  std::vector<Vnodeinfo> kept;
  for (const Vnodeinfo& r : collected) {
    if (stop.stop_requested()) return;
    if (CheckVnodeIsOnline(r)) kept.push_back(r);
  }
  deps_.vm->AddLogicVnodeinfos(vnodes.front().Self.Vid, kept);
}

void VnodeCenter::GetNearSuperAddr(engine::Controller*, const engine::Packet&, Message& m) {
  if (isClose_.load()) {
    (void)deps_.sends->SendP2pReplyMsgHE(m, MSGID_vnode_getNearSuperIP_recv, "");
    return;
  }
  auto vo = ParseFindVnodeVO(m.Body ? m.Body->GetContent() : std::string_view{});
  if (!vo) {
    engine::Log().Info("parse proto err:{}", vo.error().message());
    return;
  }
  if (!vo->Self.Check()) {
    engine::Log().Info("Verify that the sender node is invalid");
    return;
  }
  if (!vo->Target.Nid.empty()) {
    bool found = false;
    for (const Vnodeinfo& own : deps_.vm->GetVnodeSelf()) {
      if (own.Vid == vo->Target.Vid) {
        found = true;
        break;
      }
    }
    if (!found) {
      engine::Log().Info("can not find target in self vnodes, self {} :{}", nodestore::address::B58String(deps_.vm->SelfId()),
                         nodestore::address::B58String(vo->Self.Nid));
      return;
    }
  }
  deps_.vm->AddClientVnodeinfo(vo->Self);
  deps_.vm->AddLogicVnodeinfo({vo->Self});

  std::unordered_set<std::string> candidates;
  for (const auto& [vid, record] : deps_.vm->GetVnodeAll()) candidates.insert(vid);
  for (const Vnodeinfo& c : deps_.vm->GetClientVnodeinfo()) candidates.insert(c.Vid);
  candidates.erase(vo->Self.Vid);

  std::vector<Vnodeinfo> reply{vo->Self, vo->Target};
  if (!candidates.empty()) {
    nodestore::Ids ids(vo->Self.Vid, NodeIdLevel);
    for (const std::string& c : candidates) (void)ids.AddId(c);
    for (const AddressNet& id : ids.GetIds()) {
      if (auto record = deps_.vm->FindVnodeinfo(id)) reply.push_back(*record);
    }
  }
  (void)deps_.sends->SendP2pReplyMsgHE(m, MSGID_vnode_getNearSuperIP_recv, Encode(reply));
}

void VnodeCenter::GetNearSuperAddr_recv(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body || m.Body->GetContent().empty()) return;
  auto list = Decode(m.Body->GetContent());
  if (!list) {
    engine::Log().Info("parse proto err:{}", list.error().message());
    return;
  }
  if (list->size() < 2) return;
  const std::string key = SlotKey((*list)[0].Vid, (*list)[1].Vid);
  {
    // Only a node the query went to may answer it: anyone else could fill
    // the slot first with records of its choosing.
    std::lock_guard lock(mu_);
    auto it = queries_.find(key);
    if (it == queries_.end()) return;
    const std::string& sender = m.Head.GetSender();
    if (std::find(it->second.begin(), it->second.end(), sender) == it->second.end()) {
      engine::Log().Info("neighbour reply from a node not asked: {}", nodestore::address::B58String(sender));
      return;
    }
  }
  (void)message_center::flood::ResponseItr(key, std::move(*list));
}

// ---- search by virtual id ----

utils::Result<std::optional<std::string>> VnodeCenter::SearchVnodeId(const std::string& nodeId,
                                                                     const std::string& recvProxyId,
                                                                     const std::string& senderProxyId, bool onebyone,
                                                                     uint16_t num) {
  std::string content(2, '\0');
  content[0] = static_cast<char>(num & 0xff);
  content[1] = static_cast<char>(num >> 8);
  return deps_.sends->SendVnodeSearchMsgWaitRequest(MSGID_vnode_searchID, deps_.vm->GetVnodeDiscover()->GetSelfVnodeinfo().Vid,
                                                    nodeId, recvProxyId, senderProxyId, content,
                                                    deps_.timing.searchWait, onebyone);
}

void VnodeCenter::searchVnodeLogicID(engine::Controller*, const engine::Packet&, Message& m) {
  const std::string_view content = m.Body ? std::string_view(m.Body->GetContent()) : std::string_view{};
  const uint16_t count =
      content.size() < 2 ? 0
                         : static_cast<uint16_t>(static_cast<uint8_t>(content[0]) |
                                                 (static_cast<uint16_t>(static_cast<uint8_t>(content[1])) << 8));
  if (!m.Head.GetOneByOne()) {
    (void)deps_.sends->SendVnodeP2pReplyMsgHE(m, MSGID_vnode_searchID_recv, "", false);
    return;
  }
  const std::string& recv = m.Head.GetRecvVnode();
  VnodePtr found;
  deps_.vm->RLock();
  for (const auto& [index, v] : deps_.vm->VnodeMapLocked()) {
    if (index > 0 && v->GetSelfVnodeinfo().Vid == recv) {
      found = v;
      break;
    }
  }
  deps_.vm->RUnlock();
  if (!found) {
    (void)deps_.sends->SendVnodeP2pReplyMsgHE(m, MSGID_vnode_searchID_recv, "", m.Head.GetOneByOne());
    return;
  }
  std::vector<VnodeinfoS> ring = found->GetOnebyoneVnodeInfo();
  if (ring.size() == 1) {
    // No ring yet: the node's other virtual nodes stand in for it.
    deps_.vm->RLock();
    for (const auto& [index, v] : deps_.vm->VnodeMapLocked()) {
      if (index > 0 && v->GetSelfVnodeinfo().Vid != ring[0].Vid) ring.emplace_back(v->GetSelfVnodeinfo());
    }
    deps_.vm->RUnlock();
  }
  auto [sorted, t] = GetSortAddressNetExtend(ring, found->GetSelfVnodeinfo().Vid);
  std::vector<Vnodeinfo> records;
  for (const VnodeinfoS& r : OnebyoneReplyOrder(sorted, t, count)) records.push_back(r.Info());
  (void)deps_.sends->SendVnodeP2pReplyMsgHE(m, MSGID_vnode_searchID_recv, Encode(records), m.Head.GetOneByOne());
}

void VnodeCenter::searchVnodeLogicID_recv(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  std::string result = m.Head.GetOneByOne() ? m.Body->GetContent() : m.Head.GetSenderVnode();
  (void)message_center::flood::ResponseBytes(m.Body->GetHash(), std::move(result));
}

// ---- state query ----

void VnodeCenter::GetVnodeOpenState(engine::Controller*, const engine::Packet&, Message& m) {
  const uint64_t n = deps_.vm->GetVnodeNumber().size();
  (void)deps_.sends->SendP2pReplyMsgHE(m, MSGID_vnode_getstate_recv, utils::Uint64ToBytes(n));
}

void VnodeCenter::GetVnodeOpenState_recv(engine::Controller*, const engine::Packet&, Message& m) {
  if (m.Body) (void)message_center::flood::ResponseBytes(m.Body->GetHash(), m.Body->Content);
}

}  // namespace rive2duraz::virtual_node::manager
