// A whole conversion allocates nothing on the heap: malloc and operator new are replaced here,
// and any call while the conversion runs ends the run with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "driver/convert_in_memory.h"
#include "driver/driver.h"
#include "testsupport/testsupport.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
volatile bool Converting = false;

void RefuseWhileConverting() {
  if (!Converting) return;
  const char text[] = "heap allocation while converting\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  abort();
}
}  // namespace

extern "C" void* malloc(size_t n) {
  RefuseWhileConverting();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  RefuseWhileConverting();
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  RefuseWhileConverting();
  return __libc_realloc(p, n);
}
extern "C" void* memalign(size_t alignment, size_t n) {
  RefuseWhileConverting();
  return __libc_memalign(alignment, n);
}
extern "C" int posix_memalign(void** p, size_t alignment, size_t n) {
  RefuseWhileConverting();
  *p = __libc_memalign(alignment, n);
  return *p ? 0 : ENOMEM;
}
extern "C" void* aligned_alloc(size_t alignment, size_t n) {
  RefuseWhileConverting();
  return __libc_memalign(alignment, n);
}
extern "C" void free(void* p) {
  __libc_free(p);
}

void* operator new(size_t n) {
  RefuseWhileConverting();
  void* p = __libc_malloc(n ? n : 1);
  if (p == nullptr) abort();
  return p;
}
void* operator new[](size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  __libc_free(p);
}
void operator delete[](void* p) noexcept {
  __libc_free(p);
}
void operator delete(void* p, size_t) noexcept {
  __libc_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  __libc_free(p);
}

namespace {

class NoHeapTest : public testsupport::ScratchDir {};

// Runs the whole program in a child, from its start-up state, with allocation refused.
int ConvertRefusingTheHeap(const std::string& dir, const char* argument) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    char program[] = "pelkar";
    std::string arg = argument;
    char* argv[] = {program, arg.data(), nullptr};
    Converting = true;
    driver::RunPelkar(2, argv);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(NoHeapTest, AConversionAllocatesNothing) {
  testsupport::WriteFile(Path("M51.ST4"), testsupport::ReadFile(PELKAR_SAMPLE));
  EXPECT_EQ(ConvertRefusingTheHeap(dir_, "m51.st4"), 0);
  EXPECT_EQ(testsupport::ReadFile(Path("m51.ST6")).size(), 65408u);
  EXPECT_EQ(ConvertRefusingTheHeap(dir_, "NONE.ST4"), 1);
}

// The conversion in memory, in a child with allocation refused: 0 when it gave the image of a
// complete file and refused a short one, else the step that went wrong.
int ConvertInMemoryRefusingTheHeap(const std::string& st4) {
  pid_t pid = fork();
  if (pid == 0) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(st4.data());
    Converting = true;
    auto image = pelkar::driver::ConvertInMemory("M51.ST4", {bytes, st4.size()});
    if (image.exitCode != 0 || !image.wroteSt6 || image.st6.size() != 65408) _exit(2);
    auto refused = pelkar::driver::ConvertInMemory("M51.ST4", {bytes, st4.size() / 2});
    if (refused.exitCode != 1 || refused.wroteSt6 || refused.console.empty()) _exit(3);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(NoHeapTest, AConversionInMemoryAllocatesNothing) {
  EXPECT_EQ(ConvertInMemoryRefusingTheHeap(testsupport::ReadFile(PELKAR_SAMPLE)), 0);
}

// The allocators are called through volatile pointers: a call the optimiser cannot see through
// is one it cannot fold away (an unused malloc(16) or new may be removed outright).
void* (*volatile Malloc)(size_t) = malloc;
void* (*volatile OperatorNew)(size_t) = ::operator new;

// Whether allocate, called while converting, ends the child with a signal.
bool RefusedWhileConverting(void* (*allocate)(size_t)) {
  pid_t pid = fork();
  if (pid == 0) {
    Converting = true;
    void* p = allocate(16);
    _exit(p != nullptr ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

TEST_F(NoHeapTest, TheRefusalIsSeen) {
  EXPECT_TRUE(RefusedWhileConverting(Malloc));
  EXPECT_TRUE(RefusedWhileConverting(OperatorNew));
}

}  // namespace
