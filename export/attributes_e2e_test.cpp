// End to end: one attribute rule and one refusal table for both programs. pelkar converting
// M51.ST4 and pelkar-export --st6 --force exporting it write the same M51.ST6 through the one
// publisher; over each kind of old file, as root and as another user, both must end alike: the
// same mode, owner and group, or the same refusal with the old file as it was and nothing new.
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

struct Case {
  const char* what;
  mode_t old;           // the old M51.ST6's mode; 0: none
  Owner oldOwner;       // and its owner (its group is the owner's)
  Owner runner;         // who runs the program
  Owner folderOwner;    // who owns the folder (mode 0755)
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
  const Case cases[] = {
      {"a new file", 0, Owner::Root, Owner::Root, Owner::Root, false, false, 0644, Owner::Root},
      {"a new file of another user", 0, Owner::Root, Owner::Nobody, Owner::Nobody, false, false,
       0644, Owner::Nobody},
      {"replaced 600", 0600, Owner::Root, Owner::Root, Owner::Root, false, false, 0600,
       Owner::Root},
      {"replaced 444 as root", 0444, Owner::Root, Owner::Root, Owner::Root, false, false, 0444,
       Owner::Root},
      {"replaced 444 as a user", 0444, Owner::Nobody, Owner::Nobody, Owner::Nobody, false, true, 0,
       Owner::Root},
      {"a user's 640 replaced by root keeps its owner", 0640, Owner::Nobody, Owner::Root,
       Owner::Nobody, false, false, 0640, Owner::Nobody},
      {"a user's set-user program replaced by root keeps it all", 04755, Owner::Nobody, Owner::Root,
       Owner::Root, false, false, 04755, Owner::Nobody},
      {"root's set-group 2666 replaced by a user loses the bit and the owner", 02666, Owner::Root,
       Owner::Nobody, Owner::Nobody, false, false, 0666, Owner::Nobody},
      {"a target in a folder the user may not write", 0644, Owner::Nobody, Owner::Nobody,
       Owner::Root, false, true, 0, Owner::Root},
      {"a new file in a folder the user may not write", 0, Owner::Root, Owner::Nobody, Owner::Root,
       false, true, 0, Owner::Root},
      {"a target on a read-only medium", 0644, Owner::Root, Owner::Root, Owner::Root, true, true, 0,
       Owner::Root},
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
      if (c.old != 0) {
        WriteFile(target, "the old image");
        ASSERT_EQ(chown(target.c_str(), Uid(c.oldOwner), Gid(c.oldOwner)), 0);
        ASSERT_EQ(chmod(target.c_str(), c.old), 0);
      }
      ASSERT_EQ(chown(work.c_str(), Uid(c.folderOwner), Gid(c.folderOwner)), 0);
      ASSERT_EQ(chmod(work.c_str(), 0755), 0);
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
      const Names before = c.old != 0 ? Names{"M51.ST4", "M51.ST6"} : Names{"M51.ST4"};
      if (c.refused) {
        EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.out << r.err;
        EXPECT_EQ(ListDir(work), before) << what << ": nothing new";
        if (c.old != 0) {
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
      ASSERT_EQ(stat(target.c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_size, 65408) << what;
      EXPECT_EQ(ModeText(st.st_mode & 07777), ModeText(c.made)) << what;
      EXPECT_EQ(st.st_uid, Uid(c.madeOwner)) << what;
      EXPECT_EQ(st.st_gid, Gid(c.madeOwner)) << what;
    }
  }
}

}  // namespace
}  // namespace pelkar::exporter
