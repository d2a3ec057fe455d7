// End to end: one attribute rule and one refusal table for both programs. pelkar converting
// M51.ST4 and pelkar-export --st6 --force exporting it write the same M51.ST6 through the one
// publisher; over each kind of old file, as root and as another user, both must end alike: the
// same mode, owner and group, or the same refusal with the old file as it was and nothing new.
// A link at the name (planted by another user in a folder everyone may write, say) lends the
// new file nothing, and the file it names stays as it was; no set-user or set-group bit is
// passed on; in such a folder another user's file gives the output no owner.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "export/run_export.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::WriteFile;
using Names = std::vector<std::string>;

std::string ModeText(mode_t mode) {
  std::ostringstream o;
  o << std::oct << mode;
  return o.str();
}

enum class Owner { Root, Nobody };

// What is at the output's name before the run.
enum class At {
  Nothing,
  File,      // a file
  Link,      // a link to a file outside the folder, of the mode and owner given
  Dangling,  // a link to nothing
};

constexpr mode_t Plain = 0755;
constexpr mode_t EveryonesSticky = 01777;  // as /tmp
constexpr mode_t Everyones = 0777;

struct Case {
  const char* what;
  At at;
  mode_t old;           // the old file's mode (for a link, the mode of the file it names)
  Owner oldOwner;       // and its owner, its group the owner's (a link is always nobody's)
  Owner runner;         // who runs the program
  Owner folderOwner;    // who owns the folder
  mode_t folderMode;    // and its mode
  bool readOnlyMedium;  // the folder is a read-only tmpfs
  bool refused;         // the new file may not be written
  mode_t made;          // its mode when written
  Owner madeOwner;      // its owner and group when written
};

class AttributeTable : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    nobody_ = getpwnam("nobody");
    if (nobody_ == nullptr) GTEST_SKIP() << "this host has no user nobody";
    if (geteuid() != 0) GTEST_SKIP() << "changing owners and dropping to nobody needs root";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // The build folder may be one that nobody cannot reach: the programs run as copies here.
    for (const auto& [name, built] :
         {std::pair<std::string, std::string>{"pelkar", testsupport::PelkarCommand({})[0]},
          {"pelkar-export", PELKAR_EXPORT_BINARY}}) {
      WriteFile(Path(name), ReadFile(built));
      ASSERT_EQ(chmod(Path(name).c_str(), 0755), 0);
    }
  }
  void TearDown() override {
    if (mounted_) testsupport::Unmount(Path("w"));
    ScratchDir::TearDown();
  }
  uid_t Uid(Owner o) const { return o == Owner::Root ? 0 : nobody_->pw_uid; }
  gid_t Gid(Owner o) const { return o == Owner::Root ? 0 : nobody_->pw_gid; }

  const passwd* nobody_ = nullptr;
  bool mounted_ = false;
};

