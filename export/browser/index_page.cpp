/*
 * Builds the complete HTML text of a folder's pages in memory and reads back the summary that such
 * a page carries. The page builder sorts pointers to the cards and subfolders by natural order,
 * cuts the cards into pages and puts each page together from fixed text (style, viewer, script)
 * and escaped facts. Names and notes pass through the HTML escaping or the URL encoding before
 * they enter the markup; the row helper adds its text as it is. The functions share no changing
 * state, but they agree on fixed strings: the recognizer searches for the meta tags the builder
 * writes, and the script looks up the classes, ids and data attributes that the cards and the
 * viewer carry.
 */
#include "export/browser/index_page.h"

#include <algorithm>
#include <cstdio>

#include "export/common/text.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

namespace {

// Left open before the closing quote: IndexPages adds the version behind it, and IsIndexPage looks
// for this part alone, so a page is recognized whatever version wrote it. With another text here,
// pages already on the disk would no longer be recognized.
constexpr std::string_view Generator = "<meta name=\"generator\" content=\"pelkar-export";
// Ends at the opening quote of the content, so the value starts right behind a match. IndexPages
// writes it and PageSummary searches for it.
constexpr std::string_view SummaryMeta = "<meta name=\"pelkar-export-folder\" content=\"";

// One dark theme, dim and warm, so that a page read at the telescope keeps the eyes dark.
constexpr std::string_view Style = R"css(:root{color-scheme:dark;--bg:#0b0a09;--card:#151311;--line:#2e2823;--text:#cbbcab;--dim:#8f8275;--link:#e39a78}
*{box-sizing:border-box}
body{margin:0;padding:1rem;background:var(--bg);color:var(--text);font:15px/1.45 system-ui,sans-serif}
a{color:var(--link)}
a:focus-visible,button:focus-visible{outline:2px solid var(--link);outline-offset:2px}
.trail{display:flex;flex-wrap:wrap;gap:0 .4rem;color:var(--dim);overflow-wrap:anywhere}
h1{font-size:1.3rem;margin:.2rem 0;overflow-wrap:anywhere}
.sum{margin:0;color:var(--dim)}
.folders,.grid{list-style:none;padding:0;margin:1rem 0;display:grid;gap:.75rem}
.folders{grid-template-columns:repeat(auto-fill,minmax(min(100%,15rem),1fr))}
.folders a{display:block;height:100%;padding:.5rem .75rem;background:var(--card);border:1px solid var(--line);border-radius:6px;text-decoration:none;overflow-wrap:anywhere}
.folders b{display:block}
.folders span{color:var(--dim);font-size:.9em}
.grid{grid-template-columns:repeat(auto-fill,minmax(min(100%,12.5rem),1fr))}
@media (max-width:520px){.grid{grid-template-columns:repeat(2,minmax(0,1fr))}}
.image{min-width:0;background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.5rem;}
.thumb{display:block}
.thumb img{display:block;width:100%;height:auto;background:#000}
.none{display:flex;align-items:center;justify-content:center;aspect-ratio:1;background:#000;color:var(--dim)}
.image h2{font-size:1rem;margin:.4rem 0 .2rem;overflow-wrap:anywhere}
dl{margin:0;display:grid;grid-template-columns:max-content minmax(0,1fr);gap:0 .6rem;font-size:.9em}
dt{color:var(--dim);white-space:nowrap;align-self:start}
dd{margin:0;min-width:0;overflow-wrap:break-word}
.files{margin:.3rem 0 0}
.pages{display:flex;flex-wrap:wrap;gap:.25rem .6rem;margin:1rem 0;color:var(--dim)}
.pages a,.pages span{padding:.3rem .1rem}
dialog{margin:0;padding:0;border:0;width:100%;height:100%;max-width:none;max-height:none;background:var(--bg);color:var(--text)}
dialog::backdrop{background:#000}
dialog[open]{display:grid;grid-template-columns:minmax(0,1fr);grid-template-rows:auto minmax(0,1fr) auto}
.bar{grid-column:1/-1;display:flex;flex-wrap:wrap;align-items:center;gap:.5rem;padding:.5rem;border-bottom:1px solid var(--line)}
.bar h2{flex:1 1 8rem;order:-1;min-width:0;margin:0;font-size:1rem;overflow-wrap:anywhere}
button{font:inherit;color:var(--text);background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.4rem .8rem;min-height:2.75rem;cursor:pointer}
button:disabled{opacity:.35;cursor:default}
.stage{display:flex;align-items:center;justify-content:center;overflow:auto;min-height:0;padding:.5rem}
.stage img{flex:none;image-rendering:pixelated;background:#000}
.facts{overflow:auto;max-height:40vh;padding:.75rem;border-top:1px solid var(--line)}
@media (min-width:800px){dialog[open]{grid-template-columns:minmax(0,1fr) 19rem;grid-template-rows:auto minmax(0,1fr)}.facts{max-height:none;border-top:0;border-left:1px solid var(--line)}}
)css";

// The viewer: the cards stay the page; the script only reads them.
constexpr std::string_view Script = R"js((() => {
  const grid = document.querySelector('ul.grid');
  const viewer = document.getElementById('viewer');
  if (!grid || !viewer || !viewer.showModal) return;
  const cards = Array.from(grid.querySelectorAll('li.image')).filter(c => c.querySelector('a.thumb'));
  if (!cards.length) return;
  const $ = id => document.getElementById(id);
  const img = $('v-img'), stage = viewer.querySelector('.stage');
  const before = grid.dataset.prev, after = grid.dataset.next;
  let at = -1;
  function fit() {
    const w = img.naturalWidth || +img.dataset.w, h = img.naturalHeight || +img.dataset.h;
    if (!w || !h || !viewer.open) return;
    const s = getComputedStyle(stage);
    const room = [stage.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight),
                  stage.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)];
    const zoom = Math.max(1, Math.floor(Math.min(room[0] / w, room[1] / h)));
    img.style.width = w * zoom + 'px';
    img.style.height = h * zoom + 'px';
    viewer.dataset.zoom = zoom;
    $('v-zoom').textContent = 'Shown ' + zoom + ' \u00d7, ' + w + ' \u00d7 ' + h + ' pixels';
  }
  function show(k) {
    if (k < 0) { if (before) location.href = before + '#last'; return; }
    if (k >= cards.length) { if (after) location.href = after + '#first'; return; }
    at = k;
    const card = cards[k], thumb = card.querySelector('a.thumb img');
    img.dataset.w = thumb.getAttribute('width') || '';
    img.dataset.h = thumb.getAttribute('height') || '';
    img.style.width = img.style.height = '';
    img.src = card.querySelector('a.thumb').getAttribute('href');
    img.alt = $('v-name').textContent = card.querySelector('h2').textContent;
    $('v-count').textContent = (k + 1) + ' / ' + cards.length;
    const parts = [card.querySelector('dl'), card.querySelector('.files')].filter(Boolean);
    $('v-facts').replaceChildren(...parts.map(p => p.cloneNode(true)), $('v-zoom'));
    $('v-prev').disabled = k === 0 && !before;
    $('v-next').disabled = k === cards.length - 1 && !after;
    viewer.dataset.at = k;
    fit();
  }
  function open(k) {
    show(k);
    if (!viewer.open) viewer.showModal();
    fit();
    $('v-close').focus();
  }
  grid.addEventListener('click', e => {
    const link = e.target.closest('a.thumb');
    if (!link || e.button || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    const k = cards.indexOf(link.closest('li.image'));
    if (k < 0) return;
    e.preventDefault();
    open(k);
  });
  $('v-prev').addEventListener('click', () => show(at - 1));
  $('v-next').addEventListener('click', () => show(at + 1));
  $('v-close').addEventListener('click', () => viewer.close());
  img.addEventListener('load', fit);
  addEventListener('resize', fit);
  document.addEventListener('keydown', e => {
    if (!viewer.open) return;
    if (e.key === 'ArrowLeft') { show(at - 1); e.preventDefault(); }
    if (e.key === 'ArrowRight') { show(at + 1); e.preventDefault(); }
  });
  viewer.addEventListener('close', () => {
    img.removeAttribute('src');
    if (at >= 0) cards[at].querySelector('a.thumb').focus();
  });
  // Coming from the page before or after in the viewer: it goes on here.
  if (location.hash === '#first') open(0);
  if (location.hash === '#last') open(cards.length - 1);
})();
)js";
// Script finds these elements by their ids, so a change here needs the same change there. The line
// v-zoom starts inside v-facts, and the script puts it back behind the copied facts each time it
// shows an image. With scripts off the dialog is never opened and stays hidden.
constexpr std::string_view Viewer =
    "<dialog id=\"viewer\" aria-labelledby=\"v-name\">\n"
    "<div class=\"bar\"><h2 id=\"v-name\"></h2>"
    "<button type=\"button\" id=\"v-prev\" aria-label=\"Previous image\">&#8592; Previous</button>"
    "<span id=\"v-count\"></span>"
    "<button type=\"button\" id=\"v-next\" aria-label=\"Next image\">Next &#8594;</button>"
    "<button type=\"button\" id=\"v-close\" aria-label=\"Back to the grid\">Close</button></div>\n"
    "<div class=\"stage\"><img id=\"v-img\" alt=\"\"></div>\n"
    "<div class=\"facts\" id=\"v-facts\"><p id=\"v-zoom\"></p></div>\n"
    "</dialog>\n";

