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
#include <thread>
#include <vector>

#include "keystore/v2/keystore.h"
#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"
#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/testing/area_peer.h"
#include "utils/hash.h"
#include "zelbstorage/p2p/testing/storage_net.h"
#include "zelbstorage/config/codes.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/filecenter/file_index.h"
#include "zelbstorage/p2p/connect.h"
#include "zelbstorage/p2p/msgid.h"
#include "zelbstorage/p2p/sender.h"

namespace zelbstorage::p2p {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::message_center::Message;
using rive2duraz::testing::Peer;
using testing::Seen;
using testing::StorageNode;

class StorageLoopback : public ::testing::Test, protected testing::StorageNet {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Build());
    config::HttpRequest = false;
    ConnectClient(client_.area, nullptr);
  }
  void TearDown() override {
    DisconnectClient();
    config::HttpRequest = false;
  }

  Sender Request(std::string content = "request bytes") {
    return NewSender(filecenter::MSGID_store_getFileInfo, std::make_shared<const std::string>(std::move(content)),
                     {WithNums(KvNodeCount)});
  }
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

// A request still being handled when its node is torn down: the peer lets
// its area go first, and the handler's answer must not reach back through
// the peer's members, which the teardown is changing under it.
TEST_F(StorageLoopback, ANodeTornDownWhileItsHandlerAnswers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  nodes_[1]->SetRespond([&, released](uint64_t, const std::string&) -> std::optional<std::string> {
    inside = true;
    released.wait();
    return "late answer";
  });
  const Node target{nodes_[1]->peer.raw, nodes_[1]->own.Vid};
  auto waiting = std::async(std::launch::async, [&] { return Request().SendWaitRequest(target, 3s); });
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  std::weak_ptr<rive2duraz::Area> area = nodes_[1]->peer.area;
  foundOrder_.clear();
  auto gone = std::async(std::launch::async, [node = std::move(nodes_[1])]() mutable { node.reset(); });
  // The peer has dropped its area; the area's end waits for the handler.
  ASSERT_TRUE(Eventually([&] { return area.expired(); }));
  release.set_value();
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  gone.get();
  (void)waiting.get();  // answered or not: the node was going
}

// File indexes over the loopback storage nodes: the nodes vote by the
// chunks an answer lists, whatever its owners and storage nodes.
namespace fc = ::zelbstorage::filecenter;
using fc::FileIndex;
using fc::FindFileIndex;

FileIndex IndexWith(std::vector<std::string> chunkNames, std::string owner, bool withNodes = true) {
  FileIndex fi;
  fi.Name = "f.txt";
  fi.ChunkCount = chunkNames.size();
  for (size_t i = 0; i < chunkNames.size(); ++i) {
    fc::FileChunk c;
    c.No = i;
    c.Hash = utils::Hash_SHA3_256(chunkNames[i]);
    if (withNodes) c.AddUpdateShareUser(fc::ChunkNode::NewChunkNode(utils::Hash_SHA3_256("vid " + owner)));
    fi.FileChunk.emplace_back(std::move(c));
  }
  fc::FileOwner o;
  o.Address = utils::Hash_SHA3_256(owner);
  fi.AddFileOwner(o);
  return fi;
}

TEST_F(StorageLoopback, FindToNetVotesByChunks) {
  // Three answers list the same chunks under different owners; two list
  // others. The three vote together.
  for (size_t i = 0; i < 5; ++i) {
    nodes_[i]->Answer(fc::JSON(i < 3 ? IndexWith({"c0", "c1"}, "owner " + std::to_string(i))
                                             : IndexWith({"x" + std::to_string(i)}, "other")));
  }
  auto r = FindFileIndex{key_}.FindToNet();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  ASSERT_EQ((*r)->FileChunk.size(), 2u);
  EXPECT_EQ((*r)->FileChunk[1]->Hash, utils::Hash_SHA3_256("c1"));
  ASSERT_EQ((*r)->FileOwner.size(), 1u);
  for (auto& n : nodes_) {
    ASSERT_TRUE(Eventually([&] { return n->Seens().size() == 1; }));
    auto seen = n->Seens()[0];
    EXPECT_EQ(seen.msgId, filecenter::MSGID_store_getFileInfo);
    // {"Hash": bin 32, "NoThumbnail": false}
    EXPECT_EQ(seen.content, std::string("\x82\xa4Hash\xc4\x20", 8) + key_ + "\xabNoThumbnail\xc2");
  }
}

TEST_F(StorageLoopback, FindToNetRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool wantError;
  };
  const std::string held = fc::JSON(IndexWith({"c0"}, "o"));
  const Case cases[] = {
      {"a chunk without storage nodes", std::vector<std::string>(5, fc::JSON(IndexWith({"c0"}, "o", false))),
       false},
      {"no chunks", std::vector<std::string>(5, fc::JSON(IndexWith({}, "o"))), false},
      {"empty answers", std::vector<std::string>(5, ""), false},
      // Undecodable answers do not vote: two good ones are no majority.
      {"undecodable", {"junk", "junk", "junk", held, held}, false},
      {"text after the first value is ignored: an empty index", {"{} junk"}, false},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < 5; ++i) nodes_[i]->Answer(c.answers[i % c.answers.size()]);
    auto r = FindFileIndex{key_}.FindToNet();
    ASSERT_EQ(!r, c.wantError) << c.name;
    if (r) EXPECT_FALSE(*r) << c.name;
  }
  // An empty hash asks nobody. A request answers once a majority did, so
  // the last case's request may still be on its way to this node: count
  // only once every case's has arrived.
  ASSERT_TRUE(Eventually([&] { return nodes_[0]->Seens().size() == std::size(cases); })) << nodes_[0]->Seens().size();
  const size_t before = nodes_[0]->Seens().size();
  auto none = FindFileIndex{""}.FindToNet();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(nodes_[0]->Seens().size(), before);
}

