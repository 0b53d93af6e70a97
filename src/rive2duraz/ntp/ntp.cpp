#include "rive2duraz/ntp/ntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <latch>
#include <mutex>

#include "utils/task_pool.h"

namespace rive2duraz::ntp {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Seconds from 1900-01-01, where NTP time starts, to the Unix epoch.
constexpr int64_t kNtpEpochOffset = 2208988800;
constexpr size_t kPacketSize = 48;

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// a - b in 2^-32 s, valid within 68 years of each other across an era change.
int64_t NtpDiff(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }

utils::Error SystemError(const char* what) { return utils::Error(std::string(what) + ": " + std::strerror(errno)); }

struct Endpoint {
  std::string host;
  uint16_t port = kNtpPort;
};

utils::Result<Endpoint> ParseServer(const std::string& server) {
  if (addr_manager::CheckIsIP(server)) return Endpoint{server, kNtpPort};
  std::string host, port_text;
  if (!addr_manager::SplitHostPort(server, host, port_text)) return Endpoint{server, kNtpPort};
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
    return utils::Fail("invalid port in time server " + server);
  }
  return Endpoint{host, port};
}

// A connected UDP socket to the server's first address.
utils::Result<int> Connect(const Endpoint& ep, addr_manager::Resolver& resolver) {
  std::string ip = ep.host;
  if (!addr_manager::CheckIsIP(ip)) {
    auto ips = resolver.LookupHost(ep.host);
    if (!ips) return std::unexpected(ips.error());
    if (ips->empty()) return utils::Fail(kErrNoServerAddress);
    ip = ips->front();
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(ep.port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(ep.port);
    len = sizeof *v6;
  } else {
    return utils::Fail(kErrNoServerAddress);
  }
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Fail(SystemError("socket"));
  // Connected, so the system drops datagrams from any other sender.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    utils::Error e = SystemError("connect");
    close(fd);
    return utils::Fail(e);
  }
  return fd;
}

struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

}  // namespace

uint64_t NtpTimestamp(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac_ns = ns % 1000000000;
  if (frac_ns < 0) {
    frac_ns += 1000000000;
    secs -= 1;
  }
  const uint64_t s = static_cast<uint64_t>(secs + kNtpEpochOffset);
  const uint64_t f = (static_cast<uint64_t>(frac_ns) << 32) / 1000000000;
  return (s << 32) | f;
}

const std::vector<std::string>& DefaultNtpServers() {
  static const std::vector<std::string> servers = {
      "ntp.ntsc.ac.cn",        "time.nist.gov",          "time-a-g.nist.gov",     "time-b-g.nist.gov",
      "time-c-g.nist.gov",     "time-d-g.nist.gov",      "time-a-wwv.nist.gov",   "time-b-wwv.nist.gov",
      "time-c-wwv.nist.gov",   "time-a-b.nist.gov",      "time-b-b.nist.gov",     "time-c-b.nist.gov",
      "ptbtime1.ptb.de",       "ptbtime2.ptb.de",        "ptbtime3.ptb.de",       "ntp1.npl.co.uk",
      "ntp2.npl.co.uk",        "ntp.nict.jp",            "time.nrc.ca",           "time.chu.nrc.ca",
      "ntp.metas.ch",          "ntp1.inrim.it",          "ntp2.inrim.it",         "tempus1.gum.gov.pl",
      "tempus2.gum.gov.pl",    "time.google.com",        "time1.google.com",      "time2.google.com",
      "time3.google.com",      "time4.google.com",       "time.cloudflare.com",   "time.apple.com",
      "time.asia.apple.com",   "time.euro.apple.com",    "time.windows.com",      "time.aws.com",
      "ntp.aliyun.com",        "ntp1.aliyun.com",        "ntp2.aliyun.com",       "ntp3.aliyun.com",
      "ntp.tencent.com",       "ntp1.tencent.com",       "ntp2.tencent.com",      "time.facebook.com",
      "time1.facebook.com",    "time2.facebook.com",     "ntp.ubuntu.com",        "ntp.tuna.tsinghua.edu.cn",
      "pool.ntp.org",          "0.pool.ntp.org",         "1.pool.ntp.org",        "2.pool.ntp.org",
      "3.pool.ntp.org",        "cn.pool.ntp.org",        "asia.pool.ntp.org",     "europe.pool.ntp.org",
      "north-america.pool.ntp.org",
  };
  return servers;
}

