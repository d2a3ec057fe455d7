/*
 * Adds up what a folder holds into a FolderSummary, and turns that into one line of text and back.
 * AddImage counts a folder's own images and AddFolder merges in a subfolder's totals, so a parent
 * ends up with the sums of the tree below it. SummaryRecord writes the result as key=value fields
 * parted by spaces; ReadSummaryRecord splits them again and hands each to ReadField. Writer and
 * reader must agree on the key names and on the separators (space, comma, colon, x), so a change
 * on one side needs its match on the other.
 */
#include "export/browser/page_facts.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "export/browser/page_text.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

namespace {

// Ignores case for A to Z alone; other bytes must match exactly, whatever the locale.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// "name:count,name:count", the most frequent first (at most `most`), names percent-encoded.
std::string CountsRecord(const std::map<std::string, std::uint64_t>& counts, std::size_t most) {
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  // The map hands over its names in byte order and the stable sort keeps that order among equal
  // counts, so equal summaries give equal text: M31 with 4, M42 with 9 and M51 with 4 come out as
  // M42, M31, M51.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (std::size_t k = 0; k < sorted.size() && k < most; ++k)
    out += (k ? "," : "") + RelativeUrl(sorted[k].first) + ":" + std::to_string(sorted[k].second);
  return out;
}

// The whole text must be a decimal number that fits 64 bits; an empty text, "-1", "12x" or an
// overflow gives none.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Fills counts as it goes, so a bad item leaves the earlier ones in place; ReadSummaryRecord then
// drops the whole summary.
bool ReadCounts(std::string_view record, std::map<std::string, std::uint64_t>& counts) {
  while (!record.empty()) {
    const std::size_t comma = record.find(',');
    const std::string_view item = record.substr(0, comma);
    // The count stands after the last colon; a colon before it stays part of the name.
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::optional<std::uint64_t> count = Number(item.substr(colon + 1));
    if (!count) return false;
    counts[UrlBytes(item.substr(0, colon))] += *count;
    record = comma == std::string_view::npos ? std::string_view() : record.substr(comma + 1);
  }
  return true;
}

// A relative URL of a file below a folder, as RelativeUrl and slashes make it: nothing that
// leaves the folder, names a scheme or ends the attribute it stands in.
bool IsPathBelow(std::string_view url) {
  if (url.empty() || url.front() == '/') return false;
  for (const char c : url) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '/';
    if (!plain) return false;
  }
  // The bound is <= so that the empty part after a final slash is seen too: for "a/", at becomes
  // 2, the size, and the part there is empty, which refuses it. For "a", at becomes 2 with a size
  // of 1 and the loop ends.
  for (std::size_t at = 0; at <= url.size();) {
    const std::size_t slash = std::min(url.find('/', at), url.size());
    const std::string_view part = url.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// One key=value of a record into the summary; false when the value is none of its kind.
bool ReadField(std::string_view key, std::string_view value, FolderSummary& summary,
               std::optional<std::uint64_t>& exposure) {
  if (key == "types") return ReadCounts(value, summary.types);
  if (key == "objects") return ReadCounts(value, summary.objects);
  if (key == "cover") {
    if (!IsPathBelow(value)) return false;
    summary.cover = std::string(value);
    return true;
  }
  if (key == "cover-size") {
    const std::size_t x = value.find('x');
    const std::optional<std::uint64_t> w = Number(value.substr(0, x));
    const std::optional<std::uint64_t> h =
        x == std::string_view::npos ? std::nullopt : Number(value.substr(x + 1));
    // At most 1048576 a side, so the casts to int below can't overflow. "640x480" gives 640 and
    // 480; a value without an x has no height and is refused.
    if (!w || !h || *w > 1u << 20 || *h > 1u << 20) return false;
    summary.coverWidth = static_cast<int>(*w);
    summary.coverHeight = static_cast<int>(*h);
    return true;
  }
  // The keys left hold a number. An unknown key with a number is passed over, but one with text
  // makes the whole record unreadable, so a new text field needs a case of its own above.
  const std::optional<std::uint64_t> number = Number(value);
  if (!number) return false;
  if (key == "images") summary.images = *number;
  if (key == "lights") summary.lights = *number;
  if (key == "light-exposure") summary.lightExposure = *number;
  if (key == "exposure") exposure = *number;
  return true;
}

}  // namespace

bool IsLight(std::string_view imageType) {
  return imageType.empty() || SameLetters(imageType, "LIGHT");
}

std::string FrameId(const IndexEntry& entry) {
  return ShownText(ReplaceExtension(entry.fits.empty() ? entry.png : entry.fits, ""));
}

// Images of other types stop at the return: they count in images and types, but add nothing to the
// lights, exposure, objects or cover. A light without an exposure adds 0.
void AddImage(FolderSummary& summary, const IndexEntry& entry) {
  ++summary.images;
  std::string type = entry.imageType;
  for (char& c : type)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  ++summary.types[type];
  if (!IsLight(entry.imageType)) return;
  ++summary.lights;
  summary.lightExposure += entry.exposure.value_or(0);
  if (!entry.object.empty()) ++summary.objects[entry.object];
  if (summary.cover.empty() && !entry.png.empty()) {
    summary.cover = RelativeUrl(entry.png);
    summary.coverWidth = entry.pictureWidth;
    summary.coverHeight = entry.pictureHeight;
  }
}

// below must already hold the totals of its own subfolders, so call this for direct subfolders
// only, or deeper images count twice. An earlier cover is kept, so adding a folder's own images
// first gives their picture precedence.
void AddFolder(FolderSummary& summary, const FolderSummary& below, std::string_view name) {
  summary.images += below.images;
  summary.lights += below.lights;
  summary.lightExposure += below.lightExposure;
  for (const auto& [type, count] : below.types) summary.types[type] += count;
  for (const auto& [object, count] : below.objects) summary.objects[object] += count;
  if (summary.cover.empty() && !below.cover.empty()) {
    // The cover's URL is relative to the folder below, so each level up puts one more name in
    // front: "m51.png" in "night1" becomes "night1/m51.png".
    summary.cover = RelativeUrl(name) + "/" + below.cover;
    summary.coverWidth = below.coverWidth;
    summary.coverHeight = below.coverHeight;
  }
}

std::string SummaryRecord(const FolderSummary& summary) {
  std::string out = "images=" + std::to_string(summary.images) +
                    " lights=" + std::to_string(summary.lights) +
                    " light-exposure=" + std::to_string(summary.lightExposure);
  if (!summary.types.empty()) out += " types=" + CountsRecord(summary.types, summary.types.size());
  // Types are written in full, but objects past the first MaxObjects are lost to whoever reads the
  // record back, while their images still count in lights.
  if (!summary.objects.empty()) out += " objects=" + CountsRecord(summary.objects, MaxObjects);
  if (!summary.cover.empty()) {
    out += " cover=" + summary.cover;
    out += " cover-size=" + std::to_string(summary.coverWidth) + "x" +
           std::to_string(summary.coverHeight);
  }
  return out;
}

std::optional<FolderSummary> ReadSummaryRecord(std::string_view record) {
  FolderSummary summary;
  std::optional<std::uint64_t> exposure;  // an older page's: of every image
  bool images = false, lights = false;
  while (!record.empty()) {
    const std::size_t space = record.find(' ');
    const std::string_view field = record.substr(0, space);
    record = space == std::string_view::npos ? std::string_view() : record.substr(space + 1);
    const std::size_t equals = field.find('=');
    // Two spaces in a row leave an empty field, which has no equals sign and so refuses the
    // record.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = field.substr(0, equals);
    if (!ReadField(key, field.substr(equals + 1), summary, exposure)) return std::nullopt;
    images = images || key == "images";
    lights = lights || key == "lights";
  }
  if (!images) return std::nullopt;
  // Without a lights field the old exposure total is taken over: "images=5 exposure=300" reads as
  // 5 lights with 300 hundredths of a second. When lights is there, exposure is ignored.
  if (!lights) {
    summary.lights = summary.images;
    summary.lightExposure = exposure.value_or(0);
  }
  return summary;
}

}  // namespace pelkar::exporter
