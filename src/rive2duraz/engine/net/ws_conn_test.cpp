#include "rive2duraz/engine/net/ws_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "rive2duraz/engine/net/frame_budget.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/net/testing/test_certs.h"
#include "rive2duraz/engine/net/testing/scoped_frame_budget.h"
#include "utils/testing/heap_in_use.h"
#include "utils/testing/temp_dir.h"

namespace rive2duraz::engine {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

constexpr auto kDialTimeout = 5s;

// The two test authorities: the server's and an unrelated one.
struct Pkis {
  std::string dir;
  testing::TestPki good;
  testing::TestPki other;
};

const Pkis& TestPkis() {
  static const Pkis* pkis = [] {
    auto* p = new Pkis;
    // Leaked with the certificates; the folder goes at exit.
    static auto* const folder = new ::utils::testutil::TempDir("ws_conn_test");
    p->dir = folder->path();
    auto good = testing::WriteTestPki(p->dir + "/good_", "127.0.0.1");
    auto other = testing::WriteTestPki(p->dir + "/other_", "127.0.0.1");
    if (!good || !other) std::abort();
    p->good = *good;
    p->other = *other;
    return p;
  }();
  return *pkis;
}

// A served WebSocket server that collects what its callbacks get.
class Served {
 public:
  explicit Served(bool secure, WsSettings settings = {}) {
    WsServerOptions opts;
    opts.settings = settings;
    if (secure) {
      opts.cert_file = TestPkis().good.cert_file;
      opts.key_file = TestPkis().good.key_file;
    }
    opts.suspended = [this] { return suspended.load(); };
    opts.on_conn = [this](std::shared_ptr<WsConnection> c) {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
      cv_.notify_all();
    };
    opts.on_upgrade_error = [this](const utils::Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e);
      cv_.notify_all();
    };
    auto s = WsServer::Open("127.0.0.1", 0, std::move(opts));
    if (!s) {
      ADD_FAILURE() << s.error();
      return;
    }
    server = *s;
    thread_ = std::thread([this] { result_ = server->Serve(); });
  }

  // The serve loop's end is checked by the tests that call Stop themselves.
  ~Served() { (void)Stop(); }

  utils::Status Stop() {
    if (server) server->Close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  uint16_t port() const { return server ? server->Port() : 0; }

  std::shared_ptr<WsConnection> NextConn() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return !conns_.empty(); })) return nullptr;
    auto c = conns_.front();
    conns_.pop_front();
    return c;
  }

  // Waits until n upgrade errors have been reported; returns them all.
  std::vector<utils::Error> WaitErrors(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return errors_.size() >= n; });
    return errors_;
  }

  size_t ConnCount() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  std::shared_ptr<WsServer> server;
  std::atomic<bool> suspended{false};

 private:
  std::thread thread_;
  utils::Status result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<WsConnection>> conns_;  // guarded by mu_
  std::vector<utils::Error> errors_;                 // guarded by mu_
};

WsSettings Trusting() {
  WsSettings s;
  s.ca_file = TestPkis().good.ca_file;
  return s;
}

// A connected pair: (dialled, accepted).
struct WsPair {
  std::shared_ptr<WsConnection> client;
  std::shared_ptr<WsConnection> server;
};

WsPair WsConnect(Served& served, bool secure) {
  auto c = WsConnection::Dial(secure, "127.0.0.1", served.port(), Trusting(), kDialTimeout);
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error();
    return {};
  }
  auto s = served.NextConn();
  if (!s) ADD_FAILURE() << "no accepted connection";
  return {*c, s};
}

// A blocking POSIX client for raw bytes, every wait bounded.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Sends what the socket takes within about 100 ms: the bytes sent, none
  // once the connection has failed.
  std::optional<size_t> SendAWhile(std::string_view bytes) {
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return sent;
        return std::nullopt;
      }
      sent += static_cast<size_t>(n);
    }
    return sent;
  }

  // Exactly n bytes, or fewer when the stream ends or the wait runs out.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  std::string ReadHeader() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out.push_back(c);
    }
    return out;
  }

  // Everything until the peer ends the stream; false when the wait ran out.
  bool ReadToEnd(std::string* out) {
    char buf[4096];
    while (true) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
      out->append(buf, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The opening handshake of RFC 6455 section 1.3, with its key.
std::string UpgradeRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

long PeakRssKib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string WsPattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

class WsTransportTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Both, WsTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(WsTransportTest, MessagesBothWays) {
  const bool secure = GetParam();
  Served served(secure);
  WsPair p = WsConnect(served, secure);
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->RemoteAddr(), "127.0.0.1:" + std::to_string(served.port()));
  EXPECT_TRUE(p.server->RemoteAddr().starts_with("127.0.0.1:")) << p.server->RemoteAddr();

  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"small", "hello"},
      {"empty", ""},
      {"one frame header of 16 bits", WsPattern(126, 1)},
      {"3 MiB", WsPattern(3 << 20, 2)},
  };
  for (const auto& c : cases) {
    for (bool from_client : {true, false}) {
      auto& writer = from_client ? p.client : p.server;
      auto& reader = from_client ? p.server : p.client;
      utils::Status wrote;
      std::thread w([&] { wrote = writer->WriteMessage(c.payload); });
      auto got = reader->ReadMessage();
      w.join();
      ASSERT_TRUE(wrote) << c.name << ": " << wrote.error();
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_TRUE(*got == c.payload) << c.name << (from_client ? " from client" : " from server");
    }
  }

  // Many in a row, both directions at once.
  constexpr int kMany = 300;
  auto run = [](std::shared_ptr<WsConnection> w, std::shared_ptr<WsConnection> r, int seed, int* bad) {
    std::thread t([&] {
      for (int i = 0; i < kMany; ++i) {
        if (!w->WriteMessage(WsPattern(static_cast<size_t>(i * 37 % 5000), seed + i))) return;
      }
    });
    for (int i = 0; i < kMany; ++i) {
      auto got = r->ReadMessage();
      if (!got || *got != WsPattern(static_cast<size_t>(i * 37 % 5000), seed + i)) ++*bad;
    }
    t.join();
  };
  int bad_up = 0, bad_down = 0;
  std::thread up([&] { run(p.client, p.server, 10, &bad_up); });
  run(p.server, p.client, 20, &bad_down);
  up.join();
  EXPECT_EQ(bad_up, 0);
  EXPECT_EQ(bad_down, 0);
}