TEST_F(AttributeTable, BothProgramsKeepTheSameRule) {
  using O = Owner;
  const Case cases[] = {
      {"a new file", At::Nothing, 0, O::Root, O::Root, O::Root, Plain, false, false, 0644, O::Root},
      {"a new file of another user", At::Nothing, 0, O::Root, O::Nobody, O::Nobody, Plain, false,
       false, 0644, O::Nobody},
      {"replaced 600", At::File, 0600, O::Root, O::Root, O::Root, Plain, false, false, 0600,
       O::Root},
      {"replaced 444 as root", At::File, 0444, O::Root, O::Root, O::Root, Plain, false, false, 0444,
       O::Root},
      {"replaced 444 as a user", At::File, 0444, O::Nobody, O::Nobody, O::Nobody, Plain, false,
       true, 0, O::Root},
      {"a user's 640 replaced by root keeps its owner", At::File, 0640, O::Nobody, O::Root,
       O::Nobody, Plain, false, false, 0640, O::Nobody},
      {"a user's set-user program replaced by root loses the bit", At::File, 04755, O::Nobody,
       O::Root, O::Root, Plain, false, false, 0755, O::Nobody},
      {"root's set-user program replaced by root loses the bit", At::File, 04755, O::Root, O::Root,
       O::Root, Plain, false, false, 0755, O::Root},
      {"root's set-group 2666 replaced by a user loses the bit and the owner", At::File, 02666,
       O::Root, O::Nobody, O::Nobody, Plain, false, false, 0666, O::Nobody},
      {"a target in a folder the user may not write", At::File, 0644, O::Nobody, O::Nobody, O::Root,
       Plain, false, true, 0, O::Root},
      {"a new file in a folder the user may not write", At::Nothing, 0, O::Root, O::Nobody, O::Root,
       Plain, false, true, 0, O::Root},
      {"a target on a read-only medium", At::File, 0644, O::Root, O::Root, O::Root, Plain, true,
       true, 0, O::Root},
      {"a link a user planted to root's set-user program", At::Link, 04755, O::Root, O::Root,
       O::Root, EveryonesSticky, false, false, 0644, O::Root},
      {"a link a user planted to their private file", At::Link, 0600, O::Nobody, O::Root, O::Root,
       EveryonesSticky, false, false, 0644, O::Root},
      {"a link to a file of the run's own", At::Link, 0640, O::Root, O::Root, O::Root, Plain, false,
       false, 0644, O::Root},
      {"a dangling link", At::Dangling, 0, O::Nobody, O::Root, O::Root, EveryonesSticky, false,
       false, 0644, O::Root},
      {"a user's 640 in a sticky folder everyone may write: root keeps the output", At::File, 0640,
       O::Nobody, O::Root, O::Root, EveryonesSticky, false, false, 0640, O::Root},
      {"a user's 640 in a folder everyone may write: root keeps the output", At::File, 0640,
       O::Nobody, O::Root, O::Root, Everyones, false, false, 0640, O::Root},
      {"root's own 600 in a sticky folder everyone may write", At::File, 0600, O::Root, O::Root,
       O::Root, EveryonesSticky, false, false, 0600, O::Root},
      {"root's 666 in a sticky folder: a user may write it but not replace it", At::File, 0666,
       O::Root, O::Nobody, O::Root, EveryonesSticky, false, true, 0, O::Root},
  };
  const std::string st4 = ReadFile(PELKAR_SAMPLE);
  const std::string work = Path("w");
  for (const Case& c : cases) {
    for (const char* program : {"pelkar", "pelkar-export"}) {
      const std::string what = std::string(program) + ", " + c.what;
      if (mounted_) {
        testsupport::Unmount(work);
        mounted_ = false;
      }
      testsupport::RemoveTree(work);
      if (c.readOnlyMedium) {
        if (!testsupport::MountTmpfs(work, "1m")) GTEST_SKIP() << "this host cannot mount a tmpfs";
        mounted_ = true;
      } else {
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
      }
      WriteFile(work + "/M51.ST4", st4);
      const std::string target = work + "/M51.ST6";
      // The file a link names lies outside the folder; a file at the name holds the old image.
      const std::string named = c.at == At::Link ? Path("named") : target;
      unlink(named.c_str());
      if (c.at == At::File || c.at == At::Link) {
        WriteFile(named, "the old image");
        ASSERT_EQ(chown(named.c_str(), Uid(c.oldOwner), Gid(c.oldOwner)), 0);
        ASSERT_EQ(chmod(named.c_str(), c.old), 0);
      }
      if (c.at == At::Link || c.at == At::Dangling) {
        ASSERT_EQ(symlink(c.at == At::Link ? named.c_str() : "nowhere", target.c_str()), 0);
        ASSERT_EQ(lchown(target.c_str(), Uid(Owner::Nobody), Gid(Owner::Nobody)), 0);
      }
      ASSERT_EQ(chown(work.c_str(), Uid(c.folderOwner), Gid(c.folderOwner)), 0);
      ASSERT_EQ(chmod(work.c_str(), c.folderMode), 0);
      if (c.readOnlyMedium) {
        ASSERT_TRUE(testsupport::RemountReadOnly(work));
      }
      testsupport::Launch l;
      l.command = std::string(program) == "pelkar"
                      ? std::vector<std::string>{Path(program), "M51.ST4"}
                      : std::vector<std::string>{Path(program), "--st6", "--force", "M51.ST4"};
      l.cwd = work;
      l.asNobody = c.runner == Owner::Nobody;
      l.mask = 022;
      l.watched = {work};
      const RunResult r = testsupport::Run(l);
      const Names before = c.at != At::Nothing ? Names{"M51.ST4", "M51.ST6"} : Names{"M51.ST4"};
      if (c.at == At::Link) {
        EXPECT_EQ(ReadFile(named), "the old image") << what << ": the file the link names";
        struct stat st {};
        ASSERT_EQ(stat(named.c_str(), &st), 0);
        EXPECT_EQ(ModeText(st.st_mode & 07777), ModeText(c.old)) << what;
        EXPECT_EQ(st.st_uid, Uid(c.oldOwner)) << what;
      }
      if (c.refused) {
        EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.out << r.err;
        EXPECT_EQ(ListDir(work), before) << what << ": nothing new";
        if (c.at == At::File) {
          EXPECT_EQ(ReadFile(target), "the old image") << what;
          struct stat st {};
          ASSERT_EQ(stat(target.c_str(), &st), 0);
          EXPECT_EQ(ModeText(st.st_mode & 07777), ModeText(c.old)) << what;
          EXPECT_EQ(st.st_uid, Uid(c.oldOwner)) << what;
        }
        continue;
      }
      EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.out << r.err;
      struct stat st {};
      ASSERT_EQ(lstat(target.c_str(), &st), 0) << what;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << what << ": the name itself is the new file";
      EXPECT_EQ(st.st_size, 65408) << what;
      EXPECT_EQ(ModeText(st.st_mode & 07777), ModeText(c.made)) << what;
      EXPECT_EQ(st.st_uid, Uid(c.madeOwner)) << what;
      EXPECT_EQ(st.st_gid, Gid(c.madeOwner)) << what;
    }
  }
}

}  // namespace
}  // namespace pelkar::exporter
