// Counts the calls into the C allocator of the process it is preloaded into, for the benchmark's
// allocations per request (operator new and every container end up here). Loaded with LD_PRELOAD;
// on SIGUSR2 it writes "<report number> <allocations so far>" to the file named by
// ZZ_ALLOC_COUNT_FILE, so the benchmark reads the count before and after a run from outside.
//
// It forwards to glibc's own entry points, so nothing but the count changes.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> reports{0};
const char* report_path = nullptr;

void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Only async-signal-safe calls: digits by hand, open/write/close.
char* put_number(char* p, std::uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

void report(int) {
  if (!report_path) return;
  const int saved = errno;
  char line[64];
  char* p = put_number(line, reports.fetch_add(1) + 1);
  *p++ = ' ';
  p = put_number(p, allocations.load(std::memory_order_relaxed));
  *p++ = '\n';
  // Written whole to a temporary name, then renamed: a reader never sees half a line.
  char tmp[4096];
  std::size_t n = 0;
  for (const char* s = report_path; *s && n + 5 < sizeof tmp; ++s) tmp[n++] = *s;
  tmp[n++] = '.';
  tmp[n++] = 't';
  tmp[n++] = 'm';
  tmp[n++] = 'p';
  tmp[n] = '\0';
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] auto w = ::write(fd, line, static_cast<std::size_t>(p - line));
    ::close(fd);
    ::rename(tmp, report_path);
  }
  errno = saved;
}

__attribute__((constructor)) void install() {
  report_path = std::getenv("ZZ_ALLOC_COUNT_FILE");
  struct sigaction sa {};
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t n) {
  count();
  return __libc_realloc(p, n);
}

void* memalign(std::size_t align, std::size_t n) {
  count();
  return __libc_memalign(align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  count();
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(align, n);
  if (!p && n != 0) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
