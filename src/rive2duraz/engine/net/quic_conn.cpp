#include "rive2duraz/engine/net/quic_conn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "rive2duraz/engine/net/handshake_slots.h"
#include "rive2duraz/engine/net/quic_tls.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "utils/thread_annotations.h"
#include "rive2duraz/engine/net/internal/endpoint_text.h"

namespace rive2duraz::engine {

using internal::EndpointText;

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// Every connection ID we hand out has this length, so short-header packets
// can be routed by their first bytes.
constexpr size_t kCidLen = 18;
// Bytes a stream holds for sending: queued plus sent but not yet
// acknowledged. A writer waits while the buffer is full.
constexpr uint64_t kSendBufferLimit = 8 << 20;
constexpr size_t kSendChunk = 64 << 10;
constexpr size_t kKeptReadBuffer = 256 << 10;
constexpr size_t kMaxUdpPayload = 1452;
constexpr size_t kRecvDatagram = 65536;
// Packets written per turn on the strand before received packets get a go.
constexpr int kPacketsPerTurn = 64;
// Datagrams read per turn before the replies are written.
constexpr int kDatagramsPerTurn = 64;
// Pieces of the send buffer one turn hands over: each chunk is 64 KiB, so
// far more than a turn's packets carry.
constexpr size_t kTurnVectors = 16;
// One segmented send (UDP GSO) carries at most this many datagrams and
// bytes.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr int kSocketBuffer = 4 << 20;
// Handshakes in progress on one listener, and finished connections not yet
// taken by Accept: beyond them new clients are ignored (handshakes: unless
// their host holds fewer than the busiest one, see HandshakeSlots).
constexpr size_t kMaxHalfOpen = 64;
constexpr size_t kAcceptBacklog = 128;
// Past this many handshakes in progress a client's first Initial gets a
// Retry: only a client that receives at its address and answers with the
// token is given a slot, so forged or one-way floods spend none.
constexpr size_t kRetryAbove = 8;
// Handshakes in progress from one host, whatever its ports. Above
// kRetryAbove, so a host's unproven addresses alone never reach it, and
// well above a few, since many clients may share a NAT's address.
constexpr size_t kMaxHalfOpenPerHost = 16;
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
constexpr auto kServerHandshakeTimeout = std::chrono::seconds(10);
// A server handshake ends this long after the client's first Initial: a
// real client finishes in a few round trips, a stalled one frees its slot.
constexpr auto kServerHandshakeLimit = std::chrono::seconds(5);
constexpr int kCloseResends = 3;
// How late the expiry timer may fire rather than be set again, at most.
constexpr ngtcp2_tstamp kTimerSlack = 1'000'000;
// Turns in a row an expiry already due gets before it waits on the timer.
constexpr int kDueTurns = 4;

// TLS 1.3 only, without the middlebox compatibility records QUIC forbids,
// and only the ciphers the QUIC packet protection supports.
constexpr char kTlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// A handshake in progress ended to give its slot to a client of a less busy
// host; nobody waits on it, the text is for the record.
const utils::Error& kErrQuicHandshakeAbandoned = ::utils::ErrorConstant("quic: handshake given up for a less busy host");

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ngtcp2_duration Nanos(std::chrono::nanoseconds d) {
  return d.count() > 0 ? static_cast<ngtcp2_duration>(d.count()) : 0;
}

void Rand(uint8_t* dest, size_t len) {
  // The system generator does not fail once the library has started; a
  // failure leaves zeros, which only weakens connection-ID privacy.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::memset(dest, 0, len);
}

void RandCallback(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Rand(dest, len); }

std::string CidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }


udp::endpoint ToEndpoint(const ngtcp2_addr& a) {
  udp::endpoint ep;
  if (a.addr == nullptr || a.addrlen == 0 || a.addrlen > ep.capacity()) return ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

utils::Error LibError(const char* what, int rv) {
  return utils::Error(std::string("quic: ") + what + ": " + ngtcp2_strerror(rv));
}

utils::Error TlsError(const char* what, int rv) {
  return utils::Error(std::string("quic tls: ") + what + ": " + gnutls_strerror(rv));
}

// The text of a transport-level close the peer sent.
utils::Error PeerTransportError(const ngtcp2_connection_close_error& cc) {
  char code[32];
  std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(cc.error_code));
  std::string text = std::string("quic: closed by peer with transport error ") + code;
  if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(cc.error_code & 0xff));
    if (alert != nullptr) text += std::string(" (tls: ") + alert + ")";
  }
  if (cc.reasonlen > 0 && cc.reason != nullptr) {
    text += ": " + std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  }
  return utils::Error(text);
}

// Runs fn on the strand and waits for it, so a close has reached the
// socket when the caller goes on; inline when already on the strand, or on
// the thread of its context, which alone runs the strand and could not
// while it waits.
template <typename Fn>
void RunOnStrand(Strand& strand, Fn fn) {
  if (strand.running_in_this_thread() || RunsOnThisThread(strand.get_inner_executor().context())) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(strand, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// Moves the vectors past n bytes handed to the library.
void Skip(ngtcp2_vec*& v, size_t& count, size_t n) {
  while (n > 0 && count > 0) {
    if (v->len <= n) {
      n -= v->len;
      ++v;
      --count;
    } else {
      v->base += n;
      v->len -= n;
      n = 0;
    }
  }
  while (count > 0 && v->len == 0) {
    ++v;
    --count;
  }
}

bool SameAddr(const ngtcp2_addr& a, const ngtcp2_addr& b) {
  return a.addrlen == b.addrlen && (a.addrlen == 0 || std::memcmp(a.addr, b.addr, a.addrlen) == 0);
}

bool SamePath(const ngtcp2_path& a, const ngtcp2_path& b) {
  return SameAddr(a.local, b.local) && SameAddr(a.remote, b.remote);
}

void CopyPath(ngtcp2_path_storage& to, const ngtcp2_path& from) {
  to.path.local.addrlen = from.local.addrlen;
  to.path.remote.addrlen = from.remote.addrlen;
  if (from.local.addrlen > 0) std::memcpy(to.path.local.addr, from.local.addr, from.local.addrlen);
  if (from.remote.addrlen > 0) std::memcpy(to.path.remote.addr, from.remote.addr, from.remote.addrlen);
}

// The datagrams one turn of a connection writes, back to back, sent
// together when the turn ends. One per I/O thread: a turn never leaves
// its thread.
struct Datagrams {
  std::array<uint8_t, kPacketsPerTurn * kMaxUdpPayload> buf;
  std::array<size_t, kPacketsPerTurn> len;
  size_t count = 0;
  size_t used = 0;

  void Clear() {
    count = 0;
    used = 0;
  }
  // Room for one more datagram of the largest size.
  uint8_t* Next() { return buf.data() + used; }
  void Add(size_t n) {
    len[count++] = n;
    used += n;
  }
};

Datagrams& TurnDatagrams() {
  thread_local std::unique_ptr<Datagrams> d = std::make_unique<Datagrams>();
  return *d;
}

// Ancillary data of one sent message: the source address a listener on
// all interfaces answers from, and the segment size of a segmented send.
struct SendControl {
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))];

  void Set(msghdr& m, const udp::endpoint* from, uint16_t segment) {
    const bool pktinfo = from != nullptr && from->address().is_v4() && !from->address().is_unspecified();
    size_t n = (pktinfo ? CMSG_SPACE(sizeof(in_pktinfo)) : 0) + (segment > 0 ? CMSG_SPACE(sizeof(uint16_t)) : 0);
    if (n == 0) return;
    std::memset(buf, 0, sizeof buf);
    m.msg_control = buf;
    m.msg_controllen = n;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (pktinfo) {
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(from->address().to_v4().to_uint());
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      c = CMSG_NXTHDR(&m, c);
    }
    if (segment > 0) {
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
  }
};

// The datagrams one receive turn takes from a socket, up to kSlots per
// system call. One per I/O thread, as Datagrams.
struct Received {
  static constexpr unsigned kSlots = 16;
  std::array<std::array<uint8_t, kRecvDatagram>, kSlots> buf;
  std::array<mmsghdr, kSlots> msgs;
  std::array<iovec, kSlots> iov;
  std::array<sockaddr_storage, kSlots> from;
  struct Control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::array<Control, kSlots> control;

  void Prepare(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      iov[i] = {buf[i].data(), buf[i].size()};
      msghdr& m = msgs[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &from[i];
      m.msg_namelen = sizeof from[i];
      m.msg_iov = &iov[i];
      m.msg_iovlen = 1;
      m.msg_control = control[i].buf;
      m.msg_controllen = sizeof control[i].buf;
      msgs[i].msg_len = 0;
    }
  }
};

