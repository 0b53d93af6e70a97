#include "rive2duraz/ntp/ntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"

namespace rive2duraz::ntp {
namespace {

using engine::testing::Eventually;
using engine::testing::FakeClock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNtpEpochOffset = 2208988800;

uint64_t NtpOf(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  uint64_t s = static_cast<uint64_t>(ns / 1000000000 + kNtpEpochOffset);
  uint64_t f = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000;
  return (s << 32) | f;
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// A UDP socket on 127.0.0.1 at a port the system picks.
int BindLoopbackUdp(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// How long a query waits for a server that answers: far more than a
// loaded two-core machine under the sanitizers takes for a loopback round
// trip. Rows with servers that never answer wait kSilentLimit instead.
constexpr milliseconds kAnswerLimit = seconds(10);
constexpr milliseconds kSilentLimit = milliseconds(300);

// An SNTP server on loopback whose clock runs `offset` ahead of `clock`.
// `hold`, when set, runs before each answer (after `delay`).
class FakeSntpServer {
 public:
  enum class Reply { kAnswer, kSilent, kKissOfDeath, kUnsynchronized, kStaleThenAnswer };

  FakeSntpServer(const utils::Clock& clock, nanoseconds offset, Reply reply = Reply::kAnswer,
                 milliseconds delay = milliseconds(0), std::function<void()> hold = {})
      : clock_(clock), offset_(offset), reply_(reply), delay_(delay), hold_(std::move(hold)) {
    fd_ = BindLoopbackUdp(port_);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~FakeSntpServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  int firstByte() const { return first_byte_.load(); }
  uint64_t clientTransmit() const { return client_transmit_.load(); }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t req[48];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len) != 48) continue;
      ++requests_;
      first_byte_ = req[0];
      uint64_t transmit = 0;
      for (int i = 40; i < 48; ++i) transmit = (transmit << 8) | req[i];
      client_transmit_ = transmit;
      if (reply_ == Reply::kSilent) continue;
      std::this_thread::sleep_for(delay_);
      if (hold_) hold_();
      const uint64_t now = NtpOf(clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_));
      uint8_t resp[48] = {};
      resp[0] = (reply_ == Reply::kUnsynchronized ? 3 << 6 : 0) | (4 << 3) | 4;
      resp[1] = reply_ == Reply::kKissOfDeath ? 0 : 2;
      std::memcpy(resp + 24, req + 40, 8);  // origin: the client's transmit time
      Put64(resp + 32, now);
      Put64(resp + 40, now);
      if (reply_ == Reply::kStaleThenAnswer) {
        uint8_t stale[48];
        std::memcpy(stale, resp, 48);
        stale[31] ^= 1;  // answers some other request
        Put64(stale + 32, now + (uint64_t{100} << 32));
        Put64(stale + 40, now + (uint64_t{100} << 32));
        sendto(fd_, stale, 48, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      sendto(fd_, resp, 48, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const utils::Clock& clock_;
  const nanoseconds offset_;
  const Reply reply_;
  const milliseconds delay_;
  const std::function<void()> hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> first_byte_{-1};
  std::atomic<uint64_t> client_transmit_{0};
  std::jthread thread_;
};

// Names for loopback servers; counts the lookups.
class FakeResolver final : public addr_manager::Resolver {
 public:
  explicit FakeResolver(std::map<std::string, std::string> names = {}) : names_(std::move(names)) {}
  utils::Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    ++lookups_;
    auto it = names_.find(host);
    if (it == names_.end()) return utils::Fail("lookup " + host + ": no such host");
    return std::vector<std::string>{it->second};
  }
  int lookups() const { return lookups_.load(); }

 private:
  const std::map<std::string, std::string> names_;
  std::atomic<int> lookups_{0};
};

// A UDP port on loopback that nobody listens on.
std::string ClosedPort() {
  uint16_t port = 0;
  close(BindLoopbackUdp(port));
  return "127.0.0.1:" + std::to_string(port);
}

void ExpectNear(nanoseconds got, nanoseconds want) {
  EXPECT_LE(std::abs((got - want).count()), 3) << got.count() << " vs " << want.count();
}

NetworkTime::Options TestOptions(FakeClock& clock, std::vector<std::string> servers,
                                 std::shared_ptr<addr_manager::Resolver> resolver = std::make_shared<FakeResolver>()) {
  NetworkTime::Options o;
  o.servers = std::move(servers);
  o.clock = &clock;
  o.resolver = std::move(resolver);
  o.queryTimeout = kAnswerLimit;
  return o;
}

TEST(Sntp, BuiltInServerList) {
  const auto& list = DefaultNtpServers();
  EXPECT_EQ(list.size(), 57u);
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
  for (const std::string& s : list) EXPECT_TRUE(addr_manager::IsHostName(s)) << s;
}

TEST(Sntp, QueryMeasuresTheServersOffset) {
  FakeClock clock;
  FakeResolver resolver(std::map<std::string, std::string>{{"time.example.org", "127.0.0.1"}});
  for (nanoseconds offset : {nanoseconds(seconds(7)) + milliseconds(250), -nanoseconds(seconds(3)), nanoseconds(0),
                             nanoseconds(seconds(86400 * 365))}) {
    FakeSntpServer server(clock, offset);
    auto got = QueryOffset(server.Address(), kAnswerLimit, clock, resolver);
    ASSERT_TRUE(got) << got.error();
    ExpectNear(*got, offset);
    // Leap indicator 0, version 4, mode 3 (client).
    EXPECT_EQ(server.firstByte(), 0x23);
    // The fake clock reads Unix time 1700000000 s: 3908988800 s after 1900-01-01.
    EXPECT_EQ(server.clientTransmit(), uint64_t{3908988800} << 32);
    auto byName = QueryOffset("time.example.org:" + std::to_string(server.port()), kAnswerLimit, clock, resolver);
    ASSERT_TRUE(byName) << byName.error();
    ExpectNear(*byName, offset);
  }
}

TEST(Sntp, QueryIgnoresAnswersToOtherRequests) {
  FakeClock clock;
  FakeResolver resolver;
  FakeSntpServer server(clock, seconds(5), FakeSntpServer::Reply::kStaleThenAnswer);
  auto got = QueryOffset(server.Address(), kAnswerLimit, clock, resolver);
  ASSERT_TRUE(got) << got.error();
  ExpectNear(*got, seconds(5));
}

TEST(Sntp, QueryFailures) {
  FakeClock clock;
  FakeResolver resolver;
  FakeSntpServer kod(clock, seconds(1), FakeSntpServer::Reply::kKissOfDeath);
  FakeSntpServer unsynced(clock, seconds(1), FakeSntpServer::Reply::kUnsynchronized);
  FakeSntpServer silent(clock, seconds(1), FakeSntpServer::Reply::kSilent);
  struct Case {
    std::string server;
    const utils::Error* want;  // null: any error
  } cases[] = {
      {kod.Address(), &kErrKissOfDeath},
      {unsynced.Address(), &kErrUnsynchronized},
      {silent.Address(), &kErrQueryTimeout},
      {"unknown.example.org", nullptr},
      {"127.0.0.1:notaport", nullptr},
  };
  for (const Case& c : cases) {
    auto got = QueryOffset(c.server, c.want == &kErrQueryTimeout ? kSilentLimit : kAnswerLimit, clock, resolver);
    ASSERT_FALSE(got) << c.server;
    if (c.want) {
      EXPECT_TRUE(got.error() == *c.want) << c.server << ": " << got.error();
    }
  }
  EXPECT_EQ(resolver.lookups(), 1);
}

TEST(Sntp, NtpTimestamps) {
  using std::chrono::system_clock;
  struct Case {
    int64_t unixNs;
    uint64_t want;
  } cases[] = {
      {0, uint64_t{2208988800} << 32},                               // 1970-01-01
      {-2208988800LL * 1000000000, 0},                               // 1900-01-01
      {500000000, (uint64_t{2208988800} << 32) | 0x80000000},        // half a second
      {2085978496LL * 1000000000, 0},                                // 2036-02-07 06:28:16: the era turns
      {-1, ((uint64_t{2208988799}) << 32) | 0xFFFFFFFB},             // 1 ns before 1970
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NtpTimestamp(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                  nanoseconds(c.unixNs)))),
              c.want)
        << c.unixNs;
  }
}

TEST(Sntp, ResponseRules) {
  const uint64_t t1 = uint64_t{3908988800} << 32;
  const uint64_t t4 = t1 + (uint64_t{1} << 31);  // half a second later
  auto packet = [&](uint8_t first, uint8_t stratum, uint64_t origin, uint64_t t2, uint64_t t3) {
    std::string p(48, '\0');
    p[0] = static_cast<char>(first);
    p[1] = static_cast<char>(stratum);
    auto put = [&](int at, uint64_t v) {
      for (int i = 7; i >= 0; --i, v >>= 8) p[at + i] = static_cast<char>(v);
    };
    put(24, origin);
    put(32, t2);
    put(40, t3);
    return p;
  };
  const uint64_t ahead = t1 + (uint64_t{10} << 32);  // the server reads 10 s more
  struct Case {
    const char* name;
    std::string datagram;
    const utils::Error* err;  // null: no error
    std::optional<nanoseconds> offset;
  } cases[] = {
      {"answer", packet(0x24, 2, t1, ahead, ahead), nullptr, milliseconds(9750)},
      {"version 3 answer", packet(0x1c, 1, t1, ahead, ahead), nullptr, milliseconds(9750)},
      {"leap second warning", packet(0x64, 2, t1, ahead, ahead), nullptr, milliseconds(9750)},
      {"server behind", packet(0x24, 2, t1, t1 - (uint64_t{2} << 32), t1 - (uint64_t{2} << 32)), nullptr,
       milliseconds(-2250)},
      {"other request", packet(0x24, 2, t1 + 1, ahead, ahead), nullptr, std::nullopt},
      {"short", packet(0x24, 2, t1, ahead, ahead).substr(0, 47), nullptr, std::nullopt},
      {"client mode", packet(0x23, 2, t1, ahead, ahead), &kErrInvalidMode, std::nullopt},
      {"kiss of death", packet(0x24, 0, t1, ahead, ahead), &kErrKissOfDeath, std::nullopt},
      {"stratum 16", packet(0x24, 16, t1, ahead, ahead), &kErrInvalidStratum, std::nullopt},
      {"unsynchronised", packet(0xe4, 2, t1, ahead, ahead), &kErrUnsynchronized, std::nullopt},
      {"no transmit time", packet(0x24, 2, t1, ahead, 0), &kErrInvalidTransmitTime, std::nullopt},
      {"backwards", packet(0x24, 2, t1, ahead, ahead - 1), &kErrClockBackwards, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSntpResponse(c.datagram, t1, t4);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error() == *c.err) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.offset);
  }
}

