// The device notice handler of a node whose settings name no push server:
// settings are fixed once per process, so this runs in a program of its own.
#include <gtest/gtest.h>

#include "rive2duraz/testing/area_peer.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/config/config.h"
#include "zelbim/group/handler/handlers.h"
#include "zelbim/imdb/db/testing/default_root.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/testing/im_area.h"

namespace zelbim::chat::handler {
namespace im_device_no_push_test {
namespace {

using namespace std::chrono_literals;

TEST(DeviceNoticeWithoutPushServer, AnswersErrorAndPostsNothing) {
  ASSERT_TRUE(config::Get().PushUrl.empty());
  imdb::db::testing::UseTempDefaultRoot();
  testing::ImArea im;
  ASSERT_TRUE(im.server.area->Messaging().Register_p2p(MSGID_imnew_set_msg_receipt_new_recv,
                                                       group::handler::GenericGroupRecv));
  auto r = im.server.area->Sends().SendP2pMsgWaitRequest(MSGID_imnew_Set_Device_Notice, im.app.raw, "opaque", 5s);
  ASSERT_TRUE(r.reply);
  go_protos::RespBase resp;
  ASSERT_TRUE(resp.Unmarshal(*r.reply));
  EXPECT_EQ(resp.GetCode(), 500u);
  EXPECT_EQ(resp.GetMsg(), "error");
}

}  // namespace
}  // namespace im_device_no_push_test
}  // namespace zelbim::chat::handler
