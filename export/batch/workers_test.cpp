// The worker pool: results under their tags whatever the order they finish in, a worker that
// dies takes only its own jobs, reported as lost, with a new worker in its place, and a new
// worker holds nothing of the program's but its channel.
#include "export/batch/workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "services/signals.h"

namespace pelkar::exporter {
namespace {

std::string Work(std::string_view job) {
  if (job == "die") raise(SIGKILL);
  if (job.starts_with("slow")) {
    // Slow by work, not by sleeping: the order of the answers differs from the order sent.
    volatile unsigned sum = 0;
    for (unsigned k = 0; k < 20000000u; ++k) sum = sum + k;
  }
  return "done " + std::string(job) + " in " + std::to_string(getpid());
}

// The jobs of a batch one by one.
std::vector<WorkerPool::Answer> Batch(std::string_view, std::span<const std::string> jobs) {
  std::vector<WorkerPool::Answer> results;
  for (const std::string& job : jobs) results.push_back({Work(job)});
  return results;
}

TEST(Workers, ResultsComeUnderTheirTagsAndALostWorkerIsReplaced) {
  Console console;
  WorkerPool pool;
  ASSERT_TRUE(pool.Start(3, "", Batch, 1));
  ASSERT_EQ(pool.size(), 3);
  std::map<std::uint64_t, std::string> jobs = {{1, "slow a"}, {2, "b"}, {3, "c"},      {4, "die"},
                                               {5, "d"},      {6, "e"}, {7, "slow f"}, {8, "g"}};
  std::map<std::uint64_t, std::string> results;
  std::map<std::uint64_t, std::string> lost;
  auto next = jobs.begin();
  while (results.size() + lost.size() < jobs.size()) {
    for (int w; next != jobs.end() && (w = pool.FreeWorker()) >= 0; ++next)
      ASSERT_TRUE(pool.Send(w, next->first, next->second));
    std::vector<WorkerPool::Finished> batch = pool.Wait(console);
    ASSERT_FALSE(batch.empty()) << "no result and no signal";
    ASSERT_TRUE(pool.Replace());
    for (const WorkerPool::Finished& done : batch) {
      if (done.result) {
        results[done.tag] = *done.result;
      } else {
        lost[done.tag] = done.lost;
      }
    }
  }
  EXPECT_EQ(pool.outstanding(), 0);
  ASSERT_EQ(lost.count(4), 1u);
  EXPECT_EQ(lost[4], "the worker process was ended by signal 9");
  // The job queued behind the one that killed its worker may be lost with it; no other is.
  EXPECT_LE(lost.size(), 2u);
  for (const auto& [tag, result] : results)
    EXPECT_TRUE(result.starts_with("done " + jobs[tag] + " in ")) << result;
  EXPECT_EQ(pool.size(), 3);
  // The replacement works.
  const int w = pool.FreeWorker();
  ASSERT_GE(w, 0);
  ASSERT_TRUE(pool.Send(w, 9, "h"));
  std::vector<WorkerPool::Finished> done = pool.Wait(console);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].result);
  EXPECT_TRUE(done[0].result->starts_with("done h in "));
  EXPECT_EQ(services::CaughtSignal(), 0);
}

int Undone = -1;  // where the undo of the program's guarded thing writes

void TellUndone(void*) {
  [[maybe_unused]] const ssize_t n = write(Undone, "u", 1);
}

// A worker is a fork of the program: what the program has guarded (a file it stages, a folder
// it made) is the program's to undo, never a worker's, even when a signal ends the worker.
TEST(Workers, AWorkerEndedByASignalUndoesNothingOfTheProgram) {
  int told[2];
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  Undone = told[1];
  char thing = 't';
  ASSERT_TRUE(services::Guard(TellUndone, &thing));
  services::ArmTerminationSignals();
  {
    Console console;
    WorkerPool pool;
    ASSERT_TRUE(pool.Start(
        1, "",
        [](std::string_view, std::span<const std::string> jobs) {
          // A signal ends the worker at once: nothing of what it staged is published but by
          // the program, so there is nothing to wait for.
          raise(SIGTERM);
          return std::vector<WorkerPool::Answer>(jobs.size(), {"answered"});
        },
        1));
    ASSERT_TRUE(pool.Send(0, 1, "job"));
    std::vector<WorkerPool::Finished> done = pool.Wait(console);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].result) << "the worker answered after SIGTERM";
    EXPECT_EQ(done[0].lost, "the worker process was ended by signal 15");
  }
  services::DisarmTerminationSignals();
  services::Unguard(&thing);
  close(told[1]);
  char buf[8];
  EXPECT_EQ(read(told[0], buf, sizeof buf), 0) << "the worker undid the program's guard";
  close(told[0]);
  EXPECT_EQ(services::CaughtSignal(), 0);
}

