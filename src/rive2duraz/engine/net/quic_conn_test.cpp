#include "rive2duraz/engine/net/quic_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "rive2duraz/engine/net/quic_tls.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/testing/eventually.h"

namespace rive2duraz::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

constexpr auto kDialLimit = 5s;

utils::Result<std::string> ReadFull(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span<char>(out.data() + got, n - got));
    if (!r) return utils::Fail(r.error());
    if (*r == 0) return utils::Fail(kErrEOF);
    got += *r;
  }
  return out;
}

std::string QuicPattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// A dialled connection with its stream and the accepted side of both.
struct QuicPair {
  std::shared_ptr<QuicConnection> dialled;
  std::shared_ptr<Conn> out;
  std::shared_ptr<QuicConnection> accepted;
  std::shared_ptr<Conn> in;
};

// Dials lis (at `port`, when something relays to it) and opens the stream;
// the first byte makes the stream known to the listener's side.
QuicPair QuicConnect(QuicListener& lis, const QuicSettings& settings = {}, uint16_t port = 0) {
  QuicPair p;
  auto d = QuicConnection::Dial("127.0.0.1", port != 0 ? port : lis.Port(), settings, kDialLimit);
  EXPECT_TRUE(d) << d.error();
  if (!d) return p;
  p.dialled = *d;
  auto s = p.dialled->OpenStreamSync();
  EXPECT_TRUE(s) << s.error();
  if (!s) return p;
  p.out = *s;
  EXPECT_TRUE(p.out->Write("!"));
  auto a = lis.Accept();
  EXPECT_TRUE(a) << a.error();
  if (!a) return p;
  p.accepted = *a;
  auto in = p.accepted->AcceptStream();
  EXPECT_TRUE(in) << in.error();
  if (!in) return p;
  p.in = *in;
  auto first = ReadFull(*p.in, 1);
  EXPECT_TRUE(first && *first == "!");
  return p;
}

// Key generation dominates a listener's start, so most cases share one.
class QuicConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto lis = QuicListener::Open("127.0.0.1", 0, {});
    ASSERT_TRUE(lis) << lis.error();
    shared_ = *lis;
  }
  static void TearDownTestSuite() {
    shared_->Close();
    shared_.reset();
  }
  static std::shared_ptr<QuicListener> shared_;
};

std::shared_ptr<QuicListener> QuicConnTest::shared_;

TEST_F(QuicConnTest, CarriesBytesBothWays) {
  struct Case {
    const char* name;
    size_t size;
    size_t pieces;  // written there as one gathered write of this many pieces
  };
  // Larger than the stream window: the writer has to wait for the reader.
  const Case cases[] = {{"small", 5, 1},
                        {"3 MiB", 3 << 20, 1},
                        {"beyond the window", 12 << 20, 1},
                        {"gathered beyond the window", 12 << 20, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPair p = QuicConnect(*shared_);
    ASSERT_TRUE(p.in);
    const std::string there = QuicPattern(c.size, 1);
    const std::string back = QuicPattern(c.size, 2);
    utils::Result<std::string> got_there = utils::Fail(kErrEOF);
    std::thread reader([&] { got_there = ReadFull(*p.in, c.size); });
    std::vector<std::string_view> pieces;
    const size_t step = c.size / c.pieces;
    for (size_t at = 0; at < c.size; at += step) pieces.push_back(std::string_view(there).substr(at, step));
    ASSERT_TRUE(p.out->WriteGather(pieces));
    reader.join();
    ASSERT_TRUE(got_there) << got_there.error();
    EXPECT_TRUE(*got_there == there);

    utils::Result<std::string> got_back = utils::Fail(kErrEOF);
    std::thread back_reader([&] { got_back = ReadFull(*p.out, c.size); });
    ASSERT_TRUE(p.in->Write(back));
    back_reader.join();
    ASSERT_TRUE(got_back) << got_back.error();
    EXPECT_TRUE(*got_back == back);
  }
}

// Many writes of mixed sizes both ways at once, then the dialler ends its
// stream: every byte and the end arrive, whether a turn's datagrams leave
// as segmented sends or one message each.
TEST(QuicSendTest, MixedWritesBothWaysArriveWithAndWithoutSegmentedSends) {
  constexpr size_t kTotal = 2 << 20;
  auto write_all = [](Conn& c, const std::string& bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 3000);
      if (!c.Write(std::string_view(bytes).substr(at, n))) return false;
      at += n;
    }
    return true;
  };
  // Up to n bytes, or to the end of the stream.
  auto read_up_to = [](Conn& c, size_t n) {
    std::string got;
    std::array<char, 4096> buf;
    while (got.size() < n) {
      auto r = c.Read(buf);
      if (!r || *r == 0) break;
      got.append(buf.data(), *r);
    }
    return got;
  };
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "segmented" : "one message per datagram");
    QuicSettings settings;
    settings.udp_gso = gso;
    auto lis = QuicListener::Open("127.0.0.1", 0, settings);
    ASSERT_TRUE(lis) << lis.error();
    QuicPair p = QuicConnect(**lis, settings);
    ASSERT_TRUE(p.in);
    const std::string there = QuicPattern(kTotal, 3);
    const std::string back = QuicPattern(kTotal, 4);
    // One more byte than is sent: the read ends at the end of the stream.
    std::future<std::string> got_there =
        std::async(std::launch::async, [&] { return read_up_to(*p.in, kTotal + 1); });
    std::future<bool> wrote_back = std::async(std::launch::async, [&] { return write_all(*p.in, back, 6); });
    std::future<std::string> got_back = std::async(std::launch::async, [&] { return read_up_to(*p.out, kTotal); });
    EXPECT_TRUE(write_all(*p.out, there, 5));
    EXPECT_TRUE(wrote_back.get());
    const std::string came_back = got_back.get();
    EXPECT_TRUE(came_back == back) << came_back.size();
    p.out->Close();
    const std::string arrived = got_there.get();
    EXPECT_TRUE(arrived == there) << arrived.size();
    (*lis)->Close();
  }
}

