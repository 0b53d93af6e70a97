// End-to-end delivery of a private text in real processes on loopback,
// beside its anchor measured in the same run.
//
// Delivery: the host H (super node running the messaging service, the proxy
// of the nodes), a second super node E (so the area converges) and the node
// programs A and B start as child processes in a temporary folder, as the
// demo runs them. A new identity S made on A sends B's identity R one text
// at a time through A's HTTP interface ("/SendMsg"); a websocket client on
// B waits for the bundle holding that text. Latency: from the start of the
// POST until the client has B's frame.
//
// Anchor: a bare relay in this process on loopback: a Beast HTTP server takes
// the POST and writes its body over a raw Asio TCP connection to a relay end,
// which writes it as one Beast websocket frame to the client. The same HTTP
// and websocket clients time it the same way.
//
// Each side sends 1,000 messages one after another (after a warm-up of 20)
// and reports p50 and p99 in milliseconds (and the same for the HTTP
// answers alone), messages per second and CPU milliseconds per message (per
// program for the delivery, with each program's threads at the end and the
// times its threads went to sleep per message, a count of hand-offs); the
// ratio of the two p50s is printed at the end. The program paths come from
// the build (--overlay_host=<path> and --zelbnode=<path> override them);
// --delivery_dir=<new folder> keeps the programs' folders and logs there.
// Network time stays off (no SNTP servers); nothing leaves 127.0.0.1.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "protort/json_read.h"
#include "utils/json_writer.h"
#include "utils/testing/temp_dir.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"

#ifndef ZELB_OVERLAY_HOST
#define ZELB_OVERLAY_HOST "overlay_host"
#endif
#ifndef ZELB_NODE
#define ZELB_NODE "zelbnode"
#endif

namespace delivery_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWarmup = 20;
constexpr int kMessages = 1000;
constexpr char kArea[] = "benchnet";
// Every text is this prefix, a run's nonce and its sequence number, so a
// text matches exactly one send.
constexpr char kTextPrefix[] = "delivery bench ";

std::string hostBinary = ZELB_OVERLAY_HOST;
std::string nodeBinary = ZELB_NODE;
// Non-empty: the programs run in this folder, kept with their logs.
std::string keptDir;
// The anchor's p50 (ms) once it has run, for the ratio.
std::optional<double> anchorP50;
std::optional<double> deliveryP50;

uint16_t FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool WritePrivate(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

struct ProgramUsage {
  double cpuSeconds = 0;
  int threads = 0;
  unsigned long long sleeps = 0;
};

// A started program whose standard output is read line by line (and copied
// beside its log). It dies with this thread if the benchmark dies, and is
// stopped by SIGTERM when the object goes.
class Program {
 public:
  Program(std::string name, std::vector<std::string> args, const std::string& cwd, const std::string& log)
      : name_(std::move(name)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      eof_ = true;
      return;
    }
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    copy_ = ::open((log.substr(0, log.size() - 4) + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (err >= 0) ::close(err);
    if (pid_ < 0) {
      ::close(out[0]);
      eof_ = true;
      return;
    }
    fd_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Program() { Stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& name() const { return name_; }
  bool started() const { return pid_ > 0; }

  // CPU seconds used so far (user and system, all threads), the threads now
  // and the times its live threads have gone to sleep (each one a wake-up
  // later; threads that already ended are not counted); zeros once stopped.
  ProgramUsage Usage() const {
    if (pid_ <= 0) return {};
    const std::string dir = "/proc/" + std::to_string(pid_);
    std::string stat;
    {
      std::ifstream in(dir + "/stat");
      std::getline(in, stat);
    }
    // Fields after the name, which may hold blanks: state is field 3,
    // utime and stime fields 14 and 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stoull(field);
    }
    ProgramUsage u;
    u.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
    }
    // A thread may end while it is listed: stop quietly, do not throw.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream ts(it->path() / "status");
      for (std::string line; std::getline(ts, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.sleeps += std::stoull(line.substr(24));
      }
    }
    return u;
  }

  // The first line (of all seen so far) passing test, within limit.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& test, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    std::unique_lock lock(mu_);
    size_t next = 0;
    while (true) {
      for (; next < lines_.size(); ++next) {
        if (test(lines_[next])) return lines_[next];
      }
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lock, end) == std::cv_status::timeout && next == lines_.size()) return std::nullopt;
    }
  }

  // SIGTERM, then up to 60 s for the exit (SIGKILL after); the exit code,
  // 128 + signal for a program that a signal ended, -1 when none ran.
  int Stop() {
    if (pid_ <= 0) return code_;
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + seconds(60);
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (got == 0) {
      ::kill(pid_, SIGKILL);
      got = ::waitpid(pid_, &status, 0);
    }
    code_ = got < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = 0;
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    if (copy_ >= 0) ::close(copy_);
    fd_ = copy_ = -1;
    return code_;
  }

 private:
  void Read() {
    std::string partial;
    char buf[4096];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r == 0) {
        if (stop_) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      const ssize_t n = r < 0 ? -1 : ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      if (copy_ >= 0) (void)!::write(copy_, buf, static_cast<size_t>(n));
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
        lines_.push_back(partial.substr(0, nl));
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::string name_;
  pid_t pid_ = -1;
  int code_ = -1;
  int fd_ = -1;
  int copy_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
};

