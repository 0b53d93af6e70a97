// Log replication between two cluster nodes, each in a process and an engine
// of its own, over loopback TCP: the master appends to ten busy clusters'
// logs and hands each entry to the member through the task pump (24008,
// stop-and-wait per lane, one lane per cluster); the member's
// handler stores it in its own log and confirms it (24023). Measured: the
// time from the master's append to the member's append (both read the
// machine's monotonic clock), and entries per second.
//
// Beside it in the same run, two anchors: raw Asio request/answer over
// loopback, ten connections, the answering side writing each request to a
// file before it answers. The no-sync anchor writes like the member's
// append does (into the page cache, no sync): the pair to compare with. The
// sync anchor adds one fdatasync per answer: what a durable hand-over would
// cost, which the member does not pay. Each anchor reports the round trip
// ("p50_ms": request sent to answer read, as before) and, like our side,
// one way ("oneway_p50_ms": request sent to the answering side's stored
// write, one clock in one process); its entries/s run to the last stored
// write, as ours run to the member's last append. Our side's times are one
// way only (its "p50_ms" and "oneway_p50_ms" are the same figure).
//
// A third anchor, the hand-off anchor, is the no-sync one with the hand-off
// that our threading requires on each side: an I/O thread reads, a worker
// stores and answers. It is the floor for our side; the no-sync anchor
// stays the pair that the ratios compare with. The pool cases hand off
// through our task pool instead.
//
// Per entry each case also reports the CPU time ("cpu_us") and voluntary
// context switches ("vcsw") of every thread of both processes (the
// master's producers and the anchor's clients included); ours also the
// member's share ("member_cpu_us", "member_vcsw").
//
// Each side has two cases: paced (every cluster appends every 20 ms, 500
// entries/s in all) for latency, and a burst (every cluster appends 200
// entries at once) for entries/s. A lane sends an entry when it is queued
// or its predecessor is confirmed, so a lane carries one entry per round
// trip; the 5 ms tick is left to the resends. The member is this program
// again, started with --member. A case that fails (under heavy load the
// master and member may lose their connection) says so with the load and
// leaves the pair to a fresh one for the next case: a master and member
// set up again, not the broken pair every later case would fail on.
#include <benchmark/benchmark.h>

#include "interleaved_main.h"
#include "process_cost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "utils/error.h"
#include "utils/task_pool.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/p2p_handler.h"
#include "zelbim/clustermgr/p2p_task.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/raft_cluster_manager.h"
#include "zelbim/clustermgr/task.h"

namespace {

using namespace std::chrono_literals;
namespace engine = rive2duraz::engine;
namespace mc = rive2duraz::message_center;
namespace cm = zelbim::clustermgr;
using Clock = std::chrono::steady_clock;

const std::string kArea(32, 'r');
const std::string kMasterRaw(32, '\x01');
const std::string kMemberRaw(32, '\x7f');
constexpr int kClusters = 10;         // vids 1..10: one pump lane each
constexpr auto kPace = 20ms;          // a paced cluster's gap between appends
constexpr int kPacedPerCluster = 50;  // per iteration
constexpr int kBurstPerCluster = 200;
constexpr std::size_t kPayload = 1024;  // about a private text's JSON

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// Counters <prefix>p50_ms, p99_ms and max_ms of the times in ns.
void Percentiles(benchmark::State& state, std::vector<int64_t> ns, const std::string& prefix = "") {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]) / 1e6; };
  state.counters[prefix + "p50_ms"] = at(0.50);
  state.counters[prefix + "p99_ms"] = at(0.99);
  state.counters[prefix + "max_ms"] = at(1.0);
  state.SetLabel("load " + Load());
}

// ---- the member: this program with --member <dir> <master port> ----

std::mutex stampsMu;
std::vector<std::string> stamps;  // guarded by stampsMu: "vid index ns"

// Below errors: a confirmation that crosses a resend is taken twice, each
// an error line; every entry is checked to arrive.
constexpr int kQuiet = engine::kLevelError - 1;

