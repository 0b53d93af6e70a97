// What a session needs of its transport connection, whatever it is: read one
// packet, write one frame whole, close, the remote address. `StreamLink`
// (a TCP connection), `QuicLink` (a QUIC connection and its one stream) and
// `WsLink` (a WebSocket connection, one frame per binary message) adapt them.
//
// Links over real connections read without a task waiting on them: what
// arrives goes to the frame cutter on the connection's strand. A TCP link
// also writes from the writer's own thread as far as the socket takes it.
//
// Links are safe to share between threads: one reader, any number of
// writers (each frame goes out whole) and `Close` from anywhere.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/packet.h"
#include "utils/error.h"

namespace rive2duraz::engine {

class TcpConn;

// Every packet one read completed; false stops the reading.
using PacketBatchFn = std::function<bool(std::vector<Packet>&)>;
// The failure that ended the reading.
using ReadEndFn = std::function<void(const utils::Error&)>;

class Link {
 public:
  virtual ~Link() = default;
  virtual utils::Result<Packet> ReadPacket() = 0;
  virtual utils::Status WriteFrame(std::string_view frame) = 0;
  // Stream links write the frames in one piece, message links one message
  // each (stopping at the first failure).
  virtual utils::Status WriteFrames(std::span<const std::string_view> frames);

  // Whether WriteFramesAsync works without blocking.
  virtual bool Async() const { return false; }
  // Whether StartReading works without a waiting task.
  virtual bool ReadsAsync() const { return Async(); }
  // Whether WriteFrames only appends to a buffer in memory (it blocks only
  // while that buffer is full), so a sender may write it on its own thread.
  virtual bool WritesInline() const { return false; }
  // Reads until the link fails or on_batch says stop; on_batch and on_end
  // run on an I/O thread and must not block. Links that read async only.
  virtual void StartReading(PacketBatchFn /*on_batch*/, ReadEndFn /*on_end*/) {}
  // Writes the frames whole and in order without blocking, as far as they
  // go out at once: the result when that was all of them (or the write
  // failed); otherwise nullopt, and WriteRestAsync must follow, which sends
  // the rest and gives done its result later on an I/O thread. The frames
  // stay valid until then. One writer at a time. Async links only.
  virtual std::optional<utils::Status> TryWriteFrames(std::span<const std::string_view> frames);
  virtual void WriteRestAsync(std::function<void(utils::Status)> done);
  // A byte stream may take several frames in one write; a message
  // transport takes exactly one frame per message.
  virtual bool IsStream() const = 0;
  // Only a WebSocket close reports a failure (a second close).
  virtual utils::Status Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

class StreamLink : public Link {
 public:
  explicit StreamLink(std::shared_ptr<Conn> conn);
  utils::Result<Packet> ReadPacket() override;
  bool Async() const override { return tcp_ != nullptr; }
  void StartReading(PacketBatchFn on_batch, ReadEndFn on_end) override;
  std::optional<utils::Status> TryWriteFrames(std::span<const std::string_view> frames) override;
  void WriteRestAsync(std::function<void(utils::Status)> done) override;
  utils::Status WriteFrame(std::string_view frame) override { return conn_->Write(frame); }
  bool IsStream() const override { return true; }
  utils::Status Close() override {
    conn_->Close();
    return {};
  }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Conn& conn() { return *conn_; }

 private:
  const std::shared_ptr<Conn> conn_;
  const std::shared_ptr<TcpConn> tcp_;  // conn_ when it is a real TCP connection
  // Only the one writer touches these.
  std::vector<iovec> iov_;
  std::vector<std::string_view> rest_;  // what TryWriteFrames left
};

// Every close of an overlay QUIC connection carries application error code
// 0 and an empty reason.
class QuicLink : public Link {
 public:
  QuicLink(std::shared_ptr<QuicConn> conn, std::shared_ptr<Conn> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  utils::Result<Packet> ReadPacket() override;
  bool ReadsAsync() const override { return stream_->CanReadAsync(); }
  bool WritesInline() const override { return true; }
  void StartReading(PacketBatchFn on_batch, ReadEndFn on_end) override;
  utils::Status WriteFrame(std::string_view frame) override { return stream_->Write(frame); }
  utils::Status WriteFrames(std::span<const std::string_view> frames) override {
    return stream_->WriteGather(frames);
  }
  bool IsStream() const override { return true; }
  utils::Status Close() override {
    conn_->CloseWithError(0, "");
    return {};
  }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  QuicConn& conn() { return *conn_; }
  Conn& stream() { return *stream_; }

 private:
  const std::shared_ptr<QuicConn> conn_;
  const std::shared_ptr<Conn> stream_;
};

// Closing shuts the underlying connection without a closing message.
class WsLink : public Link {
 public:
  explicit WsLink(std::shared_ptr<WsConn> conn) : conn_(std::move(conn)) {}
  utils::Result<Packet> ReadPacket() override;
  bool ReadsAsync() const override { return conn_->CanReadAsync(); }
  bool Async() const override { return conn_->CanWriteAsync(); }
  void StartReading(PacketBatchFn on_batch, ReadEndFn on_end) override;
  // One binary message per frame, gathered into one write.
  std::optional<utils::Status> TryWriteFrames(std::span<const std::string_view> frames) override {
    return conn_->TryWriteMessages(frames);
  }
  void WriteRestAsync(std::function<void(utils::Status)> done) override { conn_->WriteRestAsync(std::move(done)); }
  // Holds lockWrite: one message at a time on the connection.
  utils::Status WriteFrame(std::string_view frame) override;
  bool IsStream() const override { return false; }
  utils::Status Close() override { return conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  WsConn& conn() { return *conn_; }

 private:
  const std::shared_ptr<WsConn> conn_;
  std::mutex lockWrite_;  // serialises every message written on conn_
};

}  // namespace rive2duraz::engine
