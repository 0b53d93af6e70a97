// The transport connections the engine's handshake and frame code work on:
// a byte stream (a TCP connection or the one stream of a QUIC connection),
// a QUIC connection and a WebSocket connection. The concrete transports
// implement them; tests use in-memory ones.
//
// One reader and any number of serialised writers may use a connection at
// once; `Close` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace rive2duraz::engine {

// The end of a stream before the first byte of what was to be read. Never
// destroyed: I/O threads may still copy it while the process exits.
inline const utils::Error& kErrEOF = *new utils::Error("EOF");

// A point on the monotonic clock, so a step of the wall clock (or of the
// network time) moves no deadline. A wall-clock time given instead is
// taken once, as the same distance from now.
struct MonoTime : std::chrono::steady_clock::time_point {
  using Base = std::chrono::steady_clock::time_point;
  MonoTime(Base t) : Base(t) {}  // NOLINT: implicit on purpose
  MonoTime(std::chrono::system_clock::time_point t)  // NOLINT
      : Base(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - std::chrono::system_clock::now())) {}
};
using Deadline = std::optional<MonoTime>;

// The pieces joined into one text, for a write that takes one piece.
std::string JoinPieces(std::span<const std::string_view> pieces);

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what has arrived, at most buf.size() bytes, waiting for at least
  // one; 0 means the peer ended the stream.
  virtual utils::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of bytes in one piece.
  virtual utils::Status Write(std::string_view bytes) = 0;
  // Writes the pieces back to back in one piece.
  virtual utils::Status WriteGather(std::span<const std::string_view> pieces);
  virtual void Close() = 0;
  // host:port of the remote end.
  virtual std::string RemoteAddr() const = 0;
  // Limits later reads and writes; nullopt lifts the limit.
  virtual void SetDeadline(Deadline deadline) = 0;

  // Reading without a waiting task, for streams that can: once, after the
  // last Read, what arrives goes to on_data on an I/O thread (it must not
  // block; false stops the reading), and on_end gets the failure that ended
  // the stream (kErrEOF at its end). Deadlines do not apply. False when the
  // stream cannot read so; nothing is started then.
  virtual bool CanReadAsync() const { return false; }
  virtual bool ReadAsync(std::function<bool(std::string_view)> /*on_data*/,
                         std::function<void(const utils::Error&)> /*on_end*/) {
    return false;
  }
};

class QuicConn {
 public:
  virtual ~QuicConn() = default;
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// One whole message read without a copy of its own: bytes stay valid while
// owner is held.
struct WsMessage {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // One whole message, whatever its data type.
  virtual utils::Result<std::string> ReadMessage() = 0;
  // Whether the message the last successful ReadMessage returned was binary
  // rather than text: the handshake refuses a text answer.
  virtual bool LastMessageBinary() const { return true; }
  virtual utils::Status WriteMessage(std::string_view bytes) = 0;  // one binary message
  // Closes the underlying connection; a second close fails with "use of
  // closed network connection".
  virtual utils::Status Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  // Applies to the underlying connection.
  virtual void SetDeadline(Deadline deadline) = 0;
  // When the last ReadMessage failed on the peer's closing message: its
  // status code.
  virtual std::optional<uint16_t> CloseCode() const { return std::nullopt; }

  // One whole message of at most max bytes; a longer one fails with
  // kErrWsMessageTooLong and closes the connection, having claimed no more
  // memory than max.
  virtual utils::Result<std::string> ReadMessageUpTo(size_t max);

  // Reading without a waiting task, as Conn::ReadAsync: once, after the
  // last ReadMessage, each whole message goes to on_message on an I/O
  // thread, and on_end gets the failure ReadMessage would have returned
  // (CloseCode is set first).
  virtual bool CanReadAsync() const { return false; }
  virtual bool ReadMessagesAsync(std::function<bool(std::string&)> /*on_message*/,
                                 std::function<void(const utils::Error&)> /*on_end*/) {
    return false;
  }
  // As ReadMessagesAsync, but on_batch gets every whole message one read
  // of the socket completed (it may take them), so a burst of small
  // messages costs one hand-over; a message may view the buffer it was
  // read into. The default hands them over one by one.
  virtual bool ReadBatchesAsync(std::function<bool(std::vector<WsMessage>&)> on_batch,
                                std::function<void(const utils::Error&)> on_end);

  // Writing without a waiting task, for connections that can: each
  // message binary and whole, back to back, as far as the socket takes
  // them now; the result when that was all (or the write failed),
  // otherwise nullopt, and WriteRestAsync must follow, which sends the rest
  // and gives done its result on an I/O thread. The bytes stay valid until
  // then. One such writer at a time, none while WriteMessage runs.
  virtual bool CanWriteAsync() const { return false; }
  virtual std::optional<utils::Status> TryWriteMessages(std::span<const std::string_view> messages);
  virtual void WriteRestAsync(std::function<void(utils::Status)> done) { done({}); }
};

// A first message longer than the reader accepts.
inline const utils::Error& kErrWsMessageTooLong = ::utils::ErrorConstant("websocket: message longer than allowed here");

}  // namespace rive2duraz::engine
