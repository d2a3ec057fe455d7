// The one publisher: a group of outputs over old files goes in whole whatever the file system
// refuses (the exchange of two names, hard links), and a failure at each of its renames puts
// every old file back; a staged file is published from its descriptor by another process; the
// private folders are recognisable (the program's prefix, 0700, locked while in use).
#include "services/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "services/signals.h"
#include "services/system.h"
#include "testsupport/fault_system.h"
#include "testsupport/testsupport.h"

namespace services {
namespace {

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::Refusals;
using testsupport::SystemCall;
using testsupport::SystemFault;
using Names = std::vector<std::string>;

// Runs the publisher on real files in a scratch folder and judges it by the names, bytes and modes
// left there. PublishOne takes one group through the whole course: open the folder, stage, write
// and flush each file, publish with the signals held, drop the outputs, close the folder. A
// listing made afterwards therefore shows just what publishing left behind. Two tests make chosen
// system calls fail or be refused through a FaultSystem, a third does so to force staging by name,
// and the one with a second process hands a staged file over a socket.
class PublishTest : public testsupport::ScratchDir {
 protected:
  // Stages each name with its bytes in the scratch folder, as one group, and publishes it
  // with the termination signals held; the group's outcome.
  PublishGroup PublishOne(const std::map<std::string, std::string>& files, bool replace,
                          const char* prefix = "test-run") {
    StagingFolder folder;
    PublishGroup group;
    if ((group.error = OpenStagingFolder(dir_.c_str(), folder, prefix)) != 0) return group;
    // Sized once and never grown, as the group keeps pointers to these elements.
    std::vector<Output> outputs(files.size());
    std::vector<Output*> pointers;
    size_t k = 0;
    // A map goes in name order, so a.fits, b.png and c.ST6 are staged and placed in that order in
    // each run, and the nth rename is the same one each time.
    for (const auto& [name, bytes] : files) {
      Output& out = outputs[k++];
      size_t stored = 0;
      int err = StageOutput(folder, name.c_str(), replace, out);
      if (err == 0) err = WriteAll(out.file.fd, bytes.data(), bytes.size(), stored);
      if (err == 0) err = FlushStagedData(out.file);
      // A later success does not clear an earlier error. The batch steps skip a group that comes
      // in with one, so a single file that fails here keeps the others from their targets too.
      if (err != 0) group.error = err;
      pointers.push_back(&out);
    }
    group.outputs = pointers.data();
    group.count = pointers.size();
    SignalHold hold;
    HoldTerminationSignals(hold);
    PublishBatch(&group, 1);
    ReleaseTerminationSignals(hold);
    // For a group that failed while staging this is what removes its files, since the batch steps
    // passed it over. It comes before the folder is closed, because the staged files still refer
    // to it.
    for (Output& out : outputs) DropOutput(out);
    CloseStagingFolder(folder);
    // The array belongs to this call; the returned copy must not point into it.
    group.outputs = nullptr;
    return group;
  }

  void PutOld() {
    for (const auto& [name, old] : Old()) {
      // The old bytes go into a fresh file, whatever mode the last round left under the name. The
      // mode is set last, so the umask has no say in it.
      unlink(Path(name).c_str());
      testsupport::WriteFile(Path(name), old.first);
      chmod(Path(name).c_str(), old.second);
    }
  }
  // Three different modes, none of them the 0644 that a new file gets under a umask of 022, so a
  // mode that was lost or mixed up shows.
  static std::map<std::string, std::pair<std::string, mode_t>> Old() {
    return {{"a.fits", {"old a", 0600}}, {"b.png", {"old b", 0444}}, {"c.ST6", {"old c", 0640}}};
  }
  static std::map<std::string, std::string> New() {
    return {{"a.fits", "new a"}, {"b.png", "new b"}, {"c.ST6", "new c"}};
  }
};

TEST_F(PublishTest, EachReplaceStrategyPutsEveryOldFileBackAfterAFailureAtEachRename) {
  struct FileSystem {
    const char* what;
    Refusals refusals;
  } fileSystems[] = {
      {"one that allows everything (exchange)", {}},
      {"one that refuses the exchange (links)", {false, false, true, false}},
      {"one that refuses links and the exchange (moved aside)", {false, true, true, false}},
      {"one with nothing but plain renames", {true, true, true, true}},
  };
  for (const FileSystem& fs : fileSystems) {
    testsupport::FaultSystem system;
    PutOld();
    system.Start({}, fs.refusals);
    const PublishGroup clean = PublishOne(New(), true);
    ASSERT_EQ(clean.error, 0) << fs.what;
    EXPECT_EQ(ListDir(dir_), (Names{"a.fits", "b.png", "c.ST6"})) << fs.what;
    for (const auto& [name, old] : Old()) {
      EXPECT_EQ(ReadFile(Path(name)), New()[name]) << fs.what;
      struct stat st {};
      ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, old.second) << fs.what << ": " << name << " keeps its mode";
    }
    // The run without faults tells how many renames this strategy makes. A failing run does the
    // same up to its fault, so each number from 1 to this count is reached.
    const int renames = system.Count(SystemCall::Renameat);
    // Each of the three files needs at least one rename to reach its target; fewer would mean that
    // the loop below tests too little.
    ASSERT_GE(renames, 3) << fs.what;
    for (int nth = 1; nth <= renames; ++nth) {
      PutOld();
      // EIO is not among the errors taken for a missing kind of rename, so it fails the group
      // instead of leading to the next strategy.
      system.Start({{SystemCall::Renameat, nth, EIO}}, fs.refusals);
      const PublishGroup failed = PublishOne(New(), true);
      const std::string what = std::string(fs.what) + ", rename #" + std::to_string(nth);
      EXPECT_NE(failed.error, 0) << what;
      EXPECT_FALSE(failed.placed) << what;
      EXPECT_EQ(failed.keptAside, 0u) << what;
      for (const auto& [name, old] : Old()) {
        EXPECT_EQ(ReadFile(Path(name)), old.first) << what << ": " << name << " is put back";
        struct stat st {};
        ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, old.second) << what;
      }
      // This also shows that the private folder is gone, which would stay if an old file were kept
      // in it.
      EXPECT_EQ(ListDir(dir_), (Names{"a.fits", "b.png", "c.ST6"})) << what << ": nothing else";
    }
  }
}

