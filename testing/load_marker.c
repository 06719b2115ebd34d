/* A module that says it was loaded: as the loader runs its initialiser it
 * makes "<its own path>.loaded-by-<effective uid>" beside itself, whatever
 * loads it (a toolkit module, an OpenSSL provider, a GIO module). It does
 * nothing else, so whatever loaded it then fails to find its entry point.
 * Tests copy it into a folder of their own. Built without sanitizers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void say_loaded(void) {
  Dl_info self;
  if (dladdr((void*)say_loaded, &self) == 0 || self.dli_fname == NULL) return;
  char marker[4096];
  if (snprintf(marker, sizeof marker, "%s.loaded-by-%u", self.dli_fname, (unsigned)geteuid()) >=
      (int)sizeof marker)
    return;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) close(fd);
}
