// The handshake of one side against a scripted peer over loopback sockets:
// every byte the peer sends or withholds, and what the handshake answers.
#include "rive2duraz/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "protort/wire.h"
#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "rive2duraz/testing/signed_nodes.h"

namespace rive2duraz {
namespace {

using namespace std::chrono_literals;
using engine::TcpConn;
using engine::TcpListener;
using nodestore::Node;
using nodestore::NodePtr;
using testing::Forged;
using testing::ManagerOf;
using testing::SignedRecord;

// The area name travels as 32 bytes with no length in front, and UpToRecord reads exactly that
// many, so a shorter string here would leave the scripted peer waiting.
const std::string kArea(32, 'z');

struct Pair {
  std::shared_ptr<TcpConn> dialler;
  std::shared_ptr<TcpConn> acceptor;
};

// Returns both ends of one established connection, so a test can run the handshake on one end and
// play the peer by hand on the other.
Pair LoopbackPair() {
  auto lis = TcpListener::Open("127.0.0.1", 0).value();
  std::shared_ptr<TcpConn> d;
  // Dial runs on its own thread while Accept blocks this one. The join below must come before `d`
  // is read, since the thread writes it.
  std::thread t([&] { d = TcpConn::Dial("127.0.0.1", lis->Port(), 2s).value(); });
  auto a = lis->Accept().value();
  t.join();
  lis->Close();
  return {d, a};
}

// Low byte first: 4000 is 0x0fa0 and gives a0 0f. The brace list builds a string of exactly two
// characters, so a zero byte is kept and does not end it.
std::string Le16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
// The stream form of a record. The cast keeps 16 bits, so the encoded record has to stay within
// 65535 bytes for the length to match the body.
std::string Framed(const Node& n) {
  std::string p = n.Proto();
  return Le16(static_cast<uint16_t>(p.size())) + p;
}

// A record read off the stream as the other side sent it.
utils::Result<Node> ReadRecord(TcpConn& c) {
  auto size = engine::ReadFull(2, c);
  if (!size) return std::unexpected(size.error());
  // The casts to uint8_t come before the shift because char may be signed: a length byte of 0x90
  // would otherwise turn negative and set all the higher bits of the sum.
  auto n = static_cast<uint16_t>(static_cast<uint8_t>((*size)[0]) | (static_cast<uint8_t>((*size)[1]) << 8));
  auto body = engine::ReadFull(n, c);
  if (!body) return std::unexpected(body.error());
  return nodestore::ParseNodeProto(*body);
}

// Counts the connections a dial-back probe opens.
class ProbeTarget {
 public:
  ProbeTarget() : lis_(TcpListener::Open("127.0.0.1", 0).value()) {
    // Started in the constructor's body, when every member is initialised. `accepted_` is declared
    // after `loop_`, so a thread started in the initialiser list could count before the counter
    // exists.
    loop_ = std::thread([this] {
      while (auto c = lis_->Accept()) {
        accepted_++;
        (*c)->Close();
      }
    });
  }
  ~ProbeTarget() {
    // Closing the listener makes the pending Accept fail and so ends the loop; a join placed first
    // would wait for a connection that need not come.
    lis_->Close();
    loop_.join();
  }
  uint16_t Port() const { return lis_->Port(); }
  int accepted() const { return accepted_.load(); }

 private:
  std::shared_ptr<TcpListener> lis_;
  std::thread loop_;
  std::atomic<int> accepted_{0};
};

// A port with nothing listening on it.
uint16_t ClosedPort() {
  // The system picks a free port and the listener gives it up again, so a probe of it is refused
  // at once and does not have to run into its time limit.
  auto lis = TcpListener::Open("127.0.0.1", 0).value();
  uint16_t p = lis->Port();
  lis->Close();
  return p;
}

// ---- dialling side over TCP ----

// Takes and drops what the dialler sends until it closes, or for 30 s: a
// stall that outlasts the dialler's 400 ms deadline however loaded the
// machine, and ends at once when the dialler gives up.
void StallUntilClosed(TcpConn& c) {
  c.SetDeadline(std::chrono::steady_clock::now() + 30s);
  while (engine::ReadFull(1, c)) {
  }
}

// The fixture plays the accepting node by script. Both `Auth` objects share one engine and one
// manager, so a connecting key stored through either shows up in `engine_`.
class DialSide : public ::testing::Test {
 protected:
  DialSide()
      : self_(SignedRecord('d', "machine-d")),
        peer_(SignedRecord('a', "machine-a")),
        manager_(ManagerOf(self_, config::NetType_test)),
        engine_(engine::B58String(self_.Idinfo.Id)),
        auth_(kArea, manager_, engine_, AuthOptions{.dial_timeout = 30s, .clock = &clock_}),
        quick_(kArea, manager_, engine_, AuthOptions{.dial_timeout = 400ms, .clock = &clock_}) {}

