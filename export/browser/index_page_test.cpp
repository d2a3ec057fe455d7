// The pages of a folder: escaping of every header text, relative links only, the cards, the
// folders' summaries, the links between a folder's pages.
#include "export/browser/index_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/browser/page_text.h"

namespace pelkar::exporter {
namespace {

// HtmlText has three outcomes here: the five characters special to HTML become entities,
// well-formed UTF-8 passes through unchanged, and a control byte or a byte that is not part of
// valid UTF-8 becomes a visible \xNN. An overlong form, a surrogate and a sequence cut short at
// the end all count as invalid, and each of their bytes is written on its own.
TEST(IndexPage, HtmlText) {
  // The case with a NUL passes its length, 12, because a std::string built from the bare literal
  // would end at the NUL and leave the rest untested.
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

// A file name is encoded as one path segment. A colon becomes %3A and a slash %2F, so a name such
// as "javascript:..." or "//host.png" can't be read as a scheme or a host, and the quote and angle
// brackets can't end the attribute that holds the URL.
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
  // Each case runs in both directions: UrlBytes must give back the exact bytes that RelativeUrl
  // encoded, including those of UTF-8 letters.
  for (const auto& [name, url] : cases) {
    EXPECT_EQ(RelativeUrl(name), url) << name;
    EXPECT_EQ(UrlBytes(url), name);
  }
  // A percent sign without two hex digits after it is not an escape, so ".p", "4 " and "zz" after
  // the sign are all kept.
  EXPECT_EQ(UrlBytes("100%.png %4 %zz"), "100%.png %4 %zz");  // no escape: as it is
}

TEST(IndexPage, Seconds) {
  // The input is in hundredths of a second, and trailing zeros go: 150 gives 1.5 and 3000 gives
  // 30. The last case is the largest 32-bit value, which must keep both decimals and not wrap.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0"}, {1, "0.01"}, {25, "0.25"}, {150, "1.5"}, {3000, "30"}, {4294967295u, "42949672.95"},
  };
  for (const auto& [hundredths, text] : cases) EXPECT_EQ(Seconds(hundredths), text);
}

TEST(IndexPage, DurationsAndNaturalOrder) {
  // Also hundredths of a second. Below a minute the fraction shows (4250 is 42.5 s), but from a
  // minute up it does not: 75049 is 750.49 s, told as 12 min 30 s. A part that is zero is left
  // out, and hours don't turn into days, so 9000000 is 25 h.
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
  // All 121 ordered pairs are compared, each name with itself too. That checks both directions of
  // the order and that no name is less than itself, which std::sort requires of its comparison.
  // M27-2 and m27-02 are equal by value and letter, so only their bytes decide.
  for (std::size_t a = 0; a < sorted.size(); ++a)
    for (std::size_t b = 0; b < sorted.size(); ++b)
      EXPECT_EQ(NaturalLess(sorted[a], sorted[b]), a < b) << sorted[a] << " " << sorted[b];
}

// An entry with every fact that a card can show, and with markup characters in its names and note,
// so that a missing escape changes the expected HTML.
IndexEntry FullEntry() {
  IndexEntry full;
  full.name = "M51 <1>.ST4";
  full.fits = "M51 <1>.fits";
  full.png = "M51 <1>.png";
  full.pictureWidth = 192;
  // The picture's height differs from the image's 165 rows on purpose. It agrees with the two
  // scales, 165 x 6.6004 / 5.6928 being about 191, and it lets the test tell the img attributes
  // (192 by 191) from the Size row (192 by 165).
  full.pictureHeight = 191;
  full.width = 192;
  full.height = 165;
  full.exposure = 90000;
  full.date = "1994-03-12 21:10:00";
  full.dateKind = "UTC, file time";
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the d
  // would be read as part of \xbc.
  full.note =
      "S\xc3\xbc"
      "d <poor> & \"wind\"";
  full.object = "M 51";
  full.imageType = "LIGHT";
  full.scaleX = 5.6928;
  full.scaleY = 6.6004;
  full.displayBlack = 1234;
  full.displayWhite = 6912;
  return full;
}

// The smallest entry a card can be made of. Without a type it counts as a light in the summaries,
// and with picture false its png stays unset, which gives a card with the FITS link alone.
IndexEntry Named(const std::string& name, const std::string& type = "", bool picture = true) {
  IndexEntry e;
  e.name = name + ".ST6";
  e.fits = name + ".fits";
  if (picture) e.png = name + ".png";
  e.imageType = type;
  return e;
}

// Every image counts as a light, but types, objects and cover stay unset, so the pages show no
// line for them unless a test fills them in. The exposure is in hundredths of a second.
FolderSummary Images(std::uint64_t images, std::uint64_t lightExposure) {
  FolderSummary summary;
  summary.images = summary.lights = images;
  summary.lightExposure = lightExposure;
  return summary;
}

bool Has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

TEST(IndexPage, CardsInNaturalOrderWithTheirFacts) {
  // The entries go in out of order, only-10 before only-9, so that the order of the cards can't
  // come from the input.
  IndexEntry bare = Named("only-10", "", false);
  IndexEntry second = Named("only-9", "", false);
  // The space after \x82 ends the hex escape; a b directly behind it would be taken as a third
  // digit.
  IndexEntry odd = Named("a\x82 b");  // a name that is not UTF-8
  FolderPage folder;
  folder.trail = {"exported", "1994 & 95", "M51"};
  folder.entries = {bare, FullEntry(), second, odd};
  // The summary travels beside the entries in the FolderPage, so the test builds it from the same
  // entries for the header and the cards to agree.
  for (const IndexEntry& e : folder.entries) AddImage(folder.summary, e);
  const std::string page = IndexPages(folder).front();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_TRUE(IsIndexPage(page));
  // The doctype alone is not enough: another program's page that starts the same way must not be
  // taken for one of ours.
  EXPECT_FALSE(IsIndexPage("<!DOCTYPE html>\n<title>someone else's</title>"));
  // An assertion and not an expectation, since the next lines dereference the optional.
  ASSERT_TRUE(PageSummary(page));
  EXPECT_EQ(PageSummary(page)->images, 4u);
  EXPECT_EQ(PageSummary(page)->lightExposure, 90000u);
  // only-10 comes first and counts as a light, but it has no picture, so the cover falls to the
  // next light that has one. It is recorded as a URL, already percent-encoded.
  EXPECT_EQ(PageSummary(page)->cover, "M51%20%3C1%3E.png");
  // Text that merely looks like a record, in the body of a page, is not read as one.
  EXPECT_FALSE(PageSummary("<!DOCTYPE html>\n<p>images=3 exposure=4</p>"));
  EXPECT_TRUE(Has(page, "<title>exported / 1994 &amp; 95 / M51</title>"));
  // Pinching the page larger stays possible.
  EXPECT_TRUE(
      Has(page, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  // The path from the top, each folder above linked.
  EXPECT_TRUE(Has(page,
                  "<a href=\"../../index.html\">exported</a><span aria-hidden=\"true\">/</span>"
                  "<a href=\"../index.html\" rel=\"up\">1994 &amp; 95</a>"))
      << page;
  // The header's 15 min is the one exposure of 90000 hundredths, 900 s. The card of the same image
  // tells it as 900 s, because cards give plain seconds and summaries give durations.
  EXPECT_TRUE(Has(page,
                  "<h1>M51</h1>\n<p class=\"sum\">4 images, 15 min of lights</p>\n"
                  "<p class=\"sum\">1 light, 3 without a type</p>\n"
                  "<p class=\"sum\">Objects: M 51</p>"))
      << page;
  // Natural order: 9 before 10.
  EXPECT_LT(page.find("<h2>M51 &lt;1&gt;.ST4</h2>"), page.find("<h2>only-9.ST6</h2>"));
  EXPECT_LT(page.find("<h2>only-9.ST6</h2>"), page.find("<h2>only-10.ST6</h2>"));
  // Each card has its address: the outputs' name without the extension.
  EXPECT_TRUE(Has(page,
                  "<li class=\"image\" id=\"M51 &lt;1&gt;\"><a class=\"thumb\" "
                  "href=\"M51%20%3C1%3E.png\"><img src=\"M51%20%3C1%3E.png\" loading=\"lazy\" "
                  "decoding=\"async\" width=\"192\" height=\"191\" alt=\"M51 &lt;1&gt;.ST4\"></a>"))
      << page;
  // The id goes through the same escaping as text, so the invalid byte appears as the four
  // characters \x82. The viewer's script finds a card by this id in the address.
  EXPECT_TRUE(Has(page, "<li class=\"image\" id=\"a\\x82 b\">"));
  // The rows are matched as one string, so their order is tested too. Scales are shown to two
  // decimals: 5.6928 as 5.69 and 6.6004 as 6.60.
  EXPECT_TRUE(Has(page,
                  "<dt>Exposure</dt><dd>900 s</dd><dt>Date</dt><dd>1994-03-12 21:10:00 UTC, "
                  "file time</dd><dt>Type</dt><dd>LIGHT</dd><dt>Object</dt><dd>M 51</dd>"
                  "<dt>Note</dt><dd>S\xc3\xbc"
                  "d &lt;poor&gt; &amp; &quot;wind&quot;</dd>"
                  "<dt>Scale</dt><dd>5.69 &times; 6.60 arcsec/px</dd>"
                  "<dt>Saved display range</dt><dd>1234&ndash;6912 counts</dd>"
                  "<dt>Size</dt><dd>192 &times; 165 pixels</dd></dl>\n<p class=\"files\">"
                  "<a href=\"M51%20%3C1%3E.png\">PNG</a> &middot; "
                  "<a href=\"M51%20%3C1%3E.fits\">FITS</a></p>"))
      << page;
  // Without a picture, dates or levels: no image, no empty rows, the FITS file still linked.
  EXPECT_TRUE(Has(page,
                  "<div class=\"none\">no picture</div>\n<h2>only-9.ST6</h2>\n<dl></dl>\n"
                  "<p class=\"files\"><a href=\"only-9.fits\">FITS</a></p>"));
  // The viewer and the dense grid's switch are the page's own script; nothing from
  // elsewhere, no link outside the folder but up the tree.
  EXPECT_TRUE(Has(page, "<dialog id=\"viewer\""));
  // The switch starts hidden, and the page's script reveals it, so a reader with scripts off never
  // sees a button that does nothing.
  EXPECT_TRUE(Has(page, "<button type=\"button\" id=\"dense\" aria-pressed=\"false\" hidden>"));
  EXPECT_FALSE(Has(page, "Catalogue"));  // none given
  EXPECT_FALSE(Has(page, "<script src"));
  // This looks through the inline style as well, where a url() could load something from outside
  // the page.
  EXPECT_FALSE(Has(page, "url("));
  for (const char* attribute : {"href=\"", "src=\""}) {
    // Walks through every occurrence of the attribute: each find starts just past the one before,
    // and the value runs to its closing quote.
    for (std::size_t at = 0; (at = page.find(attribute, at)) != std::string::npos;) {
      at += std::string(attribute).size();
      std::string url = page.substr(at, page.find('"', at) - at);
      while (url.starts_with("../")) url = url.substr(3);
      // Once the leading "../" steps are gone, a colon would mean a scheme and a slash another
      // folder or a host. The check is this strict because the folder here has no subfolders,
      // whose links do hold a slash.
      EXPECT_EQ(url.find_first_of(":/"), std::string::npos) << url;
    }
  }
}

// Lights (LIGHT in any case, or no type) count for the exposure, the objects and the cover;
// a folder's summary reads back from its page, an older page's too, and a record that could
// put markup or a link out of the folder onto the parent's page is refused.
TEST(IndexPage, FolderSummaries) {
  // The dark has an exposure and an object of its own, so that counting it by mistake would show:
  // the total would be 48000 and not 18000, and "dark" would be among the objects.
  IndexEntry dark = Named("dark", "DARK");
  dark.exposure = 30000;
  dark.object = "dark";
  // Untyped, so a light, and first among the lights, but without a picture: its exposure and
  // object count while the cover has to come from a later entry.
  IndexEntry untyped = Named("M51-1", "", false);
  untyped.exposure = 6000;
  untyped.object = "M 51";
  IndexEntry light = Named("M51-2", "light");
  light.exposure = 12000;
  light.object = "M 51";
  light.pictureWidth = 192;
  light.pictureHeight = 191;
  IndexEntry flat = Named("flat", "FLAT");
  FolderSummary own;
  for (const IndexEntry& e : {dark, untyped, light, flat}) AddImage(own, e);
  EXPECT_EQ(own.images, 4u);
  EXPECT_EQ(own.lights, 2u);
  EXPECT_EQ(own.lightExposure, 18000u);
  // Types are gathered in upper case, so "light" is counted under LIGHT, and an entry without a
  // type goes under the empty string.
  const std::map<std::string, std::uint64_t> types = {
      {"", 1}, {"DARK", 1}, {"FLAT", 1}, {"LIGHT", 1}};
  EXPECT_EQ(own.types, types);
  EXPECT_EQ(own.objects, (std::map<std::string, std::uint64_t>{{"M 51", 2}}));
  EXPECT_EQ(own.cover, "M51-2.png");  // the first light with a picture
  // One light here against two in own.lights: this text counts by recorded type and tells the
  // untyped image apart, while lights includes it.
  EXPECT_EQ(TypesText(own), "1 light, 1 dark, 1 flat, 1 without a type");

  FolderSummary top;
  // The empty folder is added first to show that it neither supplies a cover nor keeps the next
  // folder from supplying one.
  AddFolder(top, FolderSummary{}, "empty");
  AddFolder(top, own, "night 1");
  // The cover becomes relative to the parent: the subfolder's encoded name, "night%201" for "night
  // 1", is put before the cover's own URL.
  EXPECT_EQ(top.cover, "night%201/M51-2.png");
  EXPECT_EQ(top.coverWidth, 192);
  // With M 51 this makes 31 objects, more than a record keeps, so that the round trip below has to
  // drop some.
  for (int k = 0; k < 30; ++k) top.objects["NGC " + std::to_string(k)] = 1;
  const std::optional<FolderSummary> back = ReadSummaryRecord(SummaryRecord(top));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->images, top.images);
  EXPECT_EQ(back->lightExposure, top.lightExposure);
  EXPECT_EQ(back->types, top.types);
  EXPECT_EQ(back->objects.size(), MaxObjects);
  EXPECT_EQ(back->objects.at("M 51"), 2u);  // the most frequent kept
  EXPECT_EQ(back->cover, top.cover);
  EXPECT_EQ(back->coverHeight, 191);
  // Two named and 22 more make the 24 objects that the record kept of the 31. M 51 leads with two
  // images; the NGC objects have one each.
  EXPECT_EQ(ObjectsText(*back, 2), "Objects: M 51, NGC 0 and 22 more");

  // A record with no count of lights is still read, and then all its images are taken as lights.
  const std::optional<FolderSummary> older = ReadSummaryRecord("images=3 exposure=4500");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->lights, 3u);
  EXPECT_EQ(older->lightExposure, 4500u);
  // One bad field refuses the whole record, even after a valid images=3. The cases are a missing
  // or non-numeric image count, a type without its count, covers that climb, start at the root,
  // hold a quote, a scheme or an empty segment, and a malformed cover size.
  for (const char* refused :
       {"", "lights=3", "images=x", "images=3 types=LIGHT", "images=3 cover=../up.png",
        "images=3 cover=/etc/x.png", "images=3 cover=a\"b.png", "images=3 cover=javascript:x",
        "images=3 cover=a//b.png", "images=3 cover-size=1x"})
    EXPECT_FALSE(ReadSummaryRecord(refused)) << refused;
}

TEST(IndexPage, TheTopPageShowsEachFolderWithItsCoverTypesAndObjects) {
  FolderSummary night10 = Images(25, 75000);
  // Replaces the 25 lights that Images set, so that the 20 lights and 5 darks add up to the
  // folder's 25 images.
  night10.lights = 20;
  night10.types = {{"LIGHT", 20}, {"DARK", 5}};
  night10.objects = {{"M 51", 20}};
  night10.cover = "M51-1.png";
  night10.coverWidth = 192;
  night10.coverHeight = 191;
  FolderPage top;
  top.trail = {"exported"};
  top.subfolders = {{"night 10", night10}, {"night 9", Images(1, 3000)}, {"<b>", Images(2, 0)}};
  // The sums of the three subfolders: 25 + 1 + 2 images, and 75000 + 3000 + 0 hundredths, 780 s or
  // 13 min.
  top.summary = Images(28, 78000);
  top.catalogue = "catalogue.html";
  const std::string page = IndexPages(top).front();
  EXPECT_FALSE(Has(page, "class=\"trail\""));  // nothing above the top
  EXPECT_FALSE(Has(page, "<dialog"));          // no image, no viewer
  EXPECT_FALSE(Has(page, "id=\"dense\""));
  EXPECT_TRUE(Has(page, "<p class=\"sum\">28 images, 13 min of lights in its folders</p>"));
  EXPECT_TRUE(Has(page, "<a href=\"catalogue.html\">Catalogue of every image</a>"));
  // Without a cover the link holds a placeholder in the picture's place, and without types or
  // objects it has no line for them.
  const std::size_t nine = page.find(
      "<li><a href=\"night%209/index.html\"><span class=\"none\">no picture</span><span>"
      "<b>night 9</b><span>1 image, 30 s of lights</span></span></a></li>");
  // The cover's URL is the folder's encoded name followed by the cover relative to that folder.
  // Its alt text is empty because the folder's name stands beside it in the same link.
  const std::size_t ten = page.find(
      "<li><a href=\"night%2010/index.html\"><img src=\"night%2010/M51-1.png\" loading=\"lazy\" "
      "decoding=\"async\" width=\"192\" height=\"191\" alt=\"\"><span><b>night 10</b>"
      "<span>25 images, 12 min 30 s of lights</span><span>20 lights, 5 darks</span>"
      "<span>Objects: M 51</span></span></a></li>");
  // Both must be found before the comparison means anything: npos is the largest value, so a
  // missing "night 10" would pass as coming later.
  EXPECT_NE(nine, std::string::npos) << page;
  EXPECT_NE(ten, std::string::npos) << page;
  EXPECT_LT(nine, ten);
  // An exposure of zero leaves out the words about lights, so the text is just "2 images". The
  // name shows both escapings at once, percent-encoded in the link and as entities in the text.
  EXPECT_TRUE(Has(page,
                  "<a href=\"%3Cb%3E/index.html\"><span class=\"none\">no picture</span>"
                  "<span><b>&lt;b&gt;</b><span>2 images</span>"));
}

// A large folder in pages of a bounded size, in natural order, each linked to the one before
// and after it, the first, the last and its neighbours; the viewer told where it goes on.
TEST(IndexPage, ALargeFolderInPagesOfABoundedSize) {
  // 6 x 50 + 25 gives 325 images: six full pages and a seventh that holds F301 to F325.
  const std::size_t count = 6 * CardsPerPage + CardsPerPage / 2;  // seven pages, the last half
  const auto number = [](std::size_t k) { return "F" + std::to_string(k); };
  FolderPage folder;
  folder.trail = {"big"};
  // F50, the last card of the first page, is the one without a picture, so that the second page's
  // link back has to skip it.
  for (std::size_t k = count; k >= 1; --k)                              // out of order
    folder.entries.push_back(Named(number(k), "", k != CardsPerPage));  // one without a picture
  folder.subfolders = {{"sub", Images(1, 0)}};
  // One more than the entries, for the image in the subfolder.
  folder.summary = Images(count + 1, 0);
  const std::vector<std::string> pages = IndexPages(folder);
  ASSERT_EQ(pages.size(), 7u);
  EXPECT_EQ(PageName(1), "index.html");
  EXPECT_EQ(PageName(3), "index-3.html");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::string& page = pages[p];
    SCOPED_TRACE(p);
    EXPECT_EQ(PageSummary(page)->images, count + 1);
    // The page at index p holds images p x 50 + 1 up to (p + 1) x 50, with 325 as the limit on the
    // last. This line checks that the last card of the page before is not repeated; for p = 0 the
    // number is 0, which no image has.
    EXPECT_FALSE(Has(page, "<h2>" + number(p * CardsPerPage) + ".ST6</h2>"));
    EXPECT_TRUE(Has(page, "<h2>" + number(p * CardsPerPage + 1) + ".ST6</h2>"));
    EXPECT_TRUE(Has(page, "<h2>" + number(std::min(count, (p + 1) * CardsPerPage)) + ".ST6</h2>"));
    EXPECT_EQ(Has(page, "href=\"sub/index.html\""), p == 0);
    // p counts from 0 and PageName from 1, so PageName(p) is the page before and PageName(p + 2)
    // the one after. Neither link may appear at the end where there is no such page.
    EXPECT_EQ(Has(page, "<a rel=\"prev\" href=\"" + PageName(p) + "\">"), p > 0);
    EXPECT_EQ(Has(page, "<a rel=\"next\" href=\"" + PageName(p + 2) + "\">"), p < 6);
  }
  const std::string nav = "<nav class=\"pages\" aria-label=\"Pages of this folder\">";
  const std::string grid = "<ul class=\"grid\" aria-label=\"Images\"";
  // Each pair is an index into pages, from 0, and a piece of HTML expected there: index 3 is
  // index-4.html. The grid's data attributes are left out where they have no target, so the first
  // page has no data-prev or data-first and the last no data-next or data-last. The second page's
  // data-prev is F49, since the viewer can't show F50.
  const std::pair<std::size_t, std::string> parts[] = {
      // The first page, the last and the neighbours linked.
      {0, nav +
              "<span aria-current=\"page\">1</span><a href=\"index-2.html\">2</a><span aria-"
              "hidden=\"true\">&hellip;</span><a href=\"index-7.html\">7</a><a rel=\"next\" "
              "href=\"index-2.html\">Next &#8594;</a><span>images 1&ndash;50 of 325</span></nav>"},
      {3,
       "&#8592; Previous</a><a href=\"index.html\">1</a><span aria-hidden=\"true\">&hellip;"
       "</span><a href=\"index-3.html\">3</a><span aria-current=\"page\">4</span><a href=\""
       "index-5.html\">5</a><span aria-hidden=\"true\">&hellip;</span><a href=\"index-7.html"
       "\">7</a>"},
      // Past the page's ends the viewer goes to the nearest pictures (F50 has none); Home and
      // End to the folder's first and last.
      {0, grid + " data-next=\"index-2.html#F51\" data-last=\"index-7.html#F325\">"},
      {1, grid + " data-prev=\"index.html#F49\" data-prev-picture=\"F49.png\" data-prev-name=\""
                 "F49.ST6\" data-next=\"index-3.html#F101\" data-first=\"index.html#F1\" "
                 "data-last=\"index-7.html#F325\">"},
      {6,
       "data-prev=\"index-6.html#F300\" data-prev-picture=\"F300.png\" data-prev-name=\""
       "F300.ST6\" data-first=\"index.html#F1\">"},
      {2, "<title>big (3 of 7)</title>"},
  };
  for (const auto& [p, part] : parts) EXPECT_TRUE(Has(pages[p], part)) << p << ": " << part;
}

}  // namespace
}  // namespace pelkar::exporter