TEST(NetworkTimeTest, NowIsTheClockPlusTheOffset) {
  FakeClock clock;
  NetworkTime nt(TestOptions(clock, {}));
  EXPECT_EQ(nt.Now(), clock.Now());
  nt.SetOffset(milliseconds(-1500));
  EXPECT_EQ(nt.Now(), clock.Now() - milliseconds(1500));
}

TEST(NetworkTimeTest, FirstAnswerInCompletionOrderWins) {
  FakeClock clock;
  // The first and last servers answer only once the pass has kept an
  // offset: the middle one's answer comes first whatever the scheduling.
  std::atomic<const NetworkTime*> pass{nullptr};
  auto afterAnOffset = [&] {
    (void)Eventually([&] {
      const NetworkTime* nt = pass.load();
      return nt && nt->Offset() != nanoseconds(0);
    }, seconds(5));
  };
  FakeSntpServer early(clock, seconds(1), FakeSntpServer::Reply::kAnswer, milliseconds(0), afterAnOffset);
  FakeSntpServer fast(clock, seconds(2));
  FakeSntpServer later(clock, seconds(3), FakeSntpServer::Reply::kAnswer, milliseconds(0), afterAnOffset);
  NetworkTime nt(TestOptions(clock, {early.Address(), fast.Address(), later.Address()}));
  pass = &nt;
  ASSERT_TRUE(nt.AsyncPass());
  ExpectNear(nt.Offset(), seconds(2));
}