  // Runs SendKey against the script; the script's view of what it read is
  // left in got_. Only the deadline tests take quick_: the others' answers
  // come at once, and a loaded machine must not turn them into time-outs.
  engine::HandshakeResult Run(const std::function<void(TcpConn&)>& script, bool setGod = false,
                              Auth* auth = nullptr) {
    auto p = LoopbackPair();
    // The script runs on its own thread while SendKey blocks the test's. Closing the acceptor when
    // the script returns is how a script plays a peer that goes away: it simply stops early.
    std::thread peer([&] {
      script(*p.acceptor);
      p.acceptor->Close();
    });
    engine::testing::FakeSession s(1, kArea);
    const auto start = std::chrono::steady_clock::now();
    auto r = (auth ? *auth : auth_).SendKey(*p.dialler, s, "ignored", setGod);
    // Taken before the close and the join, so the time measured is that of SendKey alone and not
    // of the script's end.
    took_ = std::chrono::steady_clock::now() - start;
    // The close must precede the join: a script in StallUntilClosed returns when its read fails,
    // so joining first would wait out its 30 s. What the script stored may be read once the join
    // is done.
    p.dialler->Close();
    peer.join();
    return r;
  }

  // The acceptor's part up to the dialler's record.
  void UpToRecord(TcpConn& c, char areaAnswer = '\x01') {
    auto area = engine::ReadFull(32, c);
    ASSERT_TRUE(area);
    got_area_ = *area;
    ASSERT_TRUE(c.Write(std::string(1, areaAnswer)));
    auto rec = ReadRecord(c);
    if (rec) got_ = std::make_shared<Node>(*rec);
  }