TEST_F(QuicConnTest, ConcurrentWritersNeverInterleave) {
  QuicPair p = QuicConnect(*shared_);
  ASSERT_TRUE(p.in);
  constexpr int kWriters = 8;
  constexpr int kRecords = 40;
  // Record: writer, sequence, body length (4 bytes each), then the body,
  // every byte of which is the writer's number.
  auto record = [](uint32_t w, uint32_t seq) {
    uint32_t len = 1 + (w * 7919 + seq * 104729) % 40000;
    std::string r(12 + len, static_cast<char>('a' + w));
    std::memcpy(r.data(), &w, 4);
    std::memcpy(r.data() + 4, &seq, 4);
    std::memcpy(r.data() + 8, &len, 4);
    return r;
  };
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t seq = 0; seq < kRecords; ++seq) {
        // Odd writers gather the head and the body.
        const std::string r = record(w, seq);
        const std::string_view pieces[] = {std::string_view(r).substr(0, 12), std::string_view(r).substr(12)};
        ASSERT_TRUE(w % 2 == 0 ? p.out->Write(r) : p.out->WriteGather(pieces));
      }
    });
  }
  std::map<uint32_t, uint32_t> next;
  for (int i = 0; i < kWriters * kRecords; ++i) {
    auto head = ReadFull(*p.in, 12);
    ASSERT_TRUE(head) << head.error();
    uint32_t w, seq, len;
    std::memcpy(&w, head->data(), 4);
    std::memcpy(&seq, head->data() + 4, 4);
    std::memcpy(&len, head->data() + 8, 4);
    ASSERT_LT(w, static_cast<uint32_t>(kWriters));
    ASSERT_EQ(seq, next[w]++);
    auto body = ReadFull(*p.in, len);
    ASSERT_TRUE(body);
    ASSERT_EQ(*head + *body, record(w, seq));
  }
  for (auto& t : writers) t.join();
}

TEST_F(QuicConnTest, StreamCloseEndsThePeersReads) {
  QuicPair p = QuicConnect(*shared_);
  ASSERT_TRUE(p.in);
  ASSERT_TRUE(p.out->Write("last words"));
  p.out->Close();
  auto got = ReadFull(*p.in, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "last words");
  std::array<char, 8> buf{};
  for (int i = 0; i < 2; ++i) {
    auto end = p.in->Read(buf);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
  }
  // The closed stream itself is unusable.
  auto r = p.out->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrUseOfClosedConn);
  auto w = p.out->Write("more");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kErrUseOfClosedConn);
}

// Bytes read without a waiting task, in order, across the stream window,
// then the stream's end; the same for a connection closed under the reader.
TEST_F(QuicConnTest, AsyncReadingDeliversEveryByteThenTheEnd) {
  struct Case {
    const char* name;
    bool close_connection;  // else the writer ends the stream
    utils::Error want_end;
  };
  const Case cases[] = {{"stream ended", false, kErrEOF}, {"connection closed", true, kErrQuicPeerClosed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPair p = QuicConnect(*shared_);
    ASSERT_TRUE(p.in);
    ASSERT_TRUE(p.out->Write("ahead"));
    // A Read before the loop takes its share; the loop goes on after it.
    auto ahead = ReadFull(*p.in, 2);
    ASSERT_TRUE(ahead);
    std::mutex mu;
    std::string got;                  // guarded by mu
    std::optional<utils::Error> end;  // guarded by mu
    ASSERT_TRUE(p.in->CanReadAsync());
    ASSERT_TRUE(p.in->ReadAsync(
        [&](std::string_view bytes) {
          std::lock_guard lock(mu);
          got.append(bytes);
          return true;
        },
        [&](const utils::Error& e) {
          std::lock_guard lock(mu);
          end = e;
        }));
    const std::string body = QuicPattern(12 << 20, 7);  // beyond the stream window
    ASSERT_TRUE(p.out->Write(body));
    auto all_in = [&] {
      std::lock_guard lock(mu);
      return got.size() == 3 + body.size();
    };
    ASSERT_TRUE(testing::Eventually(all_in, 10s));
    if (c.close_connection) {
      p.dialled->CloseWithError(0, "");
    } else {
      p.out->Close();
    }
    ASSERT_TRUE(testing::Eventually([&] {
      std::lock_guard lock(mu);
      return end.has_value();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(*end, c.want_end) << *end;
    EXPECT_TRUE(got == "ead" + body);
  }
}

TEST_F(QuicConnTest, RemoteAddressesAreIpColonPort) {
  QuicPair p = QuicConnect(*shared_);
  ASSERT_TRUE(p.in);
  EXPECT_EQ(p.dialled->RemoteAddr(), "127.0.0.1:" + std::to_string(shared_->Port()));
  EXPECT_EQ(p.out->RemoteAddr(), p.dialled->RemoteAddr());
  const std::string back = p.accepted->RemoteAddr();
  ASSERT_EQ(back.rfind("127.0.0.1:", 0), 0u) << back;
  EXPECT_GT(std::stoi(back.substr(10)), 0);
  EXPECT_NE(std::stoi(back.substr(10)), shared_->Port());
  EXPECT_EQ(p.in->RemoteAddr(), back);
}

TEST_F(QuicConnTest, OneStreamPerConnection) {
  QuicPair p = QuicConnect(*shared_);
  ASSERT_TRUE(p.in);
  auto again = p.dialled->OpenStreamSync();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrQuicStreamTaken);
}

TEST_F(QuicConnTest, DeadlineStopsABlockedRead) {
  QuicPair p = QuicConnect(*shared_);
  ASSERT_TRUE(p.in);
  std::array<char, 8> buf{};
  p.in->SetDeadline(std::chrono::system_clock::now() + 50ms);
  auto r = p.in->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrIOTimeout);
  p.in->SetDeadline(std::nullopt);
  ASSERT_TRUE(p.out->Write("ok"));
  auto got = ReadFull(*p.in, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ok");
}

TEST_F(QuicConnTest, DeadlineStopsAWriteTheReaderNeverTakes) {
  QuicPair p = QuicConnect(*shared_);
  ASSERT_TRUE(p.in);
  // More than the stream window and the send buffer together.
  const std::string big(24 << 20, 'x');
  p.out->SetDeadline(std::chrono::system_clock::now() + 200ms);
  auto w = p.out->Write(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kErrIOTimeout);
}

TEST_F(QuicConnTest, CloseWithErrorReachesThePeer) {
  for (uint64_t code : {uint64_t{0}, uint64_t{7}}) {
    SCOPED_TRACE(code);
    QuicPair p = QuicConnect(*shared_);
    ASSERT_TRUE(p.in);
    utils::Result<size_t> blocked = 0;
    std::thread reader([&] {
      std::array<char, 8> buf{};
      blocked = p.in->Read(buf);
    });
    p.dialled->CloseWithError(code, "");
    p.dialled->CloseWithError(code, "");  // idempotent
    reader.join();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), kErrQuicPeerClosed);
    EXPECT_TRUE(p.accepted->Closed());
    EXPECT_EQ(p.accepted->PeerCloseCode(), std::optional<uint64_t>(code));

    EXPECT_TRUE(p.dialled->Closed());
    EXPECT_EQ(p.dialled->PeerCloseCode(), std::nullopt);
    std::array<char, 8> buf{};
    auto r = p.out->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrUseOfClosedConn);
    auto w = p.out->Write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), kErrUseOfClosedConn);
    EXPECT_EQ(w.error().message(), "use of closed network connection");
  }
}

