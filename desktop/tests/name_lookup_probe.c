/* Preloaded into the program by its tests: writes every host name that the process (or any
 * process it starts, which inherit the preload: the web engine's among them) asks the resolver
 * for, one a line, to $NAME_LOOKUP_PROBE_FILE. The lookup itself then goes on as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* name) {
  const char* path = getenv("NAME_LOOKUP_PROBE_FILE");
  if (!path || !name) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t n = strlen(name);
  char line[1024];
  if (n > sizeof line - 1) n = sizeof line - 1;
  memcpy(line, name, n);
  line[n] = '\n';
  ssize_t written = write(fd, line, n + 1); /* one write: lines of threads do not mix */
  (void)written;
  close(fd);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  static int (*next)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  if (!next) next = dlsym(RTLD_NEXT, "getaddrinfo");
  note(node);
  return next(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name) {
  static struct hostent* (*next)(const char*);
  if (!next) next = dlsym(RTLD_NEXT, "gethostbyname");
  note(name);
  return next(name);
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t len,
                    struct hostent** result, int* err) {
  static int (*next)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
  if (!next) next = dlsym(RTLD_NEXT, "gethostbyname_r");
  note(name);
  return next(name, ret, buf, len, result, err);
}

int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf, size_t len,
                     struct hostent** result, int* err) {
  static int (*next)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*);
  if (!next) next = dlsym(RTLD_NEXT, "gethostbyname2_r");
  note(name);
  return next(name, af, ret, buf, len, result, err);
}
