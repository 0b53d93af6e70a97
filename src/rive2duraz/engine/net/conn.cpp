#include "rive2duraz/engine/net/conn.h"

#include <utility>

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

bool WsConn::ReadBatchesAsync(std::function<bool(std::vector<WsMessage>&)> on_batch,
                              std::function<void(const utils::Error&)> on_end) {
  return ReadMessagesAsync(
      [on_batch = std::move(on_batch), batch = std::vector<WsMessage>()](std::string& msg) mutable {
        auto owned = std::make_shared<const std::string>(std::move(msg));
        batch.clear();
        batch.push_back({owned, *owned});
        return on_batch(batch);
      },
      std::move(on_end));
}

std::optional<utils::Status> WsConn::TryWriteMessages(std::span<const std::string_view> messages) {
  for (auto m : messages) {
    if (auto st = WriteMessage(m); !st) return st;
  }
  return utils::Status{};
}

}  // namespace rive2duraz::engine
