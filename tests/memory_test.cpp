// Zero-filled blocks: a large block is zeroed in parts on several threads,
// and every byte is zero whether the threads could be had or not (the
// blocks are given other bytes first, as reused memory holds).
#include "platform/memory.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include "platform/calls.h"
#include "support/fault_plan.h"

namespace {

void* (*g_real_alloc)(size_t) = nullptr;

// Blocks that hold other bytes, as reused memory does.
void* dirty_alloc(size_t size) {
    void* block = g_real_alloc(size);
    if (block != nullptr)
        memset(block, 0xA5, size);
    return block;
}

// The first byte of `block` that is not zero, or `size`.
size_t first_nonzero(const uint8_t* block, size_t size) {
    for (size_t k = 0; k < size; ++k)
        if (block[k] != 0)
            return k;
    return size;
}

TEST(MemAllocZeroed, LargeBlocksAreZeroedOnSeveralThreadsWhereThereAreAny) {
    // Sizes around the parts' bounds, with an odd tail for the last part.
    const size_t MIB = size_t{1} << 20;
    struct Case {
        size_t size;
        long processors;
        bool threads_fail;
        int thread_starts;
    };
    const Case cases[] = {
        {15 * MIB, 4, false, 0},         // one part: below two of 8 MiB
        {16 * MIB, 4, false, 1},         // two parts
        {100 * MIB + 13, 4, false, 3},   // as many parts as processors
        {100 * MIB + 13, 1, false, 0},   // one processor: this thread alone
        {100 * MIB + 13, 64, false, 7},  // at most eight parts
        {100 * MIB + 13, 4, true, 3},    // no thread: this thread zeroes every part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.processors) +
                     " processors" + (c.threads_fail ? ", no thread" : ""));
        FaultPlan plan;
        plan.processors(c.processors);
        if (c.threads_fail)
            plan.fail(FaultCall::THREAD_START, 1, EAGAIN, true);
        g_real_alloc = platform_calls.alloc;
        platform_calls.alloc = dirty_alloc;
        uint8_t* block = static_cast<uint8_t*>(mem_alloc_zeroed(c.size, 1));
        platform_calls.alloc = g_real_alloc;
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(plan.calls(FaultCall::THREAD_START), c.thread_starts);
        EXPECT_EQ(first_nonzero(block, c.size), c.size);
        mem_free(block);
    }
}

}  // namespace