Received& TurnReceived() {
  thread_local std::unique_ptr<Received> r = std::make_unique<Received>();
  return *r;
}

class Core;

struct StreamState {
  explicit StreamState(int64_t stream_id) : id(stream_id) {}

  const int64_t id;

  // Receiving, guarded by Core::mu_.
  // One buffer rather than a piece per frame, so a peer sending tiny
  // frames costs no more memory than its window.
  std::string rq;
  size_t rq_off = 0;  // read position in rq
  bool fin = false;
  bool reset = false;
  bool closed = false;  // Close was called on this stream
  uint64_t credit = 0;  // bytes read and not yet returned to the peer
  bool credit_posted = false;
  Deadline deadline;

  std::mutex write_mu;  // one Write at a time, so records never interleave

  // Sending, guarded by Core::mu_: writers append, the strand hands the
  // bytes to the library. Chunk memory never moves once allocated, so the
  // strand passes pointers into it to the library outside the lock; the
  // library keeps them until the bytes are acknowledged, and only the
  // strand frees acknowledged chunks.
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t len = 0;
  };
  std::deque<Chunk> chunks;
  uint64_t base = 0;   // stream offset of chunks.front()
  uint64_t sent = 0;   // handed to the library
  uint64_t end = 0;    // queued
  uint64_t acked = 0;  // acknowledged by the peer
  bool fin_wanted = false;
  bool fin_sent = false;
  bool gone = false;   // the library has closed the stream, or our sending was reset

  uint64_t acked_upto = 0;      // acknowledged, not yet applied to acked; strand only

  // Reading without a waiting task: once installed (on the strand), what
  // arrives goes to sink and the end to sink_end. Strand only.
  std::function<bool(std::string_view)> sink;
  std::function<void(const utils::Error&)> sink_end;
  bool sink_stopped = false;  // the sink said stop: later bytes are dropped

  bool HasToSend() const { return !gone && !fin_sent && (sent < end || fin_wanted); }

  // The queued bytes from `sent` on, as at most n vectors; true when they
  // reach `end`.
  bool Unsent(ngtcp2_vec* v, size_t n, size_t& count) const {
    count = 0;
    uint64_t off = base;
    for (const Chunk& c : chunks) {
      uint64_t cend = off + c.len;
      if (cend > sent) {
        if (count == n) return false;
        uint64_t skip = sent > off ? sent - off : 0;
        v[count].base = reinterpret_cast<uint8_t*>(c.data.get() + skip);
        v[count].len = static_cast<size_t>(c.len - skip);
        ++count;
      }
      off = cend;
    }
    return true;
  }

  // Appends what fits under the limit; the bytes taken.
  size_t Append(const char* data, size_t n) {
    size_t taken = 0;
    while (taken < n) {
      uint64_t held = end - acked;
      if (held >= kSendBufferLimit) break;
      if (chunks.empty() || chunks.back().len == chunks.back().cap) {
        Chunk c;
        c.cap = kSendChunk;
        c.data = std::make_unique_for_overwrite<char[]>(c.cap);  // filled before it is sent
        chunks.push_back(std::move(c));
      }
      Chunk& c = chunks.back();
      size_t k = std::min({n - taken, c.cap - c.len, static_cast<size_t>(kSendBufferLimit - held)});
      std::memcpy(c.data.get() + c.len, data + taken, k);
      c.len += k;
      taken += k;
      end += k;
    }
    return taken;
  }

  void Acked(uint64_t upto) {
    acked = std::max(acked, upto);
    // A fully acknowledged tail chunk goes too: the next write starts a
    // new one.
    while (!chunks.empty() && base + chunks.front().len <= acked) {
      base += chunks.front().len;
      chunks.pop_front();
    }
  }
};

// The UDP side a connection sends through and hears from: a socket of its
// own (dialled) or the listener's socket shared by all its connections.
class Endpoint {
 public:
  Endpoint(Strand strand, bool gso) : strand_(std::move(strand)), socket_(strand_), gso_(gso) {}
  virtual ~Endpoint() {
    error_code ig;
    socket_.close(ig);
  }

  Strand& strand() { return strand_; }
  const udp::endpoint& local() const { return local_; }

  // Strand only, below. Non-blocking: a full socket buffer drops the
  // packet, which the transport's loss recovery resends.
  virtual void Send(const uint8_t* data, size_t len, const ngtcp2_path& path) {
    if (!socket_.is_open()) return;
    error_code ec;
    socket_.send_to(asio::buffer(data, len), ToEndpoint(path.remote), 0, ec);
  }

  // A turn's datagrams, all on path, in one system call: each run of
  // equal sizes (the last may be shorter) as one segmented send where the
  // kernel has it, else one message each. A kernel that refuses
  // segmentation gets single messages from then on.
  void SendBatch(const Datagrams& d, const ngtcp2_path& path) {
    if (d.count == 0 || !socket_.is_open()) return;
    if (d.count == 1) {
      Send(d.buf.data(), d.len[0], path);
      return;
    }
    const udp::endpoint to = ToEndpoint(path.remote);
    const udp::endpoint from = ToEndpoint(path.local);
    std::array<mmsghdr, kPacketsPerTurn> msgs;
    std::array<iovec, kPacketsPerTurn> iov;
    std::array<SendControl, kPacketsPerTurn> control;
    std::array<size_t, kPacketsPerTurn> first;  // the datagram each message starts with
    std::array<size_t, kPacketsPerTurn + 1> offset;
    offset[0] = 0;
    for (size_t i = 0; i < d.count; ++i) offset[i + 1] = offset[i] + d.len[i];
    size_t next = 0;  // the first datagram not yet sent
    while (next < d.count) {
      size_t n = 0;
      for (size_t i = next; i < d.count; ++n) {
        const size_t seg = d.len[i];
        size_t k = 1;
        if (gso_) {
          while (i + k < d.count && k < kMaxSegments && d.len[i + k] <= seg &&
                 offset[i + k + 1] - offset[i] <= kMaxSegmentedBytes) {
            ++k;
            if (d.len[i + k - 1] < seg) break;
          }
        }
        first[n] = i;
        iov[n] = {const_cast<uint8_t*>(d.buf.data()) + offset[i], offset[i + k] - offset[i]};
        msghdr& m = msgs[n].msg_hdr;
        m = msghdr{};
        m.msg_iov = &iov[n];
        m.msg_iovlen = 1;
        Address(m, control[n], to, from, k > 1 ? static_cast<uint16_t>(seg) : 0);
        msgs[n].msg_len = 0;
        i += k;
      }
      size_t done = 0;
      bool retry = false;
      while (done < n) {
        int r = ::sendmmsg(socket_.native_handle(), msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        const int e = errno;
        if (r < 0 && gso_ && iov[done].iov_len > d.len[first[done]] &&
            (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
          gso_ = false;
          retry = true;
        }
        break;  // a full buffer: the rest is dropped
      }
      if (!retry) return;
      next = first[done];
    }
  }

  virtual void AddCid(const ngtcp2_cid&, const std::shared_ptr<Core>&) {}
  virtual void RemoveCid(const ngtcp2_cid&) {}
  virtual void HandshakeDone(const std::shared_ptr<Core>&) {}
  virtual void Ended(Core* core) = 0;

 protected:
  utils::Status OpenSocket(const udp::endpoint& bind_to) {
    error_code ec;
    socket_.open(udp::v4(), ec);
    if (!ec) socket_.bind(bind_to, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return utils::Fail(ec.message());
    error_code ig;
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ig);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ig);
    local_ = socket_.local_endpoint(ec);
    if (ec) return utils::Fail(ec.message());
    // A kernel without segmentation offload refuses the option.
    int no_default = 0;
    if (gso_ && ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &no_default, sizeof no_default) != 0) {
      gso_ = false;
    }
    return {};
  }

