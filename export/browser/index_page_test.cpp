// The index page: escaping of every header text, relative links only, and the entries.
#include "export/browser/index_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkar::exporter {
namespace {

// Valid UTF-8 passes through unchanged, so the accented letter, the dash and the four-byte
// character stay as they are. A byte that is not part of a valid sequence, and a control byte,
// becomes a visible backslash, x and two lower-case hex digits. In "cut" the three-byte sequence
// lacks its last byte, so both bytes left are written out one by one.
TEST(IndexPage, HtmlText) {
  // The last text is built with its length, 12, because it holds a NUL byte: from a plain literal
  // the string would end after "tabnul" and the bytes behind it would go untested.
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

// A name becomes one path segment. The slash is encoded, so a name can't lead to another folder or
// host, and so is the colon, so it can't start with a scheme. The percent sign is encoded too,
// otherwise "100%.fits" would be read as a broken escape. UTF-8 goes byte by byte in upper-case
// hex: the two bytes c3 a9 give %C3%A9.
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

// The input is in hundredths of a second, and zeros at the end of the fraction are dropped: 150 is
// 1.50 s and gives "1.5", 3000 gives "30" without a point. The last case is the largest 32-bit
// value, which must keep both decimals exactly.
TEST(IndexPage, Seconds) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0"}, {1, "0.01"}, {25, "0.25"}, {150, "1.5"}, {3000, "30"}, {4294967295u, "42949672.95"},
  };
  for (const auto& [hundredths, text] : cases) EXPECT_EQ(Seconds(hundredths), text);
}

// A duration shows at most two units and leaves out a second unit that is zero. 75049 hundredths
// are 750.49 s, which is 12 min 30 s with no fraction, while below a minute the fraction stays, as
// in 42.5 s. Hours are the largest unit: 9000000 is 90000 s and gives 25 h, not a day and an hour.
TEST(IndexPage, DurationsAndNaturalOrder) {
  const std::pair<std::uint64_t, std::string> durations[] = {
      {0, "0 s"},
      {4250, "42.5 s"},
      {6000, "1 min"},
      {75049, "12 min 30 s"},
      {359900, "59 min 59 s"},
      {360000, "1 h"},
      {1200000, "3 h 20 min"},
      {9000000, "25 h"},
  };
  for (const auto& [hundredths, text] : durations) EXPECT_EQ(Duration(hundredths), text);
  // Numbers by value, letters without regard to case, then bytes: a strict order.
  const std::vector<std::string> sorted = {"M27-1.ST4",  "M27-2.ST4",   "m27-02.ST4", "M27-10.ST4",
                                           "M27-11.ST4", "M27-100.ST4", "M27-a.ST4",  "M51.ST4",
                                           "night 2",    "night 10",    "Night 10b"};
  // Every pair is compared in both directions, and each name with itself, so the test also fails
  // for an order that calls equal names less or that contradicts itself. "M27-2" and "m27-02" are
  // equal by number and by letter, so the bytes decide and the capital M comes first.
  for (std::size_t a = 0; a < sorted.size(); ++a)
    for (std::size_t b = 0; b < sorted.size(); ++b)
      EXPECT_EQ(NaturalLess(sorted[a], sorted[b]), a < b) << sorted[a] << " " << sorted[b];
}

// An entry with all its facts filled in, and with markup characters in the name and the note so
// that the escaping shows up in each place where they are printed.
IndexEntry FullEntry() {
  IndexEntry full;
  full.name = "M51 <1>.ST4";
  full.fits = "M51 <1>.fits";
  full.png = "M51 <1>.png";
  full.pictureWidth = 192;
  // The picture is taller than the 165 rows of the image because its pixels are square: 165 *
  // 6.6004 / 5.6928 is about 191.3, hence 191. The page must give this size in the img tag and the
  // 165 in the Size row.
  full.pictureHeight = 191;
  full.width = 192;
  full.height = 165;
  // Hundredths of a second: 900 s, shown as "900 s" on the card and as "15 min" in the heading.
  full.exposure = 90000;
  full.date = "1994-03-12 21:10:00";
  full.dateKind = "UTC, file time";
  // The literal is split after the hex escape because "d" is a hex digit too: written in one
  // piece, the escape would take it in and no longer fit into one char.
  full.note =
      "S\xc3\xbc"
      "d <poor> & \"wind\"";
  full.object = "M 51";
  full.imageType = "LIGHT";
  full.scaleX = 5.6928;
  full.scaleY = 6.6004;
  full.background = 1234;
  full.range = 5678;
  return full;
}