// Takes an unsigned char, so that the shift gives an index from 0 to 15; a negative char would
// index before the digits. The byte 0xE9 becomes \xe9.
void Hex(std::string& out, unsigned char c) {
  static constexpr char Digits[] = "0123456789abcdef";
  out += "\\x";
  out += Digits[c >> 4];
  out += Digits[c & 15];
}

// Adds term and text as they are, because some values hold character references of their own, such
// as the times sign. The caller therefore escapes whatever comes from a file. An empty text adds
// no row, which lets Entry pass missing facts without a test of its own.
void Row(std::string& page, std::string_view term, const std::string& text) {
  if (text.empty()) return;
  page += "<dt>";
  page += term;
  page += "</dt><dd>";
  page += text;
  page += "</dd>";
}

// The buffer holds 31 characters and the end mark; snprintf cuts off what is longer instead of
// writing past it.
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Count(std::uint64_t images) {
  return std::to_string(images) + (images == 1 ? " image" : " images");
}

// An exposure of 0 is left out, so a folder without known exposures reads "3 images" and nothing
// more.
std::string SummaryText(const FolderSummary& summary) {
  std::string text = Count(summary.images);
  if (summary.exposure > 0) text += ", " + Duration(summary.exposure);
  return text;
}

// Adds one card. The viewer script depends on its structure: it takes the picture from the thumb
// link, the name from the h2, and copies the dl and the files paragraph into its own facts.
void Entry(std::string& page, const IndexEntry& e) {
  const std::string name = HtmlText(e.name);
  page += "<li class=\"image\">";
  if (!e.png.empty()) {
    page += "<a class=\"thumb\" href=\"" + RelativeUrl(e.png) + "\"><img src=\"" +
            RelativeUrl(e.png) + "\" loading=\"lazy\" decoding=\"async\"";
    // The size lets the browser reserve the picture's place before the lazy loading brings it. The
    // viewer's script falls back on these attributes too, for its zoom, while the enlarged picture
    // has not loaded.
    if (e.pictureWidth > 0 && e.pictureHeight > 0)
      page += " width=\"" + std::to_string(e.pictureWidth) + "\" height=\"" +
              std::to_string(e.pictureHeight) + "\"";
    page += " alt=\"" + name + "\"></a>";
  } else {
    // With no thumb link in it, the card is passed over by the viewer's script, so previous and
    // next skip it.
    page += "<div class=\"none\">no picture</div>";
  }
  page += "\n<h2>" + name + "</h2>\n<dl>";
  // Only a missing exposure drops the row; one of 0 is a fact and shows as "0 s".
  Row(page, "Exposure", e.exposure ? Seconds(*e.exposure) + " s" : "");
  Row(page, "Date",
      e.date.empty() ? "" : HtmlText(e.date) + (e.dateKind.empty() ? "" : " " + HtmlText(e.dateKind)));
  Row(page, "Type", HtmlText(e.imageType));
  // When both say the same, the text shows once, as the note.
  if (e.object != e.note) Row(page, "Object", HtmlText(e.object));
  Row(page, "Note", HtmlText(e.note));
  if (e.scaleX && e.scaleY)
    Row(page, "Scale", Fixed(*e.scaleX, 2) + " &times; " + Fixed(*e.scaleY, 2) + " arcsec/px");
  std::string levels;
  if (e.background) levels += "Background " + std::to_string(*e.background);
  // The parentheses around the second part make it a std::string first; without them two character
  // pointers would be added, which does not compile.
  if (e.range) levels += (levels.empty() ? "" : ", ") + ("Range " + std::to_string(*e.range));
  Row(page, "Levels", levels);
  if (e.width > 0 && e.height > 0)
    Row(page, "Size", std::to_string(e.width) + " &times; " + std::to_string(e.height));
  page += "</dl>\n<p class=\"files\">";
  if (!e.png.empty()) page += "<a href=\"" + RelativeUrl(e.png) + "\">PNG</a>";
  if (!e.png.empty() && !e.fits.empty()) page += " &middot; ";
  if (!e.fits.empty()) page += "<a href=\"" + RelativeUrl(e.fits) + "\">FITS</a>";
  page += "</p></li>\n";
}

