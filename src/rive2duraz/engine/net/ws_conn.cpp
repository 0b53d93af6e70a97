#include "rive2duraz/engine/net/ws_conn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "rive2duraz/engine/net/frame_budget.h"
#include "rive2duraz/engine/net/internal/await_on.h"
#include "rive2duraz/engine/net/read_block.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"
#include "rive2duraz/engine/net/internal/endpoint_text.h"

namespace rive2duraz::engine {

using internal::EndpointText;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using internal::AcceptOn;
using internal::AwaitOn;
using internal::OpResult;
using Strand = TcpConn::Strand;

// The first chunk of a message read; later ones grow with the message.
constexpr size_t kReadChunk = 64 * 1024;
// A polite close waits this long at most for the peer's answering close.
constexpr auto kCloseWait = std::chrono::seconds(1);
// An upgrade request is small; anything larger is hostile.
constexpr uint32_t kMaxRequestHeader = 64 * 1024;
constexpr uint64_t kMaxRequestBody = 64 * 1024;
// Read ahead after the upgrade, so a burst of small messages costs one read
// of the socket; Beast's reads of at least kWireDirect go straight to its
// buffer.
constexpr size_t kWireReadAhead = 64 * 1024;
constexpr size_t kWireDirect = 16 * 1024;
// Less room than this left in the read buffer is not worth a read.
constexpr size_t kMinRead = 4 * 1024;
// Frames up to this size are read whole into a read buffer (sized for a
// few of them after a large one); larger ones get a block of their own,
// at first at most kFirstLargeFrame (or twice what has arrived), doubled as
// their bytes come.
constexpr size_t kLargeFrame = 256 * 1024;
constexpr size_t kFirstLargeFrame = 4 << 20;
// Whole messages of one read that together are smaller are copied out of
// the read buffer, so a message kept long does not hold all of it.
constexpr size_t kCopyBelow = 16 * 1024;

// dst = src with the masking key applied from key byte phase on; dst may
// be src. Eight bytes at a time, which the compiler widens further.
void XorMask(char* dst, const char* src, size_t n, const unsigned char* key, size_t phase) {
  unsigned char k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(i + phase) & 3];
  uint64_t k64 = 0;
  std::memcpy(&k64, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]) ^ k[i & 7]);
}

// A frame header as it arrived. Only the simplest frames are read past
// Beast (kWhole): one whole binary message, masked as the peer's role
// requires, the length in its shortest form and within the limit, the
// reserved bits clear. Everything else (control frames, fragments, text,
// any fault) is Beast's to read, check and answer.
struct FrameHead {
  enum Kind { kMore, kWhole, kBeast } kind = kMore;
  size_t size = 0;  // header bytes, the masking key included
  uint64_t len = 0;
  uint8_t op = 0;
  bool fin = false;
  bool masked = false;
  unsigned char key[4] = {};
};

FrameHead ParseFrameHead(const unsigned char* p, size_t n, bool want_mask, uint64_t max, bool in_message) {
  FrameHead h;
  if (n < 2) return h;
  h.fin = (p[0] & 0x80) != 0;
  const bool rsv = (p[0] & 0x70) != 0;
  h.op = p[0] & 0x0f;
  h.masked = (p[1] & 0x80) != 0;
  const unsigned len7 = p[1] & 0x7f;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.size = 2 + ext + (h.masked ? 4 : 0);
  if (n < h.size) return h;
  bool shortest = true;
  if (len7 < 126) {
    h.len = len7;
  } else {
    for (size_t i = 0; i < ext; ++i) h.len = (h.len << 8) | p[2 + i];
    shortest = len7 == 126 ? h.len >= 126 : (h.len > 0xffff && (h.len >> 63) == 0);
  }
  if (h.masked) std::memcpy(h.key, p + 2 + ext, 4);
  const bool whole = h.fin && !rsv && h.op == 2 && h.masked == want_mask && shortest && h.len <= max && !in_message;
  h.kind = whole ? FrameHead::kWhole : FrameHead::kBeast;
  return h;
}

Deadline Earlier(const Deadline& a, const Deadline& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool IsWebsocketError(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

// A peer that drops a TLS connection without its closing alert has simply
// gone away, as on a plain connection.
utils::Error NetError(const error_code& ec) {
  if (ec == ssl::error::stream_truncated) return kErrEOF;
  if (ec == beast::error::timeout) return kErrIOTimeout;
  return SocketError(ec);
}

// The wire's handlers, type-erased. Each is called on the strand, from a
// handler of its own, never inside the call that started it.
// The message being read, as Beast's dynamic buffer: the string grows
// without zero fill, as Beast writes every byte it prepares before it
// commits them.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  MessageBuffer(std::string& s, size_t max) : s_(s), size_(s.size()), max_(max) {}

  size_t size() const { return size_; }
  size_t max_size() const { return max_; }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (size_ > max_ || n > max_ - size_) throw std::length_error("websocket message too long");
    // The length asked for, not the callback's: libstdc++ 12 hands it the grown capacity.
    s_.resize_and_overwrite(size_ + n, [want = size_ + n](char*, size_t) { return want; });
    return {s_.data() + size_, n};
  }
  void commit(size_t n) {
    size_ += std::min(n, s_.size() - size_);
    s_.resize(size_);
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }

 private:
  std::string& s_;
  size_t size_;
  const size_t max_;
};

using IoHandler = std::move_only_function<void(error_code, size_t)>;
using DoneHandler = std::move_only_function<void(error_code)>;

// The byte stream under Beast's websocket stream: one type for plain and
// TLS connections, with its handlers type-erased, so Beast's templates are
// compiled once. Used on the connection's strand, except TryWrite.
//
// Its write side is shared: Beast's own writes (handshake, control frames,
// WriteMessage) and the gathered writes of whole frames that TryWrite and
// Queue put on the socket go out one after the other, never mixed.
//
// After the upgrade it reads ahead into a buffer and knows where each frame
// ends. Beast is given exactly the frames it is to read, so it never holds
// bytes of a later frame; while a read loop takes them (SetSink), whole
// binary messages are cut from the buffer in place and unmasked there,
// without Beast, and only what they leave goes to Beast's read. The block
// of a large message is reserved in the process's partial-frame budget as
// it grows; while there is no room the read waits (the peer's sending
// stalls), and fails once the budget's wait limit has passed.
class WsWire {
 public:
  using executor_type = Strand;

