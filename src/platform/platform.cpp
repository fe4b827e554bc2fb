// The call table's defaults and the layer's record of the last failure (see
// calls.h). The real calls themselves sit in the file of their concern.
#include "platform/platform.h"

#include <errno.h>
#include <string.h>

#include "platform/internal.h"

namespace {

thread_local int g_last_error = 0;

// Constant: the table holds its defaults before any code runs.
constexpr PlatformCalls default_calls() {
    PlatformCalls c{};
#define QUENTOR_SET_DEFAULT(name) c.name = sys::name;
    QUENTOR_PLATFORM_CALL_NAMES(QUENTOR_SET_DEFAULT)
#undef QUENTOR_SET_DEFAULT
    return c;
}

// An entry added to PlatformCalls but not to the list of names would keep
// no default.
#define QUENTOR_COUNT_CALL(name) +1
constexpr size_t CALL_COUNT = 0 QUENTOR_PLATFORM_CALL_NAMES(QUENTOR_COUNT_CALL);
#undef QUENTOR_COUNT_CALL
static_assert(sizeof(PlatformCalls) == CALL_COUNT * sizeof(void (*)()),
              "every entry of PlatformCalls is in QUENTOR_PLATFORM_CALL_NAMES");

constexpr PlatformCalls DEFAULT_CALLS = default_calls();

}  // namespace

PlatformCalls platform_calls = DEFAULT_CALLS;

void platform_restore_defaults() {
    platform_calls = DEFAULT_CALLS;
}

int platform_last_error() {
    return g_last_error;
}

const char* error_text(int error) {
    return ::strerror(error);
}

namespace platform_detail {

int fail_with(int error) {
    g_last_error = error;
    errno = error;
    return -1;
}

void record_errno() {
    g_last_error = errno;
}

void record_error(int error) {
    g_last_error = error;
}

}  // namespace platform_detail
