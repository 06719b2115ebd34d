/* A test's LD_PRELOAD library: records the name of every variable that the
 * code of the process's own executable asks getenv or secure_getenv for,
 * one line "<executable>\t<name>" each, appended to the file that
 * $VRL_GETENV_RECORD names as the process starts; and, where
 * $VRL_GETENV_ANSWERED names a file, the name of every variable that any code
 * of the process (a library's too) asked for and was given a value, one line
 * each. Both are taken from the environment the kernel handed the process
 * (/proc/self/environ), since a run another user started has trimmed its
 * own by the time this library's initializer runs. Built without
 * sanitizers: it also loads into the programs the program runs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int record = -1;
static int answered = -1;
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

/* The file the variable `name` of the environment the process started with
 * names, opened for appending; -1 where it names none. */
static int open_named_by(const char* name) {
  static char start[65536];
  static ssize_t length = -1;
  if (length < 0) {
    length = 0;
    const int fd = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (ssize_t n; length < (ssize_t)sizeof start - 1 &&
                    (n = read(fd, start + length, sizeof start - 1 - length)) > 0;)
      length += n;
    close(fd);
    start[length] = '\0';
  }
  const size_t size = strlen(name);
  for (ssize_t at = 0; at < length; at += (ssize_t)strlen(start + at) + 1) {
    if (strncmp(start + at, name, size) == 0 && start[at + size] == '=')
      return open(start + at + size + 1, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  return -1;
}

/* From the first call on: other libraries' initializers may ask before
 * this one's runs. */
static int started;

__attribute__((constructor)) static void start_recording(void) {
  if (started) return;
  started = 1;
  next_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  next_secure_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  executable[length > 0 ? length : 0] = '\0';
  dl_iterate_phdr(executable_segments, NULL);
  record = open_named_by("VRL_GETENV_RECORD");
  answered = open_named_by("VRL_GETENV_ANSWERED");
}

/* A variable that was given a value, whoever asked. */
static void note_answered(const char* name, const char* value) {
  if (answered < 0 || name == NULL || value == NULL) return;
  char line[512];
  size_t length = strlen(name);
  if (length + 1 > sizeof line) length = sizeof line - 1;
  memcpy(line, name, length);
  line[length] = '\n';
  (void)!write(answered, line, length + 1);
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
  start_recording();
  if (next_getenv == NULL) next_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  note(name, __builtin_return_address(0));
  char* value = next_getenv(name);
  note_answered(name, value);
  return value;
}

char* secure_getenv(const char* name) {
  start_recording();
  if (next_secure_getenv == NULL)
    next_secure_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  note(name, __builtin_return_address(0));
  char* value = next_secure_getenv(name);
  note_answered(name, value);
  return value;
}
