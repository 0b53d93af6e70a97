// The overlay's accepting TCP session `ServerConn`: the inbound session
// with the idle guard (a peer silent for the keep-alive time is dropped)
// and the old queued send.
//
// Safe to share between threads, as every session type.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/engine/overlay_session.h"

namespace rive2duraz::engine {

class ServerConn : public InboundSession {
 public:
  ServerConn(Engine& engine, std::string areaName, uint64_t index, TcpSettings settings = {});

  void Accepted(std::shared_ptr<Link> conn) override;
  void run() override;

  utils::Status SendOld(uint64_t msgID, std::optional<std::string_view> data,
                        std::optional<std::string_view> dataplus, bool waite);

 protected:
  void OnFrame() override;
  Side UnregisteredSide() const override { return Side::kServerTcp; }

 private:
  void Hold();  // on the timer's strand

  std::atomic<int64_t> lastFrame_{0};  // steady-clock ns of the last received frame
};

}  // namespace rive2duraz::engine
