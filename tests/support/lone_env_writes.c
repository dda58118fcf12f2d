/* Turns an environment write that races another thread into a failure every time: preloaded
 * (LD_PRELOAD) into the program under test, each setenv, unsetenv, putenv or clearenv that changes
 * the environment while the process has more than one thread (the entries of /proc/self/task)
 * writes a line naming the call and the variable to standard error and aborts the process (no core
 * file). glibc's setenv may move the array of variables that a getenv on another thread is walking,
 * which crashes that thread now and then; here every such write fails, whatever the timing.
 *
 * With VURN_LONE_ENV_WRITES=move nothing aborts; instead each write of a GDK_, WEBKIT_ or
 * DESKTOP_STARTUP_ID variable moves the array itself: the variables are copied to a new array and
 * the old one is filled with pointers that can't be read, so a getenv still walking it crashes
 * instead of reading what setenv freed. That shows the race as a person meets it (a start that now
 * and then dies before its window shows), for runs by hand.
 *
 * Only the process of the program named VURN_LONE_ENV_PROGRAM (the basename of /proc/self/exe;
 * "tessaryn" when unset) is watched: the processes it starts (WebKit's, the engines) inherit the
 * preload and pass through untouched. A write that changes nothing (unsetenv of a variable that
 * isn't set, setenv without overwrite of one that is) is no write. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern char** environ;

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int g_watched = -1; /* unknown until the first write */
static int g_move = -1;    /* VURN_LONE_ENV_WRITES=move */

static int watched(void) {
  if (g_watched >= 0) return g_watched;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  g_watched = 0;
  if (n <= 0) return g_watched;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  const char* program = getenv("VURN_LONE_ENV_PROGRAM");
  g_watched = strcmp(base, program && *program ? program : "tessaryn") == 0;
  return g_watched;
}

static int moving(void) {
  if (g_move < 0) {
    const char* mode = getenv("VURN_LONE_ENV_WRITES");
    g_move = mode && strcmp(mode, "move") == 0;
  }
  return g_move;
}

/* How many threads the process has; their names, comma-separated, into `names`. */
static int threads(char* names, size_t size) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 1;
  int n = 0;
  size_t used = 0;
  names[0] = '\0';
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    ++n;
    char path[64], name[32] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* comm = fopen(path, "r");
    if (comm) {
      if (!fgets(name, sizeof name, comm)) name[0] = '\0';
      fclose(comm);
    }
    name[strcspn(name, "\n")] = '\0';
    const int wrote = snprintf(names + used, size - used, "%s%s", used ? ", " : "", name);
    if (wrote > 0 && (size_t)wrote < size - used) used += (size_t)wrote;
  }
  closedir(dir);
  return n;
}

static void say(const char* text) {
  for (size_t left = strlen(text); left > 0;) {
    const ssize_t n = write(2, text, left);
    if (n <= 0) return;
    text += n;
    left -= (size_t)n;
  }
}

/* `call` of `name` is about to change the environment. */
static void before_write(const char* call, const char* name, size_t name_length) {
  if (!watched() || moving()) return;
  char names[256];
  const int n = threads(names, sizeof names);
  if (n <= 1) return;
  char line[512];
  snprintf(line, sizeof line, "lone_env_writes: %s(%.*s) while %d threads run (%s)\n", call, (int)name_length,
           name, n, names);
  say(line);
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  abort();
}

static int moved_name(const char* name, size_t length) {
  static const char* const prefixes[] = {"GDK_", "WEBKIT_", "DESKTOP_STARTUP_ID"};
  for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
    const size_t p = strlen(prefixes[i]);
    if (length >= p && strncmp(name, prefixes[i], p) == 0) return 1;
  }
  return 0;
}

/* Copies the variables to a new array and spoils the old one. The old array is never freed: it may
 * be the one the kernel laid out on the stack. */
static void move_environment(void) {
  size_t count = 0;
  while (environ && environ[count]) ++count;
  char** fresh = malloc((count + 1) * sizeof *fresh);
  if (!fresh) return;
  char** old = environ;
  for (size_t i = 0; i < count; ++i) fresh[i] = old[i];
  fresh[count] = NULL;
  environ = fresh;
  for (size_t i = 0; i < count; ++i) old[i] = (char*)1;
}

static int is_set(const char* name, size_t length) {
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, name, length) == 0 && (*e)[length] == '=') return 1;
  }
  return 0;
}

static void writing(const char* call, const char* name, size_t length) {
  before_write(call, name, length);
  if (watched() && moving() && moved_name(name, length)) move_environment();
}

int setenv(const char* name, const char* value, int overwrite) {
  if (!strchr(name, '=')) {
    const size_t length = strlen(name);
    if (overwrite || !is_set(name, length)) writing("setenv", name, length);
  }
  return NEXT(setenv)(name, value, overwrite);
}

int unsetenv(const char* name) {
  if (!strchr(name, '=')) {
    const size_t length = strlen(name);
    if (is_set(name, length)) writing("unsetenv", name, length);
  }
  return NEXT(unsetenv)(name);
}

int putenv(char* string) {
  const char* eq = strchr(string, '=');
  const size_t length = eq ? (size_t)(eq - string) : strlen(string);
  if (eq || is_set(string, length)) writing("putenv", string, length);
  return NEXT(putenv)(string);
}

int clearenv(void) {
  if (environ && *environ) writing("clearenv", "", 0);
  return NEXT(clearenv)();
}
