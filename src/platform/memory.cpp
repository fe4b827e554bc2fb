// Memory blocks (see memory.h), and the real allocation calls of the table.
#include "platform/memory.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/internal.h"

using namespace platform_detail;

namespace sys {

void* alloc(size_t size) {
    return ::malloc(size ? size : 1);
}
void release(void* block) {
    ::free(block);
}

}  // namespace sys

void* mem_alloc(size_t size) {
    void* block = platform_calls.alloc(size);
    if (block == nullptr)
        record_error(ENOMEM);
    return block;
}

void* mem_alloc_zeroed(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        record_error(ENOMEM);
        return nullptr;
    }
    void* block = mem_alloc(count * size);
    if (block != nullptr)
        memset(block, 0, count * size);
    return block;
}

void mem_free(void* block) {
    if (block != nullptr)
        platform_calls.release(block);
}
