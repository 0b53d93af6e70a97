// The node program as a real process behind a proxy area on loopback: it
// starts from its configuration file, prints its identity, joins, uploads
// its own profile (700) and ends on SIGINT or SIGTERM; its start fills the
// wallet's coin registry; bad command lines and configurations stop it with
// a non-zero status.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/module/im/testing/proxy_area.h"

extern char** environ;

namespace node_program_test {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using zelbsdk::module::im::testing::Proxy;
using zelbsdk::module::im::testing::TempDir;
namespace fs = std::filesystem;

std::string Program() {
  const char* p = std::getenv("ZELBNODE");
  return p != nullptr ? p : "zelbnode";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program with its output in files.
struct NodeRun {
  NodeRun(const std::string& dir, std::vector<std::string> args) : out(dir + "/out.txt"), err(dir + "/err.txt") {
    args.insert(args.begin(), Program());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
  }
  ~NodeRun() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      Wait();
    }
  }
  // The exit status, or -1 when it did not end within the limit.
  int Wait(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Whether the process has installed its own handler for sig: before
  // that, a signal ends it by the default action.
  bool Catches(int sig) {
    std::istringstream lines(ReadAll("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
  }
  bool OutHas(std::string_view text) { return ReadAll(out).find(text) != std::string::npos; }
  bool ErrHas(std::string_view text) { return ReadAll(err).find(text) != std::string::npos; }
  // The JSON object of the "identity" line, once printed.
  nlohmann::json Identity() {
    std::istringstream lines(ReadAll(out));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("identity ")) return nlohmann::json::parse(line.substr(9), nullptr, false);
    }
    return nullptr;
  }

  std::string out, err;
  pid_t pid = -1;
  bool exited = false;
};

class NodeProgram : public ::testing::Test {
 protected:
  NodeProgram() : dir_(TempDir("node_program")) {
    proxy_.area->Messaging().Register_p2p(700, [this](auto*, const auto&, rive2duraz::message_center::Message& m) {
      go_protos::GlobalBusinessReq env;
      if (!m.Body || !env.Unmarshal(m.Body->GetContent())) return;
      auto msg = zelbim::bean::ParseUserMessage(env.GetData());
      if (!msg) return;
      std::lock_guard lock(mu_);
      uploads_.push_back(*msg);
    });
  }

  // A configuration file in the test's folder; keys spelled in mixed case.
  std::string Config(const std::string& name, const std::string& imPwd, const std::string& remote,
                     const std::string& area = "  ") {
    nlohmann::json j = {{"CONF", dir_ + "/node/conf"}, {"AddrPre", "ZELB"}, {"PWD", "root pwd"},
                        {"ImPwd", imPwd},              {"remoteADDR", remote}, {"areaName", area},
                        {"port", 0},                   {"l2RpcUser", "l2 user"}, {"l2RpcPasswd", "l2 secret"}};
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << j.dump();
    return path;
  }

  std::vector<zelbim::bean::UserMessage> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }

  std::string dir_;
  Proxy proxy_{'p'};
  std::mutex mu_;
  std::vector<zelbim::bean::UserMessage> uploads_;  // guarded by mu_
};

