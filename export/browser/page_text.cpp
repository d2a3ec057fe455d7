/*
 * Makes header and file-name bytes fit to show, to put in HTML and to link to, and gives names
 * their reading order. ShownText and HtmlText share one walk over the bytes, Characters, and
 * differ only in what they do with printable ASCII. UrlBytes undoes RelativeUrl. The functions
 * keep no state between calls.
 */
#include "export/browser/page_text.h"

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

// Writes two digits even for a small byte, so a line feed becomes \x0a.
void Hex(std::string& out, unsigned char c) {
  static constexpr char Digits[] = "0123456789abcdef";
  out += "\\x";
  out += Digits[c >> 4];
  out += Digits[c & 15];
}

// Appends the character reference of an ASCII byte that HTML reads as markup; false for any
// other byte.
bool AppendReference(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      return true;
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    case '"':
      out += "&quot;";
      return true;
    case '\'':
      out += "&#39;";
      return true;
    default:
      return false;
  }
}

// The text as characters (see ShownText), each ASCII character passed through put.
template <class Put>
std::string Characters(std::string_view text, Put put) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size();) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(text, k);
      // Only this one byte is escaped and the walk resumes at the next, so a valid character after
      // a stray byte is kept.
      if (length == 0) {
        Hex(out, c);
        ++k;
      } else {
        out.append(text.substr(k, length));
        k += length;
      }
      continue;
    }
    if (c < 32 || c == 127) {
      Hex(out, c);
    } else {
      // put sees only bytes 32 to 126; the escapes and the UTF-8 sequences go around it.
      put(out, static_cast<char>(c));
    }
    ++k;
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay as they
// are.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Compares the natural keys alone: <0, 0 or >0.
int NaturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      // With leading zeros skipped, the longer run of digits is the larger number, and runs of
      // equal length compare as text. No number is parsed, so a long run cannot overflow. In
      // "M27-2" and "M27-10" the last runs have 1 and 2 digits, so the first name comes first.
      const std::size_t si = i, sj = j;
      while (i < a.size() && IsDigit(a[i])) ++i;
      while (j < b.size() && IsDigit(b[j])) ++j;
      if (i - si != j - sj) return i - si < j - sj ? -1 : 1;
      const int digits = a.substr(si, i - si).compare(b.substr(sj, j - sj));
      if (digits != 0) return digits;
      // Equal values such as "07" and "7" tie here; NaturalLess settles them by their bytes.
      continue;
    }
    const auto ca = static_cast<unsigned char>(Lower(a[i]));
    const auto cb = static_cast<unsigned char>(Lower(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

std::string ShownText(std::string_view text) {
  return Characters(text, [](std::string& out, char c) { out += c; });
}

std::string HtmlText(std::string_view text) {
  return Characters(text, [](std::string& out, char c) {
    if (!AppendReference(out, c)) out += c;
  });
}

std::string RelativeUrl(std::string_view name) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // The percent sign is encoded too, as %25, which lets UrlBytes give back the exact name.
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

std::string UrlBytes(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t k = 0; k < url.size(); ++k) {
    // Both digits must lie within the text, so a trailing "%4" is copied as it is.
    const int high = url[k] == '%' && k + 2 < url.size() ? HexDigit(url[k + 1]) : -1;
    const int low = high >= 0 ? HexDigit(url[k + 2]) : -1;
    if (low < 0) {
      out += url[k];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    k += 2;
  }
  return out;
}

std::string Seconds(std::uint32_t hundredths) {
  std::string text = std::to_string(hundredths / 100);
  const std::uint32_t rest = hundredths % 100;
  if (rest != 0) {
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    // 150 drops its last zero and gives "1.5", while 105 keeps both digits and gives "1.05".
    if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
  }
  return text;
}

std::string Duration(std::uint64_t hundredths) {
  if (hundredths < 6000) return Seconds(static_cast<std::uint32_t>(hundredths)) + " s";
  // Rounding comes before the choice of unit: 359950 becomes 3600 seconds and reads "1 h", not "60
  // min".
  const std::uint64_t seconds = (hundredths + 50) / 100;
  if (seconds < 3600) {
    const std::uint64_t rest = seconds % 60;
    return std::to_string(seconds / 60) + " min" + (rest ? " " + std::to_string(rest) + " s" : "");
  }
  const std::uint64_t minutes = (seconds + 30) / 60;
  const std::uint64_t rest = minutes % 60;
  return std::to_string(minutes / 60) + " h" + (rest ? " " + std::to_string(rest) + " min" : "");
}

bool NaturalLess(std::string_view a, std::string_view b) {
  const int natural = NaturalCompare(a, b);
  // The byte order leaves only identical names equal, so a sort by this function gives one fixed
  // order.
  return natural != 0 ? natural < 0 : a < b;
}

std::string Counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace pelkar::exporter
