// Engines in one process admitting each other through the area handshake
// over TCP, QUIC and WebSocket on 127.0.0.1: signed records, dial-back
// answers, self-connections, handshakes in progress, foreign areas,
// stalled peers and floods of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rive2duraz/auth.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/net/quic_conn.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/net/testing/test_certs.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/testing/signed_nodes.h"

namespace rive2duraz {
namespace handshake_test {
namespace {

using namespace std::chrono_literals;
using engine::testing::Eventually;
using engine::SessionPtr;
using nodestore::Node;
using nodestore::NodePtr;

const std::string kArea(32, 'h');

// The two sides' limits, shortened; both leave room for a 1 s probe.
constexpr auto kAcceptLimit = 2s;
constexpr auto kDialLimit = 3s;

enum class Kind { kTcp, kQuic, kWs };
const char* Name(Kind k) { return k == Kind::kTcp ? "TCP" : k == Kind::kQuic ? "QUIC" : "WebSocket"; }
constexpr Kind kKinds[] = {Kind::kTcp, Kind::kQuic, Kind::kWs};

// What an accepting or dialling engine handed its new-connection callback.
struct Admitted {
  NodePtr record;
  bool keyPresent = false;  // the connecting key, when the callback ran
};

struct AreaNode {
  AreaNode(char seed, std::string machine, bool isApp = false, std::string area = kArea,
           std::chrono::nanoseconds acceptLimit = kAcceptLimit)
      : acceptLimit(acceptLimit),
        rec(Make(seed, std::move(machine), isApp)),
        manager(testing::ManagerOf(rec, config::NetType_test)),
        engine(engine::B58String(rec.Idinfo.Id), engine::Engine::Options{.connecting_delete_delay = 1ms}),
        auth(std::make_shared<Auth>(area, manager, engine, AuthOptions{.dial_timeout = kDialLimit, .ws_probe_timeout = 1s})),
        tcp(engine, Timers()),
        quic(engine, QuicOptions()),
        ws(&engine, WsOptions()) {
    engine.AddAuth(auth);
    auto record = [this](const SessionPtr& s, const std::any& params) -> utils::Status {
      Admitted a;
      a.record = std::any_cast<NodePtr>(params);
      const std::string key = ConnectingKey(s->GetName(), s->GetMachineID());
      a.keyPresent = engine.CheckConnecting(key);
      if (hold.valid()) hold.wait();
      {
        std::lock_guard lock(mu);
        admitted.push_back(a);
      }
      // As the area does once the node is filed.
      engine.DeleteConnecting(key);
      return {};
    };
    engine.SetServerConnCallback(area, record);
    engine.SetClientConnCallback(area, record);
  }
  ~AreaNode() {
    engine.Destroy(kArea);
    engine.Shutdown();
  }

  static Node Make(char seed, std::string machine, bool isApp) {
    Node n = testing::SignedRecord(seed, std::move(machine));
    n.IsApp = isApp;
    return n;
  }
  engine::TcpSettings Timers() {
    engine::TcpSettings s;
    s.heartbeat_idle = std::chrono::hours(1);
    s.area_check_timeout = acceptLimit;
    s.connecting_delay = [this] {
      pauses++;
      return 0ms;
    };
    return s;
  }

  engine::QuicTransportOptions QuicOptions() {
    engine::QuicTransportOptions o;
    o.timers = Timers();
    return o;
  }
  engine::WsTransportOptions WsOptions() {
    engine::WsTransportOptions o;
    o.timers = Timers();
    return o;
  }

