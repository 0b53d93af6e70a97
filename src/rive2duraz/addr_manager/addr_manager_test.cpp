#include "rive2duraz/addr_manager/addr_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/testing/log_capture.h"

namespace rive2duraz::addr_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Answers from a table; a name marked slow blocks until the resolver is
// released, which its destructor does.
class FakeResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  std::string slow;

  ~FakeResolver() override { Release(); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

  utils::Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    ++calls_;
    if (host == slow) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    auto it = answers.find(host);
    if (it == answers.end()) return utils::Fail("lookup " + host + ": no such host");
    return it->second;
  }

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

class TempConf {
 public:
  TempConf() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "addr_manager_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempConf() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name) << text; }

 private:
  std::string dir_;
};

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::GreaterThanSelfMaxConn = 99;
    config::OnlyConnectList.Set({"1.1.1.1:1"});
    config::BlockAddress.Set({"blocked"});
  }
  void TearDown() override {
    config::GreaterThanSelfMaxConn = config::GreaterThanSelfMaxConn_default;
    config::OnlyConnectList.Set({});
    config::BlockAddress.Set({});
  }
  TempConf conf_;
};

TEST_F(ConfigFileTest, RingLimit) {
  struct Case {
    const char* file;  // null: no file
    int64_t want;
    const char* log;
  } cases[] = {
      {R"({"p2p_max_greater_conn": 8})", 8, ""},
      {R"({"p2p_max_greater_conn": 7.9})", 7, ""},
      {R"({"p2p_max_greater_conn": -7.9})", 20, ""},
      {R"({"p2p_max_greater_conn": 0.5})", 20, ""},
      {R"({"p2p_max_greater_conn": 0})", 20, ""},
      {R"({"p2p_max_greater_conn": -3})", 20, ""},
      {R"({"p2p_max_greater_conn": 1e3})", 1000, ""},
      {R"({"p2p_max_greater_conn": 1e300})", 20, ""},
      {R"({"p2p_max_greater_conn": "8"})", 2, ""},
      {R"({"p2p_max_greater_conn": true})", 2, ""},
      {R"({"p2p_max_greater_conn": null})", 2, ""},
      {R"({"p2p_max_greater_conn": [8]})", 2, ""},
      {R"({})", 20, ""},
      {R"({"other": 8})", 20, ""},
      {R"(null)", 20, ""},
      {R"({"p2p_max_greater_conn": 8)", 20, "parse p2p config file err:"},
      {R"([8])", 20, "parse p2p config file err:"},
      {nullptr, 20, "load p2p config file, err : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    std::filesystem::remove(conf_.dir() + "/config.json");
    if (c.file) conf_.Write("config.json", c.file);
    engine::testing::LogCapture log;
    config::GreaterThanSelfMaxConn = 99;
    AddrManager m(conf_.dir());
    m.LoadPeerInfo("area");
    EXPECT_EQ(config::GreaterThanSelfMaxConn.load(), c.want);
    EXPECT_EQ(log.Count("in the new rules, node max connection num of single direction: " + std::to_string(c.want)),
              1);
    if (*c.log) {
      EXPECT_EQ(log.Count(c.log), 1) << log.Text();
    }
    EXPECT_EQ(log.Count("parse p2p config file err:"), std::string(c.log).starts_with("parse") ? 1 : 0);
    EXPECT_EQ(log.Count("load p2p config file"), std::string(c.log).starts_with("load") ? 1 : 0);
  }
}

TEST_F(ConfigFileTest, Lists) {
  struct Case {
    const char* file;
    std::vector<std::string> only, block;
    int decodeErrors;
  } cases[] = {
      {R"({"p2p_only_connect_list": ["2.2.2.2:2", "3.3.3.3:3"], "p2p_block_address": ["x", "y"]})",
       {"2.2.2.2:2", "3.3.3.3:3"}, {"x", "y"}, 0},
      {R"({"p2p_only_connect_list": []})", {}, {"blocked"}, 0},
      {R"({"p2p_only_connect_list": "2.2.2.2:2"})", {"1.1.1.1:1"}, {"blocked"}, 1},
      {R"({"p2p_block_address": ["x", 3]})", {"1.1.1.1:1"}, {"blocked"}, 1},
      {R"({"p2p_block_address": {"x": "y"}, "p2p_only_connect_list": null})", {"1.1.1.1:1"}, {"blocked"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SetUp();
    conf_.Write("config.json", c.file);
    engine::testing::LogCapture log;
    AddrManager(conf_.dir()).LoadPeerInfo("area");
    EXPECT_EQ(config::OnlyConnectList.Get(), c.only);
    EXPECT_EQ(config::BlockAddress.Get(), c.block);
    EXPECT_EQ(log.Count("cannot decode"), c.decodeErrors) << log.Text();
  }
}

TEST(EntryFile, MembersWithTextValues) {
  TempConf conf;
  conf.Write("nodeEntry.json", R"({"1.2.3.4:19960": "", "5.6.7.8:19960": "x", "seed.example.org:80": "y"})");
  AddrManager m(conf.dir());
  EXPECT_THAT(m.LoadSuperPeerEntry("area"),
              UnorderedElementsAre("1.2.3.4:19960", "5.6.7.8:19960", "seed.example.org:80"));
  EXPECT_EQ(m.Entries().size(), 3u);
  EXPECT_EQ(m.Entries().at("5.6.7.8:19960"), "area");
}

TEST(EntryFile, ABadMemberSpoilsTheWholeFile) {
  struct Case {
    const char* file;
  } cases[] = {
      {R"({"1.2.3.4:19960": "", "5.6.7.8:19960": 1})"},
      {R"({"1.2.3.4:19960": null})"},
      {R"([["1.2.3.4:19960", ""]])"},
      {R"({"1.2.3.4:19960": "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    engine::testing::LogCapture log;
    AddrManager m;
    EXPECT_THAT(m.parseSuperPeerEntry("area", c.file), IsEmpty());
    EXPECT_THAT(m.Entries(), IsEmpty());
    EXPECT_EQ(log.Count("parse super node addrs list err:"), 1);
  }
}

TEST(EntryFile, MissingFileGivesNothingSilently) {
  TempConf conf;
  engine::testing::LogCapture log;
  AddrManager m(conf.dir());
  EXPECT_THAT(m.LoadSuperPeerEntry("area"), IsEmpty());
  EXPECT_EQ(log.Text(), "");
}

TEST(EntryFile, BuiltInEntriesReplaceTheFile) {
  TempConf conf;
  conf.Write("nodeEntry.json", R"({"1.2.3.4:1": ""})");
  config::Entry.Set({"9.9.9.9:9"});
  AddrManager m(conf.dir());
  EXPECT_THAT(m.LoadSuperPeerEntry("area"), ElementsAre("9.9.9.9:9"));
  EXPECT_EQ(m.Entries(), (std::map<std::string, std::string>{{"9.9.9.9:9", "area"}}));
  config::Entry.Set({});
}

TEST(EntryFile, SetDiscoverEntryPath) {
  TempConf conf;
  conf.Write("other.json", R"({"1.2.3.4:1": ""})");
  AddrManager m("/nonexistent");
  EXPECT_EQ(m.DiscoverEntryPath(), "/nonexistent/nodeEntry.json");
  EXPECT_EQ(m.P2pMaxConnPath(), "/nonexistent/config.json");
  m.SetDiscoverEntryPath(conf.dir() + "/other.json");
  EXPECT_THAT(m.LoadSuperPeerEntry("area"), ElementsAre("1.2.3.4:1"));
}

TEST(EntryFile, DefaultPaths) {
  AddrManager m;
  EXPECT_EQ(m.DiscoverEntryPath(), "conf/nodeEntry.json");
  EXPECT_EQ(m.P2pMaxConnPath(), "conf/config.json");
}

class SavedEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = utils::CreateLevelDB(conf_.dir() + "/db");
    ASSERT_TRUE(store);
    store_ = std::shared_ptr<utils::LevelDB>(std::move(*store));
    m_.SetLevelDB(store_);
  }
  const std::string area_ = std::string(32, 'A');
  TempConf conf_;
  std::shared_ptr<utils::LevelDB> store_;
  AddrManager m_{"/nonexistent"};
};

TEST_F(SavedEntriesTest, RoundTripUnderTheAreaKey) {
  m_.SavePeerEntryToDB({"1.2.3.4:1", "5.6.7.8:2"}, area_);
  EXPECT_THAT(m_.loadByDB(area_), ElementsAre("1.2.3.4:1", "5.6.7.8:2"));
  // 0x01 and the 32-byte name, through the key codec; a JSON array of texts.
  auto raw = store_->Find(std::string("\x01", 1) + area_);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"(["1.2.3.4:1","5.6.7.8:2"])");
  m_.SavePeerEntryToDB({}, area_);
  EXPECT_EQ(*store_->Find(std::string("\x01", 1) + area_), "[]");
}

TEST_F(SavedEntriesTest, BareKeyServesEveryAreaAndTheAreaKeyWins) {
  ASSERT_TRUE(store_->Save(std::string("\x01", 1), R"(["9.9.9.9:9"])"));
  EXPECT_THAT(m_.loadByDB(area_), ElementsAre("9.9.9.9:9"));
  EXPECT_THAT(m_.loadByDB(std::string(32, 'B')), ElementsAre("9.9.9.9:9"));
  m_.SavePeerEntryToDB({"1.2.3.4:1"}, area_);
  EXPECT_THAT(m_.loadByDB(area_), ElementsAre("1.2.3.4:1"));
}

TEST_F(SavedEntriesTest, UndecodableListGivesNothing) {
  ASSERT_TRUE(store_->Save(std::string("\x01", 1) + area_, R"({"a": 1})"));
  engine::testing::LogCapture log;
  EXPECT_THAT(m_.loadByDB(area_), IsEmpty());
  EXPECT_EQ(log.Count("unmarshal error:"), 1);
}

TEST_F(SavedEntriesTest, WithoutAStoreNothingIsSavedOrRead) {
  AddrManager m("/nonexistent");
  m.SavePeerEntryToDB({"1.2.3.4:1"}, area_);
  EXPECT_THAT(m.loadByDB(area_), IsEmpty());
  EXPECT_FALSE(store_->Find(std::string("\x01", 1) + area_));
}

TEST_F(SavedEntriesTest, LoadAddrForAllSortsNamesFromAddresses) {
  conf_.Write("nodeEntry.json", R"({"seed.example.org:80": "", "seed.example.org": "", "1.2.3.4:1": ""})");
  m_.SetDiscoverEntryPath(conf_.dir() + "/nodeEntry.json");
  m_.SavePeerEntryToDB({"5.6.7.8:2", "node.example.net"}, area_);
  m_.AddSuperPeerAddr(area_, "7.7.7.7:7");
  m_.AddSuperPeerAddr("other area", "8.8.8.8:8");
  auto [addrs, hosts] = m_.LoadAddrForAll(area_);
  // The file's entries were already filed for the area when the loader ran,
  // and the loader returns them once more.
  EXPECT_THAT(addrs, UnorderedElementsAre("7.7.7.7:7", "5.6.7.8:2", "seed.example.org:80", "1.2.3.4:1"));
  EXPECT_THAT(hosts, UnorderedElementsAre("node.example.net", "seed.example.org"));
  auto [again, againHosts] = m_.LoadAddrForAll(area_);
  EXPECT_EQ(std::count(again.begin(), again.end(), "1.2.3.4:1"), 2);
}

TEST(AddrTable, RemoveIP) {
  AddrManager m;
  m.AddSuperPeerAddr("a", "1.2.3.4:5");
  m.AddSuperPeerAddr("a", "[::1]:5");
  m.AddSuperPeerAddr("a", "::1:5");
  m.RemoveIP("::1", 5);
  EXPECT_THAT(m.Entries(), UnorderedElementsAre(std::pair<const std::string, std::string>("1.2.3.4:5", "a"),
                                                std::pair<const std::string, std::string>("::1:5", "a")));
  m.RemoveIP("1.2.3.4", 5);
  m.AddSuperPeerAddr("b", "::1:5");  // replaces the area
  EXPECT_EQ(m.Entries(), (std::map<std::string, std::string>{{"::1:5", "b"}}));
}

// A listening TCP socket on loopback, and a port that nothing listens on.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(AddrTable, CheckAddrKeepsWhatAnswers) {
  Listener up, down;
  const std::string gone = down.Address();
  down.Close();
  AddrManager m;
  m.AddSuperPeerAddr("a", up.Address());
  m.AddSuperPeerAddr("b", gone);
  EXPECT_TRUE(m.CheckOnline(up.Address()));
  EXPECT_FALSE(m.CheckOnline(gone));
  m.CheckAddr();
  EXPECT_EQ(m.Entries(), (std::map<std::string, std::string>{{up.Address(), "a"}}));
}

