/*
 * Makes the opening bytes of FITS and PNG files from a few given facts, and keeps a tree of files
 * and folders in memory that can be listed, read and published to. AddFile and AddFolder fill the
 * tree, and the reading methods look it up by full path, so a relative path should go through Real
 * first. An entry in failures_ makes List, Start or FitsHead fail for that path even when it
 * exists.
 */
#include "export/browser/page_fixture.h"

#include <cerrno>
#include <cstdio>

#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/fits_export.h"

namespace pelkar::exporter {

namespace {

// A FITS card is exactly 80 characters: the key padded to 8, then "= " and the value. Longer text
// is cut, as a card of another length would shift all that follow.
std::string Card(const std::string& key, const std::string& value) {
  std::string card = key;
  card.resize(8, ' ');
  card += "= " + value;
  card.resize(80, ' ');
  return card;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  // FITS writes a quote within a string as two, so Barnard's becomes 'Barnard''s'.
  for (char c : Printable(text)) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Fills from the last byte backwards, lowest bits first: 13 gives 0, 0, 0, 13.
std::string BigEndian(std::uint32_t value) {
  std::string out(4, '\0');
  for (int k = 3; k >= 0; --k, value >>= 8)
    out[static_cast<std::size_t>(k)] = static_cast<char>(value & 255);
  return out;
}

}  // namespace

std::string FixtureFitsHead(const FixtureImage& image) {
  std::string head = Card("SIMPLE", "T") + Card("BITPIX", "16") + Card("NAXIS", "2") +
                     Card("NAXIS1", std::to_string(image.width)) +
                     Card("NAXIS2", std::to_string(image.height));
  if (image.exposure) {
    char value[32];
    std::snprintf(value, sizeof value, "%.2f", *image.exposure);
    head += Card("EXPTIME", value);
  }
  if (!image.dateObs.empty()) head += Card("DATE-OBS", Quoted(image.dateObs));
  if (!image.imageType.empty()) head += Card("IMAGETYP", Quoted(image.imageType));
  if (!image.object.empty()) head += Card("OBJECT", Quoted(image.object));
  head += Card("CREATOR", Quoted(image.creator));
  // HISTORY and COMMENT cards carry free text with no "= ", so they are padded here and not made
  // by Card.
  std::string history = "HISTORY " + std::string(St6HistoryStart) + Printable(image.source);
  history.resize(80, ' ');
  head += history;
  std::string comment = "COMMENT " + std::string(HeaderCommentsStart);
  comment.resize(80, ' ');
  head += comment;
  if (!image.note.empty()) {
    std::string note = "COMMENT Note = " + Printable(image.note);
    note.resize(80, ' ');
    head += note;
  }
  head += std::string("END");
  // Rounds up to whole FITS blocks of 2880 bytes, padded with spaces: eight cards and END are 643
  // characters, and (643 + 2879) / 2880 is 1, so the head is 2880 long.
  head.resize((head.size() + 2879) / 2880 * 2880, ' ');
  return head;
}

// The result is 33 bytes, signature and IHDR chunk, with the width at byte 16 and the height at
// byte 20. No picture data follows.
std::string FixturePngStart(int width, int height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png += BigEndian(13) + "IHDR" + BigEndian(static_cast<std::uint32_t>(width)) +
         BigEndian(static_cast<std::uint32_t>(height));
  // The length is given because the zero bytes would otherwise end the literal after its first
  // byte.
  png += std::string("\x08\x00\x00\x00\x00", 5) + BigEndian(0);  // grey, 8 bits; no real CRC
  return png;
}

void MemoryPageFiles::AddFolder(const std::string& path) {
  // Adds the folder and its parents up to "/", and stops early at one already known, whose parents
  // were added with it.
  for (std::string at = path; folders_.insert(at).second && at != "/";) at = FolderOf(at);
}

void MemoryPageFiles::AddFile(const std::string& path, std::string bytes) {
  AddFolder(FolderOf(path));
  files_[path] = std::move(bytes);
}

const std::string* MemoryPageFiles::File(const std::string& path) const {
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::optional<FolderNames> MemoryPageFiles::List(const std::string& dir, int& error) {
  // A set failure comes before the lookup, so it also applies to a folder that was never added.
  error = failures_.count(dir) ? failures_[dir] : folders_.count(dir) ? 0 : ENOENT;
  if (error != 0) return std::nullopt;
  FolderNames names;
  // The slash at the end keeps "/a" from matching "/ab"; a further slash after the prefix marks
  // something deeper, which is left out.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (const auto& [path, bytes] : files_)
    if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos)
      names.files.push_back(path.substr(prefix.size()));
  // The size test leaves out "/" itself, which would otherwise be listed under "/" with an empty
  // name.
  for (const std::string& path : folders_)
    if (path.size() > prefix.size() && path.starts_with(prefix) &&
        path.find('/', prefix.size()) == std::string::npos)
      names.folders.push_back(path.substr(prefix.size()));
  return names;  // both in byte order, as the maps are
}

std::optional<std::string> MemoryPageFiles::Start(const std::string& path, std::size_t max) {
  const std::string* bytes = File(path);
  if (!bytes || failures_.count(path)) return std::nullopt;
  return bytes->substr(0, max);
}

std::optional<std::string> MemoryPageFiles::FitsHead(const std::string& path, std::size_t max,
                                                     int& error) {
  const std::string* bytes = File(path);
  error = failures_.count(path) ? failures_[path] : bytes ? 0 : ENOENT;
  if (error != 0) return std::nullopt;
  return bytes->substr(0, max);
}

// Works on the text alone, with "/work" as the current folder: "a/" gives "/work/a", and "/" stays
// as it is. Whether the folder exists is not looked at.
std::string MemoryPageFiles::Real(const std::string& dir) {
  std::string path = dir.empty() || dir == "." ? "/work"
                     : dir.front() == '/'      ? dir
                                               : "/work/" + dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Status MemoryPageFiles::Publish(const std::string& dir, const std::string& name,
                                const std::string& page, bool force) {
  const std::string path = JoinPath(dir, name);
  const std::string* old = File(path);
  // An unchanged page succeeds without being added to published, which therefore lists just the
  // pages written. Being first, this test also lets equal content through without force, whatever
  // kind of file it is.
  if (old && *old == page) return {};
  if (old && !force && !IsIndexPage(*old))
    return Failure{path + " exists and is not an index page of pelkar-export"};
  AddFile(path, page);
  published.push_back(path);
  return {};
}

}  // namespace pelkar::exporter
