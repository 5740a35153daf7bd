/* Preloaded into the program by its tests: while the file named by $THREAD_START_PROBE_FILE
 * exists, every thread that the program's own code starts (a std::thread, whose start lives in
 * the C++ library, or a pthread_create made by the program itself) fails to start with EAGAIN,
 * as at a process limit, and one byte is appended to the file "$THREAD_START_PROBE_FILE.refused"
 * per refusal. The threads of the window system and the web engine, which their own libraries
 * start, start as usual: those libraries end the process when one cannot start, which is theirs
 * to answer for. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

/* The program's own image: the one that holds its entry point. */
static const void* program_base(void) {
  static const void* base;
  Dl_info info;
  if (!base && dladdr((const void*)getauxval(AT_ENTRY), &info)) base = info.dli_fbase;
  return base;
}

static int from_the_program(const void* caller) {
  Dl_info info;
  if (!dladdr(caller, &info)) return 0;
  if (info.dli_fname && strstr(info.dli_fname, "libstdc++")) return 1;
  return info.dli_fbase && info.dli_fbase == program_base();
}

static int armed(void) {
  const char* path = getenv("THREAD_START_PROBE_FILE");
  return path && access(path, F_OK) == 0;
}

static void note_refusal(void) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s.refused", getenv("THREAD_START_PROBE_FILE")) >=
      (int)sizeof path)
    return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, "x", 1);
  (void)written;
  close(fd);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!next) next = dlsym(RTLD_NEXT, "pthread_create");
  if (from_the_program(__builtin_return_address(0)) && armed()) {
    note_refusal();
    return EAGAIN;
  }
  return next(thread, attr, start, arg);
}
