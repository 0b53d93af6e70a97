// Signed node records for handshake tests: a record whose identity is made
// and signed from a fixed seed, the node manager around it, and the record
// bytes as a peer sends them. Plain values; not shared between threads.
#pragma once

#include <memory>
#include <string>

#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/nodestore/node.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"

namespace rive2duraz::testing {

// The record of a node whose network key comes from 32 bytes of seed.
inline nodestore::Node SignedRecord(char seed, std::string machineID) {
  nodestore::testing::FakeKeystore ks(std::string(32, seed), "pwd");
  ks.dhPublic.fill(static_cast<uint8_t>(seed));
  nodestore::Node n;
  n.Idinfo = nodestore::BuildIdinfo(ks, "pwd").value();
  n.MachineIDStr = std::move(machineID);
  n.MachineID = static_cast<int64_t>(seed);
  n.Addr = "127.0.0.1";
  n.DevName = "test_api";
  n.ConnVer = 7;
  return n;
}

// The same record with a signature that no longer verifies.
inline nodestore::Node Forged(nodestore::Node n) {
  n.Idinfo.Sign[0] = static_cast<char>(n.Idinfo.Sign[0] ^ 1);
  return n;
}

inline std::shared_ptr<nodestore::NodeManager> ManagerOf(const nodestore::Node& self, int netType) {
  auto m = std::make_shared<nodestore::NodeManager>(std::make_shared<nodestore::Node>(self));
  m->SetNetType(netType);
  return m;
}

}  // namespace rive2duraz::testing