  void ListenAll() {
    ASSERT_TRUE(tcp.Listen("127.0.0.1", 0, true));
    ASSERT_TRUE(quic.ListenQuic("127.0.0.1", 0, true));
    ASSERT_TRUE(ws.ListenWs("127.0.0.1", 0, true));
  }
  uint16_t Port(Kind k) const {
    switch (k) {
      case Kind::kTcp:
        return engine.GetTcpHost().second;
      case Kind::kQuic:
        return engine.GetQuicPort();
      case Kind::kWs:
        return engine.GetWsPorts().first;
    }
    return 0;
  }
  utils::Result<SessionPtr> Dial(Kind k, uint16_t port, const std::string& area = kArea) {
    switch (k) {
      case Kind::kTcp:
        return tcp.AddClientConn(area, "127.0.0.1", port, false, "both");
      case Kind::kQuic:
        return quic.AddClientQuicConn(area, "127.0.0.1", port, false, "both");
      case Kind::kWs:
        return ws.AddClientWsConn(area, "127.0.0.1", port, false, false, "both");
    }
    return utils::Fail("no such transport");
  }
  std::vector<Admitted> Seen() {
    std::lock_guard lock(mu);
    return admitted;
  }
  std::string KeyOf(const AreaNode& other) const {
    return ConnectingKey(other.rec.Idinfo.Id, other.rec.MachineIDStr);
  }

  std::chrono::nanoseconds acceptLimit;
  Node rec;
  std::shared_ptr<nodestore::NodeManager> manager;
  engine::Engine engine;  // mutable: engine's getters are const, its sets are not
  std::shared_ptr<Auth> auth;
  engine::TcpTransport tcp;
  engine::QuicTransport quic;
  engine::WsTransport ws;
  std::atomic<int> pauses{0};
  std::shared_future<void> hold;  // valid: callbacks wait for it
  std::mutex mu;
  std::vector<Admitted> admitted;  // guarded by mu
};

// Listeners on all three transports that count the connections a probe
// opens and close them.
class ProbeTargets {
 public:
  ProbeTargets() {
    tcp_ = engine::TcpListener::Open("127.0.0.1", 0).value();
    tcp_loop_ = std::thread([this] {
      while (auto c = tcp_->Accept()) {
        tcp_n_++;
        (*c)->Close();
      }
    });
    quic_ = engine::QuicListener::Open("127.0.0.1", 0, engine::QuicSettings{}).value();
    quic_loop_ = std::thread([this] {
      while (auto c = quic_->Accept()) quic_n_++;
    });
    engine::WsServerOptions o;
    o.on_conn = [this](std::shared_ptr<engine::WsConnection> c) {
      ws_n_++;
      (void)c->Close();
    };
    ws_ = engine::WsServer::Open("127.0.0.1", 0, std::move(o)).value();
    ws_loop_ = std::thread([this] { (void)ws_->Serve(); });
  }
  ~ProbeTargets() {
    tcp_->Close();
    quic_->Close();
    ws_->Close();
    tcp_loop_.join();
    quic_loop_.join();
    ws_loop_.join();
  }
  void PointAt(Node& n) const {
    n.TcpPort = tcp_->Port();
    n.QuicPort = quic_->Port();
    n.WsPort = ws_->Port();
  }
  int Count(Kind k) const { return k == Kind::kTcp ? tcp_n_.load() : k == Kind::kQuic ? quic_n_.load() : ws_n_.load(); }

 private:
  std::shared_ptr<engine::TcpListener> tcp_;
  std::shared_ptr<engine::QuicListener> quic_;
  std::shared_ptr<engine::WsServer> ws_;
  std::thread tcp_loop_, quic_loop_, ws_loop_;
  std::atomic<int> tcp_n_{0}, quic_n_{0}, ws_n_{0};
};

uint16_t ClosedPort() {
  auto lis = engine::TcpListener::Open("127.0.0.1", 0).value();
  uint16_t p = lis->Port();
  lis->Close();
  return p;
}

// ---- admission ----

TEST(Handshake, AdmitsWithEitherAnswerOnEveryTransport) {
  struct Case {
    const char* name;
    bool reachable;
    bool isApp;
  };
  const Case cases[] = {
      {"reachable: answer 1", true, false},
      {"nothing listening: answer 0", false, false},
      {"app node: never probed, answer 0", true, true},
  };
  for (Kind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(kind)) + ", " + c.name);
      ProbeTargets targets;
      AreaNode a('a', "machine-a");
      AreaNode b('b', "machine-b", c.isApp);
      a.ListenAll();
      if (c.reachable) {
        targets.PointAt(*b.manager->NodeSelf());
      } else {
        b.manager->NodeSelf()->TcpPort = ClosedPort();
        b.manager->NodeSelf()->QuicPort = ClosedPort();
        b.manager->NodeSelf()->WsPort = ClosedPort();
      }
      auto s = b.Dial(kind, a.Port(kind));
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ((*s)->GetName(), a.rec.Idinfo.Id);
      EXPECT_EQ((*s)->GetMachineID(), "machine-a");
      EXPECT_EQ((*s)->GetConnVer(), 7);
      const bool answer = c.reachable && !c.isApp;
      // The dialler learns its reachability from the answer.
      EXPECT_EQ(b.manager->NodeSelf()->GetIsSuper(), answer);
      EXPECT_TRUE(a.manager->NodeSelf()->GetIsSuper());