// A worker's answer brings its descriptors (the files it staged) to the program; where the
// program may open no more, they are dropped on the way and the answer says so.
TEST(Workers, DescriptorsComeWithTheAnswerOrAreToldLost) {
  Console console;
  WorkerPool pool;
  ASSERT_TRUE(pool.Start(
      1, "",
      [](std::string_view, std::span<const std::string> jobs) {
        std::vector<WorkerPool::Answer> answers;
        for (const std::string& job : jobs) {
          WorkerPool::Answer answer{"sent " + job};
          for (int k = 0; k < 3; ++k) {
            int ends[2];
            if (pipe(ends) != 0) _exit(3);
            const std::string text = job + std::to_string(k);
            if (write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
              _exit(3);
            close(ends[1]);
            answer.fds.push_back(ends[0]);
          }
          answers.push_back(std::move(answer));
        }
        return answers;
      },
      1));
  ASSERT_TRUE(pool.Send(0, 1, "abc"));
  std::vector<WorkerPool::Finished> done = pool.Wait(console);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, std::optional<std::string>("sent abc"));
  EXPECT_FALSE(done[0].fdsLost);
  ASSERT_EQ(done[0].fds.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    char text[16] = {};
    EXPECT_EQ(read(done[0].fds[k], text, sizeof text), 4);
    EXPECT_EQ(std::string(text), "abc" + std::to_string(k));
  }
  WorkerPool::CloseAll(done);

  // No descriptor free below the limit: the answer comes, its descriptors do not.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 3;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 3);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filling;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filling.push_back(fd);
  const bool sent = static_cast<bool>(pool.Send(0, 2, "xyz"));
  done = pool.Wait(console);
  for (int fd : filling) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sent);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, std::optional<std::string>("sent xyz"));
  EXPECT_TRUE(done[0].fdsLost);
  EXPECT_TRUE(done[0].fds.empty());
}

// The descriptors of this process as their targets, the listing's own left out.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (std::stoi(entry.path().filename().string()) > 2 && !error &&
        target.find("/fd") == std::string::npos)
      targets.push_back(target);
  }
  return targets;
}

// A worker answers with files it staged while another dies: the worker started in the dead
// one's place holds none of them, nor anything else of the program's but its channel, and is
// given the run's settings first.
TEST(Workers, ANewWorkerStartsWithItsChannelAlone) {
  Console console;
  WorkerPool pool;
  ASSERT_TRUE(pool.Start(
      2, "the run's settings",
      [](std::string_view settings, std::span<const std::string> jobs) {
        std::vector<WorkerPool::Answer> answers;
        for (const std::string& job : jobs) {
          WorkerPool::Answer answer{std::string(settings)};
          if (job == "die") raise(SIGKILL);
          if (job == "stage")
            for (const char* name : {"staged-first", "staged-second"})
              answer.fds.push_back(memfd_create(name, MFD_CLOEXEC));
          if (job == "list")
            for (const std::string& target : OpenDescriptors()) answer.bytes += "\n" + target;
          answers.push_back(std::move(answer));
        }
        return answers;
      },
      1));
  ASSERT_TRUE(pool.Send(0, 1, "stage"));
  ASSERT_TRUE(pool.Send(1, 2, "die"));
  std::vector<WorkerPool::Finished> held;  // every answer, its files kept open here
  bool died = false;
  while (held.empty() || !died) {
    std::vector<WorkerPool::Finished> done = pool.Wait(console);
    ASSERT_FALSE(done.empty());
    for (WorkerPool::Finished& answer : done) {
      if (answer.tag == 2) died = !answer.result;
      if (answer.tag == 1) held.push_back(std::move(answer));
    }
  }
  ASSERT_EQ(held[0].fds.size(), 2u);
  ASSERT_EQ(pool.size(), 1);
  ASSERT_TRUE(pool.Replace());
  ASSERT_EQ(pool.size(), 2);
  const int fresh = pool.IdleWorker() == 0 ? 1 : 0;
  ASSERT_TRUE(pool.Send(fresh, 3, "list"));
  std::vector<WorkerPool::Finished> listed = pool.Wait(console);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].result);
  const std::string& listing = *listed[0].result;
  EXPECT_TRUE(listing.starts_with("the run's settings\n")) << listing;
  EXPECT_EQ(listing.find("staged-"), std::string::npos) << "a file of another worker's answer";
  // The channel, and nothing else.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
  EXPECT_NE(listing.find("\nsocket:["), std::string::npos) << listing;
  WorkerPool::CloseAll(held);
}

TEST(Workers, UsableCores) {
  EXPECT_GE(UsableCores(), 1);
  EXPECT_LE(UsableCores(), sysconf(_SC_NPROCESSORS_CONF));
}

}  // namespace
}  // namespace pelkar::exporter
