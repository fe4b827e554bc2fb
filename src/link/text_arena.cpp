/*
 * Hands out space for byte strings from the end of the last chunk, opening a new chunk when a
 * string does not fit. A reference packs the chunk's position above the offset within it, so
 * growing the chunk table moves pointers to chunks but no text. Appending hands over whole chunks
 * without copying their bytes.
 */
#include "link/text_arena.h"

#include <string.h>

#include "platform/platform.h"

uint8_t* arena_reserve(TextArena* arena, uint32_t length, uint32_t* ref) {
    if (length > ARENA_CHUNK_SIZE)
        return nullptr;
    // The subtraction cannot wrap, as used never exceeds the chunk size. With 1048570 bytes used,
    // a string of 10 finds 6 left and opens a new chunk; those 6 stay unused.
    if (arena->chunk_count == 0 || ARENA_CHUNK_SIZE - arena->used < length) {
        if (arena->chunk_count == ARENA_MAX_CHUNKS)
            return nullptr;
        if (arena->chunk_count == arena->chunk_capacity) {
            uint32_t capacity = arena->chunk_capacity ? arena->chunk_capacity * 2 : 16;
            // Doubling can overshoot after an append set an odd capacity: 3000 would give 6000,
            // cut to 4096.
            if (capacity > ARENA_MAX_CHUNKS)
                capacity = ARENA_MAX_CHUNKS;
            uint8_t** chunks = static_cast<uint8_t**>(mem_alloc(capacity * sizeof(uint8_t*)));
            if (chunks == nullptr)
                return nullptr;
            if (arena->chunk_count)
                memcpy(chunks, arena->chunks, arena->chunk_count * sizeof(uint8_t*));
            mem_free(arena->chunks);
            arena->chunks = chunks;
            arena->chunk_capacity = capacity;
        }
        uint8_t* chunk = static_cast<uint8_t*>(mem_alloc(ARENA_CHUNK_SIZE));
        if (chunk == nullptr)
            return nullptr;
        // Counted only once the chunk exists, so a failed allocation leaves the earlier strings
        // and the count intact.
        arena->chunks[arena->chunk_count++] = chunk;
        arena->used = 0;
    }
    *ref = ((arena->chunk_count - 1) << ARENA_CHUNK_BITS) | arena->used;
    uint8_t* place = arena->chunks[arena->chunk_count - 1] + arena->used;
    arena->used += length;
    return place;
}

bool arena_add(TextArena* arena, const uint8_t* bytes, uint32_t length, uint32_t* ref) {
    uint8_t* place = arena_reserve(arena, length, ref);
    if (place == nullptr)
        return false;
    if (length)
        memcpy(place, bytes, length);
    return true;
}

bool arena_append(TextArena* into, TextArena* from, uint32_t* shift) {
    // With 3 chunks here, the shift is 3 << 20 = 3145728, and reference 5 becomes 3145733.
    const uint32_t base = into->chunk_count;
    *shift = 0;
    if (from->chunk_count == 0)
        return true;
    if (uint64_t{base} + from->chunk_count > ARENA_MAX_CHUNKS)
        return false;
    const uint32_t total = base + from->chunk_count;
    if (total > into->chunk_capacity) {
        uint8_t** chunks = static_cast<uint8_t**>(mem_alloc_zeroed(total, sizeof(uint8_t*)));
        if (chunks == nullptr)
            return false;
        if (base > 0)
            memcpy(chunks, into->chunks, base * sizeof(uint8_t*));
        mem_free(into->chunks);
        into->chunks = chunks;
        into->chunk_capacity = total;
    }
    memcpy(into->chunks + base, from->chunks, from->chunk_count * sizeof(uint8_t*));
    into->chunk_count = total;
    // Marks the last chunk full, since the fill level of the moved chunk is not carried over.
    into->used = ARENA_CHUNK_SIZE;
    *shift = base << ARENA_CHUNK_BITS;
    // Frees the pointer table alone; the chunks now belong to the other arena.
    mem_free(from->chunks);
    *from = EMPTY_ARENA;
    return true;
}

void arena_free(TextArena* arena) {
    for (uint32_t i = 0; i < arena->chunk_count; ++i)
        mem_free(arena->chunks[i]);
    mem_free(arena->chunks);
    *arena = EMPTY_ARENA;
}
