/* Ends a process at its Nth file operation: preloaded (LD_PRELOAD) into a program under test, it
 * counts every call that changes a file or its name (opening for writing, write to a regular file,
 * fsync, rename, link, unlink, chmod, mkdir, symlink, truncate) and, when VURN_KILL_AT is N, ends
 * the process with exit code 77 in place of the Nth call, as a crash or a power cut would stop it
 * there. With VURN_KILL_AT unset or 0 it only counts. The kill tests run the program for N = 1, 2,
 * ... until it ends on its own, and check what it left after each stop.
 *
 * A test program that carries the library (see tests/support/kill_at.hpp) arms it itself instead:
 * vurn_kill_at_arm(n), found with dlsym, ends the process at its nth such call from then on.
 *
 * With VURN_FIRST_WRITES naming a file, every first write to a regular file (one at offset 0) is
 * noted there as a line "<mode in octal> <uid> <gid> <path>": the file as it is when its first
 * bytes arrive, which is how a second user or a crash would find a fresh temporary. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long g_count = 0;
static long g_kill_at = -1;

static void step(void) {
  if (g_kill_at < 0) {
    const char* v = getenv("VURN_KILL_AT");
    g_kill_at = v ? atol(v) : 0;
  }
  ++g_count;
  if (g_kill_at > 0 && g_count == g_kill_at) _exit(77);
}

/* Ends the process (exit code 77) in place of its nth file operation from now; 0 disarms. */
__attribute__((visibility("default"))) void vurn_kill_at_arm(long n) { g_kill_at = n > 0 ? g_count + n : 0; }

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

/* The mode argument that comes with O_CREAT or O_TMPFILE. */
#define MODE_OF(flags, mode)             \
  do {                                   \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
      va_list ap;                        \
      va_start(ap, flags);               \
      mode = va_arg(ap, mode_t);         \
      va_end(ap);                        \
    }                                    \
  } while (0)

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_OF(flags, mode);
  if (writes(flags)) step();
  return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_OF(flags, mode);
  if (writes(flags)) step();
  return NEXT(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_OF(flags, mode);
  if (writes(flags)) step();
  return NEXT(openat)(dir, path, flags, mode);
}

static void note_first_write(int fd, const struct stat* st) {
  const char* log = getenv("VURN_FIRST_WRITES");
  if (log == NULL || *log == '\0' || lseek(fd, 0, SEEK_CUR) != 0) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, path, sizeof path - 1);
  if (len <= 0) return;
  path[len] = '\0';
  if (strcmp(path, log) == 0) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%o %u %u %s\n", (unsigned)(st->st_mode & 07777), (unsigned)st->st_uid,
                   (unsigned)st->st_gid, path);
  if (n <= 0 || (size_t)n >= sizeof line) return;
  int out = NEXT(open)(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)NEXT(write)(out, line, (size_t)n);
  close(out);
}

/* With VURN_DISK_FULL set, a write of bytes to a regular file fails with ENOSPC, as on a full
 * disk: files can still be created, renamed and removed. */
static int g_disk_full = -1;
static int disk_full(void) {
  if (g_disk_full < 0) g_disk_full = getenv("VURN_DISK_FULL") != NULL;
  return g_disk_full;
}

ssize_t write(int fd, const void* buf, size_t n) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    note_first_write(fd, &st);
    step();
    if (n > 0 && disk_full()) {
      errno = ENOSPC;
      return -1;
    }
  }
  return NEXT(write)(fd, buf, n);
}

int fsync(int fd) {
  step();
  return NEXT(fsync)(fd);
}
int fdatasync(int fd) {
  step();
  return NEXT(fdatasync)(fd);
}
int rename(const char* a, const char* b) {
  step();
  return NEXT(rename)(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
  step();
  return NEXT(renameat)(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  step();
  return NEXT(renameat2)(da, a, db, b, flags);
}
int link(const char* a, const char* b) {
  step();
  return NEXT(link)(a, b);
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
  step();
  return NEXT(linkat)(da, a, db, b, flags);
}
int symlink(const char* a, const char* b) {
  step();
  return NEXT(symlink)(a, b);
}
int unlink(const char* p) {
  step();
  return NEXT(unlink)(p);
}
int unlinkat(int d, const char* p, int flags) {
  step();
  return NEXT(unlinkat)(d, p, flags);
}
int rmdir(const char* p) {
  step();
  return NEXT(rmdir)(p);
}
int chmod(const char* p, mode_t m) {
  step();
  return NEXT(chmod)(p, m);
}
int fchmod(int fd, mode_t m) {
  step();
  return NEXT(fchmod)(fd, m);
}
int fchmodat(int d, const char* p, mode_t m, int flags) {
  step();
  return NEXT(fchmodat)(d, p, m, flags);
}
int mkdir(const char* p, mode_t m) {
  step();
  return NEXT(mkdir)(p, m);
}
int ftruncate(int fd, off_t n) {
  step();
  return NEXT(ftruncate)(fd, n);
}
int truncate(const char* p, off_t n) {
  step();
  return NEXT(truncate)(p, n);
}