  // tls null: plain. client: this side dialled (so what arrives is not
  // masked, and the handshake's answer is read first).
  WsWire(Strand strand, tcp::socket socket, ssl::context* tls, bool client)
      : strand_(std::move(strand)), client_(client), http_answer_(client) {
    if (tls) {
      tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }
  ~WsWire() {
    ReleaseLarge();
    ReleaseJoined();
  }

  executor_type get_executor() const { return strand_; }
  tcp::socket& Lowest() { return tls_ ? tls_->next_layer() : *plain_; }
  ssl::stream<tcp::socket>* Tls() { return tls_.get(); }

  // Bytes that arrived before the connection came here: read first.
  void Preload(std::string bytes) {
    if (bytes.empty()) return;
    cap_ = std::max(bytes.size(), kWireReadAhead);
    block_ = TakeReadBlock(cap_);
    lent_ = false;
    std::memcpy(block_.get(), bytes.data(), bytes.size());
    rpos_ = 0;
    rend_ = bytes.size();
  }
  // After the upgrade: what arrives is frames. Until then the server reads
  // its request as it comes (and checks that nothing follows it), and the
  // client its answer, of which Beast gets no byte past the header's end.
  void ReadAhead() {
    frames_ = true;
    http_answer_ = false;
  }
  void SetMessageMax(size_t max) { message_max_ = max; }
  // Runs before a read waits for the socket, when all that arrived has been
  // read; false fails that read (operation_aborted).
  void SetBeforeWait(std::function<bool()> f) { before_wait_ = std::move(f); }
  // Gets the whole binary messages cut past Beast, in order, before Beast's
  // read of anything after them completes; null gives every frame to Beast.
  void SetSink(std::function<void(WsMessage)> sink) {
    sink_ = std::move(sink);
    if (!sink_) ReleaseJoined();
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, asio::mutable_buffer b) { ReadSome(b, IoHandler(std::move(h))); }, token, first);
  }

  // Writes all of it before it completes, so a frame Beast writes in one
  // call is never split by another writer.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    std::vector<asio::const_buffer> v;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) v.emplace_back(*it);
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, std::vector<asio::const_buffer> v) { Queue(std::move(v), IoHandler(std::move(h)), false); },
        token, std::move(v));
  }

  // Queues a whole write. rest: it carries on a TryWrite that did not
  // finish, so it goes first.
  void Queue(std::vector<asio::const_buffer> bufs, IoHandler h, bool rest);
  // From any thread: writes what the socket takes now without waiting.
  // When some but not all of it went out, the socket is reserved for the
  // rest, which must follow at once with Queue(rest = true); when nothing
  // did, it is queued as any other write.
  utils::Result<size_t> TryWrite(std::span<const iovec> bufs, size_t total);
  // The failure of a queued write, which leaves the stream broken.
  std::optional<utils::Error> Failed() {
    utils::MutexLock lock(out_mu_);
    return out_err_;
  }
  void SetFailed(utils::Error e) {
    utils::MutexLock lock(out_mu_);
    if (!out_err_) out_err_ = std::move(e);
  }

  void TlsHandshake(ssl::stream_base::handshake_type type, DoneHandler h) {
    tls_->async_handshake(type, std::move(h));
  }
  void Teardown(beast::role_type role, DoneHandler h);
  // Shuts and closes the socket; TryWrite never reaches a reused descriptor.
  // On the strand: a read waiting for room fails too.
  void Close() {
    if (auto w = std::exchange(room_wait_, nullptr)) {
      asio::post(strand_, [this, w] { ResumeRoomWait(this, w, asio::error::operation_aborted); });
    }
    error_code ig;
    utils::MutexLock lock(out_mu_);
    Lowest().shutdown(tcp::socket::shutdown_both, ig);
    Lowest().close(ig);
  }

  friend void beast_close_socket(WsWire& w) { w.Close(); }
  template <typename Handler>
  friend void async_teardown(beast::role_type role, WsWire& w, Handler&& h) {
    w.Teardown(role, DoneHandler(std::forward<Handler>(h)));
  }

 private:
  using Then = std::move_only_function<void(error_code)>;

  void ReadSome(asio::mutable_buffer b, IoHandler h);
  void ReadPlain(asio::mutable_buffer b, IoHandler h);
  void ReadFramed(asio::mutable_buffer b, IoHandler h);
  // Reads the rest of a large whole message into its own block, then goes
  // on with Beast's read.
  void ReadLarge(asio::mutable_buffer b, IoHandler h);
  // A read waiting for room in the budget: its handler, and what runs it
  // again (ReadLarge when large, else ReadFramed).
  struct RoomWait {
    explicit RoomWait(Strand s) : timer(std::move(s)) {}
    asio::steady_timer timer;
    IoHandler h;  // null once the wait has ended
    asio::mutable_buffer b;
    bool large = false;
    uint64_t id = 0;  // of the budget's waits
  };
  // Takes n more bytes of the budget for the large message; false when
  // there is no room, the read then waiting for some (h taken).
  bool Reserve(size_t n, size_t& into, asio::mutable_buffer b, IoHandler& h, bool large);
  // Ends a wait for room: ec fails the read, else it runs again. Touches
  // self only while the wait still holds its handler (which keeps the
  // connection alive).
  static void ResumeRoomWait(WsWire* self, const std::shared_ptr<RoomWait>& w, error_code ec);
  void ReleaseLarge() {
    if (large_reserved_ > 0) budget_->Release(std::exchange(large_reserved_, 0));
  }
  void ReleaseJoined() {
    joined_ = 0;
    if (joined_reserved_ > 0) budget_->Release(std::exchange(joined_reserved_, 0));
  }
  // Reads more after rend_, keeping the frame of need bytes that starts at
  // rpos_ in one buffer (need 0: a frame of unknown size).
  void Fill(size_t need, Then then);
  void MakeRoom(size_t need);
  // The whole message at rpos_, unmasked in place.
  void CutWhole(const FrameHead& head);
  // Hands over the messages cut from the buffer so far.
  void Publish();
  // Whether a read may wait for the socket now (the loop has what arrived).
  bool MayWait() {
    Publish();
    return !before_wait_ || before_wait_();
  }
  void LowestRead(asio::mutable_buffer b, IoHandler h) {
    if (tls_) return tls_->async_read_some(b, std::move(h));
    plain_->async_read_some(b, std::move(h));
  }
  void Complete(IoHandler h, error_code ec, size_t n) {
    asio::post(strand_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  // The next queued write when none is on the socket and none is reserved
  // for a TryWrite's rest: marked busy, its buffers to start once out_mu_ is
  // let go.
  std::optional<std::vector<asio::const_buffer>> TakeNext() REQUIRES(out_mu_);
  void StartWrite(std::vector<asio::const_buffer> bufs);
  void Written(error_code ec, size_t n);
  void TeardownRead(std::shared_ptr<std::array<char, 512>> scratch, DoneHandler h);

  Strand strand_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> plain_;
  const bool client_;
  // Used only on strand_.
  bool frames_ = false;
  bool http_answer_;            // Beast reads the handshake's answer
  int http_matched_ = 0;        // of the "\r\n\r\n" that ends it
  size_t message_max_ = kWsMaxMessage;
  std::function<bool()> before_wait_;
  std::function<void(WsMessage)> sink_;
  // The read buffer, shared with the messages cut from it.
  std::shared_ptr<char[]> block_;
  bool lent_ = false;  // messages hold block_: nothing before rend_ may change
  size_t cap_ = 0;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  // Messages cut from block_ and not yet handed over: [begin, end) of
  // their payloads.
  std::vector<std::pair<size_t, size_t>> cut_;
  size_t last_frame_ = 0;  // the size of the last whole message cut, header included
  uint64_t feed_ = 0;      // bytes of the frames given to Beast it has not read yet
  bool in_message_ = false;  // Beast is inside a fragmented message
  // A large whole message while its bytes come.
  std::shared_ptr<char[]> large_;
  size_t large_cap_ = 0;
  size_t large_have_ = 0;
  size_t large_len_ = 0;
  bool large_masked_ = false;
  unsigned char large_key_[4] = {};
  PartialFrameBudget* const budget_ = &PartialFrames();
  size_t large_reserved_ = 0;  // of budget_, for large_
  // The message Beast joins while a reading loop runs (fragments, or a
  // frame the loop leaves to it): its payload bytes so far, and what of
  // them beyond a large frame's size is reserved.
  size_t joined_ = 0;
  size_t joined_reserved_ = 0;
  std::shared_ptr<RoomWait> room_wait_;
  // The first refusal of the room the read waits for: the wait limit
  // counts from there, however often a release woke it meanwhile.
  std::optional<std::chrono::steady_clock::time_point> room_since_;

  struct OutOp {
    std::vector<asio::const_buffer> bufs;
    IoHandler h;
  };
  utils::Mutex out_mu_;  // the socket's write side; closing the socket
  std::deque<OutOp> out_ GUARDED_BY(out_mu_);  // the front one is on the socket when busy_
  bool busy_ GUARDED_BY(out_mu_) = false;
  bool reserved_ GUARDED_BY(out_mu_) = false;  // a TryWrite's rest comes next
  std::optional<utils::Error> out_err_ GUARDED_BY(out_mu_);
};

void WsWire::ReadSome(asio::mutable_buffer b, IoHandler h) {
  if (b.size() == 0) return Complete(std::move(h), {}, 0);
  if (!frames_) return ReadPlain(b, std::move(h));
  ReadFramed(b, std::move(h));
}

void WsWire::ReadPlain(asio::mutable_buffer b, IoHandler h) {
  if (rpos_ < rend_) {
    size_t n = std::min(b.size(), rend_ - rpos_);
    if (http_answer_) {
      static constexpr char kEnd[] = "\r\n\r\n";
      const char* p = block_.get() + rpos_;
      for (size_t i = 0; i < n; ++i) {
        http_matched_ = p[i] == kEnd[http_matched_] ? http_matched_ + 1 : (p[i] == '\r' ? 1 : 0);
        if (http_matched_ == 4) {
          n = i + 1;
          http_answer_ = false;
          break;
        }
      }
    }
    std::memcpy(b.data(), block_.get() + rpos_, n);
    rpos_ += n;
    return Complete(std::move(h), {}, n);
  }
  if (!http_answer_) return LowestRead(b, std::move(h));
  Fill(0, [this, b, h = std::move(h)](error_code ec) mutable {
    if (ec) return std::move(h)(ec, size_t{0});
    ReadPlain(b, std::move(h));
  });
}

void WsWire::ReadFramed(asio::mutable_buffer b, IoHandler h) {
  for (;;) {
    if (feed_ > 0) {
      if (rpos_ < rend_) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(b.size(), rend_ - rpos_), feed_));
        std::memcpy(b.data(), block_.get() + rpos_, n);
        rpos_ += n;
        feed_ -= n;
        return Complete(std::move(h), {}, n);
      }
      if (!MayWait()) return Complete(std::move(h), asio::error::operation_aborted, 0);
      if (b.size() >= kWireDirect) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(b.size(), feed_));
        return LowestRead(asio::buffer(b.data(), n), IoHandler([this, h = std::move(h)](error_code ec, size_t got) mutable {
                            feed_ -= std::min<uint64_t>(feed_, got);
                            std::move(h)(ec, got);
                          }));
      }
      return Fill(0, [this, b, h = std::move(h)](error_code ec) mutable {
        if (ec) return std::move(h)(ec, size_t{0});
        ReadFramed(b, std::move(h));
      });
    }
    const size_t avail = rend_ - rpos_;
    const auto* at = reinterpret_cast<const unsigned char*>(block_.get() + rpos_);
    FrameHead head =
        avail > 0 ? ParseFrameHead(at, avail, !client_, message_max_, in_message_) : FrameHead{};
    if (head.kind == FrameHead::kMore) {
      if (!MayWait()) return Complete(std::move(h), asio::error::operation_aborted, 0);
      return Fill(0, [this, b, h = std::move(h)](error_code ec) mutable {
        if (ec) return std::move(h)(ec, size_t{0});
        ReadFramed(b, std::move(h));
      });
    }
    if (head.kind == FrameHead::kWhole && sink_) {
      const size_t total = head.size + static_cast<size_t>(head.len);
      if (avail >= total) {
        CutWhole(head);
        continue;
      }
      if (total > kLargeFrame) {
        // Its own block: what has arrived is moved there (unmasked on the
        // way), the rest read straight into it.
        Publish();
        const size_t have = avail - head.size;
        const size_t len = static_cast<size_t>(head.len);
        const size_t first = std::min(len, std::max(kFirstLargeFrame, 2 * have));
        if (!Reserve(first, large_reserved_, b, h, false)) return;
        large_len_ = len;
        large_cap_ = first;
        large_ = TakeReadBlock(large_cap_);
        large_masked_ = head.masked;
        std::memcpy(large_key_, head.key, 4);
        const char* from = block_.get() + rpos_ + head.size;
        if (large_masked_) {
          XorMask(large_.get(), from, have, large_key_, 0);
        } else {
          std::memcpy(large_.get(), from, have);
        }
        large_have_ = have;
        rpos_ = rend_;
        last_frame_ = total;
        return ReadLarge(b, std::move(h));
      }
      if (!MayWait()) return Complete(std::move(h), asio::error::operation_aborted, 0);
      return Fill(total, [this, b, h = std::move(h)](error_code ec) mutable {
        if (ec) return std::move(h)(ec, size_t{0});
        ReadFramed(b, std::move(h));
      });
    }
    // Beast's frame, given whole and nothing past it; a length that cannot
    // be leaves Beast the rest of the stream (it fails the frame anyway).
    // While a reading loop runs, what a message Beast joins grows by beyond
    // a large frame's size is reserved first, and given back at its end.
    const bool data = head.op <= 2;
    if (sink_ && data && head.len <= message_max_) {
      const size_t after = joined_ + static_cast<size_t>(head.len);
      const size_t need = after > kLargeFrame ? after - std::max(joined_, kLargeFrame) : 0;
      if (need > 0 && !Reserve(need, joined_reserved_, b, h, false)) return;
      joined_ = after;
    }
    Publish();
    feed_ = head.len > UINT64_MAX - head.size ? UINT64_MAX : head.size + head.len;
    if (data) {
      in_message_ = !head.fin;
      if (head.fin) ReleaseJoined();
    }
  }
}

