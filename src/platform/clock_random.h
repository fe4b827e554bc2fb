// The monotonic clock and the system's random source.
#ifndef QUENTOR_PLATFORM_CLOCK_RANDOM_H
#define QUENTOR_PLATFORM_CLOCK_RANDOM_H

#include <stddef.h>
#include <stdint.h>

// Nanoseconds on a clock that only moves forward, from an arbitrary start:
// for timing the steps of a run, never for dates.
uint64_t clock_now_ns();

// Fills `buffer` from the system's random source. False when it gives
// nothing.
bool random_fill(void* buffer, size_t length);

#endif
