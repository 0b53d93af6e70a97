// The storage client's requests over real areas on loopback: a client node
// and five storage nodes, each with one virtual node whose handler answers
// 21202. The nodes are found by the virtual-node search (or asked of the
// proxy with 66666), every node gets the same request, and the majority
// answer comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/testing/area_peer.h"
#include "zelbstorage/config/codes.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/p2p/connect.h"
#include "zelbstorage/p2p/msgid.h"
#include "zelbstorage/p2p/sender.h"

namespace zelbstorage::p2p {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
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
    peer.area->Messaging().Register_vnode_p2pHE(
        filecenter::MSGID_store_getFileInfo, [this](rive2duraz::engine::Controller*,
                                                    const rive2duraz::engine::Packet&, Message& m) {
          std::string answer;
          {
            std::lock_guard lock(mu);
            seen.push_back({m.Body->MessageId, m.Body->GetContent(), m.Head.GetSender(), m.Head.GetSenderVnode(),
                            m.Head.GetRecvVnode(), m.Head.SenderProxyId.value_or("")});
            if (silent) return;
            answer = this->answer;
          }
          // Behind a proxy the request names this node's own virtual id as
          // its sender, which a virtual-node reply would deliver right
          // here: it is answered plainly, through the proxy.
          if (m.Head.GetSenderVnode() == own.Vid) {
            (void)peer.area->Messaging().SendP2pReplyMsg(m, filecenter::MSGID_recv, answer);
          } else {
            (void)peer.area->Messaging().SendVnodeP2pReplyMsgHE(m, filecenter::MSGID_recv, answer);
          }
        });
  }
  std::vector<Seen> Seens() {
    std::lock_guard lock(mu);
    return seen;
  }
  void Answer(std::string a, bool quiet = false) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    silent = quiet;
  }

  Peer peer;
  rive2duraz::virtual_node::Vnodeinfo own;
  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu
  std::string answer = "file info";  // guarded by mu
  bool silent = false;               // guarded by mu
};

class StorageLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      nodes_.push_back(std::make_unique<StorageNode>(static_cast<char>(0x61 + i), "storage" + std::to_string(i)));
    }
    for (auto& s : nodes_) ASSERT_TRUE(client_.Dial(s->peer));
    // The proxy node reaches everyone: what the client sends behind it
    // passes it both ways.
    ASSERT_TRUE(client_.Dial(proxy_));
    for (auto& s : nodes_) ASSERT_TRUE(s->peer.Dial(proxy_));

    // The key is the middle one of the five virtual ids; its node's ring
    // holds the other four, so the search names all five, the key's own
    // first and then outwards.
    std::vector<StorageNode*> byVid;
    for (auto& s : nodes_) byVid.push_back(s.get());
    std::sort(byVid.begin(), byVid.end(), [](auto* a, auto* b) { return a->own.Vid < b->own.Vid; });
    StorageNode* mid = byVid[2];
    key_ = mid->own.Vid;
    auto ring = mid->peer.area->Vm().FindVnodeInSelf(key_);
    ASSERT_TRUE(ring);
    for (int i : {4, 3}) ring->SetUpVnodeInfo(rive2duraz::virtual_node::VnodeinfoS(byVid[i]->own));
    for (int i : {1, 0}) ring->SetDownVnodeInfo(rive2duraz::virtual_node::VnodeinfoS(byVid[i]->own));
    foundOrder_ = {byVid[2], byVid[3], byVid[1], byVid[4], byVid[0]};

    // The client's search starts at its own virtual node towards the key.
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
      ASSERT_TRUE(start);
      vm.FindVnodeInSelf(start->Vid)->SetUpVnodeInfo(rive2duraz::virtual_node::VnodeinfoS(mid->own));
    }
    config::HttpRequest = false;
    ConnectClient(client_.area, nullptr);
  }
  // As the binding to a proxy leaves the client: the proxy is its super
  // peer too.
  void BehindProxy() {
    client_.area->SetGodID(proxy_.raw);
    client_.area->NodeManager().SetSuperPeerId(proxy_.raw);
  }
  void TearDown() override {
    DisconnectClient();
    config::HttpRequest = false;
  }

  Sender Request(std::string content = "request bytes") {
    return NewSender(filecenter::MSGID_store_getFileInfo, std::make_shared<const std::string>(std::move(content)),
                     {WithNums(KvNodeCount)});
  }

  Peer client_{'\x11', "clientNd"};
  Peer proxy_{'\x12', "proxyNod"};
  std::vector<std::unique_ptr<StorageNode>> nodes_;
  std::string key_;
  std::vector<StorageNode*> foundOrder_;
};