// Runs one asynchronous operation on ioc to its end or its stream's deadline.
void RunOne(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

// An HTTP/1.1 client on one kept-alive connection, each call bounded by a
// deadline (a hung peer fails the call rather than the run).
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}

  struct Answer {
    unsigned status = 0;
    std::string body;
  };

  std::optional<Answer> Post(const std::string& path, const std::string& body, Clock::duration limit = seconds(60)) {
    beast::error_code ec;
    if (!stream_ || !stream_->socket().is_open()) {
      stream_.emplace(ioc_);
      stream_->expires_after(limit);
      stream_->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                             [&](beast::error_code e) { ec = e; });
      RunOne(ioc_);
      if (ec) return Drop();
      stream_->socket().set_option(tcp::no_delay(true));
    }
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::response<http::string_body> res;
    stream_->expires_after(limit);
    http::async_write(*stream_, req, [&](beast::error_code e, size_t) {
      ec = e;
      if (!e) http::async_read(*stream_, buffer_, res, [&](beast::error_code e2, size_t) { ec = e2; });
    });
    RunOne(ioc_);
    if (ec) return Drop();
    if (!res.keep_alive()) stream_.reset();
    return Answer{res.result_int(), std::move(res.body())};
  }

 private:
  std::nullopt_t Drop() {
    stream_.reset();
    buffer_.clear();
    return std::nullopt;
  }

  uint16_t port_;
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// A websocket client whose reader thread hands every frame, with the time
// it arrived, to onFrame; writes go through the same I/O thread.
class WsClient {
 public:
  using OnFrame = std::function<void(std::string_view, Clock::time_point)>;

  WsClient(uint16_t port, std::string target, OnFrame onFrame) : ws_(ioc_), onFrame_(std::move(onFrame)) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(seconds(10));
    beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                               [&](beast::error_code e) {
                                                 ec = e;
                                                 if (e) return;
                                                 ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                                                                     [&](beast::error_code e2) { ec = e2; });
                                               });
    ioc_.run();
    if (ec) return;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    open_ = true;
    ioc_.restart();
    ReadNext();
    io_ = std::thread([this] { ioc_.run(); });
  }
  ~WsClient() { Close(); }

  bool open() const { return open_; }

  void Send(std::string text) {
    asio::post(ioc_, [this, t = std::make_shared<std::string>(std::move(text))] {
      ws_.text(true);
      ws_.async_write(asio::buffer(*t), [t](beast::error_code, size_t) {});
    });
  }

  void Close() {
    if (!io_.joinable()) return;
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
    });
    io_.join();
  }

 private:
  void ReadNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      const auto at = Clock::now();
      const auto data = buffer_.cdata();
      onFrame_(std::string_view(static_cast<const char*>(data.data()), data.size()), at);
      buffer_.clear();
      ReadNext();
    });
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  OnFrame onFrame_;
  bool open_ = false;
  std::thread io_;
};

