#include "rive2duraz/engine/link.h"

#include "rive2duraz/engine/frame.h"

namespace rive2duraz::engine {

utils::Result<Packet> StreamLink::ReadPacket() { return RecvPackage(*conn_); }

utils::Result<Packet> QuicLink::ReadPacket() { return RecvQuicPackage(*stream_); }

utils::Result<Packet> WsLink::ReadPacket() { return RecvWsPackage(*conn_); }

utils::Status WsLink::WriteFrame(std::string_view frame) {
  std::lock_guard lock(lockWrite_);
  return conn_->WriteMessage(frame);
}

}  // namespace rive2duraz::engine
