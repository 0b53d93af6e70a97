// The area's ring of direct neighbours: admission of offered nodes in
// normal and head/tail mode, trimming, the choice of ring nodes from a list,
// and dialling through the transports the area allows.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/number.h"
#include "rive2duraz/ring.h"
#include "utils/task_pool.h"

namespace rive2duraz {

namespace {

using engine::SessionPtr;
using nodestore::AddressSet;
using nodestore::address::AddressNet;

std::vector<std::string> Names(const std::vector<SessionPtr>& sorted) {
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (const auto& s : sorted) out.push_back(s->GetName());
  return out;
}

bool HasPeer(const std::vector<SessionPtr>& sessions, const AddressNet& id) {
  return std::any_of(sessions.begin(), sessions.end(), [&](const SessionPtr& s) { return s->GetName() == id; });
}

// The ring as an admission sees it: both sides sorted largest first; none
// for a candidate that is this node or already on the ring.
struct RingSides {
  AddressNet self;
  std::vector<SessionPtr> up, down;
};
std::optional<RingSides> RingOf(engine::Engine& e, const std::string& area, const AddressNet& self,
                                const AddressNet& id) {
  if (id.empty() || id == self) return std::nullopt;
  const auto down = e.GetAllDownSession(area);
  const auto up = e.GetAllUpSession(area);
  if (HasPeer(down, id) || HasPeer(up, id)) return std::nullopt;
  return RingSides{self, message_center::GetSortSession(up, self).first,
                   message_center::GetSortSession(down, self).first};
}

const char* Label(bool oneByoneNeed, bool kadNeed) {
  if (oneByoneNeed && kadNeed) return "both";
  if (kadNeed) return "kad";
  return "onebyone";
}

}  // namespace

size_t Area::RingSize() {
  const int64_t m = config::GreaterThanSelfMaxConn.load();
  return m > 0 ? static_cast<size_t>(m) : 0;
}

void Area::SetTransports(Transports t) {
  std::lock_guard lock(transportsMu_);
  transports_ = t;
}

bool Area::TryConnecting(const std::string& text) {
  std::lock_guard lock(connectingMu_);
  return connecting_.insert(text).second;
}

void Area::DoneConnecting(const std::string& text) {
  std::lock_guard lock(connectingMu_);
  connecting_.erase(text);
}

void Area::GoGuarded(std::function<void(Area&)> f) {
  Area* a = gate_->Enter();
  if (a == nullptr) return;
  // Counted from here, so the area outlives the task.
  utils::RunGuarded([gate = gate_, a, f = std::move(f)] {
    GateCall leave{*gate};
    if (!a->Destroyed()) f(*a);
  });
}

void Area::DropRingSession(const SessionPtr& s, bool fromUp, bool fromDown) {
  const AddressNet peer = s->GetName();
  if (NodeManager_->IsLogicNode(peer) || Vm_->IsSelfVnodeNeed(peer)) {
    if (fromUp) SessionEngine_.DelNodeUpSession(AreaName_, *s);
    if (fromDown) SessionEngine_.DelNodeDownSession(AreaName_, *s);
    return;
  }
  SessionEngine_.RemoveSession(AreaName_, *s);
  s->Close();
}

void Area::FileRingSession(const SessionPtr& s, const AddressNet& id) {
  if (SessionEngine_.CompareAddressNet(id)) {
    SessionEngine_.AddDownSession(AreaName_, s);
  } else {
    SessionEngine_.AddUpSession(AreaName_, s);
  }
}

Area::Transports Area::CurrentTransports() {
  std::lock_guard lock(transportsMu_);
  return transports_;
}

utils::Result<SessionPtr> Area::DialQuic(const std::string& ip, uint32_t port, const std::string& label) {
  auto* t = CurrentTransports().quic;
  if (t == nullptr) return utils::Fail(kErrNoTransport);
  return t->AddClientQuicConn(AreaName_, ip, port, false, label);
}

utils::Result<SessionPtr> Area::DialTcp(const std::string& ip, uint32_t port, const std::string& label) {
  auto* t = CurrentTransports().tcp;
  if (t == nullptr) return utils::Fail(kErrNoTransport);
  return t->AddClientConn(AreaName_, ip, port, false, label);
}

utils::Result<SessionPtr> Area::DialWs(const std::string& ip, uint32_t port, const std::string& label) {
  auto* t = CurrentTransports().ws;
  if (t == nullptr) return utils::Fail(kErrNoTransport);
  return t->AddClientWsConn(AreaName_, ip, port, false, false, label);
}

utils::Status Area::connNetByMethod(const std::string& ip, uint32_t quicPort, uint32_t tcpPort, uint32_t wsPort,
                                    bool /*powerful: no transport uses it*/, const std::string& onlyAddOneSess) {
  const int16_t mask = connLimitType_.load();
  utils::Status last = utils::Fail(kErrNoConnMethod);
  bool connected = false;
  // A dial that met this node itself gives neither a session nor an error;
  // it has not connected anything.
  auto note = [&](utils::Result<SessionPtr> r) {
    if (r) {
      connected = *r != nullptr;
      last = connected ? utils::Status{} : utils::Fail(engine::Error_connect_yourself);
    } else {
      last = utils::Fail(r.error());
    }
  };
  if (mask & config::CONN_TYPE_QUIC) note(DialQuic(ip, quicPort, onlyAddOneSess));
  if (!connected && (mask & config::CONN_TYPE_TCP)) note(DialTcp(ip, tcpPort, onlyAddOneSess));
  if (!connected && mask == config::CONN_TYPE_WS) note(DialWs(ip, wsPort, onlyAddOneSess));
  return last;
}

void Area::UpdateSuperPeer() {
  const auto& self = NodeManager_->NodeSelf();
  if (!self || self->GetIsSuper()) return;
  auto near = NodeManager_->FindNearInSuper(NodeManager_->SelfId(), std::nullopt, false, nullptr);
  if (near && NodeManager_->GetSuperPeerId() != near) NodeManager_->SetSuperPeerId(*near);
}

bool Area::DialRingCandidate(const nodestore::Node& candidate, bool oneByoneNeed, bool kadNeed) {
  if (oneByoneNeed || kadNeed) {
    if (!connNetByMethod(candidate.Addr, candidate.QuicPort, candidate.TcpPort, candidate.WsPort, false,
                         Label(oneByoneNeed, kadNeed))) {
      return false;
    }
  }
  return true;
}

void Area::oneByoneRecvNode(const nodestore::Node& candidate) {
  const AddressNet& id = candidate.Idinfo.Id;
  auto ring = RingOf(SessionEngine_, AreaName_, NodeManager_->SelfId(), id);
  if (!ring) return;
  const auto& [self, sortedUp, sortedDown] = *ring;
  const RingChoice choice = ChooseRingNormal(Names(sortedUp), Names(sortedDown), self, id, RingSize());
  for (size_t i : choice.dropUp) DropRingSession(sortedUp[i], true, false);
  for (size_t i : choice.dropDown) DropRingSession(sortedDown[i], false, true);

  bool oneByoneNeed = choice.need;
  bool kadNeed = NodeManager_->CheckNeedNode(id).first;
  if (auto held = SessionEngine_.GetSessionAll(AreaName_, id); !held.empty()) {
    if (oneByoneNeed) FileRingSession(held.front(), id);
    oneByoneNeed = kadNeed = false;
  }
  if (!DialRingCandidate(candidate, oneByoneNeed, kadNeed)) return;
  delMoreSess(SessionEngine_.GetAllDownSession(AreaName_), false);
  delMoreSess(SessionEngine_.GetAllUpSession(AreaName_), true);
  if (kadNeed) UpdateSuperPeer();
}

void Area::onebyoneRecvNodeHeadTail(const nodestore::Node& candidate) {
  const AddressNet& id = candidate.Idinfo.Id;
  auto ring = RingOf(SessionEngine_, AreaName_, NodeManager_->SelfId(), id);
  if (!ring) return;
  const auto& [self, sortedUp, sortedDown] = *ring;
  const RingChoice choice = ChooseRingHeadTail(Names(sortedUp), Names(sortedDown), self, id, RingSize());
  if (choice.leaveHeadTail) {
    NodeManager_->SetIsHeadTailModl(false);
    return;
  }
  // Keep-open sessions leave the list of the long side.
  const bool upLonger = sortedUp.size() > sortedDown.size();
  for (size_t i : choice.dropUp) DropRingSession(sortedUp[i], upLonger, !upLonger);
  for (size_t i : choice.dropDown) DropRingSession(sortedDown[i], upLonger, !upLonger);

  const bool oneByoneNeed = choice.need;
  const bool kadNeed = NodeManager_->CheckNeedNode(id).first;
  if (auto held = SessionEngine_.GetSessionAll(AreaName_, id); !held.empty()) {
    if (oneByoneNeed) FileRingSession(held.front(), id);
    return;
  }
  if (!DialRingCandidate(candidate, oneByoneNeed, kadNeed)) return;
  if (kadNeed) UpdateSuperPeer();
}

void Area::delMoreSess(const std::vector<SessionPtr>& sessions, bool up) {
  const size_t m = RingSize();
  if (sessions.size() <= m) return;
  const auto sorted = message_center::GetSortSession(sessions, NodeManager_->SelfId()).first;
  for (size_t i : RingTrim(sorted.size(), m, up)) DropRingSession(sorted[i], true, true);
}

std::pair<AddressSet, AddressSet> Area::CheckOneByOneRecvNodes(const std::vector<nodestore::NodePtr>& list) {
  AddressSet addIds;
  AddressSet removeIds;
  if (list.empty()) return {addIds, removeIds};
  std::vector<std::string> peers = SessionEngine_.GetAllDownUp(AreaName_);
  std::vector<std::string> listed;
  for (const auto& n : list) {
    if (n) listed.push_back(n->Idinfo.Id);
  }
  const std::vector<std::string> chosen = ChooseRingIds(NodeManager_->SelfId(), peers, listed, RingSize());
  auto isChosen = [&](const std::string& id) {
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const std::string& c) { return nodestore::address::Compare(c, id) == 0; });
  };
  for (const auto& id : listed) {
    if (isChosen(id) || NodeManager_->FindWhiteList(id)) addIds.insert(id);
  }
  for (const auto& id : peers) {
    if (isChosen(id) || NodeManager_->FindWhiteList(id)) {
      addIds.insert(id);
    } else {
      removeIds.insert(id);
    }
  }
  return {addIds, removeIds};
}

void Area::oneByoneRecvNodes(const nodestore::NodePtr& newNode, bool oneByoneNeed, bool kadNeed) {
  if (!newNode) return;
  const AddressNet& id = newNode->Idinfo.Id;
  if (id.empty() || id == NodeManager_->SelfId()) return;
  if (SessionEngine_.IsNodeUpdownSess(AreaName_, id)) return;
  if (auto held = SessionEngine_.GetSessionAll(AreaName_, id); !held.empty()) {
    if (oneByoneNeed) FileRingSession(held.front(), id);
    oneByoneNeed = kadNeed = false;
  }
  if (!DialRingCandidate(*newNode, oneByoneNeed, kadNeed)) return;
  if (kadNeed) UpdateSuperPeer();
}

void Area::closeSessions(const AddressSet& ids) {
  for (const auto& id : ids) {
    auto s = SessionEngine_.GetSession(AreaName_, id);
    if (!s) continue;
    utils::RunGuarded([s] { s->Close(); });
  }
}

}  // namespace rive2duraz