  // Strand only: takes what waits on the socket, a turn's worth at most,
  // in batches of one system call; on(data, len, to) gets each datagram with
  // sender_ set to its sender and to the address it was sent to (the
  // socket's own unless the listener's address information says which).
  // Oversized datagrams are dropped.
  template <typename On>
  void ReceiveWaiting(On on) {
    Received& r = TurnReceived();
    unsigned left = kDatagramsPerTurn;
    while (left > 0 && socket_.is_open()) {
      const unsigned want = std::min(left, Received::kSlots);
      r.Prepare(want);
      const int got = ::recvmmsg(socket_.native_handle(), r.msgs.data(), want, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      for (int i = 0; i < got && socket_.is_open(); ++i) {
        const msghdr& m = r.msgs[i].msg_hdr;
        if ((m.msg_flags & MSG_TRUNC) != 0 || m.msg_namelen == 0 || m.msg_namelen > sender_.capacity()) continue;
        std::memcpy(sender_.data(), &r.from[i], m.msg_namelen);
        sender_.resize(m.msg_namelen);
        udp::endpoint to = local_;
        for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            to = udp::endpoint(asio::ip::address_v4(ntohl(info.ipi_addr.s_addr)), local_.port());
          }
        }
        on(r.buf[i].data(), static_cast<size_t>(r.msgs[i].msg_len), to);
      }
      left -= static_cast<unsigned>(got);
      if (static_cast<unsigned>(got) < want) return;  // nothing more waits
    }
  }

  // Fills in where a message of SendBatch goes: a connected socket needs
  // no address.
  virtual void Address(msghdr& m, SendControl& control, const udp::endpoint& /*to*/,
                       const udp::endpoint& /*from*/, uint16_t segment) {
    control.Set(m, nullptr, segment);
  }

  Strand strand_;
  udp::socket socket_;  // used only on strand_
  udp::endpoint local_;
  udp::endpoint sender_;  // used only on strand_
  bool gso_;              // used only on strand_ once open
};

