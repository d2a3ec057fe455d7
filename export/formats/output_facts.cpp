/*
 * Reads facts and a fingerprint back out of the first bytes of FITS and PNG files. The FITS
 * readers walk the header card by card, hand values to the small parsers at the top, and stop at
 * END or at MaxFitsHead. ReadFitsFacts also gathers commentary on the way and takes the source
 * name and the note from it once the walk is over. The PNG readers share one chunk walk,
 * ForEachPngText, which passes each text to the caller's callback. No state is kept between calls.
 */
#include "export/formats/output_facts.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "export/common/text.h"
#include "export/formats/fits_export.h"

namespace pelkar::exporter {

namespace {

// Cards sit at multiples of this, 36 to a block of 2880 bytes. The loops test at + CardSize, so a
// partial card at the end is left out.
constexpr std::size_t CardSize = 80;
constexpr std::string_view Creator = "pelkar-export";
constexpr std::string_view NotePrefix = "Converted ST-4 Image. ";

std::string_view Keyword(std::string_view card) {
  return TrimBlanks(card.substr(0, 8));
}

bool HasValue(std::string_view card) {
  return card.size() >= 10 && card.substr(8, 2) == "= ";
}

// A string value: between the quotes, a doubled quote read as one, trailing blanks removed.
std::optional<std::string> StringValue(std::string_view card) {
  if (!HasValue(card)) return std::nullopt;
  std::string_view rest = TrimBlanks(card.substr(10));
  if (rest.empty() || rest.front() != '\'') return std::nullopt;
  std::string out;
  // Index 0 is the opening quote. In 'O''Neil  ' the pair at 2 and 3 gives one apostrophe and the
  // next lone quote ends the value: O'Neil, with the rest of the card ignored.
  for (std::size_t at = 1; at < rest.size(); ++at) {
    if (rest[at] != '\'') {
      out += rest[at];
    } else if (at + 1 < rest.size() && rest[at + 1] == '\'') {
      out += '\'';
      ++at;
    } else {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out;
    }
  }
  // No closing quote was found, so there is no value, not even a partial one.
  return std::nullopt;
}

// The comment of a card with a string value: what follows the closing quote and the slash.
std::string_view CommentOf(std::string_view card) {
  if (!HasValue(card)) return {};
  // A slash inside the quotes belongs to the value; only one outside them starts the comment.
  bool quoted = false;
  for (std::size_t at = 10; at < card.size(); ++at) {
    if (card[at] == '\'') {
      quoted = !quoted;  // a doubled quote toggles twice
    } else if (card[at] == '/' && !quoted) {
      return TrimBlanks(card.substr(at + 1));
    }
  }
  return {};
}

std::optional<double> NumberValue(std::string_view card) {
  if (!HasValue(card)) return std::nullopt;
  std::string_view rest = card.substr(10);
  // Cuts off the card's comment first, since the parse below must use up the whole text. Without a
  // slash, find gives npos and the rest stays whole.
  rest = TrimBlanks(rest.substr(0, rest.find('/')));
  if (rest.empty()) return std::nullopt;
  std::string text(rest);
  for (char& c : text)
    if (c == 'D') c = 'E';  // FITS may write a double's exponent with D
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over, as in "12abc", makes the value unreadable. The finite test is needed because
  // from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<std::uint32_t> Whole(std::optional<double> value, double scale = 1) {
  // The range is checked before the conversion, so the cast can't wrap. Rounding matters with a
  // scale: 0.29 * 100 comes out just below 29 as a double, and truncation would give 28.
  if (!value || *value < 0 || *value * scale > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(std::llround(*value * scale));
}

// The text of a card of commentary (COMMENT, HISTORY): its 72 characters as they stand.
std::string_view Commentary(std::string_view card) {
  return card.substr(8);
}

std::string TrimEnd(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// True when a COMMENT card's text starts a header line ("Key = ..." or End) rather than going
// on with a line cut over several cards.
bool StartsLine(std::string_view text) {
  // "Focal_length = 19.685" starts a line: a word, blanks, then '='. "runs past = x" doesn't, as a
  // second word follows the first, nor does text that begins with a blank.
  if (TrimEnd(text) == "End") return true;
  std::size_t at = 0;
  while (at < text.size() &&
         ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z') ||
          (text[at] >= '0' && text[at] <= '9') || text[at] == '_'))
    ++at;
  if (at == 0) return false;
  while (at < text.size() && text[at] == ' ') ++at;
  return at < text.size() && text[at] == '=';
}

std::uint32_t BigEndian(std::string_view bytes, std::size_t at) {
  // The caller makes sure that at + 4 bytes exist. The cast to unsigned char keeps bytes from 0x80
  // up from being sign-extended over the higher ones. 00 00 01 2C gives 300.
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

}  // namespace

// Compares whole cards at card boundaries, so the word END inside another card's text doesn't
// count.
bool HasEndCard(std::string_view head) {
  for (std::size_t at = 0; at + CardSize <= head.size(); at += CardSize)
    if (head.substr(at, CardSize) == std::string("END") + std::string(CardSize - 3, ' '))
      return true;
  return false;
}

std::optional<FitsFacts> ReadFitsFacts(std::string_view head) {
  FitsFacts facts;
  bool ours = false;
  bool ended = false;
  std::string history;
  std::vector<std::string> lines;  // the header's lines, from the COMMENT cards
  bool inHeaderLines = false;
  for (std::size_t at = 0; at + CardSize <= head.size() && at < MaxFitsHead; at += CardSize) {
    const std::string_view card = head.substr(at, CardSize);
    const std::string_view key = Keyword(card);
    if (key == "END") {
      ended = true;
      break;
    }
    if (key == "HISTORY") {
      // Joined untrimmed, so that blanks at a card's edge inside a long file name survive; the
      // padding goes after the loop.
      history += Commentary(card);
      continue;
    }
    if (key == "COMMENT") {
      const std::string_view text = Commentary(card);
      if (TrimEnd(text) == HeaderCommentsStart) {
        inHeaderLines = true;
      } else if (inHeaderLines) {
        // The first card after the start marker opens a line whatever it holds, so lines.back()
        // below has an element to work on.
        if (lines.empty() || StartsLine(text)) {
          lines.emplace_back(text);
        } else {
          lines.back() += text;  // the line goes on: the card before was full
        }
      }
      continue;
    }
    // Any card other than HISTORY or COMMENT closes the block of header lines; later COMMENT cards
    // are ignored unless the start marker comes again.
    inHeaderLines = false;
    if (key == "CREATOR") {
      const std::optional<std::string> creator = StringValue(card);
      // Only the beginning is compared, so every version of the program is accepted, as in
      // "pelkar-export 1.3".
      ours = creator && std::string_view(*creator).starts_with(Creator);
    } else if (key == "NAXIS1" || key == "NAXIS2") {
      // A side that is missing, unreadable or above 1048576 becomes 0 and doesn't fail the read;
      // the limit also keeps the cast to int in range.
      const std::optional<std::uint32_t> side = Whole(NumberValue(card));
      (key == "NAXIS1" ? facts.width : facts.height) =
          side && *side <= 1u << 20 ? static_cast<int>(*side) : 0;
    } else if (key == "EXPTIME") {
      // Seconds to hundredths: 900 gives 90000.
      facts.exposure = Whole(NumberValue(card), 100);
    } else if (key == "DATE-OBS" || key == "DATE-LOC") {
      (key == "DATE-OBS" ? facts.dateObs : facts.dateLoc) = StringValue(card).value_or("");
      if (CommentOf(card).find("file") != std::string_view::npos) facts.dateFromFileTime = true;
    } else if (key == "OBJECT") {
      facts.object = Unescaped(StringValue(card).value_or(""));
    } else if (key == "IMAGETYP") {
      facts.imageType = StringValue(card).value_or("");
    } else if (key == "FOCALLEN") {
      facts.focalLength = NumberValue(card);
    } else if (key == "XPIXSZ") {
      facts.xPixelSize = NumberValue(card);
    } else if (key == "YPIXSZ") {
      facts.yPixelSize = NumberValue(card);
    } else if (key == "CBLACK") {
      facts.black = Whole(NumberValue(card));
    } else if (key == "CWHITE") {
      facts.white = Whole(NumberValue(card));
    }
  }
  // Checked only after the walk, as CREATOR may stand anywhere before END. A header cut off before
  // END gives nothing, even if its facts were already read.
  if (!ended || !ours) return std::nullopt;

  // The padding must go before ends_with below, or the closing text of an ST-4 entry would not be
  // found at the end.
  history = TrimEnd(history);
  for (const std::string_view start : {St4HistoryStart, St6HistoryStart}) {
    if (!std::string_view(history).starts_with(start)) continue;
    std::string_view name = std::string_view(history).substr(start.size());
    if (start == St4HistoryStart && name.ends_with(St4HistoryEnd))
      name.remove_suffix(St4HistoryEnd.size());
    facts.source = Unescaped(name);
  }
  for (const std::string& line : lines) {
    // Unescapes the joined line, not the single cards, so an escape cut by a card's edge is whole
    // again.
    const std::string text = Unescaped(TrimEnd(line));
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos ||
        TrimBlanks(std::string_view(text).substr(0, equals)) != "Note")
      continue;
    std::string_view value = std::string_view(text).substr(equals + 1);
    // Drops just the one blank after '='; further blanks belong to the note. This has to come
    // before the prefix test, which would otherwise meet the blank.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (value.starts_with(NotePrefix)) value.remove_prefix(NotePrefix.size());
    facts.note = TrimEnd(value);
    break;
  }
  return facts;
}

namespace {

constexpr std::string_view PngSignature("\x89PNG\r\n\x1a\n", 8);

// Calls take(key, text) for each text chunk (tEXt, or uncompressed iTXt) before the pixels
// that lies whole in start; false when start is no PNG file's. reached tells whether the
// chunks went on to IDAT or IEND.
template <class Take>
bool ForEachPngText(std::string_view start, Take take, bool* reached = nullptr) {
  if (reached != nullptr) *reached = false;
  // 24 bytes are the signature (8), IHDR's length and type (8), and width and height (8).
  // ReadPngFacts relies on this when it reads at 16 and 20.
  if (start.size() < 24 || start.substr(0, 8) != PngSignature || start.substr(12, 4) != "IHDR")
    return false;
  for (std::size_t at = 8; at + 8 <= start.size();) {
    const std::uint32_t length = BigEndian(start, at);
    const std::string_view type = start.substr(at + 4, 4);
    // Tested before the length, so the 8 header bytes of IDAT are enough and its data need not be
    // there.
    if (type == "IDAT" || type == "IEND") {
      if (reached != nullptr) *reached = true;
      break;
    }
    // Written as a subtraction so that a huge length can't overflow a sum; the loop condition
    // keeps it from going below zero. A chunk cut short ends the walk, but the file still counts
    // as a PNG.
    if (length > start.size() - at - 8) break;
    const std::string_view data = start.substr(at + 8, length);
    // Moves on before the checks below, so each continue already stands at the next chunk. 12 is
    // length, type and CRC.
    at += 12 + static_cast<std::size_t>(length);  // the CRC after the data
    const std::size_t zero = data.find('\0');
    if ((type != "tEXt" && type != "iTXt") || zero == std::string_view::npos) continue;
    const std::string_view key = data.substr(0, zero);
    std::string_view text = data.substr(zero + 1);
    if (type == "iTXt") {
      // Compression flag and method, then the language and the translated keyword.
      if (text.size() < 2 || text[0] != 0) continue;
      text.remove_prefix(2);
      // Skips two strings, each ended by a zero byte and possibly empty. If an end is missing, the
      // key is still passed on with an empty text.
      for (int skip = 0; skip < 2; ++skip) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) {
          text = {};
          break;
        }
        text.remove_prefix(end + 1);
      }
    }
    take(key, text);
  }
  return true;
}

}  // namespace

