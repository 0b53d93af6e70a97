#include "zelbsdk/module/im/overlay_start.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "utils/testing/temp_dir.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/module/im/device_register.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::module::im {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

TEST(SetAreaName, TrimsAndRefusesBlanks) {
  const std::string before = config::AreaName;
  EXPECT_EQ(SetAreaName(" x "), R"({"code":200,"data":"ok"})");
  EXPECT_EQ(config::AreaName, "x");
  EXPECT_EQ(SetAreaName("  "), R"({"code":500,"data":"fail"})");
  EXPECT_EQ(config::AreaName, "x");
  config::AreaName = before;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InitMachineIdV2, FileAndStoreRows) {
  ::utils::testutil::TempDir store("mid_store");
  utils::Init(store.path());
  ASSERT_NE(utils::LocalDb(), nullptr);
  struct Row {
    const char* name;
    std::optional<std::string> file;   // content, none: no file
    std::optional<std::string> stored;  // store value 0x02
    std::string id;                     // "" : a new "win…" id
    std::string fileAfter;              // "" : the id
  };
  const Row rows[] = {
      {"file abc", "abc", std::nullopt, "winabc", "abc"},
      {"file win12", "win12", "other", "win12", "win12"},
      {"empty file filled", "", std::nullopt, "", ""},
      {"no file, store 7f00", std::nullopt, "7f00", "win7f00", ""},
      {"no file, store win55", std::nullopt, "win55", "win55", ""},
      {"no file, empty store", std::nullopt, std::nullopt, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::utils::testutil::TempDir parent("mid");
    const fs::path dir = fs::path(parent.path()) / "nested" / "dir";
    if (r.file) {
      fs::create_directories(dir);
      std::ofstream(dir / "machineID", std::ios::binary) << *r.file;
    }
    (void)utils::LocalDb()->Del(config::MachineIdKey);
    if (r.stored) ASSERT_TRUE(utils::LocalDb()->Set(config::MachineIdKey, *r.stored).has_value());
    SetMachineId("");
    ASSERT_TRUE(InitMachineIdV2(dir.string()).has_value());
    const std::string id = MachineId();
    if (r.id.empty()) {
      EXPECT_TRUE(id.starts_with("win")) << id;
      EXPECT_GT(id.size(), 3u);
    } else {
      EXPECT_EQ(id, r.id);
    }
    EXPECT_EQ(ReadFile(dir / "machineID"), r.fileAfter.empty() ? id : r.fileAfter);
  }
}

TEST(GetWinProxy, TheSettingSplitAtItsColon) {
  struct Row {
    const char* setting;
    std::string host, port;
  };
  const Row rows[] = {{"", "", ""}, {"proxyhost", "", ""}, {"10.0.0.1:8080", "10.0.0.1", "8080"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.setting);
    LookupProxy = r.setting;
    auto p = GetWinProxy();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->first, r.host);
    EXPECT_EQ(p->second, r.port);
  }
  LookupProxy.clear();
}

TEST(RegistrationGate, ANewerRunStopsTheRunningOneButNotItself) {
  RegistrationGate gate;
  const uint64_t first = gate.Begin();
  EXPECT_FALSE(gate.TakeStop(first));
  // A newer run asks the running one to stop and waits for its end.
  auto second = std::async(std::launch::async, [&] { return gate.Begin(); });
  while (!gate.TakeStop(first)) std::this_thread::sleep_for(1ms);
  gate.End(first);
  const uint64_t next = second.get();
  EXPECT_FALSE(gate.TakeStop(next));

  // A stop the running run never took (it ended by itself) spares the
  // run after it.
  auto third = std::async(std::launch::async, [&] { return gate.Begin(); });
  std::this_thread::sleep_for(50ms);  // the stop for `next` is posted
  gate.End(next);                    // ends without looking
  const uint64_t after = third.get();
  EXPECT_FALSE(gate.TakeStop(after));
  gate.End(after);
}

// A loopback HTTP server answering every request with one fixed reply after
// a delay; a silent one never answers. Records the request lines.
class FakeHttp {
 public:
  FakeHttp(int status, std::string body, std::chrono::milliseconds delay = 0ms, bool silent = false)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, status, body = std::move(body), delay, silent] {
      for (;;) {
        auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec || stop_) return;
        workers_.emplace_back([this, sock, status, body, delay, silent] {
          asio::streambuf buf;
          boost::system::error_code rec;
          asio::read_until(*sock, buf, "\r\n\r\n", rec);
          {
            std::lock_guard lock(mu_);
            std::istream in(&buf);
            std::string line;
            std::getline(in, line);
            lines_.push_back(line);
          }
          if (silent) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_.load(); });
            return;
          }
          std::this_thread::sleep_for(delay);
          const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          asio::write(*sock, asio::buffer(reply), rec);
        });
      }
    });
  }
  ~FakeHttp() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ip"; }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;  // the accept thread's alone until it ends
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::atomic<bool> stop_{false};
};

TEST(GetLocalIpV2, FirstAddressWinsAndErrorPagesAreIgnored) {
  FakeHttp slow(200, "5.6.7.8", 400ms);
  FakeHttp fast(200, " 1.2.3.4\r\n\t");
  FakeHttp notFound(404, "9.9.9.9");
  FakeHttp notAnIp(200, "<html>busy</html>");
  IpEchoServices = {notFound.Url(), slow.Url(), notAnIp.Url(), fast.Url()};
  EXPECT_EQ(GetLocalIpV2().value(), "1.2.3.4");
  IpEchoServices = {notFound.Url(), notAnIp.Url(), slow.Url()};
  EXPECT_EQ(GetLocalIpV2().value(), "5.6.7.8");
  IpEchoServices = {notFound.Url(), notAnIp.Url()};
  EXPECT_EQ(GetLocalIpV2().value(), "");
  IpEchoServices.clear();
}

TEST(GetLocalIpV2, SilenceGivesEmptyAfterTheLimit) {
  FakeHttp silent(200, "", 0ms, true);
  IpEchoServices = {silent.Url()};
  EXPECT_EQ(GetLocalIpV2().value(), "");
  IpEchoServices.clear();
}

TEST(GetLocalIpV2, GoesThroughTheSetProxy) {
  FakeHttp proxy(200, "4.3.2.1");
  LookupProxy = "127.0.0.1:" + std::to_string(proxy.Port());
  IpEchoServices = {"http://echo.invalid/ip"};
  EXPECT_EQ(GetLocalIpV2().value(), "4.3.2.1");
  const auto lines = proxy.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("GET http://echo.invalid/ip ")) << lines[0];
  LookupProxy.clear();
  IpEchoServices.clear();
}

}  // namespace
}  // namespace zelbsdk::module::im
