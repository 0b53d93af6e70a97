// The accepting side's rules with a hand-driven peer on loopback.
#include "rive2duraz/engine/tcp_server_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/net/testing/scoped_frame_budget.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {
namespace {

using namespace std::chrono_literals;

const std::string kServerArea(32, 'a');
// Peer and area names are both 32 bytes, and the handshake in SetUp writes them without a length
// or separator.
const std::string kPeer(32, '\x05');

using testing::Eventually;

std::string Frame(uint64_t id, std::optional<std::string_view> data) { return *MarshalPacket(id, data, std::nullopt); }

// The process's resident memory, from the kernel's own count.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB, hence the 1024; stoul skips the leading blanks and stops
    // before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class ServerConnTest : public ::testing::Test {
 protected:
  ServerConnTest() : engine_(B58String(std::string(32, '\x01'))), tcp_(engine_, Settings()) {}

  static TcpSettings Settings() {
    TcpSettings s;
    s.area_check_timeout = 1s;
    return s;
  }

  void SetUp() override {
    engine_.AddAuth(std::make_shared<testing::StubAuth>(engine_, kServerArea, std::string(32, '\x01'), "machineA"));
    // Port 0 lets the system pick a free port, which GetTcpHost then reports to the dialling side.
    ASSERT_TRUE(tcp_.Listen("127.0.0.1", 0, true));
    peer_ = *TcpConn::Dial("127.0.0.1", engine_.GetTcpHost().second, 1s);
    // The peer's half of the handshake, done by hand: send the area, read the single byte 1, send
    // the 32-byte name followed by the 8-byte machine ID, then read 40 bytes of answer.
    ASSERT_TRUE(peer_->Write(kServerArea));
    ASSERT_EQ(ReadFull(1, *peer_).value(), "\x01");
    ASSERT_TRUE(peer_->Write(kPeer + "machineP"));
    ASSERT_TRUE(ReadFull(40, *peer_));
    // The peer may have the whole answer before the server has filed the session, so the lookup is
    // polled.
    ASSERT_TRUE(Eventually([&] { return engine_.GetSession(kServerArea, kPeer) != nullptr; }));
    server_ = std::dynamic_pointer_cast<ServerConn>(engine_.GetSession(kServerArea, kPeer));
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    peer_->Close();
    engine_.Destroy(kServerArea);
    engine_.Shutdown();
  }

  // A second peer through the same handshake.
  std::shared_ptr<TcpConn> Join(const std::string& name) {
    auto c = TcpConn::Dial("127.0.0.1", engine_.GetTcpHost().second, 1s);
    // The chain stops at the first step that fails and gives null. On success the session may not
    // be filed yet, so callers wait for the count of the area.
    if (!c || !(*c)->Write(kServerArea) || !ReadFull(1, **c) || !(*c)->Write(name + "machineQ") ||
        !ReadFull(40, **c)) {
      return nullptr;
    }
    return *c;
  }

  Engine engine_;
  TcpTransport tcp_;
  std::shared_ptr<TcpConn> peer_;
  std::shared_ptr<ServerConn> server_;
};

TEST_F(ServerConnTest, HeartbeatsAreAnsweredAndCarryTheVersion) {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> last{0};
  engine_.SetVersionCallback(kServerArea, [&](const SessionPtr&, uint32_t v) -> utils::Status {
    // Stored before the count rises, so a test that sees the new count also sees this version.
    last = v;
    calls++;
    return {};
  });
  struct Case {
    std::optional<std::string> data;
    uint32_t version;  // 0: no callback
  };
  // The version is the first four bytes, low byte first: 02 01 00 00 reads as 0x0102, and the
  // bytes after it are ignored. A heartbeat with no data or only two bytes causes no callback.
  const Case cases[] = {
      {std::string("\x01\0\0\0", 4), 1},
      {std::nullopt, 0},
      {std::string("\x01\x02", 2), 0},
      {std::string("\x02\x01\0\0\xff\xff\xff\xff", 8), 0x0102},
  };
  int want_calls = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(peer_->Write(Frame(MSGID_heartbeat, c.data)));
    // The answer is a bare 8-byte header of zeros, whatever the heartbeat carried.
    EXPECT_EQ(ReadFull(8, *peer_).value(), std::string(8, '\0'));
    if (c.version != 0) {
      ++want_calls;
      ASSERT_TRUE(Eventually([&] { return calls.load() == want_calls; }));
      EXPECT_EQ(last.load(), c.version);
    }
  }
  // Gives a callback wrongly started by one of the cases without a version time to show up before
  // the total is compared.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), want_calls);
}