// Forwards datagrams between one dialler and a listener, dropping those
// towards the dialler while told to, or holding each of them back for a
// while, as a busy process that reads its socket late. Rebind makes what
// goes on towards the listener come from a new port, as behind a NAT that
// changed its mapping.
class Relay {
 public:
  explicit Relay(uint16_t server_port)
      : sock_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        server_(asio::ip::make_address_v4("127.0.0.1"), server_port) {
    sock_.non_blocking(true);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  void DropToClient(bool drop) { drop_ = drop; }
  void DelayToClient(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  int Dropped() const { return dropped_; }
  void Rebind() { ++rebinds_; }

 private:
  void Run() {
    std::array<char, 65536> buf{};
    // Towards the listener; the last is in use, the earlier ones still
    // pass on what the listener sends to them.
    std::vector<std::unique_ptr<udp::socket>> ups;
    // Towards the dialler, each with the time it is due.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> held;
    while (!stop_) {
      while (static_cast<int>(ups.size()) <= rebinds_) {
        ups.push_back(std::make_unique<udp::socket>(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
        ups.back()->non_blocking(true);
      }
      bool idle = true;
      boost::system::error_code ec;
      udp::endpoint from;
      size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        idle = false;
        client_ = from;
        ups.back()->send_to(asio::buffer(buf.data(), n), server_, 0, ec);
      }
      for (auto& up : ups) {
        n = up->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) continue;
        idle = false;
        if (drop_) {
          ++dropped_;
          continue;
        }
        held.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load()),
                          std::string(buf.data(), n));
      }
      while (!held.empty() && held.front().first <= std::chrono::steady_clock::now()) {
        if (drop_) {
          ++dropped_;
        } else {
          sock_.send_to(asio::buffer(held.front().second), client_, 0, ec);
        }
        held.pop_front();
        idle = false;
      }
      if (idle) std::this_thread::sleep_for(200us);
    }
  }

  asio::io_context io_;
  udp::socket sock_;
  udp::endpoint server_;
  udp::endpoint client_;  // used only by the relay's thread
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> dropped_{0};
  std::atomic<int64_t> delay_ms_{0};
  std::atomic<int> rebinds_{0};
  std::thread thread_;
};

TEST_F(QuicConnTest, BytesKeepFlowingWhenTheDiallersAddressChanges) {
  Relay relay(shared_->Port());
  QuicPair p = QuicConnect(*shared_, {}, relay.Port());
  ASSERT_TRUE(p.in);

  // The listener sends while the dialler's address changes under it: the
  // listener's turns then carry packets for the old and the new path.
  constexpr size_t kTotal = 4 << 20;
  const std::string bytes = QuicPattern(kTotal, 7);
  std::future<bool> wrote = std::async(std::launch::async, [&] { return bool(p.in->Write(bytes)); });
  auto first = ReadFull(*p.out, kTotal / 4);
  ASSERT_TRUE(first) << first.error();
  relay.Rebind();
  auto rest = ReadFull(*p.out, kTotal - kTotal / 4);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(*first + *rest == bytes);
  EXPECT_TRUE(wrote.get());
  ASSERT_TRUE(p.out->Write("after"));
  auto after = ReadFull(*p.in, 5);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "after");
}