TEST(NetworkTimeTest, PassSkipsFailingServersAndStopsFeedingAfterAnAnswer) {
  FakeClock clock;
  FakeSntpServer kod(clock, seconds(1), FakeSntpServer::Reply::kKissOfDeath);
  FakeSntpServer silent(clock, seconds(1), FakeSntpServer::Reply::kSilent);
  FakeSntpServer good(clock, seconds(4));
  FakeSntpServer afterwards(clock, seconds(9));
  auto o = TestOptions(clock, {kod.Address(), "unknown.example.org", silent.Address(), good.Address(),
                               afterwards.Address()});
  o.workers = 1;
  o.queryTimeout = seconds(3);  // waited in full on the silent server; the good one has as long
  NetworkTime nt(o);
  ASSERT_TRUE(nt.AsyncPass());
  ExpectNear(nt.Offset(), seconds(4));
  EXPECT_EQ(afterwards.requests(), 0);
}

TEST(NetworkTimeTest, PassWithoutAnAnswerKeepsTheOffset) {
  FakeClock clock;
  FakeSntpServer silent(clock, seconds(1), FakeSntpServer::Reply::kSilent);
  std::vector<std::string> servers = {silent.Address(), ClosedPort(), "unknown.example.org"};
  for (int i = 0; i < 20; ++i) servers.push_back("unknown" + std::to_string(i) + ".example.org");
  auto o = TestOptions(clock, servers);
  o.queryTimeout = kSilentLimit;
  NetworkTime nt(o);
  nt.SetOffset(milliseconds(42));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(nt.AsyncPass());
  EXPECT_EQ(nt.Offset(), milliseconds(42));
  // Ten at a time: the silent server's time limit is waited once, not per
  // server (23 x 300 ms); the rest is a loaded machine's slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  EXPECT_EQ(silent.requests(), 1);
}

