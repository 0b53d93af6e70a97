/*
 * Checks the group-information fetch at its two visible ends, the returned result text and the
 * client queue. The envelopes hold an encoded profile as their body, and the process-wide queue is
 * emptied at the start of a test so that its counts and pops see nothing left by another.
 */
#include "zelbsdk/module/im/group_info_fetch.h"

#include <gtest/gtest.h>

#include "protort/forms.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "zelbim/bean/group.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/utils/p2p_message.h"

namespace zelbsdk::module::im {
namespace {

std::string Envelope(std::optional<std::string> body) {
  go_protos::GroupBufMsg env;
  env.Cmd = "42";
  env.Hash = "h-1";
  env.Body = std::move(body);
  return protort::Base64(env.Marshal());
}

std::string Profile(std::string groupId) {
  ::zelbim::bean::GroupInfo info;
  info.GroupId = std::move(groupId);
  return *info.Proto();
}

void Drain() {
  while (base::CH().TryPop()) {
  }
}

TEST(GroupInfoFetchTest, RefusalsStartNothing) {
  Drain();
  // The cases fail at different depths: no text, bad Base64, bytes that are no record, the four
  // characters Base58 leaves out, and an empty group id.
  const std::string cases[] = {
      "",
      "not base64 !",
      Envelope(std::string("\xff\xff", 2)),
      Envelope(Profile("0OIl")),
      Envelope(Profile("")),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    const std::string r = GetGroupInfo(c);
    EXPECT_EQ(r.rfind(R"({"code":500,)", 0), 0u) << r;
  }
  EXPECT_EQ(GroupInfoFetchesRunning(), 0);
  EXPECT_EQ(base::CH().Size(), 0u);
}

TEST(GroupInfoFetchTest, AFailedFetchComesBackInTheCallersEnvelope) {
  Drain();
  const std::string body = Profile("2jjqe6EYMH3eu31g9QF8nEm886bNu9bGCUj9p9yChsKi");
  EXPECT_EQ(GetGroupInfo(Envelope(body)), R"({"code":200,"data":"ok"})");
  // No overlay area in this process: the request fails at once.
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([] { return GroupInfoFetchesRunning() == 0; }));
  // The running count is zero by now, so a single pop without waiting is enough.
  auto item = base::CH().TryPop();
  ASSERT_TRUE(item);
  auto msg = utils::ParseP2PMessage(item->Msg);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Reach, "false");
  EXPECT_EQ(msg->Message, Envelope(body));
  EXPECT_FALSE(base::CH().TryPop());
}

}  // namespace
}  // namespace zelbsdk::module::im
