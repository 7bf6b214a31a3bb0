/* Per-heap limits for the embedded Duktape engine: an execution deadline and
 * a memory ceiling. One corvane_duk_heap_guard is the user data of one heap;
 * it is read and written only by the thread that runs that heap. */
#ifndef CORVANE_DUK_HEAP_H
#define CORVANE_DUK_HEAP_H

#include <stddef.h>
#include <stdint.h>

#include "duktape.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct corvane_duk_heap_guard {
  int64_t deadline_ns; /* CLOCK_MONOTONIC time after which the script is stopped */
  int armed;           /* deadline in force (a script is running) */
  int expired;         /* the deadline has passed during the current run */
  size_t mem_used;     /* bytes held by the heap */
  size_t mem_limit;    /* allocations beyond this fail (0: no ceiling) */
} corvane_duk_heap_guard;

/* Monotonic clock in nanoseconds. */
int64_t corvane_duk_now_ns(void);

/* Asked by the engine every few instructions: true stops the running script
 * with a RangeError, and keeps stopping it (a script cannot catch its way
 * out) until the guard is disarmed. */
duk_bool_t corvane_duk_exec_timeout_check(void *udata);

/* Stops every script of the process, now and from now on (the process is
 * ending). Any thread. */
void corvane_duk_stop_all_scripts(void);

/* Allocation functions for duk_create_heap() that count against mem_limit. */
void *corvane_duk_alloc(void *udata, duk_size_t size);
void *corvane_duk_realloc(void *udata, void *ptr, duk_size_t size);
void corvane_duk_free(void *udata, void *ptr);

#if defined(__cplusplus)
}
#endif

#endif /* CORVANE_DUK_HEAP_H */