      ASSERT_TRUE(Eventually([&] { return a.Seen().size() == 1 && b.Seen().size() == 1; }));
      // Probed only on the transport's own port (the answer 1 above says it
      // was reached there), and never an app node. A QUIC probe that closes
      // at once may end before the target's listener reports it, so only
      // the other transports are counted.
      for (Kind k : kKinds) {
        if (k == Kind::kQuic && kind == Kind::kQuic) continue;
        EXPECT_TRUE(Eventually([&] { return targets.Count(k) == ((k == kind && answer) ? 1 : 0); })) << Name(k);
      }

      const Admitted at_a = a.Seen()[0];
      EXPECT_EQ(at_a.record->Idinfo, b.rec.Idinfo);
      EXPECT_EQ(at_a.record->Addr, "127.0.0.1");
      EXPECT_EQ(at_a.record->GetIsSuper(), answer);
      EXPECT_EQ(at_a.record->GetType(), answer ? nodestore::Node_type_logic : nodestore::Node_type_proxy);
      // Over QUIC and WebSocket an unreached peer's key is gone before the
      // answer; over TCP it waits for the callback.
      EXPECT_EQ(at_a.keyPresent, kind == Kind::kTcp || answer);

      const Admitted at_b = b.Seen()[0];
      EXPECT_EQ(at_b.record->Idinfo, a.rec.Idinfo);
      EXPECT_TRUE(at_b.keyPresent);
      EXPECT_TRUE(at_b.record->GetIsSuper());
      EXPECT_EQ(at_b.record->Addr, "127.0.0.1");
      const uint16_t dialled = a.Port(kind);
      EXPECT_EQ(kind == Kind::kTcp ? at_b.record->TcpPort
                                   : kind == Kind::kQuic ? at_b.record->QuicPort : at_b.record->WsPort,
                dialled);
      EXPECT_EQ(b.pauses.load(), 0);
    }
  }
}

TEST(Handshake, DiallingOneselfIsRefusedOnBothEnds) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    AreaNode a('a', "machine-a");
    a.ListenAll();
    auto s = a.Dial(kind, a.Port(kind));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), config::ERROR_conn_self) << s.error();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(a.Seen().empty());
    EXPECT_EQ(a.engine.GetSessionCnt(kArea), 0);
  }
}

TEST(Handshake, ASecondHandshakeOfTheSameMachineWaitsForTheFirst) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    AreaNode a('a', "machine-a");
    // Two engines of one node and machine.
    AreaNode first('b', "machine-b");
    AreaNode second('b', "machine-b");
    // Reachable, so that no failed probe takes the key away over QUIC and
    // WebSocket.
    ProbeTargets targets;
    targets.PointAt(*first.manager->NodeSelf());
    targets.PointAt(*second.manager->NodeSelf());
    a.ListenAll();
    std::promise<void> release;
    a.hold = release.get_future().share();  // the first stays in the callback, its key in place

    auto s1 = first.Dial(kind, a.Port(kind));
    ASSERT_TRUE(s1) << s1.error();
    ASSERT_TRUE(a.engine.CheckConnecting(a.KeyOf(first)));
    auto s2 = second.Dial(kind, a.Port(kind));
    ASSERT_FALSE(s2);
    if (kind == Kind::kWs) {
      // This form answers 1 and refuses at the key; the dialler sees the
      // connection end instead of a record.
      EXPECT_FALSE(s2.error() == config::Error_node_connecting) << s2.error();
    } else {
      EXPECT_EQ(s2.error(), config::Error_node_connecting) << s2.error();
      EXPECT_EQ(second.pauses.load(), 1);  // the pause before the next try
    }
    // The first handshake's key is left alone.
    EXPECT_TRUE(a.engine.CheckConnecting(a.KeyOf(first)));
    release.set_value();
    EXPECT_TRUE(Eventually([&] { return a.Seen().size() == 1; }));
    EXPECT_TRUE(Eventually([&] { return !a.engine.CheckConnecting(a.KeyOf(first)); }));
  }
}