TEST_F(QuicConnTest, ALostCloseIsSentAgain) {
  Relay relay(shared_->Port());
  QuicPair p = QuicConnect(*shared_, {}, relay.Port());
  ASSERT_TRUE(p.in);

  // The close is lost; the dialler's next packet gets it again.
  relay.DropToClient(true);
  p.accepted->CloseWithError(9, "");
  for (int i = 0; i < 10000 && relay.Dropped() == 0; ++i) std::this_thread::sleep_for(1ms);
  relay.DropToClient(false);
  ASSERT_GE(relay.Dropped(), 1);
  ASSERT_TRUE(p.out->Write("anyone there?"));
  p.out->SetDeadline(std::chrono::system_clock::now() + 20s);
  std::array<char, 8> buf{};
  auto r = p.out->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrQuicPeerClosed);
  EXPECT_EQ(p.dialled->PeerCloseCode(), std::optional<uint64_t>(9));
}

TEST_F(QuicConnTest, DialToASilentPortTimesOut) {
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto start = std::chrono::steady_clock::now();
  auto d = QuicConnection::Dial("127.0.0.1", silent.local_endpoint().port(), {}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), kErrQuicHandshakeTimeout);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 6s);  // the 300 ms given, not the 10 s idle limit
}

TEST_F(QuicConnTest, GarbageDatagramsAreDropped) {
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(udp::v4(), 0));
  udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), shared_->Port());
  auto long_header = [](uint32_t version, size_t size) {
    std::string d = QuicPattern(size, version);
    d[0] = static_cast<char>(0xc0);
    d[1] = static_cast<char>(version >> 24);
    d[2] = static_cast<char>(version >> 16);
    d[3] = static_cast<char>(version >> 8);
    d[4] = static_cast<char>(version);
    d[5] = 8;  // destination ID length
    d[14] = 8;  // source ID length
    return d;
  };
  // A well-formed Initial header over bytes that do not decrypt.
  auto initial = [](uint32_t seed) {
    std::string d = QuicPattern(1200, seed);
    const std::string head = std::string("\xc3\x00\x00\x00\x01\x08", 6) + QuicPattern(8, seed + 1) + "\x08" +
                             QuicPattern(8, seed + 2) + std::string("\x00", 1);
    d.replace(0, head.size(), head);
    const size_t rest = d.size() - head.size() - 2;
    d[head.size()] = static_cast<char>(0x40 | (rest >> 8));
    d[head.size() + 1] = static_cast<char>(rest & 0xff);
    return d;
  };
  struct Case {
    const char* name;
    std::string datagram;
  };
  const Case cases[] = {
      {"Initial that does not decrypt", initial(10)},
      {"one byte", std::string(1, '\x40')},
      {"short header, unknown ID", QuicPattern(60, 3)},
      {"random", QuicPattern(500, 4)},
      {"Initial with garbage inside", long_header(1, 1200)},
      {"Initial too small", long_header(1, 300)},
      {"unknown version", long_header(0x1a2a3a4a, 1200)},
      {"length fields past the end", long_header(1, 7)},
  };
  for (const Case& c : cases) sock.send_to(asio::buffer(c.datagram), to);
  // The unknown version gets the list of ours.
  std::array<uint8_t, 2048> buf{};
  sock.non_blocking(true);
  bool negotiated = false;
  for (int i = 0; i < 200 && !negotiated; ++i) {
    boost::system::error_code ec;
    udp::endpoint from;
    size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    negotiated = n >= 11 && (buf[0] & 0x80) != 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0 && buf[4] == 0;
  }
  EXPECT_TRUE(negotiated);
  QuicPair p = QuicConnect(*shared_);
  ASSERT_TRUE(p.in);
  ASSERT_TRUE(p.in->Write("still here"));
  auto got = ReadFull(*p.out, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "still here");
}