  // Declared before the two `Auth` objects, which hold a pointer to it, so it is built first and
  // destroyed last. The same order holds for `manager_` and `engine_`.
  engine::testing::FakeClock clock_;
  Node self_;
  Node peer_;
  std::shared_ptr<nodestore::NodeManager> manager_;
  engine::Engine engine_;
  Auth auth_;
  Auth quick_;
  std::string got_area_;
  NodePtr got_;
  std::chrono::nanoseconds took_{};
};

TEST_F(DialSide, RefusalsAndBrokenAnswers) {
  const std::string peerRec = Framed(peer_);
  const std::string key = ConnectingKey(peer_.Idinfo.Id, "machine-a");
  struct Case {
    const char* name;
    char areaAnswer;
    std::string tail;  // written after the dialler's record
    // A predicate and not a plain error, because the undecodable record is judged by which error
    // it must not be.
    std::function<bool(const utils::Error&)> want;
  };
  // The inner lambda captures the error by value, so the predicate stays valid after this call's
  // reference parameter is gone.
  auto is = [](const utils::Error& want) { return [want](const utils::Error& e) { return e == want; }; };
  // Strings holding a zero byte are given their length, since the plain literal would end at it.
  // "\x00" and "abc" are separate literals because a, b and c are hex digits and would join the
  // escape. "record cut short" thus sends check 1, length 5 and three bytes, then closes. An end
  // between two values reads as EOF, an end inside one as unexpected EOF.
  const Case cases[] = {
      {"node check 3", 1, "\x03", is(config::ERROR_conn_self)},
      {"node check 2", 1, "\x02", is(config::ERROR_online)},
      {"node check 4", 1, "\x04", is(config::Error_node_connecting)},
      {"closed before the record length", 1, "\x01", is(engine::Error_different_netid)},
      {"record length 0", 1, std::string("\x01\x00\x00", 3), is(engine::Error_different_netid)},
      {"record cut short", 1, std::string("\x01\x05\x00" "abc", 6), is(protort::kErrUnexpectedEOF)},
      {"record not decodable", 1, std::string("\x01\x03\x00\xff\xff\xff", 6),
       [](const utils::Error& e) { return !(e == engine::Error_different_netid) && !e.message().empty(); }},
      {"record without identity", 1, std::string("\x01\x02\x00\x1a\x00", 5), is(nodestore::kErrNodeNoIdInfo)},
      {"forged identity", 1, "\x01" + Framed(Forged(peer_)), is(kErrIllegalIdInfo)},
      {"no reachability answer", 1, "\x01" + peerRec, is(engine::kErrEOF)},
      {"half a reachability answer", 1, "\x01" + peerRec + "\x01", is(protort::kErrUnexpectedEOF)},
      {"unknown node check value goes on", 1, "\x07" + peerRec, is(engine::kErrEOF)},
      {"record with an empty identity", 1, "\x01" + Framed(Node{}), is(kErrIllegalIdInfo)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that its counts do not include the lines of earlier cases.
    engine::testing::LogCapture log;
    auto r = Run([&](TcpConn& conn) {
      UpToRecord(conn, c.areaAnswer);
      ASSERT_TRUE(conn.Write(c.tail));
    });
    // `err` tests true on success and error() may be read just on failure, hence the ASSERT ahead
    // of the checks that use it.
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(c.want(r.err.error())) << r.err.error();
    EXPECT_TRUE(r.connectKey.empty());
    EXPECT_FALSE(engine_.CheckConnecting(key)) << "a key this handshake stored is removed";
    EXPECT_EQ(log.Count("recv remote"), 0) << log.Text();  // a peer that went away is no error line
  }
}

TEST_F(DialSide, AnotherAreaGetsNoRecord) {
  auto r = Run([&](TcpConn& c) {
    auto area = engine::ReadFull(32, c);
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, kArea);
    // An answer other than 1 ends the exchange at the area step. Run closes the dialler after
    // SendKey returns, so the read below gives EOF if no record was sent; one byte of a record
    // would make it succeed.
    ASSERT_TRUE(c.Write("\x02"));
    // The dialler closes instead of sending its record.
    EXPECT_EQ(engine::ReadFull(1, c).error(), engine::kErrEOF);
  });
  EXPECT_EQ(r.err.error(), engine::Error_different_netid);
}

TEST_F(DialSide, ReadErrorsAreLoggedWithTheirText) {
  {
    engine::testing::LogCapture log;
    // The area name is read before the script ends because closing a TCP socket with unread data
    // can reset the connection, and the dialler might then see another error than EOF.
    auto r = Run([&](TcpConn& c) { (void)engine::ReadFull(32, c); });
    EXPECT_EQ(r.err.error(), engine::kErrEOF);
    EXPECT_EQ(log.Count("recv remote areaNameResult error:EOF"), 1) << log.Text();
  }
  {
    engine::testing::LogCapture log;
    auto r = Run([&](TcpConn& c) { UpToRecord(c); });
    EXPECT_EQ(r.err.error(), engine::kErrEOF);
    EXPECT_EQ(log.Count("recv remote nodeNameResult error:EOF"), 1) << log.Text();
  }
  {
    // A stall ends at the deadline; the size read's time-out is no quiet end.
    engine::testing::LogCapture log;
    auto r = Run(
        [&](TcpConn& c) {
          UpToRecord(c);
          ASSERT_TRUE(c.Write("\x01"));
          StallUntilClosed(c);
        },
        false, &quick_);
    // The same error as for a peer that closes at this point, but that one leaves no "recv remote"
    // line in the log. The log is what tells a time-out from a quiet close.
    EXPECT_EQ(r.err.error(), engine::Error_different_netid);
    EXPECT_EQ(log.Count("recv remote node size error:i/o timeout"), 1) << log.Text();
  }
}

TEST_F(DialSide, KeyOfAnotherHandshakeIsLeft) {
  const std::string key = ConnectingKey(peer_.Idinfo.Id, "machine-a");
  // Stored as if another handshake with this node and machine were under way. The script below
  // answers everything correctly, so the key is the one reason left to refuse.
  engine_.StoreConnecting(key);
  auto r = Run([&](TcpConn& c) {
    UpToRecord(c);
    ASSERT_TRUE(c.Write("\x01" + Framed(peer_) + Le16(1)));
  });
  EXPECT_EQ(r.err.error(), config::Error_node_connecting);
  // The failing handshake must remove just what it stored itself. Dropping this key would let a
  // further handshake with the same peer in beside the one that owns it.
  EXPECT_TRUE(engine_.CheckConnecting(key));
}

TEST_F(DialSide, SuccessSendsTheOwnRecordAndTakesTheDialledAddress) {
  self_.Addr = "203.0.113.9";  // what our record says; sent as it is
  // `auth_` and `quick_` still hold the manager built in the fixture's constructor, so this test
  // needs its own `Auth` on the new one.
  manager_ = ManagerOf(self_, config::NetType_test);
  manager_->NodeSelf()->TcpPort = 4000;
  manager_->NodeSelf()->QuicPort = 4001;
  manager_->NodeSelf()->WsPort = 4002;
  manager_->NodeSelf()->WssPort = 4003;
  manager_->NodeSelf()->SetType(nodestore::Node_type_logic);
  // These two values differ from what the peer must receive: the copy sent carries IsSuper false
  // and Version 1, whatever the own record says.
  manager_->NodeSelf()->SetIsSuper(true);
  manager_->NodeSelf()->Version = 9;
  // Short, so that the sleep below outlasts it; long enough for a loaded
  // machine's handshake.
  Auth auth(kArea, manager_, engine_, AuthOptions{.dial_timeout = 1s, .clock = &clock_});

  // Address and port differ from those dialled, which shows below that the dialler replaces them,
  // while SetGodTime and ConnVer are taken over as announced.
  Node announced = peer_;
  announced.Addr = "198.51.100.1";
  announced.TcpPort = 1;
  announced.SetGodTime = 1234;
  announced.ConnVer = 42;
  // Answer 1 comes first, so the rounds with 0 start with the own IsSuper set and prove that a 0
  // clears it.
  for (uint16_t answer : {1, 0}) {
    SCOPED_TRACE(answer);
    for (bool god : {false, true}) {
      auto p = LoopbackPair();
      std::thread peer([&] {
        UpToRecord(*p.acceptor);
        ASSERT_TRUE(p.acceptor->Write("\x01" + Framed(announced) + Le16(answer)));
        // After the handshake the stream carries no deadline.
        std::this_thread::sleep_for(1300ms);
        ASSERT_TRUE(p.acceptor->Write("x"));
      });
      engine::testing::FakeSession s(1, kArea);
      auto r = auth.SendKey(*p.dialler, s, "", god);
      ASSERT_TRUE(r.err) << r.err.error();
      // The byte comes about 1.3 s after the peer's last answer, past the 1 s limit of the
      // handshake. A deadline left on the stream would make this read time out.
      auto later = engine::ReadFull(1, *p.dialler);
      EXPECT_TRUE(later) << later.error();
      // The peer's thread writes `got_` and `got_area_`, so they may be read from here on.
      peer.join();
      p.dialler->Close();
      p.acceptor->Close();

      EXPECT_EQ(got_area_, kArea);
      ASSERT_TRUE(got_);
      EXPECT_EQ(got_->Idinfo, self_.Idinfo);
      EXPECT_EQ(got_->Addr, "203.0.113.9");
      EXPECT_EQ(got_->TcpPort, 4000);
      EXPECT_EQ(got_->QuicPort, 4001);
      EXPECT_EQ(got_->WsPort, 4002);
      EXPECT_EQ(got_->MachineIDStr, "machine-d");
      EXPECT_EQ(got_->DevName, "test_api");
      EXPECT_EQ(got_->ConnVer, 7);
      EXPECT_FALSE(got_->GetIsSuper());
      EXPECT_EQ(got_->Version, 1u);
      // The record sent carries the flag given to SendKey, and with it the clock's time in
      // milliseconds; without the flag the time is 0. The fake clock makes an exact comparison
      // possible.
      EXPECT_EQ(got_->SetGod, god);
      EXPECT_EQ(got_->SetGodTime,
                god ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count()
                    : 0);

      EXPECT_EQ(r.remoteName, peer_.Idinfo.Id);
      EXPECT_EQ(r.machineID, "machine-a");
      EXPECT_EQ(r.setGodTime, 1234);
      EXPECT_EQ(r.connVer, 42);
      EXPECT_EQ(r.connectKey, peer_.Idinfo.Id + "_machine-a");
      EXPECT_EQ(r.isSuper, answer == 1);
      EXPECT_EQ(manager_->NodeSelf()->GetIsSuper(), answer == 1);
      auto rec = std::any_cast<NodePtr>(r.params);
      EXPECT_EQ(rec->Addr, "127.0.0.1");
      // The remote address ends in ":port", so the text after the last colon is the dialled port.
      // It must have taken the place of the announced port 1.
      EXPECT_EQ(std::to_string(rec->TcpPort), p.dialler->RemoteAddr().substr(p.dialler->RemoteAddr().rfind(':') + 1));
      // A peer that was just dialled counts as reachable, whichever answer it gave about this
      // side.
      EXPECT_TRUE(rec->GetIsSuper());
      EXPECT_TRUE(rec->GetSessions().empty());
      // The key stays for the new-connection callback.
      EXPECT_TRUE(engine_.CheckConnecting(r.connectKey));
      // The next round meets the same node and machine and would be refused with
      // Error_node_connecting if the key stayed.
      engine_.DeleteConnecting(r.connectKey);
    }
  }
}

TEST_F(DialSide, AStalledAcceptorIsCutOffAtTheDeadline) {
  // Stage 0 gives no area answer, stage 1 stops after the dialler's record, stage 2 after the
  // peer's own record. A stall before the record length is left to the log test above, because it
  // returns Error_different_netid and not the time-out.
  for (int stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE(stage);
    auto r = Run(
        [&](TcpConn& c) {
          if (stage >= 1) UpToRecord(c);
          if (stage >= 2) {
            ASSERT_TRUE(c.Write("\x01" + Framed(peer_)));
          }
          StallUntilClosed(c);
        },
        false, &quick_);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error(), engine::kErrIOTimeout) << r.err.error();
    EXPECT_GE(took_, 390ms);
    // The 400 ms deadline with a loaded machine's slack; the 10 s default
    // or none at all (the stall's 30 s) would pass this.
    EXPECT_LT(took_, 5s);
    // Matters at stage 2, where the peer's record has arrived and its key was stored before the
    // stall.
    EXPECT_FALSE(engine_.CheckConnecting(ConnectingKey(peer_.Idinfo.Id, "machine-a")));
  }
}

// Pins the default limits and the error texts letter for letter, so a changed spelling or a change
// of case fails here.
TEST(AuthDefaults, LimitsAndTexts) {
  AuthOptions o;
  EXPECT_EQ(o.dial_timeout, 10s);
  EXPECT_EQ(o.tcp_probe_timeout, 1s);
  EXPECT_EQ(o.quic_probe_timeout, 1s);
  EXPECT_EQ(o.ws_probe_timeout, 3s);
  EXPECT_EQ(kErrIllegalIdInfoAccept.message(), "Illegal idinfo");
  EXPECT_EQ(kErrIllegalIdInfo.message(), "illegal idinfo");
  EXPECT_EQ(kErrSuperNodeVerify.message(),
            "This is a super node connection to verify whether there is a public IP address");
  EXPECT_EQ(config::ERROR_conn_self.message(), "Connect yourself, disconnect yourself");
  EXPECT_EQ(config::Error_node_connecting.message(), "Node is connnecting");
  EXPECT_EQ(config::ERROR_online.message(), "node online");
  EXPECT_EQ(engine::Error_different_netid.message(), "netid different");
  // The address goes into the key as raw bytes: 00 00 ff with machine "m1" gives the six bytes 00
  // 00 ff 5f 6d 31. Zero bytes neither end the key nor are escaped.
  EXPECT_EQ(ConnectingKey(std::string(2, '\0') + "\xff", "m1"), std::string(2, '\0') + "\xff_m1");
}

// ---- accepting side over TCP ----

class AcceptSide : public ::testing::Test {
 protected:
  AcceptSide()
      : self_(SignedRecord('a', "machine-a")),
        peer_(SignedRecord('d', "machine-d")),
        engine_(engine::B58String(self_.Idinfo.Id)) {}

