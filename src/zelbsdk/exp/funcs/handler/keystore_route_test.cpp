#include "zelbsdk/exp/funcs/handler/keystore_route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "keystore/v2/config/check_hash.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/temp_dir.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/exp/funcs/handler/server.h"
#include "zelbsdk/exp/funcs/handler/testing/http_client.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using boost::beast::http::verb;
using rive2duraz::engine::testing::Eventually;
using testing::HttpCall;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A store whose every save fails, as a full disk would.
class FailingStore final : public ::keystore::v2::Store {
 public:
  ::keystore::v2::CodeResult<std::string> Load() override { return ::keystore::v2::config::FailCode(40009); }
  ::keystore::v2::CodeStatus Save(std::string_view) override { return ::keystore::v2::config::FailSys("no space left on device"); }
};

// The real file system whose appends fail after writing half, like a full disk.
class HalfWritingFs final : public ::utils::FileSystem {
 public:
  ::utils::Result<std::unique_ptr<::utils::WritableFile>> NewWritableFile(const std::string& path,
                                                                          unsigned mode) override {
    auto f = real().NewWritableFile(path, mode);
    if (!f) return f;
    return std::make_unique<File>(std::move(*f));
  }
  ::utils::Result<std::string> ReadFile(const std::string& path) override { return real().ReadFile(path); }
  ::utils::Result<bool> Exists(const std::string& path) override { return real().Exists(path); }
  ::utils::Status Rename(const std::string& from, const std::string& to) override { return real().Rename(from, to); }
  ::utils::Status Remove(const std::string& path) override { return real().Remove(path); }
  ::utils::Result<std::vector<std::string>> ListDir(const std::string& dir) override { return real().ListDir(dir); }
  ::utils::Status CreateDir(const std::string& path, unsigned mode) override { return real().CreateDir(path, mode); }
  ::utils::Status SyncDir(const std::string& dir) override { return real().SyncDir(dir); }

 private:
  class File final : public ::utils::WritableFile {
   public:
    explicit File(std::unique_ptr<::utils::WritableFile> f) : f_(std::move(f)) {}
    ::utils::Status Append(std::string_view data) override {
      (void)f_->Append(data.substr(0, data.size() / 2));
      return ::utils::Fail("no space left on device");
    }
    ::utils::Status Sync() override { return f_->Sync(); }
    ::utils::Status Close() override { return f_->Close(); }

   private:
    std::unique_ptr<::utils::WritableFile> f_;
  };
  static ::utils::FileSystem& real() { return ::utils::PosixFileSystem(); }
};

// Standard output and standard error of the whole process into a file.
class OutputCapture {
 public:
  OutputCapture() : file_(dir_.Sub("out")) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), 1);
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~OutputCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = -1;
  }
  ::utils::testutil::TempDir dir_;
  std::string file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// The routes served on a system-chosen port, from a working directory of
// the test's own that already holds the overlay's configuration folder.
class CreateKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directory("conf");
    std::ofstream("conf/nodeEntry.json") << "{\"entry\":[]}";
    auto stretch = std::make_shared<::keystore::v2::KeyStretch>();
    stretch->calibration.fixed_rounds = 2;
    KeyStoreRouteSettings s;
    s.stretch = stretch;
    s.maxCount = 4;
    SetKeyStoreRouteSettings(s);
    thread_ = std::thread([this] { (void)server_.Serve(0); });
    ASSERT_TRUE(Eventually([&] { return server_.Port() != 0; }));
  }
  void TearDown() override {
    server_.Stop();
    thread_.join();
    SetKeyStoreRouteSettings({});
    std::filesystem::current_path(old_cwd_);
  }

  protort::Json Call(const std::string& body, unsigned wantStatus = 200) {
    auto r = HttpCall("127.0.0.1", server_.Port(), verb::post, "/CreateKeyStore", body);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, wantStatus) << r->body;
    last_body_ = r->body;
    return protort::Json::parse(r->body);
  }

  // Runs the independent checker over the answered identities.
  void CheckIndependently(const protort::Json& data) {
    const std::string answer = dir_.Sub("answer.json");
    std::ofstream(answer) << data.dump();
    const std::string src = ZELB_SOURCE_DIR;
    const std::string cmd = "python3 " + src + "/src/zelbsdk/exp/funcs/handler/testdata/check_identities.py " +
                            answer + " " + src + "/src/keystore/v1/derivation/wordlist/english.txt";
    const int rc = std::system(cmd.c_str());
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3) GTEST_SKIP() << "python3-cryptography missing";
    EXPECT_EQ(rc, 0);
  }

  ::utils::testutil::TempDir dir_{"keystore_route"};
  std::filesystem::path old_cwd_;
  ApiServer server_{ApiRoutes()};
  std::thread thread_;
  std::string last_body_;
};