TEST(QuicListenerTest, ProtocolMismatchFailsTheDial) {
  struct Case {
    const char* name;
    std::string server;
    std::string client;
  };
  const Case cases[] = {
      {"server offers another protocol", "other-protocol", kQuicAlpn},
      {"client asks for another protocol", kQuicAlpn, "other-protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicSettings server;
    server.alpn = c.server;
    auto lis = QuicListener::Open("127.0.0.1", 0, server);
    ASSERT_TRUE(lis) << lis.error();
    QuicSettings client;
    client.alpn = c.client;
    auto d = QuicConnection::Dial("127.0.0.1", (*lis)->Port(), client, kDialLimit);
    ASSERT_FALSE(d);
    // Refused by the server's TLS with no_application_protocol, not left
    // to time out.
    EXPECT_NE(d.error().message().find("0x178"), std::string::npos) << d.error();
  }
}

// Genuine first datagrams of dials that never go on (each carries the
// start of a ClientHello), caught by a socket that answers nothing.
std::vector<std::string> CaptureInitials(size_t n) {
  asio::io_context io;
  udp::socket hole(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  hole.non_blocking(true);
  boost::system::error_code ignored;
  hole.set_option(udp::socket::receive_buffer_size(1 << 22), ignored);
  const uint16_t port = hole.local_endpoint().port();
  std::map<udp::endpoint, std::string> first;  // by dialler
  std::array<char, 2048> buf{};
  // On a loaded machine a dial's datagram may be dropped or sent late, and
  // none is resent within its short life: dial again for the missing ones.
  for (int round = 0; first.size() < n && round < 50; ++round) {
    std::vector<std::future<void>> dials;
    for (size_t i = first.size(); i < n; ++i) {
      dials.push_back(
          std::async(std::launch::async, [port] { (void)QuicConnection::Dial("127.0.0.1", port, {}, 500ms); }));
    }
    auto ended = [&] {
      return std::ranges::all_of(dials, [](auto& d) { return d.wait_for(0s) == std::future_status::ready; });
    };
    bool last = false;  // one more drain after every dial ended
    while (first.size() < n) {
      boost::system::error_code ec;
      udp::endpoint from;
      size_t got = hole.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        first.emplace(from, std::string(buf.data(), got));
        continue;
      }
      if (last) break;
      last = ended();
      if (!last) std::this_thread::sleep_for(1ms);
    }
    for (auto& d : dials) d.wait();
  }
  std::vector<std::string> out;
  for (auto& [from, d] : first) out.push_back(d);
  return out;
}

// Unfinished handshakes replayed from one socket, then from many, leave a
// real dialler a way in: one source gets a few slots, and once slots run
// short the listener asks for proof of address (Retry), which the flood
// never gives and the dialler does.
TEST(QuicListenerTest, LegitimateDialSucceedsDuringAnInitialFlood) {
  auto lis = QuicListener::Open("127.0.0.1", 0, {});
  ASSERT_TRUE(lis) << lis.error();
  constexpr size_t kFromOne = 64;  // as many as there are handshake slots
  constexpr size_t kFromMany = 24;
  auto initials = CaptureInitials(kFromOne + kFromMany);
  ASSERT_EQ(initials.size(), kFromOne + kFromMany);
  asio::io_context io;
  const udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), (*lis)->Port());
  udp::socket one(io, udp::endpoint(udp::v4(), 0));
  for (size_t i = 0; i < kFromOne; ++i) one.send_to(asio::buffer(initials[i]), to);
  std::vector<udp::socket> many;
  for (size_t i = kFromOne; i < initials.size(); ++i) {
    many.emplace_back(io, udp::endpoint(udp::v4(), 0));
    many.back().send_to(asio::buffer(initials[i]), to);
  }
  std::this_thread::sleep_for(200ms);  // every flood handshake is pending now

  auto d = QuicConnection::Dial("127.0.0.1", (*lis)->Port(), {}, 3s);
  ASSERT_TRUE(d) << d.error();
  auto out = (*d)->OpenStreamSync();
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->Write("in"));
  auto a = (*lis)->Accept();
  ASSERT_TRUE(a);
  auto in = (*a)->AcceptStream();
  ASSERT_TRUE(in);
  auto got = ReadFull(**in, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "in");
  (*d)->CloseWithError(0, "");
  (*lis)->Close();
}

// Relays between diallers and a listener, each from an address of its own:
// a host of 127/8 (all of it reaches the loopback) and a port of its own. A
// stalling relay passes back nothing but Retry packets, so its dialler
// proves its address and the listener's handshake then waits in vain.
class HostRelays {
 public:
  explicit HostRelays(uint16_t server_port) : server_(asio::ip::make_address_v4("127.0.0.1"), server_port) {}
  ~HostRelays() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Before Start: a relay whose listener side is bound to host.
  size_t Add(const std::string& host, bool stall) {
    auto p = std::make_unique<Path>(io_, asio::ip::make_address_v4(host), stall);
    paths_.push_back(std::move(p));
    return paths_.size() - 1;
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  uint16_t Port(size_t i) const { return paths_[i]->front.local_endpoint().port(); }
  // Stalling relays whose dialler the listener answered beyond a Retry:
  // each holds a handshake slot.
  int Holding() const { return holding_; }
  // Stalling relays holding a slot, or whose proven Initial reached the
  // listener: all it will decide about them has been sent to it.
  int Decided() const { return decided_; }

 private:
  struct Path {
    Path(asio::io_context& io, const asio::ip::address_v4& host, bool stall)
        : front(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          back(io, udp::endpoint(host, 0)),
          stall(stall) {
      front.non_blocking(true);
      back.non_blocking(true);
    }
    udp::socket front;  // towards the dialler
    udp::socket back;   // towards the listener
    udp::endpoint client;
    const bool stall;
    bool holding = false;
    bool decided = false;
  };

  static bool LongHeader(const char* d, size_t n) { return n > 0 && (static_cast<uint8_t>(d[0]) & 0x80) != 0; }
  static int PacketType(const char* d) { return (static_cast<uint8_t>(d[0]) >> 4) & 0x3; }  // version 1
  // An Initial carrying a token: the answer to a Retry.
  static bool InitialWithToken(const char* d, size_t n) {
    if (!LongHeader(d, n) || PacketType(d) != 0 || n < 7) return false;
    size_t at = 5;
    const size_t dcid = static_cast<uint8_t>(d[at]);
    at += 1 + dcid;
    if (at >= n) return false;
    const size_t scid = static_cast<uint8_t>(d[at]);
    at += 1 + scid;
    if (at >= n) return false;
    const uint8_t first = static_cast<uint8_t>(d[at]);
    const size_t len = size_t{1} << (first >> 6);
    if (at + len > n) return false;
    uint64_t token = first & 0x3f;
    for (size_t i = 1; i < len; ++i) token = (token << 8) | static_cast<uint8_t>(d[at + i]);
    return token > 0;
  }

  void Decide(Path& p) {
    if (p.decided) return;
    p.decided = true;
    ++decided_;
  }

  void Run() {
    std::array<char, 65536> buf{};
    while (!stop_) {
      bool idle = true;
      for (auto& p : paths_) {
        boost::system::error_code ec;
        udp::endpoint from;
        size_t n = p->front.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec) {
          idle = false;
          p->client = from;
          if (p->stall && InitialWithToken(buf.data(), n)) Decide(*p);
          p->back.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
        }
        n = p->back.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) continue;
        idle = false;
        if (p->stall && !(LongHeader(buf.data(), n) && PacketType(buf.data()) == 3)) {
          if (LongHeader(buf.data(), n) && !p->holding) {
            p->holding = true;
            ++holding_;
            Decide(*p);
          }
          continue;
        }
        p->front.send_to(asio::buffer(buf.data(), n), p->client, 0, ec);
      }
      if (idle) std::this_thread::sleep_for(100us);
    }
  }

