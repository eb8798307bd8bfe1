/* Preloaded (LD_PRELOAD) into the program by the fault tests: the file whose
 * name is in VORBIX_TEST_VANISH disappears the moment the program first
 * opens it for reading, as if another process had deleted it between the
 * folder listing and the read. The file named in VORBIX_TEST_FIFO becomes a
 * named pipe at that moment instead (a pipe swapped in for it), and the one
 * named in VORBIX_TEST_GROW grows by a line just before the program's first
 * read (or pread) of it (another process appending while it is read). And with
 * VORBIX_TEST_NO_THREADS set, no thread can be started (below). Nothing
 * else is changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int named(const char* variable, const char* path, int flags) {
  const char* name = getenv(variable);
  if (!name || !*name || !path || (flags & O_ACCMODE) != O_RDONLY) return 0;
  const char* slash = strrchr(path, '/');
  return strcmp(slash ? slash + 1 : path, name) == 0;
}

/* The descriptor of the file that is to grow, and its path, until it has. */
static int grow_fd = -1;
static char grow_path[4096];
static int grown;

static void vanish_if_named(const char* path, int flags) {
  if (named("VORBIX_TEST_VANISH", path, flags)) unlink(path);
  if (named("VORBIX_TEST_FIFO", path, flags) && unlink(path) == 0) mkfifo(path, 0644);
}

static int note_opened(const char* path, int flags, int fd) {
  if (fd >= 0 && !grown && grow_fd < 0 && named("VORBIX_TEST_GROW", path, flags) &&
      strlen(path) < sizeof grow_path) {
    strcpy(grow_path, path);
    grow_fd = fd;
  }
  return fd;
}

static void grow_if_due(int fd) {
  if (fd == grow_fd && !grown) {
    grown = 1;
    grow_fd = -1;
    static int (*real_open)(const char*, int, ...);
    if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int w = real_open(grow_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (w >= 0) {
      const char line[] = "one more line\n";
      if (write(w, line, sizeof line - 1) < 0) {
      }
      close(w);
    }
  }
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  grow_if_due(fd);
  return real(fd, buf, count);
}

/* The deflated archive reads its files at offsets. */
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  grow_if_due(fd);
  return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  grow_if_due(fd);
  return real(fd, buf, count, offset);
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

#define OPEN_LIKE(fn)                                                  \
  int fn(const char* path, int flags, ...) {                           \
    static int (*real)(const char*, int, ...);                         \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #fn); \
    va_list ap;                                                        \
    va_start(ap, flags);                                               \
    const mode_t mode = mode_of(flags, ap);                            \
    va_end(ap);                                                        \
    vanish_if_named(path, flags);                                      \
    return note_opened(path, flags, real(path, flags, mode));          \
  }

#define OPENAT_LIKE(fn)                                                     \
  int fn(int dir, const char* path, int flags, ...) {                       \
    static int (*real)(int, const char*, int, ...);                         \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #fn); \
    va_list ap;                                                             \
    va_start(ap, flags);                                                    \
    const mode_t mode = mode_of(flags, ap);                                 \
    va_end(ap);                                                             \
    vanish_if_named(path, flags);                                           \
    return note_opened(path, flags, real(dir, path, flags, mode));          \
  }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

/* The fortified forms take no mode. */
int __open_2(const char* path, int flags) {
  static int (*real)(const char*, int);
  if (!real) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open_2");
  vanish_if_named(path, flags);
  return note_opened(path, flags, real(path, flags));
}

int __open64_2(const char* path, int flags) {
  static int (*real)(const char*, int);
  if (!real) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open64_2");
  vanish_if_named(path, flags);
  return note_opened(path, flags, real(path, flags));
}

/* With VORBIX_TEST_NO_THREADS set no thread can be started, as for a
 * process at its limit of threads: work that would run beside other work
 * must then run one piece after the other. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  const char* refuse = getenv("VORBIX_TEST_NO_THREADS");
  if (refuse && *refuse) return EAGAIN;
  if (!real) {
    real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(
        RTLD_NEXT, "pthread_create");
  }
  return real(thread, attr, start, arg);
}