void WsWire::ReadLarge(asio::mutable_buffer b, IoHandler h) {
  if (large_have_ == large_len_) {
    const std::shared_ptr<const void> owner(large_, large_.get());
    const std::string_view bytes(large_.get(), large_len_);
    large_ = nullptr;
    // Complete: its bytes leave the budget with the message.
    ReleaseLarge();
    if (sink_) sink_(WsMessage{owner, bytes});
    return ReadFramed(b, std::move(h));
  }
  if (large_have_ == large_cap_) {
    const size_t next = std::min(large_len_, 2 * large_cap_);
    if (!Reserve(next - large_cap_, large_reserved_, b, h, true)) return;
    auto grown = TakeReadBlock(next);
    std::memcpy(grown.get(), large_.get(), large_have_);
    large_ = std::move(grown);
    large_cap_ = next;
  }
  if (!MayWait()) return Complete(std::move(h), asio::error::operation_aborted, 0);
  LowestRead(asio::buffer(large_.get() + large_have_, large_cap_ - large_have_),
             IoHandler([this, b, h = std::move(h)](error_code ec, size_t got) mutable {
               if (ec) {
                 large_ = nullptr;
                 ReleaseLarge();
                 return std::move(h)(ec, size_t{0});
               }
               char* p = large_.get() + large_have_;
               if (large_masked_) XorMask(p, p, got, large_key_, large_have_ & 3);
               large_have_ += got;
               ReadLarge(b, std::move(h));
             }));
}

bool WsWire::Reserve(size_t n, size_t& into, asio::mutable_buffer b, IoHandler& h, bool large) {
  if (budget_->TryReserve(n)) {
    into += n;
    room_since_.reset();
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!room_since_) room_since_ = now;
  const auto left = budget_->wait_limit() - (now - *room_since_);
  if (left <= std::chrono::nanoseconds::zero() || !MayWait()) {
    const bool timed_out = left <= std::chrono::nanoseconds::zero();
    room_since_.reset();
    large_ = nullptr;
    ReleaseLarge();
    ReleaseJoined();
    Complete(std::move(h), timed_out ? asio::error::timed_out : asio::error::operation_aborted, 0);
    return false;
  }
  auto w = std::make_shared<RoomWait>(strand_);
  w->h = std::move(h);
  w->b = b;
  w->large = large;
  room_wait_ = w;
  // The wake runs on the releasing thread and must not block.
  w->id = budget_->WaitForRoom(n, [this, strand = strand_, w] {
    asio::post(strand, [this, w] { ResumeRoomWait(this, w, {}); });
  });
  if (w->id == 0) {
    // Room came meanwhile: look again.
    asio::post(strand_, [this, w] { ResumeRoomWait(this, w, {}); });
    return false;
  }
  w->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  w->timer.async_wait([this, w](error_code ec) {
    if (!ec) ResumeRoomWait(this, w, {});  // the next refusal finds the limit passed
  });
  return false;
}

void WsWire::ResumeRoomWait(WsWire* self, const std::shared_ptr<RoomWait>& w, error_code ec) {
  if (!w->h) return;
  IoHandler h = std::exchange(w->h, nullptr);
  if (self->room_wait_ == w) self->room_wait_ = nullptr;
  w->timer.cancel();
  if (w->id != 0) self->budget_->CancelWait(w->id);
  if (ec) {
    self->room_since_.reset();
    self->large_ = nullptr;
    self->ReleaseLarge();
    self->ReleaseJoined();
    return std::move(h)(ec, size_t{0});
  }
  if (w->large) return self->ReadLarge(w->b, std::move(h));
  self->ReadFramed(w->b, std::move(h));
}

void WsWire::CutWhole(const FrameHead& head) {
  const size_t begin = rpos_ + head.size;
  const size_t len = static_cast<size_t>(head.len);
  char* p = block_.get() + begin;
  if (head.masked) XorMask(p, p, len, head.key, 0);
  cut_.emplace_back(begin, begin + len);
  rpos_ = begin + len;
  last_frame_ = head.size + len;
}

void WsWire::Publish() {
  if (cut_.empty()) return;
  const size_t from = cut_.front().first;
  const size_t to = cut_.back().second;
  std::shared_ptr<const void> owner;
  const char* base = block_.get();
  size_t shift = 0;
  if (to - from < kCopyBelow) {
    auto copy = std::make_shared_for_overwrite<char[]>(to - from);
    std::memcpy(copy.get(), block_.get() + from, to - from);
    base = copy.get();
    shift = from;
    owner = std::shared_ptr<const void>(copy, copy.get());
  } else {
    owner = std::shared_ptr<const void>(block_, block_.get());
    lent_ = true;
  }
  for (auto [b, e] : cut_) {
    if (sink_) sink_(WsMessage{owner, std::string_view(base + (b - shift), e - b)});
  }
  cut_.clear();
}

