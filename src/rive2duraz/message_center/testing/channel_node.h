// An area node with a real identity (Ed25519 network key, X25519
// key-agreement key, signed record whose id is the network key's address)
// and the encrypted channel registered as the area registers it; every
// packet it receives is recorded. For multi-engine tests and benchmarks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapter/crypto/dh/dh.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/router.h"
#include "rive2duraz/message_center/channel.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/idinfo.h"

namespace rive2duraz::message_center::testing {

// What arrived at a node: frame kind, message id, content as it travelled.
struct Seen {
  uint64_t kind = 0;
  uint64_t msgId = 0;
  std::string content;
};

class PacketLog : public engine::Interceptor {
 public:
  bool In(engine::Controller&, const engine::Packet& p) override {
    auto m = ParserMessageProto(p.Data.view(), p.Dataplus.view(), p.MsgID);
    if (!m || !m->ParserContentProto() || !m->Body) return false;
    std::lock_guard lock(mu_);
    seen_.push_back({p.MsgID, m->Body->MessageId, m->Body->GetContent()});
    return false;
  }
  void Out(engine::Controller&, const engine::Packet&) override {}

  std::vector<Seen> All() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count(uint64_t kind, uint64_t msgId) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Seen& s : seen_) n += s.kind == kind && s.msgId == msgId;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

// The node's static key-agreement pair, as the key store hands it out.
class DHKeystore : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit DHKeystore(keystore::adapter::crypto::dh::KeyPair pair) : pair_(pair) {}
  keystore::adapter::DHKeyPairResult GetDHKeyPair() override {
    keystore::adapter::DHKeyPairResult r;
    r.pair.KeyPair = pair_;
    return r;
  }

 private:
  keystore::adapter::crypto::dh::KeyPair pair_;
};

// The signed record of the node made from one seed byte.
struct Identity {
  explicit Identity(char seed) {
    auto net = keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value();
    dh = keystore::adapter::crypto::dh::GenerateKeyPair(std::string(32, static_cast<char>(seed ^ 0x55))).value();
    record.Id = nodestore::BuildAddr(net.public_key);
    record.EPuk = net.public_key;
    record.CPuk = dh.PublicKey;
    (void)record.SignDHPuk(net.private_key);
  }
  keystore::adapter::crypto::dh::KeyPair dh;
  nodestore::IdInfo record;
};

struct ChannelNode {
  ChannelNode(const std::string& area, char seed, const std::string& machine, ChannelSettings settings = {})
      : id(seed), keys(id.dh), node(area, id.record.Id, machine), log(std::make_shared<PacketLog>()) {
    node.nodes.NodeSelf()->Idinfo = id.record;
    node.engine.AddInterceptor(log);
    channel = Channel::New(*node.centre, node.routing, node.sends, keys, settings);
    channel->Register();
  }
  ~ChannelNode() {
    node.engine.Destroy(area());
    node.engine.Shutdown();
    // Notices in flight hold the channel until they end.
    while (channel.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string& raw() const { return node.raw; }
  const std::string& area() const { return node.centre->areaName(); }

  Identity id;
  DHKeystore keys;
  AreaNode node;
  std::shared_ptr<PacketLog> log;
  std::shared_ptr<Channel> channel;
};

}  // namespace rive2duraz::message_center::testing
