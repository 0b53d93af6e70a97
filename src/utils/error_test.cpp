#include "utils/error.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

const Error kErrSample{"sample error"};

TEST(ErrorTest, ConstantsCompareByIdentity) {
  Error copy = kErrSample;
  EXPECT_EQ(copy, kErrSample);
  Error same_text{"sample error"};
  EXPECT_FALSE(same_text == kErrSample);
  EXPECT_TRUE(same_text.SameText(kErrSample));
  Result<int> r = Fail(kErrSample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrSample);
}

}  // namespace
}  // namespace utils
