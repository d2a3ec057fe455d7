// pelkar-export's outputs through the one publisher: nothing named until published, refusals,
// failures that leave nothing, the folders a run makes.
#include "export/batch/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "export/common/paths.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using Names = std::vector<std::string>;

// Runs each test in a scratch folder of its own, dir_, with Path giving the full path of a name in
// it.
class OutputFileTest : public testsupport::ScratchDir {
 protected:
  // Stages name in dir with bytes as a batch of one group and publishes it.
  Status PublishOne(const std::string& dir, const std::string& name, const std::string& bytes,
                    bool replace) {
    // The batch lives only for this call, so what a failed Stage or Publish left behind is already
    // removed when the caller lists the folder.
    OutputBatch batch(replace);
    const std::size_t group = batch.AddGroup();
    Status staged = batch.Stage(group, dir, name, Bytes(bytes), JoinPath(dir, name));
    if (!staged) return staged;
    // Starts as a failure, so a Publish that never reports the group cannot pass for a success.
    Status outcome = Failure{"not reported"};
    batch.Publish([&](std::size_t, const Status& result) { outcome = result; });
    return outcome;
  }
  static std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

TEST_F(OutputFileTest, AnOutputHasNoNameUntilItIsPublished) {
  OutputBatch batch(false);
  const std::size_t group = batch.AddGroup();
  ASSERT_TRUE(batch.Stage(group, dir_, "M51.fits", Bytes("hello"), "M51.fits"));
  ASSERT_TRUE(batch.Stage(group, dir_, "M51.png", Bytes("picture"), "M51.png"));
  // Both outputs are complete here, yet a reader of the folder sees neither before Publish gives
  // them their names.
  EXPECT_EQ(ListDir(dir_), Names{}) << "staged files have no name";
  std::vector<std::size_t> reported;
  batch.Publish([&](std::size_t g, const Status& outcome) {
    EXPECT_TRUE(outcome) << outcome.reason();
    reported.push_back(g);
  });
  // The report comes once for the group, not once for each of its two files.
  EXPECT_EQ(reported, std::vector<std::size_t>{group});
  EXPECT_EQ(ListDir(dir_), (Names{"M51.fits", "M51.png"}));
  EXPECT_EQ(ReadFile(Path("M51.fits")), "hello");
  EXPECT_EQ(ReadFile(Path("M51.png")), "picture");
}

TEST_F(OutputFileTest, TheModeFollowsTheUmask) {
  const mode_t old = umask(027);
  ASSERT_TRUE(PublishOne(dir_, "a", "x", false));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(Path("a").c_str(), &st), 0);
  // A file mode of 0666 less the mask 027 leaves 0640, so the group may read the output and others
  // may not; a private staging mode such as 0600 must not survive the publish.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutputFileTest, WhatIsNotPublishedIsRemoved) {
  {
    OutputBatch batch(false);
    const std::size_t kept = batch.AddGroup();
    const std::size_t dropped = batch.AddGroup();
    ASSERT_TRUE(batch.Stage(kept, dir_, "a.png", Bytes("x"), "a.png"));
    ASSERT_TRUE(batch.Stage(dropped, dir_, "b.png", Bytes("y"), "b.png"));
    // One output goes by Drop and the other by the batch's destructor at the end of this block, as
    // Publish is not called.
    batch.Drop(dropped);
  }
  EXPECT_TRUE(ListDir(dir_).empty()) << "a batch never published leaves nothing";
}

TEST_F(OutputFileTest, ExistingFileRefusedUnlessReplacing) {
  testsupport::WriteFile(Path("a.png"), "old");
  Status refused = PublishOne(dir_, "a.png", "new", false);
  ASSERT_FALSE(refused);
  // The refusal names the output as it was shown to Stage, which PublishOne sets to the full path.
  EXPECT_EQ(refused.reason(), Path("a.png") + " exists (use --force to replace it)");
  EXPECT_EQ(ListDir(dir_), Names{"a.png"});
  EXPECT_EQ(ReadFile(Path("a.png")), "old");
  ASSERT_TRUE(PublishOne(dir_, "a.png", "new", true));
  EXPECT_EQ(ReadFile(Path("a.png")), "new");
  EXPECT_EQ(ListDir(dir_), Names{"a.png"});
}

