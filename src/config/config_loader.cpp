// Reading the configuration files through the platform layer.
//
// Every file is opened, read whole into one block with a zero byte after it,
// and closed before its lines are read; the blocks of the files being read
// (the main file and the chain of includes down to the current one) stay
// until their last line is done. Every file read is remembered by its device
// and inode numbers, so that a file met a second time (by whatever name, on
// the chain of includes or anywhere before) ends the reading before it is
// read again: no fan-out of includes can make the text grow beyond the size
// of its files, and no area is read twice. The sizes of the files and what
// their variables expand to count against one bound, CONFIG_TEXT_MAX.
#include "config/config_loader.h"

#include <errno.h>
#include <stdint.h>

#include "config/config_text.h"
#include "config/fidoconfig_lines.h"
#include "config/plain_lines.h"
#include "platform/platform.h"

namespace {

struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    bool used;
};

struct Loader {
    AreaLines areas;
    FidoconfigLines fido;
    size_t text_left;
    bool loading;              // false for parse_area_config: no files, no includes
    const char* current_file;  // the file whose lines are being read
    int depth;                 // its include level, 0 = the main file
    FileIdentity* seen;        // open addressing over device and inode
    size_t seen_capacity;
    size_t seen_count;
    ConfigError* error;  // null for parse_area_config
    bool failed;
};

// Records the first failure; later ones (the layers above a failed include
// report it again) keep it.
void fail(Loader* l, ConfigFailure kind, int error, const char* name) {
    if (l->failed)
        return;
    l->failed = true;
    if (l->error == nullptr)
        return;
    // ENOMEM from the system is memory too, whatever call it came from.
    l->error->kind = error == ENOMEM ? CONFIG_NO_MEMORY : kind;
    l->error->error = error;
    // The name is for the message only: one too long to open is shown cut.
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < CONFIG_NAME_MAX; ++i)
        l->error->name[i] = name[i];
    l->error->name[i] = '\0';
}

size_t identity_slot(const FileIdentity* table, size_t capacity, uint64_t device, uint64_t inode) {
    uint64_t h = (device * 0x9E3779B97F4A7C15ull) ^ (inode * 0xC2B2AE3D27D4EB4Full);
    size_t mask = capacity - 1;
    size_t i = static_cast<size_t>(h ^ (h >> 29)) & mask;
    while (table[i].used && !(table[i].device == device && table[i].inode == inode))
        i = (i + 1) & mask;
    return i;
}

bool seen_before(const Loader* l, uint64_t device, uint64_t inode) {
    if (l->seen_capacity == 0)
        return false;
    return l->seen[identity_slot(l->seen, l->seen_capacity, device, inode)].used;
}

// False when memory ran out.
bool remember(Loader* l, uint64_t device, uint64_t inode) {
    if ((l->seen_count + 1) * 2 > l->seen_capacity) {
        size_t grown = l->seen_capacity ? l->seen_capacity * 2 : 16;
        FileIdentity* table =
            static_cast<FileIdentity*>(mem_alloc_zeroed(grown, sizeof(FileIdentity)));
        if (table == nullptr)
            return false;
        for (size_t i = 0; i < l->seen_capacity; ++i) {
            const FileIdentity& f = l->seen[i];
            if (f.used)
                table[identity_slot(table, grown, f.device, f.inode)] = f;
        }
        mem_free(l->seen);
        l->seen = table;
        l->seen_capacity = grown;
    }
    l->seen[identity_slot(l->seen, l->seen_capacity, device, inode)] = {device, inode, true};
    ++l->seen_count;
    return true;
}

// The length of the directory part of `name`, separator included.
size_t directory_length(const char* name) {
    size_t length = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (name[i] == '/' || name[i] == '\\')
            length = i + 1;
    }
    return length;
}

bool hand_up_line(void* context, const char* line) {
    Loader* l = static_cast<Loader*>(context);
    if (read_area_line(&l->areas, line) || !l->loading)
        return true;
    fail(l, CONFIG_NO_MEMORY, 0, l->current_file);
    return false;
}

bool follow_include(void* context, const char* name);

// Hands one file's text to the line layer of its program, detecting the
// program first when no file has shown it yet.
void read_text(Loader* l, char* text) {
    if (l->areas.format == CONFIG_FORMAT_UNKNOWN)
        l->areas.format = detect_config_format(text);
    const LineSink sink = {l, hand_up_line, follow_include};
    LinesResult result = l->areas.format == CONFIG_FORMAT_FIDOCONFIG
                             ? read_fidoconfig_text(&l->fido, text, &sink)
                             : read_plain_text(text, &sink);
    const char* name = l->current_file != nullptr ? l->current_file : "";
    if (result == LINES_NO_MEMORY)
        fail(l, CONFIG_NO_MEMORY, 0, name);
    else if (result == LINES_TOO_LARGE)
        fail(l, CONFIG_TOO_LARGE, 0, name);
}

