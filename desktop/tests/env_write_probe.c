/* Preloaded into the program by its tests: writes a line to $ENV_WRITE_PROBE_FILE for every change
 * of the process environment made while a thread of the program other than the writer runs. GTK,
 * X11 and the web engine read the environment on threads of their own without any lock the program
 * could take, and a write that grows the variable array frees the one they are reading; so the
 * program may write its environment only before its first thread starts. Threads that libraries'
 * load-time constructors start (the web engine's allocator starts one) run before the program's
 * first line and are not counted. Inert in every other program the launch starts (the web
 * engine's processes, Python, uv), which inherit the preload. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static char report_path[4096];
static int watching;
/* The threads that ran before main: started by libraries as they were loaded. */
enum { MAX_BEFORE = 64 };
static long before_main[MAX_BEFORE];
static int before_count;

__attribute__((constructor)) static void probe_start(void) {
  const char* path = getenv("ENV_WRITE_PROBE_FILE");
  const char* program = getenv("ENV_WRITE_PROBE_PROGRAM");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!path || !program || n <= 0 || strlen(path) >= sizeof report_path) return;
  exe[n] = 0;
  if (strcmp(exe, program) != 0) return;
  strcpy(report_path, path);
  watching = 1;
}

static int started_before_main(long tid) {
  for (int i = 0; i < before_count; ++i)
    if (before_main[i] == tid) return 1;
  return 0;
}

/* The threads running now; with `others`, only those other than the caller that started after
 * main was entered. */
static int thread_count(int others) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  const long self = gettid();
  int count = 0;
  for (struct dirent* e; (e = readdir(tasks));) {
    if (e->d_name[0] == '.') continue;
    const long tid = strtol(e->d_name, NULL, 10);
    if (!others) {
      if (before_count < MAX_BEFORE) before_main[before_count++] = tid;
      ++count;
    } else if (tid != self && !started_before_main(tid)) {
      ++count;
    }
  }
  closedir(tasks);
  return count;
}

typedef int (*main_fn)(int, char**, char**);
typedef int (*start_main_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void),
                             void*);

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  if (watching) (void)thread_count(0);
  start_main_fn real = (start_main_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  return real(main, argc, argv, init, fini, rtld_fini, stack_end);
}

static void note(const char* call, const char* name) {
  if (!watching) return;
  int threads = thread_count(1);
  if (threads == 0) return;
  char thread[17] = {0};
  prctl(PR_GET_NAME, thread, 0, 0, 0);
  char line[512];
  /* The name only: a putenv text carries its value too. */
  const char* shown = name ? name : "-";
  int shown_len = (int)strcspn(shown, "=");
  if (shown_len > 200) shown_len = 200;
  int len = snprintf(line, sizeof line, "%s %.*s others=%d on=%s\n", call, shown_len, shown,
                     threads, thread);
  int fd = open(report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (len > 0) (void)!write(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  close(fd);
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int setenv(const char* name, const char* value, int overwrite) {
  note("setenv", name);
  return REAL("setenv", int (*)(const char*, const char*, int))(name, value, overwrite);
}

int unsetenv(const char* name) {
  /* Removing a name that is not there changes nothing (the interpreter does so at every start). */
  if (name && getenv(name)) note("unsetenv", name);
  return REAL("unsetenv", int (*)(const char*))(name);
}

int putenv(char* text) {
  note("putenv", text);
  return REAL("putenv", int (*)(char*))(text);
}

int clearenv(void) {
  note("clearenv", NULL);
  return REAL("clearenv", int (*)(void))();
}