  struct Seen {
    std::string bytes;  // everything the acceptor wrote
    engine::HandshakeResult r;
  };
  // RecvKey of an acceptor in the network mode against a dialler that sends
  // rec and reads until the acceptor closes.
  Seen Run(const std::string& rec, int netType) {
    // Kept in the fixture so that the test can compare the own record with the bytes written after
    // the run.
    manager_ = ManagerOf(self_, netType);
    // Limits a loaded machine does not reach: only the stalled case waits one
    // out, and a probe of a closed port is refused at once.
    Auth auth(kArea, manager_, engine_, AuthOptions{.tcp_probe_timeout = 10s});
    auto p = LoopbackPair();
    Seen seen;
    std::thread dialler([&] {
      // The dialler starts with its record and not with the area name: RecvKey takes up the
      // exchange after the area step, and its first answer is the node check.
      ASSERT_TRUE(p.dialler->Write(rec));
      char buf[4096];
      while (auto n = p.dialler->Read(buf)) {
        if (*n == 0) break;
        seen.bytes.append(buf, *n);
      }
    });
    // As the accepting engine does around the whole handshake.
    p.acceptor->SetDeadline(std::chrono::steady_clock::now() + 10s);
    seen.r = auth.RecvKey(*p.acceptor, "ignored");
    // The dialler's loop reads until the connection ends, so the acceptor has to close before the
    // join. `seen.bytes` is complete after the join.
    p.acceptor->Close();
    dialler.join();
    p.dialler->Close();
    return seen;
  }

