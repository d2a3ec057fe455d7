/*
 * Builds the HTML pages of one folder and reads back the marks it leaves in them. A folder's
 * images are sorted once and dealt out over numbered pages, whose header, page links, cards and
 * viewer hints are appended to one string in document order. The helpers paste what they are given
 * into the markup, so text is escaped or URL-encoded before it reaches them. The head carries a
 * generator mark and a summary record, by which a later run knows a page as ours and learns what
 * its folder holds without reading the images again.
 */
#include "export/browser/index_page.h"

#include <algorithm>
#include <cstdio>

#include "export/browser/page_assets.h"
#include "export/browser/page_text.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

namespace {

// Left open after the name, so that PageHead can add the version and IsIndexPage still matches a
// page of any version. Changing this text would make pages already on disk count as foreign.
constexpr std::string_view Generator = "<meta name=\"generator\" content=\"pelkar-export";
constexpr std::string_view SummaryMeta = "<meta name=\"pelkar-export-folder\" content=\"";

// Takes text as finished HTML; an empty one leaves the row out, so callers pass unknown facts
// without testing them first.
void Row(std::string& page, std::string_view term, const std::string& text) {
  if (text.empty()) return;
  page += "<dt>";
  page += term;
  page += "</dt><dd>";
  page += text;
  page += "</dd>";
}

// snprintf keeps within the buffer: a longer number is cut at 31 characters.
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The leading space lets calls be chained inside a tag. The value is not escaped here, so it must
// hold no raw quote.
std::string Attribute(std::string_view name, const std::string& value) {
  return " " + std::string(name) + "=\"" + value + "\"";
}

// Both attributes or neither: a known size lets the browser keep room for a picture that loads
// late, and a size of zero would hide it.
std::string SizeAttributes(int width, int height) {
  if (width <= 0 || height <= 0) return "";
  return Attribute("width", std::to_string(width)) + Attribute("height", std::to_string(height));
}

// "16 images, 1 h 15 min of lights".
std::string CountText(const FolderSummary& summary) {
  std::string text = Counted(summary.images, "image", "images");
  if (summary.lightExposure > 0) text += ", " + Duration(summary.lightExposure) + " of lights";
  return text;
}

void Facts(std::string& page, const IndexEntry& e) {
  page += "<dl>";
  // Tests that the exposure is there, not its value, so an exposure of zero still gets its row.
  Row(page, "Exposure", e.exposure ? Seconds(*e.exposure) + " s" : "");
  Row(page, "Date",
      e.date.empty() ? ""
                     : HtmlText(e.date) + (e.dateKind.empty() ? "" : " " + HtmlText(e.dateKind)));
  Row(page, "Type", HtmlText(e.imageType));
  // An object that only repeats the note would show the same text twice, so the note's row alone
  // stays.
  if (e.object != e.note) Row(page, "Object", HtmlText(e.object));
  Row(page, "Note", HtmlText(e.note));
  if (e.scaleX && e.scaleY)
    Row(page, "Scale", Fixed(*e.scaleX, 2) + " &times; " + Fixed(*e.scaleY, 2) + " arcsec/px");
  // The levels the camera's program showed the image with: not the picture's own stretch.
  if (e.displayBlack && e.displayWhite)
    Row(page, "Saved display range",
        std::to_string(*e.displayBlack) + "&ndash;" + std::to_string(*e.displayWhite) + " counts");
  if (e.width > 0 && e.height > 0)
    Row(page, "Size", std::to_string(e.width) + " &times; " + std::to_string(e.height) + " pixels");
  page += "</dl>\n";
}

void Card(std::string& page, const IndexEntry& e) {
  const std::string name = HtmlText(e.name);
  // The id is the target of links from the catalogue and from GridNeighbours, which write the same
  // FrameId as a URL fragment. Here it is escaped as HTML instead, since an id is compared after
  // the fragment is decoded.
  page += "<li class=\"image\"" + Attribute("id", HtmlText(FrameId(e))) + ">";
  if (!e.png.empty()) {
    page += "<a class=\"thumb\" href=\"" + RelativeUrl(e.png) + "\"><img src=\"" +
            RelativeUrl(e.png) + "\" loading=\"lazy\" decoding=\"async\"" +
            SizeAttributes(e.pictureWidth, e.pictureHeight) + " alt=\"" + name + "\"></a>";
  } else {
    page += "<div class=\"none\">no picture</div>";
  }
  page += "\n<h2>" + name + "</h2>\n";
  Facts(page, e);
  page += "<p class=\"files\">";
  if (!e.png.empty()) page += "<a href=\"" + RelativeUrl(e.png) + "\">PNG</a>";
  if (!e.png.empty() && !e.fits.empty()) page += " &middot; ";
  if (!e.fits.empty()) page += "<a href=\"" + RelativeUrl(e.fits) + "\">FITS</a>";
  page += "</p></li>\n";
}

// The relative URL of the page of the folder `up` levels above.
std::string UpUrl(std::size_t up) {
  // Two levels up give "../../index.html"; zero gives the folder's own first page.
  std::string url;
  for (std::size_t k = 0; k < up; ++k) url += "../";
  return url + std::string(IndexName);
}

void SubfolderCard(std::string& page, const SubfolderLink& s) {
  const std::string folder = RelativeUrl(s.name) + "/";
  page += "<li><a href=\"" + folder + std::string(IndexName) + "\">";
  // The cover is relative to the subfolder and already a URL, so only the folder's part is put
  // before it. Its alt text is empty because the folder's name follows in the same link.
  if (!s.summary.cover.empty()) {
    page += "<img src=\"" + folder + s.summary.cover + "\" loading=\"lazy\" decoding=\"async\"" +
            SizeAttributes(s.summary.coverWidth, s.summary.coverHeight) + " alt=\"\">";
  } else {
    page += "<span class=\"none\">no picture</span>";
  }
  page += "<span><b>" + HtmlText(s.name) + "</b><span>" + CountText(s.summary) + "</span>";
  for (const std::string& line : {TypesText(s.summary), ObjectsText(s.summary, 4)})
    if (!line.empty()) page += "<span>" + line + "</span>";
  page += "</span></a></li>\n";
}

// The page's title block: the folders above, the folder, what it holds; the catalogue and the
// dense grid's switch (shown by the script).
void Header(std::string& page, const FolderPage& folder, const FolderSummary& here, bool grid) {
  page += "<header>\n<div>";
  if (folder.trail.size() > 1) {
    page += "<nav class=\"trail\" aria-label=\"Folders above\">";
    // Stops before the last name, which is this folder and becomes the heading. With the trail
    // out, night 1, darks, the link for out climbs 3 - 1 - 0 = 2 levels and the one for night 1
    // climbs 1, which also makes it the parent marked "up".
    for (std::size_t k = 0; k + 1 < folder.trail.size(); ++k)
      page += "<a href=\"" + UpUrl(folder.trail.size() - 1 - k) + "\"" +
              (k + 2 == folder.trail.size() ? " rel=\"up\"" : "") + ">" +
              HtmlText(folder.trail[k]) + "</a><span aria-hidden=\"true\">/</span>";
    page += "</nav>\n";
  }
  page += "<h1>" + HtmlText(folder.trail.empty() ? "" : folder.trail.back()) + "</h1>\n";
  page += "<p class=\"sum\">";
  // here counts the folder's own images, folder.summary those below it as well. Without subfolders
  // one count is enough; a folder with no images of its own says "in its folders"; otherwise both
  // counts are shown.
  if (folder.subfolders.empty()) {
    page += CountText(here);
  } else if (here.images == 0) {
    page += CountText(folder.summary) + " in its folders";
  } else {
    page += CountText(here) + " here; " + CountText(folder.summary) + " in all";
  }
  page += "</p>\n";
  for (const std::string& line : {TypesText(folder.summary), ObjectsText(folder.summary, 8)})
    if (!line.empty()) page += "<p class=\"sum\">" + line + "</p>\n";
  page += "</div>\n<div class=\"tools\">";
  if (!folder.catalogue.empty())
    page += "<a href=\"" + folder.catalogue + "\">Catalogue of every image</a>";
  // The button starts hidden and needs the script, which IndexPages adds under the same condition,
  // a page with cards.
  if (grid)
    page +=
        "<button type=\"button\" id=\"dense\" aria-pressed=\"false\" hidden>"
        "Pictures only</button>";
  page += "</div>\n</header>\n";
}

// The links to the folder's other pages: the one before and after, the first and the last,
// and those next to this one.
std::string PageLinks(std::size_t number, std::size_t count, std::size_t images) {
  // Page numbers start at 1. A folder that fits on one page gets no links at all.
  if (count <= 1) return "";
  std::string links = "<nav class=\"pages\" aria-label=\"Pages of this folder\">";
  if (number > 1)
    links += "<a rel=\"prev\" href=\"" + PageName(number - 1) + "\">&#8592; Previous</a>";
  std::size_t shown = 0;
  for (std::size_t other = 1; other <= count; ++other) {
    // Page 5 of 9 shows 1, 4, 5, 6 and 9, with a gap mark after 1 and after 6. shown holds the
    // last number written, and a mark is put in wherever the next one does not follow it directly.
    const bool near = other + 1 >= number && other <= number + 1;
    if (other != 1 && other != count && !near) continue;
    if (shown != 0 && other > shown + 1) links += "<span aria-hidden=\"true\">&hellip;</span>";
    shown = other;
    const std::string label = std::to_string(other);
    links += other == number ? "<span aria-current=\"page\">" + label + "</span>"
                             : "<a href=\"" + PageName(other) + "\">" + label + "</a>";
  }
  if (number < count)
    links += "<a rel=\"next\" href=\"" + PageName(number + 1) + "\">Next &#8594;</a>";
  // The places shown to the reader count from 1, and min stops the range at the last image on a
  // page that is not full.
  links += "<span>images " + std::to_string((number - 1) * CardsPerPage + 1) + "&ndash;" +
           std::to_string(std::min(images, number * CardsPerPage)) + " of " +
           std::to_string(images) + "</span></nav>\n";
  return links;
}

// Where the viewer goes on from the page's ends (the nearest pictures on other pages), and
// where Home and End take it when that is another page.
std::string GridNeighbours(const std::vector<const IndexEntry*>& entries, std::size_t first,
                           std::size_t end) {
  const auto at = [&](std::size_t k) {
    return PageName(PageOfPlace(k)) + "#" + RelativeUrl(FrameId(*entries[k]));
  };
  std::string out;
  // Testing before the decrement lets the unsigned index run down to 0 without wrapping, and does
  // nothing on the first page. Images without a PNG are passed over, since the viewer has nothing
  // to show for them.
  for (std::size_t k = first; k-- > 0;) {
    if (entries[k]->png.empty()) continue;
    out += Attribute("data-prev", at(k)) +
           Attribute("data-prev-picture", RelativeUrl(entries[k]->png)) +
           Attribute("data-prev-name", HtmlText(entries[k]->name));
    break;
  }
  for (std::size_t k = end; k < entries.size(); ++k) {
    if (entries[k]->png.empty()) continue;
    out += Attribute("data-next", at(k));
    break;
  }
  // Looks only at earlier pages, as the last loop looks only at later ones. With no picture there
  // the attribute is left out, because the outermost picture is then on this page or there is
  // none.
  for (std::size_t k = 0; k < first; ++k) {
    if (entries[k]->png.empty()) continue;
    out += Attribute("data-first", at(k));
    break;
  }
  for (std::size_t k = entries.size(); k-- > end;) {
    if (entries[k]->png.empty()) continue;
    out += Attribute("data-last", at(k));
    break;
  }
  return out;
}

// The pointers lead into folder.subfolders, so the folder must outlive the result and stay
// unchanged.
std::vector<const SubfolderLink*> SubfoldersInOrder(const FolderPage& folder) {
  std::vector<const SubfolderLink*> subfolders;
  for (const SubfolderLink& s : folder.subfolders) subfolders.push_back(&s);
  std::stable_sort(
      subfolders.begin(), subfolders.end(),
      [](const SubfolderLink* a, const SubfolderLink* b) { return NaturalLess(a->name, b->name); });
  return subfolders;
}

std::string TypeWord(const std::string& type, std::uint64_t count) {
  static constexpr std::string_view Words[][3] = {{"LIGHT", "light", "lights"},
                                                  {"DARK", "dark", "darks"},
                                                  {"FLAT", "flat", "flats"},
                                                  {"BIAS", "bias", "biases"},
                                                  {"", "without a type", "without a type"}};
  // Five untyped images read "5 without a type". A type outside the table keeps its own spelling,
  // escaped, after the count and a times sign.
  for (const auto& word : Words)
    if (type == word[0]) return Counted(count, word[1], word[2]);
  return std::to_string(count) + " &times; " + HtmlText(type);
}

}  // namespace

