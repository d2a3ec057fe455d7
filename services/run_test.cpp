/*
 * Feeds host arguments through StartServices and reads them back with ParamCount and ParamStr, so
 * that joining, cutting and splitting the tail are checked as one path. Each call of the helper
 * starts the services afresh.
 */
#include "services/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace services {
namespace {

std::vector<std::string> Arguments(std::vector<std::string> host) {
  std::vector<char*> argv;
  std::string program = "pelkar";
  argv.push_back(program.data());
  for (std::string& a : host) argv.push_back(a.data());
  StartServices(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> args;
  for (int n = 1; n <= ParamCount(); ++n) {
    TailStr a = ParamStr(n);
    args.emplace_back(a.ch, a.len);
  }
  EXPECT_EQ(ParamStr(ParamCount() + 1).len, 0);
  return args;
}

TEST(CommandTailTest, ArgumentsAreRunsAboveTheBlank) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Arguments({}), V{});
  EXPECT_EQ(Arguments({""}), V{});
  EXPECT_EQ(Arguments({" \t "}), V{});
  EXPECT_EQ(Arguments({"M51.ST4", "X", "Y"}), (V{"M51.ST4", "X", "Y"}));
  EXPECT_EQ(Arguments({"a b.st4"}), (V{"a", "b.st4"}));
  // The literal is in two pieces because \x01b would be read as a single hex escape. Code 1
  // separates arguments just as a blank does.
  EXPECT_EQ(Arguments({"\"a\x01"
                       "b\""}),
            (V{"\"a", "b\""}));  // quotes are ordinary
  EXPECT_EQ(Arguments({"\xe9t\xff"}), V{"\xe9t\xff"});
}

TEST(CommandTailTest, TheTailIsCutAt127Characters) {
  std::string first(100, 'a');
  std::string second(100, 'b');
  std::vector<std::string> args = Arguments({first, second});
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], first);
  // 100 a's and the joining blank take 101 of the 127 characters, which leaves 26 b's.
  EXPECT_EQ(args[1], std::string(26, 'b'));
  EXPECT_EQ(CommandTail.len, 127);
}

}  // namespace
}  // namespace services
