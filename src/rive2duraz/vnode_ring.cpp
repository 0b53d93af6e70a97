// The rings of the area's own virtual nodes: the merge of candidate records
// in normal and head/tail mode with trimming, and the messages about
// virtual nodes (117, 213, 216, 218).
#include <algorithm>
#include <string>
#include <utility>

#include "rive2duraz/area.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "rive2duraz/ring.h"
#include "rive2duraz/virtual_node/manager/vnode_center.h"
#include "rive2duraz/internal/message_content.h"

namespace rive2duraz {

using internal::ContentOf;

namespace {

using message_center::Message;
using virtual_node::Vnode;
using virtual_node::VnodeinfoS;

// Keeps the order, so an index that the ring choice returns for these ids also fits the sorted
// records.
std::vector<std::string> Vids(const std::vector<VnodeinfoS>& sorted) {
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (const auto& v : sorted) out.push_back(v.Vid);
  return out;
}

bool HasVid(const std::vector<VnodeinfoS>& list, const std::string& vid) {
  return std::any_of(list.begin(), list.end(), [&](const VnodeinfoS& v) { return v.Vid == vid; });
}


}  // namespace

void Area::DroppedVnodes::Put(const VnodeinfoS& v) {
  std::lock_guard lock(mu_);
  // Keyed by the owner's address: if two virtual nodes of one owner are dropped before the next
  // Take, the later one replaces the earlier.
  m_[v.Nid] = v;
}

std::unordered_map<std::string, VnodeinfoS> Area::DroppedVnodes::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(m_, {});
}

// Has three outcomes: no value when TryConnecting refuses the address and no dial is made, an
// error when the dial fails, and a session otherwise. Callers must test the outer optional before
// the inner result.
std::optional<utils::Result<engine::SessionPtr>> Area::GuardedDial(
    const std::string& addr, uint64_t port,
    utils::Result<engine::SessionPtr> (Area::*dial)(const std::string&, uint32_t, const std::string&)) {
  const std::string text = addr + ":" + std::to_string(port);
  if (!TryConnecting(text)) return std::nullopt;
  auto r = (this->*dial)(addr, static_cast<uint32_t>(port), "vnode");
  // Pairs with the successful TryConnecting; the early return above must not come through here.
  DoneConnecting(text);
  // Dialling this node itself connects nothing.
  if (r && *r == nullptr) return utils::Result<engine::SessionPtr>(utils::Fail(engine::Error_connect_yourself));
  return r;
}

// The indices in choice count into the sorted lists it was made from, so exactly those lists must
// be passed. They are copies, so deleting from mVode during the walk shifts nothing.
void Area::DropVnodes(Vnode& mVode, DroppedVnodes& dm, const RingChoice& choice,
                      const std::vector<VnodeinfoS>& sortedUp, const std::vector<VnodeinfoS>& sortedDown) {
  auto drop = [&](const VnodeinfoS& v) {
    mVode.DelDownVnodeInfo(v.Vid);
    mVode.DelUpVnodeInfo(v.Vid);
    dm.Put(v);
  };
  for (size_t i : choice.dropUp) drop(sortedUp[i]);
  for (size_t i : choice.dropDown) drop(sortedDown[i]);
}

// One lock covers the whole batch, dials included, so each candidate is judged by the ring that
// the one before it left. A switch to head/tail mode halfway does not reroute the rest of the
// batch.
void Area::recvVnodeHandler(const std::vector<VnodeinfoS>& vnodeinfos, Vnode& mVode, DroppedVnodes& dm) {
  std::unique_lock lock(mVode.Lock());
  for (const VnodeinfoS& vi : vnodeinfos) oneByoneRecvVnode(mVode, dm, vi);
}

void Area::recvVnodeHeadTailHandler(const std::vector<VnodeinfoS>& vnodeinfos, Vnode& mVode, DroppedVnodes& dm) {
  std::unique_lock lock(mVode.Lock());
  for (const VnodeinfoS& vi : vnodeinfos) onebyoneRecvVnodeHeadTail(mVode, dm, vi);
}

