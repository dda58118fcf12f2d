// Process descriptors for a program under valgrind, which (3.19) refuses pidfd_open and
// pidfd_send_signal as unknown system calls: preloaded (LD_PRELOAD), it takes the program's
// syscall() calls, and where the kernel's answer is ENOSYS, pidfd_open gives the reading end of a
// pipe whose other end is closed once the process has ended (looked at every 100 ms by a thread of
// its own), so that the descriptor turns readable then as a process descriptor does, and
// pidfd_send_signal sends to the process the descriptor was opened for. Run natively, every call
// goes to the kernel as it is. For the benchmarks only: without it an agent built before it proved
// its model's server by the server's stat file, where process descriptors are refused, can't keep
// what it saw on a model's port under valgrind and starts the model's server again at every request.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { kMost = 64 };

// One descriptor handed out: the process, the descriptor the program holds and the pipe's other end.
struct Watched {
  pid_t pid;
  int fd;
  int writer;  // -1 once closed (the process ended) or unused
};

static struct Watched watched[kMost];
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t started = PTHREAD_ONCE_INIT;

typedef long (*SyscallFn)(long, ...);

static long real_syscall(long n, long a, long b, long c, long d, long e, long f) {
  static SyscallFn next;
  if (next == NULL) next = (SyscallFn)dlsym(RTLD_NEXT, "syscall");
  return next(n, a, b, c, d, e, f);
}

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
static int ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return 1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 1;
  text[n] = 0;
  // The state follows the name, which ends at the last ')'.
  const char* end = strrchr(text, ')');
  return end != NULL && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

static void* look(void* unused) {
  (void)unused;
  const struct timespec pause = {0, 100 * 1000 * 1000};
  for (;;) {
    nanosleep(&pause, NULL);
    pthread_mutex_lock(&mu);
    for (int i = 0; i < kMost; ++i) {
      if (watched[i].writer >= 0 && ended(watched[i].pid)) {
        close(watched[i].writer);
        watched[i].writer = -1;
      }
    }
    pthread_mutex_unlock(&mu);
  }
  return NULL;
}

static void start_looking(void) {
  for (int i = 0; i < kMost; ++i) watched[i].writer = -1;
  pthread_t t;
  pthread_create(&t, NULL, look, NULL);
}

static long open_emulated(pid_t pid) {
  pthread_once(&started, start_looking);
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
    errno = ESRCH;
    return -1;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  pthread_mutex_lock(&mu);
  int slot = -1;
  for (int i = 0; i < kMost && slot < 0; ++i)
    if (watched[i].writer < 0) slot = i;
  if (slot < 0) {
    pthread_mutex_unlock(&mu);
    close(ends[0]);
    close(ends[1]);
    errno = EMFILE;
    return -1;
  }
  // A number the program closed and got again names the new process from now on.
  for (int i = 0; i < kMost; ++i)
    if (watched[i].fd == ends[0]) watched[i].pid = 0;
  watched[slot] = (struct Watched){pid, ends[0], ends[1]};
  pthread_mutex_unlock(&mu);
  return ends[0];
}

static long signal_emulated(int fd, int sig) {
  pid_t pid = 0;
  pthread_mutex_lock(&mu);
  for (int i = 0; i < kMost; ++i)
    if (watched[i].fd == fd && watched[i].pid > 0) pid = watched[i].pid;
  pthread_mutex_unlock(&mu);
  if (pid == 0) {
    errno = EBADF;
    return -1;
  }
  return kill(pid, sig);
}

long syscall(long n, ...) {
  va_list ap;
  va_start(ap, n);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  const long r = real_syscall(n, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (r != -1 || errno != ENOSYS) return r;
  if (n == SYS_pidfd_open) return open_emulated((pid_t)a[0]);
  if (n == SYS_pidfd_send_signal) return signal_emulated((int)a[0], (int)a[1]);
  errno = ENOSYS;
  return -1;
}
