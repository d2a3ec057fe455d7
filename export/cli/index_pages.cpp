/*
 * Plans and writes the index pages of a run. The constructor resolves the inputs' output folders
 * to real paths, links them up to the top and records after which input a page falls due. Done
 * looks that plan up as inputs are reported, and Make lists the folder on disk, builds its cards
 * and publishes the pages. The summary Make leaves behind feeds the parent's page, so children
 * have to be made before their parent. The plan also counts on Done being called in input order,
 * as Run does through PrintReady.
 */
#include "export/cli/index_pages.h"

#include <algorithm>

#include "export/batch/export_input.h"
#include "export/batch/page_files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/output_facts.h"
#include "export/header/meaning.h"
#include "export/header/note_text.h"

namespace pelkar::exporter {

namespace {

// The start of a PNG file that holds its texts: they come before the pixels.
constexpr std::size_t PngTextsRead = 16384;
// Make compares this as a prefix, so a software text that goes on after the name still matches.
constexpr std::string_view Software = "pelkar-export";

// The added slash keeps "/data/ab" from counting as under "/data/a"; the root already ends in one,
// and "//" would match no ordinary path.
bool Under(const std::string& path, const std::string& top) {
  if (path == top) return true;
  return path.starts_with(top == "/" ? top : top + "/");
}

std::string NameOf(const std::string& realPath) {
  const std::string name = LastComponent(realPath);
  return name.empty() ? realPath : name;
}

// The folders of a real path below the top, in order.
std::vector<std::string> Below(const std::string& path, const std::string& top) {
  // Needs path to lie under top. With path "/x/a/b" and top "/x" the rest is "/a/b": the empty
  // piece before the first slash is dropped, leaving "a" and "b". Under the root the rest has no
  // leading slash and splits the same way.
  std::vector<std::string> names;
  std::string rest = path.substr(top.size());
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t slash = rest.find('/', at);
    const std::size_t end = slash == std::string::npos ? rest.size() : slash;
    if (end > at) names.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The list must already be in ascending order. Make passes listing->files as it comes, so it
// relies on ListFolder for that order.
bool Contains(const std::vector<std::string>& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

std::string Stem(const std::string& name) {
  return ReplaceExtension(name, "");
}

}  // namespace

ArchivePages::ArchivePages(const InputList& inputs, std::span<const std::string> given,
                           const Options& options)
    : options_(options) {
  // The real output folder of each folder of inputs (files beside themselves: of each file).
  std::vector<std::uint32_t> folderOfInput(inputs.size());
  // Two steps, so that different spellings of one folder share a page: real caches the resolved
  // path of a spelling, and realIndex numbers the distinct resolved paths.
  std::map<std::string, std::string> real;
  std::vector<std::string> reals;  // distinct, in order of first use
  std::map<std::string, std::uint32_t> realIndex;
  std::string lastDir;
  std::uint32_t lastIndex = 0;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const std::string dir = OutputFolder(inputs.Job(k));
    // Neighbouring inputs often share a folder and then skip both maps. The test for k == 0 is
    // needed because a first dir that is empty would equal the initial lastDir.
    if (k == 0 || dir != lastDir) {
      auto [it, fresh] = real.try_emplace(dir);
      if (fresh) it->second = RealFolder(dir);
      auto [at, added] = realIndex.try_emplace(it->second, static_cast<std::uint32_t>(reals.size()));
      if (added) reals.push_back(it->second);
      lastDir = dir;
      lastIndex = at->second;
    }
    folderOfInput[k] = lastIndex;
  }
  if (reals.empty()) return;

  if (!options.outputDir.empty()) {
    top_ = RealFolder(options.outputDir);
  } else {
    // The deepest folder that holds every output folder.
    std::string common = reals.front();
    // Climbs until common holds path as well: "/p/a/x" and "/p/b" go through "/p/a" to "/p".
    for (const std::string& path : reals)
      while (!Under(path, common)) common = pelkar::exporter::FolderOf(common);
    bool given_folder = false;
    for (const std::string& arg : given) given_folder = given_folder || RealFolder(arg) == common;
    if (given_folder || Under(common, RealFolder("."))) {
      top_ = common;
    } else if (reals.size() > 1) {
      // With a single output folder no note is due: top_ stays empty and that folder's page stands
      // alone.
      notes_.push_back("no top page: the folders of the inputs meet only in " + ShownName(common) +
                       ", which is not a folder given nor under the working folder; add -o DIR "
                       "to gather the pages under DIR");
    }
  }

  // A page for each output folder and each folder between it and the top.
  std::vector<std::size_t> pageOfReal(reals.size());
  for (std::size_t r = 0; r < reals.size(); ++r) {
    const std::string& path = reals[r];
    if (top_.empty() || !Under(path, top_)) {
      pageOfReal[r] = Page(path);
      continue;
    }
    // SIZE_MAX marks the first step of the climb, the output folder itself, which has no child to
    // link yet.
    std::size_t child = SIZE_MAX;
    std::string at = path;
    for (;;) {
      const bool fresh = byPath_.find(at) == byPath_.end();
      const std::size_t folder = Page(at);
      if (child == SIZE_MAX) pageOfReal[r] = folder;
      if (child != SIZE_MAX && folders_[child].parent == SIZE_MAX) {
        folders_[child].parent = folder;
        folders_[folder].children.push_back(child);
      }
      // A folder that existed before already has its links to the top, so the climb can stop once
      // the child is attached. With top "/t", "/t/a/b" makes b, a and t; "/t/a/c" then makes c,
      // links it to a and stops.
      if (!fresh || at == top_) break;
      child = folder;
      at = pelkar::exporter::FolderOf(at);
    }
  }
  for (Folder& f : folders_) {
    if (top_.empty() || !Under(f.path, top_)) {
      f.trail = {NameOf(f.path)};
      continue;
    }
    f.trail = {NameOf(top_)};
    for (std::string& name : Below(f.path, top_)) f.trail.push_back(std::move(name));
  }

  // Each page is due once the last input below its folder is done.
  std::vector<std::size_t> last(folders_.size(), 0);
  // k ascends, so the last write is the highest input below the folder. If inputs 0 and 2 go to a
  // and 1 to b, both under the top, then b is due at 1, and a and the top at 2.
  for (std::size_t k = 0; k < inputs.size(); ++k)
    for (std::size_t f = pageOfReal[folderOfInput[k]]; f != SIZE_MAX; f = folders_[f].parent)
      last[f] = k;
  for (std::size_t f = 0; f < folders_.size(); ++f) due_[last[f]].push_back(f);
  for (auto& [k, due] : due_)
    std::stable_sort(due.begin(), due.end(), [this](std::size_t a, std::size_t b) {
      // A longer trail is a deeper folder. Make reads the children's summaries, so among folders
      // due at the same input the parent must come later.
      return folders_[a].trail.size() > folders_[b].trail.size();
    });
}

std::size_t ArchivePages::Page(const std::string& realPath) {
  const auto [it, fresh] = byPath_.try_emplace(realPath, folders_.size());
  if (fresh) {
    Folder folder;
    folder.path = realPath;
    folders_.push_back(std::move(folder));
  }
  return it->second;
}

void ArchivePages::Done(std::size_t k, std::vector<std::string>& problems) {
  const auto due = due_.find(k);
  if (due == due_.end()) return;
  for (std::size_t folder : due->second) Make(folder, problems);
  due_.erase(due);
}

std::optional<IndexEntry> ArchivePages::EntryOf(const std::string& dir, const std::string& fits,
                                                const std::string& png) {
  IndexEntry e;
  e.fits = fits;
  e.png = png;
  e.name = Stem(fits.empty() ? png : fits);
  if (!png.empty()) {
    // Beside a FITS file only the picture's size is wanted, and the first 24 bytes of a PNG reach
    // through its width and height. A picture alone must also supply name and note from its texts.
    const std::optional<std::string> start =
        ReadFileStart(JoinPath(dir, png), fits.empty() ? PngTextsRead : 24);
    const std::optional<PngFacts> picture = start ? ReadPngFacts(*start) : std::nullopt;
    if (picture) {
      e.pictureWidth = picture->width;
      e.pictureHeight = picture->height;
      if (fits.empty()) {
        if (!picture->source.empty()) e.name = Unescaped(picture->source);
        e.note = picture->title;  // characters already, or printable ASCII
      }
    }
  }
  if (fits.empty()) return e;
  const std::optional<std::string> head = ReadFitsHead(JoinPath(dir, fits), MaxFitsHead);
  const std::optional<FitsFacts> facts = head ? ReadFitsFacts(*head) : std::nullopt;
  // Rejects the FITS file as a source of a card; Make can still consider its picture by itself.
  if (!facts) return std::nullopt;
  if (!facts->source.empty()) e.name = facts->source;
  e.width = facts->width;
  e.height = facts->height;
  e.exposure = facts->exposure;
  // DATE-OBS wins over DATE-LOC when both are there. The T becomes a space for display, as in
  // "2024-03-01 21:15:00".
  const bool utc = !facts->dateObs.empty();
  e.date = utc ? facts->dateObs : facts->dateLoc;
  if (const std::size_t t = e.date.find('T'); t != std::string::npos) e.date[t] = ' ';
  if (!e.date.empty())
    e.dateKind = std::string(utc ? "UTC" : "local") + (facts->dateFromFileTime ? ", file time" : "");
  e.note = NoteCharacters(facts->note, options_.noteEncoding);
  // OBJECT is the note cut to a card unless the run was given the target's name.
  if (!facts->note.starts_with(facts->object))
    e.object = NoteCharacters(facts->object, NoteEncoding::Auto);
  else
    e.object = e.note;
  e.imageType = facts->imageType;
  e.scaleX = ImageScale(facts->xPixelSize, facts->focalLength);
  e.scaleY = ImageScale(facts->yPixelSize, facts->focalLength);
  e.background = facts->black;
  if (facts->black && facts->white && *facts->white >= *facts->black)
    e.range = *facts->white - *facts->black;
  return e;
}

void ArchivePages::Make(std::size_t index, std::vector<std::string>& problems) {
  FolderPage page;
  page.trail = folders_[index].trail;
  const std::string dir = folders_[index].path;
  const std::optional<FolderListing> listing = ListFolder(dir);
  if (listing) {
    // Every image whose outputs are here, whichever run made them: a FITS file of ours (and
    // its picture), or a picture of ours alone.
    std::vector<std::string> fitsStems;
    for (const std::string& name : listing->files) {
      if (!name.ends_with(".fits")) continue;
      const std::string png = Stem(name) + ".png";
      std::optional<IndexEntry> e = EntryOf(dir, name, Contains(listing->files, png) ? png : "");
      if (!e) continue;  // not ours
      // Recorded after the card is accepted, so that a picture beside a rejected FITS file still
      // gets its own check below.
      fitsStems.push_back(Stem(name));
      page.entries.push_back(std::move(*e));
    }
    // Order by file name is not order by stem: "a-b.fits" sorts before "a.fits", but "a" before
    // "a-b". Contains needs the latter.
    std::sort(fitsStems.begin(), fitsStems.end());
    for (const std::string& name : listing->files) {
      if (!name.ends_with(".png") || Contains(fitsStems, Stem(name))) continue;
      const std::optional<std::string> start = ReadFileStart(JoinPath(dir, name), PngTextsRead);
      const std::optional<PngFacts> picture = start ? ReadPngFacts(*start) : std::nullopt;
      if (!picture || !std::string_view(picture->software).starts_with(Software)) continue;
      if (std::optional<IndexEntry> e = EntryOf(dir, "", name)) page.entries.push_back(std::move(*e));
    }
    // Every subfolder with images: this run's, and those of earlier runs that have a page.
    std::vector<std::string> mine;
    for (std::size_t child : folders_[index].children) {
      const Folder& c = folders_[child];
      // Children without images are listed too, so that an older page lying in such a folder is
      // not taken for its current state below.
      mine.push_back(NameOf(c.path));
      if (c.made && c.summary.images > 0) page.subfolders.push_back({NameOf(c.path), c.summary});
    }
    std::sort(mine.begin(), mine.end());
    for (const std::string& name : listing->folders) {
      if (Contains(mine, name)) continue;
      // The totals come from the start of the subfolder's existing page, so its images need not be
      // read again.
      const std::optional<std::string> start =
          ReadFileStart(JoinPath(JoinPath(dir, name), std::string(IndexName)), 1024);
      const std::optional<FolderSummary> summary = start ? PageSummary(*start) : std::nullopt;
      if (summary && summary->images > 0) page.subfolders.push_back({name, *summary});
    }
  }
  FolderSummary& summary = page.summary;
  summary.images = page.entries.size();
  for (const IndexEntry& e : page.entries) summary.exposure += e.exposure.value_or(0);
  for (const SubfolderLink& s : page.subfolders) {
    // A subfolder's summary already includes what lies below it, so adding direct subfolders is
    // enough: 3 images here and 5 in one subfolder give 8.
    summary.images += s.summary.images;
    summary.exposure += s.summary.exposure;
  }
  // Stored before the early return, so the parent sees an empty folder as made with no images and
  // leaves it out.
  folders_[index].summary = summary;
  folders_[index].made = true;
  if (summary.images == 0) return;
  const std::vector<std::string> pages = IndexPages(page);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    Status written = PublishPage(dir, PageName(k + 1), pages[k], options_.force, IsIndexPage);
    // A failed page does not stop the others; Run prints the reasons and ends with status 1.
    if (!written) problems.push_back(written.reason());
  }
}

}  // namespace pelkar::exporter