// The queue's way of writing: batches of whole messages gathered into one
// write, the rest finished on the I/O threads when the socket is full.
TEST_P(WsTransportTest, GatheredWritesArriveWholeAndInOrder) {
  const bool secure = GetParam();
  Served served(secure);
  WsPair p = WsConnect(served, secure);
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->CanWriteAsync() && p.server->CanWriteAsync());
  auto size_of = [](int batch, int i) { return static_cast<size_t>((batch * 31 + i) * 7919 % 300000); };
  constexpr int kBatches = 12;
  constexpr int kPerBatch = 9;
  constexpr size_t kBig = size_t{32} << 20;
  for (bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "from client" : "from server");
    auto& writer = from_client ? p.client : p.server;
    auto& reader = from_client ? p.server : p.client;
    bool rested = false;
    auto write_batch = [&](int b) -> utils::Status {
      std::vector<std::string> msgs;
      for (int i = 0; i < kPerBatch; ++i) msgs.push_back(WsPattern(size_of(b, i), b * kPerBatch + i));
      // The first batch alone is more than one write of the socket takes.
      if (b == 0) msgs.push_back(WsPattern(kBig, 99));
      std::vector<std::string_view> views(msgs.begin(), msgs.end());
      auto r = writer->TryWriteMessages(views);
      if (r) return *r;
      rested = true;
      std::promise<utils::Status> done;
      writer->WriteRestAsync([&](utils::Status st) { done.set_value(st); });
      return done.get_future().get();
    };
    std::thread w([&] {
      for (int b = 0; b < kBatches; ++b) {
        auto st = write_batch(b);
        ASSERT_TRUE(st) << b << ": " << st.error();
      }
    });
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kPerBatch + (b == 0 ? 1 : 0); ++i) {
        auto got = reader->ReadMessage();
        ASSERT_TRUE(got) << got.error();
        const auto want = i == kPerBatch ? WsPattern(kBig, 99) : WsPattern(size_of(b, i), b * kPerBatch + i);
        ASSERT_TRUE(*got == want) << "batch " << b << " message " << i << ": " << got->size() << " bytes";
      }
    }
    w.join();
    EXPECT_TRUE(rested);
  }
  // A closed connection refuses the next batch.
  ASSERT_TRUE(p.client->Close());
  const std::string_view one[] = {"x"};
  auto r = p.client->TryWriteMessages(one);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), kErrUseOfClosedConn);
}

TEST_P(WsTransportTest, BoundedReadRefusesALongerMessage) {
  const bool secure = GetParam();
  Served served(secure);
  struct Case {
    size_t size;
    bool fits;
  };
  // Up to the bound, just past it, and far past it (the reader must not
  // wait for, nor hold, the whole of it).
  const Case cases[] = {{0, true}, {32, true}, {33, false}, {size_t{16} << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    WsPair p = WsConnect(served, secure);
    ASSERT_TRUE(p.client && p.server);
    std::thread w([&] { (void)p.client->WriteMessage(WsPattern(c.size, 3)); });
    auto got = p.server->ReadMessageUpTo(32);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, WsPattern(c.size, 3));
      // The bound was for that message only.
      std::thread w2([&] { (void)p.client->WriteMessage(WsPattern(1000, 4)); });
      auto next = p.server->ReadMessage();
      w2.join();
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(next->size(), 1000u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kErrWsMessageTooLong);
      // Refused connections are closed, which also ends the writer.
      EXPECT_EQ(p.server->ReadMessage().error(), kErrUseOfClosedConn);
    }
    w.join();
    // End of the case: a close fails only when already closed.
    (void)p.client->Close();
    (void)p.server->Close();
  }
}

TEST_P(WsTransportTest, AsyncReadingDeliversEveryMessageThenTheEnd) {
  const bool secure = GetParam();
  Served served(secure);
  WsPair p = WsConnect(served, secure);
  ASSERT_TRUE(p.client && p.server);
  // One read before, which the loop continues after.
  std::thread w0([&] { (void)p.client->WriteMessage("first"); });
  auto first = p.server->ReadMessage();
  w0.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");

  constexpr int kMany = 200;
  std::mutex mu;
  std::vector<std::string> got;     // guarded by mu
  std::optional<utils::Error> end;  // guarded by mu
  ASSERT_TRUE(p.server->CanReadAsync());
  ASSERT_TRUE(p.server->ReadMessagesAsync(
      [&](std::string& m) {
        std::lock_guard lock(mu);
        got.push_back(std::move(m));
        return true;
      },
      [&](const utils::Error& e) {
        std::lock_guard lock(mu);
        end = e;
      }));
  for (int i = 0; i < kMany; ++i) ASSERT_TRUE(p.client->WriteMessage(WsPattern(static_cast<size_t>(i * 97 % 70000), i)));
  ASSERT_TRUE(p.client->WriteClose(4000));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return end.has_value();
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(kMany));
  for (int i = 0; i < kMany; ++i) EXPECT_TRUE(got[i] == WsPattern(static_cast<size_t>(i * 97 % 70000), i)) << i;
  EXPECT_EQ(end->message(), "websocket: close 4000");
  EXPECT_EQ(p.server->CloseCode(), 4000);
}

