// Memory blocks (see memory.h), and the real allocation calls of the table.
#include "platform/memory.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/internal.h"
#include "platform/threads.h"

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

namespace {

// Zeroing a large block is mostly the system supplying its pages on first
// touch, one fault a page: a block of two ZERO_PART_MIN parts or more is
// zeroed in parts on several threads, whose faults are served at the same
// time (a part's faults take some milliseconds, a thread's start some
// microseconds).
constexpr size_t ZERO_PART_MIN = size_t{8} << 20;

struct ZeroPart {
    uint8_t* begin;
    size_t length;
};

void zero_part(void* arg) {
    ZeroPart* part = static_cast<ZeroPart*>(arg);
    memset(part->begin, 0, part->length);
}

void zero_block(uint8_t* block, size_t length) {
    unsigned parts = static_cast<unsigned>(length / ZERO_PART_MIN);
    if (parts > 1) {
        unsigned processors = processor_count();
        if (parts > processors)
            parts = processors;
        if (parts > THREADS_RUN_MAX)
            parts = THREADS_RUN_MAX;
    }
    if (parts < 2) {
        memset(block, 0, length);
        return;
    }
    ZeroPart each[THREADS_RUN_MAX];
    void* args[THREADS_RUN_MAX];
    for (unsigned t = 0; t < parts; ++t) {
        size_t begin = length / parts * t;
        size_t end = t + 1 == parts ? length : length / parts * (t + 1);
        each[t] = ZeroPart{block + begin, end - begin};
        args[t] = &each[t];
    }
    threads_run(zero_part, args, parts);
}

}  // namespace

void* mem_alloc_zeroed(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        record_error(ENOMEM);
        return nullptr;
    }
    void* block = mem_alloc(count * size);
    if (block != nullptr)
        zero_block(static_cast<uint8_t*>(block), count * size);
    return block;
}

void mem_free(void* block) {
    if (block != nullptr)
        platform_calls.release(block);
}