void WsWire::MakeRoom(size_t need) {
  // What was cut refers to the buffer as it is.
  Publish();
  const size_t tail = rend_ - rpos_;
  // After a large message a buffer holds a few like it.
  size_t size = kWireReadAhead;
  if (last_frame_ > kWireReadAhead / 4 && last_frame_ <= kLargeFrame) {
    size = (kLargeFrame + last_frame_ - 1) / last_frame_ * last_frame_;
  }
  size = std::max(size, need);
  if (block_) {
    const bool fits = need > 0 ? rpos_ + need <= cap_ : cap_ - rend_ >= kMinRead;
    // A buffer nobody else holds starts over in place.
    if (!lent_ && cap_ >= size && (tail == 0 || !fits)) {
      std::memmove(block_.get(), block_.get() + rpos_, tail);
      rpos_ = 0;
      rend_ = tail;
      return;
    }
    if (fits) return;
  }
  auto fresh = TakeReadBlock(size);
  if (tail > 0) std::memcpy(fresh.get(), block_.get() + rpos_, tail);
  block_ = std::move(fresh);
  lent_ = false;
  cap_ = size;
  rpos_ = 0;
  rend_ = tail;
}

void WsWire::Fill(size_t need, Then then) {
  MakeRoom(need);
  LowestRead(asio::buffer(block_.get() + rend_, cap_ - rend_),
             IoHandler([this, then = std::move(then)](error_code ec, size_t got) mutable {
               if (!ec) rend_ += got;
               std::move(then)(ec);
             }));
}

void WsWire::Queue(std::vector<asio::const_buffer> bufs, IoHandler h, bool rest) {
  std::optional<std::vector<asio::const_buffer>> next;
  {
    utils::MutexLock lock(out_mu_);
    if (rest) {
      // Behind the write on the socket, if one is.
      out_.insert(out_.begin() + (busy_ ? 1 : 0), OutOp{std::move(bufs), std::move(h)});
      reserved_ = false;
    } else {
      out_.push_back(OutOp{std::move(bufs), std::move(h)});
    }
    next = TakeNext();
  }
  if (next) StartWrite(std::move(*next));
}

std::optional<std::vector<asio::const_buffer>> WsWire::TakeNext() {
  if (busy_ || reserved_ || out_.empty()) return std::nullopt;
  busy_ = true;
  return out_.front().bufs;
}

void WsWire::StartWrite(std::vector<asio::const_buffer> bufs) {
  auto done = [this](error_code ec, size_t n) { Written(ec, n); };
  if (tls_) return asio::async_write(*tls_, bufs, std::move(done));
  asio::async_write(*plain_, bufs, std::move(done));
}

void WsWire::Written(error_code ec, size_t n) {
  IoHandler h;
  std::optional<std::vector<asio::const_buffer>> next;
  {
    utils::MutexLock lock(out_mu_);
    h = std::move(out_.front().h);
    out_.pop_front();
    busy_ = false;
    next = TakeNext();
  }
  // The next write starts before this one's handler runs, which may end
  // the connection and this stream with it.
  if (next) StartWrite(std::move(*next));
  std::move(h)(ec, n);
}