TEST(Handshake, AForeignAreaIsRefusedBeforeAnyRecord) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    AreaNode a('a', "machine-a");
    const std::string other(32, 'o');
    AreaNode b('b', "machine-b", false, other);
    a.ListenAll();
    auto s = b.Dial(kind, a.Port(kind), other);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), engine::Error_different_netid) << s.error();
    // WebSocket diallers pause after this answer, the others do not.
    EXPECT_EQ(b.pauses.load(), kind == Kind::kWs ? 1 : 0);
    EXPECT_FALSE(a.manager->NodeSelf()->GetIsSuper()) << "no record reached the acceptor";
  }
}

TEST(Handshake, ASecureWebSocketPortStaysOffTheRecord) {
  std::string dir = (std::filesystem::temp_directory_path() / "handshake-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto pki = engine::testing::WriteTestPki(dir + "/", "127.0.0.1");
  ASSERT_TRUE(pki);
  {
    AreaNode a('a', "machine-a");
    AreaNode b('b', "machine-b");
    a.manager->NodeSelf()->WsPort = 4711;  // what a announces for plain WebSocket
    a.engine.SetCertFiles(pki->cert_file, pki->key_file);
    ASSERT_TRUE(a.ws.ListenWss("127.0.0.1", 0, true));
    engine::WsTransportOptions o = b.WsOptions();
    o.ws.ca_file = pki->ca_file;
    engine::WsTransport trusting(&b.engine, o);
    const uint16_t wss = a.engine.GetWsPorts().second;
    auto s = trusting.AddClientWsConn(kArea, "127.0.0.1", wss, false, true, "both");
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(Eventually([&] { return b.Seen().size() == 1; }));
    const NodePtr rec = b.Seen()[0].record;
    EXPECT_EQ(rec->WssPort, wss);
    EXPECT_EQ(rec->WsPort, 4711);
    // Passed on to other nodes, the record names only the plain port.
    auto wire = nodestore::ParseNodeProto(rec->Proto());
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->WsPort, 4711);
    EXPECT_EQ(wire->WssPort, 0);
    (*s)->Close();
  }
  std::filesystem::remove_all(dir);
}

// ---- deadlines ----

TEST(Handshake, AStalledDiallerIsCutOffAtTheAcceptorsDeadline) {
  AreaNode a('a', "machine-a");
  a.ListenAll();
  // A length that promises 320 bytes; only a few follow.
  const std::string rec = std::string("\x40\x01", 2) + testing::SignedRecord('b', "machine-b").Proto();
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    if (kind == Kind::kTcp) {
      auto c = engine::TcpConn::Dial("127.0.0.1", a.Port(kind), 1s).value();
      ASSERT_TRUE(c->Write(kArea));
      EXPECT_EQ(*engine::ReadFull(1, *c), "\x01");
      ASSERT_TRUE(c->Write(rec.substr(0, 10)));  // half a record, then nothing
      auto end = engine::ReadFull(1, *c);
      took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(end);
      c->Close();
    } else if (kind == Kind::kQuic) {
      auto q = engine::QuicConnection::Dial("127.0.0.1", a.Port(kind), engine::QuicSettings{}, 10s).value();
      auto st = q->OpenStreamSync().value();
      ASSERT_TRUE(st->Write(kArea));
      EXPECT_EQ(*engine::ReadFull(1, *st), "\x01");
      auto end = engine::ReadFull(1, *st);
      took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(end);
      q->CloseWithError(0, "");
    } else {
      auto w = engine::WsConnection::Dial(false, "127.0.0.1", a.Port(kind), engine::WsSettings{}, 10s).value();
      ASSERT_TRUE(w->WriteMessage(kArea));
      EXPECT_EQ(*w->ReadMessage(), "\x01");
      auto end = w->ReadMessage();
      took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(end);
      (void)w->Close();
    }
    // The acceptor's limit runs from its first read. The upper bound leaves
    // a loaded machine 6 s and is still 3 s short of the 11 s default.
    EXPECT_GE(took, kAcceptLimit - 50ms);
    EXPECT_LT(took, kAcceptLimit + 6s);
  }
}

