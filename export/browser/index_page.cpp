#include "export/browser/index_page.h"

#include "export/common/text.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

namespace {

constexpr std::string_view Generator = "<meta name=\"generator\" content=\"pelkar-export";

constexpr std::string_view Style =
    ":root{color-scheme:dark}\n"
    "body{margin:0;padding:1rem;background:#111;color:#ddd;"
    "font:15px/1.4 system-ui,sans-serif}\n"
    "h1{font-size:1.25rem;margin:0 0 .25rem;overflow-wrap:anywhere}\n"
    "ul{list-style:none;margin:1rem 0 0;padding:0;display:grid;gap:1rem;"
    "grid-template-columns:repeat(auto-fill,minmax(9.5rem,1fr))}\n"
    "li{background:#1c1c1c;border:1px solid #333;border-radius:6px;padding:.5rem;"
    "overflow-wrap:anywhere}\n"
    "img{display:block;width:100%;height:auto;background:#000}\n"
    ".none{display:flex;align-items:center;justify-content:center;aspect-ratio:1;"
    "background:#000;color:#777}\n"
    "h2{font-size:1rem;margin:.4rem 0 .2rem}\n"
    "dl{margin:0;display:grid;grid-template-columns:auto 1fr;gap:0 .5rem;font-size:.9em}\n"
    "dt{color:#999}\n"
    "dd{margin:0}\n"
    "p{margin:.3rem 0 0}\n"
    "a{color:#8cf}\n";

void Hex(std::string& out, unsigned char c) {
  static constexpr char Digits[] = "0123456789abcdef";
  out += "\\x";
  out += Digits[c >> 4];
  out += Digits[c & 15];
}

void Row(std::string& page, std::string_view term, const std::string& text) {
  if (text.empty()) return;
  page += "<dt>";
  page += term;
  page += "</dt><dd>";
  page += text;
  page += "</dd>";
}

void Entry(std::string& page, const IndexEntry& e) {
  const std::string name = HtmlText(e.name);
  page += "<li class=\"image\">";
  if (!e.png.empty()) {
    const std::string url = RelativeUrl(e.png);
    page += "<a href=\"" + url + "\"><img src=\"" + url + "\"";
    if (e.pictureWidth > 0 && e.pictureHeight > 0)
      page += " width=\"" + std::to_string(e.pictureWidth) + "\" height=\"" +
              std::to_string(e.pictureHeight) + "\"";
    page += " alt=\"" + name + "\"></a>";
  } else {
    page += "<div class=\"none\">no picture</div>";
  }
  page += "\n<h2>" + name + "</h2>\n<dl>";
  Row(page, "Exposure", e.exposure ? Seconds(*e.exposure) + " s" : "");
  Row(page, "Date", HtmlText(e.date));
  Row(page, "Note", HtmlText(e.note));
  std::string levels;
  if (e.background) levels += "Background " + std::to_string(*e.background);
  if (e.range) levels += (levels.empty() ? "" : ", ") + ("Range " + std::to_string(*e.range));
  Row(page, "Levels", levels);
  if (e.width > 0 && e.height > 0)
    Row(page, "Size", std::to_string(e.width) + " &times; " + std::to_string(e.height));
  page += "</dl>\n<p>";
  if (!e.png.empty()) page += "<a href=\"" + RelativeUrl(e.png) + "\">PNG</a>";
  if (!e.png.empty() && !e.fits.empty()) page += " &middot; ";
  if (!e.fits.empty()) page += "<a href=\"" + RelativeUrl(e.fits) + "\">FITS</a>";
  page += "</p></li>\n";
}

}  // namespace

std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size();) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) {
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
        if (c < 32 || c == 127) {
          Hex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++k;
  }
  return out;
}

std::string RelativeUrl(std::string_view name) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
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

bool IsIndexPage(std::string_view start) {
  return start.starts_with("<!DOCTYPE html>") &&
         start.substr(0, 1024).find(Generator) != std::string_view::npos;
}

std::string IndexPage(std::string_view title, std::span<const IndexEntry> entries) {
  const std::string heading = HtmlText(title);
  std::string page;
  page.reserve(1500 + entries.size() * 600);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += std::string(Generator) + " " + HtmlText(ProgramVersion().substr(14)) + "\">\n";
  page += "<title>" + heading + "</title>\n<style>\n";
  page += Style;
  page += "</style>\n</head>\n<body>\n<h1>" + heading + "</h1>\n<p>";
  page += std::to_string(entries.size()) + (entries.size() == 1 ? " image" : " images");
  page += "</p>\n<ul>\n";
  for (const IndexEntry& e : entries) Entry(page, e);
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

}  // namespace pelkar::exporter