// The relative URL of the page of the folder `up` levels above.
std::string UpUrl(std::size_t up) {
  // For up = 2 this gives "../../index.html", and for 0 the folder's own first page.
  std::string url;
  for (std::size_t k = 0; k < up; ++k) url += "../";
  return url + std::string(IndexName);
}

// Changes ASCII letters only and does not ask the locale, so the bytes of UTF-8 characters stay as
// they are and the order is the same on every machine.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Unlike std::isdigit, this takes negative char values as well, which bytes above 0x7F are where
// char is signed.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Compares the natural keys alone: <0, 0 or >0.
int NaturalCompare(std::string_view a, std::string_view b) {
  // Each name has its own index, since runs of digits of equal value can differ in length, as
  // "007" and "7" do.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      // The runs start behind their leading zeros, so the one with more digits is the larger
      // number: "2" against "10" is 1 digit against 2 and comes first. Nothing is converted to an
      // integer, so a run of any length can't overflow. Runs of zeros alone are empty here and
      // compare equal.
      const std::size_t si = i, sj = j;
      while (i < a.size() && IsDigit(a[i])) ++i;
      while (j < b.size() && IsDigit(b[j])) ++j;
      if (i - si != j - sj) return i - si < j - sj ? -1 : 1;
      // With equally many digits, the order of the text is the order of the values.
      const int digits = a.substr(si, i - si).compare(b.substr(sj, j - sj));
      if (digits != 0) return digits;
      continue;
    }
    // Compared as unsigned, so that bytes above 0x7F come after ASCII whether or not char is
    // signed.
    const auto ca = static_cast<unsigned char>(Lower(a[i]));
    const auto cb = static_cast<unsigned char>(Lower(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One name has run out: the one with something left comes later, so "M51" is before "M51a". When
  // both have ended they tie, even if their bytes differ, as in "a01" and "a1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

// Names that tie by their natural keys fall back on their bytes: "M1" comes before "m1", and "a01"
// before "a1". Only identical names are left equal, so the sorted order of different names doesn't
// depend on the order they came in.
bool NaturalLess(std::string_view a, std::string_view b) {
  const int natural = NaturalCompare(a, b);
  return natural != 0 ? natural < 0 : a < b;
}

// Escapes both kinds of quotes as well, because the result also stands inside attributes, such as
// a picture's alt text. It must be applied just once: a second pass would turn the ampersand of
// each reference into text.
std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size();) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) {
      // A length of 0 means that no valid character starts here. Just that one byte is then shown
      // in hex, and the reading goes on at the next, so one bad byte doesn't take the text behind
      // it along.
      const std::size_t length = Utf8Length(text, k);
      if (length == 0) {
        Hex(out, c);
        ++k;
      } else {
        out.append(text.substr(k, length));
        k += length;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // This includes line breaks and tabs: a newline in a name shows as \x0a and stays visible.
        if (c < 32 || c == 127) {
          Hex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    // Reached for single bytes only; the branch for bytes from 0x80 up has already moved k.
    ++k;
  }
  return out;
}

// Works byte by byte, so a name that is not UTF-8 still gives a URL for exactly its bytes: "M51
// a.png" becomes "M51%20a.png". A slash is encoded too, so this takes one name and not a path;
// IndexPages adds the slash behind a subfolder itself.
std::string RelativeUrl(std::string_view name) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // The ranges are written out because std::isalnum follows the locale and could let other bytes
    // through.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += Digits[c >> 4];
      out += Digits[c & 15];
    }
  }
  return out;
}