TEST_P(WsTransportTest, PeerClosingMessageGivesItsCode) {
  const bool secure = GetParam();
  Served served(secure);
  for (uint16_t code : {uint16_t{1000}, uint16_t{1001}, uint16_t{4000}}) {
    WsPair p = WsConnect(served, secure);
    ASSERT_TRUE(p.client && p.server);
    // Codes that may not go on the wire are refused and change nothing.
    for (uint16_t bad : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
      EXPECT_EQ(p.client->WriteClose(bad).error(), kErrWsBadCloseCode) << bad;
    }
    utils::Result<std::string> got;
    std::thread r([&] { got = p.server->ReadMessage(); });
    EXPECT_TRUE(p.client->WriteClose(code)) << code;
    r.join();
    ASSERT_FALSE(got) << code;
    EXPECT_EQ(p.server->CloseCode(), code);
    EXPECT_EQ(got.error().message(), "websocket: close " + std::to_string(code));
    // The failure stays, and nothing more goes out after a closing message.
    EXPECT_FALSE(p.server->ReadMessage());
    EXPECT_EQ(p.client->WriteMessage("late").error(), kErrUseOfClosedConn);
  }
}

TEST_P(WsTransportTest, CloseDropsTheConnectionWithoutClosingMessage) {
  const bool secure = GetParam();
  Served served(secure);
  WsPair p = WsConnect(served, secure);
  ASSERT_TRUE(p.client && p.server);
  utils::Result<std::string> got;
  std::thread r([&] { got = p.client->ReadMessage(); });
  EXPECT_TRUE(p.server->Close());
  // The second close reports the use of a closed connection; only that it is harmless is checked.
  (void)p.server->Close();  // idempotent
  r.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(p.client->CloseCode(), std::nullopt);
  EXPECT_TRUE(IsQuietNetError(got.error())) << got.error();
  EXPECT_EQ(p.server->ReadMessage().error(), kErrUseOfClosedConn);
  EXPECT_EQ(p.server->WriteMessage("x").error(), kErrUseOfClosedConn);
  EXPECT_EQ(p.server->WriteClose(1000).error(), kErrUseOfClosedConn);

  // A reader waiting on our own side is woken by Close too.
  WsPair q = WsConnect(served, secure);
  ASSERT_TRUE(q.client && q.server);
  utils::Result<std::string> mine;
  std::thread r2([&] { mine = q.client->ReadMessage(); });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(q.client->Close());
  r2.join();
  EXPECT_EQ(mine.error(), kErrUseOfClosedConn);
}

TEST_P(WsTransportTest, DeadlineEndsTheRead) {
  const bool secure = GetParam();
  Served served(secure);
  struct Case {
    const char* name;
    std::chrono::milliseconds from_now;
  };
  const Case cases[] = {{"past", -1000ms}, {"passes while waiting", 30ms}};
  for (const auto& c : cases) {
    WsPair p = WsConnect(served, secure);
    ASSERT_TRUE(p.client && p.server);
    p.server->SetDeadline(std::chrono::system_clock::now() + c.from_now);
    auto got = p.server->ReadMessage();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), kErrIOTimeout) << c.name;
    EXPECT_EQ(got.error().message(), "i/o timeout");
    // The deadline holds for writes too.
    EXPECT_EQ(p.server->WriteMessage("late").error(), kErrIOTimeout) << c.name;
  }
  // A deadline lifted in time does not fire.
  WsPair p = WsConnect(served, secure);
  ASSERT_TRUE(p.client && p.server);
  p.server->SetDeadline(std::chrono::system_clock::now() + 1h);
  p.server->SetDeadline(std::nullopt);
  ASSERT_TRUE(p.client->WriteMessage("ok"));
  EXPECT_EQ(p.server->ReadMessage().value_or("fail"), "ok");
}

TEST_P(WsTransportTest, ServerCloseKeepsUpgradedConnections) {
  const bool secure = GetParam();
  Served served(secure);
  WsPair p = WsConnect(served, secure);
  ASSERT_TRUE(p.client && p.server);
  auto result = served.Stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kErrWsServerClosed);
  ASSERT_TRUE(p.client->WriteMessage("still here"));
  EXPECT_EQ(p.server->ReadMessage().value_or("fail"), "still here");
  // The listener is gone.
  auto again = WsConnection::Dial(secure, "127.0.0.1", served.port(), Trusting(), kDialTimeout);
  EXPECT_FALSE(again);
}

TEST_P(WsTransportTest, SilentClientIsDroppedAfterTheHandshakeLimit) {
  const bool secure = GetParam();
  WsSettings settings;
  settings.handshake_timeout = 200ms;
  Served served(secure, settings);
  RawClient raw(served.port());
  ASSERT_TRUE(raw.connected());
  auto start = std::chrono::steady_clock::now();
  std::string ignored;
  EXPECT_TRUE(raw.ReadToEnd(&ignored));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(served.ConnCount(), 0u);
}

