/* Holds a command at its first wait for connect.lock: preloaded (LD_PRELOAD) into a program under
 * test with VURN_PAUSE_AT_LOCK naming a path P, its first flock that asks for connect.lock
 * exclusively creates P.waiting and waits (polling every millisecond) until P.go exists; then the
 * flock goes ahead. What the command did before its lock is then done, and a test runs what is to
 * happen meanwhile (another command's whole change) before it lets the command go on: the race is
 * certain, not likely. Without the variable it only passes the calls on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static int g_paused = 0;

static int names_connect_lock(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const char* name = strrchr(path, '/');
  return name != NULL && strcmp(name + 1, "connect.lock") == 0;
}

static void pause_here(const char* at) {
  char waiting[4096], go[4096];
  snprintf(waiting, sizeof waiting, "%s.waiting", at);
  snprintf(go, sizeof go, "%s.go", at);
  const int fd = open(waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  const struct timespec ms = {0, 1000000};
  while (access(go, F_OK) != 0) nanosleep(&ms, NULL);
}

int flock(int fd, int operation) {
  int (*next)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  const char* at = getenv("VURN_PAUSE_AT_LOCK");
  if (!g_paused && at != NULL && *at != '\0' && (operation & LOCK_EX) && names_connect_lock(fd)) {
    g_paused = 1;
    pause_here(at);
  }
  return next(fd, operation);
}
