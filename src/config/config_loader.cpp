// Reading the configuration files through the platform layer.
//
// Every file is opened, read whole into one block with a zero byte after it,
// and closed before its lines are read; the blocks of the files being read
// (the main file and the chain of includes down to the current one) stay
// until their last line is done. A file is known by its device and inode
// numbers, so that an include of a file already on the chain (by whatever
// name) is caught before it is read a second time.
#include "config/config_loader.h"

#include "config/config_reader.h"
#include "platform/platform.h"

namespace {

// The length of the directory part of `name`, separator included.
size_t directory_length(const char* name) {
    size_t length = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (name[i] == '/' || name[i] == '\\')
            length = i + 1;
    }
    return length;
}

void read_file(ConfigReader* r, const char* name) {
    FileHandle file = file_open(name, FILE_READ);
    if (!file_is_open(file)) {
        reader_fail(r, name);
        return;
    }
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    bool ok = file_identity(file, &device, &inode) && file_size(file, &size) &&
              size < static_cast<uint64_t>(SIZE_MAX);
    for (int i = 0; ok && i < r->depth; ++i)
        ok = !(r->chain_device[i] == device && r->chain_inode[i] == inode);
    char* text = ok ? static_cast<char*>(mem_alloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (text != nullptr) {
        long got = file_read(file, text, static_cast<size_t>(size));
        ok = got >= 0 && static_cast<uint64_t>(got) == size;
    }
    file_close(&file);
    if (text == nullptr || !ok) {
        mem_free(text);
        reader_fail(r, name);
        return;
    }
    text[size] = '\0';

    r->chain_device[r->depth] = device;
    r->chain_inode[r->depth] = inode;
    const char* outer = r->current_file;
    r->current_file = name;
    read_config_text(r, text, name);
    r->current_file = outer;
    mem_free(text);
}

}  // namespace

void read_include(ConfigReader* r, const char* name, const char* including_file) {
    if (!r->loading || r->failed)
        return;
    // The name is copied first: it may stand in a buffer that the included
    // file's lines reuse.
    TextBuffer resolved = {nullptr, 0, 0};
    bool ok = buffer_append(&resolved, "", 0);
    bool from_file_directory = r->format != CONFIG_FORMAT_FIDOCONFIG && name[0] != '/' &&
                               name[0] != '\\' && including_file != nullptr;
    if (ok && from_file_directory)
        ok = buffer_append(&resolved, including_file, directory_length(including_file));
    size_t name_length = 0;
    while (name[name_length] != '\0')
        ++name_length;
    ok = ok && buffer_append(&resolved, name, name_length);
    if (!ok) {
        buffer_free(&resolved);
        reader_out_of_memory(r);
        return;
    }
    if (r->depth >= CONFIG_MAX_INCLUDE_DEPTH) {
        reader_fail(r, resolved.data);
    } else {
        ++r->depth;
        read_file(r, resolved.data);
        --r->depth;
    }
    buffer_free(&resolved);
}

bool load_area_config(const char* path, AreaEntry** head, char* failed_name,
                      size_t failed_name_size) {
    if (failed_name_size > 0)
        failed_name[0] = '\0';
    ConfigReader r;
    reader_init(&r, head);
    r.loading = true;
    r.failed_name = failed_name;
    r.failed_name_size = failed_name_size;

    // [configdir]: the main file's directory with its separator, "./" when
    // the name has none.
    TextBuffer directory = {nullptr, 0, 0};
    size_t length = directory_length(path);
    bool ok =
        length > 0 ? buffer_append(&directory, path, length) : buffer_append(&directory, "./", 2);
    if (!ok) {
        reader_fail(&r, path);
    } else {
        r.config_dir = directory.data;
        read_file(&r, path);
    }
    ok = !r.failed;
    reader_free(&r);
    buffer_free(&directory);
    return ok;
}