  Node self_;
  Node peer_;
  std::shared_ptr<nodestore::NodeManager> manager_;
  engine::Engine engine_;
};

TEST_F(AcceptSide, RefusalsWriteTheirAnswerOrNothing) {
  const std::string key = ConnectingKey(peer_.Idinfo.Id, "machine-d");
  // Set after signing, yet the record passes the identity check and the case ends in
  // kErrSuperNodeVerify: the signature does not cover this flag.
  Node superPeer = peer_;
  superPeer.SetIsSuper(true);
  struct Case {
    const char* name;
    std::string rec;
    bool keyBefore;
    std::string written;  // "" or the answer byte; "R" for the answer and the own record
    utils::Error want;
    // Whether the own record ends up marked reachable. That happens once the peer's identity has
    // passed, even if the handshake is then refused.
    bool selfSuper;
  };
  // Length 0 is a record without identity here, while the dialling side reports a different area
  // for it. "cut short" promises 50 bytes and sends 3, so it lasts until the 10 s deadline. "own
  // address" has another machine id and is still refused, so the address alone decides.
  const Case cases[] = {
      {"forged identity", Framed(Forged(peer_)), false, "", kErrIllegalIdInfoAccept, false},
      {"length 0: a record without identity", Le16(0), false, "", nodestore::kErrNodeNoIdInfo, false},
      {"cut short", Le16(50) + "abc", false, "", engine::kErrIOTimeout, false},
      {"own address", Framed(SignedRecord('a', "other-machine")), false, "\x03", config::ERROR_conn_self, true},
      {"handshake in progress", Framed(peer_), true, "\x04", config::Error_node_connecting, true},
      {"peer testing its own reachability", Framed(superPeer), false, "R", kErrSuperNodeVerify, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyBefore) engine_.StoreConnecting(key);
    Seen s = Run(c.rec, config::NetType_test);
    ASSERT_FALSE(s.r.err);
    EXPECT_EQ(s.r.err.error(), c.want) << s.r.err.error();
    if (c.written == "R") {
      // A peer testing itself gets the check and the record but no two-byte answer. The record
      // matches the own one as it stands afterwards, so IsSuper was set before it was written.
      EXPECT_EQ(s.bytes, "\x01" + Framed(*manager_->NodeSelf()));
    } else {
      EXPECT_EQ(s.bytes, c.written);
    }
    EXPECT_EQ(manager_->NodeSelf()->GetIsSuper(), c.selfSuper);
    // A key found present is the other handshake's; one stored here is gone.
    EXPECT_EQ(engine_.CheckConnecting(key), c.keyBefore);
    engine_.DeleteConnecting(key);
  }
}

TEST_F(AcceptSide, Reachability) {
  const std::string key = ConnectingKey(peer_.Idinfo.Id, "machine-d");
  struct Case {
    const char* name;
    int netType;
    bool isApp;
    bool listening;  // the peer's TCP port answers
    uint16_t answer;
    // Connections counted at the target. With nothing listening the record names another, closed
    // port, so the 0 there does not mean that no probe was tried.
    int probes;
  };
  const Case cases[] = {
      {"release network, loopback peer: no probe", config::NetType_release, false, true, 0, 0},
      {"test network, reachable", config::NetType_test, false, true, 1, 1},
      {"test network, app node: no probe", config::NetType_test, true, true, 0, 0},
      {"test network, nothing listening", config::NetType_test, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTarget target;
    Node rec = peer_;
    // Changed after signing, like the fields below; the handshake still succeeds, so the identity
    // check does not depend on them.
    rec.IsApp = c.isApp;
    rec.Addr = "192.0.2.1";  // replaced by the connection's remote host
    rec.TcpPort = c.listening ? target.Port() : ClosedPort();
    rec.SetGodTime = 99;
    rec.ConnVer = 5;
    Seen s = Run(Framed(rec), c.netType);
    ASSERT_TRUE(s.r.err) << s.r.err.error();
    EXPECT_EQ(s.bytes, "\x01" + Framed(*manager_->NodeSelf()) + Le16(c.answer));
    // The target's thread counts a connection some time after the probe opened it, hence the wait.
    EXPECT_TRUE(engine::testing::Eventually([&] { return target.accepted() == c.probes; }));
    // An expected 0 passes the wait above at once, so this pause gives an unwanted or second probe
    // time to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(target.accepted(), c.probes);
    // True even where the answer is 0: the answer speaks of the peer, this flag of the own node,
    // which the peer has just reached.
    EXPECT_TRUE(manager_->NodeSelf()->GetIsSuper());
    auto peer = std::any_cast<NodePtr>(s.r.params);
    EXPECT_EQ(peer->Addr, "127.0.0.1");
    EXPECT_EQ(peer->GetIsSuper(), c.answer == 1);
    // A reachable peer is recorded as a logic node, any other as a proxy node.
    EXPECT_EQ(peer->GetType(), c.answer == 1 ? nodestore::Node_type_logic : nodestore::Node_type_proxy);
    EXPECT_EQ(s.r.remoteName, peer_.Idinfo.Id);
    EXPECT_EQ(s.r.machineID, "machine-d");
    EXPECT_EQ(s.r.setGodTime, 99);
    EXPECT_EQ(s.r.connVer, 5);
    EXPECT_EQ(s.r.connectKey, key);
    // Over TCP the key waits for the new-connection callback in every case.
    EXPECT_TRUE(engine_.CheckConnecting(key));
    engine_.DeleteConnecting(key);
  }
}

// ---- WebSocket, against a peer that can send text messages ----

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// One message the script sends: its bytes and whether it goes as text.
struct Msg {
  std::string bytes;
  // Binary unless a case asks for text; the type matters because the dialler refuses an area
  // answer of 1 that comes as text.
  bool text = false;
};

// A plain WebSocket peer on its own I/O context; the script runs on its
// thread with the upgraded stream.
class ScriptedWsServer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;
  explicit ScriptedWsServer(Script script) : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Read before the thread starts. The acceptor already listens by now, so a client may dial as
    // soon as the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      // Reads and writes throw when the dialler closes in mid-script. An exception leaving the
      // thread would end the whole program, so it just ends the script.
      try {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.accept();
        script(ws);
        beast::error_code ec;
        ws.next_layer().close(ec);
      } catch (const std::exception&) {
      }
    });
  }
  // The thread waits in accept until a client connects, so each server needs one dial or this join
  // blocks.
  ~ScriptedWsServer() { thread_.join(); }
  uint16_t Port() const { return port_; }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string ReadWs(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}