void read_file(Loader* l, const char* name) {
    FileHandle file = file_open(name, FILE_READ);
    if (!file_is_open(file)) {
        fail(l, CONFIG_CANNOT_OPEN, platform_last_error(), name);
        return;
    }
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    char* text = nullptr;
    if (!file_identity(file, &device, &inode) || !file_size(file, &size)) {
        fail(l, CONFIG_CANNOT_READ, platform_last_error(), name);
    } else if (seen_before(l, device, inode)) {
        fail(l, CONFIG_INCLUDED_TWICE, 0, name);
    } else if (size > l->text_left) {
        fail(l, CONFIG_TOO_LARGE, 0, name);
    } else if (!remember(l, device, inode) ||
               (text = static_cast<char*>(mem_alloc(static_cast<size_t>(size) + 1))) == nullptr) {
        fail(l, CONFIG_NO_MEMORY, 0, name);
    } else {
        long got = file_read(file, text, static_cast<size_t>(size));
        if (got < 0 || static_cast<uint64_t>(got) != size)
            fail(l, CONFIG_CANNOT_READ, got < 0 ? platform_last_error() : 0, name);
    }
    file_close(&file);
    if (l->failed) {
        mem_free(text);
        return;
    }
    text[size] = '\0';
    l->text_left -= static_cast<size_t>(size);
    const char* outer = l->current_file;
    l->current_file = name;
    read_text(l, text);
    l->current_file = outer;
    mem_free(text);
}

bool follow_include(void* context, const char* name) {
    Loader* l = static_cast<Loader*>(context);
    if (!l->loading)
        return true;
    // The name is copied first: it may stand in a buffer that the included
    // file's lines reuse.
    TextBuffer resolved = {nullptr, 0, 0};
    bool ok = buffer_append(&resolved, "", 0);
    const char* including = l->current_file;
    if (ok && l->areas.format != CONFIG_FORMAT_FIDOCONFIG && name[0] != '/' && name[0] != '\\')
        ok = buffer_append(&resolved, including, directory_length(including));
    size_t name_length = 0;
    while (name[name_length] != '\0')
        ++name_length;
    ok = ok && buffer_append(&resolved, name, name_length);
    if (!ok) {
        fail(l, CONFIG_NO_MEMORY, 0, including);
    } else if (l->depth >= CONFIG_MAX_INCLUDE_DEPTH) {
        fail(l, CONFIG_TOO_DEEP, 0, resolved.data);
    } else {
        ++l->depth;
        read_file(l, resolved.data);
        --l->depth;
    }
    buffer_free(&resolved);
    return !l->failed;
}

void loader_init(Loader* l, AreaEntry** head, const char* config_dir) {
    *l = Loader();
    l->text_left = CONFIG_TEXT_MAX;
    area_lines_init(&l->areas, head);
    fidoconfig_lines_init(&l->fido, config_dir, &l->text_left);
}

void loader_free(Loader* l) {
    area_lines_free(&l->areas);
    fidoconfig_lines_free(&l->fido);
    mem_free(l->seen);
    l->seen = nullptr;
}

}  // namespace

const char* config_failure_reason(const ConfigError* e) {
    switch (e->kind) {
        case CONFIG_READ_OK:
            return "read";
        case CONFIG_CANNOT_OPEN:
        case CONFIG_CANNOT_READ:
            return e->error != 0 ? error_text(e->error) : "could not be read whole";
        case CONFIG_INCLUDED_TWICE:
            return "included a second time";
        case CONFIG_TOO_DEEP:
            return "included more than 16 levels deep";
        case CONFIG_TOO_LARGE:
            return "too large";
        case CONFIG_NO_MEMORY:
            break;
    }
    return "out of memory";
}

bool load_area_config(const char* path, AreaEntry** head, ConfigError* error) {
    error->kind = CONFIG_READ_OK;
    error->error = 0;
    error->name[0] = '\0';
    // [configdir]: the main file's directory with its separator, "./" when
    // the name has none.
    TextBuffer directory = {nullptr, 0, 0};
    size_t length = directory_length(path);
    bool ok =
        length > 0 ? buffer_append(&directory, path, length) : buffer_append(&directory, "./", 2);
    Loader l;
    loader_init(&l, head, directory.data);
    l.loading = true;
    l.error = error;
    if (!ok)
        fail(&l, CONFIG_NO_MEMORY, 0, path);
    else
        read_file(&l, path);
    ok = !l.failed;
    loader_free(&l);
    buffer_free(&directory);
    return ok;
}

void parse_area_config(char* text, AreaEntry** head) {
    Loader l;
    loader_init(&l, head, nullptr);
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    l.text_left = length < CONFIG_TEXT_MAX ? CONFIG_TEXT_MAX - length : 0;
    read_text(&l, text);
    loader_free(&l);
}