TEST(WsConnTest, DialFailures) {
  Served plain(false);
  Served secure(true);
  Served suspended(false);
  suspended.suspended = true;
  // Accepts TCP and never answers.
  auto mute = TcpListener::Open("127.0.0.1", 0);
  ASSERT_TRUE(mute);

  WsSettings system_store;
  WsSettings other_ca;
  other_ca.ca_file = TestPkis().other.ca_file;
  WsSettings missing_ca;
  missing_ca.ca_file = TestPkis().dir + "/nothing.pem";

  struct Case {
    const char* name;
    bool secure;
    std::string host;
    uint16_t port;
    WsSettings settings;
    std::chrono::milliseconds timeout;
    std::string want;  // a part of the error text
  };
  const Case cases[] = {
      {"suspended server answers without upgrading", false, "127.0.0.1", suspended.port(), {}, 5000ms,
       "bad handshake"},
      {"certificate from an authority not trusted", true, "127.0.0.1", secure.port(), system_store, 5000ms,
       "certificate verify failed"},
      {"certificate from another authority", true, "127.0.0.1", secure.port(), other_ca, 5000ms,
       "certificate verify failed"},
      {"host name not in the certificate", true, "localhost", secure.port(), Trusting(), 5000ms,
       "certificate verify failed"},
      {"authority file missing", true, "127.0.0.1", secure.port(), missing_ca, 5000ms, "certificate authorities"},
      {"plain dial of a TLS server", false, "127.0.0.1", secure.port(), {}, 5000ms, ""},
      {"TLS dial of a plain server", true, "127.0.0.1", plain.port(), Trusting(), 5000ms, ""},
      {"nobody listening", false, "127.0.0.1", 1, {}, 5000ms, "refused"},
      {"no answer in time", false, "127.0.0.1", (*mute)->Port(), {}, 100ms, "i/o timeout"},
  };
  for (const auto& c : cases) {
    auto got = WsConnection::Dial(c.secure, c.host, c.port, c.settings, c.timeout);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error();
  }
  EXPECT_EQ(suspended.ConnCount(), 0u);
  (*mute)->Close();
}

// The raw exchange of RFC 6455: the worked handshake of section 1.3, the
// masked frames of section 5.7, both data types, a ping and a closing
// message without a code.
TEST(WsConnTest, RawFramesFromTheStandard) {
  Served served(false);
  RawClient raw(served.port());
  ASSERT_TRUE(raw.connected());
  raw.Send(UpgradeRequest("/chat"));
  std::string answer = raw.ReadHeader();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(answer.find("Sec-WebSocket-Extensions"), std::string::npos);
  auto conn = served.NextConn();
  ASSERT_TRUE(conn);

  const std::string masked_hello = Bytes({0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"text", Bytes({0x81, 0x85}) + masked_hello},
      {"binary", Bytes({0x82, 0x85}) + masked_hello},
      {"fragmented text", Bytes({0x01, 0x83, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d}) +
                              Bytes({0x80, 0x82, 0x37, 0xfa, 0x21, 0x3d, 0x5b, 0x95})},
  };
  for (const auto& c : cases) {
    raw.Send(c.frame);
    EXPECT_EQ(conn->ReadMessage().value_or("fail"), "Hello") << c.name;
  }

  // A ping is answered while a read waits.
  utils::Result<std::string> got;
  std::thread r([&] { got = conn->ReadMessage(); });
  raw.Send(Bytes({0x89, 0x85}) + masked_hello);
  EXPECT_EQ(raw.Read(7), Bytes({0x8a, 0x05, 'H', 'e', 'l', 'l', 'o'}));
  raw.Send(Bytes({0x82, 0x85}) + masked_hello);
  r.join();
  EXPECT_EQ(got.value_or("fail"), "Hello");

  // Our messages: binary, one unmasked frame.
  ASSERT_TRUE(conn->WriteMessage("Hello"));
  EXPECT_EQ(raw.Read(7), Bytes({0x82, 0x05, 'H', 'e', 'l', 'l', 'o'}));

  utils::Result<std::string> closed;
  std::thread r2([&] { closed = conn->ReadMessage(); });
  raw.Send(Bytes({0x88, 0x80, 0x00, 0x00, 0x00, 0x00}));
  // The closing message is answered (1000, as no code may be sent back);
  // then both ends part.
  EXPECT_EQ(raw.Read(4), Bytes({0x88, 0x02, 0x03, 0xe8}));
  raw.ShutdownWrite();
  r2.join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(conn->CloseCode(), kWsCloseNoStatus);
  EXPECT_EQ(closed.error().message(), "websocket: close 1005");
}

