/* Execution deadline and memory ceiling of one Duktape heap. */
#include "corvane_duk_heap.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int64_t corvane_duk_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + (int64_t)ts.tv_nsec;
}

/* Set once when the process is told to end: every running script stops. */
static atomic_int corvane_duk_stopping;

void corvane_duk_stop_all_scripts(void) { atomic_store(&corvane_duk_stopping, 1); }

duk_bool_t corvane_duk_exec_timeout_check(void *udata) {
  corvane_duk_heap_guard *g = (corvane_duk_heap_guard *)udata;
  struct timespec ts;
  if (g == NULL) return 0;
  if (g->expired) return 1;
  if (atomic_load_explicit(&corvane_duk_stopping, memory_order_relaxed)) {
    g->expired = 1;
    return 1;
  }
  if (!g->armed) return 0;
  /* Asked every few instructions: the coarse clock (same time line, a few
   * milliseconds' resolution) is read without a system call. */
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  if ((int64_t)ts.tv_sec * 1000000000LL + (int64_t)ts.tv_nsec >= g->deadline_ns) {
    g->expired = 1;
    return 1;
  }
  return 0;
}

/* Every block carries its size in a header so that realloc and free can keep
 * the count; the header keeps the strictest alignment malloc gives. */
typedef union corvane_duk_block {
  size_t size;
  max_align_t align;
} corvane_duk_block;

void *corvane_duk_alloc(void *udata, duk_size_t size) {
  return corvane_duk_realloc(udata, NULL, size);
}

void *corvane_duk_realloc(void *udata, void *ptr, duk_size_t size) {
  corvane_duk_heap_guard *g = (corvane_duk_heap_guard *)udata;
  corvane_duk_block *old = ptr ? (corvane_duk_block *)ptr - 1 : NULL;
  size_t old_size = old ? old->size : 0;
  corvane_duk_block *blk;
  if (size == 0) {
    corvane_duk_free(udata, ptr);
    return NULL;
  }
  if (size > (size_t)-1 - sizeof(corvane_duk_block)) return NULL;
  if (g->mem_limit != 0 && size > old_size &&
      (size - old_size > g->mem_limit || g->mem_used + (size - old_size) > g->mem_limit)) {
    return NULL; /* the engine collects garbage and retries, then raises an error */
  }
  blk = (corvane_duk_block *)realloc(old, sizeof(corvane_duk_block) + size);
  if (blk == NULL) return NULL;
  g->mem_used = g->mem_used - old_size + size;
  blk->size = size;
  return blk + 1;
}

void corvane_duk_free(void *udata, void *ptr) {
  corvane_duk_heap_guard *g = (corvane_duk_heap_guard *)udata;
  corvane_duk_block *blk;
  if (ptr == NULL) return;
  blk = (corvane_duk_block *)ptr - 1;
  g->mem_used -= blk->size;
  free(blk);
}
