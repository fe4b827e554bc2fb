// The moments of one area pass, for measuring where its time goes (the
// benchmark runs a pass in-process with a record). Each moment is a reading of
// clock_now_ns, 0 for a step the pass did not reach; they tell the steps of a
// pass that ends with "OK". A pass given no record reads no clock.
#ifndef QUENTOR_MSGBASE_PASS_TIMINGS_H
#define QUENTOR_MSGBASE_PASS_TIMINGS_H

#include <stdint.h>

#include "platform/platform.h"

struct PassTimings {
    uint64_t started;   // the pass begins
    uint64_t locked;    // the base lock is taken
    uint64_t indexed;   // the index is read and the record table is set up
    uint64_t parsed;    // every message is read and its identifiers parsed
    uint64_t linked;    // links made (without linking: right after parsed)
    uint64_t written;   // the changed headers are written back
    uint64_t flushed;   // the flush of the data file has returned
    uint64_t released;  // the data file is closed, and with it the base lock
    // Nanoseconds between indexed and parsed spent in reads of the data
    // file; the rest of that stretch is the work on the bytes read.
    uint64_t reading;
};

inline void pass_stamp(PassTimings* timings, uint64_t PassTimings::*moment) {
    if (timings != nullptr)
        timings->*moment = clock_now_ns();
}

// The clock when there is a record, else 0; the start of a stretch for
// pass_add_reading.
inline uint64_t pass_clock(const PassTimings* timings) {
    return timings != nullptr ? clock_now_ns() : 0;
}

inline void pass_add_reading(PassTimings* timings, uint64_t since) {
    if (timings != nullptr)
        timings->reading += clock_now_ns() - since;
}

#endif