  asio::io_context io_;
  udp::endpoint server_;
  std::vector<std::unique_ptr<Path>> paths_;  // used by the relay's thread once started
  std::atomic<bool> stop_{false};
  std::atomic<int> holding_{0};
  std::atomic<int> decided_{0};
  std::thread thread_;
};

// Diallers that answer the Retry and then go silent, on many ports of one
// host or of a few, never keep a dialler of another host out: the listener
// counts handshakes per host, and once all its slots are taken, a host
// holding fewer takes the place of the busiest host's oldest.
TEST(QuicListenerTest, StalledHandshakesOfOtherHostsNeverKeepADiallerOut) {
  constexpr int kSlots = 64;  // as many as the listener has
  auto many = [](std::initializer_list<const char*> hosts, int each) {
    std::vector<std::string> out;
    for (const char* h : hosts) out.insert(out.end(), each, h);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> stalled;  // the hosts of the stalling diallers, one each
    bool fills_all;                    // they take every slot
  };
  const Case cases[] = {
      {"64 ports of one host", many({"127.0.0.1"}, 64), false},
      {"16 ports each of four hosts", many({"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"}, 16), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lis = QuicListener::Open("127.0.0.1", 0, {});
    ASSERT_TRUE(lis) << lis.error();
    HostRelays relays((*lis)->Port());
    for (const auto& host : c.stalled) relays.Add(host, true);
    const size_t other = relays.Add("127.0.0.2", false);
    relays.Start();
    // Generous limits: 64 handshakes started at once under the sanitizers on
    // a loaded machine must each get as far as the Retry before giving up.
    std::vector<std::future<void>> stalled;
    for (size_t i = 0; i < c.stalled.size(); ++i) {
      stalled.push_back(std::async(std::launch::async, [&relays, i] {
        (void)QuicConnection::Dial("127.0.0.1", relays.Port(i), {}, 8s);
      }));
    }
    ASSERT_TRUE(testing::Eventually([&] { return relays.Decided() == static_cast<int>(c.stalled.size()); }, 20s))
        << relays.Decided();
    if (c.fills_all) ASSERT_TRUE(testing::Eventually([&] { return relays.Holding() == kSlots; }, 5s)) << relays.Holding();

    auto d = QuicConnection::Dial("127.0.0.1", relays.Port(other), {}, 3s);
    ASSERT_TRUE(d) << d.error();
    auto out = (*d)->OpenStreamSync();
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE((*out)->Write("in"));
    auto a = (*lis)->Accept();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->RemoteAddr().rfind("127.0.0.2:", 0), 0u) << (*a)->RemoteAddr();
    auto in = (*a)->AcceptStream();
    ASSERT_TRUE(in);
    auto got = ReadFull(**in, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "in");
    (*d)->CloseWithError(0, "");
    for (auto& f : stalled) f.wait();
    (*lis)->Close();
  }
}

TEST(QuicListenerTest, CloseEndsAcceptAndTheAcceptedConnections) {
  auto lis = QuicListener::Open("127.0.0.1", 0, {});
  ASSERT_TRUE(lis);
  QuicPair p = QuicConnect(**lis);
  ASSERT_TRUE(p.in);
  utils::Result<std::shared_ptr<QuicConnection>> got = utils::Fail(kErrEOF);
  std::thread waiter([&] { got = (*lis)->Accept(); });
  std::this_thread::sleep_for(20ms);
  (*lis)->Close();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrUseOfClosedConn);
  (*lis)->Close();  // idempotent
  auto again = (*lis)->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrUseOfClosedConn);

  std::array<char, 8> buf{};
  auto here = p.in->Read(buf);
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error(), kErrUseOfClosedConn);
  auto there = p.out->Read(buf);
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error(), kErrQuicPeerClosed);
  EXPECT_EQ(p.dialled->PeerCloseCode(), std::optional<uint64_t>(0));
}

TEST(QuicListenerTest, OnAllInterfacesAnswersFromTheDialledAddress) {
  auto lis = QuicListener::Open("0.0.0.0", 0, {});
  ASSERT_TRUE(lis) << lis.error();
  // A dialled socket hears only the address it dialled.
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(ip);
    auto d = QuicConnection::Dial(ip, (*lis)->Port(), {}, kDialLimit);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)->RemoteAddr(), std::string(ip) + ":" + std::to_string((*lis)->Port()));
    auto a = (*lis)->Accept();
    ASSERT_TRUE(a);
  }
}

TEST(QuicListenerTest, RefusesBadAddresses) {
  for (const char* ip : {"not an address", "::1"}) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(QuicListener::Open(ip, 0, {}));
  }
}

