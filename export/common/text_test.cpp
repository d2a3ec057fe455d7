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
      // Characters that reorder the line around them or end it: escaped as the others are.
      {"a\xe2\x80\xaetxt.ST4", "'a'$'\\342\\200\\256''txt.ST4'"},         // U+202E, the override
      {"\xe2\x80\xaa\xe2\x80\xac", "$'\\342\\200\\252\\342\\200\\254'"},  // U+202A, U+202C
      {"x\xe2\x81\xa6y\xe2\x81\xa9", "'x'$'\\342\\201\\246''y'$'\\342\\201\\251'"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9", "'one'$'\\342\\200\\250''two'$'\\342\\200\\251'"},
      // Their neighbours are ordinary characters.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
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