TEST_F(ServerConnTest, UnregisteredIdIsDroppedAndInterceptorsWrapTheHandler) {
  // Notes its calls in the shared log; In returns false, which lets the packet go on to the next
  // interceptor and the handler.
  struct Recorder : Interceptor {
    Recorder(std::string n, std::vector<std::string>& log, std::mutex& mu) : name(std::move(n)), log(log), mu(mu) {}
    bool In(Controller&, const Packet&) override {
      std::lock_guard lock(mu);
      log.push_back(name + ".In");
      return false;
    }
    void Out(Controller&, const Packet&) override {
      std::lock_guard lock(mu);
      log.push_back(name + ".Out");
    }
    std::string name;
    std::vector<std::string>& log;
    std::mutex& mu;
  };
  std::mutex mu;
  std::vector<std::string> log;
  engine_.AddInterceptor(std::make_shared<Recorder>("A", log, mu));
  engine_.AddInterceptor(std::make_shared<Recorder>("B", log, mu));
  std::atomic<int> handled{0};
  engine_.RegisterMsg(kServerArea, 3, [&](Controller&, Packet p) {
    EXPECT_EQ(p.Session, server_);
    {
      std::lock_guard lock(mu);
      log.push_back("handler");
    }
    handled++;
  });
  // Both frames go out in one write. Id 99 has no handler, and the later call for id 3 shows that
  // dropping it did not end the session.
  ASSERT_TRUE(peer_->Write(Frame(99, "nobody") + Frame(3, "x")));
  ASSERT_TRUE(Eventually([&] { return handled.load() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // The Out calls follow the handler, so its count alone is too early a sign. Five entries also
    // mean that the dropped frame passed through no interceptor.
    return log.size() == 5;
  }));
  EXPECT_EQ(log, (std::vector<std::string>{"A.In", "B.In", "handler", "B.Out", "A.Out"}));
}

TEST_F(ServerConnTest, SendAndSendJSONReachThePeer) {
  ASSERT_TRUE(server_->Send(4, "abc", std::nullopt, 1s));
  EXPECT_EQ(ReadFull(Frame(4, "abc").size(), *peer_).value(), Frame(4, "abc"));
  ASSERT_TRUE(server_->SendJSON(6, nlohmann::json{{"k", 1}}, false));
  EXPECT_EQ(ReadFull(Frame(6, "{\"k\":1}").size(), *peer_).value(), Frame(6, "{\"k\":1}"));
  // The bytes ff fe are not valid UTF-8, so turning this value into text throws; the send has to
  // return that as an error.
  auto bad = server_->SendJSON(6, nlohmann::json(std::string("\xff\xfe")), false);
  EXPECT_FALSE(bad);
}

TEST_F(ServerConnTest, PeerEndClosesTheSessionOnceAndSendOldThenFails) {
  std::atomic<int> closes{0};
  engine_.SetCloseCallback(kServerArea, [&](const SessionPtr&) { closes++; });
  ASSERT_TRUE(server_->SendOld(1, "queued", std::nullopt, false));
  peer_->Close();
  ASSERT_TRUE(Eventually([&] { return engine_.GetSessionCnt(kServerArea) == 0; }));
  server_->Close();  // the second close returns at once
  EXPECT_EQ(closes.load(), 1);
  // The store can lose the session before the old-style queue is marked closed, so the failure is
  // awaited first and its exact error checked after.
  ASSERT_TRUE(Eventually([&] { return !server_->SendOld(1, "late", std::nullopt, false); }));
  EXPECT_EQ(server_->SendOld(1, "late", std::nullopt, false).error(), kErrSendChannelClose);
  auto sent = server_->Send(1, "late", std::nullopt, 1s);
  EXPECT_FALSE(sent);
}

TEST_F(ServerConnTest, SendOldOnAFullQueueFailsAndClosesTheConnection) {
  // Nothing drains the old-style queue: its places only fill.
  for (size_t i = 0; i < kServerOutChanCapacity; ++i) ASSERT_TRUE(server_->SendOld(1, "x", std::nullopt, false));
  // One push beyond the capacity: this is the call that fails, and it takes the connection down
  // with it.
  auto full = server_->SendOld(1, "x", std::nullopt, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kErrSendChannelFull);
  ASSERT_TRUE(Eventually([&] { return engine_.GetSessionCnt(kServerArea) == 0; }));
  EXPECT_EQ(ReadFull(1, *peer_).error(), kErrEOF);
}