// Uses whole numbers only, so no rounding creeps in. 105 has a rest of 5 and gives "1.05": the
// tenths digit is written even when it is 0, while a hundredths digit of 0 is dropped.
std::string Seconds(std::uint32_t hundredths) {
  std::string text = std::to_string(hundredths / 100);
  const std::uint32_t rest = hundredths % 100;
  if (rest != 0) {
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
  }
  return text;
}

std::string Duration(std::uint64_t hundredths) {
  // Under a minute the hundredths are kept, so 5999 gives "59.99 s". The cast loses nothing below
  // 6000.
  if (hundredths < 6000) return Seconds(static_cast<std::uint32_t>(hundredths)) + " s";
  // Rounded to whole seconds before the unit is chosen: 7550 becomes 76 seconds, "1 min 16 s". A
  // total of 359950 becomes 3600 seconds and goes on to the hours as "1 h", so "60 min" never
  // appears.
  const std::uint64_t seconds = (hundredths + 50) / 100;
  if (seconds < 3600) {
    const std::uint64_t rest = seconds % 60;
    return std::to_string(seconds / 60) + " min" + (rest ? " " + std::to_string(rest) + " s" : "");
  }
  // Rounded again, to whole minutes, before the hours are split off, so the rest stays below 60.
  const std::uint64_t minutes = (seconds + 30) / 60;
  const std::uint64_t rest = minutes % 60;
  return std::to_string(minutes / 60) + " h" + (rest ? " " + std::to_string(rest) + " min" : "");
}

