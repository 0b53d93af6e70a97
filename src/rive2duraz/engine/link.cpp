#include "rive2duraz/engine/link.h"

#include <utility>

#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/net/tcp_conn.h"

namespace rive2duraz::engine {

utils::Status Link::WriteFrames(std::span<const std::string_view> frames) {
  if (frames.size() == 1) return WriteFrame(frames.front());
  if (!IsStream()) {
    for (auto f : frames) {
      if (auto st = WriteFrame(f); !st) return st;
    }
    return {};
  }
  return WriteFrame(JoinPieces(frames));
}

std::optional<utils::Status> Link::TryWriteFrames(std::span<const std::string_view> frames) {
  return WriteFrames(frames);
}

void Link::WriteRestAsync(std::function<void(utils::Status)> done) { done({}); }

namespace {

// Cuts the frames out of a byte stream's async reads: start gets the byte
// and end handlers to hand to the stream.
template <typename Start>
void CutFrames(Start start, PacketBatchFn on_batch, ReadEndFn on_end) {
  auto cutter = std::make_shared<FrameCutter>();
  auto ended = std::make_shared<ReadEndFn>(std::move(on_end));
  start(
      [cutter, ended, on_batch = std::move(on_batch), batch = std::vector<Packet>()](std::string_view bytes) mutable {
        batch.clear();
        auto st = cutter->Feed(bytes, batch);
        if (!batch.empty() && !on_batch(batch)) return false;
        if (!st) {
          (*ended)(st.error());
          return false;
        }
        return true;
      },
      [cutter, ended](const utils::Error& e) { (*ended)(e == kErrEOF ? cutter->EndError() : e); });
}

}  // namespace

StreamLink::StreamLink(std::shared_ptr<Conn> conn)
    : conn_(std::move(conn)), tcp_(std::dynamic_pointer_cast<TcpConn>(conn_)) {}

void StreamLink::StartReading(PacketBatchFn on_batch, ReadEndFn on_end) {
  CutFrames([&](auto on_data, auto end) { tcp_->StartReadLoop(std::move(on_data), std::move(end)); },
            std::move(on_batch), std::move(on_end));
}

void QuicLink::StartReading(PacketBatchFn on_batch, ReadEndFn on_end) {
  CutFrames([&](auto on_data, auto end) { (void)stream_->ReadAsync(std::move(on_data), std::move(end)); },
            std::move(on_batch), std::move(on_end));
}

void WsLink::StartReading(PacketBatchFn on_batch, ReadEndFn on_end) {
  auto ended = std::make_shared<ReadEndFn>(std::move(on_end));
  (void)conn_->ReadMessagesAsync(
      [ended, on_batch = std::move(on_batch), batch = std::vector<Packet>()](std::string& msg) mutable {
        auto p = DecodeWsMessage(std::make_shared<const std::string>(std::move(msg)));
        if (!p) {
          (*ended)(p.error());
          return false;
        }
        batch.clear();
        batch.push_back(std::move(*p));
        return on_batch(batch);
      },
      [ended](const utils::Error& e) { (*ended)(e); });
}

std::optional<utils::Status> StreamLink::TryWriteFrames(std::span<const std::string_view> frames) {
  iov_.clear();
  size_t total = 0;
  for (auto f : frames) {
    iov_.push_back({const_cast<char*>(f.data()), f.size()});
    total += f.size();
  }
  auto n = tcp_->TryWriteSome(iov_);
  if (!n) return utils::Status(std::unexpected(n.error()));
  if (*n == total) return utils::Status{};
  // The rest goes out on the strand, from where the first write stopped.
  rest_.clear();
  size_t skip = *n;
  for (auto f : frames) {
    if (skip >= f.size()) {
      skip -= f.size();
      continue;
    }
    rest_.push_back(f.substr(skip));
    skip = 0;
  }
  return std::nullopt;
}

void StreamLink::WriteRestAsync(std::function<void(utils::Status)> done) {
  tcp_->WriteAsync(rest_, std::move(done));
  rest_.clear();
}

utils::Result<Packet> StreamLink::ReadPacket() { return RecvPackage(*conn_); }

utils::Result<Packet> QuicLink::ReadPacket() { return RecvQuicPackage(*stream_); }

utils::Result<Packet> WsLink::ReadPacket() { return RecvWsPackage(*conn_); }

utils::Status WsLink::WriteFrame(std::string_view frame) {
  std::lock_guard lock(lockWrite_);
  return conn_->WriteMessage(frame);
}

}  // namespace rive2duraz::engine
