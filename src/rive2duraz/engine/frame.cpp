#include "rive2duraz/engine/frame.h"

#include <algorithm>
#include <memory>
#include <span>

#include "protort/wire.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/protos/packet.pb.h"

namespace rive2duraz::engine {
namespace {

// The first allocation for a body; later ones at most double what has
// arrived, so memory follows the bytes actually received.
constexpr size_t kFirstChunk = 64 * 1024;

uint64_t LoadLittleEndian64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void StoreLittleEndian64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

utils::Result<std::string> MarshalPacket(uint64_t msgID, std::optional<std::string_view> data,
                                         std::optional<std::string_view> dataplus) {
  go_protos::Packet rec;
  rec.MsgID = msgID;
  if (data) rec.Data = std::string(*data);
  if (dataplus) rec.Dataplus = std::string(*dataplus);
  const size_t size = rec.Size();
  std::string frame(kFrameHeaderSize + size, '\0');
  StoreLittleEndian64(frame.data(), size);
  auto written = rec.MarshalTo(std::span<char>(frame.data() + kFrameHeaderSize, size));
  if (!written) return std::unexpected(written.error());
  return frame;
}

utils::Result<std::string> ReadFull(uint64_t length, Conn& conn) {
  std::string out;
  size_t have = 0;
  while (have < length) {
    if (have == out.size()) {
      const uint64_t left = length - have;
      const size_t grow = static_cast<size_t>(std::min<uint64_t>(left, std::max(kFirstChunk, out.size())));
      out.resize(out.size() + grow);
    }
    auto n = conn.Read(std::span<char>(out.data() + have, out.size() - have));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return utils::Fail(have == 0 ? kErrEOF : protort::kErrUnexpectedEOF);
    have += *n;
  }
  return out;
}

namespace {

// The usual body (known fields with their wire types, nothing else) read
// in place: the payloads view body inside owner. Anything else returns
// false and takes the full decoder, which gives its own errors.
bool DecodeInPlace(uint64_t size, std::string_view body, const std::shared_ptr<const void>& owner, Packet& p) {
  const uint8_t* d = protort::Bytes(body);
  const size_t len = body.size();
  size_t pos = 0;
  uint64_t msgID = 0;
  std::string_view data;
  std::string_view dataplus;
  while (pos < len) {
    uint64_t tag;
    if (protort::ReadVarint(d, len, pos, tag) != protort::WireFail::kNone) return false;
    if (tag == (1 << 3 | 0)) {
      if (protort::ReadVarint(d, len, pos, msgID) != protort::WireFail::kNone) return false;
    } else if (tag == (2 << 3 | 2)) {
      if (protort::ReadView(d, len, pos, data) != protort::WireFail::kNone) return false;
    } else if (tag == (3 << 3 | 2)) {
      if (protort::ReadView(d, len, pos, dataplus) != protort::WireFail::kNone) return false;
    } else {
      return false;
    }
  }
  p.MsgID = msgID;
  p.Size = size;
  p.Data = SharedBytes(owner, data);
  p.Dataplus = SharedBytes(owner, dataplus);
  return true;
}

}  // namespace

utils::Result<Packet> DecodePacketBody(uint64_t size, std::string_view body, const std::shared_ptr<const void>& owner) {
  Packet p;
  if (DecodeInPlace(size, body, owner, p)) return p;
  return DecodePacketBody(size, body);
}

utils::Result<Packet> DecodePacketBody(uint64_t size, std::string_view body) {
  go_protos::Packet rec;
  if (auto st = rec.Unmarshal(body); !st) {
    Log().Error("recv packet proto unmarshal error:{}", st.error().message());
    return std::unexpected(st.error());
  }
  Packet p;
  p.MsgID = rec.MsgID;
  p.Size = size;
  p.Data = SharedBytes(rec.Data ? std::move(*rec.Data) : std::string());
  p.Dataplus = SharedBytes(rec.Dataplus ? std::move(*rec.Dataplus) : std::string());
  return p;
}

utils::Result<Packet> RecvPackage(Conn& conn) {
  auto head = ReadFull(kFrameHeaderSize, conn);
  if (!head) return std::unexpected(head.error());
  const uint64_t size = LoadLittleEndian64(head->data());
  if (size > kMaxPacketSize) return utils::Fail(kErrPacketSizeTooBig);
  auto body = ReadFull(size, conn);
  if (!body) return std::unexpected(body.error());
  auto owned = std::make_shared<const std::string>(std::move(*body));
  return DecodePacketBody(size, *owned, owned);
}

utils::Status FrameCutter::Cut(std::string_view& in, std::vector<Packet>& out) {
  // The complete frames first, so that their bytes are copied once into one
  // block that their payloads share: one allocation per read rather than
  // two per payload, and no copy of each payload of its own.
  size_t whole = 0;
  bool too_big = false;
  while (in.size() - whole >= kFrameHeaderSize) {
    const uint64_t size = LoadLittleEndian64(in.data() + whole);
    if (size > kMaxPacketSize) {
      too_big = true;
      break;
    }
    if (in.size() - whole - kFrameHeaderSize < size) break;
    whole += kFrameHeaderSize + static_cast<size_t>(size);
  }
  if (whole > 0) {
    auto block = std::make_shared_for_overwrite<char[]>(whole);
    std::copy_n(in.data(), whole, block.get());
    const std::shared_ptr<const void> owner(block, block.get());
    std::string_view frames(block.get(), whole);
    while (!frames.empty()) {
      const uint64_t size = LoadLittleEndian64(frames.data());
      auto p = DecodePacketBody(size, frames.substr(kFrameHeaderSize, size), owner);
      if (!p) return std::unexpected(p.error());
      out.push_back(std::move(*p));
      frames.remove_prefix(kFrameHeaderSize + size);
      in.remove_prefix(kFrameHeaderSize + size);
    }
  }
  if (too_big) return utils::Fail(kErrPacketSizeTooBig);
  return {};
}

utils::Status FrameCutter::Feed(std::string_view bytes, std::vector<Packet>& out) {
  if (held_.empty()) {
    // The common case: whole frames straight from what was read.
    if (auto st = Cut(bytes, out); !st) return st;
    held_.assign(bytes);
    return {};
  }
  held_.append(bytes);
  std::string_view in(held_);
  if (auto st = Cut(in, out); !st) return st;
  held_.erase(0, held_.size() - in.size());
  return {};
}

const utils::Error& FrameCutter::EndError() const {
  if (held_.empty() || held_.size() == kFrameHeaderSize) return kErrEOF;
  return protort::kErrUnexpectedEOF;
}

utils::Result<Packet> DecodeWsMessage(std::string_view msg) {
  if (msg.size() < kFrameHeaderSize) return utils::Fail(kErrWsMessageTooShort);
  const uint64_t size = LoadLittleEndian64(msg.data());
  if (size > kMaxPacketSize) return utils::Fail(kErrPacketSizeTooBig);
  return DecodePacketBody(size, msg.substr(kFrameHeaderSize));
}

utils::Result<Packet> DecodeWsMessage(std::shared_ptr<const std::string> msg) {
  if (msg->size() < kFrameHeaderSize) return utils::Fail(kErrWsMessageTooShort);
  const uint64_t size = LoadLittleEndian64(msg->data());
  if (size > kMaxPacketSize) return utils::Fail(kErrPacketSizeTooBig);
  std::string_view body = std::string_view(*msg).substr(kFrameHeaderSize);
  return DecodePacketBody(size, body, msg);
}

utils::Result<Packet> RecvWsPackage(WsConn& conn) {
  auto msg = conn.ReadMessage();
  if (!msg) return std::unexpected(msg.error());
  return DecodeWsMessage(std::make_shared<const std::string>(std::move(*msg)));
}

}  // namespace rive2duraz::engine