// Both marks are needed: other HTML files share the first line, and the generator text alone could
// stand in some other file. Input shorter than 1024 bytes is fine, as substr stops at its end.
bool IsIndexPage(std::string_view start) {
  return start.starts_with("<!DOCTYPE html>") &&
         start.substr(0, 1024).find(Generator) != std::string_view::npos;
}

std::optional<FolderSummary> PageSummary(std::string_view start) {
  if (!IsIndexPage(start)) return std::nullopt;
  // Cut as in IsIndexPage, so the answer is the same whether the caller passes the first 1024
  // bytes or the whole file.
  start = start.substr(0, 1024);
  const std::size_t at = start.find(SummaryMeta);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = start.substr(at + SummaryMeta.size());
  rest = rest.substr(0, rest.find('"'));
  FolderSummary summary;
  unsigned long long images = 0, exposure = 0;
  char end = 0;
  // A copy, because sscanf needs a terminated string and a string_view does not end in one.
  const std::string text(rest);
  // The final %c catches anything behind the numbers: "images=3 exposure=9000" converts 2 fields
  // and is taken, while one more character makes it 3 and the value is refused. A missing number
  // gives fewer than 2 and is refused as well.
  if (std::sscanf(text.c_str(), "images=%llu exposure=%llu%c", &images, &exposure, &end) != 2)
    return std::nullopt;
  summary.images = images;
  summary.exposure = exposure;
  return summary;
}

// 0 is treated like 1, so the first page has its plain name in both cases.
std::string PageName(std::size_t number) {
  if (number <= 1) return std::string(IndexName);
  return "index-" + std::to_string(number) + ".html";
}