int MemberMain(const std::string& dir, uint16_t masterPort) {
  engine::Log().SetLevel(kQuiet);
  if (::chdir(dir.c_str()) != 0) return 2;
  cm::SetLogDataDir(dir + "/logData");
  mc::testing::AreaNode b(kArea, kMemberRaw, "memberBB");
  if (!b.listening) return 3;
  const std::string master = engine::B58String(kMasterRaw);
  auto m = cm::RaftClusterManager::New(
      {.selfId = engine::B58String(kMemberRaw),
       .nodes = {master},
       .hasSession = [](const std::string&) { return true; },
       .queueTask = nullptr});
  if (!m) return 4;
  for (int vid = 1; vid <= kClusters; ++vid) (*m)->Record(vid)->SetMaster(master, 1);
  cm::SetClusterManager(*m);
  cm::SetMemberApply([](const go_protos::Log& e) {
    const int64_t t = Now();
    std::lock_guard l(stampsMu);
    stamps.push_back(std::to_string(e.VirtualNode) + " " + std::to_string(e.Index) + " " + std::to_string(t));
  });
  // As the host's handler does, with this node's sends for the area's.
  b.centre->router().Register(
      cm::MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE,
      [&b](engine::Controller*, const engine::Packet& p, mc::Message& msg) {
        auto r = cm::HandleTransferLog(p, msg);
        if (!r) return;
        (void)b.sends.PostP2pMsg(cm::MSGID_CLUSTERLOG_DELETE_COMMON_TASK, msg.Head.GetSender(),
                                 cm::DeleteSendTaskMsgJson(r->hash, r->clusterId, r->createTime));
      },
      false);
  b.nodes.AddNodesClient(*mc::testing::SuperRecord(kMasterRaw));
  if (!b.tcp.AddClientConn(kArea, "127.0.0.1", masterPort, false, "both")) return 5;
  const zelb_bench::ProcessCost cost;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "dump") break;
    std::vector<std::string> out;
    {
      std::lock_guard l(stampsMu);
      out.swap(stamps);
    }
    for (const auto& s : out) std::cout << s << '\n';
    std::cout << "cost " << static_cast<long long>(cost.CpuUs()) << ' ' << cost.Switches() << '\n';
    std::cout << "end" << std::endl;
  }
  cm::SetClusterManager(nullptr);
  cm::ResetClusterLogs();
  return 0;
}

// ---- the master ----