// Untyped images are mentioned only beside typed ones: two darks and three without a type give "2
// darks, 3 without a type", while three untyped images alone give nothing.
std::string TypesText(const FolderSummary& summary) {
  if (summary.types.empty() || (summary.types.size() == 1 && summary.types.count("") == 1))
    return "";  // no image has a type
  // The lights first, then the calibration frames, any other type, and those without one.
  std::vector<std::pair<std::string, std::uint64_t>> types(summary.types.begin(),
                                                           summary.types.end());
  // Known types rank 0 to 3, others 4 and the empty type 5. The stable sort keeps types of equal
  // rank in the order the summary holds them.
  const auto rank = [](const std::string& type) {
    static constexpr std::string_view Order[] = {"LIGHT", "DARK", "FLAT", "BIAS"};
    for (std::size_t k = 0; k < std::size(Order); ++k)
      if (type == Order[k]) return k;
    return type.empty() ? std::size(Order) + 1 : std::size(Order);
  };
  std::stable_sort(types.begin(), types.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  std::string text;
  for (const auto& [type, count] : types)
    text += (text.empty() ? "" : ", ") + TypeWord(type, count);
  return text;
}

// The objects with the most images come first, and ties keep the summary's order. Six objects with
// most at 4 give four names and "and 2 more"; no objects give an empty text.
std::string ObjectsText(const FolderSummary& summary, std::size_t most) {
  std::vector<std::pair<std::string, std::uint64_t>> sorted(summary.objects.begin(),
                                                            summary.objects.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (std::size_t k = 0; k < sorted.size() && k < most; ++k)
    text += (k ? ", " : "Objects: ") + HtmlText(sorted[k].first);
  if (sorted.size() > most) text += " and " + std::to_string(sorted.size() - most) + " more";
  return text;
}

// Shared by the folder pages and the catalogue, so that a place means the same card in both. The
// result points into entries, which must outlive it.
std::vector<const IndexEntry*> InNaturalOrder(std::span<const IndexEntry> entries) {
  std::vector<const IndexEntry*> sorted;
  sorted.reserve(entries.size());
  for (const IndexEntry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const IndexEntry* a, const IndexEntry* b) {
    return NaturalLess(a->name, b->name);
  });
  return sorted;
}

// The title must be escaped already. The style element is left open, so each caller can add rules
// and has to close it.
std::string PageHead(std::string_view title, const FolderSummary* summary) {
  std::string head = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Takes off the first 14 characters, as many as "pelkar-export " has, since Generator already
  // holds the name. substr throws if the version text is shorter than that.
  head += std::string(Generator) + " " + HtmlText(ProgramVersion().substr(14)) + "\">\n";
  // The record must hold no double quote, because PageSummary reads up to the next one.
  if (summary) head += std::string(SummaryMeta) + SummaryRecord(*summary) + "\">\n";
  head += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  head += "<title>" + std::string(title) + "</title>\n<style>\n";
  head += FolderStyle;
  return head;
}

// Needs both the doctype at the very start and the mark within the first 1024 bytes, so whatever
// PageHead writes before the mark has to stay short.
bool IsIndexPage(std::string_view start) {
  return start.starts_with("<!DOCTYPE html>") &&
         start.substr(0, 1024).find(Generator) != std::string_view::npos;
}

std::optional<FolderSummary> PageSummary(std::string_view start) {
  if (!IsIndexPage(start)) return std::nullopt;
  start = start.substr(0, PageStartBytes);
  const std::size_t at = start.find(SummaryMeta);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = start.substr(at + SummaryMeta.size());
  // When the closing quote lies beyond the bytes looked at, the record is cut off; none is
  // returned rather than half a summary.
  const std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  return ReadSummaryRecord(rest.substr(0, quote));
}

std::string PageName(std::size_t number) {
  // Page 1 has the plain name, so links to the folder need no number; page 2 is "index-2.html".
  if (number <= 1) return std::string(IndexName);
  return "index-" + std::to_string(number) + ".html";
}

std::vector<std::string> IndexPages(const FolderPage& folder) {
  const std::vector<const IndexEntry*> entries = InNaturalOrder(folder.entries);
  const std::vector<const SubfolderLink*> subfolders = SubfoldersInOrder(folder);
  std::string path;
  for (const std::string& name : folder.trail) path += (path.empty() ? "" : " / ") + name;
  FolderSummary here;
  // Counted anew from the folder's own images, because folder.summary takes in the subfolders too.
  for (const IndexEntry* e : entries) AddImage(here, *e);
  // A folder with only subfolders still needs one page to list them. The test also keeps size() -
  // 1 from wrapping when there are no entries.
  const std::size_t count = entries.empty() ? 1 : PageOfPlace(entries.size() - 1);
  std::vector<std::string> pages;
  for (std::size_t number = 1; number <= count; ++number) {
    const std::size_t first = (number - 1) * CardsPerPage;
    const std::size_t end = std::min(entries.size(), first + CardsPerPage);
    std::string page;
    page.reserve(12000 + (end - first) * 800);
    // Each page of the folder carries the same summary of the whole folder, and the title gets "(1
    // of 2)" only when there are several.
    page += PageHead(
        HtmlText(path) +
            (count > 1 ? " (" + std::to_string(number) + " of " + std::to_string(count) + ")" : ""),
        &folder.summary);
    page += "</style>\n</head>\n<body>\n";
    Header(page, folder, here, end > first);
    page += "<main>\n";
    // Subfolders are listed on the first page alone, the one that links from above and below lead
    // to.
    if (number == 1 && !subfolders.empty()) {
      page += "<ul class=\"folders\" aria-label=\"Folders\">\n";
      for (const SubfolderLink* s : subfolders) SubfolderCard(page, *s);
      page += "</ul>\n";
    }
    const std::string links = PageLinks(number, count, entries.size());
    page += links;
    if (end > first) {
      page +=
          "<ul class=\"grid\" aria-label=\"Images\"" + GridNeighbours(entries, first, end) + ">\n";
      for (std::size_t k = first; k < end; ++k) Card(page, *entries[k]);
      page += "</ul>\n";
    }
    page += links + "</main>\n";
    // The markup comes before the script, which runs as soon as it is parsed and could not find
    // elements that follow it.
    if (end > first)
      page += std::string(ViewerMarkup) + "<script>\n" + std::string(FolderScript) + "</script>\n";
    page += "</body>\n</html>\n";
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace pelkar::exporter