// One QUIC connection, dialled or accepted. The library's connection and
// the TLS session are used only on the endpoint's strand; the state that
// callers wait on is guarded by mu_.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<Endpoint> ep, bool server, QuicSettings settings, udp::endpoint remote,
       std::shared_ptr<QuicCertificate> cert)
      : ep_(std::move(ep)),
        server_(server),
        settings_(std::move(settings)),
        peer_addr_(remote),
        remote_text_(EndpointText(remote)),
        cert_(std::move(cert)),
        timer_(ep_->strand()) {
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
  }

  ~Core() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (client_cred_ != nullptr) gnutls_certificate_free_credentials(client_cred_);
  }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string& remote_text() const { return remote_text_; }
  const std::vector<std::string>& cids() const { return cids_; }
  // The listener's count of this handshake while in progress; strand only.
  std::optional<HandshakeSlots::Id> slot;

  // Before the connection is shared: builds the client's connection and
  // TLS session.
  utils::Status InitClient(std::chrono::nanoseconds timeout) {
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    Rand(dcid.data, kCidLen);
    Rand(scid.data, kCidLen);
    ngtcp2_settings s;
    Settings(s);
    if (timeout.count() > 0) s.handshake_timeout = Nanos(timeout);
    ngtcp2_transport_params p;
    Params(p);
    ngtcp2_callbacks cb = Callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_path path = Path(ep_->local(), peer_addr_);
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
    if (rv != 0) {
      conn_ = nullptr;
      return utils::Fail(LibError("client", rv));
    }
    rv = gnutls_certificate_allocate_credentials(&client_cred_);
    if (rv < 0) return utils::Fail(TlsError("credentials", rv));
    // No verification function is installed: any server certificate is
    // accepted, since peers prove who they are by their signed identity
    // records once connected.
    return InitTls(GNUTLS_CLIENT, client_cred_);
  }

  // On the strand: the server side of a client's first Initial packet,
  // which was sent to the address to. original: the client's first
  // destination ID when this Initial answers our Retry (hd.dcid is then
  // the Retry's source ID).
  utils::Status InitServer(const ngtcp2_pkt_hd& hd, const udp::endpoint& to,
                           const std::optional<ngtcp2_cid>& original = std::nullopt) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    Rand(scid.data, kCidLen);
    ngtcp2_settings s;
    Settings(s);
    s.handshake_timeout = Nanos(kServerHandshakeLimit);
    ngtcp2_transport_params p;
    Params(p);
    p.initial_max_streams_bidi = 1;  // the one stream the dialler opens
    p.original_dcid = hd.dcid;
    if (original) {
      p.original_dcid = *original;
      p.retry_scid = hd.dcid;
      p.retry_scid_present = 1;
      s.token = hd.token;  // validated: the address is the client's
    }
    p.stateless_reset_token_present = 1;
    Rand(p.stateless_reset_token, sizeof p.stateless_reset_token);
    ngtcp2_callbacks cb = Callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    ngtcp2_path path = Path(to, peer_addr_);
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
    if (rv != 0) {
      conn_ = nullptr;
      return utils::Fail(LibError("server", rv));
    }
    cids_.push_back(CidKey(scid.data, scid.datalen));
    cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
    return InitTls(GNUTLS_SERVER, cert_->credentials());
  }

  // Strand only, below until the callers' section.

  // to: the address the datagram was sent to, from: its sender.
  void OnPacket(const udp::endpoint& to, const udp::endpoint& from, const uint8_t* data, size_t len) {
    if (ended_) {
      ResendClose();
      return;
    }
    ngtcp2_path path = Path(to, from);
    const ngtcp2_tstamp now = Now();
    int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, data, len, now);
    if (rv == 0) last_heard_ = now;
    if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) HandleError(rv);
  }

  // Hands what arrived to the streams read async, writes what the
  // connection has to send, then sets the timer. The stream's unsent
  // bytes are taken under the lock once per turn, and the turn's datagrams
  // leave together (Endpoint::SendBatch).
  void Flush() {
    if (ended_) return;
    TryOpen();
    StreamState* from = nullptr;  // the stream whose bytes this turn takes
    std::array<ngtcp2_vec, kTurnVectors> vec;
    size_t nvec = 0;
    bool all = false;  // vec reaches the stream's end
    bool fin = false;  // and the end is to be sent
    uint64_t local_end = 0;
    uint64_t remote_end = 0;
    bool room = false;
    {
      utils::AdaptiveLock lock(mu_);
      // Writers that queue bytes while the turn runs leave them to it: the
      // end of the turn looks for them.
      flush_posted_ = true;
      if (local_ && local_->HasToSend()) {
        from = local_.get();
      } else if (remote_ && remote_->HasToSend()) {
        from = remote_.get();
      }
      if (from != nullptr) {
        all = from->Unsent(vec.data(), vec.size(), nvec);
        fin = all && from->fin_wanted;
      }
      if (local_) local_end = local_->end;
      if (remote_) remote_end = remote_->end;
      for (StreamState* s : {local_.get(), remote_.get()}) {
        if (s != nullptr && s->acked_upto > s->acked) {
          s->Acked(s->acked_upto);
          room = true;
        }
      }
    }
    if (room) cv_.notify_all();  // for writers waiting on a full buffer
    ngtcp2_vec* rest = vec.data();  // what is not handed to the library yet
    uint64_t handed = 0;
    bool fin_handed = false;
    bool blocked = false;  // the stream's window is closed for this turn
    Datagrams& out = TurnDatagrams();
    out.Clear();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_path_storage batch_ps;  // the path of the datagrams held in out
    ngtcp2_path_storage_zero(&batch_ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = Now();
    int packets = 0;
    for (; packets < kPacketsPerTurn; ++packets) {
      // gone changes only on the strand.
      const bool stream = from != nullptr && !blocked && !from->gone && (nvec > 0 || (fin && !fin_handed));
      const uint32_t flags = stream && fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      ngtcp2_ssize ndata = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out.Next(), kMaxUdpPayload, &ndata, flags,
                                                 stream ? from->id : -1, stream ? rest : nullptr,
                                                 stream ? nvec : 0, ts);
      if (n < 0) {
        if (stream && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                       n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            {
              utils::AdaptiveLock lock(mu_);
              from->gone = true;
            }
            cv_.notify_all();
          }
          blocked = true;
          continue;
        }
        ep_->SendBatch(out, batch_ps.path);
        HandleError(static_cast<int>(n));
        return;
      }
      if (stream && ndata >= 0) {
        handed += static_cast<uint64_t>(ndata);
        Skip(rest, nvec, static_cast<size_t>(ndata));
        if (fin && nvec == 0) fin_handed = true;
      }
      if (n == 0) break;
      if (out.count > 0 && !SamePath(batch_ps.path, ps.path)) {
        // A packet for another path (a probe, a peer's new address): what
        // is held goes first, on its own path.
        ep_->SendBatch(out, batch_ps.path);
        std::memmove(out.buf.data(), out.Next(), static_cast<size_t>(n));
        out.Clear();
      }
      if (out.count == 0) CopyPath(batch_ps, ps.path);
      out.Add(static_cast<size_t>(n));
    }
    ep_->SendBatch(out, batch_ps.path);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // Another turn when this one was cut short, when the taken bytes ran
    // out before the stream's end, or for bytes queued meanwhile; posted
    // from here, so no writer has to wake the loop for them.
    bool again = packets == kPacketsPerTurn || (from != nullptr && !blocked && !from->gone && !all && nvec == 0);
    {
      utils::AdaptiveLock lock(mu_);
      if (from != nullptr && !from->gone) {
        from->sent += handed;
        if (fin_handed && from->sent == from->end) from->fin_sent = true;
      }
      if ((local_ && local_->end > local_end && local_->HasToSend()) ||
          (remote_ && remote_->end > remote_end && remote_->HasToSend())) {
        again = true;
      }
      flush_posted_ = again;
    }
    // What arrived goes to the async readers after the turn's packets
    // (acknowledgements first); credit they return goes out next turn.
    if (DeliverReads() && !again) {
      again = true;
      utils::AdaptiveLock lock(mu_);
      flush_posted_ = true;
    }
    if (ended_) return;
    if (again) asio::post(ep_->strand(), [self = shared_from_this()] { self->Flush(); });
    ArmTimer();
  }

  // Sends the application close and ends the connection.
  void LocalClose(uint64_t code, const std::string& reason) {
    if (ended_) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    SendClose(cc);
    End(kErrUseOfClosedConn);
  }

  // Ends a handshake in progress without a word to the client: the listener
  // needs its slot for another host.
  void Abandon() { End(kErrQuicHandshakeAbandoned); }

  // Ends the closing period now: the socket is going away.
  void Forget() {
    if (!ended_ || close_pkt_.empty()) return;
    close_pkt_.clear();
    timer_.cancel();
  }

  // Callers' section: any thread.

  void CloseWithError(uint64_t code, std::string_view reason) {
    {
      utils::AdaptiveLock lock(mu_);
      if (closed_locally_) return;
      closed_locally_ = true;
    }
    cv_.notify_all();
    RunOnStrand(ep_->strand(), [&] { LocalClose(code, std::string(reason)); });
  }

  bool Closed() const {
    utils::AdaptiveLock lock(mu_);
    return closed_locally_ || end_error_.has_value();
  }

  std::optional<uint64_t> PeerCode() const {
    utils::AdaptiveLock lock(mu_);
    return peer_code_;
  }

  // Waits for the handshake; false with the error when it failed first.
  utils::Status WaitHandshake(const Deadline& deadline) {
    utils::AdaptiveLock lock(mu_);
    for (;;) {
      if (end_error_) return utils::Fail(*end_error_);
      if (closed_locally_) return utils::Fail(kErrUseOfClosedConn);
      if (handshake_done_) return {};
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return utils::Fail(kErrQuicHandshakeTimeout);
      WaitOn(lock, deadline);
    }
  }

  // A peer that never grants the stream gets the idle time to do so, like
  // one that never opens its own (AcceptStream).
  utils::Result<std::shared_ptr<StreamState>> OpenStream() {
    const Deadline deadline = StreamWaitDeadline();
    {
      utils::AdaptiveLock lock(mu_);
      if (want_open_) return utils::Fail(kErrQuicStreamTaken);
      want_open_ = true;
      asio::post(ep_->strand(), [self = shared_from_this()] { self->Flush(); });
      for (;;) {
        if (closed_locally_) return utils::Fail(kErrUseOfClosedConn);
        if (local_) return local_;
        if (open_error_) return utils::Fail(*open_error_);
        if (end_error_) return utils::Fail(*end_error_);
        if (std::chrono::steady_clock::now() >= *deadline) break;
        WaitOn(lock, deadline);
      }
    }
    CloseWithError(0, {});
    return utils::Fail(kErrQuicIdleTimeout);
  }

  // A peer that keeps the connection alive with pings but never opens its
  // stream would hold the caller for ever: it gets the idle time to do so.
  utils::Result<std::shared_ptr<StreamState>> AcceptStream() {
    const Deadline deadline = StreamWaitDeadline();
    {
      utils::AdaptiveLock lock(mu_);
      for (;;) {
        if (closed_locally_) return utils::Fail(kErrUseOfClosedConn);
        if (remote_ && !remote_taken_) {
          remote_taken_ = true;
          return remote_;
        }
        if (end_error_) return utils::Fail(*end_error_);
        if (std::chrono::steady_clock::now() >= *deadline) break;
        WaitOn(lock, deadline);
      }
    }
    CloseWithError(0, {});
    return utils::Fail(kErrQuicIdleTimeout);
  }

  using FirstBytesFn = std::function<void(utils::Result<std::shared_ptr<StreamState>>)>;

  // AcceptStream without a waiting task: on the strand, until the peer's
  // stream has bytes (or its end) for at most limit, then done there with
  // the stream taken (kErrIOTimeout after limit).
  void AwaitFirstBytes(std::chrono::nanoseconds limit, FirstBytesFn done) {
    asio::post(ep_->strand(), [self = shared_from_this(), limit, done = std::move(done)]() mutable {
      if (self->first_wait_) return done(utils::Fail(kErrQuicStreamTaken));
      auto w = std::make_shared<FirstBytesWait>(self->ep_->strand());
      w->done = std::move(done);
      self->first_wait_ = w;
      w->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
      w->timer.async_wait([self, w](error_code ec) {
        if (ec || self->first_wait_ != w) return;
        self->first_wait_ = nullptr;
        w->done(utils::Fail(kErrIOTimeout));
      });
      self->CheckFirstBytes();
    });
  }

  utils::Result<size_t> Read(const std::shared_ptr<StreamState>& st, std::span<char> buf) {
    utils::AdaptiveLock lock(mu_);
    for (;;) {
      if (st->closed || closed_locally_) return utils::Fail(kErrUseOfClosedConn);
      if (st->rq_off < st->rq.size()) {
        if (buf.empty()) return 0;
        size_t n = std::min(buf.size(), st->rq.size() - st->rq_off);
        std::memcpy(buf.data(), st->rq.data() + st->rq_off, n);
        st->rq_off += n;
        if (st->rq_off == st->rq.size()) {
          // A burst leaves a large buffer behind; idle sessions keep little.
          if (st->rq.capacity() > kKeptReadBuffer) {
            std::string().swap(st->rq);
          } else {
            st->rq.clear();
          }
          st->rq_off = 0;
        }
        st->credit += n;
        if (!st->credit_posted) {
          st->credit_posted = true;
          asio::post(ep_->strand(), [self = shared_from_this(), st] { self->ReturnCredit(st); });
        }
        return n;
      }
      if (st->fin) return 0;
      if (st->reset) return utils::Fail(kErrConnReset);
      if (end_error_) return utils::Fail(*end_error_);
      if (st->deadline && std::chrono::steady_clock::now() >= *st->deadline) return utils::Fail(kErrIOTimeout);
      WaitOn(lock, st->deadline);
    }
  }

  // Copies bytes into the stream's send buffer, waiting while it is full
  // (the peer has not taken or acknowledged enough yet).
  // The pieces go out as one write, in order.
  utils::Status Write(const std::shared_ptr<StreamState>& st, std::span<const std::string_view> pieces) {
    std::lock_guard serial(st->write_mu);
    utils::AdaptiveLock lock(mu_);
    size_t piece = 0;
    size_t done = 0;  // of pieces[piece]
    for (;;) {
      if (st->closed || closed_locally_) return utils::Fail(kErrUseOfClosedConn);
      if (end_error_) return utils::Fail(*end_error_);
      if (st->gone) return utils::Fail(kErrConnReset);
      size_t appended = 0;
      while (piece < pieces.size()) {
        const std::string_view bytes = pieces[piece];
        size_t n = st->Append(bytes.data() + done, bytes.size() - done);
        appended += n;
        done += n;
        if (done < bytes.size()) break;  // the buffer is full
        ++piece;
        done = 0;
      }
      const bool finished = piece == pieces.size();
      if (appended > 0 && !flush_posted_) {
        flush_posted_ = true;
        // Posted without the lock: waking the loop may take a system call,
        // and the loop needs the lock for its turn.
        lock.Unlock();
        asio::post(ep_->strand(), [self = shared_from_this()] { self->Flush(); });
        if (finished) return {};
        lock.Lock();
        continue;
      }
      if (finished) return {};
      if (st->deadline && std::chrono::steady_clock::now() >= *st->deadline) return utils::Fail(kErrIOTimeout);
      WaitOn(lock, st->deadline);
    }
  }

  void CloseStream(const std::shared_ptr<StreamState>& st) {
    {
      utils::AdaptiveLock lock(mu_);
      if (st->closed) return;
      st->closed = true;
      st->fin_wanted = true;
    }
    cv_.notify_all();
    asio::post(ep_->strand(), [self = shared_from_this(), st] {
      if (self->ended_) return;
      uint64_t dropped = 0;
      // gone changes only on the strand.
      if (!st->gone) ngtcp2_conn_shutdown_stream_read(self->conn_, st->id, 0);
      {
        utils::AdaptiveLock lock(self->mu_);
        dropped = st->rq.size() - st->rq_off;
        st->rq.clear();
        st->rq_off = 0;
      }
      self->Extend(*st, dropped);
      self->Flush();
    });
  }

  // Reading without a waiting task: the sink is installed on the strand,
  // after what Read has already taken.
  void ReadAsync(const std::shared_ptr<StreamState>& st, std::function<bool(std::string_view)> on_data,
                 std::function<void(const utils::Error&)> on_end) {
    asio::post(ep_->strand(), [self = shared_from_this(), st, on_data = std::move(on_data),
                               on_end = std::move(on_end)]() mutable {
      st->sink = std::move(on_data);
      st->sink_end = std::move(on_end);
      self->DeliverReads();
    });
  }

  void SetDeadline(const std::shared_ptr<StreamState>& st, Deadline d) {
    {
      utils::AdaptiveLock lock(mu_);
      st->deadline = d;
    }
    cv_.notify_all();
  }

 private:
  Deadline StreamWaitDeadline() const {
    const auto wait = settings_.idle_timeout.count() > 0 ? settings_.idle_timeout
                                                         : std::chrono::nanoseconds(kServerHandshakeTimeout);
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  }

  void WaitOn(utils::AdaptiveLock& lock, const Deadline& deadline) REQUIRES(mu_) {
    if (deadline) {
      cv_.wait_until(lock.Native(), *deadline);
    } else {
      cv_.wait(lock.Native());
    }
  }

  void Settings(ngtcp2_settings& s) const {
    ngtcp2_settings_default(&s);
    s.initial_ts = Now();
    s.max_tx_udp_payload_size = kMaxUdpPayload;
  }

  void Params(ngtcp2_transport_params& p) const {
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = kQuicConnectionWindow;
    p.initial_max_stream_data_bidi_local = kQuicStreamWindow;
    p.initial_max_stream_data_bidi_remote = kQuicStreamWindow;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_streams_bidi = 0;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = Nanos(settings_.idle_timeout);
  }

  ngtcp2_path Path(const udp::endpoint& local, const udp::endpoint& remote) {
    path_local_ = local;
    path_remote_ = remote;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(path_local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(path_local_.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(path_remote_.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(path_remote_.size());
    return path;
  }

  utils::Status InitTls(unsigned flags, gnutls_certificate_credentials_t cred) {
    int rv = gnutls_init(&tls_, flags | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) {
      tls_ = nullptr;
      return utils::Fail(TlsError("session", rv));
    }
    rv = gnutls_priority_set_direct(tls_, kTlsPriority, nullptr);
    if (rv < 0) return utils::Fail(TlsError("priority", rv));
    rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred);
    if (rv < 0) return utils::Fail(TlsError("credentials", rv));
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(settings_.alpn.data()),
                        static_cast<unsigned>(settings_.alpn.size())};
    rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return utils::Fail(TlsError("application protocol", rv));
    rv = (flags & GNUTLS_SERVER) != 0 ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                                      : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (rv != 0) return utils::Fail(kErrQuicTlsSession);
    gnutls_session_set_ptr(tls_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (settings_.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(settings_.keep_alive));
    return {};
  }

  static ngtcp2_callbacks Callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = RandCallback;
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
      auto* self = static_cast<Core*>(ud);
      cid->datalen = cidlen;
      Rand(cid->data, cidlen);
      Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      self->cids_.push_back(CidKey(cid->data, cid->datalen));
      self->ep_->AddCid(*cid, self->shared_from_this());
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      auto* self = static_cast<Core*>(ud);
      std::string key = CidKey(cid->data, cid->datalen);
      std::erase(self->cids_, key);
      self->ep_->RemoveCid(*cid);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return static_cast<Core*>(ud)->OnHandshakeCompleted(); };
    cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) {
      static_cast<Core*>(ud)->RemoteStream(id);
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* ud, void*) { return static_cast<Core*>(ud)->OnStreamData(flags, id, data, len); };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
      // Noted here and applied once per turn (Flush), rather than taking
      // the writers' lock for every acknowledged packet.
      auto* self = static_cast<Core*>(ud);
      if (StreamState* st = self->Find(id)) st->acked_upto = std::max(st->acked_upto, offset + len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, void* ud, void*) {
      auto* self = static_cast<Core*>(ud);
      if (StreamState* st = self->Find(id)) self->OnStreamGone(*st, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
      auto* self = static_cast<Core*>(ud);
      if (StreamState* st = self->Find(id)) {
        {
          utils::AdaptiveLock lock(self->mu_);
          st->reset = true;
        }
        self->cv_.notify_all();
      }
      return 0;
    };
    // No stream_stop_sending: the library calls it when our own side stops
    // reading, which leaves our sending as it is (the peer still gets every
    // queued byte and the end). A STOP_SENDING from the peer resets our
    // sending inside the library; the next write of the stream then fails
    // (Flush marks it gone).
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void*) { return 0; };
    return cb;
  }

  // Strand only: the bytes held for async readers go to their sinks, the
  // read credit back to the peer at once; a stream that has ended reports
  // its end (once; the sink is dropped then, with what it holds).
  bool DeliverReads() {
    CheckFirstBytes();
    if (delivering_) return false;  // a sink that closes the connection
    bool any = false;
    delivering_ = true;
    for (StreamState* st : {local_.get(), remote_.get()}) {
      while (st != nullptr && st->sink) {
        size_t off = 0;
        std::optional<utils::Error> end;
        {
          utils::AdaptiveLock lock(mu_);
          if (st->closed || closed_locally_) {
            end = kErrUseOfClosedConn;
          } else if (st->rq_off < st->rq.size()) {
            spare_.clear();
            std::swap(st->rq, spare_);
            off = st->rq_off;
            st->rq_off = 0;
          } else if (st->fin) {
            end = kErrEOF;
          } else if (st->reset) {
            end = kErrConnReset;
          } else if (end_error_) {
            end = *end_error_;
          }
        }
        if (end) {
          auto ended = std::move(st->sink_end);
          st->sink = nullptr;
          st->sink_end = nullptr;
          if (ended) ended(*end);
          break;
        }
        if (off >= spare_.size()) break;
        const size_t n = spare_.size() - off;
        bool more = st->sink(std::string_view(spare_).substr(off));
        if (spare_.capacity() > kKeptReadBuffer) {
          std::string().swap(spare_);
        } else {
          spare_.clear();
        }
        if (!ended_) Extend(*st, n);
        any = true;
        if (!more) {
          st->sink = nullptr;
          st->sink_end = nullptr;
          st->sink_stopped = true;
        }
      }
    }
    delivering_ = false;
    return any;
  }

  // Strand only: ends the wait for the first bytes once they (or an end)
  // have come.
  void CheckFirstBytes() {
    if (!first_wait_) return;
    std::optional<utils::Result<std::shared_ptr<StreamState>>> got;
    {
      utils::AdaptiveLock lock(mu_);
      if (closed_locally_) {
        got = utils::Fail(kErrUseOfClosedConn);
      } else if (remote_ && !remote_taken_ &&
                 (remote_->rq_off < remote_->rq.size() || remote_->fin || remote_->reset)) {
        remote_taken_ = true;
        got = remote_;
      } else if (end_error_) {
        got = utils::Fail(*end_error_);
      }
    }
    if (!got) return;
    auto w = std::exchange(first_wait_, nullptr);
    w->timer.cancel();
    w->done(std::move(*got));
  }

  StreamState* Find(int64_t id) {
    if (local_ && local_->id == id) return local_.get();
    if (remote_ && remote_->id == id) return remote_.get();
    return nullptr;
  }

  int OnHandshakeCompleted() {
    gnutls_datum_t got{};
    if (gnutls_alpn_get_selected_protocol(tls_, &got) != 0 || got.size != settings_.alpn.size() ||
        std::memcmp(got.data, settings_.alpn.data(), got.size) != 0) {
      fail_reason_ = utils::Error("quic tls: the peer did not agree on the application protocol " + settings_.alpn);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    {
      utils::AdaptiveLock lock(mu_);
      handshake_done_ = true;
    }
    cv_.notify_all();
    if (server_) ep_->HandshakeDone(shared_from_this());
    return 0;
  }

  void RemoteStream(int64_t id) {
    if (ngtcp2_conn_is_local_stream(conn_, id) || remote_) return;
    {
      utils::AdaptiveLock lock(mu_);
      remote_ = std::make_shared<StreamState>(id);
    }
    cv_.notify_all();
  }

  int OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
    if (!Find(id)) RemoteStream(id);
    StreamState* st = Find(id);
    bool keep = false;
    {
      utils::AdaptiveLock lock(mu_);
      if (st != nullptr && !st->closed && !st->sink_stopped) {
        keep = true;
        if (len > 0) {
          // Drop the read part once it is at least half the buffer.
          if (st->rq_off > 0 && st->rq_off >= st->rq.size() / 2) {
            st->rq.erase(0, st->rq_off);
            st->rq_off = 0;
          }
          st->rq.append(reinterpret_cast<const char*>(data), len);
        }
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) st->fin = true;
      }
    }
    if (keep) {
      cv_.notify_all();
    } else {
      // Nobody will read it: let the peer go on sending.
      ngtcp2_conn_extend_max_offset(conn_, len);
      if (st != nullptr) ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    }
    return 0;
  }

  void OnStreamGone(StreamState& st, bool with_error) {
    {
      utils::AdaptiveLock lock(mu_);
      st.gone = true;
      st.chunks.clear();
      if (with_error && !st.fin) st.reset = true;
    }
    cv_.notify_all();
  }

  void TryOpen() {
    if (local_ || server_) return;
    {
      utils::AdaptiveLock lock(mu_);
      if (!want_open_ || open_error_) return;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // again once the peer grants a stream
    {
      utils::AdaptiveLock lock(mu_);
      if (rv != 0) {
        open_error_ = LibError("open stream", rv);
      } else {
        local_ = std::make_shared<StreamState>(id);
      }
    }
    cv_.notify_all();
  }

  void ReturnCredit(const std::shared_ptr<StreamState>& st) {
    uint64_t n = 0;
    {
      utils::AdaptiveLock lock(mu_);
      n = st->credit;
      st->credit = 0;
      st->credit_posted = false;
    }
    if (ended_) return;
    Extend(*st, n);
    Flush();
  }

  void Extend(const StreamState& st, uint64_t n) {
    if (n == 0) return;
    ngtcp2_conn_extend_max_offset(conn_, n);
    if (!st.gone) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  }

  void SendClose(const ngtcp2_connection_close_error& cc) {
    if (conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
      return;
    }
    std::array<uint8_t, kMaxUdpPayload> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(), buf.size(), &cc, Now());
    if (n <= 0) return;
    ep_->Send(buf.data(), static_cast<size_t>(n), ps.path);
    // Kept for the closing period, in case the packet is lost.
    close_pkt_.assign(buf.data(), buf.data() + n);
    close_local_ = ToEndpoint(ps.path.local);
    close_remote_ = ToEndpoint(ps.path.remote);
  }

  // After our close: every packet the peer still sends gets the close
  // again (a few times at most), until the closing period is over.
  void ResendClose() {
    if (close_pkt_.empty() || close_resends_ >= kCloseResends) return;
    ++close_resends_;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(close_local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(close_local_.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(close_remote_.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(close_remote_.size());
    ep_->Send(close_pkt_.data(), close_pkt_.size(), path);
  }

  void HandleError(int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
          {
            utils::AdaptiveLock lock(mu_);
            peer_code_ = cc.error_code;
          }
          End(kErrQuicPeerClosed);
        } else {
          End(PeerTransportError(cc));
        }
        return;
      }
      case NGTCP2_ERR_IDLE_CLOSE:
        End(kErrQuicIdleTimeout);
        return;
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        End(kErrQuicHandshakeTimeout);
        return;
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        End(LibError("connection dropped", rv));
        return;
      default:
        break;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    utils::Error err = LibError("connection failed", rv);
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      err = utils::Error(std::string("quic tls: handshake failed") + (name != nullptr ? std::string(": ") + name : ""));
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    }
    if (fail_reason_) err = *fail_reason_;
    SendClose(cc);
    End(err);
  }

  // When the peer's silence ends the connection (see silence_limit); none
  // before the handshake, which has a limit of its own.
  ngtcp2_tstamp SilenceDue() const {
    if (settings_.silence_limit.count() <= 0 || !ngtcp2_conn_get_handshake_completed(conn_)) return UINT64_MAX;
    return last_heard_ + Nanos(settings_.silence_limit);
  }

  // Re-arming the timer costs a system call, and every flush would do it:
  // a wait already set no later than needed stays (firing early only runs
  // the expiry check once more, which re-arms it), and so does one that
  // fires only a little late (an eighth of the wait, 1 ms at most). An
  // expiry already due is handled in a turn of its own on the strand, with
  // no timer, unless it stays due turn after turn.
  void ArmTimer() {
    const ngtcp2_tstamp at = std::min(ngtcp2_conn_get_expiry(conn_), SilenceDue());
    if (at == UINT64_MAX) return;
    const ngtcp2_tstamp now = Now();
    if (at <= now) {
      if (expiry_posted_) return;
      if (due_turns_ < kDueTurns) {
        ++due_turns_;
        expiry_posted_ = true;
        asio::post(ep_->strand(), [self = shared_from_this()] {
          self->expiry_posted_ = false;
          if (!self->ended_) self->OnExpiry();
        });
        return;
      }
    } else {
      due_turns_ = 0;
    }
    const ngtcp2_tstamp slack = at > now ? std::min<ngtcp2_tstamp>((at - now) / 8, kTimerSlack) : 0;
    if (timer_armed_ && armed_at_ <= at + slack) return;
    timer_armed_ = true;
    armed_at_ = at;
    const uint64_t turn = ++timer_turn_;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    timer_.async_wait([self = shared_from_this(), turn](error_code ec) {
      // A wait replaced by a later arming leaves the state to that one.
      if (turn != self->timer_turn_) return;
      self->timer_armed_ = false;
      if (ec || self->ended_) return;
      self->OnExpiry();
    });
  }

  void OnExpiry() {
    if (Now() >= SilenceDue()) {
      // As the transport's own idle end: nothing is sent to a silent peer.
      End(kErrQuicIdleTimeout);
      return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, Now());
    if (rv != 0) {
      HandleError(rv);
      return;
    }
    Flush();
  }

  // Ends the connection: wakes every waiter with err and lets the endpoint
  // forget it. The library's state is freed with the last reference.
  void End(const utils::Error& err) {
    if (ended_) return;
    ended_ = true;
    {
      utils::AdaptiveLock lock(mu_);
      if (!end_error_) end_error_ = err;
    }
    cv_.notify_all();
    DeliverReads();
    if (close_pkt_.empty()) {
      timer_.cancel();
      ep_->Ended(this);
      return;
    }
    // The closing period: three probe time-outs, as long as the peer may
    // still be sending before it sees the close.
    timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->close_pkt_.clear();
      self->ep_->Ended(self.get());
    });
  }


  std::shared_ptr<Endpoint> ep_;
  const bool server_;
  QuicSettings settings_;
  const udp::endpoint peer_addr_;
  const std::string remote_text_;
  std::shared_ptr<QuicCertificate> cert_;  // the listener's, for server sessions

  // Used only on the strand.
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::steady_timer timer_;
  ngtcp2_tstamp last_heard_ = 0;  // the last packet the connection took
  bool timer_armed_ = false;  // an expiry wait is set, for armed_at_
  ngtcp2_tstamp armed_at_ = 0;
  uint64_t timer_turn_ = 0;   // the latest expiry wait
  bool expiry_posted_ = false;  // a turn for a due expiry is on its way
  int due_turns_ = 0;           // such turns in a row
  udp::endpoint path_local_;
  udp::endpoint path_remote_;
  std::vector<std::string> cids_;
  std::optional<utils::Error> fail_reason_;
  bool ended_ = false;
  std::vector<uint8_t> close_pkt_;  // our close, while in the closing period
  udp::endpoint close_local_;
  udp::endpoint close_remote_;
  int close_resends_ = 0;
  std::string spare_;  // the read buffer swapped out while its bytes go to a sink
  bool delivering_ = false;
  struct FirstBytesWait {
    explicit FirstBytesWait(Strand& s) : timer(s) {}
    asio::steady_timer timer;
    FirstBytesFn done;
  };
  std::shared_ptr<FirstBytesWait> first_wait_;  // AwaitFirstBytes's

  // Senders meet the loop's turn here for a few instructions at a time: a
  // clash spins briefly instead of sleeping.
  mutable utils::AdaptiveMutex mu_;
  std::condition_variable_any cv_;
  bool handshake_done_ GUARDED_BY(mu_) = false;
  bool closed_locally_ GUARDED_BY(mu_) = false;
  std::optional<utils::Error> end_error_ GUARDED_BY(mu_);
  std::optional<uint64_t> peer_code_ GUARDED_BY(mu_);
  bool want_open_ GUARDED_BY(mu_) = false;
  std::optional<utils::Error> open_error_ GUARDED_BY(mu_);
  bool remote_taken_ GUARDED_BY(mu_) = false;
  bool flush_posted_ GUARDED_BY(mu_) = false;
  // Set on the strand under mu_; read there without it.
  std::shared_ptr<StreamState> local_;
  std::shared_ptr<StreamState> remote_;
};