TEST(IndexPage, CardsInNaturalOrderWithTheirFacts) {
  // Only the name and the FITS file are set. The other fields keep their defaults, which the page
  // must treat as unknown and leave out.
  IndexEntry bare;
  bare.name = "only-10.ST6";
  bare.fits = "only-10.fits";
  IndexEntry second = bare;
  second.name = "only-9.ST6";
  second.fits = "only-9.fits";
  FolderPage folder;
  folder.trail = {"exported", "1994 & 95", "M51"};
  // Given as 10, M51, 9, so neither the order of input nor a plain byte order, which puts
  // "only-10" before "only-9", passes the checks below.
  folder.entries = {bare, FullEntry(), second};
  // Deliberately different from the three entries. The heading must count the entries themselves
  // (3 images, 90000 hundredths or 15 min), while PageSummary must read back exactly these two
  // numbers.
  folder.summary = {12, 123456};
  const std::string page = IndexPages(folder).front();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_TRUE(IsIndexPage(page));
  EXPECT_FALSE(IsIndexPage("<!DOCTYPE html>\n<title>someone else's</title>"));
  // An ASSERT, since the next lines dereference the result and must not run when it is empty.
  ASSERT_TRUE(PageSummary(page));
  EXPECT_EQ(PageSummary(page)->images, 12u);
  EXPECT_EQ(PageSummary(page)->exposure, 123456u);
  // The same words in the body of a foreign page must not be taken for a summary.
  EXPECT_FALSE(PageSummary("<!DOCTYPE html>\n<p>images=3 exposure=4</p>"));
  EXPECT_NE(page.find("<title>exported / 1994 &amp; 95 / M51</title>"), std::string::npos);
  // The path from the top, each folder above linked.
  EXPECT_NE(page.find("<a href=\"../../index.html\">exported</a><span aria-hidden=\"true\">/</span>"
                      "<a href=\"../index.html\" rel=\"up\">1994 &amp; 95</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<h1>M51</h1>\n<p class=\"sum\">3 images, 15 min</p>"), std::string::npos);
  // Natural order: 9 before 10.
  EXPECT_LT(page.find("<h2>M51 &lt;1&gt;.ST4</h2>"), page.find("<h2>only-9.ST6</h2>"));
  // find gives npos for a missing text, which is larger than any position, so a missing card for 9
  // fails here instead of passing as early.
  EXPECT_LT(page.find("<h2>only-9.ST6</h2>"), page.find("<h2>only-10.ST6</h2>"));
  EXPECT_NE(
      page.find("<a class=\"thumb\" href=\"M51%20%3C1%3E.png\"><img src=\"M51%20%3C1%3E.png\" "
                "loading=\"lazy\" decoding=\"async\" width=\"192\" height=\"191\" "
                "alt=\"M51 &lt;1&gt;.ST4\"></a>"),
      std::string::npos)
      << page;
  // The whole list is matched as one piece, which fixes the order of the rows and lets no row slip
  // in between. The date and its kind share one row, and the scales are rounded to two decimals:
  // 5.6928 gives 5.69 and 6.6004 gives 6.60.
  EXPECT_NE(page.find("<dt>Exposure</dt><dd>900 s</dd><dt>Date</dt><dd>1994-03-12 21:10:00 UTC, "
                      "file time</dd><dt>Type</dt><dd>LIGHT</dd><dt>Object</dt><dd>M 51</dd>"
                      "<dt>Note</dt><dd>S\xc3\xbc"
                      "d &lt;poor&gt; &amp; &quot;wind&quot;</dd>"
                      "<dt>Scale</dt><dd>5.69 &times; 6.60 arcsec/px</dd>"
                      "<dt>Levels</dt><dd>Background 1234, Range 5678</dd>"
                      "<dt>Size</dt><dd>192 &times; 165</dd></dl>\n<p class=\"files\">"
                      "<a href=\"M51%20%3C1%3E.png\">PNG</a> &middot; "
                      "<a href=\"M51%20%3C1%3E.fits\">FITS</a></p>"),
            std::string::npos)
      << page;
  // Without a picture, dates or levels: no image, no empty rows, the FITS file still linked.
  EXPECT_NE(page.find("<div class=\"none\">no picture</div>\n<h2>only-9.ST6</h2>\n<dl></dl>\n"
                      "<p class=\"files\"><a href=\"only-9.fits\">FITS</a></p>"),
            std::string::npos);
  // The viewer is the page's own script; nothing from elsewhere, no link outside the folder
  // but up the tree.
  EXPECT_NE(page.find("<dialog id=\"viewer\""), std::string::npos);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  // Walks through each link and source on the page. Once the leading "../" steps are removed, a
  // bare file name must be left: a colon would mean a scheme and a slash another folder or host.
  // This page has no subfolders, so no link downwards is expected.
  for (const char* attribute : {"href=\"", "src=\""}) {
    for (std::size_t at = 0; (at = page.find(attribute, at)) != std::string::npos;) {
      // Moves past the attribute, so the value starts here and the next search can't find the same
      // place again.
      at += std::string(attribute).size();
      // The value ends at the next quote. A quote inside a name can't cut it short because it is
      // written as %22.
      std::string url = page.substr(at, page.find('"', at) - at);
      while (url.starts_with("../")) url = url.substr(3);
      EXPECT_EQ(url.find_first_of(":/"), std::string::npos) << url;
    }
  }
}