utils::Result<nanoseconds> QueryOffset(const std::string& server, milliseconds timeout, const utils::Clock& clock,
                                       addr_manager::Resolver& resolver) {
  auto ep = ParseServer(server);
  if (!ep) return std::unexpected(ep.error());
  auto fd = Connect(*ep, resolver);
  if (!fd) return std::unexpected(fd.error());
  FdCloser closer{*fd};
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  uint8_t req[kPacketSize] = {};
  req[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  const uint64_t t1 = NtpTimestamp(clock.Now());
  WriteU64(req + 40, t1);
  if (send(*fd, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return utils::Fail(SystemError("send"));

  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return utils::Fail(kErrQueryTimeout);
    pollfd p{*fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(SystemError("poll"));
    if (n == 0) return utils::Fail(kErrQueryTimeout);
    uint8_t resp[512];
    ssize_t got = recv(*fd, resp, sizeof resp, 0);
    const uint64_t t4 = NtpTimestamp(clock.Now());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return utils::Fail(SystemError("read"));
    }
    auto reply = ReadSntpResponse(std::string_view(reinterpret_cast<const char*>(resp), static_cast<size_t>(got)),
                                  t1, t4);
    if (!reply) return std::unexpected(reply.error());
    if (*reply) return **reply;
  }
}

utils::Result<std::optional<nanoseconds>> ReadSntpResponse(std::string_view datagram, uint64_t t1, uint64_t t4) {
  const auto* resp = reinterpret_cast<const uint8_t*>(datagram.data());
  // A short datagram or an answer to another request (a late reply to an
  // earlier query, a forged one) is no answer: keep waiting.
  if (datagram.size() < kPacketSize || ReadU64(resp + 24) != t1) return std::nullopt;

  const int leap = resp[0] >> 6;
  const int mode = resp[0] & 7;
  const int stratum = resp[1];
  const uint64_t t2 = ReadU64(resp + 32);
  const uint64_t t3 = ReadU64(resp + 40);
  if (mode != 4) return utils::Fail(kErrInvalidMode);
  if (stratum == 0) return utils::Fail(kErrKissOfDeath);
  if (stratum > 15) return utils::Fail(kErrInvalidStratum);
  if (leap == 3) return utils::Fail(kErrUnsynchronized);
  if (t3 == 0) return utils::Fail(kErrInvalidTransmitTime);
  if (NtpDiff(t3, t2) < 0) return utils::Fail(kErrClockBackwards);

  const __int128 sum = static_cast<__int128>(NtpDiff(t2, t1)) + NtpDiff(t3, t4);
  return nanoseconds(static_cast<int64_t>(sum * 1000000000 / (static_cast<__int128>(1) << 33)));
}

NetworkTime::NetworkTime(Options options) : options_(std::move(options)) { ResetWatcher(); }

NetworkTime::~NetworkTime() {
  stop_.request_stop();
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return running_ == 0; });
}

std::chrono::system_clock::time_point NetworkTime::Now() const {
  return options_.clock->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(Offset());
}

void NetworkTime::Spawn(std::function<void()> f) {
  {
    std::lock_guard lock(tasks_mu_);
    ++running_;
  }
  utils::RunGuarded([this, f = std::move(f)] {
    struct Done {
      NetworkTime* self;
      ~Done() {
        std::lock_guard lock(self->tasks_mu_);
        if (--self->running_ == 0) self->tasks_cv_.notify_all();
      }
    } done{this};
    f();
  });
}

void NetworkTime::Start() {
  StartRetrySync();
  StartSyncLoop();
  StartWatcher();
}

void NetworkTime::StartRetrySync() {
  Spawn([this] { RetrySync(); });
}

void NetworkTime::StartSyncLoop() {
  Spawn([this, stop = stop_.get_token()] { SyncLoop(stop); });
}

void NetworkTime::StartWatcher() {
  Spawn([this, stop = stop_.get_token()] { WatchLoop(stop); });
}

bool NetworkTime::RetrySync() {
  std::ostream& out = options_.out ? *options_.out : std::cout;
  // Each line in one write: log lines of other threads share the stream.
  out << (std::string(kStartSyncLine) + "\n") << std::flush;
  bool ok = false;
  for (int i = 0; i < options_.passes && !ok && !stop_.stop_requested(); ++i) ok = AsyncPass();
  out << (std::string(kOverSyncLine) + "\n") << std::flush;
  return ok;
}

utils::Result<nanoseconds> NetworkTime::AwaitQuery(const std::string& server, std::stop_token stop) {
  auto slot = std::make_shared<utils::OneSlot<utils::Result<nanoseconds>>>();
  Spawn([this, slot, server] {
    slot->TryPut(QueryOffset(server, options_.queryTimeout, *options_.clock, *options_.resolver));
  });
  utils::WaitResult why = utils::WaitResult::kReady;
  auto r = slot->TakeFor(options_.queryTimeout, stop, &why);
  if (!r) return utils::Fail(why == utils::WaitResult::kStopped ? kErrQueryStopped : kErrQueryTimeout);
  return std::move(*r);
}