// A dialled connection's own socket, connected to the server.
class ClientEndpoint final : public Endpoint, public std::enable_shared_from_this<ClientEndpoint> {
 public:
  using Endpoint::Endpoint;

  utils::Status Open(const udp::endpoint& remote) {
    if (auto s = OpenSocket(udp::endpoint(udp::v4(), 0)); !s) return s;
    error_code ec;
    // Connected, so only the server's datagrams arrive here.
    socket_.connect(remote, ec);
    if (ec) return utils::Fail(ec.message());
    local_ = socket_.local_endpoint(ec);
    if (ec) return utils::Fail(ec.message());
    return {};
  }

  void Start(std::shared_ptr<Core> core) {
    core_ = std::move(core);
    core_->Flush();  // the first Initial
    Receive();
  }

  void Ended(Core*) override {
    error_code ig;
    socket_.close(ig);
    // core_ stays until the pending receive completes: the caller of End
    // may be running inside it.
  }

 private:
  void Receive() {
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(error_code ec) {
    std::shared_ptr<Core> core = core_;
    if (ec == asio::error::operation_aborted || !socket_.is_open() || !core) {
      core_.reset();
      return;
    }
    // Refusals of a not yet listening server and the like come back as a
    // failed read, which clears them: keep listening, the handshake's own
    // time limit decides.
    ReceiveWaiting([&](const uint8_t* data, size_t n, const udp::endpoint&) { core->OnPacket(local_, sender_, data, n); });
    core->Flush();
    if (!socket_.is_open()) {
      core_.reset();
      return;
    }
    Receive();
  }

  std::shared_ptr<Core> core_;  // used only on strand_
};

// The listener's socket: routes datagrams to connections by connection ID
// and starts a connection for each acceptable client Initial. Lock order:
// the listener's mu_ before a connection's mu_ (Accept), never the reverse.
class ServerEndpoint final : public Endpoint, public std::enable_shared_from_this<ServerEndpoint> {
 public:
  ServerEndpoint(Strand strand, QuicSettings settings, std::shared_ptr<QuicCertificate> cert)
      : Endpoint(std::move(strand), settings.udp_gso), settings_(std::move(settings)), cert_(std::move(cert)) {
    Rand(retry_secret_.data(), retry_secret_.size());
  }

