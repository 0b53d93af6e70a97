/*
 * Checks the engine's observable behaviour through its public calls, with fake sessions, listeners
 * and a clock standing in for the network and real time. The plain tests build a fresh engine,
 * call it and read the result back from getters, captured log lines or a shared trace. The Destroy
 * tests share a fixture that fills two areas alike, so that tearing one down can be compared with
 * the other. There, closing a session leads through its close hook to the area's close callback,
 * which calls back into the engine to unfile that session.
 */
#include "rive2duraz/engine/engine.h"

#include <gtest/gtest.h>

#include <future>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/engine/testing/log_capture.h"

namespace rive2duraz::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;

// The fixture's lambdas keep pointers to these two strings, and SetUp picks a session list by
// comparing addresses, so both need to stay single objects that outlive the tests.
const std::string kAreaA(32, 'A');
const std::string kAreaB(32, 'B');

// The handshake methods return a default result because these tests perform no handshake; the area
// name is the part that counts, since the engine files an auth under it.
class EngineStubAuth : public Auth {
 public:
  explicit EngineStubAuth(std::string area) : area_(std::move(area)) {}
  std::string GetAreaName() const override { return area_; }
  HandshakeResult SendKey(Conn&, Session&, const std::string&, bool) override { return {}; }
  HandshakeResult SendQuicKey(QuicConn&, Conn&, Session&, const std::string&, bool) override { return {}; }
  HandshakeResult SendWsKey(WsConn&, Session&, const std::string&, bool) override { return {}; }
  HandshakeResult RecvKey(Conn&, const std::string&) override { return {}; }
  HandshakeResult RecvQuicKey(QuicConn&, Conn&, const std::string&) override { return {}; }
  HandshakeResult RecvWsKey(WsConn&, const std::string&) override { return {}; }

 private:
  std::string area_;
};

// A counter rather than a flag, so that a listener closed twice shows up as 2 instead of passing
// as closed.
class CountingListener : public Listener {
 public:
  void Close() override { closes++; }
  std::atomic<int> closes{0};
};

// A node address of 32 bytes whose first byte is `first`.
std::string Address(uint8_t first) {
  // The other 31 bytes are the same in every address built here, so two addresses compare by their
  // first byte alone.
  std::string a(32, '\x10');
  a[0] = static_cast<char>(first);
  return a;
}