// When each sequence number first arrived.
class Arrivals {
 public:
  explicit Arrivals(int n) : at_(static_cast<size_t>(n)) {}

  void Mark(int seq, Clock::time_point t) {
    std::lock_guard lock(mu_);
    if (seq < 0 || static_cast<size_t>(seq) >= at_.size() || at_[static_cast<size_t>(seq)]) return;
    at_[static_cast<size_t>(seq)] = t;
    cv_.notify_all();
  }

  std::optional<Clock::time_point> Wait(int seq, Clock::duration limit) {
    std::unique_lock lock(mu_);
    auto& slot = at_[static_cast<size_t>(seq)];
    cv_.wait_for(lock, limit, [&] { return slot.has_value(); });
    return slot;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Clock::time_point>> at_;  // guarded by mu_
};

// The sequence number of a text of this run, or -1.
int SeqOf(std::string_view text, std::string_view nonce) {
  const std::string head = std::string(kTextPrefix) + std::string(nonce) + " ";
  if (text.size() != head.size() + 6 || text.substr(0, head.size()) != head) return -1;
  int seq = 0;
  for (char c : text.substr(head.size())) {
    if (c < '0' || c > '9') return -1;
    seq = seq * 10 + (c - '0');
  }
  return seq;
}

std::string TextOf(std::string_view nonce, int seq) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06d", seq);
  return std::string(kTextPrefix) + std::string(nonce) + " " + digits;
}

// The texts from `from` that a bundle pushed to B's websocket delivers:
// each user message of command 10 holds, in Base64 twice, the command
// envelope whose body is the chat buffer of a text.
std::vector<int> DeliveredSeqs(std::string_view frame, const std::string& from, std::string_view nonce) try {
  std::vector<int> out;
  const auto j = nlohmann::json::parse(frame, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  const auto list = j.find("userMessageList");
  if (list == j.end() || !list->is_array()) return out;
  for (const auto& um : *list) {
    if (!um.is_object() || um.value("cmd", "") != "10") continue;
    const auto sender = protort::FromBase64(um.value("From", ""));
    if (!sender || *sender != from) continue;
    const auto once = protort::FromBase64(um.value("Content", ""));
    const auto twice = once ? protort::FromBase64(*once) : std::nullopt;
    if (!twice) continue;
    go_proto::BufferMsg env;
    protos_v8::ChatMsgBuffer chat;
    protos_v8::ContentText text;
    if (!env.Unmarshal(*twice) || env.Cmd != "10" || !chat.Unmarshal(env.GetBody()) || chat.MsgType != 1 ||
        !text.Unmarshal(chat.GetMsgContent())) {
      continue;
    }
    if (const int seq = SeqOf(text.Text, nonce); seq >= 0) out.push_back(seq);
  }
  return out;
} catch (const nlohmann::json::exception&) {
  // A field of another type: not one of our texts.
  return {};
}

struct Summary {
  double p50 = 0;
  double p99 = 0;
  double perSecond = 0;
  // The same for the HTTP answers alone.
  double answerP50 = 0;
  double answerP99 = 0;
};

// Nearest-rank percentile of sorted latencies.
double Rank(const std::vector<double>& sorted, double p) {
  const auto i = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(i, 1, sorted.size()) - 1];
}

// Percentiles of the latencies and the answers (ms).
Summary Summarise(std::vector<double> ms, std::vector<double> answers, double wallSeconds) {
  std::sort(ms.begin(), ms.end());
  std::sort(answers.begin(), answers.end());
  return {Rank(ms, 0.50), Rank(ms, 0.99), static_cast<double>(ms.size()) / wallSeconds, Rank(answers, 0.50),
          Rank(answers, 0.99)};
}

void Report(benchmark::State& state, const Summary& s) {
  state.counters["p50_ms"] = s.p50;
  state.counters["p99_ms"] = s.p99;
  state.counters["msgs_per_s"] = s.perSecond;
  state.counters["answer_p50_ms"] = s.answerP50;
  state.counters["answer_p99_ms"] = s.answerP99;
}

