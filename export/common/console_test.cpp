// The console of the program: texts of both streams in the order they were queued, written in
// pieces no larger than a pipe takes at once, never waiting on a stream that takes nothing,
// and a stream closed from the start a failure of its own.
#include "export/common/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "testsupport/process.h"

namespace pelkar::exporter {
namespace {

// Everything the read end holds now.
std::string Drained(int fd) {
  std::string got;
  char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

TEST(Console, BothStreamsInOrderAndNeverHeldByAFullPipe) {
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_NONBLOCK | O_CLOEXEC), 0);
  // The console's ends block, as a shared standard output does; the pipe takes one page.
  ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
  ASSERT_EQ(fcntl(err[1], F_SETFL, 0), 0);
  ASSERT_GT(fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
  const std::string lines(3 * PIPE_BUF + 17, 'a');
  {
    Console console(out[1], err[1]);
    console.Out(lines);
    console.Err("a failure\n");
    console.Out("b -> c\n");
    // The pipe is full after the first piece: the console neither waits nor writes more.
    console.Pump();
    EXPECT_FALSE(console.Empty());
    EXPECT_EQ(Drained(err[0]), "") << "the failure came before the lines ahead of it";
    std::string got = Drained(out[0]);
    EXPECT_LE(got.size(), std::size_t{PIPE_BUF});
    EXPECT_GT(got.size(), 0u);
    // Whatever the reader takes, the console writes the rest, in order.
    EXPECT_TRUE(testsupport::PollUntil([&] {
      console.Pump();
      got += Drained(out[0]);
      return got.size() >= lines.size();
    })) << got.size();
    EXPECT_EQ(got, lines);
    console.Drain();
    EXPECT_TRUE(console.Empty());
    EXPECT_EQ(console.outError(), 0);
  }
  EXPECT_EQ(Drained(err[0]), "a failure\n");
  EXPECT_EQ(Drained(out[0]), "b -> c\n");
  for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);

  // A stream that was closed takes nothing and says so; the other still writes.
  int lone[2];
  ASSERT_EQ(pipe2(lone, O_NONBLOCK | O_CLOEXEC), 0);
  const int closed = dup(lone[1]);
  ASSERT_GE(closed, 0);
  close(closed);
  Console console(closed, lone[1]);
  console.Out("a line\n");
  console.Err("the summary\n");
  console.Drain();
  EXPECT_EQ(console.outError(), EBADF);
  EXPECT_EQ(Drained(lone[0]), "the summary\n");
  close(lone[0]);
  close(lone[1]);
}

}  // namespace
}  // namespace pelkar::exporter
