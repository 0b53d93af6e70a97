// A storage network on loopback areas for tests and benchmarks: a client
// node, a proxy node and five storage nodes, each storage node with one
// virtual node whose handler answers 21202, 22208, 22209 and the key-value
// requests 21302, 21354, 21355, 21359 and 21360 under MSGID_recv (with
// `respond` when a test sets it, else with the fixed answer). The client
// (and the proxy) reach every storage node; the virtual-node rings are set
// so that a search for `key` names all five, the key's own node first.
//
// Built and torn down by one thread; the handlers' records are guarded.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rive2duraz/area.h"
#include "rive2duraz/testing/area_peer.h"
#include "rive2duraz/virtual_node/vnodeinfo.h"
#include "zelbstorage/p2p/msgid.h"

namespace zelbstorage::p2p::testing {

using rive2duraz::message_center::Message;
using rive2duraz::testing::Peer;

// What a storage node's handler saw of one request.
struct Seen {
  uint64_t msgId = 0;
  std::string content;
  std::string sender;
  std::string senderVnode;
  std::string recvVnode;
  std::string senderProxy;
};

struct StorageNode {
  StorageNode(char seed, std::string machine) : peer(seed, std::move(machine)) {
    own = *peer.area->Vm().AddVnodeByIndex(1);
    // The handlers take the area and the own virtual id as copies made
    // before they are bound, never the peer's members: the peer's
    // destructor resets its area while a late request may still be handled.
    // The area itself stays: its end waits for the handlers in progress.
    rive2duraz::Area* area = peer.area.get();
    const std::string ownVid = own.Vid;
    for (uint64_t id : {filecenter::MSGID_store_getFileInfo, filecenter::MSGID_store_saveBackupFileInfo,
                        filecenter::MSGID_store_addBackupFileOwner, kvcenter::MSGID_store_getKvRecord,
                        kvcenter::MSGID_store_allFileDir, kvcenter::MSGID_store_delFileDir,
                        kvcenter::MSGID_store_batchAddBackupFileInfo, kvcenter::MSGID_store_getKvRecordWithAuth}) {
      peer.area->Messaging().Register_vnode_p2pHE(
          id, [this, area, ownVid](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, Message& m) {
            std::string answer;
            {
              std::lock_guard lock(mu);
              seen.push_back({m.Body->MessageId, m.Body->GetContent(), m.Head.GetSender(), m.Head.GetSenderVnode(),
                              m.Head.GetRecvVnode(), m.Head.SenderProxyId.value_or("")});
              if (silent) return;
              answer = this->answer;
              if (respond) {
                if (auto a = respond(m.Body->MessageId, m.Body->GetContent())) answer = std::move(*a);
              }
            }
            // Behind a proxy the request names this node's own virtual id as
            // its sender, which a virtual-node reply would deliver right
            // here: it is answered plainly, through the proxy.
            if (m.Head.GetSenderVnode() == ownVid) {
              (void)area->Messaging().SendP2pReplyMsg(m, filecenter::MSGID_recv, answer);
            } else {
              (void)area->Messaging().SendVnodeP2pReplyMsgHE(m, filecenter::MSGID_recv, answer);
            }
          });
    }
  }
  std::vector<Seen> Seens() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Called under mu with each request; none keeps the fixed answer.
  using Respond = std::function<std::optional<std::string>(uint64_t msgId, const std::string& content)>;
  void SetRespond(Respond r) {
    std::lock_guard lock(mu);
    respond = std::move(r);
  }
  void Answer(std::string a, bool quiet = false) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    silent = quiet;
  }

  rive2duraz::virtual_node::Vnodeinfo own;
  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu
  std::string answer = "file info";  // guarded by mu
  bool silent = false;               // guarded by mu
  Respond respond;                   // guarded by mu
  // Last, so it goes first: its handlers read the members above until the
  // peer has stopped.
  Peer peer;
};

struct StorageNet {
  // False when a dial failed.
  bool Build() {
    for (int i = 0; i < 5; ++i) {
      nodes_.push_back(std::make_unique<StorageNode>(static_cast<char>(0x61 + i), "storage" + std::to_string(i)));
    }
    for (auto& s : nodes_) {
      if (!client_.Dial(s->peer)) return false;
    }
    // The proxy node reaches everyone: what the client sends behind it
    // passes it both ways.
    if (!client_.Dial(proxy_)) return false;
    for (auto& s : nodes_) {
      if (!s->peer.Dial(proxy_)) return false;
    }

    // The key is the middle one of the five virtual ids; its node's ring
    // holds the other four, so the search names all five, the key's own
    // first and then outwards.
    std::vector<StorageNode*> byVid;
    for (auto& s : nodes_) byVid.push_back(s.get());
    std::sort(byVid.begin(), byVid.end(), [](auto* a, auto* b) { return a->own.Vid < b->own.Vid; });
    StorageNode* mid = byVid[2];
    key_ = mid->own.Vid;
    auto ring = mid->peer.area->Vm().FindVnodeInSelf(key_);
    if (!ring) return false;
    for (int i : {4, 3}) ring->SetUpVnodeInfo(rive2duraz::virtual_node::VnodeinfoS(byVid[i]->own));
    for (int i : {1, 0}) ring->SetDownVnodeInfo(rive2duraz::virtual_node::VnodeinfoS(byVid[i]->own));
    foundOrder_ = {byVid[2], byVid[3], byVid[1], byVid[4], byVid[0]};

    // The client's search starts at a virtual node of its own, and behind
    // the proxy at one of the proxy's. The search climbs to the nearest id
    // at or above the key, so that virtual node lies below it, with the
    // key's node on its upper ring.
    for (Peer* from : {&client_, &proxy_}) {
      auto& vm = from->area->Vm();
      vm.AddLogicVnodeinfo({mid->own});
      uint64_t index = 1;
      while (rive2duraz::virtual_node::BuildNodeinfo(index, from->raw)->Vid > key_) ++index;
      auto start = vm.AddVnodeByIndex(index);
      if (!start) return false;
      vm.FindVnodeInSelf(start->Vid)->SetUpVnodeInfo(rive2duraz::virtual_node::VnodeinfoS(mid->own));
    }
    return true;
  }
  // As the binding to a proxy leaves the client: the proxy is its super
  // peer too.
  void BehindProxy() {
    client_.area->SetGodID(proxy_.raw);
    client_.area->NodeManager().SetSuperPeerId(proxy_.raw);
  }

  Peer client_{'\x11', "clientNd"};
  Peer proxy_{'\x12', "proxyNod"};
  std::vector<std::unique_ptr<StorageNode>> nodes_;
  std::string key_;
  std::vector<StorageNode*> foundOrder_;
};

}  // namespace zelbstorage::p2p::testing