TEST_F(NodeProgram, StartsJoinsUploadsItsProfileAndStopsOnEitherSignal) {
  const std::string conf = Config("node.json", "net pwd", proxy_.Remote());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const size_t before = Uploads().size();
    NodeRun run(dir_, {"-c", conf});
    ASSERT_TRUE(Eventually([&] { return run.Identity().is_object(); }, 30s)) << ReadAll(run.err);
    const nlohmann::json id = run.Identity();
    const std::string nodeid = id["nodeid"];
    EXPECT_EQ(id["edpub"].get<std::string>().size(), 64u);
    EXPECT_EQ(id["curpub"].get<std::string>().size(), 64u);
    EXPECT_FALSE(run.OutHas("root pwd"));
    EXPECT_FALSE(run.OutHas("net pwd"));
    EXPECT_FALSE(run.OutHas("l2 user") || run.ErrHas("l2 user"));
    EXPECT_FALSE(run.OutHas("l2 secret") || run.ErrHas("l2 secret"));

    // The blank area name left the default one, which the proxy serves.
    ASSERT_TRUE(Eventually([&] { return Uploads().size() > before; }, 30s)) << ReadAll(run.out);
    const zelbim::bean::UserMessage up = Uploads().back();
    EXPECT_EQ(rive2duraz::nodestore::address::B58String(up.To), nodeid);  // the own upload names no sender
    EXPECT_EQ(up.Version, 2u);
    go_protos::UserInfoMsg info;
    ASSERT_TRUE(info.Unmarshal(up.Content));
    EXPECT_EQ(info.Nic, nodeid.substr(0, 6));
    EXPECT_EQ(info.Version, "1");
    EXPECT_EQ(info.PfpId, "1");
    EXPECT_EQ(info.PubKey, id["curpub"].get<std::string>());
    EXPECT_EQ(info.PubCurve, id["edpub"].get<std::string>());
    EXPECT_TRUE(run.ErrHas("start.cpp:"));  // the standard log names the calling file
    EXPECT_TRUE(run.ErrHas("------------> areaName:   \n"));
    // The reward contract's interface was parsed at start-up.
    const std::string events =
        "reward contract events: LogRewardHistory 900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983, "
        "LogCommunityRewardPool 02cba861472fe08dca0820f37bb0d7194b85309abefa8ac3f04733b987ce8afc";
    EXPECT_TRUE(run.OutHas(events) || ReadAll(dir_ + "/node/conf/log.txt").find(events) != std::string::npos)
        << ReadAll(run.out);

    // Serving: the reader runs after the second pause, then the node waits
    // for the signal.
    ASSERT_TRUE(Eventually([&] { return run.Catches(SIGINT) && run.Catches(SIGTERM); }, 30s));
    EXPECT_TRUE(run.OutHas("UpdateIsAllRead"));
    kill(run.pid, sig);
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_TRUE(run.OutHas("server shutdown\n"));
  }
}

// The start-up fills the wallet's coin registry under the upper-cased
// address prefix: a prefix naming a chain coin replaces it, with a warning.
TEST_F(NodeProgram, StartFillsTheCoinRegistryUnderThePrefix) {
  nlohmann::json j = nlohmann::json::parse(ReadAll(Config("btc.json", "net pwd", proxy_.Remote())));
  j["AddrPre"] = "btc";
  std::ofstream(dir_ + "/btc.json") << j.dump();
  NodeRun run(dir_, {"-c", dir_ + "/btc.json"});
  ASSERT_TRUE(Eventually([&] { return run.Identity().is_object(); }, 30s)) << ReadAll(run.err);
  EXPECT_TRUE(run.ErrHas(R"("coin":"BTC")")) << ReadAll(run.err);
  EXPECT_TRUE(run.ErrHas("the chain coin's name replaces a registered coin")) << ReadAll(run.err);
  kill(run.pid, SIGTERM);
  EXPECT_NE(run.Wait(), -1);
}

TEST_F(NodeProgram, BadStartsExitWithAnError) {
  // The key store made by the first run; a second run with another network
  // password cannot open its keys.
  {
    NodeRun first(dir_, {"--conf", Config("good.json", "net pwd", proxy_.Remote())});
    ASSERT_TRUE(Eventually([&] { return first.Identity().is_object(); }, 30s)) << ReadAll(first.err);
    kill(first.pid, SIGKILL);
    first.Wait();
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string errHas;
  } cases[] = {
      {"unknown option", {"-x"}, "-c, --conf= config name (default: config.json)"},
      {"unreadable config", {"-c", dir_ + "/missing.json"}, "missing.json"},
      {"not JSON", {"-c", [&] {
                      std::ofstream(dir_ + "/bad.json") << "{conf:";
                      return dir_ + "/bad.json";
                    }()},
       "config is not JSON"},
      {"wrong network password", {"-c", Config("wrong.json", "other pwd", proxy_.Remote())}, "GetNetAddrKeyPair err: "},
      {"remote address without port", {"-c", Config("noport.json", "net pwd", "127.0.0.1")}, "\"code\":500"},
      {"no config file in the working folder", {}, "config.json"},
      // The start-up reads the L2 login from the settings.
      {"L2 RPC password of the wrong type", {"-c", [&] {
                      nlohmann::json j = nlohmann::json::parse(ReadAll(Config("l2.json", "net pwd", proxy_.Remote())));
                      j["l2RpcPasswd"] = 5;
                      std::ofstream(dir_ + "/l2.json") << j.dump();
                      return dir_ + "/l2.json";
                    }()},
       "config key \"l2RpcPasswd\": cannot take a number as a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRun run(dir_, c.args);
    const int status = run.Wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_TRUE(run.ErrHas(c.errHas)) << ReadAll(run.err);
    EXPECT_FALSE(run.OutHas("server shutdown"));
  }
}

}  // namespace
}  // namespace node_program_test
