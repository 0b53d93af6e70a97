// The overlay's TCP dialling session `Client`: a plain TCP dial and the
// area handshake on the byte stream; everything else is the dialling base's.
//
// Safe to share between threads, as every session type.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "rive2duraz/engine/overlay_session.h"

namespace rive2duraz::engine {

class Client : public OutboundSession {
 public:
  Client(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings = {});

 protected:
  utils::Result<std::shared_ptr<Link>> DialLink(const std::string& ip, uint32_t port,
                                                std::chrono::nanoseconds timeout, bool log) override;
  HandshakeResult Handshake(Auth& auth, Link& link, const std::string& name, bool setGodAddr) override;
  const utils::Error& NotProxyError() const override { return kErrNotProxyAddress; }
};

}  // namespace rive2duraz::engine
