#include "rive2duraz/engine/net/conn.h"

namespace rive2duraz::engine {

std::string JoinPieces(std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  std::string joined;
  joined.reserve(total);
  for (auto p : pieces) joined += p;
  return joined;
}

utils::Status Conn::WriteGather(std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) return Write(pieces.front());
  return Write(JoinPieces(pieces));
}

utils::Result<std::string> WsConn::ReadMessageUpTo(size_t max) {
  auto msg = ReadMessage();
  if (msg && msg->size() > max) {
    (void)Close();
    return utils::Fail(kErrWsMessageTooLong);
  }
  return msg;
}

}  // namespace rive2duraz::engine