TEST(Base58, KnownTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Each leading zero byte becomes one '1' and the rest is converted as a number: bytes 0, 0, 1
  // give "11" followed by "2", the digit for one. The zero cases pass a length because a string
  // built from the bare literal would stop at its first zero byte.
  const Case cases[] = {
      {"", ""},
      {std::string("\0", 1), "1"},
      {std::string("\0\0\x01", 3), "112"},
      {"hello world", "StV1DL6CwTryKyV"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(B58String(c.bytes), c.text);
    EXPECT_EQ(keystore::adapter::base58::Decode(c.text), c.bytes);
  }
  // None of these four characters is in the Base58 alphabet. Bad text decodes to the empty string,
  // the same result as for empty text.
  EXPECT_EQ(keystore::adapter::base58::Decode("0OIl"), "");
}

TEST(Router, NewEngineKnowsOnlyTheHeartbeatEntry) {
  Engine e("node");
  // The heartbeat entry is filed under the empty area name, so a lookup needs both that name and
  // its id to match.
  EXPECT_TRUE(e.router().GetHandler("", MSGID_heartbeat));
  EXPECT_FALSE(e.router().GetHandler("", 1));
  EXPECT_FALSE(e.router().GetHandler(kAreaA, 0));
}

TEST(Router, SecondRegistrationReplacesAfterOneErrorLine) {
  // Inside this namespace, testing means the engine's own testing namespace; gtest's has to be
  // written ::testing.
  testing::LogCapture log;
  Engine e("node");
  int which = 0;
  e.RegisterMsg(kAreaA, 5, [&](Controller&, Packet) { which = 1; });
  e.RegisterMsg(kAreaA, 5, [&](Controller&, Packet) { which = 2; });
  // Both registrations log their own line, but only the second finds an entry to replace, hence
  // two lines of one kind and one of the other.
  EXPECT_EQ(log.Count("register message id 5"), 2);
  EXPECT_EQ(log.Count("protocol number [5] covered!"), 1);
  ControllerImpl c(e);
  e.router().GetHandler(kAreaA, 5)(c, Packet{});
  EXPECT_EQ(which, 2);
}

TEST(Router, MissLeavesNoHoldBehind) {
  Router r;
  EXPECT_FALSE(r.GetHandler(kAreaA, 9));
  // A lock still held from the missed lookup would make this call hang rather than fail an
  // expectation.
  r.AddRouter(kAreaA, 9, [](Controller&, Packet) {});
  EXPECT_TRUE(r.GetHandler(kAreaA, 9));
  r.RemoveHandlers(kAreaA);
  EXPECT_FALSE(r.GetHandler(kAreaA, 9));
}

TEST(Registry, IgnoredRegistrations) {
  Engine e("node");
  e.AddAuth(nullptr);
  e.AddAuth(std::make_shared<EngineStubAuth>(""));
  EXPECT_FALSE(e.GetAuth(""));
  auto first = std::make_shared<EngineStubAuth>(kAreaA);
  auto second = std::make_shared<EngineStubAuth>(kAreaA);
  e.AddAuth(first);
  e.AddAuth(second);
  // Registering the same area again is not an error: the later auth wins.
  EXPECT_EQ(e.GetAuth(kAreaA), second);

  e.SetGodAddr("", "1.2.3.4", 5);
  // An area with no address on file yields an empty host and port 0, so the ignored call above
  // looks the same as one never made.
  EXPECT_EQ(e.GetGodAddr(""), (std::pair<std::string, uint16_t>{"", 0}));
  EXPECT_EQ(e.GetGodAddr(kAreaA), (std::pair<std::string, uint16_t>{"", 0}));
  e.SetGodAddr(kAreaA, "1.2.3.4", 5);
  EXPECT_EQ(e.GetGodAddr(kAreaA), (std::pair<std::string, uint16_t>{"1.2.3.4", 5}));

  // Every call in this group has either an empty area or a null callback, and either one alone is
  // enough for the registration to be dropped.
  e.SetCloseCallback("", [](const SessionPtr&) {});
  e.SetCloseCallback(kAreaA, nullptr);
  e.SetServerConnCallback("", [](const SessionPtr&, const std::any&) { return utils::Status{}; });
  e.SetClientConnCallback(kAreaA, nullptr);
  e.SetVersionCallback(kAreaA, nullptr);
  e.SetAreaVersion("", 3);
  EXPECT_FALSE(e.GetCloseCallback(""));
  EXPECT_FALSE(e.GetCloseCallback(kAreaA));
  EXPECT_FALSE(e.GetServerConnCallback(""));
  EXPECT_FALSE(e.GetClientConnCallback(kAreaA));
  EXPECT_FALSE(e.GetVersionCallback(kAreaA));
  EXPECT_FALSE(e.GetAreaVersion(""));
  e.SetAreaVersion(kAreaA, 3);
  EXPECT_EQ(e.GetAreaVersion(kAreaA), std::optional<uint32_t>(3));
}

// Gives both areas the same set of registrations and two open sessions, while the three listeners
// belong to the engine as a whole. Tests can therefore tell what Destroy removes per area from
// what it leaves until no area remains.
struct DestroyTest : ::testing::Test {
  void SetUp() override {
    for (const std::string* area : {&kAreaA, &kAreaB}) {
      e.AddAuth(std::make_shared<EngineStubAuth>(*area));
      // Like the area's own close callback: it unfiles the session.
      e.SetCloseCallback(*area, [this, area](const SessionPtr& s) {
        e.RemoveCustomSession(*s);
        e.RemoveSession(*area, *s);
      });
      e.SetServerConnCallback(*area, [](const SessionPtr&, const std::any&) { return utils::Status{}; });
      e.SetClientConnCallback(*area, [](const SessionPtr&, const std::any&) { return utils::Status{}; });
      e.SetAreaVersion(*area, 7);
      e.SetGodAddr(*area, "10.0.0.1", 9000);
      e.RegisterMsg(*area, 1, [](Controller&, Packet) {});
      for (int i = 0; i < 2; ++i) {
        // Both areas get sessions named "peer0" and "peer1", so closing those of one area must not
        // disturb their namesakes in the other.
        auto s = std::make_shared<FakeSession>(e.sessionStore().allocateIndex(), *area, "peer" + std::to_string(i));
        s->OnClose([this, area](FakeSession& self) {
          // The callback is looked up when the session closes, not captured during setup, so the
          // unfiling depends on the registration still being present at that moment.
          auto cb = e.GetCloseCallback(*area);
          // The session's own close runs the callback; Destroy holds no
          // registry lock, so reading the registry here must not block.
          (void)e.GetAuth(*area);
          if (cb) cb(std::static_pointer_cast<Session>(self.shared_from_this()));
        });
        e.sessionStore().addSession(s->GetName(), s, "up", *area);
        (area == &kAreaA ? a_sessions : b_sessions).push_back(s);
      }
    }
    e.SetTcpListener(tcp, "0.0.0.0", 19960, nullptr);
    e.SetQuicListener(quic, 19961);
    e.SetWsListener(ws, "0.0.0.0", 19962, false);
  }

  // Declared first, so it is destroyed last: the close hooks and callbacks above reach the engine
  // through this fixture.
  Engine e{"node"};
  // These references keep the sessions alive after the engine unfiles them, so that their close
  // counts can still be read.
  std::vector<std::shared_ptr<FakeSession>> a_sessions, b_sessions;
  std::shared_ptr<CountingListener> tcp = std::make_shared<CountingListener>();
  std::shared_ptr<CountingListener> quic = std::make_shared<CountingListener>();
  std::shared_ptr<CountingListener> ws = std::make_shared<CountingListener>();
};

TEST_F(DestroyTest, OneAreaOfTwo) {
  e.Destroy(kAreaA);
  for (const auto& s : a_sessions) EXPECT_EQ(s->closes(), 1);
  for (const auto& s : b_sessions) EXPECT_EQ(s->closes(), 0);
  EXPECT_EQ(e.GetSessionCnt(kAreaA), 0);
  EXPECT_EQ(e.GetSessionCnt(kAreaB), 2);
  EXPECT_FALSE(e.GetAuth(kAreaA));
  EXPECT_FALSE(e.GetCloseCallback(kAreaA));
  EXPECT_FALSE(e.GetServerConnCallback(kAreaA));
  EXPECT_FALSE(e.GetClientConnCallback(kAreaA));
  EXPECT_FALSE(e.router().GetHandler(kAreaA, 1));
  EXPECT_EQ(e.GetGodAddr(kAreaA).first, "");
  // The version outlives the area's other registrations; Destroy leaves it in place.
  EXPECT_EQ(e.GetAreaVersion(kAreaA), std::optional<uint32_t>(7));
  EXPECT_TRUE(e.GetAuth(kAreaB));
  EXPECT_TRUE(e.router().GetHandler(kAreaB, 1));
  EXPECT_FALSE(e.IsSuspend());
  // The listeners serve both areas, so they stay open while one is left.
  EXPECT_EQ(tcp->closes + quic->closes + ws->closes, 0);
}

TEST_F(DestroyTest, LastAreaSuspendsAndClosesListeners) {
  e.Destroy(kAreaA);
  e.Destroy(kAreaB);
  for (const auto& s : b_sessions) EXPECT_EQ(s->closes(), 1);
  EXPECT_TRUE(e.IsSuspend());
  EXPECT_EQ(tcp->closes, 1);
  EXPECT_EQ(quic->closes, 1);
  EXPECT_EQ(ws->closes, 1);
}

TEST_F(DestroyTest, ListenersPushedOutOfTheirSlotCloseToo) {
  // The secure WebSocket server takes the plain one's slot.
  auto wss = std::make_shared<CountingListener>();
  e.SetWsListener(wss, "0.0.0.0", 19963, true);
  // The ports are remembered separately for plain and secure, so the plain port stays readable
  // after its listener has lost the slot.
  EXPECT_EQ(e.GetWsPorts(), (std::pair<uint16_t, uint16_t>{19962, 19963}));
  EXPECT_EQ(ws->closes, 0);
  e.Destroy(kAreaA);
  e.Destroy(kAreaB);
  EXPECT_EQ(ws->closes, 1);
  EXPECT_EQ(wss->closes, 1);
}

TEST_F(DestroyTest, AbsentAreaChangesNothing) {
  // Neither an unknown area nor a repeated one counts towards suspension: after three calls B is
  // still there and the engine runs on. The repeat also closes no session a second time.
  e.Destroy(std::string(32, 'C'));
  e.Destroy(kAreaA);
  e.Destroy(kAreaA);
  for (const auto& s : a_sessions) EXPECT_EQ(s->closes(), 1);
  EXPECT_TRUE(e.GetAuth(kAreaB));
  EXPECT_FALSE(e.IsSuspend());
}

TEST(Engine, CompareAddressNet) {
  const std::string own = Address(0x50);
  Engine e(B58String(own));
  struct Case {
    std::string peer;
    bool want;
  };
  // The result is true when the peer's address, read as a big-endian number, is below the engine's
  // own; equal gives false. 31 bytes of 0xff make 2^248 - 1, less than the own address, which is
  // at least 0x50 * 2^248. The engine takes its own address as Base58 text but the peer's as raw
  // bytes.
  const Case cases[] = {
      {own, false},
      {Address(0x51), false},
      {Address(0x4f), true},
      {std::string(31, '\xff'), true},  // a shorter number is smaller
  };
  for (const Case& c : cases) EXPECT_EQ(e.CompareAddressNet(c.peer), c.want) << B58String(c.peer);
}

TEST(Engine, SortSessionCache) {
  Engine e("node");
  // An empty list or an empty key is not stored, and a lookup that finds nothing returns an empty
  // list.
  e.SetSortSessionByKey("k", {});
  e.SetSortSessionByKey("", {"a"});
  EXPECT_TRUE(e.GetSortSessionByKey("k").empty());
  EXPECT_TRUE(e.GetSortSessionByKey("").empty());
  e.SetSortSessionByKey("k", {"a", "b"});
  EXPECT_EQ(e.GetSortSessionByKey("k"), (std::vector<AddressNet>{"a", "b"}));
}

TEST(Engine, ConnectingMarkerOutlivesItsDelayedDelete) {
  testing::FakeClock clock;
  Engine e("node", {.clock = &clock});
  // The return value tells whether the marker was already there: the first call stores it and says
  // false, the second finds it and says true.
  EXPECT_FALSE(e.LoadOrStoreConnecting("m"));
  EXPECT_TRUE(e.LoadOrStoreConnecting("m"));
  bool visible_during = false;
  // The hook runs inside the fake sleep, so it sees the state between the request and the
  // deletion. The flag starts out false, so a hook that never ran would fail the test too.
  clock.OnSleep([&] { visible_during = e.CheckConnecting("m"); });
  e.DelyDeleteConnecting("m");
  EXPECT_TRUE(visible_during);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_FALSE(e.CheckConnecting("m"));
  e.StoreConnecting("n");
  e.DeleteConnecting("n");
  EXPECT_FALSE(e.CheckConnecting("n"));
}

TEST(Engine, OnlyConnectAndBlockSets) {
  Engine e("node");
  e.AddOnlyConnect({"1.2.3.4:80", "1.2.3.4:80", "5.6.7.8:81"});
  // Three entries with one repeated count as two.
  EXPECT_EQ(e.GetOnlyConnectNum(), 2u);
  EXPECT_TRUE(e.IsOnlyConnect("5.6.7.8:81"));
  e.AddBlockAddress({"x", "y"});
  e.DeleteBlockAddress({"x", "absent"});
  EXPECT_EQ(e.GetBlockAddressNum(), 1u);
  EXPECT_EQ(e.ListBlockAddress(), std::vector<std::string>{"y"});
  EXPECT_FALSE(e.IsBlockAddress("x"));
}

TEST(Engine, DownThenUpNeighbours) {
  Engine e("node");
  auto up = std::make_shared<FakeSession>(e.sessionStore().allocateIndex(), kAreaA, Address(1));
  auto down = std::make_shared<FakeSession>(e.sessionStore().allocateIndex(), kAreaA, Address(2));
  e.sessionStore().addSession(up->GetName(), up, "up", kAreaA);
  e.sessionStore().addSession(down->GetName(), down, "down", kAreaA);
  // Down neighbours come first although the up session was added first and has the lower address,
  // so neither insertion nor address order explains the result.
  EXPECT_EQ(e.GetAllDownUp(kAreaA), (std::vector<std::string>{Address(2), Address(1)}));
  EXPECT_TRUE(e.IsNodeUpdownSess(kAreaA, Address(1)));
  EXPECT_FALSE(e.IsNodeUpdownSess(kAreaA, Address(3)));
  EXPECT_FALSE(e.IsNodeUpdownSess(kAreaB, Address(1)));
}

class TraceInterceptor : public Interceptor {
 public:
  TraceInterceptor(std::string name, bool consume, std::vector<std::string>& trace)
      : name_(std::move(name)), consume_(consume), trace_(trace) {}
  // Returning true consumes the packet and stops the dispatch at this interceptor.
  bool In(Controller&, const Packet&) override {
    trace_.push_back("in " + name_);
    return consume_;
  }
  void Out(Controller&, const Packet&) override { trace_.push_back("out " + name_); }

 private:
  std::string name_;
  bool consume_;
  // Refers to the test's own vector, shared with the other interceptor and the handler, so that
  // one list shows the order of all their calls.
  std::vector<std::string>& trace_;
};

TEST(Engine, InterceptorsWrapTheHandler) {
  struct Case {
    bool second_consumes;
    std::vector<std::string> want;
  };
  // Out runs in the reverse order of In. When the second interceptor consumes the packet, the
  // handler is skipped and so is every Out, even that of the first, which had let the packet
  // through.
  const Case cases[] = {
      {false, {"in 1", "in 2", "handler", "out 2", "out 1"}},
      {true, {"in 1", "in 2"}},
  };
  for (const Case& c : cases) {
    Engine e("node");
    std::vector<std::string> trace;
    e.AddInterceptor(std::make_shared<TraceInterceptor>("1", false, trace));
    auto before = e.getInterceptors();
    e.AddInterceptor(std::make_shared<TraceInterceptor>("2", c.second_consumes, trace));
    EXPECT_EQ(before.size(), 1u);  // a list handed out does not change
    ControllerImpl ctl(e);
    e.router().Dispatch(ctl, Packet{}, [&](Controller&, Packet) { trace.push_back("handler"); });
    EXPECT_EQ(trace, c.want);
  }
}

// Kept out of line so that the function has a stack frame of its own, whose name the log can show.
[[gnu::noinline]] void FailDeepInsideTheHandler() { throw std::runtime_error("boom"); }

TEST(Engine, FailingHandlerEndsOnlyItsTask) {
  testing::LogCapture log;
  Engine e("node");
  ControllerImpl ctl(e);
  ::testing::internal::CaptureStdout();
  // The exception must not leave Dispatch; if it did, the checks below would not be reached.
  e.router().Dispatch(ctl, Packet{}, [](Controller&, Packet) { FailDeepInsideTheHandler(); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 5), "boom\n");
  EXPECT_EQ(log.Count("0 frame :[func:"), 1);
  // The frames are the failing code's, from where it threw, in the
  // overlay's log; at most ten.
  EXPECT_GE(log.Count("FailDeepInsideTheHandler"), 1);
  // Frames are numbered from 0, so ten of them end at 9 and a frame 10 would be the eleventh.
  EXPECT_EQ(log.Count("10 frame :["), 0);
}

TEST(Engine, ControllerAttributesAndSessionLookup) {
  Engine e("node");
  auto s = std::make_shared<FakeSession>(e.sessionStore().allocateIndex(), kAreaA, "peer");
  e.sessionStore().addSession("peer", s, "", kAreaA);
  ControllerImpl ctl(e);
  EXPECT_FALSE(ctl.GetAttribute("a").has_value());
  ctl.SetAttribute("a", 5);
  // The value comes back with the type it was stored as; a cast to another type would throw.
  EXPECT_EQ(std::any_cast<int>(ctl.GetAttribute("a")), 5);
  EXPECT_EQ(ctl.GetSession(kAreaA, "peer"), s);
  // Sessions are found by area and name together, so the same name in another area is a miss.
  EXPECT_FALSE(ctl.GetSession(kAreaB, "peer"));
  EXPECT_EQ(&ctl.GetNet(), &e);
}

TEST(Engine, RecoveryRestartsTheAcceptLoop) {
  Engine e("node");
  std::promise<void> restarted;
  // The callback may run on another thread, so the promise carries the signal back. It can be set
  // only once: a second run of the callback would throw.
  e.SetTcpListener(std::make_shared<CountingListener>(), "0.0.0.0", 1, [&] { restarted.set_value(); });
  e.Suspend();
  EXPECT_TRUE(e.IsSuspend());
  e.Recovery();
  EXPECT_FALSE(e.IsSuspend());
  // The time limit turns a restart that never happens into a failed check instead of a hang.
  EXPECT_EQ(restarted.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(e.GetTcpHost(), (std::pair<std::string, uint16_t>{"0.0.0.0", 1}));
}

TEST(Engine, ErrorTexts) {
  // The texts are compared letter for letter, so any edit to a message fails here.
  EXPECT_EQ(Error_different_netid.message(), "netid different");
  EXPECT_EQ(Error_node_connecting.message(), "Node is connnecting");
  EXPECT_EQ(Error_node_unwanted.message(), "node unwante");
}

}  // namespace
}  // namespace rive2duraz::engine