// Peers streaming frames far larger than the process's budget for partial
// frames: the process grows by no more than the budget and a margin (the
// kept read blocks, each session's read buffer, the threads a loaded
// machine adds to the pools and, under the address checker, its shadow and
// quarantine: 64 MiB; the four streams would hold 512 MiB unbounded), the
// waiting sessions end
// once their wait for room passes, and a peer sending ordinary frames is
// served throughout.
TEST_F(ServerConnTest, PartialFramesStayWithinTheProcessBudget) {
  // The budget has to be in place before the streams join. It gives 16 MiB to four frames of 128
  // MiB each, and a wait for room lasts at most 1.5 s.
  testing::ScopedFrameBudget scoped(16 << 20, 1500ms);
  PartialFrameBudget& budget = scoped.budget();
  constexpr size_t kMargin = 64 << 20;

  std::atomic<int> handled{0};
  engine_.RegisterMsg(kServerArea, 3, [&](Controller&, Packet) { handled++; });
  // Served before the first measurement, so that the memory ordinary traffic needs is part of the
  // starting figure.
  ASSERT_TRUE(peer_->Write(Frame(3, "warm")));
  ASSERT_TRUE(Eventually([&] { return handled.load() == 1; }));
  const size_t before = ResidentBytes();

  constexpr int kStreams = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    // The names are 32 times 0x20 up to 0x23, so each stream is filed as a peer of its own.
    auto c = Join(std::string(32, static_cast<char>(0x20 + i)));
    ASSERT_TRUE(c);
    streams.emplace_back([c, &stop, &ended] {
      // A 128 MiB frame, streamed as fast as the server reads.
      const std::string chunk(256 << 10, 'z');
      // Only the header: its first four bytes, low byte first, read 0x08000000, which is 128 MiB.
      utils::Status st = c->Write(std::string("\0\0\0\x08\0\0\0\0", 8));
      while (st && !stop.load()) {
        // A timeout only means that the server is not reading now, so the write is tried again;
        // the short deadline lets the thread see stop in between. A chunk cut short does not
        // matter, as the payload is filler. Another error ends the loop.
        c->SetDeadline(std::chrono::steady_clock::now() + 100ms);
        st = c->Write(chunk);
        if (!st && st.error() == kErrIOTimeout) st = {};
      }
      if (!st) ended++;
      c->Close();
    });
  }
  ASSERT_TRUE(Eventually([&] { return engine_.GetSessionCnt(kServerArea) == 1 + kStreams; }));

  size_t peak = 0;
  size_t most_held = 0;
  for (int k = 0; k < 60; ++k) {
    ASSERT_TRUE(peer_->Write(Frame(3, "hi")));
    // k + 2 is the warm-up frame plus the k + 1 sent in this loop. The last round reaches 61, and
    // the frame sent after it makes 62.
    ASSERT_TRUE(Eventually([&] { return handled.load() == k + 2; })) << k;
    peak = std::max(peak, ResidentBytes());
    most_held = std::max(most_held, budget.held());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(most_held, budget.limit());
  EXPECT_GT(most_held, size_t{8} << 20);  // the streams did press on the budget
  EXPECT_LE(peak, before + budget.limit() + kMargin) << "grew by " << (peak - before) / 1024 << " KiB";

  // Their waits passed: the streaming sessions are closed, the budget free,
  // the peer still served.
  ASSERT_TRUE(Eventually([&] { return engine_.GetSessionCnt(kServerArea) == 1; }, 10s));
  ASSERT_TRUE(Eventually([&] { return budget.held() == 0; }));
  ASSERT_TRUE(peer_->Write(Frame(3, "after")));
  ASSERT_TRUE(Eventually([&] { return handled.load() == 62; }));
  stop = true;
  for (auto& t : streams) t.join();
  // Counts the streams that left on a write error, the way a peer notices that its session was
  // closed; one that left on the flag would be missing here.
  EXPECT_EQ(ended.load(), kStreams);
}

}  // namespace
}  // namespace rive2duraz::engine
