// The floor of an export's disk work: writes copies of the given files (an export's outputs)
// into OUTPUT_FOLDER with the flushes pelkar-export makes, and nothing else. The files of one
// input (one base name) go together; up to 8 inputs make a batch: each file written to a
// hidden name and its write-back started, then each flushed, renamed, and the folder flushed
// once. JOBS worker processes take the batches in turn.
//   plain_writer JOBS OUTPUT_FOLDER FILE...
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Base(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Stem(const std::string& name) {
  return name.substr(0, name.rfind('.'));
}

bool ReadAll(const std::string& path, std::vector<char>& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, const std::vector<char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteBatch(const std::string& folder, const std::vector<std::string>& files) {
  std::vector<int> fds;
  std::vector<char> bytes;
  for (const std::string& file : files) {
    if (!ReadAll(file, bytes)) return false;
    const std::string hidden = folder + "/." + Base(file) + ".tmp";
    const int fd = open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, bytes)) return false;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    fds.push_back(fd);
  }
  for (int fd : fds)
    if (fsync(fd) != 0) return false;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string name = folder + "/" + Base(files[k]);
    if (rename((folder + "/." + Base(files[k]) + ".tmp").c_str(), name.c_str()) != 0) return false;
    close(fds[k]);
  }
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool flushed = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  return flushed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: plain_writer JOBS OUTPUT_FOLDER FILE...\n");
    return 2;
  }
  const int jobs = std::atoi(argv[1]);
  const std::string folder = argv[2];
  // Batches of up to 8 inputs, the files of one input together.
  std::vector<std::vector<std::string>> batches;
  int inputs = 0;
  std::string last;
  for (int k = 3; k < argc; ++k) {
    const std::string stem = Stem(Base(argv[k]));
    if (stem != last && inputs++ % 8 == 0) batches.emplace_back();
    last = stem;
    batches.back().push_back(argv[k]);
  }
  for (int w = 0; w < jobs; ++w) {
    if (fork() == 0) {
      for (std::size_t b = static_cast<std::size_t>(w); b < batches.size(); b += static_cast<std::size_t>(jobs))
        if (!WriteBatch(folder, batches[b])) _exit(1);
      _exit(0);
    }
  }
  int failed = 0;
  for (int status = 0; wait(&status) > 0;) failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return failed == 0 ? 0 : 1;
}
