#include "zelbsdk/exp/funcs/start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbsdk::exp::funcs {
namespace {

TEST(ParseConfigTest, KeysMatchWithoutCaseAndMissingKeysStayEmpty) {
  auto c = ParseConfig(R"({"CONF":"./n1","AddrPre":"ZELB","PWD":"p","imPwd":"i","MinerPwd":"m",
    "RemoteAddr":"127.0.0.1:19960","areaname":"net","NODEID":"x","Port":8080,"extra":[1]})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Conf, "./n1");
  EXPECT_EQ(c->AddrPre, "ZELB");
  EXPECT_EQ(c->Pwd, "p");
  EXPECT_EQ(c->ImPwd, "i");
  EXPECT_EQ(c->MinerPwd, "m");
  EXPECT_EQ(c->RemoteAddr, "127.0.0.1:19960");
  EXPECT_EQ(c->AreaName, "net");
  EXPECT_EQ(c->NodeId, "x");
  EXPECT_EQ(c->Port, 8080);

  auto empty = ParseConfig("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Conf, "");
  EXPECT_EQ(empty->Port, 0);

  // Of two spellings of one key, the later one in the file holds.
  auto twice = ParseConfig(R"({"conf":"a","Conf":"b","port":1,"PORT":2,"pwd":null})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Conf, "b");
  EXPECT_EQ(twice->Port, 2);
  EXPECT_EQ(twice->Pwd, "");
}

TEST(ParseConfigTest, RefusesWhatIsNotAnObjectOfTheseTypes) {
  const char* bad[] = {
      "",        "not json", "[]", "\"conf\"", "{\"port\":\"80\"}", "{\"port\":1.5}", "{\"port\":18446744073709551615}",
      "{\"conf\":1}", "{\"AREANAME\":true}", "{\"pwd\":{}}", "{\"conf\":\"a\"",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseConfig(text)) << text;
  EXPECT_TRUE(ParseConfig(R"({"port":-1})"));
}

TEST(ParseStartSettingsTest, TimeServersAndCountryFile) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<std::vector<std::string>> servers;
    std::string countryDb;
  } cases[] = {
      {"{}", true, std::nullopt, ""},
      {R"({"NtpServers":[],"countrydb":"/d/ip.bin"})", true, std::vector<std::string>{}, "/d/ip.bin"},
      {R"({"ntpServers":["127.0.0.1:123","a.example"],"ntpservers":null})", true,
       std::vector<std::string>{"127.0.0.1:123", "a.example"}, ""},
      {R"({"ntpServers":"127.0.0.1"})", false, std::nullopt, ""},
      {R"({"ntpServers":[1]})", false, std::nullopt, ""},
      {R"({"countryDb":7})", false, std::nullopt, ""},
      {"[]", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseStartSettings(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->ntpServers, c.servers) << c.json;
    EXPECT_EQ(got->countryDb, c.countryDb) << c.json;
  }
}

// The L2 chain's RPC login is a setting with the built-in default; an
// error names the key, never a value.
TEST(ParseStartSettingsTest, TheL2RpcLogin) {
  struct Case {
    const char* json;
    bool ok;
    std::string user, passwd;
  } cases[] = {
      {"{}", true, "zoqe", "zoqe"},
      {R"({"L2RPCUSER":"alice","l2rpcpasswd":"s3cret"})", true, "alice", "s3cret"},
      {R"({"l2RpcUser":null,"l2RpcPasswd":""})", true, "zoqe", ""},
      {R"({"l2RpcPasswd":5})", false, "", ""},
      {R"({"l2RpcUser":["s3cret"]})", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseStartSettings(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (!got) {
      EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
      EXPECT_NE(got.error().message().find("config key \"l2Rpc"), std::string::npos) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->l2.RpcUser, c.user) << c.json;
    EXPECT_EQ(got->l2.RpcPasswd, c.passwd) << c.json;
    // The rest of the record keeps the built-in values.
    EXPECT_EQ(got->l2.AddrPrefix, "XDD");
    EXPECT_TRUE(got->l2.EnableRpc);
  }
}

TEST(ParseCommandLineTest, ConfOptionAndUsage) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string conf;
  } cases[] = {
      {{"node"}, true, "config.json"},
      {{"node", "-c", "a.json"}, true, "a.json"},
      {{"node", "-cb.json"}, true, "b.json"},
      {{"node", "--conf", "c.json"}, true, "c.json"},
      {{"node", "--conf=d.json"}, true, "d.json"},
      {{"node", "-x"}, false, ""},
      {{"node", "--config=a"}, false, ""},
      {{"node", "-c"}, false, ""},
      {{"node", "stray"}, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto got = ParseCommandLine(static_cast<int>(args.size()), argv.data());
    ASSERT_EQ(got.has_value(), c.ok) << args.back();
    if (c.ok) {
      EXPECT_EQ(got->conf, c.conf);
    } else {
      EXPECT_NE(got.error().message().find("-c, --conf= config name (default: config.json)"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zelbsdk::exp::funcs