// Sends warm-up and timed messages one at a time; send(seq) makes the POST
// of text seq and returns whether it was answered well. Fills the manual
// times of state, or marks it failed (false) when a send or an arrival
// failed.
// onTimed, when set, is called as the timed messages start and once more as
// they end.
bool TimedLoop(benchmark::State& state, Arrivals& arrivals, const std::function<bool(int)>& send, Summary& out,
               const std::function<void()>& onTimed = nullptr) {
  std::string error;
  double answered = 0;
  auto once = [&](int seq, double& ms) {
    const auto start = Clock::now();
    if (!send(seq)) {
      error = "send " + std::to_string(seq) + " failed";
      return false;
    }
    answered = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto at = arrivals.Wait(seq, seconds(20));
    if (!at) {
      error = "text " + std::to_string(seq) + " did not arrive within 20 s";
      return false;
    }
    ms = std::chrono::duration<double, std::milli>(*at - start).count();
    return true;
  };
  double ms = 0;
  for (int i = 0; i < kWarmup; ++i) {
    if (!once(i, ms)) {
      state.SkipWithError(("warm-up: " + error).c_str());
      return false;
    }
  }
  std::vector<double> lat, answers;
  lat.reserve(kMessages);
  answers.reserve(kMessages);
  if (onTimed) onTimed();
  const auto begin = Clock::now();
  int seq = kWarmup;
  for (auto _ : state) {
    if (!once(seq++, ms)) {
      // Marked before the loop is left, as the library requires.
      state.SkipWithError(error.c_str());
      return false;
    }
    state.SetIterationTime(ms / 1000.0);
    lat.push_back(ms);
    answers.push_back(answered);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  if (onTimed) onTimed();
  out = Summarise(std::move(lat), std::move(answers), wall);
  return true;
}

std::string Nonce() {
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
}

// ---- The delivery path -----------------------------------------------------

struct NodeIdentity {
  std::string nodeId;
  std::string curPub;
};

std::string NodeSettings(const std::string& home, const std::string& name, uint16_t proxyPort, uint16_t port) {
  utils::JsonWriter w;
  w.BeginObject()
      .Key("conf").String(home + "/conf")
      .Key("addrPre").String("ZELB")
      .Key("pwd").String("key pwd " + name)
      .Key("imPwd").String("net pwd " + name)
      .Key("remoteAddr").String("127.0.0.1:" + std::to_string(proxyPort))
      .Key("areaName").String(kArea)
      .Key("port").Uint(port)
      .Key("listenAddress").String("127.0.0.1")
      .Key("ntpServers").BeginArray().EndArray()
      .EndObject();
  return w.Take();
}

std::string HostSettings(const std::string& home, const std::string& name, uint16_t port, bool imService) {
  utils::JsonWriter w;
  w.BeginObject()
      .Key("conf").String(home + "/conf")
      .Key("pwd").String("key pwd " + name)
      .Key("imPwd").String("net pwd " + name)
      .Key("areaName").String(kArea)
      .Key("tcpPort").Uint(port)
      .Key("imService").Bool(imService)
      .Key("ntpServers").BeginArray().EndArray()
      .EndObject();
  return w.Take();
}

// The four programs, stopped in reverse order of their start (B, A, E, H)
// before their folder goes.
class Network {
 public:
  Network() {
    if (keptDir.empty()) {
      dir_.emplace("delivery_bench");
      root_ = dir_->path();
    } else {
      root_ = keptDir;
      std::filesystem::create_directories(root_);
    }
  }
  ~Network() { StopAll(); }

  // "" once everything is up, else what failed.
  std::string Start() {
    const std::string& root = root_;
    // H: the super node with the messaging service.
    const std::string hhome = root + "/h";
    std::filesystem::create_directories(hhome);
    if (!WritePrivate(root + "/h.json", HostSettings(hhome, "h", FreePort(), true))) return "cannot write h.json";
    auto& h = Add("h", hostBinary, root + "/h.json", hhome);
    const auto netid = h.WaitFor([](const std::string& l) { return l.rfind("netid ", 0) == 0; }, seconds(60));
    if (!netid) return "h: no netid line";
    // "netid <id> tcp <port> ..."
    uint16_t hport = 0;
    {
      char id[128];
      unsigned port = 0;
      if (std::sscanf(netid->c_str(), "netid %127s tcp %u", id, &port) != 2) return "h: bad netid line " + *netid;
      hport = static_cast<uint16_t>(port);
    }
    // A lone super node never converges, and the service binds its ids only
    // then: E joins H through its entry file.
    const std::string ehome = root + "/e";
    std::filesystem::create_directories(ehome + "/conf");
    {
      utils::JsonWriter entry;
      entry.BeginObject().Key("127.0.0.1:" + std::to_string(hport)).String("").EndObject();
      if (!WritePrivate(ehome + "/conf/nodeEntry.json", entry.Take())) return "cannot write nodeEntry.json";
    }
    if (!WritePrivate(root + "/e.json", HostSettings(ehome, "e", FreePort(), false))) return "cannot write e.json";
    Add("e", hostBinary, root + "/e.json", ehome);
    if (!h.WaitFor([](const std::string& l) { return l == "messaging service registered"; }, seconds(120))) {
      return "h: the messaging service was not registered";
    }
    if (!h.WaitFor([](const std::string& l) { return l == "cluster nodes 1 clusters 1000 master 1000 round 1-1"; },
                   seconds(5))) {
      return "h: no cluster line";
    }
    for (const char* name : {"a", "b"}) {
      const std::string home = root + "/" + name;
      std::filesystem::create_directories(home);
      if (!WritePrivate(home + "/node.json", NodeSettings(home, name, hport, FreePort()))) return "cannot write node.json";
      Add(name, nodeBinary, home + "/node.json", home);
    }
    NodeIdentity ida, idb;
    if (auto e = Online(*programs_[2], ida, aport_); !e.empty()) return e;
    if (auto e = Online(*programs_[3], idb, bport_); !e.empty()) return e;
    r_ = idb;
    // Both joined H: it lists them among its peers.
    if (!h.WaitFor([&](const std::string& l) {
          return l.rfind("peers ", 0) == 0 && l.find(ida.nodeId) != std::string::npos &&
                 l.find(idb.nodeId) != std::string::npos;
        }, seconds(60))) {
      return "h: A and B not among its peers";
    }
    return "";
  }

  // Stops them in the order B, A, E, H; "" when each exited with 0 after
  // its last line ("stopped" for the hosts, "server shutdown" for the
  // nodes), else which did not.
  std::string StopAll() {
    std::string faults;
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) {
      Program& p = **it;
      const int code = p.Stop();
      const std::string last = p.name() == "h" || p.name() == "e" ? "stopped" : "server shutdown";
      const bool said = p.WaitFor([&](const std::string& l) { return l == last; }, milliseconds(0)).has_value();
      if (code != 0 || !said) {
        faults += " " + p.name() + ": exit " + std::to_string(code) + (said ? "" : ", no \"" + last + "\"");
      }
    }
    programs_.clear();
    return faults;
  }

  // Usage (see Program) of H, A and B, in that order.
  std::array<ProgramUsage, 3> Usage() const {
    if (programs_.size() < 4) return {};
    return {programs_[0]->Usage(), programs_[2]->Usage(), programs_[3]->Usage()};
  }

  uint16_t aport() const { return aport_; }
  uint16_t bport() const { return bport_; }
  const NodeIdentity& r() const { return r_; }

 private:
  Program& Add(const std::string& name, const std::string& binary, const std::string& conf, const std::string& cwd) {
    programs_.push_back(std::make_unique<Program>(name, std::vector<std::string>{binary, "-c", conf}, cwd,
                                                  root_ + "/" + name + ".log"));
    return *programs_.back();
  }

  // The node's identity, and its HTTP port once the interface answers.
  static std::string Online(Program& node, NodeIdentity& id, uint16_t& port) {
    const auto line = node.WaitFor([](const std::string& l) { return l.rfind("identity ", 0) == 0; }, seconds(60));
    if (!line) return node.name() + ": no identity line";
    const auto j = nlohmann::json::parse(line->substr(9), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return node.name() + ": bad identity " + *line;
    id.nodeId = j.value("nodeid", "");
    id.curPub = j.value("curpub", "");
    const auto digits = node.WaitFor(
        [](const std::string& l) {
          return !l.empty() && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; });
        },
        seconds(60));
    if (!digits) return node.name() + ": no HTTP port line";
    port = static_cast<uint16_t>(std::stoul(*digits));
    const auto end = Clock::now() + seconds(60);
    HttpClient client(port);
    while (!client.Post("/GetUserinfo", R"({"addrNet":""})", seconds(10))) {
      if (Clock::now() > end) return node.name() + ": HTTP interface does not answer";
      std::this_thread::sleep_for(milliseconds(200));
    }
    return "";
  }

  std::optional<utils::testutil::TempDir> dir_;
  std::string root_;
  std::vector<std::unique_ptr<Program>> programs_;
  uint16_t aport_ = 0;
  uint16_t bport_ = 0;
  NodeIdentity r_;
};