TEST(QuicIdleTest, QuietConnectionEndsWithoutKeepAlive) {
  QuicSettings quiet;
  quiet.idle_timeout = 300ms;
  quiet.keep_alive = 0s;
  auto lis = QuicListener::Open("127.0.0.1", 0, quiet);
  ASSERT_TRUE(lis);
  QuicPair p = QuicConnect(**lis, quiet);
  ASSERT_TRUE(p.in);
  // A second connection whose stream never comes.
  auto streamless = QuicConnection::Dial("127.0.0.1", (*lis)->Port(), quiet, kDialLimit);
  ASSERT_TRUE(streamless);
  auto waiting = (*lis)->Accept();
  ASSERT_TRUE(waiting);
  const auto start = std::chrono::steady_clock::now();
  std::array<char, 8> buf{};
  for (Conn* c : {p.in.get(), p.out.get()}) {
    auto r = c->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrQuicIdleTimeout);
  }
  auto none = (*waiting)->AcceptStream();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrQuicIdleTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(p.dialled->Closed());
  EXPECT_TRUE(p.accepted->Closed());
  EXPECT_EQ(p.accepted->PeerCloseCode(), std::nullopt);
}

TEST(QuicIdleTest, KeepAliveHoldsAQuietConnection) {
  // Only a stall of most of a second on a loaded machine lets the idle
  // limit pass between two keep-alives.
  QuicSettings lively;
  lively.idle_timeout = 1s;
  lively.keep_alive = 100ms;
  auto lis = QuicListener::Open("127.0.0.1", 0, lively);
  ASSERT_TRUE(lis);
  QuicPair p = QuicConnect(**lis, lively);
  ASSERT_TRUE(p.in);
  // Quiet for several idle periods: the read ends by its deadline.
  std::array<char, 8> buf{};
  p.in->SetDeadline(std::chrono::system_clock::now() + 3500ms);
  auto r = p.in->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrIOTimeout);
  EXPECT_FALSE(p.dialled->Closed());
  EXPECT_FALSE(p.accepted->Closed());
  p.in->SetDeadline(std::nullopt);
  ASSERT_TRUE(p.out->Write("awake"));
  auto got = ReadFull(*p.in, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "awake");
}

// Round trips stalled for three seconds (the dialler's every answer held
// back), then nothing at all: the transport's idle wait is three probe
// time-outs, which a second of the stalled round trips stretched to 14 to
// 22 seconds, but the silence limit ends the connection five seconds after
// its last packet. The transport's wait grows with the stall: one of three
// seconds leaves the read's deadline seconds to spare on both sides, for
// the late timers of a loaded machine.
TEST(QuicIdleTest, APeerSilentPastTheLimitEndsTheConnectionAfterStalledRoundTrips) {
  constexpr auto kStall = 3s;
  QuicSettings s;
  s.idle_timeout = kStall + 2s;  // longer than the stall, which must not end it
  s.keep_alive = 100ms;
  s.silence_limit = kStall + 2s;
  auto lis = QuicListener::Open("127.0.0.1", 0, s);
  ASSERT_TRUE(lis);
  Relay relay((*lis)->Port());
  QuicPair p = QuicConnect(**lis, s, relay.Port());
  ASSERT_TRUE(p.in);
  relay.DelayToClient(kStall);
  std::this_thread::sleep_for(kStall + 1s);
  ASSERT_FALSE(p.dialled->Closed());
  relay.DropToClient(true);
  // Five seconds for the silence limit's end to come through on a loaded
  // machine, and still well before the transport's own end (without the
  // limit the read fails on this deadline instead).
  p.out->SetDeadline(std::chrono::system_clock::now() + s.silence_limit + 5s);
  std::array<char, 8> buf{};
  auto r = p.out->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrQuicIdleTimeout);
  EXPECT_TRUE(p.dialled->Closed());
}

TEST(QuicIdleTest, StreamlessConnectionKeptAliveStillEnds) {
  // The dialler's pings keep the connection busy, but its stream never
  // comes: the accepting side must not wait for it for ever.
  QuicSettings server;
  server.idle_timeout = 300ms;
  server.keep_alive = 0s;
  QuicSettings pinging = server;
  pinging.keep_alive = 50ms;
  auto lis = QuicListener::Open("127.0.0.1", 0, server);
  ASSERT_TRUE(lis);
  auto d = QuicConnection::Dial("127.0.0.1", (*lis)->Port(), pinging, kDialLimit);
  ASSERT_TRUE(d) << d.error();
  auto a = (*lis)->Accept();
  ASSERT_TRUE(a);
  auto accepted = *a;
  auto waited = std::async(std::launch::async, [accepted] { return accepted->AcceptStream(); });
  const bool returned = waited.wait_for(30s) == std::future_status::ready;
  if (!returned) accepted->CloseWithError(0, "");  // lets the wait end
  auto got = waited.get();
  ASSERT_TRUE(returned) << "AcceptStream still waiting";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrQuicIdleTimeout);
  EXPECT_TRUE(accepted->Closed());
}