// Frames a well-behaved client never sends end the read with an error,
// never with a crash or an allocation of what the header claims.
TEST(WsConnTest, HostileFramesFailTheRead) {
  Served served(false);
  const std::string mask = Bytes({0x37, 0xfa, 0x21, 0x3d});
  constexpr int kProtocolError = 1002, kNotUtf8 = 1007, kTooBig = 1009;
  struct Case {
    const char* name;
    std::string frames;
    int want_code;  // of the closing message sent back; 0: none
  };
  const Case cases[] = {
      {"unmasked client frame", Bytes({0x82, 0x05}) + "Hello", kProtocolError},
      {"reserved opcode", Bytes({0x83, 0x80}) + mask, kProtocolError},
      {"reserved bit", Bytes({0xc2, 0x80}) + mask, kProtocolError},
      {"continuation without a start", Bytes({0x80, 0x80}) + mask, kProtocolError},
      {"fragmented ping", Bytes({0x09, 0x80}) + mask, kProtocolError},
      {"ping longer than 125", Bytes({0x89, 0xfe, 0x00, 0x7e}) + mask + std::string(126, 'p'), kProtocolError},
      {"text that is not UTF-8", Bytes({0x81, 0x81}) + mask + Bytes({0xff ^ 0x37}), kNotUtf8},
      {"length above the message limit", Bytes({0x82, 0xff, 0, 0, 0, 0, 0x80, 0, 0, 0}) + mask, kTooBig},
      {"length with the top bit", Bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1}) + mask, kTooBig},
      {"stream ends inside a frame", Bytes({0x82, 0x85}) + mask + "He", 0},
      // Memory follows what arrives, not what the header claims (checked
      // below on the peak resident size).
      {"stream ends early in a frame at the limit",
       Bytes({0x82, 0xff, 0, 0, 0, 0, 0x40, 0, 0, 8}) + mask + std::string(3000, 'x'), 0},
  };
  const long peak_before = PeakRssKib();
  for (const auto& c : cases) {
    RawClient raw(served.port());
    ASSERT_TRUE(raw.connected()) << c.name;
    raw.Send(UpgradeRequest("/"));
    ASSERT_TRUE(raw.ReadHeader().starts_with("HTTP/1.1 101 ")) << c.name;
    auto conn = served.NextConn();
    ASSERT_TRUE(conn) << c.name;
    raw.Send(c.frames);
    raw.ShutdownWrite();
    auto got = conn->ReadMessage();
    EXPECT_FALSE(got) << c.name;
    EXPECT_EQ(conn->CloseCode(), std::nullopt) << c.name;
    // A close fails only when already closed; the closing message is what is checked.
    (void)conn->Close();
    // The violation is named in our closing message (RFC 6455 section 7.4.1).
    std::string answer;
    EXPECT_TRUE(raw.ReadToEnd(&answer)) << c.name;
    std::string want;
    if (c.want_code != 0) want = Bytes({0x88, 0x02, c.want_code >> 8, c.want_code & 0xff});
    EXPECT_EQ(answer, want) << c.name;
  }
  EXPECT_LT(PeakRssKib() - peak_before, 256 * 1024) << "a claimed length was allocated up front";
}

// One frame as RFC 6455 section 5.2 lays it out: the length in its shortest
// form, the payload masked with key when one is given.
std::string WsFrame(int first_byte, std::string_view payload, std::optional<std::string> key = std::nullopt) {
  std::string f(1, static_cast<char>(first_byte));
  const int mask_bit = key ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(mask_bit | static_cast<int>(n)));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f += Bytes({static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  if (!key) return f + std::string(payload);
  f += *key;
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ (*key)[i % 4]));
  return f;
}

// What a reading loop got: every message, then how it ended.
struct LoopSeen : std::enable_shared_from_this<LoopSeen> {
  std::mutex mu;
  std::vector<std::string> got;     // guarded by mu
  std::optional<utils::Error> end;  // guarded by mu

  void Start(WsConn& conn) {
    // The loop may outlive a failed test: it holds what it writes to.
    ASSERT_TRUE(conn.ReadBatchesAsync(
        [self = shared_from_this()](std::vector<WsMessage>& batch) {
          std::lock_guard lock(self->mu);
          for (const auto& m : batch) self->got.emplace_back(m.bytes);
          return true;
        },
        [self = shared_from_this()](const utils::Error& e) {
          std::lock_guard lock(self->mu);
          self->end = e;
        }));
  }
  bool Ended() {
    std::lock_guard lock(mu);
    return end.has_value();
  }
};

// The reading loop takes whole binary messages itself and leaves every
// other frame to the codec: all arrive whole, in order, however the bytes
// are cut into reads, with pings answered and fragments joined.
TEST(WsConnTest, ReadingLoopCutsMessagesOfEveryKindInOrder) {
  Served served(false);
  RawClient raw(served.port());
  ASSERT_TRUE(raw.connected());
  raw.Send(UpgradeRequest("/"));
  ASSERT_TRUE(raw.ReadHeader().starts_with("HTTP/1.1 101 "));
  auto conn = served.NextConn();
  ASSERT_TRUE(conn);

  const std::string key = Bytes({0x37, 0xfa, 0x21, 0x3d});
  const std::vector<std::string> want = {
      "Hello",           WsPattern(126, 1),    WsPattern(70000, 2), "Hello", WsPattern(300000, 3),
      "",                WsPattern(65536, 4),  "Hello",             WsPattern(5, 5),
  };
  std::string stream = WsFrame(0x82, want[0], key) + WsFrame(0x89, "Hello", key) + WsFrame(0x82, want[1], key) +
                       WsFrame(0x82, want[2], key) +
                       // Fragmented text, a ping between its pieces.
                       WsFrame(0x01, "Hel", key) + WsFrame(0x89, "", key) + WsFrame(0x80, "lo", key) +
                       WsFrame(0x82, want[4], key) + WsFrame(0x82, want[5], key) + WsFrame(0x82, want[6], key) +
                       WsFrame(0x81, want[7], key) + WsFrame(0x82, want[8], key);
  auto seen = std::make_shared<LoopSeen>();
  seen->Start(*conn);
  // Pieces of odd sizes, some apart, so headers and payloads break across
  // reads everywhere.
  const size_t pieces[] = {1, 2, 7, 13, 1000, 4093, 65537};
  for (size_t at = 0, i = 0; at < stream.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], stream.size() - at);
    raw.Send(std::string_view(stream).substr(at, n));
    at += n;
    if (i % 3 == 0) std::this_thread::sleep_for(1ms);
  }
  // Both pings answered, in order.
  EXPECT_EQ(raw.Read(9), Bytes({0x8a, 0x05, 'H', 'e', 'l', 'l', 'o', 0x8a, 0x00}));
  // The closing message is answered with its code; the loop ends once the
  // peer has gone.
  raw.Send(WsFrame(0x88, Bytes({0x0f, 0xa0}), key));
  EXPECT_EQ(raw.Read(4), Bytes({0x88, 0x02, 0x0f, 0xa0}));
  raw.ShutdownWrite();
  ASSERT_TRUE(Eventually([&] { return seen->Ended(); }));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(seen->got[i] == want[i]) << i;
  EXPECT_EQ(seen->end->message(), "websocket: close 4000");
}

