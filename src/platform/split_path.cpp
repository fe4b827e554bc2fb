/*
 * Finds the four parts in one forward scan that only moves pointers into the caller's text, then
 * copies them out. The ranges adjoin, so the parts joined in order give back the path without its
 * skipped prefix. Copying stops at the first part that does not fit, and the outputs are then
 * emptied together.
 */
#include "platform/split_path.h"

#include <string.h>

namespace {

// Copies [begin, end) into an optional buffer. False when it does not fit.
bool put_part(char* out, size_t size, const char* begin, const char* end) {
    if (out == nullptr)
        return true;
    size_t length = static_cast<size_t>(end - begin);
    // The zero byte needs room too: 3 characters need a size of 4, and size 0 fails even for an
    // empty part.
    if (length >= size)
        return false;
    memcpy(out, begin, length);
    out[length] = '\0';
    return true;
}

void clear_part(char* out, size_t size) {
    if (out != nullptr && size > 0)
        out[0] = '\0';
}

}  // namespace

bool split_path(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size,
                char* name, size_t name_size, char* ext, size_t ext_size) {
    const char* p = path;
    if (strncmp(p, "\\\\?\\", 4) == 0)
        p += 4;

    const char* drive_begin = p;
    const char* drive_end = p;
    if (p[0] != '\0' && p[1] == ':') {
        drive_end = p + 2;
        p += 2;
    }

    const char* rest = p;
    const char* last_separator = nullptr;
    const char* last_dot = nullptr;
    const char* end = rest;
    for (; *end != '\0'; ++end) {
        if (*end == '\\' || *end == '/')
            last_separator = end;
        if (*end == '.')
            last_dot = end;
    }

    const char* name_begin = last_separator ? last_separator + 1 : rest;
    const char* dir_end = name_begin;
    const char* name_end = end;
    const char* ext_begin = end;
    // A dot before the last separator belongs to a directory: "a.b\c" has the name "c" and no
    // extension, while "a.tar.gz" splits into "a.tar" and ".gz".
    if (last_dot != nullptr && last_dot >= name_begin) {
        name_end = last_dot;
        ext_begin = last_dot;
    }

    bool ok = put_part(drive, drive_size, drive_begin, drive_end) &&
              put_part(dir, dir_size, rest, dir_end) &&
              put_part(name, name_size, name_begin, name_end) &&
              put_part(ext, ext_size, ext_begin, end);
    if (!ok) {
        clear_part(drive, drive_size);
        clear_part(dir, dir_size);
        clear_part(name, name_size);
        clear_part(ext, ext_size);
    }
    return ok;
}