// Works in a fixed order: choose, drop, dial, file, trim, then decide about head/tail mode. Drops
// are made before the dial and stand even if the candidate is then not filed. An early return also
// skips the trim and the mode test.
void Area::oneByoneRecvVnode(Vnode& mVode, DroppedVnodes& dm, const VnodeinfoS& vi) {
  const std::string& self = mVode.GetSelfVnodeinfo().Vid;
  // Ring ids are the 32-byte ids this system makes; others could never be
  // ordered on the ring.
  if (vi.Vid == self || vi.Vid.size() != self.size()) return;
  const auto down = mVode.GetDownVnodeInfo();
  const auto up = mVode.GetUpVnodeInfo();
  if (HasVid(down, vi.Vid) || HasVid(up, vi.Vid)) return;
  const size_t m = RingSize();
  const auto sortedUp = virtual_node::GetSortAddressNetExtend(up, self).first;
  const auto sortedDown = virtual_node::GetSortAddressNetExtend(down, self).first;
  // With a ring size of 20 and down records at self-10 to self-200, self-15 is wanted and pushes
  // out self-200, while self-205 lies beyond the farthest and is not.
  const RingChoice choice = ChooseRingNormal(Vids(sortedUp), Vids(sortedDown), self, vi.Vid, m);
  DropVnodes(mVode, dm, choice, sortedUp, sortedDown);

  if (choice.need) {
    bool file = true;
    // Sessions are looked up by owner, so a candidate whose owner is already connected needs no
    // dial.
    if (!vi.Addr.empty() && !SessionEngine_.GetSession(AreaName_, vi.Nid)) {
      auto quic = GuardedDial(vi.Addr, vi.QuicPort, &Area::DialQuic);
      if (!quic) return;
      if (!*quic) {
        // The TCP outcome is not looked at; only a WebSocket-only area
        // needs its own dial to succeed.
        if (!GuardedDial(vi.Addr, vi.TcpPort, &Area::DialTcp)) return;
        if (connLimitType_.load() == config::CONN_TYPE_WS) {
          auto ws = GuardedDial(vi.Addr, vi.WsPort, &Area::DialWs);
          file = ws && *ws;
        }
      }
    }
    if (!file) return;
    // Equal ids were turned away at the top, so whatever is not above self is below it.
    if (nodestore::address::Compare(vi.Vid, self) > 0) {
      mVode.SetUpVnodeInfo(vi);
    } else {
      mVode.SetDownVnodeInfo(vi);
    }
  }
  delMoreVnode(mVode, dm);
  if (mVode.CheckAutonomyFinish()) {
    const size_t n = mVode.GetDownVnodeInfo().size();
    const size_t u = mVode.GetUpVnodeInfo().size();
    // Switches only when exactly one side is short. With m = 4 the half is 2: 4 up and 0 down
    // switches, 1 and 1 does not.
    if ((n < m / 2 && u >= m / 2) || (u < m / 2 && n >= m / 2)) mVode.SetHeadTail(true);
  }
}

// Unlike normal mode, this files an addressed candidate without a session only after a successful
// dial. It also trims nothing, so a side may outgrow the ring size, such as 36 up beside 4 down
// with a size of 20.
void Area::onebyoneRecvVnodeHeadTail(Vnode& mVode, DroppedVnodes& dm, const VnodeinfoS& vi) {
  const std::string& self = mVode.GetSelfVnodeinfo().Vid;
  if (vi.Vid == self || vi.Vid.size() != self.size()) return;
  const auto down = mVode.GetDownVnodeInfo();
  const auto up = mVode.GetUpVnodeInfo();
  const auto sortedUp = virtual_node::GetSortAddressNetExtend(up, self).first;
  const auto sortedDown = virtual_node::GetSortAddressNetExtend(down, self).first;
  const RingChoice choice = ChooseRingHeadTail(Vids(sortedUp), Vids(sortedDown), self, vi.Vid, RingSize());
  // Comes before the duplicate test, so a record already held can end the mode too. The candidate
  // that ends it is not filed.
  if (choice.leaveHeadTail) {
    mVode.SetHeadTail(false);
    return;
  }
  if (HasVid(down, vi.Vid) || HasVid(up, vi.Vid)) return;
  DropVnodes(mVode, dm, choice, sortedUp, sortedDown);
  if (!choice.need) return;

  if (!vi.Addr.empty() && !SessionEngine_.GetSession(AreaName_, vi.Nid)) {
    const int16_t mask = connLimitType_.load();
    bool connected = false;
    if (mask & config::CONN_TYPE_QUIC) {
      auto quic = GuardedDial(vi.Addr, vi.QuicPort, &Area::DialQuic);
      if (!quic) return;
      connected = quic->has_value();
    }
    if (!connected && (mask & config::CONN_TYPE_TCP)) {
      auto tcp = GuardedDial(vi.Addr, vi.TcpPort, &Area::DialTcp);
      if (!tcp || !*tcp) return;
      connected = true;
    }
    if (!connected) {
      // WebSocket is tried only when it is the sole transport. With all bits set, a failed TCP
      // dial has already returned above; with QUIC and WebSocket but no TCP, a failed QUIC dial
      // ends here.
      if (mask != config::CONN_TYPE_WS) return;
      auto ws = GuardedDial(vi.Addr, vi.WsPort, &Area::DialWs);
      if (!ws || !*ws) return;
    }
  }
  if (nodestore::address::Compare(vi.Vid, self) > 0) {
    mVode.SetUpVnodeInfo(vi);
  } else {
    mVode.SetDownVnodeInfo(vi);
  }
}