TEST_F(StorageLoopback, IndexAndOwnerRequests) {
  FileIndex fi = IndexWith({"c0"}, "o");
  fi.Hash = key_;
  for (auto& n : nodes_) n->Answer("1");
  EXPECT_EQ(fi.SendFileIndexToNetWithBackup("net", "pub", "chat", "/dir"), "1");
  for (auto& n : nodes_) {
    ASSERT_TRUE(Eventually([&] { return n->Seens().size() == 1; }));
    auto seen = n->Seens()[0];
    EXPECT_EQ(seen.msgId, filecenter::MSGID_store_saveBackupFileInfo);
    auto j = nlohmann::json::parse(seen.content);
    EXPECT_EQ(j["UserNetId"], "net");
    EXPECT_EQ(j["UserPubKey"], protort::Base64("pub"));
    EXPECT_EQ(j["Describe"], "chat");
    EXPECT_EQ(j["Dir"], "/dir");
    EXPECT_EQ(j["FileIndex"]["Name"], "f.txt");
  }
  // No majority: "0"; and silence, each node's 10 s running side by side.
  for (size_t i = 0; i < 5; ++i) nodes_[i]->Answer("answer " + std::to_string(i));
  EXPECT_EQ(fi.SendFileIndexToNetWithBackup("net", "pub", "chat", "/dir"), "0");
  for (auto& n : nodes_) n->Answer("", true);
  EXPECT_EQ(fi.SendFileIndexToNetWithBackup("net", "pub", "chat", "/dir"), "0");
  // Without the node's key pair nothing is sent.
  EXPECT_EQ(fi.AddBackupFileOwner("pw"), "");
  std::this_thread::sleep_for(100ms);
  for (auto& n : nodes_) EXPECT_EQ(n->Seens().size(), 3u);
}

// With the node's key pair: this node registers as an owner, and opens the
// chunk key sealed for its own private key.
TEST_F(StorageLoopback, OwnerRequestWithTheKeyPair) {
  keystore::v2::testing::TempDir dir;
  keystore::v2::testing::CountingStretch stretch;
  auto wallet = keystore::v2::Wallet::New(dir.File("wallet.bin"), "QZB", stretch.stretch);
  auto ks = keystore::v2::Keystore::New(wallet, "QZB", stretch.stretch);
  ASSERT_TRUE(ks->ImportMnemonic(keystore::v2::testing::kMnemonic, "nick", "seed", "seed", "net", "dh", 1));
  const std::string savedPwd = config::ImPwd, savedIv = config::ChunkIvText;
  config::ImPwd = "net";
  config::ChunkIvText = "T3stVect0rTextForTheChunkCipherOnly012345678";
  areaspace::SetKeyStore([ks] { return ks; });
  auto kp = comm::GetKeyDefaultPwd();
  ASSERT_TRUE(kp) << kp.error();

  FileIndex fi = IndexWith({"c0"}, "o");
  fi.Hash = key_;
  for (auto& n : nodes_) n->Answer("owner added");
  EXPECT_EQ(fi.AddBackupFileOwner("sealed pw"), "owner added");
  for (auto& n : nodes_) {
    ASSERT_TRUE(Eventually([&] { return n->Seens().size() == 1; }));
    auto seen = n->Seens()[0];
    EXPECT_EQ(seen.msgId, filecenter::MSGID_store_addBackupFileOwner);
    auto req = fc::ParseMsgPackRequestAddFileOwnerV1(seen.content);
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->FileHash, keystore::adapter::base58::Encode(key_));
    EXPECT_EQ(req->Owner.Address, client_.area->GetNetId());
    EXPECT_EQ(req->Owner.PubKey, kp->puk);
    EXPECT_EQ(req->Owner.PassWord, "sealed pw");
    EXPECT_EQ(req->Owner.AllPassWord, std::vector<std::string>{"sealed pw"});
    EXPECT_EQ(req->Owner.FileSource, 2);
  }

  const std::string chunkKey = "0123456789abcdef";
  EXPECT_EQ(fi.CheckPriPassword(), (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
  fc::FileOwner me;
  me.Address = client_.area->GetNetId();
  me.PriPwd = comm::EncryptUserPwd(chunkKey, utils::Hash_SHA3_256(kp->prk)).value();
  fi.AddFileOwner(me);
  EXPECT_EQ(fi.CheckPriPassword(), (std::pair<bool, std::optional<std::string>>{true, chunkKey}));
  for (auto& [k, o] : fi.FileOwner) {
    if (o.Address == me.Address) o.PriPwd = "broken";
  }
  EXPECT_EQ(fi.CheckPriPassword(), (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));

  areaspace::SetKeyStore(nullptr);
  config::ImPwd = savedPwd;
  config::ChunkIvText = savedIv;
}

}  // namespace
}  // namespace zelbstorage::p2p