TEST_F(StorageLoopback, NodesFoundAndTheMajorityAnswer) {
  auto found = GetNodes(key_, KvNodeCount, "lookup");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*found)[i].RealId, foundOrder_[i]->peer.raw) << i;
    EXPECT_EQ((*found)[i].VId, foundOrder_[i]->own.Vid) << i;
  }

  // Three answer A, two B: A wins.
  for (size_t i = 0; i < 5; ++i) nodes_[i]->Answer(i < 3 ? "answer A" : "answer B");
  Sender s = Request();
  ASSERT_FALSE(s.vid.empty());
  EXPECT_EQ(s.vid, client_.area->Vm().GetVnodeSelf().front().Vid);
  auto r = s.SendAndGetByMajor(key_, 5s, "get");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), "answer A");

  // Each node saw the request once, addressed to its own virtual node, from
  // the client's discovery virtual node.
  for (auto& n : nodes_) {
    ASSERT_TRUE(Eventually([&] { return n->Seens().size() == 1; }));
    const Seen seen = n->Seens()[0];
    EXPECT_EQ(seen.msgId, 21202u);
    EXPECT_EQ(seen.content, "request bytes");
    EXPECT_EQ(seen.sender, client_.raw);
    EXPECT_EQ(seen.recvVnode, n->own.Vid);
    EXPECT_EQ(seen.senderVnode, s.vid);
    EXPECT_EQ(seen.senderProxy, "");
  }
  // The late node tasks remove their registrations as they end.
  EXPECT_TRUE(Eventually([&] { return client_.area->NodeOfflineCCount() == 0; }));

  // No majority: nothing, and no error.
  for (size_t i = 0; i < 5; ++i) nodes_[i]->Answer("answer " + std::to_string(i));
  auto none = Request().SendAndGetByMajor(key_, 5s, "get");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(StorageLoopback, ThroughTheProxy) {
  BehindProxy();
  auto r = Request().SendAndGetByMajor(key_, 5s, "get");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), "file info");
  // Behind a proxy the storage node's own virtual id names both ends.
  for (auto& n : nodes_) {
    ASSERT_TRUE(Eventually([&] { return n->Seens().size() == 1; })) << n->Seens().size();
    const Seen seen = n->Seens()[0];
    EXPECT_EQ(seen.recvVnode, n->own.Vid);
    EXPECT_EQ(seen.senderVnode, n->own.Vid);
    EXPECT_EQ(seen.senderProxy, proxy_.raw);
  }
}

TEST_F(StorageLoopback, NodesAskedOfTheProxy) {
  Peer& proxy = proxy_;
  std::mutex mu;
  std::vector<std::string> questions;  // guarded by mu
  std::atomic<bool> empty{false};
  proxy.area->Messaging().Register_p2p(
      p2p::MSGID_getNodesByProxy,
      [&](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&, Message& m) {
        {
          std::lock_guard lock(mu);
          questions.push_back(m.Body->GetContent());
        }
        std::string answer;
        if (!empty) {
          nlohmann::json nodes = nlohmann::json::array();
          for (StorageNode* n : foundOrder_) {
            nodes.push_back({{"RealId", protort::Base64(n->peer.raw)}, {"VId", protort::Base64(n->own.Vid)}});
          }
          answer = nlohmann::json{{"Nodes", nodes}, {"Err", nullptr}}.dump();
        }
        (void)proxy.area->Messaging().SendP2pReplyMsg(m, filecenter::MSGID_recv, answer);
      });
  config::HttpRequest = true;
  BehindProxy();

  auto r = Request().SendAndGetByMajor(key_, 5s, "by proxy");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), "file info");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(questions.size(), 1u);
    auto q = nlohmann::json::parse(questions[0]);
    EXPECT_EQ(q.dump(), nlohmann::json({{"Hash", protort::Base64(key_)},
                                        {"Num", 5},
                                        {"RequestTime", 0},
                                        {"NetID", protort::Base64(client_.raw)},
                                        {"Tag", "by proxy"}})
                            .dump());
    EXPECT_TRUE(questions[0].starts_with(R"({"Hash":")"));
  }
  // No search travelled: the storage nodes' rings were never asked.
  for (auto& n : nodes_) ASSERT_TRUE(Eventually([&] { return n->Seens().size() == 1; }));

  empty = true;
  auto none = GetNodes(key_, 5, "empty");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == kErrNoFound) << none.error();
}

TEST_F(StorageLoopback, ASilentNodeIsBoundedByTheRequestsLimit) {
  nodes_[1]->Answer("", true);
  const Node silent{nodes_[1]->peer.raw, nodes_[1]->own.Vid};
  const auto start = std::chrono::steady_clock::now();
  auto one = Request().SendWaitRequest(silent, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "wait message timeout");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(client_.area->NodeOfflineCCount(), 0u);
  // The other four still agree.
  auto r = Request().SendAndGetByMajor(key_, 1s, "get");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), "file info");
}

TEST_F(StorageLoopback, TheClientsAreaShutDuringAWait) {
  nodes_[1]->Answer("", true);
  const Node silent{nodes_[1]->peer.raw, nodes_[1]->own.Vid};
  auto waiting = std::async(std::launch::async, [&] { return Request().SendWaitRequest(silent, 20s); });
  ASSERT_TRUE(Eventually([&] { return nodes_[1]->Seens().size() == 1; }));
  EXPECT_EQ(client_.area->NodeOfflineCCount(), 1u);
  const auto start = std::chrono::steady_clock::now();
  client_.area->Destroy();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == kErrP2pClosed) << r.error();
  EXPECT_EQ(client_.area->NodeOfflineCCount(), 0u);
  // Offline before the request: closed at once.
  auto after = Request().SendWaitRequest(silent, 20s);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error() == kErrP2pClosed);
  EXPECT_EQ(client_.area->NodeOfflineCCount(), 0u);
}

}  // namespace
}  // namespace zelbstorage::p2p
