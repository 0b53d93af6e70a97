/*
 * Drains the shared pools, then checks the capacity of new buffers and which returned ones are
 * kept, in one test because the pools outlive it.
 */
#include "zelbim/filestore/buffers.h"

#include <gtest/gtest.h>

namespace zelbim::filestore {
namespace {

TEST(BlockBuffers, ClassesAndRecycling) {
  // Other tests of this process may have left buffers behind.
  const std::size_t request[] = {1024, 2 * 1024 * 1024, 6 * 1024 * 1024};
  // Each call takes one pooled buffer and drops it at once, so the loop ends with the pool empty.
  for (int k = 0; k < 3; ++k)
    while (PooledBuffers(k) > 0) getMsgBlockBuf(request[k]);
  EXPECT_LT(getMsgBlockBuf(0).capacity(), 1024u * 1024);
  EXPECT_EQ(getMsgBlockBuf(1048577).capacity(), 4u * 1024 * 1024);
  EXPECT_EQ(getMsgBlockBuf(5000000).capacity(), 8u * 1024 * 1024);

  std::string small;
  // One byte short of the smallest capacity that is kept.
  small.reserve(1048575);
  recycleMsgBlockBuf(std::move(small));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(PooledBuffers(k), 0u);

  std::string medium = getMsgBlockBuf(2000000);
  medium.assign(100, 'x');
  recycleMsgBlockBuf(std::move(medium));
  EXPECT_EQ(PooledBuffers(1), 1u);
  std::string again = getMsgBlockBuf(3000000);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 4u * 1024 * 1024);
  EXPECT_EQ(PooledBuffers(1), 0u);

  std::string mib = getMsgBlockBuf(1024 * 1024);
  EXPECT_GE(mib.capacity(), 1024u * 1024);
  recycleMsgBlockBuf(std::move(mib));
  EXPECT_EQ(PooledBuffers(0), 1u);
}

}  // namespace
}  // namespace zelbim::filestore