  utils::Status Open(const udp::endpoint& bind_to) {
    if (auto s = OpenSocket(bind_to); !s) return s;
    int on = 1;
    if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
      return utils::Fail(utils::Error(std::string("quic listener: ") + std::strerror(errno)));
    }
    return {};
  }
  uint16_t port() const { return local_.port(); }

  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->Receive(); });
  }

  utils::Result<std::shared_ptr<Core>> Accept() {
    utils::MutexLock lock(mu_);
    for (;;) {
      if (closed_) return utils::Fail(kErrUseOfClosedConn);
      while (!ready_.empty()) {
        std::shared_ptr<Core> core = std::move(ready_.front());
        ready_.pop_front();
        if (!core->Closed()) return core;
      }
      cv_.wait(lock.Native());
    }
  }

  // Ends the listener and every connection it carries.
  void Close() {
    {
      utils::MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      ready_.clear();
    }
    cv_.notify_all();
    RunOnStrand(strand_, [self = shared_from_this()] {
      std::vector<std::shared_ptr<Core>> all;
      for (auto& [key, core] : self->cids_) {
        if (std::find(all.begin(), all.end(), core) == all.end()) all.push_back(core);
      }
      for (auto& core : all) {
        core->LocalClose(0, {});
        core->Forget();
      }
      self->cids_.clear();
      self->slot_cores_.clear();
      error_code ig;
      self->socket_.close(ig);
    });
  }

  void AddCid(const ngtcp2_cid& cid, const std::shared_ptr<Core>& core) override {
    cids_[CidKey(cid.data, cid.datalen)] = core;
  }
  void RemoveCid(const ngtcp2_cid& cid) override { cids_.erase(CidKey(cid.data, cid.datalen)); }

  void HandshakeDone(const std::shared_ptr<Core>& core) override {
    Settled(*core);
    {
      utils::MutexLock lock(mu_);
      if (closed_) return;
      ready_.push_back(core);
    }
    cv_.notify_all();
  }

  void Ended(Core* core) override {
    Settled(*core);
    for (const std::string& key : core->cids()) {
      auto it = cids_.find(key);
      if (it != cids_.end() && it->second.get() == core) cids_.erase(it);
    }
  }

 private:
  void Receive() {
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(error_code ec) {
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    // Kept between turns: no allocation per readable socket.
    std::vector<std::shared_ptr<Core>> touched = std::move(touched_);
    touched.clear();
    ReceiveWaiting([&](const uint8_t* data, size_t n, const udp::endpoint& to) {
      dest_ = to;
      OnDatagram(data, n, touched);
    });
    for (auto& core : touched) core->Flush();
    touched.clear();
    touched_ = std::move(touched);
    if (socket_.is_open()) Receive();
  }

  void Send(const uint8_t* data, size_t len, const ngtcp2_path& path) override {
    SendFrom(data, len, ToEndpoint(path.local), ToEndpoint(path.remote));
  }

  void SendFrom(const uint8_t* data, size_t len, const udp::endpoint& from, udp::endpoint to) {
    if (!socket_.is_open()) return;
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    SendControl control;
    Address(msg, control, to, from, 0);
    (void)::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
  }

  void Address(msghdr& m, SendControl& control, const udp::endpoint& to, const udp::endpoint& from,
               uint16_t segment) override {
    m.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    m.msg_namelen = static_cast<socklen_t>(to.size());
    control.Set(m, &from, segment);
  }

  void OnDatagram(const uint8_t* data, size_t n, std::vector<std::shared_ptr<Core>>& touched) {
    if (n == 0) return;
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
    const bool long_header = (data[0] & 0x80) != 0;
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION || (rv == 0 && long_header && vc.version != NGTCP2_PROTO_VER_V1)) {
      if (vc.version != 0) SendVersionNegotiation(vc, n);
      return;
    }
    if (rv != 0) return;
    auto it = cids_.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != cids_.end()) {
      std::shared_ptr<Core> core = it->second;
      core->OnPacket(dest_, sender_, data, n);
      if (std::find(touched.begin(), touched.end(), core) == touched.end()) touched.push_back(core);
      return;
    }
    if (!long_header) return;
    {
      utils::MutexLock lock(mu_);
      if (closed_ || ready_.size() >= kAcceptBacklog) return;
    }
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    std::optional<ngtcp2_cid> original;
    if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      ngtcp2_cid odcid{};
      if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                           retry_secret_.size(), hd.version,
                                           reinterpret_cast<const ngtcp2_sockaddr*>(sender_.data()),
                                           static_cast<ngtcp2_socklen>(sender_.size()), &hd.dcid,
                                           Nanos(kRetryTokenLifetime), Now()) != 0) {
        return;  // forged, stale or from another address
      }
      original = odcid;
    }
    // Only a client proven to receive at its address may take a slot of
    // another host's.
    if (!original && slots_.size() >= kRetryAbove) {
      SendRetry(hd);
      return;
    }
    auto admitted = slots_.Admit(HandshakeHost(sender_.address()));
    if (!admitted) return;
    if (admitted->evicted) Evict(*admitted->evicted);
    auto core = std::make_shared<Core>(std::shared_ptr<Endpoint>(shared_from_this(), this), true, settings_, sender_,
                                       cert_);
    if (!core->InitServer(hd, dest_, original)) {
      slots_.Release(admitted->id);
      return;
    }
    core->slot = admitted->id;
    slot_cores_.emplace(admitted->id, core);
    for (const std::string& key : core->cids()) cids_[key] = core;
    core->OnPacket(dest_, sender_, data, n);
    touched.push_back(core);
  }

  // A handshake no longer in progress frees its slot.
  void Settled(Core& core) {
    if (!core.slot) return;
    slots_.Release(*core.slot);
    slot_cores_.erase(*core.slot);
    core.slot.reset();
  }

  // Ends the handshake whose slot the last admission took over (no longer
  // counted).
  void Evict(HandshakeSlots::Id id) {
    auto it = slot_cores_.find(id);
    if (it == slot_cores_.end()) return;
    std::shared_ptr<Core> core = it->second.lock();
    slot_cores_.erase(it);
    if (!core) return;
    core->slot.reset();
    core->Abandon();
  }

  // Asks the client to prove its address: a Retry with a token bound to
  // the address and the client's first destination ID. Smaller than the
  // Initial it answers, so it amplifies nothing.
  void SendRetry(const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    Rand(scid.data, kCidLen);
    std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(sender_.data()), static_cast<ngtcp2_socklen>(sender_.size()), &scid,
        &hd.dcid, Now());
    if (tokenlen < 0) return;
    std::array<uint8_t, kMaxUdpPayload> buf;
    ngtcp2_ssize len = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                 token.data(), static_cast<size_t>(tokenlen));
    if (len <= 0) return;
    SendFrom(buf.data(), static_cast<size_t>(len), dest_, sender_);
  }

  void SendVersionNegotiation(const ngtcp2_version_cid& vc, size_t n) {
    // Answer only datagrams as large as a client Initial, so the answer
    // cannot amplify a forged source address.
    if (n < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    std::array<uint8_t, 256> buf;
    uint8_t unused = 0;
    Rand(&unused, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    ngtcp2_ssize len = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                            vc.dcid, vc.dcidlen, versions, 1);
    if (len <= 0) return;
    SendFrom(buf.data(), static_cast<size_t>(len), dest_, sender_);
  }

  const QuicSettings settings_;
  std::shared_ptr<QuicCertificate> cert_;
  // Used only on strand_.
  std::unordered_map<std::string, std::shared_ptr<Core>> cids_;
  std::vector<std::shared_ptr<Core>> touched_;
  HandshakeSlots slots_{{kMaxHalfOpen, kMaxHalfOpenPerHost}};            // handshakes in progress
  std::unordered_map<HandshakeSlots::Id, std::weak_ptr<Core>> slot_cores_;  // their connections
  std::array<uint8_t, 32> retry_secret_{};              // keys the Retry tokens of this listener
  udp::endpoint dest_;

  utils::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Core>> ready_ GUARDED_BY(mu_);
};