TEST(IndexPage, TheTopPageLinksItsFoldersWithTheirCounts) {
  FolderPage top;
  top.trail = {"exported"};
  // Each pair is a count of images and an exposure in hundredths: 75000 is 750 s, so 12 min 30 s.
  // "night 10" stands before "night 9" so that the page has to sort them.
  top.subfolders = {{"night 10", {25, 75000}}, {"night 9", {1, 3000}}, {"<b>", {2, 0}}};
  // The sums of the three folders: 25 + 1 + 2 images, and 75000 + 3000 hundredths, which are 780 s
  // or 13 min. With no entries of its own, the page takes its heading from here.
  top.summary = {28, 78000};
  const std::string page = IndexPages(top).front();
  EXPECT_EQ(page.find("class=\"trail\""), std::string::npos);  // nothing above the top
  EXPECT_EQ(page.find("<dialog"), std::string::npos);          // no image, no viewer
  EXPECT_NE(page.find("<p class=\"sum\">28 images, 13 min in its folders</p>"), std::string::npos);
  const std::size_t nine = page.find(
      "<li><a href=\"night%209/index.html\"><b>night 9</b>"
      "<span>1 image, 30 s</span></a></li>");
  const std::size_t ten = page.find(
      "<li><a href=\"night%2010/index.html\"><b>night 10</b>"
      "<span>25 images, 12 min 30 s</span></a></li>");
  // Has to be checked by itself, but it also covers the order: with "night 9" missing, npos could
  // not be less than the position of "night 10".
  EXPECT_NE(nine, std::string::npos) << page;
  EXPECT_LT(nine, ten);
  // An exposure of zero leaves only the count, without "0 s".
  EXPECT_NE(page.find("<a href=\"%3Cb%3E/index.html\"><b>&lt;b&gt;</b><span>2 images</span>"),
            std::string::npos);
}

// A large folder in pages of a bounded size, in natural order, each linked to the others and
// the viewer told where it goes on.
TEST(IndexPage, ALargeFolderInPagesOfABoundedSize) {
  // Two full pages and half of one, the names out of order.
  const std::size_t count = 2 * CardsPerPage + CardsPerPage / 2;
  // Numbers without leading zeros, so that byte order (F10 before F2) and natural order differ and
  // the cut between pages shows which one was used.
  const auto number = [](std::size_t k) { return "F" + std::to_string(k) + ".ST6"; };
  FolderPage folder;
  folder.trail = {"big"};
  for (std::size_t k = count; k >= 1; --k) {
    IndexEntry e;
    e.name = number(k);
    e.png = "F" + std::to_string(k) + ".png";
    folder.entries.push_back(e);
  }
  folder.subfolders = {{"sub", {1, 0}}};
  // One more than the cards, for the image in the subfolder. Every page must carry this total for
  // the whole folder, not the number of its own cards.
  folder.summary = {count + 1, 0};
  const std::vector<std::string> pages = IndexPages(folder);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(PageName(1), "index.html");
  EXPECT_EQ(PageName(3), "index-3.html");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::string& page = pages[p];
    SCOPED_TRACE(p);
    EXPECT_EQ(PageSummary(page)->images, count + 1);
    // The last card of the page before must not be repeated here. On the first page this asks for
    // F0, a name that was never made.
    EXPECT_EQ(page.find("<h2>" + number(p * CardsPerPage) + "</h2>"), std::string::npos);
    EXPECT_NE(page.find("<h2>" + number(p * CardsPerPage + 1) + "</h2>"), std::string::npos);
    // The last page is only partly filled, so its last card is number count and not a multiple of
    // CardsPerPage.
    EXPECT_NE(page.find("<h2>" + number(std::min(count, (p + 1) * CardsPerPage)) + "</h2>"),
              std::string::npos);
    // The subfolders are listed on the first page only.
    EXPECT_EQ(page.find("href=\"sub/index.html\"") != std::string::npos, p == 0);
    EXPECT_NE(page.find("<nav class=\"pages\" aria-label=\"Pages of this folder\">"),
              std::string::npos);
  }
  const auto span = [](std::size_t from, std::size_t to) {
    return std::to_string(from) + "&ndash;" + std::to_string(to);
  };
  // The page being shown is plain text in the row of page links, and the others are links labelled
  // with the range of cards they hold.
  EXPECT_NE(
      pages[0].find("<span aria-current=\"page\">" + span(1, CardsPerPage) +
                    "</span><a href=\"index-2.html\">" + span(CardsPerPage + 1, 2 * CardsPerPage) +
                    "</a><a href=\"index-3.html\">" + span(2 * CardsPerPage + 1, count) + "</a>"),
      std::string::npos);
  // data-next follows the label directly, so this also proves that the first page has no
  // data-prev.
  EXPECT_NE(pages[0].find("<ul class=\"grid\" aria-label=\"Images\" data-next=\"index-2.html\">"),
            std::string::npos);
  EXPECT_NE(pages[1].find("data-prev=\"index.html\" data-next=\"index-3.html\">"),
            std::string::npos);
  EXPECT_NE(pages[2].find("<title>big (3 of 3)</title>"), std::string::npos);
}

}  // namespace
}  // namespace pelkar::exporter
