// A counting allocator for bench/run: preloaded into morvane (LD_PRELOAD), it
// counts every allocation made through malloc, calloc, realloc, the aligned
// forms and so operator new, and passes each on to glibc's own allocator.
// SIGUSR2 writes the count so far, one decimal line, to the file named by
// MORVANE_ALLOC_COUNT_FILE (truncating it). Not linked into the program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<unsigned long long> allocations{0};

void count() {
  allocations.fetch_add(1, std::memory_order_relaxed);
}

void writeCount(int) {
  const int saved = errno;
  const char* path = std::getenv("MORVANE_ALLOC_COUNT_FILE");
  if (path != nullptr) {
    char text[24];
    char* p = text + sizeof text;
    *--p = '\n';
    unsigned long long n = allocations.load(std::memory_order_relaxed);
    do {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const ssize_t wrote = write(fd, p, static_cast<std::size_t>(text + sizeof text - p));
      (void)wrote;
      close(fd);
    }
  }
  errno = saved;
}

[[gnu::constructor]] void install() {
  struct sigaction action {};
  action.sa_handler = writeCount;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  count();
  return __libc_realloc(p, size);
}

void free(void* p) {
  __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