// A frame the loop does not take goes to the codec, which fails it as a
// blocking read does; the messages before it still arrive.
TEST(WsConnTest, ReadingLoopLeavesHostileFramesToTheCodec) {
  Served served(false);
  const std::string key = Bytes({0x37, 0xfa, 0x21, 0x3d});
  constexpr int kProtocolError = 1002, kTooBig = 1009;
  struct Case {
    const char* name;
    std::string frame;
    int want_code;
  };
  const Case cases[] = {
      {"unmasked client frame", WsFrame(0x82, "Hello"), kProtocolError},
      {"reserved bit", WsFrame(0xc2, "Hello", key), kProtocolError},
      {"continuation without a start", WsFrame(0x80, "Hello", key), kProtocolError},
      {"length not in its shortest form", Bytes({0x82, 0xfe, 0x00, 0x05}) + key + "Hello", kProtocolError},
      {"length above the message limit", Bytes({0x82, 0xff, 0, 0, 0, 0, 0x80, 0, 0, 0}) + key, kTooBig},
  };
  for (const auto& c : cases) {
    RawClient raw(served.port());
    ASSERT_TRUE(raw.connected()) << c.name;
    raw.Send(UpgradeRequest("/"));
    ASSERT_TRUE(raw.ReadHeader().starts_with("HTTP/1.1 101 ")) << c.name;
    auto conn = served.NextConn();
    ASSERT_TRUE(conn) << c.name;
    auto seen = std::make_shared<LoopSeen>();
    seen->Start(*conn);
    raw.Send(WsFrame(0x82, "first", key) + c.frame);
    raw.ShutdownWrite();
    ASSERT_TRUE(Eventually([&] { return seen->Ended(); })) << c.name;
    {
      std::lock_guard lock(seen->mu);
      EXPECT_EQ(seen->got, std::vector<std::string>{"first"}) << c.name;
    }
    // A close fails only when already closed; the answer is what is checked.
    (void)conn->Close();
    std::string answer;
    EXPECT_TRUE(raw.ReadToEnd(&answer)) << c.name;
    EXPECT_EQ(answer, Bytes({0x88, 0x02, c.want_code >> 8, c.want_code & 0xff})) << c.name;
  }
}

// Peers each streaming one large message, as one frame announced at 1 GiB
// or as fragments of 1 MiB that Beast joins: the reading loops take what
// those messages hold from the process's partial-frame budget, so the heap
// grows by no more than the budget and a margin (each connection's
// read-ahead, the kept read blocks: 48 MiB; the 16 streams would hold
// 512 MiB unbounded), the loops that find no room end once their wait
// passes, and a new connection is served afterwards.
TEST(WsConnTest, LargeMessagesStayWithinThePartialFrameBudget) {
  testing::ScopedFrameBudget scoped(16 << 20, 1500ms);
  PartialFrameBudget& budget = scoped.budget();
  constexpr size_t kMargin = 48 << 20;
  constexpr int kStreams = 16;
  // What each peer sends of its message at most, which bounds the test's
  // memory when the loops take no budget.
  static constexpr size_t kSentEach = 24 << 20;
  const std::string key = Bytes({0x37, 0xfa, 0x21, 0x3d});
  const std::string chunk(1 << 20, 'z');
  struct Case {
    const char* name;
    std::string first;  // sent once
    std::string next;   // then again and again
  };
  const Case cases[] = {
      // Binary, final, masked, a 64-bit length of 2^30, then its bytes.
      {"one frame", Bytes({0x82, 0xff, 0, 0, 0, 0, 0x40, 0, 0, 0}) + key, chunk},
      {"fragments", WsFrame(0x02, chunk, key), WsFrame(0x00, chunk, key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(false);
    std::vector<std::unique_ptr<RawClient>> peers;
    std::vector<std::shared_ptr<LoopSeen>> loops;
    std::vector<std::shared_ptr<WsConnection>> conns;
    for (int i = 0; i < kStreams; ++i) {
      auto raw = std::make_unique<RawClient>(served.port());
      ASSERT_TRUE(raw->connected());
      raw->Send(UpgradeRequest("/"));
      ASSERT_TRUE(raw->ReadHeader().starts_with("HTTP/1.1 101 "));
      auto conn = served.NextConn();
      ASSERT_TRUE(conn);
      loops.push_back(std::make_shared<LoopSeen>());
      loops.back()->Start(*conn);
      conns.push_back(std::move(conn));
      peers.push_back(std::move(raw));
    }
    const size_t before = ::utils::testutil::HeapInUse();

    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (auto& raw : peers) {
      // As fast as the server reads, until it closes.
      streams.emplace_back([&raw, &c, &stop] {
        std::string_view pending = c.first;
        size_t sent = 0;
        while (!stop.load()) {
          if (pending.empty()) {
            if (sent >= kSentEach) {
              std::this_thread::sleep_for(10ms);
              continue;
            }
            pending = c.next;
          }
          auto n = raw->SendAWhile(pending.substr(0, 1 << 20));
          if (!n) return;
          pending.remove_prefix(*n);
          sent += *n;
        }
      });
    }
    auto all_ended = [&] {
      return std::all_of(loops.begin(), loops.end(), [](auto& l) { return l->Ended(); });
    };
    size_t peak = 0;
    size_t most_held = 0;
    for (int k = 0; k < 400 && !all_ended(); ++k) {
      peak = std::max(peak, ::utils::testutil::HeapInUse());
      most_held = std::max(most_held, budget.held());
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(most_held, budget.limit());
    EXPECT_GT(most_held, size_t{8} << 20);  // the streams did press on the budget
    EXPECT_LE(peak, before + budget.limit() + kMargin) << "grew by " << (peak - before) / 1024 << " KiB";

    // Their waits passed: every loop ended, the budget is free, and a new
    // connection's messages still arrive. A loop ends a wait after its
    // refusal, unless a loop ending meanwhile frees room: it takes that and
    // reads on until refused again. On a loaded machine they so end one
    // after another, each after a wait and the reading of up to the budget
    // (about two seconds apiece on one core): the wait allows each stream
    // its own, with three seconds to read.
    const auto one_after_another = kStreams * (budget.wait_limit() + 3s);
    const bool ended = Eventually([&] { return all_ended(); },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(one_after_another));
    stop = true;
    for (auto& t : streams) t.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(Eventually([&] { return budget.held() == 0; }));
    for (auto& l : loops) {
      std::lock_guard lock(l->mu);
      EXPECT_TRUE(l->got.empty());
    }
    RawClient fresh(served.port());
    ASSERT_TRUE(fresh.connected());
    fresh.Send(UpgradeRequest("/"));
    ASSERT_TRUE(fresh.ReadHeader().starts_with("HTTP/1.1 101 "));
    auto conn = served.NextConn();
    ASSERT_TRUE(conn);
    auto seen = std::make_shared<LoopSeen>();
    seen->Start(*conn);
    const std::string large = WsPattern(6 << 20, 7);
    fresh.Send(WsFrame(0x82, "small", key) + WsFrame(0x82, large, key) + WsFrame(0x02, large, key) +
               WsFrame(0x80, "end", key));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(seen->mu);
      return seen->got.size() == 3;
    }));
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->got[0], "small");
    EXPECT_TRUE(seen->got[1] == large);
    EXPECT_TRUE(seen->got[2] == large + "end");
  }
}