// The answer's "code" (the HTTP status must be 200), or -1.
int CodeOf(const std::optional<HttpClient::Answer>& a, nlohmann::json* out = nullptr) {
  if (!a || a->status != 200) return -1;
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) return -1;
  const int code = j["code"].get<int>();
  if (out) *out = std::move(j);
  return code;
}

void BM_Delivery(benchmark::State& state) {
  Network net;
  if (const auto e = net.Start(); !e.empty()) {
    net.StopAll();
    return state.SkipWithError(e.c_str());
  }
  HttpClient a(net.aport());
  // S, a new identity made on A, with its profile.
  nlohmann::json made;
  if (CodeOf(a.Post("/CreateKeyStore", R"({"count":1})"), &made) != 200 || !made["data"].is_array() ||
      made["data"].size() != 1) {
    return state.SkipWithError("/CreateKeyStore failed");
  }
  const auto& s = made["data"][0];
  auto field = [&](const char* k) { return s.value(k, ""); };
  {
    utils::JsonWriter w;
    w.BeginObject()
        .Key("nodeID").String(field("nodeID"))
        .Key("priKey").String(field("priKey"))
        .Key("data").BeginObject()
        .Key("nic").String("S")
        .Key("version").String("1")
        .Key("pubKey").String(field("curKey"))
        .Key("pubCurve").String(field("pubKey"))
        .EndObject()
        .EndObject();
    if (CodeOf(a.Post("/UpdateUserInfo", w.Take())) != 200) return state.SkipWithError("/UpdateUserInfo failed");
  }
  // The websocket client on B; its answer to an unknown method shows it is
  // served.
  const std::string nonce = Nonce();
  const std::string from = field("nodeID");
  Arrivals arrivals(kWarmup + kMessages);
  std::atomic<bool> answered{false};
  WsClient ws(net.bport(), "/ws", [&](std::string_view frame, Clock::time_point at) {
    if (frame.find("\"invalid method\"") != std::string_view::npos) answered = true;
    for (int seq : DeliveredSeqs(frame, from, nonce)) arrivals.Mark(seq, at);
  });
  if (!ws.open()) return state.SkipWithError("websocket on B: no handshake");
  {
    utils::JsonWriter w;
    w.BeginObject().Key("method").String("Foo").Key("nodeID").String(net.r().nodeId).Key("param").String("").EndObject();
    ws.Send(w.Take());
    const auto end = Clock::now() + seconds(10);
    while (!answered && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
    if (!answered) return state.SkipWithError("websocket on B: no answer");
  }
  auto send = [&](int seq) {
    utils::JsonWriter w;
    w.BeginObject()
        .Key("nodeID").String(from)
        .Key("priKey").String(field("priKey"))
        .Key("pubKey").String(field("pubKey"))
        .Key("curPub").String(field("curKey"))
        .Key("changePri").String(field("changePri"))
        .Key("msg").String(TextOf(nonce, seq))
        .Key("toId").String(net.r().nodeId)
        .Key("toPuk").String(net.r().curPub)
        .EndObject();
    return CodeOf(a.Post("/SendMsg", w.Take())) == 200;
  };
  Summary sum;
  // What each program spends per timed message, and its threads at the end.
  std::vector<std::array<ProgramUsage, 3>> usage;
  const bool measured = TimedLoop(state, arrivals, send, sum, [&] { usage.push_back(net.Usage()); });
  ws.Close();
  const std::string faults = net.StopAll();
  const bool clean = faults.empty();
  if (!clean) std::fprintf(stderr, "delivery_bench: unclean stop:%s\n", faults.c_str());
  if (!measured) return;
  Report(state, sum);
  state.counters["clean_exit"] = clean ? 1 : 0;
  if (usage.size() == 2) {
    const char* names[] = {"h", "a", "b"};
    for (int i = 0; i < 3; ++i) {
      state.counters[std::string("cpu_ms_per_msg_") + names[i]] =
          (usage[1][i].cpuSeconds - usage[0][i].cpuSeconds) * 1000.0 / kMessages;
      state.counters[std::string("threads_") + names[i]] = usage[1][i].threads;
      state.counters[std::string("sleeps_per_msg_") + names[i]] =
          (static_cast<double>(usage[1][i].sleeps) - static_cast<double>(usage[0][i].sleeps)) / kMessages;
    }
  }
  deliveryP50 = sum.p50;
  if (anchorP50) state.counters["p50_vs_anchor"] = sum.p50 / *anchorP50;
}

// ---- The anchor: HTTP -> raw TCP -> websocket in this process --------------

// The relay's two ends on blocking sockets, each on its own thread: the
// HTTP server writes each POST's body, length first, to the link; the relay
// end writes what the link carries as one websocket frame.
class BareRelay {
 public:
  BareRelay()
      : httpAcceptor_(ioc_, Loopback()), linkAcceptor_(ioc_, Loopback()), wsAcceptor_(ioc_, Loopback()),
        httpConn_(ioc_), linkOut_(ioc_), linkIn_(ioc_), wsConn_(ioc_) {}
  ~BareRelay() { Join(); }

  uint16_t httpPort() const { return httpAcceptor_.local_endpoint().port(); }
  uint16_t wsPort() const { return wsAcceptor_.local_endpoint().port(); }

  // The link dialled and taken here (the kernel finishes a loopback connect
  // before the accept).
  bool OpenLink() {
    beast::error_code ec;
    linkOut_.connect(linkAcceptor_.local_endpoint(), ec);
    if (!ec) linkAcceptor_.accept(linkIn_, ec);
    if (ec) return false;
    linkOut_.set_option(tcp::no_delay(true));
    linkIn_.set_option(tcp::no_delay(true));
    return true;
  }

  // Takes the client's HTTP connection and websocket (both already dialled)
  // and starts both ends.
  void Serve() {
    http_ = std::thread([this] { ServeHttp(); });
    relay_ = std::thread([this] { Relay(); });
  }

  void Join() {
    if (http_.joinable()) http_.join();
    if (relay_.joinable()) relay_.join();
  }

 private:
  static tcp::endpoint Loopback() { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0); }

  void ServeHttp() {
    beast::error_code ec;
    httpAcceptor_.accept(httpConn_, ec);
    if (!ec) httpConn_.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(httpConn_, buf, req, ec);
      if (ec) break;
      const std::string& body = req.body();
      const uint32_t n = static_cast<uint32_t>(body.size());
      const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      const std::array<asio::const_buffer, 2> parts{asio::buffer(len), asio::buffer(body)};
      asio::write(linkOut_, parts, ec);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = R"({"code":200,"msg":"ok"})";
      res.prepare_payload();
      http::write(httpConn_, res, ec);
    }
    beast::error_code ignored;
    linkOut_.shutdown(tcp::socket::shutdown_send, ignored);
    httpConn_.close(ignored);
  }

  void Relay() {
    websocket::stream<tcp::socket&> ws(wsConn_);
    beast::error_code ec;
    wsAcceptor_.accept(wsConn_, ec);
    if (!ec) wsConn_.set_option(tcp::no_delay(true));
    if (!ec) ws.accept(ec);
    ws.text(true);
    std::string body;
    while (!ec) {
      unsigned char len[4];
      asio::read(linkIn_, asio::buffer(len), ec);
      if (ec) break;
      body.resize((uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3]);
      asio::read(linkIn_, asio::buffer(body), ec);
      if (!ec) ws.write(asio::buffer(body), ec);
    }
    beast::error_code ignored;
    wsConn_.shutdown(tcp::socket::shutdown_both, ignored);
    wsConn_.close(ignored);
  }

  asio::io_context ioc_;
  tcp::acceptor httpAcceptor_;
  tcp::acceptor linkAcceptor_;
  tcp::acceptor wsAcceptor_;
  tcp::socket httpConn_;
  tcp::socket linkOut_;
  tcp::socket linkIn_;
  tcp::socket wsConn_;
  std::thread http_;
  std::thread relay_;
};