// Sorts pointers, so the caller's folder stays unchanged and no entry is copied. The pages come
// back in the order of their numbers: the element at k belongs in the file PageName(k + 1).
std::vector<std::string> IndexPages(const FolderPage& folder) {
  std::vector<const IndexEntry*> entries;
  for (const IndexEntry& e : folder.entries) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry* a, const IndexEntry* b) {
    return NaturalLess(a->name, b->name);
  });
  std::vector<const SubfolderLink*> subfolders;
  for (const SubfolderLink& s : folder.subfolders) subfolders.push_back(&s);
  std::stable_sort(subfolders.begin(), subfolders.end(),
                   [](const SubfolderLink* a, const SubfolderLink* b) {
                     return NaturalLess(a->name, b->name);
                   });

  // The path for the title, such as "Archive / 1993 / M51". It is still unescaped here and is
  // escaped as a whole where it is written.
  std::string path;
  for (const std::string& name : folder.trail) path += (path.empty() ? "" : " / ") + name;
  const std::string own = folder.trail.empty() ? "" : folder.trail.back();
  // Counts this folder's own images, while folder.summary also covers the folders below; the line
  // under the heading needs both. An entry without an exposure adds 0.
  FolderSummary here;
  here.images = folder.entries.size();
  for (const IndexEntry& e : folder.entries) here.exposure += e.exposure.value_or(0);
  // Rounded up: 120 images at 50 a page give (120 + 49) / 50 = 3. A folder without images still
  // gets one page, which carries its subfolder links and its summary.
  const std::size_t count =
      entries.empty() ? 1 : (entries.size() + CardsPerPage - 1) / CardsPerPage;

  std::vector<std::string> pages;
  for (std::size_t number = 1; number <= count; ++number) {
    std::string page;
    // The page shows the entries from first up to but not including end: page 3 of 120 images has
    // 100 to 119. Without entries both are 0.
    const std::size_t first = (number - 1) * CardsPerPage;
    const std::size_t end = std::min(entries.size(), first + CardsPerPage);
    // An estimate that saves reallocations; the string grows past it when names or notes are long.
    page.reserve(9000 + (end - first) * 700);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Both meta tags come before the title, whose length depends on the folders' names, so that
    // they stay within the 1024 bytes the readers look at. The version text must have at least 14
    // characters, as substr throws beyond the end.
    page += std::string(Generator) + " " + HtmlText(ProgramVersion().substr(14)) + "\">\n";
    // Each page of the folder records the same total for the folder and all below it, not its own
    // share. PageSummary reads exactly this wording back, so the two must change together.
    page += std::string(SummaryMeta) + "images=" + std::to_string(folder.summary.images) +
            " exposure=" + std::to_string(folder.summary.exposure) + "\">\n";
    page += "<title>" + HtmlText(path) +
            (count > 1 ? " (" + std::to_string(number) + " of " + std::to_string(count) + ")" : "") +
            "</title>\n<style>\n";
    page += Style;
    page += "</style>\n</head>\n<body>\n<header>\n";
    // The last name in the trail is this folder, shown as the heading, so links go to the others
    // only. With three names the first is 2 levels up and the second 1 level, which is the one
    // marked as the parent.
    if (folder.trail.size() > 1) {
      page += "<nav class=\"trail\" aria-label=\"Folders above\">";
      for (std::size_t k = 0; k + 1 < folder.trail.size(); ++k)
        page += "<a href=\"" + UpUrl(folder.trail.size() - 1 - k) + "\"" +
                (k + 2 == folder.trail.size() ? " rel=\"up\"" : "") + ">" +
                HtmlText(folder.trail[k]) + "</a><span aria-hidden=\"true\">/</span>";
      page += "</nav>\n";
    }
    page += "<h1>" + HtmlText(own) + "</h1>\n<p class=\"sum\">";
    // Three cases: without subfolders the own images are the whole; with subfolders but no own
    // images just the total is given; otherwise both, the own ones first.
    if (folder.subfolders.empty()) {
      page += SummaryText(here);
    } else if (here.images == 0) {
      page += SummaryText(folder.summary) + " in its folders";
    } else {
      page += SummaryText(here) + " here; " + SummaryText(folder.summary) + " in all";
    }
    page += "</p>\n</header>\n<main>\n";
    if (number == 1 && !subfolders.empty()) {
      page += "<ul class=\"folders\" aria-label=\"Folders\">\n";
      for (const SubfolderLink* s : subfolders)
        page += "<li><a href=\"" + RelativeUrl(s->name) + "/" + std::string(IndexName) +
                "\"><b>" + HtmlText(s->name) + "</b><span>" + SummaryText(s->summary) +
                "</span></a></li>\n";
      page += "</ul>\n";
    }
    // Built once per page and added both above and below the cards. It stays empty when the folder
    // has a single page.
    std::string pageLinks;
    if (count > 1) {
      pageLinks = "<nav class=\"pages\" aria-label=\"Pages of this folder\">";
      for (std::size_t other = 1; other <= count; ++other) {
        // The range of images on that page, counted from 1: with 120 images the labels run 1 to
        // 50, 51 to 100 and 101 to 120, the last one cut at the number of entries.
        const std::string label = std::to_string(other * CardsPerPage - CardsPerPage + 1) +
                                  "&ndash;" +
                                  std::to_string(std::min(entries.size(), other * CardsPerPage));
        pageLinks += other == number ? "<span aria-current=\"page\">" + label + "</span>"
                                     : "<a href=\"" + PageName(other) + "\">" + label + "</a>";
      }
      pageLinks += "</nav>\n";
    }
    page += pageLinks;
    // A page without cards gets no grid, and further down no viewer and no script either.
    if (end > first) {
      page += "<ul class=\"grid\" aria-label=\"Images\"";
      // The viewer's script reads these two to go on past the first or last card to the
      // neighbouring page. Where one is missing, it disables that button at the end of the cards.
      if (number > 1) page += " data-prev=\"" + PageName(number - 1) + "\"";
      if (number < count) page += " data-next=\"" + PageName(number + 1) + "\"";
      page += ">\n";
      for (std::size_t k = first; k < end; ++k) Entry(page, *entries[k]);
      page += "</ul>\n";
    }
    page += pageLinks;
    page += "</main>\n";
    // The script runs as soon as the browser reaches it and looks up the grid and the dialog at
    // once, so both have to stand before it.
    if (end > first) {
      page += Viewer;
      page += "<script>\n";
      page += Script;
      page += "</script>\n";
    }
    page += "</body>\n</html>\n";
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace pelkar::exporter