TEST(AddrTable, DialWithinNamesAndBadTexts) {
  Listener up;
  auto r = std::make_shared<FakeResolver>();
  const std::string port = up.Address().substr(up.Address().rfind(':') + 1);
  r->answers["local.example.org"] = {"127.0.0.1"};
  EXPECT_TRUE(DialWithin("local.example.org:" + port, std::chrono::seconds(1), r));
  EXPECT_FALSE(DialWithin("unknown.example.org:" + port, std::chrono::seconds(1), r));
  EXPECT_FALSE(DialWithin("127.0.0.1", std::chrono::seconds(1), r));
  EXPECT_FALSE(DialWithin("127.0.0.1:x", std::chrono::seconds(1), r));
  EXPECT_FALSE(DialWithin("127.0.0.1:70000", std::chrono::seconds(1), r));
}

// Vectors checked against Python's re.fullmatch in host_name_vectors.py.
TEST(HostName, Pattern) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"example.com", true},
      {"a.b.cd", true},
      {"x-1.example.org", true},
      {"1x.example.org", true},
      {"EXAMPLE.COM", true},
      {"example.c", false},
      {"example.c0m", false},
      {"example", false},
      {"example.com.", false},
      {".example.com", false},
      {"ex..ample.com", false},
      {"-x.example.com", false},
      {"x-.example.com", false},
      {"example.com:80", false},
      {"1.2.3.4", false},
      {"::1", false},
      {"", false},
      {"exa mple.com", false},
      {"exa_mple.com", false},
      {"123.com", true},
      {"a.123", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com", true},    // 63
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com", false},  // 64
      {"b\xc3\xa9.com", false},
      {"example.com\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHostName(c.text), c.want) << c.text;
}

TEST(HostName, CheckIsIP) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"1.2.3.4", true},     {"255.255.255.255", true}, {"::1", true},          {"fe80::1", true},
      {"::ffff:1.2.3.4", true}, {"1.2.3", false},       {"1.2.3.256", false},   {"1.2.3.4:80", false},
      {"[::1]", false},      {"example.com", false},    {"", false},            {"01.2.3.4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckIsIP(c.text), c.want) << c.text;
}

