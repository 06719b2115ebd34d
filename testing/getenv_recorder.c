/* A test's LD_PRELOAD library: records the name of every variable that the
 * code of the process's own executable asks getenv or secure_getenv for,
 * one line "<executable>\t<name>" each, appended to the file that
 * $VRL_GETENV_RECORD names as the process starts (the variable may be gone
 * later, as a run another user started keeps only its listed variables).
 * What the libraries ask for is not recorded. Built without sanitizers: it
 * also loads into the programs the program runs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int record = -1;
static char executable[512];
static uintptr_t segment_start[32];
static uintptr_t segment_end[32];
static int segments;

static char* (*next_getenv)(const char*);
static char* (*next_secure_getenv)(const char*);

/* The loaded segments of the first object, the executable. */
static int executable_segments(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  for (int i = 0; i < info->dlpi_phnum && segments < 32; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    segment_start[segments] = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
    segment_end[segments] = segment_start[segments] + info->dlpi_phdr[i].p_memsz;
    ++segments;
  }
  return 1;
}

__attribute__((constructor)) static void start_recording(void) {
  next_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  next_secure_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  executable[length > 0 ? length : 0] = '\0';
  dl_iterate_phdr(executable_segments, NULL);
  const char* path = next_getenv != NULL ? next_getenv("VRL_GETENV_RECORD") : NULL;
  if (path != NULL) record = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
}

static void note(const char* name, const void* caller) {
  if (record < 0 || name == NULL) return;
  const uintptr_t at = (uintptr_t)caller;
  int own = 0;
  for (int i = 0; i < segments; ++i) own |= at >= segment_start[i] && at < segment_end[i];
  if (!own) return;
  char line[1024];
  const size_t head = strlen(executable);
  size_t length = strlen(name);
  if (head + length + 2 > sizeof line) length = sizeof line - head - 2;
  memcpy(line, executable, head);
  line[head] = '\t';
  memcpy(line + head + 1, name, length);
  line[head + 1 + length] = '\n';
  /* One write of a line on an O_APPEND descriptor: lines of several
   * threads and processes do not mix. */
  (void)!write(record, line, head + length + 2);
}

char* getenv(const char* name) {
  if (next_getenv == NULL) next_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  note(name, __builtin_return_address(0));
  return next_getenv(name);
}

char* secure_getenv(const char* name) {
  if (next_secure_getenv == NULL)
    next_secure_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  note(name, __builtin_return_address(0));
  return next_secure_getenv(name);
}