bool NetworkTime::AsyncPass() {
  std::stop_source pass;
  std::stop_callback follow(stop_.get_token(), [&] { pass.request_stop(); });
  std::atomic<bool> getValue{false};
  // The servers not yet handed to a worker; none are handed out once the
  // pass is over.
  std::mutex feed_mu;
  size_t next = 0;  // guarded by feed_mu
  auto take = [&]() -> const std::string* {
    std::lock_guard lock(feed_mu);
    if (pass.stop_requested() || next >= options_.servers.size()) return nullptr;
    return &options_.servers[next++];
  };

  const int workers = options_.workers > 0 ? options_.workers : 1;
  std::latch done(workers);
  for (int w = 0; w < workers; ++w) {
    Spawn([&] {
      while (const std::string* server = take()) {
        auto offset = AwaitQuery(*server, pass.get_token());
        if (!offset) continue;
        // The first answer of the pass is the one kept.
        if (!getValue.exchange(true)) offset_.store(offset->count());
        pass.request_stop();
        break;
      }
      done.count_down();
    });
  }
  done.wait();
  pass.request_stop();
  return getValue.load();
}

bool NetworkTime::Sync() {
  for (const std::string& server : options_.servers) {
    if (stop_.stop_requested()) return false;
    auto offset = AwaitQuery(server, stop_.get_token());
    if (!offset) continue;
    offset_.store(offset->count());
    return true;
  }
  return false;
}

void NetworkTime::SyncLoop(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now() + options_.resyncPeriod;
  while (!stop.stop_requested()) {
    const bool stepped = systemTimeChange_.WaitFor(next - Steady::now(), stop);
    if (stop.stop_requested()) return;
    // A step starts the period afresh; a tick moves it on by one period.
    next = stepped ? Steady::now() + options_.resyncPeriod : next + options_.resyncPeriod;
    Sync();
  }
}

void NetworkTime::ResetWatcher() {
  std::lock_guard lock(watch_mu_);
  lastCheckTime_ = std::chrono::duration_cast<milliseconds>(options_.clock->Now().time_since_epoch()).count();
  nCheckTime_ = 0;
}

bool NetworkTime::CheckSystemTime() {
  std::lock_guard lock(watch_mu_);
  const int64_t nowTime = std::chrono::duration_cast<milliseconds>(options_.clock->Now().time_since_epoch()).count();
  const int64_t period = options_.checkPeriod.count();
  // The reading expected from the ticks since the anchor minus the actual
  // one; it keeps adding up until it crosses the threshold.
  const int64_t nDiffTime = lastCheckTime_ + (nCheckTime_ + 1) * period - nowTime;
  const int64_t magnitude = nDiffTime < 0 ? -nDiffTime : nDiffTime;
  if (magnitude < options_.stepThreshold.count()) {
    ++nCheckTime_;
    return false;
  }
  // Whole milliseconds: the sub-millisecond part of the offset is dropped.
  const int64_t offsetMs = offset_.load() / 1000000;
  offset_.store((offsetMs + nDiffTime) * 1000000);
  systemTimeChange_.Notify();
  nCheckTime_ = 0;
  lastCheckTime_ = nowTime;
  return true;
}

void NetworkTime::WatchLoop(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  ResetWatcher();
  // The ticks run on the monotonic clock, so a step of the wall clock shows
  // as a difference between the two.
  auto next = Steady::now() + options_.checkPeriod;
  while (utils::SleepFor(stop, next - Steady::now())) {
    next += options_.checkPeriod;
    CheckSystemTime();
  }
}

namespace {

std::mutex g_ntp_mu;
std::optional<NetworkTime::Options> g_ntp_options;  // guarded by g_ntp_mu
std::atomic<NetworkTime*> g_ntp{nullptr};            // made once under g_ntp_mu, never released

class NtpClock final : public utils::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return GetNtpTime(); }
  void SleepFor(std::chrono::nanoseconds d) override { utils::RealClock().SleepFor(d); }
};

}  // namespace

bool ConfigureNetworkTime(NetworkTime::Options options) {
  std::lock_guard lock(g_ntp_mu);
  if (g_ntp.load()) return false;
  g_ntp_options = std::move(options);
  return true;
}

NetworkTime& DefaultNetworkTime() {
  if (NetworkTime* t = g_ntp.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(g_ntp_mu);
  if (!g_ntp.load()) {
    g_ntp.store(g_ntp_options ? new NetworkTime(*g_ntp_options) : new NetworkTime(),
                    std::memory_order_release);
  }
  return *g_ntp.load();
}

void StartNetworkTime() {
  static std::once_flag once;
  std::call_once(once, [] { DefaultNetworkTime().Start(); });
}

std::chrono::system_clock::time_point GetNtpTime() { return DefaultNetworkTime().Now(); }

utils::Clock& NetworkTimeClock() {
  static auto* c = new NtpClock();
  return *c;
}

}  // namespace rive2duraz::ntp