TEST(Handshake, AStalledAcceptorIsCutOffAtTheDiallersDeadline) {
  AreaNode b('b', "machine-b");
  auto lis = engine::TcpListener::Open("127.0.0.1", 0).value();
  std::thread peer([&] {
    auto c = lis->Accept().value();
    (void)engine::ReadFull(32, *c);
    (void)c->Write("\x01");
    // Silent until the dialler gives up (or for 30 s, should it never).
    c->SetDeadline(std::chrono::steady_clock::now() + 30s);
    while (engine::ReadFull(1, *c)) {
    }
    c->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto s = b.Dial(Kind::kTcp, lis->Port());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), engine::kErrIOTimeout) << s.error();
  EXPECT_GE(took, kDialLimit - 50ms);
  // A loaded machine's slack; the 10 s default, or no limit at all (the
  // peer's 30 s), would pass this.
  EXPECT_LT(took, kDialLimit + 5s);
  peer.join();
  lis->Close();
}

// ---- floods ----

size_t ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The most threads the process had while it sampled, every millisecond
// from its start to Stop.
class ThreadPeak {
 public:
  ThreadPeak()
      : before_(ProcessThreads()), most_(before_), sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const size_t n = ProcessThreads();
            if (n > most_.load()) most_.store(n);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  size_t before() const { return before_; }
  size_t Stop() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    return most_.load();
  }

 private:
  const size_t before_;
  std::atomic<size_t> most_;
  std::jthread sampler_;
};