// Frames that follow the server's answer in the same segment are the
// connection's first messages, not the handshake's.
TEST(WsConnTest, FramesRightAfterTheAnswerReachTheDiallersLoop) {
  int lis = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lis, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lis, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lis, 1), 0);
  ASSERT_EQ(::getsockname(lis, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::vector<std::string> want = {"Hello", WsPattern(70000, 7)};
  std::thread server([&] {
    int fd = ::accept(lis, nullptr, nullptr);
    if (fd < 0) return;
    std::string req;
    char c = 0;
    while (req.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) req.push_back(c);
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = req.find(field);
    std::string accept_key;
    if (at != std::string::npos) {
      std::string k = req.substr(at + field.size(), req.find("\r\n", at) - at - field.size());
      k += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(k.data()), k.size(), digest);
      unsigned char b64[64];
      const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
      accept_key.assign(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
    }
    const std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            accept_key + "\r\n\r\n" + WsFrame(0x82, want[0]) + WsFrame(0x82, want[1]);
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  auto conn = WsConnection::Dial(false, "127.0.0.1", ntohs(addr.sin_port), {}, kDialTimeout);
  ASSERT_TRUE(conn) << conn.error();
  auto seen = std::make_shared<LoopSeen>();
  seen->Start(**conn);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->got.size() == want.size();
  }));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(seen->got == want);
  }
  // End of the test: a close fails only when already closed.
  (void)(*conn)->Close();
  server.join();
  ::close(lis);
}

