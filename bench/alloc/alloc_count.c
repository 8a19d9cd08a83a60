// Counts heap allocations, preloaded into a process (LD_PRELOAD). The counts live in a file
// mapped shared (ALLOC_COUNT_FILE), one slot per thread, so a harness reads them at any moment
// without signals or stopping the process. Every call is passed on to glibc's own allocator.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc_count.h"

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static struct alloc_count_file* table;
static struct alloc_count_file fallback;  // until the file is mapped, or when there is none
static __thread struct alloc_count_slot* mine;

__attribute__((constructor)) static void map_table(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(struct alloc_count_file)) == 0) {
    void* p =
        mmap(NULL, sizeof(struct alloc_count_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      ((struct alloc_count_file*)p)->magic = ALLOC_COUNT_MAGIC;
      table = p;
    }
  }
  close(fd);
}

static struct alloc_count_slot* slot(void) {
  if (mine) return mine;
  struct alloc_count_file* t = table ? table : &fallback;
  unsigned i = atomic_fetch_add_explicit((_Atomic unsigned*)&t->used, 1, memory_order_relaxed);
  // Threads past the last slot share it.
  if (i >= ALLOC_COUNT_SLOTS) i = ALLOC_COUNT_SLOTS - 1;
  struct alloc_count_slot* s = &t->slots[i];
  s->tid = (int32_t)syscall(SYS_gettid);
  // Before the table is mapped (the loader's own allocations) the slot is not kept.
  if (table) mine = s;
  return s;
}

static inline void count(unsigned kind, size_t bytes) {
  struct alloc_count_slot* s = slot();
  s->calls[kind]++;
  s->bytes[kind] += bytes;
}

void* malloc(size_t n) {
  count(ALLOC_MALLOC, n);
  return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
  count(ALLOC_CALLOC, k * n);
  return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
  count(ALLOC_REALLOC, n);
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (p) count(ALLOC_FREE, 0);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  count(ALLOC_ALIGNED, n);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

// libstdc++'s operator new calls malloc (counted there); these count how many of the mallocs
// came through it.
static void* new_counted(size_t n) {
  slot()->calls[ALLOC_NEW]++;
  for (;;) {
    void* p = malloc(n ? n : 1);
    if (p) return p;
    abort();
  }
}
void* _Znwm(size_t n) { return new_counted(n); }
void* _Znam(size_t n) { return new_counted(n); }
void* _ZnwmRKSt9nothrow_t(size_t n, const void* t) {
  (void)t;
  return malloc(n ? n : 1);
}
void* _ZnamRKSt9nothrow_t(size_t n, const void* t) {
  (void)t;
  return malloc(n ? n : 1);
}
