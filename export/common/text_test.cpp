// Names as the reports show them, one line each whatever their bytes.
#include "export/common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelkar::exporter {
namespace {

TEST(ShownName, PlainNamesAsTheyAreOthersQuotedAsAShellReadsThem) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"M51.ST4", "M51.ST4"},
      {"in/a b's.ST4", "in/a b's.ST4"},  // blanks and quotes alone are left as they are
      {"S\xc3\xbc"
       "d.ST4",
       "S\xc3\xbc"
       "d.ST4"},
      {"", ""},
      {"a\nb.ST4", "'a'$'\\n''b.ST4'"},
      {"\tlead.ST4", "$'\\t''lead.ST4'"},
      {"end\r", "'end'$'\\r'"},
      {"S\x81"
       "d.ST4",
       "'S'$'\\201''d.ST4'"},                             // a byte that is not UTF-8
      {"bell\x07\x1b[31m", "'bell'$'\\a\\033''[31m'"},    // a terminal's escape
      {"it's\n", "'it'\\''s'$'\\n'"},                     // a quote among them
      {"c1 \xc2\x85 next", "'c1 '$'\\302\\205'' next'"},  // a C1 control character
      {"\xed\xa0\x80"
       "x",
       "$'\\355\\240\\200''x'"},  // a surrogate's bytes
      {"del\x7f", "'del'$'\\177'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const std::string shown = ShownName(c.name);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace pelkar::exporter