std::optional<PngFacts> ReadPngFacts(std::string_view start) {
  PngFacts facts;
  const bool png = ForEachPngText(start, [&](std::string_view key, std::string_view text) {
    // A later chunk with the same key replaces the earlier one, unlike in ReadPngFingerprint,
    // where the first one counts.
    if (key == "Title") facts.title = std::string(text);
    if (key == "Source file") facts.source = std::string(text);
    if (key == "Software") facts.software = std::string(text);
  });
  if (!png) return std::nullopt;
  const std::uint32_t width = BigEndian(start, 16);
  const std::uint32_t height = BigEndian(start, 20);
  // An oversized picture gives no facts at all, whereas ReadFitsFacts sets such a side to 0.
  if (width > 1u << 20 || height > 1u << 20) return std::nullopt;
  facts.width = static_cast<int>(width);
  facts.height = static_cast<int>(height);
  return facts;
}

std::optional<Fingerprint> ReadPngFingerprint(std::string_view start) {
  // These are views into start, valid here because FingerprintOf is called before the function
  // returns.
  std::optional<std::string_view> input, digest, generation;
  const bool png = ForEachPngText(start, [&](std::string_view key, std::string_view text) {
    for (auto& [wanted, part] : {std::pair{PngInputKey, &input}, std::pair{PngDigestKey, &digest},
                                 std::pair{PngGenerationKey, &generation}})
      if (key == wanted && !*part) *part = text;
  });
  if (!png || !input || !digest || !generation) return std::nullopt;
  return FingerprintOf(*input, *digest, *generation);
}