// The decision point of a --skip-existing run on a name taken at its link: what is there now,
// told by the file staged for it. An ST-6 file is made from this input when it holds the staged
// file's bytes; a FITS file or picture is not ours until it carries a fingerprint.
TEST_F(OutputFileTest, WhoTookTheNameIsToldByTheStagedFile) {
  const std::string staged = "the conversion's bytes";
  const int fd = open(Path("staged").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The write leaves the descriptor's offset at the end of the file, so the comparison has to read
  // by position from byte 0, not from where the descriptor stands.
  ASSERT_EQ(write(fd, staged.data(), staged.size()), static_cast<ssize_t>(staged.size()));
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    TakenBy taken;
  };
  // The inner lambda holds its own copy of bytes, as it runs in the loop below, after the argument
  // is gone.
  const auto file = [](const std::string& bytes) {
    return [bytes](const std::string& path) { testsupport::WriteFile(path, bytes); };
  };
  // The ending of the name decides how a file is judged: the same bytes are ThisInput as .ST6 but
  // NotOurs as .fits or .png. M53 holds the first 21 of the 22 staged bytes, so a comparison that
  // stopped at the shorter length would wrongly match. M56 links to the staged file itself, so
  // following the link would find equal bytes; it has to be told as a link.
  const Case cases[] = {
      {"M51.ST6", file(staged), TakenBy::ThisInput},
      {"M52.ST6", file("other bytes of the same size!"), TakenBy::NotOurs},
      {"M53.ST6", file("the conversion's byte"), TakenBy::NotOurs},
      {"M54.ST6", [](const std::string& path) { mkdir(path.c_str(), 0755); }, TakenBy::NotAFile},
      {"M55.ST6", [](const std::string&) {}, TakenBy::Nothing},
      {"M56.ST6", [&](const std::string& path) { symlink(Path("staged").c_str(), path.c_str()); },
       TakenBy::NotAFile},
      {"M51.fits", file(staged), TakenBy::NotOurs},
      {"M51.png", file(staged), TakenBy::NotOurs},
  };
  for (const Case& c : cases) {
    c.make(Path(c.name));
    EXPECT_EQ(WhoTookTheName(Path(c.name), fd), c.taken) << c.name;
  }
  close(fd);
}

TEST_F(OutputFileTest, MissingFolder) {
  // A batch does not make the folders it stages in, which is the work of MadeFolders, so a missing
  // one is a failure.
  Status missing = PublishOne(Path("none"), "a.png", "x", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.reason(),
            "cannot create a temporary file in " + Path("none") + ": No such file or directory");
}

TEST_F(OutputFileTest, FullDiskLeavesNothing) {
  const std::string mount = Path("small");
  if (!testsupport::MountTmpfs(mount, "64k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  // The 200000 bytes cannot fit in 64k (65536 bytes), so the write fails with part of the file
  // already made, and that part must go too.
  Status big = PublishOne(mount, "big.fits", std::string(200000, 'x'), false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.reason(), "cannot write " + mount + "/big.fits: No space left on device");
  EXPECT_TRUE(ListDir(mount).empty());
  testsupport::FillUp(mount);
  EXPECT_FALSE(PublishOne(mount, "small.png", "x", false));
  // The filler is the test's own file; nothing of the one-byte output may be beside it.
  EXPECT_EQ(ListDir(mount), Names{"filler"});
  testsupport::Unmount(mount);
}

TEST_F(OutputFileTest, ReadOnlyFolder) {
  const std::string mount = Path("ro");
  if (!testsupport::MountTmpfs(mount, "64k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  ASSERT_TRUE(testsupport::RemountReadOnly(mount));
  // Here the temporary file cannot even be created, so the reason names the folder and not the
  // output, unlike on a full disk.
  Status refused = PublishOne(mount, "a.png", "x", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.reason(),
            "cannot create a temporary file in " + mount + ": Read-only file system");
  EXPECT_TRUE(ListDir(mount).empty());
  testsupport::Unmount(mount);
}

TEST_F(OutputFileTest, AFolderMadeForNothingGoesAgain) {
  // The test makes this folder itself, so it is not among those that MadeFolders may remove.
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  {
    MadeFolders made;
    ASSERT_TRUE(made.Make(Path("out/a/b")));
    ASSERT_TRUE(made.Make(Path("out/c")));
    // Two folders are made here and neither is used: d is empty only once e is gone, so the
    // deepest has to go first.
    ASSERT_TRUE(made.Make(Path("out/d/e")));
    EXPECT_EQ(ListDir(Path("out")), (Names{"a", "c", "d"}));
    ASSERT_TRUE(PublishOne(Path("out/a/b"), "x.png", "x", false));
    // Used is told of b alone, and a must stay with it.
    made.Used(Path("out/a/b"));
    // c is never marked as used; only the file in it keeps it from being removed.
    testsupport::WriteFile(Path("out/c/theirs"), "another program's");
    // A plain file stands where a parent folder is needed, and the failure names the whole path
    // asked for.
    Status file = made.Make(Path("out/c/theirs/f"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.reason(),
              "cannot make the folder " + Path("out/c/theirs/f") + ": Not a directory");
  }
  // The used folders and the one that another program put a file in stay; the others go.
  EXPECT_EQ(ListDir(Path("out")), (Names{"a", "c"}));
  EXPECT_EQ(ListDir(Path("out/a/b")), Names{"x.png"});
}

TEST(OutputPaths, FolderAndName) {
  // A bare name gives ".", a folder that can be opened, where an empty string could not be.
  EXPECT_EQ(FolderOf("M51.ST6"), ".");
  EXPECT_EQ(FolderOf("a/b/M51.ST6"), "a/b");
  EXPECT_EQ(FolderOf("/M51.ST6"), "/");
  EXPECT_EQ(LastComponent("a/b/M51.ST6"), "M51.ST6");
  EXPECT_EQ(LastComponent("a/"), "");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  // A slash already at the end of the folder is not doubled.
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
}

}  // namespace
}  // namespace pelkar::exporter
