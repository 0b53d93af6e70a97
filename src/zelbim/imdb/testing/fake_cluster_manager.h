// Test helper: while it lives, this node is (or is not) the pusher of every
// address through the one fake of the cluster manager.
#pragma once

#include "zelbim/clustermgr/testing/fake_cluster_manager.h"

namespace zelbim::imdb::testing {

using FakeClusterManager = clustermgr::testing::ScopedClusterManager;

}  // namespace zelbim::imdb::testing