void WriteWs(websocket::stream<tcp::socket>& ws, const Msg& m) {
  // The type stays set on the stream for later messages, so it is set anew for each one.
  ws.text(m.text);
  ws.write(boost::asio::buffer(m.bytes));
}

class WsDialSide : public DialSide {
 protected:
  engine::HandshakeResult RunWs(const std::vector<Msg>& answers, std::vector<std::string>* received = nullptr) {
    ScriptedWsServer srv([&](websocket::stream<tcp::socket>& ws) {
      std::vector<std::string> in;
      in.push_back(ReadWs(ws));  // area name
      for (size_t i = 0; i < answers.size(); ++i) {
        WriteWs(ws, answers[i]);
        // The dialler sends its record after a binary 1 as the first answer. Waiting for it in the
        // other cases would end in an exception and skip the copy to `received`.
        if (i == 0 && answers[0].bytes == "\x01" && !answers[0].text) in.push_back(ReadWs(ws));  // record
      }
      if (received) *received = in;
      // Leaves the dialler time to read the last answer before the server drops the socket without
      // a closing handshake.
      std::this_thread::sleep_for(50ms);
    });
    auto c = engine::WsConnection::Dial(false, "127.0.0.1", srv.Port(), engine::WsSettings{}, 10s).value();
    engine::testing::FakeSession s(1, kArea);
    auto r = auth_.SendWsKey(*c, s, "", false);
    (void)c->Close();
    // `srv` was declared first and is destroyed last; its destructor joins the script's thread, so
    // `received` is complete when the caller gets the result.
    return r;
  }
};

