// The index page: escaping of every header text, relative links only, and the entries.
#include "export/browser/index_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkar::exporter {
namespace {

TEST(IndexPage, HtmlText) {
  const std::pair<std::string, std::string> cases[] = {
      {"M51 & M82 <b>\"x\" 'y'", "M51 &amp; M82 &lt;b&gt;&quot;x&quot; &#39;y&#39;"},
      {"</li><script>alert(1)</script>", "&lt;/li&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\xad", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\xad"},
      {"cp437 \x82t\xe9", "cp437 \\x82t\\xe9"},      // not UTF-8
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},  // an overlong slash
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {std::string("tab\tnul\0del\x7f", 12), "tab\\x09nul\\x00del\\x7f"},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(HtmlText(text), html) << text;
}

TEST(IndexPage, RelativeUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"M51.png", "M51.png"},
      {"a b#c?d.png", "a%20b%23c%3Fd.png"},
      {"javascript:alert(1).png", "javascript%3Aalert%281%29.png"},  // no scheme
      {"//host.png", "%2F%2Fhost.png"},
      {"100%.fits", "100%25.fits"},
      {"\"><img onerror=x>.png", "%22%3E%3Cimg%20onerror%3Dx%3E.png"},
      {"caf\xc3\xa9.png", "caf%C3%A9.png"},
  };
  for (const auto& [name, url] : cases) EXPECT_EQ(RelativeUrl(name), url) << name;
}

TEST(IndexPage, Seconds) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0"}, {1, "0.01"}, {25, "0.25"}, {150, "1.5"}, {3000, "30"}, {4294967295u, "42949672.95"},
  };
  for (const auto& [hundredths, text] : cases) EXPECT_EQ(Seconds(hundredths), text);
}

TEST(IndexPage, EntriesLinksAndTexts) {
  IndexEntry full;
  full.name = "M51 <1>.ST4";
  full.fits = "M51 <1>.fits";
  full.png = "M51 <1>.png";
  full.pictureWidth = 192;
  full.pictureHeight = 191;
  full.width = 192;
  full.height = 165;
  full.exposure = 3050;
  full.date = "1993-02-14 21:03:00";
  full.note = "seeing <poor> & \"wind\"";
  full.background = 1234;
  full.range = 5678;
  IndexEntry bare;
  bare.name = "only.ST6";
  bare.fits = "only.fits";
  const std::vector<IndexEntry> entries = {full, bare};
  const std::string page = IndexPage("night & day", entries);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_TRUE(IsIndexPage(page));
  EXPECT_FALSE(IsIndexPage("<!DOCTYPE html>\n<title>someone else's</title>"));
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string::npos);
  EXPECT_NE(page.find("<title>night &amp; day</title>"), std::string::npos);
  EXPECT_NE(page.find("<p>2 images</p>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"M51%20%3C1%3E.png\"><img src=\"M51%20%3C1%3E.png\" width=\"192\" "
                      "height=\"191\" alt=\"M51 &lt;1&gt;.ST4\"></a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"M51%20%3C1%3E.fits\">FITS</a>"), std::string::npos);
  EXPECT_NE(page.find("<dt>Exposure</dt><dd>30.5 s</dd><dt>Date</dt><dd>1993-02-14 21:03:00</dd>"
                      "<dt>Note</dt><dd>seeing &lt;poor&gt; &amp; &quot;wind&quot;</dd>"
                      "<dt>Levels</dt><dd>Background 1234, Range 5678</dd>"
                      "<dt>Size</dt><dd>192 &times; 165</dd>"),
            std::string::npos)
      << page;
  // Without a picture, dates or levels: no image, no empty rows, the FITS file still linked.
  const std::string tail = page.substr(page.find("only.ST6") - 200);
  EXPECT_NE(tail.find("<div class=\"none\">no picture</div>\n<h2>only.ST6</h2>\n<dl></dl>\n"
                      "<p><a href=\"only.fits\">FITS</a></p>"),
            std::string::npos)
      << tail;
  // No script, no style or picture from elsewhere, no link outside the folder.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  for (const char* attribute : {"href=\"", "src=\""}) {
    for (std::size_t at = 0; (at = page.find(attribute, at)) != std::string::npos;) {
      at += std::string(attribute).size();
      const std::string url = page.substr(at, page.find('"', at) - at);
      EXPECT_EQ(url.find_first_of(":/"), std::string::npos) << url;
    }
  }
}

}  // namespace
}  // namespace pelkar::exporter
