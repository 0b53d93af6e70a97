// The overlay frame: an 8-byte little-endian body length (at most 2^30) and
// the encoded `Packet` record, on a byte stream or as one WebSocket message.
// `MarshalPacket` builds a frame; the readers take one frame off a
// connection.
//
// The functions keep no state and may run on any thread; each connection
// has one reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/net/frame_budget.h"
#include "rive2duraz/engine/packet.h"
#include "utils/error.h"

namespace rive2duraz::engine {

inline constexpr uint64_t kMaxPacketSize = uint64_t{1} << 30;
inline constexpr size_t kFrameHeaderSize = 8;

inline const utils::Error& kErrPacketSizeTooBig = ::utils::ErrorConstant("packet size too big");
inline const utils::Error& kErrWsMessageTooShort = ::utils::ErrorConstant("websocket message shorter than a frame header");
inline const utils::Error& kErrPartialFrameBudget = ::utils::ErrorConstant("no room for partial frames");


// One buffer: the body length, then the encoded record. An absent payload
// and an empty one encode alike. The payloads are copied once, straight
// into the frame.
utils::Result<std::string> MarshalPacket(uint64_t msgID, std::optional<std::string_view> data,
                                         std::optional<std::string_view> dataplus);

// Exactly length bytes from the stream. The buffer grows with what has
// arrived, so a peer announcing a large body and sending little claims
// little memory. Errors: kErrEOF when the stream ends before the first
// byte, the unexpected-end error when it ends later, or the transport's.
utils::Result<std::string> ReadFull(uint64_t length, Conn& conn);
inline utils::Result<std::string> ReadQuicFull(uint64_t length, Conn& stream) { return ReadFull(length, stream); }

// One frame from a TCP connection or a QUIC stream.
utils::Result<Packet> RecvPackage(Conn& conn);
inline utils::Result<Packet> RecvQuicPackage(Conn& stream) { return RecvPackage(stream); }
// One WebSocket message; the body is everything after the length field,
// which is only checked against the limit and reported as Size.
utils::Result<Packet> RecvWsPackage(WsConn& conn);
// The frame of one WebSocket message, as RecvWsPackage reads it.
utils::Result<Packet> DecodeWsMessage(std::string_view msg);
// The same, the payloads viewing the message, which they keep.
utils::Result<Packet> DecodeWsMessage(std::shared_ptr<const std::string> msg);
// The same, the payloads viewing msg inside owner, which they keep.
utils::Result<Packet> DecodeWsMessage(std::string_view msg, const std::shared_ptr<const void>& owner);



// Cuts whole frames out of a byte stream as it arrives in pieces. The
// cutter owns the buffer the stream is read into: the payloads of whole
// frames view it (no copy), and the rest of a frame too large for it is
// read straight into a block of the frame's size, which its packet then
// keeps. Memory grows with the bytes received, never with what a peer
// announced, and what a frame holds beyond one read buffer before it
// completes is reserved in the budget. One reader uses it.
class FrameCutter {
 public:
  explicit FrameCutter(PartialFrameBudget& budget = PartialFrames()) : budget_(budget) {}
  ~FrameCutter();
  FrameCutter(const FrameCutter&) = delete;
  FrameCutter& operator=(const FrameCutter&) = delete;

  // Where the next read goes: never empty, unless the budget has no room
  // for the frame's next block (then nothing changed; ask again once
  // RoomNeeded bytes may be free).
  std::span<char> Buffer();
  size_t RoomNeeded() const { return want_; }
  // n bytes were read into what Buffer gave: every frame they complete
  // goes to out. A failure (too large, not decodable) ends the stream.
  utils::Status Filled(size_t n, std::vector<Packet>& out);

  // Copies bytes in and cuts them, as a reader that cannot read into the
  // cutter does. Fails with kErrPartialFrameBudget when the budget has no
  // room (such a reader cannot wait).
  utils::Status Feed(std::string_view bytes, std::vector<Packet>& out);
  // What the end of the stream means here: kErrEOF at a frame boundary or
  // right after a header, the unexpected-end error inside a header or body.
  const utils::Error& EndError() const;

 private:
  void Unreserve();
  // After a large frame a read buffer holds about kLargeRead (whole frames
  // of the last one's size); frames larger than that are read header first.
  static constexpr size_t kLargeRead = 256 * 1024;
  bool HeaderFirst() const { return large_run_ && last_large_ > kLargeRead; }

  PartialFrameBudget& budget_;
  // The read buffer; its packets share it.
  std::shared_ptr<char[]> block_;
  size_t cap_ = 0;
  size_t begin_ = 0;  // the start of the frame not yet complete
  size_t end_ = 0;    // the end of what was read
  // A frame too large for a read buffer, while its bytes come (malloc'd,
  // large_size_ bytes, of which large_cap_ are reserved and read into).
  char* large_ = nullptr;
  size_t large_size_ = 0;
  size_t large_cap_ = 0;
  size_t large_have_ = 0;
  size_t large_total_ = 0;  // header and body
  size_t reserved_ = 0;     // of the budget, for large_
  size_t want_ = 0;         // what Buffer could not reserve
  bool large_run_ = false;  // the last frame was larger than a read buffer
  size_t last_large_ = 0;   // its size, header included
  size_t block_extra_ = 0;  // of the budget, for block_ beyond a read buffer
};

// Decodes a frame body into a packet with Size = size; logs a decoding
// failure and returns it.
utils::Result<Packet> DecodePacketBody(uint64_t size, std::string_view body);
// The same, the payloads viewing body inside owner, which they keep.
utils::Result<Packet> DecodePacketBody(uint64_t size, std::string_view body, const std::shared_ptr<const void>& owner);

}  // namespace rive2duraz::engine
