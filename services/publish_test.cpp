// The one publisher: a group of outputs over old files goes in whole whatever the file system
// refuses (the exchange of two names, hard links), and a failure at each of its renames puts
// every old file back; a staged file is published from its descriptor by another process; the
// private folders are recognisable (the program's prefix, 0700, locked while in use), and a
// later run's cleanup takes those that dead runs left and nothing else.
#include "services/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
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

class PublishTest : public testsupport::ScratchDir {
 protected:
  // Stages each name with its bytes in the scratch folder, as one group, and publishes it
  // with the termination signals held; the group's outcome.
  PublishGroup PublishOne(const std::map<std::string, std::string>& files, bool replace,
                          const char* prefix = "test-run", Taken* whenTaken = nullptr) {
    StagingFolder folder;
    PublishGroup group;
    if ((group.error = OpenStagingFolder(dir_.c_str(), folder, prefix)) != 0) return group;
    std::vector<Output> outputs(files.size());
    std::vector<Output*> pointers;
    size_t k = 0;
    for (const auto& [name, bytes] : files) {
      Output& out = outputs[k++];
      size_t stored = 0;
      int err = StageOutput(folder, name.c_str(), replace, out);
      if (err == 0) err = WriteAll(out.file.fd, bytes.data(), bytes.size(), stored);
      if (err == 0) err = FlushStagedData(out.file);
      if (err != 0) group.error = err;
      pointers.push_back(&out);
    }
    group.outputs = pointers.data();
    group.count = pointers.size();
    if (whenTaken != nullptr) {
      group.taken = [](void* context, const Output&) { return *static_cast<Taken*>(context); };
      group.context = whenTaken;
    }
    SignalHold hold;
    HoldTerminationSignals(hold);
    PublishBatch(&group, 1);
    ReleaseTerminationSignals(hold);
    for (Output& out : outputs) DropOutput(out);
    CloseStagingFolder(folder);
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

  // A folder in the scratch folder holding files, then given its mode.
  void MakeFolder(const std::string& name, const Names& files, mode_t mode = 0700) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0700), 0) << name;
    for (const std::string& file : files) testsupport::WriteFile(Path(name + "/" + file), file);
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0) << name;
  }
  // What a name in the scratch folder denotes: type, mode, owner and, for a folder, the names
  // in it; "gone" when nothing.
  std::string Look(const std::string& name) const {
    struct stat st {};
    if (lstat(Path(name).c_str(), &st) != 0) return "gone";
    std::string seen = std::to_string(st.st_mode) + " of " + std::to_string(st.st_uid) + ":";
    if (S_ISDIR(st.st_mode))
      for (const std::string& inner : ListDir(Path(name))) seen += " " + inner;
    return seen;
  }
  // Takes the lock on a folder as its live run holds it; the descriptor.
  int LockFolder(const std::string& name) const {
    const int fd = open(Path(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << name;
    return fd;
  }
  // A later run's cleanup of pelkar-export's private folders in the scratch folder, or in a
  // folder there; its result.
  int Cleanup(const std::string& folder = "") {
    const int path = open(folder.empty() ? dir_.c_str() : Path(folder).c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(path, 0);
    told_.clear();
    const int err = RemoveAbandonedPrivateFolders(
        path, "pelkar-export",
        [](void* told, const char* privateFolder, const char* name, KeptOld what) {
          static_cast<Names*>(told)->push_back(
              std::string(what == KeptOld::PutBack ? "back " : "left ") + privateFolder + "/" +
              name);
        },
        &told_);
    close(path);
    return err;
  }
  Names told_;  // what the last cleanup told of old files kept: "back|left FOLDER/NAME"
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
  EXPECT_EQ(refused.error, EEXIST);
  EXPECT_EQ(ListDir(dir_), Names{"b.png"});
  EXPECT_EQ(ReadFile(Path("b.png")), "theirs");
  unlink(Path("b.png").c_str());
  testsupport::FaultSystem system;
  system.Start({{SystemCall::Linkat, 3, EIO}});
  EXPECT_NE(PublishOne(New(), false).error, 0);
  EXPECT_EQ(ListDir(dir_), Names{}) << "the two linked first go again";
  EXPECT_EQ(system.Count(SystemCall::Renameat), 0) << "new files are linked, never renamed";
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

TEST_F(PublishTest, ACleanupRemovesThePrivateFoldersThatDeadRunsLeftAndNothingElse) {
  std::vector<int> locks;
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the name it made
    bool removed;
  };
  // A folder of that name holding a staged file, as a run leaves one.
  const auto Holding = [&](const char* name, mode_t mode = 0700) {
    return std::function<std::string()>([this, name, mode] {
      MakeFolder(name, {"M51.fits"}, mode);
      return std::string(name);
    });
  };
  const std::vector<Case> cases = {
      {"one left behind, with staged files and a link",
       [&] {
         MakeFolder(".pelkar-export.Ab3dE9", {"M51.fits", "M51.png"});
         EXPECT_EQ(symlink("M51.fits", Path(".pelkar-export.Ab3dE9/M51.link").c_str()), 0);
         return std::string(".pelkar-export.Ab3dE9");
       },
       true},
      {"one left behind, empty",
       [&] {
         MakeFolder(".pelkar-export.zZ0q9a", {});
         return std::string(".pelkar-export.zZ0q9a");
       },
       true},
      {"one that a live run holds locked",
       [&] {
         MakeFolder(".pelkar-export.Live01", {"M51.fits"});
         locks.push_back(LockFolder(".pelkar-export.Live01"));
         return std::string(".pelkar-export.Live01");
       },
       false},
      {"one of another prefix", Holding(".test-run.Ab3dE9"), false},
      {"one of a prefix that only begins the same", Holding(".pelkar-export-old.Ab3dE9"), false},
      {"a suffix of five", Holding(".pelkar-export.Ab3dE"), false},
      {"a suffix of seven", Holding(".pelkar-export.Ab3dE9x"), false},
      {"a suffix of other than letters and digits", Holding(".pelkar-export.Ab-dE9"), false},
      {"mode 0755", Holding(".pelkar-export.Mode55", 0755), false},
      {"a link to a folder left behind",
       [&] {
         MakeFolder("linked", {"M51.fits"});
         EXPECT_EQ(symlink("linked", Path(".pelkar-export.Link01").c_str()), 0);
         return std::string(".pelkar-export.Link01");
       },
       false},
      {"the folder that link names", [&] { return std::string("linked"); }, false},
      {"a plain file",
       [&] {
         testsupport::WriteFile(Path(".pelkar-export.File01"), "theirs");
         return std::string(".pelkar-export.File01");
       },
       false},
      {"one holding a folder (its files too)",
       [&] {
         MakeFolder(".pelkar-export.Sub001", {"M51.fits", "M51.png"});
         EXPECT_EQ(mkdir(Path(".pelkar-export.Sub001/inner").c_str(), 0700), 0);
         return std::string(".pelkar-export.Sub001");
       },
       false},
      {"one holding a FIFO",
       [&] {
         MakeFolder(".pelkar-export.Fifo01", {"M51.fits"});
         EXPECT_EQ(mkfifo(Path(".pelkar-export.Fifo01/pipe").c_str(), 0600), 0);
         return std::string(".pelkar-export.Fifo01");
       },
       false},
      {"one that keeps an old file that could not be put back",
       [&] {
         for (const auto& [name, bytes] : New()) testsupport::WriteFile(Path(name), "old");
         const Names before = ListDir(dir_);
         testsupport::FaultSystem system;
         // The first file goes in, and then no rename succeeds, nor a link: its old file
         // cannot go back.
         system.Start({{SystemCall::Renameat, 2, EIO, true}}, Refusals{false, true, false, false});
         const PublishGroup group = PublishOne(New(), true, "pelkar-export");
         EXPECT_EQ(group.keptAside, 1u);
         std::string kept;
         for (const std::string& name : ListDir(dir_))
           if (std::find(before.begin(), before.end(), name) == before.end()) kept = name;
         struct stat st {};
         EXPECT_EQ(lstat(Path(kept).c_str(), &st), 0) << "kept: '" << kept << "'";
         EXPECT_EQ(st.st_mode & 07777, 0500u) << "left for the user";
         EXPECT_NE(Look(kept).find(" a.fits"), std::string::npos) << Look(kept);
         return kept;
       },
       false},
  };
  std::vector<std::pair<std::string, std::string>> made;  // name, what it was
  for (const Case& c : cases) {
    const std::string name = c.make();
    made.emplace_back(name, Look(name));
  }
  if (geteuid() == 0) {
    MakeFolder(".pelkar-export.Nobody", {"M51.fits"});
    ASSERT_EQ(chown(Path(".pelkar-export.Nobody").c_str(), 65534, 65534), 0);
    made.emplace_back(".pelkar-export.Nobody", Look(".pelkar-export.Nobody"));
  } else {
    std::fprintf(stderr, "not root: the case of another user's folder is not made\n");
  }
  EXPECT_EQ(Cleanup(), 0);
  for (size_t k = 0; k < made.size(); ++k) {
    const auto& [name, before] = made[k];
    const bool removed = k < cases.size() && cases[k].removed;
    const char* what = k < cases.size() ? cases[k].what : "another user's";
    EXPECT_EQ(Look(name), removed ? "gone" : before) << what << " (" << name << ")";
  }
  for (const int fd : locks) close(fd);
  for (const auto& entry : made) chmod(Path(entry.first).c_str(), 0700);  // for the removal
}

TEST_F(PublishTest, ACleanupThatACallFailsTakesNothingButFoldersLeftBehind) {
  // Each round in a folder of its own: one left behind, one of a live run, one holding a folder,
  // one keeping an old file whose name is empty.
  int round = 0;
  int lock = -1;
  auto setUp = [&] {
    const std::string at = "round" + std::to_string(++round);
    mkdir(Path(at).c_str(), 0700);
    MakeFolder(at + "/.pelkar-export.Kept01", {});
    MakeFolder(at + "/.pelkar-export.Kept01/.old", {"N.fits"});
    MakeFolder(at + "/.pelkar-export.Gone01", {"M51.fits", "M51.png"});
    MakeFolder(at + "/.pelkar-export.Live01", {"M51.fits"});
    lock = LockFolder(at + "/.pelkar-export.Live01");
    MakeFolder(at + "/.pelkar-export.Sub001", {"M51.fits"});
    mkdir(Path(at + "/.pelkar-export.Sub001/inner").c_str(), 0700);
    return at;
  };
  struct Failure {
    const char* what;
    SystemFault fault;
    int error;  // of the cleanup
  } failures[] = {
      {"a folder that may not be read", {SystemCall::Openat, 1, EACCES}, 0},
      {"a folder that cannot be opened", {SystemCall::Openat, 1, EIO}, EIO},
      {"a folder whose names cannot be read", {SystemCall::Getdents, 1, EIO}, EIO},
  };
  testsupport::FaultSystem system;
  for (const Failure& f : failures) {
    const std::string at = setUp();
    system.Start({f.fault});
    EXPECT_EQ(Cleanup(at), f.error) << f.what;
    close(lock);
    EXPECT_EQ(ListDir(Path(at)).size(), 4u) << f.what << ": nothing taken";
  }
  // Every call of a cleanup, failed in turn.
  const std::string clean = setUp();
  system.Start({});
  ASSERT_EQ(Cleanup(clean), 0);
  close(lock);
  ASSERT_EQ(Look(clean + "/.pelkar-export.Gone01"), "gone");
  ASSERT_EQ(Look(clean + "/.pelkar-export.Kept01"), "gone");
  ASSERT_EQ(ReadFile(Path(clean + "/N.fits")), "N.fits") << "put back";
  std::vector<int> counts(testsupport::SystemCallKinds);
  for (int kind = 0; kind < testsupport::SystemCallKinds; ++kind)
    counts[static_cast<size_t>(kind)] = system.Count(static_cast<SystemCall>(kind));
  for (int kind = 0; kind < testsupport::SystemCallKinds; ++kind) {
    for (int nth = 1; nth <= counts[static_cast<size_t>(kind)]; ++nth) {
      const std::string at = setUp();
      const std::string live = Look(at + "/.pelkar-export.Live01");
      const std::string holding = Look(at + "/.pelkar-export.Sub001");
      const SystemCall call = static_cast<SystemCall>(kind);
      system.Start({{call, nth, EIO}});
      const int err = Cleanup(at);
      close(lock);
      const std::string what =
          std::string(testsupport::SystemCallName(call)) + " #" + std::to_string(nth) + " failed";
      EXPECT_TRUE(err == 0 || err == EIO) << what << ": " << err;
      EXPECT_EQ(Look(at + "/.pelkar-export.Live01"), live) << what;
      EXPECT_EQ(Look(at + "/.pelkar-export.Sub001"), holding) << what;
      const bool back = ReadFile(Path(at + "/N.fits")) == "N.fits";
      const bool kept = ReadFile(Path(at + "/.pelkar-export.Kept01/.old/N.fits")) == "N.fits";
      EXPECT_TRUE(back != kept) << what << ": the old file is neither back nor kept";
    }
  }
}

TEST_F(PublishTest, APrivateFolderThatACleanupTookBeforeItsLockIsMadeAnew) {
  testsupport::FaultSystem system;
  system.Start({}, Refusals{true, false, false, false});  // staged by name from the start
  StagingFolder folder;
  ASSERT_EQ(OpenStagingFolder(dir_.c_str(), folder, "pelkar-export"), 0);
  // Another run's cleanup between the folder's making and its lock takes it for one left
  // behind.
  system.Before(SystemCall::Flock, 1, [&] {
    const Names made = ListDir(dir_);
    EXPECT_EQ(Cleanup(), 0);
    EXPECT_EQ(ListDir(dir_), Names{}) << "taken: " << (made.empty() ? "none" : made[0]);
  });
  Output out;
  ASSERT_EQ(StageOutput(folder, "M51.fits", false, out), 0);
  EXPECT_EQ(system.Count(SystemCall::Mkdirat), 2) << "made anew under a fresh name";
  EXPECT_EQ(ListDir(dir_), Names{folder.own.name});
  EXPECT_EQ(ListDir(Path(folder.own.name)), Names{"M51.fits"});
  EXPECT_TRUE(folder.own.locked);
  DropOutput(out);
  CloseStagingFolder(folder);
  EXPECT_EQ(ListDir(dir_), Names{});
}

// A new file is linked to its name, which another file may take between the staging and the
// link: the group's taken decides. Refuse: the group fails and takes out only the names that
// still denote its own files; Keep: what is there stands for the output; Replace: it is
// replaced as --force replaces, the new file taking its mode.
TEST_F(PublishTest, ANameTakenBeforeItsLinkIsRefusedKeptOrReplacedAsTheGroupSays) {
  struct Case {
    const char* what;
    Taken taken;
    bool placeAnother;  // another file takes a.fits after it was linked, too
    std::map<std::string, std::string> after;
    mode_t mode;  // of b.png after
  } cases[] = {
      {"refused", Taken::Refuse, false, {{"b.png", "theirs"}}, 0640},
      {"refused, a.fits another's by then",
       Taken::Refuse,
       true,
       {{"a.fits", "another's"}, {"b.png", "theirs"}},
       0640},
      {"kept",
       Taken::Keep,
       false,
       {{"a.fits", "new a"}, {"b.png", "theirs"}, {"c.ST6", "new c"}},
       0640},
      {"replaced",
       Taken::Replace,
       false,
       {{"a.fits", "new a"}, {"b.png", "new b"}, {"c.ST6", "new c"}},
       0640},
  };
  for (Case& c : cases) {
    for (const std::string& name : ListDir(dir_)) unlink(Path(name).c_str());
    testsupport::FaultSystem system;
    system.Start({});
    // Just before b.png's link: another process puts its file there.
    system.Before(SystemCall::Linkat, 2, [&] {
      testsupport::WriteFile(Path("b.png"), "theirs");
      chmod(Path("b.png").c_str(), 0640);
      if (c.placeAnother) {
        unlink(Path("a.fits").c_str());
        testsupport::WriteFile(Path("a.fits"), "another's");
      }
    });
    Taken taken = c.taken;
    const PublishGroup group = PublishOne(New(), false, "pelkar-export", &taken);
    EXPECT_EQ(group.error, c.taken == Taken::Refuse ? EEXIST : 0) << c.what;
    Names names;
    for (const auto& [name, bytes] : c.after) {
      names.push_back(name);
      EXPECT_EQ(ReadFile(Path(name)), bytes) << c.what << ": " << name;
    }
    EXPECT_EQ(ListDir(dir_), names) << c.what << ": nothing else";
    struct stat st {};
    ASSERT_EQ(stat(Path("b.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
  }
}

// What a dead run kept in its private folder's .old: each file under its output's name goes
// back where that name is empty, goes where the name is another link of it, and is otherwise
// left for the user (its folder 0500, and told), never removed; a .old that holds anything but
// files is not a run's, and its private folder stays as it is.
TEST_F(PublishTest, ACleanupPutsBackTheOldFilesADeadRunKeptAndRemovesNone) {
  struct Case {
    const char* what;
    std::function<void(const std::string& at)> make;  // the old files and the names beside them
    std::map<std::string, std::string> after;         // the folder's files afterwards
    Names told;
    bool folderStays;
  };
  const std::string own = ".pelkar-export.Dead01";
  const auto Kept = [&](const std::string& at, const std::string& name, const std::string& bytes) {
    testsupport::WriteFile(Path(at + "/" + own + "/.old/" + name), bytes);
  };
  const std::vector<Case> cases = {
      {"a name left empty",
       [&](const std::string& at) { Kept(at, "M51.fits", "old FITS"); },
       {{"M51.fits", "old FITS"}},
       {"back " + own + "/M51.fits"},
       false},
      {"a second link of the file at its name",
       [&](const std::string& at) {
         testsupport::WriteFile(Path(at + "/M51.fits"), "old FITS");
         ASSERT_EQ(
             link(Path(at + "/M51.fits").c_str(), Path(at + "/" + own + "/.old/M51.fits").c_str()),
             0);
       },
       {{"M51.fits", "old FITS"}},
       {},
       false},
      {"another file at its name",
       [&](const std::string& at) {
         testsupport::WriteFile(Path(at + "/M51.fits"), "new FITS");
         Kept(at, "M51.fits", "old FITS");
       },
       {{"M51.fits", "new FITS"}},
       {"left " + own + "/M51.fits"},
       true},
      {"two, beside a staged file",
       [&](const std::string& at) {
         testsupport::WriteFile(Path(at + "/" + own + "/M51.png"), "a staged picture");
         testsupport::WriteFile(Path(at + "/M51.fits"), "new FITS");
         Kept(at, "M51.fits", "old FITS");
         Kept(at, "M51.png", "old PNG");
       },
       {{"M51.fits", "new FITS"}, {"M51.png", "old PNG"}},
       {"left " + own + "/M51.fits", "back " + own + "/M51.png"},
       true},
      {"a folder in .old",
       [&](const std::string& at) {
         Kept(at, "M51.fits", "old FITS");
         ASSERT_EQ(mkdir(Path(at + "/" + own + "/.old/inner").c_str(), 0700), 0);
       },
       {},
       {},
       true},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string at = "round" + std::to_string(++round);
    ASSERT_EQ(mkdir(Path(at).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path(at + "/" + own).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path(at + "/" + own + "/.old").c_str(), 0700), 0);
    c.make(at);
    const std::string before = Look(at + "/" + own);
    EXPECT_EQ(Cleanup(at), 0) << c.what;
    std::sort(told_.begin(), told_.end());
    Names told = c.told;
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told_, told) << c.what;
    Names names;
    for (const auto& [name, bytes] : c.after) {
      names.push_back(name);
      EXPECT_EQ(ReadFile(Path(at + "/" + name)), bytes) << c.what << ": " << name;
    }
    if (c.folderStays) names.push_back(own);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ListDir(Path(at)), names) << c.what;
    if (!c.folderStays) continue;
    struct stat st {};
    ASSERT_EQ(lstat(Path(at + "/" + own).c_str(), &st), 0);
    if (c.told.empty()) {
      EXPECT_EQ(Look(at + "/" + own), before) << c.what << ": not a run's, left as it is";
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0500u) << c.what << ": left for the user";
      for (const std::string& line : c.told) {
        if (line.rfind("left ", 0) != 0) continue;
        EXPECT_EQ(ReadFile(Path(at + "/" + own + "/.old/" + line.substr(5 + own.size() + 1))),
                  "old FITS")
            << c.what;
      }
    }
    chmod(Path(at + "/" + own).c_str(), 0700);  // for the removal
  }
}

// Where the old files of a group cannot go back after a failure (no links, no exchange, and
// the renames fail from the new picture's on), they are kept in the private folder's .old; and
// where even the mark of that folder (mode 0500) fails, a later cleanup still removes neither:
// it puts each back where its name is empty, and keeps the one whose name another file took.
TEST_F(PublishTest, AKeptOldFileWhoseFolderCouldNotBeMarkedIsNeverRemoved) {
  const Refusals noLinksNorExchange{false, true, true, false};
  testsupport::FaultSystem system;
  // The first rename asks for an exchange (refused); the fifth puts the new picture in place.
  const std::vector<SystemFault> renames = {{SystemCall::Renameat, 5, EIO, true}};
  PutOld();
  system.Start(renames, noLinksNorExchange);
  const PublishGroup first = PublishOne(New(), true, "pelkar-export");
  ASSERT_EQ(first.keptAside, 2u);
  const int marks = system.Count(SystemCall::Fchmod);  // the last one marks the folder
  for (const std::string& name : ListDir(dir_))
    if (name[0] == '.') testsupport::RemoveTree(Path(name));
  PutOld();
  std::vector<SystemFault> faults = renames;
  faults.push_back({SystemCall::Fchmod, marks, EIO});
  system.Start(faults, noLinksNorExchange);
  const PublishGroup group = PublishOne(New(), true, "pelkar-export");
  EXPECT_EQ(group.keptAside, 2u);
  std::string own;
  for (const std::string& name : ListDir(dir_))
    if (name.rfind(".pelkar-export.", 0) == 0) own = name;
  ASSERT_NE(own, "");
  struct stat st {};
  ASSERT_EQ(lstat(Path(own).c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0700u) << "the mark did not take";
  EXPECT_EQ(ListDir(Path(own + "/.old")), (Names{"a.fits", "b.png"}));
  // Another file takes one of the empty names meanwhile.
  testsupport::WriteFile(Path("b.png"), "another's");
  system.Start({});
  EXPECT_EQ(Cleanup(), 0);
  EXPECT_EQ(ReadFile(Path("a.fits")), "old a") << "put back";
  EXPECT_EQ(ReadFile(Path("b.png")), "another's");
  EXPECT_EQ(ReadFile(Path(own + "/.old/b.png")), "old b") << "kept";
  EXPECT_EQ(told_, (Names{"back " + own + "/a.fits", "left " + own + "/b.png"}));
  chmod(Path(own).c_str(), 0700);
}

}  // namespace
}  // namespace services