class Member {
 public:
  Member(const std::string& dir, uint16_t port) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--member", portText = std::to_string(port), dirCopy = dir;
    char* argv[] = {self.data(), flag.data(), dirCopy.data(), portText.data(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Member() {
    if (to_) std::fclose(to_);  // end of input: the member stops
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
  }
  bool Ready() { return ReadLine() == "ready"; }
  // (vid, index) -> member append time, for everything stored since the last call.
  std::map<std::pair<int64_t, uint64_t>, int64_t> Dump() {
    std::map<std::pair<int64_t, uint64_t>, int64_t> got;
    if (!to_) return got;
    std::fputs("dump\n", to_);
    std::fflush(to_);
    for (std::string l = ReadLine(); !l.empty() && l != "end"; l = ReadLine()) {
      long long vid = 0, t = 0;
      unsigned long long index = 0;
      double cpu = 0;
      if (std::sscanf(l.c_str(), "cost %lf %lld", &cpu, &t) == 2) {
        cpuUs = cpu;
        switches = t;
      } else if (std::sscanf(l.c_str(), "%lld %llu %lld", &vid, &index, &t) == 3) {
        got[{vid, index}] = t;
      }
    }
    return got;
  }
  // The member's CPU microseconds and voluntary switches since it came up,
  // as of the last Dump.
  double cpuUs = 0;
  int64_t switches = 0;

 private:
  std::string ReadLine() {
    if (!from_) return {};
    char buf[256];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Rig {
  explicit Rig(int setup)
      : dir(std::filesystem::temp_directory_path() /
            ("replication_bench_" + std::to_string(::getpid()) + "_" + std::to_string(setup))),
        a(kArea, kMasterRaw, "masterAA"),
        pump(cm::TaskPump::Options{.send = [this](uint64_t id, const std::string& to, std::string_view content) {
                                     return a.sends.SendP2pMsg(id, to, content).err;
                                   },
                                   .post = [this](uint64_t id, const std::string& to, std::string_view content) {
                                     return a.sends.PostP2pMsg(id, to, content).err;
                                   }}) {
    std::filesystem::create_directories(dir / "master");
    std::filesystem::create_directories(dir / "member");
    cm::SetLogDataDir((dir / "master" / "logData").string());
    const std::string self = engine::B58String(kMasterRaw), member = engine::B58String(kMemberRaw);
    auto m = cm::RaftClusterManager::New(
        {.selfId = self, .nodes = {member}, .hasSession = [](const std::string&) { return true; }, .queueTask = nullptr});
    if (!m) return;
    for (int vid = 1; vid <= kClusters; ++vid) (*m)->Record(vid)->SetMaster(self, 1);
    cm::SetClusterManager(*m);
    addLog = std::make_shared<cm::TaskDbManager>(cm::TaskDbManager::Options{
        .TaskClass = cm::TASK_ADDLOG,
        .MsgID = static_cast<uint64_t>(cm::MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE),
        .pump = &pump,
        .db = [] { return std::shared_ptr<zelbim::imdb::db::IDB>(); },
        .serverNodes = [self, member](int64_t) { return std::vector<std::string>{self, member}; },
        .selfId = [self] { return self; }});
    cm::SetTaskManagers({.Forward = nullptr, .Transfer = nullptr, .AddLog = addLog, .Common = nullptr});
    a.centre->router().Register(cm::MSGID_CLUSTERLOG_DELETE_COMMON_TASK, cm::deleteP2pSendTaskHandler, false);
    if (!a.listening) return;
    member_ = std::make_unique<Member>((dir / "member").string(), a.Port());
    if (!member_->Ready()) return;
    a.nodes.AddNodesClient(*mc::testing::SuperRecord(kMemberRaw));
    // The member's session is filed and its marker gone.
    const std::string marker = kMemberRaw + "_memberBB";
    for (int i = 0; i < 5000 && !ok; ++i) {
      ok = a.engine.GetSession(kArea, kMemberRaw) != nullptr && !a.engine.CheckConnecting(marker);
      if (!ok) std::this_thread::sleep_for(1ms);
    }
  }
  ~Rig() {
    member_.reset();
    pump.Stop();
    cm::SetTaskManagers({});
    cm::SetClusterManager(nullptr);
    cm::ResetClusterLogs();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Appends one entry to vid's log and hands it over; the append time.
  bool Append(int64_t vid, const std::string& payload, std::map<std::pair<int64_t, uint64_t>, int64_t>& appended,
              std::mutex& mu) {
    auto e = cm::MasterAddLog(vid, 706, payload, 1);
    if (!e) return false;
    const int64_t t = Now();
    {
      std::lock_guard l(mu);
      appended[{vid, e->Index}] = t;
    }
    addLog->ForwardMsgMgr(*e);
    return true;
  }
  // Waits until the member has confirmed every entry; gives up after 60 s,
  // or once the member's session has been gone for a second.
  bool Drained() {
    int gone = 0;  // ms without the session
    for (int i = 0; i < 60000 && gone < 1000; ++i) {
      if (Unconfirmed() == 0) return true;
      gone = Connected() ? 0 : gone + 1;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::size_t Unconfirmed() { return pump.LiveTasks(engine::B58String(kMemberRaw), cm::TASK_ADDLOG); }
  // The member's session is still filed on this side.
  bool Connected() { return a.engine.GetSession(kArea, kMemberRaw) != nullptr; }

  std::filesystem::path dir;
  mc::testing::AreaNode a;
  cm::TaskPump pump;
  std::shared_ptr<cm::TaskDbManager> addLog;
  std::unique_ptr<Member> member_;
  bool ok = false;
  bool broken = false;  // a case failed on it
};

Rig* rig = nullptr;
int setups = 0;  // rigs made so far

// The pair of the last case, or a fresh one when that failed, lost its
// connection or never came up.
Rig* TheRig() {
  if (rig && (!rig->ok || rig->broken || !rig->Connected())) {
    delete rig;
    rig = nullptr;
  }
  if (!rig) rig = new Rig(++setups);
  return rig->ok ? rig : nullptr;
}

// Runs one thread per cluster; each appends `per` entries, `gap` apart
// after a random start within the first gap (none: all at once).
void Drive(Rig& r, int per, Clock::duration gap, std::map<std::pair<int64_t, uint64_t>, int64_t>& appended,
           std::atomic<bool>& failed) {
  std::mutex mu;
  const std::string payload(kPayload, 'p');
  std::vector<std::thread> ts;
  const auto start = Clock::now() + 2ms;
  for (int vid = 1; vid <= kClusters; ++vid) {
    ts.emplace_back([&, vid] {
      std::mt19937 rnd(static_cast<unsigned>(vid));
      const auto phase = gap.count() ? Clock::duration(rnd() % gap.count()) : Clock::duration(0);
      for (int i = 0; i < per; ++i) {
        std::this_thread::sleep_until(start + phase + gap * i);
        if (!r.Append(vid, payload, appended, mu)) failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
}

void Replication(benchmark::State& state, int per, Clock::duration gap) {
  engine::Log().SetLevel(kQuiet);
  Rig* r = TheRig();
  const auto fail = [&](const std::string& what) {
    if (r) r->broken = true;
    const std::string why = what + " (load " + Load() + ", set-up " + std::to_string(setups) +
                            "; the next case sets up a new pair)";
    state.SkipWithError(why.c_str());
  };
  if (!r) return fail("the member did not come up");
  std::vector<int64_t> lat;
  int64_t entries = 0;
  double seconds = 0;
  (void)r->member_->Dump();  // nothing stored yet: the member's cost so far
  const double memberCpu0 = r->member_->cpuUs;
  const int64_t memberSwitches0 = r->member_->switches;
  const zelb_bench::ProcessCost cost;
  for (auto _ : state) {
    std::map<std::pair<int64_t, uint64_t>, int64_t> appended;
    std::atomic<bool> failed{false};
    const int64_t t0 = Now();
    Drive(*r, per, gap, appended, failed);
    if (failed) return fail("an append failed");
    if (!r->Drained()) {
      return fail(std::to_string(r->Unconfirmed()) + " entries not replicated" +
                  (r->Connected() ? "" : ", the member's connection lost"));
    }
    auto stored = r->member_->Dump();
    int64_t last = t0;
    for (const auto& [key, t] : appended) {
      auto it = stored.find(key);
      if (it == stored.end()) return fail("an entry the member never stored");
      lat.push_back(it->second - t);
      last = std::max(last, it->second);
    }
    entries += static_cast<int64_t>(appended.size());
    seconds += static_cast<double>(last - t0) / 1e9;
  }
  Percentiles(state, lat);
  Percentiles(state, lat, "oneway_");
  state.counters["entries_per_s"] = seconds > 0 ? static_cast<double>(entries) / seconds : 0;
  state.SetItemsProcessed(entries);
  // Both processes per entry, and the member's share.
  if (entries > 0) {
    const double n = static_cast<double>(entries);
    const double memberCpu = r->member_->cpuUs - memberCpu0;
    const auto memberSwitches = static_cast<double>(r->member_->switches - memberSwitches0);
    state.counters["cpu_us"] = (cost.CpuUs() + memberCpu) / n;
    state.counters["vcsw"] = (static_cast<double>(cost.Switches()) + memberSwitches) / n;
    state.counters["member_cpu_us"] = memberCpu / n;
    state.counters["member_vcsw"] = memberSwitches / n;
  }
}

void BM_ReplicationPaced(benchmark::State& state) { Replication(state, kPacedPerCluster, kPace); }
void BM_ReplicationBurst(benchmark::State& state) { Replication(state, kBurstPerCluster, Clock::duration(0)); }

// ---- the anchors: raw Asio request/answer, with or without one fdatasync per answer ----

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Anchor {
  explicit Anchor(bool withSync)
      : sync(withSync), acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), stored(kClusters) {
    path = std::filesystem::temp_directory_path() / ("replication_anchor_" + std::to_string(::getpid()));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    server = std::thread([this] { Serve(); });
    for (int i = 0; i < kClusters; ++i) {
      auto s = std::make_unique<tcp::socket>(io);
      s->connect(acceptor.local_endpoint());
      s->set_option(tcp::no_delay(true));
      const char index = static_cast<char>(i);  // which client the answering side serves
      asio::write(*s, asio::buffer(&index, 1));
      clients.push_back(std::move(s));
    }
  }
  ~Anchor() {
    for (auto& c : clients) c->close();
    clients.clear();
    for (auto& t : answering) t.join();
    acceptor.close();
    server.join();
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  void Serve() {
    for (int i = 0; i < kClusters; ++i) {
      auto s = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*s, ec);
      if (ec) return;
      s->set_option(tcp::no_delay(true));
      answering.emplace_back([this, s] {
        std::vector<char> buf(kPayload);
        const char ack = 1;
        boost::system::error_code e;
        char index = 0;
        if (asio::read(*s, asio::buffer(&index, 1), e) != 1 || e || index < 0 || index >= kClusters) return;
        const int i = index;
        while (asio::read(*s, asio::buffer(buf), e) == buf.size() && !e) {
          if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return;
          if (sync && ::fdatasync(fd) != 0) return;
          const int64_t t = Now();
          {
            std::lock_guard l(storedMu);
            stored[i].push_back(t);
          }
          asio::write(*s, asio::buffer(&ack, 1), e);
          if (e) return;
        }
      });
    }
  }
  // Each connection's stored-write times since the last call, in order.
  std::vector<std::vector<int64_t>> TakeStored() {
    std::lock_guard l(storedMu);
    std::vector<std::vector<int64_t>> out(kClusters);
    out.swap(stored);
    return out;
  }
  const bool sync;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::mutex storedMu;
  std::vector<std::vector<int64_t>> stored;  // guarded by storedMu: per connection
  std::filesystem::path path;
  int fd = -1;
  std::thread server;
  std::vector<std::thread> answering;
  std::vector<std::unique_ptr<tcp::socket>> clients;
};

// An anchor's counters: round trips, one way, entries/s and cost per entry.
void ReportAnchor(benchmark::State& state, std::vector<int64_t> lat, std::vector<int64_t> oneWay, int64_t entries,
                  double seconds, const zelb_bench::ProcessCost& cost) {
  Percentiles(state, std::move(lat));
  Percentiles(state, std::move(oneWay), "oneway_");
  state.counters["entries_per_s"] = seconds > 0 ? static_cast<double>(entries) / seconds : 0;
  state.SetItemsProcessed(entries);
  cost.Report(state, entries);
}

void AnchorRun(benchmark::State& state, int per, Clock::duration gap, bool sync) {
  Anchor an(sync);
  const zelb_bench::ProcessCost cost;
  std::vector<int64_t> lat, oneWay;
  std::vector<std::vector<int64_t>> sentAt(kClusters);
  std::mutex mu;
  int64_t entries = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    const int64_t t0 = Now();
    std::vector<std::thread> ts;
    const auto start = Clock::now() + 2ms;
    for (int c = 0; c < kClusters; ++c) {
      ts.emplace_back([&, c] {
        std::mt19937 rnd(static_cast<unsigned>(c + 1));
        const auto phase = gap.count() ? Clock::duration(rnd() % gap.count()) : Clock::duration(0);
        const std::string payload(kPayload, 'p');
        char ack = 0;
        std::vector<int64_t> mine, sent;
        for (int i = 0; i < per; ++i) {
          if (gap.count()) std::this_thread::sleep_until(start + phase + gap * i);
          const int64_t t = Now();
          boost::system::error_code e;
          asio::write(*an.clients[c], asio::buffer(payload), e);
          if (!e) asio::read(*an.clients[c], asio::buffer(&ack, 1), e);
          if (e) {
            failed = true;
            return;
          }
          mine.push_back(Now() - t);
          sent.push_back(t);
        }
        std::lock_guard l(mu);
        lat.insert(lat.end(), mine.begin(), mine.end());
        sentAt[c] = std::move(sent);
      });
    }
    for (auto& t : ts) t.join();
    if (failed) return state.SkipWithError("anchor request failed");
    // Every request was answered, so every stored time is in.
    auto stored = an.TakeStored();
    int64_t last = t0;
    for (int c = 0; c < kClusters; ++c) {
      if (stored[c].size() != sentAt[c].size()) return state.SkipWithError("anchor stored times missing");
      for (size_t k = 0; k < stored[c].size(); ++k) {
        oneWay.push_back(stored[c][k] - sentAt[c][k]);
        last = std::max(last, stored[c][k]);
      }
    }
    entries += static_cast<int64_t>(kClusters) * per;
    seconds += static_cast<double>(last - t0) / 1e9;
  }
  ReportAnchor(state, std::move(lat), std::move(oneWay), entries, seconds, cost);
}

// ---- the hand-off anchor: raw Asio with one thread hand-off a side ----
//
// The no-sync anchor again, but each side reads on one I/O thread and hands
// what it read to a worker, as our processes must: no handler runs on an
// I/O thread. Answering side: its I/O thread reads a request and queues it;
// a worker writes it to the file (no sync) and sends the answer. Asking
// side: its I/O thread reads an answer and queues it; a worker takes it and,
// in the burst, sends the connection's next request (our pump's
// confirmation pass does the same); paced, the cluster's own thread sends
// on time, as our producers do. Two workers a side, fed through a mutex and
// a condition variable (no spinning); writes go straight to the socket from
// the worker. What it adds to the no-sync anchor is what the hand-offs
// cost: the queueing, and a worker's wake whenever both were asleep. The
// pool cases run the same with our task pool as the workers: beside the
// plain pair, what the pool's hand-off costs.

// Connections handed from an I/O thread to a side's workers: two plain
// threads, or the task pool's (`pooled`).
class HandOff {
 public:
  HandOff(std::function<void(int)> work, bool pooled) : work_(std::move(work)), pooled_(pooled) {
    if (!pooled_) {
      for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { Work(); });
    }
  }
  ~HandOff() {
    std::unique_lock l(mu_);
    stop_ = true;
    cv_.notify_all();
    // A pool task may still be leaving its work: it touches this last.
    cv_.wait(l, [&] { return inPool_ == 0; });
    l.unlock();
    for (auto& t : workers_) t.join();
  }
  void Push(int conn) {
    if (pooled_) {
      {
        std::lock_guard l(mu_);
        ++inPool_;
      }
      utils::RunGuarded([this, conn] {
        work_(conn);
        std::lock_guard l(mu_);
        if (--inPool_ == 0) cv_.notify_all();
      });
      return;
    }
    {
      std::lock_guard l(mu_);
      q_.push_back(conn);
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      const int c = q_.front();
      q_.pop_front();
      l.unlock();
      work_(c);
      l.lock();
    }
  }
  std::function<void(int)> work_;
  const bool pooled_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;   // guarded by mu_
  bool stop_ = false;   // guarded by mu_
  int inPool_ = 0;      // guarded by mu_: pool tasks not yet done
  std::vector<std::thread> workers_;
};

// Sends all of `bytes` on a connected socket from a worker; false on a
// failure or a full buffer (stop-and-wait never fills one).
bool SendAll(tcp::socket& s, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(s.native_handle(), bytes, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct HandOffAnchor {
  explicit HandOffAnchor(bool pooled)
      : acceptor(serverIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        serverWork(std::make_unique<HandOff>([this](int c) { Answer(c); }, pooled)),
        clientWork(std::make_unique<HandOff>([this](int c) { Answered(c); }, pooled)) {
    path = std::filesystem::temp_directory_path() / ("replication_handoff_anchor_" + std::to_string(::getpid()));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    for (int i = 0; i < kClusters; ++i) {
      conns.push_back(std::make_unique<Conn>(serverIo, clientIo));
      Conn& c = *conns.back();
      acceptor.async_accept(c.server, [](const boost::system::error_code&) {});
      c.client.connect(acceptor.local_endpoint());
      serverIo.run_one();  // the accept
      c.client.set_option(tcp::no_delay(true));
      c.server.set_option(tcp::no_delay(true));
      c.client.non_blocking(true);
      c.server.non_blocking(true);
      ReadRequest(i);
      ReadAnswer(i);
    }
    serverThread = std::thread([this] { serverIo.run(); });
    clientThread = std::thread([this] { clientIo.run(); });
  }
  ~HandOffAnchor() {
    serverIo.stop();
    clientIo.stop();
    serverThread.join();
    clientThread.join();
    serverWork.reset();
    clientWork.reset();
    conns.clear();
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  struct Conn {
    Conn(asio::io_context& s, asio::io_context& c) : server(s), client(c), request(kPayload) {}
    tcp::socket server, client;
    std::vector<char> request;  // the answering side's read buffer
    char answer = 0;            // the asking side's
    // The asking side's schedule, set before a case: requests left to send
    // in the burst, and the send times of this case.
    std::atomic<int> left{0};
    std::mutex mu;
    std::condition_variable answered;
    bool waiting = false;  // guarded by mu: a request is out
    std::vector<int64_t> sent, stored, roundTrip;  // each touched by one thread at a time, in turn
  };
  // On the answering side's I/O thread: read one request, hand it over.
  void ReadRequest(int i) {
    Conn& c = *conns[i];
    asio::async_read(c.server, asio::buffer(c.request), [this, i](const boost::system::error_code& e, std::size_t) {
      if (e) return;
      serverWork->Push(i);
    });
  }
  // A worker of the answering side: store, answer, then read on.
  void Answer(int i) {
    Conn& c = *conns[i];
    if (::write(fd, c.request.data(), c.request.size()) != static_cast<ssize_t>(c.request.size())) {
      failed = true;
      return;
    }
    c.stored.push_back(Now());
    // The next read is armed before the answer goes: once it is sent, the
    // next request may come at once.
    asio::post(serverIo, [this, i] { ReadRequest(i); });
    const char ack = 1;
    if (!SendAll(c.server, &ack, 1)) failed = true;
  }
  // On the asking side's I/O thread.
  void ReadAnswer(int i) {
    Conn& c = *conns[i];
    asio::async_read(c.client, asio::buffer(&c.answer, 1), [this, i](const boost::system::error_code& e, std::size_t) {
      if (e) return;
      clientWork->Push(i);
    });
  }
  // A worker of the asking side: the answer is in; in the burst, the next
  // request goes from here.
  void Answered(int i) {
    Conn& c = *conns[i];
    c.roundTrip.push_back(Now() - c.sent.back());
    asio::post(clientIo, [this, i] { ReadAnswer(i); });
    if (c.left.load() > 0) {
      c.left.fetch_sub(1);
      Send(i);
      return;
    }
    std::lock_guard l(c.mu);
    c.waiting = false;
    c.answered.notify_all();
  }
  void Send(int i) {
    Conn& c = *conns[i];
    c.sent.push_back(Now());
    if (!SendAll(c.client, payload.data(), payload.size())) failed = true;
  }
  // Paced: one request now, after the last one's answer.
  void SendPaced(int i) {
    Conn& c = *conns[i];
    {
      std::unique_lock l(c.mu);
      c.answered.wait(l, [&] { return !c.waiting || failed; });
      c.waiting = true;
    }
    Send(i);
  }
  void WaitAnswered(int i) {
    Conn& c = *conns[i];
    std::unique_lock l(c.mu);
    c.answered.wait_for(l, 60s, [&] { return !c.waiting || failed; });
  }

  asio::io_context serverIo, clientIo;
  // Between a read and the worker's re-arm nothing is outstanding: the
  // loops must not end there.
  asio::executor_work_guard<asio::io_context::executor_type> serverHold = asio::make_work_guard(serverIo),
                                                             clientHold = asio::make_work_guard(clientIo);
  tcp::acceptor acceptor;
  std::vector<std::unique_ptr<Conn>> conns;
  std::unique_ptr<HandOff> serverWork, clientWork;
  std::filesystem::path path;
  int fd = -1;
  const std::string payload = std::string(kPayload, 'p');
  std::atomic<bool> failed{false};
  std::thread serverThread, clientThread;
};

void HandOffAnchorRun(benchmark::State& state, int per, Clock::duration gap, bool pooled) {
  HandOffAnchor an(pooled);
  const zelb_bench::ProcessCost cost;
  std::vector<int64_t> lat, oneWay;
  int64_t entries = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (auto& c : an.conns) {
      c->sent.clear();
      c->stored.clear();
      c->roundTrip.clear();
    }
    const int64_t t0 = Now();
    std::vector<std::thread> ts;
    const auto start = Clock::now() + 2ms;
    for (int i = 0; i < kClusters; ++i) {
      ts.emplace_back([&, i] {
        HandOffAnchor::Conn& c = *an.conns[i];
        if (!gap.count()) {
          // The first request from here, the rest from the workers.
          {
            std::lock_guard l(c.mu);
            c.waiting = true;
          }
          c.left.store(per - 1);
          an.Send(i);
          an.WaitAnswered(i);
          return;
        }
        std::mt19937 rnd(static_cast<unsigned>(i + 1));
        const auto phase = Clock::duration(rnd() % gap.count());
        for (int k = 0; k < per; ++k) {
          std::this_thread::sleep_until(start + phase + gap * k);
          an.SendPaced(i);
        }
        an.WaitAnswered(i);
      });
    }
    for (auto& t : ts) t.join();
    if (an.failed) return state.SkipWithError("hand-off anchor failed");
    int64_t last = t0;
    for (auto& c : an.conns) {
      if (c->stored.size() != static_cast<std::size_t>(per) || c->sent.size() != c->stored.size()) {
        return state.SkipWithError("hand-off anchor: requests unanswered");
      }
      for (std::size_t k = 0; k < c->stored.size(); ++k) {
        oneWay.push_back(c->stored[k] - c->sent[k]);
        last = std::max(last, c->stored[k]);
      }
      lat.insert(lat.end(), c->roundTrip.begin(), c->roundTrip.end());
    }
    entries += static_cast<int64_t>(kClusters) * per;
    seconds += static_cast<double>(last - t0) / 1e9;
  }
  ReportAnchor(state, std::move(lat), std::move(oneWay), entries, seconds, cost);
}

void BM_AnchorHandOffPaced(benchmark::State& state) { HandOffAnchorRun(state, kPacedPerCluster, kPace, false); }
void BM_AnchorHandOffBurst(benchmark::State& state) {
  HandOffAnchorRun(state, kBurstPerCluster, Clock::duration(0), false);
}
// Our task pool as the workers: its share of our side's cost.
void BM_PoolHandOffPaced(benchmark::State& state) { HandOffAnchorRun(state, kPacedPerCluster, kPace, true); }
void BM_PoolHandOffBurst(benchmark::State& state) { HandOffAnchorRun(state, kBurstPerCluster, Clock::duration(0), true); }

void BM_AnchorPaced(benchmark::State& state) { AnchorRun(state, kPacedPerCluster, kPace, true); }
void BM_AnchorBurst(benchmark::State& state) { AnchorRun(state, kBurstPerCluster, Clock::duration(0), true); }
void BM_AnchorNoSyncPaced(benchmark::State& state) { AnchorRun(state, kPacedPerCluster, kPace, false); }
void BM_AnchorNoSyncBurst(benchmark::State& state) { AnchorRun(state, kBurstPerCluster, Clock::duration(0), false); }

BENCHMARK(BM_ReplicationPaced)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorNoSyncPaced)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorHandOffPaced)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolHandOffPaced)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorPaced)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicationBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorNoSyncBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorHandOffBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolHandOffBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--member") {
    return MemberMain(argv[2], static_cast<uint16_t>(std::stoi(argv[3])));
  }
  // A member gone mid-case fails that case, not the whole run on a write
  // to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const int rc = zelb_bench::RunInterleaved(argc, argv);
  delete rig;
  return rc;
}
