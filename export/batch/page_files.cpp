/*
 * Reads what the index pages need from an output folder and publishes the pages made. The readers
 * return nothing on failure, and those with an error parameter give the errno value there, so a
 * caller can tell a folder or file that is absent from one that cannot be read. PublishPage first
 * looks at what is at the page's name, stops if it is the same page or one it may not replace, and
 * only then stages and publishes the new one through OutputBatch.
 */
#include "export/batch/page_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "export/batch/output_file.h"
#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/output_facts.h"

namespace pelkar::exporter {

namespace {

// Up to max bytes of the regular file; none with error set when there is none or it cannot be
// read.
std::optional<std::string> ReadStartOf(const std::string& path, std::size_t max, int& error) {
  RegularFile file(path);
  std::string bytes;
  const bool read = file.error() == 0 && file.ReadMore(bytes, max);
  error = file.error();
  if (!read) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<FolderListing> ListFolder(const std::string& dir, int& error) {
  FolderReader folder(dir);
  error = folder.error();
  if (error != 0) return std::nullopt;
  FolderListing listing;
  std::string name;
  FileKind kind = FileKind::Unknown;
  while (folder.Next(name, kind)) {
    if (name[0] == '.') continue;
    // Some file systems do not give the kind with the name, and a link has to be followed to know
    // it. An entry that cannot be looked at, such as a link to nothing, is left out without
    // failing the listing. On the right side below kind is still the old value, so a link to a
    // folder becomes Other and is not listed.
    if (kind == FileKind::Unknown || kind == FileKind::Link) {
      FileFacts facts;
      if (folder.Stat(name, facts, true) != 0) continue;
      kind = facts.regular()                               ? FileKind::Regular
             : facts.folder() && kind == FileKind::Unknown ? FileKind::Folder
                                                           : FileKind::Other;
    }
    if (kind == FileKind::Regular) listing.files.push_back(name);
    if (kind == FileKind::Folder) listing.folders.push_back(name);  // links to folders: no
  }
  // Next returns false at the end and on a failure alike, so the error is asked for again: a
  // listing cut short is not returned as a whole one.
  error = folder.error();
  if (error != 0) return std::nullopt;
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(listing.folders.begin(), listing.folders.end());
  return listing;
}

std::optional<std::string> ReadFileStart(const std::string& path, std::size_t max) {
  int error = 0;
  return ReadStartOf(path, max, error);
}

std::optional<std::string> ReadFitsHead(const std::string& path, std::size_t maxBytes, int& error) {
  RegularFile file(path);
  error = file.error();
  if (error != 0) return std::nullopt;
  std::string head;
  while (head.size() < maxBytes) {
    const std::size_t before = head.size();
    if (!file.ReadMore(head, 2880)) {
      error = file.error();
      return std::nullopt;
    }
    // Fewer than 2880 new bytes mean the file has ended. Only the new block is searched for the
    // END card, as the earlier ones were searched when they came.
    if (head.size() < before + 2880 || HasEndCard(std::string_view(head).substr(before))) break;
  }
  return head;
}

// Takes names off the end until the rest resolves, then puts them back. With only /data there,
// /data/new/../x gives /data, then /data/new, /data again for the two dots, and /data/x.
std::string RealFolder(const std::string& dir) {
  std::string path = WithoutTrailingSeparators(dir.empty() ? "." : dir);
  std::vector<std::string> below;
  for (;;) {
    if (std::optional<std::string> real = ResolvedPath(path)) {
      std::string out = *real;
      for (auto it = below.rbegin(); it != below.rend(); ++it) {
        if (*it == "..") {
          out = FolderOf(out);
        } else if (*it != "." && !it->empty()) {
          out = JoinPath(out, *it);
        }
      }
      return out;
    }
    const std::string parent = FolderOf(path);
    const std::string name = LastComponent(path);
    if (parent == path || name.empty()) return path;
    below.push_back(name);
    path = parent;
  }
}

Status PublishPage(const std::string& dir, const std::string& name, const std::string& page,
                   bool force, bool (*ours)(std::string_view start)) {
  const std::string path = JoinPath(dir, name);
  const std::string shown = ShownName(path);
  FileFacts facts;
  const int missing = LinkStatOf(path, facts);
  if (missing != 0 && missing != ENOENT)
    return Failure{"cannot use " + shown + ": " + std::strerror(missing), missing};
  const bool exists = missing == 0;
  if (exists && facts.folder()) return Failure{shown + " is a folder"};
  int error = 0;
  // One byte more than the page is asked for, so that a longer file that begins with the same
  // bytes is not taken for the same page.
  std::optional<std::string> old =
      exists ? ReadStartOf(path, page.size() + 1, error) : std::nullopt;
  if (old && *old == page) return {};
  // ENOENT here means that something is at the name but no regular file can be read, as with a
  // link to nothing. That goes on to the next check, which refuses it unless forced.
  if (exists && !old && error != ENOENT)
    return Failure{"cannot read " + shown + ": " + std::strerror(error), error};
  if (exists && !force && !(old && ours(*old)))
    return Failure{shown +
                   " exists and is not an index page of pelkar-export (use --force to "
                   "replace it)"};
  // A page of its own, published as the outputs are (a group of one), in a folder rid of what
  // killed runs left there first (a folder of pages alone is no input's output folder).
  RemoveAbandonedStaging(dir);
  OutputBatch batch(exists);
  const std::size_t group = batch.AddGroup();
  Status outcome = batch.Stage(
      group, dir, name, {reinterpret_cast<const unsigned char*>(page.data()), page.size()}, shown);
  // Stage's outcome stands when it failed; otherwise the callback puts the outcome of publishing
  // in its place.
  if (outcome) batch.Publish([&](std::size_t, const Status& published) { outcome = published; });
  // Each failure names the page.
  if (!outcome && outcome.reason().find(shown) == std::string::npos)
    return Failure{shown + ": " + outcome.reason(), outcome.error()};
  return outcome;
}

}  // namespace pelkar::exporter