// Cuts each side down to the ring size, the farthest records going first. With a size of 4, down
// records at -5, -10, -20, -30 and -40 lose -40.
void Area::delMoreVnode(Vnode& mVode, DroppedVnodes& dm) {
  const size_t m = RingSize();
  const std::string& self = mVode.GetSelfVnodeinfo().Vid;
  const auto sortedDown = virtual_node::GetSortAddressNetExtend(mVode.GetDownVnodeInfo(), self).first;
  const auto sortedUp = virtual_node::GetSortAddressNetExtend(mVode.GetUpVnodeInfo(), self).first;
  for (size_t i : RingTrim(sortedUp.size(), m, true)) {
    mVode.DelUpVnodeInfo(sortedUp[i].Vid);
    dm.Put(sortedUp[i]);
  }
  for (size_t i : RingTrim(sortedDown.size(), m, false)) {
    mVode.DelDownVnodeInfo(sortedDown[i].Vid);
    dm.Put(sortedDown[i]);
  }
}

std::optional<virtual_node::Vnodeinfo> Area::StoredVnodeRecord(const virtual_node::AddressNetExtend& vid) const {
  if (auto v = Vm_->FindVnodeinfo(vid)) return v;
  std::optional<virtual_node::Vnodeinfo> found;
  Vm_->RLock();
  for (const auto& [index, vnode] : Vm_->VnodeMapLocked()) {
    for (auto&& side : {vnode->GetUpVnodeInfo(), vnode->GetDownVnodeInfo()}) {
      for (const VnodeinfoS& v : side) {
        if (v.Vid == vid) found = v.Info();
      }
    }
    // Leaves the loop instead of returning, because the lock is taken by hand and RUnlock below
    // must be reached.
    if (found) break;
  }
  Vm_->RUnlock();
  if (found) return found;
  for (const auto& v : Vm_->GetClientVnodeinfo()) {
    if (v.Vid == vid) return v;
  }
  return std::nullopt;
}

void Area::DelVnodeInSelf(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!m.Body || !m.Body->Content || m.Body->Content->empty() || !p.Session) return;
  const std::string& vid = *m.Body->Content;
  // Only the owner may take its virtual node off this node's tables.
  auto stored = StoredVnodeRecord(vid);
  // The owner is read from the stored record, not from the message, and compared with the
  // session's name. An id not held here leaves nothing to delete.
  if (!stored || stored->Nid != p.Session->GetName()) return;
  Vm_->DelUpdownVnodeByAddr(vid);
}

void Area::MulticastVnodeOffline_recv(engine::Controller*, const engine::Packet&, Message& m) {
  auto record = virtual_node::ParseVnodeinfo(ContentOf(m));
  // The empty tests are needed beside Check, which an all-empty record passes.
  if (!record || record->Nid.empty() || record->Vid.empty()) return;
  // Whoever announces it, the owner asked is the one the id derives from.
  if (!record->Check()) return;
  if (!Vm_->FindVnodeinfo(record->Vid)) return;
  // Asked after the local lookup, so an id unknown here costs no online check, and before RLock,
  // so that lock is not held meanwhile. Without Vc_ nothing is removed.
  if (!Vc_ || Vc_->CheckVnodeIsOnline(*record)) return;
  Vm_->GetVnodeDiscover()->DeleteVid(*record);
  Vm_->RLock();
  for (const auto& [index, vnode] : Vm_->VnodeMapLocked()) vnode->DeleteVid(*record);
  Vm_->RUnlock();
  findNearNodeTimer_->Release();
}

void Area::checkVnodeAddrOnline(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body) return;
  const bool own = Vm_->FindVnodeInSelf(ContentOf(m)) != nullptr;
  // The reply is a single byte and goes out for both outcomes, so the asker can tell offline from
  // no answer.
  const char answer = static_cast<char>(own ? config::VNodeIdResult_online : config::VNodeIdResult_offline);
  (void)sends_->SendP2pReplyMsg(m, MSGID_checkVnodeAddrOnline_recv, std::string(1, answer));
}

void Area::MulticastSendVnode_recv(engine::Controller*, const engine::Packet&, Message& m) {
  if (!m.Body || !m.Body->Content) return;
  go_protos::VnodeinfoRepeated wire;
  if (auto st = protort::Unmarshal(*m.Body->Content, wire); !st) {
    engine::Log().Info("can not parse proto, err:{}", st.error().message());
    return;
  }
  std::vector<virtual_node::Vnodeinfo> kept;
  for (const auto& w : wire.Vnodes) {
    auto v = virtual_node::VnodeinfoFromWire(w);
    // A record with index 0 has just the owner's address as its id and is not kept.
    if (v.Index != 0) kept.push_back(std::move(v));
  }
  if (kept.empty()) return;
  const nodestore::address::AddressNet owner = kept.front().Nid;
  if (owner == Vm_->GetVnodeDiscover()->GetSelfVnodeinfo().Nid) return;
  auto probe = sends_->SendP2pMsgWaitRequest(MSGID_checkAddrOnline, owner, "", kCheckAddrOnlineWait);
  if (!probe.err) return;
  // The probe vouches for the owner only: records of anyone else, or whose
  // ids do not derive from their owner, are not taken.
  auto genuine = virtual_node::manager::OwnedValidRecords(kept, owner);
  if (!genuine.empty()) Vm_->AddLogicVnodeinfo(genuine);
}

}  // namespace rive2duraz
