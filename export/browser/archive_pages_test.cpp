// The page model over folders held in memory: which pages are written when, what the top page
// and the catalogue gather (earlier runs' folders too), and what a failed read keeps from
// being written.
#include "export/browser/archive_pages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "export/browser/catalogue_page.h"
#include "export/browser/page_fixture.h"

namespace pelkar::exporter {
namespace {

struct Input {
  std::string folder;
  FixtureImage image;
  bool png = true;
};

FixtureImage Image(const std::string& source, const std::string& type = "",
                   std::optional<double> exposure = 300, const std::string& object = "") {
  FixtureImage image;
  image.source = source;
  image.imageType = type;
  image.exposure = exposure;
  image.object = object;
  image.dateObs = "1994-03-12T21:10:00";
  return image;
}

// The outputs of an image in the folder, as a worker leaves them.
void PutOutputs(MemoryPageFiles& files, const std::string& folder, const FixtureImage& image,
                bool png = true) {
  const std::string stem = ReplaceExtension(image.source, "");
  files.AddFile(folder + "/" + stem + ".fits", FixtureFitsHead(image));
  if (png) files.AddFile(folder + "/" + stem + ".png", FixturePngStart(192, 191));
}

// A run with -o /out over the inputs, their outputs made: the problems of each Done.
class PagesRun {
 public:
  PagesRun(MemoryPageFiles& files, std::vector<Input> inputs, std::string outputDir = "/out")
      : inputs_(std::move(inputs)) {
    for (const Input& input : inputs_) PutOutputs(files, input.folder, input.image, input.png);
    options_.outputDir = std::move(outputDir);
    pages_.emplace(
        inputs_.size(), [this](std::size_t k) { return inputs_[k].folder; },
        std::span<const std::string>(), options_, files);
  }
  std::vector<std::string> Done(std::size_t k) {
    std::vector<std::string> problems;
    pages_->Done(k, problems);
    return problems;
  }
  const std::vector<std::string>& notes() const { return pages_->notes(); }
  std::vector<std::string> All() {
    std::vector<std::string> problems;
    for (std::size_t k = 0; k < inputs_.size(); ++k)
      for (std::string& problem : Done(k)) problems.push_back(std::move(problem));
    return problems;
  }