// The file text written out by hand for the answered identities.
std::string ExpectedFile(const protort::Json& data) {
  if (data.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < data.size(); ++i) {
    const auto& d = data[i];
    out += "\t{\n\t\t\"index\": " + std::to_string(d["index"].get<int64_t>()) + ",\n";
    out += "\t\t\"nodeID\": \"" + d["nodeID"].get<std::string>() + "\",\n";
    out += "\t\t\"pubKey\": \"" + d["pubKey"].get<std::string>() + "\",\n";
    out += "\t\t\"curKey\": \"" + d["curKey"].get<std::string>() + "\"\n";
    out += i + 1 < data.size() ? "\t},\n" : "\t}\n";
  }
  return out + "]";
}

TEST_F(CreateKeyStoreTest, TwoIdentitiesHoldTogetherAndOnlyTheirPublicHalvesAreWritten) {
  rive2duraz::engine::testing::LogCapture log;
  protort::Json reply;
  std::string out;
  {
    OutputCapture capture;
    reply = Call(R"({"count":2})");
    out = capture.Text();
  }
  ASSERT_EQ(reply["code"], 200);
  const auto& data = reply["data"];
  ASSERT_EQ(data.size(), 2u);
  std::set<std::string> seen;
  for (size_t i = 0; i < data.size(); ++i) {
    const auto& d = data[i];
    std::vector<std::string> keys;
    for (const auto& item : d.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "nodeID", "pubKey", "curKey", "priKey", "mnemonic", "changePri"}));
    EXPECT_EQ(d["index"], static_cast<int64_t>(i));
    EXPECT_EQ(d["pubKey"].get<std::string>().size(), 64u);
    EXPECT_EQ(d["curKey"].get<std::string>().size(), 64u);
    EXPECT_EQ(d["priKey"].get<std::string>().size(), 128u);
    EXPECT_EQ(d["changePri"].get<std::string>().size(), 64u);
    for (const char* k : {"nodeID", "pubKey", "curKey", "priKey", "mnemonic", "changePri"}) {
      EXPECT_TRUE(seen.insert(d[k].get<std::string>()).second) << k;
      if (std::string(k) == "priKey" || std::string(k) == "mnemonic" || std::string(k) == "changePri") {
        const std::string secret = d[k].get<std::string>();
        EXPECT_EQ(log.Text().find(secret), std::string::npos) << k << " logged";
        EXPECT_EQ(out.find(secret), std::string::npos) << k << " printed";
        EXPECT_EQ(out.find(secret.substr(0, 16)), std::string::npos) << k << " printed in part";
      }
    }
  }
  EXPECT_EQ(ReadFile("keys.json"), ExpectedFile(data));
  struct stat st{};
  ASSERT_EQ(::stat("keys.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The overlay's configuration folder is left as it was.
  EXPECT_EQ(ReadFile("conf/nodeEntry.json"), "{\"entry\":[]}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("conf"), std::filesystem::directory_iterator{}), 1);
  CheckIndependently(data);
}

TEST_F(CreateKeyStoreTest, CountsWithoutIdentitiesAndOverTheCap) {
  struct Case {
    const char* body;
    unsigned status;
    std::string reply;
    std::string file;  // after the request; "-" when untouched
  };
  const Case cases[] = {
      {R"({"count":0})", 200, R"({"code":200,"msg":"","data":[]})", "[]"},
      {R"({"COUNT":-3})", 200, R"({"code":200,"msg":"","data":[]})", "[]"},
      {R"({})", 200, R"({"code":200,"msg":"","data":[]})", "[]"},
      {R"({"count":5})", 400, R"({"code":500,"msg":"count is above the limit","data":""})", "-"},
      {R"({"count":"2"})", 400, R"({"code":500,"msg":"invalid query input","data":""})", "-"},
      {R"([2])", 400, R"({"code":500,"msg":"invalid query input","data":""})", "-"},
      {"", 400, R"({"code":500,"msg":"invalid query input","data":""})", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::ofstream("keys.json", std::ios::trunc) << "before";
    (void)Call(c.body, c.status);
    EXPECT_EQ(last_body_, c.reply);
    EXPECT_EQ(ReadFile("keys.json"), c.file == "-" ? "before" : c.file);
  }
}

TEST_F(CreateKeyStoreTest, ASecondRequestReplacesTheFile) {
  auto first = Call(R"({"count":2})");
  ASSERT_EQ(first["data"].size(), 2u);
  auto second = Call(R"({"count":1})");
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["index"], 0);
  EXPECT_NE(second["data"][0]["nodeID"], first["data"][0]["nodeID"]);
  EXPECT_EQ(ReadFile("keys.json"), ExpectedFile(second["data"]));
}

TEST_F(CreateKeyStoreTest, AFailedFirstIdentityLeavesTheFileAlone) {
  auto s = GetKeyStoreRouteSettings();
  s.scratchStore = [] { return std::make_shared<FailingStore>(); };
  SetKeyStoreRouteSettings(s);
  std::ofstream("keys.json") << "before";
  rive2duraz::engine::testing::LogCapture log;
  (void)Call(R"({"count":2})", 400);
  const std::string record = R"({"c":2,"m":"no space left on device"})";
  EXPECT_EQ(last_body_, R"({"code":500,"msg":)" + ::utils::JsonString(record) + R"(,"data":""})");
  EXPECT_EQ(log.Count("新建Keystore NewAddKeystore报错" + record), 1) << log.Text();
  EXPECT_EQ(ReadFile("keys.json"), "before");
}

TEST_F(CreateKeyStoreTest, FileFaultsFailTheRequest) {
  {
    std::filesystem::create_directory("keys.json");
    rive2duraz::engine::testing::LogCapture log;
    EXPECT_EQ(Call(R"({"count":1})", 400)["code"], 500);
    EXPECT_EQ(log.Count("创建keystore写入文件keys.json失败: "), 1) << log.Text();
    EXPECT_TRUE(std::filesystem::is_directory("keys.json"));
    std::filesystem::remove("keys.json");
  }
  HalfWritingFs fs;
  auto s = GetKeyStoreRouteSettings();
  s.fs = &fs;
  SetKeyStoreRouteSettings(s);
  rive2duraz::engine::testing::LogCapture log;
  (void)Call(R"({"count":1})", 400);
  EXPECT_EQ(last_body_, R"({"code":500,"msg":"no space left on device","data":""})");
  EXPECT_EQ(log.Count("创建keystore 写入文件失败: no space left on device"), 1) << log.Text();
}

TEST_F(CreateKeyStoreTest, ConcurrentRequestsLeaveOneWholeList) {
  constexpr int kRequests = 4;
  std::vector<protort::Json> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      auto r = HttpCall("127.0.0.1", server_.Port(), verb::post, "/CreateKeyStore",
                        "{\"count\":" + std::to_string(1 + i % 3) + "}");
      if (r) answers[i] = protort::Json::parse(r->body);
    });
  }
  for (auto& t : threads) t.join();
  const std::string file = ReadFile("keys.json");
  int matches = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a["code"], 200);
    if (file == ExpectedFile(a["data"])) ++matches;
  }
  EXPECT_EQ(matches, 1) << file;
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