bool ReachesPngPixels(std::string_view start) {
  bool reached = false;
  // The callback does nothing, as only reached matters; it stays false when start is no PNG.
  ForEachPngText(
      start, [](std::string_view, std::string_view) {}, &reached);
  return reached;
}

std::optional<Fingerprint> ReadFitsFingerprint(std::string_view head) {
  // Neither CREATOR nor END is asked for, so the first block alone can be enough.
  if (!head.starts_with("SIMPLE  =")) return std::nullopt;
  std::optional<std::string> input, digest, generation;
  for (std::size_t at = 0; at + CardSize <= head.size() && at < MaxFitsHead; at += CardSize) {
    const std::string_view card = head.substr(at, CardSize);
    const std::string_view key = Keyword(card);
    if (key == "END") break;
    // An unreadable string is stored as an empty one, so the first card settles the matter and a
    // later duplicate can't replace it.
    if (key == FitsInputKeyword && !input) input = StringValue(card).value_or("");
    if (key == FitsDigestKeyword && !digest) digest = StringValue(card).value_or("");
    if (key == FitsGenerationKeyword && !generation && HasValue(card)) {
      // The generation stands unquoted, so its text is taken up to the comment and handed on
      // unparsed, as in the PNG case.
      const std::string_view value = card.substr(10);
      generation = std::string(TrimBlanks(value.substr(0, value.find('/'))));
    }
  }
  if (!input || !digest || !generation) return std::nullopt;
  return FingerprintOf(*input, *digest, *generation);
}

}  // namespace pelkar::exporter