class QuicStream final : public Conn {
 public:
  QuicStream(std::shared_ptr<QuicConnection> owner, std::shared_ptr<Core> core, std::shared_ptr<StreamState> st)
      : owner_(std::move(owner)), core_(std::move(core)), st_(std::move(st)) {}

  utils::Result<size_t> Read(std::span<char> buf) override { return core_->Read(st_, buf); }
  utils::Status Write(std::string_view bytes) override { return core_->Write(st_, std::span(&bytes, 1)); }
  utils::Status WriteGather(std::span<const std::string_view> pieces) override { return core_->Write(st_, pieces); }
  void Close() override { core_->CloseStream(st_); }
  std::string RemoteAddr() const override { return core_->remote_text(); }
  void SetDeadline(Deadline deadline) override { core_->SetDeadline(st_, deadline); }
  bool CanReadAsync() const override { return true; }
  bool ReadAsync(std::function<bool(std::string_view)> on_data,
                 std::function<void(const utils::Error&)> on_end) override {
    core_->ReadAsync(st_, std::move(on_data), std::move(on_end));
    return true;
  }

 private:
  std::shared_ptr<QuicConnection> owner_;  // the connection lives while its stream is used
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> st_;
};

class QuicConnectionImpl final : public QuicConnection {
 public:
  explicit QuicConnectionImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // A connection nobody holds any more is closed, so its socket and timer
  // are released.
  ~QuicConnectionImpl() override { core_->CloseWithError(0, {}); }

