#include "rive2duraz/sdk/jsonrpc2/model/rpc_handlers.h"

#include <gtest/gtest.h>

namespace rive2duraz::sdk::jsonrpc2::model {
namespace {

TEST(RpcHandlers, EmptyAtStartAndKeyedByMethod) {
  EXPECT_EQ(RpcHandlers().Size(), 0u);
  EXPECT_FALSE(RpcHandlers().Load("echo"));
  RpcHandlers().Store("echo", [](std::string_view p) { return std::string(p); });
  {
    std::shared_lock lock(RpcRouterLock());
    auto h = RpcHandlers().Load("echo");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)("[1]"), "[1]");
  }
  RpcHandlers().Delete("echo");
  EXPECT_EQ(RpcHandlers().Size(), 0u);
}

}  // namespace
}  // namespace rive2duraz::sdk::jsonrpc2::model
