// Layout of the file that alloc_count.so keeps its counts in (read by bench/alloc/count.py).
#pragma once
#include <stdint.h>

#define ALLOC_COUNT_MAGIC 0x616c6c6f63637431ull
#define ALLOC_COUNT_SLOTS 256
enum {
  ALLOC_MALLOC,
  ALLOC_CALLOC,
  ALLOC_REALLOC,
  ALLOC_ALIGNED,
  ALLOC_FREE,
  ALLOC_NEW,
  ALLOC_KINDS
};

struct alloc_count_slot {
  int32_t tid;
  int32_t pad;
  uint64_t calls[8];
  uint64_t bytes[8];
};

struct alloc_count_file {
  uint64_t magic;
  uint32_t used;
  uint32_t pad;
  struct alloc_count_slot slots[ALLOC_COUNT_SLOTS];
};
