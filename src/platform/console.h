// Console output: standard output and standard error.
#ifndef QUENTOR_PLATFORM_CONSOLE_H
#define QUENTOR_PLATFORM_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

// Formatted printing to standard output.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the text as it stands.
void console_write_text(const char* text);

// Writes `length` bytes of text as they stand.
void console_write_bytes(const char* text, size_t length);

// Writes the text as it stands to standard error.
void console_error_text(const char* text);

// The width of the terminal on standard output in columns; 0 when standard
// output is no terminal.
size_t console_columns();

// Writes `name` to standard output with every control byte (below 32, and
// 127) shown as "?": names come from command lines, logs, configurations and
// directories, and none may reach the terminal as an escape sequence.
void console_write_name(const char* name);

// The same on standard error.
void console_error_name(const char* name);

// "quentor: <file>: <reason>" and a line end on standard error, the file
// name shown as console_error_name shows it: the cause of a failure whose
// message went to standard output.
void console_error_cause(const char* file, const char* reason);

#endif