utils::Result<size_t> WsWire::TryWrite(std::span<const iovec> bufs, size_t total) {
  utils::MutexLock lock(out_mu_);
  if (out_err_) return utils::Fail(*out_err_);
  if (!plain_ || !plain_->is_open()) return utils::Fail(kErrUseOfClosedConn);
  // Nothing of it went out: it queues behind the others.
  if (busy_ || reserved_ || !out_.empty()) return 0;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(bufs.data());
  msg.msg_iovlen = std::min<size_t>(bufs.size(), IOV_MAX);
  for (;;) {
    ssize_t n = ::sendmsg(plain_->native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // Part of a frame is on the wire: its rest must follow before
      // anything else.
      if (n > 0 && static_cast<size_t>(n) < total) reserved_ = true;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return utils::Fail(SocketError(error_code(errno, boost::system::system_category())));
  }
}

// As Beast's own: TLS ends with its closing alert; a plain connection stops
// sending and reads until the peer's end, then closes (under out_mu_).
void WsWire::Teardown(beast::role_type role, DoneHandler h) {
  if (tls_) return beast::async_teardown(role, *tls_, std::move(h));
  error_code ec;
  {
    utils::MutexLock lock(out_mu_);
    plain_->shutdown(tcp::socket::shutdown_send, ec);
  }
  if (ec) {
    Close();
    return asio::post(strand_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  TeardownRead(std::make_shared<std::array<char, 512>>(), std::move(h));
}

void WsWire::TeardownRead(std::shared_ptr<std::array<char, 512>> scratch, DoneHandler h) {
  auto* into = scratch->data();
  plain_->async_read_some(asio::buffer(into, scratch->size()),
                          IoHandler([this, scratch, h = std::move(h)](error_code ec, size_t) mutable {
                            if (!ec) return TeardownRead(std::move(scratch), std::move(h));
                            Close();
                            if (ec == asio::error::eof) ec = {};
                            std::move(h)(ec);
                          }));
}

class WsConnImpl final : public WsConnection {
 public:
  using Stream = websocket::stream<WsWire>;

  // tls is null on plain connections; client: this side dialled (and masks
  // what it sends).
  WsConnImpl(Strand strand, tcp::socket socket, std::shared_ptr<ssl::context> tls, const WsSettings& settings,
             bool client)
      : strand_(strand),
        tls_(std::move(tls)),
        ws_(strand, std::move(socket), tls_.get(), client),
        client_(client),
        write_chunk_(std::max<size_t>(settings.write_buffer, 8)) {
    error_code ec;
    auto ep = Lowest().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    Lowest().set_option(tcp::no_delay(true), ec);
    // One message is one frame; the write buffer is where a client masks
    // its payload, so it is the size of the chunks written to the socket.
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.read_message_max(kWsMaxMessage);
    ws_.write_buffer_bytes(write_chunk_);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen_.store(true);
    });
  }

  static utils::Result<std::shared_ptr<WsConnection>> Dial(bool secure, const std::string& host, uint16_t port,
                                                           const WsSettings& settings, Deadline deadline);
  static utils::Result<std::shared_ptr<WsConnection>> Adopt(int fd, std::string head, const WsAdoptOptions& options,
                                                            std::function<void(utils::Status)> accepted);

  utils::Result<std::string> ReadMessage() override { return ReadBounded(kWsMaxMessage); }

  utils::Result<std::string> ReadMessageUpTo(size_t max) override {
    auto msg = ReadBounded(std::min(max, kWsMaxMessage));
    if (!msg && msg.error() == kErrWsMessageTooLong) (void)Close();
    return msg;
  }

  bool CanReadAsync() const override { return true; }

  bool ReadMessagesAsync(std::function<bool(std::string&)> on_message,
                         std::function<void(const utils::Error&)> on_end) override {
    return ReadBatchesAsync(
        [on_message = std::move(on_message)](std::vector<WsMessage>& batch) {
          for (auto& m : batch) {
            std::string one(m.bytes);
            if (!on_message(one)) return false;
          }
          return true;
        },
        std::move(on_end));
  }

  bool ReadBatchesAsync(std::function<bool(std::vector<WsMessage>&)> on_batch,
                        std::function<void(const utils::Error&)> on_end) override {
    auto loop = std::make_shared<ReadLoop>();
    loop->on_batch = std::move(on_batch);
    loop->on_end = std::move(on_end);
    asio::post(strand_, [self = Self(), loop] {
      std::optional<utils::Error> failed;
      {
        utils::MutexLock lock(self->read_mu_);
        failed = self->read_err_;
      }
      if (failed) return loop->on_end(*failed);
      // What has arrived goes over before the loop waits for more. The
      // loop owns the stream, not the other way round.
      self->ws_.next_layer().SetBeforeWait([w = std::weak_ptr<ReadLoop>(loop)] {
        auto l = w.lock();
        return !l || Flush(*l);
      });
      // Whole binary messages are cut by the wire; they come before
      // anything Beast reads after them.
      self->ws_.next_layer().SetSink([w = std::weak_ptr<ReadLoop>(loop)](WsMessage m) {
        if (auto l = w.lock()) l->batch.push_back(std::move(m));
      });
      self->ReadNext(loop);
    });
    return true;
  }

  void ReadMessageAsync(std::function<void(utils::Result<std::string>)> done) override {
    asio::post(strand_, [self = Self(), done = std::move(done)]() mutable {
      std::optional<utils::Error> failed;
      {
        utils::MutexLock lock(self->read_mu_);
        failed = self->read_err_;
      }
      if (failed) return done(utils::Fail(*failed));
      auto one = std::make_shared<ReadLoop>();
      auto fail = [self, one, done](const error_code& ec) {
        utils::Error e = self->ReadError(ec, false, one->peer);
        {
          utils::MutexLock lock(self->read_mu_);
          self->read_err_ = e;
        }
        done(utils::Fail(e));
      };
      if (self->closed_.load() || !self->Lowest().is_open()) return fail(asio::error::bad_descriptor);
      self->close_code_.store(-1);
      one->buf.emplace(one->msg, kWsMaxMessage);
      self->ReadSome(
          *one->buf, kWsMaxMessage,
          [one, done, fail](error_code ec, size_t) {
            if (ec) return fail(ec);
            done(std::move(one->msg));
          },
          [self, one] { one->peer = self->PeerCloseNow(); });
    });
  }

  utils::Status WriteMessage(std::string_view bytes) override {
    utils::MutexLock lock(write_mu_);
    if (auto st = Writable(); !st) return st;
    // Framed here and written from this thread as far as the socket takes
    // it; a client's message larger than the write buffer is left to Beast,
    // which masks it chunk by chunk.
    if (!tls_ && (!client_ || bytes.size() <= write_chunk_)) return WriteDirect(bytes);
    bool timed_out = false;
    OpResult r = Run(
        [&](auto done) {
          ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [done](error_code ec, size_t n) { done(ec, n); });
        },
        Deadline(), timed_out);
    if (!r.ec) return {};
    return FailWrite(r.ec, timed_out);
  }

  bool CanWriteAsync() const override { return true; }

  std::optional<utils::Status> TryWriteMessages(std::span<const std::string_view> messages) override {
    utils::MutexLock lock(write_mu_);
    if (auto st = Writable(); !st) return st;
    if (auto st = BeastWritable(); !st) return st;
    Encode(messages, async_);
    if (tls_) {
      // TLS writes only on the strand.
      rest_ = async_.Rest(0);
      rest_first_ = false;
      return std::nullopt;
    }
    auto n = ws_.next_layer().TryWrite(async_.iov, async_.total);
    if (!n) {
      write_err_ = closed_.load() ? kErrUseOfClosedConn : n.error();
      return utils::Status(utils::Fail(*write_err_));
    }
    if (*n == async_.total) return utils::Status{};
    rest_ = async_.Rest(*n);
    rest_first_ = *n > 0;
    return std::nullopt;
  }

  void WriteRestAsync(std::function<void(utils::Status)> done) override {
    asio::post(strand_, [self = Self(), bufs = std::move(rest_), first = rest_first_, done = std::move(done)]() mutable {
      auto& wire = self->ws_.next_layer();
      wire.Queue(std::move(bufs), IoHandler([self, done = std::move(done)](error_code ec, size_t) {
                   if (!ec) return done({});
                   utils::Error e = self->closed_.load() ? kErrUseOfClosedConn : NetError(ec);
                   self->ws_.next_layer().SetFailed(e);
                   done(utils::Fail(e));
                 }),
                 first);
    });
    rest_ = {};
  }

  utils::Status WriteClose(uint16_t code) override {
    // Codes the standard reserves for reports (1005, 1006, 1015) or for
    // future use never go on the wire; a peer would fail the connection.
    bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!sendable) return utils::Fail(kErrWsBadCloseCode);
    utils::MutexLock lock(write_mu_);
    if (auto st = Writable(); !st) return st;
    bool timed_out = false;
    // The closing handshake ends when the peer answers; one that does not
    // answer in time loses the connection.
    OpResult r = Run(
        [&](auto done) {
          ws_.async_close(websocket::close_reason(code), [done](error_code ec) { done(ec, 0); });
        },
        std::chrono::steady_clock::now() + kCloseWait, timed_out);
    if (timed_out) {
      asio::post(strand_, [self = Self()] { self->DropOnStrand(); });
    }
    if (r.ec) return FailWrite(r.ec, timed_out);
    // Nothing more can be written after a closing message.
    write_err_ = kErrUseOfClosedConn;
    return {};
  }

  utils::Status Close() override {
    if (closed_.exchange(true)) return utils::Fail(kErrUseOfClosedConn);
    asio::post(strand_, [self = Self()] { self->DropOnStrand(); });
    return {};
  }

  std::string RemoteAddr() const override { return remote_; }

  bool LastMessageBinary() const override { return last_binary_.load(); }

  void SetDeadline(Deadline deadline) override {
    utils::MutexLock lock(deadline_mu_);
    deadline_ = deadline;
  }

  std::optional<uint16_t> CloseCode() const override {
    int code = close_code_.load();
    if (code < 0) return std::nullopt;
    return static_cast<uint16_t>(code);
  }

  // The members below are used on strand_ by the dial and the upgrade.
  tcp::socket& Lowest() { return ws_.next_layer().Lowest(); }
  WsWire& wire() { return ws_.next_layer(); }
  Stream& ws() { return ws_; }
  Strand& strand() { return strand_; }

  // After the opening handshake: the closing one is bounded, as Beast
  // otherwise waits for ever for the peer to end the connection after it.
  void OpenedOnStrand() {
    ws_.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
    ws_.next_layer().ReadAhead();
  }

  void DropOnStrand() { ws_.next_layer().Close(); }

 private:
  // The peer's closing message, when it sent one.
  struct PeerClose {
    int code = -1;
    std::string reason;
  };
  struct ReadLoop {
    std::function<bool(std::vector<WsMessage>&)> on_batch;
    std::function<void(const utils::Error&)> on_end;
    std::vector<WsMessage> batch;  // whole messages not yet handed over
    bool stopped = false;            // on_batch said stop
    std::string msg;
    std::optional<MessageBuffer> buf;
    PeerClose peer;
  };
  using ReadDone = std::function<void(error_code, size_t)>;

  // Hands over what the loop holds; false once on_batch said stop.
  static bool Flush(ReadLoop& loop) {
    if (loop.stopped) return false;
    if (loop.batch.empty()) return true;
    bool more = loop.on_batch(loop.batch);
    loop.batch.clear();
    if (!more) loop.stopped = true;
    return more;
  }

  // On the strand: one message after the other until a read fails.
  void ReadNext(const std::shared_ptr<ReadLoop>& loop) {
    if (closed_.load() || !Lowest().is_open()) return EndLoop(loop, asio::error::bad_descriptor);
    close_code_.store(-1);
    loop->msg = std::string();
    loop->buf.emplace(loop->msg, kWsMaxMessage);
    ReadSome(
        *loop->buf, kWsMaxMessage,
        [self = Self(), loop](error_code ec, size_t) {
          if (loop->stopped) return;
          if (ec) return self->EndLoop(loop, ec);
          auto owned = std::make_shared<const std::string>(std::move(loop->msg));
          loop->batch.push_back(WsMessage{owned, *owned});
          self->ReadNext(loop);
        },
        [this, loop] { loop->peer = PeerCloseNow(); });
  }

  void EndLoop(const std::shared_ptr<ReadLoop>& loop, const error_code& ec) {
    utils::Error e = ReadError(ec, false, loop->peer);
    {
      utils::MutexLock lock(read_mu_);
      read_err_ = e;
    }
    ws_.next_layer().SetBeforeWait(nullptr);
    ws_.next_layer().SetSink(nullptr);
    // The messages that came before the failure go first.
    if (!Flush(*loop)) return;
    loop->on_end(e);
  }

  PeerClose PeerCloseNow() {
    const auto& why = ws_.reason().reason;
    return PeerClose{ws_.reason().code, std::string(why.data(), why.size())};
  }

  // One message of at most max bytes, waited for in the calling task.
  utils::Result<std::string> ReadBounded(size_t max) {
    utils::MutexLock lock(read_mu_);
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    // A failed read leaves the stream in no state to go on.
    if (read_err_) return utils::Fail(*read_err_);
    close_code_.store(-1);
    std::string out;
    MessageBuffer buf(out, kWsMaxMessage);
    PeerClose peer;
    bool timed_out = false;
    OpResult r = Run([&](auto done) { ReadSome(buf, max, ReadDone(done), [&] { peer = PeerCloseNow(); }); },
                     Deadline(), timed_out);
    if (!r.ec) return out;
    read_err_ = ReadError(r.ec, timed_out, peer);
    return utils::Fail(*read_err_);
  }

  // What a failed read reports; sets the close code of a peer's closing
  // message.
  utils::Error ReadError(const error_code& ec, bool timed_out, const PeerClose& peer) {
    if (closed_.load()) return kErrUseOfClosedConn;
    if (ec == kTooLong) return kErrWsMessageTooLong;
    if (timed_out && (ec == asio::error::operation_aborted || ec == asio::error::timed_out)) return kErrIOTimeout;
    if (peer.code >= 0) {
      uint16_t code = peer.code == websocket::close_code::none ? kWsCloseNoStatus : static_cast<uint16_t>(peer.code);
      close_code_.store(code);
      std::string text = "websocket: close " + std::to_string(code);
      if (!peer.reason.empty()) text += ": " + peer.reason;
      return utils::Error(std::move(text));
    }
    return NetError(ec);
  }

  // Reads the message on in chunks until it is whole. Beast would prepare
  // room for all a frame header claims at once; chunks that grow with what
  // has arrived keep memory to about twice the bytes received.
  // A message longer than max fails with kTooLong once max + 1 bytes have
  // arrived.
  void ReadSome(MessageBuffer& buf, size_t max, ReadDone done, std::function<void()> on_close) {
    if (buf.size() > max) return done(kTooLong, 0);
    size_t limit = std::min(std::max(kReadChunk, buf.size()), max + 1 - buf.size());
    ws_.async_read_some(buf, limit,
                        [this, &buf, max, done = std::move(done), on_close = std::move(on_close)](error_code ec,
                                                                                               size_t) mutable {
                          if (ec) {
                            // Beast writes nothing more on a stream whose read failed.
                            read_failed_.store(true);
                            if (close_seen_.load()) on_close();
                            return done(ec, 0);
                          }
                          if (ws_.is_message_done()) {
                            last_binary_.store(ws_.got_binary());
                            if (buf.size() > max) return done(kTooLong, 0);
                            return done(ec, buf.size());
                          }
                          ReadSome(buf, max, std::move(done), std::move(on_close));
                        });
  }

  // Stands for a message over the reader's limit.
  static inline const error_code kTooLong = asio::error::message_size;

  std::shared_ptr<WsConnImpl> Self() { return std::static_pointer_cast<WsConnImpl>(shared_from_this()); }

  // Whether a message may go out.
  utils::Status Writable() REQUIRES(write_mu_) {
    if (closed_.load()) return utils::Fail(kErrUseOfClosedConn);
    if (write_err_) return utils::Fail(*write_err_);
    if (auto e = ws_.next_layer().Failed()) {
      write_err_ = *e;
      return utils::Fail(*e);
    }
    return {};
  }

  // For the writes that pass Beast by: what Beast answers a write once its
  // stream failed or began to close.
  utils::Status BeastWritable() REQUIRES(write_mu_) {
    if (close_seen_.load()) return FailWrite(websocket::error::closed, false);
    if (read_failed_.load()) return FailWrite(asio::error::operation_aborted, false);
    return {};
  }

  // Binary frames ready for the socket.
  struct Frames {
    std::vector<iovec> iov;
    std::vector<std::array<char, 14>> hdrs;
    std::unique_ptr<char[]> masked;  // a client's frames
    size_t cap = 0;                  // masked's size
    size_t total = 0;
    // What is left after n bytes went out.
    std::vector<asio::const_buffer> Rest(size_t n) const {
      std::vector<asio::const_buffer> rest;
      for (const auto& v : iov) {
        if (n >= v.iov_len) {
          n -= v.iov_len;
          continue;
        }
        rest.emplace_back(static_cast<const char*>(v.iov_base) + n, v.iov_len - n);
        n = 0;
      }
      return rest;
    }
  };

  // One message framed here and written from the calling thread; only what
  // the socket does not take at once is waited for.
  utils::Status WriteDirect(std::string_view bytes) REQUIRES(write_mu_) {
    {
      utils::MutexLock lock(deadline_mu_);
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return FailWrite(asio::error::timed_out, true);
    }
    if (auto st = BeastWritable(); !st) return st;
    Frames f;
    Encode(std::span<const std::string_view>(&bytes, 1), f);
    auto n = ws_.next_layer().TryWrite(f.iov, f.total);
    if (!n) {
      write_err_ = closed_.load() ? kErrUseOfClosedConn : n.error();
      return utils::Fail(*write_err_);
    }
    if (*n == f.total) return {};
    Deadline deadline;
    {
      utils::MutexLock lock(deadline_mu_);
      deadline = deadline_;
    }
    bool timed_out = false;
    // Once part of it is out the socket is held for the rest, so the rest
    // is always queued.
    OpResult r = AwaitOn(
        strand_,
        [&, rest = f.Rest(*n), first = *n > 0](auto done) mutable {
          ws_.next_layer().Queue(std::move(rest), IoHandler([done](error_code ec, size_t m) { done(ec, m); }), first);
        },
        [self = Self()] {
          error_code ig;
          self->Lowest().cancel(ig);
        },
        deadline, timed_out);
    if (!r.ec) return {};
    return FailWrite(r.ec, timed_out);
  }

  // The messages as binary frames, built by Beast's frame code. A server's
  // payloads go out as they are; a client masks each into out.masked, as
  // Beast would.
  void Encode(std::span<const std::string_view> messages, Frames& out) REQUIRES(write_mu_) {
    out.iov.clear();
    out.hdrs.resize(messages.size());
    out.total = 0;
    size_t masked = 0;
    for (auto m : messages) masked += m.size() + 14;
    if (client_) {
      // A large batch's buffer does not stay.
      if (out.cap < masked || out.cap > std::max<size_t>(masked, size_t{4} << 20)) {
        out.masked.reset(new char[masked]);
        out.cap = masked;
      }
    }
    size_t at = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto m = messages[i];
      websocket::detail::frame_header fh{};
      fh.op = text_ ? websocket::detail::opcode::text : websocket::detail::opcode::binary;
      fh.fin = true;
      fh.mask = client_;
      fh.rsv1 = fh.rsv2 = fh.rsv3 = false;
      fh.len = m.size();
      if (client_) {
        auto gen = websocket::detail::make_prng(true);
        do {
          fh.key = gen();
        } while (fh.key == 0);
      }
      websocket::detail::fh_buffer fb;
      websocket::detail::write(fb, fh);
      const size_t hn = fb.size();
      if (client_) {
        char* to = out.masked.get() + at;
        std::memcpy(to, fb.data().data(), hn);
        // Masked as it is copied, in one pass.
        websocket::detail::prepared_key key;
        websocket::detail::prepare_key(key, fh.key);
        XorMask(to + hn, m.data(), m.size(), key.data(), 0);
        at += hn + m.size();
      } else {
        std::memcpy(out.hdrs[i].data(), fb.data().data(), hn);
        out.iov.push_back({out.hdrs[i].data(), hn});
        if (!m.empty()) out.iov.push_back({const_cast<char*>(m.data()), m.size()});
      }
      out.total += hn + m.size();
    }
    if (client_) out.iov.push_back({out.masked.get(), at});
  }

  // Runs one operation on the strand within the connection's deadline (and
  // limit, when set), waiting for it in the calling task.
  template <typename Start>
  OpResult Run(Start start, Deadline limit, bool& timed_out) {
    Deadline deadline;
    {
      utils::MutexLock lock(deadline_mu_);
      deadline = deadline_;
    }
    deadline = Earlier(deadline, limit);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      timed_out = true;
      return {asio::error::timed_out, 0};
    }
    return AwaitOn(
        strand_,
        [&](auto done) {
          if (!Lowest().is_open()) return done(asio::error::bad_descriptor, 0);
          start(std::move(done));
        },
        [self = Self()] {
          error_code ig;
          self->Lowest().cancel(ig);
        },
        deadline, timed_out);
  }

  utils::Status FailWrite(const error_code& ec, bool timed_out) REQUIRES(write_mu_) {
    utils::Error e = kErrUseOfClosedConn;
    if (closed_.load()) {
      e = kErrUseOfClosedConn;
    } else if (timed_out && (ec == asio::error::operation_aborted || ec == asio::error::timed_out)) {
      e = kErrIOTimeout;
    } else if (ec == websocket::error::closed) {
      e = kErrUseOfClosedConn;
    } else {
      e = NetError(ec);
    }
    write_err_ = e;
    return utils::Fail(e);
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives ws_, which refers to it
  Stream ws_;                          // used only on strand_, but for its wire's TryWrite
  const bool client_;
  bool text_ = false;  // set before the upgrade: messages go out as text
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_seen_{false};  // set on strand_: the peer's closing message has arrived
  std::atomic<bool> read_failed_{false};  // set on strand_: a read of Beast's failed
  std::atomic<int> close_code_{-1};      // -1: the last read did not end on a closing message
  std::atomic<bool> last_binary_{true};  // the type of the last whole message read
  utils::Mutex read_mu_;                   // one reader at a time
  std::optional<utils::Error> read_err_ GUARDED_BY(read_mu_);
  // One message on the stream at a time. Taken before the wire's lock; the
  // strand never takes it, as WriteMessage holds it while it waits there.
  utils::Mutex write_mu_;
  std::optional<utils::Error> write_err_ GUARDED_BY(write_mu_);
  const size_t write_chunk_;  // WsSettings::write_buffer
  // The async writer's frames: kept until its rest has gone out (one such
  // writer at a time); rest_ until WriteRestAsync.
  Frames async_;
  std::vector<asio::const_buffer> rest_;
  bool rest_first_ = false;
  mutable utils::Mutex deadline_mu_;
  Deadline deadline_ GUARDED_BY(deadline_mu_);
};

