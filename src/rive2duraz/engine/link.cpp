#include "rive2duraz/engine/link.h"

#include <algorithm>
#include <chrono>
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
  // A reader that hands over bytes it read cannot wait for room: a frame
  // the budget cannot hold ends the stream.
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

namespace {

// A TCP connection's reads go straight into the cutter's buffer; a frame
// for which the budget has no room stops the reading until a release wakes
// it (the peer's sending stalls meanwhile).
class CutterSink : public ReadSink {
 public:
  CutterSink(std::weak_ptr<TcpConn> conn, PacketBatchFn on_batch, ReadEndFn on_end, PartialFrameBudget& budget)
      : conn_(std::move(conn)), on_batch_(std::move(on_batch)), on_end_(std::move(on_end)), budget_(budget),
        cutter_(budget) {}
  ~CutterSink() override { CancelWait(); }

  std::span<char> Buffer() override {
    CancelWait();
    for (;;) {
      std::span<char> buf = cutter_.Buffer();
      if (!buf.empty()) {
        waiting_since_.reset();
        return buf;
      }
      if (!waiting_since_) waiting_since_ = std::chrono::steady_clock::now();
      wait_id_ = budget_.WaitForRoom(cutter_.RoomNeeded(), [conn = conn_] {
        if (auto c = conn.lock()) c->ResumeReading();
      });
      if (wait_id_ != 0) return {};
      // Room came meanwhile: ask again.
    }
  }
  // The wait counts from the frame's first refusal, however often a
  // release woke the reader meanwhile.
  std::chrono::nanoseconds WaitLimit() const override {
    const auto waited = std::chrono::steady_clock::now() - waiting_since_.value_or(std::chrono::steady_clock::now());
    return std::max(std::chrono::nanoseconds::zero(), budget_.wait_limit() - waited);
  }
  bool Filled(size_t n) override {
    batch_.clear();
    auto st = cutter_.Filled(n, batch_);
    if (!batch_.empty() && !on_batch_(batch_)) return false;
    if (!st) {
      on_end_(st.error());
      return false;
    }
    return true;
  }
  void Ended(const utils::Error& e) override {
    CancelWait();
    on_end_(e == kErrEOF ? cutter_.EndError() : e);
  }

 private:
  void CancelWait() {
    if (wait_id_ != 0) budget_.CancelWait(std::exchange(wait_id_, 0));
  }

  const std::weak_ptr<TcpConn> conn_;
  const PacketBatchFn on_batch_;
  const ReadEndFn on_end_;
  PartialFrameBudget& budget_;
  FrameCutter cutter_;
  std::vector<Packet> batch_;
  uint64_t wait_id_ = 0;  // of budget_, while the loop waits for room
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
};

}  // namespace

StreamLink::StreamLink(std::shared_ptr<Conn> conn)
    : conn_(std::move(conn)), tcp_(std::dynamic_pointer_cast<TcpConn>(conn_)) {}

void StreamLink::StartReading(PacketBatchFn on_batch, ReadEndFn on_end) {
  tcp_->StartReadLoop(std::make_shared<CutterSink>(tcp_, std::move(on_batch), std::move(on_end), PartialFrames()));
}

void QuicLink::StartReading(PacketBatchFn on_batch, ReadEndFn on_end) {
  CutFrames([&](auto on_data, auto end) { (void)stream_->ReadAsync(std::move(on_data), std::move(end)); },
            std::move(on_batch), std::move(on_end));
}

void WsLink::StartReading(PacketBatchFn on_batch, ReadEndFn on_end) {
  auto ended = std::make_shared<ReadEndFn>(std::move(on_end));
  (void)conn_->ReadBatchesAsync(
      [ended, on_batch = std::move(on_batch), batch = std::vector<Packet>()](std::vector<WsMessage>& msgs) mutable {
        batch.clear();
        for (auto& msg : msgs) {
          auto p = DecodeWsMessage(msg.bytes, msg.owner);
          if (!p) {
            // The packets before the bad message still count.
            if (!batch.empty() && !on_batch(batch)) return false;
            (*ended)(p.error());
            return false;
          }
          batch.push_back(std::move(*p));
        }
        return batch.empty() || on_batch(batch);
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