TEST(NetworkTimeTest, StartUpSyncTriesFivePassesAndPrintsItsLines) {
  FakeClock clock;
  auto resolver = std::make_shared<FakeResolver>();
  std::ostringstream out;
  auto o = TestOptions(clock, {"a.example.org", "b.example.org", "c.example.org"}, resolver);
  o.out = &out;
  NetworkTime nt(o);
  EXPECT_FALSE(nt.RetrySync());
  EXPECT_EQ(resolver->lookups(), 15);
  EXPECT_EQ(out.str(), "start sync ntp time-------------------\nover sync ntp time-------------------\n");
}

TEST(NetworkTimeTest, StartUpSyncStopsAfterTheFirstGoodPass) {
  FakeClock clock;
  FakeSntpServer good(clock, milliseconds(-800));
  std::ostringstream out;
  auto o = TestOptions(clock, {good.Address()});
  o.out = &out;
  NetworkTime nt(o);
  EXPECT_TRUE(nt.RetrySync());
  ExpectNear(nt.Offset(), milliseconds(-800));
  EXPECT_EQ(good.requests(), 1);
}

TEST(NetworkTimeTest, SyncTakesTheFirstServerInListOrder) {
  FakeClock clock;
  FakeSntpServer slowFirst(clock, seconds(1), FakeSntpServer::Reply::kAnswer, milliseconds(100));
  FakeSntpServer second(clock, seconds(2));
  NetworkTime nt(TestOptions(clock, {"unknown.example.org", slowFirst.Address(), second.Address()}));
  ASSERT_TRUE(nt.Sync());
  ExpectNear(nt.Offset(), seconds(1));
  EXPECT_EQ(second.requests(), 0);

  FakeSntpServer silent(clock, seconds(1), FakeSntpServer::Reply::kSilent);
  auto silentOnly = TestOptions(clock, {silent.Address()});
  silentOnly.queryTimeout = kSilentLimit;
  NetworkTime none(silentOnly);
  none.SetOffset(milliseconds(7));
  EXPECT_FALSE(none.Sync());
  EXPECT_EQ(none.Offset(), milliseconds(7));
}