// The I/O threads are never joined, so OpenSSL must not tear its state
// down at exit under a handshake still running on one of them. Only the
// first initialisation counts, hence at load time.
void InitOpenSsl() {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}
[[maybe_unused]] const bool kOpenSslReady = (InitOpenSsl(), true);

utils::Result<std::shared_ptr<ssl::context>> ClientTlsContext(const std::string& ca_file) {
  InitOpenSsl();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (ca_file.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(ca_file, ec);
    }
  }
  if (ec) return utils::Fail("tls: loading the certificate authorities: " + ec.message());
  return ctx;
}

// Checks the server's certificate against the dialled host: its IP address
// when host is one, else its DNS name (also sent as the server name).
utils::Status SetPeerName(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  bool ok = true;
  if (!ec) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return utils::Fail("tls: cannot verify the host name " + host);
  return {};
}

utils::Result<std::shared_ptr<WsConnection>> WsConnImpl::Dial(bool secure, const std::string& host, uint16_t port,
                                                              const WsSettings& settings, Deadline deadline) {
  error_code ec;
  tcp::resolver resolver(IoContext());
  auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
  if (ec) return utils::Fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : found) endpoints.push_back(r.endpoint());

  std::shared_ptr<ssl::context> tls;
  if (secure) {
    auto ctx = ClientTlsContext(settings.ca_file);
    if (!ctx) return utils::Fail(ctx.error());
    tls = *ctx;
  }
  Strand strand = asio::make_strand(IoContext());
  auto conn = std::make_shared<WsConnImpl>(strand, tcp::socket(strand), tls, settings, true);
  if (secure) {
    if (auto st = SetPeerName(conn->wire().Tls()->native_handle(), host); !st) return utils::Fail(st.error());
  }
  // Only the handshake's own headers go out.
  conn->ws_.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  const std::string host_header = host + ":" + std::to_string(port);

  enum class Stage { kConnect, kTls, kUpgrade };
  Stage stage = Stage::kConnect;  // written on the strand, read after the wait
  bool timed_out = false;
  OpResult r = AwaitOn(
      conn->strand_,
      [&](auto done) {
        asio::async_connect(conn->Lowest(), endpoints, [&, done](error_code ec, const tcp::endpoint& ep) {
          if (ec) return done(ec, 0);
          conn->remote_ = EndpointText(ep);
          error_code ig;
          conn->Lowest().set_option(tcp::no_delay(true), ig);
          auto upgrade = [&, done] {
            stage = Stage::kUpgrade;
            conn->ws_.async_handshake(host_header, "/", [&, done](error_code ec) {
              if (!ec) conn->OpenedOnStrand();
              done(ec, 0);
            });
          };
          if (secure) {
            stage = Stage::kTls;
            conn->wire().TlsHandshake(ssl::stream_base::client, DoneHandler([upgrade, done](error_code ec) {
                                        if (ec) return done(ec, 0);
                                        upgrade();
                                      }));
          } else {
            upgrade();
          }
        });
      },
      [conn] { conn->DropOnStrand(); }, deadline, timed_out);
  // A handshake that finished as the deadline passed is being dropped.
  if (!r.ec && !timed_out) return conn;

  // A close fails only when already closed; the dial's own error is reported.
  (void)conn->Close();
  if (timed_out) return utils::Fail(kErrIOTimeout);
  switch (stage) {
    case Stage::kConnect:
      return utils::Fail(NetError(r.ec));
    case Stage::kTls:
      if (secure) {
        long verify = SSL_get_verify_result(conn->wire().Tls()->native_handle());
        if (verify != X509_V_OK) {
          return utils::Fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
        }
      }
      if (r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated) return utils::Fail(kErrEOF);
      return utils::Fail("tls: " + r.ec.message());
    case Stage::kUpgrade:
      if (IsWebsocketError(r.ec) || r.ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        return utils::Fail("websocket: bad handshake: " + r.ec.message());
      }
      return utils::Fail(NetError(r.ec));
  }
  return utils::Fail(NetError(r.ec));
}