// A server that completes the handshake, answers pings and never lets
// the dialler open a stream: one connection, on a thread of its own.
class StreamlessServer {
 public:
  StreamlessServer() : sock_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    sock_.non_blocking(true);
    cert_ = *QuicCertificate::Make(std::chrono::system_clock::now());
    thread_ = std::thread([this] { Run(); });
  }
  ~StreamlessServer() {
    stop_ = true;
    thread_.join();
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }

 private:
  static ngtcp2_tstamp Now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  static void Rand(uint8_t* d, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, d, n); }

  bool Start(const uint8_t* data, size_t n) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, n) != 0) return false;
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { Rand(d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
      cid->datalen = len;
      Rand(cid->data, len);
      Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = Now();
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = 1 << 20;
    p.initial_max_stream_data_bidi_remote = 1 << 20;
    p.initial_max_streams_bidi = 0;  // the point: no stream for the dialler
    p.max_idle_timeout = 0;
    p.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 18;
    Rand(scid.data, scid.datalen);
    ngtcp2_path path = Path();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &st, &p, nullptr, this) != 0) {
      conn_ = nullptr;
      return false;
    }
    gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(tls_,
                               "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                               "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cert_->credentials());
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn)),
                        static_cast<unsigned>(std::strlen(kQuicAlpn))};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_crypto_gnutls_configure_server_session(tls_);
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<StreamlessServer*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return true;
  }

  ngtcp2_path Path() {
    local_ = sock_.local_endpoint();
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(peer_.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(peer_.size());
    return path;
  }

  void Run() {
    std::array<uint8_t, 65536> buf{};
    while (!stop_) {
      boost::system::error_code ec;
      size_t n = sock_.receive_from(asio::buffer(buf), peer_, 0, ec);
      if (!ec && !failed_) {
        if (conn_ == nullptr && !Start(buf.data(), n)) continue;
        ngtcp2_path path = Path();
        if (ngtcp2_conn_read_pkt(conn_, &path, nullptr, buf.data(), n, Now()) != 0) failed_ = true;
      }
      if (conn_ == nullptr || failed_) {
        if (ec) std::this_thread::sleep_for(200us);
        continue;
      }
      if (ngtcp2_conn_get_expiry(conn_) <= Now() && ngtcp2_conn_handle_expiry(conn_, Now()) != 0) failed_ = true;
      for (;;) {
        std::array<uint8_t, 1452> out;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_ssize w = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, out.data(), out.size(), Now());
        if (w <= 0) break;
        sock_.send_to(asio::buffer(out.data(), static_cast<size_t>(w)), peer_, 0, ec);
      }
      if (ec) std::this_thread::sleep_for(200us);
    }
  }

  asio::io_context io_;
  udp::socket sock_;
  std::shared_ptr<QuicCertificate> cert_;
  udp::endpoint peer_;  // the rest used only by the server's thread
  udp::endpoint local_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(QuicIdleTest, StreamNeverGrantedStillEnds) {
  StreamlessServer server;
  QuicSettings pinging;
  pinging.idle_timeout = 300ms;
  pinging.keep_alive = 50ms;
  auto d = QuicConnection::Dial("127.0.0.1", server.Port(), pinging, kDialLimit);
  ASSERT_TRUE(d) << d.error();
  auto dialled = *d;
  auto opened = std::async(std::launch::async, [dialled] { return dialled->OpenStreamSync(); });
  const bool returned = opened.wait_for(30s) == std::future_status::ready;
  if (!returned) dialled->CloseWithError(0, "");  // lets the wait end
  auto got = opened.get();
  ASSERT_TRUE(returned) << "OpenStreamSync still waiting";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrQuicIdleTimeout);
  EXPECT_TRUE(dialled->Closed());
}

TEST(QuicCertificateTest, CarriesTheListenerFields) {
  const auto now = std::chrono::system_clock::from_time_t(1765000000);
  auto made = QuicCertificate::Make(now);
  ASSERT_TRUE(made) << made.error();
  const std::string der = (*made)->Der();
  ASSERT_FALSE(der.empty());

  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  std::unique_ptr<gnutls_x509_crt_int, decltype(&gnutls_x509_crt_deinit)> guard(crt, gnutls_x509_crt_deinit);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER), 0);

  std::array<unsigned char, 32> serial{};
  size_t serial_len = serial.size();
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial.data(), &serial_len), 0);
  ASSERT_EQ(serial_len, 1u);
  EXPECT_EQ(serial[0], 1);

  auto dn = [&](bool issuer, const char* oid) {
    std::array<char, 256> buf{};
    size_t len = buf.size();
    int rv = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, oid, 0, 0, buf.data(), &len)
                    : gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 0, buf.data(), &len);
    return rv == 0 ? std::string(buf.data(), len) : std::string("<missing>");
  };
  for (bool issuer : {false, true}) {
    SCOPED_TRACE(issuer ? "issuer" : "subject");
    EXPECT_EQ(dn(issuer, GNUTLS_OID_X520_COMMON_NAME), "localhost");
    EXPECT_EQ(dn(issuer, GNUTLS_OID_X520_ORGANIZATION_NAME), "zelbim overlay");
  }

  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 1765000000);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 1765000000 + 36500LL * 86400);

  unsigned usage = 0;
  unsigned critical = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, &critical), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION));

  std::vector<std::string> purposes;
  for (unsigned i = 0;; ++i) {
    std::array<char, 128> oid{};
    size_t len = oid.size();
    if (gnutls_x509_crt_get_key_purpose_oid(crt, i, oid.data(), &len, nullptr) < 0) break;
    purposes.emplace_back(oid.data());
  }
  EXPECT_EQ(purposes, std::vector<std::string>{"1.3.6.1.5.5.7.3.2"});  // client authentication

  unsigned ca = 1;
  int path_len = 0;
  ASSERT_GE(gnutls_x509_crt_get_basic_constraints(crt, &critical, &ca, &path_len), 0);
  EXPECT_EQ(ca, 0u);

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_RSA);
  EXPECT_EQ(bits, 2048u);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_RSA_SHA256);
  // Signed by its own key.
  unsigned status = 0;
  ASSERT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
  EXPECT_EQ(status, 0u);
}

}  // namespace
}  // namespace rive2duraz::engine

