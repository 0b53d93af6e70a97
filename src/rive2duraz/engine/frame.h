// The overlay frame: an 8-byte little-endian body length (at most 2^30) and
// the encoded `Packet` record, on a byte stream or as one WebSocket message.
// `MarshalPacket` builds a frame; the readers take one frame off a
// connection.
//
// The functions keep no state and may run on any thread; each connection
// has one reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/engine/net/conn.h"
#include "rive2duraz/engine/packet.h"
#include "utils/error.h"

namespace rive2duraz::engine {

inline constexpr uint64_t kMaxPacketSize = uint64_t{1} << 30;
inline constexpr size_t kFrameHeaderSize = 8;

inline const utils::Error kErrPacketSizeTooBig{"packet size too big"};
inline const utils::Error kErrWsMessageTooShort{"websocket message shorter than a frame header"};

// One buffer: the body length, then the encoded record. An absent payload
// and an empty one encode alike.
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

// Cuts whole frames out of a byte stream as it arrives in pieces; the
// buffer grows only with the bytes received. One reader uses it.
class FrameCutter {
 public:
  // Appends bytes and moves every complete frame's packet to out. A
  // failure (too large, not decodable) ends the stream.
  utils::Status Feed(std::string_view bytes, std::vector<Packet>& out);
  // What the end of the stream means here: kErrEOF at a frame boundary or
  // right after a header, the unexpected-end error inside a header or body.
  const utils::Error& EndError() const;

 private:
  utils::Status Cut(std::string_view& in, std::vector<Packet>& out);
  std::string held_;  // the start of a frame not yet complete
};

// Decodes a frame body into a packet with Size = size; logs a decoding
// failure and returns it.
utils::Result<Packet> DecodePacketBody(uint64_t size, std::string_view body);
// The same, the payloads viewing body inside owner, which they keep.
utils::Result<Packet> DecodePacketBody(uint64_t size, std::string_view body, const std::shared_ptr<const void>& owner);

}  // namespace rive2duraz::engine
