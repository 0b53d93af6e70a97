#include "rive2duraz/config/config.h"

#include <gtest/gtest.h>

namespace rive2duraz::config {
namespace {

TEST(Config, ErrorTexts) {
  struct Case {
    const utils::Error& err;
    const char* text;
  } cases[] = {
      {ERROR_conn_self, "Connect yourself, disconnect yourself"},
      {ERROR_get_node_conn_fail, "get node conn fail"},
      {ERROR_no_neighbor, "no neighbor"},
      {ERROR_offline, "node offline"},
      {ERROR_online, "node online"},
      {ERROR_params_fail, "params fail"},
      {ERROR_send_to_sender, "need send back to sender"},
      {ERROR_sent_myself, "sent to myself"},
      {ERROR_wait_msg_timeout, "wait message timeout"},
      {Error_node_connecting, "Node is connnecting"},
      {Error_retry_over, "retry send error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

// The handshake returns these and the engine tests for them by identity.
TEST(Config, HandshakeErrorsAreTheEnginesOwn) {
  EXPECT_TRUE(ERROR_conn_self == engine::Error_connect_yourself);
  EXPECT_TRUE(Error_node_connecting == engine::Error_node_connecting);
  EXPECT_FALSE(ERROR_online == utils::Error("node online"));
}

TEST(Config, StoreKeys) {
  using namespace std::string_literals;
  EXPECT_EQ(DBKEY_version, "\0\0\0\0\0\0\x07\xd0"s);
  EXPECT_EQ(DBKEY_broadcast_msg_add, "\0\0\0\0\0\0\x0b\xb8"s);
  EXPECT_EQ(DBKEY_broadcast_msg_clear, "\0\0\0\0\0\0\x0b\xb9"s);
  EXPECT_EQ(DBKEY_broadcast_msg, "\0\0\0\0\0\0\x0b\xba"s);
  EXPECT_EQ(DBKEY_peers_entry, "\x01"s);
}

TEST(Config, WhiteList) {
  WhiteAddrMap m;
  m.Store("b", {"1.2.3.4", 80, "b"});
  m.Store("a", {"5.6.7.8", 81, "a"});
  m.Store("b", {"1.2.3.5", 82, "b"});
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.Load("b"), (WhiteAddrInfo{"1.2.3.5", 82, "b"}));
  std::vector<std::string> ids;
  m.Range([&](const std::string& id, const WhiteAddrInfo&) {
    ids.push_back(id);
    m.Delete(id);  // changing the map from inside must not deadlock
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_FALSE(m.Load("a").has_value());
}

}  // namespace
}  // namespace rive2duraz::config
