// Test helper: the one fake of the cluster manager. While it lives, this
// node is (or is not) the pusher of every address, through the push pool's
// pusher check.
#pragma once

#include "zelbim/msgpool/msg_pool.h"

namespace zelbim::imdb::testing {

class FakeClusterManager {
 public:
  explicit FakeClusterManager(bool pusher = true) {
    msgpool::SetPusherCheck([pusher](std::string_view) { return pusher; });
  }
  ~FakeClusterManager() { msgpool::SetPusherCheck(nullptr); }
  FakeClusterManager(const FakeClusterManager&) = delete;
  FakeClusterManager& operator=(const FakeClusterManager&) = delete;
};

}  // namespace zelbim::imdb::testing
