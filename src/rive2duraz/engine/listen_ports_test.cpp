/*
 * Runs the port search against a fake listener that opens no socket: it records each port and
 * refuses as many calls as the table row says, so the order, count and outcome can be checked
 * exactly.
 */
#include "rive2duraz/engine/listen_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rive2duraz::engine {
namespace {

TEST(ListenFromPortTest, TriesTheFollowingPortsUpToTheLimit) {
  struct Case {
    const char* name;
    uint16_t port;
    int taken;  // ports refused before one opens; -1: all of them
    std::vector<uint16_t> tried_ends;  // first and last port tried
    int tries;
    int opened;  // -1: fails with the last port's error
  };
  // Starting at 65500 leaves 65535 - 65500 + 1 = 36 ports, fewer than the hundred.
  const Case cases[] = {
      {"free", 4000, 0, {4000, 4000}, 1, 4000},
      {"two taken", 4000, 2, {4000, 4002}, 3, 4002},
      {"last of the hundred", 4000, 99, {4000, 4099}, 100, 4099},
      {"all hundred taken", 4000, -1, {4000, 4099}, 100, -1},
      {"stops at 65535", 65500, -1, {65500, 65535}, 36, -1},
      {"the top port itself", 65535, 0, {65535, 65535}, 1, 65535},
      {"system's choice tried once", 0, -1, {0, 0}, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> tried;
    auto got = ListenFromPort(c.port, [&](uint16_t p) -> utils::Status {
      tried.push_back(p);
      // The port is already recorded, so the size counts this call: with taken 2, calls 1 and 2
      // fail and call 3 opens.
      if (c.taken < 0 || static_cast<int>(tried.size()) <= c.taken) {
        return utils::Fail("address already in use: " + std::to_string(p));
      }
      return {};
    });
    // Fatal on mismatch, since front and back need a non-empty vector.
    ASSERT_EQ(static_cast<int>(tried.size()), c.tries);
    EXPECT_EQ(tried.front(), c.tried_ends[0]);
    EXPECT_EQ(tried.back(), c.tried_ends[1]);
    for (size_t i = 1; i < tried.size(); ++i) EXPECT_EQ(tried[i], tried[i - 1] + 1);
    if (c.opened < 0) {
      ASSERT_FALSE(got);
      // Each refusal names its port, which tells the last error from earlier ones.
      EXPECT_EQ(got.error().message(), "address already in use: " + std::to_string(tried.back()));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.opened);
    }
  }
}

}  // namespace
}  // namespace rive2duraz::engine
