/* Gives every in-memory file (memfd_create) of a process the lowest free descriptor from 900 up:
 * preloaded (LD_PRELOAD) into a program under test, it moves each new in-memory file there, away
 * from the numbers the program's other files and sockets take and give back. A number given back
 * there is so the next in-memory file's again, every time: what a process whose threads open and
 * close their own descriptors meets only now and then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

__attribute__((visibility("default"))) int memfd_create(const char* name, unsigned int flags) {
  static int (*real)(const char*, unsigned int) = 0;
  if (!real) real = (int (*)(const char*, unsigned int))dlsym(RTLD_NEXT, "memfd_create");
  if (!real) return -1;
  const int fd = real(name, flags);
  if (fd < 0) return fd;
  const int moved = fcntl(fd, (flags & MFD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 900);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}
