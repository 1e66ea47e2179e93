// Preloaded into a child interpreter: lists the destructors that the extension
// registers to run at exit, for its objects of static storage. A namespace-
// scope object registers its destructor when the library loads, a function-
// local one when it is first made, so the child makes its calls first.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int (*at_exit_fn)(void (*)(void*), void*, void*);

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static char seen[16384];
static size_t used;

int __cxa_atexit(void (*destructor)(void*), void* object, void* dso) {
  static at_exit_fn next;
  if (!next) next = (at_exit_fn)dlsym(RTLD_NEXT, "__cxa_atexit");
  Dl_info from, what;
  if (dso && dladdr(dso, &from) && from.dli_fname && strstr(from.dli_fname, "_rozodudo")) {
    const char* name = dladdr((void*)destructor, &what) && what.dli_sname ? what.dli_sname : "";
    pthread_mutex_lock(&guard);
    if (used < sizeof seen)
      used += snprintf(seen + used, sizeof seen - used, "%s object+%#lx destructor+%#lx\n", name,
                       (unsigned long)((uintptr_t)object - (uintptr_t)from.dli_fbase),
                       (unsigned long)((uintptr_t)destructor - (uintptr_t)from.dli_fbase));
    pthread_mutex_unlock(&guard);
  }
  return next(destructor, object, dso);
}

const char* registered_at_exit(void) { return seen; }
