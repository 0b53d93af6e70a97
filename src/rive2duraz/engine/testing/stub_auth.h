// A handshake object for tests and benchmarks: the dialler sends the area
// name (the engine's area check), then both sides swap their raw 32-byte
// address and an 8-byte machine id (on TCP, on the QUIC stream, or as one
// WebSocket message per step), and the connecting marker is stored as
// the real handshake does. Safe to share between threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "rive2duraz/engine/auth.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/frame.h"

namespace rive2duraz::engine::testing {

class StubAuth : public Auth {
 public:
  // rawName: the 32 bytes this side presents; machineID: 8 bytes.
  StubAuth(Engine& engine, std::string areaName, std::string rawName, std::string machineID)
      : engine_(engine), area_(std::move(areaName)), raw_(std::move(rawName)), mid_(std::move(machineID)) {}

  std::string GetAreaName() const override { return area_; }

  // What this side claims to be from now on.
  void Present(std::string rawName, std::string machineID) {
    std::lock_guard lock(mu_);
    raw_ = std::move(rawName);
    mid_ = std::move(machineID);
  }
  int recv_keys() const { return recv_keys_.load(); }

  HandshakeResult SendKey(Conn& conn, Session&, const std::string&, bool) override {
    HandshakeResult r;
    if (auto w = conn.Write(area_); !w) return Failed(r, w.error());
    auto answer = ReadFull(1, conn);
    if (!answer) return Failed(r, answer.error());
    if ((*answer)[0] != static_cast<char>(AreaNameResult_same)) return Failed(r, Error_different_netid);
    return Swap(conn, r, true);
  }
  HandshakeResult RecvKey(Conn& conn, const std::string&) override {
    recv_keys_++;
    HandshakeResult r;
    return Swap(conn, r, false);
  }

  // QUIC: the same bytes on the connection's stream.
  HandshakeResult SendQuicKey(QuicConn&, Conn& stream, Session& s, const std::string& name, bool god) override {
    return SendKey(stream, s, name, god);
  }
  HandshakeResult RecvQuicKey(QuicConn&, Conn& stream, const std::string& own) override { return RecvKey(stream, own); }

  // WebSocket: each step one message.
  HandshakeResult SendWsKey(WsConn& conn, Session&, const std::string&, bool) override {
    HandshakeResult r;
    if (auto w = conn.WriteMessage(area_); !w) return Failed(r, w.error());
    auto answer = conn.ReadMessage();
    if (!answer) return Failed(r, answer.error());
    if (*answer != std::string(1, static_cast<char>(AreaNameResult_same))) return Failed(r, Error_different_netid);
    return SwapWs(conn, r, false);
  }
  HandshakeResult RecvWsKey(WsConn& conn, const std::string&) override {
    recv_keys_++;
    HandshakeResult r;
    return SwapWs(conn, r, false);
  }

 private:
  static HandshakeResult& Failed(HandshakeResult& r, const utils::Error& e) {
    r.err = utils::Fail(e);
    return r;
  }
  HandshakeResult& SwapWs(WsConn& conn, HandshakeResult& r, bool dialler) {
    std::string mine;
    {
      std::lock_guard lock(mu_);
      mine = raw_ + mid_;
    }
    if (auto w = conn.WriteMessage(mine); !w) return Failed(r, w.error());
    auto theirs = conn.ReadMessage();
    if (!theirs) return Failed(r, theirs.error());
    if (theirs->size() != 40) return Failed(r, utils::Error("bad identity"));
    return Finish(*theirs, r, dialler);
  }

  HandshakeResult& Swap(Conn& conn, HandshakeResult& r, bool dialler) {
    std::string mine;
    {
      std::lock_guard lock(mu_);
      mine = raw_ + mid_;
    }
    if (auto w = conn.Write(mine); !w) return Failed(r, w.error());
    auto theirs = ReadFull(40, conn);
    if (!theirs) return Failed(r, theirs.error());
    return Finish(*theirs, r, dialler);
  }

  HandshakeResult& Finish(const std::string& theirs, HandshakeResult& r, bool dialler) {
    std::string name = theirs.substr(0, 32);
    std::string mid = theirs.substr(32);
    r.connectKey = name + "_" + mid;
    if (engine_.LoadOrStoreConnecting(r.connectKey)) return Failed(r, Error_node_connecting);
    r.remoteName = name;
    r.machineID = mid;
    r.params = std::string("node:") + B58String(name);
    r.connVer = 1;
    r.isSuper = dialler;
    return r;
  }

  Engine& engine_;
  const std::string area_;
  std::mutex mu_;
  std::string raw_;  // guarded by mu_
  std::string mid_;  // guarded by mu_
  std::atomic<int> recv_keys_{0};
};

}  // namespace rive2duraz::engine::testing
