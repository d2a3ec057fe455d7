/*
 * Turns image facts into the HTML of one table that spans many folders. Rows are appended folder
 * by folder to a string the caller keeps, and the finished string is then set into the page around
 * it. Both halves share the column order, and the row links depend on the sorting and page
 * numbering that the folder pages use too, so a change to either has to be made in both places.
 */
#include "export/browser/catalogue_page.h"

#include "export/browser/index_page.h"
#include "export/browser/page_assets.h"
#include "export/browser/page_text.h"

namespace pelkar::exporter {

namespace {

// Shown with scripts on only: the script fills the types and objects from the rows.
constexpr std::string_view Filters =
    "<form class=\"filters\" id=\"filters\" hidden>"
    "<label>Type<select id=\"f-type\"><option value=\"\">any</option></select></label>"
    "<label>Object<input id=\"f-object\" type=\"search\" list=\"objects\" "
    "placeholder=\"M 51\"></label><datalist id=\"objects\"></datalist>"
    "<label>From<input id=\"f-from\" type=\"date\"></label>"
    "<label>To<input id=\"f-to\" type=\"date\"></label>"
    "<label>Exposure from (s)<input id=\"f-min\" type=\"number\" min=\"0\" step=\"any\"></label>"
    "<label>to (s)<input id=\"f-max\" type=\"number\" min=\"0\" step=\"any\"></label>"
    "<button type=\"reset\">Show all</button>"
    "<span id=\"shown\" role=\"status\"></span></form>\n";

}  // namespace

void AppendCatalogueRows(std::string& rows, std::span<const IndexEntry> entries,
                         std::string_view folder, std::string_view url) {
  // Escaped once for the whole folder; url below goes in as it is, so the caller hands it over
  // already encoded.
  const std::string shownFolder = HtmlText(folder);
  const std::vector<const IndexEntry*> sorted = InNaturalOrder(entries);
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const IndexEntry& e = *sorted[k];
    rows += "<tr";
    // The sort and filter values are plain integers beside the shown text: 60 s gives 6000, in
    // hundredths of a second. Without an exposure the attribute is left out, which keeps unknown
    // apart from zero.
    if (e.exposure) rows += " data-e=\"" + std::to_string(*e.exposure) + "\"";
    // Widened before multiplying, so that a large image cannot overflow int; 192 by 165 gives
    // 31680.
    if (e.width > 0 && e.height > 0)
      rows += " data-p=\"" +
              std::to_string(static_cast<std::uint64_t>(e.width) *
                             static_cast<std::uint64_t>(e.height)) +
              "\"";
    rows += "><td><a href=\"";
    rows += url;
    // k is the place in natural order, the same order IndexPages deals its cards in, so
    // PageOfPlace names the page that really holds the card.
    rows += PageName(PageOfPlace(k)) + "#" + RelativeUrl(FrameId(e)) + "\">" + HtmlText(e.name) +
            "</a><td>" + shownFolder + "<td>" + HtmlText(e.date);
    if (!e.date.empty() && !e.dateKind.empty())
      rows += " <small>" + HtmlText(e.dateKind) + "</small>";
    rows += "<td>" + HtmlText(e.imageType) + "<td>" + HtmlText(e.object) + "<td class=\"n\">";
    if (e.exposure) rows += Seconds(*e.exposure) + " s";
    rows += "<td class=\"n\">";
    if (e.width > 0 && e.height > 0)
      rows += std::to_string(e.width) + " &times; " + std::to_string(e.height);
    rows += "\n";
  }
}

std::string CataloguePage(std::string_view top, std::uint64_t images, std::string_view rows) {
  // No summary is passed, so PageSummary finds none here, though IsIndexPage still knows the page
  // as ours. PageHead leaves its style element open for the catalogue's own rules.
  std::string page = PageHead("Catalogue of " + HtmlText(top), nullptr);
  page.reserve(page.size() + rows.size() + 12000);
  page += CatalogueStyle;
  page += "</style>\n</head>\n<body>\n<header>\n<div>";
  page += "<nav class=\"trail\" aria-label=\"Folders above\"><a href=\"" + std::string(IndexName) +
          "\" rel=\"up\">" + HtmlText(top) + "</a></nav>\n";
  page += "<h1>Catalogue</h1>\n<p class=\"sum\">" + Counted(images, "image", "images") +
          ", each linked to its folder's page</p>\n</div>\n</header>\n<main>\n";
  page += Filters;
  // With scripts off the table below is the page; with scripts on the browser keeps it as
  // text, which the script reads and shows a part at a time, as filtered and sorted.
  page +=
      "<div class=\"table\" id=\"table\"></div>\n<noscript id=\"plain\">"
      "<table class=\"catalogue\">\n<thead><tr>";
  // These headings must stay in the order of the cells that AppendCatalogueRows writes.
  for (const char* column : {"Name", "Folder", "Date", "Type", "Object", "Exposure", "Size"})
    page += std::string("<th scope=\"col\">") + column + "</th>";
  page += "</tr></thead>\n<tbody>\n";
  page += rows;
  page += "</tbody>\n</table></noscript>\n</main>\n<script>\n";
  page += CatalogueScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace pelkar::exporter