TEST_F(WsDialSide, MessagesOfTheWrongTypeOrLength) {
  const std::string key = ConnectingKey(peer_.Idinfo.Id, "machine-a");
  const std::string rec = peer_.Proto();
  struct Case {
    const char* name;
    std::vector<Msg> answers;
    utils::Error want;
  };
  // Each message is one step, so its size is part of the check and the record needs no length in
  // front. The node check is read whatever the message type: a 2 sent as text still means that the
  // node is online.
  const Case cases[] = {
      {"area answer 1 as text", {{"\x01", true}}, engine::Error_different_netid},
      {"area answer of two bytes", {{"\x01\x01"}}, engine::Error_different_netid},
      {"area answer 2", {{"\x02"}}, engine::Error_different_netid},
      {"node check of two bytes", {{"\x01"}, {"\x01\x01"}}, engine::Error_different_netid},
      {"node check 3", {{"\x01"}, {"\x03"}}, config::ERROR_conn_self},
      {"node check 2 as text", {{"\x01"}, {"\x02", true}}, config::ERROR_online},
      {"empty record", {{"\x01"}, {"\x01"}, {""}}, engine::Error_different_netid},
      {"forged record", {{"\x01"}, {"\x01"}, {Forged(peer_).Proto()}}, kErrIllegalIdInfo},
      {"answer of one byte", {{"\x01"}, {"\x01"}, {rec}, {"\x01"}}, engine::Error_different_netid},
      {"answer of three bytes", {{"\x01"}, {"\x01"}, {rec}, {"\x01\x00\x00"}}, engine::Error_different_netid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunWs(c.answers);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error(), c.want) << r.err.error();
    EXPECT_FALSE(engine_.CheckConnecting(key));
  }
}

