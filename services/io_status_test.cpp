#include "services/io_status.h"

#include <gtest/gtest.h>

namespace services {
namespace {

TEST(IoStatusTest, TheExplicitCheckYieldsTheLastCodeAndResets) {
  IoStatus = 0;
  Fail(NotOpen);
  Fail(ShortRead);  // a later failure replaces the earlier code
  EXPECT_EQ(TakeIoStatus(), ShortRead);
  EXPECT_EQ(IoStatus, 0);
  EXPECT_EQ(TakeIoStatus(), 0);
}

}  // namespace
}  // namespace services