TEST(Resolve, GetIpAddr) {
  auto r = std::make_shared<FakeResolver>();
  r->answers["two.example.org"] = {"10.0.0.1", "::2", "10.0.0.2", "::3"};
  r->answers["six.example.org"] = {"::2"};
  EXPECT_EQ(GetIpAddr("1.2.3.4", r), "1.2.3.4");
  EXPECT_EQ(GetIpAddr("::1", r), "::1");
  EXPECT_EQ(r->calls(), 0);
  EXPECT_EQ(GetIpAddr("two.example.org", r), "10.0.0.2");
  EXPECT_EQ(GetIpAddr("six.example.org", r), "");
  EXPECT_EQ(GetIpAddr("two.example.org:80", r), "");
  EXPECT_EQ(r->calls(), 2);
  engine::testing::LogCapture log;
  EXPECT_EQ(GetIpAddr("none.example.org", r), "");
  EXPECT_EQ(log.Count("解析失败 err:lookup none.example.org"), 1);
}

TEST(Resolve, AnalysisDNS) {
  auto r = std::make_shared<FakeResolver>();
  r->answers["node.example.org"] = {"::5", "10.0.0.5", "10.0.0.6"};
  r->answers["six.example.org"] = {"::6"};
  r->answers["slow.example.org"] = {"10.0.0.7"};
  r->slow = "slow.example.org";
  EXPECT_EQ(AnalysisDNS("1.2.3.4:80", std::chrono::seconds(1), r), "1.2.3.4:80");
  EXPECT_EQ(AnalysisDNS("no name", std::chrono::seconds(1), r), "no name");
  EXPECT_EQ(r->calls(), 0);
  EXPECT_EQ(AnalysisDNS("node.example.org", std::chrono::seconds(1), r), "10.0.0.5");
  EXPECT_EQ(AnalysisDNS("six.example.org", std::chrono::seconds(1), r), "::6");
  EXPECT_EQ(AnalysisDNS("none.example.org", std::chrono::seconds(1), r), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AnalysisDNS("slow.example.org", std::chrono::milliseconds(100), r), "");
  // The slow lookup never ends on its own: any bound tells the limit held.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  r->Release();  // the abandoned lookup finishes into its own slot
}

}  // namespace
}  // namespace rive2duraz::addr_manager