  utils::Result<std::shared_ptr<Conn>> OpenStreamSync() override {
    auto st = core_->OpenStream();
    if (!st) return utils::Fail(st.error());
    return std::make_shared<QuicStream>(shared_from_this(), core_, *st);
  }

  utils::Result<std::shared_ptr<Conn>> AcceptStream() override {
    auto st = core_->AcceptStream();
    if (!st) return utils::Fail(st.error());
    return std::make_shared<QuicStream>(shared_from_this(), core_, *st);
  }

  void AwaitFirstBytes(std::chrono::nanoseconds limit, StreamFn done) override {
    // The wait holds the connection; it ends by the limit at the latest.
    core_->AwaitFirstBytes(limit, [self = shared_from_this(), core = core_, done = std::move(done)](
                                      utils::Result<std::shared_ptr<StreamState>> st) {
      if (!st) return done(utils::Fail(st.error()));
      done(std::shared_ptr<Conn>(std::make_shared<QuicStream>(self, core, *st)));
    });
  }

  void CloseWithError(uint64_t code, std::string_view reason) override { core_->CloseWithError(code, reason); }
  std::string RemoteAddr() const override { return core_->remote_text(); }
  std::optional<uint64_t> PeerCloseCode() const override { return core_->PeerCode(); }
  bool Closed() const override { return core_->Closed(); }

 private:
  std::shared_ptr<Core> core_;
};

class QuicListenerImpl final : public QuicListener {
 public:
  explicit QuicListenerImpl(std::shared_ptr<ServerEndpoint> ep) : ep_(std::move(ep)) {}
  ~QuicListenerImpl() override { ep_->Close(); }

  utils::Result<std::shared_ptr<QuicConnection>> Accept() override {
    auto core = ep_->Accept();
    if (!core) return utils::Fail(core.error());
    return std::make_shared<QuicConnectionImpl>(*core);
  }
  void Close() override { ep_->Close(); }
  uint16_t Port() const override { return ep_->port(); }

 private:
  std::shared_ptr<ServerEndpoint> ep_;
};

}  // namespace

void QuicConnection::AwaitFirstBytes(std::chrono::nanoseconds, StreamFn done) {
  utils::RunGuarded([self = shared_from_this(), done = std::move(done)] { done(self->AcceptStream()); });
}

utils::Result<std::shared_ptr<QuicConnection>> QuicConnection::Dial(const std::string& host, uint16_t port,
                                                                    const QuicSettings& settings,
                                                                    std::chrono::nanoseconds timeout) {
  Deadline deadline;
  if (timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  }
  error_code ec;
  udp::resolver resolver(IoContext());
  auto found = resolver.resolve(udp::v4(), host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
  if (ec) return utils::Fail(ec.message());
  if (found.empty()) return utils::Fail("no address for " + host);
  udp::endpoint remote = found.begin()->endpoint();

  auto ep = std::make_shared<ClientEndpoint>(asio::make_strand(IoContext()), settings.udp_gso);
  if (auto s = ep->Open(remote); !s) return utils::Fail(s.error());
  auto core = std::make_shared<Core>(ep, false, settings, remote, nullptr);
  if (auto s = core->InitClient(timeout); !s) return utils::Fail(s.error());
  asio::post(ep->strand(), [ep, core] { ep->Start(core); });

  auto conn = std::make_shared<QuicConnectionImpl>(core);
  if (auto s = core->WaitHandshake(deadline); !s) return utils::Fail(s.error());
  return conn;
}

utils::Result<std::shared_ptr<QuicListener>> QuicListener::Open(const std::string& ip, uint16_t port,
                                                                const QuicSettings& settings) {
  error_code ec;
  auto addr = asio::ip::make_address_v4(ip.empty() ? "0.0.0.0" : ip, ec);
  if (ec) return utils::Fail(ec.message());
  auto cert = QuicCertificate::Make(std::chrono::system_clock::now());
  if (!cert) return utils::Fail(cert.error());
  auto ep = std::make_shared<ServerEndpoint>(asio::make_strand(IoContext()), settings, *cert);
  if (auto s = ep->Open(udp::endpoint(addr, port)); !s) return utils::Fail(s.error());
  ep->Start();
  return std::make_shared<QuicListenerImpl>(ep);
}

}  // namespace rive2duraz::engine