// The watcher's arithmetic: each row moves the wall clock by `advance`
// between two ticks (a tick is 30 s on the monotonic clock).
TEST(NetworkTimeTest, WatcherTakesStepsOutOfTheOffset) {
  struct Step {
    milliseconds advance;
    bool corrects;
    milliseconds offset;  // after the tick
  };
  struct Case {
    const char* name;
    milliseconds start;
    std::vector<Step> steps;
  } cases[] = {
      {"steady", milliseconds(0), {{seconds(30), false, milliseconds(0)}, {seconds(30), false, milliseconds(0)}}},
      {"five seconds forward", milliseconds(0), {{seconds(35), true, milliseconds(-5000)}}},
      {"five seconds back", milliseconds(100), {{seconds(25), true, milliseconds(5100)}}},
      {"200 ms either way", milliseconds(0),
       {{milliseconds(30200), true, milliseconds(-200)}, {milliseconds(29800), true, milliseconds(0)}}},
      {"199 ms is remembered", milliseconds(0),
       {{milliseconds(30199), false, milliseconds(0)}, {milliseconds(30001), true, milliseconds(-200)}}},
      {"drift adds up", milliseconds(0),
       {{milliseconds(30090), false, milliseconds(0)},
        {milliseconds(30090), false, milliseconds(0)},
        {milliseconds(30020), true, milliseconds(-200)},
        {milliseconds(30150), false, milliseconds(-200)}}},
      {"anchored at the correction", milliseconds(0),
       {{seconds(40), true, milliseconds(-10000)}, {milliseconds(30100), false, milliseconds(-10000)},
        {milliseconds(30100), true, milliseconds(-10200)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    NetworkTime nt(TestOptions(clock, {}));
    nt.SetOffset(c.start);
    nt.ResetWatcher();
    for (const Step& s : c.steps) {
      clock.Advance(s.advance);
      EXPECT_EQ(nt.CheckSystemTime(), s.corrects);
      EXPECT_EQ(nt.Offset(), s.offset);
    }
  }
}

TEST(NetworkTimeTest, WatcherDropsTheSubMillisecondPart) {
  FakeClock clock;
  NetworkTime nt(TestOptions(clock, {}));
  nt.SetOffset(nanoseconds(-2'999'999));  // -2.999999 ms: whole part -2 ms
  nt.ResetWatcher();
  clock.Advance(seconds(31));
  ASSERT_TRUE(nt.CheckSystemTime());
  EXPECT_EQ(nt.Offset(), milliseconds(-1002));
}

TEST(NetworkTimeTest, NetworkTimeStaysContinuousAcrossAStep) {
  FakeClock clock;
  NetworkTime nt(TestOptions(clock, {}));
  nt.ResetWatcher();
  clock.Advance(seconds(30));
  const auto before = nt.Now();
  clock.Advance(seconds(5));  // the local clock jumps
  nt.CheckSystemTime();
  EXPECT_EQ(nt.Now(), before);
}

TEST(NetworkTimeTest, WatcherLoopTicksOnTheMonotonicClock) {
  FakeClock clock;  // the wall clock stands still, so every tick falls 20 ms short
  auto o = TestOptions(clock, {});
  o.checkPeriod = milliseconds(20);
  NetworkTime nt(o);
  nt.StartWatcher();
  EXPECT_TRUE(Eventually([&] { return nt.Offset() != nanoseconds(0); }));
  EXPECT_EQ(nt.Offset(), milliseconds(200));
}

TEST(NetworkTimeTest, StepTriggersAResync) {
  FakeClock clock;
  FakeSntpServer server(clock, seconds(4));
  NetworkTime nt(TestOptions(clock, {server.Address()}));
  nt.StartSyncLoop();
  nt.ResetWatcher();
  clock.Advance(seconds(35));
  ASSERT_TRUE(nt.CheckSystemTime());
  EXPECT_TRUE(Eventually([&] { return server.requests() == 1 && nt.Offset() > seconds(3); }));
  ExpectNear(nt.Offset(), seconds(4));
}

TEST(NetworkTimeTest, StepsDuringAResyncLeaveOneMorePending) {
  FakeClock clock;
  FakeSntpServer server(clock, seconds(1), FakeSntpServer::Reply::kAnswer, milliseconds(200));
  NetworkTime nt(TestOptions(clock, {server.Address()}));
  nt.StartSyncLoop();
  nt.ResetWatcher();
  clock.Advance(seconds(31));
  ASSERT_TRUE(nt.CheckSystemTime());
  ASSERT_TRUE(Eventually([&] { return server.requests() == 1; }));
  for (int i = 0; i < 3; ++i) {
    clock.Advance(seconds(31));
    ASSERT_TRUE(nt.CheckSystemTime());
  }
  ASSERT_TRUE(Eventually([&] { return server.requests() == 2; }));
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(server.requests(), 2);
}

TEST(NetworkTimeTest, ResyncEveryPeriod) {
  FakeClock clock;
  FakeSntpServer server(clock, seconds(6));
  auto o = TestOptions(clock, {server.Address()});
  o.resyncPeriod = milliseconds(50);
  NetworkTime nt(o);
  nt.StartSyncLoop();
  EXPECT_TRUE(Eventually([&] { return server.requests() >= 3; }));
  ExpectNear(nt.Offset(), seconds(6));
}

TEST(NetworkTimeTest, ProcessWideReadingBeforeAnySync) {
  const auto before = std::chrono::system_clock::now();
  const auto t = GetNtpTime();
  EXPECT_GE(t, before);
  EXPECT_LE(t, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace rive2duraz::ntp
