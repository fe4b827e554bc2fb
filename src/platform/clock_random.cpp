// The monotonic clock and the random source (see clock_random.h), and their
// real calls of the table.
#include "platform/clock_random.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include "platform/internal.h"

using namespace platform_detail;

namespace sys {

uint64_t monotonic_ns() {
    struct timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    // The seconds are widened to 64 bits before the multiplication, so the product cannot wrap in
    // a narrower type: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
long random_bytes(void* buffer, size_t length) {
    return ::getrandom(buffer, length, 0);
}

}  // namespace sys

uint64_t clock_now_ns() {
    return platform_calls.monotonic_ns();
}

bool random_fill(void* buffer, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        // The source may give fewer bytes than asked, so each turn asks only for the rest.
        long n = platform_calls.random_bytes(p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO is recorded; going on would loop forever.
        if (n <= 0) {
            record_error(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