void BM_Anchor(benchmark::State& state) {
  BareRelay relay;
  if (!relay.OpenLink()) return state.SkipWithError("relay link failed");
  relay.Serve();
  const std::string nonce = Nonce();
  Arrivals arrivals(kWarmup + kMessages);
  Summary sum;
  bool measured = false;
  {
    HttpClient client(relay.httpPort());
    WsClient ws(relay.wsPort(), "/", [&](std::string_view frame, Clock::time_point at) {
      const auto j = nlohmann::json::parse(frame, nullptr, false);
      if (!j.is_discarded() && j.is_object()) arrivals.Mark(SeqOf(j.value("msg", ""), nonce), at);
    });
    if (!ws.open()) {
      state.SkipWithError("relay websocket: no handshake");
    } else {
      // A body of the same form and about the same size as the delivery's.
      const std::string key(64, 'k');
      auto send = [&](int seq) {
        utils::JsonWriter w;
        w.BeginObject()
            .Key("nodeID").String(key)
            .Key("priKey").String(key)
            .Key("pubKey").String(key)
            .Key("curPub").String(key)
            .Key("changePri").String(key)
            .Key("msg").String(TextOf(nonce, seq))
            .Key("toId").String(key)
            .Key("toPuk").String(key)
            .EndObject();
        return CodeOf(client.Post("/SendMsg", w.Take())) == 200;
      };
      // The whole process's CPU: client and both relay ends.
      std::vector<double> cpu;
      measured = TimedLoop(state, arrivals, send, sum, [&] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        cpu.push_back(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
      });
      if (cpu.size() == 2) state.counters["cpu_ms_per_msg"] = (cpu[1] - cpu[0]) * 1000.0 / kMessages;
    }
    // The client's HTTP connection closes here, which ends both relay ends.
  }
  relay.Join();
  if (!measured) return;
  Report(state, sum);
  anchorP50 = sum.p50;
  if (deliveryP50) state.counters["p50_vs_anchor"] = *deliveryP50 / sum.p50;
}

BENCHMARK(BM_Anchor)->Iterations(kMessages)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delivery)->Iterations(kMessages)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace delivery_bench

int main(int argc, char** argv) {
  // Our own flags go before the library sees the rest. The programs run in
  // folders of their own, so their paths are made absolute here.
  const auto program = [](std::string_view path) { return std::filesystem::absolute(std::string(path)).string(); };
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.rfind("--overlay_host=", 0) == 0) {
      delivery_bench::hostBinary = program(a.substr(15));
    } else if (a.rfind("--delivery_dir=", 0) == 0) {
      delivery_bench::keptDir = std::string(a.substr(15));
    } else if (a.rfind("--zelbnode=", 0) == 0) {
      delivery_bench::nodeBinary = program(a.substr(11));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (delivery_bench::anchorP50 && delivery_bench::deliveryP50) {
    std::printf("delivery p50 %.3f ms, anchor p50 %.3f ms: ratio %.1f\n", *delivery_bench::deliveryP50,
                *delivery_bench::anchorP50, *delivery_bench::deliveryP50 / *delivery_bench::anchorP50);
  }
  return 0;
}
