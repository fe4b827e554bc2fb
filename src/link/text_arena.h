// An append-only store of short byte strings for one area pass. Strings are
// kept in 1 MiB chunks that never move, so a reference stays valid while the
// arena grows; a string never spans two chunks.
#ifndef QUENTOR_LINK_TEXT_ARENA_H
#define QUENTOR_LINK_TEXT_ARENA_H

#include <stdint.h>

constexpr uint32_t ARENA_CHUNK_BITS = 20;
constexpr uint32_t ARENA_CHUNK_SIZE = 1u << ARENA_CHUNK_BITS;
constexpr uint32_t ARENA_MAX_CHUNKS = 1u << (32 - ARENA_CHUNK_BITS);

struct TextArena {
    uint8_t** chunks;
    uint32_t chunk_count;
    uint32_t chunk_capacity;
    uint32_t used;  // bytes used in the last chunk
};

constexpr TextArena EMPTY_ARENA = {nullptr, 0, 0, 0};

// Copies `length` bytes (at most ARENA_CHUNK_SIZE) into the arena and gives
// their reference. False when memory cannot be had.
bool arena_add(TextArena* arena, const uint8_t* bytes, uint32_t length, uint32_t* ref);

// Reserves `length` bytes and gives a pointer to fill them in place.
uint8_t* arena_reserve(TextArena* arena, uint32_t length, uint32_t* ref);

inline const uint8_t* arena_text(const TextArena& arena, uint32_t ref) {
    return arena.chunks[ref >> ARENA_CHUNK_BITS] + (ref & (ARENA_CHUNK_SIZE - 1));
}

// Moves the chunks of `from` behind those of `into` and leaves `from`
// empty; a reference r into `from` is r + *shift in `into` afterwards (0 when `from` holds none).
// The next string added to `into` starts a chunk of its own. False when memory cannot be had or the
// chunks do not fit; both arenas are then unchanged.
bool arena_append(TextArena* into, TextArena* from, uint32_t* shift);

// Releases every chunk and leaves the arena empty.
void arena_free(TextArena* arena);

#endif