TEST_F(PublishTest, WithoutReplaceAnOldFileIsRefusedAndTheGroupGoesInWholeOrNotAtAll) {
  testsupport::WriteFile(Path("b.png"), "theirs");
  const PublishGroup refused = PublishOne(New(), false);
  // StageOutput already refuses b.png, before any rename; a.fits and c.ST6 are staged and then
  // dropped.
  EXPECT_EQ(refused.error, EEXIST);
  EXPECT_EQ(ListDir(dir_), Names{"b.png"});
  EXPECT_EQ(ReadFile(Path("b.png")), "theirs");
  unlink(Path("b.png").c_str());
  testsupport::FaultSystem system;
  // One rename places each file, so the third is that of c.ST6. By then a.fits and b.png are in
  // place and have no old files, and undoing takes them back out of the folder.
  system.Start({{SystemCall::Renameat, 3, EIO}});
  EXPECT_NE(PublishOne(New(), false).error, 0);
  EXPECT_EQ(ListDir(dir_), Names{}) << "the two placed first go again";
}

// A message of one byte with room for one descriptor.
struct OneDescriptor {
  char byte = 'f';
  iovec data{&byte, 1};
  // Aligned for the header that the CMSG macros place at its start.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  OneDescriptor() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  // A copy's message would still point into the original's members.
  OneDescriptor(const OneDescriptor&) = delete;
  OneDescriptor& operator=(const OneDescriptor&) = delete;
};

TEST_F(PublishTest, AStagedFileIsPublishedByAnotherProcessFromItsDescriptor) {
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Another process stages and writes the file, and hands its descriptor over.
    StagingFolder folder;
    StagedFile s;
    const char bytes[] = "from another process";
    size_t stored = 0;
    if (OpenStagingFolder(dir_.c_str(), folder) != 0 ||
        StageFile(folder, "M51.fits", 0644, s) != 0 ||
        WriteAll(s.fd, bytes, sizeof bytes - 1, stored) != 0 || FlushStagedData(s) != 0)
      _exit(1);
    OneDescriptor sent;
    cmsghdr* rights = CMSG_FIRSTHDR(&sent.message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &s.fd, sizeof(int));
    // The descriptor in the message keeps the nameless file alive after this process ends. _exit
    // leaves the test framework's own exit work to the parent.
    _exit(sendmsg(channel[1], &sent.message, 0) == 1 ? 0 : 2);
  }
  // With this end left open, recvmsg would wait forever if the other process ended without
  // sending.
  close(channel[1]);
  OneDescriptor got;
  msghdr& message = got.message;
  ASSERT_EQ(recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC), 1);
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the process that staged it";
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  ASSERT_NE(rights, nullptr);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
  EXPECT_EQ(ListDir(dir_), Names{}) << "the file has no name while it is staged";

  StagingFolder folder;
  ASSERT_EQ(OpenStagingFolder(dir_.c_str(), folder, "test-run"), 0);
  Output out;
  // StageOutput is not used here, so replace stays false and the file goes in only where its name
  // is free.
  ASSERT_EQ(AdoptStaged(folder, "M51.fits", fd, out.file), 0);
  Output* outputs[] = {&out};
  PublishGroup group;
  group.outputs = outputs;
  group.count = 1;
  PublishBatch(&group, 1);
  EXPECT_EQ(group.error, 0);
  EXPECT_TRUE(group.placed);
  DropOutput(out);
  CloseStagingFolder(folder);
  EXPECT_EQ(ListDir(dir_), Names{"M51.fits"});
  EXPECT_EQ(ReadFile(Path("M51.fits")), "from another process");
}

TEST_F(PublishTest, APrivateFolderIsRecognisableAndLockedWhileInUse) {
  testsupport::FaultSystem system;
  system.Start({}, Refusals{true, false, false, false});  // staged by name from the start
  StagingFolder folder;
  ASSERT_EQ(OpenStagingFolder(dir_.c_str(), folder, "pelkar-export"), 0);
  Output out;
  ASSERT_EQ(StageOutput(folder, "M51.fits", false, out), 0);
  const Names names = ListDir(dir_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".pelkar-export.", 0), 0u) << names[0];
  struct stat st {};
  ASSERT_EQ(lstat(Path(names[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(ListDir(Path(names[0])), Names{"M51.fits"});
  // Another run may take a private folder left behind only where it can take its lock.
  const int other = open(Path(names[0]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A flock lock belongs to the open file description, so a second open conflicts with it even
  // within one process.
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "locked while in use";
  EXPECT_EQ(errno, EWOULDBLOCK);
  DropOutput(out);
  CloseStagingFolder(folder);
  EXPECT_EQ(ListDir(dir_), Names{}) << "nothing is left once it is not in use";
  // This descriptor still denotes the removed folder, so its lock can be tried after the name is
  // gone.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock goes with the folder";
  close(other);
}

}  // namespace
}  // namespace services
