// Preloaded into a program under test so that it finds no machine id: opening either id file
// fails with ENOENT, as on a machine that has none. Needs no privilege (no mount namespace).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int hidden(const char* path) {
  return path &&
         (strcmp(path, "/etc/machine-id") == 0 || strcmp(path, "/var/lib/dbus/machine-id") == 0);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

FILE* fopen(const char* path, const char* mode) {
  if (hidden(path)) return errno = ENOENT, NULL;
  return REAL(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (hidden(path)) return errno = ENOENT, NULL;
  return REAL(fopen64)(path, mode);
}

#define OPEN_WRAPPER(name, ...)                  \
  {                                              \
    mode_t mode = 0;                             \
    if (flags & (O_CREAT | O_TMPFILE)) {         \
      va_list ap;                                \
      va_start(ap, flags);                       \
      mode = va_arg(ap, mode_t);                 \
      va_end(ap);                                \
    }                                            \
    if (hidden(path)) return errno = ENOENT, -1; \
    return REAL(name)(__VA_ARGS__, flags, mode); \
  }

int open(const char* path, int flags, ...)
    OPEN_WRAPPER(open, path) int open64(const char* path, int flags, ...)
        OPEN_WRAPPER(open64, path) int openat(int dir, const char* path, int flags, ...)
            OPEN_WRAPPER(openat, dir, path) int openat64(int dir, const char* path, int flags, ...)
                OPEN_WRAPPER(openat64, dir, path)
