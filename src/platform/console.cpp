// Console output (see console.h), and the real console calls of the table.
#include "platform/console.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/memory.h"

using namespace platform_detail;

namespace {

// Returns `length` once every byte is out, or -1 with errno set. After a failure, part of the text
// may already have been written, and the count is not reported.
long write_all(int fd, const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

}  // namespace

namespace sys {

long console_write(const char* text, size_t length) {
    return write_all(1, text, length);
}
long error_write(const char* text, size_t length) {
    return write_all(2, text, length);
}
int terminal_columns() {
    struct winsize size;
    if (::isatty(1) && ::ioctl(1, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return -1;
}

}  // namespace sys

namespace {

// A console write that fails (a full disk, a closed pipe, a closed standard
// output) is recorded and otherwise passed over: the run goes on.
void console_write(const char* text, size_t length) {
    if (platform_calls.console_write(text, length) < 0)
        record_errno();
}

}  // namespace

void console_print(const char* format, ...) {
    char local[1024];
    va_list args;
    va_start(args, format);
    // The result is the full length without the terminator, even when the text was cut. With 1024
    // bytes here, 1023 characters still fit; 1024 take the heap path.
    int n = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof local) {
        console_write(local, static_cast<size_t>(n));
        return;
    }
    char* big = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
    // Without memory the whole text is dropped, not printed cut short.
    if (big == nullptr)
        return;
    // The first formatting used up `args`, so the list must be started again before the second.
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    console_write(big, static_cast<size_t>(n));
    mem_free(big);
}

void console_write_text(const char* text) {
    console_write(text, strlen(text));
}

void console_write_bytes(const char* text, size_t length) {
    platform_calls.console_write(text, length);
}

void console_error_text(const char* text) {
    // A failure here is not recorded, so platform_last_error keeps the reason that is being
    // reported.
    platform_calls.error_write(text, strlen(text));
}

size_t console_columns() {
    int columns = platform_calls.terminal_columns();
    // 0 means the width is unknown: no terminal, or one that reports no columns.
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

namespace {

void error_text_write(const char* text, size_t length) {
    platform_calls.error_write(text, length);
}

// Writes the name through `write` in pieces, control bytes shown as "?".
void write_shown_name(void (*write)(const char*, size_t), const char* name) {
    char piece[256];
    size_t n = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        // Where char is signed, bytes from 128 up would be negative and count as control bytes;
        // unsigned, they pass unchanged, so UTF-8 names stay readable.
        unsigned char c = static_cast<unsigned char>(*p);
        piece[n++] = c < 32 || c == 127 ? '?' : *p;
        // A full piece goes out at once, so a name of any length needs no allocation: 300 bytes
        // leave as 256 and then 44.
        if (n == sizeof piece) {
            write(piece, n);
            n = 0;
        }
    }
    if (n > 0)
        write(piece, n);
}

}  // namespace

void console_write_name(const char* name) {
    write_shown_name(console_write, name);
}

void console_error_name(const char* name) {
    write_shown_name(error_text_write, name);
}

// Only `file` has its control bytes replaced; `reason` is written as it is, so it must be plain
// text without a line end.
void console_error_cause(const char* file, const char* reason) {
    console_error_text("quentor: ");
    console_error_name(file);
    console_error_text(": ");
    console_error_text(reason);
    console_error_text("\n");
}
