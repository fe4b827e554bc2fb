// What the files of the OS layer share among themselves; nothing outside
// src/platform includes this.
#ifndef QUENTOR_PLATFORM_INTERNAL_H
#define QUENTOR_PLATFORM_INTERNAL_H

#include <stddef.h>

#include <type_traits>

#include "platform/calls.h"

// The real OS call of every entry of PlatformCalls, under the entry's own
// name and type: sys::close is the default of platform_calls.close. Each is
// defined in the file of its concern.
namespace sys {
#define QUENTOR_DECLARE_SYSTEM_CALL(name) std::remove_pointer_t<decltype(PlatformCalls::name)> name;
QUENTOR_PLATFORM_CALL_NAMES(QUENTOR_DECLARE_SYSTEM_CALL)
#undef QUENTOR_DECLARE_SYSTEM_CALL
}  // namespace sys

namespace platform_detail {

// Longest OS-side name the layer builds.
constexpr size_t OS_NAME_MAX = 4096;

// Records `error` as the reason of the failure at hand (platform_last_error)
// and leaves it in errno; returns -1.
int fail_with(int error);
// Records errno as the reason of the failure at hand.
void record_errno();
// Records `error` without touching errno.
void record_error(int error);

// Program-side name to OS name: every backslash becomes "/". False, with
// ENAMETOOLONG, when it does not fit `size`.
bool to_os_name(const char* name, char* out, size_t size);

// Splits an OS-side path into the directory to list ("." when it names none,
// "/" for the root) and, through `last` (when not null), its last component.
bool os_directory_of(const char* os_path, char* dir, size_t size, const char** last);

// Opens an OS-side name, retrying on EINTR, and never leaves the file on
// descriptor 0, 1 or 2: a write meant for standard output must not land in
// a message base. Returns the descriptor, or -1 (reason recorded).
int open_above_std(const char* os_name, int flags, unsigned mode);

}  // namespace platform_detail

#endif