TEST(WsConnTest, RequestsAnsweredByPathAndValidity) {
  Served served(false);
  struct Case {
    const char* name;
    std::string request;
    bool suspended;
    std::string want_status;
    bool want_conn;
    std::optional<utils::Error> want_error;
    const char* not_in_answer = "Sec-WebSocket-Protocol";
  };
  const std::string v13 = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const Case cases[] = {
      {"root", UpgradeRequest("/"), false, "101", true, {}},
      {"any path and query", UpgradeRequest("/x/y?z=1"), false, "101", true, {}},
      {"foreign origin", UpgradeRequest("/", "Origin: http://elsewhere.example\r\n"), false, "101", true, {}},
      {"subprotocol asked for", UpgradeRequest("/", "Sec-WebSocket-Protocol: chat\r\n"), false, "101", true, {}},
      {"compression offered", UpgradeRequest("/", "Sec-WebSocket-Extensions: permessage-deflate\r\n"), false, "101",
       true, {}, "Sec-WebSocket-Extensions"},
      {"connection token in a list", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\n"
                                     "Connection: keep-alive, upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n",
       false, "101", true, {}},
      {"suspended", UpgradeRequest("/"), true, "200", false, {}},
      {"plain GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, "400", false, kErrWsNoConnectionUpgrade},
      {"no Upgrade header", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n\r\n", false, "400", false,
       kErrWsNoUpgradeWebsocket},
      {"POST", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", false, "400", false, kErrWsBadMethod},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", false, "400", false, kErrWsBadMethod},
      {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       false, "400", false, {}},
      {"no Host", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false, "400", false,
       kErrWsNoHost},
      {"old version", v13 + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n", false,
       "400", false, kErrWsBadVersion},
      {"no key", v13 + "Sec-WebSocket-Version: 13\r\n\r\n", false, "400", false, kErrWsBadKey},
      {"short key", v13 + "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n", false, "400", false,
       kErrWsBadKey},
      {"frame before the answer", UpgradeRequest("/") + Bytes({0x82, 0x80, 0, 0, 0, 0}), false, "400", false,
       kErrWsEarlyData},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", false, "400", false, {}},
  };
  size_t errors = 0;
  for (const auto& c : cases) {
    served.suspended = c.suspended;
    RawClient raw(served.port());
    ASSERT_TRUE(raw.connected()) << c.name;
    raw.Send(c.request);
    std::string answer = raw.ReadHeader();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.want_status + " ")) << c.name << ": " << answer;
    EXPECT_EQ(answer.find(c.not_in_answer), std::string::npos) << c.name << ": " << answer;
    if (c.want_status != "101") {
      std::string body;
      EXPECT_TRUE(raw.ReadToEnd(&body)) << c.name << ": the answer ends the connection";
      EXPECT_EQ(body, c.want_status == "400" ? "Bad Request" : "") << c.name;
    }
    if (c.want_conn) {
      auto conn = served.NextConn();
      EXPECT_TRUE(conn) << c.name;
      // End of the case: a close fails only when already closed.
      if (conn) (void)conn->Close();
    }
    if (c.want_error) {
      auto got = served.WaitErrors(++errors);
      ASSERT_EQ(got.size(), errors) << c.name;
      EXPECT_EQ(got.back(), *c.want_error) << c.name << ": " << got.back();
    }
  }
  // No case reported more than its own: one last refusal is the next error.
  served.suspended = false;
  RawClient last(served.port());
  last.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = served.WaitErrors(errors + 1);
  EXPECT_EQ(got.size(), errors + 1);
  EXPECT_EQ(served.ConnCount(), 0u);
}

TEST(WsConnTest, SlowConnectionCallbackHoldsUpNoOther) {
  // Shared with the callbacks: the released one may still be leaving its
  // wait when the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;  // guarded by mu
    int seen = 0;          // guarded by mu
  };
  auto g = std::make_shared<Gate>();
  WsServerOptions opts;
  opts.on_conn = [g](std::shared_ptr<WsConnection>) {
    std::unique_lock lock(g->mu);
    if (++g->seen == 1) g->cv.wait(lock, [&] { return g->release; });
    g->cv.notify_all();
  };
  auto s = WsServer::Open("127.0.0.1", 0, opts);
  ASSERT_TRUE(s);
  std::thread serve([&] { (void)(*s)->Serve(); });
  auto first = WsConnection::Dial(false, "127.0.0.1", (*s)->Port(), {}, kDialTimeout);
  auto second = WsConnection::Dial(false, "127.0.0.1", (*s)->Port(), {}, kDialTimeout);
  EXPECT_TRUE(first && second);
  {
    std::unique_lock lock(g->mu);
    EXPECT_TRUE(g->cv.wait_for(lock, 5s, [&] { return g->seen == 2; })) << "the second waited for the first";
    g->release = true;
    g->cv.notify_all();
  }
  (*s)->Close();
  serve.join();
}

TEST(WsConnTest, OpenRefusesBadTlsFiles) {
  const auto& pki = TestPkis();
  std::string garbage = pki.dir + "/garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"missing certificate", pki.dir + "/absent.pem", pki.good.key_file},
      {"missing key", pki.good.cert_file, pki.dir + "/absent.pem"},
      {"garbage certificate", garbage, pki.good.key_file},
      {"garbage key", pki.good.cert_file, garbage},
      {"key of another certificate", pki.good.cert_file, pki.other.key_file},
      {"certificate without key", pki.good.cert_file, ""},
      {"key without certificate", "", pki.good.key_file},
  };
  for (const auto& c : cases) {
    WsServerOptions opts;
    opts.cert_file = c.cert;
    opts.key_file = c.key;
    EXPECT_FALSE(WsServer::Open("127.0.0.1", 0, opts)) << c.name;
  }
  EXPECT_FALSE(WsServer::Open("300.1.1.1", 0, {}));
  auto taken = WsServer::Open("127.0.0.1", 0, {});
  ASSERT_TRUE(taken);
  // Someone else's port stays theirs.
  auto lis = TcpListener::Open("127.0.0.1", 0);
  ASSERT_TRUE(lis);
  EXPECT_FALSE(WsServer::Open("127.0.0.1", (*lis)->Port(), {}));
  (*lis)->Close();
}

TEST(WsConnTest, ServeReturnsAfterClose) {
  auto s = WsServer::Open("127.0.0.1", 0, {});
  ASSERT_TRUE(s);
  (*s)->Close();
  auto r = (*s)->Serve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrWsServerClosed);
  EXPECT_EQ(r.error().message(), "http: Server closed");

  // Close also drops a connection still being upgraded.
  WsSettings slow;
  slow.handshake_timeout = 1h;
  Served served(false, slow);
  RawClient raw(served.port());
  ASSERT_TRUE(raw.connected());
  raw.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(20ms);
  auto done = served.Stop();
  EXPECT_EQ(done.error(), kErrWsServerClosed);
  std::string ignored;
  EXPECT_TRUE(raw.ReadToEnd(&ignored));
}

}  // namespace
}  // namespace rive2duraz::engine
