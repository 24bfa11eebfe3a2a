// Benchmark probe, preloaded into the program: writes the wall-clock time (ms since the epoch) of
// the first bridge reply (the page's first get_state) to $TDM_FIRST_REPLY_FILE. Never built into
// the program.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

void webkit_script_message_reply_return_value(void* reply, void* value) {
  static void (*real)(void*, void*);
  static int answered;
  if (!real) real = (void (*)(void*, void*))dlsym(RTLD_NEXT, __func__);
  if (!answered) {
    answered = 1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* path = getenv("TDM_FIRST_REPLY_FILE");
    FILE* out = path ? fopen(path, "w") : NULL;
    if (out) {
      fprintf(out, "%lld\n", (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
      fclose(out);
    }
  }
  real(reply, value);
}
