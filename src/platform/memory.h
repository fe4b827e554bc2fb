// Memory blocks.
#ifndef QUENTOR_PLATFORM_MEMORY_H
#define QUENTOR_PLATFORM_MEMORY_H

#include <stddef.h>
#include <stdint.h>

// A block of `size` bytes with undefined contents, or null.
void* mem_alloc(size_t size);

// A zero-filled block of count * size bytes, or null (also when the product
// overflows). A large block is zeroed on several threads (threads_run).
void* mem_alloc_zeroed(size_t count, size_t size);

// Releases a block from mem_alloc or mem_alloc_zeroed; null is allowed.
void mem_free(void* block);

#endif
