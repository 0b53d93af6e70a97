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

TEST(ErrorTest, WrappedErrorsKeepTheirCause) {
  const Error mid{"middle: sample error", kErrSample};
  const Error outer{"outer: middle: sample error", mid};
  EXPECT_EQ(outer.message(), "outer: middle: sample error");
  EXPECT_TRUE(outer.Is(kErrSample));
  EXPECT_TRUE(outer.Is(mid));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(outer == kErrSample);
  EXPECT_FALSE(kErrSample.Is(outer));
  EXPECT_FALSE(outer.Is(Error{"sample error"}));
}

}  // namespace
}  // namespace utils
