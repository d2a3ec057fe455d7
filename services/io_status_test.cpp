#include "services/io_status.h"

#include <gtest/gtest.h>

#include <cerrno>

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

TEST(IoStatusTest, HostErrorsMapOntoTheirCodes) {
  struct Case {
    int err;
    uint16_t code;
  } cases[] = {{ENOENT, NoSuchFile},   {ENOTDIR, NoSuchPath},   {EMFILE, TooManyOpenFiles},
               {EACCES, AccessDenied}, {EISDIR, AccessDenied},  {ENOSPC, ShortWrite},
               {EFBIG, ShortWrite},    {EROFS, WriteProtected}, {EIO, GeneralFailure}};
  for (const Case& c : cases) EXPECT_EQ(CodeOfErrno(c.err), c.code) << c.err;
}

}  // namespace
}  // namespace services
