/*
 * Makes the index pages of the output folders and a catalogue at the top of each tree of them. The
 * constructor resolves the folders, chooses the top, links the folders into trees and notes after
 * which input each page is due. Done then makes the pages due at an input, and Make reads a folder
 * through PageFiles, writes its pages and leaves a summary and catalogue rows for the parent. A
 * parent takes both from its children, so they must be made first: Done has to be called with the
 * inputs in ascending order.
 */
#include "export/browser/archive_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "export/browser/catalogue_page.h"
#include "export/browser/page_text.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/output_facts.h"
#include "export/header/meaning.h"
#include "export/header/note_text.h"

namespace pelkar::exporter {

namespace {

// The start of a PNG file that holds its texts: they come before the pixels.
constexpr std::size_t PngTextsRead = 16384;
// A picture without a FITS file counts as ours when its software text starts with this; whatever
// follows the name is not compared.
constexpr std::string_view Software = "pelkar-export";

// The slash is part of the comparison, so that "/data/m51b" is not taken to lie under "/data/m5".
bool Under(const std::string& path, const std::string& top) {
  if (path == top) return true;
  return path.starts_with(top.ends_with('/') ? top : top + "/");  // a root ends in one
}

// A root has no last component and is shown by its path.
std::string NameOf(const std::string& realPath) {
  const std::string name = LastComponent(realPath);
  return name.empty() ? realPath : name;
}

// The folders of a real path below the top, in order.
std::vector<std::string> Below(const std::string& path, const std::string& top) {
  std::vector<std::string> names;
  // The path must lie under the top. What is left starts with a slash ("/x/y" below "/data") or,
  // below a root, without one.
  std::string rest = path.substr(top.size());
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t slash = rest.find('/', at);
    const std::size_t end = slash == std::string::npos ? rest.size() : slash;
    // Empty pieces are dropped, which takes care of the leading slash and of doubled ones.
    if (end > at) names.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The names must be sorted in plain string order, not in natural order; otherwise names that are
// there may be missed.
bool Contains(const std::vector<std::string>& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

std::string Stem(const std::string& name) {
  return ReplaceExtension(name, "");
}

// A folder below the top as the catalogue shows it ("1994-03-12/M51"; the top by its name)
// and as a URL from the top ("1994-03-12/M51/"; empty for the top).
std::string ShownFolder(const std::vector<std::string>& trail) {
  // The trail starts with the name of the top, which is no part of the path below it, so both
  // loops start at 1.
  std::string shown;
  for (std::size_t k = 1; k < trail.size(); ++k) shown += (k > 1 ? "/" : "") + trail[k];
  return trail.size() > 1 ? shown : trail.front();
}

std::string FolderUrl(const std::vector<std::string>& trail) {
  std::string url;
  for (std::size_t k = 1; k < trail.size(); ++k) url += RelativeUrl(trail[k]) + "/";
  return url;
}

}  // namespace

ArchivePages::ArchivePages(std::size_t inputs, const OutputFolderOf& outputFolder,
                           std::span<const std::string> given, const Options& options,
                           PageFiles& files)
    : files_(&files), force_(options.force), noteEncoding_(options.noteEncoding) {
  std::vector<std::string> reals;  // distinct, in order of first use
  const std::vector<std::uint32_t> folderOfInput = RealFolders(inputs, outputFolder, reals);
  // Without inputs there is no folder to plan for, and Done finds nothing due.
  if (reals.empty()) return;
  ChooseTop(reals, given, options.outputDir);
  Schedule(folderOfInput, PlanFolders(reals));
}

// The real output folder of each input, as an index into reals.
std::vector<std::uint32_t> ArchivePages::RealFolders(std::size_t inputs,
                                                     const OutputFolderOf& outputFolder,
                                                     std::vector<std::string>& reals) {
  std::vector<std::uint32_t> folderOfInput(inputs);
  // Each distinct spelling of a folder is resolved only once; two spellings of one real folder
  // then share an index through realIndex.
  std::map<std::string, std::string> real;
  std::map<std::string, std::uint32_t> realIndex;
  std::string lastDir;
  std::uint32_t lastIndex = 0;
  for (std::size_t k = 0; k < inputs; ++k) {
    std::string dir = outputFolder(k);
    // Neighbouring inputs mostly share a folder, and a repeat skips both maps. The test for the
    // first input is needed because an empty folder name would equal the initial lastDir.
    if (k == 0 || dir != lastDir) {
      auto [it, fresh] = real.try_emplace(dir);
      if (fresh) it->second = files_->Real(dir);
      auto [at, added] =
          realIndex.try_emplace(it->second, static_cast<std::uint32_t>(reals.size()));
      if (added) reals.push_back(it->second);
      lastDir = std::move(dir);
      lastIndex = at->second;
    }
    folderOfInput[k] = lastIndex;
  }
  return folderOfInput;
}

void ArchivePages::ChooseTop(const std::vector<std::string>& reals,
                             std::span<const std::string> given, const std::string& outputDir) {
  // A given output folder is the top even when all the inputs' folders lie deeper.
  if (!outputDir.empty()) {
    top_ = files_->Real(outputDir);
    return;
  }
  // The deepest folder that holds every output folder.
  std::string common = reals.front();
  // The common folder climbs until it holds each path in turn: "/d/a/x" and then "/d/b" leave
  // "/d".
  for (const std::string& path : reals)
    while (!Under(path, common)) common = pelkar::exporter::FolderOf(common);
  bool givenFolder = false;
  for (const std::string& arg : given) givenFolder = givenFolder || files_->Real(arg) == common;
  // Pages are also written in the folders between, so a shared folder that was neither given nor
  // lies under the working folder is not used. The top then stays empty and each output folder's
  // page stands alone.
  if (givenFolder || Under(common, files_->Real("."))) {
    top_ = common;
  } else if (reals.size() > 1) {
    notes_.push_back("no top page: the folders of the inputs meet only in " + ShownName(common) +
                     ", which is not a folder given nor under the working folder; add -o DIR "
                     "to gather the pages under DIR");
  }
}

// A page for each output folder and each folder between it and the top, each with its trail;
// the page of each real folder.
std::vector<std::size_t> ArchivePages::PlanFolders(const std::vector<std::string>& reals) {
  // Climbs from each real folder towards the top, adding pages on the way. With the top "/d", the
  // folder "/d/a/x" adds itself, "/d/a" and "/d"; a later "/d/a" finds its page there and stops.
  std::vector<std::size_t> pageOfReal(reals.size());
  for (std::size_t r = 0; r < reals.size(); ++r) {
    std::size_t child = SIZE_MAX;
    for (std::string at = reals[r];;) {
      // Asked before Page, which adds the folder and would make each one look known.
      const bool fresh = byPath_.find(at) == byPath_.end();
      const std::size_t folder = Page(at);
      if (child == SIZE_MAX) pageOfReal[r] = folder;
      // The link is made before the loop can stop, so a new child is joined to a parent that was
      // already known. A child that has a parent is not listed twice.
      if (child != SIZE_MAX && folders_[child].parent == SIZE_MAX) {
        folders_[child].parent = folder;
        folders_[folder].children.push_back(child);
      }
      // A known folder was climbed from before, so everything above it is linked already.
      if (!fresh || top_.empty() || !Under(at, top_) || at == top_) break;
      child = folder;
      at = pelkar::exporter::FolderOf(at);
    }
  }
  for (Folder& f : folders_) {
    // A page that stands alone is the top of its own tree, with only its own name in the trail.
    if (!UnderTop(f)) {
      f.trail = {NameOf(f.path)};
      continue;
    }
    f.trail = {NameOf(top_)};
    for (std::string& name : Below(f.path, top_)) f.trail.push_back(std::move(name));
  }
  return pageOfReal;
}

// Each page is due once the last input below its folder is done, the deepest first.
void ArchivePages::Schedule(const std::vector<std::uint32_t>& folderOfInput,
                            const std::vector<std::size_t>& pageOfReal) {
  // The inputs are walked in ascending order, so the last one to write wins, for the folder and
  // for each one above it. With inputs 0 and 1 in "/d/a" and 2 in "/d/b", "/d/a" is due at 1,
  // "/d/b" and "/d" at 2.
  std::vector<std::size_t> last(folders_.size(), 0);
  for (std::size_t k = 0; k < folderOfInput.size(); ++k)
    for (std::size_t f = pageOfReal[folderOfInput[k]]; f != SIZE_MAX; f = folders_[f].parent)
      last[f] = k;
  for (std::size_t f = 0; f < folders_.size(); ++f) due_[last[f]].push_back(f);
  for (auto& [k, due] : due_)
    std::stable_sort(due.begin(), due.end(), [this](std::size_t a, std::size_t b) {
      // A longer trail lies deeper: of the pages due at one input, children come before the parent
      // that gathers their rows.
      return folders_[a].trail.size() > folders_[b].trail.size();
    });
}

std::size_t ArchivePages::Page(const std::string& realPath) {
  // The size before the push is the index of the folder about to be added; a known path leaves the
  // map as it is.
  const auto [it, fresh] = byPath_.try_emplace(realPath, folders_.size());
  if (fresh) {
    Folder folder;
    folder.path = realPath;
    folders_.push_back(std::move(folder));
  }
  return it->second;
}

bool ArchivePages::UnderTop(const Folder& folder) const {
  return !top_.empty() && Under(folder.path, top_);
}

void ArchivePages::Done(std::size_t k, std::vector<std::string>& problems) {
  const auto due = due_.find(k);
  if (due == due_.end()) return;
  for (std::size_t folder : due->second) Make(folder, problems);
  // Once made, the pages are no longer due, so the same input reported again does nothing.
  due_.erase(due);
}

// One of fits and png may be empty, not both. Nothing is returned for a FITS file that cannot be
// read or is not ours; only a failure other than a missing file is a problem.
std::optional<IndexEntry> ArchivePages::EntryOf(const std::string& dir, const std::string& fits,
                                                const std::string& png,
                                                std::vector<std::string>& problems) {
  IndexEntry e;
  e.fits = fits;
  e.png = png;
  e.name = Stem(fits.empty() ? png : fits);
  // Beside a FITS file the picture gives only its size, so a short start is enough; alone it also
  // gives the name and the note, which are in its texts.
  if (!png.empty()) {
    const std::optional<std::string> start =
        files_->Start(JoinPath(dir, png), fits.empty() ? PngTextsRead : 24);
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
  int error = 0;
  const std::optional<std::string> head = files_->FitsHead(JoinPath(dir, fits), MaxFitsHead, error);
  // A file that went away after the listing is left out without a word. Any other failure is
  // recorded, and Make then holds back the page.
  if (!head && error != ENOENT) {
    // A page without the image would tell less than is there.
    problems.push_back("cannot read " + ShownName(JoinPath(dir, fits)) +
                       " for the index page: " + std::strerror(error));
  }
  const std::optional<FitsFacts> facts = head ? ReadFitsFacts(*head) : std::nullopt;
  if (!facts) return std::nullopt;
  if (!facts->source.empty()) e.name = facts->source;
  e.width = facts->width;
  e.height = facts->height;
  e.exposure = facts->exposure;
  // The UTC time is preferred, and the local one is used only when there is none.
  // "1994-02-07T21:02:30" is shown with a blank for the T, and the kind reads "UTC" or, say,
  // "local, file time".
  const bool utc = !facts->dateObs.empty();
  e.date = utc ? facts->dateObs : facts->dateLoc;
  if (const std::size_t t = e.date.find('T'); t != std::string::npos) e.date[t] = ' ';
  if (!e.date.empty())
    e.dateKind =
        std::string(utc ? "UTC" : "local") + (facts->dateFromFileTime ? ", file time" : "");
  e.note = NoteCharacters(facts->note, noteEncoding_);
  e.object = NoteCharacters(facts->object, noteEncoding_);
  e.imageType = facts->imageType;
  e.scaleX = ImageScale(facts->xPixelSize, facts->focalLength);
  e.scaleY = ImageScale(facts->yPixelSize, facts->focalLength);
  // The display range is given only when both ends are known and in order; equal ends are
  // accepted.
  if (facts->black && facts->white && *facts->white >= *facts->black) {
    e.displayBlack = facts->black;
    e.displayWhite = facts->white;
  }
  return e;
}

// Every image whose outputs are here, whichever run made them: a FITS file of ours (and its
// picture), or a picture of ours alone.
std::vector<IndexEntry> ArchivePages::Entries(const std::string& dir, const FolderNames& listing,
                                              std::vector<std::string>& problems) {
  // The listing's files must be sorted, as pictures are looked up by binary search.
  std::vector<IndexEntry> entries;
  std::vector<std::string> fitsStems;
  for (const std::string& name : listing.files) {
    if (!name.ends_with(".fits")) continue;
    const std::string png = Stem(name) + ".png";
    std::optional<IndexEntry> e =
        EntryOf(dir, name, Contains(listing.files, png) ? png : "", problems);
    // Its stem is not kept, so a picture beside a foreign FITS file is still judged by its own
    // texts below.
    if (!e) continue;  // not ours
    fitsStems.push_back(Stem(name));
    entries.push_back(std::move(*e));
  }
  // Sorted names do not give sorted stems: "a-b.fits" comes before "a.fits", but "a" before "a-b".
  std::sort(fitsStems.begin(), fitsStems.end());
  for (const std::string& name : listing.files) {
    if (!name.ends_with(".png") || Contains(fitsStems, Stem(name))) continue;
    const std::optional<std::string> start = files_->Start(JoinPath(dir, name), PngTextsRead);
    const std::optional<PngFacts> picture = start ? ReadPngFacts(*start) : std::nullopt;
    if (!picture || !std::string_view(picture->software).starts_with(Software)) continue;
    if (std::optional<IndexEntry> e = EntryOf(dir, "", name, problems))
      entries.push_back(std::move(*e));
  }
  return entries;
}

// A subfolder counts when the start of its index page yields a summary with at least one image.
// The summaries, when asked for, match the returned names one for one.
std::vector<std::string> ArchivePages::FoldersWithPages(const std::string& dir,
                                                        const FolderNames& listing,
                                                        std::vector<FolderSummary>* summaries) {
  std::vector<std::string> names;
  for (const std::string& name : listing.folders) {
    const std::optional<std::string> start =
        files_->Start(JoinPath(JoinPath(dir, name), std::string(IndexName)), PageStartBytes);
    std::optional<FolderSummary> summary = start ? PageSummary(*start) : std::nullopt;
    if (!summary || summary->images == 0) continue;
    names.push_back(name);
    if (summaries) summaries->push_back(std::move(*summary));
  }
  return names;
}

// Every subfolder with images: this run's, and those of earlier runs that have a page.
void ArchivePages::LinkSubfolders(std::size_t index, const FolderNames& listing, FolderPage& page,
                                  std::vector<std::string>& earlier) {
  // All of this run's children go in, even those not linked, so that a page left by an earlier run
  // is not read in place of this run's result.
  std::vector<std::string> mine;
  for (std::size_t child : folders_[index].children) {
    const Folder& c = folders_[child];
    mine.push_back(NameOf(c.path));
    if (c.made && c.summary.images > 0) page.subfolders.push_back({NameOf(c.path), c.summary});
  }
  std::sort(mine.begin(), mine.end());
  // Filtering keeps the listing's order; what is left can only come from earlier runs.
  FolderNames others;
  for (const std::string& name : listing.folders)
    if (!Contains(mine, name)) others.folders.push_back(name);
  std::vector<FolderSummary> summaries;
  earlier = FoldersWithPages(folders_[index].path, others, &summaries);
  for (std::size_t k = 0; k < earlier.size(); ++k)
    page.subfolders.push_back({earlier[k], std::move(summaries[k])});
}

// On entry the trail already ends with this folder's name, and it is the same again on return.
// Rows are appended depth first, a folder's own before those below it, and only subfolders with a
// page are entered.
void ArchivePages::EarlierRows(const std::string& dir, std::vector<std::string>& trail,
                               std::string& rows, std::uint64_t& count,
                               std::vector<std::string>& problems) {
  int error = 0;
  const std::optional<FolderNames> listing = files_->List(dir, error);
  if (!listing) {
    // A folder that is gone adds no rows and is no problem; any other failure is one, and so keeps
    // the catalogue from being written.
    if (error != ENOENT)
      problems.push_back("cannot read the folder " + ShownName(dir) +
                         " for the catalogue: " + std::strerror(error));
    return;
  }
  const std::vector<IndexEntry> entries = Entries(dir, *listing, problems);
  AppendCatalogueRows(rows, entries, ShownFolder(trail), FolderUrl(trail));
  count += entries.size();
  std::vector<std::string> below = FoldersWithPages(dir, *listing, nullptr);
  std::stable_sort(below.begin(), below.end(),
                   [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  for (const std::string& name : below) {
    trail.push_back(name);
    EarlierRows(JoinPath(dir, name), trail, rows, count, problems);
    trail.pop_back();
  }
}

// The folder's own rows, then those of its subfolders in natural order: this run's as they
// were gathered, earlier runs' read from their outputs.
void ArchivePages::GatherRows(std::size_t index, const FolderPage& page,
                              const std::vector<std::string>& earlier,
                              std::vector<std::string>& problems) {
  // Rows carry their folder's path from the top, so those of a child can be appended unchanged at
  // each level.
  Folder& folder = folders_[index];
  AppendCatalogueRows(folder.rows, page.entries, ShownFolder(folder.trail),
                      FolderUrl(folder.trail));
  folder.rowCount = page.entries.size();
  std::vector<std::pair<std::string, std::size_t>> below;  // name, folder of this run or none
  for (std::size_t child : folder.children) below.emplace_back(NameOf(folders_[child].path), child);
  for (const std::string& name : earlier) below.emplace_back(name, SIZE_MAX);
  std::stable_sort(below.begin(), below.end(),
                   [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
  for (const auto& [name, child] : below) {
    if (child == SIZE_MAX) {
      std::vector<std::string> trail = folder.trail;
      trail.push_back(name);
      EarlierRows(JoinPath(folder.path, name), trail, folder.rows, folder.rowCount, problems);
      continue;
    }
    Folder& sub = folders_[child];
    folder.rows += sub.rows;
    folder.rowCount += sub.rowCount;
    // One folder without its rows marks each folder above it in turn, up to the top, where the
    // catalogue is then not written.
    folder.rowsMissing = folder.rowsMissing || sub.rowsMissing || !sub.made;
    // The swap gives the memory back, which clear need not do; the rows now live in the parent
    // alone. The child must not be gathered a second time.
    std::string().swap(sub.rows);
  }
}

void ArchivePages::Publish(const std::string& dir, const std::vector<std::string>& pages,
                           std::vector<std::string>& problems) {
  // Page names count from 1. A page that cannot be written is reported, and the others are still
  // tried.
  for (std::size_t k = 0; k < pages.size(); ++k) {
    Status written = files_->Publish(dir, PageName(k + 1), pages[k], force_);
    if (!written) problems.push_back(written.reason());
  }
}

// Reads the folder, sums up its images and subfolders, gathers the rows, and only then decides
// what may be written, so that the parent gets its data even from a folder without a page of its
// own.
void ArchivePages::Make(std::size_t index, std::vector<std::string>& problems) {
  const std::string dir = folders_[index].path;
  // The list of problems is shared by all pages, so only its growth tells whether this folder had
  // one.
  const std::size_t problemsBefore = problems.size();
  int error = 0;
  const std::optional<FolderNames> listing = files_->List(dir, error);
  // A folder that does not exist is treated as an empty one: it counts as made, with no images,
  // and gets no page.
  if (!listing && error != ENOENT) {
    problems.push_back("cannot read the folder " + ShownName(dir) +
                       " for its index page: " + std::strerror(error));
    folders_[index].rowsMissing = true;
    return;
  }
  FolderPage page;
  page.trail = folders_[index].trail;
  std::vector<std::string> earlier;  // subfolders that only earlier runs made
  if (listing) {
    page.entries = Entries(dir, *listing, problems);
    LinkSubfolders(index, *listing, page, earlier);
  }
  for (const IndexEntry* e : InNaturalOrder(page.entries)) AddImage(page.summary, *e);
  std::stable_sort(
      page.subfolders.begin(), page.subfolders.end(),
      [](const SubfolderLink& a, const SubfolderLink& b) { return NaturalLess(a.name, b.name); });
  for (const SubfolderLink& s : page.subfolders) AddFolder(page.summary, s.summary, s.name);
  folders_[index].summary = page.summary;
  folders_[index].made = true;
  // Settled before the rows are gathered: a failure in reading earlier runs' rows holds back the
  // catalogue, not this folder's index page.
  const bool complete = problems.size() == problemsBefore;
  GatherRows(index, page, earlier, problems);
  // Covers the problems of the folder's own entries as well as those met in gathering, on top of
  // what the children passed up.
  folders_[index].rowsMissing = folders_[index].rowsMissing || problems.size() > problemsBefore;
  // One step up for each folder below the top: a trail of three names gives "../../" before the
  // catalogue's name.
  for (std::size_t up = 1; up < page.trail.size(); ++up) page.catalogue += "../";
  page.catalogue += std::string(CatalogueName);
  if (page.summary.images == 0 || !complete) return;  // no page short of images
  Publish(dir, IndexPages(page), problems);
  // The top of a tree of pages (the top page, or a page that stands alone) has its catalogue.
  if (folders_[index].parent == SIZE_MAX && !folders_[index].rowsMissing)
    PublishCatalogue(index, problems);
}

// The catalogue at the top of a tree of pages, once every folder below it gave its rows (a
// catalogue short of images is not written).
void ArchivePages::PublishCatalogue(std::size_t top, std::vector<std::string>& problems) {
  // The page takes its title from the name of the top and the number of rows from the count kept
  // beside them; the rows are released once it has been handed over.
  Folder& folder = folders_[top];
  const Status written =
      files_->Publish(folder.path, std::string(CatalogueName),
                      CataloguePage(folder.trail.front(), folder.rowCount, folder.rows), force_);
  if (!written) problems.push_back(written.reason());
  std::string().swap(folder.rows);
}

}  // namespace pelkar::exporter