// A connection from 127.0.0.2 (loopback too, but another host to the
// acceptor's caps; or from) that sends first, if anything, and then nothing.
int StalledConn(uint16_t port, const std::string& first, const char* from_ip = "127.0.0.2") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, from_ip, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      (!first.empty() && ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A WebSocket upgrade request, what a stalled connection may send first.
const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Descriptors for n connections of ours and the accepted ends.
void AllowConnections(int n) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t want = 3 * static_cast<rlim_t>(n) + 512;
  if (files.rlim_cur < want) {
    files.rlim_cur = std::min<rlim_t>(want, files.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, want) << "too few descriptors allowed";
}

// A burst of fresh connections fills the listen queue; a peer dialling
// right behind it is taken with them, not after each one in turn (under
// the sanitizers 0.2-0.4 s seen; 0.5-0.9 s when each accept was a hand-over
// of its own).
TEST(Handshake, APeerRightBehindAFloodOfFreshConnectionsIsServedSoon) {
  constexpr int kFresh = 2000;
  ASSERT_NO_FATAL_FAILURE(AllowConnections(kFresh));
  AreaNode a('a', "machine-a");
  a.ListenAll();
  AreaNode b('b', "machine-b");
  const uint16_t port = a.Port(Kind::kTcp);
  std::vector<int> fresh;
  for (int i = 0; i < kFresh; ++i) {
    int fd = StalledConn(port, "");
    ASSERT_GE(fd, 0) << i;
    fresh.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  auto s = b.Dial(Kind::kTcp, port);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(Eventually([&] { return a.Seen().size() == 1; }));
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (int fd : fresh) ::close(fd);
}

TEST(Handshake, StalledConnectionsHoldNoThreadsAndKeepNoPeerOut) {
  constexpr int kStalled = 2000;
  ASSERT_NO_FATAL_FAILURE(AllowConnections(kStalled));

  struct Case {
    const char* name;
    Kind kind;
    std::string first;  // what each stalled connection sends
    size_t cap;         // of one host's stalled connections left open
  };
  const Case cases[] = {
      {"TCP, silent from the start", Kind::kTcp, "", engine::kInboundWaitLimits.per_host},
      {"TCP, silent after a piece of the area name", Kind::kTcp, kArea.substr(0, 4),
       engine::kInboundHandshakeLimits.per_host},
      {"WebSocket, silent after the upgrade", Kind::kWs, kUpgrade, engine::kInboundHandshakeLimits.per_host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stalled handshakes outlast the peer's 3 s dial: a peer kept out
    // until they end fails its dial instead of coming in a little late.
    AreaNode a('a', "machine-a", false, kArea, 60s);
    a.ListenAll();
    AreaNode b('b', "machine-b");
    const uint16_t port = a.Port(c.kind);
    const size_t cap = c.cap;
    // The most threads the process had at any time of the flood.
    ThreadPeak threads;
    std::vector<pollfd> stalled;
    for (int i = 0; i < kStalled; ++i) {
      int fd = StalledConn(port, c.first);
      ASSERT_GE(fd, 0) << i;
      stalled.push_back({fd, POLLRDHUP, 0});
    }
    // Every connection past the host's cap is closed at once.
    ASSERT_TRUE(Eventually([&] {
      if (::poll(stalled.data(), stalled.size(), 0) < 0) return false;
      size_t ended = 0;
      for (const pollfd& p : stalled) ended += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      return ended >= kStalled - cap;
    }, 30s));
    EXPECT_LE(a.engine.inboundWaits().size() + a.engine.inboundHandshakes().size(), cap);
    const auto start = std::chrono::steady_clock::now();
    auto s = b.Dial(c.kind, port);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(Eventually([&] { return a.Seen().size() == 1; }));
    EXPECT_LT(took, kDialLimit - 500ms);
    // Handshakes hold at most their total cap of threads; the margin is for
    // what the two engines' sessions and pools take besides.
    EXPECT_LT(threads.Stop(), threads.before() + engine::kInboundHandshakeLimits.total + 32)
        << "before: " << threads.before();
    for (const pollfd& p : stalled) ::close(p.fd);
  }
}

// How many stalled connections a flood test opens: n unless the variable
// names another count.
int FloodSize(const char* variable, int n) {
  const char* v = std::getenv(variable);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : n;
}

// QUIC connections that finish TLS and then open no stream wait on the I/O
// threads, among their host's waits, and hold no thread; a peer of the same
// address is served meanwhile. 200 connections (ZELB_QUIC_STALLED=1000 for
// the full flood; each had a thread of its own for the idle time).
TEST(Handshake, StalledQuicConnectionsHoldNoThreadsAndKeepNoPeerOut) {
  const int stalled_n = FloodSize("ZELB_QUIC_STALLED", 200);
  ASSERT_NO_FATAL_FAILURE(AllowConnections(stalled_n));
  AreaNode a('a', "machine-a", false, kArea, 60s);
  a.ListenAll();
  AreaNode b('b', "machine-b");
  const uint16_t port = a.Port(Kind::kQuic);
  ThreadPeak threads;
  std::vector<std::shared_ptr<engine::QuicConnection>> stalled;
  for (int i = 0; i < stalled_n; ++i) {
    auto d = engine::QuicConnection::Dial("127.0.0.1", port, engine::QuicSettings{}, 10s);
    ASSERT_TRUE(d) << i << ": " << d.error();
    stalled.push_back(std::move(*d));
  }
  const size_t cap = engine::kInboundWaitLimits.per_host;
  EXPECT_LE(a.engine.inboundWaits().size() + a.engine.inboundHandshakes().size(), cap);
  auto s = b.Dial(Kind::kQuic, port);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(Eventually([&] { return a.Seen().size() == 1; }));
  // The margin is for what the two engines' sessions and pools take.
  EXPECT_LT(threads.Stop(), threads.before() + 32) << "before: " << threads.before();
  for (auto& c : stalled) c->CloseWithError(0, "");
}

// Stalled connections of one kind from 127.0.0.1, the address of the
// legitimate peer too; closed when it goes.
class Stalls {
 public:
  Stalls(Kind kind, uint16_t port, std::string first) : kind_(kind), port_(port), first_(std::move(first)) {}
  ~Stalls() {
    for (int fd : fds_) ::close(fd);
    for (auto& c : quic_) c->CloseWithError(0, "");
  }
  // One more: over QUIC a connection that opens its stream and sends
  // first, or opens none when first is empty.
  bool Add() {
    if (kind_ != Kind::kQuic) {
      const int fd = StalledConn(port_, first_, "127.0.0.1");
      if (fd >= 0) fds_.push_back(fd);
      return fd >= 0;
    }
    auto d = engine::QuicConnection::Dial("127.0.0.1", port_, engine::QuicSettings{}, 10s);
    if (!d) return false;
    if (!first_.empty()) {
      auto s = (*d)->OpenStreamSync();
      if (!s || !(*s)->Write(first_)) return false;
      streams_.push_back(*s);
    }
    quic_.push_back(std::move(*d));
    return true;
  }

 private:
  const Kind kind_;
  const uint16_t port_;
  const std::string first_;
  std::vector<int> fds_;
  std::vector<std::shared_ptr<engine::QuicConnection>> quic_;
  std::vector<std::shared_ptr<engine::Conn>> streams_;
};

// One address's stalled handshakes, renewed as fast as they are evicted,
// never keep out a peer of that address whose handshake is quick: a full
// share gives the host's oldest handshake's place to its newest.
TEST(Handshake, StalledHandshakesOfOneAddressKeepNoPeerOfItOut) {
  const std::string piece = kArea.substr(0, 4);
  struct Case {
    const char* name;
    Kind kind;
    std::string first;  // what each stalled connection sends
    size_t share;       // of the host, which they fill
  };
  const Case cases[] = {
      {"TCP, silent after a piece of the area name", Kind::kTcp, piece, engine::kInboundHandshakeLimits.per_host},
      {"TCP, silent from the start", Kind::kTcp, "", engine::kInboundWaitLimits.per_host},
      {"WebSocket, silent after the upgrade", Kind::kWs, kUpgrade, engine::kInboundHandshakeLimits.per_host},
      {"WebSocket, silent before the upgrade", Kind::kWs, "", engine::kInboundWaitLimits.per_host},
      {"QUIC, silent after a piece of the area name", Kind::kQuic, piece, engine::kInboundHandshakeLimits.per_host},
      {"QUIC, no stream", Kind::kQuic, "", engine::kInboundWaitLimits.per_host},
  };
  ASSERT_NO_FATAL_FAILURE(AllowConnections(2 * static_cast<int>(engine::kInboundWaitLimits.per_host) + 512));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AreaNode a('a', "machine-a", false, kArea, 60s);
    a.ListenAll();
    AreaNode b('b', "machine-b");
    const uint16_t port = a.Port(c.kind);
    Stalls stalls(c.kind, port, c.first);
    for (size_t i = 0; i < c.share; ++i) ASSERT_TRUE(stalls.Add()) << i;
    ASSERT_TRUE(Eventually([&] {
      return a.engine.inboundWaits().size() + a.engine.inboundHandshakes().size() == c.share;
    }));
    // A new stalled handshake every 20 ms while the peer dials; over QUIC
    // every 100 ms, as the acceptor's probe back of the peer (whose record
    // names no QUIC port) waits its 1 s there, so that the peer's handshake
    // is not the host's oldest before it ends.
    const auto every = c.kind == Kind::kQuic ? 100ms : 20ms;
    std::atomic<bool> stop{false};
    std::atomic<int> renewed{0};
    std::thread renewer([&] {
      for (int i = 0; i < 500 && !stop.load(); ++i) {
        if (stalls.Add()) renewed++;
        std::this_thread::sleep_for(every);
      }
    });
    ASSERT_TRUE(Eventually([&] { return renewed.load() >= 3; }));
    auto dial = std::async(std::launch::async, [&] { return b.Dial(c.kind, port); });
    // A wait limit, well above what a quick handshake takes, and below the
    // stalled ones' 60 s and the dial's own 3 s limit.
    const bool done = dial.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(done);
    auto s = dial.get();
    stop = true;
    renewer.join();
    EXPECT_TRUE(s) << s.error();
    if (!s) continue;
    EXPECT_TRUE(Eventually([&] { return a.Seen().size() == 1; }));
    EXPECT_GE(renewed.load(), 3);
  }
}

}  // namespace
}  // namespace handshake_test
}  // namespace rive2duraz
