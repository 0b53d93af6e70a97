#include "rive2duraz/engine/frame.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>
#include <memory>
#include <span>

#include "protort/wire.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/net/read_block.h"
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

namespace {

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// A bytes field as the record encodes it: tag, length, the bytes; nothing
// when empty.
size_t BytesFieldSize(std::string_view b) { return b.empty() ? 0 : 1 + VarintSize(b.size()) + b.size(); }

char* PutBytesField(char* p, char tag, std::string_view b) {
  if (b.empty()) return p;
  *p++ = tag;
  p = PutVarint(p, b.size());
  return std::copy_n(b.data(), b.size(), p);
}

}  // namespace

utils::Result<std::string> MarshalPacket(uint64_t msgID, std::optional<std::string_view> data,
                                         std::optional<std::string_view> dataplus) {
  // The record's own encoding (fields in number order, zero values left
  // out), written in place: the record would copy each payload into itself
  // first, and a zero-filled frame would be written twice.
  const std::string_view d = data.value_or(std::string_view());
  const std::string_view dp = dataplus.value_or(std::string_view());
  const size_t size = (msgID != 0 ? 1 + VarintSize(msgID) : 0) + BytesFieldSize(d) + BytesFieldSize(dp);
  std::string frame;
  frame.resize_and_overwrite(kFrameHeaderSize + size, [&](char* buf, size_t) {
    StoreLittleEndian64(buf, size);
    char* p = buf + kFrameHeaderSize;
    if (msgID != 0) {
      *p++ = 1 << 3 | 0;
      p = PutVarint(p, msgID);
    }
    p = PutBytesField(p, 2 << 3 | 2, d);
    p = PutBytesField(p, 3 << 3 | 2, dp);
    return static_cast<size_t>(p - buf);
  });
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


namespace {

// The read buffer: the whole frames a read completes are cut from it in
// place, and their packets keep it.
constexpr size_t kReadBlock = 64 * 1024;
// A smaller room left in the buffer is not worth a read: the next read
// goes to a fresh buffer.
constexpr size_t kMinRead = 4 * 1024;
// A frame larger than a read buffer gets a block of its own, at first at
// most this large (or twice what has arrived), then doubled as its bytes
// come, up to the frame's size.
constexpr size_t kFirstLargeBlock = 256 * 1024;
// Whole frames of one read that together are smaller are copied out of
// the read buffer.
constexpr size_t kCopyBelow = 16 * 1024;

}  // namespace

FrameCutter::~FrameCutter() {
  if (large_) GiveReadBlock(large_, large_size_);
  Unreserve();
  if (block_extra_ > 0) budget_.Release(block_extra_);
}

void FrameCutter::Unreserve() {
  if (reserved_ == 0) return;
  budget_.Release(std::exchange(reserved_, 0));
}

std::span<char> FrameCutter::Buffer() {
  want_ = 0;
  if (large_) {
    if (large_have_ == large_cap_) {
      const size_t next = std::min(large_total_, std::max(kFirstLargeBlock, 2 * large_have_));
      const size_t more = next - large_cap_;
      if (!budget_.TryReserve(more)) {
        want_ = more;
        return {};
      }
      reserved_ += more;
      if (next > large_size_) {
        // Large blocks are mapped memory, which grows in place.
        char* grown = static_cast<char*>(std::realloc(large_, next));
        if (!grown) throw std::bad_alloc();
        large_ = grown;
        large_size_ = next;
      }
      large_cap_ = next;
    }
    return {large_ + large_have_, large_cap_ - large_have_};
  }
  const size_t tail = end_ - begin_;
  if (block_ && tail >= kFrameHeaderSize) {
    // Filled checked the length against the limit.
    const size_t total = kFrameHeaderSize + static_cast<size_t>(LoadLittleEndian64(block_.get() + begin_));
    if (begin_ + total <= cap_) return {block_.get() + end_, cap_ - end_};
    if (total > kReadBlock) {
      const size_t first = std::min(total, std::max(kFirstLargeBlock, 2 * tail));
      if (!budget_.TryReserve(first)) {
        want_ = first;
        return {};
      }
      reserved_ = first;
      try {
        large_ = TakeReadBlock(first, large_size_);
      } catch (...) {
        Unreserve();
        throw;
      }
      std::copy_n(block_.get() + begin_, tail, large_);
      large_cap_ = first;
      large_have_ = tail;
      large_total_ = total;
      // The read buffer carries on after the frame, from where it began.
      end_ = begin_;
      return {large_ + large_have_, large_cap_ - large_have_};
    }
  } else if (block_ && cap_ - end_ >= kMinRead) {
    // After a very large frame the next is likely as large: its header
    // alone is read first, so that its body goes straight into its own
    // block.
    if (HeaderFirst()) return {block_.get() + end_, begin_ + kFrameHeaderSize - end_};
    return {block_.get() + end_, cap_ - end_};
  }
  // A fresh read buffer, the start of the frame (less than one buffer)
  // moved along. After a large frame it holds a few frames of that size,
  // so that frames like it are read whole, several a read, in place; what
  // it holds beyond an ordinary buffer is reserved.
  size_t size = kReadBlock;
  size_t extra = 0;
  if (large_run_ && !HeaderFirst()) {
    const size_t n = (kLargeRead + last_large_ - 1) / last_large_;
    if (budget_.TryReserve(n * last_large_ - kReadBlock)) {
      size = n * last_large_;
      extra = size - kReadBlock;
    }
  }
  auto fresh = TakeReadBlock(size);
  if (tail > 0) std::copy_n(block_.get() + begin_, tail, fresh.get());
  block_ = std::move(fresh);
  if (block_extra_ > 0) budget_.Release(std::exchange(block_extra_, 0));
  block_extra_ = extra;
  cap_ = size;
  begin_ = 0;
  end_ = tail;
  if (HeaderFirst() && tail < kFrameHeaderSize) return {block_.get() + end_, kFrameHeaderSize - end_};
  return {block_.get() + end_, cap_ - end_};
}

utils::Status FrameCutter::Filled(size_t n, std::vector<Packet>& out) {
  if (large_) {
    large_have_ += n;
    if (large_have_ < large_total_) return {};
    // Complete: the block goes to the packet whole, and its bytes leave the
    // budget.
    std::shared_ptr<char[]> block = ShareReadBlock(std::exchange(large_, nullptr), large_size_);
    Unreserve();
    const std::shared_ptr<const void> owner(block, block.get());
    const uint64_t size = large_total_ - kFrameHeaderSize;
    auto p = DecodePacketBody(size, std::string_view(block.get() + kFrameHeaderSize, size), owner);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
    large_run_ = true;
    last_large_ = large_total_;
    // Unless frames this large are read header first, the next read goes
    // to a fresh buffer sized for them.
    if (!HeaderFirst()) end_ = begin_ = cap_;
    return {};
  }
  end_ += n;
  // The whole frames first: a few small ones are copied into a block of
  // their own, so that a payload kept long keeps its read's bytes only, not
  // the whole read buffer; larger runs are cut in place.
  size_t whole = 0;
  bool too_big = false;
  while (end_ - begin_ - whole >= kFrameHeaderSize) {
    const uint64_t size = LoadLittleEndian64(block_.get() + begin_ + whole);
    if (size > kMaxPacketSize) {
      too_big = true;
      break;
    }
    if (end_ - begin_ - whole - kFrameHeaderSize < size) break;
    whole += kFrameHeaderSize + static_cast<size_t>(size);
  }
  if (whole > 0) {
    std::shared_ptr<const void> owner;
    const char* frames = block_.get() + begin_;
    if (whole < kCopyBelow) {
      auto copy = std::make_shared_for_overwrite<char[]>(whole);
      std::copy_n(frames, whole, copy.get());
      frames = copy.get();
      owner = std::shared_ptr<const void>(copy, copy.get());
    } else {
      owner = std::shared_ptr<const void>(block_, block_.get());
    }
    for (size_t at = 0; at < whole;) {
      const uint64_t size = LoadLittleEndian64(frames + at);
      auto p = DecodePacketBody(size, std::string_view(frames + at + kFrameHeaderSize, size), owner);
      if (!p) return std::unexpected(p.error());
      out.push_back(std::move(*p));
      at += kFrameHeaderSize + static_cast<size_t>(size);
      begin_ += kFrameHeaderSize + static_cast<size_t>(size);
      large_run_ = kFrameHeaderSize + size > kReadBlock;
      if (large_run_) last_large_ = kFrameHeaderSize + static_cast<size_t>(size);
    }
  }
  if (too_big) return utils::Fail(kErrPacketSizeTooBig);
  return {};
}

utils::Status FrameCutter::Feed(std::string_view bytes, std::vector<Packet>& out) {
  while (!bytes.empty()) {
    std::span<char> buf = Buffer();
    if (buf.empty()) return utils::Fail(kErrPartialFrameBudget);
    const size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.data(), n, buf.data());
    bytes.remove_prefix(n);
    if (auto st = Filled(n, out); !st) return st;
  }
  return {};
}

const utils::Error& FrameCutter::EndError() const {
  if (large_) return protort::kErrUnexpectedEOF;
  const size_t tail = end_ - begin_;
  if (tail == 0 || tail == kFrameHeaderSize) return kErrEOF;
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

utils::Result<Packet> DecodeWsMessage(std::string_view msg, const std::shared_ptr<const void>& owner) {
  if (msg.size() < kFrameHeaderSize) return utils::Fail(kErrWsMessageTooShort);
  const uint64_t size = LoadLittleEndian64(msg.data());
  if (size > kMaxPacketSize) return utils::Fail(kErrPacketSizeTooBig);
  return DecodePacketBody(size, msg.substr(kFrameHeaderSize), owner);
}

utils::Result<Packet> RecvWsPackage(WsConn& conn) {
  auto msg = conn.ReadMessage();
  if (!msg) return std::unexpected(msg.error());
  return DecodeWsMessage(std::make_shared<const std::string>(std::move(*msg)));
}

}  // namespace rive2duraz::engine