utils::Result<std::shared_ptr<WsConnection>> WsConnImpl::Adopt(int fd, std::string head, const WsAdoptOptions& options,
                                                               std::function<void(utils::Status)> accepted) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return utils::Fail(SocketError(error_code(err, boost::system::system_category())));
  }
  Strand strand = asio::make_strand(IoContext());
  tcp::socket socket(strand);
  error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return utils::Fail(SocketError(ec));
  }
  // The request again, as Beast answers a parsed one; what follows it is
  // the connection's.
  auto parser = std::make_shared<http::request_parser<http::string_body>>();
  parser->eager(true);
  parser->header_limit(static_cast<uint32_t>(std::min<size_t>(head.size(), UINT32_MAX)));
  parser->body_limit(head.size());
  size_t used = 0;
  while (!ec && !parser->is_done() && used < head.size()) {
    used += parser->put(asio::buffer(head.data() + used, head.size() - used), ec);
  }
  if (ec || !parser->is_done()) return utils::Fail(kErrWsUnparsedRequest);
  WsSettings settings;
  // Unmasked server frames go out from the caller's bytes.
  settings.write_buffer = 64 * 1024;
  auto conn = std::make_shared<WsConnImpl>(strand, std::move(socket), nullptr, settings, false);
  conn->text_ = options.text;
  conn->ws_.binary(!options.text);
  conn->ws_.read_message_max(options.message_max);
  conn->wire().SetMessageMax(options.message_max);
  asio::post(strand, [conn, parser, rest = head.substr(used), timeout = options.handshake_timeout,
                      accepted = std::move(accepted)]() mutable {
    conn->wire().Preload(std::move(rest));
    conn->ws_.set_option(websocket::stream_base::timeout{timeout, websocket::stream_base::none(), false});
    conn->ws_.async_accept(parser->get(), [conn, parser, accepted = std::move(accepted)](error_code ec) mutable {
      if (ec) {
        conn->DropOnStrand();
        return accepted(utils::Fail(ec.message()));
      }
      conn->OpenedOnStrand();
      accepted({});
    });
  });
  return std::shared_ptr<WsConnection>(std::move(conn));
}

// The request must be a WebSocket opening handshake that Beast accepts as
// it stands, so every refusal is ours and is answered the same way.
utils::Status CheckUpgrade(const http::request<http::string_body>& req) {
  if (req.version() != 11 || req.method() != http::verb::get) return utils::Fail(kErrWsBadMethod);
  if (req.find(http::field::host) == req.end()) return utils::Fail(kErrWsNoHost);
  if (!http::token_list{req[http::field::connection]}.exists("upgrade")) {
    return utils::Fail(kErrWsNoConnectionUpgrade);
  }
  if (!http::token_list{req[http::field::upgrade]}.exists("websocket")) return utils::Fail(kErrWsNoUpgradeWebsocket);
  if (req[http::field::sec_websocket_version] != "13") return utils::Fail(kErrWsBadVersion);
  // 16 bytes in Base64: 22 characters and "==".
  auto key = req[http::field::sec_websocket_key];
  auto b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (key.size() != 24 || !key.ends_with("==") || !std::all_of(key.begin(), key.begin() + 22, b64)) {
    return utils::Fail(kErrWsBadKey);
  }
  return {};
}

class PendingUpgrade {
 public:
  virtual ~PendingUpgrade() = default;
  virtual void Abort() = 0;
};

class WsServerImpl final : public WsServer, public std::enable_shared_from_this<WsServerImpl> {
 public:
  WsServerImpl(Strand strand, WsServerOptions options, std::shared_ptr<ssl::context> tls)
      : strand_(std::move(strand)), acceptor_(strand_), options_(std::move(options)), tls_(std::move(tls)) {}

  ~WsServerImpl() override {
    error_code ig;
    acceptor_.close(ig);
  }

  utils::Status Bind(const std::string& ip, uint16_t port) {
    error_code ec;
    auto addr = asio::ip::make_address_v4(ip.empty() ? "0.0.0.0" : ip, ec);
    if (ec) return utils::Fail(ec.message());
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return utils::Fail(ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  utils::Status Serve() override;

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      error_code ig;
      self->acceptor_.close(ig);
    });
    std::vector<std::weak_ptr<PendingUpgrade>> pending;
    {
      utils::MutexLock lock(mu_);
      for (auto& [id, p] : pending_) pending.push_back(p);
    }
    cv_.notify_all();
    // Connections not yet upgraded belong to the server; upgraded ones do not.
    for (auto& w : pending) {
      if (auto p = w.lock()) p->Abort();
    }
  }

  uint16_t Port() const override { return port_; }

  const WsServerOptions& options() const { return options_; }
  bool Suspended() const { return options_.suspended && options_.suspended(); }

  // 0 once closed: Close sets closed_ before it collects the pending
  // upgrades under mu_, so an upgrade is either collected or refused here.
  uint64_t Track(std::weak_ptr<PendingUpgrade> p) {
    utils::MutexLock lock(mu_);
    if (closed_.load()) return 0;
    uint64_t id = ++next_id_;
    pending_.emplace(id, std::move(p));
    return id;
  }
  void Forget(uint64_t id) {
    utils::MutexLock lock(mu_);
    pending_.erase(id);
  }

  void ReportError(const utils::Error& e) {
    if (!options_.on_upgrade_error) return;
    utils::RunGuarded([self = shared_from_this(), e] { self->options_.on_upgrade_error(e); });
  }

 private:
  void StartUpgrade(Strand strand, tcp::socket socket);

  Strand strand_;
  tcp::acceptor acceptor_;  // used only on strand_
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  const WsServerOptions options_;
  std::shared_ptr<ssl::context> tls_;  // null: plain
  utils::Mutex mu_;
  std::condition_variable cv_;  // wakes Serve's pause after an accept error
  // Connections still being upgraded, so Close can drop them.
  std::unordered_map<uint64_t, std::weak_ptr<PendingUpgrade>> pending_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
};