// Over TCP a node check of 4 ends the handshake with Error_node_connecting; here it does not.
TEST_F(WsDialSide, NodeCheck4GoesOnAndPortsLandOnTheWebSocketPort) {
  std::vector<std::string> in;
  // This form's acceptor never answers 4; a dialler that reads it goes on.
  auto r = RunWs({{"\x01"}, {"\x04", true}, {peer_.Proto()}, {Le16(1)}}, &in);
  ASSERT_TRUE(r.err) << r.err.error();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], kArea);
  auto sent = nodestore::ParseNodeProto(in[1]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Idinfo, self_.Idinfo);
  EXPECT_EQ(sent->Version, 1u);
  EXPECT_FALSE(r.isSuper);  // this form reports nothing about our reachability
  EXPECT_TRUE(manager_->NodeSelf()->GetIsSuper());
  auto rec = std::any_cast<NodePtr>(r.params);
  EXPECT_EQ(rec->Addr, "127.0.0.1");
  // The dialled port goes to the field of the protocol in use, and the TCP port stays 0 as the
  // peer announced it.
  EXPECT_NE(rec->WsPort, 0);
  EXPECT_EQ(rec->TcpPort, 0);
  EXPECT_TRUE(rec->GetIsSuper());
  EXPECT_TRUE(engine_.CheckConnecting(r.connectKey));
}

TEST_F(AcceptSide, WebSocketAnswersOnly1Or3AndRefusesTextlessly) {
  const std::string key = ConnectingKey(peer_.Idinfo.Id, "machine-d");
  // In this mode a loopback peer is answered 0 without a probe, so no case needs a listener on the
  // peer's side.
  manager_ = ManagerOf(self_, config::NetType_release);
  Auth auth(kArea, manager_, engine_);
  struct Case {
    const char* name;
    Msg rec;
    bool keyBefore;
    std::vector<std::string> want;  // the messages the acceptor writes
    utils::Error err;
  };
  // A handshake in progress is answered 1 and then dropped without a further message, where TCP
  // writes 4. An empty message counts as a different area, unlike length 0 on TCP. The empty error
  // text in the last case stands for success.
  const Case cases[] = {
      {"forged, lower-case text", {Forged(peer_).Proto()}, false, {}, kErrIllegalIdInfo},
      {"empty message", {""}, false, {}, engine::Error_different_netid},
      {"own address", {SignedRecord('a', "x").Proto()}, false, {"\x03"}, config::ERROR_conn_self},
      {"handshake in progress: 1, then refused", {peer_.Proto()}, true, {"\x01"}, config::Error_node_connecting},
      {"release network, loopback peer", {peer_.Proto()}, false, {"\x01", "R", Le16(0)},
       utils::Error("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyBefore) engine_.StoreConnecting(key);
    std::promise<engine::HandshakeResult> done;
    std::vector<std::string> got;
    {
      engine::WsServerOptions options;
      // Runs on the server's side; the promise carries the result over to the test. Closing the
      // connection afterwards is what ends the client's read loop.
      options.on_conn = [&](std::shared_ptr<engine::WsConnection> conn) {
        done.set_value(auth.RecvWsKey(*conn, ""));
        (void)conn->Close();
      };
      auto srv = engine::WsServer::Open("127.0.0.1", 0, std::move(options)).value();
      std::thread serve([&] { (void)srv->Serve(); });
      boost::asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), srv->Port()));
      ws.handshake("127.0.0.1", "/");
      WriteWs(ws, c.rec);
      try {
        for (;;) got.push_back(ReadWs(ws));
      } catch (const std::exception&) {
      }
      // Ends Serve, which the thread below is still running, so it has to come before the join.
      srv->Close();
      serve.join();
    }
    auto r = done.get_future().get();
    std::vector<std::string> want = c.want;
    for (auto& w : want) {
      // Filled in after the handshake, because accepting a peer changes the own record and the
      // message must match its new state.
      if (w == "R") w = manager_->NodeSelf()->Proto();
    }
    EXPECT_EQ(got, want);
    if (c.err.message().empty()) {
      EXPECT_TRUE(r.err) << r.err.error();
      // Release network, loopback peer: the answer 0 needs no probe and
      // the key stays.
      EXPECT_TRUE(engine_.CheckConnecting(key));
    } else {
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.err.error(), c.err) << r.err.error();
      // A key present beforehand must survive the refusal, and one stored by this handshake must
      // be gone.
      EXPECT_EQ(engine_.CheckConnecting(key), c.keyBefore);
    }
    engine_.DeleteConnecting(key);
  }
}

}  // namespace
}  // namespace rive2duraz