 private:
  std::vector<Input> inputs_;
  Options options_;
  std::optional<ArchivePages> pages_;
};

std::vector<Input> Night() {
  std::vector<Input> inputs;
  for (int k = 1; k <= 3; ++k)
    inputs.push_back({"/out/night 1", Image("M51-" + std::to_string(k) + ".ST4", "", 300, "M 51")});
  for (int k = 1; k <= 2; ++k)
    inputs.push_back({"/out/night 1/darks", Image("D" + std::to_string(k) + ".ST4", "DARK", 300)});
  for (int k = 1; k <= 60; ++k)
    inputs.push_back(
        {"/out/night 2", Image("F" + std::to_string(k) + ".ST6", "LIGHT", 60, "M 27")});
  return inputs;
}

bool Has(const std::string* page, const std::string& part) {
  return page && page->find(part) != std::string::npos;
}

TEST(ArchivePages, EachPageOnceItsFoldersAreDoneAndTheCatalogueWithTheTop) {
  MemoryPageFiles files;
  files.AddFolder("/out");
  PagesRun run(files, Night());
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(run.Done(k).empty());
  EXPECT_TRUE(files.published.empty());  // night 1 waits for its darks
  EXPECT_TRUE(run.Done(4).empty());
  EXPECT_EQ(files.published,
            (std::vector<std::string>{"/out/night 1/darks/index.html", "/out/night 1/index.html"}));
  for (std::size_t k = 5; k < 65; ++k) EXPECT_TRUE(run.Done(k).empty());
  EXPECT_EQ(files.published,
            (std::vector<std::string>{"/out/night 1/darks/index.html", "/out/night 1/index.html",
                                      "/out/night 2/index.html", "/out/night 2/index-2.html",
                                      "/out/index.html", "/out/catalogue.html"}));
  // Each folder with its cover, types, objects and the lights' exposure, darks apart.
  const std::string* top = files.File("/out/index.html");
  EXPECT_TRUE(Has(top, "<li><a href=\"night%201/index.html\"><img src=\"night%201/M51-1.png\" "))
      << *top;
  EXPECT_TRUE(Has(top,
                  "<b>night 1</b><span>5 images, 15 min of lights</span><span>2 darks, 3 "
                  "without a type</span><span>Objects: M 51</span>"));
  EXPECT_TRUE(Has(top, "<p class=\"sum\">65 images, 1 h 15 min of lights in its folders</p>"));
  EXPECT_TRUE(Has(files.File("/out/night 1/darks/index.html"),
                  "<a href=\"../../catalogue.html\">Catalogue of every image</a>"));
  // Every image in the catalogue, the folders in order, each linked to its card.
  const std::string* catalogue = files.File("/out/catalogue.html");
  ASSERT_TRUE(catalogue);
  EXPECT_TRUE(IsIndexPage(*catalogue));
  EXPECT_TRUE(Has(catalogue, "<p class=\"sum\">65 images, each linked"));
  const std::size_t first = catalogue->find("<a href=\"night%201/index.html#M51-1\">M51-1.ST4</a>");
  const std::size_t dark = catalogue->find(
      "<a href=\"night%201/darks/index.html#D2\">D2.ST4</a>"
      "<td>night 1/darks<td>1994-03-12 21:10:00 <small>UTC"
      "</small><td>DARK<td><td class=\"n\">300 s<td class="
      "\"n\">192 &times; 165\n");
  const std::size_t later = catalogue->find(
      "<tr data-e=\"6000\" data-p=\"31680\"><td><a href=\"night%202/index-2.html#F55\">F55.ST6");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(dark, std::string::npos) << *catalogue;
  EXPECT_NE(later, std::string::npos);
  EXPECT_LT(first, dark);
  EXPECT_LT(dark, later);
}

// A folder that only an earlier run made keeps its place on the top page and its images in
// the catalogue, read from its outputs; a folder without a page of ours does not count, nor a
// FITS file that another program wrote. Run again, nothing changes.
TEST(ArchivePages, EarlierRunsFoldersStay) {
  MemoryPageFiles files;
  files.AddFolder("/out/plain");  // no page
  files.AddFile("/out/theirs/index.html", "<!DOCTYPE html>\n<p>someone's own</p>");
  // Made by an earlier run: old/deeper, then old with its own images and deeper's.
  FolderSummary below;
  for (const std::string folder : {"/out/old/deeper", "/out/old"}) {
    FolderPage page;
    page.trail = {"out", "old"};
    for (const FixtureImage& image :
         {Image("O1.ST6", "LIGHT", 120, "NGC 7000"), Image("O2.ST6", "FLAT", 1)}) {
      PutOutputs(files, folder, image);
      page.entries.push_back({});
      page.entries.back().name = image.source;
      page.entries.back().imageType = image.imageType;
      AddImage(page.summary, page.entries.back());
    }
    if (folder == "/out/old") AddFolder(page.summary, below, "deeper");
    below = page.summary;
    files.AddFile(folder + "/index.html", IndexPages(page).front());
  }
  FixtureImage foreign = Image("X.ST6");
  foreign.creator = "another program";
  PutOutputs(files, "/out/new", foreign);
  const std::vector<Input> inputs = {{"/out/new", Image("N1.ST6")}, {"/out/new", Image("N2.ST6")}};
  PagesRun(files, inputs).All();
  const std::string* top = files.File("/out/index.html");
  EXPECT_TRUE(Has(top, "<b>new</b><span>2 images, 10 min of lights</span>")) << *top;
  EXPECT_TRUE(Has(top, "<b>old</b><span>4 images</span><span>2 lights, 2 flats</span>"));
  EXPECT_FALSE(Has(top, "plain"));
  EXPECT_FALSE(Has(top, "theirs"));
  const std::string* catalogue = files.File("/out/catalogue.html");
  EXPECT_TRUE(Has(catalogue, "<p class=\"sum\">6 images, each linked")) << *catalogue;
  std::size_t at = 0;
  for (const char* row : {"new/index.html#N1", "new/index.html#N2", "old/index.html#O1",
                          "old/index.html#O2", "old/deeper/index.html#O1"}) {
    const std::size_t found = catalogue->find(row);
    EXPECT_NE(found, std::string::npos) << row;
    EXPECT_GE(found, at) << row;
    at = found;
  }
  EXPECT_TRUE(Has(catalogue,
                  "<td>old/deeper<td>1994-03-12 21:10:00 <small>UTC</small><td>LIGHT"
                  "<td>NGC 7000<td class=\"n\">120 s"));
  EXPECT_FALSE(Has(catalogue, "#X\""));
  const std::vector<std::string> written = files.published;
  PagesRun(files, inputs).All();
  EXPECT_EQ(files.published, written);
}

// Without -o, folders that meet outside the working folder have no top page: each page stands
// alone, the top of its own tree, with its own catalogue.
TEST(ArchivePages, PagesThatStandAloneHaveTheirOwnCatalogue) {
  MemoryPageFiles files;
  PagesRun run(files, {{"/elsewhere/p", Image("P.ST6")}, {"/elsewhere/q", Image("Q.ST6")}}, "");
  EXPECT_TRUE(run.All().empty());
  EXPECT_EQ(run.notes().size(), 1u);
  EXPECT_EQ(files.published,
            (std::vector<std::string>{"/elsewhere/p/index.html", "/elsewhere/p/catalogue.html",
                                      "/elsewhere/q/index.html", "/elsewhere/q/catalogue.html"}));
  EXPECT_TRUE(Has(files.File("/elsewhere/q/catalogue.html"),
                  "<a href=\"index.html#Q\">Q.ST6</a><td>q<td>"));
  EXPECT_TRUE(Has(files.File("/elsewhere/q/index.html"), "<a href=\"catalogue.html\">"));
}

// A FITS file or a folder that cannot be read keeps its page from being written short of
// images, and the catalogue too, whose rows would be missing.
TEST(ArchivePages, WhatCannotBeReadIsNotLeftOut) {
  const struct {
    std::string failing;
    int error;
    std::string problem;
    std::string unwritten;
  } cases[] = {
      {"/out/night 2/F7.fits", EIO,
       "cannot read /out/night 2/F7.fits for the index page: Input/output error",
       "/out/night 2/index.html"},
      {"/out/night 1/darks", EACCES,
       "cannot read the folder /out/night 1/darks for its index page: Permission denied",
       "/out/night 1/darks/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    MemoryPageFiles files;
    files.Fail(c.failing, c.error);
    EXPECT_EQ(PagesRun(files, Night()).All(), std::vector<std::string>{c.problem});
    EXPECT_FALSE(files.File(c.unwritten));
    EXPECT_TRUE(files.File("/out/index.html"));
    EXPECT_FALSE(files.File("/out/catalogue.html"));
  }
}

}  // namespace
}  // namespace pelkar::exporter