// One accepted connection from the first byte to its upgrade (or answer),
// all on the connection's strand and within the handshake limit.
class Upgrade final : public PendingUpgrade, public std::enable_shared_from_this<Upgrade> {
 public:
  Upgrade(std::shared_ptr<WsServerImpl> server, std::shared_ptr<WsConnImpl> conn)
      : server_(std::move(server)), conn_(std::move(conn)), timer_(conn_->strand()) {}

  void Start() {
    id_ = server_->Track(this->weak_from_this());
    if (id_ == 0) return Abort();  // the server closed meanwhile
    asio::post(conn_->strand(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void Abort() override {
    asio::post(conn_->strand(), [self = this->shared_from_this()] { self->End(); });
  }

 private:
  void Begin() {
    if (ended_) return;
    // Counted on the strand, where an eviction's End runs after it.
    if (const auto& admit = server_->options().admit_upgrade) {
      pending_ = admit(conn_->RemoteAddr(), [w = this->weak_from_this()] {
        if (auto self = w.lock()) self->Abort();
      });
      if (!pending_) return End();
    }
    timer_.expires_after(server_->options().settings.handshake_timeout);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->End();
    });
    if (conn_->wire().Tls()) {
      conn_->wire().TlsHandshake(ssl::stream_base::server, DoneHandler([self = this->shared_from_this()](error_code ec) {
                                   if (self->ended_) return;
                                   if (ec) return self->End();
                                   self->ReadRequest();
                                 }));
    } else {
      ReadRequest();
    }
  }

  void ReadRequest() {
    parser_.header_limit(kMaxRequestHeader);
    parser_.body_limit(kMaxRequestBody);
    http::async_read(conn_->wire(), buf_, parser_,
                     [self = this->shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(const error_code& ec) {
    if (ended_) return;
    if (ec) {
      // A request that is not HTTP gets the plain refusal; a peer that went
      // away gets nothing.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return Answer(http::status::bad_request, false);
      }
      return End();
    }
    // Suspended: the answer of a handler that writes nothing.
    if (server_->Suspended()) return Answer(http::status::ok, false);
    const auto& req = parser_.get();
    auto st = CheckUpgrade(req);
    if (st && buf_.size() > 0) st = utils::Fail(kErrWsEarlyData);
    if (!st) {
      server_->ReportError(st.error());
      return Answer(http::status::bad_request, true);
    }
    conn_->ws().async_accept(req, [self = this->shared_from_this()](error_code ec) { self->OnAccepted(ec); });
  }

  void OnAccepted(const error_code& ec) {
    if (ended_) return;
    if (ec) {
      server_->ReportError(utils::Error("websocket: " + ec.message()));
      return End();
    }
    ended_ = true;
    timer_.cancel();
    server_->Forget(id_);
    pending_.reset();
    conn_->OpenedOnStrand();
    if (!server_->options().on_conn) {
      // Refusing the connection: a close fails only when already closed.
      (void)conn_->Close();
      return;
    }
    std::shared_ptr<void> admitted;
    if (server_->options().admit) {
      admitted = server_->options().admit(conn_);
      if (!admitted) {
        // Refusing the connection: a close fails only when already closed.
        (void)conn_->Close();
        return;
      }
    }
    utils::RunGuarded([server = server_, conn = conn_, admitted = std::move(admitted)] {
      server->options().on_conn(conn);
    });
  }

  void Answer(http::status status, bool upgrade_refused) {
    res_.version(11);
    res_.result(status);
    res_.keep_alive(false);
    if (status != http::status::ok) {
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = std::string(http::obsolete_reason(status));
    }
    if (upgrade_refused) res_.set(http::field::sec_websocket_version, "13");
    res_.prepare_payload();
    http::async_write(conn_->wire(), res_,
                      [self = this->shared_from_this()](error_code, size_t) { self->End(); });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    conn_->DropOnStrand();
    server_->Forget(id_);
    pending_.reset();
  }

  std::shared_ptr<WsServerImpl> server_;
  std::shared_ptr<WsConnImpl> conn_;
  // All below are used only on the connection's strand.
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
  bool ended_ = false;
  uint64_t id_ = 0;
  std::shared_ptr<void> pending_;  // admit_upgrade's, until the upgrade ends
};

void WsServerImpl::StartUpgrade(Strand strand, tcp::socket socket) {
  auto conn = std::make_shared<WsConnImpl>(std::move(strand), std::move(socket), tls_, options_.settings, false);
  std::make_shared<Upgrade>(shared_from_this(), std::move(conn))->Start();
}

utils::Status WsServerImpl::Serve() {
  constexpr auto kMinPause = std::chrono::milliseconds(5);
  constexpr auto kMaxPause = std::chrono::seconds(1);
  std::chrono::milliseconds pause = kMinPause;
  while (!closed_.load()) {
    Strand conn_strand = asio::make_strand(IoContext());
    tcp::socket socket(conn_strand);
    OpResult r = AcceptOn(strand_, acceptor_, socket);
    if (closed_.load()) break;
    if (r.ec) {
      // Out of descriptors and the like: pause, growing, then try again.
      utils::MutexLock lock(mu_);
      cv_.wait_for(lock.Native(), pause, [&] { return closed_.load(); });
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxPause);
      continue;
    }
    pause = kMinPause;
    try {
      StartUpgrade(conn_strand, std::move(socket));
    } catch (const std::exception&) {
      // Out of memory for one connection: it is dropped with its socket.
    }
  }
  return utils::Fail(kErrWsServerClosed);
}

utils::Result<std::shared_ptr<ssl::context>> ServerTlsContext(const std::string& cert_file, const std::string& key_file) {
  InitOpenSsl();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression | ssl::context::single_dh_use, ec);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return utils::Fail("tls: loading the certificate file " + cert_file + ": " + ec.message());
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return utils::Fail("tls: loading the key file " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return utils::Fail(kErrWsKeyMismatch);
  }
  return ctx;
}

}  // namespace

utils::Result<std::shared_ptr<WsConnection>> WsConnection::Dial(bool secure, const std::string& host, uint16_t port,
                                                                const WsSettings& settings,
                                                                std::chrono::nanoseconds timeout) {
  Deadline deadline;
  if (timeout > std::chrono::nanoseconds::zero()) {
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  }
  try {
    return WsConnImpl::Dial(secure, host, port, settings, deadline);
  } catch (const std::exception& e) {
    return utils::Fail(std::string("websocket dial: ") + e.what());
  }
}

utils::Result<std::shared_ptr<WsConnection>> WsConnection::Adopt(int fd, std::string head,
                                                                 const WsAdoptOptions& options,
                                                                 std::function<void(utils::Status)> accepted) {
  try {
    return WsConnImpl::Adopt(fd, std::move(head), options, std::move(accepted));
  } catch (const std::exception& e) {
    return utils::Fail(std::string("websocket adopt: ") + e.what());
  }
}

utils::Result<std::shared_ptr<WsServer>> WsServer::Open(const std::string& ip, uint16_t port, WsServerOptions options) {
  try {
    if (options.cert_file.empty() != options.key_file.empty()) return utils::Fail(kErrWsTlsFiles);
    std::shared_ptr<ssl::context> tls;
    if (!options.cert_file.empty()) {
      auto ctx = ServerTlsContext(options.cert_file, options.key_file);
      if (!ctx) return utils::Fail(ctx.error());
      tls = *ctx;
    }
    auto server = std::make_shared<WsServerImpl>(asio::make_strand(IoContext()), std::move(options), std::move(tls));
    if (auto st = server->Bind(ip, port); !st) return utils::Fail(st.error());
    return server;
  } catch (const std::exception& e) {
    return utils::Fail(std::string("websocket listen: ") + e.what());
  }
}

}  // namespace rive2duraz::engine
